// Backup benchmark: a first backup and unchanged later backups of a
// generated tree, each printed as a ratio to a bare lstat walk of the same
// tree measured in the same run.  The unchanged backup into a new snapshot is
// the nightly case; the same backup run again into that snapshot also empties
// the snapshot's table first.
//
//   backup_bench [--files N] [--per-dir N] [--threads N] [--local]
//
// A private dozorurur is started under a fresh ZUDURIVI_ROOT in /tmp and
// stopped at the end.  Contents go through the fixture plug-in without a
// store (every transfer succeeds and writes nothing), so the figures are the
// engine's own: the walk, the index exchanges and the worker hand-off.  With
// --local they go through the real local plug-in (each upload then copies
// and fsyncs one file).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "backup/backup.h"
#include "base/error_slot.h"
#include "base/locations.h"
#include "base/logger.h"
#include "bench_support.h"
#include "client/export_files.h"
#include "client/index_connection.h"
#include "engine/task_queue.h"

using namespace zud;

namespace {

// The scan's batch: one pipelined round of lookups or updates.
constexpr size_t kBatch = 64;

struct Options {
  long files = 100000;
  long per_dir = 100;
  int threads = 4;
  bool local = false;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto next = [&] { return i + 1 < argc ? std::atol(argv[++i]) : 0; };
    if (a == "--files")
      o.files = next();
    else if (a == "--per-dir")
      o.per_dir = next();
    else if (a == "--threads")
      o.threads = static_cast<int>(next());
    else if (a == "--local")
      o.local = true;
    else {
      std::fprintf(stderr, "usage: %s [--files N] [--per-dir N] [--threads N] [--local]\n",
                   argv[0]);
      std::exit(2);
    }
  }
  if (o.files < 1 || o.per_dir < 1 || o.threads < 1 || o.threads > 100) std::exit(2);
  return o;
}

// The server's processor time so far, user and system, from /proc.
struct CpuTime {
  double user = 0, sys = 0;
  CpuTime operator-(const CpuTime& o) const { return {user - o.user, sys - o.sys}; }
};

CpuTime server_cpu(pid_t pid) {
  CpuTime t;
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (f == nullptr) return t;
  char buf[1024];
  const size_t n = std::fread(buf, 1, sizeof(buf) - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  // Fields after the command name, which ends with the last ')'.
  const char* p = std::strrchr(buf, ')');
  unsigned long utime = 0, stime = 0;
  if (p != nullptr && std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu",
                                  &utime, &stime) == 2) {
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    t.user = utime / tick;
    t.sys = stime / tick;
  }
  return t;
}

// ---- the tree -----------------------------------------------------------------

void make_tree(const std::string& src, const Options& o) {
  must(mkdir(src.c_str(), 0755) == 0, "mkdir source");
  const std::string content(32, 'x');
  for (long i = 0; i < o.files; i++) {
    const std::string dir = src + "/d" + std::to_string(i / o.per_dir);
    if (i % o.per_dir == 0) must(mkdir(dir.c_str(), 0755) == 0, "mkdir");
    const std::string file = dir + "/f" + std::to_string(i % o.per_dir);
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    must(fd >= 0, "create");
    must(write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()),
         "write");
    close(fd);
  }
}

