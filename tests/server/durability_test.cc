// What the server acknowledged is there after it was killed or stopped.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <time.h>

#include <thread>

#include "support/index_helpers.h"
#include "support/report_capture.h"
#include "support/server_fixture.h"

using namespace zud;

using namespace index_helpers;

namespace {

const std::string kAccount = "acct-durable-00000000000000000000000000000001";

class ServerDurability : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.running()) << server_.log_text(); }

  TestServer server_;
};

// Fills an account, checks it the same way before and after a restart.
struct Workload {
  static constexpr int kFiles = 400;

  static void write(IndexClient& c) {
    ASSERT_TRUE(c.snaps_meta_insert(list_record("snap.0001", id24("h1"))));
    ASSERT_TRUE(c.snap_meta_insert("snap.0001", dir_entry("d")));
    for (int i = 0; i < kFiles; ++i) {
      std::string id = numbered_id("f", i);
      ASSERT_TRUE(c.full_meta_insert(full_record(id, "d/" + std::to_string(i))));
      ASSERT_TRUE(c.update_file("snap.0001", entry("d/" + std::to_string(i), id)));
      if (i % 2 == 0) {
        ASSERT_TRUE(c.update_file("snap.0002", entry("x" + std::to_string(i), id)));
      }
    }
    ASSERT_TRUE(c.snap_drop("snap.0002"));
    ASSERT_TRUE(c.full_meta_change_state(numbered_id("f", 0), KI_STATE_DELETED));
  }

  static void check(IndexClient& c) {
    auto found = c.snaps_meta_find("snap.0001");
    ASSERT_NE(found, nullptr);
    EXPECT_STREQ(found->hash, id24("h1").c_str());
    EXPECT_EQ(children(c, "snap.0001", "d").size(), static_cast<size_t>(kFiles));
    EXPECT_TRUE(drain(c.list_snap_meta("snap.0002")).empty());
    auto records = all_records(c);
    ASSERT_EQ(records.size(), static_cast<size_t>(kFiles));
    for (const auto& [id, me] : records) EXPECT_EQ(me.references, 1) << id;
    EXPECT_EQ(records[numbered_id("f", 0)].state, KI_STATE_DELETED);
    EXPECT_EQ(records[numbered_id("f", 1)].state, KI_STATE_STORED);
  }
};

TEST_F(ServerDurability, AcknowledgedChangesSurviveKill9) {
  {
    auto c = server_.connect(kAccount);
    ASSERT_NE(c, nullptr);
    Workload::write(*c);
    server_.kill9();
  }
  ASSERT_TRUE(server_.start()) << server_.log_text();
  auto c = server_.connect(kAccount);
  ASSERT_NE(c, nullptr);
  Workload::check(*c);
}

TEST_F(ServerDurability, SigtermStopsCleanlyAndKeepsEverything) {
  {
    auto c = server_.connect(kAccount);
    Workload::write(*c);
    // A connection still open when the signal comes does not hold it up.
    int status = server_.stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_NE(server_.log_text().find("stopped"), std::string::npos);
  ASSERT_TRUE(server_.start()) << server_.log_text();
  auto c = server_.connect(kAccount);
  Workload::check(*c);
}

// A crash in the middle of a drop leaves either the whole snapshot or none of
// it, with counts to match: start-up completes a drop that had begun.
TEST_F(ServerDurability, KillDuringADropLeavesTheSnapshotWholeOrGone) {
  constexpr int kEntries = 6000;
  auto c = server_.connect(kAccount);
  ASSERT_TRUE(c->full_meta_insert(full_record(id24("shared"), "shared")));
  for (int i = 0; i < kEntries; ++i) {
    ASSERT_TRUE(c->update_file("snap.big", entry("e" + std::to_string(i), id24("shared"))));
  }
  ReportCapture reports;  // the dropper's reply never comes
  std::thread dropper([&] { c->snap_drop("snap.big"); });
  struct timespec pause = {0, 20 * 1000000L};
  nanosleep(&pause, nullptr);
  server_.kill9();
  dropper.join();
  c.reset();

  ASSERT_TRUE(server_.start()) << server_.log_text();
  c = server_.connect(kAccount);
  size_t left = drain(c->list_snap_meta("snap.big")).size();
  EXPECT_TRUE(left == 0 || left == static_cast<size_t>(kEntries)) << left;
  EXPECT_EQ(references_of(*c, id24("shared")), static_cast<int32_t>(left));
}

}  // namespace
