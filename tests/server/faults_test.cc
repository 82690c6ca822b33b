// The index checker (`dozorurur --check`) on indexes the server wrote, on
// indexes damaged in each way it looks for, and on the leftovers of
// interrupted operations.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/error_slot.h"
#include "base/logger.h"
#include "client/index_connection.h"
#include "engine/task_queue.h"
#include "support/index_helpers.h"
#include "maintenance/snapshot_removal.h"
#include "support/server_fixture.h"

using namespace zud;

using namespace index_helpers;

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// An account id of the right length that names its test case.
std::string account(const std::string& tag) {
  std::string id = "acct-check-" + tag + "-";
  id.resize(42, '0');
  return id;
}

// What a backup leaves: a listed snapshot with its root "/", directories
// written after their contents, stored files, a link and a directory entry
// (fresh ids that name no record).
void write_backup(IndexClient& c, const std::string& snap, const std::string& tag) {
  ASSERT_TRUE(c.snaps_meta_insert(list_record(snap, id24("h"))));
  const std::string f1 = id24(tag + "1"), f2 = id24(tag + "2");
  c.full_meta_insert(full_record(f1, "d/one"));
  c.full_meta_insert(full_record(f2, "d/e/two"));
  ASSERT_TRUE(c.update_file(snap, entry("d/one", f1)));
  ASSERT_TRUE(c.update_file(snap, entry("d/e/two", f2)));
  ASSERT_TRUE(c.snap_meta_insert(snap, entry("d/e/ln", id24("l" + snap), S_IFLNK | 0777)));
  ASSERT_TRUE(c.snap_meta_insert(snap, dir_entry("d/e")));
  ASSERT_TRUE(c.snap_meta_insert(snap, dir_entry("d")));
  ASSERT_TRUE(c.snap_meta_insert(snap, dir_entry("/")));
  ASSERT_TRUE(c.update_file(snap, entry("top", f1)));
}

class ServerChecker : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.running()) << server_.log_text(); }

  // Stops the server and checks its data: the exit status and the report.
  int Check(std::vector<std::string>* report) {
    server_.stop();
    std::string out;
    int status = server_.check(&out);
    *report = lines_of(out);
    return status;
  }

  TestServer server_;
};

// Every change the protocol offers, on two accounts, including what start-up
// has to finish after a kill: the index stays consistent.
TEST_F(ServerChecker, AnIndexWrittenThroughTheProtocolChecksClean) {
  {
    auto a = server_.connect(account("a"));
    auto b = server_.connect(account("b"));
    write_backup(*a, "snap.0001", "a");
    write_backup(*a, "snap.0002", "a");  // shares the contents of snap.0001
    write_backup(*a, "snap.0003", "c");
    ASSERT_TRUE(a->snaps_meta_remove("snap.0003"));
    ASSERT_TRUE(a->snap_drop("snap.0003"));
    ASSERT_TRUE(a->full_meta_change_state(id24("c1"), KI_STATE_DELETED));
    ASSERT_TRUE(a->full_meta_remove(id24("c2")));
    // A rewritten entry gives up its old reference.
    ASSERT_TRUE(a->update_file("snap.0002", entry("top", id24("a2"))));
    write_backup(*b, "snap.0001", "b");
    // An import counts its own references.
    ASSERT_TRUE(b->insert_file("snap.0001", entry("imported", id24("b1"))));
    ASSERT_TRUE(b->full_meta_inc(id24("b1"), 1));
    server_.kill9();
  }
  std::vector<std::string> report;
  EXPECT_EQ(Check(&report), 0) << server_.log_text();
  EXPECT_TRUE(report.empty()) << report[0];
  // The check left the data as the server wants it.
  ASSERT_TRUE(server_.start()) << server_.log_text();
  auto a = server_.connect(account("a"));
  EXPECT_EQ(references_of(*a, id24("a1")), 3);
  EXPECT_EQ(references_of(*a, id24("a2")), 3);
}

