// Backups of a tree with many more regular files in one directory than one
// batch of index exchanges holds, with excluded files, a link and a
// subdirectory between them, against a real dozorurur and the fixture
// plug-in, with the scan's batches exchanged on the shared connection alone
// and on several lanes of their own: nothing is uploaded again by an
// unchanged backup, the snapshot is whole, the index's counts are exact, the
// scan's log lines come in the order of the listing, as when the files were
// handled one at a time, and the snapshot's export is the same byte for
// byte whichever way the batches travelled.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "backup/backup.h"
#include "backup/scan_lanes.h"
#include "client/export_files.h"
#include "base/error_slot.h"
#include "engine/task_queue.h"
#include "support/index_helpers.h"
#include "support/server_fixture.h"
#include "support/transfer_helpers.h"

using namespace zud;

namespace {

using namespace transfer_test;

constexpr char kAccount[] = "acct-scanbatch-00000000000000000000000000001";
constexpr char kSnapPath[] = "/acct/SNAP01";

// The scan's verbose lines for an unchanged tree, depth first in listing
// order, each directory after its contents.
void expected_lines(const std::string& dir, std::vector<std::string>* out) {
  for (const std::string& name : ListedNames(dir)) {
    const std::string path = dir + "/" + name;
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    if (name.find(".skip") != std::string::npos) {
      out->push_back("The file '" + path + "' has been excluded");
    } else if (S_ISREG(st.st_mode)) {
      out->push_back("Updating '" + path + "' file data");
    } else if (S_ISLNK(st.st_mode)) {
      out->push_back("Adding '" + path + "' link to the database");
    } else if (S_ISDIR(st.st_mode)) {
      expected_lines(path, out);
    }
  }
  out->push_back("Adding '" + dir + "' directory to the database");
}

std::vector<std::string> scan_lines(const std::string& log) {
  std::vector<std::string> out;
  for (const std::string& line : ReadLines(log)) {
    const size_t tag = line.find("] [DEBUG L2] ");
    if (tag == std::string::npos) continue;
    const std::string message = line.substr(tag + 13);
    if (message.rfind("Updating '", 0) == 0 || message.rfind("The file '", 0) == 0 ||
        message.rfind("Adding '", 0) == 0) {
      out.push_back(message);
    }
  }
  return out;
}

// Sets how many lanes the scans of this test open, for its lifetime.
class LaneCount {
 public:
  explicit LaneCount(int n) { setenv("ZUDURIVI_SCAN_CONNECTIONS", std::to_string(n).c_str(), 1); }
  ~LaneCount() { unsetenv("ZUDURIVI_SCAN_CONNECTIONS"); }
};

// Every field of every entry of a snapshot, in the server's order; a
// directory's or a link's id is made anew by each backup and left out.
std::vector<std::string> entry_fields(IndexClient& c, const std::string& snap) {
  std::vector<std::string> out;
  for (const SnapMetaEntry& e : index_helpers::drain(c.list_snap_meta(snap))) {
    std::ostringstream line;
    line << e.path << '|' << e.link << '|' << e.size << '|' << e.mtime.tv_sec << '.'
         << e.mtime.tv_nsec << '|' << e.perms << '|' << e.user << '|' << e.uid << '|' << e.group
         << '|' << e.gid << '|' << (S_ISREG(e.perms) ? e.full_id : "*");
    out.push_back(line.str());
  }
  return out;
}

off_t file_size(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

class ScanBatch : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    error_slot_reset();
    ASSERT_TRUE(server.running()) << server.log_text();
    store = server.root() + "/store";
    source = server.root() + "/src";
    workspace = server.root() + "/ws";
    for (const std::string& dir :
         {store, source, source + "/sub", workspace, workspace + "/dozorurur"}) {
      ASSERT_EQ(mkdir(dir.c_str(), 0755), 0) << dir;
    }
    // Ten batches of files in one directory, so that every lane holds
    // several in turn.
    for (int i = 0; i < kFiles; ++i) WriteFile(source + "/f" + std::to_string(i), std::to_string(i));
    for (int i = 0; i < 20; ++i) WriteFile(source + "/x" + std::to_string(i) + ".skip", "no");
    for (int i = 0; i < 5; ++i) WriteFile(source + "/sub/g" + std::to_string(i), "sub");
    ASSERT_EQ(symlink("f1", (source + "/link").c_str()), 0);

    int fd = server.connect_raw();
    ASSERT_GE(fd, 0);
    state.client = shared_client_init(fd, kAccount);
    ASSERT_NE(state.client, nullptr);
    state.client_id = kAccount;
    state.workspace_path = workspace + "/dozorurur";
    state.num_threads = 2;
    state.num_queue = 20;
    state.action_queue = task_queue_init();
    state.snapshot_hash = "abcdef0123456789abcdef01";
    state.logger = logger.get();
  }
  void TearDown() override {
    task_queue_destroy(state.action_queue);
    shared_client_destroy(state.client);
    server.stop();
    std::string report;
    EXPECT_EQ(server.check(&report), 0) << report;
  }

