// Directory readers used by the tree walks.
//
//  DirEntScannerEntry  a whole directory listing, sorted by a comparator
//                      (alphabetic_sort: "." and ".." first, then byte order).
//  DirScannerEntry     a streamed listing in the file system's order ("." and
//                      ".." included) with a size total kept for the caller,
//                      opened through descriptors: a child is reached from
//                      its parent's descriptor without following a link, so
//                      a directory swapped for a link while a walk runs is
//                      never entered.  The listing is read with getdents64
//                      straight into a buffer of its own: the same entries
//                      as readdir on a stream, without the stream's status
//                      and flag calls for every directory opened.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zud {

class LocalDir;

// "." and ".." before every other name, the rest by byte-wise comparison
// (unsigned bytes).  Usable as the comparator of scandir.
int alphabetic_sort(const struct dirent** a, const struct dirent** b);

struct DirEntScannerEntry {
  std::string _path;
  std::vector<struct dirent*> _ent;  // from scandir; freed by the destructor
  int32_t _size = 0;
  int32_t current = 0;

  ~DirEntScannerEntry();
  bool has_next() const { return current < _size; }
  // The next entry, owned by the caller (free() it), or null at the end.
  struct dirent* get_next();
  const std::string& path() const { return _path; }
};

// Runs scandir(path, filter, compar) and skips the leading "." and "..".
// Null when the scan fails.
std::unique_ptr<DirEntScannerEntry> direntscanner_create(
    const std::string& path, int (*filter)(const struct dirent*) = nullptr,
    int (*compar)(const struct dirent**, const struct dirent**) = alphabetic_sort);

struct DirScannerEntry {
  std::string _path;
  int _fd = -1;
  std::unique_ptr<char[]> _buf;  // the listing's records [_pos, _end)
  size_t _pos = 0;
  size_t _end = 0;
  int64_t _size = 0;
  struct stat _st = {};  // the directory's status when it was opened
  std::shared_ptr<LocalDir> _shared;  // made by shared_dir()

  ~DirScannerEntry();  // closes the descriptor
  // The next entry of the listing (valid until the next call), or null at
  // its end or when it cannot be read further.  d_type may be DT_UNKNOWN.
  struct dirent* get_next();
  // Wraps instead of overflowing (sparse files can claim sizes near 2^63).
  void add_size(int64_t size) {
    _size = static_cast<int64_t>(static_cast<uint64_t>(_size) + static_cast<uint64_t>(size));
  }
  int64_t size() const { return _size; }
  const std::string& path() const { return _path; }
  int fd() const { return _fd; }  // for *at() calls
  const struct stat& status() const { return _st; }
  // A descriptor of this directory that outlives the stream (a duplicate,
  // made once): work queued on the directory's files reaches them through
  // it after the walk has moved on.  Null with *err when none can be made.
  std::shared_ptr<LocalDir> shared_dir(int* err);
};

// Opens the caller's own path `path` (links followed).  Null when the
// directory cannot be opened (errno set).
std::unique_ptr<DirScannerEntry> dirscanner_create(const std::string& path);
// Opens the entry `name` of `parent` without following a link: a link there
// fails with ELOOP (or ENOTDIR), anything but a directory with ENOTDIR.
// Null with errno set.
std::unique_ptr<DirScannerEntry> dirscanner_open_child(const DirScannerEntry& parent,
                                                       const char* name);

}  // namespace zud
