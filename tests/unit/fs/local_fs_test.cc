// The restore's file-system primitives: nothing below a starting directory
// is reached through a symbolic link, removals never follow one, and the
// downloads' staging directories stay out of the listings.
#include "fs/local_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "support/temp_root.h"
#include "support/transfer_helpers.h"

using namespace zud;

namespace {

using transfer_test::Exists;
using transfer_test::ReadFile;
using transfer_test::WriteFile;

std::vector<std::string> Listing(int dirfd) {
  std::vector<std::string> names;
  int err = 0;
  EXPECT_TRUE(zud::list_sorted(dirfd, &names, &err)) << strerror(err);
  return names;
}

class LocalFsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree = root.path() + "/tree";
    outside = root.path() + "/outside";
    ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    WriteFile(outside + "/keep", "outside");
  }
  std::shared_ptr<zud::LocalDir> Open(const std::string& path) {
    int err = 0;
    std::shared_ptr<zud::LocalDir> dir = zud::LocalDir::OpenTrusted(path, &err);
    EXPECT_TRUE(dir) << strerror(err);
    return dir;
  }

  TempRoot root;
  std::string tree, outside;
};

TEST(SplitRelativePathTest, RefusesWhatCouldLeaveTheDirectory) {
  std::vector<std::string_view> parts;
  ASSERT_TRUE(zud::split_relative_path("home//docs/a.txt/", &parts));
  EXPECT_EQ(parts, (std::vector<std::string_view>{"home", "docs", "a.txt"}));
  ASSERT_TRUE(zud::split_relative_path("", &parts));
  EXPECT_TRUE(parts.empty());
  ASSERT_TRUE(zud::split_relative_path("..a/b..", &parts));
  const std::vector<std::string_view> unsafe = {"..", "a/..",  "a/../b",
                                                ".",  "a/./b", std::string_view("a\0b", 3)};
  for (std::string_view bad : unsafe) {
    EXPECT_FALSE(zud::split_relative_path(bad, &parts)) << bad;
  }
}

