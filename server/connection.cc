/*
 * Serves one client connection: reads requests from the descriptor, passes them to the stores for
 * the account that set_id chose, and answers in request order. Replies collect in replies_ and are
 * written by settle(), which the input stream calls before a read that may block. Consecutive
 * inserts of one kind are held back and applied as a group, so a pending group has to be committed
 * before any other request adds its reply. Handlers return false only when the request could not
 * be read whole, which closes the connection; a refused or failed operation is an ordinary
 * negative reply.
 */
#include "connection.h"

#include <unistd.h>

#include <functional>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "list_store.h"
#include "wire/name_rules.h"
#include "records_store.h"
#include "resource_limits.h"
#include "server_log.h"
#include "snapshot_store.h"
#include "wire/records.h"
#include "wire/request_ids.h"
#include "wt_util.h"

using namespace zud;

namespace {

// The request stream.  Before a read that may have to wait for the client,
// `settle` runs (the connection applies what it holds and writes its
// replies); when it fails the stream reads as ended.
class SettlingSource final : public zud::ByteSource {
 public:
  SettlingSource(int fd, std::function<bool()> settle) : in_(fd), settle_(std::move(settle)) {}
  ssize_t read_exact(void* buf, size_t n) override {
    // With 40 bytes buffered, a read of 4 goes straight on, while a read of 64 settles first. This
    // keeps a client that waits for its replies before sending more from waiting forever. The 0
    // returned on failure looks like the end of the stream to the reader.
    if (in_.buffered() < n && !settle_()) return 0;
    return in_.read_exact(buf, n);
  }

 private:
  zud::BufferedFdSource in_;
  std::function<bool()> settle_;
};

}  // namespace

// The connection owns fd from here on and closes it in the destructor.
Connection::Connection(Store& store, int fd, uint64_t id) : store_(store), fd_(fd), id_(id) {
  group_entries_.reserve(kGroupMax);
}

Connection::~Connection() {
  // The cached cursors belong to the session, so the cache goes before it.
  cache_.reset();
  session_.reset();
  ::close(fd_);
}

void Connection::run() {
  zud::Status st = store_.engine().open_session(&session_);
  if (!st.ok()) {
    server_log::error("connection %llu: %s", static_cast<unsigned long long>(id_),
                      st.message().c_str());
    return;
  }
  cache_ = std::make_unique<CursorCache>(session_.get());
  server_log::debug("connection %llu: opened", static_cast<unsigned long long>(id_));
  SettlingSource source(fd_, [this] { return settle(); });
  wire::RequestReader in(source);
  for (;;) {
    int32_t fn = 0;
    wire::Read r = in.fn_id(&fn);
    // A failed settle() makes the source report an end of stream, so both conditions leave quietly
    // here: the failed reply was logged when it happened, and a client that closes between
    // requests is normal.
    if (reply_failed_ || r == wire::Read::kClosed) break;
    if (reading_failed(r, in, fn)) break;
    if (serve_one(in, fn, &replies_) == Outcome::kClose || reply_failed_) break;
    // A client that sends much more than it reads meanwhile gets its replies
    // as they pile up, and waits for us as before.
    if (replies_.size() >= kRepliesMax && !settle()) break;
  }
  // What was read whole is applied and answered, as far as the client still
  // reads.
  settle();
  // Comes after the last settle(), which may still have applied entries to an aside, and while
  // cache_ is still open.
  drop_abandoned_asides();
  server_log::debug("connection %llu: closed", static_cast<unsigned long long>(id_));
}

