/*
 * Checks the queue that passes TaskItem objects between threads, first on one thread and then with
 * several producers and consumers at once. push takes over the item and pop hands it to the
 * caller, or returns null straight away when nothing is queued, so consumers here poll. A queue
 * comes from task_queue_init and goes back to task_queue_destroy, which also frees what is still
 * in it.
 */
#include "engine/task_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace zud;

namespace {

// Stores the producer in file_id and the sequence number in local_path, so a popped item tells
// where it came from.
std::unique_ptr<TaskItem> Item(int producer, int seq) {
  return task_item_init_with(std::to_string(producer), std::to_string(seq), "", "",
                             ZUDURIVI_TASK_UPLOAD);
}

TEST(TaskQueueTest, PopsInPushOrderAcrossInterleavedPushesAndPops) {
  TaskQueue* q = task_queue_init();
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->pop(), nullptr);
  EXPECT_EQ(q->count(), 0);

  q->push(Item(0, 1));
  q->push(Item(0, 2));
  EXPECT_EQ(q->pop()->local_path, "1");
  q->push(Item(0, 3));
  q->push(nullptr);  // ignored
  EXPECT_EQ(q->count(), 2);
  EXPECT_EQ(q->pop()->local_path, "2");
  EXPECT_EQ(q->pop()->local_path, "3");
  EXPECT_EQ(q->pop(), nullptr);
  EXPECT_EQ(q->count(), 0);

  // Destroying a queue that still holds items (with entries) releases them.
  auto with_entry = Item(0, 4);
  with_entry->entry = std::make_unique<SnapMetaEntry>();
  q->push(std::move(with_entry));
  q->push(Item(0, 5));
  task_queue_destroy(q);
  task_queue_destroy(nullptr);
  task_item_destroy(nullptr);
}

TEST(TaskQueueTest, ItemInitWithCopiesFieldsAndLeavesTheRestEmpty) {
  auto t = task_item_init_with("id", "local", "remote", "SNAP01", ZUDURIVI_TASK_DOWNLOAD);
  EXPECT_EQ(t->task_type, 2);
  EXPECT_EQ(t->file_id, "id");
  EXPECT_EQ(t->local_path, "local");
  EXPECT_EQ(t->destination_path, "remote");
  EXPECT_EQ(t->snap_name, "SNAP01");
  EXPECT_EQ(t->full_metaentry_state, 0);
  EXPECT_EQ(t->entry, nullptr);
  auto blank = task_item_init();
  EXPECT_EQ(blank->task_type, 0);
  EXPECT_TRUE(blank->file_id.empty() && blank->snap_name.empty());
}

// Every consumer must see each producer's items in the order that producer
// pushed them, and every item exactly once.
TEST(TaskQueueTest, ConcurrentProducersAndConsumersKeepFifoOrder) {
  constexpr int kProducers = 4, kConsumers = 4, kPerProducer = 5000;
  TaskQueue* q = task_queue_init();
  // Tells consumers when to stop. An empty queue may only mean that the producers are behind, so
  // they go on until 4 * 5000 = 20000 items are taken.
  std::atomic<int> consumed{0};
  std::vector<std::vector<std::pair<int, int>>> popped(kConsumers);
  std::vector<std::thread> threads;
  std::atomic<bool> order_ok{true};

  for (int c = 0; c < kConsumers; c++) {
    threads.emplace_back([&, c] {
      // Kept by each consumer for itself. Starting at -1 lets sequence 0 pass; gaps are normal, as
      // other consumers take the items between.
      std::vector<int> last(kProducers, -1);
      while (consumed.load() < kProducers * kPerProducer) {
        auto t = q->pop();
        if (!t) {
          std::this_thread::yield();
          continue;
        }
        int p = std::stoi(t->file_id), s = std::stoi(t->local_path);
        if (s <= last[p]) order_ok = false;
        last[p] = s;
        // Each consumer appends only to its own list, so no lock is needed.
        popped[c].emplace_back(p, s);
        consumed++;
      }
    });
  }
  for (int p = 0; p < kProducers; p++) {
    threads.emplace_back([&, p] {
      for (int s = 0; s < kPerProducer; s++) q->push(Item(p, s));
    });
  }
  for (auto& t : threads) t.join();

  EXPECT_TRUE(order_ok);
  std::vector<std::vector<int>> seen(kProducers, std::vector<int>(kPerProducer, 0));
  for (const auto& list : popped) {
    for (auto [p, s] : list) seen[p][s]++;
  }
  EXPECT_EQ(q->count(), 0);
  for (int p = 0; p < kProducers; p++) {
    for (int s = 0; s < kPerProducer; s++) ASSERT_EQ(seen[p][s], 1) << p << "/" << s;
  }
  task_queue_destroy(q);
}

}  // namespace
