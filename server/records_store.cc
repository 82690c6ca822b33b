#include "records_store.h"

#include <algorithm>
#include <cerrno>
#include <climits>

#include "schema.h"
#include "server_log.h"
#include "wt_util.h"

namespace records_store {
namespace {

bool log_failure(const Account& account, const char* op, int ret) {
  if (ret != 0 && ret != WT_NOTFOUND && ret != wt::kRefused) {
    server_log::error("account %s: %s: %s", account.id().c_str(), op, wt::describe(ret).c_str());
  }
  return ret == 0;
}

// Runs change(record) on the record named id inside a transaction; change
// returns false to refuse.
template <typename Change>
bool modify(WT_SESSION* s, Account& account, const char* op, const std::string& id, Change change) {
  if (account.resolve(s, TableKind::kRecords, "", false) != TableAccess::kReady) return false;
  const std::string uri = account.uri(TableKind::kRecords);
  int ret = wt::run_transaction(s, [&]() -> int {
    wt::Cursor c;
    int r = c.open(s, uri);
    if (r != 0) return r == ENOENT ? WT_NOTFOUND : r;
    c->set_key(c.get(), id.c_str());
    if ((r = c->search(c.get())) != 0) return r;
    KI_FullMetaEntry me;
    if ((r = schema::get_record(c.get(), &me)) != 0) return r;
    if (!change(&me)) return wt::kRefused;
    schema::set_record(c.get(), me);
    return c->update(c.get());
  });
  return log_failure(account, op, ret);
}

bool reusable(const KI_FullMetaEntry& me) {
  return me.state == KI_STATE_STORED && me.references >= 0;
}

}  // namespace

bool insert(WT_SESSION* s, Account& account, const KI_FullMetaEntry& me) {
  if (account.resolve(s, TableKind::kRecords, "", true) != TableAccess::kReady) return false;
  const std::string uri = account.uri(TableKind::kRecords);
  int ret = wt::run_transaction(s, [&]() -> int {
    wt::Cursor c;
    int r = c.open(s, uri, "overwrite=false");
    if (r != 0) return r;
    schema::set_record(c.get(), me);
    r = c->insert(c.get());
    return r == WT_DUPLICATE_KEY ? wt::kRefused : r;
  });
  return log_failure(account, "full_meta_insert", ret);
}

bool remove(WT_SESSION* s, Account& account, const std::string& id) {
  if (account.resolve(s, TableKind::kRecords, "", false) != TableAccess::kReady) return false;
  const std::string uri = account.uri(TableKind::kRecords);
  return log_failure(account, "full_meta_remove", wt::remove_in_transaction(s, uri, id));
}

bool inc(WT_SESSION* s, Account& account, const std::string& id, int32_t inc_by) {
  return modify(s, account, "full_meta_inc", id, [inc_by](KI_FullMetaEntry* me) {
    int64_t sum = static_cast<int64_t>(me->references) + inc_by;
    if (sum < INT32_MIN || sum > INT32_MAX) return false;
    me->references = static_cast<int32_t>(sum);
    return true;
  });
}

bool change_state(WT_SESSION* s, Account& account, const std::string& id, int32_t state) {
  return modify(s, account, "full_meta_change_state", id, [state](KI_FullMetaEntry* me) {
    me->state = state;
    return true;
  });
}

bool find_by_path(WT_SESSION* s, Account& account, const std::string& path, int64_t size,
                  const struct timespec& mtime, KI_FullMetaEntry* out) {
  if (account.resolve(s, TableKind::kRecords, "", false) != TableAccess::kReady) return false;
  wt::Cursor c;
  int ret = c.open(s, schema::records_by_path_uri(account.table_name(TableKind::kRecords)));
  if (ret == ENOENT) return false;
  if (ret != 0) return log_failure(account, "full_meta_find_by_path", ret);
  const int64_t sec = mtime.tv_sec, nsec = mtime.tv_nsec;
  c->set_key(c.get(), path.c_str(), size, sec, nsec);
  bool found = false;
  for (ret = wt::seek_at_or_after(c.get()); ret == 0; ret = c->next(c.get())) {
    const char* k_path = nullptr;
    int64_t k_size = 0, k_sec = 0, k_nsec = 0;
    if ((ret = c->get_key(c.get(), &k_path, &k_size, &k_sec, &k_nsec)) != 0) break;
    if (path != k_path || k_size != size || k_sec != sec || k_nsec != nsec) break;
    KI_FullMetaEntry me;
    if ((ret = schema::get_record(c.get(), &me)) != 0) break;
    if (!found || (!reusable(*out) && reusable(me))) *out = me;
    found = true;
    if (reusable(me)) break;
  }
  if (ret != 0 && ret != WT_NOTFOUND) log_failure(account, "full_meta_find_by_path", ret);
  return found;
}

Next next(WT_SESSION* s, Account& account, bool positioned, const std::string& after,
          bool only_unreferenced, KI_FullMetaEntry* out) {
  TableAccess access = account.resolve(s, TableKind::kRecords, "", false);
  if (access == TableAccess::kError) return Next::kError;
  if (access != TableAccess::kReady) return Next::kEnd;
  wt::Cursor c;
  int ret = c.open(s, account.uri(TableKind::kRecords));
  if (ret == ENOENT) return Next::kEnd;
  if (ret == 0) {
    if (positioned) {
      c->set_key(c.get(), after.c_str());
      ret = wt::seek_after(c.get());
    } else {
      ret = c->next(c.get());
    }
  }
  for (; ret == 0; ret = c->next(c.get())) {
    if ((ret = schema::get_record(c.get(), out)) != 0) break;
    if (!only_unreferenced || out->references <= 0) return Next::kRecord;
  }
  if (ret == WT_NOTFOUND) return Next::kEnd;
  log_failure(account, "listing global file records", ret);
  return Next::kError;
}

int adjust_references(WT_CURSOR* records, const char* id, int delta, bool set_stored) {
  records->set_key(records, id);
  int ret = records->search(records);
  if (ret != 0) return ret;
  KI_FullMetaEntry me;
  if ((ret = schema::get_record(records, &me)) != 0) return ret;
  int64_t sum = static_cast<int64_t>(me.references) + delta;
  me.references =
      static_cast<int32_t>(std::max<int64_t>(INT32_MIN, std::min<int64_t>(INT32_MAX, sum)));
  if (set_stored) me.state = KI_STATE_STORED;
  schema::set_record(records, me);
  return records->update(records);
}

}  // namespace records_store
