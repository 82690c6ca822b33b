/*
 * Checks a snapshot's hash against its stored record and runs a restore from start to outcome.
 * Control goes from the plug-in to an operation context and a worker pool; the calling thread then
 * walks the items one by one and queues file downloads for the workers. Walk and workers report
 * through the context's done and partial state, which becomes the returned status once the pool
 * has stopped.
 */
#include "restore/restore.h"

#include <cstring>
#include <memory>

#include "engine/op_context.h"
#include "engine/operation.h"
#include "engine/plugin_loader.h"
#include "engine/task_worker.h"
#include "restore/restore_walk.h"

namespace zud {

namespace {

// The item's base name for the log, as basename(3) gives it.
std::string base_name(const std::string& path) {
  // Trailing slashes are skipped first: for "/a/b//" end is 3 and slash is 2, so the result is
  // "b". A path of slashes alone gives "/", an empty one ".".
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return path.empty() ? "." : "/";
  size_t slash = path.rfind('/', end);
  return path.substr(slash == std::string::npos ? 0 : slash + 1,
                     end - (slash == std::string::npos ? 0 : slash + 1) + 1);
}

// Runs the items in order; false at the first that fails.
bool process_synctolocal_sync_params(const std::vector<RestoreItem>& items,
                                     const std::string& snap_name, SyncToRemoteArgs* args,
                                     const SnapIndexState& scan, Logger* log,
                                     DeferredDirTimes* dir_times) {
  for (const RestoreItem& item : items) {
    // One args object serves all items, so each field is set anew before the walk that reads it.
    args->source_path = item.source;
    args->destination_path = item.destination;
    args->exclude = item.exclude;
    args->include = item.include;
    args->flags = item.flags;
    log->log_message("Downloading '%s'", item.source.c_str());
    // True means the walk ended without failure; regular files it queued may still be downloading.
    bool ok = download_dir(scan.num_queue, args, snap_name, log, dir_times);
    free_synctoremote_args(args);
    if (!ok) {
      log->log_error("Download '%s' has been failed", base_name(item.source).c_str());
      return false;
    }
    log->log_message("Download '%s' has been completed", base_name(item.source).c_str());
  }
  return true;
}

}  // namespace

Status is_snapshot_hash_ok(IndexClient* client, const std::string& snapshot_hash,
                           const std::string& snap_name, Logger* logger) {
  Logger* log = logger != nullptr ? logger : quiet_logger();
  log->log_debug("Checking hash for '%s'", snap_name.c_str());
  std::unique_ptr<SnapsMetaEntry> record = client->snaps_meta_find(snap_name);
  if (record && strcmp(record->hash, snapshot_hash.c_str()) == 0) return Status::OK();
  // An empty hash passes here only without a record; a record holding "ab" still fails against it.
  if (!record && snapshot_hash.empty()) return Status::OK();
  return Status::Errorf(
      "Hash values are not equal on %s. Received value is %s, the value stored is %s",
      snap_name.c_str(), snapshot_hash.c_str(), record ? record->hash : "NULL");
}

Status sync_to_local(const SnapIndexState& scan, const std::string& source_path,
                     const std::string& snap_name, const std::vector<RestoreItem>& items,
                     bool* items_ran) {
  *items_ran = false;
  Logger* log = scan.logger != nullptr ? scan.logger : quiet_logger();
  // Declared outside the block because files written into a directory move its modification time,
  // so the times go on after the pool has stopped.
  DeferredDirTimes dir_times;
  bool failed = false;
  bool partial = false;
  {
    // Destruction runs in reverse, pool, context, plug-in, so the handler outlives its users.
    LoadedPlugin plugin;
    if (Status s = plugin.load(scan); !s.ok()) return s;
    OperationContext context(scan, source_path, plugin.handler(), MT_SYNCTOLOCAL);
    WorkerPool pool(&context);
    if (Status s = pool.start(scan.num_threads); !s.ok()) return s;
    *items_ran = true;

    bool walked = process_synctolocal_sync_params(items, snap_name, context.sync_args(), scan, log,
                                                  &dir_times);
    // A failed walk has already set SNAP_INDEX_ERROR; the workers then leave
    // at once, otherwise they finish the queue first.
    if (!walked) context.set_done(SNAP_INDEX_ERROR);
    context.finish_unless_failed();
    pool.stop();
    // Read only after the stop, since a worker can fail after a successful walk.
    failed = context.done() == SNAP_INDEX_ERROR;
    partial = context.partial();
  }
  // Every download has finished and every staging directory is gone.
  dir_times.apply();

  // An error outranks partial downloads when both occurred.
  if (failed) return operation_failure();
  if (partial) {
    return Status::Error("Some files where failed to download", SNAP_INDEX_FAILED_DOWNLOAD_CODE);
  }
  return Status::OK();
}

}  // namespace zud
