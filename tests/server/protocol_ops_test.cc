// Every operation of the index protocol against a real dozorurur, through the
// client every other part of the system uses.
#include <gtest/gtest.h>

#include <cstring>

#include "client/protocol.h"
#include "support/index_helpers.h"
#include "support/server_fixture.h"

using namespace zud;

using namespace index_helpers;

namespace {

// Runs index operations through an IndexClient against a live server and checks both the direct
// answers and what later reads return. The fixture gives each test a server of its own and a
// client bound to kAccount, so records, snapshot lists and snapshot entries start out empty. Most
// tests write, read back by a different operation, then remove and read again. The last two leave
// that path: one connects under a second account, the other starts from a raw connection and binds
// it only at the end.
const std::string kAccount = "acct-protocol-000000000000000000000000000001";

// Uses EXPECT rather than ASSERT throughout, so one run reports every field that differs. The _id
// and hash are compared as C strings, by content up to the terminating zero, not by address.
void expect_same_record(const FullMetaEntry& want, const FullMetaEntry& got) {
  EXPECT_STREQ(want._id, got._id);
  EXPECT_EQ(want.path, got.path);
  EXPECT_EQ(want.size, got.size);
  EXPECT_EQ(want.mtime.tv_sec, got.mtime.tv_sec);
  EXPECT_EQ(want.mtime.tv_nsec, got.mtime.tv_nsec);
  EXPECT_EQ(want.references, got.references);
  EXPECT_EQ(want.state, got.state);
  EXPECT_STREQ(want.hash, got.hash);
}

class ServerProtocol : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, which is why the tests can
    // dereference client_ without checking it again.
    ASSERT_TRUE(server_.running()) << server_.log_text();
    client_ = server_.connect(kAccount);
    ASSERT_NE(client_, nullptr);
  }

  // Members are destroyed in reverse order, so the client goes away before the server it is
  // connected to. Keep server_ declared first.
  TestServer server_;
  std::unique_ptr<IndexClient> client_;
};

TEST_F(ServerProtocol, GlobalRecordsAreFoundByIdAndByPathSizeAndTime) {
  IndexClient& c = *client_;
  FullMetaEntry a = full_record(id24("a1"), "docs/a.txt", 10, 1000, 5);
  ASSERT_TRUE(c.full_meta_insert(a));
  // A second record under other keys shows that the lookups and the later removal pick out one
  // record. It also makes the expected total 2.
  ASSERT_TRUE(c.full_meta_insert(full_record(id24("b1"), "docs/b.txt")));

  auto found = c.full_meta_find_by_path("docs/a.txt", 10, {1000, 5});
  ASSERT_NE(found, nullptr);
  expect_same_record(a, *found);

  // Any difference in path, size, seconds or nanoseconds is another file.
  EXPECT_EQ(c.full_meta_find_by_path("docs/a.txt", 11, {1000, 5}), nullptr);
  // Each of these lookups changes one part of the key and keeps the rest, so a part left out of
  // the comparison shows up as a wrong match.
  EXPECT_EQ(c.full_meta_find_by_path("docs/a.txt", 10, {1001, 5}), nullptr);
  EXPECT_EQ(c.full_meta_find_by_path("docs/a.txt", 10, {1000, 6}), nullptr);
  // The shortened path is a prefix of the stored one, so a lookup that matched only the beginning
  // would wrongly find the record.
  EXPECT_EQ(c.full_meta_find_by_path("docs/a.tx", 10, {1000, 5}), nullptr);

  // The increment is signed and adds to the stored count: 0 + 3 - 1 gives the 2 expected below.
  EXPECT_TRUE(c.full_meta_inc(a._id, 3));
  EXPECT_TRUE(c.full_meta_inc(a._id, -1));
  EXPECT_TRUE(c.full_meta_change_state(a._id, KI_STATE_DELETED));
  a.references = 2;
  a.state = KI_STATE_DELETED;
  // Marking a record deleted changes only its state. It is still listed with its count until
  // full_meta_remove takes it out.
  auto all = all_records(c);
  ASSERT_EQ(all.size(), 2u);
  expect_same_record(a, all[a._id]);

  // Removal has to clear both ways of reaching the record, the lookup by path and the listing by
  // id, so both are checked.
  EXPECT_TRUE(c.full_meta_remove(a._id));
  EXPECT_EQ(c.full_meta_find_by_path("docs/a.txt", 10, {1000, 5}), nullptr);
  EXPECT_EQ(all_records(c).count(a._id), 0u);
}