// One account per kind of damage: each is reported with the expected line,
// and nothing else is.
TEST_F(ServerChecker, ReportsEachBrokenInvariantOnce) {
  struct Case {
    std::string tag;
    std::function<void(IndexClient&)> damage;
    std::vector<std::string> expected;  // parts of the report's lines, one line each
  };
  const std::string f1 = id24("x1");
  const std::vector<Case> cases = {
      {"clean", [](IndexClient&) {}, {}},
      {"count",
       [&](IndexClient& c) { c.full_meta_inc(f1, 1); },
       {"record " + f1 + " has 2 references, 1 entries name it"}},
      {"norecord",
       [&](IndexClient& c) { c.snap_meta_insert("snap.0001", entry("d/g", id24("gone"))); },
       {"snapshot snap.0001: regular file 'd/g' names no record (" + id24("gone") + ")"}},
      // State 1 (imported, not yet confirmed) is allowed; a deleted record is not.
      {"deleted",
       [&](IndexClient& c) {
         c.full_meta_insert(full_record(id24("x2"), "d/h"));
         c.snap_meta_insert("snap.0001", entry("d/h", id24("x2")));
         c.full_meta_inc(id24("x2"), 1);
         c.full_meta_change_state(id24("x2"), KI_STATE_DELETED);
       },
       {"regular file 'd/h' names record " + id24("x2") + " in state 4"}},
      {"state",
       [&](IndexClient& c) { c.full_meta_change_state(f1, 7); },
       {"record " + f1 + " has the unknown state 7",
        "regular file 'd/f' names record " + f1 + " in state 7"}},
      {"nodir",
       [&](IndexClient& c) { c.snap_meta_insert("snap.0001", dir_entry("x/y")); },
       {"entry 'x/y' cannot be reached: 'x' is not in the snapshot"}},
      {"notdir",
       [&](IndexClient& c) { c.update_file("snap.0001", entry("d/f/z", f1)); },
       {"entry 'd/f/z' cannot be reached: 'd/f' is not a directory"}},
      {"unlisted",
       [&](IndexClient& c) { c.update_file("snap.0002", entry("top", f1)); },
       {"snapshot snap.0002: table " + account("unlisted") +
        "_snap.0002 has no record in the snapshot list"}},
  };
  for (const Case& k : cases) {
    auto c = server_.connect(account(k.tag));
    ASSERT_TRUE(c->snaps_meta_insert(list_record("snap.0001", id24("h"))));
    ASSERT_TRUE(c->snap_meta_insert("snap.0001", dir_entry("d")));
    ASSERT_TRUE(c->full_meta_insert(full_record(f1, "d/f")));
    ASSERT_TRUE(c->update_file("snap.0001", entry("d/f", f1)));
    k.damage(*c);
  }
  std::vector<std::string> report;
  EXPECT_EQ(Check(&report), 1) << server_.log_text();
  std::map<std::string, std::vector<std::string>> by_case;
  for (const std::string& line : report) {
    bool placed = false;
    for (const Case& k : cases) {
      if (line.find("account " + account(k.tag)) == 0) {
        by_case[k.tag].push_back(line);
        placed = true;
      }
    }
    EXPECT_TRUE(placed) << line;
  }
  for (const Case& k : cases) {
    const std::vector<std::string>& got = by_case[k.tag];
    EXPECT_EQ(got.size(), k.expected.size()) << k.tag;
    for (const std::string& part : k.expected) {
      bool found = false;
      for (const std::string& line : got) found = found || line.find(part) != std::string::npos;
      EXPECT_TRUE(found) << k.tag << ": no line with \"" << part << "\"";
    }
  }
}

