// dozorurur: the zudurivi index server.  See listener.h for the socket,
// engine.h for durability, name_rules.h for accepted names and README.md.
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include "checker.h"
#include "data_owner.h"
#include "listener.h"
#include "options.h"
#include "process_setup.h"
#include "resource_limits.h"
#include "server_log.h"
#include "store.h"
#include "version_text.h"
#include "wire/records.h"

using namespace zud;

namespace {

// Decoding failures of the record readers are the server's business: they go
// to its log, not to standard output.
void report_to_log(const char* message) { server_log::warn("%s", message); }

int fail(process_setup::Detacher& detacher, const zud::Status& st) {
  server_log::error("%s", st.message().c_str());
  detacher.report_ready(false);
  return 1;
}

// SIGTERM and SIGINT are read from a descriptor by the accept loop; every
// thread started later inherits the blocked mask.
int block_stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return signalfd(-1, &set, SFD_CLOEXEC);
}

EngineOptions engine_options(const ServerOptions& o) {
  EngineOptions e;
  e.home = o.data_dir;
  // Every connection has a session; the engine and the server need a few.
  e.session_max = o.max_connections + 40;
  e.cache_size_mb = o.cache_size_mb;
  e.checkpoint_secs = o.checkpoint_secs;
  e.log_file_max_mb = o.log_file_max_mb;
  e.log_prealloc = o.log_prealloc;
  return e;
}

// --check: the report on standard output, a summary on standard error.
int run_check(const ServerOptions& o) {
  CheckReport report;
  zud::Status st = check_data_dir(o.data_dir, &report);
  if (!st.ok()) {
    server_log::error("check of %s failed: %s", o.data_dir.c_str(), st.message().c_str());
    return 2;
  }
  for (const std::string& line : report.problems) printf("%s\n", line.c_str());
  fflush(stdout);
  server_log::info("checked %s: %zu accounts, %zu snapshots, %zu records, %zu entries",
                   o.data_dir.c_str(), report.accounts, report.snapshots, report.records,
                   report.entries);
  server_log::info("%zu problems", report.problems.size());
  return report.problems.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  ServerOptions options;
  zud::Status st = parse_options(argc, argv, &options);
  if (!st.ok()) {
    fprintf(stderr, "dozorurur: %s\n\n%s", st.message().c_str(), usage_text().c_str());
    return 2;
  }
  if (options.help) {
    fputs(usage_text().c_str(), stdout);
    return 0;
  }
  if (options.version) {
    fputs(version_text().c_str(), stdout);
    return 0;
  }
  options.socket_path = std::filesystem::absolute(options.socket_path);
  options.data_dir = std::filesystem::absolute(options.data_dir);
  server_log::set_debug(options.verbose);
  set_report_sink(&report_to_log);
  signal(SIGPIPE, SIG_IGN);
  umask(077);
  std::string owner;
  st = become_data_dir_owner(options.data_dir, &owner);
  if (!st.ok()) {
    server_log::error("%s", st.message().c_str());
    return 2;
  }
  if (!owner.empty())
    server_log::info("running as %s, the owner of the data directory", owner.c_str());
  if (options.check) return run_check(options);

  process_setup::Detacher detacher;
  if (!options.foreground) {
    st = detacher.detach();
    if (!st.ok()) return fail(detacher, st);
  }
  int signal_fd = block_stop_signals();
  if (signal_fd < 0) return fail(detacher, zud::Status::Errorf("signalfd: %s", strerror(errno)));
  long descriptors = process_setup::raise_descriptor_limit();

  st = process_setup::prepare_data_dir(options.data_dir, options.group);
  if (!st.ok()) return fail(detacher, st);
  Listener listener({options.socket_path, options.group, options.max_connections});
  st = listener.open();
  if (!st.ok()) return fail(detacher, st);
  resource_limits::configure(options.data_dir, static_cast<uint64_t>(options.min_free_mb),
                             options.max_tables);
  std::unique_ptr<Store> store;
  st = Store::Open(engine_options(options), &store);
  if (!st.ok()) return fail(detacher, st);

  server_log::info("started: data %s, up to %d connections, %ld descriptors, "
                   "writes need %lld MB free, up to %lld tables per account",
                   options.data_dir.c_str(), options.max_connections, descriptors,
                   options.min_free_mb, options.max_tables);
  detacher.report_ready(true);
  listener.serve(*store, signal_fd);
  store.reset();
  server_log::info("stopped");
  return 0;
}
