// Reference counts of the global file records: every snapshot entry whose
// full_id names a record holds exactly one reference on it, and
// full_meta_get_deleted lists exactly the records nothing refers to.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "client/export_files.h"
#include "support/index_helpers.h"
#include "support/server_fixture.h"

using namespace zud;

using namespace index_helpers;

namespace {

const std::string kAccount = "acct-refs-00000000000000000000000000000000001";

class ServerReferences : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.running()) << server_.log_text();
    client_ = server_.connect(kAccount);
    ASSERT_NE(client_, nullptr);
  }

  // A record as the backup scan makes it: no references, not yet stored.
  std::string new_record(const std::string& prefix, const std::string& path) {
    std::string id = id24(prefix);
    EXPECT_TRUE(client_->full_meta_insert(full_record(id, path)));
    return id;
  }

  FullMetaEntry record(const std::string& id) { return all_records(*client_)[id]; }

  TestServer server_;
  std::unique_ptr<IndexClient> client_;
};

TEST_F(ServerReferences, UpdateFileCountsOneReferenceAndMarksTheRecordStored) {
  IndexClient& c = *client_;
  std::string a = new_record("a", "docs/a");
  ASSERT_TRUE(c.update_file("snap.0001", entry("docs/a", a)));
  EXPECT_EQ(record(a).references, 1);
  EXPECT_EQ(record(a).state, KI_STATE_STORED);
  ASSERT_TRUE(c.update_file("snap.0002", entry("docs/a", a)));
  EXPECT_EQ(record(a).references, 2);

  // No record under that id: nothing is stored, nothing is counted.
  EXPECT_FALSE(c.update_file("snap.0001", entry("docs/b", id24("nope"))));
  EXPECT_EQ(children(c, "snap.0001", "docs"), std::vector<std::string>{"docs/a"});
}

TEST_F(ServerReferences, AnEntryReplacedAtItsPathGivesUpItsReference) {
  IndexClient& c = *client_;
  std::string a = new_record("a", "p");
  std::string b = new_record("b", "p");
  ASSERT_TRUE(c.update_file("snap.0001", entry("p", a)));
  ASSERT_TRUE(c.update_file("snap.0001", entry("p", b)));
  EXPECT_EQ(record(a).references, 0);
  EXPECT_EQ(record(b).references, 1);
  // The same entry again is still one reference.
  ASSERT_TRUE(c.update_file("snap.0001", entry("p", b)));
  EXPECT_EQ(record(b).references, 1);
  // Replaced by a directory with an id of its own: no reference left.
  ASSERT_TRUE(c.snap_meta_insert("snap.0001", entry("p", id24("dir"), S_IFDIR | 0755)));
  EXPECT_EQ(record(b).references, 0);
  EXPECT_EQ(unreferenced_ids(c), (std::vector<std::string>{a, b}));
}

TEST_F(ServerReferences, DroppingASnapshotGivesUpTheReferencesOfItsEntries) {
  IndexClient& c = *client_;
  std::string shared = new_record("s", "shared");
  std::string only1 = new_record("o", "only1");
  std::string imported = new_record("i", "imported");
  ASSERT_TRUE(c.update_file("snap.0001", entry("shared", shared)));
  ASSERT_TRUE(c.update_file("snap.0001", entry("only1", only1)));
  // An import counts its reference itself, then inserts the entry.
  ASSERT_TRUE(c.full_meta_inc(imported, 1));
  ASSERT_TRUE(c.snap_meta_insert("snap.0001", entry("imported", imported)));
  ASSERT_TRUE(c.snap_meta_insert("snap.0001", dir_entry("somedir")));
  ASSERT_TRUE(c.update_file("snap.0002", entry("shared", shared)));

  ASSERT_TRUE(c.snap_drop("snap.0001"));
  EXPECT_EQ(record(shared).references, 1);
  EXPECT_EQ(record(only1).references, 0);
  EXPECT_EQ(record(imported).references, 0);
  EXPECT_EQ(unreferenced_ids(c), (std::vector<std::string>{imported, only1}));
  // Dropping again finds nothing to give up.
  ASSERT_TRUE(c.snap_drop("snap.0001"));
  EXPECT_EQ(record(shared).references, 1);

  ASSERT_TRUE(c.snap_drop("snap.0002"));
  EXPECT_EQ(record(shared).references, 0);
}

TEST_F(ServerReferences, GetDeletedListsExactlyTheRecordsWithoutReferences) {
  IndexClient& c = *client_;
  ASSERT_TRUE(c.full_meta_insert(full_record(id24("n1"), "new", 1, 1, 1, 0, KI_STATE_NEW)));
  ASSERT_TRUE(c.full_meta_insert(full_record(id24("d1"), "del", 1, 1, 1, 0, KI_STATE_DELETED)));
  ASSERT_TRUE(c.full_meta_insert(full_record(id24("s1"), "st", 1, 1, 1, 0, KI_STATE_STORED)));
  ASSERT_TRUE(c.full_meta_insert(full_record(id24("r1"), "ref", 1, 1, 1, 1, KI_STATE_STORED)));
  ASSERT_TRUE(c.full_meta_insert(full_record(id24("r2"), "ref2", 1, 1, 1, 0, KI_STATE_NEW)));
  ASSERT_TRUE(c.update_file("snap.0001", entry("ref2", id24("r2"))));
  EXPECT_EQ(unreferenced_ids(c), (std::vector<std::string>{id24("d1"), id24("n1"), id24("s1")}));

  // The cleanup marks and removes each record while the listing is open.
  auto it = c.full_meta_get_deleted();
  std::vector<std::string> seen;
  while (it && it->has_next()) {
    auto me = it->get_next();
    seen.push_back(me->_id);
    EXPECT_TRUE(c.full_meta_change_state(me->_id, KI_STATE_DELETED));
    EXPECT_TRUE(c.full_meta_remove(me->_id));
  }
  it.reset();
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_TRUE(unreferenced_ids(c).empty());
  EXPECT_EQ(all_records(c).size(), 2u);
}

