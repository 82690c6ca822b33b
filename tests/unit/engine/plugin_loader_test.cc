/*
 * Loads fixture plug-ins and the local plug-in as shared objects through dynlib_init and checks
 * the loader and the dynlib_ call wrappers. The fixtures take their behaviour from options in the
 * authentication string, such as fail_upload=*, and with record= they log the calls they receive
 * to a file in the test's temporary directory. A test loads a plug-in, drives it through the
 * wrappers, then compares the log and the returned CmdResponse with what it expects. The log
 * outlives the plug-in, so calls made while closing can be checked too.
 */
#include <gtest/gtest.h>

#include "engine/plugin_loader.h"
#include "support/temp_root.h"
#include "support/transfer_helpers.h"

using namespace zud;

namespace {

using transfer_test::Auth;
using transfer_test::LoadedPlugin;
using transfer_test::LocalPlugin;
using transfer_test::ReadLines;
using transfer_test::TestPlugin;

// Works on its own copy of the lines; rfind at position 0 can match only at the start. Dropping
// the init_v2 line, which carries the whole authentication string, makes index 0 the first call
// after initialisation.
std::vector<std::string> Without(std::vector<std::string> lines, const std::string& prefix) {
  std::erase_if(lines, [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  return lines;
}

// A failed init has to look like a handler that was never loaded. Of the entry points only the two
// upload ones are compared.
void ExpectClosed(const DynamicLibHandler& h) {
  EXPECT_EQ(h.version, DLV_UNKOWN);
  EXPECT_EQ(h.dlhandle, nullptr);
  EXPECT_EQ(h.obj, nullptr);
  EXPECT_EQ(h.upload_v2, nullptr);
  EXPECT_EQ(h.upload, nullptr);
}

class DynlibTest : public ::testing::Test {
 protected:
  // Fixtures write here only when the authentication string carries record= with this path. Until
  // then Calls returns no lines, which the first test relies on.
  std::string Record() const { return root.path() + "/calls.log"; }
  std::vector<std::string> Calls() const { return ReadLines(Record()); }
  TempRoot root;
};

// The rows fail at different stages: opening the file, finding the symbols, accepting the version,
// obtaining the authentication data and having the plug-in accept it.
TEST_F(DynlibTest, LoaderReportsEachFailureAndLeavesTheHandlerClosed) {
  const std::string rec = "record=" + Record();
  // An AuthDataFn returns its outcome apart from the data, and the loader gives kCallFailed and
  // kNotAString a message each.
  AuthDataFn call_failed = [](std::string*) { return AuthDataResult::kCallFailed; };
  AuthDataFn not_a_string = [](std::string*) { return AuthDataResult::kNotAString; };
  struct Case {
    std::string so;
    AuthDataFn auth;
    const char* message;  // null: silent
  } cases[] = {
      {root.path() + "/missing.so", Auth(""), "Unable to open destination executable"},
      {TestPlugin("zudtest_v1_no_dtor"), Auth(""),
       "Could not locate all the symbols of the dynamic library (V1)!"},
      {TestPlugin("zudtest_v2_no_session_close"), Auth(""),
       "Could not locate all the symbols of the dynamic library (V2)!"},
      {TestPlugin("zudtest_version3"), Auth(rec), nullptr},
      {TestPlugin("zudtest_fixture"), call_failed, "Unable to find destination function"},
      {TestPlugin("zudtest_fixture"), not_a_string, "Invalid authentication provided"},
      {TestPlugin("zudtest_fixture_v1"), not_a_string, "Invalid authentication provided"},
      {LocalPlugin(), Auth("relative/dir"), "Invalid authentication provided"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.so);
    DynamicLibHandler h;
    zud::Status s = dynlib_init(&h, c.so, c.auth);
    // Only the version 3 row takes this branch, as that version is refused without a message. It
    // is also the row with a record path, so the empty log at the end shows that its init did not
    // run.
    if (c.message == nullptr) {
      EXPECT_TRUE(s.silent());
    } else {
      EXPECT_TRUE(s.is_error());
      EXPECT_EQ(s.message(), c.message);
      EXPECT_EQ(s.code(), 0);
    }
    ExpectClosed(h);
    dynlib_close(&h);  // harmless after a failed init
  }
  // The version-3 plug-in was never initialised.
  EXPECT_TRUE(Calls().empty());
}

// The script's message stays fixed; the log names the path and the loader's
// reason.
TEST_F(DynlibTest, AMissingPluginIsLoggedWithItsPathAndTheLoadersReason) {
  std::unique_ptr<Logger> logger = logger_init();
  const std::string log = root.path() + "/app.log";
  ASSERT_TRUE(logger_set_file(logger.get(), log, KI_LOG_ERROR));
  const std::string so = root.path() + "/missing.so";
  DynamicLibHandler h;
  zud::Status s = dynlib_init(&h, so, Auth(""), logger.get());
  EXPECT_EQ(s.message(), "Unable to open destination executable");
  std::vector<std::string> lines = ReadLines(log);
  ASSERT_EQ(lines.size(), 1u);
  // The path is expected twice: once from the loader's own text and once at the start of the
  // reason given by the dynamic linker. Searching instead of comparing leaves room for what the
  // logger writes before the level.
  EXPECT_NE(lines[0].find("[ERROR] Unable to open destination executable " + so + ": " + so +
                          ": cannot open shared object file: No such file or directory"),
            std::string::npos)
      << lines[0];
}

// A plug-in that refuses the data gives no instance, yet its destructor still runs, with null.
// Plug-in destructors therefore have to accept null in both interface versions.
TEST_F(DynlibTest, RefusedAuthenticationCallsTheDestructorWithNull) {
  for (const char* so : {"zudtest_fixture", "zudtest_fixture_v1"}) {
    SCOPED_TRACE(so);
    // Both rounds use the same path, and lines left by the first could end up in the second
    // round's comparison.
    unlink(Record().c_str());
    const std::string auth = "refuse=1;record=" + Record();
    DynamicLibHandler h;
    zud::Status s = dynlib_init(&h, TestPlugin(so), Auth(auth));
    EXPECT_EQ(s.message(), "Invalid authentication provided");
    ExpectClosed(h);
    std::string init = std::string(so).ends_with("v1") ? "init " : "init_v2 ";
    EXPECT_EQ(Calls(), (std::vector<std::string>{init + auth, "dtor null"}));
  }
}

// A plug-in without the version symbol counts as version 1. Asking the open library directly must
// give the same answer as the one kept in the handler.
TEST_F(DynlibTest, InterfaceVersionComesFromTheOptionalSymbol) {
  struct Case {
    std::string so;
    DynLibVersion version;
  } cases[] = {
      {TestPlugin("zudtest_fixture_v1"), DLV_V1},            // no get_interface_version
      {TestPlugin("zudtest_fixture_v1_versioned"), DLV_V1},  // reports 1
      {TestPlugin("zudtest_fixture"), DLV_V2},
      {LocalPlugin(false), DLV_V2},
      {LocalPlugin(true), DLV_V1},
  };
  for (const Case& c : cases) {
    // The local plug-in needs a directory as its authentication data and gets the temporary root,
    // while the fixtures accept an empty string.
    LoadedPlugin p(c.so, c.so.find("local") != std::string::npos ? root.path() : "");
    ASSERT_TRUE(p.status.ok()) << c.so << ": " << p.status.message();
    EXPECT_EQ(p.handler.version, c.version) << c.so;
    EXPECT_NE(p.handler.obj, nullptr);
    EXPECT_EQ(get_lib_interface_version(p.handler.dlhandle), c.version);
  }
}

TEST_F(DynlibTest, VersionOneReceivesTheWholeAuthenticationDataWithItsLength) {
  // The explicit length 5 keeps the leading NUL and the four letters after it. The data must
  // therefore travel with its length: passed as a C string it would end at the NUL, and the log
  // would lack the tail.
  const std::string auth = "record=" + Record() + std::string("\0tail", 5);
  LoadedPlugin p(TestPlugin("zudtest_fixture_v1"), auth);
  ASSERT_TRUE(p.status.ok());
  std::string log = transfer_test::ReadFile(Record());
  EXPECT_EQ(log, "init " + auth + "\n");
}

// A null session makes the wrapper open one, use it for the single call and close it. A session
// passed in is used as it is and stays open until the caller closes it.
TEST_F(DynlibTest, CallsWithoutSessionOpenAndCloseAShortOne) {
  LoadedPlugin p(TestPlugin("zudtest_fixture"), "record=" + Record());
  ASSERT_TRUE(p.status.ok());
  DynamicLibHandler* h = p.get();

  EXPECT_EQ(dynlib_upload(h, "/l/a", "r/a", nullptr).code, RC_OK);
  EXPECT_EQ(dynlib_download(h, "r/a", "/l/b", nullptr).code, RC_OK);
  EXPECT_EQ(dynlib_delete(h, "r/a", nullptr).code, RC_OK);
  void* session = dynlib_session_init(h);
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(dynlib_upload(h, "/l/c", "r/c", session).code, RC_OK);
  EXPECT_EQ(dynlib_delete(h, "r/c", session).code, RC_OK);
  dynlib_session_close(h, session);

  std::vector<std::string> calls = Without(Calls(), "init_v2");
  // Three calls with short sessions give 3 * 3 = 9 lines; the caller's session adds an open, two
  // calls and a close, 9 + 4 = 13.
  ASSERT_EQ(calls.size(), 13u);
  // Short sessions: init, call under it, close, for each call.
  for (int i = 0; i < 3; i++) {
    // The id is read from the log, so its form does not matter. For i = 1 it comes from calls[3],
    // and calls[4] and calls[5] must carry the same one.
    std::string id = calls[3 * i].substr(strlen("session_init "));
    EXPECT_EQ(calls[3 * i], "session_init " + id);
    EXPECT_TRUE(calls[3 * i + 1].ends_with(" session=" + id)) << calls[3 * i + 1];
    EXPECT_EQ(calls[3 * i + 2], "session_close " + id);
  }
  // Cutting off the session suffix leaves the arguments as the plug-in got them: local then remote
  // for an upload, remote then local for a download.
  EXPECT_EQ(calls[1].substr(0, calls[1].find(" session")), "upload /l/a r/a");
  EXPECT_EQ(calls[4].substr(0, calls[4].find(" session")), "download r/a /l/b");
  EXPECT_EQ(calls[7].substr(0, calls[7].find(" session")), "delete r/a");
  // The caller's own session: no session calls around the transfers.
  std::string id = calls[9].substr(strlen("session_init "));
  EXPECT_EQ(calls[10], "upload /l/c r/c session=" + id);
  EXPECT_EQ(calls[11], "delete r/c session=" + id);
  EXPECT_EQ(calls[12], "session_close " + id);
}

// A plug-in with the optional session_sync_v2: a short session is synced
// before it is closed and a failed sync fails the call; a caller's own
// session is synced only when the caller asks.  Without the entry point a
// sync succeeds at once.
TEST_F(DynlibTest, SessionSyncIsOptionalAndClosesShortSessions) {
  {
    LoadedPlugin p(TestPlugin("zudtest_fixture"), "record=" + Record());
    ASSERT_TRUE(p.status.ok());
    EXPECT_EQ(p.get()->session_sync_v2, nullptr);
    void* session = dynlib_session_init(p.get());
    EXPECT_EQ(dynlib_session_sync(p.get(), session).code, RC_OK);
    dynlib_session_close(p.get(), session);
  }
  struct Case {
    const char* options;
    int32_t code;
    const char* message;
  } cases[] = {{"", RC_OK, ""}, {"fail_sync=1;msg=disk gone", RC_ERROR, "disk gone"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    unlink(Record().c_str());
    LoadedPlugin p(TestPlugin("zudtest_fixture_sync"),
                   std::string(c.options) + ";record=" + Record());
    ASSERT_TRUE(p.status.ok());
    DynamicLibHandler* h = p.get();
    ASSERT_NE(h->session_sync_v2, nullptr);

    // The plug-in's upload succeeds in both rows. In the second, the failed sync alone turns the
    // result into RC_ERROR with the text "disk gone".
    CmdResponse up = dynlib_upload(h, "/l/a", "r/a", nullptr);
    EXPECT_EQ(up.code, c.code);
    EXPECT_STREQ(up.result_msg, c.message);
    void* session = dynlib_session_init(h);
    // With the caller's own session the upload reports only itself, and a sync failure shows in
    // dynlib_session_sync.
    EXPECT_EQ(dynlib_upload(h, "/l/b", "r/b", session).code, RC_OK);
    EXPECT_EQ(dynlib_session_sync(h, session).code, c.code);
    dynlib_session_close(h, session);

    std::vector<std::string> calls = Without(Calls(), "init_v2");
    // Two sessions of four lines each: open, upload, sync, close. The failing row has as many,
    // because a short session is closed even when its sync failed.
    ASSERT_EQ(calls.size(), 8u);
    const std::string s1 = calls[0].substr(strlen("session_init "));
    const std::string s2 = calls[4].substr(strlen("session_init "));
    EXPECT_EQ(calls,
              (std::vector<std::string>{"session_init " + s1, "upload /l/a r/a session=" + s1,
                                        "session_sync " + s1, "session_close " + s1,
                                        "session_init " + s2, "upload /l/b r/b session=" + s2,
                                        "session_sync " + s2, "session_close " + s2}));
  }
}

TEST_F(DynlibTest, FailedShortSessionSkipsTheEntryPoint) {
  LoadedPlugin p(TestPlugin("zudtest_fixture"), "fail_session=1;record=" + Record());
  ASSERT_TRUE(p.status.ok());
  DynamicLibHandler* h = p.get();
  // The braced list makes all three calls, in the order written, before the loop body runs for the
  // first time.
  for (const CmdResponse& r :
       {dynlib_upload(h, "/l/a", "r/a", nullptr), dynlib_download(h, "r/a", "/l/a", nullptr),
        dynlib_delete(h, "r/a", nullptr)}) {
    EXPECT_EQ(r.code, RC_ERROR);
    EXPECT_STREQ(r.result_msg, "cannot initialize the short session (download_v2)");
  }
  EXPECT_EQ(Without(Calls(), "init_v2"), std::vector<std::string>(3, "session_init failed"));
  // Comes after the log comparison, since this attempt records a failed open of its own.
  EXPECT_EQ(dynlib_session_init(h), nullptr);
}

TEST_F(DynlibTest, PluginFailuresReachTheCallerAsErrorWithTheirMessage) {
  // msg_len stretches the message to that many letters. At most 1023 characters reach the caller:
  // 1500 are cut to that, and 1023 pass whole.
  const std::string long_msg(1500, 'q');
  enum Call { kUpload, kDownload, kDelete };
  struct Case {
    const char* so;
    std::string auth;
    Call call;
    int32_t code;
    std::string msg;
  } cases[] = {
      {"zudtest_fixture", "", kUpload, RC_OK, ""},
      {"zudtest_fixture", "fail_upload=*;code=1002;msg=etag broken", kUpload, RC_ERROR,
       "etag broken"},
      {"zudtest_fixture", "fail_download=r/x;code=1;msg=nope", kDownload, RC_ERROR, "nope"},
      {"zudtest_fixture", "fail_download=r/other;code=1;msg=nope", kDownload, RC_OK, ""},
      {"zudtest_fixture", "fail_delete=*;code=1004;msg=gone", kDelete, RC_ERROR, "gone"},
      {"zudtest_fixture", "fail_upload=*;msg=q;msg_len=1500", kUpload, RC_ERROR,
       long_msg.substr(0, 1023)},
      {"zudtest_fixture", "fail_upload=*;msg=q;msg_len=1023", kUpload, RC_ERROR,
       long_msg.substr(0, 1023)},
      {"zudtest_fixture", "fail_upload=*;null_result=1", kUpload, RC_ERROR,
       "upload_v2 returned NULL"},
      {"zudtest_fixture", "fail_download=*;null_result=1", kDownload, RC_ERROR,
       "download_v2 returned NULL"},
      {"zudtest_fixture", "fail_delete=*;null_result=1", kDelete, RC_ERROR,
       "delete_v2 returned NULL"},
      {"zudtest_fixture_v1", "fail_upload=*;msg=ignored", kUpload, RC_ERROR, ""},
      {"zudtest_fixture_v1", "fail_delete=*", kDelete, RC_ERROR, ""},
      {"zudtest_fixture_v1", "", kDownload, RC_OK, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.so) + " " + c.auth);
    LoadedPlugin p(TestPlugin(c.so), c.auth);
    ASSERT_TRUE(p.status.ok());
    // Each row works on r/x, so fail_download=r/x strikes and fail_download=r/other does not. The
    // plug-in's own codes, such as 1002, arrive as RC_ERROR, and a version 1 plug-in's failure
    // arrives with an empty message.
    CmdResponse r = c.call == kUpload     ? dynlib_upload(p.get(), "/l/x", "r/x", nullptr)
                    : c.call == kDownload ? dynlib_download(p.get(), "r/x", "/l/x", nullptr)
                                          : dynlib_delete(p.get(), "r/x", nullptr);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(std::string(r.result_msg), c.msg);
  }
}

// The version has to be looked at before an entry point is called, as the pointers are still null
// here. Closing such a handler, or a null one, does nothing harmful.
TEST_F(DynlibTest, UnloadedHandlerReportsUnknownVersion) {
  DynamicLibHandler h;
  for (const CmdResponse& r :
       {dynlib_upload(&h, "a", "b", nullptr), dynlib_download(&h, "a", "b", nullptr),
        dynlib_delete(&h, "a", nullptr)}) {
    EXPECT_EQ(r.code, RC_ERROR);
    EXPECT_STREQ(r.result_msg, "unknown library version: 0");
  }
  EXPECT_EQ(dynlib_session_init(&h), nullptr);
  dynlib_session_close(&h, nullptr);
  dynlib_close(&h);
  dynlib_close(nullptr);
}

TEST_F(DynlibTest, CloseCallsTheDestructorWithTheInstance) {
  {
    LoadedPlugin p(TestPlugin("zudtest_fixture"), "record=" + Record());
    ASSERT_TRUE(p.status.ok());
  }
  // LoadedPlugin closes the handler when the block above ends, so the destructor's line exists
  // only from here on.
  EXPECT_EQ(Without(Calls(), "init_v2"), std::vector<std::string>{"dtor obj"});
}

}  // namespace
