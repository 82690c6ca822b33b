/*
 * Copies index tables between the server and a directory of files, one table per file. The export
 * first reads the complete table list over one connection, then finds the names that cannot make
 * the round trip through a file name, and only then writes files, because each account's list file
 * is filtered by the result of that second step. The import goes the other way and works out
 * account, table and kind from each file name. Both directions share TableFile as the unit of work
 * and take the account's lock before they connect.
 */
#include "maintenance/db_transfer.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "base/path_layout.h"
#include "client/export_files.h"
#include "client/index_connection.h"
#include "client/protocol.h"
#include "fs/account_lock.h"
#include "fs/dir_scanners.h"

namespace zud {

namespace {

// One account's connection, released when the scope ends.
class AccountConnection {
 public:
  AccountConnection() = default;
  ~AccountConnection() { shared_client_destroy(client_); }
  // A copy would hold the same client pointer, and both destructors would then destroy it.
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
  // Selects the list functions over the snapshot ones in export_table and import_table.
  bool is_snaps_meta = false;
};

// The names of one account's snapshots whose tables do not travel: their
// list records stay out of the account's list file too, or importDB would
// list snapshots without their entries.
using Uncarried = std::map<std::string, std::set<std::string>>;

Status export_table(const std::string& export_path, const TableFile& t, const Uncarried& left_out,
                    Logger* logger) {
  // Declared before the connection, so it is destroyed after it: the account stays locked until
  // its connection has been released.
  AccountLock lock(t.account);
  if (!lock.held()) {
    return lock.failure(
        Status::Errorf("Unable to open lock file on function %s", "zim_SnapIndex_exportDB"));
  }
  AccountConnection connection;
  Status connected = connection.open(t.account, logger);
  if (!connected.ok()) return connected;

  // Whatever an earlier run left under this name is removed first; the result is ignored, since
  // having no such file is fine.
  const std::string out = db_transfer_file_path(export_path, t.account, t.table);
  ::unlink(out.c_str());
  // An account without an entry in left_out keeps all its records. With left_out = {a: {x}},
  // keep("x") is false for account a and true for account b.
  auto found = left_out.find(t.account);
  auto keep = [&](const std::string& snap) {
    return found == left_out.end() || found->second.count(snap) == 0;
  };
  const bool written = t.is_snaps_meta ? export_snaps_meta(connection.get(), out, logger, keep)
                                       : export_snap(connection.get(), out, t.table, logger);
  if (!written) {
    ::unlink(out.c_str());
    return Status::Errorf("Unable to creat snap meta export file %s", out.c_str());
  }
  return Status::OK();
}

// The table list needs no account: the connection is bound to this id only
// because every connection is.
constexpr char kListingAccount[] = "zudurivi-exportDB";

// Every snapshot table and snapshot list the server holds, from its catalog
// (which account owns which table), in table-name order.
Status list_server_tables(std::vector<TableFile>* out, Logger* logger) {
  AccountConnection connection;
  if (Status s = connection.open(kListingAccount, logger); !s.ok()) return s;
  IndexClient* client = connection.get();
  // Paging cursor: the last table name of the previous page, empty for the first request.
  std::string after;
  for (;;) {
    std::vector<TableRow> page;
    if (client->proto->list_tables(client->fd, after, &page) == KI_FAILURE_MARKER) {
      return Status::Error("Unable to read the table list of the ZudUrivi server");
    }
    // Only an empty page ends the loop, so a short page is still followed by one more request.
    if (page.empty()) return Status::OK();
    // Taken from the unfiltered page. If it came from the rows kept below, a page holding only
    // other kinds would leave it unchanged and be requested again.
    after = page.back().table;
    for (const TableRow& row : page) {
      const bool list = row.kind == 'L';
      if (!list && row.kind != 'S') continue;
      out->push_back({row.account, list ? "snaps_meta" : row.snap_name, list});
    }
  }
}

// Whether the file "<account>_<table>" reads back, under importDB's rules,
// as exactly this account and table.
bool file_name_carries(const TableFile& t) {
  std::string account, table;
  bool is_snaps_meta = false;
  // Account "a" with table "b_c" and account "a_b" with table "c" both give "a_b_c". The parse
  // returns one split, so at most one of them passes and the two cannot overwrite each other's
  // file. Comparing the kind also rejects a snapshot that reads back as a list.
  return parse_import_file_name(t.account + "_" + t.table, &account, &table, &is_snaps_meta) &&
         account == t.account && table == t.table && is_snaps_meta == t.is_snaps_meta;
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

}  // namespace

Status export_db(const std::string& export_path, Logger* logger) {
  std::vector<TableFile> tables;
  if (Status s = list_server_tables(&tables, logger); !s.ok()) return s;
  Uncarried left_out;
  std::string named;
  // Needs its own pass: an account's list may be exported before the scan would reach a snapshot
  // that has to be missing from it.
  for (const TableFile& t : tables) {
    if (file_name_carries(t)) continue;
    left_out[t.account].insert(t.table);
    named += (named.empty() ? "" : ", ") + t.account + "/" + t.table;
    if (logger) {
      logger->log_error("Snapshot '%s' of account '%s' is not exported: its name cannot be told "
                        "apart in an export file name",
                        t.table.c_str(), t.account.c_str());
    }
  }
  for (const TableFile& t : tables) {
    // The count() test comes first so that operator[] does not insert an empty set for an account
    // with nothing left out.
    if (!t.is_snaps_meta && left_out.count(t.account) && left_out[t.account].count(t.table)) {
      continue;
    }
    Status exported = export_table(export_path, t, left_out, logger);
    // Returning here skips the summary error below; the names left out have by then gone to the
    // logger, if there is one.
    if (!exported.ok()) return exported;
  }
  if (!named.empty()) {
    return Status::Errorf("Unable to export the snapshots whose names export files cannot carry: %s",
                          named.c_str());
  }
  return Status::OK();
}

Status import_db(const std::string& import_path, Logger* logger) {
  std::unique_ptr<DirEntScannerEntry> listing = direntscanner_create(import_path);
  if (!listing) return Status::Silent();
  while (listing->has_next()) {
    // Each entry is owned by this turn of the loop and released with free(), also on the continue
    // and return paths.
    std::unique_ptr<struct dirent, decltype(&free)> ent(listing->get_next(), &free);
    // Fresh for each entry, so nothing parsed from the previous name carries over.
    TableFile t;
    // A name that does not parse is skipped without an error, so unrelated files in the directory
    // do not stop the import.
    if (!ent || !parse_import_file_name(ent->d_name, &t.account, &t.table, &t.is_snaps_meta)) {
      continue;
    }
    Status imported = import_table(import_path, t, logger);
    if (!imported.ok()) return imported;
  }
  return Status::OK();
}

}  // namespace zud
