// The restore walk reading the snapshot's listings in pipelined rounds,
// against a scripted index server whose stream breaks inside a round: the
// walk fails naming the listing it was reading, acts on no entry after the
// failure (the entries read ahead are left alone, no local entry is
// removed), and sends nothing after the failed round: not even the closes of
// its open listings, whose replies a broken stream could not be trusted to
// hold (the connection's end releases them).
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <csignal>
#include <string>
#include <vector>

#include "base/error_slot.h"
#include "client/index_client.h"
#include "engine/op_context.h"
#include "engine/task_queue.h"
#include "restore/restore_walk.h"
#include "support/report_capture.h"
#include "support/scripted_peer.h"
#include "support/temp_root.h"
#include "support/transfer_helpers.h"
#include "support/wire_bytes.h"
#include "wire/records.h"

using namespace zud;

namespace {

using transfer_test::Exists;
using transfer_test::WriteFile;

constexpr char kSnapPath[] = "/acct/SNAP01";
constexpr char kSnap[] = "SNAP01";
const std::string kSnapEnd(112, '\0');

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
    CommonArgs common;
    common.client = &client;
    common.queue = task_queue_init();
    set_shared_done(&common.done, SNAP_INDEX_FALSE);
    SyncToRemoteArgs args;
    args.source_path = kSnapPath;
    args.destination_path = dest;
    args.path = kSnapPath;
    args.flags = KI_FLAG_REMOVE_ABSENT;
    args.common_args = &common;
    error_slot_reset();
    ReportCapture reports;

    EXPECT_FALSE(download_dir(1000, &args, kSnap, nullptr, nullptr));

    EXPECT_EQ(get_shared_done(&common.done), SNAP_INDEX_ERROR);
    EXPECT_EQ(error_slot_text(error_slot_code()), c.message);
    EXPECT_FALSE(reports.reports().empty());
    EXPECT_EQ(peer.Received(), c.requests);
    EXPECT_TRUE(Exists(dest + "/zz-keep"));
    EXPECT_FALSE(Exists(dest + "/b"));
    EXPECT_FALSE(Exists(dest + "/c"));
    for (const std::string& name : c.made) EXPECT_TRUE(Exists(dest + "/" + name)) << name;
    EXPECT_EQ(common.queue->count(), 0);
    task_queue_destroy(common.queue);
  }
}

}  // namespace
