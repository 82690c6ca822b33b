// The backup's outcome when a worker fails fatally, driven at the core level
// against a real dozorurur and the fixture plug-in, so that the failure can be
// placed exactly: in the transfer phase (a worker's session cannot be opened)
// or in the cleanup phase (the destination refuses a delete).
#include "backup/backup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <string>

#include "base/error_slot.h"
#include "engine/task_queue.h"
#include "index_helpers.h"
#include "support/server_fixture.h"
#include "support/transfer_helpers.h"

using namespace zud;

namespace {

using namespace transfer_test;

constexpr char kAccount[] = "acct-backup-000000000000000000000000000001";
constexpr char kSnap[] = "SNAP01";
constexpr char kSnapPath[] = "/acct/SNAP01";

// The plug-in's own session opener, and how many of the next calls fail.
j_session_init_iface_v2 g_real_session_init = nullptr;
std::atomic<int> g_session_failures{0};

void* SessionInitFailingFirst() {
  if (g_session_failures.fetch_sub(1) > 0) return nullptr;
  return g_real_session_init();
}

class BackupFailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    error_slot_reset();
    ASSERT_TRUE(server.running()) << server.log_text();
    store = server.root() + "/store";
    source = server.root() + "/src";
    const std::string workspace = server.root() + "/ws";
    for (const std::string& dir : {store, source, workspace, workspace + "/dozorurur"}) {
      ASSERT_EQ(mkdir(dir.c_str(), 0755), 0) << dir;
    }
    WriteFile(source + "/a.txt", "aaa");
    WriteFile(source + "/b.txt", "bb");

    int fd = server.connect_raw();
    ASSERT_GE(fd, 0);
    state.client = shared_client_init(fd, kAccount);
    ASSERT_NE(state.client, nullptr);
    state.client_id = kAccount;
    state.workspace_path = workspace + "/dozorurur";
    state.num_threads = 1;
    state.num_queue = 10;
    state.action_queue = task_queue_init();
    state.snapshot_hash = "abcdef0123456789abcdef01";
    state.logger = logger.get();

    // An orphan: a stored content that no snapshot references.
    ASSERT_TRUE(state.index_client()->full_meta_insert(index_helpers::full_record(
        index_helpers::id24("0f"), "old.txt", 3, 1000, 0, 0, KI_STATE_STORED)));
    params.path = kSnapPath;
    params.snap_name = kSnap;
    BackupElement element;
    element.source = source;
    element.destination = kSnapPath;
    params.sync_params.push_back(element);
  }
  void TearDown() override {
    task_queue_destroy(state.action_queue);
    shared_client_destroy(state.client);
  }

  std::unique_ptr<LoadedPlugin> Plugin(const std::string& options = "") {
    auto plugin = std::make_unique<LoadedPlugin>(TestPlugin("zudtest_fixture"),
                                                 "root=" + store + ";record=" + Calls() + options);
    EXPECT_TRUE(plugin->status.ok()) << plugin->status.message();
    return plugin;
  }
  std::string Calls() const { return server.root() + "/calls.log"; }
  bool Recorded(const std::string& prefix) const {
    for (const std::string& line : ReadLines(Calls())) {
      if (line.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
  bool OrphanStillRecorded() {
    auto listing = state.index_client()->list_full_meta();
    while (listing && listing->has_next()) {
      if (listing->get_next()->path == "old.txt") return true;
    }
    return false;
  }

  TestServer server;
  std::unique_ptr<Logger> logger = logger_init();
  SnapIndexState state;
  SyncToRemoteParams params;
  std::string store, source;
};

TEST_F(BackupFailureTest, WorkerFatalErrorIsReportedAndSkipsTheExportAndTheCleanup) {
  std::unique_ptr<LoadedPlugin> plugin = Plugin();
  // The worker's long session fails; the export's short session (opened
  // later, on the request thread) succeeds.
  g_real_session_init = plugin->handler.session_init_v2;
  plugin->handler.session_init_v2 = SessionInitFailingFirst;
  g_session_failures = 1;

  zud::Status s = sync_to_remote_with_plugin(state, params, plugin->get());

  EXPECT_TRUE(s.is_error());
  EXPECT_EQ(s.message(), "Unable to initialize the session");
  EXPECT_EQ(s.code(), 0);
  // A failed run leaves whatever export the snapshot had (here none).
  EXPECT_FALSE(Exists(store + "/acct/export/SNAP01"));
  EXPECT_FALSE(Recorded("delete ")) << "the cleanup phase ran";
  EXPECT_TRUE(OrphanStillRecorded());
  EXPECT_EQ(state.action_queue->count(), 0);
}

TEST_F(BackupFailureTest, RefusedDeleteInTheCleanupIsFatal) {
  std::unique_ptr<LoadedPlugin> plugin = Plugin(";fail_delete=*");

  zud::Status s = sync_to_remote_with_plugin(state, params, plugin->get());

  EXPECT_EQ(s.message(), "Unable to delete file /acct/SNAP01/old.txt");
  EXPECT_TRUE(Recorded("delete /acct/files/" + index_helpers::id24("0f")));
  // The transfer phase completed: both files are in the snapshot.
  EXPECT_TRUE(Exists(store + "/acct/export/SNAP01"));
  auto top = state.index_client()->snap_get_children(kSnap, "");
  int files = 0;
  while (top && top->has_next()) files += (top->get_next()->perms & S_IFMT) == S_IFREG;
  EXPECT_EQ(files, 2);
}

TEST_F(BackupFailureTest, CleanRunDeletesTheOrphan) {
  std::unique_ptr<LoadedPlugin> plugin = Plugin();

  zud::Status s = sync_to_remote_with_plugin(state, params, plugin->get());

  EXPECT_TRUE(s.ok()) << s.message();
  EXPECT_TRUE(Recorded("delete /acct/files/" + index_helpers::id24("0f")));
  EXPECT_FALSE(OrphanStillRecorded());
}

}  // namespace
