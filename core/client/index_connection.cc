#include "client/index_connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/locations.h"

namespace zud {

namespace {

// Connects fd to the UNIX socket at path.  The address length is the full
// size of the address structure, as the server expects it.
bool connect_unix(int fd, const std::string& path) {
  struct sockaddr_un addr;
  std::memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  // A path that does not fit would name another socket; treat it as absent.
  if (path.size() >= sizeof(addr.sun_path)) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return ::connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) == 0;
}

// A socket connected to the index server, or the message saying why not
// (the socket path and the system's reason go to `logger` when there is one).
Status open_index_socket(int* out, Logger* logger) {
  *out = -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Status::Error("ERROR opening socket");
  const std::string socket_path = server_socket_path();
  if (!connect_unix(fd, socket_path)) {
    const int err = errno;
    ::close(fd);
    if (logger != nullptr) {
      logger->log_error("Unable to connect to the ZudUrivi server at %s: %s", socket_path.c_str(),
                        strerror(err));
    }
    return Status::Error("Unable to connect to the ZudUrivi server");
  }
  *out = fd;
  return Status::OK();
}

Status handshake_failed() {
  return Status::Errorf("ZudUrivi protocol error client has been closed on function %s",
                        "init_client_instance");
}

// Whether an idle connection shows what only a broken one shows: the peer
// gone (hang-up, end of stream, an error) or bytes nobody asked for.
bool idle_connection_broken(int fd) {
  struct pollfd p;
  p.fd = fd;
  p.events = POLLIN | POLLRDHUP;
  p.revents = 0;
  int r;
  do {
    r = ::poll(&p, 1, 0);
  } while (r < 0 && errno == EINTR);
  return r != 0;
}

}  // namespace

Status connect_index_server(const std::string& id, SharedClient** out, Logger* logger) {
  *out = nullptr;
  int fd = -1;
  if (Status s = open_index_socket(&fd, logger); !s.ok()) return s;
  SharedClient* client = shared_client_init(fd, id);
  if (client == nullptr) {
    ::close(fd);
    return handshake_failed();
  }
  *out = client;
  return Status::OK();
}

Status ensure_index_connection(IndexClient* client) {
  if (client == nullptr) return Status::Error(kIndexConnectionFailed);
  const bool inherited = client->owner_pid != getpid();
  if (!inherited && client->sound() && !idle_connection_broken(client->fd)) return Status::OK();
  int fd = -1;
  if (Status s = open_index_socket(&fd, nullptr); !s.ok()) return s;
  set_exchange_timeout(fd, client->timeout_seconds);
  const intptr_t reply = client->proto->set_id(fd, client->account_id);
  if (reply == KI_FAILURE_MARKER) {
    ::close(fd);
    return handshake_failed();
  }
  client->adopt(fd);
  client->identified = reply != 0;
  return Status::OK();
}

std::unique_ptr<IndexClient> open_companion_connection(const IndexClient& client) {
  if (!client.usable().ok()) return nullptr;
  int fd = -1;
  if (!open_index_socket(&fd, nullptr).ok()) return nullptr;
  std::unique_ptr<IndexClient> companion = index_client_init(fd, client.account_id);
  if (!companion) {
    ::close(fd);
    return nullptr;
  }
  companion->timeout_seconds = client.timeout_seconds;
  set_exchange_timeout(fd, client.timeout_seconds);
  return companion;
}

}  // namespace zud
