// Account ids and snapshot names become file names in the data directory:
// which ones the server refuses, and that the files it makes are what the
// database export expects to find there.
#include <dirent.h>
#include <gtest/gtest.h>

#include <set>
#include <tuple>

#include "client/export_files.h"
#include "client/protocol.h"
#include "support/index_helpers.h"
#include "support/server_fixture.h"

using namespace zud;

using namespace index_helpers;

namespace {

const std::string kAccount = "acct-names-0000000000000000000000000000000001";

class ServerNames : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.running()) << server_.log_text(); }

  int set_id_byte(const std::string& id) {
    int fd = server_.connect_raw();
    intptr_t byte = process_protocol->set_id(fd, id);
    close(fd);
    return static_cast<int>(byte);
  }

  std::vector<std::string> data_dir_names() {
    std::vector<std::string> names;
    DIR* d = opendir(server_.data_dir().c_str());
    while (struct dirent* e = d ? readdir(d) : nullptr) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    if (d) closedir(d);
    return names;
  }

  TestServer server_;
};

TEST_F(ServerNames, AccountIdsThatCouldNotBeSafeFileNamesAreRefused) {
  struct Case {
    std::string id;
    int accepted;
  } cases[] = {
      {kAccount, 1},
      {"acct_with_underscores.and.dots-and-dashes-00001", 1},
      {"\xc3\xa9t\xc3\xa9-00000000000000000000000000000000000000", 1},
      {"a", 1},
      {std::string(128, 'x'), 1},
      {std::string(129, 'x'), 0},
      {"", 0},
      {std::string("acct\0zero", 9), 0},
      {"../escape-000000000000000000000000000000000", 0},
      {"..hidden", 0},
      {"acct/sub", 0},
      {"/absolute", 0},
      {"back\\slash", 0},
      {"co:lon", 0},
      {"WiredTigerAccount", 0},
      {"WiredTiger", 0},
      {"tab\there", 0},
      {"line\nbreak", 0},
      {"paren(", 0},
      {"brace}", 0},
      {"comma,", 0},
      {"quote\"", 0},
      {"bracket[", 0},
      {"has.snap.marker", 0},
      {"has_snaps_meta_marker", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(set_id_byte(c.id), c.accepted) << "'" << c.id << "'";
  }
}

TEST_F(ServerNames, SnapshotNamesThatCouldNotBeSafeFileNamesAreRefused) {
  auto c = server_.connect(kAccount);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->full_meta_insert(full_record(id24("r"), "f")));
  const std::string refused[] = {
      "",
      "snap/../../x",
      "snap:1",
      "..snap",
      "back\\slash",
      "snap(1)",
      "WiredTiger.wt",
      "snaps_meta",
      "full_meta",
      "ctl\x01",
      std::string(113, 's'),
  };
  for (const std::string& name : refused) {
    SCOPED_TRACE("'" + name + "'");
    EXPECT_FALSE(c->snap_meta_insert(name, entry("f", id24("e"))));
    EXPECT_FALSE(c->update_file(name, entry("f", id24("r"))));
    EXPECT_FALSE(c->insert_file(name, entry("f", id24("e"))));
    EXPECT_FALSE(c->snap_drop(name));
    EXPECT_EQ(c->list_snap_meta(name), nullptr);
    EXPECT_EQ(c->snap_get_children(name, ""), nullptr);
    EXPECT_FALSE(c->snaps_meta_insert(list_record(name, id24("h"))));
    EXPECT_FALSE(c->snaps_meta_remove(name));
    EXPECT_EQ(c->snaps_meta_find(name), nullptr);
  }
  EXPECT_EQ(references_of(*c, id24("r")), 0);
  // A zero byte inside a name given as a string is refused too.
  const std::string with_zero("snap\0.1", 7);
  EXPECT_FALSE(c->snap_meta_insert(with_zero, entry("f", id24("e"))));
  EXPECT_EQ(c->list_snap_meta(with_zero), nullptr);
  EXPECT_FALSE(c->snap_drop(with_zero));
  // Dots elsewhere, and the longest name, are fine.
  EXPECT_TRUE(c->snap_meta_insert("x..", entry("f", id24("e"))));
  EXPECT_TRUE(c->snap_meta_insert(std::string(112, 's'), entry("f", id24("e"))));
}

