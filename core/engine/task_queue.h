// Task items and the locked FIFO that carries them from the request thread
// (producers: tree scan, restore walk, cleanup) to the worker threads.
//
// Ownership: a task item owns its strings and its snapshot entry.  push takes
// the item; pop hands it to the caller, who releases it when done with it,
// whatever the outcome.  Items still queued when the queue is destroyed are
// destroyed with it.
//
// Threads: push, pop and count may be called from any thread at once; the
// queue's own mutex guards its contents and is held only for the container
// update.  pop never waits for work: idle workers wait on the operation's
// thread condition (op_context.h).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "wire/records.h"

namespace zud {

class LocalDir;

enum : int32_t {
  ZUDURIVI_TASK_UPLOAD = 1,    // local file -> destination, then record the entry
  ZUDURIVI_TASK_DOWNLOAD = 2,  // destination -> local file, then apply the entry
  ZUDURIVI_TASK_DELETE = 3,    // retire a global file record and its content
};

struct TaskItem {
  int32_t task_type = 0;
  std::string file_id;  // _id of the global file record
  // Upload: the local file.  Download: the remote path of the content.
  // Delete: the operation's path joined with the record's path (messages only).
  std::string local_path;
  // Upload: the remote path to write.  Download: the local file to write.
  // Delete: the remote path to delete.
  std::string destination_path;
  std::string snap_name;                 // empty for deletes
  int32_t full_metaentry_state = 0;      // deletes: record state when queued (1: never stored)
  std::unique_ptr<SnapMetaEntry> entry;  // uploads and downloads
  // Downloads queued by the restore: the local file's directory, opened
  // without following links, and the file's name in it.  When set, the
  // worker writes the file and applies its attributes through them only;
  // destination_path then serves the messages.
  std::shared_ptr<LocalDir> destination_dir;
  std::string destination_name;
  // Uploads: the local file's directory, reached without following links,
  // the file's name in it and its status as the scan read it.  The worker
  // reads only the inode the scan saw (device, inode, type), through a
  // descriptor; local_path then serves the messages.
  std::shared_ptr<LocalDir> source_dir;
  std::string source_name;
  struct stat source_st = {};
};

// An item with every field zero or empty.
std::unique_ptr<TaskItem> task_item_init();
// An item with copies of the strings and the type; state 0, no entry.
std::unique_ptr<TaskItem> task_item_init_with(const std::string& file_id,
                                              const std::string& local_path,
                                              const std::string& destination_path,
                                              const std::string& snap_name, int32_t type);
// Releases the item with its strings and entry; null does nothing.
void task_item_destroy(std::unique_ptr<TaskItem> task);

struct TaskQueue {
  TaskQueue() = default;
  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;

  // Appends at the tail.  A null item is ignored.
  void push(std::unique_ptr<TaskItem> task);
  // The item at the head, removed; null at once when the queue is empty.
  // With `left`, also the number of items still queued after it.
  std::unique_ptr<TaskItem> pop(int32_t* left = nullptr);
  int32_t count();

 private:
  std::mutex mutex_;
  std::deque<std::unique_ptr<TaskItem>> items_;  // guarded by mutex_
};

// A new empty queue, owned by the caller (the SnapIndex object); release it
// with task_queue_destroy.  Null only when memory runs out.
TaskQueue* task_queue_init();
// Destroys the queue and every item still in it.  Null does nothing.  No other
// thread may use the queue any more.
void task_queue_destroy(TaskQueue* queue);

}  // namespace zud
