// KI_Client operations and the cursor iterators.
#include "client/index_client.h"

#include <unistd.h>

#include <algorithm>

namespace {

template <typename Iterator>
std::unique_ptr<Iterator> bind_iterator(KI_Client* client, intptr_t result,
                                        std::unique_ptr<Iterator> iter) {
  if (result == KI_FAILURE_MARKER) return nullptr;
  if (iter) iter->client = client;
  return iter;
}

template <typename Record>
std::unique_ptr<Record> record_or_null(intptr_t result, std::unique_ptr<Record> record) {
  if (result == KI_FAILURE_MARKER) return nullptr;
  return record;
}

KI_Bool truth(intptr_t result) { return result == KI_FAILURE_MARKER ? 0 : result; }

// Hands out the held record and always asks for the next one, even when
// nothing was held (the request is sent all the same).
template <typename Iterator, typename Fetch>
auto take_and_fetch(Iterator* iter, Fetch fetch) {
  auto taken = std::move(iter->current);
  iter->current.reset();
  if (iter->client != nullptr) iter->current = fetch(iter->client, iter);
  return taken;
}

// The next entry of a snapshot-entry iterator: from what was read ahead, or
// from the server, reading ahead when the iterator asks for it.
std::unique_ptr<KI_SnapMetaEntry> fetch_snap_entry(KI_Client* c, KI_SnapMetaIterator* it) {
  if (!it->ahead.empty()) {
    std::unique_ptr<KI_SnapMetaEntry> next = std::move(it->ahead.front());
    it->ahead.pop_front();
    return next;
  }
  if (it->end_ahead) {
    it->end_ahead = false;
    return nullptr;
  }
  if (it->prefetch <= 1) return c->snap_meta_get_next(it);
  const size_t batch = std::min(it->prefetch, it->next_batch);
  it->next_batch = batch * 2;
  std::vector<std::unique_ptr<KI_SnapMetaEntry>> got = c->snap_meta_get_next_batch(it, batch);
  if (got.empty()) return nullptr;
  it->end_ahead = got.size() < batch;
  for (size_t i = 1; i < got.size(); ++i) it->ahead.push_back(std::move(got[i]));
  return std::move(got[0]);
}

template <typename Iterator>
void close_cursor(const Iterator& iter) {
  if (iter.client != nullptr) iter.client->proto->cursor_close(iter.client->__fd, iter.cursor);
}

}  // namespace

// ---- iterators ------------------------------------------------------------

std::unique_ptr<KI_FullMetaEntry> KI_FullMetaIterator::getNext() {
  return take_and_fetch(
      this, [](KI_Client* c, KI_FullMetaIterator* it) { return c->full_meta_get_next(it); });
}
std::unique_ptr<KI_SnapMetaEntry> KI_SnapMetaIterator::getNext() {
  return take_and_fetch(this, [](KI_Client* c, KI_SnapMetaIterator* it) {
    return fetch_snap_entry(c, it);
  });
}
std::unique_ptr<KI_SnapsMetaEntry> KI_SnapsMetaIterator::getNext() {
  return take_and_fetch(
      this, [](KI_Client* c, KI_SnapsMetaIterator* it) { return c->snaps_meta_get_next(it); });
}

KI_FullMetaIterator::~KI_FullMetaIterator() { close_cursor(*this); }
KI_SnapMetaIterator::~KI_SnapMetaIterator() { close_cursor(*this); }
KI_SnapsMetaIterator::~KI_SnapsMetaIterator() { close_cursor(*this); }

void ki_full_meta_iterator_destroy(KI_FullMetaIterator* iter) { delete iter; }
void ki_snap_meta_iterator_destroy(KI_SnapMetaIterator* iter) { delete iter; }

// ---- client ---------------------------------------------------------------