// Returns false when the client can no longer be answered; the failure is remembered in
// reply_failed_, so later calls return at once and apply nothing more.
bool Connection::settle() {
  if (reply_failed_) return false;
  // Must come before the test for empty replies, because applying the group is what adds its
  // replies.
  commit_group();
  // The client may make us wait from here on: no drop may wait for us.
  cache_->close_snapshot_cursors();
  if (replies_.empty()) return true;
  // A short write counts as a failure: the client could not tell where the next reply starts.
  const bool delivered = zud::write_full(fd_, replies_.data(), replies_.size()) ==
                         static_cast<ssize_t>(replies_.size());
  replies_.clear();
  if (!delivered) {
    server_log::warn("connection %llu: reply not delivered; closing",
                     static_cast<unsigned long long>(id_));
    reply_failed_ = true;
  }
  return delivered;
}

// group_ is reset only after the work, since commit_entries still reads it to decide whether
// references are counted.
void Connection::commit_group() {
  switch (group_) {
    case Group::kNone:
      return;
    case Group::kUpdateFile:
    case Group::kSnapInsert:
      commit_entries();
      break;
    case Group::kRecordInsert:
      commit_records();
      break;
  }
  group_ = Group::kNone;
}

// Adds one reply byte per queued entry, in the order the requests came. account_ is not null here:
// queue_entry queues only after a valid name, which requires an account, and serve_one commits the
// group before set_id can change it.
void Connection::commit_entries() {
  const bool count_reference = group_ == Group::kUpdateFile;
  if (group_entries_.size() == 1) {
    wire::put_byte(&replies_, snapshot_store::put_entry(*cache_, *account_, group_snap_,
                                                        group_entries_.front(), count_reference));
  } else {
    std::vector<const SnapMetaEntry*> entries;
    entries.reserve(group_entries_.size());
    // The pointers lead into group_entries_, which must not change until put_entries has returned.
    for (const SnapMetaEntry& e : group_entries_) entries.push_back(&e);
    std::vector<bool> done;
    snapshot_store::put_entries(*cache_, *account_, group_snap_, entries, count_reference, &done);
    // done has to hold one flag for each entry, as the client counts on one byte per request.
    for (bool d : done) wire::put_byte(&replies_, d);
  }
  group_entries_.clear();
}

// Works like commit_entries, but on records, which belong to no snapshot; the group is tied to the
// account alone.
void Connection::commit_records() {
  if (group_records_.size() == 1) {
    wire::put_byte(&replies_, records_store::insert(*cache_, *account_, *group_records_.front()));
  } else {
    std::vector<const FullMetaEntry*> records;
    records.reserve(group_records_.size());
    for (const auto& r : group_records_) records.push_back(r.get());
    std::vector<bool> done;
    records_store::insert_all(*cache_, *account_, records, &done);
    for (bool d : done) wire::put_byte(&replies_, d);
  }
  group_records_.clear();
}

// update_file (count_reference), snap_meta_insert and insert_file.  A valid
// request joins the group of its kind and snapshot (another group is applied
// first); an invalid one is answered at once, after the group.
bool Connection::queue_entry(wire::RequestReader& in, bool count_reference) {
  std::string snap;
  bool valid = false;
  if (!read_snapshot_name(in, &snap, &valid)) return false;
  SnapMetaEntry request;
  bool end_marker_block = false;
  // The entry is read even when the name was invalid, so that the stream stands at the next
  // request.
  if (!got(in.snap_entry(&request, &end_marker_block))) return false;
  const Group kind = count_reference ? Group::kUpdateFile : Group::kSnapInsert;
  const bool joins = valid && !end_marker_block && room_to_write();
  // Keeps replies in order and groups uniform. With update_file requests for s1, s1 and s2, the
  // third commits the first two and starts a new group; a refused request commits them too, so
  // that its own reply byte follows theirs.
  if (!joins || group_ != kind || snap != group_snap_) commit_group();
  if (!joins) {
    wire::put_byte(&replies_, false);
    return true;
  }
  group_ = kind;
  // group_snap_ keeps its old name after a commit, which is harmless because group_ is then kNone.
  // A run of groups for one snapshot thus needs no further change of the name.
  if (snap != group_snap_) group_snap_.swap(snap);
  group_entries_.push_back(std::move(request));
  // Committing at the limit bounds both the memory held and the entries handed over in one call.
  // The replies still wait for settle().
  if (group_entries_.size() >= kGroupMax) commit_group();
  return true;
}

