#include "snapshot_store.h"

#include <time.h>

#include <cerrno>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "fault_point.h"
#include "records_store.h"
#include "schema.h"
#include "server_log.h"
#include "wire/entry_path.h"
#include "wire/name_rules.h"
#include "wt_util.h"

using namespace zud;

namespace snapshot_store {
namespace {

// Entries cleared per transaction while dropping: small enough to keep
// transactions short and conflicts cheap to retry.
constexpr size_t kDropBatch = 256;

void log_error(const Account& account, const std::string& snap, const char* op, int ret) {
  server_log::error("account %s, snapshot %s: %s: %s", account.id().c_str(), snap.c_str(), op,
                    wt::describe(ret).c_str());
}

// Whether the account has its records table.
bool has_records(WT_SESSION* s, Account& account) {
  return account.resolve(s, TableKind::kRecords, "", false) == TableAccess::kReady;
}

// A cached count cursor (records_store.h) on the records table when there is
// one; none (0) when the account has no records table.
int open_records(CursorCache& cache, Account& account, bool exists, CursorCache::Lease* c) {
  if (!exists) return 0;
  int ret = c->open(cache, account.records_uri(), records_store::kCountCursorConfig);
  return ret == ENOENT ? 0 : ret;
}

// Gives up the reference held by the entry stored at the raw cursor's key, if
// there is such an entry and its full_id names a record.
// *moved_records tells whether the records cursor was used.
int release_old_reference(WT_CURSOR* snap, WT_CURSOR* records, bool* moved_records) {
  int ret = snap->search(snap);
  if (ret == WT_NOTFOUND) return 0;
  if (ret != 0) return ret;
  WT_ITEM value;
  const char* full_id = nullptr;
  if ((ret = snap->get_value(snap, &value)) != 0) return ret;
  if ((ret = schema::unpack_entry_full_id(value, &full_id)) != 0) return ret;
  if (records == nullptr || full_id[0] == '\0') return 0;
  *moved_records = true;
  ret = records_store::adjust_references(records, full_id, -1, false);
  return ret == WT_NOTFOUND ? 0 : ret;
}

// Walks every entry of a snapshot table in key order in transactions of up
// to kDropBatch entries, calling step with the cursor (raw: packed key and
// value) on each; a step removes the entry it is given.  The cursor stays
// positioned from one transaction to the next, so no transaction steps again
// over the entries those before it removed: the engine keeps removed records
// in the tree until their pages are written out, and a walk from the start
// of the table would pass them all each time.  A transaction run again (a
// rollback resets the cursor) searches for the key after the last one
// committed.
class BatchWalk {
 public:
  using Step = std::function<int(WT_CURSOR*)>;

  BatchWalk(WT_SESSION* s, WT_CURSOR* c) : s_(s), c_(c) {}

  // committed (when given) is called after each transaction that changed
  // something.
  int run(const Step& step, const std::function<void()>& committed = nullptr) {
    bool at_end = false;
    while (!at_end) {
      int attempt = 0;
      size_t n = 0;
      int ret = wt::run_transaction(
          s_, [&]() -> int { return batch(step, attempt++ == 0, &n, &at_end); });
      if (ret != 0) return ret;
      if (n > 0 && committed) committed();
      if (!at_end) {
        committed_last_.swap(batch_last_);
        have_last_ = true;
      }
    }
    return 0;
  }

 private:
  // One transaction's part: *n entries; *at_end when it passed the last.
  int batch(const Step& step, bool first_attempt, size_t* n, bool* at_end) {
    *n = 0;
    *at_end = false;
    int ret = first_attempt ? c_->next(c_) : reposition();
    while (ret == 0) {
      WT_ITEM key;
      if ((ret = c_->get_key(c_, &key)) != 0) return ret;
      batch_last_.assign(static_cast<const char*>(key.data), key.size);
      if ((ret = step(c_)) != 0) return ret;
      if (++*n == kDropBatch) return 0;
      ret = c_->next(c_);
    }
    if (ret != WT_NOTFOUND) return ret;
    *at_end = true;
    return 0;
  }

