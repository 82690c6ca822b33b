/*
 * Hands out numbers for open result sets and produces each set's next record or end marker. A
 * request looks its set up by handle and passes it to fetch_next, which picks a reader by kind;
 * the reader asks its store for the record after set.pos, moves pos there and encodes the record
 * into reply. Between requests the set's position, its ended flag and its hold carry the state.
 */
#include "cursor_registry.h"

#include "list_store.h"
#include "records_store.h"
#include "wire.h"

using namespace zud;

// The first set gets handle 1, the next 2. After the counter wraps, the loop steps over both
// reserved values and handles still open; it ends because fewer than kMaxOpen are taken.
uint64_t CursorRegistry::add(ResultSet set) {
  if (open_.size() >= kMaxOpen) return 0;
  uint64_t handle;
  do {
    handle = next_handle_++;
  } while (handle == 0 || handle == ~uint64_t{0} || open_.count(handle) != 0);
  open_.emplace(handle, std::move(set));
  return handle;
}

// The pointer leads into the map: adding other sets leaves it valid, removing this handle does
// not.
ResultSet* CursorRegistry::find(uint64_t handle) {
  auto it = open_.find(handle);
  return it == open_.end() ? nullptr : &it->second;
}

bool CursorRegistry::remove(uint64_t handle) { return open_.erase(handle) != 0; }

namespace {

void fetch_record(CursorCache& cache, ResultSet& set, std::string* reply) {
  FullMetaEntry me;
  while (records_store::next(cache, *set.account, set.pos.positioned, set.pos.path,
                             set.kind == ResultKind::kUnreferencedRecords,
                             &me) == records_store::Next::kRecord) {
    // The position moves before encoding is tried, so a record that put_full_record turns down is
    // passed over by the next turn instead of being found again.
    set.pos.positioned = true;
    set.pos.path = me._id;
    if (wire::put_full_record(reply, me)) return;
  }
  set.ended = true;
  wire::put_full_end(reply);
}

void fetch_entry(CursorCache& cache, ResultSet& set, std::string* reply) {
  // Null asks for the whole snapshot; only a children listing names a directory.
  const std::string* directory = set.kind == ResultKind::kChildren ? &set.directory : nullptr;
  SnapMetaEntry se;
  std::string parent;
  // Taken at the first fetch and kept for the later ones; rewind sets it to 0, so a rewound set
  // takes a fresh token here.
  if (set.hold == 0) set.hold = cache.new_hold_token();
  while (snapshot_store::next(cache, *set.account, *set.table, set.generation, set.snap_name,
                              directory, set.pos, set.hold, &parent,
                              &se) == snapshot_store::Next::kEntry) {
    set.pos.positioned = true;
    // A snapshot position needs the parent as well as the path, unlike the other kinds, which keep
    // just one key.
    set.pos.parent = parent;
    set.pos.path = se.path;
    if (wire::put_snap_entry(reply, se)) return;
  }
  set.ended = true;
  wire::put_snap_end(reply);
}

void fetch_list_record(CursorCache& cache, ResultSet& set, std::string* reply) {
  SnapsMetaEntry se;
  while (list_store::next(cache, *set.account, set.pos.positioned, set.pos.path, &se) ==
         list_store::Next::kRecord) {
    set.pos.positioned = true;
    set.pos.path = se.snap_name;
    if (wire::put_snaps_record(reply, se)) {
      wire::put_byte(reply, true);
      return;
    }
  }
  set.ended = true;
  wire::put_snaps_end(reply);
  wire::put_byte(reply, false);
}

// Must write the same bytes as the matching reader does on reaching the end, including the list
// kind's trailing 0 byte.
void put_end(const ResultSet& set, std::string* reply) {
  if (set.is_records_kind()) {
    wire::put_full_end(reply);
  } else if (set.is_snapshot_kind()) {
    wire::put_snap_end(reply);
  } else {
    wire::put_snaps_end(reply);
    wire::put_byte(reply, false);
  }
}

}  // namespace

void fetch_next(CursorCache& cache, ResultSet& set, std::string* reply) {
  if (set.ended) {
    put_end(set, reply);
  } else if (set.is_records_kind()) {
    fetch_record(cache, set, reply);
  } else if (set.is_snapshot_kind()) {
    fetch_entry(cache, set, reply);
  } else {
    fetch_list_record(cache, set, reply);
  }
}