std::unique_ptr<KI_Client> ki_client_init(int fd, const std::string& id) {
  // Only a broken exchange fails the handshake; the reply byte is not examined.
  if (__PROTOCOL__->set_id(fd, id) == KI_FAILURE_MARKER) return nullptr;
  auto client = std::make_unique<KI_Client>();
  client->__fd = fd;
  client->proto = __PROTOCOL__;
  return client;
}

KI_Client::~KI_Client() {
  if (__fd >= 0) ::close(__fd);
}

std::unique_ptr<KI_FullMetaIterator> KI_Client::list_full_meta() {
  std::unique_ptr<KI_FullMetaIterator> iter;
  intptr_t r = proto->list_full_meta(__fd, &iter);
  return bind_iterator(this, r, std::move(iter));
}

std::unique_ptr<KI_SnapMetaIterator> KI_Client::list_snap_meta(const std::string& snap_name) {
  std::unique_ptr<KI_SnapMetaIterator> iter;
  intptr_t r = proto->list_snap_meta(__fd, snap_name, &iter);
  return bind_iterator(this, r, std::move(iter));
}

std::unique_ptr<KI_SnapMetaEntry> KI_Client::snap_meta_get_next(KI_SnapMetaIterator* iter) {
  std::unique_ptr<KI_SnapMetaEntry> record;
  intptr_t r = proto->snap_meta_get_next(__fd, iter->cursor, &record);
  return record_or_null(r, std::move(record));
}

KI_Bool KI_Client::snap_meta_reset(KI_SnapMetaIterator* iter) {
  return truth(proto->snap_meta_reset(__fd, iter));
}

std::unique_ptr<KI_FullMetaEntry> KI_Client::full_meta_get_next(KI_FullMetaIterator* iter) {
  std::unique_ptr<KI_FullMetaEntry> record;
  intptr_t r = proto->full_meta_get_next(__fd, iter->cursor, &record);
  return record_or_null(r, std::move(record));
}

KI_Bool KI_Client::snap_drop(const std::string& snap_name) {
  return truth(proto->snap_drop(__fd, snap_name));
}

std::unique_ptr<KI_SnapMetaIterator> KI_Client::snap_get_children(const std::string& snap_name,
                                                                  const std::string& snap_path) {
  __snap_get_children_args args{snap_name, snap_path};
  std::unique_ptr<KI_SnapMetaIterator> iter;
  intptr_t r = proto->snap_get_children(__fd, args, &iter);
  return bind_iterator(this, r, std::move(iter));
}

KI_Bool KI_Client::snap_meta_insert(const std::string& snap_name, const KI_SnapMetaEntry& se) {
  return truth(proto->snap_meta_insert(__fd, __snap_args{snap_name, &se}));
}

std::unique_ptr<KI_FullMetaIterator> KI_Client::full_meta_get_deleted() {
  std::unique_ptr<KI_FullMetaIterator> iter;
  intptr_t r = proto->full_meta_get_deleted(__fd, &iter);
  return bind_iterator(this, r, std::move(iter));
}

std::unique_ptr<KI_FullMetaEntry> KI_Client::full_meta_find_by_path(const std::string& path,
                                                                    int64_t size,
                                                                    struct timespec mtime) {
  __full_meta_find_by_path_args args{path, size, mtime};
  std::unique_ptr<KI_FullMetaEntry> record;
  intptr_t r = proto->full_meta_find_by_path(__fd, args, &record);
  return record_or_null(r, std::move(record));
}

KI_Bool KI_Client::full_meta_insert(const KI_FullMetaEntry& me) {
  return truth(proto->full_meta_insert(__fd, me));
}

KI_Bool KI_Client::full_meta_inc(const std::string& id, int inc_by) {
  return truth(proto->full_meta_inc(__fd, __full_meta_inc_args{id, inc_by}));
}

KI_Bool KI_Client::full_meta_remove(const std::string& id) {
  return truth(proto->full_meta_remove(__fd, id));
}

KI_Bool KI_Client::full_meta_change_state(const std::string& id, int status) {
  return truth(proto->full_meta_change_state(__fd, FM_STATE_ARGS{id, status}));
}