// full_meta_insert, grouped the same way.
bool Connection::queue_record(wire::RequestReader& in) {
  wire::RequestRecord<FullMetaEntry> record;
  if (!got(in.full_record(&record))) return false;
  const bool joins = account_ != nullptr && !record.end_marker_block && room_to_write();
  if (!joins || group_ != Group::kRecordInsert) commit_group();
  if (!joins) {
    wire::put_byte(&replies_, false);
    return true;
  }
  group_ = Group::kRecordInsert;
  // The record's ownership passes to the group, which keeps it alive until commit_records clears
  // the list.
  group_records_.push_back(std::move(record.record));
  if (group_records_.size() >= kGroupMax) commit_group();
  return true;
}

// Remembers the result, because the handlers return only a bool and serve_one later needs to know
// whether the read was refused or broken.
bool Connection::got(wire::Read r) {
  last_read_ = r;
  return r == wire::Read::kOk;
}

bool Connection::reading_failed(wire::Read r, const wire::RequestReader& in, int32_t fn) {
  if (r == wire::Read::kOk) return false;
  // A stream that closes in the middle of a request also ends up here as broken; run() handles a
  // close between requests before calling this.
  const char* why = r == wire::Read::kRefused ? "refused" : "broken";
  server_log::warn("connection %llu: request %d %s (%s); closing",
                   static_cast<unsigned long long>(id_), static_cast<int>(fn), why,
                   in.what().c_str());
  return true;
}

Connection::Outcome Connection::serve_one(wire::RequestReader& in, int32_t fn, std::string* reply) {
  last_read_ = wire::Read::kOk;
  // Replies go out in request order: a pending group is answered first.
  const bool groupable = fn == KI_FN_UPDATE_FILE || fn == KI_FN_SNAP_META_INSERT ||
                         fn == KI_FN_INSERT_FILE || fn == KI_FN_FULL_META_INSERT;
  // This also protects the group's state: set_id cannot replace account_, and a drop or swap
  // cannot touch the snapshot, while entries for it are still pending.
  if (!groupable) commit_group();
  // A listing's cursor stays positioned only across a run of get-next
  // requests; anything else may change what the next step would find.
  if (fn != KI_FN_SNAP_META_GET_NEXT) cache_->drop_holds();
  bool read_whole;
  switch (fn) {
    case KI_FN_SET_ID:
      read_whole = set_id(in, reply);
      break;
    case KI_FN_LIST_FULL_META:
      read_whole = open_records(in, ResultKind::kAllRecords, reply);
      break;
    case KI_FN_FULL_META_GET_DELETED:
      read_whole = open_records(in, ResultKind::kUnreferencedRecords, reply);
      break;
    case KI_FN_LIST_SNAP_META:
      read_whole = open_snapshot(in, ResultKind::kSnapshotEntries, reply);
      break;
    case KI_FN_SNAP_GET_CHILDREN:
      read_whole = open_snapshot(in, ResultKind::kChildren, reply);
      break;
    case KI_FN_LIST_SNAPS_META:
      read_whole = open_list(in, reply);
      break;
    case KI_FN_SNAP_META_GET_NEXT:
    case KI_FN_FULL_META_GET_NEXT:
    case KI_FN_SNAPS_META_GET_NEXT:
      read_whole = get_next(in, fn, reply);
      break;
    case KI_FN_SNAP_META_RESET:
      read_whole = reset(in, reply);
      break;
    case KI_FN_CURSOR_CLOSE:
      read_whole = close_cursor(in, reply);
      break;
    case KI_FN_SNAP_DROP:
      read_whole = snap_drop(in, reply);
      break;
    case KI_FN_SNAP_META_INSERT:
    case KI_FN_INSERT_FILE:
      read_whole = queue_entry(in, false);
      break;
    case KI_FN_UPDATE_FILE:
      read_whole = queue_entry(in, true);
      break;
    case KI_FN_FULL_META_FIND_BY_PATH:
      read_whole = find_by_path(in, reply);
      break;
    case KI_FN_FULL_META_INSERT:
      read_whole = queue_record(in);
      break;
    case KI_FN_FULL_META_INC:
    case KI_FN_FULL_META_REMOVE:
    case KI_FN_FULL_META_CHANGE_STATE:
      read_whole = full_by_id(in, fn, reply);
      break;
    case KI_FN_SNAPS_META_INSERT:
      read_whole = list_insert(in, reply);
      break;
    case KI_FN_SNAPS_META_REMOVE:
      read_whole = list_remove(in, reply);
      break;
    case KI_FN_SNAPS_META_FIND:
      read_whole = list_find(in, reply);
      break;
    case KI_FN_SNAP_STAGE:
      read_whole = snap_stage(in, reply);
      break;
    case KI_FN_SNAP_SWAP:
      read_whole = snap_swap(in, reply);
      break;
    case KI_FN_LIST_TABLES:
      read_whole = list_tables(in, reply);
      break;
    default:
      // Without knowing the function there is no telling how long its arguments are, so the next
      // request cannot be found. Replies already collected are still written by the last settle()
      // in run().
      server_log::warn("connection %llu: unknown function id %d; closing",
                       static_cast<unsigned long long>(id_), static_cast<int>(fn));
      return Outcome::kClose;
  }
  if (read_whole) return Outcome::kReply;
  // A stream that ended because replies could not be delivered was reported.
  if (!reply_failed_) {
    // The final read may have been kOk even though the handler gave up; that is logged as broken,
    // since reading_failed would take kOk for success and log nothing.
    reading_failed(last_read_ == wire::Read::kOk ? wire::Read::kBroken : last_read_, in, fn);
  }
  return Outcome::kClose;
}

