// One batch of the tree scan's steps and their index exchanges.
//
// The scan collects the steps that need the index (regular files, links and
// finished directories to record, and exclusions whose log line must wait
// for the steps listed before it) into a batch.  A batch's exchanges go out
// as pipelined rounds (protocol.h): the lookups of its regular files, then
// the updates of every file whose stored record is reused, then the fresh
// records of the files the index does not know, then the entries of the
// links and directories.  Then, step by step in listing order, the batch is
// finished: its log lines, its messages, its queued uploads; the first
// failure in listing order stops the scan.
//
// Exchanging and finishing are apart so that a batch's exchanges can run on
// another thread and connection (scan_lanes.h) while the scan walks on; the
// finishing always happens on the scan's thread, in listing order.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "client/index_client.h"
#include "client/snap_index_state.h"
#include "engine/op_context.h"
#include "fs/local_fs.h"
#include "fs/owner_names.h"
#include "wire/records.h"

namespace zud {

// A regular file of the tree: where the scan met it and what it saw.
struct FileSource {
  std::shared_ptr<LocalDir> dir;  // null when no descriptor could be kept
  std::string name;
  int dir_errno = 0;
};

// One step of the scan whose index exchanges wait for their batch.
struct PendingOp {
  enum Kind { kFile, kLink, kDirectory, kExclusion } kind = kFile;
  std::string full_path;
  std::string index_path;
  struct stat st = {};
  FileSource source;  // regular files
  // Links and directories: the entry to insert, null when it could not be
  // built (reported at its turn); for a link, why its target could not be
  // read.
  std::unique_ptr<SnapMetaEntry> entry;
  int entry_errno = 0;
};

// A batch holds at most this many regular files (one pipelined round of
// lookups, of updates, of fresh records) and this many steps in all.
constexpr size_t kFileBatch = 64;
constexpr size_t kOpBatch = 256;
// ... and the files of at most this many directories: each directory's
// descriptor stays open while a batch names it, and several batches are on
// the wire at once (scan_lanes.h), so that a tree of one file per directory
// holds no more descriptors than a single batch of 64 files did.
constexpr size_t kDirBatch = 12;

// The steps of one batch, in listing order, and the index's answers to them.
//
// A batch is used over and over during one scan (reset() after it is
// finished): the steps, their paths and the entries of reused files keep
// their memory, so that a scan of many files does not allocate and free
// their strings and records one by one.
struct ScanBatch {
  std::vector<PendingOp> ops;
  size_t files = 0;
  // Runs of files of one directory (holding its descriptor), in listing
  // order; last_dir is the latest run's, kept alive by its files' steps.
  size_t dirs = 0;
  const LocalDir* last_dir = nullptr;

  // Per step, filled by exchange_batch.  updated: the reply to the step's
  // update (a reused file) or insert (a link or directory); inserted: to a
  // new file's fresh record, built tells whether that record could be made.
  std::vector<std::unique_ptr<FullMetaEntry>> found;
  std::vector<std::unique_ptr<SnapMetaEntry>> entries;
  std::vector<ReplyByte> updated;
  std::vector<std::string> ids;
  std::vector<ReplyByte> inserted;
  std::vector<bool> built;

  // The lookups of the batch's files, made by exchange_batch.
  std::vector<FindByPathArgs> queries;
  // Steps and entries of earlier uses, kept for their memory.
  std::vector<PendingOp> spare_ops;
  std::vector<std::unique_ptr<SnapMetaEntry>> spare_entries;

  bool empty() const { return ops.empty(); }
  bool full() const {
    return files >= kFileBatch || ops.size() >= kOpBatch || dirs >= kDirBatch;
  }

  void add_file(std::string_view full_path, std::string_view index_path, const struct stat& st,
                std::shared_ptr<LocalDir> dir, int dir_errno, std::string_view name);
  void add_entry(PendingOp::Kind kind, std::string_view full_path, std::string_view index_path,
                 std::unique_ptr<SnapMetaEntry> entry, int entry_errno = 0);
  void add_exclusion(std::string_view full_path);

  // An entry to fill, from the spare ones when there is one.
  std::unique_ptr<SnapMetaEntry> take_entry();
  // Empties the batch for its next use: the descriptors and entries its
  // steps hold are let go (entries of reused files kept as spares).
  void reset();

 private:
  PendingOp& next_op(PendingOp::Kind kind);
};

// Whether a record found by path can stand for the file: stored and counted.
bool is_reusable(const FullMetaEntry* found);

// Makes every index exchange of `batch` on `client`, into the snapshot
// `snap_name`; `lock`, when not null, is held around each round (the
// operation's meta_mutex when the client is shared with the workers).
// `names` resolves owners for the entries of reused files.  A failed
// exchange reads as a null record or a 0 reply, reported when its step is
// finished.
void exchange_batch(ScanBatch* batch, IndexClient* client, std::mutex* lock,
                    const std::string& snap_name, OwnerNames* names);

// Finishes exchanged batches on the scan's thread: the steps' log lines,
// messages and uploads, in listing order.
class BatchFinisher {
 public:
  BatchFinisher(const SnapIndexState& obj, SyncToRemoteArgs* args, const std::string& snap_name,
                OwnerNames* names)
      : obj_(obj), args_(args), common_(args->common_args), snap_name_(snap_name), names_(names) {}

  // False when the scan must stop (a failure of one of its steps, or a
  // fatal failure elsewhere); `done` is checked before each step.
  bool finish(const ScanBatch& batch);

 private:
  bool finish_one(const ScanBatch& batch, size_t i);
  bool finish_file(const ScanBatch& batch, size_t i);

  const SnapIndexState& obj_;
  SyncToRemoteArgs* args_;
  CommonArgs* common_;
  const std::string& snap_name_;
  OwnerNames* names_;
};

}  // namespace zud
