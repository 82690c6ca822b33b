#include "fs/account_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "base/locations.h"

namespace zud {

int lock_file(const std::string& client_id) {
  std::string path = account_lock_dir() + "/" + client_id + ".lock";
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  while (::flock(fd, LOCK_EX) < 0 && errno == EINTR) {
  }
  return fd;
}

void unlock_file(int fd) {
  if (fd < 0) return;
  ::flock(fd, LOCK_UN);
  ::close(fd);
}

}  // namespace zud
