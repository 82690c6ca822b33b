// The restore operation behind SnapIndex::syncToLocal: the snapshot hash
// check, the plug-in and the worker pool around the restore walks of the
// items, and the outcome.
//
// Request thread only; the items are plain values converted by the binding.
// The restore takes no account lock: several may run at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/logger.h"
#include "base/status.h"
#include "client/snap_index_state.h"

namespace zud {

// One restore item.
struct RestoreItem {
  std::string source;       // the path to restore, beginning with the snapshot path
  std::string destination;  // the local path to restore into
  std::vector<std::string> exclude;
  std::vector<std::string> include;
  int64_t flags = 0;  // 2: remove excluded local entries; 4: remove absent ones
};

// Exception code of a restore in which some downloads failed
// (SnapIndex::SNAP_INDEX_FAILED_DOWNLOAD).
inline constexpr int SNAP_INDEX_FAILED_DOWNLOAD_CODE = 100;

// OK when the snapshot list record of snap_name has the hash
// `snapshot_hash`, or when there is no record and the hash is empty.
// Otherwise "Hash values are not equal on %s. Received value is %s, the
// value stored is %s" (snapshot name, our hash, the stored hash or "NULL").
Status is_snapshot_hash_ok(IndexClient* client, const std::string& snapshot_hash,
                           const std::string& snap_name, Logger* logger);

// Loads the plug-in, starts the pool, restores the items in order until one
// fails, stops the pool and unloads the plug-in.  The result:
//   OK                                 everything restored
//   Error(message of the error slot)   a walk or a worker failed
//   Error("Some files where failed to download", 100)   only downloads failed
//   the plug-in's or the pool's own failure, or Silent() for a plug-in of
//   unknown version: nothing was restored.
// *items_ran tells the last case from the others (the method returns null
// for it and false for a failure after the items ran).
Status sync_to_local(const SnapIndexState& scan, const std::string& source_path,
                     const std::string& snap_name, const std::vector<RestoreItem>& items,
                     bool* items_ran);

}  // namespace zud
