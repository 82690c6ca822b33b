#include "backup/backup.h"

#include <pthread.h>

#include <memory>
#include <vector>

#include "backup/backup_export.h"
#include "backup/backup_links.h"
#include "base/path_layout.h"
#include "engine/op_context.h"
#include "engine/orphan_cleanup.h"
#include "engine/task_worker.h"
#include "fs/account_lock.h"

namespace zud {

namespace {

// Closes the plug-in when the backup ends, whatever the way out.
class PluginCloser {
 public:
  explicit PluginCloser(DynamicLibHandler* dynlib) : dynlib_(dynlib) {}
  ~PluginCloser() { dynlib_close(dynlib_); }
  PluginCloser(const PluginCloser&) = delete;
  PluginCloser& operator=(const PluginCloser&) = delete;

 private:
  DynamicLibHandler* dynlib_;
};

// The operation context and its two argument records, prepared on
// construction and freed on destruction.
class BackupContext {
 public:
  BackupContext(const SnapIndexState& scan, const std::string& path, DynamicLibHandler* dynlib) {
    sync_prepare_context(&common_, &sync_args_, &worker_args_, scan, path, dynlib, MT_SYNCTOREMOTE);
  }
  ~BackupContext() { sync_free_context(&common_, &sync_args_, &worker_args_); }
  BackupContext(const BackupContext&) = delete;
  BackupContext& operator=(const BackupContext&) = delete;

  CommonArgs* common() { return &common_; }
  SyncToRemoteArgs* sync_args() { return sync_args_.get(); }
  WorkerTaskArgs* worker_args() { return worker_args_.get(); }

  int32_t done() { return get_shared_done(&common_.done); }
  void set_done(SnapIndexStatus state) { set_shared_done(&common_.done, state); }
  bool partial() { return get_shared_partial(&common_.partially_completed); }

 private:
  CommonArgs common_;
  std::unique_ptr<SyncToRemoteArgs> sync_args_;
  std::unique_ptr<WorkerTaskArgs> worker_args_;
};

// One pool of workers on the backup's context.  Stopping it joins every
// thread and empties the queue; a pool still running when it goes out of
// scope is stopped as failed, so no thread outlives the call.
class WorkerPool {
 public:
  explicit WorkerPool(BackupContext* context) : context_(context) {}
  ~WorkerPool() {
    if (threads_.empty()) return;
    if (context_->done() == SNAP_INDEX_FALSE) context_->set_done(SNAP_INDEX_ERROR);
    stop();
  }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  Status start(int num_threads) {
    return worker_threads_create_and_start(context_->worker_args(), num_threads, &threads_);
  }
  // The completion state must be SNAP_INDEX_TRUE (the workers finish the
  // queue first) or SNAP_INDEX_ERROR (they leave at once).
  void stop() { worker_threads_stop_and_destroy(context_->common(), &threads_); }

