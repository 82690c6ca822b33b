/*
 * Opening a store starts the engine, then repairs the tables before any caller gets the object.
 * The repair copies the catalog rows and the engine's table names into memory, then settles each
 * row against its table: drop the row, finish a drop, finish or discard an aside, or complete a
 * records table. The first error ends the repair and fails the open. Names left over once the rows
 * are accounted for are only logged.
 */
#include "store.h"

#include <cerrno>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "schema.h"
#include "server_log.h"
#include "snapshot_store.h"
#include "wt_util.h"

using namespace zud;

namespace {

// Only the engine's "no such table" counts as missing: a table that cannot be
// opened for another reason (a damaged file) keeps its catalog row.
bool table_exists(WT_SESSION* s, const std::string& name) {
  wt::Cursor c;
  return c.open(s, "table:" + name) != ENOENT;
}

// Names of every table in the engine's metadata.
int list_tables(WT_SESSION* s, std::set<std::string>* names) {
  wt::Cursor c;
  int ret = c.open(s, "metadata:");
  if (ret != 0) return ret;
  while ((ret = c->next(c.get())) == 0) {
    const char* key = nullptr;
    if ((ret = c->get_key(c.get(), &key)) != 0) return ret;
    // The metadata also holds keys of other kinds. A key "table:x" is stored as "x", the form
    // catalog rows use.
    if (strncmp(key, "table:", 6) == 0) names->insert(key + 6);
  }
  return ret == WT_NOTFOUND ? 0 : ret;
}

std::string records_table_of(const std::string& account) {
  return account + "_" + schema::kRecordsSuffix;
}

// The records URI of `account` when its records table exists and is its own.
std::string owned_records_uri(WT_SESSION* s, const std::string& account) {
  CatalogRow row;
  const std::string name = records_table_of(account);
  if (catalog::get(s, name, &row) != 0) return std::string();
  // The name alone does not prove ownership, so the row must agree on both account and kind. An
  // empty result tells finish_drop that there are no references to give up.
  if (row.account != account || row.kind != TableKind::kRecords) return std::string();
  return "table:" + name;
}

int reconcile_row(WT_SESSION* s, const std::string& name, const CatalogRow& listed) {
  const std::string uri = "table:" + name;
  // An earlier row's work (a swap's) may have changed or removed this one.
  CatalogRow row;
  int got = catalog::get(s, name, &row);
  if (got == WT_NOTFOUND) return 0;
  if (got != 0) return got;
  // The listed row decided which pass this name belongs to; if its kind has changed since, it is
  // left alone.
  if (row.kind != listed.kind) return 0;
  if (!table_exists(s, name)) {
    server_log::info("catalog: removing the row of missing table %s", name.c_str());
    return catalog::remove(s, name);
  }
  // Tested before the kind, so a table of any kind marked as dropping is cleared here.
  if (row.state == TableState::kDropping) {
    server_log::info("completing the interrupted drop of %s", name.c_str());
    int ret = snapshot_store::finish_drop(s, uri, owned_records_uri(s, row.account));
    // The row goes last: after a crash between the two steps, the next start finds a row without a
    // table and removes it.
    return ret != 0 ? ret : catalog::remove(s, name);
  }
  if (row.kind == TableKind::kAside) {
    return snapshot_store::finish_aside(s, name, row, owned_records_uri(s, row.account));
  }
  if (row.kind == TableKind::kRecords) return create_account_table(s, row.kind, uri);
  return 0;
}

}  // namespace

zud::Status Store::Open(const EngineOptions& options, std::unique_ptr<Store>* out) {
  std::unique_ptr<Engine> engine;
  zud::Status st = Engine::Open(options, &engine);
  if (!st.ok()) return st;
  std::unique_ptr<Store> store(new Store(std::move(engine)));
  st = store->reconcile();
  if (!st.ok()) return st;
  *out = std::move(store);
  return zud::Status::OK();
}

zud::Status Store::reconcile() {
  Session session;
  zud::Status st = engine_->open_session(&session);
  if (!st.ok()) return st;
  WT_SESSION* s = session.get();
  int ret = catalog::create(s);
  if (ret != 0) return zud::Status::Errorf("creating the catalog: %s", wt::describe(ret).c_str());

  // Rows are copied first because reconciling them changes the catalog being walked.
  std::vector<std::pair<std::string, CatalogRow>> rows;
  ret = catalog::for_each(s, [&](const std::string& name, const CatalogRow& row) {
    rows.emplace_back(name, row);
    return true;
  });
  std::set<std::string> tables;
  if (ret == 0) ret = list_tables(s, &tables);
  if (ret != 0) return zud::Status::Errorf("reading the catalog: %s", wt::describe(ret).c_str());

  // Asides last: a committed swap needs its old snapshot's drop finished.
  for (const bool asides : {false, true}) {
    for (const auto& [name, row] : rows) {
      // With an aside A and a dropping snapshot S, the first pass skips A and finishes S; the
      // second handles A.
      if ((row.kind == TableKind::kAside) != asides) continue;
      tables.erase(name);
      ret = reconcile_row(s, name, row);
      if (ret != 0) {
        return zud::Status::Errorf("reconciling table %s: %s", name.c_str(),
                                   wt::describe(ret).c_str());
      }
    }
  }
  // The catalog's own table has no row, so it must not be reported below.
  tables.erase(std::string(catalog::kUri).substr(6));
  for (const std::string& name : tables) {
    server_log::warn("table %s has no catalog row; left alone", name.c_str());
  }
  return zud::Status::OK();
}

int Store::for_each_table(
    WT_SESSION* s, const std::function<bool(const std::string&, const CatalogRow&)>& fn) const {
  return catalog::for_each(s, fn);
}
