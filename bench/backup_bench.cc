// Backup benchmark: a first backup and an unchanged second backup of a
// generated tree, each printed as a ratio to a bare lstat walk of the same
// tree measured in the same run.  The unchanged backup is the nightly case.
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

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "backup.h"
#include "export_files.h"
#include "index_connection.h"
#include "ki_error.h"
#include "ki_logger.h"
#include "locations.h"
#include "task_queue.h"

namespace {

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

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "backup_bench: %s: %s\n", what, strerror(errno));
    std::exit(1);
  }
}

// ---- the private server -----------------------------------------------------

pid_t start_server() {
  pid_t pid = fork();
  must(pid >= 0, "fork");
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    const std::string exe = std::string(ZUD_BUILD_DIR) + "/server/dozorurur";
    execl(exe.c_str(), exe.c_str(), "--foreground", static_cast<char*>(nullptr));
    _exit(127);
  }
  const std::string sock = zud::server_socket_path();
  for (int i = 0; i < 1200; i++) {
    struct stat st;
    if (stat(sock.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return pid;
    usleep(50000);
  }
  std::fprintf(stderr, "backup_bench: dozorurur did not open its socket\n");
  kill(pid, SIGKILL);
  std::exit(1);
}

void stop_server(pid_t pid) {
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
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
  char root_template[] = "/tmp/zud-bench.XXXXXX";
  must(mkdtemp(root_template) != nullptr, "mkdtemp");
  const std::string root = root_template;
  setenv("ZUDURIVI_ROOT", root.c_str(), 1);
  for (const char* sub : {"/var", "/var/run", "/var/run/dozorurur", "/var/run/duduririz5",
                          "/var/run/duduririz5/logs", "/tmp", "/tmp/dozorurur", "/var/lib",
                          "/var/lib/dozorurur", "/ws", "/ws/dozorurur", "/store"}) {
    must(mkdir((root + sub).c_str(), 0755) == 0, "mkdir root");
  }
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
  zudurivi_client* client = nullptr;
  zud::Status s = connect_index_server(account, &client);
  if (!s.ok()) {
    std::fprintf(stderr, "backup_bench: %s\n", s.message().c_str());
    return 1;
  }
  std::unique_ptr<KI_Logger> logger = ki_logger_init();
  SnapIndexState state;
  state.destination_so_path =
      o.local ? std::string(ZUD_BUILD_DIR) + "/plugins/local/libzudurivi_local.so"
              : std::string(ZUD_BUILD_DIR) + "/tests/plugins/libzudtest_fixture.so";
  state.workspace_path = root + "/ws/dozorurur";
  state.client = client;
  state.client_id = account;
  state.num_threads = o.threads;
  state.num_queue = 300;
  state.action_queue = zudurivi_task_queue_init();
  state.snapshot_hash = "abcdef0123456789abcdef01";
  state.logger = logger.get();
  const std::string store = root + "/store";
  state.get_auth_data = [&](std::string* out) {
    *out = o.local ? store : std::string("record=");
    return AuthDataResult::kOk;
  };

  SynctoremoteParams params;
  params.path = "/acct/SNAP01";
  params.snap_name = "SNAP01";
  BackupElement element;
  element.source = src;
  element.destination = params.path;
  params.sync_params.push_back(element);

  double runs[2];
  for (double& run : runs) {
    ki_error_init();
    auto start = std::chrono::steady_clock::now();
    s = syncToRemote(state, params);
    run = seconds_since(start);
    if (!s.ok()) {
      std::fprintf(stderr, "backup_bench: backup failed: %s\n", s.message().c_str());
      return 1;
    }
  }

  // Where the unchanged backup's time goes: per file it makes one lookup and
  // one update exchange with the index server.  Time both alone, on the
  // request thread, over the same files.
  KI_Client* index = state.ki_client();
  std::vector<std::string> index_paths;
  for (long i = 0; i < o.files; i++) {
    index_paths.push_back("d" + std::to_string(i / o.per_dir) + "/f" +
                          std::to_string(i % o.per_dir));
  }
  std::vector<std::unique_ptr<KI_FullMetaEntry>> found(index_paths.size());
  auto t1 = std::chrono::steady_clock::now();
  for (size_t i = 0; i < index_paths.size(); i++) {
    struct stat st;
    lstat((src + "/" + index_paths[i]).c_str(), &st);
    found[i] = index->full_meta_find_by_path(index_paths[i], st.st_size, st.st_mtim);
  }
  const double lookups = seconds_since(t1);
  KI_SnapMetaEntry entry;
  entry.perms = 0100644;
  entry.user = entry.group = "root";
  auto t2 = std::chrono::steady_clock::now();
  for (size_t i = 0; i < index_paths.size(); i++) {
    if (!found[i]) continue;
    ki_copy_text(entry.full_id, found[i]->_id);
    entry.path = index_paths[i];
    entry.size = found[i]->size;
    entry.mtime = found[i]->mtime;
    index->update_file("SNAP02", entry);
  }
  const double updates = seconds_since(t2);
  // The export that follows the backup reads the snapshot back entry by entry.
  auto t3 = std::chrono::steady_clock::now();
  export_snap(index, root + "/bench_export", params.snap_name, nullptr);
  const double exporting = seconds_since(t3);
  // The backup's fixed costs: emptying the snapshot's table (here the copy
  // the update loop above made) and asking for unreferenced records.
  auto t4 = std::chrono::steady_clock::now();
  index->snap_drop("SNAP02");
  const double dropping = seconds_since(t4);
  auto t5 = std::chrono::steady_clock::now();
  {
    std::unique_ptr<KI_FullMetaIterator> orphans = index->full_meta_get_deleted();
    while (orphans && orphans->hasNext()) orphans->getNext();
  }
  const double orphan_query = seconds_since(t5);

  std::printf("lstat walk        %8.3f s  (%ld entries, %.2f us/entry)\n", walk, entries,
              1e6 * walk / entries);
  std::printf("first backup      %8.3f s  ratio %6.1f  (%.2f us/entry)\n", runs[0], runs[0] / walk,
              1e6 * runs[0] / entries);
  std::printf("unchanged backup  %8.3f s  ratio %6.1f  (%.2f us/entry)\n", runs[1], runs[1] / walk,
              1e6 * runs[1] / entries);
  std::printf(
      "  of which, alone: lstat+lookup exchange %.3f s (%.1f us each), update "
      "exchange %.3f s (%.1f us each): %.0f%% of the unchanged backup\n",
      lookups, 1e6 * lookups / o.files, updates, 1e6 * updates / o.files,
      100.0 * (lookups + updates) / runs[1]);
  std::printf("  the export alone: %.3f s (%.1f us per entry): %.0f%%\n", exporting,
              1e6 * exporting / entries, 100.0 * exporting / runs[1]);
  std::printf(
      "  dropping a snapshot table of this size: %.3f s (%.0f%%); the orphan query: "
      "%.3f s (%.0f%%)\n",
      dropping, 100.0 * dropping / runs[1], orphan_query, 100.0 * orphan_query / runs[1]);

  zudurivi_task_queue_destroy(state.action_queue);
  zudurivi_client_destroy(client);
  stop_server(server);
  std::string rm = "rm -rf '" + root + "'";
  return std::system(rm.c_str()) == 0 ? 0 : 1;
}
