// Workers that record in the index: uploads (update_file) and deletes
// (full_meta_change_state, full_meta_remove) against a real dozorurur, with
// the fixture plug-in storing contents in a directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/error_slot.h"
#include "support/index_helpers.h"
#include "support/server_fixture.h"
#include "support/transfer_helpers.h"

using namespace zud;

namespace {

using namespace transfer_test;
using index_helpers::all_records;
using index_helpers::children;
using index_helpers::full_record;
using index_helpers::id24;

constexpr char kAccount[] = "acct-worker-000000000000000000000000000001";
constexpr char kSnap[] = "SNAP01";

bool HasLine(const std::vector<std::string>& lines, const std::string& text) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

class IndexWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    error_slot_reset();
    ASSERT_TRUE(server.running()) << server.log_text();
    client = server.connect(kAccount);
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(client->snaps_meta_insert(index_helpers::list_record(kSnap, "")));
    store = server.root() + "/store";
    local = server.root() + "/local";
    ASSERT_EQ(mkdir(store.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(local.c_str(), 0755), 0);
  }
  // A fresh operation on the fixture plug-in with extra options.
  void Begin(const std::string& options = "") {
    harness.reset();
    plugin = std::make_unique<LoadedPlugin>(TestPlugin("zudtest_fixture"),
                                            "root=" + store + ";record=" + Calls() + ";" + options);
    ASSERT_TRUE(plugin->status.ok()) << plugin->status.message();
    harness = std::make_unique<WorkerHarness>(plugin->get(), client.get());
    ASSERT_TRUE(logger_set_file(harness->logger.get(), LogPath(), 31));
  }
  std::string Calls() const { return server.root() + "/calls.log"; }
  std::string LogPath() const { return server.root() + "/worker.log"; }

  // A new global record and the upload task for a local file holding data.
  std::unique_ptr<TaskItem> Upload(const std::string& name, const std::string* data) {
    const std::string id = id24(name);
    EXPECT_TRUE(client->full_meta_insert(full_record(id, name)));
    const std::string path = local + "/" + name;
    if (data != nullptr) WriteFile(path, *data);
    auto task = task_item_init_with(id, path, "acct/files/" + id, kSnap, ZUDURIVI_TASK_UPLOAD);
    task->entry = std::make_unique<SnapMetaEntry>(index_helpers::entry(name, id));
    AttachUploadSource(task.get(), path);
    return task;
  }
  std::unique_ptr<TaskItem> Delete(const std::string& name, int32_t state) {
    const std::string id = id24(name);
    EXPECT_TRUE(client->full_meta_insert(full_record(id, name, 10, 1000, 5, 0, state)));
    auto task =
        task_item_init_with(id, "/snap/path/" + name, "acct/files/" + id, "", ZUDURIVI_TASK_DELETE);
    task->full_metaentry_state = state;
    return task;
  }

  TestServer server;
  std::unique_ptr<IndexClient> client;
  std::string store, local;
  std::unique_ptr<LoadedPlugin> plugin;
  std::unique_ptr<WorkerHarness> harness;
};

TEST_F(IndexWorkerTest, UploadsStoreTheContentAndRecordTheEntries) {
  Begin();
  ASSERT_TRUE(harness->Start(4).ok());
  std::vector<std::string> names;
  // More than one batch of index entries per worker, the last one short.
  for (int i = 0; i < 300; i++) {
    names.push_back("file" + std::to_string(100 + i));  // ids must differ after padding
    std::string data = "contents of " + names.back();
    harness->Push(Upload(names.back(), &data));
  }
  harness->FinishAndStop();

  ASSERT_EQ(harness->Done(), SNAP_INDEX_TRUE) << error_slot_text(error_slot_code());
  EXPECT_FALSE(harness->Partial());
  std::vector<std::string> listed = children(*client, kSnap, "");
  std::sort(listed.begin(), listed.end());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(listed, names);
  auto records = all_records(*client);
  for (const std::string& n : names) {
    const FullMetaEntry& me = records.at(id24(n));
    EXPECT_EQ(me.state, KI_STATE_STORED) << n;
    EXPECT_EQ(me.references, 1) << n;
    EXPECT_EQ(ReadFile(store + "/acct/files/" + id24(n)), "contents of " + n);
  }
}