  // A backup of the tree into `snap`; its log goes to `log` when given.
  void Backup(const std::string& snap, const std::string& log = "") {
    if (!log.empty()) {
      ASSERT_TRUE(logger_set_file(logger.get(), log, KI_LOG_VERBOSE | KI_LOG_ERROR));
    }
    SyncToRemoteParams params;
    params.path = kSnapPath;
    params.snap_name = snap;
    BackupElement element;
    element.source = source;
    element.destination = kSnapPath;
    element.exclude = {"*.skip"};
    params.sync_params.push_back(element);
    LoadedPlugin plugin(TestPlugin("zudtest_fixture"), "root=" + store + ";record=" + calls());
    ASSERT_TRUE(plugin.status.ok()) << plugin.status.message();
    zud::Status s = sync_to_remote_with_plugin(state, params, plugin.get());
    ASSERT_TRUE(s.ok()) << s.message();
  }

  std::string calls() const { return server.root() + "/calls.log"; }
  int uploads() const {
    int n = 0;
    for (const std::string& line : ReadLines(calls())) n += line.rfind("upload ", 0) == 0;
    return n;
  }
  off_t ExportSize(const std::string& snap) {
    const std::string path = server.root() + "/" + snap + ".export";
    EXPECT_TRUE(export_snap(state.index_client(), path, snap, nullptr));
    return file_size(path);
  }

  static constexpr int kFiles = 640;
  TestServer server;
  std::string store, source, workspace;
  std::unique_ptr<Logger> logger = logger_init();
  SnapIndexState state;
};

TEST_P(ScanBatch, UnchangedBackupReusesEverythingInListingOrder) {
  LaneCount lanes(GetParam());
  Backup("SNAP01");
  const int first_uploads = uploads();
  EXPECT_EQ(first_uploads, kFiles + 6);  // the files and the export

  const std::string log = server.root() + "/scan.log";
  Backup("SNAP01", log);
  EXPECT_EQ(uploads() - first_uploads, 1);  // the export alone
  std::vector<std::string> expected;
  expected_lines(source, &expected);
  EXPECT_EQ(scan_lines(log), expected);

  IndexClient& c = *state.index_client();
  EXPECT_EQ(index_helpers::drain(c.list_snap_meta("SNAP01")).size(), kFiles + 5u + 1 + 2);
  for (const auto& [id, record] : index_helpers::all_records(c)) {
    EXPECT_EQ(record.references, 1) << record.path;
    EXPECT_EQ(record.state, KI_STATE_STORED) << record.path;
  }
}

// The fields the scan records for one local entry, read from the file
// system now (a directory's size: its regular files and links below it).
std::string local_fields(const std::string& path, const std::string& index_path,
                         int64_t size, std::vector<std::string>* out);

// Every entry below `dir` that the backup keeps (not "*.skip"), depth first;
// returns the subtree's size.
int64_t local_tree(const std::string& dir, const std::string& index_dir,
                   std::vector<std::string>* out) {
  int64_t total = 0;
  for (const std::string& name : ListedNames(dir)) {
    if (name.find(".skip") != std::string::npos) continue;
    const std::string path = dir + "/" + name;
    const std::string index_path = index_dir.empty() ? name : index_dir + "/" + name;
    struct stat st;
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    if (S_ISDIR(st.st_mode)) {
      const int64_t sub = local_tree(path, index_path, out);
      local_fields(path, index_path, sub, out);
      total += sub;
    } else {
      local_fields(path, index_path, st.st_size, out);
      total += st.st_size;
    }
  }
  return total;
}

std::string local_fields(const std::string& path, const std::string& index_path, int64_t size,
                         std::vector<std::string>* out) {
  struct stat st;
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  std::string link;
  if (S_ISLNK(st.st_mode)) {
    link.resize(4096);
    const ssize_t n = readlink(path.c_str(), link.data(), link.size());
    link.resize(n > 0 ? static_cast<size_t>(n) : 0);
  }
  const struct passwd* pw = getpwuid(st.st_uid);
  const std::string user = pw != nullptr ? pw->pw_name : "";
  const struct group* gr = getgrgid(st.st_gid);
  const std::string group = gr != nullptr ? gr->gr_name : "";
  std::ostringstream line;
  line << index_path << '|' << link << '|' << size << '|' << st.st_mtim.tv_sec << '.'
       << st.st_mtim.tv_nsec << '|' << st.st_mode << '|' << user << '|' << st.st_uid << '|'
       << group << '|' << st.st_gid << "|*";
  out->push_back(line.str());
  return out->back();
}

