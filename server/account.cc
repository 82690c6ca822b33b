/*
 * Decides whether an account may use a table, creating the table and its catalog row when a write
 * needs them. A request gets its shared Account from the registry and calls resolve, which answers
 * from a ready flag when it can and otherwise consults the catalog under schema_mu_. A new table
 * is first claimed in the catalog, counted against the cap, then created, and only then flagged
 * ready. A drop clears the flag again, so the next request returns to the catalog. Aside tables
 * are only looked up here, with a separate map telling which connection owns each.
 */
#include "account.h"

#include <cerrno>

#include "wire/name_rules.h"
#include "resource_limits.h"
#include "schema.h"
#include "server_log.h"
#include "wt_util.h"

using namespace zud;

// The other members are built from id_, since id has been moved from by then; this relies on id_
// being declared first.
Account::Account(std::string id)
    : id_(std::move(id)),
      records_uri_("table:" + id_ + "_" + schema::kRecordsSuffix),
      path_index_uri_(schema::records_by_path_uri(id_ + "_" + schema::kRecordsSuffix)),
      list_uri_("table:" + id_ + "_" + schema::kListSuffix) {}

std::string Account::table_name(TableKind kind, const std::string& snap) const {
  switch (kind) {
    case TableKind::kRecords:
      return id_ + "_" + schema::kRecordsSuffix;
    case TableKind::kList:
      return id_ + "_" + schema::kListSuffix;
    case TableKind::kAside:
      return id_ + "_" + name_rules::aside_name(snap);
    case TableKind::kSnapshot:
      break;
  }
  // Different pairs can give one name: account "a" with snapshot "b_c" and account "a_b" with
  // snapshot "c" both give "a_b_c". This is why resolve compares the owner in the catalog.
  return id_ + "_" + snap;
}

// Callers share one SnapTable per name, so they meet at the same gate and flag; the shared_ptr
// keeps it alive outside the lock.
std::shared_ptr<SnapTable> Account::snap_table(const std::string& snap) {
  std::lock_guard<std::mutex> l(snaps_mu_);
  std::shared_ptr<SnapTable>& slot = snaps_[snap];
  if (!slot) slot = std::make_shared<SnapTable>();
  return slot;
}

std::atomic<bool>* Account::ready_flag(TableKind kind, SnapTable* table) {
  switch (kind) {
    case TableKind::kRecords:
      return &records_ready_;
    case TableKind::kList:
      return &list_ready_;
    case TableKind::kSnapshot:
    case TableKind::kAside:
      break;
  }
  // For these two kinds table must not be null.
  return &table->ready;
}

TableAccess Account::resolve(WT_SESSION* s, TableKind kind, const std::string& snap, bool create,
                             SnapTable* table) {
  std::atomic<bool>* ready = ready_flag(kind, table);
  if (ready->load()) return TableAccess::kReady;

  std::lock_guard<std::mutex> l(schema_mu_);
  // Checked again because another thread may have finished the same work while this one waited for
  // the mutex.
  if (ready->load()) return TableAccess::kReady;
  if (kind == TableKind::kSnapshot && name_rules::is_aside_name(snap)) {
    return resolve_aside(s, snap, ready);
  }
  const std::string name = table_name(kind, snap);
  CatalogRow mine{id_, kind, TableState::kActive, kind == TableKind::kSnapshot ? snap : ""};
  CatalogRow stored;
  int ret = catalog::get(s, name, &stored);
  if (ret == 0 && !stored.same_owner(mine)) return TableAccess::kForeign;
  if (ret != 0 && ret != WT_NOTFOUND) {
    server_log::error("catalog lookup of %s: %s", name.c_str(), wt::describe(ret).c_str());
    return TableAccess::kError;
  }
  if (!create) {
    if (ret == WT_NOTFOUND) return TableAccess::kMissing;
    ready->store(true);
    return TableAccess::kReady;
  }
  if (ret == WT_NOTFOUND) {
    TableAccess claimed = claim_table(s, name, mine);
    if (claimed != TableAccess::kReady) return claimed;
    // ret still holds WT_NOTFOUND here; without the reset the creation below would be skipped.
    ret = 0;
  } else if (stored.state == TableState::kDropping) {
    // Left over from a drop that could not remove the file; in use again.
    ret = catalog::set_state(s, name, TableState::kActive);
  }
  // Also run when the row was already there: if an earlier attempt stopped after the claim, this
  // one completes it. The flag stays unset on failure, so the next call tries again.
  if (ret == 0) ret = create_account_table(s, kind, "table:" + name);
  if (ret != 0) {
    server_log::error("creating %s: %s", name.c_str(), wt::describe(ret).c_str());
    return TableAccess::kError;
  }
  ready->store(true);
  return TableAccess::kReady;
}

