// The index checker behind `dozorurur --check`: reads every table of a store
// and reports each place where the index breaks an invariant that the server
// and its clients keep.
//
// Invariants, per account (nothing is shared between accounts):
//   catalog   every table of the store has a catalog row, every row names a
//             table that exists, and the name is the one the row's owner and
//             kind spell (<account>_full_meta, <account>_snaps_meta,
//             <account>_<snapshot name>);
//   records   every global file record has a known state (1 not yet stored,
//             2 stored, 4 deleted) and is found through the records' path
//             index under its own path, size and time (the lookup a backup
//             makes), and the index holds nothing else;
//   counts    a record's references equal the number of entries, over all the
//             account's snapshot tables, whose full_id is the record's _id;
//   files     a regular-file entry names a record of its account, and that
//             record is stored (state 2: its content is on the destination)
//             or not yet stored (state 1: imported from an export and not
//             yet confirmed, so the next backup uploads it again), never
//             deleted (state 4);
//   keys      an entry is kept under its parent directory as the client's
//             lookup spells it (snap_entry_parent), so it is listed among that
//             directory's children;
//   tree      every entry below the top level has a directory entry at its
//             parent path in the same snapshot, so a walk that starts at the
//             top level and descends into directory entries meets every entry,
//             each once (a key is unique per path);
//   list      every snapshot table has its record in the snapshot list.
// A table the catalog marks as being dropped is exempt from "tree" and
// "list" (a removal takes the list record first, and the drop clears entries
// in batches); its remaining entries still count in "counts", since each
// batch gives up references together with the entries it removes.
//
// A backup that ended with an exception leaves its snapshot as far as it got:
// its directories are written after their contents, so such a snapshot may
// break "tree" until the backup is run again (which starts it afresh).
#pragma once

#include <wiredtiger.h>

#include <cstddef>
#include <string>
#include <vector>

#include "base/status.h"

struct CheckReport {
  std::vector<std::string> problems;  // one line each, in the order found
  size_t accounts = 0;
  size_t snapshots = 0;
  size_t records = 0;
  size_t entries = 0;
};

// Checks the store open on session s (no transaction open).  An error status
// when the store could not be read; what is wrong with its contents goes to
// report->problems.
zud::Status check_index(WT_SESSION* s, CheckReport* report);

// The engine's own verification of every table's files (page structure,
// checksums, key order), one problem per table that fails it.  The tables
// must be closed: on a store no server uses.
zud::Status verify_tables(WT_SESSION* s, CheckReport* report);

// Verifies the tables of the store in data_dir; when they all pass, opens the
// store as the server starts it (journal recovery and the start-up
// completion of interrupted drops, see store.h) and checks its contents.  A
// damaged table is reported alone: reading a damaged page stops the engine.
// Refused while a server has the directory open (the engine's own lock),
// when the directory holds no store, and when the caller is not the
// directory's owner (files the engine writes must stay the server's).
zud::Status check_data_dir(const std::string& data_dir, CheckReport* report);
