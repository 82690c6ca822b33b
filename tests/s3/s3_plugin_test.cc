// The `s3` plug-in against a real Ceph gateway (tests/support/rgw.sh starts
// one for the run), driven through its C entry points.  Skipped without one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "fault_proxy.h"
#include "s3_support.h"

namespace {

using namespace s3_test;

// Percent-encodes a value for the query part of the authentication data. '/' and ':' stay as they
// are, so an endpoint URL remains readable, while '&', '%' or a space can't end or alter a
// parameter: a space, 0x20, becomes %20. The loop takes unsigned chars because a negative value
// would index outside kHex and is not valid input for isalnum.
std::string Encode(const std::string& s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/' || c == ':') {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

int PortOf(const std::string& endpoint) {
  return atoi(endpoint.substr(endpoint.rfind(':') + 1).c_str());
}

// Gives each test a loaded plug-in, a private work directory and a private key prefix in the
// shared bucket. Tests open handles with Open, which records them for TearDown, so a test must not
// pass them to dtor itself. Objects stored in the bucket are not removed here; the prefix keeps
// them out of other tests' listings.
class S3PluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping or a failed ASSERT in SetUp keeps the test body from running, but TearDown still
    // runs and has to cope with members that were never filled.
    if (!Gateway::from_env(&gw))
      GTEST_SKIP() << "no Ceph gateway: run through tests/support/rgw.sh";
    ASSERT_TRUE(plugin.loaded()) << plugin.load_error();
    char tmpl[] = "/tmp/zud-s3test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    work = tmpl;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The test name separates tests of one run and the process id separates runs, which is why
    // tests can compare the exact number of keys listed under prefix.
    prefix = std::string("t/") + info->name() + "-" + std::to_string(getpid()) + "/";
  }
  void TearDown() override {
    // Handles go before the Plugin member is destroyed, as its destructor unloads the library that
    // dtor lives in.
    for (void* h : handles) plugin.dtor(h);
    // work is still empty if SetUp stopped before mkdtemp.
    if (!work.empty()) std::filesystem::remove_all(work);
  }

  // The authentication data for the gateway, with more parameters.
  std::string Auth(const std::string& extra = "", const std::string& endpoint = "") const {
    return "s3://" + gw.bucket + "/" + prefix +
           "?endpoint=" + Encode(endpoint.empty() ? gw.endpoint : endpoint) +
           "&access_key=" + gw.access_key + "&secret_key=" + gw.secret_key + extra;
  }
  void* Open(const std::string& auth) {
    void* h = plugin.init(auth);
    // A refused init returns null and leaves nothing to destroy, so it is not recorded.
    if (h != nullptr) handles.push_back(h);
    return h;
  }
  void* Open() { return Open(Auth()); }
  std::string Local(const std::string& name, const std::string& data) {
    WriteFile(work + "/" + name, data);
    return work + "/" + name;
  }
  // A failure's message explains it and never holds the secret.
  void ExpectFailure(const Outcome& o, const std::string& text) {
    EXPECT_NE(o.code, 0);
    // An empty text is found in any message, so passing "" checks just the code and the absence of
    // the secret.
    EXPECT_NE(o.message.find(text), std::string::npos) << o.message;
    EXPECT_EQ(o.message.find(gw.secret_key), std::string::npos) << o.message;
  }
  // No temporary download file is left in the work directory.
  void ExpectNoLeftovers() {
    for (const std::string& n : Names(work)) EXPECT_EQ(n.find(".zudtmp-"), std::string::npos) << n;
  }

  Gateway gw;
  Plugin plugin;
  std::string work, prefix;
  std::vector<void*> handles;
};

