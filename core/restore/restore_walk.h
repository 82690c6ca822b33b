// The restore tree walk: restores one restore item into the local tree.
//
// An item names one path of the snapshot.  A regular file or a symbolic link
// is restored on its own.  A directory is restored by merging two sorted,
// depth-first listings: the snapshot's, read from the index server with the
// listings of the directories ahead read in the same pipelined rounds
// (client/snap_depth_reader.h), and the local tree's, read from the disk one
// directory at a time.  Whole paths are compared in that reading order (byte by byte,
// "/" ranking below every other byte): an entry only in the
// snapshot is created (directories, links) or queued for download (files);
// an entry on both sides is kept when its size and whole-second modification
// time agree (owner and permission bits are reset); local entries that the
// patterns exclude (flag 2) or that the snapshot lacks (flag 4) are removed.
//
// Everything below the item's destination is reached without following
// symbolic links (local_fs.h).  Entry paths come from the index, which may
// hold an imported snapshot: an entry whose path could lead outside the
// destination is refused.
//
// Threads: request thread.  Downloads go to the operation's workers; the walk
// takes meta_mutex around every index exchange.  Failures set the completion
// state to SNAP_INDEX_ERROR and record the message in the error slot.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/logger.h"
#include "engine/op_context.h"

namespace zud {

enum FileCompare : int32_t {
  FC_UNINITIALIZED = 0,
  FC_LOCAL_INDEX_BOTH_PRESENT = 1,  // both sides hold the path
  FC_LOCAL_MISSING = 2,             // only the snapshot holds it
  FC_INDEX_MISSING = 3,             // only the local tree holds it
};

enum HandleRegularLinkResult : int32_t {
  RLR_DOWNLOAD_OK = 0,  // the item was a single file or link and is handled
  RLR_OK = 1,           // the item is a directory (or another kind): walk it
  RLR_ERROR = 2,        // failure; the completion state is SNAP_INDEX_ERROR
};

// Restore item flags that act.
enum : int64_t {
  KI_FLAG_REMOVE_EXCLUDED = 2,  // remove local entries the patterns exclude
  KI_FLAG_REMOVE_ABSENT = 4,    // remove local entries the snapshot lacks
};

// Directories made by the walks of one operation.  Creating their contents
// (the workers' downloads among them) changes their modification times, so
// the snapshot's times are set once more when every download has finished.
class DeferredDirTimes {
 public:
  // `rel` is the directory's path below the item's `destination`.
  void add(const std::string& destination, const std::string& rel, time_t mtime);
  // Sets the times (access time 0), reaching each directory from its
  // destination without following links; failures are ignored.  Call after
  // the workers have been joined.
  void apply();

 private:
  struct Record {
    std::string destination;
    std::string rel;
    time_t mtime;
  };
  std::vector<Record> records_;
};

// Restores the item held in `args` (source_path, destination_path, the
// pattern lists, flags; `path` is the snapshot path).  num_queue is the
// queue bound of the producers.  False when the item failed: the completion
// state is then SNAP_INDEX_ERROR and the error slot holds the message.
bool download_dir(int64_t num_queue, SyncToRemoteArgs* args, const std::string& snap_name,
                  Logger* logger, DeferredDirTimes* dir_times);

// The order in which both sides of the merge are read: depth first, each
// directory's names in ascending byte order.  Whole paths compared byte by
// byte, except that "/" ranks below every other byte (a directory's contents
// come before a sibling such as 'a-b' of 'a').  Negative, 0 or positive.
int compare_tree_order(std::string_view a, std::string_view b);

// The merge's comparison of the current local path with the current target
// path, in that order; a null path is an exhausted side.
FileCompare compare_local_and_index_files(const std::string* local_file,
                                          const std::string* index_file);

// True when the path (the local path for FC_INDEX_MISSING, else the target
// path), taken relative to the item's destination, matches an exclude
// pattern and no include pattern.
bool is_file_excluded(FileCompare file_state, const std::string* local_file,
                      const std::string* index_file, const SyncToRemoteArgs& args);

}  // namespace zud
