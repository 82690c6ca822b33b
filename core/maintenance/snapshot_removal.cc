#include "maintenance/snapshot_removal.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "base/limits.h"
#include "base/path_layout.h"
#include "engine/op_context.h"
#include "engine/operation.h"
#include "engine/orphan_cleanup.h"
#include "engine/plugin_loader.h"
#include "engine/task_worker.h"
#include "fs/account_lock.h"

namespace zud {

namespace {

bool within(size_t n, size_t lo, size_t hi) { return n >= lo && n <= hi; }

Status system_error(const char* fmt) {
  const int err = errno;
  return Status::Errorf(fmt, err, strerror(err));
}

// Takes the snapshot out of the list, then drops its table.  A snapshot that
// is no longer listed still has its table dropped before the failure is
// reported: a removal cut short between the two steps (its process killed)
// left a table no listing shows, holding references on contents, that only
// this rerun can clear.  Dropping a table that does not exist changes nothing.
Status remove_from_index(IndexClient* client, Logger* logger, const std::string& snap) {
  logger->log_debug("Removing hash value for '%s'", snap.c_str());
  if (!client->snaps_meta_remove(snap)) {
    client->snap_drop(snap);
    return Status::Errorf("Unable to remove %s from the snaps meta table\n", snap.c_str());
  }
  logger->log_debug("Dropping '%s'", snap.c_str());
  if (!client->snap_drop(snap)) return system_error("Dropping table failed error: [%d][%s]\n");
  return Status::OK();
}

// Without cleanup: forgets the unreferenced records; the destination keeps the
// contents and the export file.
// A listing that could not be opened or broke off (the index server died
// after the index steps) is a failure, never an empty listing.
Status remove_unreferenced_records(IndexClient* client, Logger* logger, const std::string& snap) {
  logger->log_debug("Removing local files from the database for '%s'", snap.c_str());
  auto listing_failed = [&] {
    logger->log_error("Unable to list the unreferenced files of '%s'", snap.c_str());
    return Status::Error(
        "Unable to list the unreferenced files: the index server connection failed");
  };
  Result<std::unique_ptr<FullMetaIterator>> listed = client->try_full_meta_get_deleted();
  if (!listed.ok()) return listing_failed();
  std::unique_ptr<FullMetaIterator> orphans = std::move(listed.value());
  while (orphans && orphans->has_next()) {
    std::unique_ptr<FullMetaEntry> record = orphans->get_next();
    if (!record) break;
    if (!client->full_meta_remove(record->_id)) {
      return system_error("Failed removing full meta entry from DB error: [%d][%s]\n");
    }
  }
  const bool broke_off = orphans && !orphans->status().ok();
  orphans.reset();
  if (broke_off) return listing_failed();
  return Status::OK();
}

// Deletes the snapshot's export file through the plug-in (a short session of
// its own), while the workers may still be deleting contents.
Status delete_export_file(DynamicLibHandler* dynlib, Logger* logger,
                          const RemoveSnapParams& params) {
  const std::string export_path = remote_export_path(params.source_path, params.snap_name);
  logger->log_debug("Removing export file for '%s'", params.snap_name.c_str());
  CmdResponse response = dynlib_delete(dynlib, export_path.c_str(), nullptr);
  if (response.code == RC_OK) return Status::OK();
  logger->log_error("delete failed, error (%d): %s", static_cast<int>(response.code),
                    response.result_msg);
  return Status::Errorf("Unable to delete snap meta export file %s", export_path.c_str());
}

// With cleanup: a pool deletes every unreferenced content and its record.
RemoveSnapOutcome cleanup_destination(const SnapIndexState& scan, const RemoveSnapParams& params) {
  LoadedPlugin plugin;
  if (Status s = plugin.load(scan); !s.ok()) return {s, RemoveSnapResult::kNull};
  OperationContext context(scan, params.source_path, plugin.handler(), MT_SYNCTOLOCAL);
  WorkerPool pool(&context);
  if (Status s = pool.start(scan.num_threads); !s.ok()) return {s, RemoveSnapResult::kNull};

  scan.logger->log_debug("Removing files for '%s'", params.snap_name.c_str());
  if (file_cleanup(context.sync_args(), scan.num_queue, params.snap_name)) {
    context.finish_unless_failed();
  }
  Status export_deleted = delete_export_file(plugin.handler(), scan.logger, params);

  pool.stop();
  const bool failed = context.done() == SNAP_INDEX_ERROR;

  if (!export_deleted.ok()) return {export_deleted, RemoveSnapResult::kNull};
  if (failed) return {operation_failure(), RemoveSnapResult::kFalse};
  return {Status::OK(), RemoveSnapResult::kNull};
}

}  // namespace

Status is_valid_removesnap_params(const RemoveSnapParams& params) {
  if (!within(params.snap_name.size(), SNAP_NAME_LENGTH_MIN, SNAP_NAME_LENGTH_MAX)) {
    return Status::Errorf("Invalid snap_name length! Valid range: %zu - %zu", SNAP_NAME_LENGTH_MIN,
                          SNAP_NAME_LENGTH_MAX);
  }
  if (!within(params.source_path.size(), PATH_LENGTH_MIN, PATH_LENGTH_MAX)) {
    return Status::Errorf("Invalid source path length! Valid range: %zu - %zu", PATH_LENGTH_MIN,
                          PATH_LENGTH_MAX);
  }
  if (params.source_path.size() < params.snap_name.size()) {
    return Status::Error("source_path length cannot be less than snap_name length!");
  }
  if (!is_safe_snap_name(params.snap_name)) {
    return Status::Error("Invalid snap_name! The snap_name must not contain '/' or NUL bytes");
  }
  return Status::OK();
}

RemoveSnapOutcome remove_snap(const SnapIndexState& scan, const RemoveSnapParams& params) {
  AccountLock lock(scan.client_id);
  if (!lock.held()) return {lock.failure(Status::Error("Unable to open lock file"))};

  Status removed = remove_from_index(scan.index_client(), scan.logger, params.snap_name);
  if (!removed.ok()) return {removed};
  if (!params.cleanup) {
    Status forgotten =
        remove_unreferenced_records(scan.index_client(), scan.logger, params.snap_name);
    if (!forgotten.ok()) return {forgotten};
    return {Status::OK(), RemoveSnapResult::kTrue};
  }
  return cleanup_destination(scan, params);
}

}  // namespace zud
