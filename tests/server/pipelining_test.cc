// Pipelined requests against a real dozorurur: batches leave the index as the
// same exchanges made one by one do, replies come in request order whatever
// mix of requests was sent at once, consecutive update_file, snap_meta_insert
// and full_meta_insert requests that are applied together give each request
// its own result, are counted exactly and survive a crash once acknowledged,
// a request still arriving never holds back the replies to those before
// it, and listings read in one pipeline answer as when read step by step.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "client/protocol.h"
#include "support/index_helpers.h"
#include "support/server_fixture.h"
#include "support/wire_bytes.h"
#include "wire/byte_io.h"

using namespace zud;

using namespace index_helpers;

namespace {

const std::string kSingles = "acct-pipeline-00000000000000000000000000001";
const std::string kBatched = "acct-pipeline-00000000000000000000000000002";
constexpr char kSnap[] = "SNAP01";

std::string file_path(int i) {
  char name[32];
  snprintf(name, sizeof(name), "dir/f%03d", i);
  return name;
}

// 150 records, every tenth not yet stored, and two snapshots holding the
// directory "dir" only.
void insert_records(IndexClient& c) {
  for (const char* snap : {kSnap, "SNAP02"}) {
    ASSERT_TRUE(c.snaps_meta_insert(list_record(snap, "abcdef0123456789abcdef01")));
    ASSERT_TRUE(c.snap_meta_insert(snap, dir_entry("dir")));
  }
  for (int i = 0; i < 150; ++i) {
    ASSERT_TRUE(c.full_meta_insert(full_record(numbered_id("r", i), file_path(i), 10 + i, 1000, i,
                                               0, i % 10 == 0 ? KI_STATE_NEW : KI_STATE_STORED)));
  }
}

// Lookups: every record, plus misses by size.
std::vector<FindByPathArgs> lookups() {
  std::vector<FindByPathArgs> out;
  for (int i = 0; i < 150; ++i) {
    out.push_back({file_path(i), 10 + i, {1000, i}});
    if (i % 7 == 0) out.push_back({file_path(i), 9, {1000, i}});
  }
  return out;
}

// Entries for every path; two naming a record that does not exist (one of
// them replacing an entry already written), and one path written again under
// another record.
std::vector<SnapMetaEntry> updates() {
  std::vector<SnapMetaEntry> out;
  for (int i = 0; i < 150; ++i) {
    out.push_back(entry(file_path(i), numbered_id("r", i)));
    if (i == 40) out.push_back(entry("dir/ghost", numbered_id("x", 1)));
    if (i == 70) out.push_back(entry(file_path(5), numbered_id("r", 6)));
    if (i == 90) out.push_back(entry(file_path(8), numbered_id("x", 2)));
  }
  return out;
}

std::map<std::string, std::string> snapshot_of(IndexClient& c) {
  std::map<std::string, std::string> out;
  for (const SnapMetaEntry& e : drain(c.list_snap_meta(kSnap))) out[e.path] = e.full_id;
  return out;
}

std::map<std::string, std::pair<int32_t, int32_t>> counts_of(IndexClient& c) {
  std::map<std::string, std::pair<int32_t, int32_t>> out;
  for (const auto& [id, me] : all_records(c)) out[id] = {me.references, me.state};
  return out;
}

class ServerPipelining : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.running()) << server_.log_text(); }

  void expect_clean_index() {
    server_.stop();
    std::string report;
    EXPECT_EQ(server_.check(&report), 0) << report;
  }

  TestServer server_;
};

