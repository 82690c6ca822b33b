/*
 * Pins down the string rules that map between local paths, snapshot paths and index paths, along
 * with the include/exclude decision and the names of database transfer files. Most of the
 * functions cut by length instead of comparing prefixes, so many cases probe trailing slashes and
 * inputs shorter than the cut. The larger groups are tables of named cases run by one test body.
 * The last test joins two halves: a name split by the server-side parser is written as an export
 * path and must parse back to the same parts.
 */
#include "base/path_layout.h"

#include <fnmatch.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/export_files.h"

using namespace zud;

namespace {

using List = std::vector<std::string>;

// ---- include / exclude rules ------------------------------------------------

struct InclusionCase {
  // Becomes the test's name suffix through the generator lambda, so it must be unique in its table
  // and use just letters, digits and underscores.
  const char* name;
  const char* full_path;
  // The scan root. Its length is cut from full_path to get the relative path that the patterns
  // see: "/home/u/docs/b.log" under "/home/u" is tested as "docs/b.log".
  const char* source;
  List include;
  List exclude;
  FileInclusion expected;
};

// Carries no state of its own; it exists so that one body can run once for each InclusionCase.
class IncludeFileEvalTest : public ::testing::TestWithParam<InclusionCase> {};

TEST_P(IncludeFileEvalTest, Decides) {
  const InclusionCase& c = GetParam();
  // The include list decides first: a path matched by both lists is kept, and one matched by the
  // exclude list alone is left out.
  EXPECT_EQ(include_file_eval(c.full_path, c.source, c.include, c.exclude), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, IncludeFileEvalTest,
    ::testing::Values(
        InclusionCase{"NoListsIncludes", "/home/u/a.txt", "/home/u", {}, {}, FI_INCLUDE},
        // Wildcards match across "/".
        InclusionCase{
            "StarExcludesTopLevel", "/home/u/a.log", "/home/u", {}, {"*.log"}, FI_EXCLUDE},
        InclusionCase{
            "StarExcludesNested", "/home/u/docs/b.log", "/home/u", {}, {"*.log"}, FI_EXCLUDE},
        InclusionCase{
            "QuestionMarkMatchesSlash", "/home/u/a/b", "/home/u", {}, {"a?b"}, FI_EXCLUDE},
        // An include match overrides an exclude match.
        InclusionCase{"IncludeBringsBackOne",
                      "/home/u/docs/b.log",
                      "/home/u",
                      {"docs/b.log"},
                      {"*.log"},
                      FI_INCLUDE},
        InclusionCase{"IncludeLeavesOthersOut",
                      "/home/u/a.log",
                      "/home/u",
                      {"docs/b.log"},
                      {"*.log"},
                      FI_EXCLUDE},
        // One leading "/" of a pattern is ignored, in both lists.
        InclusionCase{"LeadingSlashExclude", "/home/u/tmp", "/home/u", {}, {"/tmp"}, FI_EXCLUDE},
        InclusionCase{"LeadingSlashInclude", "/home/u/tmp", "/home/u", {"/tmp"}, {"*"}, FI_INCLUDE},
        InclusionCase{"OnlyOneLeadingSlash", "/home/u/tmp", "/home/u", {}, {"//tmp"}, FI_INCLUDE},
        // 'dir/' and 'dir/***' against the directory and what lies below.
        InclusionCase{
            "DirSlashIncludesDir", "/home/u/docs", "/home/u", {"docs/"}, {"*"}, FI_INCLUDE},
        InclusionCase{
            "DirSlashNotBelow", "/home/u/docs/a", "/home/u", {"docs/"}, {"*"}, FI_EXCLUDE},
        InclusionCase{
            "DirStarsIncludesDir", "/home/u/docs", "/home/u", {"docs/***"}, {"*"}, FI_INCLUDE},
        InclusionCase{"DirStarsIncludesBelow",
                      "/home/u/docs/x/y.txt",
                      "/home/u",
                      {"docs/***"},
                      {"*"},
                      FI_INCLUDE},
        InclusionCase{
            "DirStarsNotSibling", "/home/u/docsx", "/home/u", {"docs/***"}, {"*"}, FI_EXCLUDE},
        // The special forms are recognised by length only: a wildcard prefix
        // reaches the directory itself only at the directory name's length.
        InclusionCase{"WildcardDirStarsSameLength",
                      "/home/u/docs",
                      "/home/u",
                      {"d??s/***"},
                      {"*"},
                      FI_INCLUDE},
        InclusionCase{"WildcardDirStarsOtherLength",
                      "/home/u/docs",
                      "/home/u",
                      {"d*/***"},
                      {"*"},
                      FI_EXCLUDE},
        InclusionCase{"WildcardDirStarsStillBelow",
                      "/home/u/docs/a",
                      "/home/u",
                      {"d*/***"},
                      {"*"},
                      FI_INCLUDE},
        // A source with or without its trailing "/" gives the same relative path.
        InclusionCase{"SourceTrailingSlash",
                      "/home/u/docs/b.log",
                      "/home/u/",
                      {},
                      {"docs/b.log"},
                      FI_EXCLUDE},
        InclusionCase{"SourceNoTrailingSlash",
                      "/home/u/docs/b.log",
                      "/home/u",
                      {},
                      {"docs/b.log"},
                      FI_EXCLUDE},
        // The scan root itself matches as the empty path.
        InclusionCase{"RootIsEmptyPath", "/home/u", "/home/u", {}, {"*"}, FI_EXCLUDE},
        // A source longer than the path is clamped, not read past.
        InclusionCase{"SourceLongerThanPath", "/a", "/a/very/long/source", {}, {"x"}, FI_INCLUDE},
        // A backslash quotes the next character.
        InclusionCase{"BackslashQuotes", "/s/a*b", "/s", {}, {"a\\*b"}, FI_EXCLUDE},
        InclusionCase{"BackslashQuotesNoWildcard", "/s/axb", "/s", {}, {"a\\*b"}, FI_INCLUDE}),
    [](const auto& info) { return std::string(info.param.name); });

// Results follow fnmatch: 0 is a match and nonzero a miss. One matching pattern anywhere in the
// list is enough, whether it comes first or last.
TEST(CheckPatternsTest, ResultValues) {
  // An empty list counts as a miss, so it neither brings a file back nor leaves one out.
  EXPECT_EQ(check_include_file("a", {}), 1);
  EXPECT_EQ(check_exclude_file("a", {}), 1);
  EXPECT_EQ(check_include_file("a", {"x", "a"}), 0);
  EXPECT_EQ(check_exclude_file("a", {"a", "x"}), 0);
  EXPECT_EQ(check_exclude_file("a", {"x", "y"}), FNM_NOMATCH);
  // The 'dir/' form only on the include side.
  EXPECT_EQ(check_include_file("docs", {"docs/"}), 0);
  // On the exclude side "docs/" stays an ordinary pattern, whose final slash the path "docs"
  // lacks.
  EXPECT_EQ(check_exclude_file("docs", {"docs/"}), FNM_NOMATCH);
  // A lone "/" pattern is the empty pattern: it matches only the empty path.
  EXPECT_EQ(check_exclude_file("", {"/"}), 0);
  EXPECT_EQ(check_include_file("", {"/"}), 0);
  EXPECT_EQ(check_exclude_file("a", {"/"}), FNM_NOMATCH);
}

// ---- path layout --------------------------------------------------------------

constexpr const char* kSnap = "/b/acct/snap01";

// One backup layout: where a source tree lands inside the snapshot, and the index paths expected
// for an element and for the scan root.
struct MetaPathCase {
  const char* name;
  const char* destination;
  const char* source;
  const char* local;  // a file or a directory under source
  // The destination with the snapshot path cut off, followed by local with the source cut off:
  // "home" and "/docs/a.txt" give "home/docs/a.txt".
  const char* file_index_path;
  const char* dir_index_path;   // build_meta_path_dir of local
  // Kept as its own column because the root has special results: "/" when the destination is the
  // snapshot path, but "" when that path ends with a slash.
  const char* root_index_path;  // build_meta_path_dir of the scan root
};

class MetaPathTest : public ::testing::TestWithParam<MetaPathCase> {};

// The file and directory builders must agree below the root. They get the same local path here, so
// a change to one that shifts a separator shows up against the other.
TEST_P(MetaPathTest, IndexPaths) {
  const MetaPathCase& c = GetParam();
  EXPECT_EQ(generate_destination_meta_path(kSnap, c.destination, c.source, c.local),
            c.file_index_path);
  EXPECT_EQ(build_meta_path_dir(kSnap, c.destination, c.source, c.local), c.dir_index_path);
  // Passing the source as the local path asks for the scan root's own index path.
  EXPECT_EQ(build_meta_path_dir(kSnap, c.destination, c.source, c.source), c.root_index_path);
}

// kSnap is 14 characters long, so a destination loses those and the slash after them. A
// destination of "/b" is shorter than that cut, and a local "/h" is shorter than its source; both
// are clamped to nothing, which gives "" in all three columns.
INSTANTIATE_TEST_SUITE_P(
    Layout, MetaPathTest,
    ::testing::Values(
        MetaPathCase{"BelowRoot", "/b/acct/snap01/home", "/home/u", "/home/u/docs/a.txt",
                     "home/docs/a.txt", "home/docs/a.txt", "home"},
        MetaPathCase{"BelowRootDir", "/b/acct/snap01/home", "/home/u", "/home/u/docs", "home/docs",
                     "home/docs", "home"},
        MetaPathCase{"SourceTrailingSlash", "/b/acct/snap01/home", "/home/u/", "/home/u/docs/a.txt",
                     "home/docs/a.txt", "home/docs/a.txt", "home"},
        MetaPathCase{"AtSnapshotRoot", "/b/acct/snap01", "/home/u", "/home/u/docs/a.txt",
                     "docs/a.txt", "docs/a.txt", "/"},
        // A destination ending with "/" doubles the separator...
        MetaPathCase{"DestinationTrailingSlash", "/b/acct/snap01/home/", "/home/u",
                     "/home/u/docs/a.txt", "home//docs/a.txt", "home//docs/a.txt", "home/"},
        // ...except the snapshot path + "/": the root becomes the empty path.
        MetaPathCase{"SnapshotPathWithSlash", "/b/acct/snap01/", "/home/u", "/home/u/docs/a.txt",
                     "docs/a.txt", "docs/a.txt", ""},
        MetaPathCase{"DeepDestination", "/b/acct/snap01/x/y", "/s", "/s/f", "x/y/f", "x/y/f",
                     "x/y"},
        // Strings shorter than the lengths cut from them are clamped.
        MetaPathCase{"DestinationShorterThanSnapshot", "/b", "/home/u/long", "/h", "", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PathLayoutTest, FullPathAndAccountPaths) {
  // These three joins end up with one slash, whether or not the directory brings its own, and "/"
  // does not turn into "//a".
  EXPECT_EQ(build_file_full_path("/home/u", "a"), "/home/u/a");
  EXPECT_EQ(build_file_full_path("/home/u/", "a"), "/home/u/a");
  EXPECT_EQ(build_file_full_path("/", "a"), "/a");
  // 6 is the length of the snapshot name. Cutting "snap01" from the end leaves "/b/acct/", and
  // "files/" plus the id is added to that.
  EXPECT_EQ(generate_upload_path(kSnap, 6, "0123456789abcdef01234567"),
            "/b/acct/files/0123456789abcdef01234567");
  EXPECT_EQ(account_folder(kSnap, 6), "/b/acct/");
  // "ab" is shorter than the 6 characters to cut, so nothing is left of it and the result is a
  // relative path.
  EXPECT_EQ(generate_upload_path("ab", 6, "id"), "files/id");
  EXPECT_EQ(duplicate_path("/a/b/"), "/a/b");
  // One trailing slash is removed, not the whole run of them.
  EXPECT_EQ(duplicate_path("/a/b//"), "/a/b/");
  EXPECT_EQ(duplicate_path("/a/b"), "/a/b");
  EXPECT_EQ(duplicate_path(""), "");
}

// One restore layout: the item chosen in the snapshot, the local destination, and an entry's index
// path with the local path it should get.
struct RestorePathCase {
  const char* name;
  const char* source;
  const char* destination;
  const char* index_path;
  // Also the prefix that is cut, by length, from index_path. It is empty when the whole snapshot
  // is restored.
  const char* item_index_path;  // generate_source_meta_path of source
  const char* download_path;
};

class RestorePathTest : public ::testing::TestWithParam<RestorePathCase> {};

// Covers the two restore steps together: source becomes an item index path, and the entry's path
// below that item is placed under destination.
TEST_P(RestorePathTest, LocalTargets) {
  const RestorePathCase& c = GetParam();
  EXPECT_EQ(generate_source_meta_path(c.source, kSnap), c.item_index_path);
  EXPECT_EQ(generate_download_path(kSnap, c.source, c.destination, c.index_path), c.download_path);
}

// For "Item", cutting "home" from "home/docs/a.txt" leaves "/docs/a.txt", which goes after "/r".
// When the entry is the item itself nothing remains and the result is "/r/". The index path "ho"
// is shorter than "home/deep", so the cut is clamped and gives "/r/" as well.
INSTANTIATE_TEST_SUITE_P(
    Layout, RestorePathTest,
    ::testing::Values(
        RestorePathCase{"Item", "/b/acct/snap01/home", "/r", "home/docs/a.txt", "home",
                        "/r/docs/a.txt"},
        RestorePathCase{"ItemTrailingSlash", "/b/acct/snap01/home/", "/r/", "home/docs/a.txt",
                        "home", "/r/docs/a.txt"},
        RestorePathCase{"WholeSnapshot", "/b/acct/snap01", "/r", "docs/a.txt", "", "/r/docs/a.txt"},
        RestorePathCase{"WholeSnapshotSlash", "/b/acct/snap01/", "/r", "docs/a.txt", "",
                        "/r/docs/a.txt"},
        RestorePathCase{"ItemItself", "/b/acct/snap01/home", "/r", "home", "home", "/r/"},
        RestorePathCase{"IndexPathShorterThanItem", "/b/acct/snap01/home/deep", "/r", "ho",
                        "home/deep", "/r/"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PathLayoutTest, DownloadFilePath) {
  // Just the final component is kept, so the directories "home/docs" do not appear under the
  // destination.
  EXPECT_EQ(generate_download_file_path("/r/", "home/docs/a.txt"), "/r/a.txt");
  EXPECT_EQ(generate_download_file_path("/r", "a.txt"), "/r/a.txt");
  // The trailing slash is ignored when the final component is taken, which makes it "docs" and not
  // an empty name.
  EXPECT_EQ(generate_download_file_path("/r", "home/docs/"), "/r/docs");
  EXPECT_EQ(generate_download_file_path("/r", "/"), "/r/");
}

TEST(PathLayoutTest, ExportAndImportPaths) {
  EXPECT_EQ(export_folder("/w/dozorurur"), "/w/dozorurur/export/");
  // Account and snapshot name are joined by "_" into one file name, so exports of several accounts
  // can share the folder.
  EXPECT_EQ(local_export_file_path("/w/dozorurur", "acct", "snap01"),
            "/w/dozorurur/export/acct_snap01");
  // The snapshot name is cut from the end by its length, leaving "/data/acct/" as the base.
  EXPECT_EQ(remote_export_path("/data/acct/SNAP01", "SNAP01"), "/data/acct/export/SNAP01");
  // "AB" is shorter than the 6 characters of "SNAP01", so the base is clamped to empty.
  EXPECT_EQ(remote_export_path("AB", "SNAP01"), "export/SNAP01");
  EXPECT_EQ(import_folder("/w/dozorurur"), "/w/dozorurur/import/");
  EXPECT_EQ(import_local_copy_path("/w/dozorurur", "acct", "snap01"),
            "/w/dozorurur/import/acct_snap01");
  // The account folder may come with or without its trailing slash; both spellings give the same
  // path.
  EXPECT_EQ(import_remote_source_path("/data/acct/", "snap01"), "/data/acct/export/snap01");
  EXPECT_EQ(import_remote_source_path("/data/acct", "snap01"), "/data/acct/export/snap01");
  // The directory is joined with one slash either way. The file name has no ".wt" ending, which is
  // the form parse_import_file_name reads.
  EXPECT_EQ(db_transfer_file_path("/out", "acct1", "snap.0001"), "/out/acct1_snap.0001");
  EXPECT_EQ(db_transfer_file_path("/out/", "acct1", "snaps_meta"), "/out/acct1_snaps_meta");
}

// Each call adds an element's size to every directory between the snapshot root and that element,
// merging repeated directories into one entry.
TEST(PathsToCreateTest, AccountsEveryDirectoryAboveTheElement) {
  PathsToCreate paths;
  // Adds 10 to "home" and to "home/u"; the element "x" itself gets no entry.
  update_path_to_create(&paths, "/b/acct/snap01/home/u/x", kSnap, 10);
  // "home" is already listed, so its total grows to 15 without a second entry.
  update_path_to_create(&paths, "/b/acct/snap01/home/v", kSnap, 5);
  update_path_to_create(&paths, "/b/acct/snap01", kSnap, 100);     // the root: nothing
  update_path_to_create(&paths, "/b/acct/snap01/", kSnap, 100);    // the root too
  update_path_to_create(&paths, "/b/acct/snap01/top", kSnap, 7);   // nothing above it
  update_path_to_create(&paths, "/b/acct/snap01/opt/", kSnap, 3);  // its own place too
  update_path_to_create(&paths, "/b", kSnap, 1);                   // shorter: clamped
  using Entries = std::vector<std::pair<std::string, int64_t>>;
  // The comparison is ordered, so the sequence of entries is part of the result as well as the
  // totals.
  EXPECT_EQ(paths.entries(), (Entries{{"home", 15}, {"home/u", 10}, {"opt", 3}}));
}

// ---- safety predicates --------------------------------------------------------

TEST(SafetyTest, EntryPaths) {
  // Dots are refused just when they form a whole "." or ".." component, so "a/..b", "a/b." and
  // "..." pass. An inner double slash and a lone "/" pass too, since the path builders above
  // produce such index paths.
  for (const char* ok : {"/", "", "a", "a/b", "home//docs/a.txt", "home/", ".hidden", "a/..b",
                         "a/b.", "...", "a/.../b"}) {
    EXPECT_TRUE(is_safe_entry_path(ok)) << ok;
  }
  // Covers dot components at the start, middle and end, and a leading slash with something after
  // it.
  for (const char* bad :
       {".", "..", "../a", "a/..", "a/../b", "./a", "a/./b", "a/.", "/a", "//", "/..", "a//../b"}) {
    EXPECT_FALSE(is_safe_entry_path(bad)) << bad;
  }
  // The explicit length keeps the NUL inside the string; without it the constructor would stop at
  // "a", which is accepted.
  EXPECT_FALSE(is_safe_entry_path(std::string("a\0b", 3)));
  EXPECT_FALSE(is_safe_entry_path(std::string("/\0", 2)));
}

TEST(SafetyTest, SnapNames) {
  EXPECT_TRUE(is_safe_snap_name("snap01"));
  EXPECT_TRUE(is_safe_snap_name("snap.0001"));
  EXPECT_TRUE(is_safe_snap_name("..snap"));
  // A snapshot name has to be a single path component, so a slash is refused wherever it stands,
  // even at the end.
  for (const std::string bad : {"", ".", "..", "a/b", "/", "snap01/"}) {
    EXPECT_FALSE(is_safe_snap_name(bad)) << bad;
  }
  EXPECT_FALSE(is_safe_snap_name(std::string("snap\0x", 6)));
}

// ---- database transfer file names -------------------------------------------

struct FileNameCase {
  const char* name;
  // Expected return value of the parser. When it is false the remaining columns are not checked.
  bool taken;
  const char* account;
  const char* table;
  bool snaps_meta;
};

// Names are split at the first "snap.", or at "snaps_meta" if there is none, after the ".wt"
// ending is removed. The one character before the match is dropped as separator, whatever it is:
// in "a-snap.x_snap.1.wt" the match starts at index 2, so the account is "a" and the table
// "snap.x_snap.1". An account that would be empty makes the parser refuse the name.
TEST(FileNameTest, ServerDataDirectory) {
  const FileNameCase cases[] = {
      {"acct1_snap.0001.wt", true, "acct1", "snap.0001", false},
      {"acct1_snaps_meta.wt", true, "acct1", "snaps_meta", true},
      {"acct1_snap.0001.wti", false, "", "", false},
      {"acct1_snap.0001.wt.bak", false, "", "", false},
      {"snap.0001.wt", false, "", "", false},   // no account part
      {"_snap.0001.wt", false, "", "", false},  // nothing but the separator
      {"snaps_meta.wt", false, "", "", false},
      {"WiredTiger.wt", false, "", "", false},
      {"WiredTiger.turtle", false, "", "", false},
      // The first "snap." wins, even inside what looks like the account.
      {"a-snap.x_snap.1.wt", true, "a", "snap.x_snap.1", false},
      // "snap." before "snaps_meta".
      {"a_snaps_meta_snap.1.wt", true, "a_snaps_meta", "snap.1", false},
  };
  for (const FileNameCase& c : cases) {
    std::string account, table;
    bool snaps_meta = false;
    ASSERT_EQ(parse_server_data_file_name(c.name, &account, &table, &snaps_meta), c.taken)
        << c.name;
    // Outputs are compared for accepted names alone, so nothing is promised about them after a
    // refusal.
    if (!c.taken) continue;
    EXPECT_EQ(account, c.account) << c.name;
    EXPECT_EQ(table, c.table) << c.name;
    EXPECT_EQ(snaps_meta, c.snaps_meta) << c.name;
  }
}

// Same split as for the server directory, but no ending is required or removed, so ".wti" simply
// stays in the table name.
TEST(FileNameTest, ImportDirectoryReadsBackWhatExportWrote) {
  const FileNameCase cases[] = {
      {"acct1_snap.0001", true, "acct1", "snap.0001", false},
      {"acct1_snaps_meta", true, "acct1", "snaps_meta", true},
      // No ".wti" test and no cut ending here.
      {"acct1_snap.0001.wti", true, "acct1", "snap.0001.wti", false},
      {"snap.0001", false, "", "", false},
      {"_snaps_meta", false, "", "", false},
      {"other", false, "", "", false},
      {".", false, "", "", false},
      {"..", false, "", "", false},
  };
  for (const FileNameCase& c : cases) {
    std::string account, table;
    bool snaps_meta = false;
    ASSERT_EQ(parse_import_file_name(c.name, &account, &table, &snaps_meta), c.taken) << c.name;
    if (!c.taken) continue;
    EXPECT_EQ(account, c.account) << c.name;
    EXPECT_EQ(table, c.table) << c.name;
    EXPECT_EQ(snaps_meta, c.snaps_meta) << c.name;
  }
  // The database export's output name parses back to the same account/table.
  std::string account, table;
  // Starts as true so that the final check shows the parser clears the flag for an ordinary table.
  bool snaps_meta = true;
  ASSERT_TRUE(parse_server_data_file_name("acct9_snap.7.wt", &account, &table, &snaps_meta));
  const std::string written = db_transfer_file_path("/out", account, table);
  std::string account2, table2;
  // substr(5) drops "/out/", leaving the bare file name "acct9_snap.7" that the parser expects.
  ASSERT_TRUE(parse_import_file_name(written.substr(5), &account2, &table2, &snaps_meta));
  EXPECT_EQ(account2, "acct9");
  EXPECT_EQ(table2, "snap.7");
  EXPECT_FALSE(snaps_meta);
}

}  // namespace
