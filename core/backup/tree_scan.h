// The backup's tree scan: walks one local source tree, decides by the include
// and exclude rules what belongs to the snapshot, reuses stored contents that
// match by index path, size and modification time, queues uploads for the
// rest, and records symbolic links and directories (each directory after its
// contents, with the size of its whole subtree).
//
// The index exchanges go out in batches that span directories
// (scan_batch.h), exchanged on lanes of their own connections while the walk
// goes on (scan_lanes.h).  Log lines, messages, queued uploads and the first
// failure still come in listing order.
//
// The tree's owner may swap names for links while the scan runs (a root
// backup of a hosting account).  Every subdirectory is opened from its
// parent's descriptor without following a link, link targets are read
// relative to their directory, and each upload carries its directory's
// descriptor and the status the scan read, so the worker reads exactly the
// inode listed here (task_worker.h).  A directory already on the stack (a
// bind mount of an ancestor) is not entered again.
//
// Request thread only, while the operation's workers upload.  Every call on
// the operation's shared client is made holding the context's meta_mutex and
// nothing else; the lanes' own clients are theirs alone.  A fatal
// failure sets the completion state to SNAP_INDEX_ERROR and records its
// message in the error slot; the function then returns false.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "client/snap_index_state.h"
#include "engine/op_context.h"

namespace zud {

// Scans args->source_path into the snapshot snap_name.  *total_size (the
// caller's, starting at 0) receives the tree's size: the sum of the sizes of
// its regular files and symbolic links.  Keeps one open directory per level
// of depth and no list of the tree.  False when the scan stopped (fatal
// failure here or in another thread).
bool scan_dir(const SnapIndexState& obj, SyncToRemoteArgs* args, const std::string& snap_name,
              int64_t* total_size);

}  // namespace zud
