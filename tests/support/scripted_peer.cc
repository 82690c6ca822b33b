/*
 * Plays one end of a Unix stream socket pair by hand while the code under test uses the other.
 * Queued replies wait in the socket until the client reads them, and each direction can be shut
 * down separately, so a test can end the replies and still collect requests.
 */
#include "support/scripted_peer.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "wire/byte_io.h"

using namespace zud;

namespace {
// Reads whatever is available on fd without waiting.
std::string drain(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t r = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
    if (r > 0) {
      out.append(buf, static_cast<size_t>(r));
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    // End of stream, nothing waiting and a failed read all end here, with the bytes gathered so
    // far.
    return out;
  }
}
}  // namespace

ScriptedPeer::ScriptedPeer() {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    throw std::runtime_error("socketpair failed");
  }
  client_fd_ = sv[0];
  peer_fd_ = sv[1];
}

ScriptedPeer::~ScriptedPeer() {
  if (own_client_ && client_fd_ >= 0) close(client_fd_);
  if (peer_fd_ >= 0) close(peer_fd_);
}

int ScriptedPeer::release_client_fd() {
  // The number is kept, so UnreadByClient() still works until the new owner closes it.
  own_client_ = false;
  return client_fd_;
}

void ScriptedPeer::Reply(const std::string& bytes) {
  if (zud::write_full(peer_fd_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    throw std::runtime_error("peer could not queue its reply");
  }
}

void ScriptedPeer::EndReplies() { shutdown(peer_fd_, SHUT_WR); }

void ScriptedPeer::Close() {
  if (peer_fd_ >= 0) close(peer_fd_);
  // Keeps the destructor from closing the descriptor a second time.
  peer_fd_ = -1;
}

std::string ScriptedPeer::Take(size_t n) {
  std::string out(n, '\0');
  ssize_t got = zud::read_full(peer_fd_, out.data(), n);
  out.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return out;
}

void ScriptedPeer::StopReading() { shutdown(peer_fd_, SHUT_RD); }

std::string ScriptedPeer::Received() { return peer_fd_ >= 0 ? drain(peer_fd_) : std::string(); }

std::string ScriptedPeer::UnreadByClient() { return drain(client_fd_); }
