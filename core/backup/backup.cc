#include "backup/backup.h"

#include <memory>
#include <vector>

#include "backup/backup_export.h"
#include "backup/backup_links.h"
#include "base/path_layout.h"
#include "base/work_folders.h"
#include "client/aside_snapshot.h"
#include "engine/op_context.h"
#include "engine/operation.h"
#include "engine/orphan_cleanup.h"
#include "engine/task_worker.h"
#include "fs/account_lock.h"

namespace zud {

namespace {

bool destination_inside_snapshot(const std::string& destination, const std::string& snap_path) {
  if (destination.compare(0, snap_path.size(), snap_path) != 0) return false;
  return destination.size() == snap_path.size() || destination[snap_path.size()] == '/';
}

// The transfer phase: pool one, the scan of every element, the drain.  The
// pool is stopped before returning.  An error status only for a failure to
// start the pool or of "setSize"; every other failure is left in the
// completion state.  *export_index tells whether the snapshot's index is to
// be exported next (not after a fatal link entry).
Status run_transfer_phase(const SnapIndexState& scan, const SyncToRemoteParams& params,
                          OperationContext* context, bool* export_index) {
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
                         OperationContext* context) {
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

Status sync_to_remote_with_plugin(const SnapIndexState& scan, const SyncToRemoteParams& params,
                                  DynamicLibHandler* dynlib) {
  OperationContext context(scan, params.path, dynlib, MT_SYNCTOREMOTE);
  IndexClient* client = scan.index_client();

  // No worker runs yet: the client is the request thread's alone.
  if (scan.snapshot_hash.empty()) {
    return Status::Error("syncToRemote function should receive a valid hash value");
  }
  // The new snapshot is built aside, so that the old one, its list record
  // and its export stay whole until the new one has all it needs.
  AsideSnapshot aside(client, params.snap_name);
  scan.logger->log_debug("Preparing '%s'", params.snap_name.c_str());
  if (!aside.stage()) {
    return Status::Errorf("Unable to prepare %s meta table", params.snap_name.c_str());
  }
  SyncToRemoteParams staged = params;
  staged.snap_name = aside.name();

  bool export_index = true;
  if (Status s = run_transfer_phase(scan, staged, &context, &export_index); !s.ok()) {
    return s;
  }
  // A fatal error leaves the old snapshot and its export as they were.
  if (context.done() == SNAP_INDEX_ERROR || !export_index) {
    return operation_failure();
  }
  if (Status s = handle_export_file(client, dynlib, scan, params.path, params.snap_name,
                                    aside.name());
      !s.ok()) {
    return s;
  }
  scan.logger->log_debug("Setting hash for '%s'", params.snap_name.c_str());
  SnapsMetaEntry listed;
  listed.snap_name = params.snap_name;
  copy_text(listed.hash, scan.snapshot_hash.c_str());
  if (!aside.swap(listed)) {
    return Status::Errorf("Unable to replace %s meta table", params.snap_name.c_str());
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
  if (!lock.held()) return lock.failure(Status::Error("Unable to open lock file"));
  Status writable = prepare_work_folder(export_folder(scan.workspace_path), "export", scan.logger);
  if (!writable.ok()) return writable;

  LoadedPlugin plugin;
  if (Status s = plugin.load(scan); !s.ok()) return s;
  return sync_to_remote_with_plugin(scan, params, plugin.handler());
}

}  // namespace zud
