// Removing a snapshot: its record in the account's snapshot list and its table
// of entries go first; then the contents no snapshot references any more are
// either deleted from the destination with their records (cleanup) or only
// have their records removed from the index.
//
// Index changes are made before anything touches the destination and are
// never undone: once the table is dropped the snapshot is gone, and contents
// a failed cleanup leaves behind are picked up by the next cleanup.
//
// Threads: called on the request thread.  With cleanup it runs a worker pool
// of its own for the content deletes and deletes the snapshot's export file
// from the request thread meanwhile; no thread outlives the call.
#pragma once

#include <string>

#include "base/status.h"
#include "client/snap_index_state.h"

namespace zud {

struct RemoveSnapParams {
  std::string source_path;  // snapshot root on the destination, ending with the name
  std::string snap_name;
  bool cleanup = true;  // delete unreferenced contents from the destination
};

// The first failing check, or OK:
//   "Invalid snap_name length! Valid range: 6 - 12"
//   "Invalid source path length! Valid range: 1 - 4096"
//   "source_path length cannot be less than snap_name length!"
//   "Invalid snap_name! The snap_name must not contain '/' or NUL bytes"
// The name becomes part of local and remote paths, hence the last check.
Status is_valid_removesnap_params(const RemoveSnapParams& params);

// What the script's call answers besides a possible exception.
enum class RemoveSnapResult {
  kNull,   // removed with cleanup, or stopped by `status`
  kTrue,   // removed without cleanup
  kFalse,  // removed, but the cleanup failed: `status` holds the error slot's message
};

struct RemoveSnapOutcome {
  Status status;  // raised by the binding when it is an error
  RemoveSnapResult result = RemoveSnapResult::kNull;
};

// Removes params.snap_name from the account of `scan` under the account lock.
// `params` must pass is_valid_removesnap_params.  Failures, in order of the
// steps: "Unable to open lock file"; "Unable to remove %s from the snaps meta
// table\n"; "Dropping table failed error: [%d][%s]\n"; without cleanup
// "Failed removing full meta entry from DB error: [%d][%s]\n"; with cleanup the
// plug-in loader's status (silent for an unknown interface version), the pool's
// start failure, "Unable to delete snap meta export file %s" (the export file
// at the account folder + "export/" + name; logged "delete failed, error (%d):
// %s" first), or the error slot's message with kFalse when a delete task or
// the cleanup failed.
RemoveSnapOutcome remove_snap(const SnapIndexState& scan, const RemoveSnapParams& params);

}  // namespace zud
