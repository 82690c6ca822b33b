// The machinery one transfer operation (backup, restore, removal with
// cleanup) sets up and must always tear down: the destination plug-in loaded
// for the operation, the context its threads share, and a pool of workers.
// Each piece is an RAII holder, so every way out of an operation unloads,
// joins and frees in the right order (pool, then context, then plug-in:
// declare them in that order reversed).
//
// Request thread only.
#pragma once

#include <pthread.h>

#include <memory>
#include <string>
#include <vector>

#include "base/status.h"
#include "client/snap_index_state.h"
#include "engine/op_context.h"
#include "engine/plugin_loader.h"

namespace zud {

// The destination plug-in, loaded and authenticated by load(), unloaded when
// the holder goes (also after a failed load).
class LoadedPlugin {
 public:
  LoadedPlugin() = default;
  ~LoadedPlugin() { dynlib_close(&handler_); }
  LoadedPlugin(const LoadedPlugin&) = delete;
  LoadedPlugin& operator=(const LoadedPlugin&) = delete;

  Status load(const SnapIndexState& state) {
    return dynlib_init(&handler_, state.destination_so_path, state.get_auth_data, state.logger);
  }
  DynamicLibHandler* handler() { return &handler_; }

 private:
  DynamicLibHandler handler_;
};

// The operation context and its two argument records, prepared on
// construction and freed on destruction.  `plugin` must outlive it.
class OperationContext {
 public:
  OperationContext(const SnapIndexState& state, const std::string& path,
                   DynamicLibHandler* plugin, MethodType method) {
    sync_prepare_context(&common_, &sync_args_, &worker_args_, state, path, plugin, method);
  }
  ~OperationContext() { sync_free_context(&common_, &sync_args_, &worker_args_); }
  OperationContext(const OperationContext&) = delete;
  OperationContext& operator=(const OperationContext&) = delete;

  CommonArgs* common() { return &common_; }
  SyncToRemoteArgs* sync_args() { return sync_args_.get(); }
  WorkerTaskArgs* worker_args() { return worker_args_.get(); }

  int32_t done() { return get_shared_done(&common_.done); }
  void set_done(SnapIndexStatus state) { set_shared_done(&common_.done, state); }
  // Marks the producer finished unless a worker has already failed the
  // operation (one step, so a worker's error is never overwritten).
  void finish_unless_failed();
  bool partial() { return get_shared_partial(&common_.partially_completed); }

 private:
  CommonArgs common_;
  std::unique_ptr<SyncToRemoteArgs> sync_args_;
  std::unique_ptr<WorkerTaskArgs> worker_args_;
};

// One pool of workers on an operation's context.  Stopping it joins every
// thread and empties the queue; a pool still running when it goes out of
// scope is stopped as failed, so no thread outlives the call.
class WorkerPool {
 public:
  explicit WorkerPool(OperationContext* context) : context_(context) {}
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  Status start(int num_threads);
  // The completion state must be SNAP_INDEX_TRUE (the workers finish the
  // queue first) or SNAP_INDEX_ERROR (they leave at once).
  void stop();

 private:
  OperationContext* context_;
  std::vector<pthread_t> threads_;
};

}  // namespace zud
