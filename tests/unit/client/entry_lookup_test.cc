// How a snapshot's entries are grouped into directories: the server's parent
// of an entry must be the directory the client lists to find it, children come
// in unsigned byte order, and a walk from the top level meets every entry once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "client/entry_lookup.h"
#include "client/export_files.h"
#include "support/index_helpers.h"
#include "support/server_fixture.h"

using namespace zud;

using namespace index_helpers;

namespace {

const std::string kAccount = "acct-tree-00000000000000000000000000000000001";
const std::string kSnap = "snap.0001";

class ServerSnapshotTree : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.running()) << server_.log_text();
    client_ = server_.connect(kAccount);
    ASSERT_NE(client_, nullptr);
  }

  void insert_all(const std::vector<SnapMetaEntry>& entries) {
    for (const auto& e : entries) ASSERT_TRUE(client_->snap_meta_insert(kSnap, e)) << e.path;
  }

  TestServer server_;
  std::unique_ptr<IndexClient> client_;
};

TEST_F(ServerSnapshotTree, ChildrenComeInUnsignedByteOrder) {
  std::vector<std::string> names = {"d/b",        "d/B",    "d/a",   "d/ab", "d/a b", "d/_",
                                    "d/\xc3\xa9", "d/\x7f", "d/a/b", "d/~",  "d/0"};
  for (const auto& n : names) ASSERT_TRUE(client_->snap_meta_insert(kSnap, entry(n, id24("e"))));
  ASSERT_TRUE(client_->snap_meta_insert(kSnap, entry("d", id24("e"), S_IFDIR | 0755)));
  ASSERT_TRUE(client_->snap_meta_insert(kSnap, entry("dd", id24("e"))));

  std::vector<std::string> want;
  for (const auto& n : names) {
    if (n != "d/a/b") want.push_back(n);
  }
  std::sort(want.begin(), want.end(), [](const std::string& x, const std::string& y) {
    int c = memcmp(x.data(), y.data(), std::min(x.size(), y.size()));
    return c != 0 ? c < 0 : x.size() < y.size();
  });
  EXPECT_EQ(children(*client_, kSnap, "d"), want);
  EXPECT_EQ(children(*client_, kSnap, ""), (std::vector<std::string>{"d", "dd"}));
  EXPECT_EQ(children(*client_, kSnap, "d/a"), std::vector<std::string>{"d/a/b"});
  EXPECT_TRUE(children(*client_, kSnap, "nothing").empty());
}

// The client finds an entry by listing the directory its own split of the
// path names (get_snap_meta_entry); each case must land where that looks.
TEST_F(ServerSnapshotTree, EveryEntryIsListedWhereTheClientLooksForIt) {
  struct Case {
    const char* path;
    const char* parent;
  } cases[] = {
      {"a", ""},
      {"a/b", "a"},
      {"a/b/c", "a/b"},
      {"/", ""},
      {"/x", ""},
      {"//x", "/"},
      {"home//docs", "home/"},
      {"a/b/", "a/"},
      {"a/", ""},
      {"a//", "a"},
      {"///", "/"},
      {".", ""},
      {"a/.", ""},
      {"./x", "."},
      {"..", ""},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(client_->snap_meta_insert(kSnap, entry(c.path, id24("e"))));
  }
  std::mutex meta_mutex;
  for (const Case& c : cases) {
    std::vector<std::string> listed = children(*client_, kSnap, c.parent);
    EXPECT_NE(std::find(listed.begin(), listed.end(), c.path), listed.end())
        << "'" << c.path << "' not among the children of '" << c.parent << "'";
    auto found = get_snap_meta_entry(client_.get(), c.path, kSnap, &meta_mutex);
    ASSERT_NE(found, nullptr) << c.path;
    EXPECT_EQ(found->path, c.path);
  }
}

// A tree backed up at the snapshot's root has the entry "/" beside the top
// level; its contents are relative paths under "", so listing "/" must not
// list the top level again.
TEST_F(ServerSnapshotTree, RootOfATreeIsAChildOfTheTopLevelAndHoldsNothingOfIt) {
  insert_all({dir_entry("/"), dir_entry("docs"), entry("docs/a.txt", id24("f1")),
              entry("top.txt", id24("f2"))});
  EXPECT_EQ(children(*client_, kSnap, ""), (std::vector<std::string>{"/", "docs", "top.txt"}));
  EXPECT_TRUE(children(*client_, kSnap, "/").empty());
  EXPECT_EQ(children(*client_, kSnap, "docs"), std::vector<std::string>{"docs/a.txt"});
}

// The snapshot export walks snap_get_children from "" and descends into every
// directory entry; it must meet every entry exactly once.
TEST_F(ServerSnapshotTree, ExportWalkMeetsEveryEntryOnce) {
  std::vector<SnapMetaEntry> tree = {
      dir_entry("/"),
      dir_entry("docs"),
      entry("docs/a.txt", id24("f1")),
      dir_entry("docs/sub"),
      entry("docs/sub/b", id24("f2")),
      dir_entry("docs/sub/deeper"),
      entry("docs/sub/deeper/c", id24("f3")),
      dir_entry("docs2"),
      entry("docs2/x", id24("f4")),
      entry("zz", id24("f5")),
      dir_entry("empty"),
      entry("docs/sub/\xff", id24("f6")),
  };
  insert_all(tree);
  const std::string file = server_.root() + "/export.bin";
  ASSERT_TRUE(export_snap(client_.get(), file, kSnap, nullptr));

  int fd = open(file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::vector<std::string> exported;
  std::unique_ptr<SnapMetaEntry> se;
  while (decode_snap_meta_entry(fd, &se) == Decode::kRecord) exported.push_back(se->path);
  close(fd);

  std::vector<std::string> want = paths_of(tree);
  std::sort(want.begin(), want.end());
  std::vector<std::string> got = exported;
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
  // Directories come before their contents.
  auto at = [&](const std::string& p) {
    return std::find(exported.begin(), exported.end(), p) - exported.begin();
  };
  EXPECT_LT(at("docs"), at("docs/sub"));
  EXPECT_LT(at("docs/sub"), at("docs/sub/deeper/c"));
}

}  // namespace
