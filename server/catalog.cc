/*
 * Keeps the catalog rows in a WiredTiger table and converts them to and from CatalogRow. Calls
 * that take a session open their own cursor on it. claim, set_state and remove run inside
 * wt::run_transaction, so a write commits together with the search it depends on, while get and
 * the walks start no transaction here. Results are plain int codes: 0, an errno value or a
 * WiredTiger code.
 */
#include "catalog.h"

#include <cerrno>

#include "wt_util.h"

namespace catalog {
namespace {

void set_row(WT_CURSOR* c, const CatalogRow& row) {
  c->set_value(c, row.account.c_str(), static_cast<int8_t>(row.kind),
               static_cast<int8_t>(row.state), row.snap_name.c_str());
}

// The two strings belong to the cursor, so they are copied into row before the cursor moves or
// closes. When get_value fails, row is left untouched.
int get_row(WT_CURSOR* c, CatalogRow* row) {
  const char* account = nullptr;
  const char* snap = nullptr;
  int8_t kind = 0, state = 0;
  int ret = c->get_value(c, &account, &kind, &state, &snap);
  if (ret != 0) return ret;
  row->account = account;
  row->kind = static_cast<TableKind>(kind);
  row->state = static_cast<TableState>(state);
  row->snap_name = snap;
  return 0;
}

}  // namespace

int read_row(WT_CURSOR* c, CatalogRow* row) { return get_row(c, row); }
void write_row(WT_CURSOR* c, const CatalogRow& row) { set_row(c, row); }

int create(WT_SESSION* s) {
  return s->create(s, kUri,
                   "key_format=S,value_format=SbbS,"
                   "columns=(table,account,kind,state,snap_name)");
}

int get(WT_SESSION* s, const std::string& table, CatalogRow* row) {
  wt::Cursor c;
  int ret = c.open(s, kUri);
  if (ret != 0) return ret;
  c->set_key(c.get(), table.c_str());
  ret = c->search(c.get());
  return ret != 0 ? ret : get_row(c.get(), row);
}

int claim(WT_SESSION* s, const std::string& table, const CatalogRow& row) {
  return wt::run_transaction(s, [&]() -> int {
    wt::Cursor c;
    int ret = c.open(s, kUri);
    if (ret != 0) return ret;
    c->set_key(c.get(), table.c_str());
    ret = c->search(c.get());
    if (ret == 0) {
      CatalogRow stored;
      ret = get_row(c.get(), &stored);
      if (ret != 0) return ret;
      // same_owner ignores state, so a repeated claim succeeds and leaves the stored row as it is,
      // even one in kDropping.
      return stored.same_owner(row) ? 0 : EEXIST;
    }
    if (ret != WT_NOTFOUND) return ret;
    c->set_key(c.get(), table.c_str());
    set_row(c.get(), row);
    return c->insert(c.get());
  });
}

int set_state(WT_SESSION* s, const std::string& table, TableState state) {
  return wt::run_transaction(s, [&]() -> int {
    wt::Cursor c;
    int ret = c.open(s, kUri);
    if (ret != 0) return ret;
    c->set_key(c.get(), table.c_str());
    ret = c->search(c.get());
    if (ret != 0) return ret;
    CatalogRow row;
    ret = get_row(c.get(), &row);
    if (ret != 0) return ret;
    // An update replaces the whole packed value, which is why the other columns are read first and
    // written back.
    row.state = state;
    set_row(c.get(), row);
    return c->update(c.get());
  });
}

int remove(WT_SESSION* s, const std::string& table) {
  return wt::run_transaction(s, [&]() -> int {
    wt::Cursor c;
    int ret = c.open(s, kUri);
    if (ret != 0) return ret;
    c->set_key(c.get(), table.c_str());
    ret = c->remove(c.get());
    // A missing row counts as removed, so the call can be repeated.
    return ret == WT_NOTFOUND ? 0 : ret;
  });
}

int for_each(WT_SESSION* s, const std::function<bool(const std::string&, const CatalogRow&)>& fn) {
  return for_each_after(s, "", fn);
}

int for_each_after(WT_SESSION* s, const std::string& after,
                   const std::function<bool(const std::string&, const CatalogRow&)>& fn) {
  wt::Cursor c;
  int ret = c.open(s, kUri);
  if (ret != 0) return ret;
  if (!after.empty()) c->set_key(c.get(), after.c_str());
  // With an empty after no key is set, and next on a fresh cursor lands on the first row.
  for (ret = after.empty() ? c->next(c.get()) : wt::seek_after(c.get()); ret == 0;
       ret = c->next(c.get())) {
    const char* table = nullptr;
    CatalogRow row;
    if ((ret = c->get_key(c.get(), &table)) != 0) return ret;
    if ((ret = get_row(c.get(), &row)) != 0) return ret;
    // Stopping early also answers 0, so a caller that must tell it from the end has to note it in
    // fn.
    if (!fn(table, row)) return 0;
  }
  return ret == WT_NOTFOUND ? 0 : ret;
}

}  // namespace catalog