TEST_F(ServerProtocol, RecordOperationsOnMissingRecordsFailAndChangeNothing) {
  IndexClient& c = *client_;
  const std::string missing = id24("ff");
  EXPECT_FALSE(c.full_meta_inc(missing, 1));
  EXPECT_FALSE(c.full_meta_change_state(missing, KI_STATE_STORED));
  EXPECT_FALSE(c.full_meta_remove(missing));

  // A second insert under a stored _id is refused: the stored count stays.
  ASSERT_TRUE(c.full_meta_insert(full_record(id24("a1"), "x", 1, 1, 1, 5, KI_STATE_STORED)));
  // Every field except the _id differs here, and the count of 0 would replace the 5 if the insert
  // overwrote the record.
  EXPECT_FALSE(c.full_meta_insert(full_record(id24("a1"), "y", 2, 2, 2, 0, KI_STATE_NEW)));
  EXPECT_EQ(references_of(c, id24("a1")), 5);
  EXPECT_TRUE(c.full_meta_remove(id24("a1")));
  EXPECT_FALSE(c.full_meta_remove(id24("a1")));

  // A count that would leave the 32-bit range is refused.
  ASSERT_TRUE(c.full_meta_insert(full_record(id24("a2"), "z", 1, 1, 1, INT32_MAX - 1)));
  // INT32_MAX itself is still a valid count: the first step reaches it and succeeds, the second
  // would pass it and must leave it unchanged.
  EXPECT_TRUE(c.full_meta_inc(id24("a2"), 1));
  EXPECT_FALSE(c.full_meta_inc(id24("a2"), 1));
  EXPECT_EQ(references_of(c, id24("a2")), INT32_MAX);
}

TEST_F(ServerProtocol, FindByPathPrefersARecordABackupMayReuse) {
  IndexClient& c = *client_;
  ASSERT_TRUE(c.full_meta_insert(full_record(id24("a1"), "f", 1, 7, 0, 0, KI_STATE_NEW)));
  // The stored record has neither the lowest nor the highest id and is neither first nor last
  // inserted, so an answer that merely followed id or insertion order would fail.
  ASSERT_TRUE(c.full_meta_insert(full_record(id24("a2"), "f", 1, 7, 0, 2, KI_STATE_STORED)));
  ASSERT_TRUE(c.full_meta_insert(full_record(id24("a3"), "f", 1, 7, 0, 0, KI_STATE_DELETED)));
  auto found = c.full_meta_find_by_path("f", 1, {7, 0});
  ASSERT_NE(found, nullptr);
  EXPECT_STREQ(found->_id, id24("a2").c_str());
}

TEST_F(ServerProtocol, SnapshotListStoresOneHashPerName) {
  IndexClient& c = *client_;
  EXPECT_EQ(c.snaps_meta_find("snap.0001"), nullptr);
  ASSERT_TRUE(c.snaps_meta_insert(list_record("snap.0002", id24("h2"))));
  ASSERT_TRUE(c.snaps_meta_insert(list_record("snap.0001", id24("h1"))));
  // Unlike full_meta_insert, a repeated insert under the same name succeeds and replaces the hash,
  // h1 by h9.
  ASSERT_TRUE(c.snaps_meta_insert(list_record("snap.0001", id24("h9"))));

  auto found = c.snaps_meta_find("snap.0001");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->snap_name, "snap.0001");
  EXPECT_STREQ(found->hash, id24("h9").c_str());

  std::vector<std::string> names;
  // A listing that fails is a null iterator, so the pointer is tested before has_next.
  for (auto it = c.list_snaps_meta(); it && it->has_next();)
    names.push_back(it->get_next()->snap_name);
  // Three inserts leave two names, in name order although snap.0002 was written first.
  EXPECT_EQ(names, (std::vector<std::string>{"snap.0001", "snap.0002"}));

  EXPECT_TRUE(c.snaps_meta_remove("snap.0001"));
  EXPECT_EQ(c.snaps_meta_find("snap.0001"), nullptr);
  EXPECT_FALSE(c.snaps_meta_remove("snap.0001"));
}

