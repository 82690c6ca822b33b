/*
 * Accepts connections on a loopback port and handles each in a thread of its own. A worker reads
 * one request, records its request line and asks the rule for a fault; it then closes, sends a
 * made-up S3 error, or relays the request to the upstream port and returns the reply, whole or
 * damaged. The mutex guards the recorded lines and the worker list, and the count of lines
 * recorded before a request is the index its rule gets. The destructor joins the acceptor before
 * it walks the worker list, since the acceptor adds to that list.
 */
#include "fault_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace s3_test {

namespace {

bool send_all(int fd, const std::string& data) {
  for (size_t done = 0; done < data.size();) {
    // MSG_NOSIGNAL turns a peer that has hung up into an error return; a plain send would raise
    // SIGPIPE and end the test process.
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads until the end of the head; whatever came after it stays in *rest.
bool read_head(int fd, std::string* head, std::string* rest) {
  std::string buf;
  char chunk[65536];
  while (buf.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) return false;
    ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
  }
  size_t end = buf.find("\r\n\r\n") + 4;
  *head = buf.substr(0, end);
  *rest = buf.substr(end);
  return true;
}

long content_length(const std::string& head) {
  for (size_t at = 0; (at = head.find("\r\n", at)) != std::string::npos;) {
    at += 2;
    if (strncasecmp(head.c_str() + at, "content-length:", 15) == 0)
      return atol(head.c_str() + at + 15);
  }
  return 0;
}

// The head without its Expect and Connection headers, asking to close.
std::string rewrite_head(const std::string& head) {
  std::string out;
  size_t at = 0;
  // Stops at the empty line that ends the head. The upstream is asked to close because read_to_end
  // takes the end of the stream as the end of the reply.
  for (size_t end; (end = head.find("\r\n", at)) != std::string::npos && end != at; at = end + 2) {
    std::string line = head.substr(at, end - at);
    if (strncasecmp(line.c_str(), "expect:", 7) == 0 ||
        strncasecmp(line.c_str(), "connection:", 11) == 0)
      continue;
    out += line + "\r\n";
  }
  return out + "Connection: close\r\n\r\n";
}

int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string read_to_end(int fd) {
  std::string out;
  char chunk[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) break;
    ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
    if (n <= 0) break;
    out.append(chunk, static_cast<size_t>(n));
  }
  return out;
}

std::string canned(const Fault& f) {
  const std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>" + f.code +
                           "</Code><Message>injected by the test</Message></Error>";
  return "HTTP/1.1 " + std::to_string(f.status) + " Injected\r\nContent-Type: application/xml\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace

FaultProxy::FaultProxy(int upstream_port, Rule rule)
    : upstream_port_(upstream_port), rule_(std::move(rule)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // sin_port stays 0, so the kernel picks a free port; getsockname reads it back for endpoint().
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  ::listen(listen_fd_, 64);
  acceptor_ = std::thread([this] { serve(); });
}

FaultProxy::~FaultProxy() {
  stop_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  for (std::thread& t : workers_) t.join();
}

std::vector<std::string> FaultProxy::seen() {
  std::lock_guard<std::mutex> lock(mutex_);
  return seen_;
}

void FaultProxy::serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // Wakes at least every 100 ms to look at stop_ again.
    if (::poll(&p, 1, 100) <= 0) continue;
    int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    workers_.emplace_back([this, client] { handle(client); });
  }
}

void FaultProxy::handle(int client) {
  std::string head, body;
  if (!read_head(client, &head, &body)) {
    ::close(client);
    return;
  }
  const std::string line = head.substr(0, head.find("\r\n"));
  int index;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    index = static_cast<int>(seen_.size());
    seen_.push_back(line);
  }
  // Called without the lock, so a rule may run in several workers at once.
  const Fault fault = rule_(line, index);
  const long want = content_length(head);
  // The head goes upstream without Expect, so the proxy itself has to tell a waiting client to
  // send its body.
  if (strcasestr(head.c_str(), "\r\nexpect: 100-continue") != nullptr && fault.kind != Fault::kDrop)
    send_all(client, "HTTP/1.1 100 Continue\r\n\r\n");
  char chunk[65536];
  // The body is read even when the reply is canned: closing a socket with unread input can reset
  // the connection and lose the reply.
  while (static_cast<long>(body.size()) < want) {
    ssize_t n = ::recv(client, chunk, sizeof(chunk), 0);
    if (n <= 0) break;
    body.append(chunk, static_cast<size_t>(n));
  }
  if (fault.kind == Fault::kDrop) {
    ::close(client);
    return;
  }
  if (fault.kind == Fault::kReply) {
    send_all(client, canned(fault));
    ::close(client);
    return;
  }
  int up = connect_to(upstream_port_);
  std::string reply;
  // If the upstream can't be reached, reply stays empty and the client just sees the connection
  // close.
  if (up >= 0 && send_all(up, rewrite_head(head) + body)) reply = read_to_end(up);
  if (up >= 0) ::close(up);
  size_t body_at = reply.find("\r\n\r\n");
  if (body_at != std::string::npos && reply.size() > body_at + 4) {
    body_at += 4;
    // With a body of 300000 bytes this changes the byte at offset 150000 and keeps the length; the
    // cut below keeps the first 150000 bytes under a Content-Length that still promises 300000.
    if (fault.kind == Fault::kCorruptBody) reply[body_at + (reply.size() - body_at) / 2] ^= 0x5a;
    if (fault.kind == Fault::kCutBody) reply.resize(body_at + (reply.size() - body_at) / 2);
  }
  send_all(client, reply);
  ::close(client);
}

}  // namespace s3_test
