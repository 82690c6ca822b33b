// Upload throughput of the `local` plug-in through the loader, with 1, 4 and
// 16 threads calling dynlib_upload (each with its own session, as workers
// do), compared with `cp -r` of the same files measured in the same run.
//
// Usage: plugin_throughput [--dir D] [--small N] [--small-kb K] [--large N] [--large-mb M]
// Defaults: 2000 files of 4 KiB and 4 files of 64 MiB under a fresh
// directory in /tmp (removed at the end).  The plug-in flushes every file and
// its directory to disk (fsync) and cp does not, so "cp+sync" (cp followed by
// sync(1) of the file system) is printed as a second reference.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/plugin_loader.h"

using namespace zud;

namespace {

struct Options {
  std::string dir;
  int small = 2000;
  long small_kb = 4;
  int large = 4;
  long large_mb = 64;
};

struct FileSet {
  const char* name;
  std::string src_dir;
  std::vector<std::string> files;  // names inside src_dir
  long long bytes = 0;
};

double now_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

int run(const std::string& cmd) {
  int rc = system(cmd.c_str());
  if (rc != 0) fprintf(stderr, "command failed (%d): %s\n", rc, cmd.c_str());
  return rc;
}

void write_file(const std::string& path, size_t size, unsigned seed) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) {
    perror(path.c_str());
    exit(1);
  }
  std::vector<char> block(1 << 20);
  unsigned x = seed * 2654435761u + 1;
  for (char& c : block) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  for (size_t left = size; left > 0;) {
    size_t n = left < block.size() ? left : block.size();
    fwrite(block.data(), 1, n, f);
    left -= n;
  }
  fclose(f);
}

FileSet make_set(const char* name, const std::string& root, int count, size_t size) {
  FileSet set{name, root, {}, 0};
  set.src_dir.append("/src_").append(name);
  mkdir(set.src_dir.c_str(), 0755);
  for (int i = 0; i < count; i++) {
    std::string file(1, 'f');
    file += std::to_string(i);
    write_file(set.src_dir + "/" + file, size, static_cast<unsigned>(i + 1));
    set.files.push_back(file);
    set.bytes += static_cast<long long>(size);
  }
  return set;
}

double time_cp(const FileSet& set, const std::string& target, bool with_sync) {
  run("rm -rf '" + target + "'");
  double t0 = now_seconds();
  run("cp -r '" + set.src_dir + "' '" + target + "'");
  if (with_sync) run("sync -f '" + target + "'");
  double t = now_seconds() - t0;
  run("rm -rf '" + target + "'");
  return t;
}

// Uploads every file of the set with `threads` threads; seconds taken.
double time_plugin(const FileSet& set, const std::string& store, int threads) {
  run("rm -rf '" + store + "'");
  mkdir(store.c_str(), 0755);
  DynamicLibHandler dynlib;
  const std::string so = std::string(ZUD_BUILD_DIR) + "/plugins/local/libzudurivi_local.so";
  zud::Status s = dynlib_init(&dynlib, so, [&](std::string* out) {
    *out = store;
    return AuthDataResult::kOk;
  });
  if (!s.ok()) {
    fprintf(stderr, "cannot load %s: %s\n", so.c_str(), s.message().c_str());
    exit(1);
  }
  std::atomic<size_t> next{0};
  std::atomic<int> failures{0};
  double t0 = now_seconds();
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; i++) {
    pool.emplace_back([&] {
      void* session = dynlib_session_init(&dynlib);
      for (size_t k; (k = next.fetch_add(1)) < set.files.size();) {
        std::string local = set.src_dir + "/" + set.files[k];
        std::string remote = "acct/files/" + set.files[k];
        CmdResponse r = dynlib_upload(&dynlib, local.c_str(), remote.c_str(), session);
        if (r.code != RC_OK) {
          if (failures++ == 0) fprintf(stderr, "upload failed: %s\n", r.result_msg);
        }
      }
      dynlib_session_close(&dynlib, session);
    });
  }
  for (auto& t : pool) t.join();
  double t = now_seconds() - t0;
  dynlib_close(&dynlib);
  run("rm -rf '" + store + "'");
  if (failures > 0) fprintf(stderr, "%d uploads failed\n", failures.load());
  return t;
}

void report(const FileSet& set, const std::string& root) {
  const std::string target = root + "/dst";
  time_cp(set, target, false);  // warm the page cache for the sources
  double cp = time_cp(set, target, false);
  double cp_sync = time_cp(set, target, true);
  double mb = static_cast<double>(set.bytes) / (1 << 20);
  printf("\n%s files: %zu, %.1f MiB\n", set.name, set.files.size(), mb);
  printf("  %-12s %9s %10s %10s %9s %11s\n", "", "seconds", "MiB/s", "files/s", "vs cp",
         "vs cp+sync");
  printf("  %-12s %9.3f %10.1f %10.0f %9s %11s\n", "cp", cp, mb / cp, set.files.size() / cp, "1.00",
         "");
  printf("  %-12s %9.3f %10.1f %10.0f %9s %11s\n", "cp+sync", cp_sync, mb / cp_sync,
         set.files.size() / cp_sync, "", "1.00");
  for (int threads : {1, 4, 16}) {
    double t = time_plugin(set, root + "/store", threads);
    char label[32];
    snprintf(label, sizeof(label), "plugin x%d", threads);
    printf("  %-12s %9.3f %10.1f %10.0f %9.2f %11.2f\n", label, t, mb / t, set.files.size() / t,
           t / cp, t / cp_sync);
  }
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i];
    const char* v = argv[i + 1];
    if (key == "--dir")
      o.dir = v;
    else if (key == "--small")
      o.small = atoi(v);
    else if (key == "--small-kb")
      o.small_kb = atol(v);
    else if (key == "--large")
      o.large = atoi(v);
    else if (key == "--large-mb")
      o.large_mb = atol(v);
    else {
      fprintf(stderr, "unknown option %s\n", argv[i]);
      exit(2);
    }
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  bool own_dir = o.dir.empty();
  if (own_dir) {
    char tmpl[] = "/tmp/zud-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
      perror("mkdtemp");
      return 1;
    }
    o.dir = tmpl;
  }
  printf("plugin_throughput: local plug-in uploads vs cp, work dir %s\n", o.dir.c_str());
  printf("(ratios are plug-in time / reference time: below 1 is faster)\n");
  FileSet small = make_set("small", o.dir, o.small, static_cast<size_t>(o.small_kb) << 10);
  FileSet large = make_set("large", o.dir, o.large, static_cast<size_t>(o.large_mb) << 20);
  report(small, o.dir);
  report(large, o.dir);
  if (own_dir) run("rm -rf '" + o.dir + "'");
  return 0;
}
