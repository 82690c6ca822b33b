// What the request thread and the worker threads of one operation (backup,
// restore, removal) share: the completion state, the partial-failure flag, the
// three mutex/condition pairs, and the argument records of the tree walk and
// of the workers.  Also the engine's only wait primitives and the producers'
// back-pressure rule.
//
// Lifecycle: the operation method owns a CommonArgs in its frame (completion
// state SNAP_INDEX_ERROR until prepared) -> sync_prepare_context -> start the
// pool -> produce -> stop the pool (which empties the queue) ->
// sync_free_context.
//
// Locks.  meta_mutex serialises every use of `client` (each client call, each
// iterator step and release) and is held for nothing else.  thread_mutex /
// thread_cond: idle workers wait there; producers signal after every push,
// the pool stop once per worker.  queue_mutex / queue_cond: the request thread
// waits there for room or for the drain; a worker signals after a pop that
// brings the queue down to the count the request thread waits for
// (room_mark), and when it quits on an error.  Waits that test a condition do so while holding
// their wait mutex, so a signal sent after the change is never lost; that
// test takes the queue's own mutex or the done mutex inside thread_mutex or
// queue_mutex.  Order: {thread_mutex, queue_mutex} before {queue mutex, done
// mutex, partial mutex}; nothing takes a mutex of the first set while holding
// one of the second, and meta_mutex is never held with any other.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/status.h"
#include "client/snap_index_state.h"
#include "engine/task_queue.h"