// Damage below the protocol, made with the engine's own `wt` utility: an
// entry under a key its lookup never reads, and a table the catalog does not
// know.
TEST_F(ServerChecker, ReportsDamageBelowTheProtocol) {
  if (access("/usr/bin/wt", X_OK) != 0) GTEST_SKIP() << "the wt utility is not installed";
  const std::string id = account("wt");
  const std::string f1 = id24("w1");
  {
    auto c = server_.connect(id);
    ASSERT_TRUE(c->snaps_meta_insert(list_record("snap.0001", id24("h"))));
    ASSERT_TRUE(c->snap_meta_insert("snap.0001", dir_entry("d")));
    ASSERT_TRUE(c->full_meta_insert(full_record(f1, "d/f")));
    ASSERT_TRUE(c->update_file("snap.0001", entry("d/f", f1)));
  }
  server_.stop();
  const std::string home = server_.data_dir();
  const std::string table = "table:" + id + "_snap.0001";
  const std::string dump_path = server_.root() + "/dump";
  // The engine's utility with the server's compressor (tables and journal).
  const std::string wt = "wt -h " + home + " -C 'extensions=[\"" ZUD_WT_SNAPPY_EXTENSION
                         "\"],log=(enabled=true,compressor=snappy)'";
  ASSERT_EQ(system((wt + " dump " + table + " > " + dump_path).c_str()), 0);
  // The dump: header lines up to "Data", then key and value lines; the
  // entry "d/f" again, under the parent "x".
  std::vector<std::string> dump = lines_of(read_file(dump_path));
  std::vector<std::string> load;
  size_t data = 0;
  while (data < dump.size() && dump[data] != "Data") load.push_back(dump[data++]);
  ASSERT_LT(data + 4, dump.size());
  ASSERT_EQ(dump[data + 3], "d\\00d/f\\00");
  load.push_back("Data");
  load.push_back("x\\00d/f\\00");
  load.push_back(dump[data + 4]);
  {
    std::ofstream out(dump_path, std::ios::trunc);
    for (const std::string& line : load) out << line << "\n";
  }
  ASSERT_EQ(system((wt + " load -f " + dump_path).c_str()), 0);
  ASSERT_EQ(
      system((wt + " create -c key_format=S,value_format=S table:stray").c_str()), 0);

  std::string out;
  EXPECT_EQ(server_.check(&out), 1) << server_.log_text();
  std::vector<std::string> report = lines_of(out);
  std::vector<std::string> expected = {
      "table stray has no catalog row",
      "account " + id + ", snapshot snap.0001: entry 'd/f' is kept under 'x', its lookup lists 'd'",
      "account " + id + ": record " + f1 + " has 1 references, 2 entries name it",
  };
  std::sort(report.begin(), report.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(report, expected);
}

// A table file that the engine cannot read is reported by itself (reading it
// further would stop the engine); a server started on it keeps the table's
// catalog row, so the store is whole again once the file is.
TEST_F(ServerChecker, ReportsADamagedTableAloneAndStartUpKeepsItsRow) {
  const std::string id = account("damaged");
  {
    auto c = server_.connect(id);
    write_backup(*c, "snap.0001", "m");
  }
  server_.stop();
  const std::string file = server_.data_dir() + "/" + id + "_snap.0001.wt";
  const std::string good = read_file(file);
  ASSERT_FALSE(good.empty());
  { std::ofstream truncate(file, std::ios::trunc); }

  std::string out;
  EXPECT_EQ(server_.check(&out), 1) << server_.log_text();
  std::vector<std::string> report = lines_of(out);
  ASSERT_EQ(report.size(), 1u) << out;
  EXPECT_EQ(report[0].find("table " + id + "_snap.0001 fails the storage engine's verification"),
            0u)
      << report[0];

  ASSERT_TRUE(server_.start()) << server_.log_text();
  server_.stop();
  {
    std::ofstream repair(file, std::ios::binary | std::ios::trunc);
    repair << good;
  }
  EXPECT_EQ(server_.check(&out), 0) << out;
  EXPECT_EQ(out, "");
}

TEST_F(ServerChecker, RefusesAStoreInUseAndADirectoryWithoutOne) {
  std::string out;
  EXPECT_EQ(server_.check(&out), 2);  // the running server holds the engine's lock
  EXPECT_NE(server_.log_text().find("check of " + server_.data_dir() + " failed"),
            std::string::npos);
  server_.stop();
  const std::string empty = server_.root() + "/empty";
  ASSERT_EQ(mkdir(empty.c_str(), 0755), 0);
  const std::string cmd =
      std::string(ZUD_BUILD_DIR) + "/server/dozorurur --check --data-dir " + empty + " 2>/dev/null";
  int status = system(cmd.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
  EXPECT_EQ(access((empty + "/WiredTiger").c_str(), F_OK), -1);  // nothing was created
}

// A removal whose process died between its two index steps leaves a table no
// listing shows, holding references; the checker sees it, and running the
// removal again drops it (and still reports the missing list record).
TEST_F(ServerChecker, ARemovalCutShortIsFinishedByItsRerun) {
  const std::string id = account("removal");
  {
    auto c = server_.connect(id);
    write_backup(*c, "SNAP01", "r");
    ASSERT_TRUE(c->snaps_meta_remove("SNAP01"));  // ... and the process is killed
  }
  std::vector<std::string> report;
  EXPECT_EQ(Check(&report), 1);
  ASSERT_EQ(report.size(), 1u);
  EXPECT_NE(report[0].find("snapshot SNAP01: table " + id + "_SNAP01 has no record"),
            std::string::npos);

  ASSERT_TRUE(server_.start()) << server_.log_text();
  error_slot_reset();
  std::unique_ptr<TaskQueue, void (*)(TaskQueue*)> queue{task_queue_init(), task_queue_destroy};
  std::unique_ptr<Logger> logger = logger_init();
  SnapIndexState state;
  ASSERT_TRUE(connect_index_server(id, &state.client).ok());
  state.client_id = id;
  state.num_threads = 2;
  state.num_queue = 10;
  state.action_queue = queue.get();
  state.logger = logger.get();
  RemoveSnapOutcome out = remove_snap(state, {"/acct/SNAP01", "SNAP01", false});
  EXPECT_EQ(out.status.message(), "Unable to remove SNAP01 from the snaps meta table\n");
  EXPECT_TRUE(drain(state.index_client()->list_snap_meta("SNAP01")).empty());
  EXPECT_EQ(references_of(*state.index_client(), id24("r1")), 0);
  shared_client_destroy(state.client);

  EXPECT_EQ(Check(&report), 0);
  EXPECT_TRUE(report.empty()) << report[0];
}

}  // namespace
