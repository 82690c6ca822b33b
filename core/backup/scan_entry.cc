/*
 * Turns a path's status into a snapshot record, either in a record the caller holds or in a newly
 * allocated one. The link target is read before the other fields are set, so a failed read leaves
 * those untouched.
 */
#include "backup/scan_entry.h"

#include <unistd.h>

namespace zud {

bool fill_scan_entry(SnapMetaEntry* entry, const std::string& path, std::string_view index_path,
                     const char* id, const struct stat& st, OwnerNames* names, int dirfd,
                     const char* name) {
  // A reused entry may still hold an earlier link's target, which a regular file must not inherit.
  entry->link.clear();
  if (S_ISLNK(st.st_mode)) {
    const size_t limit = st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
    entry->link.resize(limit + 1);
    ssize_t n = readlinkat(dirfd, name != nullptr ? name : path.c_str(), entry->link.data(), limit);
    if (n < 0) return false;
    // readlinkat writes no terminator, so its count sets the length: a 5-byte target shortened to
    // 3 is kept as 3.
    entry->link.resize(static_cast<size_t>(n));
  }
  copy_text(entry->full_id, id);
  entry->path.assign(index_path);
  entry->size = st.st_size;
  entry->mtime = st.st_mtim;
  // The whole mode is assigned, file type bits included.
  entry->perms = st.st_mode;
  entry->user = names->user(st.st_uid);
  entry->uid = st.st_uid;
  entry->group = names->group(st.st_gid);
  entry->gid = st.st_gid;
  return true;
}

std::unique_ptr<SnapMetaEntry> scan_entry(const std::string& path, const std::string& index_path,
                                          const char* id, const struct stat& st,
                                          OwnerNames* names, int dirfd, const char* name) {
  auto entry = std::make_unique<SnapMetaEntry>();
  if (!fill_scan_entry(entry.get(), path, index_path, id, st, names, dirfd, name)) return nullptr;
  return entry;
}

}  // namespace zud
