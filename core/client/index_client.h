// IndexClient: the connection record through which everything talks to the index
// server (its cursor iterators are in client/iterators.h).
//
// Operations are thin wrappers over the request functions (protocol.h): the
// failure marker becomes null or false, so callers see records, iterators,
// null and truth values only.  A failed exchange and an empty answer look the
// same at this level.
//
// Threads: a IndexClient has no lock.  One exchange at a time; while workers
// share it, every call (iterator getNext and destruction included) is made
// holding the operation's meta_mutex.
#pragma once

#include <time.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/iterators.h"
#include "client/protocol.h"
#include "wire/records.h"

namespace zud {

// Pointer-sized truth value; result-byte operations return the byte's value.
using ReplyByte = intptr_t;

struct IndexClient {
  int fd = -1;
  const Protocol* proto = nullptr;

  IndexClient() = default;
  IndexClient(const IndexClient&) = delete;
  IndexClient& operator=(const IndexClient&) = delete;
  // Closes the socket.
  ~IndexClient();

  std::unique_ptr<FullMetaIterator> list_full_meta();
  std::unique_ptr<SnapMetaIterator> list_snap_meta(const std::string& snap_name);
  std::unique_ptr<SnapMetaEntry> snap_meta_get_next(SnapMetaIterator* iter);
  ReplyByte snap_meta_reset(SnapMetaIterator* iter);
  std::unique_ptr<FullMetaEntry> full_meta_get_next(FullMetaIterator* iter);
  ReplyByte snap_drop(const std::string& snap_name);
  std::unique_ptr<SnapMetaIterator> snap_get_children(const std::string& snap_name,
                                                      const std::string& snap_path);
  ReplyByte snap_meta_insert(const std::string& snap_name, const SnapMetaEntry& se);
  std::unique_ptr<FullMetaIterator> full_meta_get_deleted();
  std::unique_ptr<FullMetaEntry> full_meta_find_by_path(const std::string& path, int64_t size,
                                                        struct timespec mtime);
  ReplyByte full_meta_insert(const FullMetaEntry& me);
  ReplyByte full_meta_inc(const std::string& id, int inc_by);
  ReplyByte full_meta_remove(const std::string& id);
  ReplyByte full_meta_change_state(const std::string& id, int status);
  ReplyByte insert_file(const std::string& snap_name, const SnapMetaEntry& se);
  ReplyByte update_file(const std::string& snap_name, const SnapMetaEntry& se);
  ReplyByte snaps_meta_insert(const SnapsMetaEntry& se);
  ReplyByte snaps_meta_remove(const std::string& snap_name);
  std::unique_ptr<SnapsMetaIterator> list_snaps_meta();
  std::unique_ptr<SnapsMetaEntry> snaps_meta_find(const std::string& snap_name);
  std::unique_ptr<SnapsMetaEntry> snaps_meta_get_next(SnapsMetaIterator* iter);

  // Pipelined forms (protocol.h): the same exchanges as calling the single
  // operation once per element, in order, with the same results.
  std::vector<std::unique_ptr<FullMetaEntry>> full_meta_find_by_path_batch(
      const std::vector<FindByPathArgs>& queries);
  std::vector<ReplyByte> update_file_batch(const std::string& snap_name,
                                           const std::vector<const SnapMetaEntry*>& entries);
  std::vector<ReplyByte> full_meta_insert_batch(const std::vector<const FullMetaEntry*>& records);
  std::vector<ReplyByte> snap_meta_insert_batch(const std::string& snap_name,
                                                const std::vector<const SnapMetaEntry*>& entries);
  // Up to `count` next entries of the iterator's set, fewer when its end (or
  // a failure) came first.
  std::vector<std::unique_ptr<SnapMetaEntry>> snap_meta_get_next_batch(SnapMetaIterator* iter,
                                                                       size_t count);
};

// The handshake (set_id) and the record.  Returns null when the exchange
// failed; the descriptor then stays open for the caller.  Any reply byte, 0
// included, gives a client that owns the descriptor.
std::unique_ptr<IndexClient> index_client_init(int fd, const std::string& id);

}  // namespace zud
