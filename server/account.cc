#include "account.h"

#include <cerrno>

#include "schema.h"
#include "server_log.h"
#include "wt_util.h"

std::string Account::table_name(TableKind kind, const std::string& snap) const {
  switch (kind) {
    case TableKind::kRecords:
      return id_ + "_" + schema::kRecordsSuffix;
    case TableKind::kList:
      return id_ + "_" + schema::kListSuffix;
    case TableKind::kSnapshot:
      break;
  }
  return id_ + "_" + snap;
}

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
      break;
  }
  return &table->ready;
}

TableAccess Account::resolve(WT_SESSION* s, TableKind kind, const std::string& snap, bool create,
                             SnapTable* table) {
  std::atomic<bool>* ready = ready_flag(kind, table);
  if (ready->load()) return TableAccess::kReady;

  std::lock_guard<std::mutex> l(schema_mu_);
  if (ready->load()) return TableAccess::kReady;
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
    ret = catalog::claim(s, name, mine);
    if (ret == EEXIST) return TableAccess::kForeign;
  } else if (stored.state == TableState::kDropping) {
    // Left over from a drop that could not remove the file; in use again.
    ret = catalog::set_state(s, name, TableState::kActive);
  }
  if (ret == 0) ret = create_account_table(s, kind, "table:" + name);
  if (ret != 0) {
    server_log::error("creating %s: %s", name.c_str(), wt::describe(ret).c_str());
    return TableAccess::kError;
  }
  ready->store(true);
  return TableAccess::kReady;
}

void Account::forget_snapshot_table(SnapTable* table) {
  table->ready.store(false);
  table->generation.fetch_add(1);
}

int create_account_table(WT_SESSION* s, TableKind kind, const std::string& uri) {
  switch (kind) {
    case TableKind::kRecords: {
      int ret = s->create(s, uri.c_str(), schema::kRecordsConfig);
      if (ret != 0) return ret;
      std::string index = "index:" + uri.substr(6) + ":" + schema::kRecordsPathIndex;
      return s->create(s, index.c_str(), schema::kRecordsPathIndexConfig);
    }
    case TableKind::kList:
      return s->create(s, uri.c_str(), schema::kListConfig);
    case TableKind::kSnapshot:
      break;
  }
  return s->create(s, uri.c_str(), schema::kSnapshotConfig);
}

std::shared_ptr<Account> AccountRegistry::get(const std::string& id) {
  std::lock_guard<std::mutex> l(mu_);
  std::shared_ptr<Account>& slot = accounts_[id];
  if (!slot) slot = std::make_shared<Account>(id);
  return slot;
}
