// The server's resource bounds: below the free-space floor of its data
// directory's file system it refuses writes (with their failure reply and a
// log line), keeps serving reads and drops, and takes writes again by itself
// once space is back; an account holds at most --max-tables tables.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "support/index_helpers.h"
#include "support/server_fixture.h"

using namespace zud;
using namespace index_helpers;

namespace {

const std::string kAccount = "acct-limits-0000000000000000000000000000000001";
const std::string kOther = "acct-limits-0000000000000000000000000000000002";

struct Write {
  const char* what;
  std::function<bool(IndexClient&)> run;
};

// Every kind of request that adds to the store.
std::vector<Write> writes() {
  return {
      {"full_meta_insert",
       [](IndexClient& c) { return c.full_meta_insert(full_record(id24("w1"), "w1")) != 0; }},
      {"update_file",
       [](IndexClient& c) { return c.update_file("snap.0001", entry("u", id24("r"))) != 0; }},
      {"snap_meta_insert",
       [](IndexClient& c) { return c.snap_meta_insert("snap.0001", dir_entry("m")) != 0; }},
      {"insert_file",
       [](IndexClient& c) { return c.insert_file("snap.0002", dir_entry("i")) != 0; }},
      {"snaps_meta_insert",
       [](IndexClient& c) {
         return c.snaps_meta_insert(list_record("snap.0003", id24("h"))) != 0;
       }},
      {"full_meta_inc +1", [](IndexClient& c) { return c.full_meta_inc(id24("r"), 1) != 0; }},
      {"snap_stage", [](IndexClient& c) { return c.proto->snap_stage(c.fd, "snap.0001") == 1; }},
  };
}

// Waits (up to 5 s) until a write goes through again.
bool writes_come_back(IndexClient& c) {
  for (int i = 0; i < 100; ++i) {
    if (c.snap_meta_insert("snap.0001", dir_entry("back"))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void fill_some(IndexClient& c) {
  ASSERT_TRUE(c.full_meta_insert(full_record(id24("r"), "r")));
  ASSERT_TRUE(c.update_file("snap.0001", entry("f", id24("r"))));
  ASSERT_TRUE(c.snaps_meta_insert(list_record("snap.0001", id24("h"))));
}

void expect_reads_served(IndexClient& c) {
  const std::vector<std::string> paths = paths_of(drain(c.list_snap_meta("snap.0001")));
  EXPECT_NE(std::find(paths.begin(), paths.end(), "f"), paths.end());
  EXPECT_NE(c.snaps_meta_find("snap.0001"), nullptr);
  EXPECT_EQ(references_of(c, id24("r")), 1);
}

TEST(ServerLimits, BelowTheFreeSpaceFloorWritesAreRefusedAndReadsServed) {
  // A floor no disk reaches.
  TestServer server(TestServer::Options{true, {"--min-free-space", "1000000000"}});
  ASSERT_TRUE(server.running()) << server.log_text();
  auto c = server.connect(kAccount);
  ASSERT_NE(c, nullptr);
  for (const Write& w : writes()) {
    SCOPED_TRACE(w.what);
    EXPECT_FALSE(w.run(*c));
  }
  EXPECT_TRUE(all_records(*c).empty());
  EXPECT_TRUE(drain(c->list_snap_meta("snap.0001")).empty());
  // Reads, and what frees space, are answered as always.
  EXPECT_NE(c->list_snaps_meta(), nullptr);
  EXPECT_TRUE(c->snap_drop("snap.0001"));
  EXPECT_NE(server.log_text().find("below the floor of 1000000000 MB; refusing writes"),
            std::string::npos);
  // Logged once, not per request.
  const std::string log = server.log_text();
  EXPECT_EQ(log.find("refusing writes"), log.rfind("refusing writes"));
}

// A file system of limited size (tmpfs, needs root): filling it stops the
// writes, emptying it lets them in again, and the snapshot written before is
// served throughout.
TEST(ServerLimits, WritesStopWhenTheFileSystemFillsAndComeBackWhenItEmpties) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  TestServer server(TestServer::Options{false, {"--min-free-space", "48"}});
  const std::string mount_point = server.root() + "/var/lib";
  if (mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=128m,mode=0755") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
  }
  struct Unmount {
    std::string path;
    TestServer* server;
    ~Unmount() {
      server->stop();
      umount(path.c_str());
    }
  } unmount{mount_point, &server};
  ASSERT_EQ(mkdir(server.data_dir().c_str(), 0750), 0);
  ASSERT_TRUE(server.start()) << server.log_text();
  auto c = server.connect(kAccount);
  ASSERT_NE(c, nullptr);
  fill_some(*c);

  // Leave about 24 MB free.
  struct statvfs st;
  ASSERT_EQ(statvfs(mount_point.c_str(), &st), 0);
  const off_t ballast_size =
      static_cast<off_t>(st.f_bavail * st.f_frsize) - static_cast<off_t>(24 << 20);
  const std::string ballast = mount_point + "/ballast";
  int fd = open(ballast.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(posix_fallocate(fd, 0, ballast_size), 0);
  close(fd);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));

  for (const Write& w : writes()) {
    SCOPED_TRACE(w.what);
    EXPECT_FALSE(w.run(*c));
  }
  expect_reads_served(*c);

  ASSERT_EQ(unlink(ballast.c_str()), 0);
  EXPECT_TRUE(writes_come_back(*c));
  expect_reads_served(*c);
  const std::string log = server.log_text();
  EXPECT_NE(log.find("refusing writes until space is freed"), std::string::npos) << log;
  EXPECT_NE(log.find("free again; accepting writes"), std::string::npos) << log;

  server.stop();
  std::string report;
  EXPECT_EQ(server.check(&report), 0) << report;
}

TEST(ServerLimits, AnAccountHoldsAtMostMaxTablesTables) {
  TestServer server(TestServer::Options{true, {"--max-tables", "5"}});
  ASSERT_TRUE(server.running()) << server.log_text();
  auto c = server.connect(kAccount);
  // Records, list and snap.0001: three tables; two more snapshots fit.
  fill_some(*c);
  EXPECT_TRUE(c->snap_meta_insert("snap.0002", dir_entry("d")));
  EXPECT_TRUE(c->snap_meta_insert("snap.0003", dir_entry("d")));
  EXPECT_FALSE(c->snap_meta_insert("snap.0004", dir_entry("d")));
  EXPECT_FALSE(c->update_file("snap.0004", entry("f", id24("r"))));
  EXPECT_EQ(c->proto->snap_stage(c->fd, "snap.0001"), 0) << "an aside is a table too";
  // Tables that exist take writes; other accounts have their own count.
  EXPECT_TRUE(c->snap_meta_insert("snap.0003", dir_entry("e")));
  auto other = server.connect(kOther);
  EXPECT_TRUE(other->snap_meta_insert("snap.0004", dir_entry("d")));
  // A drop makes room.
  EXPECT_TRUE(c->snap_drop("snap.0002"));
  EXPECT_TRUE(c->snap_meta_insert("snap.0004", dir_entry("d")));
  EXPECT_NE(server.log_text().find("holds 5 tables, the most it may"), std::string::npos);
  // The count survives a restart (it is taken from the catalog).
  ASSERT_TRUE(server.restart());
  c = server.connect(kAccount);
  EXPECT_FALSE(c->snap_meta_insert("snap.0005", dir_entry("d")));
}

}  // namespace
