// The tree scan's batched lookups and updates against a scripted index
// server, where an update can be made to fail at an exact file: the scan
// stops at the first failing update in listing order with that file's
// message, having logged and queued exactly what a scan handling one file at
// a time would have, and sends nothing past the batch it failed in.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "backup/tree_scan.h"
#include "base/error_slot.h"
#include "base/logger.h"
#include "engine/task_queue.h"
#include "support/report_capture.h"
#include "support/scripted_peer.h"
#include "support/temp_root.h"
#include "support/transfer_helpers.h"
#include "support/wire_bytes.h"
#include "wire/records.h"

using namespace zud;

namespace {

using transfer_test::ListedNames;
using transfer_test::ReadLines;
using transfer_test::WriteFile;

constexpr char kSnapPath[] = "/acct/SNAP01";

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

// A source directory of 70 files and 30 excluded ones, scanned against a
// scripted index server.
class TreeScanBatch : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    src = root.path() + "/src";
    ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
    for (int i = 0; i < 70; ++i) WriteFile(src + "/f" + std::to_string(100 + i), "content");
    for (int i = 0; i < 30; ++i) WriteFile(src + "/x" + std::to_string(i) + ".skip", "left out");
    // The first batch: the first 64 regular files in listing order.
    order = ListedNames(src);
    for (const std::string& name : order) {
      if (!is_excluded(name) && batch.size() < 64) batch.push_back(name);
    }
    for (const std::string& name : batch) {
      struct stat st;
      ASSERT_EQ(lstat((src + "/" + name).c_str(), &st), 0);
      stats.push_back(st);
      finds.i32(29).str(name).i64(st.st_size).i64(st.st_mtim.tv_sec).i64(st.st_mtim.tv_nsec);
    }
  }
  ~TreeScanBatch() override {
    if (common.queue != nullptr) task_queue_destroy(common.queue);
  }

  // Runs the scan with the peer answering `replies`, then the end of the
  // stream (a scan that went on would read it).
  bool Scan(const std::string& replies) {
    peer.Reply(replies);
    peer.EndReplies();
    client.reset(new IndexClient());
    client->fd = peer.release_client_fd();
    client->proto = process_protocol;
    logger = logger_init();
    EXPECT_TRUE(
        logger_set_file(logger.get(), root.path() + "/scan.log", KI_LOG_VERBOSE | KI_LOG_ERROR));
    obj.logger = logger.get();
    obj.num_queue = 1000;
    common.client = client.get();
    common.queue = task_queue_init();
    set_shared_done(&common.done, SNAP_INDEX_FALSE);
    args.source_path = src;
    args.destination_path = kSnapPath;
    args.path = kSnapPath;
    args.exclude = {"*.skip"};
    args.common_args = &common;
    error_slot_reset();
    int64_t total = 0;
    return scan_dir(obj, &args, "SNAP01", &total);
  }

  // The log lines a scan taking the files one at a time would have written
  // up to and including the file named `last`; `logs_file` tells which files
  // log a line of their own, and which.
  std::vector<std::string> LinesUpTo(const std::string& last,
                                     std::function<const char*(const std::string&)> logs_file) {
    std::vector<std::string> expected;
    for (const std::string& name : order) {
      const std::string path = src + "/" + name;
      if (is_excluded(name)) {
        expected.push_back("The file '" + path + "' has been excluded");
        continue;
      }
      if (const char* line = logs_file(name))
        expected.push_back(std::string(line) + path + "' file data");
      if (name == last) break;
    }
    return expected;
  }

  // The requests sent after the lookups, each checked to be `fn` and decoded
  // by `decode`, which returns the path it carries.
  std::vector<std::string> RequestsAfterFinds(
      int32_t fn, std::function<std::string(zud::MemorySource&)> decode) {
    const std::string sent = peer.Received();
    EXPECT_GT(sent.size(), finds.size());
    EXPECT_EQ(sent.substr(0, finds.size()), finds.bytes());
    const std::string rest = sent.size() > finds.size() ? sent.substr(finds.size()) : "";
    std::vector<std::string> paths;
    for (size_t at = 0; at < rest.size();) {
      EXPECT_EQ(rest.compare(at, 4, WireBytes().i32(fn).bytes()), 0);
      zud::MemorySource in(rest.data() + at + 4, rest.size() - at - 4);
      paths.push_back(decode(in));
      at = rest.size() - in.remaining();
    }
    return paths;
  }

  TempRoot root;
  std::string src;
  std::vector<std::string> order, batch;
  std::vector<struct stat> stats;
  WireBytes finds;
  ScriptedPeer peer;
  std::unique_ptr<IndexClient> client;
  std::unique_ptr<Logger> logger;
  SnapIndexState obj;
  CommonArgs common;
  SyncToRemoteArgs args;
  ReportCapture reports;
};

