// Browsing a snapshot without restoring it: the argument checks and path rules
// of getFileStat and listDir, and the lookup of one snapshot entry by its index
// path lives in client/entry_lookup.h (shared with the restore walk).
//
// Scripts name entries by two full local paths: `path`, the directory that was
// backed up (the snapshot's root), and `file_path`, a path at or below it.  The
// index server knows an entry by its path relative to that root, without a
// leading "/".  The relative path is derived by length alone: the first
// path.size() bytes of file_path are dropped without being compared.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "base/status.h"
#include "client/index_client.h"

namespace zud {

// The first failing check of getFileStat/listDir, or OK:
//   "Invalid snap_name length! Valid range: 6 - 12"
//   "Invalid file path length! Valid range: 1 - 4096"
//   "Invalid path length! Valid range: 1 - 4096"
//   "file_path length cannot be less than the path length!"
Status validate_browse_args(std::string_view file_path, std::string_view path,
                            std::string_view snap_name);

// file_path without its first path_len bytes, then without one leading "/" and
// (unless empty) one trailing "/".  Empty names the snapshot's root.
// path_len must not exceed file_path.size().
std::string snap_relative_path(std::string_view file_path, size_t path_len);

// The listing of directory `dir` (a snap_relative_path) of snapshot
// snap_name for listDir.  It never yields the directory itself (for the top
// level: the root entry "/"), so that listing what a listing returned never
// gives the same listing again.  Null when the snapshot has nothing there.
// Errors: a failed exchange, and a server that opens no more listings on the
// connection (it answers "no result set" although the connection is bound
// to an account and the name is one it lists).
Result<std::unique_ptr<SnapMetaIterator>> open_listing(IndexClient* client,
                                                       const std::string& snap_name,
                                                       const std::string& dir);

// The path reported to scripts for an entry: base, "/", the entry's path.
std::string snap_entry_full_path(std::string_view base, std::string_view entry_path);

}  // namespace zud
