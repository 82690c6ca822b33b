// IndexClient operations and the cursor iterators.
#include "client/index_client.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace zud {

const char kIndexConnectionFailed[] = "The connection to the ZudUrivi index server failed";

int exchange_timeout_seconds() {
  const char* env = std::getenv("ZUDURIVI_INDEX_TIMEOUT");
  if (env != nullptr && *env != '\0') {
    char* end = nullptr;
    long v = std::strtol(env, &end, 10);
    if (*end == '\0' && v > 0 && v <= 24 * 3600) return static_cast<int>(v);
  }
  return 120;
}

void set_exchange_timeout(int fd, int seconds) {
  struct timeval tv;
  tv.tv_sec = seconds;
  tv.tv_usec = 0;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

namespace {

struct timespec now() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t;
}

double seconds_since(const struct timespec& start) {
  const struct timespec t = now();
  return static_cast<double>(t.tv_sec - start.tv_sec) +
         static_cast<double>(t.tv_nsec - start.tv_nsec) / 1e9;
}

template <typename Iterator>
void bind(IndexClient* client, Iterator* iter) {
  iter->client = client;
  iter->generation = client->generation;
}

// Runs one request function: refused when the connection is not usable,
// else made, timed and its outcome recorded.  The request's own result
// (a byte, or 0 with its records in the out-parameters) when it succeeded.
template <typename Call>
Result<intptr_t> exchange(IndexClient* client, Call call) {
  if (Status s = client->before_exchange(); !s.ok()) return s;
  const struct timespec started = now();
  const intptr_t r = call(client->fd);
  if (Status s = client->after_exchange(r, started); !s.ok()) return s;
  return r;
}

template <typename Iterator, typename Call>
Result<std::unique_ptr<Iterator>> open(IndexClient* client, Call call) {
  std::unique_ptr<Iterator> iter;
  Result<intptr_t> r = exchange(client, [&](int fd) { return call(fd, &iter); });
  if (!r.ok()) return r.status();
  if (iter) bind(client, iter.get());
  return iter;
}

template <typename Record, typename Call>
Result<std::unique_ptr<Record>> fetch(IndexClient* client, Call call) {
  std::unique_ptr<Record> record;
  Result<intptr_t> r = exchange(client, [&](int fd) { return call(fd, &record); });
  if (!r.ok()) return r.status();
  return record;
}

template <typename Call>
Result<uint8_t> byte(IndexClient* client, Call call) {
  Result<intptr_t> r = exchange(client, call);
  if (!r.ok()) return r.status();
  return static_cast<uint8_t>(r.value());
}

// A step of an iterator: refused for one whose connection is gone.
Status step_allowed(const IteratorBase& iter) {
  if (!iter.failure.ok()) return iter.failure;
  if (iter.client != nullptr && iter.client->generation != iter.generation) return Status::Error(kIndexConnectionFailed);
  return Status::OK();
}

// Hands out the held record and always asks for the next one, even when
// nothing was held (the request is sent all the same).  A failed step ends
// the set and is kept in the iterator's status.
template <typename Iterator, typename Fetch>
auto take_and_fetch(Iterator* iter, Fetch fetch_next) {
  auto taken = std::move(iter->current);
  iter->current.reset();
  if (iter->client == nullptr) return taken;
  Status allowed = step_allowed(*iter);
  if (!allowed.ok()) {
    iter->failure = allowed;
    return taken;
  }
  auto next = fetch_next(iter->client, iter);
  if (next.ok()) {
    iter->current = next.take();
  } else {
    iter->failure = next.status();
  }
  return taken;
}

// The next entry of a snapshot-entry iterator: from what was read ahead, or
// from the server, reading ahead when the iterator asks for it.
Result<std::unique_ptr<SnapMetaEntry>> fetch_snap_entry(IndexClient* c, SnapMetaIterator* it) {
  if (!it->ahead.empty()) {
    std::unique_ptr<SnapMetaEntry> next = std::move(it->ahead.front());
    it->ahead.pop_front();
    return next;
  }
  if (it->end_ahead) {
    it->end_ahead = false;
    return std::unique_ptr<SnapMetaEntry>();
  }
  if (!it->failure_ahead.ok()) return it->failure_ahead;
  if (it->prefetch <= 1) return c->try_snap_meta_get_next(it);
  const size_t batch = std::min(it->prefetch, it->next_batch);
  it->next_batch = batch * 2;
  std::vector<std::unique_ptr<SnapMetaEntry>> got;
  Status s = c->try_snap_meta_get_next_batch(it, batch, &got);
  // Entries read before a failure are handed out; the failure ends the set
  // after them.
  if (!s.ok() && got.empty()) return s;
  if (!s.ok()) it->failure_ahead = s;
  if (got.empty()) return std::unique_ptr<SnapMetaEntry>();
  it->end_ahead = s.ok() && got.size() < batch;
  for (size_t i = 1; i < got.size(); ++i) it->ahead.push_back(std::move(got[i]));
  return std::move(got[0]);
}

// Passes over the listed directory's own entry when the iterator excludes it.
Result<std::unique_ptr<SnapMetaEntry>> fetch_listed_entry(IndexClient* c, SnapMetaIterator* it) {
  while (true) {
    Result<std::unique_ptr<SnapMetaEntry>> next = fetch_snap_entry(c, it);
    if (!next.ok() || !next.value() || !it->is_listed_dir(*next.value())) return next;
  }
}

template <typename Iterator>
void close_cursor(const Iterator& iter) {
  if (iter.client != nullptr && iter.bound_here()) {
    iter.client->proto->cursor_close(iter.client->fd, iter.cursor);
  }
}

ReplyByte truth(const Result<uint8_t>& r) { return r.ok() ? r.value() : 0; }

template <typename T>
T value_or_null(Result<T> r) {
  return r.ok() ? r.take() : T();
}

}  // namespace

