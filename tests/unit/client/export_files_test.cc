// Export files written from and read into a real dozorurur.
#include "client/export_files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/logger.h"
#include "client/index_client.h"
#include "support/report_capture.h"
#include "support/server_fixture.h"
#include "support/transfer_helpers.h"
#include "wire/byte_io.h"
#include "wire/records.h"

using namespace zud;

namespace {

// Tests that import into the second account start with no records there, so whatever they find
// must have come from the export file.
constexpr char kAccount[] = "acct-export-000000000000000000000000000001";
constexpr char kOtherAccount[] = "acct-export-000000000000000000000000000002";

// File modes in octal, with the type in the top four bits. The masks with 0xF000 below therefore
// see 0x4000 for kDir (0x41ED) and 0xA000 for kLink (0xA1FF).
constexpr uint32_t kDir = 040755;
constexpr uint32_t kFile = 0100644;
constexpr uint32_t kLink = 0120777;

SnapMetaEntry Entry(const std::string& path, uint32_t perms, int64_t size = 0,
                    int64_t mtime = 1700000000) {
  SnapMetaEntry e;
  static int serial = 0;
  // Sixteen zeros and an eight-digit number, 10000001 for the first entry, make an id of 24
  // characters. The counter is shared by the whole test program, so two entries with the same path
  // still get different ids.
  const std::string id = "0000000000000000" + std::to_string(10000000 + ++serial);
  copy_text(e.full_id, id.c_str());
  e.path = path;
  // The link target is filled in for symbolic links alone; directories and regular files carry an
  // empty one.
  e.link = (perms & 0xF000) == 0xA000 ? "target/of/" + path : "";
  e.size = size;
  e.mtime = {mtime, 0};
  e.perms = perms;
  e.user = "user";
  e.uid = 1000;
  e.group = "group";
  e.gid = 1001;
  return e;
}

std::string Encoded(const SnapMetaEntry& e) {
  std::string out;
  encode_snap_meta_entry(&out, &e);
  return out;
}

void WriteAll(const std::string& path, const std::string& data) {
  // The stream is closed when the function returns, so the bytes are in the file before a test
  // opens it again.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// The entries of a snapshot export file; fails the test unless the file ends
// right after its end marker.
std::vector<SnapMetaEntry> DecodeSnapFile(const std::string& bytes) {
  zud::MemorySource src(bytes.data(), bytes.size());
  std::vector<SnapMetaEntry> out;
  while (true) {
    std::unique_ptr<SnapMetaEntry> e;
    const Decode got = decode_snap_meta_entry(src, &e);
    if (got == Decode::kEnd) break;
    if (got != Decode::kRecord) {
      // ASSERT macros work only in functions returning void, so a broken record is noted with
      // ADD_FAILURE and the entries decoded so far are returned.
      ADD_FAILURE() << "export file does not decode";
      break;
    }
    out.push_back(*e);
  }
  EXPECT_EQ(src.remaining(), 0u) << "bytes after the end marker";
  return out;
}

std::vector<std::string> PathsOf(const std::vector<SnapMetaEntry>& entries) {
  std::vector<std::string> paths;
  for (const auto& e : entries) paths.push_back(e.path);
  return paths;
}

// The export file of `snap` as a walk that reads one listing at a time, one
// entry per exchange, writes it (the order export_files.h describes).
std::string OneListingAtATime(IndexClient* client, const std::string& snap) {
  std::string bytes;
  std::vector<std::string> stack{""};
  while (!stack.empty()) {
    // Taken from the back, so the directory found last is listed first. With "a" and "b" at the
    // top level, both are written, then the contents of "b", then those of "a".
    const std::string dir = stack.back();
    stack.pop_back();
    std::unique_ptr<SnapMetaIterator> it = client->snap_get_children(snap, dir);
    while (it && it->has_next()) {
      std::unique_ptr<SnapMetaEntry> e = it->get_next();
      encode_snap_meta_entry(&bytes, e.get());
      // A root recorded with the path "" is listed as a child of "", that is, of itself. Its
      // length 0 is not greater than 0, so it is not pushed; otherwise the loop would list the top
      // level without end.
      if ((e->perms & 0xF000) == 0x4000 && e->path.size() > dir.size()) stack.push_back(e->path);
    }
    // No iterator at all counts as an empty listing, but one that stopped on an error fails the
    // test, since the expected bytes would be short.
    EXPECT_TRUE(it == nullptr || it->status().ok()) << dir;
  }
  // A null entry encodes as the end marker.
  encode_snap_meta_entry(&bytes, nullptr);
  return bytes;
}

// Where two export files first differ, for a failure message.
std::string FirstDifference(const std::string& got, const std::string& want) {
  // Stops at the first unequal byte, or at the end of the shorter string when it is a prefix of
  // the other: "abc" against "abcd" gives 3.
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  return "sizes " + std::to_string(got.size()) + " and " + std::to_string(want.size()) +
         ", first difference at byte " + std::to_string(i);
}

// GoogleTest builds a new fixture for each test, so every test has its own server, connection,
// work directory and log. The log is not cleared during a test, so a search in Log() also finds
// messages of earlier calls in that same test.
class ExportFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.running());
    client_ = server_.connect(kAccount);
    ASSERT_NE(client_, nullptr);
    dir_ = server_.root() + "/work";
    // The directory has to exist before the logger opens its file in it.
    ASSERT_EQ(mkdir(dir_.c_str(), 0755), 0);
    logger_ = logger_init();
    ASSERT_TRUE(logger_set_file(logger_.get(), dir_ + "/test.log", 31));
  }

  std::string File(const std::string& name) const { return dir_ + "/" + name; }
  std::string Log() const { return transfer_test::ReadFile(dir_ + "/test.log"); }

  // A failed ASSERT leaves this helper but not the test that called it: the test is marked as
  // failed and goes on with the entries stored so far.
  void Insert(const std::string& snap, const std::vector<SnapMetaEntry>& entries) {
    for (const auto& e : entries) ASSERT_TRUE(client_->snap_meta_insert(snap, e)) << e.path;
  }
  void InsertMany(const std::string& snap, const std::vector<SnapMetaEntry>& entries) {
    // The batch takes pointers into the caller's entries, so no record is copied here; one reply
    // is checked for each entry.
    std::vector<const SnapMetaEntry*> all;
    for (const auto& e : entries) all.push_back(&e);
    for (ReplyByte r : client_->snap_meta_insert_batch(snap, all)) ASSERT_TRUE(r);
  }

  // Every entry of a snapshot, encoded, sorted: compares whole records.
  static std::vector<std::string> Table(IndexClient* client, const std::string& snap) {
    std::vector<std::string> out;
    std::unique_ptr<SnapMetaIterator> it = client->list_snap_meta(snap);
    while (it && it->has_next()) out.push_back(::Encoded(*it->get_next()));
    // Sorted, as Sorted() does with the expected entries, so a comparison does not depend on the
    // server's listing order.
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::vector<std::string> Sorted(const std::vector<SnapMetaEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(::Encoded(e));
    std::sort(out.begin(), out.end());
    return out;
  }
  size_t CountFullMeta(IndexClient* client) {
    size_t n = 0;
    std::unique_ptr<FullMetaIterator> it = client->list_full_meta();
    while (it && it->has_next()) {
      // The record itself is not needed; it is fetched to move the iterator on.
      it->get_next();
      ++n;
    }
    return n;
  }

  // Members are destroyed in reverse order, so the client goes before the server it is connected
  // to.
  TestServer server_;
  std::unique_ptr<IndexClient> client_;
  std::unique_ptr<Logger> logger_;
  std::string dir_;
};

