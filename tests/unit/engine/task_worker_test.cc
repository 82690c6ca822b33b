// The worker routine and the pool, on downloads (which make no index calls)
// through the real `local` plug-in and the fixture plug-in.  Uploads and
// deletes, which record in the index, are tested against a real server in
// tests/server/worker_test.cc.
#include "engine/task_worker.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/error_slot.h"
#include "support/temp_root.h"
#include "support/transfer_helpers.h"

using namespace zud;

namespace {

using namespace transfer_test;

// Attribute flags of a file; false when the file system keeps none.
bool GetFlags(const std::string& path, int* flags) {
  // O_NONBLOCK keeps open from waiting for a writer when the path is a FIFO.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) return false;
  bool ok = ioctl(fd, FS_IOC_GETFLAGS, flags) == 0;
  close(fd);
  return ok;
}

// Replaces the whole flag set, so a caller adding a flag must read the old ones and OR it in. A
// read-only descriptor is enough, which lets TearDown reach an immutable file that cannot be
// opened for writing.
bool SetFlags(const std::string& path, int flags) {
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) return false;
  bool ok = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  close(fd);
  return ok;
}

// Linux shows each thread of the process as one entry in this directory; the dot entries are not
// counted.
int ThreadCount() {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

// A joined thread can stay listed for a moment after pthread_join returns;
// waits (bounded) for the count to come down to `expected`.
int ThreadCountSettledAt(int expected) {
  int n = ThreadCount();
  // At most 3000 waits of 10 ms, about 30 seconds. After that the higher count is returned and the
  // caller's comparison fails.
  for (int i = 0; i < 3000 && n > expected; i++) {
    usleep(10 * 1000);
    n = ThreadCount();
  }
  return n;
}

// Gives each test a store directory, from which the plug-in serves remote content, and a local
// directory for the downloads. One of the Load methods must run before harness is used. Members
// are destroyed in reverse order, so the harness goes before the plug-in it works on, and the
// temporary tree goes last.
class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The slot is shared by the whole process and keeps its first error, so one left by an earlier
    // test would hide this test's own.
    error_slot_reset();
    store = root.path() + "/store";
    local = root.path() + "/local";
    ASSERT_EQ(mkdir(store.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(local.c_str(), 0755), 0);
  }
  void TearDown() override {
    // Leave nothing immutable behind, or the temporary tree cannot go.
    for (const std::string& f : protected_files) SetFlags(f, 0);
  }
  // Stores `data` as the remote content `id`.
  std::string Stored(const std::string& id, const std::string& data) {
    // The directory exists from the second call on, so the result is not looked at.
    mkdir((store + "/files").c_str(), 0755);
    WriteFile(store + "/files/" + id, data);
    return "files/" + id;
  }
  void Load(const std::string& so, const std::string& auth) {
    plugin = std::make_unique<LoadedPlugin>(so, auth);
    ASSERT_TRUE(plugin->status.ok()) << plugin->status.message();
    harness = std::make_unique<WorkerHarness>(plugin->get());
  }
  void LoadLocal() { Load(LocalPlugin(), store); }

  TempRoot root;
  std::string store, local;
  std::unique_ptr<LoadedPlugin> plugin;
  std::unique_ptr<WorkerHarness> harness;
  std::vector<std::string> protected_files;
};

