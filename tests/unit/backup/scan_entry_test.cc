#include "backup/scan_entry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "support/temp_root.h"

using namespace zud;

namespace {

const char kId[] = "0123456789abcdef01234567";

TEST(ScanEntryTest, EntriesForFilesAndLinks) {
  TempRoot root;
  OwnerNames names;
  std::string file = root.path() + "/f";
  std::string link = root.path() + "/l";
  ASSERT_EQ(close(open(file.c_str(), O_WRONLY | O_CREAT, 0640)), 0);
  ASSERT_EQ(symlink("target-abcdef", link.c_str()), 0);

  struct stat st;
  ASSERT_EQ(lstat(file.c_str(), &st), 0);
  auto se = scan_entry(file, "meta/f", kId, st, &names);
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->path, "meta/f");
  EXPECT_EQ(se->link, "");
  EXPECT_EQ(se->perms, st.st_mode);
  EXPECT_TRUE(S_ISREG(se->perms));
  EXPECT_EQ(se->uid, st.st_uid);
  struct passwd* pw = getpwuid(st.st_uid);
  EXPECT_EQ(se->user, pw ? pw->pw_name : "");
  EXPECT_STREQ(se->full_id, kId);

  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  se = scan_entry(link, "meta/l", kId, st, &names);
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->link, "target-abcdef");
  EXPECT_EQ(se->size, 13);

  // A target longer than the stat said is cut to the stat size.
  struct stat shorter = st;
  shorter.st_size = 6;
  se = scan_entry(link, "meta/l", kId, shorter, &names);
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->link, "target");

  // A link that cannot be read gives no entry.
  EXPECT_EQ(scan_entry((root.path() + "/gone"), "meta/g", kId, st, &names), nullptr);

  // Ids without a name give empty names.
  struct stat nameless = {};
  nameless.st_mode = S_IFREG | 0600;
  nameless.st_uid = 3999999;
  nameless.st_gid = 3999999;
  se = scan_entry(file, "meta/f", kId, nameless, &names);
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->user, "");
  EXPECT_EQ(se->group, "");
  EXPECT_EQ(se->uid, 3999999u);
}

}  // namespace
