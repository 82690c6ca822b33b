/*
 * Runs the index server as a child process in a private root and gives tests its clients, log and
 * offline check. start() forks, sends the child's output to the log and polls that log until one
 * more "serving on " line appears. From then on pid_ marks a running server, until stop() or
 * kill9() reaps it and sets -1. Data and log both stay in the root between runs, so a test can
 * kill, restart and check the same store.
 */
#include "support/server_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "base/locations.h"

using namespace zud;

namespace {

void pause_ms(long ms) {
  // tv_nsec must stay below one second, hence the split: 1500 ms becomes 1 s and 500000000 ns.
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

}  // namespace

TestServer::TestServer(Options options) : options_(std::move(options)) {
  // Tests write to servers they kill; a write to a closed socket must fail,
  // not end the test program.
  signal(SIGPIPE, SIG_IGN);
  if (options_.start) start();
}

TestServer::~TestServer() {
  // Stopping first gets the server's last lines into the log, and root_ is destroyed only after
  // this body, so the file can still be read.
  stop();
  fprintf(stderr, "%s", log_text().c_str());
}

std::string TestServer::socket_path() const { return zud::server_socket_path(); }
std::string TestServer::data_dir() const { return zud::server_data_dir(); }
std::string TestServer::log_path() const { return root() + "/dozorurur.log"; }

std::string TestServer::log_text() const {
  std::ifstream in(log_path());
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

namespace {

// The server of this build, unless ZUD_TEST_SERVER names another: a
// sanitized client build (ThreadSanitizer) runs against a plain server,
// whose storage engine is not instrumented.
std::string server_binary() {
  const char* other = getenv("ZUD_TEST_SERVER");
  return other != nullptr && *other != '\0' ? other : ZUD_BUILD_DIR "/server/dozorurur";
}

}  // namespace

std::vector<std::string> TestServer::command_line() const {
  std::vector<std::string> args = {server_binary(),
                                   "--foreground",
                                   "--log-file-max",
                                   "1",
                                   "--no-log-prealloc",
                                   "--cache-size",
                                   "32",
                                   "--max-connections",
                                   "256"};
  args.insert(args.end(), options_.extra_args.begin(), options_.extra_args.end());
  return args;
}

// The server listens before it has opened (or recovered) its data, and a
// connection made meanwhile waits; it logs "serving on" once it serves.
int TestServer::times_served() const {
  const std::string log = log_text();
  int n = 0;
  for (size_t at = log.find("serving on "); at != std::string::npos;
       at = log.find("serving on ", at + 1)) {
    n++;
  }
  return n;
}

bool TestServer::start() {
  if (running()) return true;
  // The log is appended to, so lines of earlier runs remain. After one earlier start the count is
  // 1, and the wait below ends at 2.
  const int served_before = times_served();
  std::vector<std::string> args = command_line();
  std::vector<char*> argv;
  // The pointers refer into args, which must not change before execv. Building them ahead of the
  // fork leaves the child only dup2, execv and _exit to call.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int log_fd = open(log_path().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  pid_t pid = fork();
  if (pid < 0) {
    if (log_fd >= 0) close(log_fd);
    return false;
  }
  if (pid == 0) {
    if (log_fd >= 0) {
      dup2(log_fd, STDOUT_FILENO);
      dup2(log_fd, STDERR_FILENO);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  if (log_fd >= 0) close(log_fd);
  pid_ = pid;
  // Bounded generously: a loaded machine and a sanitized build start slowly.
  for (int waited_ms = 0; waited_ms < 120000; waited_ms += 10) {
    int status;
    // A server that exits early, or an execv that failed with 127, is noticed here at once instead
    // of after the full wait.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    if (times_served() > served_before) return true;
    pause_ms(10);
  }
  // Out of time: the child is killed and reaped, so running() turns false and a later start() can
  // try again.
  kill9();
  return false;
}

int TestServer::stop() {
  if (!running()) return -1;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  // This is the raw wait status: 0 means a normal exit with code 0, while exit code 1 comes back
  // as 256.
  return status;
}

void TestServer::kill9() {
  if (!running()) return;
  kill(pid_, SIGKILL);
  int status = 0;
  // Once this returns the process is gone, so the next start() does not meet it still holding the
  // data.
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

bool TestServer::restart() {
  stop();
  return start();
}

int TestServer::connect_raw() const {
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  std::string path = socket_path();
  // One byte is needed for the terminator, so a path exactly as long as sun_path is refused too.
  if (path.size() >= sizeof(addr.sun_path)) return -1;
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::unique_ptr<IndexClient> TestServer::connect(const std::string& account) const {
  int fd = connect_raw();
  if (fd < 0) return nullptr;
  std::unique_ptr<IndexClient> client = index_client_init(fd, account);
  // A client that was made owns the descriptor; without one it must be closed here.
  if (!client) close(fd);
  return client;
}

int TestServer::check(std::string* report) const {
  report->clear();
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return -1;
  int log_fd = open(log_path().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  std::string binary = server_binary();
  std::string data = data_dir();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    if (log_fd >= 0) dup2(log_fd, STDERR_FILENO);
    execl(binary.c_str(), binary.c_str(), "--check", "--data-dir", data.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  // The parent's copy of the write end has to go, or the read loop below would never see the end
  // of the stream.
  close(out[1]);
  if (log_fd >= 0) close(log_fd);
  if (pid < 0) {
    close(out[0]);
    return -1;
  }
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof(buf))) > 0) report->append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  // Waiting comes after reading to the end: a report larger than the pipe holds would otherwise
  // block the child, and this call with it.
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