// ---- iterators ------------------------------------------------------------

bool IteratorBase::bound_here() const {
  return client != nullptr && client->generation == generation && client->usable().ok();
}

std::unique_ptr<FullMetaEntry> FullMetaIterator::get_next() {
  return take_and_fetch(
      this, [](IndexClient* c, FullMetaIterator* it) { return c->try_full_meta_get_next(it); });
}
std::unique_ptr<SnapMetaEntry> SnapMetaIterator::get_next() {
  return take_and_fetch(
      this, [](IndexClient* c, SnapMetaIterator* it) { return fetch_listed_entry(c, it); });
}
std::unique_ptr<SnapsMetaEntry> SnapsMetaIterator::get_next() {
  return take_and_fetch(
      this, [](IndexClient* c, SnapsMetaIterator* it) { return c->try_snaps_meta_get_next(it); });
}

bool SnapMetaIterator::is_listed_dir(const SnapMetaEntry& entry) const {
  if (!skip_listed) return false;
  return entry.path == listed_dir || (listed_dir.empty() && entry.path == "/");
}

void SnapMetaIterator::exclude_listed_dir(const std::string& dir) {
  skip_listed = true;
  listed_dir = dir;
  // The entry in hand was read before the rule applied.
  while (current && is_listed_dir(*current)) get_next();
}

FullMetaIterator::~FullMetaIterator() { close_cursor(*this); }
SnapMetaIterator::~SnapMetaIterator() { close_cursor(*this); }
SnapsMetaIterator::~SnapsMetaIterator() { close_cursor(*this); }

void destroy_full_meta_iterator(FullMetaIterator* iter) { delete iter; }
void destroy_snap_meta_iterator(SnapMetaIterator* iter) { delete iter; }

// ---- client ---------------------------------------------------------------

std::unique_ptr<IndexClient> index_client_init(int fd, const std::string& id) {
  const int timeout = exchange_timeout_seconds();
  set_exchange_timeout(fd, timeout);
  // Only a broken exchange fails the handshake; the reply byte is not examined.
  const intptr_t reply = process_protocol->set_id(fd, id);
  if (reply == KI_FAILURE_MARKER) return nullptr;
  auto client = std::make_unique<IndexClient>();
  client->identified = reply != 0;
  client->fd = fd;
  client->proto = process_protocol;
  client->account_id = id;
  client->owner_pid = getpid();
  client->timeout_seconds = timeout;
  return client;
}