TEST_F(WorkerTest, DownloadGivesTheFileTheEntrysModeTimeAndOwner) {
  LoadLocal();
  struct passwd* nobody = getpwnam("nobody");
  const std::string owner = nobody != nullptr ? "nobody" : "root";
  // Copied at once, because getpwnam returns storage that later lookups may overwrite.
  const uid_t owner_uid = nobody != nullptr ? nobody->pw_uid : 0;
  harness->Push(DownloadTask(Stored("f1", "one"), local + "/one",
                             EntryFor("one", 0100640, 1500000000, owner, "root")));
  // A user and group unknown here give the file to root, whatever ids the
  // entry carries.
  SnapMetaEntry unknown =
      EntryFor("two", 0100604, 1400000000, "zud-no-such-user", "zud-no-such-group");
  // Were the entry's numbers used, the file would belong to 4242 and not to 0.
  unknown.uid = 4242;
  unknown.gid = 4242;
  harness->Push(DownloadTask(Stored("f2", "two"), local + "/two", unknown));
  // The names met before, once more: each keeps its own ids.
  harness->Push(DownloadTask(Stored("f3", "three"), local + "/three",
                             EntryFor("three", 0100600, 1300000000, owner, "root")));
  harness->Push(DownloadTask(Stored("f4", "four"), local + "/four",
                             EntryFor("four", 0100600, 1300000000, "zud-no-such-user", "root")));
  harness->RunQueuedOnThisThread();

  ASSERT_EQ(harness->Done(), SNAP_INDEX_TRUE) << error_slot_text(error_slot_code());
  EXPECT_FALSE(harness->Partial());
  struct stat st;
  ASSERT_EQ(stat((local + "/one").c_str(), &st), 0);
  EXPECT_EQ(ReadFile(local + "/one"), "one");
  // st_mode includes the file type: 0100640 is a regular file with permissions 0640.
  EXPECT_EQ(st.st_mode, 0100640u);
  EXPECT_EQ(st.st_mtime, 1500000000);
  // The access time ends as 0, not as the entry's time. It comes from the stat made before
  // ReadFile, since reading can move it.
  EXPECT_EQ(st.st_atime, 0);
  EXPECT_EQ(st.st_uid, owner_uid);
  ASSERT_EQ(stat((local + "/two").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode, 0100604u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
  // The same owner comes up again after an unknown one, so a lookup that reused the latest answer
  // would give root here.
  ASSERT_EQ(stat((local + "/three").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, owner_uid);
  ASSERT_EQ(stat((local + "/four").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
}

// An unknown or empty name succeeds with id 0; a null name or a null result pointer makes the
// lookup fail. The 77 stored beforehand shows that the 0 was written by the call.
TEST(AccountLookupTest, NamesResolveAndUnknownNamesFallBackToRoot) {
  uid_t uid = 77;
  gid_t gid = 77;
  EXPECT_TRUE(get_pw_uid("root", &uid));
  EXPECT_EQ(uid, 0u);
  uid = 77;
  EXPECT_TRUE(get_pw_uid("zud-no-such-user", &uid));
  EXPECT_EQ(uid, 0u);
  uid = 77;
  EXPECT_TRUE(get_pw_uid("", &uid));
  EXPECT_EQ(uid, 0u);
  EXPECT_TRUE(get_gr_id("zud-no-such-group", &gid));
  EXPECT_EQ(gid, 0u);
  EXPECT_FALSE(get_pw_uid(nullptr, &uid));
  EXPECT_FALSE(get_gr_id("root", nullptr));
  if (struct passwd* pw = getpwnam("nobody")) {
    uid_t expect = pw->pw_uid;
    EXPECT_TRUE(get_pw_uid("nobody", &uid));
    EXPECT_EQ(uid, expect);
  }
}

TEST_F(WorkerTest, DownloadOverAFileWithNoDumpPutsTheFlagBack) {
  const std::string target = local + "/kept";
  WriteFile(target, "old contents");
  int flags = 0;
  // Adds no-dump to the flags already there. Finding it after the download means that the worker
  // carried it over to the new contents.
  if (!GetFlags(target, &flags) || !SetFlags(target, flags | FS_NODUMP_FL)) {
    GTEST_SKIP() << "no attribute flags on this file system";
  }
  LoadLocal();
  harness->Push(
      DownloadTask(Stored("k", "new contents"), target, EntryFor("kept", 0100600, 1600000000)));
  harness->RunQueuedOnThisThread();

  ASSERT_EQ(harness->Done(), SNAP_INDEX_TRUE) << error_slot_text(error_slot_code());
  EXPECT_EQ(ReadFile(target), "new contents");
  ASSERT_TRUE(GetFlags(target, &flags));
  EXPECT_TRUE(flags & FS_NODUMP_FL);
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode, 0100600u);
  EXPECT_EQ(st.st_mtime, 1600000000);
}

// Immutable files refuse owner, mode and time changes: the flags must go back
// only after those were applied.
TEST_F(WorkerTest, DownloadOverAnImmutableFileEndsWithItsFlagsAndTheEntrysAttributes) {
  const std::string target = local + "/frozen";
  WriteFile(target, "old");
  int flags = 0;
  // Setting the immutable flag needs a privilege as well as support in the file system; without
  // either the test is skipped.
  if (!GetFlags(target, &flags) || !SetFlags(target, flags | FS_IMMUTABLE_FL | FS_NODUMP_FL)) {
    GTEST_SKIP() << "cannot set the immutable flag here";
  }
  // Registered right after the flag is set and before anything else can fail, so TearDown clears
  // it however the test ends.
  protected_files.push_back(target);
  LoadLocal();
  harness->Push(
      DownloadTask(Stored("z", "thawed"), target, EntryFor("frozen", 0100444, 1234567890)));
  harness->RunQueuedOnThisThread();

  ASSERT_EQ(harness->Done(), SNAP_INDEX_TRUE) << error_slot_text(error_slot_code());
  struct stat st;  // before reading, which moves the access time
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode, 0100444u);
  EXPECT_EQ(st.st_mtime, 1234567890);
  EXPECT_EQ(st.st_atime, 0);
  EXPECT_EQ(ReadFile(target), "thawed");
  ASSERT_TRUE(GetFlags(target, &flags));
  EXPECT_TRUE(flags & FS_IMMUTABLE_FL);
  EXPECT_TRUE(flags & FS_NODUMP_FL);
}

// A FIFO answers the flags request with ENOTTY, like a file system without
// attribute flags: the existing entry is replaced as if it had none.
TEST_F(WorkerTest, DownloadOverAFileWithoutFlagSupportIsNotAnError) {
  const std::string target = local + "/pipe";
  ASSERT_EQ(mkfifo(target.c_str(), 0644), 0);
  LoadLocal();
  harness->Push(DownloadTask(Stored("p", "regular now"), target, EntryFor("pipe", 0100644, 1)));
  harness->RunQueuedOnThisThread();
  ASSERT_EQ(harness->Done(), SNAP_INDEX_TRUE) << error_slot_text(error_slot_code());
  EXPECT_EQ(ReadFile(target), "regular now");
}

TEST_F(WorkerTest, FailedDownloadIsPartialAndLeavesTheOldFileWithItsFlags) {
  const std::string target = local + "/old";
  WriteFile(target, "old");
  int flags = 0;
  // Lack of flag support does not skip this test, as only the last check depends on it.
  bool has_flags = GetFlags(target, &flags) && SetFlags(target, flags | FS_NODUMP_FL);
  // The plug-in refuses the single remote path files/bad and serves others from the store.
  Load(TestPlugin("zudtest_fixture"), "root=" + store + ";fail_download=files/bad;msg=refused");
  harness->Push(DownloadTask(Stored("bad", "never"), target, EntryFor("old", 0100600, 5)));
  harness->Push(
      DownloadTask(Stored("good", "fine"), local + "/good", EntryFor("good", 0100600, 5)));
  harness->RunQueuedOnThisThread();

  // A refused file does not fail the run: Done stays SNAP_INDEX_TRUE and the error slot stays
  // empty. Partial alone tells that something was left out.
  EXPECT_EQ(harness->Done(), SNAP_INDEX_TRUE);
  EXPECT_TRUE(harness->Partial());
  EXPECT_EQ(error_slot_code(), 0);
  EXPECT_EQ(ReadFile(target), "old");
  EXPECT_EQ(ReadFile(local + "/good"), "fine");  // the other files still go
  if (has_flags) {
    ASSERT_TRUE(GetFlags(target, &flags));
    EXPECT_TRUE(flags & FS_NODUMP_FL);
  }
}

// Type 9 is not one the worker knows. The item is taken off the queue and dropped, with no file,
// no partial mark and no error.
TEST_F(WorkerTest, UnknownTaskTypeIsSkipped) {
  LoadLocal();
  harness->Push(task_item_init_with("id", "files/x", local + "/x", "SNAP01", 9));
  harness->RunQueuedOnThisThread();
  EXPECT_EQ(harness->Done(), SNAP_INDEX_TRUE);
  EXPECT_FALSE(harness->Partial());
  EXPECT_FALSE(Exists(local + "/x"));
  EXPECT_EQ(harness->queue->count(), 0);
}

TEST_F(WorkerTest, PoolCarriesOutTheQueueThenStopsWhenDone) {
  LoadLocal();
  // Started before anything is queued, so the workers must wait for tasks and not leave on an
  // empty queue.
  ASSERT_TRUE(harness->Start(4).ok());
  ASSERT_EQ(harness->threads.size(), 4u);
  for (int i = 0; i < 40; i++) {
    std::string n = std::to_string(i);
    harness->Push(DownloadTask(Stored("c" + n, n), local + "/f" + n, EntryFor(n, 0100600, i + 1)));
  }
  harness->FinishAndStop();
  EXPECT_TRUE(harness->threads.empty());
  EXPECT_EQ(harness->Done(), SNAP_INDEX_TRUE);
  for (int i = 0; i < 40; i++)
    EXPECT_EQ(ReadFile(local + "/f" + std::to_string(i)), std::to_string(i));
}

TEST_F(WorkerTest, PoolStopWaitsForABusyWorkerToFinishItsTask) {
  // The 300 ms delay keeps the transfer running after the queue has drained, so done is set while
  // the worker is still busy. The stop has to join it, or the file could be missing or incomplete
  // below.
  Load(TestPlugin("zudtest_fixture"), "root=" + store + ";hang_ms=300");
  ASSERT_TRUE(harness->Start(1).ok());
  harness->Push(DownloadTask(Stored("slow", "slow"), local + "/slow", EntryFor("s", 0100600, 1)));
  wait_for_drain(&harness->common);  // the worker has taken it
  set_shared_done(&harness->common.done, SNAP_INDEX_TRUE);
  worker_threads_stop_and_destroy(&harness->common, &harness->threads);
  EXPECT_EQ(ReadFile(local + "/slow"), "slow");
}

TEST_F(WorkerTest, PoolStoppedOnErrorDropsWhatIsQueued) {
  LoadLocal();
  ASSERT_TRUE(harness->Start(3).ok());
  // Set before the first push; otherwise a worker could already have written some of the ten
  // files.
  set_shared_done(&harness->common.done, SNAP_INDEX_ERROR);
  for (int i = 0; i < 10; i++) {
    harness->Push(DownloadTask(Stored("e", "e"), local + "/e" + std::to_string(i),
                               EntryFor("e", 0100600, 1)));
  }
  worker_threads_stop_and_destroy(&harness->common, &harness->threads);
  EXPECT_EQ(harness->queue->count(), 0);  // every stop empties the queue
  for (int i = 0; i < 10; i++) EXPECT_FALSE(Exists(local + "/e" + std::to_string(i)));
}

// The replacement start function is a plain function pointer with no argument for state, so the
// count has to be global.
std::atomic<int> g_starts{0};
int FailThirdStart(pthread_t* thread, void* (*routine)(void*), void* arg) {
  // Like pthread_create, this returns the error number and does not set errno.
  if (++g_starts == 3) return EAGAIN;
  return pthread_create(thread, nullptr, routine, arg);
}

TEST_F(WorkerTest, PoolThatCannotStartItsThirdThreadLeavesNoneRunning) {
  LoadLocal();
  harness->Push(DownloadTask(Stored("q", "q"), local + "/q", EntryFor("q", 0100600, 1)));
  // Start and join one thread first: sanitizer runtimes add a helper thread of
  // their own at the first thread creation, which must not count here.
  std::thread([] {}).join();
  const int before = ThreadCountSettledAt(1);
  // The count outlives the test, so a repeated run in one process must start again from 0.
  g_starts = 0;
  set_worker_thread_start_for_testing(FailThirdStart);
  // Two threads start, the third attempt fails and the other five are not tried, so g_starts ends
  // at 3. The two running threads must be stopped and joined before Start returns.
  zud::Status s = harness->Start(8);
  // The hook is global too, and is taken back before the checks so that later tests start real
  // threads.
  set_worker_thread_start_for_testing(nullptr);

  // 11 is EAGAIN on Linux, the value FailThirdStart returned.
  EXPECT_EQ(s.message(), "starting threads error: [11][Resource temporarily unavailable]\n");
  EXPECT_EQ(g_starts, 3);
  EXPECT_TRUE(harness->threads.empty());
  EXPECT_EQ(harness->Done(), SNAP_INDEX_ERROR);
  EXPECT_EQ(ThreadCountSettledAt(before), before);
  EXPECT_EQ(harness->queue->count(), 0);
}

TEST_F(WorkerTest, SessionThatCannotOpenStopsEveryWorker) {
  Load(TestPlugin("zudtest_fixture"), "root=" + store + ";fail_session=1");
  harness->Push(DownloadTask(Stored("s", "s"), local + "/s", EntryFor("s", 0100600, 1)));
  // Start succeeds because the threads themselves can be created; the session is opened later,
  // inside each worker.
  ASSERT_TRUE(harness->Start(3).ok());
  // Every worker leaves on its own; the join needs no wake-up.
  for (pthread_t t : harness->threads) pthread_join(t, nullptr);
  // These threads are already joined, and joining one a second time is undefined, so no handle may
  // stay in the list.
  harness->threads.clear();
  EXPECT_EQ(harness->Done(), SNAP_INDEX_ERROR);
  EXPECT_EQ(error_slot_text(error_slot_code()), "Unable to initialize the session");
  EXPECT_FALSE(Exists(local + "/s"));
}

// Version 1 plug-ins have no session calls, so the worker must not take the lack of a session for
// a failure.
TEST_F(WorkerTest, VersionOnePluginDownloadsWithoutSessions) {
  Load(LocalPlugin(/*v1=*/true), store);
  ASSERT_TRUE(harness->Start(2).ok());
  harness->Push(DownloadTask(Stored("v", "v1"), local + "/v", EntryFor("v", 0100600, 1)));
  harness->FinishAndStop();
  EXPECT_EQ(harness->Done(), SNAP_INDEX_TRUE);
  EXPECT_EQ(ReadFile(local + "/v"), "v1");
}

}  // namespace