TEST_F(TreeScanBatch, StopsAtTheFirstFailedUpdateInListingOrder) {
  // All are found; the 5th is not stored yet (uploaded again under its id),
  // the 10th reused one fails its update.
  const size_t kNotStored = 4, kFailing = 10;
  std::string replies, update_replies;
  for (size_t i = 0; i < batch.size(); ++i) {
    FullMetaEntry me;
    me.state = i == kNotStored ? KI_STATE_NEW : KI_STATE_STORED;
    me.size = stats[i].st_size;
    me.path = batch[i];
    me.mtime = stats[i].st_mtim;
    copy_text(me._id, ("0000000000000000000000" + std::to_string(10 + i)).c_str());
    copy_text(me.hash, KI_FULL_META_HASH);
    encode_full_meta_entry(&replies, &me);
    if (i != kNotStored) update_replies.push_back(i == kFailing ? '\0' : '\x01');
  }
  EXPECT_FALSE(Scan(replies + update_replies));

  const std::string failing = src + "/" + batch[kFailing];
  EXPECT_EQ(get_shared_done(&common.done), SNAP_INDEX_ERROR);
  EXPECT_EQ(error_slot_text(error_slot_code()),
            "Error while updating file data to db. file " + failing);
  EXPECT_EQ(messages(root.path() + "/scan.log"),
            LinesUpTo(batch[kFailing], [&](const std::string& name) {
              return name == batch[kNotStored] ? nullptr : "Updating '";
            }));
  ASSERT_EQ(common.queue->count(), 1);
  std::unique_ptr<TaskItem> upload = common.queue->pop();
  EXPECT_EQ(upload->local_path, src + "/" + batch[kNotStored]);

  // One batch of lookups, then one of updates, and nothing after them.
  std::vector<std::string> updated = RequestsAfterFinds(38, [](zud::MemorySource& in) {
    uint64_t name_len = 0;
    in.read_exact(&name_len, 8);
    std::string name(name_len, '\0');
    in.read_exact(name.data(), name_len);
    std::unique_ptr<SnapMetaEntry> se;
    EXPECT_EQ(decode_snap_meta_entry(in, &se), Decode::kRecord);
    return se ? se->path : std::string();
  });
  std::vector<std::string> expected = batch;
  expected.erase(expected.begin() + kNotStored);
  EXPECT_EQ(updated, expected);
  EXPECT_EQ(reports.text(), "");
}

// A first backup: nothing is found, the fresh records go out in one batch
// and the first one refused stops the scan with its file, after the files
// before it were queued for upload under the ids of their records.
TEST_F(TreeScanBatch, StopsAtTheFirstRefusedNewRecordInListingOrder) {
  const size_t kFailing = 10;
  std::string replies, insert_replies;
  for (size_t i = 0; i < batch.size(); ++i) {
    encode_full_meta_entry(&replies, nullptr);
    insert_replies.push_back(i == kFailing ? '\0' : '\x01');
  }
  EXPECT_FALSE(Scan(replies + insert_replies));

  EXPECT_EQ(get_shared_done(&common.done), SNAP_INDEX_ERROR);
  EXPECT_EQ(error_slot_text(error_slot_code()),
            "Error while writing file data to db. file " + batch[kFailing]);
  EXPECT_EQ(messages(root.path() + "/scan.log"),
            LinesUpTo(batch[kFailing], [](const std::string&) { return nullptr; }));

  std::vector<std::string> ids;
  std::vector<std::string> inserted = RequestsAfterFinds(30, [&](zud::MemorySource& in) {
    std::unique_ptr<FullMetaEntry> me;
    EXPECT_EQ(decode_full_meta_entry(in, &me), Decode::kRecord);
    if (!me) return std::string();
    EXPECT_EQ(me->state, KI_STATE_NEW);
    ids.push_back(me->_id);
    return me->path;
  });
  EXPECT_EQ(inserted, batch);
  ASSERT_EQ(common.queue->count(), kFailing);
  for (size_t i = 0; i < kFailing; ++i) {
    std::unique_ptr<TaskItem> upload = common.queue->pop();
    EXPECT_EQ(upload->local_path, src + "/" + batch[i]);
    EXPECT_EQ(upload->file_id, ids[i]);
  }
  EXPECT_EQ(reports.text(), "");
}

}  // namespace