TEST_F(ExportFilesTest, EmptySnapshotIsOneEndMarkerAndImportsNothing) {
  const std::string path = File("empty");
  // Nothing was ever inserted under this name, and the export still succeeds: a snapshot without
  // entries gives a file with nothing but the end marker, 112 zero bytes.
  ASSERT_TRUE(export_snap(client_.get(), path, "nosnap", logger_.get()));
  EXPECT_EQ(transfer_test::ReadFile(path), std::string(112, '\0'));
  EXPECT_NE(Log().find("Got an empty iterator"), std::string::npos);

  ASSERT_TRUE(import_snap(client_.get(), path, "target", logger_.get()));
  EXPECT_TRUE(Table(client_.get(), "target").empty());
  EXPECT_EQ(CountFullMeta(client_.get()), 0u);
  EXPECT_NE(Log().find("\t\tImport 'target' was completed"), std::string::npos);
}

TEST_F(ExportFilesTest, ExportReplacesAnExistingFile) {
  // The umask can be read only by setting it, so a temporary value is set and the old one put back
  // at once.
  const mode_t mask = umask(022);
  umask(mask);
  const std::string path = File("old");
  WriteAll(path, std::string(1000, 'x'));
  // A read-only file with other contents stands in the way. Had it been overwritten in place, it
  // would have kept the mode 0400.
  chmod(path.c_str(), 0400);
  ASSERT_TRUE(export_snap(client_.get(), path, "nosnap", logger_.get()));
  EXPECT_EQ(transfer_test::ReadFile(path), std::string(112, '\0'));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // A newly created file gets 0644 less the umask: 0644 with a umask of 022, 0600 with 077.
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
}

