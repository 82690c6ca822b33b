// Helpers the benchmark programs share: timing, failing loudly, and a private
// dozorurur started from the build tree (under the caller's ZUDURIVI_ROOT).
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "base/locations.h"

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "%s: %s: %s\n", program_invocation_short_name, what, strerror(errno));
    std::exit(1);
  }
}

// A fresh ZUDURIVI_ROOT under /tmp, set in the environment, with the
// directories the index server and the operations use, and `extra` below it
// (each "/name").  Returns its path.
inline std::string make_bench_root(std::initializer_list<const char*> extra) {
  char root_template[] = "/tmp/zud-bench.XXXXXX";
  must(mkdtemp(root_template) != nullptr, "mkdtemp");
  const std::string root = root_template;
  setenv("ZUDURIVI_ROOT", root.c_str(), 1);
  for (const char* sub :
       {"/var", "/var/run", "/var/run/dozorurur", "/var/run/duduririz5", "/var/run/duduririz5/logs",
        "/tmp", "/tmp/dozorurur", "/var/lib", "/var/lib/dozorurur", "/ws", "/ws/dozorurur"}) {
    must(mkdir((root + sub).c_str(), 0755) == 0, "mkdir root");
  }
  for (const char* sub : extra) must(mkdir((root + sub).c_str(), 0755) == 0, "mkdir root");
  return root;
}

// Starts `exe` (empty: the build's dozorurur) in the foreground and waits
// for its socket under the ZUDURIVI_ROOT set by make_bench_root.
inline pid_t start_server(const std::string& exe = "") {
  const std::string path = exe.empty() ? std::string(ZUD_BUILD_DIR) + "/server/dozorurur" : exe;
  pid_t pid = fork();
  must(pid >= 0, "fork");
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execl(path.c_str(), path.c_str(), "--foreground", static_cast<char*>(nullptr));
    _exit(127);
  }
  const std::string sock = zud::server_socket_path();
  for (int i = 0; i < 1200; i++) {
    struct stat st;
    if (stat(sock.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return pid;
    if (waitpid(pid, nullptr, WNOHANG) == pid) break;
    usleep(50000);
  }
  std::fprintf(stderr, "%s: %s did not open its socket\n", program_invocation_short_name,
               path.c_str());
  kill(pid, SIGKILL);
  std::exit(1);
}

inline void stop_server(pid_t pid) {
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
}
