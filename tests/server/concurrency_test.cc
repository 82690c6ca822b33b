// Many connections at once: several on one account, drops while others read
// and write (or keep cursors on the table between requests), and reference
// counts that stay exact under contention.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <map>
#include <thread>

#include "client/protocol.h"
#include "support/index_helpers.h"
#include "support/server_fixture.h"
#include "support/wire_bytes.h"
#include "wire/byte_io.h"

using namespace zud;

using namespace index_helpers;

namespace {

const std::string kAccount = "acct-concurrent-000000000000000000000000000001";

class ServerConcurrency : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.running()) << server_.log_text(); }

  std::unique_ptr<IndexClient> connect() {
    auto c = server_.connect(kAccount);
    EXPECT_NE(c, nullptr);
    return c;
  }

  // Every record's references must equal the number of entries, over the
  // given snapshots, whose full_id names it.
  void expect_counts_match_entries(IndexClient& c, const std::vector<std::string>& snaps) {
    std::map<std::string, int32_t> holders;
    for (const std::string& snap : snaps) {
      for (const auto& e : drain(c.list_snap_meta(snap))) ++holders[e.full_id];
    }
    for (const auto& [id, me] : all_records(c)) {
      EXPECT_EQ(me.references, holders.count(id) ? holders[id] : 0) << id;
    }
  }

  bool table_file_exists(const std::string& snap) {
    struct stat st;
    return stat((server_.data_dir() + "/" + kAccount + "_" + snap + ".wt").c_str(), &st) == 0;
  }

  // A drop that had to give up on removing its table says so in the log.
  void expect_every_drop_completed() {
    EXPECT_EQ(server_.log_text().find("stays busy"), std::string::npos) << server_.log_text();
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
  for (int i = 0; i < 10; ++i) ASSERT_NE(listing->get_next(), nullptr);
  ASSERT_NE(children->get_next(), nullptr);

  ASSERT_TRUE(writer->snap_drop("snap.0001"));
  // Refilled at once, as a backup does: the old listings still end.
  ASSERT_TRUE(writer->snap_meta_insert("snap.0001", entry("z", id24("e"))));
  listing->get_next();  // the entry fetched before the drop
  EXPECT_EQ(listing->get_next(), nullptr);
  EXPECT_EQ(listing->get_next(), nullptr);
  children->get_next();
  EXPECT_EQ(children->get_next(), nullptr);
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
        for (int k = 0; k < 3 && it && it->has_next(); ++k) it->get_next();
      }
    });
  }
  for (int round = 0; round < 20; ++round) EXPECT_TRUE(dropper->snap_drop("snap.busy"));
  stop = true;
  for (auto& t : users) t.join();
  EXPECT_EQ(failures.load(), 0);
  expect_every_drop_completed();
}

// Connections keep cursors on what they used (a listing read ahead, entries
// written, records looked up); one of them idle with a listing open must not
// keep another connection's drop from removing the table.
TEST_F(ServerConcurrency, DropIsNotHeldOffByCursorsAnIdleConnectionKept) {
  auto holder = connect();
  auto dropper = connect();
  ASSERT_TRUE(holder->full_meta_insert(full_record(id24("h1"), "a/f")));
  ASSERT_TRUE(holder->update_file("snap.0002", entry("a/f", id24("h1"))));
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(holder->snap_meta_insert("snap.0002", dir_entry("a/d" + std::to_string(100 + i))));
  }
  auto listing = holder->list_snap_meta("snap.0002");
  ASSERT_NE(listing, nullptr);
  EXPECT_EQ(holder->snap_meta_get_next_batch(listing.get(), 20).size(), 20u);
  EXPECT_NE(holder->full_meta_find_by_path("a/f", 10, {1000, 5}), nullptr);
  ASSERT_TRUE(table_file_exists("snap.0002"));

  EXPECT_TRUE(dropper->snap_drop("snap.0002"));
  EXPECT_FALSE(table_file_exists("snap.0002"));
  EXPECT_EQ(references_of(*dropper, id24("h1")), 0);

  // The holder's listing ends; its connection uses the snapshot anew.
  EXPECT_EQ(holder->snap_meta_get_next_batch(listing.get(), 200).size(), 0u);
  ASSERT_TRUE(holder->update_file("snap.0002", entry("a/f", id24("h1"))));
  EXPECT_EQ(paths_of(drain(holder->list_snap_meta("snap.0002"))), std::vector<std::string>{"a/f"});
  EXPECT_EQ(references_of(*holder, id24("h1")), 1);
  // Its own drop after using the table removes it as well.
  EXPECT_TRUE(holder->snap_drop("snap.0002"));
  EXPECT_FALSE(table_file_exists("snap.0002"));
  expect_every_drop_completed();
}

// A drop sent in the middle of a pipeline that reads and writes the same
// snapshot: the connection's own cursors on it must not hold off its drop.
TEST_F(ServerConcurrency, DropInsideAPipelineOnTheSameSnapshotCompletes) {
  auto c = connect();
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(c->snap_meta_insert("snap.0003", dir_entry("p" + std::to_string(10 + i))));
  }
  auto listing = c->list_snap_meta("snap.0003");
  ASSERT_NE(listing, nullptr);
  auto get_next = [&] {
    return WireBytes().i32(KI_FN_SNAP_META_GET_NEXT).u64(listing->cursor).bytes();
  };
  auto put = [](const std::string& path) {
    std::string bytes = WireBytes().i32(KI_FN_SNAP_META_INSERT).str("snap.0003").bytes();
    SnapMetaEntry se = dir_entry(path);
    encode_snap_meta_entry(&bytes, &se);
    return bytes;
  };
  std::string all = get_next() + get_next() + put("p99") + get_next() +
                    WireBytes().i32(KI_FN_SNAP_DROP).str("snap.0003").bytes() + put("q1") +
                    get_next();
  ASSERT_EQ(zud::write_full(c->fd, all.data(), all.size()), static_cast<ssize_t>(all.size()));
  zud::FdSource in(c->fd);
  std::vector<std::string> replies;
  auto read_entry = [&] {
    std::unique_ptr<SnapMetaEntry> se;
    EXPECT_NE(decode_snap_meta_entry(in, &se), Decode::kFailed);
    replies.push_back(se ? se->path : "end");
  };
  auto read_byte = [&] {
    unsigned char byte = 0;
    EXPECT_EQ(in.read_exact(&byte, 1), 1);
    replies.push_back(std::to_string(byte));
  };
  read_entry();
  read_entry();
  read_byte();
  read_entry();
  read_byte();
  read_byte();
  read_entry();
  EXPECT_EQ(replies, (std::vector<std::string>{"p11", "p12", "1", "p13", "1", "1", "end"}));
  EXPECT_EQ(paths_of(drain(c->list_snap_meta("snap.0003"))), std::vector<std::string>{"q1"});
  expect_every_drop_completed();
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
  std::vector<std::unique_ptr<IndexClient>> clients;
  for (int i = 0; i < kConnections; ++i) clients.push_back(connect());
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < kConnections; ++i) {
    threads.emplace_back([&, i] {
      IndexClient& c = *clients[i];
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