// Removal goes depth first through the tree without following the links in
// it, wherever they stand, and removes the links themselves.
TEST_F(LocalFsTest, RemovalNeverFollowsALink) {
  ASSERT_EQ(mkdir((tree + "/victim").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((tree + "/victim/sub").c_str(), 0755), 0);
  WriteFile(tree + "/victim/sub/f", "f");
  ASSERT_EQ(symlink(outside.c_str(), (tree + "/victim/dirlink").c_str()), 0);
  ASSERT_EQ(symlink((outside + "/keep").c_str(), (tree + "/victim/sub/filelink").c_str()), 0);
  ASSERT_EQ(symlink(outside.c_str(), (tree + "/toplink").c_str()), 0);
  std::shared_ptr<zud::LocalDir> dir = Open(tree);

  for (const char* name : {"victim", "toplink"}) {
    struct stat st;
    ASSERT_EQ(fstatat(dir->fd(), name, &st, AT_SYMLINK_NOFOLLOW), 0);
    zud::remove_entry(dir->fd(), name, st);
  }
  // A directory status for what is now a link (swapped since it was read).
  ASSERT_EQ(symlink(outside.c_str(), (tree + "/swapped").c_str()), 0);
  struct stat as_dir = {};
  as_dir.st_mode = S_IFDIR | 0755;
  zud::remove_entry(dir->fd(), "swapped", as_dir);

  EXPECT_TRUE(Listing(dir->fd()).empty());
  EXPECT_EQ(ReadFile(outside + "/keep"), "outside");
  EXPECT_EQ(Listing(Open(outside)->fd()), std::vector<std::string>{"keep"});
}

TEST_F(LocalFsTest, ChainRefusesLinksAndUnsafePaths) {
  ASSERT_EQ(mkdir((tree + "/a").c_str(), 0755), 0);
  ASSERT_EQ(symlink(outside.c_str(), (tree + "/a/link").c_str()), 0);
  zud::DirChain chain(Open(tree));
  std::shared_ptr<zud::LocalDir> dir;
  std::string name;
  int err = 0;
  ASSERT_TRUE(chain.Resolve("a//x", &dir, &name, &err));
  EXPECT_EQ(dir->path(), tree + "/a");
  EXPECT_EQ(name, "x");
  EXPECT_FALSE(chain.Resolve("a/link/keep", &dir, &name, &err));
  EXPECT_TRUE(err == ENOTDIR || err == ELOOP) << strerror(err);
  EXPECT_FALSE(chain.Resolve("a/../../outside/keep", &dir, &name, &err));
  EXPECT_EQ(err, EINVAL);
}

// Every name in the directory, sorted.
std::vector<std::string> RawNames(const std::string& path) {
  std::vector<std::string> names = transfer_test::ListedNames(path);
  std::sort(names.begin(), names.end());
  return names;
}

// Another walk's listing of the same directory never sees a staging
// directory, while one of the same name made by the tree's owner stays
// visible; the staging directory goes with its LocalDir.
TEST_F(LocalFsTest, StagingDirectoriesAreHiddenAndRemoved) {
  WriteFile(tree + "/file", "old");
  const std::string mimic = ".zudurivi-staging-mine";
  ASSERT_EQ(mkdir((tree + "/" + mimic).c_str(), 0700), 0);
  std::shared_ptr<zud::LocalDir> writer = Open(tree);
  std::shared_ptr<zud::LocalDir> reader = Open(tree);
  int err = 0;
  {
    zud::StagedFile staged;
    ASSERT_TRUE(staged.Begin(writer, "file", &err)) << strerror(err);
    EXPECT_EQ(RawNames(tree).size(), 3u);
    EXPECT_EQ(Listing(reader->fd()), (std::vector<std::string>{mimic, "file"}));
    WriteFile(staged.plugin_path(), "new");
    ASSERT_TRUE(staged.OpenWritten(&err)) << strerror(err);
    ASSERT_TRUE(staged.Commit(&err)) << strerror(err);
  }
  EXPECT_EQ(ReadFile(tree + "/file"), "new");
  writer.reset();
  EXPECT_EQ(RawNames(tree), (std::vector<std::string>{mimic, "file"}));
}

// A directory made inside a set-gid directory is set-gid itself: staging
// works there all the same, and a staging directory left there by a restore
// that is gone is still recognised as ours and removed.
TEST_F(LocalFsTest, StagingInsideASetGidDirectory) {
  const std::string shared = tree + "/shared";
  ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
  ASSERT_EQ(chmod(shared.c_str(), 02775), 0);
  // A pid that is gone: a child that has been waited for.
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  const std::string stale = ".zudurivi-staging-" + std::to_string(gone) + "-7";
  ASSERT_EQ(mkdir((shared + "/" + stale).c_str(), 0700), 0);
  struct stat st;
  ASSERT_EQ(stat((shared + "/" + stale).c_str(), &st), 0);
  ASSERT_EQ(st.st_mode & 07777, 02700u);  // what a killed restore leaves here
  WriteFile(shared + "/" + stale + "/half", "partial");

  std::shared_ptr<zud::LocalDir> dir = Open(shared);
  EXPECT_TRUE(Listing(dir->fd()).empty());
  EXPECT_FALSE(Exists(shared + "/" + stale));
  int err = 0;
  {
    zud::StagedFile staged;
    ASSERT_TRUE(staged.Begin(dir, "f", &err)) << strerror(err);
    WriteFile(staged.plugin_path(), "new");
    ASSERT_TRUE(staged.OpenWritten(&err)) << strerror(err);
    EXPECT_EQ(staged.CommitIfNew(&err), StagedFile::NewCommit::kMoved) << strerror(err);
  }
  EXPECT_EQ(ReadFile(shared + "/f"), "new");
  dir.reset();
  EXPECT_EQ(RawNames(shared), (std::vector<std::string>{"f"}));
}

// A staged file moved into place only where its name is free: whatever has
// the name is left as it was for the replacing way (Commit).
TEST_F(LocalFsTest, CommitIfNewMovesOnlyOntoAFreeName) {
  struct Case {
    const char* what;
    void (*make)(const std::string& path);
    StagedFile::NewCommit expected;
  } cases[] = {
      {"free name", [](const std::string&) {}, StagedFile::NewCommit::kMoved},
      {"file", [](const std::string& p) { WriteFile(p, "old"); }, StagedFile::NewCommit::kTaken},
      {"directory", [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0755), 0); },
       StagedFile::NewCommit::kTaken},
      {"link", [](const std::string& p) { ASSERT_EQ(symlink("nowhere", p.c_str()), 0); },
       StagedFile::NewCommit::kTaken},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = std::string("t-") + c.what;
    const std::string path = tree + "/" + name;
    c.make(path);
    struct stat before = {};
    const bool existed = lstat(path.c_str(), &before) == 0;
    std::shared_ptr<zud::LocalDir> dir = Open(tree);
    int err = 0;
    {
      zud::StagedFile staged;
      ASSERT_TRUE(staged.Begin(dir, name, &err)) << strerror(err);
      WriteFile(staged.plugin_path(), "new");
      ASSERT_TRUE(staged.OpenWritten(&err)) << strerror(err);
      EXPECT_EQ(staged.CommitIfNew(&err), c.expected) << strerror(err);
    }
    struct stat after = {};
    ASSERT_EQ(lstat(path.c_str(), &after), 0);
    if (!existed) {
      EXPECT_EQ(ReadFile(path), "new");
      EXPECT_EQ(after.st_nlink, 1u);  // no second name left in the staging directory
    } else {
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_mode, before.st_mode);
    }
    dir.reset();
    // Nothing staged is left behind either way.
    std::vector<std::string> names = RawNames(tree);
    EXPECT_EQ(
        std::count_if(names.begin(), names.end(), [](const std::string& n) { return n[0] == '.'; }),
        0);
  }
  EXPECT_EQ(ReadFile(tree + "/t-file"), "old");
}