TEST_F(ServerPipelining, BatchesLeaveTheIndexAsSingleExchangesDo) {
  auto singles = server_.connect(kSingles);
  auto batched = server_.connect(kBatched);
  ASSERT_NE(singles, nullptr);
  ASSERT_NE(batched, nullptr);
  insert_records(*singles);
  insert_records(*batched);

  const auto queries = lookups();
  std::vector<std::unique_ptr<FullMetaEntry>> found =
      batched->full_meta_find_by_path_batch(queries);
  ASSERT_EQ(found.size(), queries.size());
  for (size_t i = 0; i < queries.size(); ++i) {
    auto one = singles->full_meta_find_by_path(queries[i].path, queries[i].size, queries[i].mtime);
    ASSERT_EQ(found[i] != nullptr, one != nullptr) << queries[i].path << " " << queries[i].size;
    if (one) {
      EXPECT_STREQ(found[i]->_id, one->_id);
      EXPECT_EQ(found[i]->state, one->state);
    }
  }

  const std::vector<SnapMetaEntry> entries = updates();
  std::vector<ReplyByte> one_by_one;
  for (const SnapMetaEntry& e : entries) one_by_one.push_back(singles->update_file(kSnap, e) != 0);
  std::vector<const SnapMetaEntry*> pointers;
  for (const SnapMetaEntry& e : entries) pointers.push_back(&e);
  std::vector<ReplyByte> together = batched->update_file_batch(kSnap, pointers);
  for (ReplyByte& b : together) b = b != 0;
  EXPECT_EQ(together, one_by_one);
  EXPECT_EQ(std::count(together.begin(), together.end(), 0), 2);  // no such records

  EXPECT_EQ(snapshot_of(*batched), snapshot_of(*singles));
  EXPECT_EQ(counts_of(*batched), counts_of(*singles));
  EXPECT_EQ(references_of(*batched, numbered_id("r", 5)), 0);
  EXPECT_EQ(references_of(*batched, numbered_id("r", 6)), 2);

  // Reading a listing ahead, past its end, keeps the stream in step.
  auto listing = batched->snap_get_children(kSnap, "dir");
  ASSERT_NE(listing, nullptr);
  std::vector<std::unique_ptr<SnapMetaEntry>> rest =
      batched->snap_meta_get_next_batch(listing.get(), 200);
  EXPECT_EQ(rest.size() + 1, 150u);  // the listing opened holding the first
  EXPECT_NE(batched->full_meta_find_by_path(file_path(3), 13, {1000, 3}), nullptr);
  listing.reset();
  singles.reset();
  batched.reset();
  expect_clean_index();
}

// ---- raw pipelines ------------------------------------------------------------

std::string update_request(const std::string& snap, const SnapMetaEntry& se) {
  std::string bytes = WireBytes().i32(KI_FN_UPDATE_FILE).str(snap).bytes();
  encode_snap_meta_entry(&bytes, &se);
  return bytes;
}
std::string insert_request(const std::string& snap, const SnapMetaEntry& se) {
  std::string bytes = WireBytes().i32(KI_FN_SNAP_META_INSERT).str(snap).bytes();
  encode_snap_meta_entry(&bytes, &se);
  return bytes;
}
std::string record_request(const FullMetaEntry& me) {
  std::string bytes = WireBytes().i32(KI_FN_FULL_META_INSERT).bytes();
  encode_full_meta_entry(&bytes, &me);
  return bytes;
}
std::string find_request(const std::string& path, int64_t size, int64_t nsec) {
  return WireBytes().i32(KI_FN_FULL_META_FIND_BY_PATH).str(path).i64(size).i64(1000).i64(nsec);
}

// One step of a mixed pipeline: its request, and how to run it alone.
struct Step {
  std::string request;
  bool record_reply;  // a global record, else a result byte
  std::function<std::string(IndexClient&)> alone;
};

std::string describe(const FullMetaEntry* me) {
  return me ? std::string(me->_id) + " refs " + std::to_string(me->references) : "none";
}

