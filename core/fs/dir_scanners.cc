#include "fs/dir_scanners.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "base/path_layout.h"
#include "fs/local_fs.h"

namespace zud {

namespace {

bool is_dot_name(const char* name) { return strcmp(name, ".") == 0 || strcmp(name, "..") == 0; }

// "." ranks first, ".." second, every other name after them.
int dot_rank(const char* name) {
  if (strcmp(name, ".") == 0) return 0;
  if (strcmp(name, "..") == 0) return 1;
  return 2;
}

}  // namespace

int alphabetic_sort(const struct dirent** a, const struct dirent** b) {
  const char* x = (*a)->d_name;
  const char* y = (*b)->d_name;
  int rx = dot_rank(x);
  int ry = dot_rank(y);
  if (rx != ry) return rx < ry ? -1 : 1;
  // strcmp compares as unsigned char, so bytes >= 0x80 sort after ASCII.
  return strcmp(x, y);
}

// ---- DirEntScannerEntry ---------------------------------------------------

std::unique_ptr<DirEntScannerEntry> direntscanner_create(const std::string& path,
                                                         int (*filter)(const struct dirent*),
                                                         int (*compar)(const struct dirent**,
                                                                       const struct dirent**)) {
  struct dirent** list = nullptr;
  int n = scandir(path.c_str(), &list, filter, compar);
  if (n < 0) return nullptr;
  auto de = std::make_unique<DirEntScannerEntry>();
  de->_path = path;
  de->_ent.assign(list, list + n);
  free(list);
  de->_size = n;
  // Only leading dot entries are skipped, hence a comparator that puts them first.
  while (de->current < de->_size && is_dot_name(de->_ent[de->current]->d_name)) {
    free(de->_ent[de->current]);
    de->_ent[de->current] = nullptr;
    ++de->current;
  }
  return de;
}

struct dirent* DirEntScannerEntry::get_next() {
  if (current >= _size) return nullptr;
  struct dirent* ent = _ent[current];
  _ent[current] = nullptr;
  ++current;
  return ent;
}

DirEntScannerEntry::~DirEntScannerEntry() {
  for (int32_t i = current; i < _size; ++i) free(_ent[i]);
}

// ---- DirScannerEntry ------------------------------------------------------

namespace {

// Bytes of listing one getdents64 call may fill (as much as a stream's
// buffer holds).
constexpr size_t kListingBuffer = 32 * 1024;

// Takes over the directory descriptor `fd` as a listing.  Null with errno.
std::unique_ptr<DirScannerEntry> scanner_from_fd(int fd, std::string path) {
  if (fd < 0) return nullptr;
  auto de = std::make_unique<DirScannerEntry>();
  de->_fd = fd;  // closed by the destructor from here on
  if (fstat(fd, &de->_st) != 0) {
    const int err = errno;
    de.reset();
    errno = err;
    return nullptr;
  }
  de->_buf.reset(new char[kListingBuffer]);
  de->_path = std::move(path);
  return de;
}

int retry_open(int dirfd, const char* name, int flags) {
  int fd;
  do {
    fd = openat(dirfd, name, flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

std::unique_ptr<DirScannerEntry> dirscanner_create(const std::string& path) {
  return scanner_from_fd(retry_open(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC),
                         path);
}

std::unique_ptr<DirScannerEntry> dirscanner_open_child(const DirScannerEntry& parent,
                                                       const char* name) {
  const int fd = retry_open(parent.fd(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  return scanner_from_fd(fd, build_file_full_path(parent.path(), name));
}

// The records getdents64 writes have the layout of struct dirent on this
// platform (readdir hands out the same records from its buffer).  A read
// that fails ends the listing, as readdir's null does.
static_assert(sizeof(struct dirent) == sizeof(struct dirent64) &&
                  offsetof(struct dirent, d_reclen) == offsetof(struct dirent64, d_reclen) &&
                  offsetof(struct dirent, d_type) == offsetof(struct dirent64, d_type) &&
                  offsetof(struct dirent, d_name) == offsetof(struct dirent64, d_name),
              "getdents64 records are read as struct dirent");
struct dirent* DirScannerEntry::get_next() {
  if (_pos >= _end) {
    if (_fd < 0) return nullptr;
    ssize_t n;
    do {
      n = getdents64(_fd, _buf.get(), kListingBuffer);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return nullptr;
    _pos = 0;
    _end = static_cast<size_t>(n);
  }
  auto* ent = reinterpret_cast<struct dirent*>(_buf.get() + _pos);
  _pos += ent->d_reclen;
  return ent;
}

std::shared_ptr<LocalDir> DirScannerEntry::shared_dir(int* err) {
  if (!_shared) _shared = LocalDir::Duplicate(fd(), _path, err);
  return _shared;
}

DirScannerEntry::~DirScannerEntry() {
  if (_fd >= 0) close(_fd);
}

}  // namespace zud