bool Connection::set_id(wire::RequestReader& in, std::string* reply) {
  std::string raw;
  if (!got(in.string(&raw))) return false;
  if (name_rules::valid_account_id(raw)) {
    account_ = store_.account(raw);
    server_log::debug("connection %llu: account %s", static_cast<unsigned long long>(id_),
                      raw.c_str());
  } else {
    // A refused id also drops the account chosen before, so requests that need an account are
    // refused until a valid id arrives. Open cursors are unaffected, as each ResultSet holds its
    // own account.
    account_.reset();
    server_log::warn("connection %llu: account id refused", static_cast<unsigned long long>(id_));
  }
  wire::put_byte(reply, account_ != nullptr);
  return true;
}

// The return value says only whether the name was read; whether it may be used is in valid. With
// valid true, account_ is not null, and callers rely on that when they dereference it.
bool Connection::read_snapshot_name(wire::RequestReader& in, std::string* name, bool* valid,
                                    bool allow_aside) {
  if (!got(in.string(name))) return false;
  *valid = account_ != nullptr &&
           (name_rules::valid_snapshot_name(*name) ||
            (allow_aside && name_rules::is_aside_name(*name)));
  return true;
}

bool Connection::room_to_write() const { return resource_limits::room_to_write(); }

// Answers 0 when the registry has no room, so 0 is the failure value that goes to the client as
// the handle.
uint64_t Connection::open_set(ResultSet set) {
  uint64_t handle = cursors_.add(std::move(set));
  if (handle == 0) {
    server_log::warn("connection %llu: too many open cursors",
                     static_cast<unsigned long long>(id_));
  }
  return handle;
}

// Reads no arguments from the stream. The set only records what to list; rows are fetched one at a
// time by get_next.
bool Connection::open_records(wire::RequestReader&, ResultKind kind, std::string* reply) {
  uint64_t handle = 0;
  if (account_ != nullptr) {
    ResultSet set;
    set.kind = kind;
    set.account = account_;
    handle = open_set(std::move(set));
  }
  wire::put_cursor(reply, handle);
  return true;
}

