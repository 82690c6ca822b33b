/*
 * Prepares directories, the descriptor limit and the background process for the server. A Detacher
 * links two processes by a pipe: the starting one blocks on it while the child goes on with its
 * setup, and report_ready sends the byte that decides the exit status. Detach before starting
 * threads, since fork carries only the calling thread into the child.
 */
#include "process_setup.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

using namespace zud;

namespace process_setup {

zud::Status make_directories(const std::string& path, mode_t mode) {
  std::filesystem::path full(path);
  std::filesystem::path partial;
  // For "/a/b" this tries "/", "/a" and "/a/b" in turn. Only a directory made here gets the chmod.
  for (const auto& part : full) {
    partial /= part;
    if (mkdir(partial.c_str(), mode) == 0) {
      if (chmod(partial.c_str(), mode) != 0) {
        return zud::Status::Errorf("cannot set the mode of %s: %s", partial.c_str(),
                                   strerror(errno));
      }
    } else if (errno != EEXIST) {
      return zud::Status::Errorf("cannot create %s: %s", partial.c_str(), strerror(errno));
    }
  }
  // EEXIST is also the answer for a plain file, so the final path is checked to be a directory.
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return zud::Status::Errorf("%s is not a directory", path.c_str());
  }
  return zud::Status::OK();
}

zud::Status prepare_data_dir(const std::string& path, gid_t group) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? zud::Status::OK()
                               : zud::Status::Errorf("%s is not a directory", path.c_str());
  }
  std::string parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    zud::Status s = make_directories(parent, 0755);
    if (!s.ok()) return s;
  }
  // EEXIST is accepted because the directory may have appeared since the stat above.
  if (mkdir(path.c_str(), 0750) != 0 && errno != EEXIST) {
    return zud::Status::Errorf("cannot create %s: %s", path.c_str(), strerror(errno));
  }
  // An owner of -1 leaves the user unchanged. The chmod restores the group bits that the umask of
  // 077 set in main takes from 0750.
  if (chown(path.c_str(), static_cast<uid_t>(-1), group) != 0 || chmod(path.c_str(), 0750) != 0) {
    return zud::Status::Errorf("cannot set owner or mode of %s: %s", path.c_str(), strerror(errno));
  }
  return zud::Status::OK();
}

long raise_descriptor_limit() {
  struct rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return -1;
  if (lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
    // A failed setrlimit is not an error; reading the limit again returns what really applies.
    getrlimit(RLIMIT_NOFILE, &lim);
  }
  return static_cast<long>(lim.rlim_cur);
}

zud::Status Detacher::detach() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return zud::Status::Errorf("pipe: %s", strerror(errno));
  pid_t pid = fork();
  if (pid < 0) return zud::Status::Errorf("fork: %s", strerror(errno));
  if (pid > 0) {
    // The parent must drop its own write end, or read would never see end of file when the child
    // dies without reporting.
    close(fds[1]);
    char ok = 0;
    ssize_t n;
    do {
      n = read(fds[0], &ok, 1);
    } while (n < 0 && errno == EINTR);
    // _exit skips the exit handlers and stdio buffers that the child has inherited too.
    _exit(n == 1 && ok == 1 ? 0 : 1);
  }
  close(fds[0]);
  // Set before the steps that can fail, so that the caller can still report a failed chdir to the
  // parent.
  ready_fd_ = fds[1];
  setsid();
  int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd >= 0) {
    dup2(null_fd, STDIN_FILENO);
    dup2(null_fd, STDOUT_FILENO);
    if (null_fd > STDERR_FILENO) close(null_fd);
  }
  // Relative paths change their meaning here, which is why main makes its paths absolute
  // beforehand.
  if (chdir("/") != 0) return zud::Status::Errorf("chdir /: %s", strerror(errno));
  return zud::Status::OK();
}

void Detacher::report_ready(bool ok) {
  // Nothing to do in the foreground, where no pipe was made, or after an earlier report.
  if (ready_fd_ < 0) return;
  char byte = ok ? 1 : 0;
  (void)!write(ready_fd_, &byte, 1);
  close(ready_fd_);
  ready_fd_ = -1;
}

}  // namespace process_setup