TEST_F(ExportFilesTest, WritesEveryEntryOnceDirectoriesBeforeContents) {
  // "/" is the root of a tree backed up at the snapshot's root; "home/" and
  // "home//docs" come from a destination that ended with "/".
  Insert("snap01", {Entry("/", kDir), Entry("a", kDir), Entry("a/x", kFile, 3), Entry("a/y", kDir),
                    Entry("a/y/z", kFile, 4), Entry("b", kDir), Entry("b/k", kLink, 9),
                    Entry("c.txt", kFile, 5), Entry("home", kDir), Entry("home/", kDir),
                    Entry("home//docs", kDir), Entry("home//docs/f", kFile, 6)});
  const std::string path = File("tree");
  // The top level pushes "/", "a", "b", "home" and "home/". Taken from the back, "home/" gives
  // "home//docs", which is pushed and gives its file; "home" is empty, "b" gives "b/k", "a" gives
  // "a/x" and "a/y", then "a/y" gives "a/y/z", and "/" is empty.
  ASSERT_TRUE(export_snap(client_.get(), path, "snap01", logger_.get()));
  // The top level in the server's order, then the last directory pushed.
  EXPECT_EQ(PathsOf(DecodeSnapFile(transfer_test::ReadFile(path))),
            (std::vector<std::string>{"/", "a", "b", "c.txt", "home", "home/", "home//docs",
                                      "home//docs/f", "b/k", "a/x", "a/y", "a/y/z"}));
  const std::string log = Log();
  EXPECT_NE(log.find("Creating export file '" + path + "'"), std::string::npos);
  EXPECT_NE(log.find("Creating export file was completed"), std::string::npos);
}

// Listings are read ahead, many at a time; the file must hold the same bytes
// in the same order as a walk that reads one listing after the other.  The
// tree has more directories side by side than a round opens, of every size
// from empty to several batches, links, directories nested among them, a
// listing longer than a round asks for, and a chain deeper than what is read
// ahead.
TEST_F(ExportFilesTest, ReadingAheadWritesTheBytesOfAWalkOneListingAtATime) {
  std::vector<SnapMetaEntry> tree = {Entry("/", kDir), Entry("top.txt", kFile, 1),
                                     Entry("top.lnk", kLink)};
  for (int d = 0; d < 150; ++d) {
    // Starting at 1000 gives all the names the same width, so byte order and numeric order agree.
    const std::string dir = "d" + std::to_string(1000 + d);
    tree.push_back(Entry(dir, kDir));
    // Gives between 0 and 39 files: none for d = 0, 7 for d = 1, and 2 for d = 6, since 42 % 40 is
    // 2. As 7 and 40 share no factor, the 150 directories cover every one of these sizes.
    for (int f = 0; f < (d * 7) % 40; ++f) {
      tree.push_back(Entry(dir + "/f" + std::to_string(f), f % 5 == 0 ? kLink : kFile, f));
    }
    if (d % 10 == 0) {
      tree.push_back(Entry(dir + "/sub", kDir));
      tree.push_back(Entry(dir + "/sub/x", kFile, 1));
      tree.push_back(Entry(dir + "/sub/empty", kDir));
    }
  }
  tree.push_back(Entry("big", kDir));
  // One entry in a hundred is an empty directory, so this long listing also adds 25 directories to
  // the walk, spread over its whole length.
  for (int f = 0; f < 2500; ++f) {
    tree.push_back(Entry("big/e" + std::to_string(10000 + f), f % 100 == 0 ? kDir : kFile, f));
  }
  std::string chain = "deep";
  // Each level is named only in the listing of the level above, so the walk cannot ask for it
  // before that listing has been read.
  for (int level = 0; level < 30; ++level) {
    tree.push_back(Entry(chain, kDir));
    tree.push_back(Entry(chain + "/f", kFile, level));
    tree.push_back(Entry(chain + "/l", kLink));
    chain += "/n";
  }
  // After the loop the chain names a directory one level deeper than the last one inserted; it is
  // recorded without contents and ends the chain.
  tree.push_back(Entry(chain, kDir));
  InsertMany("snap01", tree);

  const std::string path = File("wide");
  ASSERT_TRUE(export_snap(client_.get(), path, "snap01", logger_.get()));
  const std::string written = transfer_test::ReadFile(path);
  const std::string expected = OneListingAtATime(client_.get(), "snap01");
  // Compared inside EXPECT_TRUE so that a failure prints the sizes and the first differing offset,
  // not two large binary strings.
  EXPECT_TRUE(written == expected) << FirstDifference(written, expected);
  // The comparison above would also pass if both walks missed the same entries; the count rules
  // that out.
  EXPECT_EQ(DecodeSnapFile(written).size(), tree.size());
}