IndexClient::~IndexClient() {
  // A descriptor inherited from another process is closed here too: that
  // closes this process's copy only and leaves the other's connection alone.
  if (fd >= 0) ::close(fd);
}

Status IndexClient::usable() const {
  if (owner_pid != 0 && owner_pid != getpid()) {
    return Status::Error(
        "The connection to the ZudUrivi index server belongs to another process; it is "
        "reconnected when the next SnapIndex operation starts in this one");
  }
  if (fd < 0) return failure.ok() ? Status::Error(kIndexConnectionFailed) : failure;
  return Status::OK();
}

Status IndexClient::before_exchange() const { return usable(); }

Status IndexClient::after_exchange(intptr_t result, const struct timespec& started) {
  if (result != KI_FAILURE_MARKER) return Status::OK();
  Status s = Status::Error(kIndexConnectionFailed);
  if (seconds_since(started) >= timeout_seconds) {
    // A server that stopped answering: nothing later on this connection can
    // be trusted to be the reply it asks for.
    s = Status::Errorf("The ZudUrivi index server did not answer within %d seconds; the "
                       "connection was dropped",
                       timeout_seconds);
    ::close(fd);
    fd = -1;
  }
  if (failure.ok()) failure = s;
  return s;
}

void IndexClient::adopt(int new_fd) {
  if (fd >= 0) ::close(fd);
  fd = new_fd;
  owner_pid = getpid();
  generation++;
  failure = Status::OK();
}

// ---- checked forms ----------------------------------------------------------

Result<std::unique_ptr<FullMetaIterator>> IndexClient::try_list_full_meta() {
  return open<FullMetaIterator>(
      this, [&](int f, std::unique_ptr<FullMetaIterator>* it) { return proto->list_full_meta(f, it); });
}

Result<std::unique_ptr<SnapMetaIterator>> IndexClient::try_list_snap_meta(
    const std::string& snap_name) {
  return open<SnapMetaIterator>(this, [&](int f, std::unique_ptr<SnapMetaIterator>* it) {
    return proto->list_snap_meta(f, snap_name, it);
  });
}

Result<std::unique_ptr<SnapMetaEntry>> IndexClient::try_snap_meta_get_next(SnapMetaIterator* iter) {
  return fetch<SnapMetaEntry>(this, [&](int f, std::unique_ptr<SnapMetaEntry>* r) {
    return proto->snap_meta_get_next(f, iter->cursor, r);
  });
}

Result<bool> IndexClient::try_snap_meta_reset(SnapMetaIterator* iter) {
  if (Status s = step_allowed(*iter); !s.ok()) return s;
  Result<intptr_t> r = exchange(this, [&](int f) { return proto->snap_meta_reset(f, iter); });
  if (!r.ok()) return r.status();
  if (r.value() == 0) return false;
  iter->failure = Status::OK();
  while (iter->current && iter->is_listed_dir(*iter->current)) iter->get_next();
  return true;
}

Result<std::unique_ptr<FullMetaEntry>> IndexClient::try_full_meta_get_next(FullMetaIterator* iter) {
  return fetch<FullMetaEntry>(this, [&](int f, std::unique_ptr<FullMetaEntry>* r) {
    return proto->full_meta_get_next(f, iter->cursor, r);
  });
}

Result<uint8_t> IndexClient::try_snap_drop(const std::string& snap_name) {
  return byte(this, [&](int f) { return proto->snap_drop(f, snap_name); });
}

Result<std::unique_ptr<SnapMetaIterator>> IndexClient::try_snap_get_children(
    const std::string& snap_name, const std::string& snap_path) {
  SnapGetChildrenArgs args{snap_name, snap_path};
  return open<SnapMetaIterator>(this, [&](int f, std::unique_ptr<SnapMetaIterator>* it) {
    return proto->snap_get_children(f, args, it);
  });
}

