// Engine: the WiredTiger connection behind the index, opened on the data
// directory, with the durability policy of the server.
//
// Durability: every commit writes its log record to the operating system
// before the reply is sent (transaction_sync enabled, method none), so killing
// the server loses no acknowledged change.  A background thread flushes the
// log to stable storage (fsync) every second and the engine checkpoints every
// checkpoint_secs, so an operating-system crash or power loss loses at most
// the last second or so of acknowledged changes and never corrupts the store
// (recovery replays the log).
//
// Compression: the journal's records and the tables' pages are compressed
// with snappy, an extension the engine loads at open; without it the store
// does not open (a store may hold compressed pages or records).  Directories
// of earlier versions, uncompressed, open and work unchanged: a table keeps
// the compressor it was created with, and the journal marks each record.
//
// Descriptors: every table keeps a descriptor while in use; idle ones are
// closed by the engine's file manager after a checkpoint made them clean.
//
// Thread-safety: the connection is shared; each thread uses its own Session.
#pragma once

#include <wiredtiger.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/status.h"

struct EngineOptions {
  std::string home;       // the data directory (must exist)
  int session_max = 600;  // connections + the server's own threads
  int cache_size_mb = 256;
  int checkpoint_secs = 60;
  int log_file_max_mb = 100;
  bool log_prealloc = true;
  int log_sync_interval_ms = 1000;  // fsync of the log; 0 disables the thread
  std::string compressor_extension = ZUD_WT_SNAPPY_EXTENSION;  // the snappy library
};

// One WiredTiger session, closed with the holder.  One thread at a time.
class Session {
 public:
  Session() = default;
  explicit Session(WT_SESSION* s) : s_(s) {}
  ~Session() { reset(); }
  Session(Session&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
  Session& operator=(Session&& o) noexcept;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  WT_SESSION* get() const { return s_; }
  void reset();

 private:
  WT_SESSION* s_ = nullptr;
};

class Engine {
 public:
  // Opens (creating when empty) the store at options.home.
  static zud::Status Open(const EngineOptions& options, std::unique_ptr<Engine>* out);
  // Stops the log flusher and closes the connection; every session must be
  // closed before.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  zud::Status open_session(Session* out);
  WT_CONNECTION* connection() const { return conn_; }

  // The wiredtiger_open configuration for these options.
  static std::string open_config(const EngineOptions& options);

 private:
  explicit Engine(WT_CONNECTION* conn) : conn_(conn) {}
  void start_log_flusher(int interval_ms);
  void run_log_flusher(int interval_ms);

  WT_CONNECTION* conn_;
  std::mutex mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::thread flusher_;
};
