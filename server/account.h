// Account: the in-memory state the server keeps for one account id while it
// runs, and the resolution of the account's tables.
//
// An account has three kinds of table, named <account>_<suffix>:
//   <account>_full_meta        global file records (kRecords)
//   <account>_snaps_meta       the snapshot list (kList)
//   <account>_<snapshot name>  one per snapshot (kSnapshot)
//   <account>_<aside name>     the aside table of a snapshot being replaced
//                              (kAside, name_rules::aside_name)
// Tables are created on the first write that needs them; reads of a table
// that does not exist see nothing.
//
// Locking, per account only (no lock spans accounts):
//   - each snapshot table has a TableGate: shared for a request that opens a
//     cursor on it, exclusive for dropping it;
//   - schema_mutex serialises this account's table creation and catalog
//     changes.  It is taken after a gate, never before, and held only for
//     those short steps.
// Accounts live as long as the server; Account objects are shared by every
// connection bound to the id.
#pragma once

#include <wiredtiger.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "catalog.h"
#include "table_gate.h"

// What the server knows of one snapshot table.
struct SnapTable {
  TableGate gate;
  // Raised by every drop; a client cursor opened before the drop then ends.
  std::atomic<uint64_t> generation{0};
  // The table is known to be this account's and to exist (until a drop).
  std::atomic<bool> ready{false};
};

enum class TableAccess {
  kReady,    // the account's table, usable
  kMissing,  // no such table (reads see nothing)
  kForeign,  // the name belongs to another account: refuse
  kError,    // the store failed (logged)
  kFull,     // the account holds as many tables as it may (logged)
};

class Account {
 public:
  explicit Account(std::string id);
  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;

  const std::string& id() const { return id_; }

  std::string table_name(TableKind kind, const std::string& snap = std::string()) const;
  std::string uri(TableKind kind, const std::string& snap = std::string()) const {
    return "table:" + table_name(kind, snap);
  }

  // The URIs of the account's lasting tables, made once.
  const std::string& records_uri() const { return records_uri_; }
  const std::string& path_index_uri() const { return path_index_uri_; }
  const std::string& list_uri() const { return list_uri_; }

  // The state of snapshot `snap`, made on first use.
  std::shared_ptr<SnapTable> snap_table(const std::string& snap);

  // Whether this account may use the table; with create, makes it (and its
  // catalog row) when missing.  For kSnapshot the caller holds the table's
  // gate (shared) and passes its state.  A snapshot name of the aside form
  // resolves to the aside table of that name, which only snapshot_store's
  // stage creates: ready while its row is this account's and active,
  // missing otherwise (create does not make it).
  TableAccess resolve(WT_SESSION* s, TableKind kind, const std::string& snap, bool create,
                      SnapTable* table = nullptr);

  std::mutex& schema_mutex() { return schema_mu_; }

  // Called by a drop (gate held exclusively): the table is gone.
  void forget_snapshot_table(SnapTable* table);

  // Table count for the cap (resource_limits.h).  claim_table records a
  // catalog row for a new table unless the account is at the cap (kFull);
  // kReady when the row is there.  table_removed follows the removal of one
  // of the account's rows.  The caller holds schema_mutex.
  TableAccess claim_table(WT_SESSION* s, const std::string& name, const CatalogRow& row);
  void table_removed();
  // After changes of several rows at once: counted again when next needed.
  void recount_tables() { tables_ = -1; }

  // Which connection staged the aside of a snapshot (by aside name), so that
  // the end of a connection drops only the aside it left behind.
  void set_aside_owner(const std::string& aside, uint64_t connection);
  bool aside_owned_by(const std::string& aside, uint64_t connection);
  void clear_aside_owner(const std::string& aside);

 private:
  std::atomic<bool>* ready_flag(TableKind kind, SnapTable* table);
  TableAccess resolve_aside(WT_SESSION* s, const std::string& aside, std::atomic<bool>* ready);

  const std::string id_;
  const std::string records_uri_;
  const std::string path_index_uri_;
  const std::string list_uri_;
  std::mutex schema_mu_;
  std::mutex snaps_mu_;  // guards snaps_
  std::map<std::string, std::shared_ptr<SnapTable>> snaps_;
  std::atomic<bool> records_ready_{false};
  std::atomic<bool> list_ready_{false};
  int64_t tables_ = -1;  // under schema_mu_; -1 until counted
  std::mutex owners_mu_;
  std::map<std::string, uint64_t> aside_owners_;
};

// Creates the table of that kind (and the records' path index); does nothing
// for what exists.  A records table still carrying the engine-maintained
// index of earlier versions has it replaced by the path index, rebuilt from
// the records.
int create_account_table(WT_SESSION* s, TableKind kind, const std::string& uri);

// The account ids the server has seen since it started.  Thread-safe; the
// lock is held only to look an id up.
class AccountRegistry {
 public:
  std::shared_ptr<Account> get(const std::string& id);

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Account>> accounts_;
};
