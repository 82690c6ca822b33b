// Listener: the server's socket and the threads that serve its connections.
//
// The socket is the only way into the index, and any process that can
// connect to it may act on any account: access is controlled by the socket's
// permissions alone (mode 0660, owner the server's user, group chosen on the
// command line).
//
// Start-up (open): makes the socket's directory, takes an exclusive lock on
// "<socket>.lock" (held while the server runs), refuses to start when another
// server answers on the socket, replaces a stale socket file, binds and
// listens.  A path that exists and is not a socket is left alone (refused).
//
// Serving (serve): accepts connections until SIGTERM or SIGINT and runs each
// on its own thread (one storage session each), up to max_connections at
// once; a connection beyond that is closed at once and logged.  Stopping: the
// listening socket is closed and removed, every connection's reading side is
// shut down so that its thread finishes the request it is serving (its
// commit and reply included) and ends, and serve returns after the last one.
// A connection still busy after five seconds (a client that stopped reading
// its replies) is shut down in both directions.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include "base/status.h"
#include "store.h"

struct ListenerOptions {
  std::string socket_path;
  gid_t group = 0;
  int max_connections = 512;
};

class Listener {
 public:
  explicit Listener(ListenerOptions options) : options_(std::move(options)) {}
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Everything up to listening; nothing is served yet.
  zud::Status open();
  // Serves until SIGTERM or SIGINT arrives on signal_fd (a signalfd), then
  // stops as described above.
  void serve(Store& store, int signal_fd);

 private:
  zud::Status take_lock();
  zud::Status clear_stale_socket();
  zud::Status bind_socket();
  void accept_one(Store& store);
  void run_connection(Store& store, int fd, uint64_t id);
  void stop_connections();
  void close_socket();

  const ListenerOptions options_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  ino_t socket_inode_ = 0;

  std::mutex mu_;
  std::condition_variable all_done_;
  std::set<int> live_fds_;  // connections being served; guarded by mu_
  int active_ = 0;          // connection threads alive; guarded by mu_
  uint64_t next_id_ = 1;
};
