/*
 * Opens the WiredTiger connection, hands out sessions on it and runs a thread that syncs the log
 * at a fixed interval. Open checks the compressor file, opens the store and then starts the
 * flusher, which works through a session of its own. The destructor stops and joins that thread
 * before closing the connection; mu_ and stop_cv_ carry the stop request.
 */
#include "engine.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "server_log.h"
#include "wt_util.h"

using namespace zud;

namespace {

int on_error(WT_EVENT_HANDLER*, WT_SESSION*, int error, const char* message) {
  server_log::error("storage: %s", message);
  if (error == WT_PANIC) {
    // Every later call would fail; the service manager restarts us and
    // recovery replays the log.
    server_log::error("storage engine panic; exiting");
    // Leaves without running destructors or exit handlers, so nothing tries to close the failed
    // connection.
    _exit(70);
  }
  return 0;
}

int on_message(WT_EVENT_HANDLER*, WT_SESSION*, const char* message) {
  server_log::debug("storage: %s", message);
  return 0;
}

WT_EVENT_HANDLER g_event_handler = {on_error, on_message, nullptr, nullptr};

}  // namespace

Session& Session::operator=(Session&& o) noexcept {
  // Without this test, assigning a session to itself would close it. The old session is closed
  // before the new one is taken over.
  if (this != &o) {
    reset();
    s_ = o.s_;
    o.s_ = nullptr;
  }
  return *this;
}

void Session::reset() {
  if (s_ != nullptr) {
    s_->close(s_, nullptr);
    s_ = nullptr;
  }
}

// With the default options this yields session_max=600, cache_size=256MB, file_max=100MB,
// prealloc=true and checkpoint=(wait=60). The first settings keep a base configuration file and
// the environment from altering the rest.
std::string Engine::open_config(const EngineOptions& o) {
  return zud::StringPrintf(
      "create,config_base=false,use_environment=false,"
      "session_max=%d,cache_size=%dMB,"
      "extensions=[\"%s\"],"
      "log=(enabled=true,archive=true,file_max=%dMB,prealloc=%s,compressor=snappy),"
      "transaction_sync=(enabled=true,method=none),"
      "checkpoint=(wait=%d),"
      "file_manager=(close_idle_time=30,close_scan_interval=10,close_handle_minimum=250)",
      o.session_max, o.cache_size_mb, o.compressor_extension.c_str(), o.log_file_max_mb,
      o.log_prealloc ? "true" : "false", o.checkpoint_secs);
}

zud::Status Engine::Open(const EngineOptions& options, std::unique_ptr<Engine>* out) {
  // The engine's own report of a library it cannot load names neither the
  // compressor nor where it comes from.
  if (access(options.compressor_extension.c_str(), R_OK) != 0) {
    return zud::Status::Errorf(
        "cannot open the store in %s: the storage engine's snappy compressor %s cannot be "
        "loaded (%s); it comes with the engine's library (Debian: libwiredtiger0)",
        options.home.c_str(), options.compressor_extension.c_str(), strerror(errno));
  }
  WT_CONNECTION* conn = nullptr;
  std::string config = open_config(options);
  int ret = wiredtiger_open(options.home.c_str(), &g_event_handler, config.c_str(), &conn);
  if (ret != 0) {
    return zud::Status::Errorf("cannot open the store in %s: %s", options.home.c_str(),
                               wt::describe(ret).c_str());
  }
  // The Engine owns the connection from here on; the flusher can start only now, since it opens
  // its session through conn_.
  out->reset(new Engine(conn));
  if (options.log_sync_interval_ms > 0) (*out)->start_log_flusher(options.log_sync_interval_ms);
  return zud::Status::OK();
}

Engine::~Engine() {
  {
    std::lock_guard<std::mutex> l(mu_);
    // Set under mu_, so the flusher cannot test the flag, miss the notification and then sleep a
    // full interval.
    stopping_ = true;
  }
  stop_cv_.notify_all();
  // The join also waits for the flusher's local session to close, which must happen before the
  // connection does. With an interval of 0 no thread was started and joinable is false.
  if (flusher_.joinable()) flusher_.join();
  int ret = conn_->close(conn_, nullptr);
  if (ret != 0) server_log::error("closing the store: %s", wt::describe(ret).c_str());
}

zud::Status Engine::open_session(Session* out) {
  WT_SESSION* s = nullptr;
  int ret = conn_->open_session(conn_, nullptr, nullptr, &s);
  if (ret != 0) return zud::Status::Errorf("cannot open a session: %s", wt::describe(ret).c_str());
  *out = Session(s);
  return zud::Status::OK();
}

void Engine::start_log_flusher(int interval_ms) {
  flusher_ = std::thread([this, interval_ms] { run_log_flusher(interval_ms); });
}

// If no session can be opened, the thread logs it and ends, while the engine stays open without
// periodic flushes.
void Engine::run_log_flusher(int interval_ms) {
  Session session;
  zud::Status st = open_session(&session);
  if (!st.ok()) {
    server_log::error("log flusher: %s", st.message().c_str());
    return;
  }
  std::unique_lock<std::mutex> l(mu_);
  while (!stopping_) {
    // A wake-up before the interval is over does no harm: unless stopping_ is set, it just flushes
    // early.
    stop_cv_.wait_for(l, std::chrono::milliseconds(interval_ms));
    if (stopping_) break;
    // The sync can be slow; releasing mu_ lets the destructor set stopping_ meanwhile. A failed
    // flush is logged and tried again after the next interval.
    l.unlock();
    int ret = session.get()->log_flush(session.get(), "sync=on");
    if (ret != 0) server_log::warn("log flush: %s", wt::describe(ret).c_str());
    l.lock();
  }
}
