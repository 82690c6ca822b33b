// IndexClient: the connection record through which everything talks to the index
// server (its cursor iterators are in client/iterators.h).
//
// Two forms of every operation:
//   - the checked form (try_*) returns a Result or a Status: a failed
//     exchange is an error carrying a message the script may see, an empty
//     answer is a value (a null record, a null iterator, a 0 reply byte);
//   - the plain form folds a failure into null or 0, as the callers written
//     before the checked forms expect.  It is a thin shim over the checked
//     form and is kept for the callers that have not moved yet.
// Iterators keep the first failure of their steps in status() (see there).
//
// Connection state.  The client remembers the account it is bound to, the
// process that made the connection and whether an exchange on it has failed.
// ensure_index_connection (client/index_connection.h) reconnects, at the
// start of an operation, a connection found broken or inherited from another
// process.  Within an operation nothing is reconnected: an exchange on a
// connection made by another process is refused without touching the
// socket, and after a failure the next request starts where the stream is,
// as it always has.  Every exchange has a bounded wait (exchange_timeout);
// past it the connection is dropped and every later exchange fails at once.
//
// Threads: a IndexClient has no lock.  One exchange at a time; while workers
// share it, every call (iterator getNext and destruction included) is made
// holding the operation's meta_mutex.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/status.h"
#include "client/iterators.h"
#include "client/protocol.h"
#include "wire/records.h"

namespace zud {

// Pointer-sized truth value of the plain forms; result-byte operations return
// the byte's value, 0 also for a failed exchange.
using ReplyByte = intptr_t;

// The message of an operation whose exchange with the index server failed.
extern const char kIndexConnectionFailed[];

// The bounded wait of one exchange, in seconds: ZUDURIVI_INDEX_TIMEOUT when it
// holds a positive whole number, else 120.
int exchange_timeout_seconds();

struct IndexClient {
  int fd = -1;
  const Protocol* proto = nullptr;
  std::string account_id;       // what set_id bound the connection to
  pid_t owner_pid = 0;          // the process that made the connection
  uint64_t generation = 0;      // changes when the connection is replaced
  int timeout_seconds = 120;    // the bounded wait of each exchange
  Status failure;               // the first failed exchange on this connection
  bool identified = false;      // set_id answered a non-zero byte

  IndexClient() = default;
  IndexClient(const IndexClient&) = delete;
  IndexClient& operator=(const IndexClient&) = delete;
  // Closes the socket.
  ~IndexClient();

  // Whether an exchange may be made now: the connection was made by this
  // process and has not been dropped.  The error says why not.
  Status usable() const;
  // No exchange has failed on the connection, and it is usable.
  bool sound() const { return failure.ok() && usable().ok(); }

  // ---- checked forms ----------------------------------------------------
  Result<std::unique_ptr<FullMetaIterator>> try_list_full_meta();
  Result<std::unique_ptr<SnapMetaIterator>> try_list_snap_meta(const std::string& snap_name);
  Result<std::unique_ptr<SnapMetaEntry>> try_snap_meta_get_next(SnapMetaIterator* iter);
  // Ok(false) when the server refused to rewind (the byte 0).
  Result<bool> try_snap_meta_reset(SnapMetaIterator* iter);
  Result<std::unique_ptr<FullMetaEntry>> try_full_meta_get_next(FullMetaIterator* iter);
  Result<uint8_t> try_snap_drop(const std::string& snap_name);
  Result<std::unique_ptr<SnapMetaIterator>> try_snap_get_children(const std::string& snap_name,
                                                                  const std::string& snap_path);
  Result<uint8_t> try_snap_meta_insert(const std::string& snap_name, const SnapMetaEntry& se);
  Result<std::unique_ptr<FullMetaIterator>> try_full_meta_get_deleted();
  Result<std::unique_ptr<FullMetaEntry>> try_full_meta_find_by_path(const std::string& path,
                                                                    int64_t size,
                                                                    struct timespec mtime);
  Result<uint8_t> try_full_meta_insert(const FullMetaEntry& me);
  Result<uint8_t> try_full_meta_inc(const std::string& id, int inc_by);
  Result<uint8_t> try_full_meta_remove(const std::string& id);
  Result<uint8_t> try_full_meta_change_state(const std::string& id, int status);
  Result<uint8_t> try_insert_file(const std::string& snap_name, const SnapMetaEntry& se);
  Result<uint8_t> try_update_file(const std::string& snap_name, const SnapMetaEntry& se);
  Result<uint8_t> try_snaps_meta_insert(const SnapsMetaEntry& se);
  Result<uint8_t> try_snaps_meta_remove(const std::string& snap_name);
  Result<std::unique_ptr<SnapsMetaIterator>> try_list_snaps_meta();
  Result<std::unique_ptr<SnapsMetaEntry>> try_snaps_meta_find(const std::string& snap_name);
  Result<std::unique_ptr<SnapsMetaEntry>> try_snaps_meta_get_next(SnapsMetaIterator* iter);
  // Pipelined forms (protocol.h): *replies (or *records) receives the answer
  // of each element up to the first failed one; the error says the batch
  // broke there, and the elements from that one on have no answer.
  Status try_full_meta_find_by_path_batch(const std::vector<FindByPathArgs>& queries,
                                          std::vector<std::unique_ptr<FullMetaEntry>>* records);
  Status try_update_file_batch(const std::string& snap_name,
                               const std::vector<const SnapMetaEntry*>& entries,
                               std::vector<uint8_t>* replies);
  Status try_full_meta_insert_batch(const std::vector<const FullMetaEntry*>& records,
                                    std::vector<uint8_t>* replies);
  Status try_snap_meta_insert_batch(const std::string& snap_name,
                                    const std::vector<const SnapMetaEntry*>& entries,
                                    std::vector<uint8_t>* replies);
  // Up to `count` next entries into *out (fewer when the set ended first).
  // On a failure *out keeps the entries read before it.
  Status try_snap_meta_get_next_batch(SnapMetaIterator* iter, size_t count,
                                      std::vector<std::unique_ptr<SnapMetaEntry>>* out);
  // A round of listing requests (Protocol::listing_round) as one exchange;
  // the error when the round broke off or a listing could not be opened.
  Status try_listing_round(const std::string& snap_name,
                           const std::vector<ListingRequest>& requests,
                           std::vector<ListingReply>* replies);

  // ---- plain forms (shims: a failure reads as null or 0) -----------------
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
  // operation once per element, in order, with the same results (a failed
  // element reads as null or 0; failure records the failure).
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

  // Called around every exchange by the forms above: a Status that refuses
  // the exchange (usable() failed), and the outcome of one that was made
  // (started: its start on the monotonic clock).  A failure is recorded in
  // `failure`; one that took the whole bounded wait drops the connection.
  Status before_exchange() const;
  Status after_exchange(intptr_t result, const struct timespec& started);
  // Replaces the socket by fd, already bound with set_id by this process:
  // the old one is closed and every iterator of it goes stale.
  void adopt(int new_fd);
};

// The handshake (set_id) and the record.  Returns null when the exchange
// failed; the descriptor then stays open for the caller.  Any reply byte, 0
// included, gives a client that owns the descriptor.  The bounded wait of
// exchanges is set on the descriptor here.
std::unique_ptr<IndexClient> index_client_init(int fd, const std::string& id);

// Sets the bounded wait of every read and write on fd.
void set_exchange_timeout(int fd, int seconds);

}  // namespace zud