// Downloads of one name into one directory, one after another, each find
// the staged name free again; a move that fails is reported and leaves
// nothing staged and the target as it was.
TEST_F(LocalFsTest, CommitIfNewReusesTheStagedNameAndReportsAFailedMove) {
  std::shared_ptr<zud::LocalDir> dir = Open(tree);
  int err = 0;
  for (const char* name : {"a", "b", "a"}) {
    SCOPED_TRACE(name);
    zud::StagedFile staged;
    ASSERT_TRUE(staged.Begin(dir, name, &err)) << strerror(err);
    WriteFile(staged.plugin_path(), std::string("contents of ") + name);
    ASSERT_TRUE(staged.OpenWritten(&err)) << strerror(err);
    // The second "a" meets the first one in place.
    const bool fresh = std::string(name) == "b" || !Exists(tree + "/" + name);
    EXPECT_EQ(staged.CommitIfNew(&err),
              fresh ? StagedFile::NewCommit::kMoved : StagedFile::NewCommit::kTaken);
    if (!fresh) {
      ASSERT_TRUE(staged.Commit(&err)) << strerror(err);
    }
    EXPECT_EQ(ReadFile(tree + "/" + name), std::string("contents of ") + name);
  }

  if (geteuid() != 0) GTEST_SKIP() << "needs CAP_LINUX_IMMUTABLE";
  const std::string locked = tree + "/locked";
  ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);
  std::shared_ptr<zud::LocalDir> locked_dir = Open(locked);
  zud::StagedFile staged;
  ASSERT_TRUE(staged.Begin(locked_dir, "x", &err)) << strerror(err);
  WriteFile(staged.plugin_path(), "new");
  ASSERT_TRUE(staged.OpenWritten(&err)) << strerror(err);
  int flags = FS_IMMUTABLE_FL;
  if (ioctl(locked_dir->fd(), FS_IOC_SETFLAGS, &flags) != 0) GTEST_SKIP() << "no immutable flag";
  err = 0;
  EXPECT_EQ(staged.CommitIfNew(&err), StagedFile::NewCommit::kFailed);
  EXPECT_EQ(err, EPERM) << strerror(err);
  flags = 0;
  ASSERT_EQ(ioctl(locked_dir->fd(), FS_IOC_SETFLAGS, &flags), 0);
  EXPECT_FALSE(Exists(locked + "/x"));

  // Still moved in by name once the directory takes names again.
  zud::StagedFile next;
  ASSERT_TRUE(next.Begin(locked_dir, "x", &err)) << strerror(err);
  WriteFile(next.plugin_path(), "next");
  ASSERT_TRUE(next.OpenWritten(&err)) << strerror(err);
  EXPECT_EQ(next.CommitIfNew(&err), StagedFile::NewCommit::kMoved) << strerror(err);
  EXPECT_EQ(ReadFile(locked + "/x"), "next");
}

}  // namespace

