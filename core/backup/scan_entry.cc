#include "backup/scan_entry.h"

#include <unistd.h>

namespace zud {

std::unique_ptr<SnapMetaEntry> scan_entry(const std::string& path, const std::string& index_path,
                                          const char* id, const struct stat& st,
                                          OwnerNames* names, int dirfd, const char* name) {
  auto entry = std::make_unique<SnapMetaEntry>();
  if (S_ISLNK(st.st_mode)) {
    const size_t limit = st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
    entry->link.resize(limit + 1);
    ssize_t n = readlinkat(dirfd, name != nullptr ? name : path.c_str(), entry->link.data(), limit);
    if (n < 0) return nullptr;
    entry->link.resize(static_cast<size_t>(n));
  }
  copy_text(entry->full_id, id);
  entry->path = index_path;
  entry->size = st.st_size;
  entry->mtime = st.st_mtim;
  entry->perms = st.st_mode;
  entry->user = names->user(st.st_uid);
  entry->uid = st.st_uid;
  entry->group = names->group(st.st_gid);
  entry->gid = st.st_gid;
  return entry;
}

}  // namespace zud
