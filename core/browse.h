// Browsing a snapshot without restoring it: the argument checks and path rules
// of getFileStat and listDir, and the lookup of one snapshot entry by its index
// path (shared with the restore walk).
//
// Scripts name entries by two full local paths: `path`, the directory that was
// backed up (the snapshot's root), and `file_path`, a path at or below it.  The
// index server knows an entry by its path relative to that root, without a
// leading "/".  The relative path is derived by length alone: the first
// path.size() bytes of file_path are dropped without being compared.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "client.h"
#include "records.h"
#include "status.h"

// The first failing check of getFileStat/listDir, or OK:
//   "Invalid snap_name length! Valid range: 6 - 12"
//   "Invalid file path length! Valid range: 1 - 4096"
//   "Invalid path length! Valid range: 1 - 4096"
//   "file_path length cannot be less than the path length!"
zud::Status validate_browse_args(std::string_view file_path, std::string_view path,
                                 std::string_view snap_name);

// file_path without its first path_len bytes, then without one leading "/" and
// (unless empty) one trailing "/".  Empty names the snapshot's root.
// path_len must not exceed file_path.size().
std::string snap_relative_path(std::string_view file_path, size_t path_len);

// The directory whose listing holds the entry `source`: source without its
// final component (as POSIX basename takes it) and the "/" before it; empty
// (the snapshot's root) when the component is "." or the whole of source.
std::string snap_entry_parent(std::string_view source);

// The path reported to scripts for an entry: base, "/", the entry's path.
std::string snap_entry_full_path(std::string_view base, std::string_view entry_path);

// Looks up the entry whose path equals `source` byte for byte in the listing
// of its parent directory.  meta_mutex is held around the listing request and
// the listing's release only; the entries are read without it (the callers'
// workers make no index requests meanwhile).  Returns the entry, owned by the
// caller, or null when there is none or the server could not answer.
std::unique_ptr<KI_SnapMetaEntry> get_snap_meta_entry(KI_Client* client, const std::string& source,
                                                      const std::string& snap_name,
                                                      std::mutex* meta_mutex);
