// Fuzzes the index server's request handling: the input is the whole request
// stream of one connection, served by the server's Connection over a
// socketpair against a real store.
//
// The store (a WiredTiger data directory inside a private sandbox directory
// under $TMPDIR) is opened once per process and kept across inputs.  Per input: the bytes are
// written to the client end while the replies are drained, then the client end is shut for writing;
// the connection must end (the server closes its end) and nothing may appear in the sandbox but the
// data directory, nor any directory inside it.
//
// Checks: no crash or sanitizer report; the exchange ends within
// kStallSeconds of the last byte moved (bounded input, bounded work); the
// store writes nowhere but its data directory.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "connection.h"
#include "fuzz_check.h"
#include "store.h"
#include "wire/records.h"

using namespace zud;

namespace {

constexpr int kStallSeconds = 20;

void silent_report(const char*) {}

struct Sandbox {
  std::string root;
  std::string data;
  std::unique_ptr<Store> store;
  uint64_t next_connection = 1;
};

Sandbox* g_sandbox = nullptr;

void close_sandbox() {
  if (g_sandbox == nullptr) return;
  g_sandbox->store.reset();
  std::error_code ignored;
  std::filesystem::remove_all(g_sandbox->root, ignored);
}

Sandbox& sandbox() {
  if (g_sandbox != nullptr) return *g_sandbox;
  auto* s = new Sandbox;
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/zud-fuzz-server.XXXXXX";
  fuzz_check(mkdtemp(pattern.data()) != nullptr, "mkdtemp");
  s->root = pattern;
  s->data = s->root + "/data";
  fuzz_check(mkdir(s->data.c_str(), 0700) == 0, "mkdir data");
  EngineOptions options;
  options.home = s->data;
  options.session_max = 64;
  options.cache_size_mb = 32;
  options.log_file_max_mb = 1;
  options.log_prealloc = false;
  options.log_sync_interval_ms = 0;
  zud::Status st = Store::Open(options, &s->store);
  fuzz_check(st.ok(), ("store not opened: " + st.message()).c_str());
  g_sandbox = s;
  atexit(close_sandbox);
  return *s;
}

// Names in dir other than "." and ".."; *dirs counts the subdirectories.
int count_entries(const std::string& dir, int* dirs) {
  DIR* d = opendir(dir.c_str());
  fuzz_check(d != nullptr, "opendir");
  int n = 0;
  *dirs = 0;
  while (struct dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    ++n;
    struct stat st;
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
      ++*dirs;
    }
  }
  closedir(d);
  return n;
}

void check_nothing_outside(const Sandbox& s) {
  int dirs = 0;
  fuzz_check(count_entries(s.root, &dirs) == 1 && dirs == 1,
             "something appeared beside the data dir");
  count_entries(s.data, &dirs);
  fuzz_check(dirs == 0, "a directory appeared inside the data dir");
}

// Writes the request stream and reads the replies until the server closes.
void exchange(int fd, const uint8_t* data, size_t size) {
  size_t sent = 0;
  bool shut = false;
  char buf[65536];
  for (;;) {
    if (!shut && sent == size) {
      shutdown(fd, SHUT_WR);
      shut = true;
    }
    struct pollfd p = {fd, static_cast<short>(POLLIN | (shut ? 0 : POLLOUT)), 0};
    int ready = poll(&p, 1, kStallSeconds * 1000);
    fuzz_check(ready != 0, "the connection stalled: no progress for too long");
    if (ready < 0) continue;  // EINTR
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t r = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
      if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) return;  // server closed
    }
    if (!shut && (p.revents & POLLOUT)) {
      ssize_t w = send(fd, data + sent, size - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (w > 0) {
        sent += static_cast<size_t>(w);
      } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
        sent = size;  // the server stopped reading: only its close remains
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  set_report_sink(&silent_report);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Sandbox& s = sandbox();
  int fds[2];
  fuzz_check(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
  const uint64_t id = s.next_connection++;
  std::thread server([&s, fd = fds[1], id] {
    Connection connection(*s.store, fd, id);
    connection.run();
  });
  exchange(fds[0], data, size);
  server.join();
  close(fds[0]);
  check_nothing_outside(s);
  return 0;
}