// The server holds a connection's cursors until they are closed (and opens
// no more than 8192 at once): an export that left any open, whether it ended
// or its file write failed with listings still read ahead, would within
// these rounds find listings refused and write fewer entries.
TEST_F(ExportFilesTest, ExportsCloseEveryCursorEvenWhenTheirWriteFails) {
  std::vector<SnapMetaEntry> tree;
  // 300 directories with 25 files each make 7800 entries, and a whole export opens 301 listings:
  // the top level and one for each directory.
  for (int d = 0; d < 300; ++d) {
    const std::string dir = "d" + std::to_string(d);
    tree.push_back(Entry(dir, kDir));
    for (int f = 0; f < 25; ++f) tree.push_back(Entry(dir + "/f" + std::to_string(f), kFile, f));
  }
  InsertMany("snap01", tree);
  const std::string expected = OneListingAtATime(client_.get(), "snap01");
  ASSERT_GT(expected.size(), size_t{1} << 20) << "the file must be flushed before the walk ends";

  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Going over the file-size limit raises SIGXFSZ, which ends the process by default. With the
  // signal ignored, the write fails with EFBIG and the exporter can report it.
  sighandler_t old_handler = signal(SIGXFSZ, SIG_IGN);
  // Even rounds export the whole snapshot and odd rounds are cut short. Every cut export but the
  // last is followed by a whole one on the same connection, where cursors left open would count
  // against the limit.
  for (int round = 0; round < 32; ++round) {
    SCOPED_TRACE("export " + std::to_string(round));
    if (round % 2 == 1) {
      struct rlimit small = saved;
      // Only the soft limit is lowered. The hard limit stays as it was, so an unprivileged process
      // may raise the soft one again afterwards.
      small.rlim_cur = 4096;
      ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
      const Status s = export_snap_status(client_.get(), File("cut"), "snap01", nullptr);
      // Put back before anything is checked, because the limit holds for every file this process
      // writes, including the next export.
      setrlimit(RLIMIT_FSIZE, &saved);
      EXPECT_EQ(s.message(), "Unable to write the export file " + File("cut"));
    } else {
      ASSERT_TRUE(export_snap(client_.get(), File("whole"), "snap01", nullptr));
      const std::string written = transfer_test::ReadFile(File("whole"));
      EXPECT_TRUE(written == expected) << FirstDifference(written, expected);
    }
  }
  signal(SIGXFSZ, old_handler);
  EXPECT_TRUE(client_->sound());
}

TEST_F(ExportFilesTest, RootRecordedWithTheEmptyPathIsWrittenOnceAndNotWalkedAgain) {
  // A tree backed up to the snapshot path + "/" has its root at "": a child of
  // the top level, which is itself.
  const std::vector<SnapMetaEntry> entries = {Entry("", kDir, 4), Entry("docs", kDir, 4),
                                              Entry("docs/a", kFile, 4)};
  Insert("snap01", entries);
  const std::string path = File("root");
  // Listing "" returns the root itself among its children. Walking into it would write the top
  // level a second time, and again from there.
  ASSERT_TRUE(export_snap(client_.get(), path, "snap01", logger_.get()));
  ASSERT_TRUE(import_snap(client_.get(), path, "snap02", logger_.get()));
  // Equal tables also show that the importer accepts the empty path and does not treat it as an
  // unusable one.
  EXPECT_EQ(Table(client_.get(), "snap02"), Sorted(entries));
}