  int reposition() {
    c_->reset(c_);
    if (!have_last_) return c_->next(c_);
    WT_ITEM key = {};
    key.data = committed_last_.data();
    key.size = committed_last_.size();
    c_->set_key(c_, &key);
    return wt::seek_after(c_);
  }

  WT_SESSION* s_;
  WT_CURSOR* c_;
  std::string batch_last_, committed_last_;
  bool have_last_ = false;
};

// A raw cursor (packed keys and values) on a snapshot table's rows.
int open_raw(WT_SESSION* s, const std::string& snapshot_uri, wt::Cursor* c) {
  return c->open(s, wt::plain_object(s, snapshot_uri), "raw");
}

// The full_id of the entry at a raw cursor: the value's first column.
int raw_full_id(WT_SESSION* s, WT_CURSOR* c, const char** full_id) {
  WT_ITEM value;
  int ret = c->get_value(c, &value);
  return ret != 0 ? ret : wiredtiger_struct_unpack(s, value.data, value.size, "S", full_id);
}

// Removes every entry of the table, giving up its reference (records_uri
// empty: none) in the transaction that removes it.
int clear_entries(WT_SESSION* s, const std::string& snapshot_uri, const std::string& records_uri) {
  wt::Cursor snap, records;
  int ret = open_raw(s, snapshot_uri, &snap);
  if (ret == ENOENT) return 0;
  if (ret == 0 && !records_uri.empty()) {
    ret = records.open(s, wt::plain_object(s, records_uri), records_store::kCountCursorConfig);
    if (ret == ENOENT) ret = 0;
  }
  if (ret != 0) return ret;
  return BatchWalk(s, snap.get()).run([&](WT_CURSOR* c) -> int {
    const char* full_id = nullptr;
    int r = raw_full_id(s, c, &full_id);
    if (r == 0 && records.get() != nullptr && full_id[0] != '\0') {
      r = records_store::adjust_references(records.get(), full_id, -1, false);
      if (r == WT_NOTFOUND) r = 0;
    }
    return r != 0 ? r : c->remove(c);
  });
}

// The engine refuses to drop a table while a cursor is open on it (EBUSY).
// Requests are shut out by the gate; what remains are cursors that other
// connections keep while they finish the requests they have in hand
// (cursor_cache.h) and the engine's checkpoint, which all end on their own.
// "force" lets the engine discard the table's pages from its cache instead of
// first writing a checkpoint of a file it is about to remove (and makes a
// missing table a success, as it is here anyway).
int drop_table(WT_SESSION* s, const std::string& uri) {
  constexpr int kAttempts = 300;  // about 30 seconds
  int ret = 0;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    ret = s->drop(s, uri.c_str(), "force=true,checkpoint_wait=false");
    if (ret == 0 || ret == ENOENT) return 0;
    if (ret != EBUSY) return ret;
    struct timespec pause = {0, (attempt < 10 ? 10 : 100) * 1000000L};
    nanosleep(&pause, nullptr);
  }
  return ret;
}

// The configuration of the snapshot cursors that store entries: an insert
// of a path that has no entry yet is one search of the table, and one that
// has an entry says so (WT_DUPLICATE_KEY) instead of replacing it unseen.
// Raw: the rows are packed here (schema.h), without the engine's format
// parser.
constexpr const char kStoreConfig[] = "overwrite=false,raw";

// A packed entry, kept per thread so that storing one allocates nothing once
// an entry as long has been seen.
struct PackedEntry {
  std::string key, value;
  WT_ITEM key_item = {}, value_item = {};