TEST_F(ServerPipelining, MixedRequestsSentAtOnceAreAnsweredInOrder) {
  auto singles = server_.connect(kSingles);
  ASSERT_NE(singles, nullptr);
  insert_records(*singles);
  auto batched = server_.connect(kBatched);
  insert_records(*batched);

  auto update = [](const std::string& snap, int path, const std::string& id) {
    const SnapMetaEntry se = entry(file_path(path), id);
    return Step{update_request(snap, se), false,
                [snap, se](IndexClient& c) { return std::to_string(c.update_file(snap, se)); }};
  };
  auto find = [](int i) {
    return Step{find_request(file_path(i), 10 + i, i), true, [i](IndexClient& c) {
                  return describe(c.full_meta_find_by_path(file_path(i), 10 + i, {1000, i}).get());
                }};
  };
  const SnapMetaEntry dir = dir_entry("dir");
  const Step steps[] = {
      update(kSnap, 1, numbered_id("r", 1)),
      update(kSnap, 2, numbered_id("r", 2)),
      update("SNAP02", 3, numbered_id("r", 3)),  // another snapshot
      update(kSnap, 4, numbered_id("x", 4)),     // no such record
      find(1),                                   // sees the updates before it
      Step{insert_request(kSnap, dir), false,
           [dir](IndexClient& c) { return std::to_string(c.snap_meta_insert(kSnap, dir)); }},
      update("snaps_meta", 5, numbered_id("r", 5)),  // not a snapshot name
      update(kSnap, 5, numbered_id("r", 5)),
      update(kSnap, 5, numbered_id("r", 7)),  // the same path again
      find(5),
      find(7),
  };
  std::vector<std::string> alone;
  for (const Step& s : steps) alone.push_back(s.alone(*singles));

  // The same requests in one write, on a connection of their own.
  int fd = batched->fd;
  std::string all;
  for (const Step& s : steps) all += s.request;
  ASSERT_EQ(zud::write_full(fd, all.data(), all.size()), static_cast<ssize_t>(all.size()));
  zud::FdSource in(fd);
  std::vector<std::string> together;
  for (const Step& s : steps) {
    if (s.record_reply) {
      std::unique_ptr<FullMetaEntry> me;
      ASSERT_NE(decode_full_meta_entry(in, &me), Decode::kFailed);
      together.push_back(describe(me.get()));
    } else {
      unsigned char byte = 0;
      ASSERT_EQ(in.read_exact(&byte, 1), 1);
      together.push_back(std::to_string(byte));
    }
  }
  EXPECT_EQ(together, alone);
  EXPECT_EQ(counts_of(*batched), counts_of(*singles));
  singles.reset();
  batched.reset();
  expect_clean_index();
}

// Runs steps alone on `singles` and sent in one write on `batched`; the
// replies (all result bytes) must be the same.
void expect_same_replies(IndexClient& singles, IndexClient& batched,
                         const std::vector<Step>& steps) {
  std::vector<std::string> alone;
  for (const Step& s : steps) alone.push_back(s.alone(singles));
  std::string all;
  for (const Step& s : steps) all += s.request;
  ASSERT_EQ(zud::write_full(batched.fd, all.data(), all.size()), static_cast<ssize_t>(all.size()));
  zud::FdSource in(batched.fd);
  std::vector<std::string> together;
  for (size_t i = 0; i < steps.size(); ++i) {
    unsigned char byte = 0;
    ASSERT_EQ(in.read_exact(&byte, 1), 1);
    together.push_back(std::to_string(byte));
  }
  EXPECT_EQ(together, alone);
}

