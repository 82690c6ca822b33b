// The restore walk reading the snapshot's listings in pipelined rounds,
// against a scripted index server whose stream breaks inside a round: the
// walk fails naming the listing it was reading, acts on no entry after the
// failure (the entries read ahead are left alone, no local entry is
// removed), and sends nothing after the failed round: not even the closes of
// its open listings, whose replies a broken stream could not be trusted to
// hold (the connection's end releases them).  Then against a real dozorurur
// whose replies are cut at points spread over the walk's rounds.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <grp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "base/error_slot.h"
#include "client/index_client.h"
#include "engine/op_context.h"
#include "engine/task_queue.h"
#include "restore/restore_walk.h"
#include "support/report_capture.h"
#include "support/scripted_peer.h"
#include "support/server_fixture.h"
#include "support/temp_root.h"
#include "support/transfer_helpers.h"
#include "support/wire_bytes.h"
#include "wire/records.h"

using namespace zud;

namespace {

using transfer_test::Exists;
using transfer_test::ReadFile;
using transfer_test::WriteFile;

constexpr char kSnapPath[] = "/acct/SNAP01";
constexpr char kSnap[] = "SNAP01";
const std::string kSnapEnd(112, '\0');

// A restore of the whole snapshot into `dest` through `client` that
// removes what the snapshot lacks (flag 4), set up as the restore operation
// does but without workers: what the walk queued stays for the test to see.
class RemoveAbsentWalk {
 public:
  RemoveAbsentWalk(IndexClient* client, const std::string& dest) {
    common.client = client;
    common.queue = task_queue_init();
    set_shared_done(&common.done, SNAP_INDEX_FALSE);
    args.source_path = kSnapPath;
    args.destination_path = dest;
    args.path = kSnapPath;
    args.flags = KI_FLAG_REMOVE_ABSENT;
    args.common_args = &common;
    error_slot_reset();
  }
  ~RemoveAbsentWalk() { task_queue_destroy(common.queue); }
  RemoveAbsentWalk(const RemoveAbsentWalk&) = delete;
  RemoveAbsentWalk& operator=(const RemoveAbsentWalk&) = delete;

  bool run() { return download_dir(1000, &args, kSnap, nullptr, nullptr); }

  CommonArgs common;
  SyncToRemoteArgs args;
};

std::string Owner() {
  struct passwd* pw = getpwuid(geteuid());
  return pw != nullptr ? pw->pw_name : "root";
}

std::string Encoded(const std::string& path, uint32_t mode) {
  SnapMetaEntry e;
  copy_text(e.full_id, "0123456789abcdef01234567");
  e.path = path;
  e.perms = mode;
  e.size = S_ISLNK(mode) ? 1 : 4;
  e.mtime = {1500000000, 0};
  if (S_ISLNK(mode)) e.link.push_back('t');
  e.user = Owner();
  e.group = "root";
  std::string out;
  encode_snap_meta_entry(&out, &e);
  return out;
}
std::string DirEntry(const std::string& path) { return Encoded(path, S_IFDIR | 0755); }
std::string FileEntry(const std::string& path) { return Encoded(path, S_IFREG | 0644); }
std::string LinkEntry(const std::string& path) { return Encoded(path, S_IFLNK | 0777); }
// An entry whose path has the refused length 0.
std::string UnreadableEntry(const std::string& path) {
  return FileEntry(path).substr(0, kSnapEnd.size()) + WireBytes().u64(0).bytes();
}
std::string Ends(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += kSnapEnd;
  return out;
}

std::string OpenRequest(const std::string& dir) {
  WireBytes w;
  w.i32(36).str(kSnap);
  if (dir.empty()) {
    w.u64(1).byte(0);
  } else {
    w.str(dir);
  }
  return w.bytes();
}
std::string NextRequests(uint64_t cursor, int n) {
  WireBytes w;
  for (int i = 0; i < n; ++i) w.i32(17).u64(cursor);
  return w.bytes();
}
std::string CloseRequest(uint64_t cursor) { return WireBytes().i32(25).u64(cursor).bytes(); }
// A listing's first batch is sized after the last two listings that ended,
// and their end marker: before any ended, 16 entries; after one of 3, 4.
constexpr int kFirstBatch = 16;
constexpr int kBatchAfterThree = 4;

TEST(RestoreListingTest, BrokenReadAheadStopsTheWalkAtOnce) {
  struct Case {
    const char* what;
    std::string replies;  // then the end of the stream
    std::string message;
    std::string requests;
    std::vector<std::string> made;
  };
  const std::vector<Case> cases = {
      {"the stream ends inside the first batch",
       WireBytes().u64(5).raw(DirEntry("a")).raw(FileEntry("b")).bytes(),
       "Unable to read the listing of '' from the index server",
       OpenRequest("") + NextRequests(5, kFirstBatch),
       {}},
      {"an unreadable entry with replies behind it",
       WireBytes()
           .u64(5)
           .raw(DirEntry("a"))
           .raw(FileEntry("b"))
           .raw(UnreadableEntry("c"))
           .raw(Ends(5))
           .u64(6)
           .raw(LinkEntry("a/x"))
           .bytes(),
       "Unable to read the listing of '' from the index server",
       OpenRequest("") + NextRequests(5, kFirstBatch),
       {}},
      // The parent's listing ended in its first batch; the round that opens
      // the child's listing closes the parent's cursor (its reply byte 1).
      {"a child's listing breaks while its parent holds entries read ahead",
       WireBytes()
           .u64(5)
           .raw(DirEntry("a"))
           .raw(FileEntry("b"))
           .raw(LinkEntry("c"))
           .raw(Ends(kFirstBatch - 3))
           .byte(1)
           .u64(6)
           .raw(LinkEntry("a/x"))
           .bytes(),
       "Unable to read the listing of 'a' from the index server",
       OpenRequest("") + NextRequests(5, kFirstBatch) + CloseRequest(5) + OpenRequest("a") +
           NextRequests(6, kBatchAfterThree),
       {"a"}},
  };
  signal(SIGPIPE, SIG_IGN);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempRoot root;
    const std::string dest = root.path() + "/dest";
    ASSERT_EQ(mkdir(dest.c_str(), 0755), 0);
    WriteFile(dest + "/zz-keep", "not in the snapshot");

    ScriptedPeer peer;
    peer.Reply(c.replies);
    peer.EndReplies();
    IndexClient client;
    client.fd = peer.release_client_fd();
    client.proto = process_protocol;
    RemoveAbsentWalk walk(&client, dest);
    ReportCapture reports;

    EXPECT_FALSE(walk.run());

    EXPECT_EQ(get_shared_done(&walk.common.done), SNAP_INDEX_ERROR);
    EXPECT_EQ(error_slot_text(error_slot_code()), c.message);
    EXPECT_FALSE(reports.reports().empty());
    EXPECT_EQ(peer.Received(), c.requests);
    EXPECT_TRUE(Exists(dest + "/zz-keep"));
    EXPECT_FALSE(Exists(dest + "/b"));
    EXPECT_FALSE(Exists(dest + "/c"));
    for (const std::string& name : c.made) EXPECT_TRUE(Exists(dest + "/" + name)) << name;
    EXPECT_EQ(walk.common.queue->count(), 0);
  }
}

