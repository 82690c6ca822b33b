// A configurable destination plug-in for tests: it stores files like the
// `local` plug-in (when given a root), records every call, and fails the
// calls it is told to fail.
//
// Authentication data: options separated by ";", each "key=value" (values
// cannot contain ";").  Unknown keys are ignored.
//   root=/abs/dir      store contents under this directory (the `local` store);
//                      without it, transfers succeed and touch nothing
//   record=/abs/file   append one line per call to this file (see below)
//   refuse=1           init / init_v2 return NULL (authentication refused)
//   fail_session=1     session_init_v2 returns NULL
//   fail_upload=S      fail uploads whose local or remote path contains S
//                      (an upload's local path "/proc/self/fd/N" counts, and
//                      is recorded, as the path that descriptor names)
//   fail_download=S    fail downloads whose remote or local path contains S
//   fail_delete=S      fail deletes whose remote path contains S
//                      (S = "*" fails every such call)
//   fail_every=N       of the calls the three options above select, fail only
//                      the Nth, 2Nth, ... of each kind (counted per instance)
//   code=N             code of a failing result record (default 1000)
//   msg=TEXT           message of a failing record (default "fixture failure")
//   msg_len=N          make the message exactly N characters (TEXT repeated)
//   null_result=1      failing version-2 calls return NULL instead of a record
//   hang_ms=N          every transfer sleeps N milliseconds first
//   hang_match=S       only transfers whose paths contain S sleep
//   hold=/abs/dir      transfers wait for the test: each one past the first
//                      hold_after with this directory is numbered 1, 2, ... and
//                      waits until a file of that name, or one named "all",
//                      exists in the directory (at most ten minutes), so a
//                      test can act while an operation is in the middle of
//                      its transfers and then let it go on
//   hold_after=N       transfers (of every kind) that pass before holding starts
//   fail_sync=1        session_sync_v2 fails (FIXTURE_SESSION_SYNC builds)
//
// Record lines ("<n>" is a session number, "none" for version 1):
//   init <auth>        init_v2 <auth>
//   dtor obj           dtor null
//   session_init <n>   session_init failed      session_close <n>
//   upload <local> <remote> session=<n>
//   download <remote> <local> session=<n>
//   delete <remote> session=<n>
//   held <k> <the transfer's line>   (written after it, when hold= makes
//                      the transfer wait; <k> is the name to release it by)
//   session_sync <n>   (FIXTURE_SESSION_SYNC builds)
// Each line is one write(2) in append mode, so lines from concurrent calls
// never interleave.
//
// Variants (compile definitions):
//   FIXTURE_V1                version-1 entry points instead of version 2
//   FIXTURE_REPORT_VERSION=N  export get_interface_version returning N
//                             (version-2 builds export it with 2 by default)
//   FIXTURE_OMIT_DTOR         version 1 without "dtor"
//   FIXTURE_OMIT_SESSION_CLOSE  version 2 without "session_close_v2"
//   FIXTURE_SESSION_SYNC      version 2 with the optional "session_sync_v2"
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>

#include "local_store.h"
#include "zudurivi_plugin.h"

