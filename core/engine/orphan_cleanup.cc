#include "engine/orphan_cleanup.h"

#include <memory>
#include <mutex>

#include "base/path_layout.h"
#include "client/index_client.h"
#include "engine/task_queue.h"
#include "wire/records.h"

namespace zud {

namespace {

constexpr char kListingFailed[] =
    "Unable to list the unreferenced files: the index server connection failed";

// The delete task of one unreferenced record.  local_path names the file in
// the worker's messages only.
std::unique_ptr<TaskItem> delete_task(const SyncToRemoteArgs& args, const std::string& snap_name,
                                      const FullMetaEntry& record) {
  std::unique_ptr<TaskItem> task = task_item_init();
  task->task_type = ZUDURIVI_TASK_DELETE;
  task->file_id = record._id;
  task->destination_path = generate_upload_path(args.path, snap_name.size(), record._id);
  task->local_path = build_file_full_path(args.path, record.path);
  task->full_metaentry_state = record.state;
  return task;
}

}  // namespace

bool file_cleanup(SyncToRemoteArgs* args, int64_t num_queue, const std::string& snap_name) {
  CommonArgs* common = args->common_args;
  std::unique_ptr<FullMetaIterator> cursor;
  {
    std::lock_guard<std::mutex> lock(common->meta_mutex);
    Result<std::unique_ptr<FullMetaIterator>> listed = common->client->try_full_meta_get_deleted();
    if (!listed.ok()) return fail_operation(common, kListingFailed);
    cursor = std::move(listed.value());
  }
  // No cursor: the server opened no set, nothing to clean.
  if (!cursor) return true;
  // Releasing the cursor closes it on the server: under meta_mutex too.
  auto release = [&] {
    std::lock_guard<std::mutex> lock(common->meta_mutex);
    cursor.reset();
  };

  while (cursor->has_next()) {
    std::unique_ptr<FullMetaEntry> record;
    {
      std::lock_guard<std::mutex> lock(common->meta_mutex);
      record = cursor->get_next();
    }
    wait_for_room(common, num_queue);
    if (get_shared_done(&common->done) == SNAP_INDEX_ERROR) {
      release();
      return false;
    }
    if (!record) continue;
    common->queue->push(delete_task(*args, snap_name, *record));
    snap_index_notify_cond(common->thread_mutex, common->thread_cond);
  }
  // A set that broke off must not read as a finished one.
  const bool broke_off = !cursor->status().ok();
  release();
  if (broke_off) return fail_operation(common, kListingFailed);
  return true;
}

}  // namespace zud
