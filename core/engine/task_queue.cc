/*
 * Moves heap-allocated task items through a mutex-guarded deque by handing over unique_ptr
 * ownership, so no item is ever copied or shared.
 */
#include "engine/task_queue.h"

#include <new>

namespace zud {

std::unique_ptr<TaskItem> task_item_init() { return std::make_unique<TaskItem>(); }

std::unique_ptr<TaskItem> task_item_init_with(const std::string& file_id,
                                              const std::string& local_path,
                                              const std::string& destination_path,
                                              const std::string& snap_name, int32_t type) {
  auto task = std::make_unique<TaskItem>();
  task->task_type = type;
  task->file_id = file_id;
  task->local_path = local_path;
  task->destination_path = destination_path;
  task->snap_name = snap_name;
  return task;
}

void task_item_destroy(std::unique_ptr<TaskItem> task) { task.reset(); }

void TaskQueue::push(std::unique_ptr<TaskItem> task) {
  // Keeps a null from pop unambiguous: it can only mean the queue was empty.
  if (!task) return;
  std::lock_guard<std::mutex> lock(mutex_);
  items_.push_back(std::move(task));
}

std::unique_ptr<TaskItem> TaskQueue::pop(int32_t* left) {
  std::unique_ptr<TaskItem> task;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!items_.empty()) {
      task = std::move(items_.front());
      items_.pop_front();
    }
    // Taken under the same lock as the removal: three queued items give 2, an empty queue gives 0.
    if (left != nullptr) *left = static_cast<int32_t>(items_.size());
  }
  return task;
}

// The result may be stale once the lock is released, so only pop decides who gets an item.
int32_t TaskQueue::count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int32_t>(items_.size());
}

TaskQueue* task_queue_init() { return new (std::nothrow) TaskQueue; }

void task_queue_destroy(TaskQueue* queue) { delete queue; }

}  // namespace zud
