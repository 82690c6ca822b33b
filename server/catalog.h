// Catalog: which account owns each table of the store, and which tables are
// half dropped.
//
// Table "catalog" (file catalog.wt), one row per table the server made:
//   key   table name (the name after "table:"), e.g. "acct_snap.0001"
//   value account id | kind: 'R' global records, 'L' snapshot list,
//         'S' snapshot, 'T' aside table of a snapshot being replaced |
//         state: 'A' active, 'D' being dropped, 'M' (aside only) replacing
//         its snapshot | snapshot name (for an aside: the snapshot it
//         replaces; its table is named after name_rules::aside_name of it)
//
// Table names are built as <account>_<suffix>, and two accounts can spell the
// same name ("a" + "_" + "b_c" and "a_b" + "_" + "c").  The first to claim a
// name owns it; the other is refused, so no account ever reads or changes
// another's table.  A row is written before its table is created and removed
// after its table is dropped, so every table the server made has a row.
// Schema operations are not transactional: after a crash a row may name a
// table that was never created or was already dropped, which start-up
// reconciliation cleans up (store.cc).
//
// Thread-safety: rows are read and written in transactions on the caller's
// session; callers serialise changes of one account (Account::schema_mutex).
#pragma once

#include <wiredtiger.h>

#include <functional>
#include <string>

enum class TableKind : char { kRecords = 'R', kList = 'L', kSnapshot = 'S', kAside = 'T' };
enum class TableState : char { kActive = 'A', kDropping = 'D', kMoving = 'M' };

struct CatalogRow {
  std::string account;
  TableKind kind = TableKind::kSnapshot;
  TableState state = TableState::kActive;
  std::string snap_name;  // empty unless kind is kSnapshot or kAside

  bool same_owner(const CatalogRow& o) const {
    return account == o.account && kind == o.kind && snap_name == o.snap_name;
  }
};

namespace catalog {

constexpr const char kUri[] = "table:catalog";

// Creates the catalog table when missing.
int create(WT_SESSION* s);
// 0 and *row, WT_NOTFOUND, or an error.
int get(WT_SESSION* s, const std::string& table, CatalogRow* row);
// Records row for table unless a row exists.  0 when the stored row (new or
// old) has the same owner; EEXIST when another owner holds the name.
int claim(WT_SESSION* s, const std::string& table, const CatalogRow& row);
int set_state(WT_SESSION* s, const std::string& table, TableState state);
int remove(WT_SESSION* s, const std::string& table);
// The row at a catalog cursor's position, and the value of a row to insert
// or update there: for changes of several rows (and other tables) in one
// transaction of the caller's.
int read_row(WT_CURSOR* c, CatalogRow* row);
void write_row(WT_CURSOR* c, const CatalogRow& row);
// Calls fn for every row in table-name order; stops early when fn returns
// false.  Meant for start-up and checking tools, not for busy paths.
int for_each(WT_SESSION* s, const std::function<bool(const std::string&, const CatalogRow&)>& fn);
// The same from the first table name above `after` (the empty name: from the
// start).
int for_each_after(WT_SESSION* s, const std::string& after,
                   const std::function<bool(const std::string&, const CatalogRow&)>& fn);

}  // namespace catalog