TEST_F(IndexWorkerTest, FailedUploadIsPartialUnlessTheFileVanished) {
  const std::string data = "data";
  // The file is gone since the scan: left out, but not a failure.
  Begin("fail_upload=doomed");
  harness->Push(Upload("doomed-gone", nullptr));
  harness->Push(Upload("fine", &data));
  harness->RunQueuedOnThisThread();
  EXPECT_EQ(harness->Done(), SNAP_INDEX_TRUE);
  EXPECT_FALSE(harness->Partial());

  // The file is still there: partial.
  Begin("fail_upload=doomed;code=1002;msg=etag mismatch");
  harness->Push(Upload("doomed-kept", &data));
  harness->RunQueuedOnThisThread();
  EXPECT_EQ(harness->Done(), SNAP_INDEX_TRUE);
  EXPECT_TRUE(harness->Partial());
  EXPECT_EQ(error_slot_code(), 0);

  EXPECT_EQ(children(*client, kSnap, ""), std::vector<std::string>{"fine"});
  auto records = all_records(*client);
  EXPECT_EQ(records.at(id24("doomed-kept")).state, KI_STATE_NEW);
  EXPECT_EQ(records.at(id24("fine")).state, KI_STATE_STORED);
  auto log = ReadLines(LogPath());
  const std::string gone = local + "/doomed-gone", kept = local + "/doomed-kept";
  EXPECT_TRUE(HasLine(log, "[DEBUG L2] The file '" + gone + "' vanished while reading"));
  EXPECT_FALSE(HasLine(log, "Unable to upload file '" + gone + "'"));
  EXPECT_TRUE(
      HasLine(log, "[ERROR] upload failed, file '" + kept + "', error (1000): etag mismatch"));
  EXPECT_TRUE(HasLine(log, "[ERROR] Unable to upload file '" + kept + "'"));
}

// The worker reads only the inode the scan listed: a name swapped since
// for another file or for a link (to a file the tree's owner may not read)
// is left out as vanished, and the plug-in never sees it.
TEST_F(IndexWorkerTest, UploadReadsOnlyTheFileTheScanSaw) {
  const std::string data = "mine";
  const std::string secret = server.root() + "/secret";
  WriteFile(secret, "SECRET");
  Begin();
  auto replaced = Upload("replaced", &data);
  WriteFile(local + "/replaced.new", "other");
  ASSERT_EQ(rename((local + "/replaced.new").c_str(), (local + "/replaced").c_str()), 0);
  auto linked = Upload("linked", &data);
  ASSERT_EQ(unlink((local + "/linked").c_str()), 0);
  ASSERT_EQ(symlink(secret.c_str(), (local + "/linked").c_str()), 0);
  harness->Push(std::move(replaced));
  harness->Push(std::move(linked));
  harness->Push(Upload("kept", &data));
  harness->RunQueuedOnThisThread();

  EXPECT_EQ(harness->Done(), SNAP_INDEX_TRUE) << error_slot_text(error_slot_code());
  EXPECT_FALSE(harness->Partial());
  EXPECT_EQ(children(*client, kSnap, ""), std::vector<std::string>{"kept"});
  auto calls = ReadLines(Calls());
  EXPECT_TRUE(HasLine(calls, "upload " + local + "/kept "));
  EXPECT_FALSE(HasLine(calls, "/replaced "));
  EXPECT_FALSE(HasLine(calls, "/linked "));
  EXPECT_FALSE(Exists(store + "/acct/files/" + id24("linked")));
  auto log = ReadLines(LogPath());
  for (const char* name : {"replaced", "linked"}) {
    EXPECT_TRUE(HasLine(log, "The file '" + local + "/" + name + "' vanished while reading"))
        << name;
  }
}

TEST_F(IndexWorkerTest, DeleteRetiresTheRecordAndSkipsContentNeverStored) {
  const std::string stored_id = id24("stored");
  mkdir((store + "/acct").c_str(), 0755);
  mkdir((store + "/acct/files").c_str(), 0755);
  WriteFile(store + "/acct/files/" + stored_id, "old content");
  Begin();
  harness->Push(Delete("stored", KI_STATE_STORED));
  harness->Push(Delete("never", KI_STATE_NEW));
  harness->RunQueuedOnThisThread();

  ASSERT_EQ(harness->Done(), SNAP_INDEX_TRUE) << error_slot_text(error_slot_code());
  EXPECT_FALSE(Exists(store + "/acct/files/" + stored_id));
  auto records = all_records(*client);
  EXPECT_EQ(records.count(stored_id), 0u);
  EXPECT_EQ(records.count(id24("never")), 0u);
  auto calls = ReadLines(Calls());
  EXPECT_TRUE(HasLine(calls, "delete acct/files/" + stored_id));
  EXPECT_FALSE(HasLine(calls, "delete acct/files/" + id24("never")));
}

TEST_F(IndexWorkerTest, DeleteRefusedByTheDestinationStopsTheOperation) {
  Begin("fail_delete=" + id24("refused") + ";msg=denied");
  harness->Push(Delete("refused", KI_STATE_STORED));
  harness->Push(Delete("after", KI_STATE_STORED));
  harness->RunQueuedOnThisThread();

  EXPECT_EQ(harness->Done(), SNAP_INDEX_ERROR);
  EXPECT_EQ(error_slot_text(error_slot_code()), "Unable to delete file /snap/path/refused");
  auto records = all_records(*client);
  EXPECT_EQ(records.at(id24("refused")).state, KI_STATE_DELETED);
  EXPECT_EQ(records.at(id24("after")).state, KI_STATE_STORED);  // never reached
  EXPECT_TRUE(HasLine(ReadLines(LogPath()), "Unable to delete file acct/files/" + id24("refused") +
                                                ", error (1000): denied"));
}

