// The count update of a global file record (update_file, an entry replaced
// or dropped) rewrites the packed record in place.  These tests hold it to
// the record a full decode and re-encode would store, byte for byte, and to
// the count's edges: a missing record, the count reaching 0, negative counts
// and the ends of the 32-bit range.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <wiredtiger.h>

#include <climits>
#include <filesystem>
#include <string>
#include <vector>

#include "records_store.h"
#include "schema.h"
#include "support/index_helpers.h"
#include "support/server_fixture.h"

using namespace index_helpers;

namespace {

// A storage engine of its own in a fresh directory, with two records tables:
// "decoded" updated by decoding and re-encoding the whole record, "packed"
// through records_store's count update.
class CountUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/zud-count-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    // The server's tables are compressed: the engine needs its compressor.
    ASSERT_EQ(wiredtiger_open(dir_.c_str(), nullptr,
                              "create,extensions=[\"" ZUD_WT_SNAPPY_EXTENSION "\"]", &conn_),
              0);
    ASSERT_EQ(conn_->open_session(conn_, nullptr, nullptr, &s_), 0);
    for (const char* uri : {kDecoded, kPacked}) {
      ASSERT_EQ(s_->create(s_, uri, schema::kRecordsConfig), 0);
    }
  }
  void TearDown() override {
    if (conn_ != nullptr) conn_->close(conn_, nullptr);
    std::filesystem::remove_all(dir_);
  }

  WT_CURSOR* cursor(const char* uri, const char* config = nullptr) {
    WT_CURSOR* c = nullptr;
    EXPECT_EQ(s_->open_cursor(s_, uri, nullptr, config, &c), 0);
    return c;
  }

  void store(const char* uri, const FullMetaEntry& me) {
    WT_CURSOR* c = cursor(uri);
    schema::set_record(c, me);
    ASSERT_EQ(c->insert(c), 0);
    c->close(c);
  }

  // What the count update stored before it worked on packed values.
  int update_decoded(const std::string& id, int delta, bool set_stored) {
    WT_CURSOR* c = cursor(kDecoded);
    c->set_key(c, id.c_str());
    int ret = c->search(c);
    FullMetaEntry me;
    if (ret == 0) ret = schema::get_record(c, &me);
    if (ret == 0) {
      int64_t sum = static_cast<int64_t>(me.references) + delta;
      me.references = static_cast<int32_t>(sum < INT32_MIN   ? INT32_MIN
                                           : sum > INT32_MAX ? INT32_MAX
                                                             : sum);
      if (set_stored) me.state = KI_STATE_STORED;
      schema::set_record(c, me);
      ret = c->update(c);
    }
    c->close(c);
    return ret;
  }

  int update_packed(const std::string& id, int delta, bool set_stored) {
    WT_CURSOR* c = cursor(kPacked, records_store::kCountCursorConfig);
    EXPECT_EQ(s_->begin_transaction(s_, nullptr), 0);
    int ret = records_store::adjust_references(c, id.c_str(), delta, set_stored);
    EXPECT_EQ(ret == 0 ? s_->commit_transaction(s_, nullptr)
                       : s_->rollback_transaction(s_, nullptr),
              0);
    c->close(c);
    return ret;
  }

  // The stored value's bytes; empty when there is no record.
  std::string stored_bytes(const char* uri, const std::string& id) {
    WT_CURSOR* c = cursor(uri, "raw");
    std::string bytes;
    WT_ITEM key = {};
    key.data = id.c_str();
    key.size = id.size() + 1;
    c->set_key(c, &key);
    if (c->search(c) == 0) {
      WT_ITEM value;
      EXPECT_EQ(c->get_value(c, &value), 0);
      bytes.assign(static_cast<const char*>(value.data), value.size);
    }
    c->close(c);
    return bytes;
  }

  FullMetaEntry decoded(const char* uri, const std::string& id) {
    WT_CURSOR* c = cursor(uri);
    c->set_key(c, id.c_str());
    FullMetaEntry me;
    EXPECT_EQ(c->search(c), 0);
    EXPECT_EQ(schema::get_record(c, &me), 0);
    c->close(c);
    return me;
  }

  static constexpr const char* kDecoded = "file:decoded.wt";
  static constexpr const char* kPacked = "file:packed.wt";
  std::string dir_;
  WT_CONNECTION* conn_ = nullptr;
  WT_SESSION* s_ = nullptr;
};

struct CountCase {
  const char* name;
  int32_t references;
  int32_t state;
  int delta;
  bool set_stored;
  int32_t want_references;
};

// Counts where the packed integer changes its length (the engine packs
// 0..63 and -64..-1 in one byte, wider values in more), 0 reached from both
// sides, negative counts, and the clamps at the ends of the range.
const CountCase kCases[] = {
    {"first reference", 0, KI_STATE_NEW, +1, true, 1},
    {"one byte to two", 63, KI_STATE_STORED, +1, true, 64},
    {"two bytes to one", 64, KI_STATE_STORED, -1, false, 63},
    {"reaches zero", 1, KI_STATE_STORED, -1, false, 0},
    {"zero to negative", 0, KI_STATE_STORED, -1, false, -1},
    {"negative to zero", -1, KI_STATE_NEW, +1, true, 0},
    {"negative one byte to two", -64, KI_STATE_STORED, -1, false, -65},
    {"large", 8255, KI_STATE_NEW, +1, false, 8256},
    {"clamped at the top", INT32_MAX, KI_STATE_STORED, +1, true, INT32_MAX},
    {"clamped at the bottom", INT32_MIN, KI_STATE_STORED, -1, false, INT32_MIN},
    {"state kept when not told", 5, 7, +1, false, 6},
};