// Runs with schema_mu_ held by resolve. The row must be of kind kAside; an ordinary snapshot's row
// under this name is refused as foreign.
TableAccess Account::resolve_aside(WT_SESSION* s, const std::string& aside,
                                   std::atomic<bool>* ready) {
  const std::string name = id_ + "_" + aside;
  CatalogRow stored;
  int ret = catalog::get(s, name, &stored);
  if (ret == WT_NOTFOUND) return TableAccess::kMissing;
  if (ret != 0) {
    server_log::error("catalog lookup of %s: %s", name.c_str(), wt::describe(ret).c_str());
    return TableAccess::kError;
  }
  if (stored.account != id_ || stored.kind != TableKind::kAside) return TableAccess::kForeign;
  if (stored.state != TableState::kActive) return TableAccess::kMissing;
  ready->store(true);
  return TableAccess::kReady;
}

TableAccess Account::claim_table(WT_SESSION* s, const std::string& name, const CatalogRow& row) {
  // Counted from the catalog once, then kept up to date by claim_table and table_removed. Rows
  // count whatever their state.
  if (tables_ < 0) {
    int64_t n = 0;
    int ret = catalog::for_each(s, [&](const std::string&, const CatalogRow& r) {
      if (r.account == id_) ++n;
      return true;
    });
    if (ret != 0) {
      server_log::error("counting the tables of %s: %s", id_.c_str(), wt::describe(ret).c_str());
      return TableAccess::kError;
    }
    tables_ = n;
  }
  if (tables_ >= resource_limits::max_tables()) {
    server_log::warn("account %s holds %lld tables, the most it may: table %s refused",
                     id_.c_str(), static_cast<long long>(tables_), name.c_str());
    return TableAccess::kFull;
  }
  int ret = catalog::claim(s, name, row);
  if (ret == EEXIST) return TableAccess::kForeign;
  if (ret != 0) {
    server_log::error("claiming %s: %s", name.c_str(), wt::describe(ret).c_str());
    return TableAccess::kError;
  }
  // Counted only once the row is written, so a refused or failed claim leaves the total unchanged.
  ++tables_;
  return TableAccess::kReady;
}

void Account::table_removed() {
  // An uncounted total stays at -1; the next claim then counts the rows that remain.
  if (tables_ > 0) --tables_;
}

void Account::set_aside_owner(const std::string& aside, uint64_t connection) {
  // Owners have their own mutex, so these three methods need no schema_mutex. A later call for the
  // same aside replaces the owner.
  std::lock_guard<std::mutex> l(owners_mu_);
  aside_owners_[aside] = connection;
}

bool Account::aside_owned_by(const std::string& aside, uint64_t connection) {
  std::lock_guard<std::mutex> l(owners_mu_);
  auto it = aside_owners_.find(aside);
  return it != aside_owners_.end() && it->second == connection;
}

void Account::clear_aside_owner(const std::string& aside) {
  std::lock_guard<std::mutex> l(owners_mu_);
  aside_owners_.erase(aside);
}

void Account::forget_snapshot_table(SnapTable* table) {
  table->ready.store(false);
  table->generation.fetch_add(1);
}