// Runs of full_meta_insert and of snap_meta_insert/insert_file, mixed with
// update_file and broken by refused requests, as a first backup sends them.
TEST_F(ServerPipelining, InsertRunsSentAtOnceGiveEachRequestItsOwnResult) {
  auto singles = server_.connect(kSingles);
  auto batched = server_.connect(kBatched);
  ASSERT_NE(singles, nullptr);
  ASSERT_NE(batched, nullptr);
  for (IndexClient* c : {singles.get(), batched.get()}) {
    for (const char* snap : {kSnap, "SNAP02"}) {
      ASSERT_TRUE(c->snaps_meta_insert(list_record(snap, "abcdef0123456789abcdef01")));
      ASSERT_TRUE(c->snap_meta_insert(snap, dir_entry("dir")));
    }
    ASSERT_TRUE(c->full_meta_insert(full_record(numbered_id("old", 1), "dir/old", 1)));
    ASSERT_TRUE(c->update_file(kSnap, entry("dir/old", numbered_id("old", 1))));
  }
  auto insert = [](const FullMetaEntry& me) {
    return Step{record_request(me), false,
                [me](IndexClient& c) { return std::to_string(c.full_meta_insert(me)); }};
  };
  auto update = [](int path, const std::string& id) {
    const SnapMetaEntry se = entry(file_path(path), id);
    return Step{update_request(kSnap, se), false,
                [se](IndexClient& c) { return std::to_string(c.update_file(kSnap, se)); }};
  };
  auto put = [](int32_t fn, const std::string& snap, const SnapMetaEntry& se) {
    std::string bytes = WireBytes().i32(fn).str(snap).bytes();
    encode_snap_meta_entry(&bytes, &se);
    return Step{bytes, false, [fn, snap, se](IndexClient& c) {
                  return std::to_string(fn == KI_FN_INSERT_FILE ? c.insert_file(snap, se)
                                                                : c.snap_meta_insert(snap, se));
                }};
  };
  std::vector<Step> steps;
  for (int i = 0; i < 40; ++i) {
    steps.push_back(insert(full_record(numbered_id("r", i), file_path(i), 10 + i)));
    if (i == 12) {  // the _id of a referenced record: refused, its count kept
      steps.push_back(insert(full_record(numbered_id("old", 1), "dir/elsewhere", 99)));
    }
    if (i == 25) {  // the _id of one a few requests before
      steps.push_back(insert(full_record(numbered_id("r", 20), "dir/again", 98)));
    }
  }
  for (int i = 0; i < 40; i += 3) steps.push_back(update(i, numbered_id("r", i)));
  steps.push_back(update(50, numbered_id("x", 1)));  // no such record
  for (int i = 0; i < 30; ++i) {
    const int32_t fn = i % 4 == 0 ? KI_FN_INSERT_FILE : KI_FN_SNAP_META_INSERT;
    steps.push_back(put(fn, kSnap, dir_entry("dir/sub" + std::to_string(i))));
    if (i == 10) steps.push_back(put(fn, "full_meta", dir_entry("dir/refused")));
    if (i == 20) steps.push_back(put(fn, "SNAP02", dir_entry("dir/other")));
  }
  steps.push_back(insert(full_record(numbered_id("r", 99), file_path(99), 1)));
  ASSERT_NO_FATAL_FAILURE(expect_same_replies(*singles, *batched, steps));

  EXPECT_EQ(counts_of(*batched), counts_of(*singles));
  EXPECT_EQ(snapshot_of(*batched), snapshot_of(*singles));
  EXPECT_EQ(references_of(*batched, numbered_id("old", 1)), 1);
  // A refused record leaves nothing to be found under its path.
  EXPECT_EQ(batched->full_meta_find_by_path("dir/elsewhere", 99, {1000, 5}), nullptr);
  EXPECT_EQ(batched->full_meta_find_by_path("dir/again", 98, {1000, 5}), nullptr);
  auto found = batched->full_meta_find_by_path(file_path(20), 30, {1000, 5});
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(std::string(found->_id), numbered_id("r", 20));
  singles.reset();
  batched.reset();
  expect_clean_index();
}

TEST_F(ServerPipelining, AcknowledgedInsertBatchSurvivesKill9) {
  std::vector<FullMetaEntry> records;
  for (int i = 0; i < 100; ++i)
    records.push_back(full_record(numbered_id("r", i), file_path(i), i));
  records.insert(records.begin() + 50, full_record(numbered_id("r", 7), "dir/dup", 7));
  std::vector<const FullMetaEntry*> pointers;
  for (const FullMetaEntry& me : records) pointers.push_back(&me);
  {
    auto c = server_.connect(kBatched);
    ASSERT_NE(c, nullptr);
    std::vector<ReplyByte> done = c->full_meta_insert_batch(pointers);
    ASSERT_EQ(done.size(), records.size());
    for (size_t i = 0; i < done.size(); ++i) EXPECT_EQ(done[i] != 0, i != 50) << i;
    server_.kill9();
  }
  ASSERT_TRUE(server_.start()) << server_.log_text();
  auto c = server_.connect(kBatched);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(all_records(*c).size(), 100u);
  for (int i = 0; i < 100; i += 9) {
    auto me = c->full_meta_find_by_path(file_path(i), i, {1000, 5});
    ASSERT_NE(me, nullptr) << i;
    EXPECT_EQ(std::string(me->_id), numbered_id("r", i));
  }
  EXPECT_EQ(c->full_meta_find_by_path("dir/dup", 7, {1000, 5}), nullptr);
  c.reset();
  expect_clean_index();
}

