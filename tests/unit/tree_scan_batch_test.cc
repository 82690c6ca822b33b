// The tree scan's batched lookups and updates against a scripted index
// server, where an update can be made to fail at an exact file: the scan
// stops at the first failing update in listing order with that file's
// message, having logged and queued exactly what a scan handling one file at
// a time would have, and sends nothing past the batch it failed in.
#include "tree_scan.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <string>
#include <vector>

#include "ki_error.h"
#include "ki_logger.h"
#include "records.h"
#include "support/report_capture.h"
#include "support/scripted_peer.h"
#include "support/temp_root.h"
#include "support/transfer_helpers.h"
#include "support/wire_bytes.h"
#include "task_queue.h"

namespace {

using transfer_test::ReadLines;
using transfer_test::WriteFile;

constexpr char kSnapPath[] = "/acct/SNAP01";

// The names of a directory in the order the file system lists them.
std::vector<std::string> listing_order(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  while (struct dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  return names;
}

bool is_excluded(const std::string& name) { return name.find(".skip") != std::string::npos; }

// The log lines' messages, without time and level tags.
std::vector<std::string> messages(const std::string& log) {
  std::vector<std::string> out;
  for (const std::string& line : ReadLines(log)) {
    const size_t tag = line.find("] [DEBUG L2] ");
    if (tag != std::string::npos) out.push_back(line.substr(tag + 13));
  }
  return out;
}

TEST(TreeScanBatch, StopsAtTheFirstFailedUpdateInListingOrder) {
  signal(SIGPIPE, SIG_IGN);
  TempRoot root;
  const std::string src = root.path() + "/src";
  ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
  for (int i = 0; i < 70; ++i) WriteFile(src + "/f" + std::to_string(100 + i), "content");
  for (int i = 0; i < 30; ++i) WriteFile(src + "/x" + std::to_string(i) + ".skip", "left out");

  // The first batch: the first 64 regular files in listing order.  All are
  // found; the 5th is not stored yet (uploaded again under its id), the 10th
  // reused one fails its update.
  const std::vector<std::string> order = listing_order(src);
  std::vector<std::string> batch;
  for (const std::string& name : order) {
    if (!is_excluded(name) && batch.size() < 64) batch.push_back(name);
  }
  const size_t kNotStored = 4, kFailing = 10;
  std::string replies, update_replies;
  WireBytes finds;
  for (size_t i = 0; i < batch.size(); ++i) {
    struct stat st;
    ASSERT_EQ(lstat((src + "/" + batch[i]).c_str(), &st), 0);
    finds.i32(29).str(batch[i]).i64(st.st_size).i64(st.st_mtim.tv_sec).i64(st.st_mtim.tv_nsec);
    KI_FullMetaEntry me;
    me.state = i == kNotStored ? KI_STATE_NEW : KI_STATE_STORED;
    me.size = st.st_size;
    me.path = batch[i];
    me.mtime = st.st_mtim;
    ki_copy_text(me._id, ("0000000000000000000000" + std::to_string(10 + i)).c_str());
    ki_copy_text(me.hash, KI_FULL_META_HASH);
    ki_full_meta_entry_encode(&replies, &me);
    if (i != kNotStored) update_replies.push_back(i == kFailing ? '\0' : '\x01');
  }
  ScriptedPeer peer;
  peer.Reply(replies + update_replies);
  peer.EndReplies();  // a scan that went on would read the end of the stream

  std::unique_ptr<KI_Client> client(new KI_Client());
  client->__fd = peer.release_client_fd();
  client->proto = __PROTOCOL__;
  std::unique_ptr<KI_Logger> logger = ki_logger_init();
  ASSERT_TRUE(ki_logger_set_logger(logger.get(), root.path() + "/scan.log",
                                   KI_LOG_VERBOSE | KI_LOG_ERROR));
  SnapIndexState obj;
  obj.logger = logger.get();
  obj.num_queue = 1000;
  CommonArgs common;
  common.client = client.get();
  common.queue = zudurivi_task_queue_init();
  set_shared_done(&common.done, SNAP_INDEX_FALSE);
  syncToRemote_args args;
  args.source_path = src;
  args.destination_path = kSnapPath;
  args.path = kSnapPath;
  args.exclude = {"*.skip"};
  args.common_args = &common;
  ki_error_init();
  ReportCapture reports;

  int64_t total = 0;
  EXPECT_FALSE(scan_dir(obj, &args, "SNAP01", &total));

  // What a scan taking the files one at a time would have logged and
  // queued before it stopped.
  const std::string failing = src + "/" + batch[kFailing];
  EXPECT_EQ(get_shared_done(&common.done), SNAP_INDEX_ERROR);
  EXPECT_EQ(ki_strerror(ki_get_errno()), "Error while updating file data to db. file " + failing);
  std::vector<std::string> expected;
  for (const std::string& name : order) {
    const std::string path = src + "/" + name;
    if (is_excluded(name)) {
      expected.push_back("The file '" + path + "' has been excluded");
      continue;
    }
    if (name != batch[kNotStored]) expected.push_back("Updating '" + path + "' file data");
    if (name == batch[kFailing]) break;
  }
  EXPECT_EQ(messages(root.path() + "/scan.log"), expected);
  ASSERT_EQ(common.queue->count(), 1);
  std::unique_ptr<zudurivi_task_item> upload = common.queue->pop();
  EXPECT_EQ(upload->local_path, src + "/" + batch[kNotStored]);

  // One batch of lookups, then one of updates, and nothing after them.
  const std::string sent = peer.Received();
  ASSERT_GT(sent.size(), finds.size());
  EXPECT_EQ(sent.substr(0, finds.size()), finds.bytes());
  const std::string updates = sent.substr(finds.size());
  size_t update_count = 0;
  for (size_t at = 0; at < updates.size();) {
    ASSERT_EQ(updates.compare(at, 4, WireBytes().i32(38).bytes()), 0);
    zud::MemorySource in(updates.data() + at + 4, updates.size() - at - 4);
    uint64_t name_len = 0;
    ASSERT_EQ(in.read_exact(&name_len, 8), 8);
    std::string name(name_len, '\0');
    in.read_exact(name.data(), name_len);
    std::unique_ptr<KI_SnapMetaEntry> se;
    ASSERT_EQ(ki_snap_meta_entry_unserialize(in, &se), KI_Decode::kRecord);
    EXPECT_EQ(se->path, batch[update_count + (update_count >= kNotStored ? 1 : 0)]);
    ++update_count;
    at = updates.size() - in.remaining();
  }
  EXPECT_EQ(update_count, batch.size() - 1);
  EXPECT_EQ(reports.text(), "");
  zudurivi_task_queue_destroy(common.queue);
}

}  // namespace
