/*
 * Checks the deadline arithmetic, the set-up and tear-down of an operation's shared context, and
 * the back-pressure between a producer and its workers. The producer calls wait_for_room before
 * enqueue_task, while workers pop and pass the remaining count to notify_room. Both sides share
 * one CommonArgs, whose done flag must read SNAP_INDEX_FALSE while work goes on; another value
 * ends the waits. The threaded cases join their threads before the fixture destroys the queue.
 */
#include "engine/op_context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace zud;

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(OpContextTest, WaitDeadlineIsTheWholeSecondPlusThirty) {
  struct Case {
    SnapIndexClock::duration now;
    SnapIndexClock::duration deadline;
  } cases[] = {
      {seconds(100), seconds(130)},
      {seconds(100) + milliseconds(1), seconds(130)},
      {seconds(100) + milliseconds(999), seconds(130)},
      {seconds(101), seconds(131)},
  };
  // The fraction of a second is dropped before thirty is added: 100.999 s gives 130 s, not 130.999
  // s, so a wait is bounded by a little over 29 to 30 seconds.
  for (const Case& c : cases) {
    EXPECT_EQ(snap_index_wait_deadline(SnapIndexClock::time_point(c.now)).time_since_epoch(),
              c.deadline);
  }
}

TEST(OpContextTest, PrepareKeepsThePathByMethodTypeAndFreeClearsBorrowedPointers) {
  struct Case {
    const char* path;
    MethodType type;
    const char* kept;
  } cases[] = {
      {"/data/acct/SNAP01/", MT_SYNCTOREMOTE, "/data/acct/SNAP01"},
      {"/data/acct/SNAP01//", MT_SYNCTOREMOTE, "/data/acct/SNAP01/"},
      {"/data/acct/SNAP01", MT_SYNCTOREMOTE, "/data/acct/SNAP01"},
      {"/data/acct/SNAP01/", MT_SYNCTOLOCAL, "/data/acct/SNAP01/"},
  };
  // Only MT_SYNCTOREMOTE trims the path, and by a single slash: the doubled slash keeps one, and
  // MT_SYNCTOLOCAL keeps its slash.
  for (const Case& c : cases) {
    TaskQueue* queue = task_queue_init();
    auto logger = logger_init();
    SnapIndexState state;
    state.action_queue = queue;
    state.logger = logger.get();
    // The test only compares this pointer, so it needs no real object behind it.
    auto* dynlib = reinterpret_cast<DynamicLibHandler*>(0x1000);

    CommonArgs common;
    EXPECT_EQ(get_shared_done(&common.done), SNAP_INDEX_ERROR);  // until prepared
    std::unique_ptr<SyncToRemoteArgs> sync_args;
    std::unique_ptr<WorkerTaskArgs> worker_args;
    sync_prepare_context(&common, &sync_args, &worker_args, state, c.path, dynlib, c.type);

    EXPECT_EQ(get_shared_done(&common.done), SNAP_INDEX_FALSE);
    EXPECT_FALSE(get_shared_partial(&common.partially_completed));
    EXPECT_EQ(common.queue, queue);
    EXPECT_EQ(common.client, nullptr);
    ASSERT_TRUE(sync_args && worker_args);
    EXPECT_EQ(sync_args->path, c.kept) << c.path;
    EXPECT_EQ(worker_args->path, c.kept) << c.path;
    EXPECT_EQ(sync_args->common_args, &common);
    EXPECT_EQ(worker_args->common_args, &common);
    EXPECT_EQ(worker_args->dynlib, dynlib);
    EXPECT_EQ(worker_args->logger, logger.get());

    sync_args->source_path = "/src";
    sync_args->destination_path = "/dst";
    sync_args->exclude = {"*.tmp"};
    sync_args->include = {"keep/"};
    // This empties the paths and filter lists but leaves the object and its path in place, which
    // is why sync_args can still be read below.
    free_synctoremote_args(sync_args.get());
    EXPECT_TRUE(sync_args->source_path.empty() && sync_args->destination_path.empty());
    EXPECT_TRUE(sync_args->exclude.empty() && sync_args->include.empty());
    EXPECT_EQ(sync_args->path, c.kept);

    // The queue is borrowed: freeing the context only clears its pointer, so the test destroys the
    // queue itself afterwards.
    sync_free_context(&common, &sync_args, &worker_args);
    EXPECT_EQ(sync_args, nullptr);
    EXPECT_EQ(worker_args, nullptr);
    EXPECT_EQ(common.queue, nullptr);
    task_queue_destroy(queue);
  }
}

// The done flag is set explicitly because a fresh CommonArgs reads SNAP_INDEX_ERROR, which would
// end the waits at once.
class BackPressureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    common.queue = queue;
    set_shared_done(&common.done, SNAP_INDEX_FALSE);
  }
  void TearDown() override { task_queue_destroy(queue); }
  void Fill(int n) {
    for (int i = 0; i < n; i++) queue->push(task_item_init());
  }
  TaskQueue* queue = task_queue_init();
  CommonArgs common;
};

// None of these waits depends on a timeout: each returns as soon as its
// condition holds, whenever the signal comes relative to the wait.
TEST(RoomMarkTest, AFullQueueResumesAtHalf) {
  const struct {
    int64_t limit;
    int32_t mark;
  } cases[] = {{1, 0}, {2, 1}, {3, 1}, {4, 2}, {128, 64}, {129, 64}, {int64_t{1} << 40, INT32_MAX}};
  // The mark is half the limit rounded down, so 129 gives 64 and 1 gives 0; half of 2^40 does not
  // fit in int32_t and is capped at INT32_MAX.
  for (const auto& c : cases) EXPECT_EQ(room_mark_for(c.limit), c.mark) << c.limit;
}

