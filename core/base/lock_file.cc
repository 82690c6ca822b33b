#include "base/lock_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/status.h"

namespace zud {

namespace {

// Why an opened lock file is not acceptable, or empty when it is.
std::string refusal_of(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return "it is not a regular file";
  if (st.st_uid != ::geteuid()) {
    return StringPrintf("it is owned by uid %u, not by this process's user (uid %u)",
                        static_cast<unsigned>(st.st_uid), static_cast<unsigned>(::geteuid()));
  }
  return {};
}

}  // namespace

int open_lock_file(const std::string& path, std::string* refusal) {
  refusal->clear();
  const int flags = O_RDONLY | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
  int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) {
    // O_NOFOLLOW reports a symbolic link in the last component as ELOOP;
    // O_CREAT reports a directory as EISDIR.
    const int err = errno;
    if (err == ELOOP) *refusal = "Unable to open lock file " + path + ": it is a symbolic link";
    if (err == EISDIR) *refusal = "Unable to open lock file " + path + ": it is not a regular file";
    errno = err;
    return -1;
  }
  struct stat st;
  std::string why = ::fstat(fd, &st) == 0 ? refusal_of(st) : "it cannot be examined";
  if (why.empty()) return fd;
  ::close(fd);
  *refusal = "Unable to open lock file " + path + ": " + why;
  errno = EPERM;
  return -1;
}

}  // namespace zud