// A list record with an empty hash reads as the end marker on the wire.  It is
// stored (an import with an empty hash writes one), but never sent: finding it
// answers "none", listings pass over it, and the stream stays in step.
TEST_F(ServerProtocol, SnapshotWithEmptyHashIsStoredButNeverSent) {
  IndexClient& c = *client_;
  ASSERT_TRUE(c.snaps_meta_insert(list_record("snap.0001", "")));
  ASSERT_TRUE(c.snaps_meta_insert(list_record("snap.0002", id24("h2"))));
  EXPECT_EQ(c.snaps_meta_find("snap.0001"), nullptr);
  std::vector<std::string> names;
  for (auto it = c.list_snaps_meta(); it && it->has_next();)
    names.push_back(it->get_next()->snap_name);
  EXPECT_EQ(names, std::vector<std::string>{"snap.0002"});
  // The removal succeeds only for a name that is present, which proves the unsent record was
  // stored.
  EXPECT_TRUE(c.snaps_meta_remove("snap.0001"));
  EXPECT_NE(c.snaps_meta_find("snap.0002"), nullptr);
}

TEST_F(ServerProtocol, SnapshotEntriesKeepEveryField) {
  IndexClient& c = *client_;
  SnapMetaEntry link = entry("docs/link", id24("e1"), S_IFLNK | 0777, 7);
  link.link = "../target";
  // Seconds before the epoch together with the largest nanosecond value check that the sign and
  // the full range survive the trip.
  link.mtime = {-5, 999999999};
  link.user = "";
  // The largest 32-bit unsigned value, which would come back changed if the id passed through a
  // narrower type.
  link.uid = 4294967295u;
  link.group = "staff";
  link.gid = 20;
  ASSERT_TRUE(c.snap_meta_insert("snap.0001", link));
  ASSERT_TRUE(c.insert_file("snap.0001", entry("docs/other", id24("e2"))));

  auto got = drain(c.list_snap_meta("snap.0001"));
  ASSERT_EQ(got.size(), 2u);
  // Picks the entry by path, so the test does not depend on listing order.
  const SnapMetaEntry& e = got[0].path == "docs/link" ? got[0] : got[1];
  EXPECT_STREQ(e.full_id, link.full_id);
  EXPECT_EQ(e.path, link.path);
  EXPECT_EQ(e.link, link.link);
  EXPECT_EQ(e.size, link.size);
  EXPECT_EQ(e.mtime.tv_sec, link.mtime.tv_sec);
  EXPECT_EQ(e.mtime.tv_nsec, link.mtime.tv_nsec);
  EXPECT_EQ(e.perms, link.perms);
  EXPECT_EQ(e.user, link.user);
  EXPECT_EQ(e.uid, link.uid);
  EXPECT_EQ(e.group, link.group);
  EXPECT_EQ(e.gid, link.gid);

  // The root of a tree backed up to the snapshot path + "/" has the empty
  // path; it is one of the top level's children.
  ASSERT_TRUE(c.snap_meta_insert("snap.0001", entry("", id24("e3"))));
  bool listed = false;
  for (const SnapMetaEntry& child : drain(c.snap_get_children("snap.0001", ""))) {
    listed |= child.path.empty();
  }
  EXPECT_TRUE(listed);
}

