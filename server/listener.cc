/*
 * Claims a Unix socket path, accepts clients on it and runs each on a detached thread until a
 * signal arrives. open must succeed before serve: it takes the lock, clears a stale socket and
 * binds, in that order. serve polls the socket and the signal descriptor, then closes the socket
 * and waits for the connection threads. Those threads share live_fds_ and active_ with the serving
 * thread under mu_, and the wait on active_ keeps the Listener and the Store alive for them.
 */
#include "listener.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

#include "connection.h"
#include "process_setup.h"
#include "server_log.h"

using namespace zud;

namespace {

// Reads errno, so it must be called before anything else can change it.
zud::Status errno_status(const char* what, const std::string& path) {
  return zud::Status::Errorf("%s %s: %s", what, path.c_str(), strerror(errno));
}

bool fill_address(const std::string& path, struct sockaddr_un* addr) {
  memset(addr, 0, sizeof(*addr));
  addr->sun_family = AF_UNIX;
  // The path needs room for its terminating zero: with Linux's 108-byte sun_path, 107 characters
  // fit and 108 are refused.
  if (path.size() >= sizeof(addr->sun_path)) return false;
  memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Whether the socket at path is stale: connecting is refused because nobody
// listens.  Any other outcome (a server answers, or we may not even try)
// leaves it alone.
bool socket_is_stale(const std::string& path) {
  struct sockaddr_un addr;
  if (!fill_address(path, &addr)) return false;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool refused = connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0 &&
                 errno == ECONNREFUSED;
  close(fd);
  return refused;
}

}  // namespace

Listener::~Listener() {
  close_socket();
  if (lock_fd_ >= 0) close(lock_fd_);
}

void Listener::close_socket() {
  // serve closes the socket and the destructor calls this again; the second call ends here.
  if (listen_fd_ < 0) return;
  close(listen_fd_);
  listen_fd_ = -1;
  // Only the socket we made: a later server may have replaced it.
  struct stat st;
  if (stat(options_.socket_path.c_str(), &st) == 0 && st.st_ino == socket_inode_) {
    unlink(options_.socket_path.c_str());
  }
}

zud::Status Listener::open() {
  std::string dir = std::filesystem::path(options_.socket_path).parent_path();
  zud::Status st = dir.empty() ? zud::Status::OK() : process_setup::make_directories(dir, 0755);
  // The lock comes before the stale check, so two servers starting together cannot both judge the
  // socket stale and one unlink what the other has just bound.
  if (st.ok()) st = take_lock();
  if (st.ok()) st = clear_stale_socket();
  if (st.ok()) st = bind_socket();
  return st;
}

zud::Status Listener::take_lock() {
  const std::string path = options_.socket_path + ".lock";
  // The lock lasts as long as this descriptor is open. The file itself stays behind, and its mere
  // presence blocks nobody.
  lock_fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd_ < 0) return errno_status("cannot open", path);
  if (flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return zud::Status::Errorf("another dozorurur holds %s", path.c_str());
    }
    return errno_status("cannot lock", path);
  }
  return zud::Status::OK();
}

zud::Status Listener::clear_stale_socket() {
  const std::string& path = options_.socket_path;
  struct stat st;
  // lstat looks at the path itself, so a symbolic link is refused as not being a socket rather
  // than followed.
  if (lstat(path.c_str(), &st) != 0) {
    return errno == ENOENT ? zud::Status::OK() : errno_status("cannot examine", path);
  }
  if (!S_ISSOCK(st.st_mode)) {
    return zud::Status::Errorf("%s exists and is not a socket; not touching it", path.c_str());
  }
  if (!socket_is_stale(path)) {
    return zud::Status::Errorf("a server already answers on %s (or it cannot be tried)",
                               path.c_str());
  }
  server_log::info("replacing the stale socket %s", path.c_str());
  // ENOENT is fine: the path is free, which is all bind needs.
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return errno_status("cannot remove", path);
  return zud::Status::OK();
}

