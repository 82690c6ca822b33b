// list_snapshots (core/snapshot_list.h) against a real dozorurur, and against
// a peer whose stream breaks part way through the listing: a failure must
// never read as a (shorter or empty) list.
#include "browse/snapshot_list.h"

#include <gtest/gtest.h>

#include <csignal>

#include "support/report_capture.h"
#include "support/scripted_peer.h"
#include "support/server_fixture.h"
#include "support/wire_bytes.h"

using namespace zud;

namespace {

const char kAccount[] = "listing-account-0000000000000000000000000";

// Sets the name and hash and leaves the other fields of SnapsMetaEntry at their defaults.
SnapsMetaEntry Record(const std::string& name, const std::string& hash) {
  SnapsMetaEntry r;
  r.snap_name = name;
  copy_text(r.hash, hash.c_str());
  return r;
}

// Joins the list in its own order, as in "snap.0001=aaa snap.0002=bbb", so one string comparison
// checks names, hashes and order together. An empty list gives "".
std::string Names(const std::vector<SnapshotListing>& snaps) {
  std::string out;
  for (const SnapshotListing& s : snaps) out += (out.empty() ? "" : " ") + s.name + "=" + s.hash;
  return out;
}

TEST(SnapshotList, ListsNamesAndHashesInTheIndexOrder) {
  TestServer server;
  std::unique_ptr<IndexClient> c = server.connect(kAccount);
  ASSERT_NE(c, nullptr);
  // The stale element shows that list_snapshots replaces what the vector held instead of appending
  // to it. An account without snapshots is a success with an empty list.
  std::vector<SnapshotListing> snaps = {{"stale", "x"}};
  ASSERT_TRUE(list_snapshots(c.get(), &snaps).ok());
  EXPECT_TRUE(snaps.empty());

  const std::string full_hash(24, 'f');
  for (const auto& [name, hash] : std::vector<std::pair<std::string, std::string>>{
           {"snap.0002", "bbb"}, {"SNAP01", full_hash}, {"snap.0001", "aaa"}}) {
    ASSERT_TRUE(c->snaps_meta_insert(Record(name, hash)));
  }
  ASSERT_TRUE(list_snapshots(c.get(), &snaps).ok());
  // The records went in as 0002, SNAP01, 0001, so this order is the index's and not that of
  // insertion. Upper case comes first because 'S' (0x53) is a smaller byte than 's' (0x73).
  EXPECT_EQ(Names(snaps), "SNAP01=" + full_hash + " snap.0001=aaa snap.0002=bbb");

  // Other accounts see nothing of it; the same account on another connection all.
  std::unique_ptr<IndexClient> other =
      server.connect("another-account-000000000000000000000000000");
  // The vector still holds three listings here, so finding it empty also shows that it was
  // cleared.
  ASSERT_TRUE(list_snapshots(other.get(), &snaps).ok());
  EXPECT_TRUE(snaps.empty());
  std::unique_ptr<IndexClient> again = server.connect(kAccount);
  ASSERT_TRUE(list_snapshots(again.get(), &snaps).ok());
  EXPECT_EQ(snaps.size(), 3u);
}

TEST(SnapshotList, RefusedAccountAndLostServerAreErrors) {
  TestServer server;
  ReportCapture reports;
  std::vector<SnapshotListing> snaps = {{"stale", "x"}};
  // An id the server refuses: every listing is answered with no cursor.
  std::unique_ptr<IndexClient> refused = server.connect("bad/id");
  // Connecting succeeds even with the refused id. The refusal shows when a listing is asked for,
  // and its message must differ from that of a lost connection.
  ASSERT_NE(refused, nullptr);
  zud::Status st = list_snapshots(refused.get(), &snaps);
  EXPECT_EQ(st.message(), "Unable to list snapshots: the ZudUrivi server refused the listing");
  EXPECT_TRUE(snaps.empty());

  std::unique_ptr<IndexClient> c = server.connect(kAccount);
  // With one snapshot on record, an empty list after the stop would be a wrong answer and not just
  // an unhelpful one.
  ASSERT_TRUE(c->snaps_meta_insert(Record("snap.0001", "aaa")));
  server.stop();
  // Filled again because the call before emptied it; without this the check below would prove
  // nothing.
  snaps = {{"stale", "x"}};
  st = list_snapshots(c.get(), &snaps);
  EXPECT_EQ(st.message(), "Unable to list snapshots: the connection to the ZudUrivi server failed");
  EXPECT_TRUE(snaps.empty());
}

// Cut after the cursor, after the first record, inside the second.
TEST(SnapshotList, StreamBrokenPartWayIsAnErrorWithNothingListed) {
  // By default a write to a socket whose other end is closed kills the process. Ignored, it comes
  // back to the client as an ordinary write error.
  signal(SIGPIPE, SIG_IGN);
  std::string first, second;
  SnapsMetaEntry a = Record("snap.0001", "aaa"), b = Record("snap.0002", "bbb");
  encode_snaps_meta_entry(&first, &a);
  encode_snaps_meta_entry(&second, &b);
  const std::string cursor = WireBytes().u64(7).bytes();
  // In the last two cases a whole record arrives before the break, so a listing that kept what it
  // had would show one snapshot and look complete.
  for (const std::string& replies :
       {cursor, cursor + first + "\x01", cursor + first + "\x01" + second.substr(0, 10)}) {
    SCOPED_TRACE(replies.size());
    ReportCapture reports;
    ScriptedPeer peer;
    // Queued before index_client_init, because the handshake runs on this same thread and nobody
    // could send the reply later.
    peer.Reply("\x01");  // the handshake
    std::unique_ptr<IndexClient> c = index_client_init(peer.release_client_fd(), kAccount);
    ASSERT_NE(c, nullptr);
    peer.Reply(replies);
    peer.EndReplies();
    std::vector<SnapshotListing> snaps;
    zud::Status st = list_snapshots(c.get(), &snaps);
    EXPECT_EQ(st.message(),
              "Unable to list snapshots: the connection to the ZudUrivi server failed");
    EXPECT_TRUE(snaps.empty());
  }
}

}  // namespace
