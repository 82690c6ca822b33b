// Snapshot removal and snapshot import at the core level, against a real
// dozorurur and the fixture plug-in: the failure paths a script cannot reach
// (a worker pool that cannot start, a plug-in of an unknown interface
// version).
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <memory>

#include "base/error_slot.h"
#include "base/logger.h"
#include "client/index_connection.h"
#include "engine/task_queue.h"
#include "engine/task_worker.h"
#include "support/index_helpers.h"
#include "maintenance/snapshot_import.h"
#include "maintenance/snapshot_removal.h"
#include "support/scripted_peer.h"
#include "support/server_fixture.h"
#include "support/temp_root.h"
#include "support/transfer_helpers.h"

using namespace zud;

namespace {

using namespace transfer_test;
using index_helpers::drain;
using index_helpers::entry;
using index_helpers::id24;
using index_helpers::list_record;

constexpr char kAccount[] = "acct-maint-00000000000000000000000000000001";
constexpr char kSnap[] = "SNAP01";

// Third and later thread starts fail with EAGAIN.
std::atomic<int> g_starts{0};
int FailThirdStart(pthread_t* thread, void* (*routine)(void*), void* arg) {
  if (++g_starts >= 3) return EAGAIN;
  return pthread_create(thread, nullptr, routine, arg);
}

class MaintenanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    error_slot_reset();
    ASSERT_TRUE(server.running()) << server.log_text();
    ASSERT_TRUE(connect_index_server(kAccount, &state.client).ok());
    state.client_id = kAccount;
    state.num_threads = 8;
    state.num_queue = 10;
    state.action_queue = queue.get();
    state.logger = logger.get();
    state.workspace_path = server.root() + "/ws";
    ASSERT_EQ(mkdir(state.workspace_path.c_str(), 0755), 0);
    store = server.root() + "/store";
    ASSERT_EQ(mkdir(store.c_str(), 0755), 0);
    // One snapshot with one stored content of its own.
    IndexClient* c = state.index_client();
    ASSERT_TRUE(c->snaps_meta_insert(list_record(kSnap, "aaaaaaaaaaaaaaaaaaaaaaaa")));
    ASSERT_TRUE(c->full_meta_insert(
        index_helpers::full_record(id24("f1"), "a.txt", 10, 1000, 5, 0, KI_STATE_STORED)));
    ASSERT_TRUE(c->update_file(kSnap, entry("a.txt", id24("f1"))));
  }
  void TearDown() override {
    set_worker_thread_start_for_testing(nullptr);
    shared_client_destroy(state.client);
  }
  void UsePlugin(const std::string& name) {
    state.destination_so_path = TestPlugin(name);
    state.get_auth_data = Auth("root=" + store + ";record=" + Calls());
  }
  std::string Calls() const { return server.root() + "/calls.log"; }

  TestServer server;
  std::unique_ptr<TaskQueue, void (*)(TaskQueue*)> queue{task_queue_init(), task_queue_destroy};
  std::unique_ptr<Logger> logger = logger_init();
  SnapIndexState state;
  std::string store;
};

TEST_F(MaintenanceTest, RemovalWhosePoolCannotStartUnloadsThePluginAndReportsTheStart) {
  UsePlugin("zudtest_fixture");
  g_starts = 0;
  set_worker_thread_start_for_testing(FailThirdStart);

  RemoveSnapOutcome out = remove_snap(state, {"/d/acct/SNAP01", kSnap, true});

  EXPECT_EQ(out.status.message(),
            "starting threads error: [11][Resource temporarily unavailable]\n");
  EXPECT_EQ(out.result, RemoveSnapResult::kNull);
  // The index changes stand; nothing was deleted on the destination.
  EXPECT_EQ(state.index_client()->snaps_meta_find(kSnap), nullptr);
  EXPECT_TRUE(drain(state.index_client()->list_snap_meta(kSnap)).empty());
  std::vector<std::string> calls = ReadLines(Calls());
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), "dtor obj");
  for (const std::string& line : calls) EXPECT_EQ(line.find("delete"), std::string::npos) << line;
  EXPECT_EQ(queue->count(), 0);
  // The content stays listed as unreferenced, for a later cleanup.
  std::unique_ptr<FullMetaIterator> orphans = state.index_client()->full_meta_get_deleted();
  ASSERT_NE(orphans, nullptr);
  std::unique_ptr<FullMetaEntry> orphan = orphans->get_next();
  ASSERT_NE(orphan, nullptr);
  EXPECT_STREQ(orphan->_id, id24("f1").c_str());
  EXPECT_FALSE(orphans->has_next());
}

