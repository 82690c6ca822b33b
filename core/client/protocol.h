// The client half of the index server's request protocol.
//
// A request is the 4-byte function id followed by the operation's arguments;
// the reply follows in the order listed in the table below.  There is no
// envelope: replies are matched to requests by their order on the stream, so
// one exchange completes before the next starts.  Elements:
//
//   string  u64 length n + n bytes (the empty text as length 1 + one zero byte)
//   i32     4 bytes            size   8 bytes (i64)
//   time    16 bytes: i64 seconds, i64 nanoseconds
//   cursor  8 bytes; 0 means no result set was opened
//   record  see records.h        byte   1 byte, 0 = no/failed
//
//   fn  member                  request                 reply
//   14  set_id                  string id               byte
//   15  list_full_meta          -                       cursor [+ get-next]
//   16  list_snap_meta          string snap             cursor [+ get-next]
//   17  snap_meta_get_next      cursor                  snap entry
//   18  snap_meta_reset         cursor                  byte [+ get-next]
//   19  full_meta_get_next      cursor                  full record
//   21  snap_drop               string snap             byte
//   23  snap_meta_insert        string snap, entry      byte
//   25  cursor_close            cursor                  byte
//   27  full_meta_get_deleted   -                       cursor [+ get-next]
//   29  full_meta_find_by_path  string path, size, time full record
//   30  full_meta_insert        full record             byte
//   31  full_meta_inc           string id, i32          byte
//   32  full_meta_remove        string id               byte
//   33  full_meta_change_state  string id, i32          byte
//   36  snap_get_children       string snap, string dir cursor [+ get-next]
//   37  insert_file             string snap, entry      byte
//   38  update_file             string snap, entry      byte
//   39  snaps_meta_insert       list record             byte
//   40  snaps_meta_remove       string snap             byte
//   41  list_snaps_meta         -                       cursor [+ get-next]
//   48  snaps_meta_find         string snap             list record, byte
//   49  snaps_meta_get_next     cursor                  list record, byte
//   60  snap_stage              string snap             byte
//   61  snap_swap               list record             byte
//   62  list_tables             string after            u32 n, n table rows
//
// 60-62 are this implementation's own (server/README.md).  snap_stage makes
// an empty aside table for the snapshot, written and read under
// aside_snap_name(snap); snap_swap replaces the snapshot by its aside and
// stores the list record (an empty hash: removes it), in one step.  list_tables lists, in table-name
// order after `after` (the empty text: from the start), up to 256 of the
// server's snapshot tables and snapshot lists: per row the strings table,
// account and snapshot name (empty for a list) and the kind byte ('S'
// snapshot, 'L' list); n = 0 ends the listing, n = all ones means the server
// could not read its catalog.
//
// Pipelining: the server reads one request, carries it out, writes the whole
// reply and only then reads the next, and it sends nothing but replies.  So a
// client may send several requests at once and read their replies afterwards,
// in order: the bytes on the stream are exactly those of the same exchanges
// made one after the other.  The *_batch members do that (see there).
//
// A request is written with one write_full of the whole request; each reply
// element is read with read_full.  Failures print (through
// protocol_report) "Protocol failure - unable to write to stream at %s",
// "Protocol failure - written %d expected %zu at %s" or
// "Protocol failure - expecting length of %zu got %d at %s" with the request
// function's name ("__set_id", "__list_full_meta", ...), and the member returns
// KI_FAILURE_MARKER.  Nothing is undone after a failure.  KI_FAILURE_MARKER
// stays inside the client: IndexClient turns it into a Status.
#pragma once

#include <time.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/iterators.h"
#include "wire/records.h"
#include "wire/request_ids.h"

