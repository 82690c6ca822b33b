#include <fcntl.h>
#include <gtest/gtest.h>

#include <csignal>

#include "client/index_client.h"
#include "support/report_capture.h"
#include "support/scripted_peer.h"
#include "support/wire_bytes.h"

using namespace zud;

namespace {

SnapMetaEntry Entry(const std::string& path) {
  SnapMetaEntry se;
  copy_text(se.full_id, "0123456789abcdef01234567");
  se.path = path;
  return se;
}

std::string Bytes(const SnapMetaEntry* se) {
  std::string out;
  encode_snap_meta_entry(&out, se);
  return out;
}

const std::string kSnapEnd(112, '\0');
const std::string kHandshake = WireBytes().i32(14).str("acct").bytes();

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    peer.Reply("\x01");
    client = index_client_init(peer.release_client_fd(), "acct");
    ASSERT_NE(client, nullptr);
    ASSERT_EQ(peer.Received(), kHandshake);
  }
  ScriptedPeer peer;
  ReportCapture reports;
  std::unique_ptr<IndexClient> client;
};

TEST(ClientInitTest, AnyReplyByteGivesAClientAndABrokenHandshakeNone) {
  {
    ScriptedPeer peer;
    peer.Reply(std::string(1, '\0'));
    auto client = index_client_init(peer.release_client_fd(), "acct");
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->proto, process_protocol);
    EXPECT_EQ(peer.Received(), kHandshake);
  }
  {
    ReportCapture reports;
    ScriptedPeer peer;
    peer.EndReplies();
    EXPECT_EQ(index_client_init(peer.client_fd(), "acct"), nullptr);
    EXPECT_NE(fcntl(peer.client_fd(), F_GETFD), -1);  // left open for the caller
    EXPECT_EQ(reports.text(), "Protocol failure - expecting length of 1 got 0 at __set_id");
  }
}

TEST_F(ClientTest, DestroyingTheClientClosesItsSocket) {
  int fd = client->fd;
  client.reset();
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

TEST_F(ClientTest, EmptySetStillSendsAGetNextAndDestroyClosesTheCursor) {
  peer.Reply(WireBytes().u64(9).raw(kSnapEnd).raw(kSnapEnd).raw("\x01"));
  auto it = client->list_snap_meta("daily1");
  ASSERT_NE(it, nullptr);
  EXPECT_EQ(it->client, client.get());
  EXPECT_FALSE(it->has_next());
  EXPECT_EQ(it->get_next(), nullptr);
  destroy_snap_meta_iterator(it.release());
  EXPECT_EQ(peer.Received(), WireBytes()
                                 .i32(16)
                                 .str("daily1")  // listing
                                 .i32(17)
                                 .u64(9)  // its first get-next
                                 .i32(17)
                                 .u64(9)  // getNext on the empty set
                                 .i32(25)
                                 .u64(9)  // cursor_close
                                 .bytes());
  EXPECT_EQ(reports.text(), "");
}

TEST_F(ClientTest, IteratorHandsOutRecordsInOrderOneFetchAhead) {
  const SnapMetaEntry a = Entry("a"), b = Entry("b");
  peer.Reply(WireBytes().u64(4).raw(Bytes(&a)).raw(Bytes(&b)).raw(kSnapEnd).raw("\x01"));
  std::vector<std::string> paths;
  {
    auto it = client->snap_get_children("daily1", "");
    ASSERT_NE(it, nullptr);
    while (it->has_next()) paths.push_back(it->get_next()->path);
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(peer.Received(), WireBytes()
                                 .i32(36)
                                 .str("daily1")
                                 .u64(1)
                                 .byte(0)
                                 .i32(17)
                                 .u64(4)
                                 .i32(17)
                                 .u64(4)
                                 .i32(17)
                                 .u64(4)
                                 .i32(25)
                                 .u64(4)
                                 .bytes());
}

TEST_F(ClientTest, FailuresBecomeNullOrFalse) {
  // All-ones cursor from snap_get_children.
  peer.Reply(WireBytes().u64(~uint64_t{0}));
  EXPECT_EQ(client->snap_get_children("daily1", "x"), nullptr);
  // Cursor 0: null, and releasing null sends nothing.
  peer.Reply(WireBytes().u64(0));
  auto none = client->list_full_meta();
  EXPECT_EQ(none, nullptr);
  destroy_full_meta_iterator(none.release());
  peer.Received();
  // Refused rewind.
  SnapMetaIterator it;
  it.cursor = 3;
  peer.Reply(std::string(1, '\0'));
  EXPECT_EQ(client->snap_meta_reset(&it), 0);
  peer.Reply("\x01" + kSnapEnd);
  EXPECT_EQ(client->snap_meta_reset(&it), 1);
  peer.Received();
  // Result bytes pass through; a broken stream gives false.
  peer.Reply("\x07");
  EXPECT_EQ(client->full_meta_remove("id"), 7);
  peer.EndReplies();
  EXPECT_EQ(client->snap_drop("daily1"), 0);
  EXPECT_EQ(client->snaps_meta_find("daily1"), nullptr);
  EXPECT_EQ(reports.reports().size(), 3u);  // snap_drop; record and byte of the find
}

}  // namespace
