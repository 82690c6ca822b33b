// Result-set cursors: their handles, their end, rewinding and closing.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "client/protocol.h"
#include "support/index_helpers.h"
#include "support/server_fixture.h"
#include "support/wire_bytes.h"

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

// One request on the raw socket, its cursor answer read back.
uint64_t raw_cursor_reply(int fd, const std::string& request) {
  if (zud::write_full(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    return 0;
  }
  uint64_t cursor = 0;
  return zud::read_full(fd, &cursor, sizeof(cursor)) == sizeof(cursor) ? cursor : 0;
}

// A connection holding as many result sets as the server keeps open for it:
// what each listing answers then, and that closing one makes room again.
TEST_F(ServerCursors, AtTheCursorLimitAChildrenListingFailsInsteadOfListingNothing) {
  constexpr size_t kLimit = 8192;
  const int fd = client_->fd;
  WireBytes many;
  for (size_t i = 0; i < kLimit; ++i) many.i32(KI_FN_LIST_SNAPS_META);
  ASSERT_EQ(zud::write_full(fd, many.bytes().data(), many.size()),
            static_cast<ssize_t>(many.size()));
  std::vector<uint64_t> handles(kLimit);
  ASSERT_EQ(zud::read_full(fd, handles.data(), kLimit * sizeof(uint64_t)),
            static_cast<ssize_t>(kLimit * sizeof(uint64_t)));
  for (uint64_t h : handles) ASSERT_TRUE(h != 0 && h != KI_CURSOR_ALL_ONES) << h;

  auto children = [](const std::string& snap, const std::string& dir) {
    return WireBytes().i32(KI_FN_SNAP_GET_CHILDREN).str(snap).str(dir).bytes();
  };
  struct Case {
    const char* what;
    std::string request;
    uint64_t answer;
  };
  const Case cases[] = {
      // No room: a failure, whether the directory has entries or none.
      {"children of the top level", children(kSnap, std::string(1, '\0')), KI_CURSOR_ALL_ONES},
      {"children of a missing directory", children(kSnap, "no/such/dir"), KI_CURSOR_ALL_ONES},
      {"children in a missing snapshot", children("snap.none", "x"), KI_CURSOR_ALL_ONES},
      // A refused name is refused as at any other time.
      {"children in a refused snapshot name", children("bad/name", "x"), 0},
      // The other listings answer 0, which their clients take for "nothing opened".
      {"list_snap_meta", WireBytes().i32(KI_FN_LIST_SNAP_META).str(kSnap).bytes(), 0},
      {"list_full_meta", WireBytes().i32(KI_FN_LIST_FULL_META).bytes(), 0},
      {"full_meta_get_deleted", WireBytes().i32(KI_FN_FULL_META_GET_DELETED).bytes(), 0},
      {"list_snaps_meta", WireBytes().i32(KI_FN_LIST_SNAPS_META).bytes(), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(raw_cursor_reply(fd, c.request), c.answer) << c.what;
  // The client reads the answer as a failed listing, not as an empty one.
  std::unique_ptr<SnapMetaIterator> it;
  EXPECT_EQ(process_protocol->snap_get_children(fd, {kSnap, ""}, &it), KI_FAILURE_MARKER);
  EXPECT_EQ(it, nullptr);

  // One closed: the next children listing is opened and lists the directory.
  ASSERT_EQ(process_protocol->cursor_close(fd, handles[100]), 1);
  auto listed = client_->snap_get_children(kSnap, "");
  ASSERT_NE(listed, nullptr);
  EXPECT_NE(listed->cursor, KI_CURSOR_ALL_ONES);
  EXPECT_EQ(paths_of(drain(std::move(listed))), (std::vector<std::string>{"a", "b", "c"}));
}

}  // namespace
