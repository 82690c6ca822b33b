/*
 * Keeps an account's file records and their path index in step in WiredTiger. The writing
 * functions make sure the records table is ready, then do their work in wt::run_transaction, where
 * a nonzero return means no commit; log_failure finally turns the code into a bool. Lookups go
 * through the path index to the record, or walk the records in key order. The adjust_references
 * functions differ: they work on a raw cursor inside the caller's transaction and hand the
 * WiredTiger code back to the caller.
 */
#include "records_store.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "row_packing.h"
#include "schema.h"
#include "server_log.h"
#include "wt_util.h"

using namespace zud;

namespace records_store {
namespace {

// A missing record and a refused change are ordinary answers: they yield false without a log line.
// Only other codes are logged.
bool log_failure(const Account& account, const char* op, int ret) {
  if (ret != 0 && ret != WT_NOTFOUND && ret != wt::kRefused) {
    server_log::error("account %s: %s: %s", account.id().c_str(), op, wt::describe(ret).c_str());
  }
  return ret == 0;
}

// Only the inserts pass create as true; for the other callers an account without a records table
// simply has no such record.
bool records_ready(CursorCache& cache, Account& account, bool create) {
  return account.resolve(cache.session(), TableKind::kRecords, "", create) == TableAccess::kReady;
}

int open_records(CursorCache& cache, Account& account, CursorCache::Lease* c,
                 const char* config = nullptr) {
  // A table that does not exist is treated like a missing record, so log_failure stays silent
  // about it.
  int ret = c->open(cache, account.records_uri(), config);
  return ret == ENOENT ? WT_NOTFOUND : ret;
}

// Runs change(record) on the record named id inside a transaction; change
// returns false to refuse.
template <typename Change>
bool modify(CursorCache& cache, Account& account, const char* op, const std::string& id,
            Change change) {
  if (!records_ready(cache, account, false)) return false;
  int ret = wt::run_transaction(cache.session(), [&]() -> int {
    CursorCache::Lease c;
    int r = open_records(cache, account, &c);
    if (r != 0) return r;
    c->set_key(c.get(), id.c_str());
    if ((r = c->search(c.get())) != 0) return r;
    FullMetaEntry me;
    if ((r = schema::get_record(c.get(), &me)) != 0) return r;
    // Refusing comes before set_record and update, so nothing has been written by then.
    if (!change(&me)) return wt::kRefused;
    schema::set_record(c.get(), me);
    return c->update(c.get());
  });
  return log_failure(account, op, ret);
}

// The test find_by_path prefers by: a record whose state is not stored, or whose count is below
// zero, is returned only when no better one matches.
bool reusable(const FullMetaEntry& me) { return me.state == KI_STATE_STORED && me.references >= 0; }

// Inside a transaction: the record and its path index row; kRefused when
// the _id exists (nothing changed).
int insert_one(WT_CURSOR* records, WT_CURSOR* index, const FullMetaEntry& me) {
  schema::set_record(records, me);
  int ret = records->insert(records);
  // This code comes only from a cursor opened with overwrite=false, as open_for_insert does. It is
  // met before the index row is written, so there is nothing to undo and insert_all can go on in
  // the same transaction.
  if (ret == WT_DUPLICATE_KEY) return wt::kRefused;
  if (ret != 0) return ret;
  schema::set_path_row(index, me);
  return index->insert(index);
}

int open_for_insert(CursorCache& cache, Account& account, CursorCache::Lease* records,
                    CursorCache::Lease* index) {
  // By default a WiredTiger insert replaces an existing row, which would reset the reference count
  // of a known record.
  int ret = records->open(cache, account.records_uri(), "overwrite=false");
  if (ret == 0) ret = index->open(cache, account.path_index_uri());
  return ret;
}

// The buffer the count updates pack into: kept per thread, so that an update
// allocates nothing once it has seen a record as long.
std::string& count_scratch() {
  thread_local std::string buffer;
  return buffer;
}

}  // namespace

bool insert(CursorCache& cache, Account& account, const FullMetaEntry& me) {
  if (!records_ready(cache, account, true)) return false;
  int ret = wt::run_transaction(cache.session(), [&]() -> int {
    CursorCache::Lease records, index;
    int r = open_for_insert(cache, account, &records, &index);
    return r != 0 ? r : insert_one(records.get(), index.get(), me);
  });
  return log_failure(account, "full_meta_insert", ret);
}

void insert_all(CursorCache& cache, Account& account,
                const std::vector<const FullMetaEntry*>& records, std::vector<bool>* done) {
  // Sized and cleared first, so that an early return leaves one false for each record.
  done->assign(records.size(), false);
  if (!records_ready(cache, account, true)) return;
  std::vector<bool> stored;
  int ret = wt::run_transaction(cache.session(), [&]() -> int {
    // Cleared inside the transaction body because a conflict runs it again; marks from the
    // abandoned run must not survive. For the same reason *done is filled only after the commit.
    stored.assign(records.size(), false);
    CursorCache::Lease table, index;
    int r = open_for_insert(cache, account, &table, &index);
    if (r != 0) return r;
    for (size_t i = 0; i < records.size(); ++i) {
      r = insert_one(table.get(), index.get(), *records[i]);
      // An _id already present, including one given twice in this group, leaves its mark false and
      // does not stop the rest.
      if (r == wt::kRefused) continue;
      if (r != 0) return r;
      stored[i] = true;
    }
    return 0;
  });
  if (ret == 0) {
    *done = std::move(stored);
    return;
  }
  // insert reports what fails.
  for (size_t i = 0; i < records.size(); ++i) (*done)[i] = insert(cache, account, *records[i]);
}

bool remove(CursorCache& cache, Account& account, const std::string& id) {
  if (!records_ready(cache, account, false)) return false;
  int ret = wt::run_transaction(cache.session(), [&]() -> int {
    CursorCache::Lease records, index;
    int r = open_records(cache, account, &records);
    if (r == 0) r = index.open(cache, account.path_index_uri());
    if (r != 0) return r;
    records->set_key(records.get(), id.c_str());
    if ((r = records->search(records.get())) != 0) return r;
    // The index key is built from the record's own fields, so the record has to be read before it
    // is removed.
    FullMetaEntry me;
    if ((r = schema::get_record(records.get(), &me)) != 0) return r;
    if ((r = records->remove(records.get())) != 0) return r;
    schema::set_path_row(index.get(), me);
    r = index->remove(index.get());
    // An index row that is already gone does not prevent the removal of the record.
    return r == WT_NOTFOUND ? 0 : r;
  });
  return log_failure(account, "full_meta_remove", ret);
}

bool inc(CursorCache& cache, Account& account, const std::string& id, int32_t inc_by) {
  return modify(cache, account, "full_meta_inc", id, [inc_by](FullMetaEntry* me) {
    // Added in 64 bits so that the overflow can be seen: 2147483647 plus 1 gives 2147483648 and is
    // refused. adjust_references_here clamps in the same situation.
    int64_t sum = static_cast<int64_t>(me->references) + inc_by;
    if (sum < INT32_MIN || sum > INT32_MAX) return false;
    me->references = static_cast<int32_t>(sum);
    return true;
  });
}

bool change_state(CursorCache& cache, Account& account, const std::string& id, int32_t state) {
  return modify(cache, account, "full_meta_change_state", id, [state](FullMetaEntry* me) {
    me->state = state;
    return true;
  });
}

bool find_by_path(CursorCache& cache, Account& account, const std::string& path, int64_t size,
                  const struct timespec& mtime, FullMetaEntry* out) {
  if (!records_ready(cache, account, false)) return false;
  // Both raw: the key is packed here and the rows read here (schema.h).
  CursorCache::Lease index, records;
  int ret = index.open(cache, account.path_index_uri(), "raw");
  if (ret == 0) ret = open_records(cache, account, &records, kCountCursorConfig);
  if (ret == ENOENT || ret == WT_NOTFOUND) return false;
  if (ret != 0) return log_failure(account, "full_meta_find_by_path", ret);
  const int64_t sec = mtime.tv_sec, nsec = mtime.tv_nsec;
  thread_local std::string prefix;
  // The item below only points into this buffer, which must stay unchanged until the seek has used
  // the key. Being per thread, it keeps its room between calls.
  schema::pack_path_prefix(&prefix, path, size, sec, nsec);
  WT_ITEM item = {};
  item.data = prefix.data();
  item.size = prefix.size();
  index->set_key(index.get(), &item);
  bool found = false;
  FullMetaEntry other;  // a later record of the same path, size and time
  for (ret = wt::seek_at_or_after(index.get()); ret == 0; ret = index->next(index.get())) {
    schema::PathRow row;
    if ((ret = index->get_key(index.get(), &item)) != 0) break;
    if ((ret = schema::unpack_path_row(item, &row)) != 0) break;
    // Rows with the same path, size and time lie next to each other in the index, so the first
    // different one ends the search.
    if (path != row.path || row.size != size || row.sec != sec || row.nsec != nsec) break;
    set_count_key(records.get(), row.id);
    ret = records->search(records.get());
    if (ret == WT_NOTFOUND) continue;  // removed meanwhile
    // The first into *out (its texts keep their room), any later one beside it.
    if (ret == 0) ret = records->get_value(records.get(), &item);
    if (ret == 0) ret = schema::unpack_record(item, found ? &other : out);
    if (ret != 0) break;
    // If the first match has a negative count and the second is stored with count 2, the second is
    // swapped into *out and the loop stops. A later match that is not reusable is dropped, so the
    // first one stays.
    if (found && reusable(other)) std::swap(*out, other);
    found = true;
    if (reusable(*out)) break;
  }
  if (ret != 0 && ret != WT_NOTFOUND) log_failure(account, "full_meta_find_by_path", ret);
  return found;
}

Next next(CursorCache& cache, Account& account, bool positioned, const std::string& after,
          bool only_unreferenced, FullMetaEntry* out) {
  TableAccess access = account.resolve(cache.session(), TableKind::kRecords, "", false);
  if (access == TableAccess::kError) return Next::kError;
  // No table means no records, which is the end of the list and not an error.
  if (access != TableAccess::kReady) return Next::kEnd;
  CursorCache::Lease c;
  int ret = open_records(cache, account, &c);
  if (ret == 0) {
    if (positioned) {
      c->set_key(c.get(), after.c_str());
      // Starts strictly after the given key, so a caller can pass the last _id it received even if
      // that record has since been removed.
      ret = wt::seek_after(c.get());
    } else {
      ret = c->next(c.get());
    }
  }
  for (; ret == 0; ret = c->next(c.get())) {
    if ((ret = schema::get_record(c.get(), out)) != 0) break;
    // With only_unreferenced, skipped records are still decoded into *out, so its content means
    // something only when kRecord is returned.
    if (!only_unreferenced || out->references <= 0) return Next::kRecord;
  }
  if (ret == WT_NOTFOUND) return Next::kEnd;
  log_failure(account, "listing global file records", ret);
  return Next::kError;
}

void set_count_key(WT_CURSOR* records, const char* id) {
  // A packed "S" key is the text and its terminating zero.
  WT_ITEM key = {};
  key.data = id;
  key.size = std::strlen(id) + 1;
  records->set_key(records, &key);
}

// The search leaves the cursor on the record, which is the position adjust_references_here needs.
int adjust_references(WT_CURSOR* records, const char* id, int delta, bool set_stored) {
  set_count_key(records, id);
  int ret = records->search(records);
  return ret != 0 ? ret : adjust_references_here(records, delta, set_stored);
}

// The packed value of a record begins record_id (S) | references (i) |
// state (i) (schema.h).  The integers are packed in a variable number of
// bytes, so the value may grow or shrink; the bytes before and after them are
// copied as they are.
int adjust_references_here(WT_CURSOR* records, int delta, bool set_stored) {
  WT_ITEM value;
  int ret = records->get_value(records, &value);
  if (ret != 0) return ret;
  const auto* bytes = static_cast<const char*>(value.data);
  row_packing::Reader r(value.data, value.size);
  if (!r.skip_text()) return EINVAL;
  // The length of the packed first text, copied unchanged; head_size below also covers the two
  // integers and marks where the untouched tail begins.
  const size_t id_size = static_cast<size_t>(r.position() - r.start());
  int32_t references = 0, state = 0;
  if (!r.int32(&references) || !r.int32(&state)) return EINVAL;
  const size_t head_size = static_cast<size_t>(r.position() - r.start());
  // A 64-bit sum cannot overflow here. A count of 3 with delta -1 becomes 2, while 2147483647 with
  // delta 1 stays 2147483647.
  const int64_t sum = static_cast<int64_t>(references) + delta;
  references =
      static_cast<int32_t>(std::max<int64_t>(INT32_MIN, std::min<int64_t>(INT32_MAX, sum)));
  if (set_stored) state = KI_STATE_STORED;
  // The new value is built apart from the old one, whose bytes are still being read and may have a
  // different length. The buffer must stay unchanged until update has used it.
  std::string& out = count_scratch();
  out.assign(bytes, id_size);
  row_packing::put_int(&out, references);
  row_packing::put_int(&out, state);
  out.append(bytes + head_size, value.size - head_size);
  WT_ITEM packed = {};
  packed.data = out.data();
  packed.size = out.size();
  records->set_value(records, &packed);
  return records->update(records);
}

}  // namespace records_store
