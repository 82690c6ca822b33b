#include <fcntl.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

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

// The checked forms tell an answer, empty or not, from a failed exchange;
// every failure is also kept as the connection's first failure.
TEST_F(ClientTest, CheckedFormsTellAnEmptyAnswerFromAFailedExchange) {
  struct Case {
    const char* what;
    std::string reply;
    bool ok;
    bool has_value;
  };
  const SnapMetaEntry a = Entry("a");
  const Case cases[] = {
      {"no result set", WireBytes().u64(0).bytes(), true, false},
      {"a listing", WireBytes().u64(4).raw(Bytes(&a)).bytes(), true, true},
      {"all-ones cursor", WireBytes().u64(~uint64_t{0}).bytes(), false, false},
      {"first entry cut short", WireBytes().u64(4).raw(Bytes(&a).substr(0, 30)).bytes(), false,
       false},
  };
  for (const Case& c : cases) {
    ScriptedPeer p;
    p.Reply("\x01");
    auto cl = index_client_init(p.release_client_fd(), "acct");
    ASSERT_NE(cl, nullptr);
    p.Reply(c.reply);
    p.EndReplies();
    Result<std::unique_ptr<SnapMetaIterator>> r = cl->try_snap_get_children("daily1", "");
    EXPECT_EQ(r.ok(), c.ok) << c.what;
    EXPECT_EQ(cl->sound(), c.ok) << c.what;
    if (r.ok()) {
      EXPECT_EQ(r.value() != nullptr, c.has_value) << c.what;
      if (r.value()) r.value()->cursor = 0, r.value()->client = nullptr;  // nothing to close
    } else {
      EXPECT_EQ(r.status().message(), kIndexConnectionFailed) << c.what;
    }
  }
  // Reply bytes: 0 is an answer, a broken stream is not.
  peer.Reply(std::string(1, '\0'));
  Result<uint8_t> refused = client->try_snap_drop("daily1");
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused.value(), 0);
  peer.EndReplies();
  EXPECT_FALSE(client->try_snap_drop("daily1").ok());
  EXPECT_EQ(client->failure.message(), kIndexConnectionFailed);
}

// A listing that breaks off ends with an error in status(), one that ends
// with the end marker with none; neither hands out anything more.
TEST_F(ClientTest, IteratorKeepsTheFailureThatEndedIt) {
  const SnapMetaEntry a = Entry("a"), b = Entry("b");
  for (bool cut : {false, true}) {
    ScriptedPeer p;
    p.Reply("\x01");
    auto cl = index_client_init(p.release_client_fd(), "acct");
    ASSERT_NE(cl, nullptr);
    std::string replies = WireBytes().u64(4).raw(Bytes(&a)).bytes();
    replies += cut ? Bytes(&b).substr(0, 50) : Bytes(&b) + kSnapEnd + kSnapEnd + "\x01";
    p.Reply(replies);
    if (cut) p.EndReplies();
    auto it = cl->snap_get_children("daily1", "");
    ASSERT_NE(it, nullptr);
    std::vector<std::string> paths;
    while (it->has_next()) paths.push_back(it->get_next()->path);
    const std::vector<std::string> expected =
        cut ? std::vector<std::string>{"a"} : std::vector<std::string>{"a", "b"};
    EXPECT_EQ(paths, expected);
    EXPECT_EQ(it->status().ok(), !cut);
    EXPECT_EQ(it->get_next(), nullptr);
  }
}

// A peer that stops answering: the exchange ends after the bounded wait with
// a message saying so, the connection is dropped, and later exchanges fail at
// once without touching a socket.
TEST(ClientTimeoutTest, AnUnansweredExchangeEndsAfterTheBoundedWaitAndDropsTheConnection) {
  signal(SIGPIPE, SIG_IGN);
  ReportCapture reports;
  setenv("ZUDURIVI_INDEX_TIMEOUT", "1", 1);
  ScriptedPeer peer;
  peer.Reply("\x01");
  auto client = index_client_init(peer.release_client_fd(), "acct");
  unsetenv("ZUDURIVI_INDEX_TIMEOUT");
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->timeout_seconds, 1);
  const int fd = client->fd;
  Result<std::unique_ptr<FullMetaIterator>> r = client->try_list_full_meta();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(),
            "The ZudUrivi index server did not answer within 1 seconds; the connection was "
            "dropped");
  EXPECT_EQ(client->fd, -1);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(reports.text(), "Protocol failure - expecting length of 8 got -1 at __list_full_meta");
  reports.clear();
  EXPECT_EQ(client->try_snap_drop("daily1").status().message(), r.status().message());
  EXPECT_EQ(reports.text(), "");
}

TEST(ClientTimeoutTest, TheWaitComesFromTheEnvironmentWhenItIsAWholePositiveNumber) {
  const struct {
    const char* value;
    int seconds;
  } cases[] = {{nullptr, 120}, {"7", 7}, {"0", 120}, {"-3", 120}, {"5s", 120}, {"", 120}};
  for (const auto& c : cases) {
    if (c.value) {
      setenv("ZUDURIVI_INDEX_TIMEOUT", c.value, 1);
    } else {
      unsetenv("ZUDURIVI_INDEX_TIMEOUT");
    }
    EXPECT_EQ(exchange_timeout_seconds(), c.seconds) << (c.value ? c.value : "unset");
  }
  unsetenv("ZUDURIVI_INDEX_TIMEOUT");
}

// In a forked child the parent's connection is refused before any byte is
// written, and the child's release of an iterator sends no cursor_close on
// it: the parent's stream stays exactly as the parent left it.
TEST_F(ClientTest, AChildProcessNeverTalksOnItsParentsConnection) {
  const SnapMetaEntry a = Entry("a");
  peer.Reply(WireBytes().u64(4).raw(Bytes(&a)).bytes());
  auto it = client->snap_get_children("daily1", "");
  ASSERT_NE(it, nullptr);
  peer.Received();
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int bad = 0;
    if (client->usable().ok()) bad |= 1;
    if (client->try_snap_drop("daily1").ok()) bad |= 2;
    it.reset();  // no cursor_close from here
    _exit(bad);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(peer.Received(), "");
  // The parent goes on as before.
  EXPECT_TRUE(client->usable().ok());
  peer.Reply("\x01");
  it.reset();
  EXPECT_EQ(peer.Received(), WireBytes().i32(25).u64(4).bytes());
}

}  // namespace