// The data directory's names read back under the file-name rules of the
// transfers (parse_server_data_file_name): everything the server keeps there
// is exactly an account's snapshot table or snapshot list, or is skipped.
// (exportDB itself asks the server for its tables: db_transfer_test.cc.)
TEST_F(ServerNames, DataDirectoryReadsBackUnderTheExportRules) {
  const std::string other = "acct_names_0000000000000000000000000000000002";
  for (const std::string& account : {kAccount, other}) {
    auto c = server_.connect(account);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(c->full_meta_insert(full_record(id24("r"), "f")));
    ASSERT_TRUE(c->update_file("snap.0001", entry("f", id24("r"))));
    ASSERT_TRUE(c->snap_meta_insert("snap.0002", dir_entry("d")));
    ASSERT_TRUE(c->snap_meta_insert("snap.gone", dir_entry("d")));
    ASSERT_TRUE(c->snap_drop("snap.gone"));
    ASSERT_TRUE(c->snaps_meta_insert(list_record("snap.0001", id24("h"))));
  }
  // Checkpoint so that every table has its file.
  ASSERT_TRUE(server_.restart());

  using Parsed = std::tuple<std::string, std::string, bool>;
  std::set<Parsed> parsed;
  for (const std::string& name : data_dir_names()) {
    std::string account, table;
    bool is_list = false;
    if (parse_server_data_file_name(name, &account, &table, &is_list)) {
      EXPECT_TRUE(parsed.emplace(account, table, is_list).second) << name;
    }
  }
  std::set<Parsed> want;
  for (const std::string& account : {kAccount, other}) {
    want.emplace(account, "snap.0001", false);
    want.emplace(account, "snap.0002", false);
    want.emplace(account, "snaps_meta", true);
  }
  EXPECT_EQ(parsed, want);
}

// "a" + "_" + "b_snap.01" and "a_b" + "_" + "snap.01" spell one file name:
// the account that claims it first keeps it, the other is refused and sees
// none of it.
TEST_F(ServerNames, AccountsCannotReachEachOthersTablesThroughOneFileName) {
  const std::string first = "acct-clash-00000000000000000000000000000001";
  const std::string second = first + "_b";
  auto a = server_.connect(first);
  auto b = server_.connect(second);
  ASSERT_TRUE(a->snap_meta_insert("b_snap.01", entry("mine", id24("e"))));
  EXPECT_FALSE(b->snap_meta_insert("snap.01", entry("theirs", id24("e"))));
  EXPECT_TRUE(drain(b->list_snap_meta("snap.01")).empty());
  EXPECT_TRUE(children(*b, "snap.01", "").empty());
  EXPECT_FALSE(b->snap_drop("snap.01"));
  EXPECT_EQ(paths_of(drain(a->list_snap_meta("b_snap.01"))), std::vector<std::string>{"mine"});

  // The same for an account's own tables: "<x>_full_meta" of account x and
  // snapshot "meta" of account "<x>_full".
  const std::string x = "acct-clash-00000000000000000000000000000002";
  auto records_owner = server_.connect(x);
  auto clash = server_.connect(x + "_full");
  ASSERT_TRUE(records_owner->full_meta_insert(full_record(id24("r"), "f")));
  EXPECT_FALSE(clash->snap_meta_insert("meta", entry("f", id24("r"))));
  EXPECT_TRUE(drain(clash->list_snap_meta("meta")).empty());
  EXPECT_EQ(all_records(*records_owner).size(), 1u);
}

}  // namespace
