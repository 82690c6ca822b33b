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

#include "base/status.h"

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

// The path reported to scripts for an entry: base, "/", the entry's path.
std::string snap_entry_full_path(std::string_view base, std::string_view entry_path);

}  // namespace zud