TEST_F(ExportFilesTest, RoundTripIntoAnotherAccount) {
  const std::vector<SnapMetaEntry> entries = {
      Entry("home", kDir, 30),     Entry("home/u", kDir, 30),    Entry("home/u/a", kFile, 10),
      Entry("home/u/l", kLink, 8), Entry("home/u/b", kFile, 20), Entry("home/u/empty", kDir, 0)};
  Insert("snap01", entries);
  const std::string path = File("round");
  ASSERT_TRUE(export_snap(client_.get(), path, "snap01", logger_.get()));

  std::unique_ptr<IndexClient> other = server_.connect(kOtherAccount);
  ASSERT_NE(other, nullptr);
  ASSERT_TRUE(import_snap(other.get(), path, "snap02", logger_.get()));
  EXPECT_EQ(Table(other.get(), "snap02"), Sorted(entries));
  // Regular files got records under their own ids, "not yet stored" until a
  // backup uploads them again; the rest none.
  EXPECT_EQ(CountFullMeta(other.get()), 2u);
  // Entries 2 and 4 are the two regular files, "home/u/a" and "home/u/b"; the others are
  // directories and a link. Reordering the list above would break these indexes.
  for (const SnapMetaEntry& e : {entries[2], entries[4]}) {
    std::unique_ptr<FullMetaEntry> r = other->full_meta_find_by_path(e.path, e.size, e.mtime);
    ASSERT_NE(r, nullptr) << e.path;
    EXPECT_STREQ(r->_id, e.full_id);
    EXPECT_EQ(r->references, 1);
    EXPECT_EQ(r->state, KI_STATE_NEW);
    EXPECT_STREQ(r->hash, KI_FULL_META_HASH);
  }
  // Imported a second time: the same records, one more reference each.
  ASSERT_TRUE(import_snap(other.get(), path, "snap03", logger_.get()));
  // The second import finds the records by path, size and modification time, so the count stays at
  // 2 while the references of each go from 1 to 2.
  EXPECT_EQ(CountFullMeta(other.get()), 2u);
  for (const SnapMetaEntry& e : {entries[2], entries[4]}) {
    std::unique_ptr<FullMetaEntry> r = other->full_meta_find_by_path(e.path, e.size, e.mtime);
    ASSERT_NE(r, nullptr) << e.path;
    EXPECT_STREQ(r->_id, e.full_id);
    EXPECT_EQ(r->references, 2);
    EXPECT_EQ(r->state, KI_STATE_NEW);
  }
  EXPECT_NE(Log().find("\t\tStarting to import 'snap02'"), std::string::npos);
}

TEST_F(ExportFilesTest, WriteMetaToDbReusesAMatchingRecord) {
  FullMetaEntry stored;
  stored.references = 3;
  stored.state = KI_STATE_STORED;
  stored.size = 10;
  stored.path = "docs/a";
  stored.mtime = {1700000000, 0};
  // Differs from any id Entry() makes, so it shows below whether the entry took over the record's
  // id or kept its own.
  copy_text(stored._id, "aaaaaaaaaaaaaaaaaaaaaaaa");
  copy_text(stored.hash, KI_FULL_META_HASH);
  ASSERT_TRUE(client_->full_meta_insert(stored));

  // Same path, size and mtime: the stored record is reused and counted.
  SnapMetaEntry same = Entry("docs/a", kFile, 10);
  // The call changes its argument: full_id is overwritten with the id of the matching stored
  // record. A caller that still needs the entry's own id has to copy it first.
  ASSERT_TRUE(write_meta_to_db(client_.get(), "snap01", same));
  EXPECT_STREQ(same.full_id, "aaaaaaaaaaaaaaaaaaaaaaaa");
  std::unique_ptr<FullMetaEntry> r = client_->full_meta_find_by_path("docs/a", 10, stored.mtime);
  ASSERT_NE(r, nullptr);
  // One more entry now points to the record, so 3 references become 4, and no second record
  // appears.
  EXPECT_EQ(r->references, 4);
  EXPECT_EQ(CountFullMeta(client_.get()), 1u);

  // Another size: a new record under the entry's own id, not yet stored.
  SnapMetaEntry changed = Entry("docs/a", kFile, 11);
  // Copied before the call, which may overwrite full_id.
  const std::string own_id = changed.full_id;
  ASSERT_TRUE(write_meta_to_db(client_.get(), "snap04", changed));
  EXPECT_EQ(changed.full_id, own_id);
  r = client_->full_meta_find_by_path("docs/a", 11, changed.mtime);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->_id, own_id);
  EXPECT_EQ(r->references, 1);
  EXPECT_EQ(r->state, KI_STATE_NEW);
  EXPECT_EQ(r->path, "docs/a");
  EXPECT_STREQ(r->hash, KI_FULL_META_HASH);

  // Directories and symbolic links never get a record, even when one matches.
  SnapMetaEntry dir = Entry("docs/a", kDir, 10);
  // Both entries share the path, size 10 and modification time of the stored record, so nothing
  // but the type bits in their modes keeps them from matching it. The references stay at 4.
  SnapMetaEntry link = Entry("docs/a", kLink, 10);
  ASSERT_TRUE(write_meta_to_db(client_.get(), "snap02", dir));
  ASSERT_TRUE(write_meta_to_db(client_.get(), "snap03", link));
  EXPECT_EQ(CountFullMeta(client_.get()), 2u);
  r = client_->full_meta_find_by_path("docs/a", 10, stored.mtime);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->references, 4);

  // "same" was changed by the call, so this also checks that the snapshot entry was stored with
  // the replaced id and not with the one it came with.
  EXPECT_EQ(Table(client_.get(), "snap01"), Sorted({same}));
  EXPECT_EQ(Table(client_.get(), "snap04"), Sorted({changed}));
}

