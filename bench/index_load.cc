// Index server load curve: a backup-shaped pipelined load on 1, 2, 4, ...
// connections, printed as requests per second in all and per connection, and
// as the ratio to one connection measured in the same run.
//
//   index_load [--files N] [--rounds N] [--max-connections N] [--connections N]
//              [--server PATH]
//
// Each connection plays one lane of an unchanged backup's scan: rounds of 64
// lookups by path (full_meta_find_by_path) sent in one write, then the 64
// update_file of the same files into a new snapshot, each round's replies
// read before the next is sent.  All connections work on one account (one
// backup's lanes, each on its own part of the tree, into one snapshot); the
// same is then run with one account per connection (parallel backups of
// different customers, a snapshot each).  A private dozorurur (the build's,
// or --server PATH: another build's, to compare two in turns) is started
// under a fresh ZUDURIVI_ROOT in /tmp and stopped at the end.  Beside the
// rates it prints the server's CPU time per request (all its threads, read
// from its process CPU clock), the figure that a machine shared with other
// work disturbs least.  --connections N measures N connections only (a
// profiler attached to the server then sees that point alone).
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "client/index_client.h"
#include "client/index_connection.h"
#include "client/snap_index_state.h"
#include "wire/records.h"

using namespace zud;

namespace {

constexpr size_t kRound = 64;

struct Options {
  int files = 40000;  // per account, stored before the measurement
  int rounds = 200;   // per connection and measurement
  int max_connections = static_cast<int>(std::thread::hardware_concurrency());
  bool only_max = false;  // --connections: that count alone
  std::string server;     // empty: the build's dozorurur
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto next = [&] { return i + 1 < argc ? std::atoi(argv[++i]) : 0; };
    if (a == "--files")
      o.files = next();
    else if (a == "--rounds")
      o.rounds = next();
    else if (a == "--max-connections")
      o.max_connections = next();
    else if (a == "--connections") {
      o.max_connections = next();
      o.only_max = true;
    } else if (a == "--server" && i + 1 < argc)
      o.server = argv[++i];
    else {
      std::fprintf(stderr,
                   "usage: %s [--files N] [--rounds N] [--max-connections N] [--connections N] "
                   "[--server PATH]\n",
                   argv[0]);
      std::exit(2);
    }
  }
  if (o.files < static_cast<int>(kRound) || o.rounds < 1 || o.max_connections < 1) std::exit(2);
  return o;
}

std::string account_name(int n) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), "load-account-%031d", n);
  return buf;
}

std::string file_path(int i) {
  return "tree/d" + std::to_string(i / 100) + "/f" + std::to_string(i);
}