  void pack(const std::string& parent, const SnapMetaEntry& se) {
    schema::pack_entry_key(&key, parent, se.path);
    schema::pack_entry_value(&value, se);
    key_item.data = key.data();
    key_item.size = key.size();
    value_item.data = value.data();
    value_item.size = value.size();
  }
  void set(WT_CURSOR* c) {
    c->set_key(c, &key_item);
    c->set_value(c, &value_item);
  }
};

PackedEntry& entry_scratch() {
  thread_local PackedEntry entry;
  return entry;
}

// Stores the entry under (parent, path) and gives up the reference of the
// entry it replaces there, if any.  *moved_records tells whether the records
// cursor was used.
int store_entry(WT_CURSOR* snap, WT_CURSOR* records, const std::string& parent,
                const SnapMetaEntry& se, bool* moved_records) {
  PackedEntry& entry = entry_scratch();
  entry.pack(parent, se);
  entry.set(snap);
  int ret = snap->insert(snap);
  if (ret != WT_DUPLICATE_KEY) return ret;
  snap->set_key(snap, &entry.key_item);
  if ((ret = release_old_reference(snap, records, moved_records)) != 0) return ret;
  entry.set(snap);
  return snap->update(snap);
}

// One entry, inside the caller's transaction: a missing record is found out
// before anything changes (kRefused), so the other entries of a group stay.
int put_in_group(WT_CURSOR* snap, WT_CURSOR* records, const SnapMetaEntry& se,
                 bool count_reference) {
  if (count_reference) {
    if (records == nullptr) return wt::kRefused;
    records_store::set_count_key(records, se.full_id);
    int ret = records->search(records);
    if (ret == WT_NOTFOUND) return wt::kRefused;
    if (ret != 0) return ret;
  }
  bool moved = false;
  int ret = store_entry(snap, records, snap_entry_parent(se.path), se, &moved);
  if (ret != 0 || !count_reference) return ret;
  // Still on the record found above unless the old entry's was changed.
  return moved ? records_store::adjust_references(records, se.full_id, +1, true)
               : records_store::adjust_references_here(records, +1, true);
}

int put_in_transaction(CursorCache& cache, Account& account, bool records_exist,
                       const SnapTable& table, const std::string& snapshot_uri,
                       const SnapMetaEntry& se, bool count_reference) {
  return wt::run_transaction(cache.session(), [&]() -> int {
    CursorCache::Lease snap, records;
    int ret = snap.open_snapshot(cache, table, snapshot_uri, kStoreConfig);
    if (ret != 0) return ret;
    if ((ret = open_records(cache, account, records_exist, &records)) != 0) return ret;
    return put_in_group(snap.get(), records.get(), se, count_reference);
  });
}

}  // namespace

