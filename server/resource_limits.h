// Resource bounds of the server: a floor of free space on the data
// directory's file system and a cap on the tables of one account.  One client
// on the socket must not be able to fill the disk, or the server's memory and
// descriptors with tables, in seconds.
//
// Free space.  Below the floor the server refuses the requests that add to
// the store (the entry writes, full_meta_insert, a raising full_meta_inc,
// snaps_meta_insert, snap_stage) with their failure reply, and logs once
// when it falls below and once when it is back above.  Reads, removals,
// drops and the swap of a staged snapshot (which gives space back) go on.
// The free space is read with statvfs at most every kSpaceRecheck, so a run
// of writes costs one system call a quarter second; recovery needs nothing
// but free space.
//
// Tables.  An account holds at most max_tables tables (records, snapshot
// list, snapshots and asides together); a request that would create one
// more is refused and logged.
//
// Both are set once from the command line before the server serves; the
// checks are thread-safe.
#pragma once

#include <cstdint>
#include <string>

namespace resource_limits {

constexpr uint64_t kDefaultMinFreeMb = 256;
constexpr int64_t kDefaultMaxTables = 10000;

void configure(const std::string& data_dir, uint64_t min_free_mb, int64_t max_tables);

// False when the data directory's file system has less than the floor free
// (a statvfs failure counts as room: the store's own errors then speak).
bool room_to_write();

int64_t max_tables();

}  // namespace resource_limits
