/*
 * Checks the client half of the wire protocol, byte for byte, against a scripted peer at the other
 * end of a descriptor. A test queues the reply, calls an operation from the Protocol table, then
 * compares the result, the request the peer received, the bytes left unread and the text of
 * reported failures. The reply is queued first because the call reads its answer on the same
 * thread; where timing matters, a second thread plays the server. Expected requests use literal
 * operation numbers, while records come from the library's own encoders.
 */
#include "client/protocol.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <thread>

#include "client/index_client.h"
#include "support/report_capture.h"
#include "support/scripted_peer.h"
#include "support/wire_bytes.h"

using namespace zud;

namespace {

const char kId[] = "0123456789abcdef01234567";
const std::string kSentinel = "\x5a";  // left after every reply: proves nothing was read ahead

// Only the path varies, so a test that swaps one entry for another can tell them apart by path
// alone.
SnapMetaEntry Entry(const std::string& path) {
  SnapMetaEntry se;
  copy_text(se.full_id, kId);
  se.path = path;
  se.size = 10;
  se.mtime = {1700000000, 1};
  // Octal file type and mode together: 0100000 marks a regular file and 0600 gives its owner read
  // and write.
  se.perms = 0100600;
  se.user = "u";
  se.group = "g";
  return se;
}

FullMetaEntry Full(const std::string& path) {
  FullMetaEntry me;
  me.state = KI_STATE_STORED;
  me.size = 10;
  me.path = path;
  me.mtime = {1700000000, 1};
  copy_text(me._id, kId);
  copy_text(me.hash, KI_FULL_META_HASH);
  return me;
}

SnapsMetaEntry List(const std::string& name) {
  SnapsMetaEntry se;
  se.snap_name = name;
  copy_text(se.hash, "abcdefabcdefabcdefabcdef");
  return se;
}

// The Bytes overloads use the same encoders as the library, so comparisons built on them show
// where a record sits in a message and that it is whole, not that its inner layout is right.
std::string Bytes(const SnapMetaEntry* se) {
  std::string out;
  encode_snap_meta_entry(&out, se);
  return out;
}
std::string Bytes(const FullMetaEntry* me) {
  std::string out;
  encode_full_meta_entry(&out, me);
  return out;
}
std::string Bytes(const SnapsMetaEntry* se) {
  std::string out;
  encode_snaps_meta_entry(&out, se);
  return out;
}

// An all-zero record of the fixed size stands for "no record" in replies. The count constructor is
// needed because a literal of zero bytes would convert to an empty string.
const std::string kSnapEnd(112, '\0');
const std::string kFullEnd(88, '\0');
const std::string kListEnd(40, '\0');

class ProtocolTest : public ::testing::Test {
 protected:
  // Writing to a peer that has gone raises SIGPIPE, which by default kills the process. Ignored,
  // the write returns an error instead, and the tests of failed writes can see the failure marker.
  void SetUp() override { signal(SIGPIPE, SIG_IGN); }
  const Protocol& proto = *process_protocol;
  // Built anew for each test along with the fixture, so unread bytes and a closed connection do
  // not carry over to the next test.
  ScriptedPeer peer;
  ReportCapture reports;
};

// Requests answered by one result byte: framing and the byte's value.
TEST_F(ProtocolTest, ResultByteRequestsAreFramedExactly) {
  const SnapMetaEntry se = Entry("d/f");
  const FullMetaEntry me = Full("d/f");
  const SnapsMetaEntry list = List("daily1");
  struct Case {
    const char* what;
    std::function<intptr_t(int)> call;
    std::string request;
  };
  // A request is a 32-bit operation number followed by its arguments in order. An empty string
  // still takes up space: set_id with "" sends 14, then the 64-bit length 1, then one zero byte.
  const Case cases[] = {
      {"set_id", [&](int fd) { return proto.set_id(fd, "acct"); }, WireBytes().i32(14).str("acct")},
      {"set_id empty", [&](int fd) { return proto.set_id(fd, ""); },
       WireBytes().i32(14).u64(1).byte(0)},
      {"snap_drop", [&](int fd) { return proto.snap_drop(fd, "daily1"); },
       WireBytes().i32(21).str("daily1")},
      {"snap_meta_insert",
       [&](int fd) {
         return proto.snap_meta_insert(fd, {"daily1", &se});
       },
       WireBytes().i32(23).str("daily1").raw(Bytes(&se))},
      {"insert_file",
       [&](int fd) {
         return proto.insert_file(fd, {"daily1", &se});
       },
       WireBytes().i32(37).str("daily1").raw(Bytes(&se))},
      {"update_file",
       [&](int fd) {
         return proto.update_file(fd, {"daily1", &se});
       },
       WireBytes().i32(38).str("daily1").raw(Bytes(&se))},
      {"cursor_close", [&](int fd) { return proto.cursor_close(fd, 0x1122334455667788); },
       WireBytes().i32(25).u64(0x1122334455667788)},
      {"full_meta_insert", [&](int fd) { return proto.full_meta_insert(fd, me); },
       WireBytes().i32(30).raw(Bytes(&me))},
      {"full_meta_inc",
       [&](int fd) {
         // The change in the count is signed: -3 has to reach the peer as a negative 32-bit value.
         return proto.full_meta_inc(fd, {kId, -3});
       },
       WireBytes().i32(31).str(kId).i32(-3)},
      {"full_meta_remove", [&](int fd) { return proto.full_meta_remove(fd, kId); },
       WireBytes().i32(32).str(kId)},
      {"full_meta_change_state",
       [&](int fd) {
         // The state is expected as the literal 4, so renumbering the constant fails here instead
         // of silently changing what is sent.
         return proto.full_meta_change_state(fd, {kId, KI_STATE_DELETED});
       },
       WireBytes().i32(33).str(kId).i32(4)},
      {"snaps_meta_insert", [&](int fd) { return proto.snaps_meta_insert(fd, list); },
       WireBytes().i32(39).raw(Bytes(&list))},
      {"snaps_meta_remove", [&](int fd) { return proto.snaps_meta_remove(fd, "daily1"); },
       WireBytes().i32(40).str("daily1")},
  };
  for (const Case& c : cases) {
    // 0 shows that a zero answer is passed on and not taken for a failed exchange. 200 lies above
    // 127, so a byte read as a signed char would come back as -56.
    for (uint8_t byte : {uint8_t{0}, uint8_t{1}, uint8_t{200}}) {
      peer.Reply(std::string(1, static_cast<char>(byte)) + kSentinel);
      EXPECT_EQ(c.call(peer.client_fd()), byte) << c.what;
      // One peer serves all the passes, so the exact comparisons here also depend on Received and
      // UnreadByClient draining what they return; a leftover sentinel would become the next
      // reply's first byte.
      EXPECT_EQ(peer.Received(), c.request) << c.what;
      EXPECT_EQ(peer.UnreadByClient(), kSentinel) << c.what;
    }
  }
  EXPECT_EQ(reports.text(), "");
}

// Listings: cursor 0 opens nothing; otherwise the first get-next runs at once.
TEST_F(ProtocolTest, ListingsOpenWithTheirFirstGetNext) {
  const SnapMetaEntry se = Entry("d/f");
  const FullMetaEntry me = Full("d/f");
  const SnapsMetaEntry list = List("daily1");
  struct Case {
    const char* what;
    // Runs the listing; returns its result, whether an iterator came back, its
    // cursor and whether it holds a record.
    std::function<intptr_t(int, bool*, uint64_t*, bool*)> call;
    std::string request;
    // The operation number expected in the follow-up request: 19 for full metadata, 17 for
    // snapshot entries, 49 for snapshot lists.
    int32_t get_next_fn;
    std::string first_record;  // reply to the get-next, result byte included
  };
  const Protocol* table = &proto;
  // Takes a pointer to member so that two operations with the same signature share one body. The
  // inner lambda captures by value because it runs after this call has returned.
  auto full_list = [table](auto member) {
    return [table, member](int fd, bool* made, uint64_t* cursor, bool* holds) {
      std::unique_ptr<FullMetaIterator> it;
      intptr_t r = (table->*member)(fd, &it);
      *made = it != nullptr;
      // The comma keeps both assignments under the if, so without an iterator the caller's cursor
      // and holds stay as they were.
      if (it) *cursor = it->cursor, *holds = it->has_next();
      return r;
    };
  };
  const Case cases[] = {
      {"list_full_meta", full_list(&Protocol::list_full_meta), WireBytes().i32(15), 19, Bytes(&me)},
      {"full_meta_get_deleted", full_list(&Protocol::full_meta_get_deleted), WireBytes().i32(27),
       19, Bytes(&me)},
      {"list_snap_meta",
       [&](int fd, bool* made, uint64_t* cursor, bool* holds) {
         std::unique_ptr<SnapMetaIterator> it;
         intptr_t r = proto.list_snap_meta(fd, "daily1", &it);
         *made = it != nullptr;
         if (it) *cursor = it->cursor, *holds = it->has_next();
         return r;
       },
       WireBytes().i32(16).str("daily1"), 17, Bytes(&se)},
      {"snap_get_children",
       [&](int fd, bool* made, uint64_t* cursor, bool* holds) {
         std::unique_ptr<SnapMetaIterator> it;
         intptr_t r = proto.snap_get_children(fd, {"daily1", ""}, &it);
         *made = it != nullptr;
         if (it) *cursor = it->cursor, *holds = it->has_next();
         return r;
       },
       WireBytes().i32(36).str("daily1").u64(1).byte(0), 17, Bytes(&se)},
      {"list_snaps_meta",
       [&](int fd, bool* made, uint64_t* cursor, bool* holds) {
         std::unique_ptr<SnapsMetaIterator> it;
         intptr_t r = proto.list_snaps_meta(fd, &it);
         *made = it != nullptr;
         if (it) *cursor = it->cursor, *holds = it->has_next();
         return r;
       },
       WireBytes().i32(41), 49, Bytes(&list) + "\x01"},
  };
  for (const Case& c : cases) {
    // made starts true and holds false, the opposite of what the checks below first expect of
    // them, so a call that left them untouched would fail.
    bool made = true, holds = false;
    uint64_t cursor = 0;
    // Cursor 0: null and no further exchange.
    peer.Reply(WireBytes().u64(0).raw(kSentinel));
    // The result is 0 here and also when a set was opened, so a caller has to look at the iterator
    // to tell the two apart.
    EXPECT_EQ(c.call(peer.client_fd(), &made, &cursor, &holds), 0) << c.what;
    EXPECT_FALSE(made) << c.what;
    EXPECT_EQ(peer.Received(), c.request) << c.what;
    EXPECT_EQ(peer.UnreadByClient(), kSentinel) << c.what;

    // A set with a first record.
    peer.Reply(WireBytes().u64(77).raw(c.first_record).raw(kSentinel));
    EXPECT_EQ(c.call(peer.client_fd(), &made, &cursor, &holds), 0) << c.what;
    EXPECT_TRUE(made && holds) << c.what;
    EXPECT_EQ(cursor, 77u) << c.what;
    // The get-next is already on the wire when the listing call returns, and it carries the cursor
    // 77 taken from the reply just read.
    EXPECT_EQ(peer.Received(), c.request + WireBytes().i32(c.get_next_fn).u64(77).bytes())
        << c.what;
    EXPECT_EQ(peer.UnreadByClient(), kSentinel) << c.what;
  }
  EXPECT_EQ(reports.text(), "");
}

// Unlike cursor 0, cursor 9 yields an iterator even though its first get-next meets the end
// marker. The cursor stays in the iterator.
TEST_F(ProtocolTest, EmptySetGivesAnIteratorHoldingNothing) {
  peer.Reply(WireBytes().u64(9).raw(kSnapEnd).raw(kSentinel));
  std::unique_ptr<SnapMetaIterator> it;
  EXPECT_EQ(proto.list_snap_meta(peer.client_fd(), "s", &it), 0);
  ASSERT_NE(it, nullptr);
  EXPECT_FALSE(it->has_next());
  EXPECT_EQ(it->cursor, 9u);
  EXPECT_EQ(peer.UnreadByClient(), kSentinel);
}

TEST_F(ProtocolTest, AllOnesCursorFailsOnlyForSnapGetChildren) {
  std::unique_ptr<SnapMetaIterator> it;
  peer.Reply(WireBytes().u64(~uint64_t{0}).raw(kSentinel));
  EXPECT_EQ(proto.snap_get_children(peer.client_fd(), {"daily1", "a/b"}, &it), KI_FAILURE_MARKER);
  EXPECT_EQ(it, nullptr);
  // No get-next follows the opening request: the value is recognised as a failure before it can be
  // used as a cursor. Nothing is reported either, since the exchange itself was complete.
  EXPECT_EQ(peer.Received(), WireBytes().i32(36).str("daily1").str("a/b").bytes());
  EXPECT_EQ(peer.UnreadByClient(), kSentinel);

  // list_snap_meta takes the same value as an ordinary cursor.
  peer.Reply(WireBytes().u64(~uint64_t{0}).raw(kSnapEnd));
  EXPECT_EQ(proto.list_snap_meta(peer.client_fd(), "daily1", &it), 0);
  ASSERT_NE(it, nullptr);
  EXPECT_EQ(it->cursor, ~uint64_t{0});
  EXPECT_EQ(peer.Received(), WireBytes().i32(16).str("daily1").i32(17).u64(~uint64_t{0}).bytes());
  EXPECT_EQ(reports.text(), "");
}

TEST_F(ProtocolTest, FindByPathFramesPathSizeAndTime) {
  const FullMetaEntry me = Full("d/f");
  // The size 1234 and the time differ from the 10 and {1700000000, 1} in the reply's record, and
  // the record still counts as found: the client hands on what the server picked without comparing
  // it.
  const std::string request =
      WireBytes().i32(29).str("d/f").i64(1234).i64(1700000000).i64(999).bytes();
  struct Case {
    const char* what;
    std::string reply;
    bool found;
    std::string report;
  };
  // The unreadable record keeps its 88-byte fixed part but gives 0 as the length of the string
  // that follows. Even an empty string has length 1, so reading stops there, and the sentinel
  // behind it stays unread.
  const Case cases[] = {
      {"record", Bytes(&me), true, ""},
      {"no such record", kFullEnd, false, ""},
      {"unreadable record", Bytes(&me).substr(0, 88) + WireBytes().u64(0).bytes(), false,
       "Protocol failure - expecting length of 0 got 0 at ki_full_meta_entry_unserialize"},
  };
  for (const Case& c : cases) {
    reports.clear();
    peer.Reply(c.reply + kSentinel);
    std::unique_ptr<FullMetaEntry> out;
    // An unreadable record is a failed exchange: the failure marker.
    EXPECT_EQ(
        proto.full_meta_find_by_path(peer.client_fd(), {"d/f", 1234, {1700000000, 999}}, &out),
        c.report.empty() ? 0 : KI_FAILURE_MARKER)
        << c.what;
    // A missing record and an unreadable one both leave out null; the result separates them, 0 for
    // the first and the failure marker for the second.
    EXPECT_EQ(out != nullptr, c.found) << c.what;
    if (out) {
      EXPECT_EQ(out->path, "d/f");
    }
    EXPECT_EQ(peer.Received(), request) << c.what;
    EXPECT_EQ(peer.UnreadByClient(), kSentinel) << c.what;
    EXPECT_EQ(reports.text(), c.report) << c.what;
  }
}

// snaps_meta_find and snaps_meta_get_next read a record and then a byte.
TEST_F(ProtocolTest, SnapListRecordCountsOnlyWithANonzeroByte) {
  const SnapsMetaEntry list = List("daily1");
  struct Case {
    const char* what;
    std::string reply;
    bool found;
  };
  // The four combinations of record and byte. The sentinel check on the end marker rows shows that
  // the byte is consumed even when no record came before it.
  const Case cases[] = {
      {"record and 1", Bytes(&list) + "\x01", true},
      {"record and 0", Bytes(&list) + std::string(1, '\0'), false},
      {"end marker and 1", kListEnd + "\x01", false},
      {"end marker and 0", kListEnd + std::string(1, '\0'), false},
  };
  for (const Case& c : cases) {
    std::unique_ptr<SnapsMetaEntry> out;
    peer.Reply(c.reply + kSentinel);
    EXPECT_EQ(proto.snaps_meta_find(peer.client_fd(), "daily1", &out), 0) << c.what;
    EXPECT_EQ(out != nullptr, c.found) << c.what;
    EXPECT_EQ(peer.Received(), WireBytes().i32(48).str("daily1").bytes()) << c.what;
    EXPECT_EQ(peer.UnreadByClient(), kSentinel) << c.what;

    peer.Reply(c.reply + kSentinel);
    EXPECT_EQ(proto.snaps_meta_get_next(peer.client_fd(), 5, &out), 0) << c.what;
    EXPECT_EQ(out != nullptr, c.found) << c.what;
    EXPECT_EQ(peer.Received(), WireBytes().i32(49).u64(5).bytes()) << c.what;
    EXPECT_EQ(peer.UnreadByClient(), kSentinel) << c.what;
  }
  EXPECT_EQ(reports.text(), "");
}

TEST_F(ProtocolTest, SnapListRecordWithoutItsByteFails) {
  const SnapsMetaEntry list = List("daily1");
  peer.Reply(Bytes(&list));
  // Ends the stream so that the read of the missing byte sees its end at once instead of waiting
  // for more.
  peer.EndReplies();
  std::unique_ptr<SnapsMetaEntry> out;
  // A complete record is not handed out without its byte, and the marker keeps this apart from the
  // 0 that means "not found".
  EXPECT_EQ(proto.snaps_meta_find(peer.client_fd(), "daily1", &out), KI_FAILURE_MARKER);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(reports.text(), "Protocol failure - expecting length of 1 got 0 at __snaps_meta_find");
}

TEST_F(ProtocolTest, SnapMetaResetRules) {
  const SnapMetaEntry first = Entry("a");
  const SnapMetaEntry held = Entry("b");
  // Made by hand, without a listing: a reset needs just the cursor to send and the current entry
  // to replace.
  SnapMetaIterator it;
  it.cursor = 31;
  auto hold = [&] { it.current = std::make_unique<SnapMetaEntry>(held); };

  // Refused: 0 (not a failed exchange), and the held entry stays.
  hold();
  peer.Reply(std::string(1, '\0') + kSentinel);
  EXPECT_EQ(proto.snap_meta_reset(peer.client_fd(), &it), 0);
  ASSERT_NE(it.current, nullptr);
  EXPECT_EQ(it.current->path, "b");
  EXPECT_EQ(peer.Received(), WireBytes().i32(18).u64(31).bytes());
  EXPECT_EQ(peer.UnreadByClient(), kSentinel);

  // Rewound: the iterator holds the first entry again.
  peer.Reply("\x01" + Bytes(&first) + kSentinel);
  EXPECT_EQ(proto.snap_meta_reset(peer.client_fd(), &it), 1);
  ASSERT_NE(it.current, nullptr);
  EXPECT_EQ(it.current->path, "a");
  EXPECT_EQ(peer.Received(), WireBytes().i32(18).u64(31).i32(17).u64(31).bytes());
  EXPECT_EQ(peer.UnreadByClient(), kSentinel);

  // Rewound on an empty set: holds nothing.
  peer.Reply("\x01" + kSnapEnd);
  // The result tells whether the server rewound, not whether there is an entry, so an empty set
  // gives 1 as well. The entry "a" held from the step before is dropped.
  EXPECT_EQ(proto.snap_meta_reset(peer.client_fd(), &it), 1);
  EXPECT_EQ(it.current, nullptr);
  EXPECT_EQ(peer.Received(), WireBytes().i32(18).u64(31).i32(17).u64(31).bytes());
  EXPECT_EQ(reports.text(), "");

  // Rewound, then the get-next cannot be sent: nothing is held.  The peer
  // stops reading before it answers, so only the second request fails.
  hold();
  std::thread server([&] {
    // The reset request is 12 bytes, a 4-byte operation number and an 8-byte cursor. Taking
    // exactly those makes sure it was sent whole before reading stops.
    peer.Take(12);
    // Has to come before the reply. The client sends its get-next as soon as it has the result
    // byte, so replying first could let that request through.
    peer.StopReading();
    peer.Reply("\x01");
  });
  EXPECT_EQ(proto.snap_meta_reset(peer.client_fd(), &it), KI_FAILURE_MARKER);
  server.join();
  EXPECT_EQ(it.current, nullptr);
  EXPECT_EQ(reports.text(), "Protocol failure - unable to write to stream at __snap_meta_get_next");
}

// A peer that stops answering part-way: each element reports what it expected
// and what it got.
TEST_F(ProtocolTest, PeerThatClosesMidReply) {
  struct Case {
    const char* what;
    std::string reply;
    std::function<intptr_t(int)> call;
    std::string report;
    // Most cases end in the failure marker; a case that checks more than the result sets its own
    // value.
    intptr_t result = KI_FAILURE_MARKER;
  };
  const SnapMetaEntry se = Entry("d/f");
  const Case cases[] = {
      {"handshake never answered", "", [&](int fd) { return proto.set_id(fd, "acct"); },
       "Protocol failure - expecting length of 1 got 0 at __set_id"},
      {"half a cursor", std::string("\x07\x00\x00\x00", 4),
       [&](int fd) {
         std::unique_ptr<FullMetaIterator> it;
         return proto.list_full_meta(fd, &it);
       },
       "Protocol failure - expecting length of 8 got 4 at __list_full_meta"},
      {"no cursor", "",
       [&](int fd) {
         std::unique_ptr<SnapMetaIterator> it;
         return proto.snap_get_children(fd, {"s", ""}, &it);
       },
       "Protocol failure - expecting length of 8 got 0 at __snap_get_children"},
      // A record cut short inside the first get-next is a failed exchange:
      // no iterator, the failure marker.
      {"record cut short", WireBytes().u64(3).raw(Bytes(&se).substr(0, 60)),
       [&](int fd) {
         std::unique_ptr<SnapMetaIterator> it;
         intptr_t r = proto.list_snap_meta(fd, "s", &it);
         // Folds two checks into one number: 42 comes back only if the result was the marker and
         // no iterator was made.
         return r == KI_FAILURE_MARKER && !it ? intptr_t{42} : r;
       },
       "Protocol failure - expecting length of 112 got 60 at ki_snap_meta_entry_unserialize", 42},
  };
  for (const Case& c : cases) {
    // A new peer for each case, because EndReplies has closed the reply side of the one before.
    ScriptedPeer p;
    reports.clear();
    p.Reply(c.reply);
    p.EndReplies();
    EXPECT_EQ(c.call(p.client_fd()), c.result) << c.what;
    EXPECT_EQ(reports.text(), c.report) << c.what;
  }
}

TEST_F(ProtocolTest, WriteToAClosedPeerFails) {
  peer.Close();
  // The request cannot be written, so the report names the write and no read of a result byte is
  // tried.
  EXPECT_EQ(proto.snap_drop(peer.client_fd(), "daily1"), KI_FAILURE_MARKER);
  EXPECT_EQ(reports.text(), "Protocol failure - unable to write to stream at __snap_drop");
}

// Replies that arrive a byte at a time are still read whole.
TEST_F(ProtocolTest, RepliesArrivingInPiecesAreAssembled) {
  // A path of 300 characters makes the variable part of the record long, so fixed fields, lengths
  // and text can all arrive split across reads.
  const FullMetaEntry me = Full(std::string(300, 'q'));
  const std::string reply = WireBytes().u64(12).raw(Bytes(&me)).bytes();
  const std::string request = WireBytes().i32(15).i32(19).u64(12).bytes();
  int fd = peer.client_fd();
  std::thread server([&] {
    // Only the peer's write side is used here; the client reads concurrently.
    for (char c : reply) peer.Reply(std::string(1, c));
  });
  std::unique_ptr<FullMetaIterator> it;
  EXPECT_EQ(proto.list_full_meta(fd, &it), 0);
  // Joined before the assertions, which may leave the test early and would otherwise destroy a
  // thread that is still joinable, ending the process.
  server.join();
  ASSERT_NE(it, nullptr);
  ASSERT_TRUE(it->has_next());
  EXPECT_EQ(it->current->path, me.path);
  EXPECT_EQ(peer.Received(), request);
  EXPECT_EQ(reports.text(), "");
}

}  // namespace
