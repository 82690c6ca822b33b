/*
 * Makes one throwaway Unix-socket connection, sends a single cursor-close request and waits for
 * its reply byte, turning the first step that fails into a Status. A scope guard owns the
 * descriptor, so every return after its creation closes it.
 */
#include "client/server_probe.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "client/index_client.h"
#include "client/protocol.h"
#include "wire/byte_io.h"

namespace zud {

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Call it straight after the failing call, while errno is still that call's; the Status is built
// before Fd's destructor runs close.
Status errno_status(const char* step) { return Status::Errorf("%s: %s", step, strerror(errno)); }

}  // namespace

Status probe_index_server(const std::string& socket_path, int timeout_seconds) {
  struct sockaddr_un addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // Refusing equality too leaves at least one zero byte from the memset behind the path as its
  // terminator.
  if (socket_path.size() >= sizeof addr.sun_path) {
    return Status::Error("the socket path is too long");
  }
  std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return errno_status("socket");
  set_exchange_timeout(fd.get(), timeout_seconds);
  if (::connect(fd.get(), reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
    return errno_status("connect");
  }
  // cursor_close of cursor 0: needs no account, changes nothing, and is
  // answered with one byte.
  char request[sizeof(int32_t) + sizeof(uint64_t)];
  const int32_t fn = KI_FN_CURSOR_CLOSE;
  const uint64_t cursor = 0;
  // Copied back to back, 4 + 8 = 12 bytes; a struct could add padding between the two.
  std::memcpy(request, &fn, sizeof fn);
  std::memcpy(request + sizeof fn, &cursor, sizeof cursor);
  if (write_full(fd.get(), request, sizeof request) != static_cast<ssize_t>(sizeof request)) {
    return errno_status("send");
  }
  unsigned char byte = 0;
  if (read_full(fd.get(), &byte, 1) != 1) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return Status::Errorf("no answer within %d s", timeout_seconds);
    }
    return Status::Error("the connection closed without an answer");
  }
  // The byte's value is not checked: any reply counts as an answer.
  return Status::OK();
}

}  // namespace zud