Result<uint8_t> IndexClient::try_snap_meta_insert(const std::string& snap_name,
                                                  const SnapMetaEntry& se) {
  return byte(this, [&](int f) { return proto->snap_meta_insert(f, SnapArgs{snap_name, &se}); });
}

Result<std::unique_ptr<FullMetaIterator>> IndexClient::try_full_meta_get_deleted() {
  return open<FullMetaIterator>(this, [&](int f, std::unique_ptr<FullMetaIterator>* it) {
    return proto->full_meta_get_deleted(f, it);
  });
}

Result<std::unique_ptr<FullMetaEntry>> IndexClient::try_full_meta_find_by_path(
    const std::string& path, int64_t size, struct timespec mtime) {
  FindByPathArgs args{path, size, mtime};
  return fetch<FullMetaEntry>(this, [&](int f, std::unique_ptr<FullMetaEntry>* r) {
    return proto->full_meta_find_by_path(f, args, r);
  });
}

Result<uint8_t> IndexClient::try_full_meta_insert(const FullMetaEntry& me) {
  return byte(this, [&](int f) { return proto->full_meta_insert(f, me); });
}

Result<uint8_t> IndexClient::try_full_meta_inc(const std::string& id, int inc_by) {
  return byte(this, [&](int f) { return proto->full_meta_inc(f, FullMetaIncArgs{id, inc_by}); });
}

Result<uint8_t> IndexClient::try_full_meta_remove(const std::string& id) {
  return byte(this, [&](int f) { return proto->full_meta_remove(f, id); });
}

Result<uint8_t> IndexClient::try_full_meta_change_state(const std::string& id, int status) {
  return byte(this, [&](int f) {
    return proto->full_meta_change_state(f, FullMetaChangeStateArgs{id, status});
  });
}

Result<uint8_t> IndexClient::try_insert_file(const std::string& snap_name,
                                             const SnapMetaEntry& se) {
  return byte(this, [&](int f) { return proto->insert_file(f, SnapArgs{snap_name, &se}); });
}

Result<uint8_t> IndexClient::try_update_file(const std::string& snap_name,
                                             const SnapMetaEntry& se) {
  return byte(this, [&](int f) { return proto->update_file(f, SnapArgs{snap_name, &se}); });
}

Result<uint8_t> IndexClient::try_snaps_meta_insert(const SnapsMetaEntry& se) {
  return byte(this, [&](int f) { return proto->snaps_meta_insert(f, se); });
}

Result<uint8_t> IndexClient::try_snaps_meta_remove(const std::string& snap_name) {
  return byte(this, [&](int f) { return proto->snaps_meta_remove(f, snap_name); });
}

Result<std::unique_ptr<SnapsMetaIterator>> IndexClient::try_list_snaps_meta() {
  return open<SnapsMetaIterator>(this, [&](int f, std::unique_ptr<SnapsMetaIterator>* it) {
    return proto->list_snaps_meta(f, it);
  });
}

Result<std::unique_ptr<SnapsMetaEntry>> IndexClient::try_snaps_meta_find(
    const std::string& snap_name) {
  return fetch<SnapsMetaEntry>(this, [&](int f, std::unique_ptr<SnapsMetaEntry>* r) {
    return proto->snaps_meta_find(f, snap_name, r);
  });
}

Result<std::unique_ptr<SnapsMetaEntry>> IndexClient::try_snaps_meta_get_next(
    SnapsMetaIterator* iter) {
  return fetch<SnapsMetaEntry>(this, [&](int f, std::unique_ptr<SnapsMetaEntry>* r) {
    return proto->snaps_meta_get_next(f, iter->cursor, r);
  });
}

Status IndexClient::try_snap_meta_get_next_batch(SnapMetaIterator* iter, size_t count,
                                                 std::vector<std::unique_ptr<SnapMetaEntry>>* out) {
  out->clear();
  Result<intptr_t> r = exchange(this, [&](int f) {
    return proto->snap_meta_get_next_batch(f, iter->cursor, count, out);
  });
  return r.status();
}

Status IndexClient::try_listing_round(const std::string& snap_name,
                                      const std::vector<ListingRequest>& requests,
                                      std::vector<ListingReply>* replies) {
  replies->clear();
  Result<intptr_t> r = exchange(
      this, [&](int f) { return proto->listing_round(f, snap_name, requests, replies); });
  return r.status();
}