// A connection that can make no exchange at all (dropped after an
// unanswered wait) when the walk starts: its listing is not an empty one,
// which would leave the tree "untouched" and report success; the walk fails
// and, with flag 4, removes nothing.
TEST(RestoreListingTest, AConnectionThatCannotExchangeFailsTheWalk) {
  TempRoot root;
  const std::string dest = root.path() + "/dest";
  ASSERT_EQ(mkdir(dest.c_str(), 0755), 0);
  WriteFile(dest + "/mine", "stays");
  IndexClient client;
  client.fd = -1;
  client.proto = process_protocol;
  RemoveAbsentWalk walk(&client, dest);
  ReportCapture reports;
  EXPECT_FALSE(walk.run());
  EXPECT_EQ(get_shared_done(&walk.common.done), SNAP_INDEX_ERROR);
  EXPECT_EQ(error_slot_text(error_slot_code()),
            "Unable to read the listing of '' from the index server");
  EXPECT_TRUE(Exists(dest + "/mine"));
}

// Stands between a client and a real dozorurur: passes every request on
// and the server's replies up to `reply_bytes` bytes, then ends the
// client's stream (the replies after that are read and dropped).
class CuttingRelay {
 public:
  CuttingRelay(int server_fd, size_t reply_bytes) : server_fd_(server_fd), limit_(reply_bytes) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return;
    client_fd_ = pair[0];
    relay_fd_ = pair[1];
    up_ = std::thread([this] { Requests(); });
    down_ = std::thread([this] { Replies(); });
  }
  ~CuttingRelay() {
    shutdown(relay_fd_, SHUT_RDWR);
    shutdown(server_fd_, SHUT_RDWR);
    up_.join();
    down_.join();
    close(relay_fd_);
    close(server_fd_);
  }
  // The client's end; the client closes it.
  int client_fd() const { return client_fd_; }
  size_t replied() const { return replied_; }

 private:
  void Requests() {
    char buf[65536];
    ssize_t n;
    while ((n = read(relay_fd_, buf, sizeof(buf))) > 0) {
      if (write(server_fd_, buf, n) != n) break;
    }
    shutdown(server_fd_, SHUT_WR);
  }
  void Replies() {
    char buf[65536];
    ssize_t n;
    while ((n = read(server_fd_, buf, sizeof(buf))) > 0) {
      const size_t pass = std::min<size_t>(n, limit_ - std::min(limit_, replied_.load()));
      if (pass > 0 && write(relay_fd_, buf, pass) != static_cast<ssize_t>(pass)) break;
      replied_ += pass;
      if (replied_ == limit_) shutdown(relay_fd_, SHUT_WR);
    }
    shutdown(relay_fd_, SHUT_WR);
  }

  int server_fd_;
  int client_fd_ = -1;
  int relay_fd_ = -1;
  size_t limit_;
  std::atomic<size_t> replied_{0};
  std::thread up_, down_;
};

