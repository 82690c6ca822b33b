// Index server benchmark: the exchange pair a backup makes for every
// unchanged file (full_meta_find_by_path, then update_file), with 1 and with
// 8 connections, each printed as operations per second and as a ratio to a
// bare one-byte request and reply (set_id) over the same socket measured in
// the same run.
//
//   index_bench [--seconds S] [--files N] [--server PATH]
//                                  (--seconds 0: the pipelined figures only)
//
// A private dozorurur (ZUD_BUILD_DIR/server/dozorurur, or PATH: another
// build's server measured by the same client) is started under a fresh
// ZUDURIVI_ROOT in /tmp and stopped at the end.  With 8 connections
// each works on its own account (parallel backups) and, separately, all on
// one account (one backup's workers).
//
// Then, on one connection pipelined by 64 as a backup's scan sends them, the
// server's processor time (user + system, from /proc) per operation for each
// kind a backup makes: full_meta_insert of new records, full_meta_find_by_path,
// update_file, snap_meta_insert and a listing read with get-next; then
// replacing snapshots: snap_swap into a name that has no snapshot yet (the
// nightly backup) and over an existing one (a rerun), and snap_drop.
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

#include "base/locations.h"
#include "client/index_client.h"
#include "client/protocol.h"
#include "wire/records.h"

using namespace zud;

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  double seconds = 3;
  int files = 20000;
  std::string server = ZUD_BUILD_DIR "/server/dozorurur";
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--seconds") o.seconds = atof(argv[i + 1]);
    if (a == "--files") o.files = atoi(argv[i + 1]);
    if (a == "--server") o.server = argv[i + 1];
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