// The database import loads an export file into a snapshot without dropping
// it first; loading the same file twice must not count its entries twice.
TEST_F(ServerReferences, ImportingIntoAFilledSnapshotKeepsCountsExact) {
  IndexClient& c = *client_;
  std::string a = new_record("a", "docs/a");
  ASSERT_TRUE(c.snap_meta_insert("snap.0001", dir_entry("docs")));
  ASSERT_TRUE(c.update_file("snap.0001", entry("docs/a", a, S_IFREG | 0644, 10)));
  const std::string file = server_.root() + "/snap.export";
  ASSERT_TRUE(export_snap(&c, file, "snap.0001", nullptr));

  ASSERT_TRUE(import_snap(&c, file, "snap.0002", nullptr));
  ASSERT_TRUE(import_snap(&c, file, "snap.0002", nullptr));
  EXPECT_EQ(record(a).references, 2);
  ASSERT_TRUE(c.snap_drop("snap.0002"));
  EXPECT_EQ(record(a).references, 1);
}

}  // namespace

// Many bumps, singly and in pipelined groups, entries replaced at their
// paths, records changed by id in between: the counts, states and the path
// lookup come back the same after a clean restart and after a crash.
TEST_F(ServerReferences, CountsAndLookupsSurviveManyBumpsAndRestarts) {
  std::vector<std::string> ids;
  for (int r = 0; r < 4; ++r) ids.push_back(new_record("m" + std::to_string(r), "docs/m"));
  ASSERT_TRUE(client_->full_meta_change_state(ids[3], KI_STATE_DELETED));
  std::map<std::string, int32_t> expected;
  for (int snap = 0; snap < 6; ++snap) {
    const std::string name = "snap.00" + std::to_string(10 + snap);
    ASSERT_TRUE(client_->snaps_meta_insert(list_record(name, "abcdef0123456789abcdef01")));
    ASSERT_TRUE(client_->snap_meta_insert(name, dir_entry("docs")));
    std::vector<SnapMetaEntry> entries;
    for (int i = 0; i < 90; ++i) {
      // Paths repeat within a snapshot: the later entry replaces the earlier.
      entries.push_back(entry("docs/p" + std::to_string(i % 60), ids[(i + snap) % 3]));
    }
    std::vector<const SnapMetaEntry*> pointers;
    for (const SnapMetaEntry& e : entries) pointers.push_back(&e);
    if (snap % 2 == 0) {
      client_->update_file_batch(name, pointers);
    } else {
      for (const SnapMetaEntry& e : entries) ASSERT_TRUE(client_->update_file(name, e));
    }
    std::map<std::string, std::string> held;
    for (const SnapMetaEntry& e : entries) held[e.path] = e.full_id;
    for (const auto& [path, id] : held) ++expected[id];
  }
  ASSERT_TRUE(client_->full_meta_inc(ids[0], 5));
  ASSERT_TRUE(client_->full_meta_inc(ids[0], -5));

  auto expect_as_before = [&](const char* when) {
    auto records = all_records(*client_);
    for (int r = 0; r < 3; ++r) {
      EXPECT_EQ(records[ids[r]].references, expected[ids[r]]) << when << " " << ids[r];
      EXPECT_EQ(records[ids[r]].state, KI_STATE_STORED) << when;
    }
    if (records.count(ids[3])) {
      EXPECT_EQ(records[ids[3]].references, 0) << when;
      EXPECT_EQ(records[ids[3]].state, KI_STATE_DELETED) << when;
    }
    // Four records share path, size and time; a reusable one is answered.
    auto found = client_->full_meta_find_by_path("docs/m", 10, {1000, 5});
    ASSERT_NE(found, nullptr) << when;
    EXPECT_NE(std::string(found->_id), ids[3]) << when;
    EXPECT_EQ(found->state, KI_STATE_STORED) << when;
  };
  expect_as_before("running");
  client_.reset();
  ASSERT_TRUE(server_.restart()) << server_.log_text();
  client_ = server_.connect(kAccount);
  ASSERT_NE(client_, nullptr);
  expect_as_before("after a restart");
  ASSERT_TRUE(client_->full_meta_remove(ids[3]));
  client_.reset();
  server_.kill9();
  ASSERT_TRUE(server_.start()) << server_.log_text();
  client_ = server_.connect(kAccount);
  ASSERT_NE(client_, nullptr);
  EXPECT_EQ(all_records(*client_).count(ids[3]), 0u);
  expect_as_before("after a crash");
  client_.reset();
  server_.stop();
  std::string report;
  EXPECT_EQ(server_.check(&report), 0) << report;
}
