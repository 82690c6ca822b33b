#include "backup/scan_entry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "base/path_layout.h"
#include "support/temp_root.h"
#include "wire/records.h"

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

std::string EncodedEntry(const SnapMetaEntry& se) {
  std::string out;
  encode_snap_meta_entry(&out, &se);
  return out;
}

// An entry filled again (the scan reuses them from batch to batch) is the
// entry scan_entry makes afresh, byte for byte on the wire, whatever the
// entry held before: a link's target, longer paths, other owners.
TEST(ScanEntryTest, AnEntryFilledAgainIsTheFreshEntry) {
  TempRoot root;
  OwnerNames names;
  const std::string file = root.path() + "/f";
  const std::string link = root.path() + "/l";
  ASSERT_EQ(close(open(file.c_str(), O_WRONLY | O_CREAT, 0640)), 0);
  ASSERT_EQ(symlink("a-target-longer-than-a-small-string", link.c_str()), 0);
  struct stat file_st, link_st;
  ASSERT_EQ(lstat(file.c_str(), &file_st), 0);
  ASSERT_EQ(lstat(link.c_str(), &link_st), 0);
  struct stat nameless = file_st;
  nameless.st_uid = 3999999;
  nameless.st_gid = 3999999;

  struct Step {
    const std::string* path;
    std::string index_path;
    const struct stat* st;
  };
  const Step steps[] = {
      {&link, std::string(200, 'l'), &link_st},
      {&file, "f", &file_st},
      {&link, "l", &link_st},
      {&file, "meta/nameless", &nameless},
  };
  SnapMetaEntry slot;
  for (const Step& step : steps) {
    std::unique_ptr<SnapMetaEntry> fresh = scan_entry(*step.path, step.index_path, kId, *step.st, &names);
    ASSERT_NE(fresh, nullptr);
    ASSERT_TRUE(fill_scan_entry(&slot, *step.path, step.index_path, kId, *step.st, &names));
    EXPECT_EQ(EncodedEntry(slot), EncodedEntry(*fresh)) << step.index_path;
  }
}

// The scan makes each entry's index path from a prefix made once per tree:
// the same path as generate_destination_meta_path for every shape of
// snapshot path, destination and source, trailing "/" and roots included.
TEST(ScanEntryTest, IndexPathsAreThoseOfTheLayoutRule) {
  struct Case {
    const char* snap;
    const char* destination;
    const char* source;
    const char* local;
  };
  const Case cases[] = {
      {"/acct/SNAP01", "/acct/SNAP01", "/home/u", "/home/u/a/b.txt"},
      {"/acct/SNAP01", "/acct/SNAP01/", "/home/u", "/home/u/a"},
      {"/acct/SNAP01", "/acct/SNAP01/www/site", "/home/u", "/home/u/a/b"},
      {"/acct/SNAP01", "/acct/SNAP01/www/", "/home/u/", "/home/u/x"},
      {"/acct/SNAP01", "/acct", "/home/u", "/home/u/x"},          // shorter than the snapshot
      {"/acct/SNAP01", "/acct/SNAP01x/y", "/home/u", "/home/u/x"},  // no "/" after the cut
      {"/acct/SNAP01", "/acct/SNAP01/d", "/", "/etc/passwd"},
      {"/acct/SNAP01", "/acct/SNAP01", "/", "/x"},
      {"/acct/SNAP01", "/acct/SNAP01/d", "/home/u", "/home/u"},  // the source itself
      {"/acct/SNAP01", "/acct/SNAP01/d", "/home/u", "/ho"},      // shorter than the source
      {"/acct/SNAP01", "/acct/SNAP01/d", "/home/u", "/home/u//two"},
      {"", "", "", "rel/x"},
  };
  std::string out = "left over from an earlier entry";
  for (const Case& c : cases) {
    IndexPathMaker maker(c.snap, c.destination, c.source);
    maker.make(c.local, &out);
    EXPECT_EQ(out, generate_destination_meta_path(c.snap, c.destination, c.source, c.local))
        << c.destination << " " << c.source << " " << c.local;
  }
}

}  // namespace
