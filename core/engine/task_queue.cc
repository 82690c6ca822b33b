#include "engine/task_queue.h"

#include <new>

std::unique_ptr<zudurivi_task_item> zudurivi_task_item_init() {
  return std::make_unique<zudurivi_task_item>();
}

std::unique_ptr<zudurivi_task_item> zudurivi_task_item_init_with(
    const std::string& file_id, const std::string& local_path, const std::string& destination_path,
    const std::string& snap_name, int32_t type) {
  auto task = std::make_unique<zudurivi_task_item>();
  task->taskType = type;
  task->file_id = file_id;
  task->local_path = local_path;
  task->destination_path = destination_path;
  task->snap_name = snap_name;
  return task;
}

void zudurivi_task_item_destroy(std::unique_ptr<zudurivi_task_item> task) { task.reset(); }

void zudurivi_task_queue::push(std::unique_ptr<zudurivi_task_item> task) {
  if (!task) return;
  std::lock_guard<std::mutex> lock(mutex_);
  items_.push_back(std::move(task));
}

std::unique_ptr<zudurivi_task_item> zudurivi_task_queue::pop() {
  std::unique_ptr<zudurivi_task_item> task;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (items_.empty()) return nullptr;
    task = std::move(items_.front());
    items_.pop_front();
  }
  return task;
}

int32_t zudurivi_task_queue::count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int32_t>(items_.size());
}

zudurivi_task_queue* zudurivi_task_queue_init() { return new (std::nothrow) zudurivi_task_queue; }

void zudurivi_task_queue_destroy(zudurivi_task_queue* queue) { delete queue; }
