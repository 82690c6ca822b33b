// The export that follows every backup: the new snapshot's index is written
// to a local export file (export_files.h) and uploaded through the plug-in
// beside the snapshot on the destination.
//
//   local file   <workspace>/export/<account id>_<snap name>  (folder made 0755)
//   remote file  the snapshot path without its last strlen(snap name) bytes,
//                "export/", the snapshot name
//
// Request thread only, while no worker of the backup is alive: the client is
// used without meta_mutex.  The local file lives only between its export and
// its upload.
#pragma once

#include <string>

#include "base/logger.h"
#include "base/status.h"
#include "client/index_client.h"
#include "client/snap_index_state.h"
#include "engine/plugin_loader.h"

namespace zud {

// Writes and uploads the export of snap_name; path is the snapshot path as
// the script gave it.  The entries are read from the index under
// index_name: the aside a backup fills before it swaps it in (the export
// goes out before the swap, so that the old snapshot keeps its export until
// the new one has all it needs).  Errors:
//   "Unable to create snap meta export file path"
//   "Unable to create snap meta export file %s"   (local path)
//   "Unable to upload snap meta export file %s"   (local path)
Status handle_export_file(IndexClient* client, DynamicLibHandler* dynlib,
                          const SnapIndexState& scan, const std::string& path,
                          const std::string& snap_name, const std::string& index_name);

// Makes the export folder under workspace_path (an existing one is fine) and
// puts the local export file's path into *export_file.  False when no path
// can be formed.
bool generate_export_file_path(std::string* export_file, const std::string& workspace_path,
                               const std::string& client_id, const std::string& snap_name);

// Uploads export_file to the remote export path with no session.  On failure
// logs "cannot upload file: %s, error (%d): %s" and returns false.
bool upload_export_file(DynamicLibHandler* dynlib, const std::string& export_file,
                        const std::string& path, const std::string& snap_name, Logger* logger);

}  // namespace zud