TEST_F(CountUpdate, StoresTheBytesOfAFullReencodeForEveryCountAndRecordShape) {
  const std::vector<std::string> paths = {"", "docs/a.txt", std::string(5000, 'p') + "/\xc3\xa9"};
  int n = 0;
  for (const std::string& path : paths) {
    for (const CountCase& cc : kCases) {
      SCOPED_TRACE(std::string(cc.name) + ", path of " + std::to_string(path.size()));
      const std::string id = numbered_id("c", n++);
      FullMetaEntry me = full_record(id, path, 1234567890123, 1700000000, 999999999,
                                     cc.references, cc.state);
      if (n % 2 == 0) copy_text(me.hash, "");  // an empty last column too
      store(kDecoded, me);
      store(kPacked, me);
      ASSERT_EQ(update_decoded(id, cc.delta, cc.set_stored), 0);
      ASSERT_EQ(update_packed(id, cc.delta, cc.set_stored), 0);
      EXPECT_EQ(stored_bytes(kPacked, id), stored_bytes(kDecoded, id));
      FullMetaEntry got = decoded(kPacked, id);
      EXPECT_EQ(got.references, cc.want_references);
      EXPECT_EQ(got.state, cc.set_stored ? KI_STATE_STORED : cc.state);
      EXPECT_EQ(got.path, path);
      EXPECT_STREQ(got.hash, me.hash);
      EXPECT_EQ(got.size, me.size);
      EXPECT_EQ(got.mtime.tv_nsec, me.mtime.tv_nsec);
    }
  }
}

TEST_F(CountUpdate, RepeatedUpdatesOfOneRecordStayByteIdentical) {
  const std::string id = id24("r");
  FullMetaEntry me = full_record(id, "a/b/c", 10, 1000, 5, 0, KI_STATE_NEW);
  store(kDecoded, me);
  store(kPacked, me);
  // Up through several packed lengths and back down below zero.
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(update_decoded(id, +37, i % 2 == 0), 0);
    ASSERT_EQ(update_packed(id, +37, i % 2 == 0), 0);
  }
  for (int i = 0; i < 320; ++i) {
    ASSERT_EQ(update_decoded(id, -37, false), 0);
    ASSERT_EQ(update_packed(id, -37, false), 0);
  }
  EXPECT_EQ(decoded(kPacked, id).references, -20 * 37);
  EXPECT_EQ(stored_bytes(kPacked, id), stored_bytes(kDecoded, id));
}

TEST_F(CountUpdate, AMissingRecordIsNotFoundAndNothingIsStored) {
  const std::string present = id24("p");
  store(kPacked, full_record(present, "x"));
  const std::string before = stored_bytes(kPacked, present);
  // A neighbour of the key, a prefix of it and the empty id.
  for (const std::string& id : {id24("q"), std::string("p"), std::string()}) {
    EXPECT_EQ(update_packed(id, +1, true), WT_NOTFOUND) << "'" << id << "'";
    EXPECT_EQ(stored_bytes(kPacked, id), "");
  }
  EXPECT_EQ(stored_bytes(kPacked, present), before);
}

// The same edges through a real server: update_file, a replaced entry and
// a drop on records whose counts were set with full_meta_inc.
TEST(CountUpdateServer, CountsAtTheEdgesThroughUpdateFileAndDrop) {
  TestServer server;
  ASSERT_TRUE(server.running()) << server.log_text();
  auto client = server.connect("acct-count-0000000000000000000000000000000001");
  ASSERT_NE(client, nullptr);
  IndexClient& c = *client;
  const std::string neg = id24("neg"), top = id24("top"), other = id24("oth");
  for (const std::string& id : {neg, top, other}) {
    ASSERT_TRUE(c.full_meta_insert(full_record(id, "f/" + id)));
  }
  ASSERT_TRUE(c.full_meta_inc(neg, -3));
  ASSERT_TRUE(c.full_meta_inc(top, INT32_MAX));
  auto refs = [&](const std::string& id) { return all_records(c)[id].references; };

  ASSERT_TRUE(c.update_file("snap.0001", entry("n", neg)));
  ASSERT_TRUE(c.update_file("snap.0001", entry("t", top)));
  EXPECT_EQ(refs(neg), -2);
  EXPECT_EQ(refs(top), INT32_MAX);
  EXPECT_EQ(all_records(c)[neg].state, KI_STATE_STORED);
  // Replaced at its path: the old record gives its reference back.
  ASSERT_TRUE(c.update_file("snap.0001", entry("n", other)));
  EXPECT_EQ(refs(neg), -3);
  EXPECT_EQ(refs(other), 1);
  ASSERT_TRUE(c.snap_drop("snap.0001"));
  EXPECT_EQ(refs(other), 0);
  EXPECT_EQ(refs(top), INT32_MAX - 1);
  EXPECT_EQ(refs(neg), -3);
}

}  // namespace
