/*
 * Implements the shared flags, the context set-up and the bounded waits through which one request
 * thread and its workers cooperate. The request thread adds work with enqueue_task, which may
 * first block in wait_for_count; a worker's notify_room ends that block by comparing the count
 * left with room_mark. The wait predicates also read the done state, so a failure ends a wait once
 * it is signalled or the deadline passes. The flag mutexes are taken inside a wait mutex, never
 * around one.
 */
#include "engine/op_context.h"

#include <algorithm>
#include <cstdarg>
#include <cstdint>

#include "base/error_slot.h"

#include "base/path_layout.h"

namespace zud {

bool fail_operation(CommonArgs* common, const std::string& message) {
  set_shared_done(&common->done, SNAP_INDEX_ERROR);
  // The text goes in as an argument, not as the format, because an already expanded message may
  // contain percent signs.
  set_error(-1, "%s", message.c_str());
  return false;
}

bool fail_operationf(CommonArgs* common, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string message = StringVPrintf(fmt, ap);
  va_end(ap);
  return fail_operation(common, message);
}

Status operation_failure() { return Status::Error(error_slot_text(error_slot_code())); }

int32_t get_shared_done(DoneShared* done) {
  std::lock_guard<std::mutex> lock(done->mutex);
  return done->state;
}

// Overwrites any state, an error included; a producer that finishes while workers may still fail
// needs OperationContext::finish_unless_failed, which tests and sets under one lock.
void set_shared_done(DoneShared* done, SnapIndexStatus state) {
  std::lock_guard<std::mutex> lock(done->mutex);
  done->state = state;
}

bool get_shared_partial(PartialCompletionShared* partial) {
  std::lock_guard<std::mutex> lock(partial->mutex);
  return partial->is_partial;
}

void set_shared_partial(PartialCompletionShared* partial, bool is_partial) {
  std::lock_guard<std::mutex> lock(partial->mutex);
  partial->is_partial = is_partial;
}

void sync_prepare_context(CommonArgs* common_args,
                          std::unique_ptr<SyncToRemoteArgs>* synctoremote_args,
                          std::unique_ptr<WorkerTaskArgs>* workertask_args,
                          const SnapIndexState& scan, const std::string& path,
                          DynamicLibHandler* dynlib, MethodType method_type) {
  set_shared_done(&common_args->done, SNAP_INDEX_FALSE);
  common_args->client = scan.index_client();
  common_args->queue = scan.action_queue;

  const std::string kept = method_type == MT_SYNCTOREMOTE ? duplicate_path(path) : path;

  auto sync_args = std::make_unique<SyncToRemoteArgs>();
  sync_args->path = kept;
  sync_args->common_args = common_args;
  *synctoremote_args = std::move(sync_args);

  auto worker_args = std::make_unique<WorkerTaskArgs>();
  worker_args->dynlib = dynlib;
  worker_args->path = kept;
  worker_args->logger = scan.logger;
  worker_args->common_args = common_args;
  *workertask_args = std::move(worker_args);
}

// The workers must be joined first: they hold a raw pointer to the worker record and reach client
// and queue through common_args. The done state is left as it was.
void sync_free_context(CommonArgs* common_args,
                       std::unique_ptr<SyncToRemoteArgs>* synctoremote_args,
                       std::unique_ptr<WorkerTaskArgs>* workertask_args) {
  synctoremote_args->reset();
  workertask_args->reset();
  common_args->client = nullptr;
  common_args->queue = nullptr;
}

void free_synctoremote_args(SyncToRemoteArgs* args) {
  args->exclude.clear();
  args->include.clear();
  args->source_path.clear();
  args->destination_path.clear();
}

// A wait starting at 100.7 s gets the deadline 130 s and so lasts at most 29.3 s.
SnapIndexClock::time_point snap_index_wait_deadline(SnapIndexClock::time_point now) {
  return std::chrono::floor<std::chrono::seconds>(now) +
         std::chrono::seconds(SNAP_INDEX_WAIT_SECONDS);
}

void snap_index_notify_cond(std::mutex& mutex, std::condition_variable& cond) {
  std::lock_guard<std::mutex> lock(mutex);
  cond.notify_one();
}

// With no predicate, a spurious wake-up returns too, and a signal sent before the lock is taken is
// missed, which costs a wait until the deadline.
void snap_index_cond_wait(std::mutex& mutex, std::condition_variable& cond) {
  const auto deadline = snap_index_wait_deadline(SnapIndexClock::now());
  std::unique_lock<std::mutex> lock(mutex);
  cond.wait_until(lock, deadline);
}

void snap_index_cond_wait(std::mutex& mutex, std::condition_variable& cond,
                          const std::function<bool()>& ready) {
  const auto deadline = snap_index_wait_deadline(SnapIndexClock::now());
  std::unique_lock<std::mutex> lock(mutex);
  cond.wait_until(lock, deadline, ready);
}

namespace {

// Waits (once, bounded) until at most `mark` items are queued or the
// operation failed.  The mark is published before the count is tested: a
// worker whose pop that test does not see reads the mark afterwards, and
// signals.
void wait_for_count(CommonArgs* c, int32_t mark) {
  c->room_mark.store(mark);
  snap_index_cond_wait(c->queue_mutex, c->queue_cond, [c, mark] {
    return c->queue->count() <= mark || get_shared_done(&c->done) == SNAP_INDEX_ERROR;
  });
  // Back to -1, so that later pops skip the lock and the signal in notify_room.
  c->room_mark.store(-1);
}

}  // namespace

// A limit of 9 gives 4; 1, 0 and negative limits give 0, and very large ones are capped to fit
// room_mark.
int32_t room_mark_for(int64_t num_queue) {
  if (num_queue <= 1) return 0;
  return static_cast<int32_t>(std::min<int64_t>(num_queue / 2, INT32_MAX));
}

void wait_for_room(CommonArgs* c, int64_t num_queue) {
  if (c->queue->count() < num_queue) return;
  wait_for_count(c, room_mark_for(num_queue));
}

void notify_room(CommonArgs* c, int32_t left) {
  const int32_t mark = c->room_mark.load();
  // A mark of 0 is a real request, made by wait_for_drain, so only negative marks mean that nobody
  // waits.
  if (mark >= 0 && left <= mark) snap_index_notify_cond(c->queue_mutex, c->queue_cond);
}

// The push happens even after a timeout or a failure; the item then stays queued until it is
// popped or the queue is emptied.
void enqueue_task(CommonArgs* c, int64_t num_queue, std::unique_ptr<TaskItem> task) {
  wait_for_room(c, num_queue);
  c->queue->push(std::move(task));
  snap_index_notify_cond(c->thread_mutex, c->thread_cond);
}

// An empty queue means that the items were popped, not that their work is done: a worker may still
// be busy with the last one.
void wait_for_drain(CommonArgs* c) {
  auto drained = [c] {
    return c->queue->count() == 0 || get_shared_done(&c->done) == SNAP_INDEX_ERROR;
  };
  while (!drained()) wait_for_count(c, 0);
}

void empty_task_queue(TaskQueue* queue) {
  if (queue == nullptr) return;
  while (auto task = queue->pop()) task_item_destroy(std::move(task));
}

}  // namespace zud
