// The snapshot entry of a local file, link or directory met by the backup:
// its status, its owner and group names, and for a link its target.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <string_view>

#include "fs/owner_names.h"
#include "wire/records.h"

namespace zud {

// The entry of `path` (status st) recorded under `index_path` with content id
// `id`.  Owner and group names come from `names` (empty for an id without a
// name).  For a symbolic link the target is read with readlinkat(dirfd,
// name) (name null: `path`), at most st.st_size bytes (a target that grew
// since the status was read is stored cut).  Null when a link's target
// cannot be read (errno set: EINVAL when the name is no longer a link).
std::unique_ptr<SnapMetaEntry> scan_entry(const std::string& path, const std::string& index_path,
                                          const char* id, const struct stat& st,
                                          OwnerNames* names, int dirfd = AT_FDCWD,
                                          const char* name = nullptr);
// The same into an entry the caller holds (every field is overwritten, the
// strings keep their memory); false where scan_entry gives null.
bool fill_scan_entry(SnapMetaEntry* entry, const std::string& path, std::string_view index_path,
                     const char* id, const struct stat& st, OwnerNames* names,
                     int dirfd = AT_FDCWD, const char* name = nullptr);

}  // namespace zud