namespace {

struct Config {
  std::string root;
  std::string record;
  bool refuse = false;
  bool fail_session = false;
  std::string fail_upload, fail_download, fail_delete;
  int code = RC_ERROR;
  std::string msg = "fixture failure";
  long msg_len = -1;
  bool null_result = false;
  long hang_ms = 0;
  std::string hang_match;
  long fail_every = 0;
  bool fail_sync = false;
  std::string hold;
  long hold_after = 0;
};

Config parse(std::string_view auth) {
  Config c;
  while (!auth.empty()) {
    size_t end = auth.find(';');
    std::string_view item = auth.substr(0, end);
    auth = end == std::string_view::npos ? std::string_view() : auth.substr(end + 1);
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key(item.substr(0, eq));
    std::string value(item.substr(eq + 1));
    if (key == "root")
      c.root = value;
    else if (key == "record")
      c.record = value;
    else if (key == "refuse")
      c.refuse = value == "1";
    else if (key == "fail_session")
      c.fail_session = value == "1";
    else if (key == "fail_upload")
      c.fail_upload = value;
    else if (key == "fail_download")
      c.fail_download = value;
    else if (key == "fail_delete")
      c.fail_delete = value;
    else if (key == "code")
      c.code = atoi(value.c_str());
    else if (key == "msg")
      c.msg = value;
    else if (key == "msg_len")
      c.msg_len = atol(value.c_str());
    else if (key == "null_result")
      c.null_result = value == "1";
    else if (key == "hang_ms")
      c.hang_ms = atol(value.c_str());
    else if (key == "hang_match")
      c.hang_match = value;
    else if (key == "fail_sync")
      c.fail_sync = value == "1";
    else if (key == "fail_every")
      c.fail_every = atol(value.c_str());
    else if (key == "hold")
      c.hold = value;
    else if (key == "hold_after")
      c.hold_after = atol(value.c_str());
  }
  if (c.msg_len >= 0) {
    std::string text = c.msg.empty() ? std::string("x") : c.msg;
    std::string out;
    while (static_cast<long>(out.size()) < c.msg_len) out += text;
    out.resize(static_cast<size_t>(c.msg_len));
    c.msg = out;
  }
  return c;
}

struct Instance {
  Config config;
  std::unique_ptr<zud_local::LocalStore> store;
  int record_fd = -1;
  // Selected calls so far, per kind of transfer (for fail_every).
  std::atomic<long> selected[3] = {0, 0, 0};
};

struct Session {
  unsigned long id;
};

std::atomic<unsigned long> g_next_session{1};
// The instance loaded last (sessions are opened without one).
std::atomic<Instance*> g_current{nullptr};
// The record descriptor of the last init, kept so that the destructor called
// with NULL after a refusal can still report itself.
std::mutex g_orphan_mutex;
int g_orphan_record_fd = -1;

void record_line(int fd, const std::string& line) {
  if (fd < 0) return;
  std::string text = line + "\n";
  ssize_t unused = write(fd, text.data(), text.size());
  (void)unused;
}

int open_record(const std::string& path) {
  if (path.empty()) return -1;
  return open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

Instance* make_instance(const char* entry, std::string_view auth) {
  auto inst = std::make_unique<Instance>();
  inst->config = parse(auth);
  inst->record_fd = open_record(inst->config.record);
  record_line(inst->record_fd, std::string(entry) + " " + std::string(auth));
  if (!inst->config.root.empty()) {
    std::string why;
    inst->store = zud_local::LocalStore::open(inst->config.root, &why);
    if (!inst->store) inst->config.refuse = true;
  }
  if (inst->config.refuse) {
    std::lock_guard<std::mutex> lock(g_orphan_mutex);
    if (g_orphan_record_fd >= 0) close(g_orphan_record_fd);
    g_orphan_record_fd = inst->record_fd;
    return nullptr;
  }
  g_current.store(inst.get());
  return inst.release();
}

[[maybe_unused]] void destroy_instance(void* handle) {
  auto* inst = static_cast<Instance*>(handle);
  if (inst == nullptr) {
    std::lock_guard<std::mutex> lock(g_orphan_mutex);
    record_line(g_orphan_record_fd, "dtor null");
    if (g_orphan_record_fd >= 0) close(g_orphan_record_fd);
    g_orphan_record_fd = -1;
    return;
  }
  Instance* expected = inst;
  g_current.compare_exchange_strong(expected, nullptr);
  record_line(inst->record_fd, "dtor obj");
  if (inst->record_fd >= 0) close(inst->record_fd);
  delete inst;
}

bool matches(const std::string& pattern, const char* a, const char* b) {
  if (pattern.empty()) return false;
  if (pattern == "*") return true;
  return strstr(a, pattern.c_str()) != nullptr || (b != nullptr && strstr(b, pattern.c_str()));
}

void hang(const Config& c, const char* a, const char* b) {
  if (c.hang_ms <= 0) return;
  if (!c.hang_match.empty() && !matches(c.hang_match, a, b)) return;
  struct timespec ts = {c.hang_ms / 1000, (c.hang_ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0) {
  }
}

// Transfers so far per hold directory, for hold_after and the numbers of
// held ones: counted across the instances an operation loads, and afresh for
// each test (each gives a directory of its own).
std::mutex g_hold_mutex;
std::map<std::string, long> g_transfers;

long count_transfer(const std::string& hold_dir) {
  std::lock_guard<std::mutex> lock(g_hold_mutex);
  return ++g_transfers[hold_dir];
}

void pause_ms(long ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0) {
  }
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// With hold=, a transfer past the first hold_after records that it waits and
// waits for its release; the bound only keeps a test that died from leaving
// the operation waiting for good.
void hold(Instance* inst, const std::string& line) {
  const Config& c = inst->config;
  if (c.hold.empty()) return;
  const long n = count_transfer(c.hold);
  if (n <= c.hold_after) return;
  const std::string k = std::to_string(n - c.hold_after);
  record_line(inst->record_fd, "held " + k + " " + line);
  for (long waited = 0; waited < 600000; waited += 5) {
    if (exists(c.hold + "/" + k) || exists(c.hold + "/all")) return;
    pause_ms(5);
  }
}

enum class Op { kUpload, kDownload, kDelete };

// Whether a call that a fail_* option selects fails: all of them, or with
// fail_every=N every Nth of its kind.
bool selected_to_fail(Instance* inst, Op op) {
  const long every = inst->config.fail_every;
  if (every <= 0) return true;
  return (inst->selected[static_cast<int>(op)].fetch_add(1) + 1) % every == 0;
}

std::string session_text(void* session) {
  if (session == nullptr) return "none";
  return std::to_string(static_cast<Session*>(session)->id);
}

// The path a "/proc/self/fd/N" names (N alone: a descriptor of the file);
// any other path as it is.
std::string named_path(const char* path) {
  const char prefix[] = "/proc/self/fd/";
  if (strncmp(path, prefix, sizeof(prefix) - 1) != 0) return path;
  const char* rest = path + sizeof(prefix) - 1;
  if (*rest == '\0' || strspn(rest, "0123456789") != strlen(rest)) return path;
  char buf[8192];
  ssize_t n = readlink(path, buf, sizeof(buf) - 1);
  if (n <= 0) return path;
  return std::string(buf, static_cast<size_t>(n));
}

// One transfer: record it, maybe fail, else store through the root.
zud_local::Result transfer(Instance* inst, Op op, const char* first, const char* second,
                           void* session) {
  const Config& c = inst->config;
  const char* names[] = {"upload", "download", "delete"};
  // The backup hands over the file it checked as "/proc/self/fd/N": the
  // fixture records and matches the path that descriptor names, and reads
  // through the descriptor itself.
  const std::string named = named_path(first);
  const char* const opened = first;
  first = named.c_str();
  std::string line = names[static_cast<int>(op)];
  line += std::string(" ") + first;
  if (second != nullptr) line += std::string(" ") + second;
  line += " session=" + session_text(session);
  record_line(inst->record_fd, line);
  hold(inst, line);
  hang(c, first, second);

  const std::string& fail = op == Op::kUpload     ? c.fail_upload
                            : op == Op::kDownload ? c.fail_download
                                                  : c.fail_delete;
  if (matches(fail, first, second) && selected_to_fail(inst, op)) {
    return zud_local::Result{c.code != 0 ? c.code : 1, c.msg};
  }
  if (!inst->store) return zud_local::Result{};
  switch (op) {
    case Op::kUpload:
      return inst->store->upload(opened, second);
    case Op::kDownload:
      return inst->store->download(first, second);
    default:
      return inst->store->remove(first);
  }
}

zud_local::Result guarded_transfer(void* handle, Op op, const char* first, const char* second,
                                   void* session) noexcept {
  try {
    return transfer(static_cast<Instance*>(handle), op, first, second, session);
  } catch (...) {
    return zud_local::Result{RC_ERROR, {}};
  }
}

}  // namespace

extern "C" {

#if defined(FIXTURE_REPORT_VERSION)
ZUDURIVI_PLUGIN_EXPORT int get_interface_version(void) { return FIXTURE_REPORT_VERSION; }
#elif !defined(FIXTURE_V1)
ZUDURIVI_PLUGIN_EXPORT int get_interface_version(void) { return 2; }
#endif

#ifdef FIXTURE_V1

ZUDURIVI_PLUGIN_EXPORT void* init(const char* auth_data, size_t auth_len) {
  try {
    return make_instance("init", std::string_view(auth_data, auth_len));
  } catch (...) {
    return nullptr;
  }
}

ZUDURIVI_PLUGIN_EXPORT uint8_t upload(const char* local_path, const char* remote_path,
                                      void* handle) {
  return guarded_transfer(handle, Op::kUpload, local_path, remote_path, nullptr).ok();
}

ZUDURIVI_PLUGIN_EXPORT uint8_t download(const char* remote_path, const char* local_path,
                                        void* handle) {
  return guarded_transfer(handle, Op::kDownload, remote_path, local_path, nullptr).ok();
}

ZUDURIVI_PLUGIN_EXPORT uint8_t fixture_delete(const char* remote_path,
                                              void* handle) __asm__("delete");
uint8_t fixture_delete(const char* remote_path, void* handle) {
  return guarded_transfer(handle, Op::kDelete, remote_path, nullptr, nullptr).ok();
}

#ifndef FIXTURE_OMIT_DTOR
ZUDURIVI_PLUGIN_EXPORT void dtor(void* handle) { destroy_instance(handle); }
#endif

#else  // version 2

namespace {
CmdResponse* to_record(Instance* inst, const zud_local::Result& r) {
  if (!r.ok() && inst->config.null_result) return nullptr;
  auto* record = static_cast<CmdResponse*>(calloc(1, sizeof(CmdResponse)));
  if (record == nullptr) return nullptr;
  record->code = r.code;
  // Fill the whole text field (no terminator when the message is longer), so
  // that the reader's bound is what keeps the copy in range.
  size_t n =
      r.message.size() < sizeof(record->result_msg) ? r.message.size() : sizeof(record->result_msg);
  memcpy(record->result_msg, r.message.data(), n);
  return record;
}
}  // namespace

ZUDURIVI_PLUGIN_EXPORT void* init_v2(const char* auth_data) {
  try {
    return make_instance("init_v2", auth_data);
  } catch (...) {
    return nullptr;
  }
}

ZUDURIVI_PLUGIN_EXPORT CmdResponse* upload_v2(const char* local_path, const char* remote_path,
                                              void* handle, void* session) {
  auto r = guarded_transfer(handle, Op::kUpload, local_path, remote_path, session);
  return to_record(static_cast<Instance*>(handle), r);
}

ZUDURIVI_PLUGIN_EXPORT CmdResponse* download_v2(const char* remote_path, const char* local_path,
                                                void* handle, void* session) {
  auto r = guarded_transfer(handle, Op::kDownload, remote_path, local_path, session);
  return to_record(static_cast<Instance*>(handle), r);
}

ZUDURIVI_PLUGIN_EXPORT CmdResponse* delete_v2(const char* remote_path, void* handle,
                                              void* session) {
  auto r = guarded_transfer(handle, Op::kDelete, remote_path, nullptr, session);
  return to_record(static_cast<Instance*>(handle), r);
}

ZUDURIVI_PLUGIN_EXPORT void dtor_v2(void* handle) { destroy_instance(handle); }

// Sessions are opened without an instance; they report to, and fail as, the
// instance loaded last.  Tests load one fixture at a time.
ZUDURIVI_PLUGIN_EXPORT void* session_init_v2(void) {
  Instance* inst = g_current.load();
  if (inst != nullptr && inst->config.fail_session) {
    record_line(inst->record_fd, "session_init failed");
    return nullptr;
  }
  auto* session = new (std::nothrow) Session{g_next_session.fetch_add(1)};
  if (session != nullptr && inst != nullptr) {
    record_line(inst->record_fd, "session_init " + std::to_string(session->id));
  }
  return session;
}

#ifdef FIXTURE_SESSION_SYNC
ZUDURIVI_PLUGIN_EXPORT CmdResponse* session_sync_v2(void* handle, void* session) {
  auto* inst = static_cast<Instance*>(handle);
  record_line(inst->record_fd, "session_sync " + session_text(session));
  if (inst->config.fail_sync)
    return to_record(inst, zud_local::Result{inst->config.code, inst->config.msg});
  return to_record(inst, zud_local::Result{});
}
#endif

#ifndef FIXTURE_OMIT_SESSION_CLOSE
ZUDURIVI_PLUGIN_EXPORT void session_close_v2(void* session) {
  Instance* inst = g_current.load();
  if (inst != nullptr) record_line(inst->record_fd, "session_close " + session_text(session));
  delete static_cast<Session*>(session);
}
#endif

#endif

}  // extern "C"