// A real server's replies cut inside the walk's rounds (the first round's,
// and at points spread over the walk): the restore with flag 4 fails, the
// local files the snapshot holds are all left in place (a listing that
// broke off, taken for one that ended, would have the rest of its local
// directory removed), and so is an extra file that sorts after everything.
// Cut after the first round, no local entry at all is removed.
TEST(RestoreListingTest, RepliesCutMidRoundFailTheWalkAndRemoveNothingItHolds) {
  TestServer server;
  ASSERT_TRUE(server.running());
  const std::string account = "acct-cut-000000000000000000000000000001";
  std::unique_ptr<IndexClient> writer = server.connect(account);
  ASSERT_NE(writer, nullptr);
  struct group* gr = getgrgid(getegid());
  const std::string group = gr != nullptr ? gr->gr_name : "root";
  std::vector<SnapMetaEntry> snapshot;
  auto add = [&](const std::string& path, uint32_t mode, int64_t size) {
    SnapMetaEntry e;
    copy_text(e.full_id, "0123456789abcdef01234567");
    e.path = path;
    e.perms = mode;
    e.size = size;
    e.mtime = {1500000000, 0};
    e.user = Owner();
    e.group = group;
    snapshot.push_back(e);
  };
  std::vector<std::string> files;
  for (int d = 0; d < 300; ++d) {
    const std::string dir = "d" + std::to_string(1000 + d);
    add(dir, S_IFDIR | 0755, 4096);
    for (int f = 0; f < 6; ++f) {
      files.push_back(dir + "/f" + std::to_string(f));
      add(files.back(), S_IFREG | 0644, 4);
    }
  }
  std::vector<const SnapMetaEntry*> all;
  for (const SnapMetaEntry& e : snapshot) all.push_back(&e);
  for (ReplyByte r : writer->snap_meta_insert_batch(kSnap, all)) ASSERT_TRUE(r);

  const std::string dest = server.root() + "/dest";
  auto make_local = [&] {
    ASSERT_EQ(system(("rm -rf " + dest).c_str()), 0);
    ASSERT_EQ(mkdir(dest.c_str(), 0755), 0);
    for (const SnapMetaEntry& e : snapshot) {
      const std::string path = dest + "/" + e.path;
      if (S_ISDIR(e.perms)) {
        ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
        WriteFile(path + "/zz-extra", "not in the snapshot");
      } else {
        WriteFile(path, "four");
        struct timespec times[2] = {{0, 0}, {1500000000, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
      }
    }
    WriteFile(dest + "/zz-last", "sorts after everything");
  };
  auto extras_left = [&] {
    int n = 0;
    for (int d = 0; d < 300; ++d) n += Exists(dest + "/d" + std::to_string(1000 + d) + "/zz-extra");
    return n;
  };
  // Returns whether the restore succeeded and how many reply bytes the
  // server sent meanwhile.
  auto restore_through = [&](size_t limit, size_t* replied) {
    CuttingRelay relay(server.connect_raw(), limit);
    std::unique_ptr<IndexClient> client = index_client_init(relay.client_fd(), account);
    EXPECT_NE(client, nullptr);
    if (!client) return false;
    RemoveAbsentWalk walk(client.get(), dest);
    ReportCapture reports;
    const bool ok = walk.run();
    EXPECT_EQ(walk.common.queue->count(), 0);
    EXPECT_EQ(ok, get_shared_done(&walk.common.done) != SNAP_INDEX_ERROR);
    *replied = relay.replied();
    return ok;
  };

  // Uncut: every extra goes; the set_id byte, then the walk's replies.
  make_local();
  size_t whole = 0;
  ASSERT_TRUE(restore_through(SIZE_MAX, &whole));
  EXPECT_EQ(extras_left(), 0);
  EXPECT_FALSE(Exists(dest + "/zz-last"));

  const size_t first_round = 1 + 8;  // the set_id byte, the top level's cursor
  for (size_t cut : {first_round, first_round + 50, whole / 4, whole / 2, whole * 3 / 4}) {
    SCOPED_TRACE("replies cut after " + std::to_string(cut) + " of " + std::to_string(whole));
    make_local();
    size_t replied = 0;
    EXPECT_FALSE(restore_through(cut, &replied));
    EXPECT_EQ(replied, cut);
    EXPECT_EQ(error_slot_text(error_slot_code()).rfind("Unable to read the listing of '", 0), 0u)
        << error_slot_text(error_slot_code());
    for (const std::string& f : files) ASSERT_EQ(ReadFile(dest + "/" + f), "four") << f;
    EXPECT_TRUE(Exists(dest + "/zz-last"));
    if (cut <= first_round + 50) {
      EXPECT_EQ(extras_left(), 300);
    }
  }
}

}  // namespace
