// An unchanged second backup of a tree with more regular files in one
// directory than one batch of index exchanges holds, with excluded files, a
// link and a subdirectory between them, against a real dozorurur and the
// fixture plug-in: nothing is uploaded again, the snapshot is whole, the
// index's counts are exact, and the scan's log lines come in the order of
// the listing, as when the files were handled one at a time.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "backup/backup.h"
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

TEST(ScanBatch, UnchangedBackupReusesEverythingInListingOrder) {
  error_slot_reset();
  TestServer server;
  ASSERT_TRUE(server.running()) << server.log_text();
  const std::string store = server.root() + "/store", source = server.root() + "/src";
  const std::string workspace = server.root() + "/ws";
  for (const std::string& dir :
       {store, source, source + "/sub", workspace, workspace + "/dozorurur"}) {
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0) << dir;
  }
  for (int i = 0; i < 150; ++i) WriteFile(source + "/f" + std::to_string(i), std::to_string(i));
  for (int i = 0; i < 20; ++i) WriteFile(source + "/x" + std::to_string(i) + ".skip", "no");
  for (int i = 0; i < 5; ++i) WriteFile(source + "/sub/g" + std::to_string(i), "sub");
  ASSERT_EQ(symlink("f1", (source + "/link").c_str()), 0);

  int fd = server.connect_raw();
  ASSERT_GE(fd, 0);
  std::unique_ptr<Logger> logger = logger_init();
  SnapIndexState state;
  state.client = shared_client_init(fd, kAccount);
  ASSERT_NE(state.client, nullptr);
  state.client_id = kAccount;
  state.workspace_path = workspace + "/dozorurur";
  state.num_threads = 2;
  state.num_queue = 20;
  state.action_queue = task_queue_init();
  state.snapshot_hash = "abcdef0123456789abcdef01";
  state.logger = logger.get();
  SyncToRemoteParams params;
  params.path = kSnapPath;
  params.snap_name = "SNAP01";
  BackupElement element;
  element.source = source;
  element.destination = kSnapPath;
  element.exclude = {"*.skip"};
  params.sync_params.push_back(element);

  const std::string calls = server.root() + "/calls.log";
  auto uploads = [&] {
    int n = 0;
    for (const std::string& line : ReadLines(calls)) n += line.rfind("upload ", 0) == 0;
    return n;
  };
  {
    LoadedPlugin plugin(TestPlugin("zudtest_fixture"), "root=" + store + ";record=" + calls);
    ASSERT_TRUE(plugin.status.ok()) << plugin.status.message();
    zud::Status s = sync_to_remote_with_plugin(state, params, plugin.get());
    ASSERT_TRUE(s.ok()) << s.message();
  }
  const int first_uploads = uploads();
  EXPECT_EQ(first_uploads, 156);  // the files and the export

  const std::string log = server.root() + "/scan.log";
  ASSERT_TRUE(logger_set_file(logger.get(), log, KI_LOG_VERBOSE | KI_LOG_ERROR));
  {
    LoadedPlugin plugin(TestPlugin("zudtest_fixture"), "root=" + store + ";record=" + calls);
    zud::Status s = sync_to_remote_with_plugin(state, params, plugin.get());
    ASSERT_TRUE(s.ok()) << s.message();
  }
  EXPECT_EQ(uploads() - first_uploads, 1);  // the export alone
  std::vector<std::string> expected;
  expected_lines(source, &expected);
  EXPECT_EQ(scan_lines(log), expected);

  IndexClient& c = *state.index_client();
  EXPECT_EQ(index_helpers::drain(c.list_snap_meta("SNAP01")).size(), 150u + 5 + 1 + 2);
  for (const auto& [id, record] : index_helpers::all_records(c)) {
    EXPECT_EQ(record.references, 1) << record.path;
    EXPECT_EQ(record.state, KI_STATE_STORED) << record.path;
  }
  task_queue_destroy(state.action_queue);
  shared_client_destroy(state.client);
  server.stop();
  std::string report;
  EXPECT_EQ(server.check(&report), 0) << report;
}

}  // namespace
