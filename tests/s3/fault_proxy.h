// An HTTP proxy between the plug-in and the gateway that injects faults:
// for each request (one per connection: it asks both sides to close) a rule
// picks what happens: pass it on, drop the connection unanswered, answer
// with an error of its own, or pass it on and damage or cut the reply's body.
// Signatures stay valid: requests reach the gateway byte for byte, less the
// Expect header.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace s3_test {

struct Fault {
  enum Kind { kPass, kDrop, kReply, kCorruptBody, kCutBody };
  Fault(Kind k = kPass, int s = 0, std::string c = "") : kind(k), status(s), code(std::move(c)) {}
  Kind kind;
  int status;        // kReply
  std::string code;  // kReply: the error document's <Code>
};

class FaultProxy {
 public:
  // rule(request line, index of the request from 0) -> what to do.
  using Rule = std::function<Fault(const std::string& request_line, int index)>;
  FaultProxy(int upstream_port, Rule rule);
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Request lines seen so far.
  std::vector<std::string> seen();

 private:
  void serve();
  void handle(int client);
  int listen_fd_ = -1, port_ = 0, upstream_port_;
  Rule rule_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> seen_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace s3_test