namespace zud {

// The pointer-sized failure marker of a request function.
constexpr intptr_t KI_FAILURE_MARKER = -1;
// The cursor value that only snap_get_children treats as a failure.
constexpr uint64_t KI_CURSOR_ALL_ONES = ~uint64_t{0};

// Argument records.
struct SnapGetChildrenArgs {
  std::string snap_name;
  std::string snap_path;
};
struct FindByPathArgs {
  std::string path;
  int64_t size = 0;
  struct timespec mtime = {0, 0};
};
struct FullMetaIncArgs {
  std::string _id;
  int32_t inc_by = 0;
};
struct FullMetaChangeStateArgs {
  std::string _id;
  int32_t state = 0;
};
using FullMetaChangeStateArgs = FullMetaChangeStateArgs;
struct SnapArgs {
  std::string snap_name;
  const SnapMetaEntry* se = nullptr;
};
// One request of a listing round (Protocol::listing_round).
struct ListingRequest {
  enum Kind : uint8_t {
    kGetChildren,  // snap_get_children of `dir` in the round's snapshot
    kGetNext,      // `count` snap_meta_get_next requests on `cursor`, in a row
    kCursorClose,  // cursor_close of `cursor`
  };
  Kind kind = kGetNext;
  uint64_t cursor = 0;
  const std::string* dir = nullptr;  // borrowed for the call
  uint32_t count = 1;
};
// What came back for one ListingRequest.
struct ListingReply {
  uint64_t cursor = 0;  // kGetChildren: 0 when no result set was opened
  // kGetNext: the entries before the first end marker, and whether one came.
  std::vector<SnapMetaEntry> entries;
  bool ended = false;
};
// One row of list_tables.
struct TableRow {
  std::string table;
  std::string account;
  std::string snap_name;  // empty for a snapshot list
  char kind = 0;          // 'S' snapshot, 'L' snapshot list
};

// The name under which the entries of a snapshot being replaced are written
// between snap_stage and snap_swap: ".." and the name without its first two
// bytes.  As long as the name, so that destination paths computed from its
// length stay the same; no snapshot name begins with "..".  For names of at
// least 3 bytes.
std::string aside_snap_name(const std::string& snap_name);

// The table of request functions.  Every member returns KI_FAILURE_MARKER when
// the exchange failed on the stream, a record that could not be decoded
// included (the stream's position is then unknown).  Otherwise: members ending
// in a result byte return the byte (0-255); members producing a record or
// iterator return 0 and store it in *out (null for the end marker or cursor 0,
// as the protocol rules say; an undecodable record also leaves null).
// Thread-safe: holds no state.
struct Protocol {
  intptr_t set_id(int fd, const std::string& id) const;
  intptr_t list_full_meta(int fd, std::unique_ptr<FullMetaIterator>* out) const;
  intptr_t list_snap_meta(int fd, const std::string& snap_name,
                          std::unique_ptr<SnapMetaIterator>* out) const;
  intptr_t snap_meta_get_next(int fd, uint64_t cursor, std::unique_ptr<SnapMetaEntry>* out) const;
  // Byte 0 (the server refused to rewind): returns 0 and leaves the iterator
  // unchanged.  Otherwise replaces iter->current with the first entry and
  // returns 1.
  intptr_t snap_meta_reset(int fd, SnapMetaIterator* iter) const;
  intptr_t full_meta_get_next(int fd, uint64_t cursor, std::unique_ptr<FullMetaEntry>* out) const;
  intptr_t snap_drop(int fd, const std::string& snap_name) const;
  // Returns KI_FAILURE_MARKER also for an all-ones cursor.
  intptr_t snap_get_children(int fd, const SnapGetChildrenArgs& args,
                             std::unique_ptr<SnapMetaIterator>* out) const;
  intptr_t snap_meta_insert(int fd, const SnapArgs& args) const;
  intptr_t cursor_close(int fd, uint64_t cursor) const;
  intptr_t full_meta_get_deleted(int fd, std::unique_ptr<FullMetaIterator>* out) const;
  intptr_t full_meta_find_by_path(int fd, const FindByPathArgs& args,
                                  std::unique_ptr<FullMetaEntry>* out) const;
  intptr_t full_meta_insert(int fd, const FullMetaEntry& me) const;
  intptr_t full_meta_inc(int fd, const FullMetaIncArgs& args) const;
  intptr_t full_meta_remove(int fd, const std::string& id) const;
  intptr_t full_meta_change_state(int fd, const FullMetaChangeStateArgs& args) const;
  intptr_t insert_file(int fd, const SnapArgs& args) const;
  intptr_t update_file(int fd, const SnapArgs& args) const;
  intptr_t snaps_meta_insert(int fd, const SnapsMetaEntry& se) const;
  intptr_t snaps_meta_remove(int fd, const std::string& snap_name) const;
  intptr_t list_snaps_meta(int fd, std::unique_ptr<SnapsMetaIterator>* out) const;
  intptr_t snaps_meta_find(int fd, const std::string& snap_name,
                           std::unique_ptr<SnapsMetaEntry>* out) const;
  intptr_t snaps_meta_get_next(int fd, uint64_t cursor, std::unique_ptr<SnapsMetaEntry>* out) const;
  intptr_t snap_stage(int fd, const std::string& snap_name) const;
  intptr_t snap_swap(int fd, const SnapsMetaEntry& se) const;
  // One page of the table list: returns 0 with the rows in *out (none: the
  // end), KI_FAILURE_MARKER when the exchange failed or the server could not
  // read its catalog.
  intptr_t list_tables(int fd, const std::string& after, std::vector<TableRow>* out) const;