namespace {

// The destination a caller names: its parents are followed, its own last
// component never, with or without a trailing "/".
TEST_F(LocalFsTest, DestinationWhoseLastComponentIsALinkIsRefused) {
  ASSERT_EQ(symlink(outside.c_str(), (tree + "/rest").c_str()), 0);
  ASSERT_EQ(mkdir((tree + "/real").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((tree + "/real/x").c_str(), 0755), 0);
  ASSERT_EQ(symlink((tree + "/real").c_str(), (tree + "/parent").c_str()), 0);
  struct Case {
    std::string path;
    int err;  // 0: opens
  } cases[] = {
      {tree + "/rest", ELOOP},     {tree + "/rest/", ELOOP},     {tree + "/rest//", ELOOP},
      {tree + "/parent/x", 0},     {tree + "/parent/x/", 0},     {tree, 0},
      {tree + "/missing", ENOENT}, {outside + "/keep", ENOTDIR},
  };
  for (const Case& c : cases) {
    int err = 0;
    std::shared_ptr<zud::LocalDir> dir = zud::LocalDir::OpenDestination(c.path, &err);
    EXPECT_EQ(dir != nullptr, c.err == 0) << c.path;
    if (c.err != 0) {
      EXPECT_EQ(err, c.err) << c.path << ": " << strerror(err);
    }
  }
}

// Attributes go only to the inode that was looked at.
TEST_F(LocalFsTest, CheckedOpenRefusesAnythingButTheInodeLookedAt) {
  WriteFile(tree + "/f", "mine");
  std::shared_ptr<zud::LocalDir> dir = Open(tree);
  struct stat seen;
  ASSERT_EQ(fstatat(dir->fd(), "f", &seen, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_TRUE(zud::open_checked(dir->fd(), "f", seen).valid());

  // Swapped for another file, for a link to the same file, for a FIFO.
  ASSERT_EQ(rename((tree + "/f").c_str(), (tree + "/g").c_str()), 0);
  WriteFile(tree + "/f", "other");
  EXPECT_FALSE(zud::open_checked(dir->fd(), "f", seen).valid());
  ASSERT_EQ(unlink((tree + "/f").c_str()), 0);
  ASSERT_EQ(symlink((tree + "/g").c_str(), (tree + "/f").c_str()), 0);
  EXPECT_FALSE(zud::open_checked(dir->fd(), "f", seen).valid());
  ASSERT_EQ(unlink((tree + "/f").c_str()), 0);
  ASSERT_EQ(mkfifo((tree + "/f").c_str(), 0600), 0);
  EXPECT_FALSE(zud::open_checked(dir->fd(), "f", seen).valid());

  struct stat dir_st;
  ASSERT_EQ(fstatat(dir->fd(), ".", &dir_st, 0), 0);
  ASSERT_EQ(symlink(tree.c_str(), (tree + "/loop").c_str()), 0);
  EXPECT_FALSE(zud::open_checked(dir->fd(), "loop", dir_st).valid());
}

}  // namespace
