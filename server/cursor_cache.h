// CursorCache: one connection's storage-engine cursors, kept open from one
// request to the next so that a request does not pay for opening them.
//
// Two kinds:
//   - cursors on the tables that are never dropped while the server runs (an
//     account's global file records, their path index, its snapshot list):
//     kept until the connection ends;
//   - cursors on snapshot tables, which drops remove.  The engine refuses to
//     drop a table while any cursor is open on it, so these are kept only
//     while the connection is busy with requests it has already read: the
//     connection closes them (close_snapshot_cursors) before it waits for its
//     client and before it waits for any snapshot's gate (lock_gate_shared,
//     and before a drop of its own).  A drop that finds one open retries
//     (snapshot_store.cc) and succeeds as soon as the holder is done with the
//     requests in hand.  Each is tagged with its table's generation: one
//     opened before a drop is closed, never used, after it.
//
// A cursor is lent through a Lease for the length of one step and reset
// when the lease ends, so no cursor stays positioned (no page pinned, no read
// snapshot kept) between requests.  A cursor lent out is never lent twice at
// once: a second lease of the same table gets a cursor of its own.
//
// The one exception is a listing's hold: a lease taken with a hold token and
// told to keep_position() leaves its snapshot cursor where it stands, so the
// listing's next get-next in the same run of requests steps on with next()
// instead of searching for its key again.  A hold lasts only while the cursor
// is idle and nothing else has used it: any other lease of that cursor, any
// request other than a get-next (drop_holds), and close_snapshot_cursors (so
// before every wait for the client) end it.
//
// A table made without column groups or engine indexes (every table of the
// account layout, once start-up has converted earlier versions) is read and
// written through a cursor on its one file object, with the same key and value
// formats: the bytes stored are the same, and each row skips the engine's
// column projection.  Any other table keeps a cursor on the table.
//
// Ownership: the cache owns its cursors and closes them when it goes (before
// its session is closed).  One thread at a time, the connection's.
#pragma once

#include <wiredtiger.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "account.h"
#include "table_gate.h"

class CursorCache {
  struct Slot {
    std::string uri;
    std::string config;
    const SnapTable* table = nullptr;  // snapshot tables only
    uint64_t generation = 0;
    WT_CURSOR* cursor = nullptr;
    bool lent = false;
    uint64_t hold = 0;  // the listing it stands positioned for; 0: none
  };

 public:
  // s must outlive the cache.
  explicit CursorCache(WT_SESSION* s) : s_(s) {}
  ~CursorCache() { close_all(); }
  CursorCache(const CursorCache&) = delete;
  CursorCache& operator=(const CursorCache&) = delete;

  WT_SESSION* session() const { return s_; }

  class Lease {
   public:
    Lease() = default;
    ~Lease() { release(); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    // A cursor on uri (a lasting table) opened with config (nullptr: the
    // defaults), reused when the cache holds an idle one.  0, ENOENT when
    // there is no such object, or an error.
    int open(CursorCache& cache, const std::string& uri, const char* config = nullptr);
    // A cursor on the table of snapshot `table`, whose gate the caller holds
    // shared; uri names it; config as for open.
    int open_snapshot(CursorCache& cache, const SnapTable& table, const std::string& uri,
                      const char* config = nullptr);
    // The same for listing `hold` (new_hold_token): *positioned tells whether
    // the cursor still stands where that listing's last keep_position left it.
    int open_snapshot_held(CursorCache& cache, const SnapTable& table, const std::string& uri,
                           uint64_t hold, bool* positioned);
    // The cursor stays positioned for its listing when the lease ends.
    void keep_position() { keep_ = hold_; }
    WT_CURSOR* get() const { return c_; }
    WT_CURSOR* operator->() const { return c_; }

   private:
    void release();
    Slot* slot_ = nullptr;
    WT_CURSOR* c_ = nullptr;
    uint64_t hold_ = 0;
    uint64_t keep_ = 0;
  };

  // A token for a listing's hold, never 0.
  uint64_t new_hold_token() { return ++hold_tokens_; }
  // Ends every hold (their cursors reset, kept open).
  void drop_holds();

  // Closes every idle snapshot-table cursor (the engine's session cache
  // keeps them, which does not hold off a drop).
  void close_snapshot_cursors();
  // Every lease must have ended.
  void close_all();

 private:
  friend class Lease;
  // Connections bind one account, rarely a few: a handful of cursors.
  static constexpr size_t kMaxCursors = 24;

  int acquire(const std::string& uri, const char* config, const SnapTable* table,
              uint64_t generation, Slot** out);
  // The object a cursor for uri is opened on (see above).
  std::string cursor_uri(const std::string& uri);
  Slot* find_held(const std::string& uri, const SnapTable* table, uint64_t generation,
                  uint64_t hold);
  void close_slot(size_t i);
  bool evict_idle();

  WT_SESSION* s_;
  std::vector<std::unique_ptr<Slot>> slots_;
  uint64_t hold_tokens_ = 0;
  std::unordered_map<std::string, std::string> cursor_uris_;
  bool holding_ = false;  // some slot may hold a position
};

// The gate of a snapshot table, shared.  When it cannot be had at once (a
// drop holds or awaits it), the cache's snapshot cursors are closed first,
// so that no drop waits for a connection that waits for it.
std::shared_lock<TableGate> lock_gate_shared(CursorCache& cache, TableGate& gate);
// The gate, exclusively (for a drop), the cache's snapshot cursors closed.
std::unique_lock<TableGate> lock_gate_exclusive(CursorCache& cache, TableGate& gate);