TEST_F(ExportFilesTest, WriteMetaToDbNeverTiesAnEntryToContentThatIsNotStored) {
  // A record still waiting for its upload (1) or being deleted (4) matches the
  // entry's path, size and time but holds no content: the entry keeps its own
  // id, under a new stored record.
  for (int32_t state : {KI_STATE_NEW, KI_STATE_DELETED}) {
    FullMetaEntry pending;
    pending.state = state;
    pending.size = 7;
    // A separate path for each state, so the second round cannot match a record left by the first.
    pending.path = "p" + std::to_string(state);
    pending.mtime = {1700000000, 0};
    copy_text(pending._id,
              state == KI_STATE_NEW ? "111111111111111111111111" : "444444444444444444444444");
    copy_text(pending.hash, KI_FULL_META_HASH);
    ASSERT_TRUE(client_->full_meta_insert(pending));

    SnapMetaEntry entry = Entry(pending.path, kFile, 7);
    const std::string own_id = entry.full_id;
    ASSERT_TRUE(write_meta_to_db(client_.get(), "snap01", entry));
    // Taking the pending record's id here would make the snapshot point to content that cannot be
    // restored.
    EXPECT_EQ(entry.full_id, own_id) << "state " << state;
  }
}

TEST_F(ExportFilesTest, FileCutBeforeItsEndMarkerFailsAfterRecordingWhatPreceded) {
  const std::vector<SnapMetaEntry> entries = {Entry("d", kDir), Entry("d/f1", kFile, 1),
                                              Entry("d/l", kLink, 2), Entry("d/f2", kFile, 3)};
  Insert("source", entries);
  ASSERT_TRUE(export_snap(client_.get(), File("full"), "source", logger_.get()));
  const std::string bytes = transfer_test::ReadFile(File("full"));
  // The entries in file order, which differs from the order of insertion. What a cut file still
  // holds is a prefix of this list.
  const std::vector<SnapMetaEntry> order = DecodeSnapFile(bytes);
  ASSERT_EQ(order.size(), entries.size());

  // Cut points inside and at the edges of every record and of the end marker,
  // each with the number of entries wholly before it.
  std::vector<std::pair<size_t, size_t>> cuts;
  size_t start = 0;
  // Runs one step past the last entry: that step stands for the end marker, which has all the
  // entries before it.
  for (size_t i = 0; i <= order.size(); ++i) {
    const size_t len = i < order.size() ? ::Encoded(order[i]).size() : 112;
    for (size_t off :
         {size_t{0}, size_t{1}, size_t{111}, size_t{112}, size_t{119}, size_t{120}, len - 1}) {
      // Drops offsets beyond the piece at hand. For the marker of 112 bytes, 0, 1 and 111 remain,
      // and len - 1 gives 111 once more.
      if (off < len) cuts.emplace_back(start + off, i);
    }
    start += len;
  }
  // The lengths add up to the file size, so the cuts really fall on the edges of records and no
  // stray bytes lie between them.
  ASSERT_EQ(start, bytes.size());

  ReportCapture reports;
  for (const auto& [cut, before] : cuts) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    // Named after the offset, so the entries of one cut do not mix with those of another.
    const std::string snap = "cut" + std::to_string(cut);
    WriteAll(File("cut"), bytes.substr(0, cut));
    // A cut exactly between two records fails as well: without the end marker a file is
    // incomplete, even if all its records can be read. What was imported before the failure stays
    // and is not rolled back.
    EXPECT_FALSE(import_snap(client_.get(), File("cut"), snap, logger_.get()));
    EXPECT_EQ(Table(client_.get(), snap),
              Sorted(std::vector<SnapMetaEntry>(order.begin(), order.begin() + before)));
    EXPECT_NE(Log().find("[ERROR] \t\tImport '" + snap + "' encounter an internal error"),
              std::string::npos);
    EXPECT_NE(reports.text().find("at ki_snap_meta_entry_unserialize"), std::string::npos);
    // Emptied so that the next cut has to produce a report of its own.
    reports.clear();
  }
  // Anything after the end marker is never read.
  WriteAll(File("tail"), bytes + "garbage");
  EXPECT_TRUE(import_snap(client_.get(), File("tail"), "tail01", logger_.get()));
  EXPECT_EQ(Table(client_.get(), "tail01"), Sorted(entries));
}