namespace zud {

struct DynamicLibHandler;

enum SnapIndexStatus : int32_t {
  SNAP_INDEX_TRUE = 1,    // the producer has finished; workers leave once the queue is empty
  SNAP_INDEX_FALSE = -1,  // running
  SNAP_INDEX_ERROR = -2,  // fatal error: every thread stops; the text is in the error slot
};

struct DoneShared {
  SnapIndexStatus state = SNAP_INDEX_ERROR;  // guarded by mutex
  std::mutex mutex;
};

struct PartialCompletionShared {
  bool is_partial = false;  // guarded by mutex
  std::mutex mutex;
};

int32_t get_shared_done(DoneShared* done);
void set_shared_done(DoneShared* done, SnapIndexStatus state);
bool get_shared_partial(PartialCompletionShared* partial);
void set_shared_partial(PartialCompletionShared* partial, bool is_partial);
struct CommonArgs;

// Records an operation's fatal error, from any of its threads: the completion
// state becomes SNAP_INDEX_ERROR and `message` goes into the process-wide
// error slot unless an earlier failure's message is there already (the first
// one wins).  Always false, for `return`.  This and the binding are the only
// writers of the error slot.
bool fail_operation(CommonArgs* common, const std::string& message);
bool fail_operationf(CommonArgs* common, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// The first fatal message recorded since the operation began, as the
// operation's result.
Status operation_failure();

// The operation context.  Borrowed pointers are written only before the pool
// starts and after it is joined.
struct CommonArgs {
  IndexClient* client = nullptr;  // borrowed; use under meta_mutex
  TaskQueue* queue = nullptr;     // borrowed: the object's queue
  std::mutex meta_mutex;
  std::mutex thread_mutex;
  std::condition_variable thread_cond;
  std::mutex queue_mutex;
  std::condition_variable queue_cond;
  DoneShared done;
  PartialCompletionShared partially_completed;
  // While the request thread waits on queue_cond for the queue to shrink:
  // the count it waits for; -1 while it does not wait.  Workers signal only
  // a pop that reaches it, instead of waking the request thread for every
  // item.
  std::atomic<int32_t> room_mark{-1};

  CommonArgs() = default;
  CommonArgs(const CommonArgs&) = delete;
  CommonArgs& operator=(const CommonArgs&) = delete;
};

// The parameters of one tree scan or tree restore; request thread only.
struct SyncToRemoteArgs {
  std::string source_path;       // current element
  std::string destination_path;  // current element
  std::vector<std::string> exclude;
  std::vector<std::string> include;
  int64_t flags = 0;                  // restore item flags
  std::string path;                   // the operation's snapshot path
  CommonArgs* common_args = nullptr;  // borrowed
};

// The record every worker of an operation receives; read-only while they run.
struct WorkerTaskArgs {
  DynamicLibHandler* dynlib = nullptr;  // borrowed, loaded plug-in
  std::string path;                     // the operation's snapshot path
  Logger* logger = nullptr;             // borrowed, never null while workers run
  CommonArgs* common_args = nullptr;    // borrowed
};

enum MethodType : int32_t {
  MT_SYNCTOREMOTE = 0,  // snapshot path kept without one trailing "/"
  MT_SYNCTOLOCAL = 1,   // snapshot path kept as given
};

// Fills the caller's fresh context (completion state SNAP_INDEX_FALSE, client
// and queue of the object) and creates the two argument records, owned by the
// caller until sync_free_context.
void sync_prepare_context(CommonArgs* common_args,
                          std::unique_ptr<SyncToRemoteArgs>* synctoremote_args,
                          std::unique_ptr<WorkerTaskArgs>* workertask_args,
                          const SnapIndexState& scan, const std::string& path,
                          DynamicLibHandler* dynlib, MethodType method_type);
// Releases both records and clears the context's borrowed pointers.
void sync_free_context(CommonArgs* common_args,
                       std::unique_ptr<SyncToRemoteArgs>* synctoremote_args,
                       std::unique_ptr<WorkerTaskArgs>* workertask_args);

// Clears the per-element contents (both lists, source and destination paths);
// the record's path and context stay.
void free_synctoremote_args(SyncToRemoteArgs* args);

// ---- waiting and waking --------------------------------------------------

// Every wait ends after at most this many seconds, whatever happened.
inline constexpr int SNAP_INDEX_WAIT_SECONDS = 30;

using SnapIndexClock = std::chrono::steady_clock;
// The deadline of a wait starting at `now`: the whole second of `now` plus
// SNAP_INDEX_WAIT_SECONDS, so a wait lasts between 29 and 30 seconds.  The
// clock is monotonic: changing the wall clock neither shortens nor stretches
// a wait.
SnapIndexClock::time_point snap_index_wait_deadline(SnapIndexClock::time_point now);

// Locks the mutex, signals one waiter, unlocks.
void snap_index_notify_cond(std::mutex& mutex, std::condition_variable& cond);
// Waits once for a signal or the deadline, whichever comes first; the caller
// re-checks its own condition afterwards.
void snap_index_cond_wait(std::mutex& mutex, std::condition_variable& cond);
// Waits until `ready` holds or the deadline passes.  `ready` is evaluated
// while holding `mutex`, so a change followed by snap_index_notify_cond on the
// same pair is never missed.
void snap_index_cond_wait(std::mutex& mutex, std::condition_variable& cond,
                          const std::function<bool()>& ready);

// ---- producers and the queue -----------------------------------------------

// Soft back-pressure, applied before adding each item: when the queue holds
// num_queue items or more, wait (once, bounded) for the workers to take it
// down to room_mark_for(num_queue) or for the operation to fail, then carry
// on whatever the count is.  Resuming at every single free slot would cost
// the request thread and a worker one hand-off per item.
void wait_for_room(CommonArgs* common_args, int64_t num_queue);
// The count a full queue of num_queue items must come down to before the
// producer resumes: half of it (0 for a limit of 1).
int32_t room_mark_for(int64_t num_queue);
// Called by a worker after each pop, with the number of items left queued:
// signals queue_cond when the request thread waits for that count or fewer.
void notify_room(CommonArgs* common_args, int32_t left);
// wait_for_room, push, then wake one idle worker.
void enqueue_task(CommonArgs* common_args, int64_t num_queue, std::unique_ptr<TaskItem> task);
// Waits until the queue is empty or the operation failed (each wait bounded,
// the condition re-tested after each).
void wait_for_drain(CommonArgs* common_args);
// Pops and destroys every queued item.  Null does nothing.
void empty_task_queue(TaskQueue* queue);

}  // namespace zud
