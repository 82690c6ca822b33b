// Many connections at once: several on one account, drops while others read
// and write, and reference counts that stay exact under contention.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "index_helpers.h"
#include "protocol.h"
#include "support/server_fixture.h"

using namespace index_helpers;

namespace {

const std::string kAccount = "acct-concurrent-000000000000000000000000000001";

class ServerConcurrency : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.running()) << server_.log_text(); }

  std::unique_ptr<KI_Client> connect() {
    auto c = server_.connect(kAccount);
    EXPECT_NE(c, nullptr);
    return c;
  }

  // Every record's references must equal the number of entries, over the
  // given snapshots, whose full_id names it.
  void expect_counts_match_entries(KI_Client& c, const std::vector<std::string>& snaps) {
    std::map<std::string, int32_t> holders;
    for (const std::string& snap : snaps) {
      for (const auto& e : drain(c.list_snap_meta(snap))) ++holders[e.full_id];
    }
    for (const auto& [id, me] : all_records(c)) {
      EXPECT_EQ(me.references, holders.count(id) ? holders[id] : 0) << id;
    }
  }

  TestServer server_;
};

TEST_F(ServerConcurrency, DropWhileAnotherConnectionIteratesEndsThatListingCleanly) {
  auto writer = connect();
  auto reader = connect();
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(
        writer->snap_meta_insert("snap.0001", entry("f" + std::to_string(1000 + i), id24("e"))));
  }
  auto listing = reader->list_snap_meta("snap.0001");
  auto children = reader->snap_get_children("snap.0001", "");
  for (int i = 0; i < 10; ++i) ASSERT_NE(listing->getNext(), nullptr);
  ASSERT_NE(children->getNext(), nullptr);

  ASSERT_TRUE(writer->snap_drop("snap.0001"));
  // Refilled at once, as a backup does: the old listings still end.
  ASSERT_TRUE(writer->snap_meta_insert("snap.0001", entry("z", id24("e"))));
  listing->getNext();  // the entry fetched before the drop
  EXPECT_EQ(listing->getNext(), nullptr);
  EXPECT_EQ(listing->getNext(), nullptr);
  children->getNext();
  EXPECT_EQ(children->getNext(), nullptr);
  // The reader's connection goes on working and sees the new contents.
  EXPECT_EQ(paths_of(drain(reader->list_snap_meta("snap.0001"))), std::vector<std::string>{"z"});
}

TEST_F(ServerConcurrency, DropsSucceedWhileOtherConnectionsUseTheSnapshot) {
  auto dropper = connect();
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> users;
  for (int t = 0; t < 6; ++t) {
    users.emplace_back([&, t] {
      auto c = connect();
      for (int i = 0; !stop.load(); ++i) {
        std::string path = "t" + std::to_string(t) + "/" + std::to_string(i % 50);
        if (!c->snap_meta_insert("snap.busy", entry(path, id24("e")))) ++failures;
        auto it = c->snap_get_children("snap.busy", "t" + std::to_string(t));
        for (int k = 0; k < 3 && it && it->hasNext(); ++k) it->getNext();
      }
    });
  }
  for (int round = 0; round < 20; ++round) EXPECT_TRUE(dropper->snap_drop("snap.busy"));
  stop = true;
  for (auto& t : users) t.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(ServerConcurrency, ReferenceCountsStayExactUnderContention) {
  constexpr int kThreads = 8;
  constexpr int kPaths = 60;
  constexpr int kRecords = 5;
  auto setup = connect();
  std::vector<std::string> ids;
  for (int r = 0; r < kRecords; ++r) {
    ids.push_back(numbered_id("r", r));
    ASSERT_TRUE(setup->full_meta_insert(full_record(ids.back(), "shared" + std::to_string(r))));
  }
  std::vector<std::string> snaps;
  for (int t = 0; t < kThreads; ++t) snaps.push_back("snap.t" + std::to_string(t));

  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      auto c = connect();
      // Two connections share each snapshot; every write hits the same few
      // records, and half the entries are replaced by another record.
      const std::string& snap = snaps[t / 2];
      for (int round = 0; round < 2; ++round) {
        for (int p = 0; p < kPaths; ++p) {
          const std::string& id = ids[(p + t + round) % kRecords];
          if (!c->update_file(snap, entry("p" + std::to_string(p), id))) ++failures;
        }
      }
      if (t % 4 == 3 && !c->snap_drop(snaps[t])) ++failures;
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(failures.load(), 0);
  expect_counts_match_entries(*setup, snaps);

  // Dropping everything, concurrently, brings every count back to zero.
  std::vector<std::thread> droppers;
  for (const std::string& snap : snaps) {
    droppers.emplace_back([&, snap] {
      auto c = connect();
      if (!c->snap_drop(snap)) ++failures;
    });
  }
  for (auto& d : droppers) d.join();
  EXPECT_EQ(failures.load(), 0);
  for (const auto& [id, me] : all_records(*setup)) EXPECT_EQ(me.references, 0) << id;
}

TEST_F(ServerConcurrency, ManyConnectionsOnOneAccountShareItsData) {
  constexpr int kConnections = 64;
  std::vector<std::unique_ptr<KI_Client>> clients;
  for (int i = 0; i < kConnections; ++i) clients.push_back(connect());
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < kConnections; ++i) {
    threads.emplace_back([&, i] {
      KI_Client& c = *clients[i];
      std::string id = numbered_id("c", i);
      if (!c.full_meta_insert(full_record(id, "file" + std::to_string(i)))) ++failures;
      if (!c.update_file("snap.0001", entry("file" + std::to_string(i), id))) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0) << server_.log_text();
  // Each connection sees what all the others wrote.
  for (int i : {0, kConnections - 1}) {
    EXPECT_EQ(all_records(*clients[i]).size(), static_cast<size_t>(kConnections));
    EXPECT_EQ(children(*clients[i], "snap.0001", "").size(), static_cast<size_t>(kConnections));
  }
}

}  // namespace
