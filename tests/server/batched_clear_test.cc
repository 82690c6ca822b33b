// Drops and swaps of snapshots larger than one of the server's transactions:
// the server clears and moves a table in batches, one cursor walking on from
// batch to batch, and a batch that loses a write conflict on a record's count
// is run again from the last key committed.  Every entry must be cleared or
// moved exactly once, whatever the table's size against the batch, and the
// counts must stay exact while other connections change the same records.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include "support/index_helpers.h"
#include "support/server_fixture.h"

using namespace zud;
using namespace index_helpers;

namespace {

const std::string kAccount = "acct-batch-000000000000000000000000000000001";
// Entries per transaction of the server's clearing and moving.
constexpr int kBatch = 256;
constexpr int kRecords = 800;

// path -> full_id.
using Version = std::map<std::string, std::string>;

// `count` top-level files; file i names record (i + shift) % kRecords.
Version version(int count, int shift) {
  Version v;
  char path[16];
  for (int i = 0; i < count; ++i) {
    snprintf(path, sizeof(path), "f%06d", i);
    v[path] = numbered_id("r", (i + shift) % kRecords);
  }
  return v;
}

class ServerBatches : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.running()) << server_.log_text();
    c_ = server_.connect(kAccount);
    ASSERT_NE(c_, nullptr);
    for (int i = 0; i < kRecords; ++i) {
      ASSERT_TRUE(c_->full_meta_insert(full_record(numbered_id("r", i), "r" + std::to_string(i))));
    }
  }

  void write(const std::string& snap, const Version& v) {
    for (const auto& [path, id] : v) ASSERT_TRUE(c_->update_file(snap, entry(path, id))) << path;
  }

  // Stages `snap`, fills its aside with v and swaps it in.
  void replace(const std::string& snap, const Version& v) {
    ASSERT_EQ(c_->proto->snap_stage(c_->fd, snap), 1);
    write(aside_snap_name(snap), v);
    ASSERT_EQ(c_->proto->snap_swap(c_->fd, list_record(snap, id24("h"))), 1);
  }

  Version read(const std::string& snap) {
    Version v;
    for (const SnapMetaEntry& e : drain(c_->list_snap_meta(snap))) v[e.path] = e.full_id;
    return v;
  }

  // Every record's count equals the entries of `live` that name it.
  void expect_counts(const std::vector<Version>& live) {
    std::map<std::string, int> named;
    for (const Version& v : live) {
      for (const auto& [path, id] : v) named[id]++;
    }
    int wrong = 0;
    for (const auto& [id, me] : all_records(*c_)) {
      if (me.references != named[id] && ++wrong <= 5) {
        ADD_FAILURE() << id << ": " << me.references << " references, " << named[id] << " named";
      }
    }
    EXPECT_EQ(wrong, 0);
  }

  void expect_check_clean() {
    c_.reset();
    server_.stop();
    std::string report;
    EXPECT_EQ(server_.check(&report), 0) << report;
    EXPECT_EQ(report, "");
  }

  TestServer server_;
  std::unique_ptr<IndexClient> c_;
};

// Sizes on both sides of one and two batches: a walk that lost or repeated
// the entry at a batch's edge shows here as a missing entry or a count off
// by one.
TEST_F(ServerBatches, SwapsAndDropsOfEverySizeClearAndMoveEachEntryOnce) {
  for (int count : {0, 1, kBatch - 1, kBatch, kBatch + 1, 2 * kBatch, 2 * kBatch + 1, 777}) {
    SCOPED_TRACE(count);
    const std::string snap = "big." + std::to_string(count);
    // Into a new name (nothing to clear), then over it (the old version
    // cleared, the new one moved in), then the drop.
    const Version first = version(count, 0), second = version(count, 1);
    replace(snap, first);
    EXPECT_EQ(read(snap), first);
    expect_counts({first});
    replace(snap, second);
    EXPECT_EQ(read(snap), second);
    expect_counts({second});
    EXPECT_TRUE(c_->snap_drop(snap));
    EXPECT_TRUE(read(snap).empty());
    expect_counts({});
    EXPECT_EQ(c_->list_snap_meta(aside_snap_name(snap)), nullptr);
  }
  expect_check_clean();
}

// Writers keep replacing entries of their own snapshots among 64 records
// while large snapshots naming the same records are replaced and dropped:
// the clearing's count updates conflict with theirs and its batches are run
// again, each from where the last committed one ended.
TEST_F(ServerBatches, BatchesRunAgainAfterConflictsKeepCountsExact) {
  constexpr int kShared = 64;
  constexpr int kWriters = 8;
  constexpr int kEntries = 900;
  auto shared = [](int i) { return numbered_id("r", i % kShared); };
  // The first batch names records of its own, so that the conflicts fall
  // on later batches, which start again after a committed key.
  Version big_old = version(kEntries, 100), big_new;
  for (auto& [path, id] : big_old) {
    const int i = std::stoi(path.substr(1));
    if (i >= kBatch) id = shared(i);
    big_new["g" + path] = id;
  }
  write("snap.big", big_old);
  ASSERT_TRUE(c_->snaps_meta_insert(list_record("snap.big", id24("h"))));
  ASSERT_EQ(c_->proto->snap_stage(c_->fd, "snap.big"), 1);
  write(aside_snap_name("snap.big"), big_new);
  write("snap.gone", big_old);

  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<Version> written(kWriters);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      auto c = server_.connect(kAccount);
      const std::string snap = "snap.w" + std::to_string(w);
      if (!c || !c->snaps_meta_insert(list_record(snap, id24("w")))) {
        ++failures;
        return;
      }
      // Bounded in count and time: the replacement and the drop take well
      // under a second.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      for (int n = 0; n < 200000 && !stop && std::chrono::steady_clock::now() < deadline; ++n) {
        const std::string path = "p" + std::to_string(n % 16);
        const std::string id = shared(n * 7 + w * 13);
        if (!c->update_file(snap, entry(path, id))) {
          ++failures;
          return;
        }
        written[w][path] = id;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(c_->proto->snap_swap(c_->fd, list_record("snap.big", id24("h2"))), 1);
  EXPECT_TRUE(c_->snap_drop("snap.gone"));
  stop = true;
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures.load(), 0);

  EXPECT_EQ(read("snap.big"), big_new);
  EXPECT_TRUE(read("snap.gone").empty());
  std::vector<Version> live = written;
  live.push_back(big_new);
  expect_counts(live);
  expect_check_clean();
}

}  // namespace