// ---- plain forms --------------------------------------------------------------

std::unique_ptr<FullMetaIterator> IndexClient::list_full_meta() {
  return value_or_null(try_list_full_meta());
}
std::unique_ptr<SnapMetaIterator> IndexClient::list_snap_meta(const std::string& snap_name) {
  return value_or_null(try_list_snap_meta(snap_name));
}
std::unique_ptr<SnapMetaEntry> IndexClient::snap_meta_get_next(SnapMetaIterator* iter) {
  return value_or_null(try_snap_meta_get_next(iter));
}
ReplyByte IndexClient::snap_meta_reset(SnapMetaIterator* iter) {
  Result<bool> r = try_snap_meta_reset(iter);
  return r.ok() && r.value() ? 1 : 0;
}
std::unique_ptr<FullMetaEntry> IndexClient::full_meta_get_next(FullMetaIterator* iter) {
  return value_or_null(try_full_meta_get_next(iter));
}
ReplyByte IndexClient::snap_drop(const std::string& snap_name) {
  return truth(try_snap_drop(snap_name));
}
std::unique_ptr<SnapMetaIterator> IndexClient::snap_get_children(const std::string& snap_name,
                                                                 const std::string& snap_path) {
  return value_or_null(try_snap_get_children(snap_name, snap_path));
}
ReplyByte IndexClient::snap_meta_insert(const std::string& snap_name, const SnapMetaEntry& se) {
  return truth(try_snap_meta_insert(snap_name, se));
}
std::unique_ptr<FullMetaIterator> IndexClient::full_meta_get_deleted() {
  return value_or_null(try_full_meta_get_deleted());
}
std::unique_ptr<FullMetaEntry> IndexClient::full_meta_find_by_path(const std::string& path,
                                                                   int64_t size,
                                                                   struct timespec mtime) {
  return value_or_null(try_full_meta_find_by_path(path, size, mtime));
}
ReplyByte IndexClient::full_meta_insert(const FullMetaEntry& me) {
  return truth(try_full_meta_insert(me));
}
ReplyByte IndexClient::full_meta_inc(const std::string& id, int inc_by) {
  return truth(try_full_meta_inc(id, inc_by));
}
ReplyByte IndexClient::full_meta_remove(const std::string& id) {
  return truth(try_full_meta_remove(id));
}
ReplyByte IndexClient::full_meta_change_state(const std::string& id, int status) {
  return truth(try_full_meta_change_state(id, status));
}
ReplyByte IndexClient::insert_file(const std::string& snap_name, const SnapMetaEntry& se) {
  return truth(try_insert_file(snap_name, se));
}
ReplyByte IndexClient::update_file(const std::string& snap_name, const SnapMetaEntry& se) {
  return truth(try_update_file(snap_name, se));
}
ReplyByte IndexClient::snaps_meta_insert(const SnapsMetaEntry& se) {
  return truth(try_snaps_meta_insert(se));
}
ReplyByte IndexClient::snaps_meta_remove(const std::string& snap_name) {
  return truth(try_snaps_meta_remove(snap_name));
}
std::unique_ptr<SnapsMetaIterator> IndexClient::list_snaps_meta() {
  return value_or_null(try_list_snaps_meta());
}
std::unique_ptr<SnapsMetaEntry> IndexClient::snaps_meta_find(const std::string& snap_name) {
  return value_or_null(try_snaps_meta_find(snap_name));
}
std::unique_ptr<SnapsMetaEntry> IndexClient::snaps_meta_get_next(SnapsMetaIterator* iter) {
  return value_or_null(try_snaps_meta_get_next(iter));
}

// ---- pipelined forms ------------------------------------------------------------

