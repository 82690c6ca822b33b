// The backup's walk over its parameter array: per element, the paths and
// pattern lists, the links recorded by reference, the tree scan, the size
// reported to the script's snapshot item, and the accounting of the element's
// size to the directories above its place in the snapshot; after the last
// element, one directory entry for each of those directories.
//
// Request thread only, while the upload workers run.  Every client call is
// made holding the context's meta_mutex; the snapshot item is called with no
// lock held.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "backup/backup_params.h"
#include "base/logger.h"
#include "base/path_layout.h"
#include "client/index_client.h"
#include "client/snap_index_state.h"
#include "engine/op_context.h"

namespace zud {

enum ProcessSyncParamsResult : int32_t {
  PSPR_OK = 0,
  PSPR_HANDLE_LINKS_FAILED = 1,        // done is SNAP_INDEX_ERROR
  PSPR_SCAN_DIR_FAILED = 2,            // done is SNAP_INDEX_ERROR
  PSPR_SNAP_ITEM_SET_SIZE_FAILED = 3,  // "setSize" could not be called; done unchanged
};

// Processes every element in order and stops at the first that fails.  The
// directory entries of the paths to create are written only when every
// element succeeded.  On PSPR_HANDLE_LINKS_FAILED the element's lists are
// still in synctoremote_args for the caller to release.
ProcessSyncParamsResult process_synctoremote_sync_params(const SnapIndexState& scan,
                                                         const SyncToRemoteParams& params,
                                                         SyncToRemoteArgs* synctoremote_args,
                                                         CommonArgs* common_args);

// What recording an element's links came to.
struct LinksOutcome {
  enum class Kind {
    kAllRecorded,
    kSomeFailed,  // logged; the rest went on; the backup ends partial
    kFatal,       // the operation has failed (fail_operation)
  } kind = Kind::kAllRecorded;
  int64_t total_size = 0;  // of the links recorded
};

// Records the element's links (null: none) in the snapshot by reference to
// their stored global records, and appends each link's path to args->exclude
// so that the scan leaves the file out.  Fatal: "Some of the links data are
// missing", "Some of the links data are in the wrong format", "The link '%s'
// can't also be in the include-list".
LinksOutcome handle_links(const std::vector<LinkSpec>* links, SyncToRemoteArgs* args,
                          const std::string& snap_name, Logger* logger);

// Reports size through set_size; true when there is no snapshot item.
bool snap_item_set_size(const SetSizeFn& set_size, int64_t size);

// One directory entry (mode 040755, root:root, the current time) per path to
// create, in order.  A failed insert is ignored.
void insert_path_info_into_snap_meta(const PathsToCreate& path_to_create, IndexClient* client,
                                     const std::string& snap_name, std::mutex* meta_mutex);

}  // namespace zud
