// The backup's outcome when a worker fails fatally, driven at the core level
// against a real dozorurur and the fixture plug-in, so that the failure can be
// placed exactly: in the transfer phase (a worker's session cannot be opened)
// or in the cleanup phase (the destination refuses a delete).
#include "backup/backup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/error_slot.h"
#include "client/protocol.h"
#include "engine/task_queue.h"
#include "support/index_helpers.h"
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

// A rerun under an existing name replaces the snapshot only when it has
// completed: a fatal error (a source that cannot be scanned, a worker that
// fails, the export that cannot be uploaded) leaves the old entries, their hash and the export on the
// destination exactly as they were; a partial run (some uploads failed,
// code 101) and a clean one replace them, releasing what only the old one
// referenced.
TEST_F(BackupFailureTest, ARerunReplacesTheSnapshotOnlyWhenItCompletes) {
  auto files_of = [&](const std::string& snap) {
    std::map<std::string, int64_t> out;
    auto top = state.index_client()->snap_get_children(snap, "");
    while (top && top->has_next()) {
      auto e = top->get_next();
      if ((e->perms & S_IFMT) == S_IFREG) out[e->path] = e->size;
    }
    return out;
  };
  auto hash_of = [&]() {
    auto found = state.index_client()->snaps_meta_find(kSnap);
    return found ? std::string(found->hash) : std::string("none");
  };
  const std::string export_file = store + "/acct/export/SNAP01";
  {
    std::unique_ptr<LoadedPlugin> plugin = Plugin();
    ASSERT_TRUE(sync_to_remote_with_plugin(state, params, plugin->get()).ok());
  }
  const std::map<std::string, int64_t> first = {{"a.txt", 3}, {"b.txt", 2}};
  ASSERT_EQ(files_of(kSnap), first);
  const std::string first_export = ReadFile(export_file);
  const std::string first_hash = hash_of();

  ::unlink((source + "/a.txt").c_str());
  WriteFile(source + "/c.txt", "cccc");
  state.snapshot_hash = "fedcba9876543210fedcba98";
  struct Failure {
    const char* what;
    std::function<void(SyncToRemoteParams*)> arrange;
    const char* plugin_options;
    int session_failures;
  };
  const Failure failures[] = {
      {"source missing",
       [&](SyncToRemoteParams* p) { p->sync_params[0].source = source + "/nonexistent"; }, "", 0},
      {"worker session fails", [](SyncToRemoteParams*) {}, "", 1},
      {"export upload fails", [](SyncToRemoteParams*) {}, ";fail_upload=/export/", 0},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.what);
    error_slot_reset();
    SyncToRemoteParams failing = params;
    f.arrange(&failing);
    std::unique_ptr<LoadedPlugin> plugin = Plugin(f.plugin_options);
    g_real_session_init = plugin->handler.session_init_v2;
    plugin->handler.session_init_v2 = SessionInitFailingFirst;
    g_session_failures = f.session_failures;
    zud::Status s = sync_to_remote_with_plugin(state, failing, plugin->get());
    g_session_failures = 0;
    EXPECT_TRUE(s.is_error());
    EXPECT_NE(s.code(), SNAP_INDEX_FAILED_UPLOAD_CODE);
    EXPECT_EQ(files_of(kSnap), first);
    EXPECT_EQ(hash_of(), first_hash);
    EXPECT_EQ(ReadFile(export_file), first_export);
    // Nothing of the failed run is left aside.
    EXPECT_EQ(state.index_client()->list_snap_meta(aside_snap_name(kSnap)), nullptr);
  }

  // (c.txt, uploaded by the run whose export failed, is reused from here on.)
  WriteFile(source + "/d.txt", "ddddd");
  const std::map<std::string, int64_t> second = {{"b.txt", 2}, {"c.txt", 4}, {"d.txt", 5}};
  {
    // d.txt cannot be uploaded: partial, and still a completed run.
    error_slot_reset();
    std::unique_ptr<LoadedPlugin> plugin = Plugin(";fail_upload=d.txt");
    zud::Status s = sync_to_remote_with_plugin(state, params, plugin->get());
    EXPECT_EQ(s.code(), SNAP_INDEX_FAILED_UPLOAD_CODE) << s.message();
    EXPECT_EQ(hash_of(), state.snapshot_hash);
    EXPECT_NE(ReadFile(export_file), first_export);
  }
  {
    error_slot_reset();
    std::unique_ptr<LoadedPlugin> plugin = Plugin();
    zud::Status s = sync_to_remote_with_plugin(state, params, plugin->get());
    EXPECT_TRUE(s.ok()) << s.message();
    EXPECT_EQ(files_of(kSnap), second);
  }
  // a.txt's content was only the old snapshot's: released and deleted.
  auto records = index_helpers::all_records(*state.index_client());
  for (const auto& [id, me] : records) EXPECT_NE(me.path, "a.txt") << id;
  server.stop();
  std::string report;
  EXPECT_EQ(server.check(&report), 0) << report;
}

TEST_F(BackupFailureTest, CleanRunDeletesTheOrphan) {
  std::unique_ptr<LoadedPlugin> plugin = Plugin();

  zud::Status s = sync_to_remote_with_plugin(state, params, plugin->get());

  EXPECT_TRUE(s.ok()) << s.message();
  EXPECT_TRUE(Recorded("delete /acct/files/" + index_helpers::id24("0f")));
  EXPECT_FALSE(OrphanStillRecorded());
}

}  // namespace
