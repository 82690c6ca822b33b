/*
 * Exercises two ways of reading a directory, each against a throwaway tree. The sorted listing
 * leaves out the dot entries and gives each entry to the caller, who frees it. The streaming
 * scanner hands out entries unsorted, dot entries included, and they are not freed here. It also
 * carries a running size total and can open a child relative to its own descriptor. Both factories
 * return null for a directory that does not exist.
 */
#include "fs/dir_scanners.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "fs/local_fs.h"
#include "support/temp_root.h"

using namespace zud;

namespace {

// The descriptor is closed at once, so creating thousands of files in a loop does not use up the
// process's descriptors.
void Touch(const std::string& path) { close(open(path.c_str(), O_WRONLY | O_CREAT, 0600)); }

struct dirent Named(const char* name) {
  // Zeroing the struct and copying at most one byte less than the array keeps d_name terminated
  // whatever the length of the name.
  struct dirent d = {};
  strncpy(d.d_name, name, sizeof(d.d_name) - 1);
  return d;
}

TEST(AlphabeitsortTest, DotsFirstThenUnsignedBytes) {
  // Each name sorts strictly before the next.
  const char* ordered[] = {".", "..", "-x", ".hidden", "B", "a", "a.txt", "b", "\xc3\xa9"};
  // By plain bytes '-' (0x2d) comes before '.' (0x2e), so "." and ".." lead only because they are
  // special-cased, while ".hidden" gets no such treatment. The last name starts with 0xc3, which
  // as a signed char would be -61 and sort ahead of the ASCII names.
  for (size_t i = 0; i + 1 < std::size(ordered); ++i) {
    struct dirent x = Named(ordered[i]), y = Named(ordered[i + 1]);
    const struct dirent *px = &x, *py = &y;
    EXPECT_LT(alphabetic_sort(&px, &py), 0) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_GT(alphabetic_sort(&py, &px), 0) << ordered[i + 1] << " > " << ordered[i];
    EXPECT_EQ(alphabetic_sort(&px, &px), 0);
  }
}

TEST(DirEntScannerTest, ListsSortedWithoutDotEntries) {
  TempRoot root;
  std::string dir = root.path() + "/d";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  // Created out of order, so that creation order cannot pass for sorting.
  for (const char* name : {"b", "-x", "\xc3\xa9", "a", ".hidden"}) Touch(dir + "/" + name);
  auto de = direntscanner_create(dir);
  ASSERT_NE(de, nullptr);
  EXPECT_EQ(de->path(), dir);
  std::vector<std::string> names;
  while (de->has_next()) {
    struct dirent* e = de->get_next();
    names.push_back(e->d_name);
    free(e);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"-x", ".hidden", "a", "b", "\xc3\xa9"}));
  EXPECT_EQ(de->get_next(), nullptr);
}

TEST(DirEntScannerTest, EmptyDirectoryAndMissingDirectory) {
  TempRoot root;
  auto de = direntscanner_create(root.path() + "/var/lib/dozorurur");
  ASSERT_NE(de, nullptr);
  EXPECT_FALSE(de->has_next());
  EXPECT_EQ(direntscanner_create(root.path() + "/missing"), nullptr);
}

// Closing after handing out some entries frees exactly the rest (the
// sanitizer build checks for leaks and double frees).
TEST(DirEntScannerTest, ClosingPartWayReleasesTheRest) {
  TempRoot root;
  for (const char* name : {"a", "b", "c"}) Touch(root.path() + "/tmp/" + name);
  // The filter keeps an entry when it returns nonzero; none of the three names starts with 'd', so
  // b and c are still held after the first is taken.
  auto de = direntscanner_create(
      root.path() + "/tmp", [](const struct dirent* e) { return e->d_name[0] != 'd' ? 1 : 0; });
  ASSERT_NE(de, nullptr);
  struct dirent* first = de->get_next();
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first->d_name, "a");
  free(first);
  de.reset();
}