// The server applies and answers what it has read whole before it waits for
// the rest of a request: a client may well be waiting for those replies.
TEST_F(ServerPipelining, ARequestStillArrivingDoesNotHoldBackEarlierReplies) {
  auto c = server_.connect(kBatched);
  ASSERT_NE(c, nullptr);
  insert_records(*c);
  const std::string first = update_request(kSnap, entry(file_path(1), numbered_id("r", 1)));
  const std::string second = update_request(kSnap, entry(file_path(2), numbered_id("r", 2)));
  const std::string start = first + second.substr(0, 10);
  ASSERT_EQ(zud::write_full(c->fd, start.data(), start.size()), static_cast<ssize_t>(start.size()));
  struct pollfd p = {c->fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 60000), 1) << "no reply while the next request was incomplete";
  unsigned char byte = 0;
  ASSERT_EQ(zud::read_full(c->fd, &byte, 1), 1);
  EXPECT_EQ(byte, 1);

  const std::string rest = second.substr(10);
  ASSERT_EQ(zud::write_full(c->fd, rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
  ASSERT_EQ(zud::read_full(c->fd, &byte, 1), 1);
  EXPECT_EQ(byte, 1);
  EXPECT_EQ(snapshot_of(*c).size(), 3u);
}

TEST_F(ServerPipelining, AcknowledgedBatchSurvivesKill9) {
  {
    auto c = server_.connect(kBatched);
    ASSERT_NE(c, nullptr);
    insert_records(*c);
    const std::vector<SnapMetaEntry> entries = updates();
    std::vector<const SnapMetaEntry*> pointers;
    for (const SnapMetaEntry& e : entries) pointers.push_back(&e);
    c->update_file_batch(kSnap, pointers);
    server_.kill9();
  }
  ASSERT_TRUE(server_.start()) << server_.log_text();
  auto c = server_.connect(kBatched);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(snapshot_of(*c).size(), 151u);
  EXPECT_EQ(references_of(*c, numbered_id("r", 6)), 2);
  c.reset();
  expect_clean_index();
}

}  // namespace

// ---- listings read in pipelines ---------------------------------------------

// A request and how to read its reply: a snapshot entry (or the end marker),
// a cursor handle, or a result byte.
enum class Reply { kEntry, kCursor, kByte };
struct Exchange {
  std::string request;
  Reply reply;
};

std::string read_reply(zud::FdSource& in, Reply kind) {
  if (kind == Reply::kEntry) {
    std::unique_ptr<SnapMetaEntry> se;
    Decode d = decode_snap_meta_entry(in, &se);
    if (d == Decode::kFailed) return "broken";
    return d == Decode::kEnd ? "end" : se->path + " " + se->full_id;
  }
  if (kind == Reply::kCursor) {
    uint64_t handle = 0;
    return in.read_exact(&handle, sizeof(handle)) == 8 ? "cursor" : "broken";
  }
  unsigned char byte = 0;
  return in.read_exact(&byte, 1) == 1 ? std::to_string(byte) : "broken";
}

// The replies to `steps`, each sent alone (the server settles between them)
// or all in one write (it does not).
std::vector<std::string> run_exchanges(int fd, const std::vector<Exchange>& steps, bool at_once) {
  std::vector<std::string> out;
  zud::FdSource in(fd);
  if (at_once) {
    std::string all;
    for (const Exchange& s : steps) all += s.request;
    if (zud::write_full(fd, all.data(), all.size()) != static_cast<ssize_t>(all.size())) return {};
    for (const Exchange& s : steps) out.push_back(read_reply(in, s.reply));
    return out;
  }
  for (const Exchange& s : steps) {
    if (zud::write_full(fd, s.request.data(), s.request.size()) !=
        static_cast<ssize_t>(s.request.size())) {
      return {};
    }
    out.push_back(read_reply(in, s.reply));
  }
  return out;
}