  // ---- pipelined forms ----------------------------------------------------
  //
  // Each makes the exchanges of the single member above once per element, in
  // order, with the same request and reply bytes, decoded the same way and
  // reported with the same messages; only the timing differs.  The requests
  // go out in rounds (at most KI_BATCH_ROUND_REQUESTS requests and
  // KI_BATCH_ROUND_BYTES bytes of requests, and, where a reply's size is
  // known in advance, of replies): one write per round, then the round's
  // replies are read back in order.  Nothing beyond the replies of the batch
  // is ever read from the socket.
  //
  // Failures.  A round that cannot be written whole: the first request not
  // wholly written is reported as its single form would report it, the
  // requests before it get their replies read as usual, and it and every
  // later element come back as KI_FAILURE_MARKER without being sent or
  // reported.  A reply that cannot be read (or a record that cannot be
  // decoded) is reported as in the single form; the elements after it are
  // not read and come back as KI_FAILURE_MARKER.  Requests of the round
  // already written stay written (nothing is undone, as for single
  // exchanges).

  // results[i] and records[i] are what full_meta_find_by_path would have
  // returned for queries[i] (and stored in its out).
  void full_meta_find_by_path_batch(int fd, const std::vector<FindByPathArgs>& queries,
                                    std::vector<intptr_t>* results,
                                    std::vector<std::unique_ptr<FullMetaEntry>>* records) const;
  // results[i] is what update_file would have returned for entries[i].
  void update_file_batch(int fd, const std::string& snap_name,
                         const std::vector<const SnapMetaEntry*>& entries,
                         std::vector<intptr_t>* results) const;
  // results[i] is what snap_meta_insert would have returned for entries[i].
  void snap_meta_insert_batch(int fd, const std::string& snap_name,
                              const std::vector<const SnapMetaEntry*>& entries,
                              std::vector<intptr_t>* results) const;
  // results[i] is what full_meta_insert would have returned for records[i].
  void full_meta_insert_batch(int fd, const std::vector<const FullMetaEntry*>& records,
                              std::vector<intptr_t>* results) const;
  // `count` snap_meta_get_next exchanges on one cursor.  *out receives the
  // entries in order up to, not including, the first end marker or
  // unreadable entry (where the single form would return null); the replies
  // after an end marker are read and dropped (a cursor past its end keeps
  // answering the end marker), those after an unreadable entry are not read.
  // 0, or KI_FAILURE_MARKER when a request could not be sent or an entry
  // could not be read; *out then holds the entries read before.
  intptr_t snap_meta_get_next_batch(int fd, uint64_t cursor, size_t count,
                                    std::vector<std::unique_ptr<SnapMetaEntry>>* out) const;
  // The requests of several listings at once (a walk over a snapshot's
  // directories keeps many listings going in one exchange): the same bytes
  // as the single snap_get_children (without the get-next that opens its
  // iterator), snap_meta_get_next and cursor_close exchanges, made in the
  // order given.  Rounds are bounded by KI_BATCH_ROUND_BYTES of requests and
  // KI_LISTING_ROUND_REQUESTS requests.  (*replies)[i] is what came back for
  // requests[i]; a kGetNext reads all its `count` replies, dropping those
  // after an end marker, and a cursor_close's byte is read and ignored, as
  // an iterator's release ignores it.  0 when every reply was read.
  // KI_FAILURE_MARKER when the stream broke (reported as the single form
  // would report it; *replies then ends with the request that broke, and
  // nothing after it is read) or when a snap_get_children answered the
  // all-ones cursor, which the single form treats as a failure (the stream
  // is intact then: every reply is read, and that reply's cursor is all
  // ones).
  intptr_t listing_round(int fd, const std::string& snap_name,
                         const std::vector<ListingRequest>& requests,
                         std::vector<ListingReply>* replies) const;
};

// Bounds of one pipelined round.  A round's requests are written whole before
// any of its replies is read, while the server may be blocked writing a reply
// and not reading: they must fit the socket's send buffer (the kernel's
// default for local sockets is about 208 KiB).  Replies need no bound for
// that (they are read while the server writes them) but are bounded where
// their size is known, so that a round stays small.
constexpr size_t KI_BATCH_ROUND_REQUESTS = 64;
constexpr size_t KI_BATCH_ROUND_BYTES = 32 * 1024;
// A listing round's requests are small (12 bytes for a get-next): the byte
// bound alone keeps it within the send buffer.
constexpr size_t KI_LISTING_ROUND_REQUESTS = 2048;

// The process-wide table, built once (module start-up) and never released.
const Protocol* protocol_init();
extern const Protocol* process_protocol;

}  // namespace zud