// Sizes around the in-memory limit (1 MiB) and the multipart threshold set
// here (6 MiB, parts of 5 MiB), every one stored and fetched byte for byte,
// under the exact key, with the checksum the plug-in keeps.
TEST_F(S3PluginTest, FilesOfEverySizeRoundTrip) {
  // An upload of 6 MiB or more is split: 6 MiB into 5 + 1 MiB, and 12 MiB + 123 bytes into two
  // parts of 5 MiB and one of 2 MiB + 123 bytes.
  void* h = Open(Auth("&multipart_threshold=6M&part_size=5M&parallel_parts=3"));
  ASSERT_NE(h, nullptr);
  RawS3 raw(gw);
  void* session = plugin.session_init();
  const size_t sizes[] = {
      0, 1, 4096, (1 << 20), (1 << 20) + 1, (3 << 20) + 17, (6 << 20), (12 << 20) + 123};
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    // The size doubles as the seed, so any of these contents can be made again later from the size
    // alone.
    const std::string data = RandomBytes(size, static_cast<unsigned>(size));
    const std::string remote = "/acct/files/" + std::to_string(size);
    ASSERT_EQ(plugin.upload(h, Local("src", data), remote, session).code, 0);
    RawReply head = raw.request("HEAD", prefix + "acct/files/" + std::to_string(size));
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.headers["x-amz-meta-zud-sha256"], Sha256(data));
    // S3 marks the ETag of a multipart object with "-" and the number of parts, so the dash tells
    // which way the upload went. Exactly 6 MiB must already be multipart.
    EXPECT_EQ(head.headers["etag"].find('-') != std::string::npos, size >= (6u << 20));
    Outcome down = plugin.download(h, remote, work + "/back", session);
    ASSERT_EQ(down.code, 0) << down.message;
    EXPECT_EQ(Sha256(ReadFile(work + "/back")), Sha256(data));
    struct stat st;
    ASSERT_EQ(stat((work + "/back").c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: a downloaded file is readable
    // and writable by its owner alone.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
  EXPECT_EQ(plugin.sync(h, session).code, 0);
  // A restore hands the plug-in paths below /proc/self/fd/N/: opened in
  // this process, they name the directory N refers to.
  const int dir = open(work.c_str(), O_RDONLY | O_DIRECTORY);
  // The descriptor has to stay open until both calls below are done, since the path leads through
  // its number.
  ASSERT_GE(dir, 0);
  const std::string via_fd = "/proc/self/fd/" + std::to_string(dir) + "/via-fd";
  // Comparing the message with "" rather than testing the code makes a failure print the plug-in's
  // own explanation.
  EXPECT_EQ(plugin.download(h, "/acct/files/4096", via_fd, session).message, "");
  EXPECT_EQ(plugin.upload(h, via_fd, "/acct/files/from-fd", session).message, "");
  close(dir);
  // Regenerates what the loop stored for size 4096, with size and seed both 4096.
  EXPECT_EQ(Sha256(ReadFile(work + "/via-fd")), Sha256(RandomBytes(4096, 4096)));
  EXPECT_EQ(plugin.sync(h, session).code, 0);
  plugin.session_close(session);
  // No multipart upload may be left in progress, as its parts would take up space in the bucket
  // without showing up as an object.
  EXPECT_TRUE(raw.uploads(prefix).empty());
  ExpectNoLeftovers();
}

// Uploads each name through the plug-in and looks it up with RawS3, which builds its URL on its
// own, so an encoding mistake in the plug-in can't cancel itself out between upload and download.
// The table pairs a remote path with the key expected after the prefix: a leading slash goes, a
// doubled slash becomes one, and other characters stay, including a literal "%20" that must not be
// decoded.
TEST_F(S3PluginTest, KeysArePrefixPlusRemotePath) {
  void* h = Open();
  ASSERT_NE(h, nullptr);
  RawS3 raw(gw);
  const std::string src = Local("src", "named");
  const struct {
    std::string remote, key;
  } cases[] = {
      {"/acct/files/0001", "acct/files/0001"},
      {"acct//export/snap.0001", "acct/export/snap.0001"},
      {"/acct/files/with space", "acct/files/with space"},
      {"/acct/files/ünïcødé €", "acct/files/ünïcødé €"},
      {"/acct/files/a+b&c=d?e#f%20g;h,i'j\"k", "acct/files/a+b&c=d?e#f%20g;h,i'j\"k"},
      {"/acct/files/~tilde*star(paren)", "acct/files/~tilde*star(paren)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remote);
    ASSERT_EQ(plugin.upload(h, src, c.remote).message, "");
    EXPECT_EQ(raw.request("HEAD", prefix + c.key).status, 200);
    ASSERT_EQ(plugin.download(h, c.remote, work + "/back").message, "");
    EXPECT_EQ(ReadFile(work + "/back"), "named");
  }
  std::vector<std::string> listed = raw.list(prefix);
  // The six keys differ, so a larger count would mean that an upload also left an object under
  // another name.
  EXPECT_EQ(listed.size(), std::size(cases));
  for (const auto& c : cases) {
    EXPECT_EQ(plugin.remove(h, c.remote).message, "");
    EXPECT_EQ(raw.request("HEAD", prefix + c.key).status, 404);
  }
}

// Removing twice, and removing a name that was never stored, has to succeed, so a caller can
// repeat a delete whose answer it lost.
TEST_F(S3PluginTest, DeleteCountsAMissingObjectAsDeleted) {
  void* h = Open();
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(plugin.upload(h, Local("src", "x"), "acct/files/1").ok());
  EXPECT_TRUE(plugin.remove(h, "acct/files/1").ok());
  EXPECT_TRUE(plugin.remove(h, "acct/files/1").ok());
  EXPECT_TRUE(plugin.remove(h, "never/was/there").ok());
  EXPECT_TRUE(RawS3(gw).list(prefix).empty());
}

TEST_F(S3PluginTest, RefusedPathsAndLocalFailures) {
  void* h = Open();
  ASSERT_NE(h, nullptr);
  const std::string src = Local("src", "x");
  // "." and ".." are refused as segments wherever they stand, and so are paths with no segment
  // left, such as "/" and "".
  for (const char* remote : {"../x", "acct/../x", "acct/./x", ".", "/", "", "a/.."}) {
    SCOPED_TRACE(remote);
    ExpectFailure(plugin.upload(h, src, remote), "invalid remote path");
    ExpectFailure(plugin.download(h, remote, work + "/got"), "invalid remote path");
    ExpectFailure(plugin.remove(h, remote), "invalid remote path");
  }
  ExpectFailure(plugin.upload(h, work + "/missing", "x"), "cannot read");
  // A local file that can't be read has a code of its own, which lets the caller tell it from a
  // failure of the store.
  EXPECT_EQ(plugin.upload(h, work + "/missing", "x").code, RT_INPUT_FILE_ERROR);
  // work is a directory, which can be opened for reading but has no content to upload.
  ExpectFailure(plugin.upload(h, work, "x"), "not a regular file");
  // S3 limits a key to 1024 bytes; 1100 characters exceed that before the prefix is even added.
  ExpectFailure(plugin.upload(h, src, std::string(1100, 'k')), "longer than 1024");
  // A missing object: nothing appears locally, an existing file stays.
  ExpectFailure(plugin.download(h, "acct/missing", work + "/new"), "NoSuchKey");
  WriteFile(work + "/kept", "kept");
  ExpectFailure(plugin.download(h, "acct/missing", work + "/kept"), "NoSuchKey");
  EXPECT_EQ(ReadFile(work + "/kept"), "kept");
  // acct/x was never stored, yet the error expected is the local one: the target directory is
  // checked before the store's answer counts.
  ExpectFailure(plugin.download(h, "acct/x", work + "/no-such-dir/x"), "cannot open the directory");
  EXPECT_FALSE(std::filesystem::exists(work + "/new"));
  ExpectNoLeftovers();
  // Shows that none of the refused uploads above stored anything, whatever their message said.
  EXPECT_TRUE(RawS3(gw).list(prefix).empty());
}

// A wrong secret, an unknown key or a missing bucket fails at once (one try)
// with the store's code, and no message holds the secret.
TEST_F(S3PluginTest, PermanentRefusalsFailAtOnceWithTheStoresCode) {
  void* good = Open();
  ASSERT_NE(good, nullptr);
  const std::string src = Local("src", "payload");
  ASSERT_TRUE(plugin.upload(good, src, "acct/files/1").ok());
  // Shares its first 20 characters with the real secret, so the access key is known and just the
  // signature comes out wrong.
  const std::string wrong_secret = gw.secret_key.substr(0, 20) + "WRONGWRONGWRONGWRONG";
  const struct {
    std::string bucket, access_key, secret_key, code;
  } cases[] = {
      {gw.bucket, gw.access_key, wrong_secret, "SignatureDoesNotMatch"},
      {gw.bucket, "NOSUCHKEY0000000", gw.secret_key, "InvalidAccessKeyId"},
      {"no-such-bucket-zud", gw.access_key, gw.secret_key, "NoSuchBucket"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // Through a proxy that passes everything on and counts the requests:
    // a call that is not retried sends exactly one.
    FaultProxy proxy(PortOf(gw.endpoint), [](const std::string&, int) { return Fault{}; });
    void* h = Open("s3://" + c.bucket + "/" + prefix + "?endpoint=" + Encode(proxy.endpoint()) +
                   "&access_key=" + c.access_key + "&secret_key=" + c.secret_key);
    // init succeeds with wrong credentials or a missing bucket; the refusal shows at the first
    // request.
    ASSERT_NE(h, nullptr);
    ExpectFailure(plugin.upload(h, src, "acct/files/2"), c.code);
    // The counts run on within one proxy: upload, download, remove and the last upload add one
    // request each, 1 to 4. A retry anywhere would push its count and those after it up.
    EXPECT_EQ(proxy.seen().size(), 1u);
    // For the download a status of 4xx is enough; the store's code is not compared.
    ExpectFailure(plugin.download(h, "acct/files/1", work + "/got"), "HTTP 4");
    EXPECT_EQ(proxy.seen().size(), 2u);
    ExpectFailure(plugin.remove(h, "acct/files/1"), c.code);
    EXPECT_EQ(proxy.seen().size(), 3u);
    // ExpectFailure looks for the gateway's secret; the wrong secret that was really used in the
    // first case has to be looked for separately.
    EXPECT_EQ(plugin.upload(h, src, "acct/files/2").message.find(wrong_secret), std::string::npos);
    EXPECT_EQ(proxy.seen().size(), 4u);
  }
  // The object stored through the good handle survives the refused removes, and no refused upload
  // has added another.
  EXPECT_EQ(RawS3(gw).list(prefix), std::vector<std::string>{prefix + "acct/files/1"});
  ExpectNoLeftovers();
}

TEST_F(S3PluginTest, AuthenticationDataIsCheckedAtInit) {
  const std::string base = "s3://" + gw.bucket + "?endpoint=" + Encode(gw.endpoint);
  const std::string keys = "&access_key=" + gw.access_key + "&secret_key=" + gw.secret_key;
  // base + keys is complete by itself, so an entry built on it must be refused for what it
  // appends: part_size=1M, for example, is below the 5 MiB that S3 demands of every part but the
  // last. Other entries spoil the address or the endpoint, give endpoint twice, or leave out half
  // of the credentials.
  const std::string refused[] = {
      "",
      "http://bucket",
      "s3://",
      "s3://?endpoint=http://127.0.0.1:1" + keys,
      "s3://bad/bucket/../x?endpoint=http://127.0.0.1:1" + keys,
      "s3://b/./x?endpoint=http://127.0.0.1:1" + keys,
      "s3://b%20c" + keys,
      base + keys + "&unknown=1",
      base + keys + "&part_size=1M",
      base + keys + "&parallel_parts=0",
      base + keys + "&attempts=x",
      base + keys + "&addressing=sideways",
      base + keys + "&region=",
      base + keys + "&region=a/b",
      base + keys + "&endpoint=http://127.0.0.1:2",
      "s3://b?endpoint=ftp://127.0.0.1" + keys,
      "s3://b?endpoint=http://user@127.0.0.1" + keys,
      "s3://b?endpoint=http://127.0.0.1/path" + keys,
      base + "&access_key=" + gw.access_key,
      base + "&secret_key=" + gw.secret_key,
      base + "&access_key=&secret_key=",
      base + "&access_key=" + gw.access_key + "&secret_key=%zz",
      base + "&credentials_file=/nonexistent",
  };
  // Without this, entries that lack a key could be completed from the variables or the home
  // directory of whoever runs the tests, and init would accept them. HOME now points to the work
  // directory, where no credentials have been written.
  unsetenv("AWS_ACCESS_KEY_ID");
  unsetenv("AWS_SECRET_ACCESS_KEY");
  setenv("HOME", work.c_str(), 1);
  for (const std::string& auth : refused) {
    EXPECT_EQ(plugin.init(auth), nullptr) << auth;
  }
  // Destroying a null handle must do nothing.
  plugin.dtor(nullptr);
  const std::string src = Local("src", "creds");
  // Credentials from the environment, then from a credentials file.
  setenv("AWS_ACCESS_KEY_ID", gw.access_key.c_str(), 1);
  setenv("AWS_SECRET_ACCESS_KEY", gw.secret_key.c_str(), 1);
  void* from_env = Open(base);
  // Unset before the first upload, so the upload below works only if init has already taken the
  // values out of the environment.
  unsetenv("AWS_ACCESS_KEY_ID");
  unsetenv("AWS_SECRET_ACCESS_KEY");
  ASSERT_NE(from_env, nullptr);
  // base carries no prefix, so the test puts its own in front of the remote path to stay within
  // its part of the bucket.
  EXPECT_EQ(plugin.upload(from_env, src, prefix + "env").message, "");
  // Holds two profiles. The default one has wrong keys, so an upload can succeed only with [zud];
  // the comment line and the "=" with and without spaces exercise the parser.
  WriteFile(work + "/creds",
            "[default]\naws_access_key_id = WRONG\naws_secret_access_key = WRONG\n"
            "# the one we use\n[zud]\naws_access_key_id = " +
                gw.access_key + "\naws_secret_access_key=" + gw.secret_key + "\n");
  void* from_file = Open(base + "&credentials_file=" + Encode(work + "/creds") + "&profile=zud");
  ASSERT_NE(from_file, nullptr);
  EXPECT_EQ(plugin.upload(from_file, src, prefix + "file").message, "");
  // With no profile named, the default one is used. Its keys are present, which satisfies init,
  // but the store refuses them.
  void* wrong_profile = Open(base + "&credentials_file=" + Encode(work + "/creds"));
  ASSERT_NE(wrong_profile, nullptr);
  ExpectFailure(plugin.upload(wrong_profile, src, prefix + "default"), "InvalidAccessKeyId");
  // "env" and "file" were stored; the upload to "default" was refused.
  EXPECT_EQ(RawS3(gw).list(prefix).size(), 2u);
}

// https with the gateway's CA, refused without it; the bucket in the host
// name (virtual-host addressing on <bucket>.localhost).
TEST_F(S3PluginTest, HttpsAndVirtualHostAddressing) {
  const std::string src = Local("src", RandomBytes(5000, 5));
  void* tls = Open(Auth("&ca_file=" + Encode(gw.ca_file), gw.https_endpoint));
  ASSERT_NE(tls, nullptr);
  EXPECT_EQ(plugin.upload(tls, src, "tls").message, "");
  EXPECT_EQ(plugin.download(tls, "tls", work + "/back").message, "");
  EXPECT_EQ(Sha256(ReadFile(work + "/back")), Sha256(ReadFile(src)));
  // init does not connect, so the missing CA shows only when the upload tries the TLS handshake.
  void* untrusted = Open(Auth("", gw.https_endpoint));
  ASSERT_NE(untrusted, nullptr);
  ExpectFailure(plugin.upload(untrusted, src, "tls2"), "certificate");

  // Virtual-host addressing puts the bucket in front of the host name, which can't be done with an
  // IP address, hence localhost with the gateway's port.
  const std::string local_host = "http://localhost:" + std::to_string(PortOf(gw.endpoint));
  void* vhost = Open(Auth("&addressing=virtual", local_host));
  ASSERT_NE(vhost, nullptr);
  EXPECT_EQ(plugin.upload(vhost, src, "vhost").message, "");
  // RawS3 puts the bucket in the path, so finding the object this way proves that the virtual host
  // led to the same bucket.
  EXPECT_EQ(RawS3(gw).request("HEAD", prefix + "vhost").status, 200);
  // "tls" and "vhost" are there; "tls2" must not be.
  EXPECT_EQ(RawS3(gw).list(prefix).size(), 2u);
}

// Eight threads share one handle, each with its own session, and mix multipart and plain uploads
// with downloads. They also write one common key at the same time, which must neither fail nor
// leave more than one object.
TEST_F(S3PluginTest, ConcurrentSessionsOnOneHandle) {
  void* h = Open(Auth("&multipart_threshold=5M&part_size=5M"));
  ASSERT_NE(h, nullptr);
  constexpr int kThreads = 8, kFiles = 12;
  for (int t = 0; t < kThreads; t++) {
    // Thread 0 gets 11 MiB, sent as parts of 5, 5 and 1 MiB; the others get 3001 to 3007 bytes,
    // which go up in one request. Content and seed differ by thread, so data mixed up between
    // threads would show.
    WriteFile(work + "/src" + std::to_string(t), RandomBytes(t == 0 ? (11 << 20) : 3000 + t, t));
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      void* s = plugin.session_init();
      const std::string src = work + "/src" + std::to_string(t);
      for (int i = 0; i < kFiles; i++) {
        const std::string remote = "acct/files/" + std::to_string(t) + "_" + std::to_string(i);
        if (!plugin.upload(h, src, remote, s).ok()) failures++;
        if (!plugin.download(h, remote, src + ".back" + std::to_string(i), s).ok()) failures++;
        // True for i = 0, 3, 6 and 9, which makes 32 uploads to the shared key over all threads.
        if (i % 3 == 0 && !plugin.upload(h, src, "acct/files/shared", s).ok()) failures++;
      }
      plugin.session_close(s);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  for (int t = 0; t < kThreads; t++) {
    const std::string want = Sha256(ReadFile(work + "/src" + std::to_string(t)));
    for (int i = 0; i < kFiles; i++) {
      // Compared only after the join, when no thread is still writing these files.
      EXPECT_EQ(Sha256(ReadFile(work + "/src" + std::to_string(t) + ".back" + std::to_string(i))),
                want);
    }
  }
  // 8 threads times 12 files is 96 keys, plus the shared one: 97.
  EXPECT_EQ(RawS3(gw).list(prefix).size(), static_cast<size_t>(kThreads * kFiles + 1));
  EXPECT_TRUE(RawS3(gw).uploads(prefix).empty());
}

// An object whose bytes no longer match the checksum stored with it (changed
// behind the plug-in's back) fails to download; the local file stays as it was.
TEST_F(S3PluginTest, CorruptedObjectFailsToDownload) {
  void* h = Open(Auth("&attempts=2"));
  ASSERT_NE(h, nullptr);
  RawS3 raw(gw);
  const std::string data = RandomBytes(70000, 9);
  ASSERT_TRUE(plugin.upload(h, Local("src", data), "acct/files/9").ok());
  std::string damaged = data;
  // One flipped bit keeps the length as it was, so only a checksum can notice the change.
  damaged[12345] ^= 1;
  // Stores the damaged bytes with the checksum of the intact ones. The gateway computes a fitting
  // ETag for what it received, so the stored SHA-256 is the only thing that disagrees.
  RawReply put = raw.request("PUT", prefix + "acct/files/9", "", damaged,
                             {"x-amz-meta-zud-sha256: " + Sha256(data)});
  ASSERT_EQ(put.status, 200);
  WriteFile(work + "/target", "previous");
  ExpectFailure(plugin.download(h, "acct/files/9", work + "/target"), "SHA-256 does not match");
  EXPECT_EQ(ReadFile(work + "/target"), "previous");
  ExpectNoLeftovers();
  // Without the plug-in's checksum the ETag (the MD5 of a single-part
  // object) is what a download is checked against.
  ASSERT_EQ(raw.request("PUT", prefix + "acct/files/10", "", damaged).status, 200);
  // The ETag belongs to the damaged bytes themselves, so this download is consistent and replaces
  // the earlier "previous".
  EXPECT_EQ(plugin.download(h, "acct/files/10", work + "/target").message, "");
  EXPECT_EQ(Sha256(ReadFile(work + "/target")), Sha256(damaged));
}

// Faults between the plug-in and the store, through the fault proxy.
class S3FaultTest : public S3PluginTest {
 protected:
  // Opens a handle whose requests pass through the proxy. The four attempts set here are what the
  // tests' request counts rest on. The proxy must live as long as calls are made on the handle.
  void* Through(FaultProxy& proxy, const std::string& extra = "") {
    return Open(Auth("&attempts=4&retry_seconds=20" + extra, proxy.endpoint()));
  }
};

// Each call has to get past two failures. Of the client errors only RequestTimeout is in the
// table: it is a 400, yet worth another try, so the decision can't rest on the status alone.
TEST_F(S3FaultTest, TransientFailuresAreRetried) {
  const struct {
    const char* name;
    Fault fault;
  } cases[] = {
      {"dropped connection", Fault{Fault::kDrop}},
      {"503 SlowDown", Fault{Fault::kReply, 503, "SlowDown"}},
      {"500 InternalError", Fault{Fault::kReply, 500, "InternalError"}},
      {"400 RequestTimeout", Fault{Fault::kReply, 400, "RequestTimeout"}},
  };
  const std::string data = RandomBytes(20000, 3);
  const std::string src = Local("src", data);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first two requests of each call fail; the third goes through.
    FaultProxy proxy(PortOf(gw.endpoint),
                     [&](const std::string&, int i) { return i % 3 < 2 ? c.fault : Fault{}; });
    void* h = Through(proxy);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(plugin.upload(h, src, "retried").message, "");
    EXPECT_EQ(plugin.download(h, "retried", work + "/back").message, "");
    EXPECT_EQ(Sha256(ReadFile(work + "/back")), Sha256(data));
    EXPECT_EQ(plugin.remove(h, "retried").message, "");
    // Three calls of three tries each. A call that sent an extra request would also shift the
    // pattern for the calls after it.
    EXPECT_EQ(proxy.seen().size(), 9u);
  }
}

TEST_F(S3FaultTest, RetriesAreBoundedAndPermanentErrorsNotRetried) {
  const std::string src = Local("src", "x");
  FaultProxy always_503(PortOf(gw.endpoint), [](const std::string&, int) {
    return Fault{Fault::kReply, 503, "SlowDown"};
  });
  void* h = Through(always_503);
  ASSERT_NE(h, nullptr);
  ExpectFailure(plugin.upload(h, src, "never"), "HTTP 503 SlowDown: injected by the test");
  // attempts=4 counts the first try too, so there are three retries.
  EXPECT_EQ(always_503.seen().size(), 4u);

  FaultProxy forbidden(PortOf(gw.endpoint), [](const std::string&, int) {
    return Fault{Fault::kReply, 403, "AccessDenied"};
  });
  h = Through(forbidden);
  ExpectFailure(plugin.upload(h, src, "never"), "HTTP 403 AccessDenied");
  ExpectFailure(plugin.download(h, "never", work + "/got"), "HTTP 403 AccessDenied");
  // One request for the upload and one for the download: a 403 is final.
  EXPECT_EQ(forbidden.seen().size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(work + "/got"));
  ExpectNoLeftovers();
}

// A body damaged or cut on its way down is noticed (checksum, length) and
// fetched again; when every try is damaged the download fails.
TEST_F(S3FaultTest, DamagedDownloadsAreNoticed) {
  const std::string data = RandomBytes(300000, 4);
  // Stores the object past the proxies, so that their request 0 is the download.
  void* direct = Open();
  ASSERT_TRUE(plugin.upload(direct, Local("src", data), "obj").ok());
  for (Fault::Kind kind : {Fault::kCorruptBody, Fault::kCutBody}) {
    SCOPED_TRACE(kind);
    FaultProxy once(PortOf(gw.endpoint),
                    [&](const std::string&, int i) { return i == 0 ? Fault{kind} : Fault{}; });
    void* h = Through(once);
    EXPECT_EQ(plugin.download(h, "obj", work + "/back").message, "");
    EXPECT_EQ(Sha256(ReadFile(work + "/back")), Sha256(data));
    EXPECT_EQ(once.seen().size(), 2u);

    FaultProxy always(PortOf(gw.endpoint), [&](const std::string&, int) { return Fault{kind}; });
    h = Through(always);
    // Replaces the good copy from the first half, so the check below can tell an untouched file
    // from one written by a failed try.
    WriteFile(work + "/back", "before");
    ExpectFailure(plugin.download(h, "obj", work + "/back"), "cannot download");
    EXPECT_EQ(ReadFile(work + "/back"), "before");
    // Damage counts as a failure worth retrying, so all four attempts are used up.
    EXPECT_EQ(always.seen().size(), 4u);
  }
  ExpectNoLeftovers();
}

// A multipart upload whose part is refused for good is aborted: no upload
// is left in progress and no object appears.
TEST_F(S3FaultTest, FailedMultipartUploadIsAborted) {
  FaultProxy proxy(PortOf(gw.endpoint), [](const std::string& line, int) {
    // The trailing "&" keeps part 20 and the like from matching; it relies on another parameter
    // following partNumber in the request line.
    return line.find("partNumber=2&") != std::string::npos
               ? Fault{Fault::kReply, 400, "InvalidPart"}
               : Fault{};
  });
  void* h = Through(proxy, "&multipart_threshold=5M&part_size=5M&parallel_parts=2");
  ASSERT_NE(h, nullptr);
  // 16 MiB + 5 bytes make three parts of 5 MiB and a last one of 1 MiB + 5 bytes, so part 2 is
  // refused while other parts are still to come or under way.
  const std::string src = Local("big", RandomBytes((16 << 20) + 5, 6));
  ExpectFailure(plugin.upload(h, src, "acct/files/big"), "part 2: HTTP 400 InvalidPart");
  RawS3 raw(gw);
  EXPECT_TRUE(raw.uploads(prefix).empty());
  EXPECT_TRUE(raw.list(prefix).empty());
  bool aborted = false;
  // The test never calls remove, so a request line that starts with DELETE can only be the abort.
  for (const std::string& line : proxy.seen()) aborted |= line.rfind("DELETE ", 0) == 0;
  EXPECT_TRUE(aborted);
  // The same file goes up whole without the fault.
  void* direct = Open(Auth("&multipart_threshold=5M&part_size=5M&parallel_parts=2"));
  EXPECT_EQ(plugin.upload(direct, src, "acct/files/big").message, "");
  // The ETag of a multipart object is not the MD5 of the file; the plug-in's own header must still
  // hold the SHA-256 of the whole file.
  EXPECT_EQ(raw.request("HEAD", prefix + "acct/files/big").headers["x-amz-meta-zud-sha256"],
            Sha256(ReadFile(src)));
}

// A gateway that is gone or hangs makes calls fail within the configured
// bounds instead of hanging; after it is back, calls succeed again.  Its
// suite is declared last, so it runs last: it stops and restarts the
// gateway of the run.
class S3OutageTest : public S3PluginTest {};

TEST_F(S3OutageTest, GatewayDownOrHungFailsBounded) {
  const std::string src = Local("src", RandomBytes(50000, 7));
  // Small limits keep the test short: the connect timeout matters while the gateway is down, the
  // low-speed time while it accepts connections but sends nothing.
  void* h = Open(Auth("&attempts=3&retry_seconds=10&connect_timeout=2&low_speed_time=2"));
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(plugin.upload(h, src, "before").ok());

  ASSERT_TRUE(gw.control("kill-rgw"));
  auto start = std::chrono::steady_clock::now();
  ExpectFailure(plugin.upload(h, src, "while-down"), "connect");
  ExpectFailure(plugin.download(h, "before", work + "/got"), "connect");
  // Covers both calls together. Retries are meant to end after about 10 seconds per call, so 60
  // leaves ample room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  ASSERT_TRUE(gw.control("start-rgw"));
  EXPECT_EQ(plugin.upload(h, src, "after-restart").message, "");
  EXPECT_EQ(plugin.download(h, "before", work + "/got").message, "");
  EXPECT_EQ(Sha256(ReadFile(work + "/got")), Sha256(ReadFile(src)));

  // Hung: the gateway accepts connections but answers nothing.
  const std::string pid = ReadFile(gw.dir + "/radosgw.pid");
  // The pid was read after the restart, as the new process has a new one. The kernel still
  // completes connections to the listening socket of a stopped process, so connecting works and
  // only the answer is missing.
  ASSERT_EQ(kill(atoi(pid.c_str()), SIGSTOP), 0);
  start = std::chrono::steady_clock::now();
  // No wording is asked for here: the call just has to fail, in time and without showing the
  // secret.
  ExpectFailure(plugin.upload(h, src, "while-hung"), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  // The checks since SIGSTOP are EXPECTs, which let the test go on. An ASSERT failing in between
  // would leave the gateway stopped.
  ASSERT_EQ(kill(atoi(pid.c_str()), SIGCONT), 0);
  EXPECT_EQ(plugin.upload(h, src, "after-hang").message, "");
}

}  // namespace