// The baseline: every entry read and lstat'ed, depth first, one open
// directory per level.
long lstat_walk(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return 0;
  long n = 0;
  while (struct dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    const std::string path = dir + "/" + e->d_name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    n++;
    if (S_ISDIR(st.st_mode)) n += lstat_walk(path);
  }
  closedir(d);
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  const std::string root = make_bench_root({"/store"});
  const pid_t server = start_server();
  const std::string src = root + "/src";
  std::printf("tree: %ld files in directories of %ld, %d worker threads, %s plug-in\n", o.files,
              o.per_dir, o.threads, o.local ? "local" : "fixture (no store)");
  make_tree(src, o);

  lstat_walk(src);  // warm the caches the way the backups will find them
  auto t0 = std::chrono::steady_clock::now();
  const long entries = lstat_walk(src);
  const double walk = seconds_since(t0);

  const std::string account(42, 'b');
  SharedClient* client = nullptr;
  zud::Status s = connect_index_server(account, &client);
  if (!s.ok()) {
    std::fprintf(stderr, "backup_bench: %s\n", s.message().c_str());
    return 1;
  }
  std::unique_ptr<Logger> logger = logger_init();
  SnapIndexState state;
  state.destination_so_path =
      o.local ? std::string(ZUD_BUILD_DIR) + "/plugins/local/libzudurivi_local.so"
              : std::string(ZUD_BUILD_DIR) + "/tests/plugins/libzudtest_fixture.so";
  state.workspace_path = root + "/ws/dozorurur";
  state.client = client;
  state.client_id = account;
  state.num_threads = o.threads;
  state.num_queue = 300;
  state.action_queue = task_queue_init();
  state.snapshot_hash = "abcdef0123456789abcdef01";
  state.logger = logger.get();
  const std::string store = root + "/store";
  state.get_auth_data = [&](std::string* out) {
    *out = o.local ? store : std::string("record=");
    return AuthDataResult::kOk;
  };

  SyncToRemoteParams params;
  params.path = "/acct/SNAP01";
  params.snap_name = "SNAP01";
  BackupElement element;
  element.source = src;
  element.destination = params.path;
  params.sync_params.push_back(element);

  // The first backup, the nightly case (same tree, a new snapshot), and the
  // same backup again (its snapshot's table is emptied first).
  const char* const snapshots[] = {"SNAP01", "SNAP02", "SNAP02"};
  double runs[3];
  CpuTime run_cpu[3];
  for (int r = 0; r < 3; r++) {
    error_slot_reset();
    params.path = std::string("/acct/") + snapshots[r];
    params.snap_name = snapshots[r];
    params.sync_params[0].destination = params.path;
    const CpuTime cpu0 = server_cpu(server);
    auto start = std::chrono::steady_clock::now();
    s = sync_to_remote(state, params);
    runs[r] = seconds_since(start);
    run_cpu[r] = server_cpu(server) - cpu0;
    if (!s.ok()) {
      std::fprintf(stderr, "backup_bench: backup failed: %s\n", s.message().c_str());
      stop_server(server);
      return 1;
    }
  }

  // Where the unchanged backup's time goes: per file it makes one lookup and
  // one update exchange with the index server, pipelined per directory in
  // batches.  Time both alone, on the request thread, over the same files:
  // one exchange at a time, and pipelined as the scan does.
  IndexClient* index = state.index_client();
  std::vector<std::string> index_paths;
  for (long i = 0; i < o.files; i++) {
    index_paths.push_back("d" + std::to_string(i / o.per_dir) + "/f" +
                          std::to_string(i % o.per_dir));
  }
  std::vector<FindByPathArgs> queries(index_paths.size());
  for (size_t i = 0; i < index_paths.size(); i++) {
    struct stat st;
    lstat((src + "/" + index_paths[i]).c_str(), &st);
    queries[i] = {index_paths[i], st.st_size, st.st_mtim};
  }
  std::vector<std::unique_ptr<FullMetaEntry>> found(index_paths.size());
  auto t1 = std::chrono::steady_clock::now();
  for (size_t i = 0; i < queries.size(); i++) {
    found[i] = index->full_meta_find_by_path(queries[i].path, queries[i].size, queries[i].mtime);
  }
  const double lookups = seconds_since(t1);
  const CpuTime lookup_cpu0 = server_cpu(server);
  auto t1b = std::chrono::steady_clock::now();
  for (size_t i = 0; i < queries.size(); i += kBatch) {
    std::vector<FindByPathArgs> part(queries.begin() + i,
                                     queries.begin() + std::min(queries.size(), i + kBatch));
    index->full_meta_find_by_path_batch(part);
  }
  const double batched_lookups = seconds_since(t1b);
  const CpuTime lookup_cpu = server_cpu(server) - lookup_cpu0;

  std::vector<SnapMetaEntry> reused;
  for (size_t i = 0; i < index_paths.size(); i++) {
    if (!found[i]) continue;
    SnapMetaEntry entry;
    entry.perms = 0100644;
    entry.user = entry.group = "root";
    copy_text(entry.full_id, found[i]->_id);
    entry.path = index_paths[i];
    entry.size = found[i]->size;
    entry.mtime = found[i]->mtime;
    reused.push_back(entry);
  }
  auto t2 = std::chrono::steady_clock::now();
  for (const SnapMetaEntry& entry : reused) index->update_file("SNAP03", entry);
  const double updates = seconds_since(t2);
  const CpuTime update_cpu0 = server_cpu(server);
  auto t2b = std::chrono::steady_clock::now();
  for (size_t i = 0; i < reused.size(); i += kBatch) {
    std::vector<const SnapMetaEntry*> part;
    for (size_t k = i; k < std::min(reused.size(), i + kBatch); k++) part.push_back(&reused[k]);
    index->update_file_batch("SNAP04", part);
  }
  const double batched_updates = seconds_since(t2b);
  const CpuTime update_cpu = server_cpu(server) - update_cpu0;
  // The export that follows the backup reads the snapshot back, listing by
  // listing.
  auto t3 = std::chrono::steady_clock::now();
  export_snap(index, root + "/bench_export", params.snap_name, nullptr);
  const double exporting = seconds_since(t3);
  // The backup's fixed costs: emptying the snapshot's table (here the copy
  // the update loop above made) and asking for unreferenced records.
  auto t4 = std::chrono::steady_clock::now();
  index->snap_drop("SNAP03");
  const double dropping = seconds_since(t4);
  index->snap_drop("SNAP04");
  auto t5 = std::chrono::steady_clock::now();
  {
    std::unique_ptr<FullMetaIterator> orphans = index->full_meta_get_deleted();
    while (orphans && orphans->has_next()) orphans->get_next();
  }
  const double orphan_query = seconds_since(t5);

  std::printf("lstat walk        %8.3f s  (%ld entries, %.2f us/entry)\n", walk, entries,
              1e6 * walk / entries);
  std::printf("first backup      %8.3f s  ratio %6.1f  (%.2f us/entry)\n", runs[0], runs[0] / walk,
              1e6 * runs[0] / entries);
  std::printf("unchanged backup  %8.3f s  ratio %6.1f  (%.2f us/entry)  into a new snapshot\n",
              runs[1], runs[1] / walk, 1e6 * runs[1] / entries);
  std::printf("unchanged again   %8.3f s  ratio %6.1f  (%.2f us/entry)  into the same snapshot\n",
              runs[2], runs[2] / walk, 1e6 * runs[2] / entries);
  std::printf(
      "  server processor time (user + sys): first %.2f + %.2f s, unchanged %.2f + %.2f s, "
      "again %.2f + %.2f s\n",
      run_cpu[0].user, run_cpu[0].sys, run_cpu[1].user, run_cpu[1].sys, run_cpu[2].user,
      run_cpu[2].sys);
  std::printf(
      "  alone, one at a time: lookup %.3f s (%.1f us each), update %.3f s (%.1f us each)\n",
      lookups, 1e6 * lookups / o.files, updates, 1e6 * updates / o.files);
  std::printf(
      "  alone, pipelined by %zu: lookup %.3f s (%.1f us each), update %.3f s (%.1f us each): "
      "%.0f%% of the unchanged backup\n",
      kBatch, batched_lookups, 1e6 * batched_lookups / o.files, batched_updates,
      1e6 * batched_updates / o.files, 100.0 * (batched_lookups + batched_updates) / runs[1]);
  std::printf(
      "    server processor time in them: lookups %.1f+%.1f us, updates %.1f+%.1f us each "
      "(user+sys)\n",
      1e6 * lookup_cpu.user / o.files, 1e6 * lookup_cpu.sys / o.files,
      1e6 * update_cpu.user / o.files, 1e6 * update_cpu.sys / o.files);
  std::printf("  the export alone: %.3f s (%.1f us per entry): %.0f%%\n", exporting,
              1e6 * exporting / entries, 100.0 * exporting / runs[1]);
  std::printf(
      "  dropping a snapshot table of this size: %.3f s (%.0f%%); the orphan query: "
      "%.3f s (%.0f%%)\n",
      dropping, 100.0 * dropping / runs[1], orphan_query, 100.0 * orphan_query / runs[1]);

  task_queue_destroy(state.action_queue);
  shared_client_destroy(client);
  stop_server(server);
  std::string rm = "rm -rf '" + root + "'";
  return std::system(rm.c_str()) == 0 ? 0 : 1;
}
