// KI_Client: the connection record through which everything talks to the index
// server (its cursor iterators are in client/iterators.h).
//
// Operations are thin wrappers over the request functions (protocol.h): the
// failure marker becomes null or false, so callers see records, iterators,
// null and truth values only.  A failed exchange and an empty answer look the
// same at this level.
//
// Threads: a KI_Client has no lock.  One exchange at a time; while workers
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

// Pointer-sized truth value; result-byte operations return the byte's value.
using KI_Bool = intptr_t;

struct KI_Client {
  int __fd = -1;
  const KI_Protocol* proto = nullptr;

  KI_Client() = default;
  KI_Client(const KI_Client&) = delete;
  KI_Client& operator=(const KI_Client&) = delete;
  // Closes the socket.
  ~KI_Client();

  std::unique_ptr<KI_FullMetaIterator> list_full_meta();
  std::unique_ptr<KI_SnapMetaIterator> list_snap_meta(const std::string& snap_name);
  std::unique_ptr<KI_SnapMetaEntry> snap_meta_get_next(KI_SnapMetaIterator* iter);
  KI_Bool snap_meta_reset(KI_SnapMetaIterator* iter);
  std::unique_ptr<KI_FullMetaEntry> full_meta_get_next(KI_FullMetaIterator* iter);
  KI_Bool snap_drop(const std::string& snap_name);
  std::unique_ptr<KI_SnapMetaIterator> snap_get_children(const std::string& snap_name,
                                                         const std::string& snap_path);
  KI_Bool snap_meta_insert(const std::string& snap_name, const KI_SnapMetaEntry& se);
  std::unique_ptr<KI_FullMetaIterator> full_meta_get_deleted();
  std::unique_ptr<KI_FullMetaEntry> full_meta_find_by_path(const std::string& path, int64_t size,
                                                           struct timespec mtime);
  KI_Bool full_meta_insert(const KI_FullMetaEntry& me);
  KI_Bool full_meta_inc(const std::string& id, int inc_by);
  KI_Bool full_meta_remove(const std::string& id);
  KI_Bool full_meta_change_state(const std::string& id, int status);
  KI_Bool insert_file(const std::string& snap_name, const KI_SnapMetaEntry& se);
  KI_Bool update_file(const std::string& snap_name, const KI_SnapMetaEntry& se);
  KI_Bool snaps_meta_insert(const KI_SnapsMetaEntry& se);
  KI_Bool snaps_meta_remove(const std::string& snap_name);
  std::unique_ptr<KI_SnapsMetaIterator> list_snaps_meta();
  std::unique_ptr<KI_SnapsMetaEntry> snaps_meta_find(const std::string& snap_name);
  std::unique_ptr<KI_SnapsMetaEntry> snaps_meta_get_next(KI_SnapsMetaIterator* iter);

  // Pipelined forms (protocol.h): the same exchanges as calling the single
  // operation once per element, in order, with the same results.
  std::vector<std::unique_ptr<KI_FullMetaEntry>> full_meta_find_by_path_batch(
      const std::vector<__full_meta_find_by_path_args>& queries);
  std::vector<KI_Bool> update_file_batch(const std::string& snap_name,
                                         const std::vector<const KI_SnapMetaEntry*>& entries);
  std::vector<KI_Bool> full_meta_insert_batch(const std::vector<const KI_FullMetaEntry*>& records);
  std::vector<KI_Bool> snap_meta_insert_batch(const std::string& snap_name,
                                              const std::vector<const KI_SnapMetaEntry*>& entries);
  // Up to `count` next entries of the iterator's set, fewer when its end (or
  // a failure) came first.
  std::vector<std::unique_ptr<KI_SnapMetaEntry>> snap_meta_get_next_batch(
      KI_SnapMetaIterator* iter, size_t count);
};

// The handshake (set_id) and the record.  Returns null when the exchange
// failed; the descriptor then stays open for the caller.  Any reply byte, 0
// included, gives a client that owns the descriptor.
std::unique_ptr<KI_Client> ki_client_init(int fd, const std::string& id);
