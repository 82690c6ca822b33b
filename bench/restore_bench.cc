// Restore benchmark: a generated tree restored from a snapshot into an empty
// directory, then over the identical tree it produced, each printed as a
// ratio to `cp -a` of the same tree measured in the same run (into an empty
// directory, and over an identical copy).
//
//   restore_bench [--files N] [--per-dir N] [--threads N] [--size BYTES]
//
// A private dozorurur is started under a fresh ZUDURIVI_ROOT in /tmp and
// stopped at the end.  The snapshot is written straight into the index from
// the generated tree (one entry and one stored global record per file, the
// contents laid out as the `local` plug-in keeps them), and restored through
// the real `local` plug-in, which writes every file to a temporary name,
// flushes it to disk and renames it into place.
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

#include "backup/scan_entry.h"
#include "base/error_slot.h"
#include "base/locations.h"
#include "base/logger.h"
#include "bench_support.h"
#include "client/index_connection.h"
#include "engine/task_queue.h"
#include "restore/restore.h"
#include "wire/records.h"

using namespace zud;

namespace {

constexpr char kSnapPath[] = "/acct/SNAP01";
constexpr char kSnap[] = "SNAP01";
constexpr char kHash[] = "abcdef0123456789abcdef01";

struct Options {
  long files = 100000;
  long per_dir = 100;
  int threads = 4;
  long size = 4096;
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
    else if (a == "--size")
      o.size = next();
    else {
      std::fprintf(stderr, "usage: %s [--files N] [--per-dir N] [--threads N] [--size BYTES]\n",
                   argv[0]);
      std::exit(2);
    }
  }
  if (o.files < 1 || o.per_dir < 1 || o.threads < 1 || o.threads > 100 || o.size < 0) {
    std::exit(2);
  }
  return o;
}

void write_file(const std::string& path, const std::string& data) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  must(fd >= 0, "create");
  must(write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()), "write");
  close(fd);
}

// The source tree, and its snapshot: every directory and file becomes an
// entry; every file a stored record whose content lies in the store.
void make_tree_and_snapshot(const std::string& src, const std::string& store, IndexClient* index,
                            const Options& o) {
  must(mkdir(src.c_str(), 0755) == 0, "mkdir source");
  const std::string files = store + "/acct/files";
  must(mkdir((store + "/acct").c_str(), 0755) == 0 && mkdir(files.c_str(), 0755) == 0,
       "mkdir store");
  const std::string content(o.size, 'x');
  const long dirs = (o.files + o.per_dir - 1) / o.per_dir;
  OwnerNames names;
  for (long d = 0; d < dirs; d++) {
    const std::string rel_dir = "d" + std::to_string(d);
    must(mkdir((src + "/" + rel_dir).c_str(), 0755) == 0, "mkdir");
    for (long i = d * o.per_dir; i < std::min(o.files, (d + 1) * o.per_dir); i++) {
      const std::string rel = rel_dir + "/f" + std::to_string(i % o.per_dir);
      const std::string id = new_record_id();
      write_file(src + "/" + rel, content);
      write_file(files + "/" + id, content);
      struct stat st;
      must(lstat((src + "/" + rel).c_str(), &st) == 0, "lstat");
      std::unique_ptr<FullMetaEntry> record = create_full_entry(id.c_str(), rel, st);
      record->state = KI_STATE_STORED;
      record->references = 1;
      must(index->full_meta_insert(*record) != 0, "full_meta_insert");
      std::unique_ptr<SnapMetaEntry> entry =
          scan_entry(src + "/" + rel, rel, id.c_str(), st, &names);
      must(entry && index->snap_meta_insert(kSnap, *entry) != 0, "snap_meta_insert");
    }
    struct stat st;
    must(lstat((src + "/" + rel_dir).c_str(), &st) == 0, "lstat");
    std::unique_ptr<SnapMetaEntry> entry =
        scan_entry(src + "/" + rel_dir, rel_dir, new_record_id().c_str(), st, &names);
    must(entry && index->snap_meta_insert(kSnap, *entry) != 0, "snap_meta_insert");
  }
  SnapsMetaEntry list;
  list.snap_name = kSnap;
  copy_text(list.hash, kHash);
  must(index->snaps_meta_insert(list) != 0, "snaps_meta_insert");
}

double run_shell(const std::string& command) {
  auto start = std::chrono::steady_clock::now();
  must(std::system(command.c_str()) == 0, command.c_str());
  return seconds_since(start);
}