TEST_F(ExportFilesTest, RefusesEntriesThatCouldLeaveTheRestoreDestination) {
  for (const char* bad :
       {"..", "../etc/passwd", "home/../../x", "home/./x", "/etc/passwd", "//x"}) {
    SCOPED_TRACE(bad);
    std::string bytes;
    // One acceptable entry on either side of the refused one: the first has to stay, and the one
    // after must not be reached.
    const SnapMetaEntry good = Entry("home", kDir);
    const SnapMetaEntry evil = Entry(bad, kFile, 5);
    const SnapMetaEntry after = Entry("home/b", kFile, 6);
    for (const auto* e : {&good, &evil, &after}) encode_snap_meta_entry(&bytes, e);
    encode_snap_meta_entry(&bytes, nullptr);
    WriteAll(File("evil"), bytes);

    // All rounds import into the same snapshot, and "home" gets a new id each time, so an entry
    // left over from the round before would spoil the comparison.
    client_->snap_drop("evil01");
    EXPECT_FALSE(import_snap(client_.get(), File("evil"), "evil01", logger_.get()));
    EXPECT_EQ(Table(client_.get(), "evil01"), Sorted({good}));
    // The refused path must not leave a file record behind either, so it has to be checked before
    // anything is stored for it.
    EXPECT_EQ(client_->full_meta_find_by_path(bad, 5, evil.mtime), nullptr);
  }
  EXPECT_NE(Log().find("\t\tImport 'evil01' encounter an internal error"), std::string::npos);
}

TEST_F(ExportFilesTest, MissingFileFailsTheImport) {
  EXPECT_FALSE(import_snap(client_.get(), File("absent"), "snap01", logger_.get()));
  EXPECT_NE(Log().find("[ERROR] \t\tUnable to open export file " + File("absent") +
                       " error No such file or directory"),
            std::string::npos);
  EXPECT_FALSE(import_snaps_meta(client_.get(), File("absent"), logger_.get()));
  // This message has no tabs after "[ERROR] ", so the search cannot be satisfied by the line
  // import_snap logged above.
  EXPECT_NE(Log().find("[ERROR] Unable to open export file " + File("absent") +
                       " error No such file or directory"),
            std::string::npos);
}

TEST_F(ExportFilesTest, WritersFailWhenTheFileCannotBeCreated) {
  Insert("snap01", {Entry("a", kFile, 1)});
  // Gives the snapshot list a record, so that export_snaps_meta has something to write. The lambda
  // is called on the spot to build it.
  ASSERT_TRUE(client_->snaps_meta_insert([] {
    SnapsMetaEntry s;
    s.snap_name = "snap01";
    copy_text(s.hash, "0123456789abcdef01234567");
    return s;
  }()));
  const std::string missing_dir = File("no/such/dir");
  EXPECT_FALSE(export_snap(client_.get(), missing_dir, "snap01", logger_.get()));
  // Even without entries the end marker has to be written, so an uncreatable file is a failure
  // here too and not an empty success.
  EXPECT_FALSE(export_snap(client_.get(), missing_dir, "nosnap", logger_.get()));
  EXPECT_FALSE(export_snaps_meta(client_.get(), missing_dir, logger_.get()));
  // A directory in the way cannot be removed or opened for writing.
  EXPECT_FALSE(export_snap(client_.get(), dir_, "snap01", logger_.get()));
}

TEST_F(ExportFilesTest, WritersFailWhenAWriteFails) {
  std::vector<SnapMetaEntry> entries;
  // Twenty entries take at least 20 * 112 = 2240 bytes, well past the limit of 512 set below.
  for (int i = 0; i < 20; ++i) entries.push_back(Entry("file" + std::to_string(i), kFile, i));
  Insert("snap01", entries);
  for (int i = 0; i < 20; ++i) {
    SnapsMetaEntry s;
    s.snap_name = "snapshot" + std::to_string(i);
    copy_text(s.hash, "0123456789abcdef01234567");
    ASSERT_TRUE(client_->snaps_meta_insert(s));
  }
  // The file-size limit makes the writes past 512 bytes fail (EFBIG).
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  sighandler_t old_handler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 512;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  // Both exports run without a logger, as the log is a file too and its writes would fall under
  // the same limit. The results are kept and checked after the limit is restored, so that failure
  // messages are not cut off either.
  const bool snap_written = export_snap(client_.get(), File("big"), "snap01", nullptr);
  const bool list_written = export_snaps_meta(client_.get(), File("biglist"), nullptr);
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(snap_written);
  EXPECT_FALSE(list_written);
}

SnapsMetaEntry SnapsRecord(const std::string& name, const std::string& hash) {
  SnapsMetaEntry s;
  s.snap_name = name;
  copy_text(s.hash, hash.c_str());
  return s;
}

// Name and hash pairs in listing order, so comparing two lists also compares their order. No
// iterator gives an empty list.
std::vector<std::pair<std::string, std::string>> SnapsList(IndexClient* client) {
  std::vector<std::pair<std::string, std::string>> out;
  std::unique_ptr<SnapsMetaIterator> it = client->list_snaps_meta();
  while (it && it->has_next()) {
    std::unique_ptr<SnapsMetaEntry> s = it->get_next();
    out.emplace_back(s->snap_name, s->hash);
  }
  return out;
}

