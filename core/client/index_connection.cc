#include "client/index_connection.h"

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

}  // namespace

Status connect_index_server(const std::string& id, SharedClient** out, Logger* logger) {
  *out = nullptr;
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
  SharedClient* client = shared_client_init(fd, id);
  if (client == nullptr) {
    ::close(fd);
    return Status::Errorf("ZudUrivi protocol error client has been closed on function %s",
                          "init_client_instance");
  }
  *out = client;
  return Status::OK();
}

}  // namespace zud
