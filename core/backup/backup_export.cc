#include "backup/backup_export.h"

#include <sys/stat.h>
#include <unistd.h>

#include "base/path_layout.h"
#include "client/export_files.h"

namespace zud {

bool generate_export_file_path(std::string* export_file, const std::string& workspace_path,
                               const std::string& client_id, const std::string& snap_name) {
  if (workspace_path.empty()) return false;
  // An existing folder is fine; a folder that cannot be made shows up as the
  // export file failing to be created.
  mkdir(export_folder(workspace_path).c_str(), 0755);
  *export_file = local_export_file_path(workspace_path, client_id, snap_name);
  return true;
}

bool upload_export_file(DynamicLibHandler* dynlib, const std::string& export_file,
                        const std::string& path, const std::string& snap_name, Logger* logger) {
  const std::string remote = remote_export_path(path, snap_name);
  CmdResponse r = dynlib_upload(dynlib, export_file.c_str(), remote.c_str(), nullptr);
  if (r.code == RC_OK) return true;
  if (logger) {
    logger->log_error("cannot upload file: %s, error (%d): %s", export_file.c_str(), r.code,
                      r.result_msg);
  }
  return false;
}

Status handle_export_file(IndexClient* client, DynamicLibHandler* dynlib,
                          const SnapIndexState& scan, const std::string& path,
                          const std::string& snap_name, const std::string& index_name) {
  std::string export_file;
  if (!generate_export_file_path(&export_file, scan.workspace_path, scan.client_id, snap_name)) {
    return Status::Error("Unable to create snap meta export file path");
  }
  unlink(export_file.c_str());
  if (Status exported = export_snap_status(client, export_file, index_name, scan.logger);
      !exported.ok()) {
    unlink(export_file.c_str());
    // The file's message is what scripts match; the log keeps the cause.
    if (scan.logger) scan.logger->log_error("%s", exported.message().c_str());
    Status s = Status::Errorf("Unable to create snap meta export file %s", export_file.c_str());
    // An index that failed is the cause: it comes first, the file's message after it.
    if (!client->sound()) return exported.with_previous(s);
    return s;
  }
  const bool uploaded = upload_export_file(dynlib, export_file, path, snap_name, scan.logger);
  unlink(export_file.c_str());
  if (!uploaded) {
    return Status::Errorf("Unable to upload snap meta export file %s", export_file.c_str());
  }
  return Status::OK();
}

}  // namespace zud