// Entries are written to the index in batches after their uploads; the
// first one the index refuses stops the operation with its own file's
// message, and the entries uploaded before it are recorded.
TEST_F(IndexWorkerTest, RefusedEntryInABatchNamesItsFile) {
  Begin();
  const std::string data = "data";
  std::vector<std::string> names;
  for (int i = 0; i < 100; i++) {
    names.push_back("file" + std::to_string(100 + i));
    auto task = Upload(names.back(), &data);
    // The index has no global record under this id: it refuses the entry.
    if (i == 70) task->entry->full_id[0] = 'z';
    harness->Push(std::move(task));
  }
  harness->RunQueuedOnThisThread();

  EXPECT_EQ(harness->Done(), SNAP_INDEX_ERROR);
  EXPECT_EQ(error_slot_text(error_slot_code()), "Unable to write to db " + local + "/file170");
  auto records = all_records(*client);
  for (int i = 0; i < 70; i++) {
    EXPECT_EQ(records.at(id24(names[i])).state, KI_STATE_STORED) << names[i];
  }
  EXPECT_EQ(records.at(id24(names[70])).state, KI_STATE_NEW);
}

// With a plug-in that makes uploads durable on request, a worker syncs its
// session before recording a batch of uploads; when the sync fails, the
// batch counts as failed uploads (a partial operation) and none of its
// records becomes stored.
TEST_F(IndexWorkerTest, UploadsAreRecordedOnlyAfterTheirSessionIsSynced) {
  const std::string data = "data";
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "failing sync" : "sync");
    error_slot_reset();
    harness.reset();
    unlink(Calls().c_str());
    plugin = std::make_unique<LoadedPlugin>(
        TestPlugin("zudtest_fixture_sync"),
        "root=" + store + ";record=" + Calls() + (fail ? ";fail_sync=1;msg=flush failed" : ""));
    ASSERT_TRUE(plugin->status.ok()) << plugin->status.message();
    harness = std::make_unique<WorkerHarness>(plugin->get(), client.get());
    ASSERT_TRUE(logger_set_file(harness->logger.get(), LogPath(), 31));
    const std::string prefix = fail ? "bad" : "good";
    // A sync batch of 100 is recorded in two index exchanges (64 + 36).
    set_worker_sync_batch_for_testing(100);
    const int uploads = 106;
    for (int i = 0; i < uploads; i++) harness->Push(Upload(prefix + std::to_string(100 + i), &data));
    harness->RunQueuedOnThisThread();
    set_worker_sync_batch_for_testing(0);

    EXPECT_EQ(harness->Done(), SNAP_INDEX_TRUE) << error_slot_text(error_slot_code());
    EXPECT_EQ(harness->Partial(), fail);
    auto records = all_records(*client);
    for (int i = 0; i < uploads; i++) {
      const std::string name = prefix + std::to_string(100 + i);
      EXPECT_EQ(records.at(id24(name)).state, fail ? KI_STATE_NEW : KI_STATE_STORED) << name;
    }
    // Every sync comes after uploads and before the session closes: one per
    // recorded batch (a full one, then the rest).
    std::vector<std::string> calls = ReadLines(Calls());
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                            [](const std::string& l) { return l.rfind("session_sync ", 0) == 0; }),
              2);
    EXPECT_EQ(HasLine(ReadLines(LogPath()), "upload failed, file '" + local + "/" + prefix +
                                                "100', error (1000): flush failed"),
              fail);
  }
}

// With the index server gone every index call fails; each is fatal with its
// own message.
TEST_F(IndexWorkerTest, IndexFailuresAreFatal) {
  const std::string data = "x";
  struct Case {
    bool upload;
    std::string message;
  } cases[] = {
      {true, "Unable to write to db " + local + "/up"},
      {false, "Unable to change file '/snap/path/del' state"},
  };
  auto up = Upload("up", &data);
  auto del = Delete("del", KI_STATE_STORED);
  server.kill9();
  for (Case& c : cases) {
    SCOPED_TRACE(c.message);
    error_slot_reset();
    Begin();
    harness->Push(c.upload ? std::move(up) : std::move(del));
    harness->RunQueuedOnThisThread();
    EXPECT_EQ(harness->Done(), SNAP_INDEX_ERROR);
    EXPECT_EQ(error_slot_text(error_slot_code()), c.message);
  }
}

}  // namespace