namespace {

// Runs a batch whose elements each come back as a marker or a byte: *replies
// gets the bytes up to the first marker, which fails the batch.
template <typename Call>
Status byte_batch(IndexClient* client, std::vector<uint8_t>* replies, Call call) {
  replies->clear();
  if (Status s = client->before_exchange(); !s.ok()) return s;
  const struct timespec started = now();
  std::vector<intptr_t> results;
  call(client->fd, &results);
  for (intptr_t r : results) {
    if (r == KI_FAILURE_MARKER) return client->after_exchange(r, started);
    replies->push_back(static_cast<uint8_t>(r));
  }
  return Status::OK();
}

// The plain forms' view of a checked batch: one truth value per element, 0
// for each element from the failure on.
std::vector<ReplyByte> truths_of(const std::vector<uint8_t>& replies, size_t count) {
  std::vector<ReplyByte> truths(replies.begin(), replies.end());
  truths.resize(count, 0);
  return truths;
}

}  // namespace

Status IndexClient::try_full_meta_find_by_path_batch(
    const std::vector<FindByPathArgs>& queries,
    std::vector<std::unique_ptr<FullMetaEntry>>* records) {
  records->clear();
  if (Status s = before_exchange(); !s.ok()) return s;
  const struct timespec started = now();
  std::vector<intptr_t> results;
  proto->full_meta_find_by_path_batch(fd, queries, &results, records);
  for (size_t i = 0; i < results.size(); ++i) {
    if (results[i] == KI_FAILURE_MARKER) {
      records->resize(i);
      return after_exchange(KI_FAILURE_MARKER, started);
    }
  }
  return Status::OK();
}

Status IndexClient::try_update_file_batch(const std::string& snap_name,
                                          const std::vector<const SnapMetaEntry*>& entries,
                                          std::vector<uint8_t>* replies) {
  return byte_batch(this, replies, [&](int f, std::vector<intptr_t>* results) {
    proto->update_file_batch(f, snap_name, entries, results);
  });
}

Status IndexClient::try_full_meta_insert_batch(const std::vector<const FullMetaEntry*>& records,
                                               std::vector<uint8_t>* replies) {
  return byte_batch(this, replies, [&](int f, std::vector<intptr_t>* results) {
    proto->full_meta_insert_batch(f, records, results);
  });
}

Status IndexClient::try_snap_meta_insert_batch(const std::string& snap_name,
                                               const std::vector<const SnapMetaEntry*>& entries,
                                               std::vector<uint8_t>* replies) {
  return byte_batch(this, replies, [&](int f, std::vector<intptr_t>* results) {
    proto->snap_meta_insert_batch(f, snap_name, entries, results);
  });
}

std::vector<std::unique_ptr<FullMetaEntry>> IndexClient::full_meta_find_by_path_batch(
    const std::vector<FindByPathArgs>& queries) {
  std::vector<std::unique_ptr<FullMetaEntry>> records;
  try_full_meta_find_by_path_batch(queries, &records);
  records.resize(queries.size());
  return records;
}

std::vector<ReplyByte> IndexClient::update_file_batch(
    const std::string& snap_name, const std::vector<const SnapMetaEntry*>& entries) {
  std::vector<uint8_t> replies;
  try_update_file_batch(snap_name, entries, &replies);
  return truths_of(replies, entries.size());
}

std::vector<ReplyByte> IndexClient::snap_meta_insert_batch(
    const std::string& snap_name, const std::vector<const SnapMetaEntry*>& entries) {
  std::vector<uint8_t> replies;
  try_snap_meta_insert_batch(snap_name, entries, &replies);
  return truths_of(replies, entries.size());
}

std::vector<ReplyByte> IndexClient::full_meta_insert_batch(
    const std::vector<const FullMetaEntry*>& records) {
  std::vector<uint8_t> replies;
  try_full_meta_insert_batch(records, &replies);
  return truths_of(replies, records.size());
}

std::vector<std::unique_ptr<SnapMetaEntry>> IndexClient::snap_meta_get_next_batch(
    SnapMetaIterator* iter, size_t count) {
  std::vector<std::unique_ptr<SnapMetaEntry>> entries;
  // A failure keeps what was read before it: the set then ends early there,
  // as it would after the single form's failed get-next.
  try_snap_meta_get_next_batch(iter, count, &entries);
  return entries;
}

}  // namespace zud