pid_t start_server(const std::string& root, const std::string& binary) {
  pid_t pid = fork();
  if (pid == 0) {
    std::string log = root + "/dozorurur.log";
    freopen(log.c_str(), "a", stderr);
    execl(binary.c_str(), "dozorurur", "--foreground", nullptr);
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

SnapMetaEntry file_entry(int account, int i) {
  SnapMetaEntry se;
  copy_text(se.full_id, file_id(account, i).c_str());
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
  auto c = index_client_init(connect_socket(), account_name(account));
  if (!c) return false;
  for (int i = 0; i < files; ++i) {
    FullMetaEntry me;
    copy_text(me._id, file_id(account, i).c_str());
    copy_text(me.hash, KI_FULL_META_HASH);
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
    return std::function<bool()>(
        [fd, account] { return process_protocol->set_id(*fd, account) == 1; });
  });
}

// One unchanged file of a backup: find its record, record it in the new
// snapshot.
double backup_pairs(int connections, double seconds, int files, bool one_account) {
  static std::atomic<int> run{0};
  int this_run = run++;
  return measure(connections, seconds, [=](int t) {
    int account = one_account ? 0 : t;
    std::shared_ptr<IndexClient> c = index_client_init(connect_socket(), account_name(account));
    std::string snap = "snap.r" + std::to_string(this_run) + "c" + std::to_string(t);
    auto i = std::make_shared<int>(one_account ? t * (files / connections) : 0);
    return std::function<bool()>([=] {
      int k = (*i)++ % files;
      SnapMetaEntry se = file_entry(account, k);
      auto me = c->full_meta_find_by_path(se.path, se.size, se.mtime);
      return me != nullptr && c->update_file(snap, se);
    });
  });
}

// The server's processor time so far in seconds, user + system.
double server_cpu(pid_t pid) {
  FILE* f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (f == nullptr) return 0;
  char buf[2048];
  size_t n = fread(buf, 1, sizeof(buf) - 1, f);
  fclose(f);
  buf[n] = '\0';
  const char* p = strrchr(buf, ')');
  if (p == nullptr) return 0;
  unsigned long long utime = 0, stime = 0;
  // After the command: state and 10 more fields, then utime and stime.
  if (sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2) {
    return 0;
  }
  return static_cast<double>(utime + stime) / sysconf(_SC_CLK_TCK);
}

// One kind of pipelined exchange over `count` items in batches of 64; the
// server's processor time per item in microseconds.
double pipelined(pid_t server, int count, const std::function<bool(int first, int n)>& batch) {
  constexpr int kBatch = 64;
  const double cpu0 = server_cpu(server);
  bool ok = true;
  for (int i = 0; i < count && ok; i += kBatch) ok = batch(i, std::min(kBatch, count - i));
  if (!ok) fprintf(stderr, "index_bench: a pipelined exchange failed\n");
  return 1e6 * (server_cpu(server) - cpu0) / count;
}

// Stages `snap`, fills its aside with `entries` and swaps it in; the
// server's processor time of the swap per entry and its wall time.
void replace_snapshot(IndexClient* c, pid_t server, const std::vector<SnapMetaEntry>& entries,
                      const std::string& snap, double* cpu_us, double* wall_s) {
  const std::string aside = aside_snap_name(snap);
  bool ok = c->proto->snap_stage(c->fd, snap) == 1;
  for (size_t i = 0; ok && i < entries.size(); i += 64) {
    std::vector<const SnapMetaEntry*> part;
    for (size_t k = i; k < std::min(entries.size(), i + 64); ++k) part.push_back(&entries[k]);
    std::vector<ReplyByte> done = c->update_file_batch(aside, part);
    ok = done.size() == part.size() &&
         std::all_of(done.begin(), done.end(), [](ReplyByte b) { return b != 0; });
  }
  SnapsMetaEntry list;
  list.snap_name = snap;
  copy_text(list.hash, "0123456789abcdef01234567");
  const double cpu0 = server_cpu(server);
  const auto t0 = std::chrono::steady_clock::now();
  ok = ok && c->proto->snap_swap(c->fd, list) == 1;
  *wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  *cpu_us = 1e6 * (server_cpu(server) - cpu0) / entries.size();
  if (!ok) fprintf(stderr, "index_bench: replacing %s failed\n", snap.c_str());
}

void pipelined_figures(pid_t server, int files) {
  const int account = 100;
  std::shared_ptr<IndexClient> c = index_client_init(connect_socket(), account_name(account));
  std::vector<FullMetaEntry> records(files);
  std::vector<SnapMetaEntry> entries(files);
  for (int i = 0; i < files; ++i) {
    FullMetaEntry& me = records[i];
    copy_text(me._id, file_id(account, i).c_str());
    copy_text(me.hash, KI_FULL_META_HASH);
    me.path = file_path(i);
    me.size = 4096 + i;
    me.mtime = {1700000000 + i, 0};
    me.state = KI_STATE_NEW;
    entries[i] = file_entry(account, i);
  }
  auto all_true = [](const std::vector<ReplyByte>& v, int n) {
    return static_cast<int>(v.size()) == n &&
           std::all_of(v.begin(), v.end(), [](ReplyByte b) { return b != 0; });
  };
  double insert_us = pipelined(server, files, [&](int first, int n) {
    std::vector<const FullMetaEntry*> part;
    for (int k = first; k < first + n; ++k) part.push_back(&records[k]);
    return all_true(c->full_meta_insert_batch(part), n);
  });
  double first_update_us = pipelined(server, files, [&](int first, int n) {
    std::vector<const SnapMetaEntry*> part;
    for (int k = first; k < first + n; ++k) part.push_back(&entries[k]);
    return all_true(c->update_file_batch("snap.first", part), n);
  });
  double lookup_us = pipelined(server, files, [&](int first, int n) {
    std::vector<FindByPathArgs> part;
    for (int k = first; k < first + n; ++k) {
      part.push_back({entries[k].path, entries[k].size, entries[k].mtime});
    }
    auto found = c->full_meta_find_by_path_batch(part);
    return std::all_of(found.begin(), found.end(), [](const auto& f) { return f != nullptr; });
  });
  double update_us = pipelined(server, files, [&](int first, int n) {
    std::vector<const SnapMetaEntry*> part;
    for (int k = first; k < first + n; ++k) part.push_back(&entries[k]);
    return all_true(c->update_file_batch("snap.next", part), n);
  });
  double snap_insert_us = pipelined(server, files, [&](int first, int n) {
    bool ok = true;
    for (int k = first; k < first + n && ok; ++k) ok = c->snap_meta_insert("snap.dirs", entries[k]);
    return ok;
  });
  double listing_us = 0;
  {
    std::unique_ptr<SnapMetaIterator> it = c->list_snap_meta("snap.next");
    const double cpu0 = server_cpu(server);
    size_t got = 0;
    for (;;) {
      auto part = c->snap_meta_get_next_batch(it.get(), 64);
      got += part.size();
      if (part.size() < 64) break;
    }
    listing_us = 1e6 * (server_cpu(server) - cpu0) / std::max<size_t>(got, 1);
  }
  // A backup into a new snapshot name (the nightly case) fills the aside
  // and swaps it in with nothing to clear; a rerun into snap.next also clears
  // the old version.
  double nightly_us = 0, nightly_wall_s = 0, swap_us = 0, swap_wall_s = 0;
  replace_snapshot(c.get(), server, entries, "snap.nightly", &nightly_us, &nightly_wall_s);
  replace_snapshot(c.get(), server, entries, "snap.next", &swap_us, &swap_wall_s);
  // A drop alone, for comparison: what a rerun cost the index before.
  double drop_us = 0, drop_wall_s = 0;
  {
    const double cpu0 = server_cpu(server);
    const auto t0 = std::chrono::steady_clock::now();
    if (!c->snap_drop("snap.first")) fprintf(stderr, "index_bench: the drop failed\n");
    drop_wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    drop_us = 1e6 * (server_cpu(server) - cpu0) / files;
  }
  printf("pipelined by 64, server processor time per operation (%d files):\n", files);
  printf("  full_meta_insert %6.1f us   update_file (first) %6.1f us\n", insert_us,
         first_update_us);
  printf("  find_by_path     %6.1f us   update_file (reuse) %6.1f us\n", lookup_us, update_us);
  printf("  snap_meta_insert %6.1f us (one at a time)   snap_meta_get_next %6.1f us\n",
         snap_insert_us, listing_us);
  printf("  snap_swap (new name) %6.1f us per entry, %.2f s in all\n", nightly_us, nightly_wall_s);
  printf("  snap_swap (rerun)    %6.1f us per entry of each version, %.2f s in all\n", swap_us,
         swap_wall_s);
  printf("  snap_drop            %6.1f us per entry, %.2f s in all\n", drop_us, drop_wall_s);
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
  pid_t server = start_server(root, o.server);
  if (server < 0) {
    fprintf(stderr, "index_bench: the server did not start (see %s/dozorurur.log)\n", root.c_str());
    return 1;
  }
  if (o.seconds <= 0) {
    pipelined_figures(server, o.files);
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return 0;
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
  pipelined_figures(server, o.files);

  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
