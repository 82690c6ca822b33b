/*
 * Ends an operation's producing phase and its worker pool without hiding an error.
 */
#include "engine/operation.h"

#include "engine/task_worker.h"

namespace zud {

void OperationContext::finish_unless_failed() {
  std::lock_guard<std::mutex> lock(common_.done.mutex);
  if (common_.done.state != SNAP_INDEX_ERROR) common_.done.state = SNAP_INDEX_TRUE;
}

WorkerPool::~WorkerPool() {
  if (threads_.empty()) return;
  // Still running here means an early exit; stop() needs a final state, and an error makes the
  // workers leave queued items undone.
  if (context_->done() == SNAP_INDEX_FALSE) context_->set_done(SNAP_INDEX_ERROR);
  stop();
}

Status WorkerPool::start(int num_threads) {
  return worker_threads_create_and_start(context_->worker_args(), num_threads, &threads_);
}

void WorkerPool::stop() { worker_threads_stop_and_destroy(context_->common(), &threads_); }

}  // namespace zud