TEST_F(ExportFilesTest, SnapshotListRoundTrip) {
  const std::string empty = File("emptylist");
  ASSERT_TRUE(export_snaps_meta(client_.get(), empty, logger_.get()));
  // The end marker of a snapshot list is 40 zero bytes, shorter than the 112 of a snapshot export.
  EXPECT_EQ(transfer_test::ReadFile(empty), std::string(40, '\0'));
  EXPECT_NE(Log().find("Got an empty iterator"), std::string::npos);

  const std::vector<std::pair<std::string, std::string>> snaps = {
      {"snap01", "0123456789abcdef01234567"},
      {"snap02", "111111111111111111111111"},
      {"snap03", "abcdefabcdefabcdefabcdef"}};
  for (const auto& [name, hash] : snaps)
    ASSERT_TRUE(client_->snaps_meta_insert(SnapsRecord(name, hash)));
  const std::string path = File("list");
  ASSERT_TRUE(export_snaps_meta(client_.get(), path, logger_.get()));

  // The server's listing order, then the end marker and nothing after it.
  std::string expected;
  // Built from the server's own listing, so the test does not assume that snapshots come back in
  // the order they were inserted.
  for (const auto& [name, hash] : SnapsList(client_.get())) {
    const SnapsMetaEntry s = SnapsRecord(name, hash);
    encode_snaps_meta_entry(&expected, &s);
  }
  encode_snaps_meta_entry(&expected, nullptr);
  EXPECT_EQ(transfer_test::ReadFile(path), expected);
  EXPECT_NE(Log().find("Creating export file was completed"), std::string::npos);

  std::unique_ptr<IndexClient> other = server_.connect(kOtherAccount);
  ASSERT_NE(other, nullptr);
  ASSERT_TRUE(import_snaps_meta(other.get(), path, logger_.get()));
  EXPECT_EQ(SnapsList(other.get()), SnapsList(client_.get()));
}

TEST_F(ExportFilesTest, SnapshotListReadStopsAtARecordWithAnEmptyHash) {
  std::string bytes;
  for (const SnapsMetaEntry& s :
       {SnapsRecord("snap01", "0123456789abcdef01234567"), SnapsRecord("nohash", ""),
        SnapsRecord("snap03", "abcdefabcdefabcdefabcdef")}) {
    encode_snaps_meta_entry(&bytes, &s);
  }
  encode_snaps_meta_entry(&bytes, nullptr);
  WriteAll(File("list"), bytes);
  // The record without a hash is taken as the end of the list: the import succeeds with "snap01",
  // and "snap03" behind it is not read.
  ASSERT_TRUE(import_snaps_meta(client_.get(), File("list"), logger_.get()));
  EXPECT_EQ(
      SnapsList(client_.get()),
      (std::vector<std::pair<std::string, std::string>>{{"snap01", "0123456789abcdef01234567"}}));
}

TEST_F(ExportFilesTest, SnapshotListImportFailures) {
  std::string bytes;
  const SnapsMetaEntry good = SnapsRecord("snap01", "0123456789abcdef01234567");
  encode_snaps_meta_entry(&bytes, &good);
  encode_snaps_meta_entry(&bytes, nullptr);
  // Broken off anywhere before the end marker's last byte.
  ReportCapture reports;
  // A cut at 0 leaves an empty file, which is an error and not an empty list. The last cut lacks a
  // single byte of the 40 in the end marker, after a record that is complete.
  for (size_t cut : {size_t{0}, size_t{39}, size_t{40}, size_t{47}, bytes.size() - 1}) {
    SCOPED_TRACE(cut);
    WriteAll(File("cut"), bytes.substr(0, cut));
    EXPECT_FALSE(import_snaps_meta(client_.get(), File("cut"), logger_.get()));
  }
  // A record the server refuses to store.
  std::string refused;
  // The record is well formed and the file has its end marker, so the failure comes from the
  // server refusing the name and not from reading the file.
  const SnapsMetaEntry bad = SnapsRecord("bad/name", "0123456789abcdef01234567");
  encode_snaps_meta_entry(&refused, &bad);
  encode_snaps_meta_entry(&refused, nullptr);
  WriteAll(File("refused"), refused);
  EXPECT_FALSE(import_snaps_meta(client_.get(), File("refused"), logger_.get()));
  EXPECT_NE(Log().find("[ERROR] Unable to insert bad/name to the snaps meta db"),
            std::string::npos);
}

}  // namespace
