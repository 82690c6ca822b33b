// The database export against a real dozorurur: every table is credited to
// the account the server's catalog names, under its own name; names that the
// export file names cannot carry are left out (their list records too) and
// named at the end; the table list is read whole however long it is.
#include "maintenance/db_transfer.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <string>

#include "client/protocol.h"
#include "support/index_helpers.h"
#include "support/server_fixture.h"

using namespace zud;
using namespace index_helpers;

namespace {

const std::string kAccount = "acct-dbx-00000000000000000000000000000000001";
const std::string kOther = "acct-dbx-00000000000000000000000000000000002";

std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> out;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (struct dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") out.insert(name);
  }
  closedir(d);
  return out;
}

std::set<std::string> listed(IndexClient& c) {
  std::set<std::string> out;
  auto it = c.list_snaps_meta();
  while (it && it->has_next()) out.insert(it->get_next()->snap_name);
  return out;
}

void add_snapshot(IndexClient& c, const std::string& snap) {
  ASSERT_TRUE(c.snap_meta_insert(snap, dir_entry("d"))) << snap;
  ASSERT_TRUE(c.snaps_meta_insert(list_record(snap, id24("h")))) << snap;
}

class DbExport : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.running()) << server_.log_text();
    out_ = server_.root() + "/out";
    ASSERT_EQ(mkdir(out_.c_str(), 0755), 0);
  }

  TestServer server_;
  std::unique_ptr<Logger> logger_ = logger_init();
  std::string out_;
};

TEST_F(DbExport, EveryTableGoesToItsOwnAccountAndWhatCannotTravelIsNamed) {
  auto a = server_.connect(kAccount);
  auto b = server_.connect(kOther);
  // "mysnap.0001" would be written as <a>_mysnap.0001, which reads back as
  // snapshot "snap.0001" of an account "<a>_m"; "backup1" has no marker the
  // import could find.
  for (const char* snap : {"snap.0001", "mysnap.0001", "backup1"}) add_snapshot(*a, snap);
  add_snapshot(*b, "snap.0001");

  Status s = export_db(out_, logger_.get());
  EXPECT_EQ(s.message(),
            "Unable to export the snapshots whose names export files cannot carry: " + kAccount +
                "/backup1, " + kAccount + "/mysnap.0001");
  EXPECT_EQ(names_in(out_),
            (std::set<std::string>{kAccount + "_snap.0001", kAccount + "_snaps_meta",
                                   kOther + "_snap.0001", kOther + "_snaps_meta"}));

  // Into a fresh server: each account gets its own tables, the list holds
  // only what travelled, and no account "<a>_m" appears.
  server_.stop();
  TestServer fresh;
  ASSERT_TRUE(fresh.running());
  ASSERT_TRUE(import_db(out_, logger_.get()).ok());
  auto a2 = fresh.connect(kAccount);
  auto b2 = fresh.connect(kOther);
  EXPECT_EQ(listed(*a2), std::set<std::string>{"snap.0001"});
  EXPECT_EQ(listed(*b2), std::set<std::string>{"snap.0001"});
  EXPECT_EQ(paths_of(drain(a2->list_snap_meta("snap.0001"))), std::vector<std::string>{"d"});
  std::vector<TableRow> rows;
  ASSERT_EQ(a2->proto->list_tables(a2->fd, "", &rows), 0);
  std::set<std::string> accounts;
  for (const TableRow& r : rows) accounts.insert(r.account);
  EXPECT_EQ(accounts, (std::set<std::string>{kAccount, kOther}));
}

TEST_F(DbExport, ALongTableListIsReadWholeAndAsidesStayOut) {
  auto a = server_.connect(kAccount);
  constexpr int kSnapshots = 600;  // more than two pages of the table list
  for (int i = 0; i < kSnapshots; ++i) {
    char name[16];
    snprintf(name, sizeof(name), "snap.%04d", i);
    add_snapshot(*a, name);
  }
  // A backup in progress: its aside is nobody's snapshot.
  ASSERT_EQ(a->proto->snap_stage(a->fd, "snap.0001"), 1);
  ASSERT_TRUE(a->snap_meta_insert(aside_snap_name("snap.0001"), dir_entry("new")));

  ASSERT_TRUE(export_db(out_, logger_.get()).ok());
  EXPECT_EQ(names_in(out_).size(), static_cast<size_t>(kSnapshots + 1));
  EXPECT_EQ(names_in(out_).count(kAccount + "_" + aside_snap_name("snap.0001")), 0u);
}

TEST_F(DbExport, AServerThatCannotBeReachedIsAnError) {
  server_.stop();
  Status s = export_db(out_, logger_.get());
  EXPECT_TRUE(s.is_error());
  EXPECT_EQ(s.message(), "Unable to connect to the ZudUrivi server");
  EXPECT_TRUE(names_in(out_).empty());
}

}  // namespace
