// The result sets (cursors) a connection has opened, and how each one is
// read.
//
// A cursor handle is a per-connection number: never 0 (the protocol's "no
// result set") and never all ones (the client's failure marker).  It stays
// valid until cursor_close or the end of the connection.  A result set holds
// no storage-engine cursor between requests (that would keep its table from
// being dropped): it remembers the key of the last record it returned and
// finds the next one on each get-next.  So a listing sees changes made while
// it runs, returns every record at most once, and ends cleanly when its
// snapshot is dropped meanwhile.  (Within one run of get-next requests a
// snapshot listing steps on with the cursor it left positioned: cursor_cache.h,
// holds.)  Once it has answered the end marker it keeps
// answering it until snap_meta_reset rewinds it.
//
// One connection's registry is used by that connection's thread only.
#pragma once

#include <wiredtiger.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "account.h"
#include "cursor_cache.h"
#include "snapshot_store.h"

enum class ResultKind {
  kAllRecords,           // list_full_meta
  kUnreferencedRecords,  // full_meta_get_deleted
  kSnapshotEntries,      // list_snap_meta
  kChildren,             // snap_get_children
  kSnapshotList,         // list_snaps_meta
};

struct ResultSet {
  ResultKind kind = ResultKind::kAllRecords;
  std::shared_ptr<Account> account;
  // Snapshot kinds: the snapshot, its table state and its generation when the
  // set was opened; kChildren: the directory listed.
  std::string snap_name;
  std::shared_ptr<SnapTable> table;
  uint64_t generation = 0;
  std::string directory;

  snapshot_store::Position pos;  // records and list: pos.path holds the last key
  bool ended = false;
  // Snapshot kinds: the hold (cursor_cache.h) of the cursor that may still
  // stand at pos; 0 until the first get-next.
  uint64_t hold = 0;

  bool is_snapshot_kind() const {
    return kind == ResultKind::kSnapshotEntries || kind == ResultKind::kChildren;
  }
  bool is_records_kind() const {
    return kind == ResultKind::kAllRecords || kind == ResultKind::kUnreferencedRecords;
  }

  void rewind() {
    pos = snapshot_store::Position();
    ended = false;
    hold = 0;
  }
};

class CursorRegistry {
 public:
  // Far more than any client keeps open (a restore walk holds one per
  // directory level, and a path has at most 2048); bounds what a faulty
  // client can make us hold.
  static constexpr size_t kMaxOpen = 8192;

  // What a children listing answers when kMaxOpen sets are open: the
  // client's failure marker, never a handle.  (The other listings answer 0
  // then, which their clients take for "nothing opened".)
  static constexpr uint64_t kNoRoom = ~uint64_t{0};

  // The new handle, or 0 when kMaxOpen sets are open.
  uint64_t add(ResultSet set);
  ResultSet* find(uint64_t handle);
  bool remove(uint64_t handle);
  size_t size() const { return open_.size(); }

 private:
  uint64_t next_handle_ = 1;
  std::unordered_map<uint64_t, ResultSet> open_;
};

// Appends the set's next record to reply, or its kind's end marker.  Records
// that cannot travel (wire.h) are skipped.  Snapshot list records are followed
// by the result byte (1 after a record, 0 after the end marker).
void fetch_next(CursorCache& cache, ResultSet& set, std::string* reply);