// Two listings of one snapshot read in turns within one pipeline, with
// writes to that snapshot, a reset and a drop of another snapshot between
// their steps: every step answers what it answers when each request is sent
// alone.
TEST_F(ServerPipelining, ListingsReadInOnePipelineSeeTheChangesBeforeEachStep) {
  auto singles = server_.connect(kSingles);
  ASSERT_NE(singles, nullptr);
  auto batched = server_.connect(kBatched);
  ASSERT_NE(batched, nullptr);
  for (IndexClient* c : {singles.get(), batched.get()}) {
    insert_records(*c);
    for (int i = 0; i < 60; i += 2) {
      ASSERT_TRUE(c->update_file(kSnap, entry(file_path(i), numbered_id("r", i))));
    }
  }
  const auto get_next = [](uint64_t handle) {
    return Exchange{WireBytes().i32(KI_FN_SNAP_META_GET_NEXT).u64(handle).bytes(), Reply::kEntry};
  };
  auto steps_for = [&](uint64_t all, uint64_t dir) {
    std::vector<Exchange> steps;
    auto next_of = [&](uint64_t h, int n) {
      for (int i = 0; i < n; ++i) steps.push_back(get_next(h));
    };
    next_of(all, 5);
    next_of(dir, 3);
    next_of(all, 2);
    // Ahead of both listings, behind them, and replacing the entry the
    // whole-snapshot listing stands on.
    steps.push_back(
        {update_request(kSnap, entry(file_path(41), numbered_id("r", 41))), Reply::kByte});
    steps.push_back(
        {update_request(kSnap, entry(file_path(1), numbered_id("r", 1))), Reply::kByte});
    steps.push_back(
        {update_request(kSnap, entry(file_path(10), numbered_id("r", 11))), Reply::kByte});
    next_of(all, 4);
    next_of(dir, 2);
    steps.push_back({WireBytes().i32(KI_FN_SNAP_DROP).str("SNAP02").bytes(), Reply::kByte});
    next_of(dir, 3);
    steps.push_back({WireBytes().i32(KI_FN_SNAP_META_RESET).u64(dir).bytes(), Reply::kByte});
    next_of(dir, 4);
    next_of(all, 40);  // to the end, and past it
    next_of(dir, 40);
    return steps;
  };
  auto open_listings = [](IndexClient& c, uint64_t* all, uint64_t* dir) {
    const std::string open = WireBytes().i32(KI_FN_LIST_SNAP_META).str(kSnap).bytes() +
                             WireBytes().i32(KI_FN_SNAP_GET_CHILDREN).str(kSnap).str("dir").bytes();
    zud::FdSource in(c.fd);
    if (zud::write_full(c.fd, open.data(), open.size()) != static_cast<ssize_t>(open.size()) ||
        in.read_exact(all, sizeof(*all)) != 8 || in.read_exact(dir, sizeof(*dir)) != 8) {
      *all = *dir = 0;
    }
  };
  uint64_t all = 0, dir = 0;
  open_listings(*singles, &all, &dir);
  ASSERT_NE(all, 0u);
  ASSERT_NE(dir, 0u);
  const std::vector<std::string> alone = run_exchanges(singles->fd, steps_for(all, dir), false);
  open_listings(*batched, &all, &dir);
  ASSERT_NE(all, 0u);
  const std::vector<std::string> together = run_exchanges(batched->fd, steps_for(all, dir), true);
  ASSERT_EQ(alone.size(), steps_for(0, 0).size());
  EXPECT_EQ(together, alone);
  EXPECT_NE(std::find(alone.begin(), alone.end(), file_path(41) + " " + numbered_id("r", 41)),
            alone.end());
  EXPECT_EQ(counts_of(*batched), counts_of(*singles));
  singles.reset();
  batched.reset();
  expect_clean_index();
}
