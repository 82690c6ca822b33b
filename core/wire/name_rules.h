// Which account ids and snapshot names the index server accepts.  The
// client knows the same rule (a listing the server refuses by name is not
// one it could not open), so it lives here, beside the wire format.
//
// Both become parts of file names in the data directory:
//   <account>_<snapshot name>.wt   a snapshot's entries
//   <account>_snaps_meta.wt        the account's snapshot list
//   <account>_full_meta.wt         the account's global file records
//                                  (+ <account>_full_meta_bypath.wti, its index)
// so a name must never leave the data directory, never reach the storage
// engine's own files, and never contain what the engine refuses or misreads in
// a table name.  A name is refused when it
//   - is empty or longer than its limit (account 128 bytes, snapshot 112), so
//     that every file name stays below the 255-byte limit of file systems;
//   - contains a control byte (0x00-0x1f, 0x7f), "/", "\", ":", or one of the
//     grouping characters , " ( ) [ ] { } (the engine's configuration syntax);
//   - begins with ".." or with "WiredTiger" (the engine's files).
// An account id is further refused when it contains "snap." or "snaps_meta":
// exportDB finds snapshot tables and snapshot lists by those markers, so its
// files could not be told apart.  A snapshot name is further refused when it
// is "snaps_meta" or "full_meta", the account's other two tables.
//
// The rule is checked before any file is touched; refusals are answered with
// the protocol's failure values (result byte 0, cursor 0, end marker).
//
// Aside names.  A backup that replaces a snapshot builds the new entries in
// an aside table first (snap_stage, snap_swap).  The aside of snapshot N is
// addressed as ".." followed by N without its first two bytes: as long as N,
// so that a client computes the same destination paths from it, and never a
// snapshot's name, since no snapshot name may begin with "..".  Its table is
// <account>_<aside name>.  Two snapshots that differ in their first two bytes
// share an aside name; the catalog row of an aside records whose it is, and
// the account's lock keeps two backups of one account from running at once.
#pragma once

#include <string>
#include <string_view>

namespace zud {
namespace name_rules {

constexpr size_t kAccountIdMax = 128;
constexpr size_t kSnapshotNameMax = 112;

bool valid_account_id(std::string_view id);
bool valid_snapshot_name(std::string_view name);

// The aside name of snapshot `name`; only for a valid snapshot name of at
// least kStageNameMin bytes.
constexpr size_t kStageNameMin = 3;
bool can_stage(std::string_view name);
std::string aside_name(std::string_view name);
// Whether `name` has the form of an aside name.
bool is_aside_name(std::string_view name);

}  // namespace name_rules
}  // namespace zud