// A worker that pops through notify_room wakes the waiting producer only
// once the queue is down to the mark, and then without fail.
TEST_F(BackPressureTest, ProducerWaitsUntilTheWorkersTakeTheQueueDownToTheMark) {
  wait_for_room(&common, 3);  // empty queue: returns at once
  // A mark of -1 means that no producer is waiting.
  EXPECT_EQ(common.room_mark.load(), -1);
  Fill(8);
  std::atomic<bool> resumed{false};
  std::atomic<int> count_at_resume{-1};
  // The producer publishes mark 4 for its limit of 8, and the test spins until it sees that value,
  // so the pops start only once the producer has registered.
  std::thread producer([&] {
    const auto started = std::chrono::steady_clock::now();
    wait_for_room(&common, 8);
    count_at_resume = queue->count();
    resumed = true;
    // Far below the 30-second bound: the signal was not lost.
    EXPECT_LT(std::chrono::steady_clock::now() - started, seconds(20));
  });
  while (common.room_mark.load() != room_mark_for(8)) std::this_thread::yield();
  // These pops leave 7, 6 and 5 items, all above the mark of 4, so none may wake the producer; the
  // fourth pop below leaves 4 and does.
  for (int i = 0; i < 3; i++) {
    int32_t left = -1;
    task_item_destroy(queue->pop(&left));
    EXPECT_EQ(left, 7 - i);
    notify_room(&common, left);
  }
  // The pause gives a producer woken too early time to set the flag.
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_FALSE(resumed.load()) << "resumed with 5 of 8 queued";
  int32_t left = -1;
  task_item_destroy(queue->pop(&left));
  notify_room(&common, left);
  producer.join();
  EXPECT_EQ(count_at_resume.load(), 4);
  EXPECT_EQ(common.room_mark.load(), -1);
}

// The hand-off under load: one producer against several workers that sleep
// when the queue is empty, the way the operations use them.  Every item
// arrives, the queue never holds more than its limit when an item is added,
// and no wait runs into its 30-second bound (a lost signal would).
TEST_F(BackPressureTest, ManyItemsPassWithoutALostSignal) {
  constexpr int kItems = 20000, kWorkers = 4;
  constexpr int64_t kLimit = 16;
  std::atomic<int> taken{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; w++) {
    workers.emplace_back([&] {
      for (;;) {
        int32_t left = 0;
        std::unique_ptr<TaskItem> task = queue->pop(&left);
        notify_room(&common, left);
        if (task) {
          taken++;
          continue;
        }
        // The done flag is looked at only after an empty pop, so items still queued when the
        // operation ends are taken first.
        if (get_shared_done(&common.done) != SNAP_INDEX_FALSE) return;
        snap_index_cond_wait(common.thread_mutex, common.thread_cond, [&] {
          return queue->count() > 0 || get_shared_done(&common.done) != SNAP_INDEX_FALSE;
        });
      }
    });
  }
  const auto started = std::chrono::steady_clock::now();
  int over_limit = 0;
  for (int i = 0; i < kItems; i++) {
    wait_for_room(&common, kLimit);
    // With a single producer the count can only fall between the wait and this check, so reaching
    // the limit here means the wait returned too early.
    if (queue->count() >= kLimit) over_limit++;
    enqueue_task(&common, kLimit, task_item_init());
  }
  wait_for_drain(&common);
  EXPECT_LT(std::chrono::steady_clock::now() - started, seconds(20));
  set_shared_done(&common.done, SNAP_INDEX_TRUE);
  // Signals follow the change of the done flag, so a sleeping worker wakes to a true predicate and
  // can return.
  for (int w = 0; w < kWorkers; w++) snap_index_notify_cond(common.thread_mutex, common.thread_cond);
  for (std::thread& t : workers) t.join();
  // An item leaves the queue before its worker counts it, so the total is exact only after the
  // joins.
  EXPECT_EQ(taken.load(), kItems);
  EXPECT_EQ(over_limit, 0);
  EXPECT_EQ(queue->count(), 0);
}

TEST_F(BackPressureTest, ProducerStopsWaitingWhenTheOperationFails) {
  // Two items against a limit of 1, and nobody pops: only the done flag can end this wait.
  Fill(2);
  std::thread worker([&] {
    set_shared_done(&common.done, SNAP_INDEX_ERROR);
    snap_index_notify_cond(common.queue_mutex, common.queue_cond);
  });
  wait_for_room(&common, 1);
  worker.join();
  EXPECT_EQ(queue->count(), 2);
}

TEST_F(BackPressureTest, DrainWaitEndsWhenWorkersEmptyTheQueue) {
  Fill(50);
  std::thread worker([&] {
    int32_t left = 0;
    while (auto t = queue->pop(&left)) notify_room(&common, left);
  });
  // The drain wait may return while the worker is still making its last, empty pop, hence the join
  // after the count check.
  wait_for_drain(&common);
  EXPECT_EQ(queue->count(), 0);
  worker.join();
}

TEST_F(BackPressureTest, EnqueueWakesAnIdleWorker) {
  std::thread worker([&] {
    snap_index_cond_wait(common.thread_mutex, common.thread_cond,
                         [&] { return queue->count() > 0; });
  });
  enqueue_task(&common, 10, task_item_init());
  worker.join();
  // The worker waits without popping, so the item is still queued.
  EXPECT_EQ(queue->count(), 1);
  empty_task_queue(queue);
  EXPECT_EQ(queue->count(), 0);
  // A null queue is accepted.
  empty_task_queue(nullptr);
}

}  // namespace
