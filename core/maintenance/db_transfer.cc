#include "maintenance/db_transfer.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/locations.h"
#include "base/path_layout.h"
#include "client/export_files.h"
#include "client/index_connection.h"
#include "fs/account_lock.h"
#include "fs/dir_scanners.h"

namespace zud {

namespace {

// One account's connection, released when the scope ends.
class AccountConnection {
 public:
  AccountConnection() = default;
  ~AccountConnection() { shared_client_destroy(client_); }
  AccountConnection(const AccountConnection&) = delete;
  AccountConnection& operator=(const AccountConnection&) = delete;

  Status open(const std::string& account, Logger* logger) {
    return connect_index_server(account, &client_, logger);
  }
  IndexClient* get() const { return shared_client_get(client_); }

 private:
  SharedClient* client_ = nullptr;
};

// A table of the transfer: whose it is and what it holds.
struct TableFile {
  std::string account;
  std::string table;  // snapshot name, or "snaps_meta"
  bool is_snaps_meta = false;
};

Status export_table(const std::string& export_path, const TableFile& t, Logger* logger) {
  AccountLock lock(t.account);
  if (!lock.held()) {
    return lock.failure(
        Status::Errorf("Unable to open lock file on function %s", "zim_SnapIndex_exportDB"));
  }
  AccountConnection connection;
  Status connected = connection.open(t.account, logger);
  if (!connected.ok()) return connected;

  const std::string out = db_transfer_file_path(export_path, t.account, t.table);
  ::unlink(out.c_str());
  const bool written = t.is_snaps_meta ? export_snaps_meta(connection.get(), out, logger)
                                       : export_snap(connection.get(), out, t.table, logger);
  if (!written) {
    ::unlink(out.c_str());
    return Status::Errorf("Unable to creat snap meta export file %s", out.c_str());
  }
  return Status::OK();
}

Status import_table(const std::string& import_path, const TableFile& t, Logger* logger) {
  AccountLock lock(t.account);
  if (!lock.held()) return lock.failure(Status::Error("Unable to open lock file"));
  AccountConnection connection;
  Status connected = connection.open(t.account, logger);
  if (!connected.ok()) return connected;

  const std::string in = db_transfer_file_path(import_path, t.account, t.table);
  const bool imported = t.is_snaps_meta ? import_snaps_meta(connection.get(), in, logger)
                                        : import_snap(connection.get(), in, t.table, logger);
  if (!imported) return Status::Errorf("Unable to import snap meta data %s", in.c_str());
  return Status::OK();
}

bool is_dot_entry(const char* name) { return strcmp(name, ".") == 0 || strcmp(name, "..") == 0; }

}  // namespace

Status export_db(const std::string& export_path, Logger* logger) {
  std::unique_ptr<DirScannerEntry> data_dir = dirscanner_create(server_data_dir());
  if (!data_dir) return Status::Silent();
  while (struct dirent* ent = data_dir->get_next()) {
    if (is_dot_entry(ent->d_name)) continue;
    TableFile t;
    if (!parse_server_data_file_name(ent->d_name, &t.account, &t.table, &t.is_snaps_meta)) {
      continue;
    }
    Status exported = export_table(export_path, t, logger);
    if (!exported.ok()) return exported;
  }
  return Status::OK();
}

Status import_db(const std::string& import_path, Logger* logger) {
  std::unique_ptr<DirEntScannerEntry> listing = direntscanner_create(import_path);
  if (!listing) return Status::Silent();
  while (listing->has_next()) {
    std::unique_ptr<struct dirent, decltype(&free)> ent(listing->get_next(), &free);
    TableFile t;
    if (!ent || !parse_import_file_name(ent->d_name, &t.account, &t.table, &t.is_snaps_meta)) {
      continue;
    }
    Status imported = import_table(import_path, t, logger);
    if (!imported.ok()) return imported;
  }
  return Status::OK();
}

}  // namespace zud