SnapMetaEntry file_entry(const std::string& id, int i) {
  SnapMetaEntry se;
  copy_text(se.full_id, id.c_str());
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

// A connection bound to `account`, closed when the pointer goes.
using Connection = std::unique_ptr<SharedClient, void (*)(SharedClient*)>;

Connection connect_account(const std::string& account) {
  SharedClient* shared = nullptr;
  must(connect_index_server(account, &shared).ok(), "connect");
  return Connection(shared, shared_client_destroy);
}

// A previous backup's records: stored, referenced once by "snap.prev".
std::vector<std::string> fill_account(const std::string& account, int files) {
  Connection connection = connect_account(account);
  IndexClient* c = shared_client_get(connection.get());
  std::vector<std::string> ids(files);
  for (int first = 0; first < files; first += kRound) {
    std::vector<FullMetaEntry> records;
    std::vector<SnapMetaEntry> entries;
    for (int i = first; i < std::min(files, first + static_cast<int>(kRound)); ++i) {
      ids[i] = new_record_id();
      FullMetaEntry me;
      copy_text(me._id, ids[i].c_str());
      copy_text(me.hash, KI_FULL_META_HASH);
      me.path = file_path(i);
      me.size = 4096 + i;
      me.mtime = {1700000000 + i, 0};
      me.state = KI_STATE_STORED;
      records.push_back(me);
      entries.push_back(file_entry(ids[i], i));
    }
    std::vector<const FullMetaEntry*> rp;
    std::vector<const SnapMetaEntry*> ep;
    for (size_t k = 0; k < records.size(); ++k) {
      rp.push_back(&records[k]);
      ep.push_back(&entries[k]);
    }
    for (ReplyByte r : c->full_meta_insert_batch(rp)) must(r == 1, "insert");
    for (ReplyByte r : c->update_file_batch("snap.prev", ep)) must(r == 1, "update");
  }
  return ids;
}

// One lane: `rounds` rounds over its own slice of the account's files.
// Requests made, or -1 when an answer was wrong.
long run_lane(IndexClient* c, const std::vector<std::string>& ids, int first, int count, int rounds,
              const std::string& snap) {
  long requests = 0;
  int next = 0;
  for (int r = 0; r < rounds; ++r) {
    std::vector<FindByPathArgs> queries;
    std::vector<SnapMetaEntry> entries;
    for (size_t k = 0; k < kRound; ++k) {
      const int i = first + (next++ % count);
      entries.push_back(file_entry(ids[i], i));
      queries.push_back({entries.back().path, entries.back().size, entries.back().mtime});
    }
    for (const auto& found : c->full_meta_find_by_path_batch(queries)) {
      if (!found) return -1;
    }
    std::vector<const SnapMetaEntry*> ep;
    for (const SnapMetaEntry& e : entries) ep.push_back(&e);
    for (ReplyByte reply : c->update_file_batch(snap, ep)) {
      if (reply != 1) return -1;
    }
    requests += 2 * kRound;
  }
  return requests;
}

// CPU seconds the server's threads have used so far (those that ended
// included).
double server_cpu_seconds(clockid_t clock) {
  struct timespec ts = {0, 0};
  must(clock_gettime(clock, &ts) == 0, "clock_gettime (server CPU)");
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Figures {
  double rate = 0;                // requests per second
  double cpu_us_per_request = 0;  // the server's
};

// `n` lanes at once; one account for all of them or one each.
Figures measure(int n, bool one_account, const std::vector<std::vector<std::string>>& ids,
                int rounds, int run, clockid_t server_clock) {
  std::vector<Connection> clients;
  for (int t = 0; t < n; ++t) clients.push_back(connect_account(account_name(one_account ? 0 : t)));
  std::atomic<long> total{0};
  std::atomic<bool> wrong{false};
  std::vector<std::thread> threads;
  const double cpu_start = server_cpu_seconds(server_clock);
  const auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < n; ++t) {
    threads.emplace_back([&, t] {
      const std::vector<std::string>& mine = ids[one_account ? 0 : t];
      const int files = static_cast<int>(mine.size());
      const int slice = one_account ? files / n : files;
      // One backup's lanes fill one snapshot; parallel backups one each.
      const std::string snap =
          "snap.r" + std::to_string(run) + (one_account ? "" : "c" + std::to_string(t));
      const long made = run_lane(shared_client_get(clients[t].get()), mine,
                                 one_account ? t * slice : 0, slice, rounds, snap);
      if (made < 0) wrong = true;
      total += std::max(made, 0L);
    });
  }
  for (std::thread& t : threads) t.join();
  const double elapsed = seconds_since(start);
  const double cpu = server_cpu_seconds(server_clock) - cpu_start;
  must(!wrong, "a request was answered wrongly");
  Figures f;
  f.rate = total.load() / elapsed;
  f.cpu_us_per_request = total.load() > 0 ? cpu * 1e6 / static_cast<double>(total.load()) : 0;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  const std::string root = make_bench_root({});
  const pid_t server = start_server(o.server);
  clockid_t server_clock;
  must(clock_getcpuclockid(server, &server_clock) == 0, "clock_getcpuclockid (server)");
  std::vector<int> counts;
  for (int n = 1; n < o.max_connections && !o.only_max; n *= 2) counts.push_back(n);
  counts.push_back(o.max_connections);

  std::vector<std::vector<std::string>> ids;
  // The shared account holds enough files for every lane of the widest
  // measurement to look up and update each of its files once, as a backup
  // does: a lane that came round to its first files again would update the
  // same records within moments, which no backup does.
  const int shared_files =
      std::max(o.files, o.rounds * static_cast<int>(kRound) * o.max_connections);
  for (int a = 0; a < o.max_connections; ++a) {
    ids.push_back(fill_account(account_name(a), a == 0 ? shared_files : o.files));
  }
  std::printf(
      "backup-shaped load: rounds of %zu lookups then %zu updates, %d rounds per "
      "connection, %d stored files per account (%d in the shared one), %u processors\n",
      kRound, kRound, o.rounds, o.files, shared_files, std::thread::hardware_concurrency());
  int run = 0;
  for (bool one_account : {true, false}) {
    std::printf("%s\n", one_account ? "one account (one backup's lanes):"
                                    : "one account per connection (parallel backups):");
    std::printf("  %11s %14s %16s %8s %22s\n", "connections", "requests/s", "per connection",
                "scaling", "server CPU us/request");
    double base = 0;
    for (int n : counts) {
      const Figures f = measure(n, one_account, ids, o.rounds, run++, server_clock);
      if (n == 1) base = f.rate;
      // Without a one-connection point there is nothing to scale against.
      char scaling[16] = "-";
      if (base > 0) std::snprintf(scaling, sizeof(scaling), "%.2f", f.rate / base);
      std::printf("  %11d %14.0f %16.0f %8s %22.2f\n", n, f.rate, f.rate / n, scaling,
                  f.cpu_us_per_request);
      std::fflush(stdout);
    }
  }
  stop_server(server);
  // The server's data and preallocated journal would otherwise stay in /tmp.
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
