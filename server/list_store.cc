/*
 * Reads and changes the account's table of snapshot names. Each call resolves the table through
 * the account, leases a cached cursor and lets schema convert between rows and SnapsMetaEntry.
 * Changes run inside wt::run_transaction, lookups and steps outside it. A missing table counts as
 * an empty list when reading or removing.
 */
#include "list_store.h"

#include <cerrno>

#include "schema.h"
#include "server_log.h"
#include "wt_util.h"

using namespace zud;

namespace list_store {
namespace {

// Turns an engine code into the callers' bool. WT_NOTFOUND gives false without a log line, because
// a missing name is an ordinary answer.
bool log_failure(const Account& account, const char* op, int ret) {
  if (ret != 0 && ret != WT_NOTFOUND) {
    server_log::error("account %s: %s: %s", account.id().c_str(), op, wt::describe(ret).c_str());
  }
  return ret == 0;
}

}  // namespace

bool insert(CursorCache& cache, Account& account, const SnapsMetaEntry& se) {
  if (account.resolve(cache.session(), TableKind::kList, "", true) != TableAccess::kReady)
    return false;
  int ret = wt::run_transaction(cache.session(), [&]() -> int {
    // Declared inside the lambda, so the lease ends before run_transaction gets the result.
    CursorCache::Lease c;
    int r = c.open(cache, account.list_uri());
    if (r != 0) return r;
    schema::set_list_row(c.get(), se);
    return c->insert(c.get());
  });
  return log_failure(account, "snaps_meta_insert", ret);
}

bool remove(CursorCache& cache, Account& account, const std::string& snap_name) {
  if (account.resolve(cache.session(), TableKind::kList, "", false) != TableAccess::kReady)
    return false;
  int ret = wt::run_transaction(cache.session(), [&]() -> int {
    CursorCache::Lease c;
    int r = c.open(cache, account.list_uri());
    // A table that is gone is reported like a missing name: remove returns false and logs nothing.
    if (r != 0) return r == ENOENT ? WT_NOTFOUND : r;
    c->set_key(c.get(), snap_name.c_str());
    // The search settles whether the name exists; if not, WT_NOTFOUND leaves the lambda before
    // anything is removed.
    if ((r = c->search(c.get())) != 0) return r;
    return c->remove(c.get());
  });
  return log_failure(account, "snaps_meta_remove", ret);
}

bool find(CursorCache& cache, Account& account, const std::string& snap_name, SnapsMetaEntry* out) {
  if (account.resolve(cache.session(), TableKind::kList, "", false) != TableAccess::kReady)
    return false;
  CursorCache::Lease c;
  int ret = c.open(cache, account.list_uri());
  if (ret == ENOENT) return false;
  if (ret == 0) {
    c->set_key(c.get(), snap_name.c_str());
    ret = c->search(c.get());
  }
  if (ret == 0) ret = schema::get_list_row(c.get(), out);
  return log_failure(account, "snaps_meta_find", ret);
}

// The position is a name, not a row: with rows a, b and d, after = b gives d, even if b has been
// removed since.
Next next(CursorCache& cache, Account& account, bool positioned, const std::string& after,
          SnapsMetaEntry* out) {
  TableAccess access = account.resolve(cache.session(), TableKind::kList, "", false);
  if (access == TableAccess::kError) return Next::kError;
  // An account whose list table is not ready, short of an error, has nothing to list.
  if (access != TableAccess::kReady) return Next::kEnd;
  CursorCache::Lease c;
  int ret = c.open(cache, account.list_uri());
  if (ret == ENOENT) return Next::kEnd;
  if (ret == 0) {
    if (positioned) {
      c->set_key(c.get(), after.c_str());
      ret = wt::seek_after(c.get());
    } else {
      // On a cursor that stands nowhere, next goes to the first row, so this relies on the lease
      // giving an unpositioned cursor.
      ret = c->next(c.get());
    }
  }
  if (ret == 0) ret = schema::get_list_row(c.get(), out);
  if (ret == 0) return Next::kRecord;
  if (ret == WT_NOTFOUND) return Next::kEnd;
  log_failure(account, "listing snapshots", ret);
  return Next::kError;
}

}  // namespace list_store