bool Connection::open_snapshot(wire::RequestReader& in, ResultKind kind, std::string* reply) {
  std::string snap, directory;
  bool valid = false;
  if (!read_snapshot_name(in, &snap, &valid)) return false;
  // Only the children request carries a directory, so reading one for the other kind would swallow
  // the start of the next request.
  if (kind == ResultKind::kChildren) {
    if (!got(in.string(&directory))) return false;
  }
  uint64_t handle = 0;
  if (valid) {
    ResultSet set;
    set.kind = kind;
    set.account = account_;
    set.snap_name = snap;
    set.directory = std::string(wire::text_of(directory));
    set.table = account_->snap_table(snap);
    bool listable = true;
    {
      // The generation and the aside's existence are read under one shared hold of the table's
      // gate. The gate is released before the set is opened, so an idle listing does not hold it.
      std::shared_lock<TableGate> gate = lock_gate_shared(*cache_, set.table->gate);
      set.generation = set.table->generation.load();
      // An aside is listed only while it exists: otherwise its name is refused.
      listable = !name_rules::is_aside_name(snap) ||
                 account_->resolve(cache_->session(), TableKind::kSnapshot, snap, false,
                                   set.table.get()) == TableAccess::kReady;
    }
    if (listable) {
      // Reached for an ordinary snapshot name without testing that its table exists, because only
      // asides are resolved above. A refused aside keeps handle 0, not the no-room marker.
      handle = open_set(std::move(set));
      // A children listing answered 0 reads as an empty directory (a restore
      // would remove what is local there, an export would leave it out): one
      // the cursor limit kept from opening answers the failure marker.
      if (handle == 0 && kind == ResultKind::kChildren) handle = CursorRegistry::kNoRoom;
    }
  }
  wire::put_cursor(reply, handle);
  return true;
}

bool Connection::open_list(wire::RequestReader&, std::string* reply) {
  uint64_t handle = 0;
  if (account_ != nullptr) {
    ResultSet set;
    set.kind = ResultKind::kSnapshotList;
    set.account = account_;
    handle = open_set(std::move(set));
  }
  wire::put_cursor(reply, handle);
  return true;
}

bool Connection::get_next(wire::RequestReader& in, int32_t fn, std::string* reply) {
  uint64_t handle = 0;
  if (!got(in.cursor(&handle))) return false;
  ResultSet* set = cursors_.find(handle);
  // The cursor must be of the family that the request is for. A records cursor passed to the
  // snapshot request is treated like an unknown handle and gets the snapshot end marker, so the
  // reply still has the layout the client expects.
  bool matches =
      set != nullptr && (fn == KI_FN_SNAP_META_GET_NEXT   ? set->is_snapshot_kind()
                         : fn == KI_FN_FULL_META_GET_NEXT ? set->is_records_kind()
                                                          : set->kind == ResultKind::kSnapshotList);
  if (matches) {
    fetch_next(*cache_, *set, reply);
  } else if (fn == KI_FN_SNAP_META_GET_NEXT) {
    wire::put_snap_end(reply);
  } else if (fn == KI_FN_FULL_META_GET_NEXT) {
    wire::put_full_end(reply);
  } else {
    wire::put_snaps_end(reply);
    // Replies for the snapshot list end with a byte that says whether a row was found; the other
    // two kinds have none.
    wire::put_byte(reply, false);
  }
  return true;
}

bool Connection::reset(wire::RequestReader& in, std::string* reply) {
  uint64_t handle = 0;
  if (!got(in.cursor(&handle))) return false;
  ResultSet* set = cursors_.find(handle);
  // Rewinding keeps the handle, so the client can go on using it from the start of the listing.
  if (set != nullptr) set->rewind();
  wire::put_byte(reply, set != nullptr);
  return true;
}

