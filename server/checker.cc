/*
 * Checks a store in two stages: the storage engine verifies each table, then Checker compares what
 * the tables say about each other. Checker loads the catalog and the engine's table names, groups
 * the tables by account, and for each account reads the records before the snapshots, because
 * entries are matched against the records in memory. Broken contents become lines in
 * CheckReport::problems and the check goes on; a zud::Status error means that something could not
 * be read or opened, and ends it. An OK status therefore says nothing about the contents until
 * problems has been looked at.
 */
#include "checker.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "catalog.h"
#include "wire/name_rules.h"
#include "schema.h"
#include "store.h"
#include "wire/entry_path.h"
#include "wt_util.h"

using namespace zud;

namespace {

// Names and paths as one line of text: bytes that would break the line or
// hide in it are spelt \xNN.
std::string printable(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    // The backslash is escaped too, so a name that holds the four characters \x0a prints
    // differently from one that holds a newline byte. Bytes from 0x80 up pass unchanged, which
    // keeps UTF-8 names readable; this relies on c being unsigned, as a negative char would
    // compare below 0x20.
    if (c < 0x20 || c == 0x7f || c == '\\') {
      out += zud::StringPrintf("\\x%02x", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

zud::Status read_error(const char* what, const std::string& name, int ret) {
  return zud::Status::Errorf("reading %s %s: %s", what, printable(name).c_str(),
                             wt::describe(ret).c_str());
}

// Calls fn on every row of uri, positioned on it; stops at fn's first nonzero
// answer and returns it.  ENOENT when the table is missing.
template <typename Fn>
int for_each_row(WT_SESSION* s, const std::string& uri, Fn fn) {
  wt::Cursor c;
  int ret = c.open(s, uri);
  if (ret != 0) return ret;
  while ((ret = c->next(c.get())) == 0) {
    // Only the end of the walk is turned into 0 below. A WT_NOTFOUND that fn itself returns
    // reaches the caller unchanged, so fn must answer 0 for a missing row it has merely reported.
    if ((ret = fn(c.get())) != 0) return ret;
  }
  return ret == WT_NOTFOUND ? 0 : ret;
}

int list_tables(WT_SESSION* s, std::set<std::string>* names) {
  return for_each_row(s, "metadata:", [&](WT_CURSOR* c) {
    const char* key = nullptr;
    int ret = c->get_key(c, &key);
    // The metadata also has keys for files, indexes and column groups. Only "table:" keys are
    // kept, without those six characters, so that they compare equal to the names in the catalog.
    if (ret == 0 && strncmp(key, "table:", 6) == 0) names->insert(key + 6);
    return ret;
  });
}

struct NamedRow {
  std::string table;
  CatalogRow row;
};

// The tables of one account, as the catalog names them.
struct AccountTables {
  // Null when the catalog names no such table for the account or when the table does not exist;
  // the same holds for list.
  const NamedRow* records = nullptr;
  const NamedRow* list = nullptr;
  std::vector<const NamedRow*> snapshots;
};

// What the later passes need of a record. references and state come from the stored row; named_by
// starts at 0 and is raised by check_entry.
struct RecordInfo {
  int32_t references = 0;
  int32_t state = 0;
  size_t named_by = 0;  // entries whose full_id is this record's _id
};

// A copy of the fields the checks use, since the entries outlive the cursor that read them.
struct EntryInfo {
  std::string parent;  // as stored in the key
  std::string path;
  std::string full_id;
  // Mode bits including the file type, as S_ISREG and S_ISDIR expect them.
  uint32_t perms = 0;
};

// One object serves one run(). rows_ and tables_ are filled once by read_catalog and then only
// read, while records_, account_ and snapshot_ are working state that is replaced for each account
// or snapshot.
class Checker {
 public:
  Checker(WT_SESSION* s, CheckReport* report) : s_(s), report_(report) {}

  zud::Status run() {
    if (zud::Status st = read_catalog(); !st.ok()) return st;
    check_catalog();
    const std::map<std::string, AccountTables> accounts = group_by_account();
    for (const auto& [id, tables] : accounts) {
      if (zud::Status st = check_account(id, tables); !st.ok()) return st;
    }
    report_->accounts = accounts.size();
    return zud::Status::OK();
  }

 private:
  // The existing tables of every account the catalog names.  The pointers
  // point into rows_.
  std::map<std::string, AccountTables> group_by_account() const {
    std::map<std::string, AccountTables> accounts;
    for (const NamedRow& r : rows_) {
      // check_catalog has reported such a row already, and opening its table would fail and end
      // the whole check. An account with none of its tables present gets no group, so it is not
      // counted in report_->accounts either.
      if (!tables_.count(r.table)) continue;
      AccountTables& a = accounts[r.row.account];
      switch (r.row.kind) {
        case TableKind::kRecords:
          a.records = &r;
          break;
        case TableKind::kList:
          a.list = &r;
          break;
        case TableKind::kSnapshot:
        case TableKind::kAside:
          a.snapshots.push_back(&r);
          break;
      }
    }
    return accounts;
  }

  // The format string is argument 2 in the attribute because the implicit this is argument 1.
  void problem(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    va_list ap;
    va_start(ap, fmt);
    report_->problems.push_back(zud::StringVPrintf(fmt, ap));
    va_end(ap);
  }

  // ---- catalog ----

  zud::Status read_catalog() {
    int ret = catalog::for_each(s_, [&](const std::string& table, const CatalogRow& row) {
      rows_.push_back({table, row});
      return true;
    });
    // A store without a catalog table is not a read failure: rows_ stays empty, and check_catalog
    // then reports each table found as having no row.
    if (ret != 0 && ret != ENOENT) return read_error("the catalog", "", ret);
    ret = list_tables(s_, &tables_);
    if (ret != 0) return read_error("the engine's metadata", "", ret);
    return zud::Status::OK();
  }

  // Builds the name a row should be stored under: account "a" with snapshot "s1" gives "a_s1". A
  // kind byte outside the four known values matches no case and is spelt like a snapshot.
  static std::string spelt_name(const CatalogRow& row) {
    switch (row.kind) {
      case TableKind::kRecords:
        return row.account + "_" + schema::kRecordsSuffix;
      case TableKind::kList:
        return row.account + "_" + schema::kListSuffix;
      case TableKind::kAside:
        return row.account + "_" + name_rules::aside_name(row.snap_name);
      case TableKind::kSnapshot:
        break;
    }
    return row.account + "_" + row.snap_name;
  }

  // Compares both ways: first from each row to its table and its spelling, then from each table
  // back to the rows collected in named.
  void check_catalog() {
    std::set<std::string> named;
    for (const NamedRow& r : rows_) {
      named.insert(r.table);
      const std::string t = printable(r.table);
      if (!tables_.count(r.table)) problem("catalog row %s names no table", t.c_str());
      if (spelt_name(r.row) != r.table) {
        problem("catalog row %s: account %s, kind %c, snapshot %s spell another table name",
                t.c_str(), printable(r.row.account).c_str(), static_cast<char>(r.row.kind),
                printable(r.row.snap_name).c_str());
      }
    }
    // Cuts "table:" off the URI, leaving "catalog". The catalog has no row for itself, so it is
    // exempt from the test below.
    const std::string catalog_table = std::string(catalog::kUri).substr(6);
    for (const std::string& table : tables_) {
      if (table != catalog_table && !named.count(table)) {
        problem("table %s has no catalog row", printable(table).c_str());
      }
    }
  }

  // ---- one account ----

  zud::Status check_account(const std::string& id, const AccountTables& tables) {
    account_ = printable(id);
    // Emptied for each account, so an entry can only match a record of its own account. Without a
    // records table it stays empty, and each regular file is reported as naming no record.
    records_.clear();
    if (tables.records != nullptr) {
      if (zud::Status st = read_records(*tables.records); !st.ok()) return st;
      if (zud::Status st = check_path_index(*tables.records); !st.ok()) return st;
    }
    // Stays empty when the account has no list table; its snapshots that are not exempt are then
    // each reported as unlisted.
    std::set<std::string> listed;
    if (tables.list != nullptr) {
      if (zud::Status st = read_list(*tables.list, &listed); !st.ok()) return st;
    }
    for (const NamedRow* snap : tables.snapshots) {
      if (zud::Status st = check_snapshot(*snap, listed); !st.ok()) return st;
    }
    for (const auto& [rid, info] : records_) {
      // Valid only once all the account's snapshot tables, asides included, have been counted. A
      // record with 3 references that two entries name is reported. Both sides are widened to a
      // signed type, so a stored count of -1 stays -1 instead of turning into a huge unsigned
      // number.
      if (static_cast<int64_t>(info.references) != static_cast<int64_t>(info.named_by)) {
        problem("account %s: record %s has %d references, %zu entries name it", account_.c_str(),
                printable(rid).c_str(), info.references, info.named_by);
      }
    }
    return zud::Status::OK();
  }

  zud::Status read_records(const NamedRow& table) {
    int ret = for_each_row(s_, "table:" + table.table, [&](WT_CURSOR* c) {
      FullMetaEntry me;
      int r = schema::get_record(c, &me);
      if (r != 0) return r;
      const char* key = nullptr;
      if ((r = c->get_key(c, &key)) != 0) return r;
      if (strcmp(key, me._id) != 0) {
        problem("account %s: record %s is stored under the key %s", account_.c_str(),
                printable(me._id).c_str(), printable(key).c_str());
      }
      if (me.state != KI_STATE_NEW && me.state != KI_STATE_STORED && me.state != KI_STATE_DELETED) {
        problem("account %s: record %s has the unknown state %d", account_.c_str(),
                printable(key).c_str(), me.state);
      }
      // Filed under the stored key, not under me._id, so that lookups here find what a search by
      // key in the table would find, even where the two differ.
      records_[key] = RecordInfo{me.references, me.state, 0};
      report_->records++;
      return 0;
    });
    return ret == 0 ? zud::Status::OK() : read_error("the records", table.table, ret);
  }

  // Every index row names a record with the index row's own path, size and
  // time, and each record has exactly one index row.
  zud::Status check_path_index(const NamedRow& table) {
    std::unordered_set<std::string> indexed;
    // A second cursor for the lookups by id, as the cursor of for_each_row has to keep its place
    // in the index.
    wt::Cursor records;
    int ret = records.open(s_, "table:" + table.table);
    if (ret != 0) return read_error("the records", table.table, ret);
    ret = for_each_row(s_, schema::records_by_path_uri(table.table), [&](WT_CURSOR* c) {
      schema::PathRow row;
      int r = schema::get_path_row(c, &row);
      if (r != 0) return r;
      const std::string id = row.id;
      records->set_key(records.get(), id.c_str());
      FullMetaEntry me;
      r = records->search(records.get());
      if (r == WT_NOTFOUND) {
        problem("account %s: the path index lists record %s, which does not exist",
                account_.c_str(), printable(id).c_str());
        // Answering 0 moves on to the next index row; passing WT_NOTFOUND on would end the walk as
        // a read error.
        return 0;
      }
      if (r == 0) r = schema::get_record(records.get(), &me);
      if (r != 0) return r;
      if (me.path != row.path || me.size != row.size || me.mtime.tv_sec != row.sec ||
          me.mtime.tv_nsec != row.nsec) {
        problem("account %s: the path index lists record %s under '%s', which it does not hold",
                account_.c_str(), printable(id).c_str(), printable(row.path).c_str());
      }
      // insert yields false in second when the id was there before, which means two index rows
      // lead to one record.
      if (!indexed.insert(id).second) {
        problem("account %s: the path index lists record %s twice", account_.c_str(),
                printable(id).c_str());
      }
      return 0;
    });
    // The records table itself was opened above, so ENOENT here means that the index is missing.
    // That is one finding for the account, and its snapshots are still checked.
    if (ret == ENOENT) {
      problem("account %s: the records table %s has no path index", account_.c_str(),
              printable(table.table).c_str());
      return zud::Status::OK();
    }
    if (ret != 0) return read_error("the path index of", table.table, ret);
    // The opposite direction, possible only after the whole index has been read: records that no
    // index row led to.
    for (const auto& [rid, info] : records_) {
      if (!indexed.count(rid)) {
        problem("account %s: record %s is not found through the path index", account_.c_str(),
                printable(rid).c_str());
      }
    }
    return zud::Status::OK();
  }

  zud::Status read_list(const NamedRow& table, std::set<std::string>* listed) {
    int ret = for_each_row(s_, "table:" + table.table, [&](WT_CURSOR* c) {
      SnapsMetaEntry se;
      int r = schema::get_list_row(c, &se);
      if (r == 0) listed->insert(se.snap_name);
      return r;
    });
    return ret == 0 ? zud::Status::OK() : read_error("the snapshot list", table.table, ret);
  }

  // ---- one snapshot ----

  zud::Status check_snapshot(const NamedRow& table, const std::set<std::string>& listed) {
    // For an aside this is the name of the snapshot it replaces, so messages about either table
    // carry the same snapshot name.
    snapshot_ = printable(table.row.snap_name);
    // An aside (a backup's snapshot being built) is neither listed nor
    // complete; its references count like every entry's.
    const bool dropping =
        table.row.state == TableState::kDropping || table.row.kind == TableKind::kAside;
    if (!dropping && !listed.count(table.row.snap_name)) {
      problem("account %s, snapshot %s: table %s has no record in the snapshot list",
              account_.c_str(), snapshot_.c_str(), printable(table.table).c_str());
    }
    // Holds one snapshot's entries in memory at a time, because check_tree needs all the paths
    // together.
    std::vector<EntryInfo> entries;
    int ret = for_each_row(s_, "table:" + table.table, [&](WT_CURSOR* c) {
      std::string parent;
      SnapMetaEntry se;
      int r = schema::get_entry(c, &parent, &se);
      if (r == 0) entries.push_back({std::move(parent), se.path, se.full_id, se.perms});
      return r;
    });
    if (ret != 0) return read_error("the snapshot table", table.table, ret);
    report_->snapshots++;
    report_->entries += entries.size();
    // Runs for dropping tables and asides as well, since it does the counting for named_by; only
    // the tree check is skipped for them.
    for (const EntryInfo& e : entries) check_entry(e);
    if (!dropping) check_tree(entries);
    return zud::Status::OK();
  }

  void check_entry(const EntryInfo& e) {
    const std::string path = printable(e.path);
    const std::string lookup_parent = snap_entry_parent(e.path);
    if (e.parent != lookup_parent) {
      problem("account %s, snapshot %s: entry '%s' is kept under '%s', its lookup lists '%s'",
              account_.c_str(), snapshot_.c_str(), path.c_str(), printable(e.parent).c_str(),
              printable(lookup_parent).c_str());
    }
    auto record = records_.find(e.full_id);
    // Counted before the file type is looked at, so an entry of another type whose full_id names a
    // record adds to the total too.
    if (record != records_.end()) record->second.named_by++;
    if (!S_ISREG(e.perms)) return;
    if (record == records_.end()) {
      problem("account %s, snapshot %s: regular file '%s' names no record (%s)", account_.c_str(),
              snapshot_.c_str(), path.c_str(), printable(e.full_id).c_str());
    } else if (record->second.state != KI_STATE_STORED && record->second.state != KI_STATE_NEW) {
      // Reached for a deleted record and also for one whose state is unknown, which read_records
      // has reported on its own.
      problem("account %s, snapshot %s: regular file '%s' names record %s in state %d",
              account_.c_str(), snapshot_.c_str(), path.c_str(), printable(e.full_id).c_str(),
              record->second.state);
    }
  }

  void check_tree(const std::vector<EntryInfo>& entries) {
    std::unordered_map<std::string, uint32_t> mode_of;
    // Filled completely before the first lookup, so it does not matter whether a directory is read
    // before or after its children.
    for (const EntryInfo& e : entries) mode_of.emplace(e.path, e.perms);
    for (const EntryInfo& e : entries) {
      const std::string parent = snap_entry_parent(e.path);
      if (parent.empty()) continue;
      auto it = mode_of.find(parent);
      // Looking at the direct parent is enough, as each parent that exists is itself an entry
      // tested by this loop. When one directory is missing, its direct children are reported, but
      // deeper entries whose own parent is present are not.
      if (it != mode_of.end() && S_ISDIR(it->second)) continue;
      problem("account %s, snapshot %s: entry '%s' cannot be reached: '%s' is %s", account_.c_str(),
              snapshot_.c_str(), printable(e.path).c_str(), printable(parent).c_str(),
              it == mode_of.end() ? "not in the snapshot" : "not a directory");
    }
  }

  WT_SESSION* s_;
  CheckReport* report_;
  // Must not grow after group_by_account, whose result points into it.
  std::vector<NamedRow> rows_;
  std::set<std::string> tables_;
  // This and snapshot_ hold text that has been through printable, ready for messages and not for
  // lookups.
  std::string account_;
  std::string snapshot_;
  std::unordered_map<std::string, RecordInfo> records_;
};

// Used for both openings in check_data_dir, so verification and the later check run with the same
// settings. The checkpoint interval of 100000 seconds is nearly 28 hours.
EngineOptions checker_engine_options(const std::string& data_dir) {
  EngineOptions e;
  e.home = data_dir;
  e.session_max = 20;
  e.cache_size_mb = 64;
  e.checkpoint_secs = 100000;
  e.log_prealloc = false;
  e.log_sync_interval_ms = 0;
  return e;
}

zud::Status check_directory(const std::string& data_dir) {
  struct stat st;
  if (stat(data_dir.c_str(), &st) != 0) {
    return zud::Status::Errorf("cannot read %s: %s", data_dir.c_str(), strerror(errno));
  }
  if (!S_ISDIR(st.st_mode)) return zud::Status::Errorf("%s is not a directory", data_dir.c_str());
  // Compares with the effective user, so root is refused as well unless root owns the directory.
  if (st.st_uid != geteuid()) {
    return zud::Status::Errorf("run the check as the owner of %s (uid %u)", data_dir.c_str(),
                               static_cast<unsigned>(st.st_uid));
  }
  const std::string turtle = data_dir + "/WiredTiger";
  // The engine keeps a file of this name in its home directory; without it there is no store to
  // check. Only its existence is tested here.
  if (access(turtle.c_str(), F_OK) != 0) {
    return zud::Status::Errorf("%s holds no index store", data_dir.c_str());
  }
  return zud::Status::OK();
}

// Opens the engine alone (journal recovery, nothing read from the tables) and
// verifies every table.
zud::Status verify_store(const std::string& data_dir, CheckReport* report) {
  std::unique_ptr<Engine> engine;
  if (zud::Status st = Engine::Open(checker_engine_options(data_dir), &engine); !st.ok()) {
    return st;
  }
  // Declared after engine, so it is destroyed first; a session must not outlive its engine.
  Session session;
  if (zud::Status st = engine->open_session(&session); !st.ok()) return st;
  return verify_tables(session.get(), report);
}

}  // namespace

zud::Status check_index(WT_SESSION* s, CheckReport* report) { return Checker(s, report).run(); }

zud::Status verify_tables(WT_SESSION* s, CheckReport* report) {
  std::set<std::string> tables;
  // Writes out what recovery left changed in the cache, as the engine refuses to verify a table
  // with unwritten changes. The listing is collected in full before verifying starts, so no
  // metadata cursor is open meanwhile.
  int ret = s->checkpoint(s, nullptr);
  if (ret == 0) ret = list_tables(s, &tables);
  if (ret != 0) return read_error("the engine's metadata", "", ret);
  for (const std::string& table : tables) {
    ret = s->verify(s, ("table:" + table).c_str(), nullptr);
    // A failing table is noted and the loop goes on, so one run names all the tables that fail.
    if (ret != 0) {
      report->problems.push_back(
          zud::StringPrintf("table %s fails the storage engine's verification: %s",
                            printable(table).c_str(), wt::describe(ret).c_str()));
    }
  }
  return zud::Status::OK();
}

zud::Status check_data_dir(const std::string& data_dir, CheckReport* report) {
  if (zud::Status st = check_directory(data_dir); !st.ok()) return st;
  if (zud::Status st = verify_store(data_dir, report); !st.ok()) return st;
  // Start-up opens tables, and a damaged page stops the engine: a damaged
  // store is reported as such and read no further.
  if (!report->problems.empty()) return zud::Status::OK();
  // The engine that verify_store opened was destroyed when it returned, which leaves the directory
  // free to be opened a second time here.
  std::unique_ptr<Store> store;
  if (zud::Status st = Store::Open(checker_engine_options(data_dir), &store); !st.ok()) return st;
  Session session;
  if (zud::Status st = store->engine().open_session(&session); !st.ok()) return st;
  return check_index(session.get(), report);
}