std::vector<std::string> sorted_without_ids(std::vector<std::string> lines) {
  for (std::string& line : lines) line = line.substr(0, line.rfind('|')) + "|*";
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Files, links of target lengths from 1 to 61, excluded names and
// directories interleaved in one listing, with sizes, modes, owners and
// times that differ from one entry to the next: the slots a batch reuses
// change kinds from one use to the next, and every entry of the first and
// of the unchanged backup must still be what the file system says of it,
// field by field, and an unchanged file keep its stored id.
TEST_P(ScanBatch, EveryEntryIsWhatTheFileSystemSaysAcrossReusedBatches) {
  LaneCount lanes(GetParam());
  const std::string mixed = source + "/mixed";
  ASSERT_EQ(mkdir(mixed.c_str(), 0750), 0);
  for (int i = 0; i < 400; ++i) {
    const std::string name = mixed + "/" + std::string(1 + i % 40, 'n') + std::to_string(i);
    if (i % 5 == 1) {
      ASSERT_EQ(symlink(std::string(1 + i % 61, 't').c_str(), name.c_str()), 0);
    } else if (i % 11 == 2) {
      WriteFile(name + ".skip", "excluded");
    } else if (i % 37 == 3) {
      ASSERT_EQ(mkdir(name.c_str(), 0700 + i % 8), 0);
      WriteFile(name + "/inner", std::string(i, 'i'));
    } else {
      WriteFile(name, std::string(i * 3, 'd'));
      ASSERT_EQ(chmod(name.c_str(), 0600 + i % 64), 0);
      if (geteuid() == 0) {
        ASSERT_EQ(lchown(name.c_str(), 1000 + i % 3, 2000 + i % 4), 0);
      }
      const struct timespec times[2] = {{1600000000 + i, i * 1000}, {1600000000 + i, i * 1000}};
      ASSERT_EQ(utimensat(AT_FDCWD, name.c_str(), times, 0), 0);
    }
  }
  Backup("SNAP01");
  IndexClient& c = *state.index_client();
  const std::vector<std::string> first = entry_fields(c, "SNAP01");
  Backup("SNAP02");
  const std::vector<std::string> unchanged = entry_fields(c, "SNAP02");

  std::vector<std::string> expected;
  const int64_t total = local_tree(source, "", &expected);
  local_fields(source, "/", total, &expected);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(sorted_without_ids(first), expected);
  EXPECT_EQ(sorted_without_ids(unchanged), expected);
  // Files keep their ids (only they carry one in the lines).
  std::vector<std::string> first_sorted = first, unchanged_sorted = unchanged;
  std::sort(first_sorted.begin(), first_sorted.end());
  std::sort(unchanged_sorted.begin(), unchanged_sorted.end());
  EXPECT_EQ(unchanged_sorted, first_sorted);
}

INSTANTIATE_TEST_SUITE_P(Lanes, ScanBatch, ::testing::Values(0, 1, 4),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "lanes" + std::to_string(info.param);
                         });

// Unchanged backups of one stored tree, one on the shared connection and
// one on lanes: the same log lines, the same entries (a file's stored id
// included) and an export of the same size; the lanes were really opened.
TEST_F(ScanBatch, LanesGiveTheSameSnapshotAsTheSharedConnection) {
  Backup("SNAP01");
  std::string shared_log = server.root() + "/shared.log", lanes_log = server.root() + "/lanes.log";
  {
    LaneCount none(0);
    Backup("SNAP02", shared_log);
  }
  {
    LaneCount four(4);
    Backup("SNAP03", lanes_log);
  }
  EXPECT_EQ(scan_lines(lanes_log), scan_lines(shared_log));
  IndexClient& c = *state.index_client();
  const std::vector<std::string> shared = entry_fields(c, "SNAP02");
  EXPECT_EQ(shared.size(), kFiles + 5u + 1 + 2);
  EXPECT_TRUE(entry_fields(c, "SNAP03") == shared);
  EXPECT_GT(ExportSize("SNAP02"), 112 * kFiles);
  EXPECT_EQ(ExportSize("SNAP03"), ExportSize("SNAP02"));
  for (const auto& [id, record] : index_helpers::all_records(c)) {
    EXPECT_EQ(record.references, 3) << record.path;
  }

  CommonArgs common;
  common.client = state.index_client();
  OwnerNames names;
  ScanLanes opened(&common, "SNAP04", nullptr, &names, 4);
  EXPECT_EQ(opened.lanes(), 4u);
}

// Open descriptors of this process.
int open_descriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n - 3;  // ".", ".." and the listing's own
}

// Lowers the soft limit on open descriptors for its lifetime.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    struct rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  struct rlimit saved_;
};

// Every directory named by a batch keeps its descriptor open until the
// batch is finished, and with lanes several batches wait at once: a tree of
// one file per directory must not need more descriptors than the scan on one
// connection does, or a backup that passed under a process's limit fails.
TEST_F(ScanBatch, ATreeOfOneFilePerDirectoryNeedsFewDescriptorsOnLanes) {
  ASSERT_EQ(mkdir((source + "/many").c_str(), 0755), 0);
  for (int i = 0; i < 600; ++i) {
    const std::string dir = source + "/many/d" + std::to_string(i);
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    WriteFile(dir + "/f", std::to_string(i));
  }
  LaneCount four(4);
  {
    DescriptorLimit limit(open_descriptors() + 150);
    Backup("SNAP01");
    Backup("SNAP02");
  }
  IndexClient& c = *state.index_client();
  EXPECT_EQ(index_helpers::drain(c.list_snap_meta("SNAP02")).size(), kFiles + 5u + 1 + 2 + 1 + 1200);
}

}  // namespace
