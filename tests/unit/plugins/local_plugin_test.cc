// The real `local` plug-in, driven through the loader as the workers drive it.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <thread>

#include "support/temp_root.h"
#include "support/transfer_helpers.h"

using namespace zud;

namespace {

using transfer_test::Exists;
using transfer_test::LoadedPlugin;
using transfer_test::LocalPlugin;
using transfer_test::ReadFile;
using transfer_test::WriteFile;

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// Names of temporary files left anywhere below dir.
std::vector<std::string> Leftovers(const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.path().filename().string().find(".zudtmp-") != std::string::npos) {
      found.push_back(e.path());
    }
  }
  return found;
}

// Both builds of the plug-in behave alike; version 2 also explains failures.
class LocalPluginTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    store = root.path() + "/store";
    work = root.path() + "/work";
    ASSERT_EQ(mkdir(store.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    plugin = std::make_unique<LoadedPlugin>(LocalPlugin(GetParam()), store + "/");
    ASSERT_TRUE(plugin->status.ok()) << plugin->status.message();
  }
  bool v1() const { return GetParam(); }
  CmdResponse Up(const std::string& local, const std::string& remote) {
    return dynlib_upload(plugin->get(), local.c_str(), remote.c_str(), nullptr);
  }
  CmdResponse Down(const std::string& remote, const std::string& local) {
    return dynlib_download(plugin->get(), remote.c_str(), local.c_str(), nullptr);
  }
  CmdResponse Del(const std::string& remote) {
    return dynlib_delete(plugin->get(), remote.c_str(), nullptr);
  }
  void ExpectFailure(const CmdResponse& r, const std::string& text) {
    EXPECT_EQ(r.code, RC_ERROR);
    if (!v1()) {
      EXPECT_NE(std::string(r.result_msg).find(text), std::string::npos) << r.result_msg;
    }
  }

  TempRoot root;
  std::string store, work;
  std::unique_ptr<LoadedPlugin> plugin;
};

