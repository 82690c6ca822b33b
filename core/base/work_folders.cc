/*
 * Makes a folder ready for writing in two steps: missing directories are made from the top down by
 * recursion, then a throwaway file shows that new files can be created there. Either step leaves
 * its reason in errno, which prepare_work_folder turns into the returned status and the log line.
 */
#include "base/work_folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace zud {

namespace {

bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates and removes a uniquely named file in `folder`; false with errno set.
bool can_create_file_in(const std::string& folder) {
  std::string name = folder + "/.zudurivi-probe-XXXXXX";
  int fd = ::mkstemp(name.data());
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(name.c_str());
  return true;
}

}  // namespace

bool make_directories(const std::string& path, mode_t mode) {
  if (path.empty()) {
    errno = ENOENT;
    return false;
  }
  if (is_directory(path)) return true;
  const size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return is_directory("/");
  const size_t slash = path.rfind('/', end);
  // For "/a/b//" end is 3 and slash is 2, so the parent "/a" is made first. A slash at 0 (parent
  // is the root) or none (a relative name) ends the recursion.
  if (slash != std::string::npos && slash > 0 && !make_directories(path.substr(0, slash), mode)) {
    return false;
  }
  if (::mkdir(path.c_str(), mode) == 0) return true;
  // Made meanwhile by someone else: fine when it is a directory.
  const int err = errno;
  if (err == EEXIST && is_directory(path)) return true;
  // Something other than a directory holds the name, so ENOTDIR is reported instead of EEXIST.
  errno = err == EEXIST ? ENOTDIR : err;
  return false;
}

Status prepare_work_folder(const std::string& folder, const char* kind, Logger* logger) {
  if (make_directories(folder, 0755) && can_create_file_in(folder)) return Status::OK();
  // Copied at once, since the formatting and logging below may overwrite errno.
  const int err = errno;
  Status failure = Status::Errorf("Unable to write to the %s folder %s: %s", kind, folder.c_str(),
                                  strerror(err));
  if (logger != nullptr) logger->log_error("%s", failure.message().c_str());
  return failure;
}

}  // namespace zud
