// The three cursor iterators over the index server's result sets.  The
// request functions (client/protocol.h) open them; their steps and their
// release go through the client that owns the connection.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "base/status.h"
#include "wire/records.h"

namespace zud {

struct IndexClient;

// Each iterator always holds its next record in advance (`current`), so
// hasNext needs no exchange.  Destroying an iterator that is bound to a client
// sends cursor_close on the client's socket (result ignored): it must be
// destroyed before its client, under meta_mutex while workers share the client.
//
// A step whose exchange fails ends the iteration (has_next turns false) and
// leaves the failure in status(): a set that broke off is told from one that
// ended by status().ok().  An iterator whose client has since been
// reconnected (`generation` differs) or is used in another process fails its
// next step without an exchange and is released without cursor_close.
struct IteratorBase {
  IndexClient* client = nullptr;  // borrowed
  uint64_t cursor = 0;
  uint64_t generation = 0;        // the client's generation when it was opened
  Status failure;

  const Status& status() const { return failure; }
  // Whether the iterator's cursor belongs to its client's live connection in
  // this process.
  bool bound_here() const;
};

struct FullMetaIterator : IteratorBase {
  std::unique_ptr<FullMetaEntry> current;

  bool has_next() const { return current != nullptr; }
  // Hands out the held record (maybe null) and always fetches the next one.
  std::unique_ptr<FullMetaEntry> get_next();
  ~FullMetaIterator();
};

// A snapshot-entry iterator may read ahead: with `prefetch` above 1, getNext
// asks for several entries in one pipelined batch whenever it has none in
// hand, and hands them out one by one.  Batches start at
// KI_PREFETCH_FIRST_BATCH entries and double up to `prefetch`, so that a short
// listing is not asked far past its end (which is harmless: the server keeps
// answering the end marker).  Off by default; a walk that reads whole
// listings turns it on.
constexpr size_t KI_PREFETCH_FIRST_BATCH = 8;

struct SnapMetaIterator : IteratorBase {
  std::unique_ptr<SnapMetaEntry> current;
  size_t prefetch = 1;  // the most entries asked for at once
  // Entries read ahead, after `current`; end_ahead: the set's end was read
  // after the last of them; next_batch: the size of the next batch.
  std::deque<std::unique_ptr<SnapMetaEntry>> ahead;
  bool end_ahead = false;
  size_t next_batch = KI_PREFETCH_FIRST_BATCH;
  // A read-ahead batch that failed after some entries: the failure ends the
  // set once they have been handed out.
  Status failure_ahead;
  // Set by exclude_listed_dir: the directory listed, whose own entry (or,
  // for the snapshot's top level, the root entry "/") is passed over.
  bool skip_listed = false;
  std::string listed_dir;

  bool has_next() const { return current != nullptr; }
  // From now on the listing never yields the directory being listed.
  void exclude_listed_dir(const std::string& dir);
  // Whether entry stands for the listed directory itself.
  bool is_listed_dir(const SnapMetaEntry& entry) const;
  std::unique_ptr<SnapMetaEntry> get_next();
  // Forgets what was read ahead (the cursor was rewound).
  void drop_ahead() {
    ahead.clear();
    end_ahead = false;
    next_batch = KI_PREFETCH_FIRST_BATCH;
    failure_ahead = Status::OK();
  }
  ~SnapMetaIterator();
};

struct SnapsMetaIterator : IteratorBase {
  std::unique_ptr<SnapsMetaEntry> current;

  bool has_next() const { return current != nullptr; }
  std::unique_ptr<SnapsMetaEntry> get_next();
  ~SnapsMetaIterator();
};

// Explicit releases, as the walks push them onto stacks; null does nothing.
void destroy_full_meta_iterator(FullMetaIterator* iter);
void destroy_snap_meta_iterator(SnapMetaIterator* iter);

}  // namespace zud
