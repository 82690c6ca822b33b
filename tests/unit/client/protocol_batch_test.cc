// Pipelined batches of the protocol layer against a scripted peer: the bytes
// on the stream are those of the same exchanges made one by one, rounds stay
// within their bounds, failures are reported like the single exchanges', and
// nothing beyond the batch's replies is read.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "client/index_client.h"
#include "client/protocol.h"
#include "support/report_capture.h"
#include "support/scripted_peer.h"
#include "support/wire_bytes.h"

using namespace zud;

namespace {

const char kId[] = "0123456789abcdef01234567";
const std::string kSentinel = "\x5a";  // after the replies: must stay unread
const std::string kFullEnd(88, '\0');
const std::string kSnapEnd(112, '\0');

FullMetaEntry Full(const std::string& path, int n) {
  FullMetaEntry me;
  me.state = KI_STATE_STORED;
  me.size = n;
  me.path = path;
  me.mtime = {1700000000, n};
  copy_text(me._id, kId);
  copy_text(me.hash, KI_FULL_META_HASH);
  return me;
}

SnapMetaEntry Entry(const std::string& path) {
  SnapMetaEntry se;
  copy_text(se.full_id, kId);
  se.path = path;
  se.size = 10;
  se.mtime = {1700000000, 1};
  se.perms = 0100600;
  se.user = "u";
  se.group = "g";
  return se;
}

// prefix followed by n.
std::string Numbered(const char* prefix, int n) {
  std::string out = prefix;
  out += std::to_string(n);
  return out;
}

std::string Bytes(const FullMetaEntry* me) {
  std::string out;
  encode_full_meta_entry(&out, me);
  return out;
}
std::string Bytes(const SnapMetaEntry* se) {
  std::string out;
  encode_snap_meta_entry(&out, se);
  return out;
}

// `count` queries with paths of `path_len` bytes (0: the empty path); every
// `missing_every`-th one finds nothing.
struct FindScript {
  std::vector<FindByPathArgs> queries;
  std::string replies;
};
FindScript MakeFinds(int count, size_t path_len, int missing_every) {
  FindScript s;
  for (int i = 0; i < count; ++i) {
    std::string path;
    if (path_len > 0) {
      path = "d/" + std::to_string(i) + "/";
      path.resize(std::max(path_len, path.size()), 'p');
    }
    s.queries.push_back({path, i, {1700000000, i}});
    if (missing_every > 0 && i % missing_every == 0) {
      s.replies += kFullEnd;
    } else {
      FullMetaEntry me = Full(path, i);
      s.replies += Bytes(&me);
    }
  }
  return s;
}

class ProtocolBatchTest : public ::testing::Test {
 protected:
  void SetUp() override { signal(SIGPIPE, SIG_IGN); }
  const Protocol& proto = *process_protocol;
  ReportCapture reports;
};

TEST_F(ProtocolBatchTest, FindBatchMovesTheBytesOfSingleExchanges) {
  struct Case {
    const char* what;
    int count;
    size_t path_len;
    int missing_every;
  };
  const Case cases[] = {
      {"one", 1, 5, 0},
      {"more requests than a round holds", 150, 6, 3},
      {"long paths: rounds bounded by bytes", 30, 4000, 4},
      {"empty paths", 5, 0, 2},
  };
  for (const Case& c : cases) {
    const FindScript script = MakeFinds(c.count, c.path_len, c.missing_every);

    ScriptedPeer single_peer;
    single_peer.Reply(script.replies + kSentinel);
    std::vector<std::unique_ptr<FullMetaEntry>> single(script.queries.size());
    for (size_t i = 0; i < script.queries.size(); ++i) {
      ASSERT_EQ(
          proto.full_meta_find_by_path(single_peer.client_fd(), script.queries[i], &single[i]), 0);
    }

    ScriptedPeer batch_peer;
    batch_peer.Reply(script.replies + kSentinel);
    std::vector<intptr_t> results;
    std::vector<std::unique_ptr<FullMetaEntry>> batch;
    proto.full_meta_find_by_path_batch(batch_peer.client_fd(), script.queries, &results, &batch);

    EXPECT_EQ(batch_peer.Received(), single_peer.Received()) << c.what;
    ASSERT_EQ(batch.size(), single.size()) << c.what;
    for (size_t i = 0; i < single.size(); ++i) {
      EXPECT_EQ(results[i], 0) << c.what << " #" << i;
      ASSERT_EQ(batch[i] != nullptr, single[i] != nullptr) << c.what << " #" << i;
      if (single[i]) {
        EXPECT_EQ(batch[i]->path, single[i]->path) << c.what << " #" << i;
        EXPECT_EQ(batch[i]->size, single[i]->size) << c.what << " #" << i;
      }
    }
    EXPECT_EQ(batch_peer.UnreadByClient(), kSentinel) << c.what;
    EXPECT_EQ(single_peer.UnreadByClient(), kSentinel) << c.what;
  }
  EXPECT_EQ(reports.text(), "");
}

// The batches whose replies are one result byte each: index updates and
// fresh global records.
TEST_F(ProtocolBatchTest, ByteReplyBatchesMoveTheBytesOfSingleExchanges) {
  std::vector<SnapMetaEntry> entries;
  std::vector<FullMetaEntry> records;
  std::string replies;
  for (int i = 0; i < 140; ++i) {
    entries.push_back(Entry(Numbered("dir/file", i)));
    records.push_back(Full(Numbered("dir/file", i), i));
    replies.push_back(static_cast<char>(i % 7 == 3 ? 0 : 1 + i % 200));
  }
  std::vector<const SnapMetaEntry*> entry_ptrs;
  for (const auto& e : entries) entry_ptrs.push_back(&e);
  std::vector<const FullMetaEntry*> record_ptrs;
  for (const auto& r : records) record_ptrs.push_back(&r);

  struct Case {
    const char* what;
    std::function<intptr_t(int fd, size_t i)> single;
    std::function<void(int fd, std::vector<intptr_t>*)> batch;
  };
  const Case cases[] = {
      {"update_file",
       [&](int fd, size_t i) {
         return proto.update_file(fd, {"daily1", entry_ptrs[i]});
       },
       [&](int fd, std::vector<intptr_t>* out) {
         proto.update_file_batch(fd, "daily1", entry_ptrs, out);
       }},
      {"full_meta_insert", [&](int fd, size_t i) { return proto.full_meta_insert(fd, records[i]); },
       [&](int fd, std::vector<intptr_t>* out) {
         proto.full_meta_insert_batch(fd, record_ptrs, out);
       }},
  };
  for (const Case& c : cases) {
    ScriptedPeer single_peer;
    single_peer.Reply(replies + kSentinel);
    std::vector<intptr_t> single;
    for (size_t i = 0; i < entries.size(); ++i)
      single.push_back(c.single(single_peer.client_fd(), i));
    ScriptedPeer batch_peer;
    batch_peer.Reply(replies + kSentinel);
    std::vector<intptr_t> batch;
    c.batch(batch_peer.client_fd(), &batch);

    EXPECT_EQ(batch, single) << c.what;
    EXPECT_EQ(batch_peer.Received(), single_peer.Received()) << c.what;
    EXPECT_EQ(batch_peer.UnreadByClient(), kSentinel) << c.what;
  }
  EXPECT_EQ(reports.text(), "");
}

// The peer answers only once it has every request the client sent so far:
// a round must stay within its bounds and the next one wait for its replies,
// or the client could block writing while the server blocks writing to it.
TEST_F(ProtocolBatchTest, RoundsStayWithinTheirBoundsAndWaitForTheirReplies) {
  struct Case {
    const char* what;
    int count;
    size_t path_len;
  };
  const Case cases[] = {
      {"bounded by requests", 200, 8},
      {"bounded by bytes", 40, 3000},
  };
  for (const Case& c : cases) {
    const FindScript script = MakeFinds(c.count, c.path_len, 0);
    const size_t request_size = 4 + 8 + script.queries[0].path.size() + 8 + 16;
    std::vector<std::string> replies;  // per request
    {
      zud::MemorySource src(script.replies.data(), script.replies.size());
      for (int i = 0; i < c.count; ++i) {
        std::unique_ptr<FullMetaEntry> me;
        ASSERT_EQ(decode_full_meta_entry(src, &me), Decode::kRecord);
        replies.push_back(Bytes(me.get()));
      }
    }
    ScriptedPeer peer;
    size_t most_unanswered = 0;
    std::thread server([&] {
      size_t answered = 0;
      std::string pending;
      while (answered < replies.size()) {
        pending += peer.Take(1);
        usleep(20000);  // let whatever the client sends with it arrive
        pending += peer.Received();
        if (pending.size() % request_size != 0) continue;  // a round still arriving
        const size_t n = pending.size() / request_size;
        most_unanswered = std::max(most_unanswered, n);
        std::string answer;
        for (size_t i = 0; i < n && answered < replies.size(); ++i) answer += replies[answered++];
        pending.clear();
        peer.Reply(answer);
      }
    });
    std::vector<intptr_t> results;
    std::vector<std::unique_ptr<FullMetaEntry>> records;
    proto.full_meta_find_by_path_batch(peer.client_fd(), script.queries, &results, &records);
    server.join();
    EXPECT_LE(most_unanswered, KI_BATCH_ROUND_REQUESTS) << c.what;
    EXPECT_LE(most_unanswered * request_size, KI_BATCH_ROUND_BYTES) << c.what;
    EXPECT_GT(most_unanswered, 1u) << c.what << ": requests are not pipelined";
    for (int i = 0; i < c.count; ++i) {
      ASSERT_NE(records[i], nullptr) << c.what << " #" << i;
      EXPECT_EQ(records[i]->size, i) << c.what;
    }
  }
  EXPECT_EQ(reports.text(), "");
}

// A failure ends the batch: what came before keeps its result, the failing
// exchange is reported as its single form reports it, the rest fail unsent
// or unread and unreported.
TEST_F(ProtocolBatchTest, UpdateBatchFailuresAreReportedLikeSingleExchanges) {
  std::vector<SnapMetaEntry> entries;
  for (int i = 100; i < 200; ++i) entries.push_back(Entry(Numbered("f", i)));
  std::vector<const SnapMetaEntry*> pointers;
  for (const auto& e : entries) pointers.push_back(&e);
  const size_t request_size = WireBytes().i32(38).str("daily1").raw(Bytes(&entries[0])).size();

  struct Case {
    const char* what;
    // Plays the peer's part; may return a thread that goes on doing so.
    std::function<std::thread(ScriptedPeer&)> script;
    size_t answered;  // results before the failing one
    std::string report;
  };
  const Case cases[] = {
      {"peer stops answering in the first round",
       [](ScriptedPeer& p) {
         p.Reply(std::string(10, '\x01'));
         p.EndReplies();
         return std::thread();
       },
       10, "Protocol failure - expecting length of 1 got 0 at __update_file"},
      {"peer gone before the batch",
       [](ScriptedPeer& p) {
         p.Close();
         return std::thread();
       },
       0, "Protocol failure - unable to write to stream at __update_file"},
      {"peer stops reading after the first round",
       [&](ScriptedPeer& p) {
         return std::thread([&p, request_size] {
           p.Take(KI_BATCH_ROUND_REQUESTS * request_size);
           p.StopReading();
           p.Reply(std::string(KI_BATCH_ROUND_REQUESTS, '\x01'));
           p.EndReplies();
         });
       },
       KI_BATCH_ROUND_REQUESTS, "Protocol failure - unable to write to stream at __update_file"},
  };
  for (const Case& c : cases) {
    reports.clear();
    ScriptedPeer peer;
    std::thread acting = c.script(peer);
    std::vector<intptr_t> results;
    proto.update_file_batch(peer.client_fd(), "daily1", pointers, &results);
    if (acting.joinable()) acting.join();
    ASSERT_EQ(results.size(), pointers.size()) << c.what;
    for (size_t i = 0; i < results.size(); ++i) {
      EXPECT_EQ(results[i], i < c.answered ? 1 : KI_FAILURE_MARKER) << c.what << " #" << i;
    }
    EXPECT_EQ(reports.text(), c.report) << c.what;
  }
}

TEST_F(ProtocolBatchTest, UnreadableFindRecordEndsTheBatchAsASingleExchangeWould) {
  const FindScript script = MakeFinds(6, 4, 0);
  std::string replies;
  FullMetaEntry first = Full("aaaa", 0), third = Full("cccc", 2);
  // The second record claims a zero-length path: refused by the decoder.
  replies = Bytes(&first) + Bytes(&first).substr(0, 88) + WireBytes().u64(0).bytes() +
            Bytes(&third) + Bytes(&third) + Bytes(&third) + Bytes(&third);
  ScriptedPeer peer;
  peer.Reply(replies + kSentinel);
  std::vector<intptr_t> results;
  std::vector<std::unique_ptr<FullMetaEntry>> records;
  proto.full_meta_find_by_path_batch(peer.client_fd(), script.queries, &results, &records);
  // The unreadable record is a failed exchange, like every element after it.
  EXPECT_EQ(results, (std::vector<intptr_t>{0, KI_FAILURE_MARKER, KI_FAILURE_MARKER,
                                            KI_FAILURE_MARKER, KI_FAILURE_MARKER,
                                            KI_FAILURE_MARKER}));
  ASSERT_NE(records[0], nullptr);
  EXPECT_EQ(records[1], nullptr);
  EXPECT_EQ(reports.text(),
            "Protocol failure - expecting length of 0 got 0 at ki_full_meta_entry_unserialize");
  // Only the batch's own replies may have been taken from the socket.
  const std::string left = peer.UnreadByClient();
  ASSERT_FALSE(left.empty());
  EXPECT_EQ(left.back(), kSentinel[0]);
}

TEST_F(ProtocolBatchTest, GetNextBatchStopsAtTheEndAndReadsEveryReply) {
  const SnapMetaEntry a = Entry("a"), b = Entry("b"), c = Entry("c");
  struct Case {
    const char* what;
    std::string replies;
    std::vector<std::string> paths;
    std::string report;
  };
  const Case cases[] = {
      {"end in the middle", Bytes(&a) + Bytes(&b) + kSnapEnd + kSnapEnd + kSnapEnd, {"a", "b"}, ""},
      {"nothing but records",
       Bytes(&a) + Bytes(&b) + Bytes(&c) + Bytes(&a) + Bytes(&b),
       {"a", "b", "c", "a", "b"},
       ""},
      {"empty set", kSnapEnd + kSnapEnd + kSnapEnd + kSnapEnd + kSnapEnd, {}, ""},
      // Past the end nothing counts, whatever the peer says.
      {"record after the end", Bytes(&a) + kSnapEnd + Bytes(&b) + kSnapEnd + kSnapEnd, {"a"}, ""},
  };
  for (const Case& t : cases) {
    reports.clear();
    ScriptedPeer peer;
    peer.Reply(t.replies + kSentinel);
    std::vector<std::unique_ptr<SnapMetaEntry>> out;
    EXPECT_EQ(proto.snap_meta_get_next_batch(peer.client_fd(), 0x77, 5, &out), 0) << t.what;
    std::vector<std::string> paths;
    for (const auto& e : out) paths.push_back(e->path);
    EXPECT_EQ(paths, t.paths) << t.what;
    WireBytes requests;
    for (int i = 0; i < 5; ++i) requests.i32(17).u64(0x77);
    EXPECT_EQ(peer.Received(), requests.bytes()) << t.what;
    EXPECT_EQ(peer.UnreadByClient(), kSentinel) << t.what;
    EXPECT_EQ(reports.text(), t.report) << t.what;
  }

  // An entry cut short: the set ends there, as with the single form, and the
  // batch failed (the entries before it are kept).
  ScriptedPeer cut;
  cut.Reply(Bytes(&a) + Bytes(&b).substr(0, 50));
  cut.EndReplies();
  std::vector<std::unique_ptr<SnapMetaEntry>> out;
  EXPECT_EQ(proto.snap_meta_get_next_batch(cut.client_fd(), 1, 4, &out), KI_FAILURE_MARKER);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(reports.text(),
            "Protocol failure - expecting length of 112 got 50 at ki_snap_meta_entry_unserialize");
  // Requests that cannot be sent: the failure marker.
  reports.clear();
  ScriptedPeer gone;
  gone.Close();
  EXPECT_EQ(proto.snap_meta_get_next_batch(gone.client_fd(), 1, 4, &out), KI_FAILURE_MARKER);
  EXPECT_EQ(reports.text(), "Protocol failure - unable to write to stream at __snap_meta_get_next");
}

// An iterator that reads ahead hands out the same entries, asks in batches,
// and forgets what it read ahead when rewound.
TEST_F(ProtocolBatchTest, PrefetchingIteratorHandsOutTheSameEntries) {
  std::vector<SnapMetaEntry> set;
  for (const char* p : {"e1", "e2", "e3", "e4", "e5", "e6"}) set.push_back(Entry(p));
  ScriptedPeer peer;
  std::unique_ptr<IndexClient> client(new IndexClient());
  client->fd = peer.release_client_fd();
  client->proto = &proto;

  // The whole script up front: a reader that took more than its own
  // replies would leave a later step reading the end of the stream.
  // The listing opens with its first entry, then batches of four.
  std::string replies = WireBytes().u64(9).raw(Bytes(&set[0])).bytes();
  for (int i = 1; i <= 4; ++i) replies += Bytes(&set[i]);
  replies += Bytes(&set[5]) + kSnapEnd + kSnapEnd + kSnapEnd;
  // Rewound twice around a batch that stops at the end, then closed.
  replies += WireBytes().byte(1).raw(Bytes(&set[0])).bytes();
  replies += Bytes(&set[1]) + Bytes(&set[2]) + kSnapEnd + kSnapEnd;
  replies += WireBytes().byte(1).raw(Bytes(&set[0])).bytes();
  replies += "\x01";
  peer.Reply(replies);
  peer.EndReplies();
  std::unique_ptr<SnapMetaIterator> it = client->snap_get_children("daily1", "");
  ASSERT_NE(it, nullptr);
  it->prefetch = 4;
  std::vector<std::string> paths;
  while (it->has_next()) paths.push_back(it->get_next()->path);
  EXPECT_EQ(paths, (std::vector<std::string>{"e1", "e2", "e3", "e4", "e5", "e6"}));
  WireBytes expected;
  expected.i32(36).str("daily1").u64(1).byte(0).i32(17).u64(9);
  for (int i = 0; i < 8; ++i) expected.i32(17).u64(9);
  EXPECT_EQ(peer.Received(), expected.bytes());

  // Rewound while holding entries read ahead: those are dropped.
  ASSERT_EQ(client->snap_meta_reset(it.get()), 1);
  EXPECT_EQ(it->get_next()->path, "e1");
  ASSERT_EQ(it->ahead.size(), 1u);  // e3 waits behind e2
  ASSERT_EQ(client->snap_meta_reset(it.get()), 1);
  EXPECT_TRUE(it->ahead.empty());
  EXPECT_EQ(it->current->path, "e1");
  peer.Received();

  it.reset();  // cursor_close
  EXPECT_EQ(peer.Received(), WireBytes().i32(25).u64(9).bytes());
  EXPECT_EQ(reports.text(), "");
}

// Batches grow from a few entries, so a short listing is not asked far past
// its end.
TEST_F(ProtocolBatchTest, PrefetchingIteratorAsksLittleOfAShortListing) {
  struct Case {
    int entries;
    int get_nexts;  // after the one that opened the listing
  };
  for (const Case& c : {Case{3, 8}, Case{30, 8 + 16 + 32}}) {
    ScriptedPeer peer;
    std::unique_ptr<IndexClient> client(new IndexClient());
    client->fd = peer.release_client_fd();
    client->proto = &proto;
    std::string replies = WireBytes().u64(5).bytes();
    for (int i = 0; i < c.entries; ++i) {
      const SnapMetaEntry se = Entry(Numbered("e", i));
      replies += Bytes(&se);
    }
    for (int i = c.entries; i < 1 + c.get_nexts; ++i) replies += kSnapEnd;
    peer.Reply(replies + "\x01");
    peer.EndReplies();
    std::unique_ptr<SnapMetaIterator> it = client->snap_get_children("daily1", "d");
    ASSERT_NE(it, nullptr);
    it->prefetch = 64;
    int n = 0;
    while (it->has_next()) EXPECT_EQ(it->get_next()->path, Numbered("e", n++));
    EXPECT_EQ(n, c.entries);
    it.reset();
    WireBytes expected;
    expected.i32(36).str("daily1").str("d");
    for (int i = 0; i < 1 + c.get_nexts; ++i) expected.i32(17).u64(5);
    expected.i32(25).u64(5);
    EXPECT_EQ(peer.Received(), expected.bytes()) << c.entries;
  }
  EXPECT_EQ(reports.text(), "");
}

// A listing round: get-next runs, cursor closes and listing openings in one
// exchange, with the bytes of the single exchanges, and nothing read beyond
// its replies.
TEST_F(ProtocolBatchTest, ListingRoundMovesTheBytesOfSingleExchanges) {
  const SnapMetaEntry a = Entry("a"), b = Entry("b"), c = Entry("c");
  const std::string dir = "d/e", empty_dir = "empty";
  std::vector<ListingRequest> requests(5);
  requests[0].kind = ListingRequest::kGetNext;
  requests[0].cursor = 7;
  requests[0].count = 4;
  requests[1].kind = ListingRequest::kCursorClose;
  requests[1].cursor = 9;
  requests[2].kind = ListingRequest::kGetChildren;
  requests[2].dir = &dir;
  requests[3].kind = ListingRequest::kGetChildren;
  requests[3].dir = &empty_dir;
  requests[4].kind = ListingRequest::kGetNext;
  requests[4].cursor = 8;
  requests[4].count = 2;

  ScriptedPeer peer;
  // A record after the end marker does not count.
  peer.Reply(Bytes(&a) + Bytes(&b) + kSnapEnd + Bytes(&c) + "\x01" +
             WireBytes().u64(11).u64(0).bytes() + Bytes(&c) + Bytes(&a) + kSentinel);
  std::vector<ListingReply> replies;
  EXPECT_EQ(proto.listing_round(peer.client_fd(), "daily1", requests, &replies), 0);
  ASSERT_EQ(replies.size(), requests.size());
  auto paths = [](const ListingReply& r) {
    std::vector<std::string> out;
    for (const SnapMetaEntry& e : r.entries) out.push_back(e.path);
    return out;
  };
  EXPECT_EQ(paths(replies[0]), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(replies[0].ended);
  EXPECT_EQ(replies[0].entries[1].group, "g");
  EXPECT_EQ(replies[2].cursor, 11u);
  EXPECT_EQ(replies[3].cursor, 0u);
  EXPECT_EQ(paths(replies[4]), (std::vector<std::string>{"c", "a"}));
  EXPECT_FALSE(replies[4].ended);

  WireBytes expected;
  for (int i = 0; i < 4; ++i) expected.i32(17).u64(7);
  expected.i32(25).u64(9);
  expected.i32(36).str("daily1").str("d/e");
  expected.i32(36).str("daily1").str("empty");
  for (int i = 0; i < 2; ++i) expected.i32(17).u64(8);
  EXPECT_EQ(peer.Received(), expected.bytes());
  EXPECT_EQ(peer.UnreadByClient(), kSentinel);
  EXPECT_EQ(reports.text(), "");
}

// A round that breaks is reported as the single exchange that broke would
// be; nothing after it is read.  A refused listing (the all-ones cursor,
// which the single form treats as a failure) leaves the stream intact: the
// rest of the round is read.
TEST_F(ProtocolBatchTest, ListingRoundFailuresAreReportedLikeSingleExchanges) {
  const SnapMetaEntry a = Entry("a"), b = Entry("b");
  const std::string dir = "d";
  auto request = [&](ListingRequest::Kind kind, uint32_t count = 1) {
    ListingRequest r;
    r.kind = kind;
    r.cursor = 5;
    r.dir = &dir;
    r.count = count;
    return r;
  };
  struct Case {
    const char* what;
    std::vector<ListingRequest> requests;
    std::string replies;
    bool end_replies;
    size_t replies_read;
    std::string unread;
    std::string report;
  };
  const Case cases[] = {
      {"refused listing",
       {request(ListingRequest::kGetChildren), request(ListingRequest::kGetNext)},
       WireBytes().u64(KI_CURSOR_ALL_ONES).bytes() + kSnapEnd + kSentinel, false, 2, kSentinel,
       ""},
      {"entry cut short",
       {request(ListingRequest::kGetNext, 3), request(ListingRequest::kCursorClose)},
       Bytes(&a) + Bytes(&b).substr(0, 50), true, 1, "",
       "Protocol failure - expecting length of 112 got 50 at ki_snap_meta_entry_unserialize"},
      {"cursor cut short", {request(ListingRequest::kGetChildren)}, "\x01\x02", true, 1, "",
       "Protocol failure - expecting length of 8 got 2 at __snap_get_children"},
      {"no close byte",
       {request(ListingRequest::kGetNext), request(ListingRequest::kCursorClose),
        request(ListingRequest::kGetChildren)},
       kSnapEnd, true, 2, "", "Protocol failure - expecting length of 1 got 0 at __cursor_close"},
  };
  for (const Case& t : cases) {
    reports.clear();
    ScriptedPeer peer;
    peer.Reply(t.replies);
    if (t.end_replies) peer.EndReplies();
    std::vector<ListingReply> replies;
    EXPECT_EQ(proto.listing_round(peer.client_fd(), "daily1", t.requests, &replies),
              KI_FAILURE_MARKER)
        << t.what;
    EXPECT_EQ(replies.size(), t.replies_read) << t.what;
    if (!t.end_replies) {
      EXPECT_EQ(peer.UnreadByClient(), t.unread) << t.what;
    }
    EXPECT_EQ(reports.text(), t.report) << t.what;
  }
  // The requests cannot be sent: the first one is reported.
  reports.clear();
  ScriptedPeer gone;
  gone.Close();
  std::vector<ListingReply> replies;
  EXPECT_EQ(proto.listing_round(gone.client_fd(), "daily1", {request(ListingRequest::kGetNext, 2)},
                                &replies),
            KI_FAILURE_MARKER);
  EXPECT_TRUE(replies.empty());
  EXPECT_EQ(reports.text(), "Protocol failure - unable to write to stream at __snap_meta_get_next");
}

// However long a listing round, each write stays within the round bounds,
// so that the requests always fit the socket while the server writes
// replies nobody reads yet.
TEST_F(ProtocolBatchTest, ListingRoundsStayWithinTheirBounds) {
  struct Case {
    const char* what;
    ListingRequest::Kind kind;
    size_t count;
    size_t dir_len;
  };
  const Case cases[] = {
      {"bounded by requests", ListingRequest::kGetNext, 3000, 0},
      {"bounded by bytes", ListingRequest::kGetChildren, 40, 3000},
  };
  for (const Case& c : cases) {
    const std::string dir(c.dir_len, 'p');
    std::vector<ListingRequest> requests;
    std::vector<std::string> replies;  // per exchange
    if (c.kind == ListingRequest::kGetNext) {
      ListingRequest r;
      r.cursor = 3;
      r.count = static_cast<uint32_t>(c.count);
      requests.push_back(r);
      for (size_t i = 0; i < c.count; ++i) {
        const SnapMetaEntry e = Entry(Numbered("e", static_cast<int>(i)));
        replies.push_back(Bytes(&e));
      }
    } else {
      for (size_t i = 0; i < c.count; ++i) {
        ListingRequest r;
        r.kind = c.kind;
        r.dir = &dir;
        requests.push_back(r);
        replies.push_back(WireBytes().u64(100 + i).bytes());
      }
    }
    const size_t request_size = c.kind == ListingRequest::kGetNext ? 12 : 4 + 14 + 8 + c.dir_len;
    ScriptedPeer peer;
    size_t most_unanswered = 0;
    std::thread server([&] {
      size_t answered = 0;
      std::string pending;
      while (answered < replies.size()) {
        pending += peer.Take(1);
        usleep(20000);  // let whatever the client sends with it arrive
        pending += peer.Received();
        if (pending.size() % request_size != 0) continue;  // a round still arriving
        const size_t n = pending.size() / request_size;
        most_unanswered = std::max(most_unanswered, n);
        std::string answer;
        for (size_t i = 0; i < n && answered < replies.size(); ++i) answer += replies[answered++];
        pending.clear();
        peer.Reply(answer);
      }
    });
    std::vector<ListingReply> got;
    EXPECT_EQ(proto.listing_round(peer.client_fd(), "daily1", requests, &got), 0) << c.what;
    server.join();
    EXPECT_LE(most_unanswered, KI_LISTING_ROUND_REQUESTS) << c.what;
    EXPECT_LE(most_unanswered * request_size, KI_BATCH_ROUND_BYTES) << c.what;
    EXPECT_GT(most_unanswered, 1u) << c.what << ": requests are not pipelined";
    ASSERT_EQ(got.size(), requests.size()) << c.what;
    if (c.kind == ListingRequest::kGetNext) {
      ASSERT_EQ(got[0].entries.size(), c.count) << c.what;
      EXPECT_EQ(got[0].entries.back().path, Numbered("e", static_cast<int>(c.count) - 1));
    } else {
      EXPECT_EQ(got.back().cursor, 100 + c.count - 1) << c.what;
    }
  }
  EXPECT_EQ(reports.text(), "");
}

}  // namespace