TEST(DirScannerTest, StreamsEveryEntryAndKeepsASizeTotal) {
  TempRoot root;
  std::string dir = root.path() + "/d";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  Touch(dir + "/f1");
  Touch(dir + "/f2");
  auto ds = dirscanner_create(dir);
  ASSERT_NE(ds, nullptr);
  EXPECT_EQ(ds->path(), dir);
  EXPECT_GE(ds->fd(), 0);
  // A multiset ignores order, which the stream does not promise, yet still shows an entry handed
  // out twice.
  std::multiset<std::string> names;
  while (struct dirent* e = ds->get_next()) names.insert(e->d_name);
  EXPECT_EQ(names, (std::multiset<std::string>{".", "..", "f1", "f2"}));
  // Reading entries leaves the total at zero; it moves only by what the caller adds.
  EXPECT_EQ(ds->size(), 0);
  ds->add_size(10);
  ds->add_size(5);
  EXPECT_EQ(ds->size(), 15);
  EXPECT_EQ(dirscanner_create(dir + "/missing"), nullptr);
}

// A listing longer than one read of the directory (thousands of long
// names): the scanner hands out exactly what readdir does, names and types,
// every entry once, and stays at its end once there.
TEST(DirScannerTest, ALongListingGivesWhatReaddirGives) {
  TempRoot root;
  const std::string dir = root.path() + "/d";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  for (int i = 0; i < 2500; ++i) {
    // The number at the end keeps names unique while the length varies: i = 61 gives 41 times 'j'
    // followed by "61".
    const std::string name = dir + "/" + std::string(40 + i % 60, 'a' + i % 26) + std::to_string(i);
    if (i % 10 == 0) {
      ASSERT_EQ(mkdir(name.c_str(), 0755), 0);
    } else if (i % 10 == 1) {
      ASSERT_EQ(symlink("target", name.c_str()), 0);
    } else {
      Touch(name);
    }
  }
  std::multiset<std::string> expected;
  DIR* d = opendir(dir.c_str());
  ASSERT_NE(d, nullptr);
  while (struct dirent* e = readdir(d)) {
    expected.insert(std::string(e->d_name) + "|" + std::to_string(e->d_type));
  }
  closedir(d);
  // The 2500 created names plus "." and "..".
  ASSERT_EQ(expected.size(), 2502u);

  auto ds = dirscanner_create(dir);
  ASSERT_NE(ds, nullptr);
  std::multiset<std::string> got;
  while (struct dirent* e = ds->get_next()) {
    got.insert(std::string(e->d_name) + "|" + std::to_string(e->d_type));
  }
  EXPECT_EQ(got, expected);
  EXPECT_EQ(ds->get_next(), nullptr);
}

}  // namespace

namespace {

// A child is reached from its parent's descriptor without following a link;
// the duplicate descriptor outlives the stream.
TEST(DirScannerTest, ChildIsOpenedWithoutFollowingALinkAndSharesADescriptor) {
  TempRoot root;
  const std::string dir = root.path() + "/d";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0755), 0);
  Touch(dir + "/sub/f");
  ASSERT_EQ(symlink((dir + "/sub").c_str(), (dir + "/link").c_str()), 0);
  auto parent = dirscanner_create(dir);
  ASSERT_NE(parent, nullptr);

  // Cleared so that the check below sees the code set by the refused open; Linux reports a link as
  // ELOOP or ENOTDIR depending on whether a directory was demanded as well.
  errno = 0;
  EXPECT_EQ(dirscanner_open_child(*parent, "link"), nullptr);
  EXPECT_TRUE(errno == ELOOP || errno == ENOTDIR) << strerror(errno);
  EXPECT_EQ(dirscanner_open_child(*parent, "missing"), nullptr);
  EXPECT_EQ(errno, ENOENT);

  auto sub = dirscanner_open_child(*parent, "sub");
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(sub->path(), dir + "/sub");
  struct stat st;
  ASSERT_EQ(stat((dir + "/sub").c_str(), &st), 0);
  EXPECT_EQ(sub->status().st_ino, st.st_ino);
  int err = 0;
  std::shared_ptr<LocalDir> shared = sub->shared_dir(&err);
  ASSERT_TRUE(shared) << strerror(err);
  EXPECT_EQ(sub->shared_dir(&err), shared);  // made once
  // With the scanner destroyed, finding "f" proves that the shared descriptor is still open and
  // refers to sub.
  sub.reset();
  struct stat f;
  EXPECT_EQ(fstatat(shared->fd(), "f", &f, AT_SYMLINK_NOFOLLOW), 0);
}

}  // namespace
