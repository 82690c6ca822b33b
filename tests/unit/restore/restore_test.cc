// The restore (sync_to_local and its tree walk) against a real dozorurur, the
// real `local` plug-in (or the fixture plug-in storing like it) and the real
// file system.  Snapshots are written straight into the index, so that a test
// can hold what no backup of this machine would make: unknown owners, paths
// that try to leave the destination.  Run as root, the owners are checked too.
#include "restore/restore.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/error_slot.h"
#include "engine/task_queue.h"
#include "fs/local_fs.h"
#include "support/index_helpers.h"
#include "restore/restore_walk.h"
#include "support/server_fixture.h"
#include "support/transfer_helpers.h"

using namespace zud;

namespace {

using namespace transfer_test;

constexpr char kAccount[] = "acct-restore-0000000000000000000000000001";
constexpr char kSnap[] = "SNAP01";
constexpr char kSnapPath[] = "/acct/SNAP01";
constexpr char kHash[] = "abcdef0123456789abcdef01";
constexpr time_t kTime = 1500000000;

bool IsRoot() { return geteuid() == 0; }

std::string OwnerName(uid_t uid, gid_t gid) {
  struct passwd* pw = getpwuid(uid);
  struct group* gr = getgrgid(gid);
  return std::string(pw ? pw->pw_name : std::to_string(uid)) + ":" +
         (gr ? gr->gr_name : std::to_string(gid));
}

// Every entry below dir, one sorted line each:
//   <path> <type><mode> <user>:<group> <mtime> [<size> '<contents>' | -> <target>]
// (directory sizes depend on the file system's history and are left out).
void Describe(const std::string& dir, const std::string& rel, std::vector<std::string>* out) {
  std::vector<std::string> names;
  int err = 0;
  zud::UniqueFd fd(open((rel.empty() ? dir : dir + "/" + rel).c_str(), O_RDONLY | O_DIRECTORY));
  if (!fd.valid() || !zud::list_sorted(fd.get(), &names, &err)) return;
  for (const std::string& name : names) {
    const std::string path = rel.empty() ? name : rel + "/" + name;
    const std::string full = dir + "/" + path;
    struct stat st;
    if (lstat(full.c_str(), &st) != 0) continue;
    char head[64];
    const char type = S_ISDIR(st.st_mode)   ? 'd'
                      : S_ISLNK(st.st_mode) ? 'l'
                      : S_ISREG(st.st_mode) ? 'f'
                                            : '?';
    snprintf(head, sizeof(head), " %c%04o ", type, static_cast<unsigned>(st.st_mode & 07777));
    std::string line =
        path + head + OwnerName(st.st_uid, st.st_gid) + " " + std::to_string(st.st_mtim.tv_sec);
    if (type == 'f') line += " " + std::to_string(st.st_size) + " '" + ReadFile(full) + "'";
    if (type == 'l') {
      char target[4096];
      ssize_t n = readlink(full.c_str(), target, sizeof(target));
      line += " -> " + std::string(target, n > 0 ? n : 0);
    }
    out->push_back(line);
    if (type == 'd') Describe(dir, path, out);
  }
}

std::vector<std::string> Tree(const std::string& dir) {
  std::vector<std::string> out;
  Describe(dir, "", &out);
  std::sort(out.begin(), out.end());
  return out;
}

void MakeDir(const std::string& path, mode_t mode = 0755) {
  ASSERT_EQ(mkdir(path.c_str(), mode), 0) << path;
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

void SetTime(const std::string& path, time_t mtime) {
  struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A local file with the given contents and modification time.
void LocalFile(const std::string& path, const std::string& data, time_t mtime = kTime) {
  WriteFile(path, data);
  SetTime(path, mtime);
}

class RestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Restores run as root (they give files their owners); so do these tests.
    if (!IsRoot()) GTEST_SKIP() << "restores set owners: run as root";
    error_slot_reset();
    ASSERT_TRUE(server.running()) << server.log_text();
    store = server.root() + "/store";
    dest = server.root() + "/dest";
    outside = server.root() + "/outside";
    const std::string workspace = server.root() + "/ws";
    for (const std::string& dir : {store, store + "/acct", store + "/acct/files", dest, outside,
                                   workspace, workspace + "/dozorurur"}) {
      MakeDir(dir);
    }
    // What an attack must leave alone.
    LocalFile(outside + "/secret", "top secret");
    ASSERT_EQ(chmod((outside + "/secret").c_str(), 0600), 0);
    outside_before = Tree(outside);

    int fd = server.connect_raw();
    ASSERT_GE(fd, 0);
    state.client = shared_client_init(fd, kAccount);
    ASSERT_NE(state.client, nullptr);
    state.client_id = kAccount;
    state.workspace_path = workspace + "/dozorurur";
    state.num_threads = 3;
    state.num_queue = 4;
    state.action_queue = task_queue_init();
    state.snapshot_hash = kHash;
    state.logger = logger.get();
    UsePlugin(LocalPlugin(), store);
    ASSERT_TRUE(client()->snaps_meta_insert(index_helpers::list_record(kSnap, kHash)));
  }
  void TearDown() override {
    for (const std::string& f : protected_files) SetFlags(f, 0);
    if (state.action_queue == nullptr) return;
    task_queue_destroy(state.action_queue);
    shared_client_destroy(state.client);
  }

  IndexClient* client() { return state.index_client(); }
  void UsePlugin(const std::string& so, const std::string& auth) {
    state.destination_so_path = so;
    state.get_auth_data = Auth(auth);
  }
  // The fixture plug-in storing like `local`, recording its calls, with options.
  void UseFixture(const std::string& options) {
    UsePlugin(TestPlugin("zudtest_fixture"),
              "root=" + store + ";record=" + Calls() + (options.empty() ? "" : ";" + options));
  }
  std::string Calls() const { return server.root() + "/calls.log"; }
  // How many downloads the fixture plug-in saw whose local path contains s
  // (the path it is given ends with the file's name).
  int Downloads(const std::string& s) const {
    int n = 0;
    for (const std::string& line : ReadLines(Calls())) {
      n += line.rfind("download ", 0) == 0 && line.find(s) != std::string::npos;
    }
    return n;
  }

  // ---- snapshot entries, written straight into the index ----

  SnapMetaEntry Entry(const std::string& path, uint32_t mode, int64_t size, time_t mtime,
                      const std::string& user, const std::string& group) {
    SnapMetaEntry e;
    copy_text(e.full_id, index_helpers::numbered_id("e", ++serial).c_str());
    e.path = path;
    e.perms = mode;
    e.size = size;
    e.mtime = {mtime, 0};
    e.user = user;
    e.group = group;
    return e;
  }
  void Insert(const SnapMetaEntry& e) {
    ASSERT_TRUE(client()->snap_meta_insert(kSnap, e)) << e.path;
  }
  void Dir(const std::string& path, mode_t mode = 0755, time_t mtime = kTime,
           const std::string& user = "root", const std::string& group = "root") {
    Insert(Entry(path, S_IFDIR | mode, 4096, mtime, user, group));
  }
  // A stored file: its global record and its contents on the destination.
  void File(const std::string& path, const std::string& data, mode_t mode = 0644,
            time_t mtime = kTime, const std::string& user = "root",
            const std::string& group = "root", int32_t state_of_record = KI_STATE_STORED) {
    SnapMetaEntry e = Entry(path, S_IFREG | mode, data.size(), mtime, user, group);
    ASSERT_TRUE(client()->full_meta_insert(
        index_helpers::full_record(e.full_id, path, data.size(), mtime, 0, 1, state_of_record)));
    WriteFile(store + "/acct/files/" + e.full_id, data);
    Insert(e);
  }
  void Link(const std::string& path, const std::string& target, time_t mtime = kTime,
            const std::string& user = "root", const std::string& group = "root") {
    SnapMetaEntry e = Entry(path, S_IFLNK | 0777, target.size(), mtime, user, group);
    e.link = target;
    Insert(e);
  }

  // ---- restoring ----

  static RestoreItem Item(const std::string& rel, const std::string& destination, int64_t flags = 0,
                          std::vector<std::string> exclude = {},
                          std::vector<std::string> include = {}) {
    RestoreItem item;
    item.source = std::string(kSnapPath) + (rel.empty() ? "" : "/" + rel);
    item.destination = destination;
    item.flags = flags;
    item.exclude = std::move(exclude);
    item.include = std::move(include);
    return item;
  }
  zud::Status Restore(const std::vector<RestoreItem>& items) {
    bool ran = false;
    zud::Status s = sync_to_local(state, kSnapPath, kSnap, items, &ran);
    EXPECT_TRUE(ran);
    return s;
  }
  void ExpectOk(const zud::Status& s) { EXPECT_TRUE(s.ok()) << s.message(); }
  void ExpectOutsideUntouched() { EXPECT_EQ(Tree(outside), outside_before); }

  static bool SetFlags(const std::string& path, int flags) {
    zud::UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW));
    return fd.valid() && ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0;
  }
  static int GetFlags(const std::string& path) {
    int flags = -1;
    zud::UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW));
    if (!fd.valid() || ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return -1;
    return flags;
  }

  TestServer server;
  std::unique_ptr<Logger> logger = logger_init();
  SnapIndexState state;
  std::string store, dest, outside;
  std::vector<std::string> outside_before;
  std::vector<std::string> protected_files;
  int serial = 0;
};