TEST_P(LocalPluginTest, UploadDownloadDeleteRoundTrip) {
  const std::string data = RandomBytes(100000, 1);
  WriteFile(work + "/a", data);

  ASSERT_EQ(Up(work + "/a", "/acct/files/0001").code, RC_OK);
  EXPECT_EQ(ReadFile(store + "/acct/files/0001"), data);
  struct stat st;
  ASSERT_EQ(stat((store + "/acct/files/0001").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Replacing keeps one complete copy.
  WriteFile(work + "/a", "second");
  ASSERT_EQ(Up(work + "/a", "acct//./files/0001").code, RC_OK);
  EXPECT_EQ(ReadFile(store + "/acct/files/0001"), "second");

  WriteFile(work + "/b", "stale local copy");
  ASSERT_EQ(Down("acct/files/0001", work + "/b").code, RC_OK);
  EXPECT_EQ(ReadFile(work + "/b"), "second");
  ASSERT_EQ(Down("acct/files/0001", work + "/c").code, RC_OK);
  EXPECT_EQ(ReadFile(work + "/c"), "second");

  ASSERT_EQ(Del("/acct/files/0001").code, RC_OK);
  EXPECT_FALSE(Exists(store + "/acct/files/0001"));
  // A delete repeated after the file is gone succeeds; so does one whose
  // directory never existed.
  EXPECT_EQ(Del("/acct/files/0001").code, RC_OK);
  EXPECT_EQ(Del("/nowhere/x").code, RC_OK);
  EXPECT_TRUE(Leftovers(root.path()).empty());
}

TEST_P(LocalPluginTest, TransfersThatCannotWorkFailAndLeaveTargetsAlone) {
  WriteFile(work + "/a", "a");
  ASSERT_EQ(mkdir((store + "/dir").c_str(), 0755), 0);
  ExpectFailure(Up(work + "/missing", "x"), "cannot read");
  ExpectFailure(Up(work, "x"), "not a regular file");
  ExpectFailure(Up(work + "/a", "/"), "no file name");
  ExpectFailure(Down("acct/missing", work + "/new"), "No such file or directory");
  ExpectFailure(Down("acct/x", work + "/no-such-dir/x"), "");
  ExpectFailure(Del("dir"), "cannot delete");
  EXPECT_FALSE(Exists(work + "/new"));
  // A download into a directory's name fails without touching it.
  ASSERT_EQ(Up(work + "/a", "f").code, RC_OK);
  ExpectFailure(Down("f", work), "rename");
  EXPECT_TRUE(std::filesystem::is_directory(work));
  EXPECT_TRUE(Leftovers(root.path()).empty());
  if (!v1()) {
    EXPECT_EQ(dynlib_upload(plugin->get(), (work + "/missing").c_str(), "x", nullptr).code,
              RC_ERROR);  // the plug-in's own code 1001 is not passed on
  }
}

TEST_P(LocalPluginTest, RemotePathsStayInsideTheRoot) {
  const std::string outside = root.path() + "/outside";
  ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
  WriteFile(outside + "/secret", "secret");
  WriteFile(work + "/a", "payload");
  ASSERT_EQ(symlink(outside.c_str(), (store + "/escape").c_str()), 0);
  ASSERT_EQ(symlink((outside + "/secret").c_str(), (store + "/leaf").c_str()), 0);

  ExpectFailure(Up(work + "/a", "../outside/new"), "\"..\"");
  ExpectFailure(Up(work + "/a", "acct/../../outside/new"), "\"..\"");
  ExpectFailure(Down("../outside/secret", work + "/got"), "\"..\"");
  ExpectFailure(Del("acct/../../outside/secret"), "\"..\"");
  ExpectFailure(Up(work + "/a", "escape/new"), "symbolic link");
  ExpectFailure(Up(work + "/a", "escape/sub/new"), "symbolic link");
  ExpectFailure(Down("escape/secret", work + "/got"), "symbolic link");
  ExpectFailure(Down("leaf", work + "/got"), "symbolic link");
  ExpectFailure(Del("escape/secret"), "symbolic link");
  EXPECT_FALSE(Exists(outside + "/new"));
  EXPECT_FALSE(Exists(outside + "/sub"));
  EXPECT_FALSE(Exists(work + "/got"));

  // Uploading onto a link inside the root replaces the link itself.
  ASSERT_EQ(Up(work + "/a", "leaf").code, RC_OK);
  EXPECT_FALSE(std::filesystem::is_symlink(store + "/leaf"));
  EXPECT_EQ(ReadFile(store + "/leaf"), "payload");
  EXPECT_EQ(ReadFile(outside + "/secret"), "secret");
}

TEST_P(LocalPluginTest, LargeFileRoundTrip) {
  const std::string data = RandomBytes(24 << 20, 2);
  WriteFile(work + "/big", data);
  ASSERT_EQ(Up(work + "/big", "acct/files/big").code, RC_OK);
  ASSERT_EQ(Down("acct/files/big", work + "/big.back").code, RC_OK);
  EXPECT_TRUE(ReadFile(work + "/big.back") == data);
}

TEST_P(LocalPluginTest, ConcurrentCallsOnOneInstance) {
  constexpr int kThreads = 16, kFiles = 20;
  for (int t = 0; t < kThreads; t++)
    WriteFile(work + "/src" + std::to_string(t), RandomBytes(5000 + t, t));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      void* session = dynlib_session_init(plugin->get());
      const std::string src = work + "/src" + std::to_string(t);
      for (int i = 0; i < kFiles; i++) {
        std::string remote = "acct/files/" + std::to_string(t) + "_" + std::to_string(i);
        if (dynlib_upload(plugin->get(), src.c_str(), remote.c_str(), session).code != RC_OK)
          failures++;
        // Everyone also writes the same shared target.
        if (dynlib_upload(plugin->get(), src.c_str(), "acct/files/shared", session).code != RC_OK)
          failures++;
      }
      dynlib_session_close(plugin->get(), session);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  for (int t = 0; t < kThreads; t++) {
    std::string expect = ReadFile(work + "/src" + std::to_string(t));
    for (int i = 0; i < kFiles; i++) {
      ASSERT_EQ(ReadFile(store + "/acct/files/" + std::to_string(t) + "_" + std::to_string(i)),
                expect);
    }
  }
  // The shared target is one whole copy of one of the sources.
  std::string shared = ReadFile(store + "/acct/files/shared");
  bool whole = false;
  for (int t = 0; t < kThreads; t++) whole |= shared == ReadFile(work + "/src" + std::to_string(t));
  EXPECT_TRUE(whole);
  EXPECT_TRUE(Leftovers(root.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(Versions, LocalPluginTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "V1" : "V2"; });

// Sessions are a version-2 matter.
class LocalPluginSessionTest : public LocalPluginTest {};

// Transfers under a worker's session are synced together: each upload, and
// each download of a new local file, is in place when its call returns, and
// syncing (also with nothing pending, or again) succeeds.
TEST_P(LocalPluginSessionTest, UploadsUnderASessionAreSyncedTogether) {
  DynamicLibHandler* h = plugin->get();
  ASSERT_NE(h->session_sync_v2, nullptr);
  void* session = dynlib_session_init(h);
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(dynlib_session_sync(h, session).code, RC_OK);
  for (int i = 0; i < 20; i++) {
    const std::string name = "f" + std::to_string(i);
    WriteFile(work + "/" + name, RandomBytes(1000 + i, i));
    ASSERT_EQ(dynlib_upload(h, (work + "/" + name).c_str(),
                            ("acct/d" + std::to_string(i % 3) + "/" + name).c_str(), session)
                  .code,
              RC_OK);
    EXPECT_EQ(ReadFile(store + "/acct/d" + std::to_string(i % 3) + "/" + name),
              RandomBytes(1000 + i, i));
  }
  ASSERT_EQ(dynlib_download(h, "acct/d0/f0", (work + "/back").c_str(), session).code, RC_OK);
  EXPECT_EQ(ReadFile(work + "/back"), RandomBytes(1000, 0));
  EXPECT_EQ(dynlib_session_sync(h, session).code, RC_OK);
  EXPECT_EQ(dynlib_session_sync(h, session).code, RC_OK);
  // Closed with an upload still pending: flushed on the way out.
  ASSERT_EQ(dynlib_upload(h, (work + "/f1").c_str(), "acct/late", session).code, RC_OK);
  dynlib_session_close(h, session);
  EXPECT_EQ(ReadFile(store + "/acct/late"), RandomBytes(1001, 1));
  EXPECT_TRUE(Leftovers(root.path()).empty());
}

// A download under a session finds out from its own link whether the local
// name was free: whatever had the name is replaced as a name (a link is not
// followed), a directory is left alone with the download failed, and no
// temporary file is left either way.
TEST_P(LocalPluginSessionTest, DownloadsUnderASessionOverWhatHasTheName) {
  DynamicLibHandler* h = plugin->get();
  void* session = dynlib_session_init(h);
  ASSERT_NE(session, nullptr);
  const std::string outside = root.path() + "/outside";
  WriteFile(outside, "not to be touched");
  WriteFile(work + "/src", "restored bytes");
  ASSERT_EQ(dynlib_upload(h, (work + "/src").c_str(), "acct/files/1", session).code, RC_OK);
  struct Case {
    const char* what;
    void (*make)(const std::string& path, const std::string& outside);
    bool ok;
  } cases[] = {
      {"free name", [](const std::string&, const std::string&) {}, true},
      {"file", [](const std::string& p, const std::string&) { WriteFile(p, "old"); }, true},
      {"link",
       [](const std::string& p, const std::string& o) {
         ASSERT_EQ(symlink(o.c_str(), p.c_str()), 0);
       },
       true},
      {"dangling link",
       [](const std::string& p, const std::string& o) {
         ASSERT_EQ(symlink((o + "-none").c_str(), p.c_str()), 0);
       },
       true},
      {"directory",
       [](const std::string& p, const std::string&) { ASSERT_EQ(mkdir(p.c_str(), 0755), 0); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string local = work + "/t-" + c.what;
    c.make(local, outside);
    const CmdResponse r = dynlib_download(h, "acct/files/1", local.c_str(), session);
    if (c.ok) {
      ASSERT_EQ(r.code, RC_OK) << r.result_msg;
      struct stat st;
      ASSERT_EQ(lstat(local.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_nlink, 1u);
      EXPECT_EQ(ReadFile(local), "restored bytes");
    } else {
      ExpectFailure(r, "rename");
      EXPECT_TRUE(std::filesystem::is_directory(local));
    }
  }
  EXPECT_EQ(dynlib_session_sync(h, session).code, RC_OK);
  dynlib_session_close(h, session);
  EXPECT_EQ(ReadFile(outside), "not to be touched");
  EXPECT_FALSE(Exists(outside + "-none"));
  EXPECT_TRUE(Leftovers(root.path()).empty());
}

// A session stores one directory's files through the directory it opened
// for the first of them.  When that directory leaves its path between two
// uploads, nothing may pass as stored at the path: the sync fails (the
// uploads then count as failed), and the next upload takes the path again,
// never following a link there.
TEST_P(LocalPluginSessionTest, ADirectoryThatLeavesItsPathFailsTheSync) {
  DynamicLibHandler* h = plugin->get();
  const std::string dir = store + "/acct/files", outside = root.path() + "/outside";
  ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
  struct Case {
    const char* what;
    void (*change)(const std::string& dir, const std::string& outside);
    bool synced_first;  // the first upload synced before the change
    bool sync_ok;       // the sync after the second upload
    bool third_ok;      // an upload after that sync
  } cases[] = {
      {"moved, a new one made",
       [](const std::string& d, const std::string&) {
         ASSERT_EQ(rename(d.c_str(), (d + "-moved").c_str()), 0);
         ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
       },
       true, false, true},
      {"moved, a link to elsewhere put there",
       [](const std::string& d, const std::string& o) {
         ASSERT_EQ(rename(d.c_str(), (d + "-moved").c_str()), 0);
         ASSERT_EQ(symlink(o.c_str(), d.c_str()), 0);
       },
       true, false, false},
      {"removed, nothing stored in it since the sync",
       [](const std::string& d, const std::string&) { std::filesystem::remove_all(d); },
       true, true, true},
      // The first upload went with the directory.
      {"removed with an upload not yet synced",
       [](const std::string& d, const std::string&) { std::filesystem::remove_all(d); },
       false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(store + "/acct");
    void* session = dynlib_session_init(h);
    ASSERT_NE(session, nullptr);
    for (int i = 0; i < 3; i++) WriteFile(work + "/f" + std::to_string(i), "bytes " + std::to_string(i));
    auto up = [&](int i) {
      return dynlib_upload(h, (work + "/f" + std::to_string(i)).c_str(),
                           ("acct/files/f" + std::to_string(i)).c_str(), session);
    };
    ASSERT_EQ(up(0).code, RC_OK);
    if (c.synced_first) {
      ASSERT_EQ(dynlib_session_sync(h, session).code, RC_OK);
    }
    c.change(dir, outside);
    ASSERT_EQ(up(1).code, RC_OK);
    const CmdResponse synced = dynlib_session_sync(h, session);
    if (c.sync_ok) {
      EXPECT_EQ(synced.code, RC_OK) << synced.result_msg;
      EXPECT_EQ(ReadFile(dir + "/f1"), "bytes 1");
    } else {
      ExpectFailure(synced, "was moved, replaced or removed");
    }
    // Whichever way the sync went, the second file is at the path or the
    // sync said it is not.
    if (synced.code == RC_OK) {
      EXPECT_EQ(ReadFile(dir + "/f1"), "bytes 1");
    }
    const CmdResponse third = up(2);
    if (c.third_ok) {
      ASSERT_EQ(third.code, RC_OK) << third.result_msg;
      EXPECT_EQ(dynlib_session_sync(h, session).code, RC_OK);
      EXPECT_EQ(ReadFile(dir + "/f2"), "bytes 2");
    } else {
      ExpectFailure(third, "symbolic link");
    }
    dynlib_session_close(h, session);
    EXPECT_TRUE(std::filesystem::is_empty(outside));
    std::filesystem::remove_all(dir);
    std::filesystem::remove_all(dir + "-moved");
  }
  // Removed after the last upload and made again before the sync (its
  // number may be the new directory's): the upload went with it.
  std::filesystem::remove_all(store + "/acct");
  void* session = dynlib_session_init(h);
  ASSERT_NE(session, nullptr);
  ASSERT_EQ(dynlib_upload(h, (work + "/f0").c_str(), "acct/files/f0", session).code, RC_OK);
  std::filesystem::remove_all(dir);
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  ExpectFailure(dynlib_session_sync(h, session), "was moved, replaced or removed");
  dynlib_session_close(h, session);
}

INSTANTIATE_TEST_SUITE_P(Version2, LocalPluginSessionTest, ::testing::Values(false),
                         [](const auto&) { return std::string("V2"); });

TEST(LocalPluginAuthTest, RootMustBeAnAbsoluteExistingDirectory) {
  TempRoot root;
  WriteFile(root.path() + "/file", "x");
  for (bool v1 : {false, true}) {
    for (const std::string& auth : {std::string(""), std::string("relative"), root.path() + "/none",
                                    root.path() + "/file", "root=" + root.path()}) {
      LoadedPlugin p(LocalPlugin(v1), auth);
      EXPECT_EQ(p.status.message(), "Invalid authentication provided") << auth;
    }
    LoadedPlugin ok(LocalPlugin(v1), root.path());
    EXPECT_TRUE(ok.status.ok());
  }
}

// The script only sees "Invalid authentication provided"; why the root was
// refused goes to standard error.
TEST(LocalPluginAuthTest, ARefusedRootsReasonGoesToStandardError) {
  TempRoot root;
  WriteFile(root.path() + "/file", "x");
  const struct {
    std::string auth;
    std::string why;
  } cases[] = {
      {root.path() + "/none", "cannot open the root directory: No such file or directory"},
      {root.path() + "/file", "cannot open the root directory: Not a directory"},
      {"relative", "the root must be an absolute path"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    { LoadedPlugin p(LocalPlugin(), c.auth); }
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "zudurivi local plug-in: destination root '" + c.auth + "' refused: " + c.why + "\n");
  }
}

}  // namespace