double restore_into(const SnapIndexState& state, const std::string& dest) {
  RestoreItem item;
  item.source = kSnapPath;
  item.destination = dest;
  error_slot_reset();
  bool ran = false;
  auto start = std::chrono::steady_clock::now();
  zud::Status s = sync_to_local(state, kSnapPath, kSnap, {item}, &ran);
  const double t = seconds_since(start);
  if (!s.ok()) {
    std::fprintf(stderr, "restore_bench: restore failed: %s\n", s.message().c_str());
    std::exit(1);
  }
  return t;
}

// The index side of the walk alone: every directory's listing read entry by
// entry, each asking for up to `prefetch` entries at once (the walk reads
// ahead 64).  Returns the number of entries.
long read_listings(IndexClient* index, size_t prefetch) {
  long n = 0;
  std::vector<std::string> dirs = {""};
  while (!dirs.empty()) {
    const std::string dir = dirs.back();
    dirs.pop_back();
    std::unique_ptr<SnapMetaIterator> it = index->snap_get_children(kSnap, dir);
    if (it) it->prefetch = prefetch;
    while (it && it->has_next()) {
      std::unique_ptr<SnapMetaEntry> e = it->get_next();
      n++;
      if (S_ISDIR(e->perms)) dirs.push_back(e->path);
    }
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  const std::string root = make_bench_root({"/store", "/restored", "/copied"});
  const pid_t server = start_server();
  const std::string account(42, 'r');
  SharedClient* client = nullptr;
  zud::Status s = connect_index_server(account, &client);
  if (!s.ok()) {
    std::fprintf(stderr, "restore_bench: %s\n", s.message().c_str());
    return 1;
  }
  const std::string src = root + "/src", store = root + "/store";
  std::printf("tree: %ld files of %ld bytes in directories of %ld, %d worker threads\n", o.files,
              o.size, o.per_dir, o.threads);
  make_tree_and_snapshot(src, store, client->client.get(), o);
  run_shell("sync");

  std::unique_ptr<Logger> logger = logger_init();
  SnapIndexState state;
  state.destination_so_path = std::string(ZUD_BUILD_DIR) + "/plugins/local/libzudurivi_local.so";
  state.workspace_path = root + "/ws/dozorurur";
  state.client = client;
  state.client_id = account;
  state.num_threads = o.threads;
  state.num_queue = 300;
  state.action_queue = task_queue_init();
  state.snapshot_hash = kHash;
  state.logger = logger.get();
  state.get_auth_data = [&](std::string* out) {
    *out = store;
    return AuthDataResult::kOk;
  };

  // cp -a reads the source tree; the restore reads the store: warm both.
  run_shell("cat '" + store + "'/acct/files/* > /dev/null 2>&1 || true");
  const double cp_empty = run_shell("cp -a '" + src + "/.' '" + root + "/copied/'");
  const double cp_over = run_shell("cp -a '" + src + "/.' '" + root + "/copied/'");
  run_shell("sync");
  const double empty = restore_into(state, root + "/restored");
  run_shell("sync");
  const double over = restore_into(state, root + "/restored");
  must(run_shell("diff -r '" + src + "' '" + root + "/restored'") >= 0, "diff");
  auto t0 = std::chrono::steady_clock::now();
  const long entries = read_listings(client->client.get(), 64);
  const double listings = seconds_since(t0);
  t0 = std::chrono::steady_clock::now();
  read_listings(client->client.get(), 1);
  const double listings_single = seconds_since(t0);

  std::printf("cp -a into an empty directory   %8.3f s\n", cp_empty);
  std::printf("cp -a over an identical copy    %8.3f s\n", cp_over);
  std::printf("restore into an empty directory %8.3f s  ratio %5.2f to cp -a  (%.1f us/file)\n",
              empty, empty / cp_empty, 1e6 * empty / o.files);
  std::printf(
      "restore over the identical tree %8.3f s  ratio %5.2f to cp -a over a copy, %5.2f to cp -a "
      "into an empty directory  (%.1f us/file)\n",
      over, over / cp_over, over / cp_empty, 1e6 * over / o.files);
  std::printf(
      "  of which the snapshot's listings alone: %.3f s for %ld entries (%.1f us each): "
      "%.0f%%\n",
      listings, entries, 1e6 * listings / entries, 100.0 * listings / over);
  std::printf("  (the same listings one entry per exchange: %.3f s, %.1f us each)\n",
              listings_single, 1e6 * listings_single / entries);

  task_queue_destroy(state.action_queue);
  shared_client_destroy(client);
  stop_server(server);
  return run_shell("rm -rf '" + root + "'") >= 0 ? 0 : 1;
}