void put_entries(CursorCache& cache, Account& account, const std::string& snap,
                 const std::vector<const SnapMetaEntry*>& entries, bool count_reference,
                 std::vector<bool>* done) {
  WT_SESSION* s = cache.session();
  done->assign(entries.size(), false);
  int ret;
  {
    std::shared_ptr<SnapTable> table = account.snap_table(snap);
    std::shared_lock<TableGate> gate = lock_gate_shared(cache, table->gate);
    const bool records_exist = has_records(s, account);
    if (count_reference && !records_exist) return;
    if (account.resolve(s, TableKind::kSnapshot, snap, true, table.get()) != TableAccess::kReady) {
      return;
    }
    const std::string snapshot_uri = account.uri(TableKind::kSnapshot, snap);
    std::vector<bool> stored;
    ret = wt::run_transaction(s, [&]() -> int {
      stored.assign(entries.size(), false);
      CursorCache::Lease snap_cursor, records;
      int r = snap_cursor.open_snapshot(cache, *table, snapshot_uri, kStoreConfig);
      if (r != 0) return r;
      if ((r = open_records(cache, account, records_exist, &records)) != 0) return r;
      for (size_t i = 0; i < entries.size(); ++i) {
        r = put_in_group(snap_cursor.get(), records.get(), *entries[i], count_reference);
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
  }
  // put_entry reports what fails and takes the gate itself.
  for (size_t i = 0; i < entries.size(); ++i) {
    (*done)[i] = put_entry(cache, account, snap, *entries[i], count_reference);
  }
}

bool put_entry(CursorCache& cache, Account& account, const std::string& snap,
               const SnapMetaEntry& se, bool count_reference) {
  // The empty path is legitimate: the root of a tree backed up to the
  // snapshot path followed by "/".  Its parent is the top level, which is
  // itself; the walks (export, restore) never descend into an entry whose path
  // is the directory they are listing.
  WT_SESSION* s = cache.session();
  std::shared_ptr<SnapTable> table = account.snap_table(snap);
  std::shared_lock<TableGate> gate = lock_gate_shared(cache, table->gate);
  const bool records_exist = has_records(s, account);
  if (count_reference && !records_exist) return false;
  if (account.resolve(s, TableKind::kSnapshot, snap, true, table.get()) != TableAccess::kReady) {
    return false;
  }
  int ret = put_in_transaction(cache, account, records_exist, *table,
                               account.uri(TableKind::kSnapshot, snap), se, count_reference);
  if (ret != 0 && ret != wt::kRefused) {
    log_error(account, snap, count_reference ? "update_file" : "snap_meta_insert", ret);
  }
  return ret == 0;
}

namespace {

// The drop with the gate held exclusively.
bool drop_locked(CursorCache& cache, Account& account, const std::string& snap, SnapTable* table) {
  WT_SESSION* s = cache.session();
  TableAccess access = account.resolve(s, TableKind::kSnapshot, snap, false, table);
  // A missing snapshot counts as dropped; a missing aside is a name refused.
  if (access == TableAccess::kMissing) return !name_rules::is_aside_name(snap);
  if (access != TableAccess::kReady) return false;
  const std::string name = account.table_name(TableKind::kSnapshot, snap);
  const std::string uri = "table:" + name;
  int ret;
  {
    std::lock_guard<std::mutex> l(account.schema_mutex());
    ret = catalog::set_state(s, name, TableState::kDropping);
  }
  account.forget_snapshot_table(table);
  if (name_rules::is_aside_name(snap)) account.clear_aside_owner(snap);
  if (ret == 0) ret = clear_entries(s, uri, has_records(s, account) ? account.records_uri() : "");
  if (ret == 0) {
    ret = drop_table(s, uri);
    if (ret == EBUSY) {
      // Empty and marked; start-up removes the file, a new entry reuses it.
      server_log::warn("account %s: table %s stays busy; left empty for later removal",
                       account.id().c_str(), name.c_str());
      return true;
    }
  }
  if (ret == 0) {
    std::lock_guard<std::mutex> l(account.schema_mutex());
    ret = catalog::remove(s, name);
    if (ret == 0) account.table_removed();
  }
  if (ret != 0) log_error(account, snap, "snap_drop", ret);
  return ret == 0;
}

}  // namespace

bool drop(CursorCache& cache, Account& account, const std::string& snap) {
  std::shared_ptr<SnapTable> table = account.snap_table(snap);
  std::unique_lock<TableGate> gate = lock_gate_exclusive(cache, table->gate);
  return drop_locked(cache, account, snap, table.get());
}

namespace {

// A swap's move: the aside's entries leave it for the snapshot's table,
// each in the transaction that inserts it there, copied as the engine stores
// them (both tables have the same layout).  References stay as they are:
// each moved entry keeps the one it holds.
int move_entries(WT_SESSION* s, const std::string& from_uri, const std::string& to_uri) {
  wt::Cursor from, to;
  int ret = open_raw(s, from_uri, &from);
  if (ret == ENOENT) return 0;
  if (ret == 0) ret = open_raw(s, to_uri, &to);
  if (ret != 0) return ret;
  auto move_one = [&](WT_CURSOR* c) -> int {
    WT_ITEM key, value;
    int r = c->get_key(c, &key);
    if (r == 0) r = c->get_value(c, &value);
    if (r != 0) return r;
    to->set_key(to.get(), &key);
    to->set_value(to.get(), &value);
    if ((r = to->insert(to.get())) != 0) return r;
    return c->remove(c);
  };
  return BatchWalk(s, from.get()).run(move_one, [] { fault_point::reach("swap-moved-batch"); });
}

// Replaces the row of `name` (whatever it held) by `row`.
int rewrite_row(WT_SESSION* s, const std::string& name, const CatalogRow& row) {
  return wt::run_transaction(s, [&]() -> int {
    wt::Cursor c;
    int ret = c.open(s, catalog::kUri);
    if (ret != 0) return ret;
    c->set_key(c.get(), name.c_str());
    catalog::write_row(c.get(), row);
    return c->insert(c.get());
  });
}

// The work after a swap's commit (aside row kMoving): the old snapshot goes,
// the aside's entries move in, the aside goes.  Each step can be repeated
// after a crash.  The caller holds both gates (or runs at start-up).
int complete_swap(WT_SESSION* s, const std::string& account, const std::string& snap,
                  const std::string& records_uri) {
  const std::string target = account + "_" + snap;
  const std::string aside = account + "_" + name_rules::aside_name(snap);
  CatalogRow trow;
  int ret = catalog::get(s, target, &trow);
  if (ret != 0 && ret != WT_NOTFOUND) return ret;
  bool target_row = ret == 0;
  if (target_row && trow.state == TableState::kDropping) {
    ret = finish_drop(s, "table:" + target, records_uri);
    if (ret != 0 && ret != EBUSY) return ret;
    if (ret == 0) {
      if ((ret = catalog::remove(s, target)) != 0) return ret;
      target_row = false;
    }
  }
  fault_point::reach("swap-old-dropped");
  const CatalogRow active{account, TableKind::kSnapshot, TableState::kActive, snap};
  ret = target_row ? catalog::set_state(s, target, TableState::kActive)
                   : catalog::claim(s, target, active);
  if (ret == 0) ret = s->create(s, ("table:" + target).c_str(), schema::kSnapshotConfig);
  if (ret == 0) ret = move_entries(s, "table:" + aside, "table:" + target);
  if (ret != 0) return ret;
  fault_point::reach("swap-moved-all");
  ret = drop_table(s, "table:" + aside);
  if (ret == EBUSY) {
    // Empty: start-up drops it (its row says so).
    CatalogRow row{account, TableKind::kAside, TableState::kDropping, snap};
    return rewrite_row(s, aside, row);
  }
  return ret != 0 ? ret : catalog::remove(s, aside);
}

// The aside row of `name` must be `account`'s; clears whatever aside is
// there (finishing its swap when that was committed).  The caller holds the
// aside's gate; for a committed swap this takes the snapshot's gate too.
int clear_earlier_aside(CursorCache& cache, Account& account, const std::string& name) {
  WT_SESSION* s = cache.session();
  CatalogRow row;
  int ret = catalog::get(s, name, &row);
  if (ret == WT_NOTFOUND) return 0;
  if (ret != 0) return ret;
  if (row.account != account.id() || row.kind != TableKind::kAside) return wt::kRefused;
  const std::string records = has_records(s, account) ? account.records_uri() : "";
  if (row.state == TableState::kMoving) {
    std::shared_ptr<SnapTable> target = account.snap_table(row.snap_name);
    std::unique_lock<TableGate> gate = lock_gate_exclusive(cache, target->gate);
    account.forget_snapshot_table(target.get());
    std::lock_guard<std::mutex> l(account.schema_mutex());
    account.recount_tables();
    return complete_swap(s, account.id(), row.snap_name, records);
  }
  {
    std::lock_guard<std::mutex> l(account.schema_mutex());
    if ((ret = catalog::set_state(s, name, TableState::kDropping)) != 0) return ret;
  }
  ret = finish_drop(s, "table:" + name, records);
  if (ret == EBUSY) return 0;  // empty, its row marked: reused below
  std::lock_guard<std::mutex> l(account.schema_mutex());
  if (ret == 0) ret = catalog::remove(s, name);
  if (ret == 0) account.table_removed();
  return ret;
}

}  // namespace

bool stage(CursorCache& cache, Account& account, const std::string& snap, uint64_t connection) {
  if (!name_rules::can_stage(snap)) return false;
  WT_SESSION* s = cache.session();
  const std::string aside = name_rules::aside_name(snap);
  std::shared_ptr<SnapTable> table = account.snap_table(aside);
  std::unique_lock<TableGate> gate = lock_gate_exclusive(cache, table->gate);
  account.forget_snapshot_table(table.get());
  account.clear_aside_owner(aside);
  const std::string name = account.table_name(TableKind::kAside, snap);
  int ret = clear_earlier_aside(cache, account, name);
  if (ret == wt::kRefused) return false;
  if (ret == 0) {
    std::lock_guard<std::mutex> l(account.schema_mutex());
    const CatalogRow row{account.id(), TableKind::kAside, TableState::kActive, snap};
    CatalogRow left;
    if (catalog::get(s, name, &left) == 0) {
      ret = rewrite_row(s, name, row);  // an empty aside still busy: reused
    } else {
      TableAccess claimed = account.claim_table(s, name, row);
      if (claimed == TableAccess::kForeign || claimed == TableAccess::kFull) return false;
      ret = claimed == TableAccess::kReady ? 0 : wt::kRefused;
    }
    if (ret == 0) ret = s->create(s, ("table:" + name).c_str(), schema::kSnapshotConfig);
  }
  if (ret != 0) {
    if (ret != wt::kRefused) log_error(account, snap, "snap_stage", ret);
    return false;
  }
  table->ready.store(true);
  account.set_aside_owner(aside, connection);
  return true;
}

bool swap(CursorCache& cache, Account& account, const SnapsMetaEntry& record) {
  const std::string& snap = record.snap_name;
  if (!name_rules::can_stage(snap)) return false;
  WT_SESSION* s = cache.session();
  const std::string aside = name_rules::aside_name(snap);
  if (account.resolve(s, TableKind::kList, "", true) != TableAccess::kReady) return false;
  std::shared_ptr<SnapTable> aside_table = account.snap_table(aside);
  std::unique_lock<TableGate> aside_gate = lock_gate_exclusive(cache, aside_table->gate);
  std::shared_ptr<SnapTable> target = account.snap_table(snap);
  std::unique_lock<TableGate> target_gate = lock_gate_exclusive(cache, target->gate);
  const std::string aside_name = account.table_name(TableKind::kAside, snap);
  const std::string target_name = account.table_name(TableKind::kSnapshot, snap);
  int ret;
  {
    std::lock_guard<std::mutex> l(account.schema_mutex());
    ret = wt::run_transaction(s, [&]() -> int {
      wt::Cursor c;
      CursorCache::Lease list;
      int r = c.open(s, catalog::kUri);
      if (r == 0) r = list.open(cache, account.list_uri());
      if (r != 0) return r;
      CatalogRow row;
      c->set_key(c.get(), aside_name.c_str());
      if ((r = c->search(c.get())) != 0) return r == WT_NOTFOUND ? wt::kRefused : r;
      if ((r = catalog::read_row(c.get(), &row)) != 0) return r;
      if (row.account != account.id() || row.kind != TableKind::kAside ||
          row.state != TableState::kActive || row.snap_name != snap) {
        return wt::kRefused;
      }
      row.state = TableState::kMoving;
      catalog::write_row(c.get(), row);
      if ((r = c->update(c.get())) != 0) return r;
      c->set_key(c.get(), target_name.c_str());
      r = c->search(c.get());
      if (r == 0) {
        if ((r = catalog::read_row(c.get(), &row)) != 0) return r;
        if (row.account != account.id() || row.kind != TableKind::kSnapshot) return wt::kRefused;
        row.state = TableState::kDropping;
        catalog::write_row(c.get(), row);
        if ((r = c->update(c.get())) != 0) return r;
      } else if (r != WT_NOTFOUND) {
        return r;
      }
      // An empty hash (the list record's end-marker form, which cannot be
      // stored) leaves the snapshot without a list record.
      if (record.hash[0] == '\0') {
        list->set_key(list.get(), snap.c_str());
        r = list->remove(list.get());
        return r == WT_NOTFOUND ? 0 : r;
      }
      schema::set_list_row(list.get(), record);
      return list->insert(list.get());
    });
  }
  if (ret != 0) {
    if (ret != wt::kRefused) log_error(account, snap, "snap_swap", ret);
    return false;
  }
  fault_point::reach("swap-committed");
  account.forget_snapshot_table(aside_table.get());
  account.forget_snapshot_table(target.get());
  account.clear_aside_owner(aside);
  const std::string records = has_records(s, account) ? account.records_uri() : "";
  {
    std::lock_guard<std::mutex> l(account.schema_mutex());
    account.recount_tables();
  }
  ret = complete_swap(s, account.id(), snap, records);
  {
    std::lock_guard<std::mutex> l(account.schema_mutex());
    account.recount_tables();
  }
  if (ret != 0) {
    log_error(account, snap, "snap_swap (finished at the next start)", ret);
    return false;
  }
  return true;
}

void drop_abandoned_aside(CursorCache& cache, Account& account, const std::string& aside,
                          uint64_t connection) {
  std::shared_ptr<SnapTable> table = account.snap_table(aside);
  std::unique_lock<TableGate> gate = lock_gate_exclusive(cache, table->gate);
  if (!account.aside_owned_by(aside, connection)) return;
  server_log::info("account %s: dropping the aside %s its connection left", account.id().c_str(),
                   aside.c_str());
  drop_locked(cache, account, aside, table.get());
}

int finish_aside(WT_SESSION* s, const std::string& name, const CatalogRow& row,
                 const std::string& records_uri) {
  if (row.state == TableState::kMoving) {
    server_log::info("completing the interrupted replacement of %s_%s", row.account.c_str(),
                     row.snap_name.c_str());
    return complete_swap(s, row.account, row.snap_name, records_uri);
  }
  server_log::info("dropping %s, the aside of an unfinished backup", name.c_str());
  int ret = finish_drop(s, "table:" + name, records_uri);
  return ret != 0 ? ret : catalog::remove(s, name);
}

int finish_drop(WT_SESSION* s, const std::string& snapshot_uri, const std::string& records_uri) {
  int ret = clear_entries(s, snapshot_uri, records_uri);
  return ret != 0 ? ret : drop_table(s, snapshot_uri);
}

Next next(CursorCache& cache, Account& account, SnapTable& table, uint64_t generation,
          const std::string& snap, const std::string* children_of, const Position& pos,
          uint64_t hold, std::string* parent, SnapMetaEntry* out) {
  WT_SESSION* s = cache.session();
  std::shared_lock<TableGate> gate = lock_gate_shared(cache, table.gate);
  if (table.generation.load() != generation) return Next::kEnd;
  TableAccess access = account.resolve(s, TableKind::kSnapshot, snap, false, &table);
  if (access == TableAccess::kError) return Next::kError;
  if (access != TableAccess::kReady) return Next::kEnd;
  CursorCache::Lease c;
  bool at_pos = false;
  int ret =
      c.open_snapshot_held(cache, table, account.uri(TableKind::kSnapshot, snap), hold, &at_pos);
  if (ret == ENOENT) return Next::kEnd;
  if (ret == 0) {
    if (at_pos && pos.positioned) {
      ret = c->next(c.get());
    } else if (pos.positioned) {
      c->set_key(c.get(), pos.parent.c_str(), pos.path.c_str());
      ret = wt::seek_after(c.get());
    } else if (children_of != nullptr) {
      c->set_key(c.get(), children_of->c_str(), "");
      ret = wt::seek_at_or_after(c.get());
    } else {
      ret = c->next(c.get());
    }
  }
  if (ret == 0) ret = schema::get_entry(c.get(), parent, out);
  if (ret == 0) {
    if (children_of != nullptr && *parent != *children_of) return Next::kEnd;
    c.keep_position();
    return Next::kEntry;
  }
  if (ret == WT_NOTFOUND) return Next::kEnd;
  log_error(account, snap, "listing entries", ret);
  return Next::kError;
}

}  // namespace snapshot_store