KI_Bool KI_Client::insert_file(const std::string& snap_name, const KI_SnapMetaEntry& se) {
  return truth(proto->insert_file(__fd, __snap_args{snap_name, &se}));
}

KI_Bool KI_Client::update_file(const std::string& snap_name, const KI_SnapMetaEntry& se) {
  return truth(proto->update_file(__fd, __snap_args{snap_name, &se}));
}

KI_Bool KI_Client::snaps_meta_insert(const KI_SnapsMetaEntry& se) {
  return truth(proto->snaps_meta_insert(__fd, se));
}

KI_Bool KI_Client::snaps_meta_remove(const std::string& snap_name) {
  return truth(proto->snaps_meta_remove(__fd, snap_name));
}

std::unique_ptr<KI_SnapsMetaIterator> KI_Client::list_snaps_meta() {
  std::unique_ptr<KI_SnapsMetaIterator> iter;
  intptr_t r = proto->list_snaps_meta(__fd, &iter);
  return bind_iterator(this, r, std::move(iter));
}

std::unique_ptr<KI_SnapsMetaEntry> KI_Client::snaps_meta_find(const std::string& snap_name) {
  std::unique_ptr<KI_SnapsMetaEntry> record;
  intptr_t r = proto->snaps_meta_find(__fd, snap_name, &record);
  return record_or_null(r, std::move(record));
}

std::unique_ptr<KI_SnapsMetaEntry> KI_Client::snaps_meta_get_next(KI_SnapsMetaIterator* iter) {
  std::unique_ptr<KI_SnapsMetaEntry> record;
  intptr_t r = proto->snaps_meta_get_next(__fd, iter->cursor, &record);
  return record_or_null(r, std::move(record));
}

std::vector<std::unique_ptr<KI_FullMetaEntry>> KI_Client::full_meta_find_by_path_batch(
    const std::vector<__full_meta_find_by_path_args>& queries) {
  std::vector<intptr_t> results;
  std::vector<std::unique_ptr<KI_FullMetaEntry>> records;
  proto->full_meta_find_by_path_batch(__fd, queries, &results, &records);
  for (size_t i = 0; i < records.size(); ++i) {
    records[i] = record_or_null(results[i], std::move(records[i]));
  }
  return records;
}

namespace {
std::vector<KI_Bool> truths_of(const std::vector<intptr_t>& results) {
  std::vector<KI_Bool> truths;
  truths.reserve(results.size());
  for (intptr_t r : results) truths.push_back(truth(r));
  return truths;
}
}  // namespace

std::vector<KI_Bool> KI_Client::update_file_batch(
    const std::string& snap_name, const std::vector<const KI_SnapMetaEntry*>& entries) {
  std::vector<intptr_t> results;
  proto->update_file_batch(__fd, snap_name, entries, &results);
  return truths_of(results);
}

std::vector<KI_Bool> KI_Client::snap_meta_insert_batch(
    const std::string& snap_name, const std::vector<const KI_SnapMetaEntry*>& entries) {
  std::vector<intptr_t> results;
  proto->snap_meta_insert_batch(__fd, snap_name, entries, &results);
  return truths_of(results);
}

std::vector<KI_Bool> KI_Client::full_meta_insert_batch(
    const std::vector<const KI_FullMetaEntry*>& records) {
  std::vector<intptr_t> results;
  proto->full_meta_insert_batch(__fd, records, &results);
  return truths_of(results);
}

std::vector<std::unique_ptr<KI_SnapMetaEntry>> KI_Client::snap_meta_get_next_batch(
    KI_SnapMetaIterator* iter, size_t count) {
  std::vector<std::unique_ptr<KI_SnapMetaEntry>> entries;
  // A failure keeps what was read before it: the set then ends early there,
  // as it would after the single form's failed get-next.
  proto->snap_meta_get_next_batch(__fd, iter->cursor, count, &entries);
  return entries;
}
