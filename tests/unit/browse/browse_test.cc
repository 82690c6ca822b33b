/*
 * Tests the path helpers and argument checks behind snapshot browsing. The helpers turn a full
 * path into one relative to the snapshot, find an entry's parent, and join paths again. They work
 * by length, so odd slashes give results that the tables fix exactly.
 */
#include "browse/browse.h"

#include <gtest/gtest.h>

#include <string>

#include "wire/entry_path.h"

using namespace zud;

namespace {

struct RelativeCase {
  const char* file_path;
  const char* path;
  const char* relative;
};

TEST(BrowseTest, RelativePathIsCutByLength) {
  // The path's length is cut, then one leading and one trailing slash. "/a/bc" loses 4 characters
  // and becomes "c", although "/a/b" is not its parent directory.
  const RelativeCase cases[] = {
      {"/home/u/docs/a.txt", "/home/u", "docs/a.txt"},
      {"/home/u/docs/a.txt", "/home/u/", "docs/a.txt"},
      {"/home/u/docs/", "/home/u", "docs"},
      {"/home/u/docs//", "/home/u", "docs/"},  // only one trailing "/" goes
      {"/home/u", "/home/u", ""},              // the snapshot root
      {"/home/u/", "/home/u", ""},
      {"/a/bc", "/a/b", "c"},  // the prefix is not compared
      {"/x/y/z", "/a/b", "z"},
      {"/a//", "/a", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(snap_relative_path(c.file_path, std::string(c.path).size()), c.relative)
        << c.file_path << " under " << c.path;
  }
}

TEST(BrowseTest, ParentDirectoryFollowsBasename) {
  // The parent is the source cut by the basename's length plus one. "a//b" keeps 4-1-1 = 2
  // characters, "a/"; "docs/" keeps 5-4-1 = 0.
  const std::pair<const char*, const char*> cases[] = {
      {"docs/a.txt", "docs"},
      {"docs/sub/c.txt", "docs/sub"},
      {"top.txt", ""},  // no directory part: the root
      {"", ""},         // basename "." : the root
      {"docs/", ""},    // trailing "/" ignored by basename, then cut by length
      {"a//b", "a/"},
      {"/", ""},
      {"//", ""},
  };
  for (const auto& [source, parent] : cases) {
    EXPECT_EQ(snap_entry_parent(source), parent) << "source '" << source << "'";
  }
}

TEST(BrowseTest, FullPathJoinsWithOneSlash) {
  EXPECT_EQ(snap_entry_full_path("/home/u", "docs/a.txt"), "/home/u/docs/a.txt");
  // The base is not trimmed, so its own slash is doubled.
  EXPECT_EQ(snap_entry_full_path("/home/u/", "docs/a.txt"), "/home/u//docs/a.txt");
}

TEST(BrowseTest, ValidationReportsTheFirstFailingCheck) {
  // The leading slash counts, making this exactly the 4096-character limit; p4097 is one over.
  const std::string p4096 = "/" + std::string(4095, 'p');
  const std::string p4097 = p4096 + "p";
  struct Case {
    std::string file_path, path, snap;
    const char* message;  // null: valid
  } cases[] = {
      {"/a/b", "/a", "SNAP01", nullptr},
      {"/a/b", "/a", "SNAP01234567", nullptr},
      {p4096, p4096, "SNAP01", nullptr},
      {"/a/b", "/a", "SNAP0", "Invalid snap_name length! Valid range: 6 - 12"},
      {"", "", "SNAP012345678", "Invalid snap_name length! Valid range: 6 - 12"},
      {"", "/a", "SNAP01", "Invalid file path length! Valid range: 1 - 4096"},
      {p4097, "/a", "SNAP01", "Invalid file path length! Valid range: 1 - 4096"},
      {"/a", "", "SNAP01", "Invalid path length! Valid range: 1 - 4096"},
      {p4096, p4097, "SNAP01", "Invalid path length! Valid range: 1 - 4096"},
      {"/a", "/a/b", "SNAP01", "file_path length cannot be less than the path length!"},
  };
  // Several rows break more than one rule to fix the order: snapshot name, file path, path, then
  // their relative lengths.
  for (const auto& c : cases) {
    zud::Status s = validate_browse_args(c.file_path, c.path, c.snap);
    if (c.message == nullptr) {
      EXPECT_TRUE(s.ok()) << s.message();
    } else {
      EXPECT_TRUE(s.is_error());
      EXPECT_EQ(s.message(), c.message);
      EXPECT_EQ(s.code(), 0);
    }
  }
}

}  // namespace
