// Result-set cursors: their handles, their end, rewinding and closing.
#include <gtest/gtest.h>

#include <set>

#include "index_helpers.h"
#include "client/protocol.h"
#include "support/server_fixture.h"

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
    std::unique_ptr<KI_SnapMetaEntry> se;
    EXPECT_EQ(__PROTOCOL__->snap_meta_get_next(client_->__fd, cursor, &se), 0);
    return se ? se->path : "";
  }

  TestServer server_;
  std::unique_ptr<KI_Client> client_;
};

TEST_F(ServerCursors, HandlesAreNonzeroDistinctAndNeverAllOnes) {
  KI_Client& c = *client_;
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
  EXPECT_FALSE(l3->hasNext());
  EXPECT_FALSE(l4->hasNext());
}

TEST_F(ServerCursors, PastTheEndEveryGetNextAnswersTheEndMarker) {
  auto it = client_->list_snap_meta(kSnap);
  EXPECT_EQ(paths_of(drain(client_->list_snap_meta(kSnap))),
            (std::vector<std::string>{"a", "b", "c"}));
  while (it->hasNext()) it->getNext();
  // A later entry sorting after the last one does not revive an ended set.
  ASSERT_TRUE(client_->snap_meta_insert(kSnap, entry("d", id24("d"))));
  EXPECT_EQ(raw_next(it->cursor), "");
  EXPECT_EQ(raw_next(it->cursor), "");

  auto records = client_->list_full_meta();
  ASSERT_TRUE(records->hasNext());
  records->getNext();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(records->getNext(), nullptr);
  auto list = client_->list_snaps_meta();
  list->getNext();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(list->getNext(), nullptr);
}

TEST_F(ServerCursors, ResetRewindsToTheFirstEntry) {
  auto it = client_->snap_get_children(kSnap, "");
  ASSERT_TRUE(it->hasNext());
  EXPECT_EQ(it->getNext()->path, "a");
  EXPECT_TRUE(client_->snap_meta_reset(it.get()));
  EXPECT_EQ(paths_of(drain(std::move(it))), (std::vector<std::string>{"a", "b", "c"}));

  auto ended = client_->list_snap_meta(kSnap);
  while (ended->hasNext()) ended->getNext();
  EXPECT_TRUE(client_->snap_meta_reset(ended.get()));
  EXPECT_EQ(ended->getNext()->path, "a");

  auto empty = client_->snap_get_children(kSnap, "none");
  EXPECT_TRUE(client_->snap_meta_reset(empty.get()));
  EXPECT_FALSE(empty->hasNext());
}

TEST_F(ServerCursors, ClosedOrForeignHandlesAreUnknown) {
  auto it = client_->list_snap_meta(kSnap);
  uint64_t handle = it->cursor;
  EXPECT_EQ(__PROTOCOL__->cursor_close(client_->__fd, handle), 1);
  EXPECT_EQ(__PROTOCOL__->cursor_close(client_->__fd, handle), 0);
  EXPECT_EQ(raw_next(handle), "");
  KI_SnapMetaIterator unknown;
  unknown.cursor = handle;
  EXPECT_EQ(__PROTOCOL__->snap_meta_reset(client_->__fd, &unknown), KI_FAILURE_MARKER);
  it->cursor = 0;  // already closed

  // Another connection's handles mean nothing here, even on the same account.
  auto other = server_.connect(kAccount);
  auto theirs = other->list_snap_meta(kSnap);
  ASSERT_TRUE(theirs->hasNext());
  EXPECT_EQ(raw_next(theirs->cursor), "");
  EXPECT_EQ(other->snap_meta_get_next(theirs.get())->path, "b");

  // A get-next of another kind on a handle answers that kind's end marker.
  std::unique_ptr<KI_FullMetaEntry> me;
  auto entries = client_->list_snap_meta(kSnap);
  EXPECT_EQ(__PROTOCOL__->full_meta_get_next(client_->__fd, entries->cursor, &me), 0);
  EXPECT_EQ(me, nullptr);
  EXPECT_EQ(client_->snap_meta_get_next(entries.get())->path, "b");
}

}  // namespace
