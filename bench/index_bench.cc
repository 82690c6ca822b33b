// Index server benchmark: the exchange pair a backup makes for every
// unchanged file (full_meta_find_by_path, then update_file), with 1 and with
// 8 connections, each printed as operations per second and as a ratio to a
// bare one-byte request and reply (set_id) over the same socket measured in
// the same run.
//
//   index_bench [--seconds S] [--files N]
//
// A private dozorurur (ZUD_BUILD_DIR/server/dozorurur) is started under a
// fresh ZUDURIVI_ROOT in /tmp and stopped at the end.  With 8 connections
// each works on its own account (parallel backups) and, separately, all on
// one account (one backup's workers).
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "locations.h"
#include "protocol.h"
#include "records.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  double seconds = 3;
  int files = 20000;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--seconds") o.seconds = atof(argv[i + 1]);
    if (a == "--files") o.files = atoi(argv[i + 1]);
  }
  return o;
}

int connect_socket() {
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::string path = zud::server_socket_path();
  strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

pid_t start_server(const std::string& root) {
  pid_t pid = fork();
  if (pid == 0) {
    std::string log = root + "/dozorurur.log";
    freopen(log.c_str(), "a", stderr);
    execl(ZUD_BUILD_DIR "/server/dozorurur", "dozorurur", "--foreground", nullptr);
    _exit(127);
  }
  for (int i = 0; i < 6000; ++i) {
    int fd = connect_socket();
    if (fd >= 0) {
      close(fd);
      return pid;
    }
    usleep(10000);
  }
  kill(pid, SIGKILL);
  return -1;
}

std::string account_name(int n) {
  char buf[64];
  snprintf(buf, sizeof(buf), "bench-account-%030d", n);
  return buf;
}

std::string file_id(int account, int i) {
  char buf[32];
  snprintf(buf, sizeof(buf), "%08x%016x", account, i);
  return buf;
}

std::string file_path(int i) {
  return "tree/dir" + std::to_string(i / 100) + "/f" + std::to_string(i);
}

KI_SnapMetaEntry file_entry(int account, int i) {
  KI_SnapMetaEntry se;
  ki_copy_text(se.full_id, file_id(account, i).c_str());
  se.path = file_path(i);
  se.size = 4096 + i;
  se.mtime = {1700000000 + i, 0};
  se.perms = S_IFREG | 0644;
  se.user = "www-data";
  se.uid = 33;
  se.group = "www-data";
  se.gid = 33;
  return se;
}

// Records as a previous backup left them: stored, referenced once.
bool fill_account(int account, int files) {
  auto c = ki_client_init(connect_socket(), account_name(account));
  if (!c) return false;
  for (int i = 0; i < files; ++i) {
    KI_FullMetaEntry me;
    ki_copy_text(me._id, file_id(account, i).c_str());
    ki_copy_text(me.hash, KI_FULL_META_HASH);
    me.path = file_path(i);
    me.size = 4096 + i;
    me.mtime = {1700000000 + i, 0};
    me.state = KI_STATE_NEW;
    if (!c->full_meta_insert(me) || !c->update_file("snap.prev", file_entry(account, i))) {
      return false;
    }
  }
  return true;
}

// Runs op on `connections` threads for the given time; operations per second.
double measure(int connections, double seconds,
               const std::function<std::function<bool()>(int thread)>& make_op) {
  std::atomic<bool> stop{false};
  std::atomic<long> total{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (int t = 0; t < connections; ++t) {
    threads.emplace_back([&, t] {
      std::function<bool()> op = make_op(t);
      long n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        if (!op()) {
          failed = true;
          break;
        }
        ++n;
      }
      total += n;
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed) fprintf(stderr, "index_bench: an operation failed\n");
  return total.load() / elapsed;
}

// The bare exchange: set_id, a 4-byte id plus a short string out, one byte back.
double bare_exchanges(int connections, double seconds) {
  return measure(connections, seconds, [](int t) {
    auto fd = std::make_shared<int>(connect_socket());
    std::string account = account_name(t);
    return std::function<bool()>([fd, account] { return __PROTOCOL__->set_id(*fd, account) == 1; });
  });
}

// One unchanged file of a backup: find its record, record it in the new
// snapshot.
double backup_pairs(int connections, double seconds, int files, bool one_account) {
  static std::atomic<int> run{0};
  int this_run = run++;
  return measure(connections, seconds, [=](int t) {
    int account = one_account ? 0 : t;
    std::shared_ptr<KI_Client> c = ki_client_init(connect_socket(), account_name(account));
    std::string snap = "snap.r" + std::to_string(this_run) + "c" + std::to_string(t);
    auto i = std::make_shared<int>(one_account ? t * (files / connections) : 0);
    return std::function<bool()>([=] {
      int k = (*i)++ % files;
      KI_SnapMetaEntry se = file_entry(account, k);
      auto me = c->full_meta_find_by_path(se.path, se.size, se.mtime);
      return me != nullptr && c->update_file(snap, se);
    });
  });
}

void report(const char* label, double ops, double bare) {
  printf("%-44s %10.0f ops/s   %.3f of a bare exchange\n", label, ops, ops / bare);
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  char tmpl[] = "/tmp/zudurivi-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  std::string root = tmpl;
  setenv("ZUDURIVI_ROOT", root.c_str(), 1);
  signal(SIGPIPE, SIG_IGN);
  pid_t server = start_server(root);
  if (server < 0) {
    fprintf(stderr, "index_bench: the server did not start (see %s/dozorurur.log)\n", root.c_str());
    return 1;
  }
  std::atomic<bool> filled{true};
  std::vector<std::thread> fillers;
  for (int a = 0; a < 8; ++a) {
    fillers.emplace_back([&, a] {
      if (!fill_account(a, o.files)) filled = false;
    });
  }
  for (auto& f : fillers) f.join();
  if (!filled) {
    fprintf(stderr, "index_bench: filling the accounts failed\n");
    kill(server, SIGTERM);
    return 1;
  }
  printf("index_bench: %d records per account, %.1f s per figure\n", o.files, o.seconds);

  double bare1 = bare_exchanges(1, o.seconds);
  double pair1 = backup_pairs(1, o.seconds, o.files, false);
  double bare8 = bare_exchanges(8, o.seconds);
  double pair8 = backup_pairs(8, o.seconds, o.files, false);
  double pair8_one = backup_pairs(8, o.seconds, o.files, true);
  printf("%-44s %10.0f ops/s\n", "bare exchange (set_id), 1 connection", bare1);
  report("find_by_path + update_file, 1 connection", pair1, bare1);
  printf("%-44s %10.0f ops/s\n", "bare exchange (set_id), 8 connections", bare8);
  report("find_by_path + update_file, 8 accounts", pair8, bare8);
  report("find_by_path + update_file, 8 on one account", pair8_one, bare8);

  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