bool Connection::close_cursor(wire::RequestReader& in, std::string* reply) {
  uint64_t handle = 0;
  if (!got(in.cursor(&handle))) return false;
  wire::put_byte(reply, cursors_.remove(handle));
  return true;
}

bool Connection::snap_drop(wire::RequestReader& in, std::string* reply) {
  std::string snap;
  bool valid = false;
  if (!read_snapshot_name(in, &snap, &valid)) return false;
  // Not subject to room_to_write(), since a drop must remain possible when space is short.
  wire::put_byte(reply, valid && snapshot_store::drop(*cache_, *account_, snap));
  return true;
}

bool Connection::find_by_path(wire::RequestReader& in, std::string* reply) {
  // Both kept from one lookup to the next, so that their texts keep their
  // room: a scan's lookups come by the thousand.
  std::string& path = lookup_path_;
  FullMetaEntry& me = lookup_record_;
  int64_t size = 0;
  struct timespec mtime = {0, 0};
  if (!got(in.string(&path)) || !got(in.i64(&size)) || !got(in.time(&mtime))) return false;
  // Cuts the string in place to the length of its text, as the request may carry bytes after it.
  // Assigning a new string here would give up the buffer that is being reused.
  path.resize(wire::text_of(path).size());
  bool found = account_ != nullptr &&
               records_store::find_by_path(*cache_, *account_, path, size, mtime, &me);
  // A record that cannot be encoded is answered like one not found, so the client gets exactly one
  // complete reply.
  if (!found || !wire::put_full_record(reply, me)) wire::put_full_end(reply);
  return true;
}

bool Connection::full_by_id(wire::RequestReader& in, int32_t fn, std::string* reply) {
  std::string raw_id;
  int32_t value = 0;
  if (!got(in.string(&raw_id))) return false;
  // A remove request has no value field; the other two carry a number, which is the change to the
  // count for inc and the new state for change_state.
  if (fn != KI_FN_FULL_META_REMOVE && !got(in.i32(&value))) return false;
  const std::string id(wire::text_of(raw_id));
  bool done = false;
  // Raising a count makes a content stay: refused below the floor, like
  // every write that keeps or adds data; lowering one is not.
  const bool refused = fn == KI_FN_FULL_META_INC && value > 0 && !room_to_write();
  if (account_ != nullptr && !refused) {
    CursorCache& s = *cache_;
    if (fn == KI_FN_FULL_META_INC) {
      done = records_store::inc(s, *account_, id, value);
    } else if (fn == KI_FN_FULL_META_REMOVE) {
      done = records_store::remove(s, *account_, id);
    } else {
      done = records_store::change_state(s, *account_, id, value);
    }
  }
  wire::put_byte(reply, done);
  return true;
}

bool Connection::list_insert(wire::RequestReader& in, std::string* reply) {
  wire::RequestRecord<SnapsMetaEntry> record;
  if (!got(in.snaps_record(&record))) return false;
  // The tests run from left to right, so the store is reached only with an account, a valid name
  // and room to write.
  bool done = account_ != nullptr && name_rules::valid_snapshot_name(record.record->snap_name) &&
              room_to_write() && list_store::insert(*cache_, *account_, *record.record);
  wire::put_byte(reply, done);
  return true;
}

bool Connection::list_remove(wire::RequestReader& in, std::string* reply) {
  std::string snap;
  bool valid = false;
  if (!read_snapshot_name(in, &snap, &valid, false)) return false;
  wire::put_byte(reply, valid && list_store::remove(*cache_, *account_, snap));
  return true;
}

bool Connection::list_find(wire::RequestReader& in, std::string* reply) {
  std::string snap;
  bool valid = false;
  if (!read_snapshot_name(in, &snap, &valid, false)) return false;
  SnapsMetaEntry se;
  bool found =
      valid && list_store::find(*cache_, *account_, snap, &se) && wire::put_snaps_record(reply, se);
  // The reply is a record or the end marker, followed by the found byte. A record that fails to
  // encode also takes the end marker and a 0 byte.
  if (!found) wire::put_snaps_end(reply);
  wire::put_byte(reply, found);
  return true;
}

