// The export's walk: a peer whose answers break off fails the export with
// the exchange's error instead of passing a partial file for a whole one; a
// walk given up midway closes what it read ahead.  (Its order and bytes
// against a real dozorurur: export_files_test.)
#include "client/snap_tree_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "client/export_files.h"
#include "client/index_client.h"
#include "support/report_capture.h"
#include "support/scripted_peer.h"
#include "support/server_fixture.h"
#include "support/temp_root.h"
#include "support/transfer_helpers.h"
#include "support/wire_bytes.h"

using namespace zud;

namespace {

const std::string kSnapEnd(112, '\0');

std::string DirectoryBytes(const std::string& path) {
  SnapMetaEntry se;
  copy_text(se.full_id, "0123456789abcdef01234567");
  se.path = path;
  se.perms = 040755;
  se.user = "u";
  se.group = "g";
  std::string out;
  encode_snap_meta_entry(&out, &se);
  return out;
}

TEST(SnapTreeReaderTest, AListingThatBreaksOffFailsTheExport) {
  signal(SIGPIPE, SIG_IGN);
  struct Case {
    const char* what;
    std::string replies;
    std::string report;
  };
  const Case cases[] = {
      // The single form's failure: the top level cannot be listed.
      {"top level refused", WireBytes().u64(KI_CURSOR_ALL_ONES).bytes(), ""},
      {"stream ends inside a listing", WireBytes().u64(5).bytes() + DirectoryBytes("a"),
       "Protocol failure - expecting length of 112 got 0 at ki_snap_meta_entry_unserialize"},
  };
  TempRoot root;
  for (const Case& c : cases) {
    ReportCapture reports;
    ScriptedPeer peer;
    peer.Reply(c.replies);
    peer.EndReplies();
    IndexClient client;
    client.fd = peer.release_client_fd();
    client.proto = process_protocol;
    const std::string path = root.path() + "/export";
    const Status s = export_snap_status(&client, path, "daily1", nullptr);
    EXPECT_EQ(s.message(), kIndexConnectionFailed) << c.what;
    EXPECT_FALSE(client.sound()) << c.what;
    const std::string written = transfer_test::ReadFile(path);
    EXPECT_FALSE(written.size() >= kSnapEnd.size() &&
                 written.compare(written.size() - kSnapEnd.size(), kSnapEnd.size(), kSnapEnd) == 0)
        << c.what << ": the file reads as a whole export";
    EXPECT_EQ(reports.text(), c.report) << c.what;
  }
}

// The server holds a connection's cursors until they are closed and opens no
// more than 8192 at once.  Walks given up midway, with listings open ahead,
// must close them: otherwise within these rounds the server would refuse new
// listings and the last walk would come back short.
TEST(SnapTreeReaderTest, AWalkGivenUpMidwayClosesWhatItReadAhead) {
  TestServer server;
  ASSERT_TRUE(server.running());
  std::unique_ptr<IndexClient> client = server.connect("acct-reader-00000000000000000000000000001");
  ASSERT_NE(client, nullptr);
  std::vector<SnapMetaEntry> tree;
  for (int d = 0; d < 200; ++d) {
    SnapMetaEntry dir;
    dir.path = "d" + std::to_string(d);
    dir.perms = 040755;
    tree.push_back(dir);
    for (int f = 0; f < 3; ++f) {
      SnapMetaEntry file;
      file.path = dir.path + "/f" + std::to_string(f);
      file.perms = 0100644;
      tree.push_back(file);
    }
  }
  std::vector<const SnapMetaEntry*> all;
  for (const auto& e : tree) all.push_back(&e);
  for (ReplyByte r : client->snap_meta_insert_batch("daily1", all)) ASSERT_TRUE(r);

  for (int round = 0; round < 160; ++round) {
    SnapTreeReader reader(client.get(), "daily1");
    ASSERT_TRUE(reader.open().ok());
    for (int i = 0; i < 300; ++i) ASSERT_NE(reader.next(), nullptr) << "walk " << round;
  }
  SnapTreeReader whole(client.get(), "daily1");
  ASSERT_TRUE(whole.open().ok());
  size_t n = 0;
  while (whole.next() != nullptr) ++n;
  EXPECT_TRUE(whole.status().ok());
  EXPECT_EQ(n, tree.size());
}

}  // namespace
