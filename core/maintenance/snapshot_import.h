// Rebuilding a snapshot's table from its export file on the destination, so
// that an index server that lost a snapshot (or a new one) can be filled
// again from what the backups left there.
//
//   remote source   duplicate_path(file_path) + "/export/" + snapshot name
//   local copy      <workspace>/import/<account id>_<snapshot name>, removed
//                   again before the call returns
//
// The new table is filled beside the old one and swapped in together with
// the snapshot list record that gets the object's hash
// (client/aside_snapshot.h): an import that fails part way leaves the old
// snapshot whole and its previous hash (or none), so the next import with
// the object's hash runs again instead of being skipped.
//
// Threads: request thread only, with no worker alive; the object's connection
// is used without meta_mutex.
#pragma once

#include <string>

#include "base/logger.h"
#include "base/status.h"
#include "client/snap_index_state.h"

namespace zud {

struct ImportSnapParams {
  std::string file_path;  // destination folder that holds the "export" folder
  std::string snap_name;
};

// The first failing check, or OK:
//   "Invalid snap_name length! Valid range: 6 - 12"
//   "Invalid file path length! Valid range: 1 - 4096"
//   "Invalid snap_name! The snap_name must not contain '/' or NUL bytes"
Status is_valid_importsnap_params(const ImportSnapParams& params);

// Makes "<workspace_path>/import/" (0755, with its parents) and checks that a
// file can be made in it.  An existing folder is fine; one that cannot be
// made logs "Could not create the import folder %s, reason: %d"; either
// failure gives prepare_work_folder's "Unable to write to the import folder
// %s: %s" (base/work_folders.h).
Status create_import_dir(const std::string& workspace_path, Logger* logger);

// Loads the plug-in of `scan`, downloads source_path to download_path without
// a session of its own, and unloads the plug-in.  False when the plug-in did
// not load (*plugin_status then holds the loader's status) or the download
// failed (logged "Unable to download the file: %s, error (%d): %s").
bool download_file_from_destination(const std::string& source_path,
                                    const std::string& download_path, const SnapIndexState& scan,
                                    Status* plugin_status);

// Two failures can come out of one import: the plug-in loader's, and then the
// method's own, which the binding raises in that order (the first becomes the
// second's previous exception).  Either may be OK.
struct ImportSnapOutcome {
  Status plugin_status;
  Status status;
};

// The whole import under the account lock; `params` must pass
// is_valid_importsnap_params.  Skips (OK) when the object has a hash and the
// stored list record carries the same one.  Errors: "Unable to open lock
// file" (or the lock's refusal), the import folder's (create_import_dir),
// "Unable to download snap meta data %s" (remote path), "Import file '%s' is
// damaged" (local copy missing or under 112 bytes, checked before anything
// is dropped), "Dropping table failed error: [%d][%s]\n" (the new table
// could not be made), "Unable to import snap meta data %s" (remote path; the
// old snapshot stays as it was).
ImportSnapOutcome import_snap_from_destination(const SnapIndexState& scan,
                                               const ImportSnapParams& params);

}  // namespace zud