bool Connection::snap_stage(wire::RequestReader& in, std::string* reply) {
  std::string snap;
  bool valid = false;
  if (!read_snapshot_name(in, &snap, &valid, false)) return false;
  // id_ goes along so that the same value can be given to drop_abandoned_aside when this
  // connection ends.
  const bool done = valid && room_to_write() && snapshot_store::stage(*cache_, *account_, snap, id_);
  if (done) {
    const std::string aside = name_rules::aside_name(snap);
    bool known = false;
    // Staging the same snapshot again must not add a second entry. The name alone is not enough to
    // compare, because the client may have changed accounts in between and two accounts can use
    // the same snapshot name.
    for (const auto& [account, name] : staged_) known |= account == account_ && name == aside;
    if (!known) staged_.emplace_back(account_, aside);
  }
  wire::put_byte(reply, done);
  return true;
}

// The entry in staged_ stays after a successful swap, so drop_abandoned_aside is later called for
// swapped names too and must cope with them.
bool Connection::snap_swap(wire::RequestReader& in, std::string* reply) {
  wire::RequestRecord<SnapsMetaEntry> record;
  if (!got(in.snaps_record(&record))) return false;
  const bool done = account_ != nullptr &&
                    name_rules::valid_snapshot_name(record.record->snap_name) &&
                    snapshot_store::swap(*cache_, *account_, *record.record);
  wire::put_byte(reply, done);
  return true;
}

void Connection::drop_abandoned_asides() {
  // Each entry holds its own reference to the account, so asides staged before a change of account
  // are handled under the right one.
  for (const auto& [account, aside] : staged_) {
    snapshot_store::drop_abandoned_aside(*cache_, *account, aside, id_);
  }
  staged_.clear();
}

// The active snapshot tables and snapshot lists of every account, in table
// name order after `after`, at most kTablesPerReply: u32 count, then per
// table its name, account and snapshot name (strings) and its kind (byte).
// A count of all ones: the catalog could not be read.
bool Connection::list_tables(wire::RequestReader& in, std::string* reply) {
  constexpr uint32_t kTablesPerReply = 256;
  std::string raw_after;
  if (!got(in.string(&raw_after))) return false;
  const std::string after(wire::text_of(raw_after));
  std::string rows;
  uint32_t count = 0;
  int ret = catalog::for_each_after(cache_->session(), after, [&](const std::string& table,
                                                                  const CatalogRow& row) {
    // Skipped rows answer true, so the walk goes on and they do not use up the 256 places.
    if (row.state != TableState::kActive) return true;
    if (row.kind != TableKind::kSnapshot && row.kind != TableKind::kList) return true;
    encode_string(&rows, table);
    encode_string(&rows, row.account);
    encode_string(&rows, row.snap_name);
    rows.push_back(static_cast<char>(row.kind));
    // The 256th row stops the walk. The client asks again with the last name it received as after;
    // with 600 matching tables it gets 256, 256 and 88. A count below 256 means the end was
    // reached, while a full reply may or may not be the last.
    return ++count < kTablesPerReply;
  });
  if (ret != 0) {
    server_log::error("connection %llu: listing the catalog: %s",
                      static_cast<unsigned long long>(id_), wt::describe(ret).c_str());
    // Rows gathered before the error are thrown away, so the failure marker is never followed by a
    // partial list.
    count = ~uint32_t{0};
    rows.clear();
  }
  // The count is written ahead of the rows although it is known only after the walk, which is why
  // they were collected in a separate string. Its bytes are in the host's order.
  reply->append(reinterpret_cast<const char*>(&count), sizeof(count));
  reply->append(rows);
  return true;
}