 private:
  BackupContext* context_;
  std::vector<pthread_t> threads_;
};

bool destination_inside_snapshot(const std::string& destination, const std::string& snap_path) {
  if (destination.compare(0, snap_path.size(), snap_path) != 0) return false;
  return destination.size() == snap_path.size() || destination[snap_path.size()] == '/';
}

Status drop_snapshot_table(Logger* logger, IndexClient* client, const std::string& snap_name) {
  logger->log_debug("Dropping '%s'", snap_name.c_str());
  if (!client->snap_drop(snap_name)) {
    return Status::Errorf("Unable to drop %s meta table", snap_name.c_str());
  }
  return Status::OK();
}

// The transfer phase: pool one, the scan of every element, the drain.  The
// pool is stopped before returning.  An error status only for a failure to
// start the pool or of "setSize"; every other failure is left in the
// completion state.  *export_index tells whether the snapshot's index is to
// be exported next (not after a fatal link entry).
Status run_transfer_phase(const SnapIndexState& scan, const SyncToRemoteParams& params,
                          BackupContext* context, bool* export_index) {
  *export_index = true;
  WorkerPool pool(context);
  if (Status s = pool.start(scan.num_threads); !s.ok()) return s;
  switch (process_synctoremote_sync_params(scan, params, context->sync_args(), context->common())) {
    case PSPR_OK:
      wait_for_drain(context->common());
      if (context->done() == SNAP_INDEX_FALSE) context->set_done(SNAP_INDEX_TRUE);
      break;
    case PSPR_SCAN_DIR_FAILED:
      break;
    case PSPR_HANDLE_LINKS_FAILED:
      free_synctoremote_args(context->sync_args());
      *export_index = false;
      break;
    case PSPR_SNAP_ITEM_SET_SIZE_FAILED:
      context->set_done(SNAP_INDEX_ERROR);
      pool.stop();
      return Status::Error("Unable to set snapshot item size");
  }
  pool.stop();
  return Status::OK();
}

// The cleanup phase: pool two deletes the contents no snapshot references.
Status run_cleanup_phase(const SnapIndexState& scan, const SyncToRemoteParams& params,
                         BackupContext* context) {
  context->set_done(SNAP_INDEX_FALSE);
  WorkerPool pool(context);
  if (Status s = pool.start(scan.num_threads); !s.ok()) return s;
  if (file_cleanup(context->sync_args(), scan.num_queue, params.snap_name) &&
      context->done() == SNAP_INDEX_FALSE) {
    context->set_done(SNAP_INDEX_TRUE);
  }
  pool.stop();
  return Status::OK();
}

}  // namespace

Status check_backup_layout(const SyncToRemoteParams& params) {
  if (!is_safe_snap_name(params.snap_name)) {
    return Status::Error("Invalid snap_name! The snap_name must not contain '/' or NUL bytes");
  }
  const std::string snap_path = duplicate_path(params.path);
  for (const BackupElement& element : params.sync_params) {
    if (!destination_inside_snapshot(element.destination, snap_path)) {
      return Status::Errorf("Invalid destination '%s'! It must be inside the snapshot path '%s'",
                            element.destination.c_str(), snap_path.c_str());
    }
  }
  return Status::OK();
}

Status snaps_meta_insert(Logger* logger, IndexClient* client, const std::string& snapshot_hash,
                         const std::string& snap_name) {
  if (snapshot_hash.empty()) {
    return Status::Error("syncToRemote function should receive a valid hash value");
  }
  logger->log_debug("Setting hash for '%s'", snap_name.c_str());
  SnapsMetaEntry entry;
  entry.snap_name = snap_name;
  copy_text(entry.hash, snapshot_hash.c_str());
  if (!client->snaps_meta_insert(entry)) {
    return Status::Errorf("Unable to add %s to snaps meta table", snap_name.c_str());
  }
  return Status::OK();
}

Status sync_to_remote_with_plugin(const SnapIndexState& scan, const SyncToRemoteParams& params,
                                  DynamicLibHandler* dynlib) {
  BackupContext context(scan, params.path, dynlib);
  IndexClient* client = scan.index_client();

  // No worker runs yet: the client is the request thread's alone.
  if (Status s = snaps_meta_insert(scan.logger, client, scan.snapshot_hash, params.snap_name);
      !s.ok()) {
    return s;
  }
  if (Status s = drop_snapshot_table(scan.logger, client, params.snap_name); !s.ok()) {
    return s;
  }

  bool export_index = true;
  if (Status s = run_transfer_phase(scan, params, &context, &export_index); !s.ok()) {
    return s;
  }

  // The export runs also after a failure of the scan or a worker, with no
  // worker alive.
  if (export_index) {
    if (Status s = handle_export_file(client, dynlib, scan, params.path, params.snap_name);
        !s.ok()) {
      // The run's first fatal error is its cause; the export's follows it.
      if (context.done() == SNAP_INDEX_ERROR) return operation_failure().with_previous(s);
      return s;
    }
  }

  if (context.done() != SNAP_INDEX_ERROR) {
    if (Status s = run_cleanup_phase(scan, params, &context); !s.ok()) return s;
  }

  if (context.done() == SNAP_INDEX_ERROR) {
    return operation_failure();
  }
  if (context.partial()) {
    return Status::Error("Some files where failed to upload", SNAP_INDEX_FAILED_UPLOAD_CODE);
  }
  return Status::OK();
}

Status sync_to_remote(const SnapIndexState& scan, const SyncToRemoteParams& params) {
  if (Status s = check_backup_layout(params); !s.ok()) return s;

  AccountLock lock(scan.client_id);
  if (!lock.held()) return Status::Error("Unable to open lock file");

  DynamicLibHandler dynlib;
  PluginCloser closer(&dynlib);
  if (Status s = dynlib_init(&dynlib, scan.destination_so_path, scan.get_auth_data); !s.ok()) {
    return s;
  }
  return sync_to_remote_with_plugin(scan, params, &dynlib);
}

}  // namespace zud
