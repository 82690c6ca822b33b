// Orphan cleanup: turns every global file record that no snapshot references
// any more into a delete task for the operation's worker pool (the worker
// marks the record deleted, deletes the content on the destination unless it
// was never stored, and removes the record).
//
// Request thread only, with a running pool on the same context.  Every client
// call (opening the cursor, each step, its release) is made holding
// meta_mutex.  The records are streamed one at a time with back-pressure, so
// memory stays flat however many there are.
#pragma once

#include <cstdint>
#include <string>

#include "engine/op_context.h"

namespace zud {

// Queues a delete for every unreferenced record.  Reads args->path (the
// snapshot path) and args->common_args; snap_name is used for its length
// only (it cuts the account folder from the snapshot path).  True when every
// record was queued (also when there was nothing to clean); false when the
// operation failed meanwhile, or when the listing could not be opened or
// broke off (a dead index server): that records the operation's fatal error
// "Unable to list the unreferenced files: the index server connection
// failed", so that a cleanup never passes for complete when it was not.  The caller then sets the
// completion state and stops the pool, whose workers finish the queue.
bool file_cleanup(SyncToRemoteArgs* args, int64_t num_queue, const std::string& snap_name);

}  // namespace zud
