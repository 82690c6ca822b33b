// Result-set cursors: their handles, their end, rewinding and closing.
#include <gtest/gtest.h>

#include <set>

#include "client/protocol.h"
#include "support/index_helpers.h"
#include "support/server_fixture.h"

using namespace zud;

using namespace index_helpers;

namespace {

const std::string kAccount = "acct-cursor-0000000000000000000000000000000001";
const std::string kSnap = "snap.0001";

class ServerCursors : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.running()) << server_.log_text();
    client_ = server_.connect(kAccount);
    ASSERT_NE(client_, nullptr);
    for (const char* p : {"a", "b", "c"}) {
      ASSERT_TRUE(client_->snap_meta_insert(kSnap, entry(p, id24(p))));
    }
    ASSERT_TRUE(client_->full_meta_insert(full_record(id24("r1"), "r1")));
    ASSERT_TRUE(client_->snaps_meta_insert(list_record(kSnap, id24("h"))));
  }

  // The raw get-next answer on this connection: the entry's path, or "" for
  // the end marker.
  std::string raw_next(uint64_t cursor) {
    std::unique_ptr<SnapMetaEntry> se;
    EXPECT_EQ(process_protocol->snap_meta_get_next(client_->fd, cursor, &se), 0);
    return se ? se->path : "";
  }

  TestServer server_;
  std::unique_ptr<IndexClient> client_;
};

TEST_F(ServerCursors, HandlesAreNonzeroDistinctAndNeverAllOnes) {
  IndexClient& c = *client_;
  auto l1 = c.list_snap_meta(kSnap);
  auto l2 = c.snap_get_children(kSnap, "");
  auto l3 = c.snap_get_children(kSnap, "no/such/dir");
  auto l4 = c.list_snap_meta("snap.none");
  auto l5 = c.list_full_meta();
  auto l6 = c.full_meta_get_deleted();
  auto l7 = c.list_snaps_meta();
  std::set<uint64_t> handles;
  for (uint64_t h :
       {l1->cursor, l2->cursor, l3->cursor, l4->cursor, l5->cursor, l6->cursor, l7->cursor}) {
    EXPECT_NE(h, 0u);
    EXPECT_NE(h, KI_CURSOR_ALL_ONES);
    handles.insert(h);
  }
  EXPECT_EQ(handles.size(), 7u);
  EXPECT_FALSE(l3->has_next());
  EXPECT_FALSE(l4->has_next());
}

TEST_F(ServerCursors, PastTheEndEveryGetNextAnswersTheEndMarker) {
  auto it = client_->list_snap_meta(kSnap);
  EXPECT_EQ(paths_of(drain(client_->list_snap_meta(kSnap))),
            (std::vector<std::string>{"a", "b", "c"}));
  while (it->has_next()) it->get_next();
  // A later entry sorting after the last one does not revive an ended set.
  ASSERT_TRUE(client_->snap_meta_insert(kSnap, entry("d", id24("d"))));
  EXPECT_EQ(raw_next(it->cursor), "");
  EXPECT_EQ(raw_next(it->cursor), "");

  auto records = client_->list_full_meta();
  ASSERT_TRUE(records->has_next());
  records->get_next();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(records->get_next(), nullptr);
  auto list = client_->list_snaps_meta();
  list->get_next();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(list->get_next(), nullptr);
}

TEST_F(ServerCursors, ResetRewindsToTheFirstEntry) {
  auto it = client_->snap_get_children(kSnap, "");
  ASSERT_TRUE(it->has_next());
  EXPECT_EQ(it->get_next()->path, "a");
  EXPECT_TRUE(client_->snap_meta_reset(it.get()));
  EXPECT_EQ(paths_of(drain(std::move(it))), (std::vector<std::string>{"a", "b", "c"}));

  auto ended = client_->list_snap_meta(kSnap);
  while (ended->has_next()) ended->get_next();
  EXPECT_TRUE(client_->snap_meta_reset(ended.get()));
  EXPECT_EQ(ended->get_next()->path, "a");

  auto empty = client_->snap_get_children(kSnap, "none");
  EXPECT_TRUE(client_->snap_meta_reset(empty.get()));
  EXPECT_FALSE(empty->has_next());
}

TEST_F(ServerCursors, ClosedOrForeignHandlesAreUnknown) {
  auto it = client_->list_snap_meta(kSnap);
  uint64_t handle = it->cursor;
  EXPECT_EQ(process_protocol->cursor_close(client_->fd, handle), 1);
  EXPECT_EQ(process_protocol->cursor_close(client_->fd, handle), 0);
  EXPECT_EQ(raw_next(handle), "");
  SnapMetaIterator unknown;
  unknown.cursor = handle;
  EXPECT_EQ(process_protocol->snap_meta_reset(client_->fd, &unknown), 0);
  it->cursor = 0;  // already closed

  // Another connection's handles mean nothing here, even on the same account.
  auto other = server_.connect(kAccount);
  auto theirs = other->list_snap_meta(kSnap);
  ASSERT_TRUE(theirs->has_next());
  EXPECT_EQ(raw_next(theirs->cursor), "");
  EXPECT_EQ(other->snap_meta_get_next(theirs.get())->path, "b");

  // A get-next of another kind on a handle answers that kind's end marker.
  std::unique_ptr<FullMetaEntry> me;
  auto entries = client_->list_snap_meta(kSnap);
  EXPECT_EQ(process_protocol->full_meta_get_next(client_->fd, entries->cursor, &me), 0);
  EXPECT_EQ(me, nullptr);
  EXPECT_EQ(client_->snap_meta_get_next(entries.get())->path, "b");
}

}  // namespace