// The index server dies once the snapshot is out of the index (the plug-in
// is loaded after the index steps): the cleanup cannot list what to delete,
// and the removal must not report success.
TEST_F(MaintenanceTest, CleanupWhoseServerDiedAfterTheIndexStepsFails) {
  UsePlugin("zudtest_fixture");
  AuthDataFn auth = state.get_auth_data;
  state.get_auth_data = [&](std::string* out) {
    server.kill9();
    return auth(out);
  };
  // The export file is there, so that its deletion succeeds.
  for (const char* dir : {"/d", "/d/acct", "/d/acct/export"}) {
    ASSERT_EQ(mkdir((store + dir).c_str(), 0755), 0);
  }
  WriteFile(store + "/d/acct/export/SNAP01", "");

  RemoveSnapOutcome out = remove_snap(state, {"/d/acct/SNAP01", kSnap, true});

  EXPECT_EQ(out.status.message(),
            "Unable to list the unreferenced files: the index server connection failed");
  EXPECT_EQ(out.result, RemoveSnapResult::kFalse);
  EXPECT_FALSE(Exists(store + "/d/acct/export/SNAP01"));
}

TEST_F(MaintenanceTest, ImportWithAPluginOfUnknownVersionRaisesOnlyTheDownloadFailure) {
  UsePlugin("zudtest_version3");
  state.snapshot_hash = "bbbbbbbbbbbbbbbbbbbbbbbb";

  ImportSnapOutcome out = import_snap_from_destination(state, {"/d/acct", kSnap});

  EXPECT_TRUE(out.plugin_status.silent());
  EXPECT_EQ(out.status.message(), "Unable to download snap meta data /d/acct/export/SNAP01");
  // Nothing was dropped and the list keeps the old hash.
  EXPECT_EQ(drain(state.index_client()->list_snap_meta(kSnap)).size(), 1u);
  std::unique_ptr<SnapsMetaEntry> record = state.index_client()->snaps_meta_find(kSnap);
  ASSERT_NE(record, nullptr);
  EXPECT_STREQ(record->hash, "aaaaaaaaaaaaaaaaaaaaaaaa");
}

// Without cleanup: the list record and the table are gone, then the server
// stops answering before the unreferenced records are listed.
TEST(MaintenanceScripted, RemovalWithoutCleanupWhoseServerDiedAfterTheIndexStepsFails) {
  signal(SIGPIPE, SIG_IGN);
  ScriptedPeer peer;
  peer.Reply("\x01");  // the handshake
  SnapIndexState state;
  state.client = shared_client_init(peer.release_client_fd(), kAccount);
  ASSERT_NE(state.client, nullptr);
  std::unique_ptr<Logger> logger = logger_init();
  state.logger = logger.get();
  state.client_id = kAccount;
  TempRoot root;
  peer.Reply("\x01");  // snaps_meta_remove
  peer.Reply("\x01");  // snap_drop
  peer.EndReplies();

  RemoveSnapOutcome out = remove_snap(state, {"/d/acct/SNAP01", kSnap, false});

  EXPECT_EQ(out.status.message(),
            "Unable to list the unreferenced files: the index server connection failed");
  EXPECT_NE(out.result, RemoveSnapResult::kTrue);
  shared_client_destroy(state.client);
}

}  // namespace