// A tree restored into an empty directory: contents, modes, owners, whole-second
// times of files, links and directories (set after their contents are done),
// empty directories; unknown users and groups become root.
TEST_F(RestoreTest, WholeSnapshotIntoAnEmptyDirectory) {
  Dir("/", 0700, kTime - 99);  // the root entry stands for the destination itself
  Dir("docs", 0750, kTime + 1, "daemon", "users");
  File("docs/a.txt", "alpha", 0640, kTime + 2, "daemon", "users");
  File("docs/run.sh", "#!/bin/sh\n", 04755, kTime + 3);
  Dir("docs/empty", 0700, kTime + 4, "nobody", "nogroup");
  Dir("docs/sub", 0755, kTime + 5);
  File("docs/sub/deep.bin", std::string("\0\x01\xff", 3), 0600, kTime + 6);
  Link("docs/to-a", "a.txt", kTime + 7, "daemon", "users");
  Link("dangling", "/nonexistent/target", kTime + 8);
  File("ghost.txt", "owned by nobody known", 0644, kTime + 9, "no-such-user", "no-such-group");
  File("top.txt", "", 0444, kTime + 10);

  ExpectOk(Restore({Item("", dest)}));

  // Downloaded files get access time 0 (looked at before anything reads them).
  struct stat st;
  ASSERT_EQ(stat((dest + "/docs/a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_atim.tv_sec, 0);
  std::vector<std::string> expected = {
      "dangling l0777 root:root " + std::to_string(kTime + 8) + " -> /nonexistent/target",
      "docs d0750 daemon:users " + std::to_string(kTime + 1),
      "docs/a.txt f0640 daemon:users " + std::to_string(kTime + 2) + " 5 'alpha'",
      "docs/empty d0700 nobody:nogroup " + std::to_string(kTime + 4),
      "docs/run.sh f4755 root:root " + std::to_string(kTime + 3) + " 10 '#!/bin/sh\n'",
      "docs/sub d0755 root:root " + std::to_string(kTime + 5),
      "docs/sub/deep.bin f0600 root:root " + std::to_string(kTime + 6) + " 3 '" +
          std::string("\0\x01\xff", 3) + "'",
      "docs/to-a l0777 daemon:users " + std::to_string(kTime + 7) + " -> a.txt",
      "ghost.txt f0644 root:root " + std::to_string(kTime + 9) + " 21 'owned by nobody known'",
      "top.txt f0444 root:root " + std::to_string(kTime + 10) + " 0 ''",
  };
  EXPECT_EQ(Tree(dest), expected);
  // The destination's own attributes are not the snapshot's to set.
  ASSERT_EQ(stat(dest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// Over an existing tree: an equal file (size and whole-second time) is kept
// even though its contents differ, getting only owner and mode back; what
// differs is replaced; a local file where the snapshot has a directory, and a
// local link where it has a file, give way; a snapshot link is made afresh;
// local extras stay without flag 4.
TEST_F(RestoreTest, OverAnExistingTree) {
  UseFixture("");
  Dir("d");
  File("d/same.txt", "snapshot", 0640, kTime, "daemon", "users");
  File("d/changed.txt", "new contents", 0644, kTime);
  Dir("was-file", 0755, kTime);
  File("was-file/inner.txt", "inner");
  File("was-link", "regular");
  Link("lnk", "a-target");

  MakeDir(dest + "/d");
  LocalFile(dest + "/d/same.txt", "LOCAL!!!", kTime);  // same size and time
  ASSERT_EQ(chmod((dest + "/d/same.txt").c_str(), 0666), 0);
  LocalFile(dest + "/d/changed.txt", "old", kTime);
  LocalFile(dest + "/d/extra.txt", "mine");
  LocalFile(dest + "/was-file", "a file");
  ASSERT_EQ(symlink("secret", (dest + "/was-link").c_str()), 0);
  ASSERT_EQ(symlink("a-target", (dest + "/lnk").c_str()), 0);
  SetTime(dest + "/lnk", kTime + 100);

  ExpectOk(Restore({Item("", dest)}));

  EXPECT_EQ(ReadFile(dest + "/d/same.txt"), "LOCAL!!!");
  EXPECT_EQ(Downloads("same.txt"), 0);
  struct stat st;
  ASSERT_EQ(lstat((dest + "/d/same.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(OwnerName(st.st_uid, st.st_gid), "daemon:users");
  EXPECT_EQ(ReadFile(dest + "/d/changed.txt"), "new contents");
  EXPECT_EQ(ReadFile(dest + "/d/extra.txt"), "mine");
  EXPECT_EQ(ReadFile(dest + "/was-file/inner.txt"), "inner");
  ASSERT_EQ(lstat((dest + "/was-link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(ReadFile(dest + "/was-link"), "regular");
  ASSERT_EQ(lstat((dest + "/lnk").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(st.st_mtim.tv_sec, kTime) << "an identical link is made afresh";

  // A second restore over the restored tree downloads nothing.
  const int downloads = Downloads("/");
  ExpectOk(Restore({Item("", dest)}));
  EXPECT_EQ(Downloads("/"), downloads);
}

// Directories on both sides (a backup records a directory with the size of
// its contents, so the sizes never agree) are taken as they are, and end with
// the snapshot's mode, owner and modification time and an access time of 0
// whatever the restore makes, replaces or removes in them, and whatever the
// walk's own listing of them did to their access time.
TEST_F(RestoreTest, DirectoriesInPlaceKeepOrGetTheSnapshotsAttributes) {
  UseFixture("");
  struct Case {
    const char* dir;
    mode_t local_mode;
    time_t local_time;
    std::function<void(const std::string& snap, const std::string& local)> setup;
  };
  const Case cases[] = {
      {"same", 0755, kTime,
       [this](const std::string& snap, const std::string& local) {
         File(snap + "/f", "equal");
         LocalFile(local + "/f", "EQUAL");
       }},
      {"gets-file", 0755, kTime,
       [this](const std::string& snap, const std::string&) {
         File(snap + "/new", "new");
       }},
      {"loses-file", 0755, kTime,
       [](const std::string&, const std::string& local) {
         LocalFile(local + "/extra", "extra");
       }},
      {"gets-dir", 0755, kTime,
       [this](const std::string& snap, const std::string&) {
         Dir(snap + "/sub", 0755, kTime + 7);
       }},
      {"replaced-file", 0755, kTime,
       [this](const std::string& snap, const std::string& local) {
         File(snap + "/f", "longer contents");
         LocalFile(local + "/f", "short");
       }},
      {"other-mode", 0700, kTime, nullptr},
      {"other-time", 0755, kTime + 5, nullptr},
  };
  for (const Case& c : cases) {
    const std::string local = dest + "/" + c.dir;
    Insert(Entry(c.dir, S_IFDIR | 0755, 12345, kTime, "root", "root"));
    MakeDir(local, c.local_mode);
    if (c.setup != nullptr) c.setup(c.dir, local);
    SetTime(local, c.local_time);
  }
  ExpectOk(Restore({Item("", dest, KI_FLAG_REMOVE_ABSENT)}));

  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    struct stat st;
    ASSERT_EQ(stat((dest + "/" + c.dir).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(st.st_mtim.tv_sec, kTime);
    EXPECT_EQ(st.st_atim.tv_sec, 0);
    if (IsRoot()) {
      EXPECT_EQ(OwnerName(st.st_uid, st.st_gid), "root:root");
    }
  }
  EXPECT_EQ(ReadFile(dest + "/same/f"), "EQUAL");
  EXPECT_EQ(ReadFile(dest + "/gets-file/new"), "new");
  EXPECT_FALSE(Exists(dest + "/loses-file/extra"));
  EXPECT_TRUE(Exists(dest + "/gets-dir/sub"));
  EXPECT_EQ(ReadFile(dest + "/replaced-file/f"), "longer contents");

  // A second item downloading into a directory the first one took as it was.
  Dir("other");
  File("other/o", "o");
  ExpectOk(Restore({Item("", dest), Item("other", dest + "/same")}));
  EXPECT_EQ(ReadFile(dest + "/same/o"), "o");
  struct stat st;
  ASSERT_EQ(stat((dest + "/same").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, kTime);
}

// Flag 4 removes what the snapshot lacks (directories with their contents),
// flag 2 what the patterns exclude; without them both stay.  Excluded
// snapshot entries are never restored; an include pattern wins.
TEST_F(RestoreTest, RemovalFlagsAndPatterns) {
  struct Case {
    int64_t flags;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const std::vector<Case> cases = {
      {0, {"extra", "extra/x", "keep.log", "note.log", "a.txt", "docs/b.log"}, {"skip.log"}},
      {1 | 8 | 256, {"extra", "keep.log", "note.log", "docs/b.log"}, {"skip.log"}},
      {4, {"note.log", "a.txt", "docs/b.log"}, {"extra", "keep.log", "skip.log"}},
      {2, {"extra/x", "keep.log", "a.txt", "docs/b.log"}, {"note.log", "skip.log"}},
      {2 | 4, {"a.txt", "docs/b.log"}, {"extra", "keep.log", "note.log", "skip.log"}},
  };
  Dir("docs");
  File("docs/b.log", "b");
  File("a.txt", "a");
  File("skip.log", "never restored");
  for (const Case& c : cases) {
    SCOPED_TRACE("flags " + std::to_string(c.flags));
    error_slot_reset();
    ASSERT_EQ(system(("rm -rf " + dest + "/*").c_str()), 0);
    MakeDir(dest + "/extra");
    LocalFile(dest + "/extra/x", "x");
    // Both absent from the snapshot; "keep.log" is not excluded (an include
    // wins), so flag 4 removes it; "note.log" is excluded, so only flag 2 does.
    LocalFile(dest + "/keep.log", "k");
    LocalFile(dest + "/note.log", "n");
    ExpectOk(Restore({Item("", dest, c.flags, {"*.log"}, {"docs/b.log", "keep.log"})}));
    for (const std::string& p : c.present) EXPECT_TRUE(Exists(dest + "/" + p)) << p;
    for (const std::string& p : c.absent) EXPECT_FALSE(Exists(dest + "/" + p)) << p;
  }
}

// 'a-b' sorts between 'a' and 'a/x' byte for byte, but after the contents of
// 'a' in the listings.  Restoring over a tree that holds it, with flag 4, must
// neither lose it nor fetch it again.
TEST_F(RestoreTest, SiblingThatSortsInsideADirectory) {
  UseFixture("");
  Dir("a");
  File("a/x", "x");
  File("a-b", "sibling");
  Dir("d");
  File("d/kept", "k");
  File("d-b", "d sibling");

  // Case of the local tree holding only 'a-b'.
  LocalFile(dest + "/a-b", "sibling");
  // Case of 'd' holding more locally than in the snapshot: its extra entry
  // is met after 'd-b' has been reached on the snapshot side.
  MakeDir(dest + "/d");
  LocalFile(dest + "/d/kept", "k");
  LocalFile(dest + "/d/zz-extra", "gone with flag 4");
  LocalFile(dest + "/d-b", "d sibling");

  ExpectOk(Restore({Item("", dest, 4)}));

  EXPECT_EQ(ReadFile(dest + "/a/x"), "x");
  EXPECT_EQ(ReadFile(dest + "/a-b"), "sibling");
  EXPECT_EQ(ReadFile(dest + "/d-b"), "d sibling");
  EXPECT_EQ(ReadFile(dest + "/d/kept"), "k");
  EXPECT_FALSE(Exists(dest + "/d/zz-extra"));
  EXPECT_EQ(Downloads("a-b") + Downloads("d-b") + Downloads("kept"), 0);
}

// Items below the snapshot's root, single files and links: to a missing path
// (created at exactly that path), into an existing directory (under the
// entry's own name), and the failures of a missing entry or record.
TEST_F(RestoreTest, SingleEntriesAndSubtrees) {
  Dir("home");
  Dir("home/u");
  File("home/u/f.txt", "file", 0600, kTime + 1);
  Link("home/u/l", "f.txt");
  File("home/u/deleted.txt", "d", 0644, kTime, "root", "root", KI_STATE_DELETED);
  MakeDir(dest + "/in");

  ExpectOk(Restore({Item("home/u/f.txt", dest + "/new-name"), Item("home/u/f.txt", dest + "/in"),
                    Item("home/u/l", dest + "/in/"), Item("home/u/", dest + "/in")}));
  EXPECT_EQ(ReadFile(dest + "/new-name"), "file");
  EXPECT_EQ(ReadFile(dest + "/in/f.txt"), "file");
  char target[64] = {};
  ASSERT_GT(readlink((dest + "/in/l").c_str(), target, sizeof(target)), 0);
  EXPECT_STREQ(target, "f.txt");
  struct stat st;
  ASSERT_EQ(stat((dest + "/new-name").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_mtim.tv_sec, kTime + 1);

  struct Failure {
    RestoreItem item;
    std::string message;
  };
  const std::vector<Failure> failures = {
      {Item("home/nothing", dest), "File doesn't exist in backup home/nothing"},
      {Item("home/u/deleted.txt", dest), "File doesn't exist in backup home/u/deleted.txt"},
      {Item("home/u/f.txt", dest + "/missing/"),
       "Can't open destination path " + dest + "/missing/ error: No such file or directory"},
      {Item("home/u", dest + "/missing"),
       "Failed to open file " + dest + "/missing error: No such file or directory"},
  };
  for (const Failure& f : failures) {
    error_slot_reset();
    zud::Status s = Restore({f.item});
    EXPECT_EQ(s.message(), f.message);
    EXPECT_EQ(s.code(), 0);
  }
}

// A directory the snapshot holds nothing below leaves the destination alone,
// even with flag 4: an empty directory, and a snapshot of just its root,
// recorded as "/" or as "" (a tree backed up to the snapshot path + "/").
// The root entry is never taken for a directory to enter again.
TEST_F(RestoreTest, NothingBelowLeavesTheDestinationAlone) {
  Dir("/");
  Dir("empty");
  LocalFile(dest + "/mine", "stays");
  ExpectOk(Restore({Item("empty", dest, 4)}));
  EXPECT_TRUE(Exists(dest + "/mine"));

  for (const char* root : {"/", ""}) {
    SCOPED_TRACE(std::string("root entry '") + root + "'");
    ASSERT_TRUE(client()->snap_drop(kSnap));
    Dir(root);
    ExpectOk(Restore({Item("", dest, 4)}));
    EXPECT_EQ(Tree(dest).size(), 1u);
    File("f", "below the root");
    ExpectOk(Restore({Item("", dest, 4)}));
    EXPECT_FALSE(Exists(dest + "/mine"));
    EXPECT_EQ(ReadFile(dest + "/f"), "below the root");
    ASSERT_EQ(unlink((dest + "/f").c_str()), 0);
    LocalFile(dest + "/mine", "stays");
  }
}

// Listings longer than several read-ahead batches at every level of a deep
// tree, with directories met while their parents still hold entries read
// ahead: restored entry for entry as the source was, then restored over with
// changes spread across the batches (flag 4), giving the source again and
// downloading only the two files that differ.  (Links are made afresh, so a
// directory kept holding them is left with the time of the restore.)
TEST_F(RestoreTest, LongListingsAtEveryLevel) {
  UseFixture("");
  const std::string source = server.root() + "/source";
  MakeDir(source);
  std::function<void(const std::string&, int)> populate = [&](const std::string& rel, int depth) {
    for (int i = 0; i < 130; ++i) {
      char name[8];
      snprintf(name, sizeof(name), "n%03d", i);
      const std::string path = rel.empty() ? name : rel + "/" + name;
      const std::string local = source + "/" + path;
      const time_t mtime = kTime + i;
      if ((i == 5 || i == 125) && depth < 3) {
        MakeDir(local, 0750);
        Dir(path, 0750, mtime);
        populate(path, depth + 1);
        SetTime(local, mtime);
      } else if (i % 3 == 0) {
        LocalFile(local, path, mtime);
        ASSERT_EQ(chmod(local.c_str(), 0640), 0);
        File(path, path, 0640, mtime);
      } else {
        ASSERT_EQ(symlink(name, local.c_str()), 0);
        SetTime(local, mtime);
        Link(path, name, mtime);
      }
    }
  };
  populate("", 1);
  const std::vector<std::string> expected = Tree(source);
  ASSERT_EQ(expected.size(), 130u * 7);

  ExpectOk(Restore({Item("", dest)}));
  EXPECT_EQ(Tree(dest), expected);

  ASSERT_EQ(unlink((dest + "/n005/n125/n099").c_str()), 0);
  LocalFile(dest + "/n005/n125/n099x", "extra", kTime);
  LocalFile(dest + "/n125/n060", "changed size", kTime + 60);
  LocalFile(dest + "/n127z", "extra", kTime);
  MakeDir(dest + "/n125/n126x");
  LocalFile(dest + "/n125/n126x/inner", "extra", kTime);
  const int downloads = Downloads("");
  ExpectOk(Restore({Item("", dest, KI_FLAG_REMOVE_ABSENT)}));
  auto without_dir_times = [](std::vector<std::string> lines) {
    for (std::string& line : lines) {
      if (line.find(" d0") != std::string::npos) line.erase(line.rfind(' '));
    }
    return lines;
  };
  EXPECT_EQ(without_dir_times(Tree(dest)), without_dir_times(expected));
  EXPECT_EQ(Downloads(""), downloads + 2);
}

// Trees whose listings are read ahead in many rounds (more directories than
// listings may be held ahead, listings longer than a batch, deep chains),
// restored with flag 4 over a copy of their source that differs from it:
// each ends exactly as its source, or for excluded directories as the local
// tree held them, downloading only what differs.  A walk that took an entry
// read ahead for one of another listing, handed out a listing it did not
// enter or lost its place would restore, remove or download something else.
TEST_F(RestoreTest, TreeShapesRestoredOverALocalCopy) {
  UseFixture("");
  const std::string source = server.root() + "/source";
  const std::string expected_dir = server.root() + "/expected";
  auto src_dir = [&](const std::string& rel) {
    MakeDir(source + "/" + rel);
    Dir(rel);
  };
  auto src_file = [&](const std::string& rel, const std::string& data) {
    LocalFile(source + "/" + rel, data);
    File(rel, data);
  };
  auto num = [](int i) { return std::to_string(1000 + i); };
  struct Shape {
    const char* what;
    std::function<void()> make;                         // the snapshot and its source
    std::function<void(const std::string&)> change;     // the local copy
    std::function<void(const std::string&)> expected;   // what the restore leaves of the change
    std::vector<std::string> exclude;
    int downloads;
  };
  auto none = [](const std::string&) {};
  const std::vector<Shape> shapes = {
      {"a chain twelve deep, a sibling directory and files at every level",
       [&] {
         std::string dir;
         for (int depth = 0; depth < 12; ++depth) {
           const std::string prefix = dir.empty() ? "" : dir + "/";
           for (int f = 0; f < 3; ++f) src_file(prefix + "f" + num(f), prefix + num(f));
           src_dir(prefix + "side");
           src_file(prefix + "side/s", "side");
           dir = prefix + "level";
           src_dir(dir);
         }
       },
       [&](const std::string& root) {
         std::string dir = root;
         for (int depth = 0; depth < 12; ++depth) {
           LocalFile(dir + "/f1000x", "extra");
           LocalFile(dir + "/side/zz", "extra");
           dir += "/level";
         }
         ASSERT_EQ(unlink((root + "/level/level/level/level/level/level/f1001").c_str()), 0);
         LocalFile(root + "/level/level/level/level/level/level/level/level/level/level/level/f1002",
                   "size changed");
       },
       none, {}, 2},
      {"empty directories, some missing locally, others only local",
       [&] {
         for (int i = 0; i < 300; ++i) src_dir("e" + num(i));
         src_dir("nest");
         src_dir("nest/a");
         src_dir("nest/a/b");
       },
       [&](const std::string& root) {
         for (int i = 0; i < 300; i += 3) ASSERT_EQ(rmdir((root + "/e" + num(i)).c_str()), 0);
         for (int i = 0; i < 300; i += 7) MakeDir(root + "/e" + num(i) + "x");
         MakeDir(root + "/nest/a/b/c");
       },
       none, {}, 0},
      {"a directory longer than a batch, with directories among its files",
       [&] {
         src_dir("big");
         for (int i = 0; i < 2500; ++i) src_file("big/f" + num(i), num(i));
         for (int i = 0; i < 2500; i += 500) {
           src_dir("big/f" + num(i) + "d");
           src_file("big/f" + num(i) + "d/in", "in");
         }
         src_dir("z-after");
         src_file("z-after/last", "last");
       },
       [&](const std::string& root) {
         for (int i : {10, 1500, 2400}) LocalFile(root + "/big/f" + num(i), "size changed");
         ASSERT_EQ(unlink((root + "/big/f" + num(2000)).c_str()), 0);
         ASSERT_EQ(unlink((root + "/big/f" + num(1000) + "d/in").c_str()), 0);
         LocalFile(root + "/big/f" + num(1234) + "x", "extra");
         LocalFile(root + "/big/zz", "extra");
       },
       none, {}, 5},
      {"excluded directories, opened ahead among others, are not entered",
       [&] {
         for (int i = 0; i < 400; ++i) {
           const std::string dir = (i % 4 == 0 ? "x" : "d") + num(i);
           src_dir(dir);
           src_dir(dir + "/sub");
           src_file(dir + "/sub/f", dir);
         }
       },
       [&](const std::string& root) {
         for (int i = 0; i < 400; i += 2) {
           const std::string dir = root + "/" + (i % 4 == 0 ? "x" : "d") + num(i);
           ASSERT_EQ(unlink((dir + "/sub/f").c_str()), 0);
           LocalFile(dir + "/sub/mine", "local");
         }
       },
       [&](const std::string& root) {
         for (int i = 0; i < 400; i += 4) {
           const std::string dir = root + "/x" + num(i);
           ASSERT_EQ(unlink((dir + "/sub/f").c_str()), 0);
           LocalFile(dir + "/sub/mine", "local");
         }
       },
       {"x*"}, 100},
      {"directories replaced by files locally, files by directories",
       [&] {
         for (int i = 0; i < 300; ++i) {
           src_dir("d" + num(i));
           src_file("d" + num(i) + "/a", "a");
           src_file("d" + num(i) + "/b", "b");
         }
       },
       [&](const std::string& root) {
         for (int i = 0; i < 300; i += 10) {
           ASSERT_EQ(system(("rm -r " + root + "/d" + num(i)).c_str()), 0);
           LocalFile(root + "/d" + num(i), "a file");
           ASSERT_EQ(unlink((root + "/d" + num(i + 5) + "/a").c_str()), 0);
           MakeDir(root + "/d" + num(i + 5) + "/a");
           LocalFile(root + "/d" + num(i + 5) + "/a/inner", "local");
         }
       },
       none, {}, 90},
  };
  auto without_dir_times = [](std::vector<std::string> lines) {
    for (std::string& line : lines) {
      if (line.find(" d0") != std::string::npos) line.erase(line.rfind(' '));
    }
    return lines;
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.what);
    error_slot_reset();
    ASSERT_TRUE(client()->snap_drop(kSnap));
    for (const std::string& dir : {source, expected_dir}) {
      ASSERT_EQ(system(("rm -rf " + dir).c_str()), 0);
      MakeDir(dir);
    }
    ASSERT_EQ(system(("rm -rf " + dest + "/*").c_str()), 0);
    shape.make();
    ASSERT_EQ(system(("cp -a " + source + "/. " + dest + "/").c_str()), 0);
    ASSERT_EQ(system(("cp -a " + source + "/. " + expected_dir + "/").c_str()), 0);
    shape.change(dest);
    shape.expected(expected_dir);
    const int downloads = Downloads("");
    ExpectOk(Restore({Item("", dest, KI_FLAG_REMOVE_ABSENT, shape.exclude)}));
    EXPECT_EQ(without_dir_times(Tree(dest)), without_dir_times(Tree(expected_dir)));
    EXPECT_EQ(Downloads("") - downloads, shape.downloads);
  }
}

// An unsafe entry path met after many listings were read ahead stops the
// walk there, as it does at the start.
TEST_F(RestoreTest, UnsafePathAfterListingsReadAhead) {
  for (int i = 0; i < 300; ++i) {
    const std::string dir = "d" + std::to_string(1000 + i);
    Dir(dir);
    File(dir + "/f", "f");
  }
  Dir("zz");
  File("zz/..", "evil");
  zud::Status s = Restore({Item("", dest, KI_FLAG_REMOVE_ABSENT)});
  EXPECT_EQ(s.message(), "Unsafe path in backup zz/..: it could lead outside the destination");
  EXPECT_TRUE(Exists(dest + "/d1299"));  // its file may still have been queued
  ExpectOutsideUntouched();
}

// A download that fails gives code 100 and the rest is restored; a failure
// of the walk stops there: the next item is not run.
TEST_F(RestoreTest, FailedDownloadsAndFailedItems) {
  UseFixture("fail_download=broken");
  File("ok.txt", "fine");
  File("broken.txt", "no");
  Dir("sub");
  File("sub/also-ok", "fine too");

  zud::Status s = Restore({Item("", dest)});
  EXPECT_EQ(s.message(), "Some files where failed to download");
  EXPECT_EQ(s.code(), SNAP_INDEX_FAILED_DOWNLOAD_CODE);
  EXPECT_EQ(ReadFile(dest + "/ok.txt"), "fine");
  EXPECT_EQ(ReadFile(dest + "/sub/also-ok"), "fine too");
  EXPECT_FALSE(Exists(dest + "/broken.txt"));

  error_slot_reset();
  const std::string second = server.root() + "/second";
  MakeDir(second);
  s = Restore({Item("no/such/entry", dest), Item("", second)});
  EXPECT_EQ(s.message(), "File doesn't exist in backup no/such/entry");
  EXPECT_EQ(s.code(), 0);
  EXPECT_TRUE(Tree(second).empty());
}

// With a plug-in that puts off flushing new files until its session is
// synced, each worker syncs once it has downloaded its share; a failed sync
// makes the restore partial (the files are in place, but not known to be on
// disk).
TEST_F(RestoreTest, DownloadsAreSyncedBeforeTheWorkersLeave) {
  File("a.txt", "first");
  File("b.txt", "second");
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "failing sync" : "sync");
    error_slot_reset();
    unlink(Calls().c_str());
    const std::string target = server.root() + (fail ? "/t-fail" : "/t-ok");
    MakeDir(target);
    state.num_threads = 1;  // one session: its calls in one order
    UsePlugin(
        TestPlugin("zudtest_fixture_sync"),
        "root=" + store + ";record=" + Calls() + (fail ? ";fail_sync=1;msg=flush failed" : ""));
    zud::Status s = Restore({Item("", target)});

    std::vector<std::string> calls;
    for (const std::string& line : ReadLines(Calls())) {
      if (line.rfind("download ", 0) == 0) calls.push_back("download");
      if (line.rfind("session_sync ", 0) == 0) calls.push_back("sync");
    }
    EXPECT_EQ(calls, (std::vector<std::string>{"download", "download", "sync"}));
    EXPECT_EQ(ReadFile(target + "/a.txt"), "first");
    EXPECT_EQ(ReadFile(target + "/b.txt"), "second");
    if (fail) {
      EXPECT_EQ(s.code(), SNAP_INDEX_FAILED_DOWNLOAD_CODE) << s.message();
    } else {
      ExpectOk(s);
    }
  }
}

TEST_F(RestoreTest, SnapshotHashCheck) {
  EXPECT_TRUE(is_snapshot_hash_ok(client(), kHash, kSnap, nullptr).ok());
  EXPECT_EQ(is_snapshot_hash_ok(client(), "", kSnap, nullptr).message(),
            "Hash values are not equal on SNAP01. Received value is , the value stored is "
            "abcdef0123456789abcdef01");
  EXPECT_TRUE(is_snapshot_hash_ok(client(), "", "NOSNAP", nullptr).ok());
  EXPECT_EQ(is_snapshot_hash_ok(client(), kHash, "NOSNAP", nullptr).message(),
            "Hash values are not equal on NOSNAP. Received value is abcdef0123456789abcdef01, "
            "the value stored is NULL");
}

// A differing local file that cannot be removed (immutable) is replaced
// through the download, which takes the flag off and puts it back last.
TEST_F(RestoreTest, ImmutableLocalFileIsReplacedAndKeepsItsFlag) {
  if (!IsRoot()) GTEST_SKIP() << "needs CAP_LINUX_IMMUTABLE";
  File("locked", "new", 0640, kTime + 5);
  LocalFile(dest + "/locked", "old contents");
  if (!SetFlags(dest + "/locked", FS_IMMUTABLE_FL)) GTEST_SKIP() << "no immutable flag here";
  protected_files.push_back(dest + "/locked");

  ExpectOk(Restore({Item("", dest)}));

  EXPECT_EQ(ReadFile(dest + "/locked"), "new");
  EXPECT_NE(GetFlags(dest + "/locked") & FS_IMMUTABLE_FL, 0);
  struct stat st;
  ASSERT_EQ(stat((dest + "/locked").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, kTime + 5);
  // Nothing of the download's staging is left in the tree.
  EXPECT_EQ(Tree(dest).size(), 1u);
}

// ---- a hostile local tree, a hostile snapshot ---------------------------------

// Links the tree's owner planted, before the restore, wherever the snapshot
// has a directory, a file or an equal file: nothing outside is written,
// chowned, chmodded or removed.
TEST_F(RestoreTest, PlantedLinksAreReplacedNotFollowed) {
  Dir("docs", 0777, kTime, "daemon", "users");
  File("docs/a.txt", "restored", 0666, kTime, "daemon", "users");
  File("secret", "top secret", 0666, kTime, "daemon", "users");  // same size as the target
  ASSERT_EQ(symlink(outside.c_str(), (dest + "/docs").c_str()), 0);
  ASSERT_EQ(symlink((outside + "/secret").c_str(), (dest + "/secret").c_str()), 0);
  SetTime(outside + "/secret", kTime);
  outside_before = Tree(outside);
  // Flag 4 removes a local directory holding a link to the outside.
  MakeDir(dest + "/extra");
  ASSERT_EQ(symlink(outside.c_str(), (dest + "/extra/escape").c_str()), 0);

  ExpectOk(Restore({Item("", dest, 4)}));

  ExpectOutsideUntouched();
  struct stat st;
  ASSERT_EQ(lstat((dest + "/docs").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(ReadFile(dest + "/docs/a.txt"), "restored");
  ASSERT_EQ(lstat((dest + "/secret").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_FALSE(Exists(dest + "/extra"));
}

// The tree's owner swaps a directory for a link to the outside while the
// downloads into it are still waiting: they land in the directory the walk
// opened (now under another name), never behind the link.
TEST_F(RestoreTest, DirectorySwappedForALinkDuringTheRestore) {
  // Every download waits for the test's release, so the swap below always
  // falls between the walk making docs and the downloads into it.
  const std::string hold = server.root() + "/hold-swapped-directory";
  MakeDir(hold);
  UseFixture("hold=" + hold);
  state.num_threads = 1;
  Dir("docs");
  for (const char* name : {"one", "two", "three"}) File(std::string("docs/") + name, name);

  zud::Status s;
  std::thread restore([&] { s = Restore({Item("", dest)}); });
  auto first_held = [&] {
    for (const std::string& line : ReadLines(Calls())) {
      if (line.rfind("held 1 ", 0) == 0) return true;
    }
    return false;
  };
  for (int i = 0; i < 60000 && !first_held(); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(first_held());
  EXPECT_EQ(rename((dest + "/docs").c_str(), (dest + "/moved").c_str()), 0);
  EXPECT_EQ(symlink(outside.c_str(), (dest + "/docs").c_str()), 0);
  WriteFile(hold + "/all", "");
  restore.join();

  ExpectOk(s);
  ExpectOutsideUntouched();
  for (const char* name : {"one", "two", "three"}) {
    EXPECT_EQ(ReadFile(dest + "/moved/" + name), name);
  }
}

// Entries whose paths could reach outside the destination are refused with a
// clear error before anything is written for them; a doubled "/" is an
// ordinary path.
TEST_F(RestoreTest, SnapshotPathsThatLeaveTheDestinationAreRefused) {
  struct Case {
    std::string dir;    // a directory entry to make first ("" for none)
    std::string entry;  // the file entry
  };
  const std::vector<Case> cases = {
      {"", ".."}, {"", "."}, {"", "/abs"}, {"", "x/."}, {"x", "x/.."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    error_slot_reset();
    ASSERT_TRUE(client()->snap_drop(kSnap));
    if (!c.dir.empty()) Dir(c.dir);
    File(c.entry, "evil");
    zud::Status s = Restore({Item("", dest)});
    EXPECT_EQ(s.message(),
              "Unsafe path in backup " + c.entry + ": it could lead outside the destination");
    ExpectOutsideUntouched();
  }
  // The same through a single-entry item.
  error_slot_reset();
  Dir("x");
  File("x/../../outside/secret", "evil");
  zud::Status s = Restore({Item("x/../../outside/secret", dest + "/single")});
  EXPECT_EQ(s.message(),
            "Unsafe path in backup x/../../outside/secret: it could lead outside the destination");
  ExpectOutsideUntouched();

  error_slot_reset();
  ASSERT_TRUE(client()->snap_drop(kSnap));
  Dir("home");
  Dir("home/");
  Dir("home//docs");
  File("home//docs/a.txt", "doubled");
  MakeDir(dest + "/home");
  MakeDir(dest + "/home/docs");
  LocalFile(dest + "/home/docs/a.txt", "doubled");
  ExpectOk(Restore({Item("", dest, 4)}));
  EXPECT_EQ(ReadFile(dest + "/home/docs/a.txt"), "doubled");
}

TEST(TreeOrderTest, SlashRanksBelowEveryByte) {
  EXPECT_LT(compare_tree_order("d/a", "d/b"), 0);
  EXPECT_LT(compare_tree_order("d/a", "d/a/x"), 0);
  EXPECT_LT(compare_tree_order("d/a/x", "d/a-b"), 0);
  EXPECT_LT(compare_tree_order("d/a/x", "d/a\x01"), 0);
  EXPECT_LT(compare_tree_order("d/z", "d/\xc3\xa9"), 0);  // bytes are unsigned
  EXPECT_EQ(compare_tree_order("d/a", "d/a"), 0);
  std::string a = "d/a-b", b = "d/a/x";
  EXPECT_EQ(compare_local_and_index_files(&a, &b), FC_LOCAL_MISSING);
  EXPECT_EQ(compare_local_and_index_files(&b, &a), FC_INDEX_MISSING);
  EXPECT_EQ(compare_local_and_index_files(nullptr, &a), FC_LOCAL_MISSING);
  EXPECT_EQ(compare_local_and_index_files(&a, nullptr), FC_INDEX_MISSING);
}

}  // namespace