TEST_F(ServerProtocol, SnapDropEmptiesTheSnapshotAndAMissingOneCountsAsDropped) {
  IndexClient& c = *client_;
  EXPECT_TRUE(c.snap_drop("snap.never"));
  ASSERT_TRUE(c.snap_meta_insert("snap.0001", entry("a", id24("e1"))));
  EXPECT_TRUE(c.snap_drop("snap.0001"));
  // Listing a dropped snapshot gives an empty iterator, not null, so it is dereferenced directly.
  // Null is kept for failure.
  EXPECT_EQ(c.list_snap_meta("snap.0001")->has_next(), false);
  // The name can be filled again at once, as a backup does after its drop.
  ASSERT_TRUE(c.snap_meta_insert("snap.0001", entry("b", id24("e2"))));
  EXPECT_EQ(paths_of(drain(c.list_snap_meta("snap.0001"))), std::vector<std::string>{"b"});
}

TEST_F(ServerProtocol, AccountsSeeOnlyTheirOwnData) {
  auto other = server_.connect("acct-protocol-000000000000000000000000000002");
  ASSERT_NE(other, nullptr);
  ASSERT_TRUE(client_->full_meta_insert(full_record(id24("a1"), "f")));
  ASSERT_TRUE(client_->snaps_meta_insert(list_record("snap.0001", id24("h1"))));
  ASSERT_TRUE(client_->snap_meta_insert("snap.0001", entry("f", id24("a1"))));
  EXPECT_TRUE(all_records(*other).empty());
  EXPECT_EQ(other->snaps_meta_find("snap.0001"), nullptr);
  EXPECT_TRUE(drain(other->list_snap_meta("snap.0001")).empty());
  // The same id exists in the first account, so this removal must fail here and leave that record
  // in place, as the next check confirms.
  EXPECT_FALSE(other->full_meta_remove(id24("a1")));
  EXPECT_EQ(all_records(*client_).size(), 1u);
}

// A connection whose set_id was refused (or never sent) gets the failure
// answer of every operation.
TEST_F(ServerProtocol, UnboundConnectionAnswersFailureEverywhere) {
  int fd = server_.connect_raw();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(process_protocol->set_id(fd, "bad/account"), 0);
  EXPECT_EQ(process_protocol->set_id(fd, ""), 0);
  // The client is created even though this account id leaves the connection unbound, so the
  // refusal shows only in the answers to the operations below.
  auto c = index_client_init(fd, "acct-with:colon-000000000000000000000000001");
  ASSERT_NE(c, nullptr);
  EXPECT_FALSE(c->full_meta_insert(full_record(id24("a1"), "f")));
  EXPECT_FALSE(c->snaps_meta_insert(list_record("snap.0001", id24("h1"))));
  EXPECT_FALSE(c->snap_meta_insert("snap.0001", entry("f", id24("a1"))));
  EXPECT_FALSE(c->update_file("snap.0001", entry("f", id24("a1"))));
  // On a bound connection dropping a missing snapshot succeeds, so this failure comes from the
  // missing account alone.
  EXPECT_FALSE(c->snap_drop("snap.0001"));
  EXPECT_EQ(c->full_meta_find_by_path("f", 10, {1000, 5}), nullptr);
  EXPECT_EQ(c->snaps_meta_find("snap.0001"), nullptr);
  // Listings answer null here rather than an empty iterator, which lets a caller tell a refusal
  // from an account without data.
  EXPECT_EQ(c->list_full_meta(), nullptr);
  EXPECT_EQ(c->full_meta_get_deleted(), nullptr);
  EXPECT_EQ(c->list_snap_meta("snap.0001"), nullptr);
  EXPECT_EQ(c->snap_get_children("snap.0001", ""), nullptr);
  EXPECT_EQ(c->list_snaps_meta(), nullptr);
  // And it still answers: set_id with a valid id binds it.
  EXPECT_EQ(process_protocol->set_id(c->fd, kAccount), 1);
  EXPECT_TRUE(c->snaps_meta_insert(list_record("snap.0001", id24("h1"))));
}

}  // namespace
