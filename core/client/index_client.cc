// IndexClient operations and the cursor iterators.
#include "client/index_client.h"

#include <unistd.h>

#include <algorithm>

namespace zud {

namespace {

template <typename Iterator>
std::unique_ptr<Iterator> bind_iterator(IndexClient* client, intptr_t result,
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

ReplyByte truth(intptr_t result) { return result == KI_FAILURE_MARKER ? 0 : result; }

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
std::unique_ptr<SnapMetaEntry> fetch_snap_entry(IndexClient* c, SnapMetaIterator* it) {
  if (!it->ahead.empty()) {
    std::unique_ptr<SnapMetaEntry> next = std::move(it->ahead.front());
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
  std::vector<std::unique_ptr<SnapMetaEntry>> got = c->snap_meta_get_next_batch(it, batch);
  if (got.empty()) return nullptr;
  it->end_ahead = got.size() < batch;
  for (size_t i = 1; i < got.size(); ++i) it->ahead.push_back(std::move(got[i]));
  return std::move(got[0]);
}

template <typename Iterator>
void close_cursor(const Iterator& iter) {
  if (iter.client != nullptr) iter.client->proto->cursor_close(iter.client->fd, iter.cursor);
}

}  // namespace

// ---- iterators ------------------------------------------------------------

std::unique_ptr<FullMetaEntry> FullMetaIterator::get_next() {
  return take_and_fetch(
      this, [](IndexClient* c, FullMetaIterator* it) { return c->full_meta_get_next(it); });
}
std::unique_ptr<SnapMetaEntry> SnapMetaIterator::get_next() {
  return take_and_fetch(
      this, [](IndexClient* c, SnapMetaIterator* it) { return fetch_snap_entry(c, it); });
}
std::unique_ptr<SnapsMetaEntry> SnapsMetaIterator::get_next() {
  return take_and_fetch(
      this, [](IndexClient* c, SnapsMetaIterator* it) { return c->snaps_meta_get_next(it); });
}

FullMetaIterator::~FullMetaIterator() { close_cursor(*this); }
SnapMetaIterator::~SnapMetaIterator() { close_cursor(*this); }
SnapsMetaIterator::~SnapsMetaIterator() { close_cursor(*this); }

void destroy_full_meta_iterator(FullMetaIterator* iter) { delete iter; }
void destroy_snap_meta_iterator(SnapMetaIterator* iter) { delete iter; }

// ---- client ---------------------------------------------------------------

std::unique_ptr<IndexClient> index_client_init(int fd, const std::string& id) {
  // Only a broken exchange fails the handshake; the reply byte is not examined.
  if (process_protocol->set_id(fd, id) == KI_FAILURE_MARKER) return nullptr;
  auto client = std::make_unique<IndexClient>();
  client->fd = fd;
  client->proto = process_protocol;
  return client;
}

IndexClient::~IndexClient() {
  if (fd >= 0) ::close(fd);
}

std::unique_ptr<FullMetaIterator> IndexClient::list_full_meta() {
  std::unique_ptr<FullMetaIterator> iter;
  intptr_t r = proto->list_full_meta(fd, &iter);
  return bind_iterator(this, r, std::move(iter));
}

std::unique_ptr<SnapMetaIterator> IndexClient::list_snap_meta(const std::string& snap_name) {
  std::unique_ptr<SnapMetaIterator> iter;
  intptr_t r = proto->list_snap_meta(fd, snap_name, &iter);
  return bind_iterator(this, r, std::move(iter));
}

std::unique_ptr<SnapMetaEntry> IndexClient::snap_meta_get_next(SnapMetaIterator* iter) {
  std::unique_ptr<SnapMetaEntry> record;
  intptr_t r = proto->snap_meta_get_next(fd, iter->cursor, &record);
  return record_or_null(r, std::move(record));
}

ReplyByte IndexClient::snap_meta_reset(SnapMetaIterator* iter) {
  return truth(proto->snap_meta_reset(fd, iter));
}

std::unique_ptr<FullMetaEntry> IndexClient::full_meta_get_next(FullMetaIterator* iter) {
  std::unique_ptr<FullMetaEntry> record;
  intptr_t r = proto->full_meta_get_next(fd, iter->cursor, &record);
  return record_or_null(r, std::move(record));
}

ReplyByte IndexClient::snap_drop(const std::string& snap_name) {
  return truth(proto->snap_drop(fd, snap_name));
}

std::unique_ptr<SnapMetaIterator> IndexClient::snap_get_children(const std::string& snap_name,
                                                                 const std::string& snap_path) {
  SnapGetChildrenArgs args{snap_name, snap_path};
  std::unique_ptr<SnapMetaIterator> iter;
  intptr_t r = proto->snap_get_children(fd, args, &iter);
  return bind_iterator(this, r, std::move(iter));
}

ReplyByte IndexClient::snap_meta_insert(const std::string& snap_name, const SnapMetaEntry& se) {
  return truth(proto->snap_meta_insert(fd, SnapArgs{snap_name, &se}));
}

std::unique_ptr<FullMetaIterator> IndexClient::full_meta_get_deleted() {
  std::unique_ptr<FullMetaIterator> iter;
  intptr_t r = proto->full_meta_get_deleted(fd, &iter);
  return bind_iterator(this, r, std::move(iter));
}

std::unique_ptr<FullMetaEntry> IndexClient::full_meta_find_by_path(const std::string& path,
                                                                   int64_t size,
                                                                   struct timespec mtime) {
  FindByPathArgs args{path, size, mtime};
  std::unique_ptr<FullMetaEntry> record;
  intptr_t r = proto->full_meta_find_by_path(fd, args, &record);
  return record_or_null(r, std::move(record));
}

ReplyByte IndexClient::full_meta_insert(const FullMetaEntry& me) {
  return truth(proto->full_meta_insert(fd, me));
}

ReplyByte IndexClient::full_meta_inc(const std::string& id, int inc_by) {
  return truth(proto->full_meta_inc(fd, FullMetaIncArgs{id, inc_by}));
}

ReplyByte IndexClient::full_meta_remove(const std::string& id) {
  return truth(proto->full_meta_remove(fd, id));
}

ReplyByte IndexClient::full_meta_change_state(const std::string& id, int status) {
  return truth(proto->full_meta_change_state(fd, FullMetaChangeStateArgs{id, status}));
}

ReplyByte IndexClient::insert_file(const std::string& snap_name, const SnapMetaEntry& se) {
  return truth(proto->insert_file(fd, SnapArgs{snap_name, &se}));
}

ReplyByte IndexClient::update_file(const std::string& snap_name, const SnapMetaEntry& se) {
  return truth(proto->update_file(fd, SnapArgs{snap_name, &se}));
}

ReplyByte IndexClient::snaps_meta_insert(const SnapsMetaEntry& se) {
  return truth(proto->snaps_meta_insert(fd, se));
}

ReplyByte IndexClient::snaps_meta_remove(const std::string& snap_name) {
  return truth(proto->snaps_meta_remove(fd, snap_name));
}

std::unique_ptr<SnapsMetaIterator> IndexClient::list_snaps_meta() {
  std::unique_ptr<SnapsMetaIterator> iter;
  intptr_t r = proto->list_snaps_meta(fd, &iter);
  return bind_iterator(this, r, std::move(iter));
}

std::unique_ptr<SnapsMetaEntry> IndexClient::snaps_meta_find(const std::string& snap_name) {
  std::unique_ptr<SnapsMetaEntry> record;
  intptr_t r = proto->snaps_meta_find(fd, snap_name, &record);
  return record_or_null(r, std::move(record));
}

std::unique_ptr<SnapsMetaEntry> IndexClient::snaps_meta_get_next(SnapsMetaIterator* iter) {
  std::unique_ptr<SnapsMetaEntry> record;
  intptr_t r = proto->snaps_meta_get_next(fd, iter->cursor, &record);
  return record_or_null(r, std::move(record));
}

std::vector<std::unique_ptr<FullMetaEntry>> IndexClient::full_meta_find_by_path_batch(
    const std::vector<FindByPathArgs>& queries) {
  std::vector<intptr_t> results;
  std::vector<std::unique_ptr<FullMetaEntry>> records;
  proto->full_meta_find_by_path_batch(fd, queries, &results, &records);
  for (size_t i = 0; i < records.size(); ++i) {
    records[i] = record_or_null(results[i], std::move(records[i]));
  }
  return records;
}

namespace {
std::vector<ReplyByte> truths_of(const std::vector<intptr_t>& results) {
  std::vector<ReplyByte> truths;
  truths.reserve(results.size());
  for (intptr_t r : results) truths.push_back(truth(r));
  return truths;
}
}  // namespace

std::vector<ReplyByte> IndexClient::update_file_batch(
    const std::string& snap_name, const std::vector<const SnapMetaEntry*>& entries) {
  std::vector<intptr_t> results;
  proto->update_file_batch(fd, snap_name, entries, &results);
  return truths_of(results);
}

std::vector<ReplyByte> IndexClient::snap_meta_insert_batch(
    const std::string& snap_name, const std::vector<const SnapMetaEntry*>& entries) {
  std::vector<intptr_t> results;
  proto->snap_meta_insert_batch(fd, snap_name, entries, &results);
  return truths_of(results);
}

std::vector<ReplyByte> IndexClient::full_meta_insert_batch(
    const std::vector<const FullMetaEntry*>& records) {
  std::vector<intptr_t> results;
  proto->full_meta_insert_batch(fd, records, &results);
  return truths_of(results);
}

std::vector<std::unique_ptr<SnapMetaEntry>> IndexClient::snap_meta_get_next_batch(
    SnapMetaIterator* iter, size_t count) {
  std::vector<std::unique_ptr<SnapMetaEntry>> entries;
  // A failure keeps what was read before it: the set then ends early there,
  // as it would after the single form's failed get-next.
  proto->snap_meta_get_next_batch(fd, iter->cursor, count, &entries);
  return entries;
}

}  // namespace zud
