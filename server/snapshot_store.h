// The entries of one snapshot, keyed by (parent directory, path), and the
// reference counting that ties them to the global file records.
//
// Reference rule: every entry whose full_id names a global file record holds
// one reference on it.
//   - put_entry with count_reference (update_file) adds that reference itself
//     and makes the record stored; it fails, storing nothing, when no record
//     has that _id.
//   - put_entry without it (snap_meta_insert, insert_file) stores the entry
//     only: its caller has counted the reference (the import raises the
//     record or inserts it with references 1).
//   - An entry that replaces another at the same path first gives up the
//     reference the old entry held.
//   - drop gives up the reference of every entry of the snapshot.
// Each change of an entry and of the counts it implies is one transaction, so
// the counts stay exact under concurrent connections and across crashes.
//
// Every function takes the snapshot's gate itself: shared for reads and
// writes, exclusive for the drop (cursor_cache.h: lock_gate_shared,
// lock_gate_exclusive), and uses the cache's cursors.  A drop clears the
// table with cursors of its own and retries the engine's drop while another
// connection still holds a cursor on it (briefly: see cursor_cache.h).
#pragma once

#include <wiredtiger.h>

#include <string>
#include <vector>

#include "account.h"
#include "cursor_cache.h"
#include "wire/records.h"

namespace snapshot_store {

bool put_entry(CursorCache& cache, Account& account, const std::string& snap,
               const zud::SnapMetaEntry& se, bool count_reference);

// Group commit: put_entry for each of `entries`, in order, in one
// transaction.  (*done)[i] is what put_entry would have returned for
// entries[i]: an entry refused for want of its record changes nothing and the
// others are stored all the same.  A write conflict runs the whole group
// again, so the counts stay exact; any other failure of the store puts the
// entries one by one with put_entry instead.
void put_entries(CursorCache& cache, Account& account, const std::string& snap,
                 const std::vector<const zud::SnapMetaEntry*>& entries, bool count_reference,
                 std::vector<bool>* done);

// Removes every entry (giving up their references) and the table.  True also
// when the snapshot has no table; false when the name belongs to another
// account or the store failed.
bool drop(CursorCache& cache, Account& account, const std::string& snap);

// ---- replacing a snapshot: stage, fill the aside, swap ----------------------
//
// stage(snap) makes an empty aside table for the snapshot (its entries are
// then written under name_rules::aside_name(snap) with the ordinary entry
// requests), after dropping whatever aside of that name an earlier run left
// (giving up its references; a swap that was committed but not finished is
// finished instead).  `connection` is remembered as its owner.
//
// swap(record) replaces snapshot record.snap_name by its aside in one step:
// one transaction marks the aside as replacing its snapshot, the snapshot's
// table (if any) as being dropped, and stores the snapshot-list record (name
// and hash; an empty hash removes the snapshot's list record).  That commit is the point of no return: after it the server
// (now, or at its next start after a crash) clears the old table, giving up
// its references, and moves the aside's entries into the snapshot's table in
// short transactions (an entry keeps its reference as it moves), then drops
// the empty aside.  Both gates are held exclusively meanwhile, so no client
// sees the snapshot half replaced.  The entries are moved even when there
// is no old table to clear: the engine's rename of a table is not
// transactional (metadata entries and the file are renamed one at a time),
// and a crash between its steps could leave the aside's entries, with the
// references they hold, in a file the engine no longer knows.  False, nothing changed, when the aside
// is missing or not this snapshot's; false after the commit only when the
// store failed (logged), and the next start finishes the swap.
bool stage(CursorCache& cache, Account& account, const std::string& snap, uint64_t connection);
bool swap(CursorCache& cache, Account& account, const zud::SnapsMetaEntry& record);
// The end of a connection: drops the aside `aside` (an aside name) if that
// connection staged it and it was neither swapped nor dropped since.
void drop_abandoned_aside(CursorCache& cache, Account& account, const std::string& aside,
                          uint64_t connection);

// Start-up, for a catalog row of kind kAside (table `name`): finishes a
// committed swap, or drops an aside that was never swapped.
int finish_aside(WT_SESSION* s, const std::string& name, const CatalogRow& row,
                 const std::string& records_uri);

// Completes a drop interrupted by a crash: clears the table named by
// snapshot_uri, giving up references in records_uri (empty: none), then drops
// it.  Used at start-up.
int finish_drop(WT_SESSION* s, const std::string& snapshot_uri, const std::string& records_uri);

enum class Next { kEntry, kEnd, kError };

// Where a listing stands: nothing returned yet, or the key of the last entry
// returned.
struct Position {
  bool positioned = false;
  std::string parent;
  std::string path;
};

// The entry after `pos` in (parent, path) order; with children_of, only
// entries of that directory.  kEnd when the snapshot's table was dropped since
// the listing began (its generation changed), or does not exist.  `hold`
// (cursor_cache.h) names the listing: a cursor it left standing at pos steps
// on from there, and the cursor is left at the entry returned.
Next next(CursorCache& cache, Account& account, SnapTable& table, uint64_t generation,
          const std::string& snap, const std::string* children_of, const Position& pos,
          uint64_t hold, std::string* parent, zud::SnapMetaEntry* out);

}  // namespace snapshot_store