zud::Status Listener::bind_socket() {
  const std::string& path = options_.socket_path;
  struct sockaddr_un addr;
  if (!fill_address(path, &addr)) {
    return zud::Status::Errorf("socket path too long: %s", path.c_str());
  }
  listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return errno_status("cannot make a socket for", path);
  // Never accessible beyond owner and group, not even for a moment.
  mode_t old_mask = umask(0177);
  // The mask 0177 leaves 0600 of 0777, so the socket starts out open to its owner alone.
  int bound = bind(listen_fd_, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr));
  umask(old_mask);
  if (bound != 0) return errno_status("cannot bind", path);
  // The uid of -1 leaves the owner unchanged. The group is set while the mode is still 0600, so
  // the 0660 below never admits the group the file was created with.
  if (chown(path.c_str(), static_cast<uid_t>(-1), options_.group) != 0) {
    return errno_status("cannot set the group of", path);
  }
  if (chmod(path.c_str(), 0660) != 0) return errno_status("cannot set the mode of", path);
  struct stat st;
  // Remembered so that close_socket can tell this socket from one a later server put at the same
  // path.
  if (stat(path.c_str(), &st) == 0) socket_inode_ = st.st_ino;
  if (listen(listen_fd_, SOMAXCONN) != 0) return errno_status("cannot listen on", path);
  return zud::Status::OK();
}

void Listener::serve(Store& store, int signal_fd) {
  server_log::info("serving on %s", options_.socket_path.c_str());
  for (;;) {
    struct pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {signal_fd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      server_log::error("poll: %s", strerror(errno));
      break;
    }
    // The signal is looked at before the socket, so a client waiting at that moment is no longer
    // accepted.
    if (fds[1].revents != 0) {
      struct signalfd_siginfo info;
      if (read(signal_fd, &info, sizeof(info)) == sizeof(info)) {
        server_log::info("signal %u received; stopping", info.ssi_signo);
      }
      break;
    }
    if (fds[0].revents != 0) accept_one(store);
  }
  close_socket();
  stop_connections();
}

void Listener::accept_one(Store& store) {
  int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    if (errno == EMFILE || errno == ENFILE) {
      server_log::error("accept: %s", strerror(errno));
      // The waiting client keeps the socket readable, so poll would return at once and the loop
      // would spin; the pause gives connections time to free descriptors.
      usleep(100 * 1000);
    }
    return;
  }
  // Held until the new connection is counted. A thread that finishes at once blocks on mu_ in
  // run_connection, so it cannot erase its descriptor or lower active_ before both are entered
  // below.
  std::lock_guard<std::mutex> l(mu_);
  if (active_ >= options_.max_connections) {
    server_log::warn("%d connections open; refusing another", active_);
    close(fd);
    return;
  }
  uint64_t id = next_id_++;
  try {
    std::thread([this, &store, fd, id] { run_connection(store, fd, id); }).detach();
  } catch (const std::system_error& e) {
    // Nothing has been entered yet, so closing the descriptor is all there is to undo.
    server_log::error("cannot start a thread for a connection: %s", e.what());
    close(fd);
    return;
  }
  live_fds_.insert(fd);
  ++active_;
}

// The inner block ends the Connection before active_ drops, so once the count reaches 0 no
// connection still uses the Store.
void Listener::run_connection(Store& store, int fd, uint64_t id) {
  {
    Connection connection(store, fd, id);
    connection.run();
    std::lock_guard<std::mutex> l(mu_);
    // Before the descriptor is closed and its number can be reused.
    live_fds_.erase(fd);
  }
  std::lock_guard<std::mutex> l(mu_);
  // Notifying under mu_ keeps stop_connections from returning, and the Listener from being
  // destroyed, while all_done_ is still in use here.
  if (--active_ == 0) all_done_.notify_all();
}

void Listener::stop_connections() {
  std::unique_lock<std::mutex> l(mu_);
  // A thread waiting for a request now reads end of file, while replies can still be written.
  // Descriptors in the set are still open, as each is erased before its close.
  for (int fd : live_fds_) shutdown(fd, SHUT_RD);
  // A thread blocked writing to a client that no longer reads would never
  // end: after a grace period its reply is given up (its change is already
  // committed).
  if (!all_done_.wait_for(l, std::chrono::seconds(5), [this] { return active_ == 0; })) {
    server_log::warn("%d connections still busy; closing them", active_);
    for (int fd : live_fds_) shutdown(fd, SHUT_RDWR);
  }
  // Has no time limit: the detached threads use this object and the Store, so returning earlier
  // would leave them with dangling references.
  all_done_.wait(l, [this] { return active_ == 0; });
}