namespace {

// A failed open or search also reads as absent.
bool has_metadata(WT_SESSION* s, const std::string& uri) {
  wt::Cursor meta;
  if (meta.open(s, "metadata:") != 0) return false;
  meta->set_key(meta.get(), uri.c_str());
  return meta->search(meta.get()) == 0;
}

// Fills the path index from the records, a batch of rows per transaction.
int rebuild_path_index(WT_SESSION* s, const std::string& records_uri,
                       const std::string& index_uri) {
  constexpr size_t kBatch = 1000;
  std::string after;
  bool more = true;
  while (more) {
    int ret = wt::run_transaction(s, [&]() -> int {
      wt::Cursor records, index;
      int r = records.open(s, records_uri);
      if (r == 0) r = index.open(s, index_uri);
      if (r != 0) return r;
      if (after.empty()) {
        // An empty key means the first batch. Later ones open new cursors and continue after the
        // last row inserted.
        r = records->next(records.get());
      } else {
        records->set_key(records.get(), after.c_str());
        r = wt::seek_after(records.get());
      }
      size_t n = 0;
      std::string last = after;
      for (; r == 0 && n < kBatch; r = records->next(records.get()), ++n) {
        FullMetaEntry me;
        if ((r = schema::get_record(records.get(), &me)) != 0) return r;
        schema::set_path_row(index.get(), me);
        if ((r = index->insert(index.get())) != 0) return r;
        last = me._id;
      }
      if (r != 0 && r != WT_NOTFOUND) return r;
      // r is the outcome of stepping past the last inserted row: 0 means another row waits. With
      // 2500 records the batches hold 1000, 1000 and 500 rows, and the third ends on WT_NOTFOUND.
      more = r == 0;
      after = last;
      return 0;
    });
    if (ret != 0) return ret;
  }
  return 0;
}

// An engine-maintained index of an earlier version is replaced safely
// against a crash at any step: the path index is filled under a temporary
// name, the old index dropped, and the new one renamed to the file name the
// old one had.  A start after a crash redoes the fill (the old index is still
// there) or only the rename.
int create_records_table(WT_SESSION* s, const std::string& uri) {
  int ret = s->create(s, uri.c_str(), schema::kRecordsConfig);
  if (ret != 0) return ret;
  // Drops the 6 characters of "table:", so "table:a_b" gives "a_b".
  const std::string name = uri.substr(6);
  const std::string index_uri = schema::records_by_path_uri(name);
  const std::string legacy = schema::legacy_path_index_uri(name);
  const std::string building = index_uri + ".new";
  if (has_metadata(s, legacy)) {
    server_log::info("replacing the engine index of %s by its path index", name.c_str());
    // Clears a partly filled table left by an interrupted run; with force, a missing one is no
    // error.
    if ((ret = s->drop(s, building.c_str(), "force=true")) != 0) return ret;
    if ((ret = s->create(s, building.c_str(), schema::kRecordsPathIndexConfig)) != 0) return ret;
    if ((ret = rebuild_path_index(s, uri, building)) != 0) return ret;
    if ((ret = s->drop(s, legacy.c_str(), nullptr)) != 0) return ret;
  }
  // At this point the old index is gone, which happens only after a complete fill, so a table
  // under the temporary name is whole and can be renamed.
  if (has_metadata(s, building)) {
    if ((ret = s->rename(s, building.c_str(), index_uri.c_str(), nullptr)) != 0) return ret;
  }
  // Makes the index for a new records table; after a rename it finds the index in place.
  return s->create(s, index_uri.c_str(), schema::kRecordsPathIndexConfig);
}

}  // namespace

int create_account_table(WT_SESSION* s, TableKind kind, const std::string& uri) {
  switch (kind) {
    case TableKind::kRecords:
      return create_records_table(s, uri);
    case TableKind::kList:
      return s->create(s, uri.c_str(), schema::kListConfig);
    case TableKind::kSnapshot:
    case TableKind::kAside:
      break;
  }
  // Snapshot and aside tables share one configuration.
  return s->create(s, uri.c_str(), schema::kSnapshotConfig);
}

std::shared_ptr<Account> AccountRegistry::get(const std::string& id) {
  std::lock_guard<std::mutex> l(mu_);
  std::shared_ptr<Account>& slot = accounts_[id];
  // Entries are never removed, so every caller with the same id gets the same mutexes, flags and
  // count.
  if (!slot) slot = std::make_shared<Account>(id);
  return slot;
}
