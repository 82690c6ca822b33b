// Connection: one client of the index, served on its own thread.
//
// Reads a request (function id and arguments), carries it out on the store
// and adds its whole reply to the replies collected, until the client closes
// the socket.  The collected replies are written, in request order, whenever
// the next read might wait for the client (or kRepliesMax bytes of them have
// piled up), so a client that sends several requests at once (pipelining)
// gets their replies in one write, and the server never waits for a client
// that may be waiting for a reply.
//
// Group commit: consecutive requests of one kind that the client has sent
// together are applied in one transaction when the group ends (at another
// request, at a read that might wait, or at kGroupMax requests):
// update_file requests for one snapshot, snap_meta_insert/insert_file
// requests for one snapshot (snapshot_store::put_entries), and
// full_meta_insert requests (records_store::insert_all).  Each request's
// result is what it would have been alone, and the replies are added after
// the commit, so an acknowledged change is always in the journal.
//
// The connection is closed, and the event logged, when the client
// sends an unknown function id, a string length of 0 or above
// KI_STRING_LENGTH_MAX, a record that cannot be decoded, or drops the
// connection in the middle of a request; a change is made only once its
// request has been read whole.
//
// Replacing a snapshot (snap_stage, snap_swap) is snapshot_store.h's; an aside
// this connection staged and left is dropped when the connection ends.
// list_tables answers from the catalog and needs no set_id.  Below the
// free-space floor the writes are refused (resource_limits.h).
//
// Before a successful set_id every operation answers failure (result byte 0,
// cursor 0, end marker).  Invalid account ids and snapshot names (name_rules.h)
// are answered the same way.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "account.h"
#include "cursor_cache.h"
#include "cursor_registry.h"
#include "engine.h"
#include "store.h"
#include "wire.h"

class Connection {
 public:
  // Takes ownership of fd.  id names the connection in log lines.
  Connection(Store& store, int fd, uint64_t id);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Serves requests until the peer closes or misbehaves.
  void run();

 private:
  enum class Outcome { kReply, kClose };

  Outcome serve_one(wire::RequestReader& in, int32_t fn, std::string* reply);
  bool reading_failed(wire::Read r, const wire::RequestReader& in, int32_t fn);

  // Handlers: each reads its arguments, acts and appends its reply.  A false
  // return means the request could not be read (connection closes).
  bool set_id(wire::RequestReader& in, std::string* reply);
  bool open_records(wire::RequestReader& in, ResultKind kind, std::string* reply);
  bool open_snapshot(wire::RequestReader& in, ResultKind kind, std::string* reply);
  bool open_list(wire::RequestReader& in, std::string* reply);
  bool get_next(wire::RequestReader& in, int32_t fn, std::string* reply);
  bool reset(wire::RequestReader& in, std::string* reply);
  bool close_cursor(wire::RequestReader& in, std::string* reply);
  bool snap_drop(wire::RequestReader& in, std::string* reply);
  bool find_by_path(wire::RequestReader& in, std::string* reply);
  bool full_by_id(wire::RequestReader& in, int32_t fn, std::string* reply);
  bool list_insert(wire::RequestReader& in, std::string* reply);
  bool list_remove(wire::RequestReader& in, std::string* reply);
  bool list_find(wire::RequestReader& in, std::string* reply);
  bool snap_stage(wire::RequestReader& in, std::string* reply);
  bool snap_swap(wire::RequestReader& in, std::string* reply);
  bool list_tables(wire::RequestReader& in, std::string* reply);
  // Drops the asides this connection staged and left (connection end).
  void drop_abandoned_asides();

  // The requests that join a group: update_file, snap_meta_insert and
  // insert_file (count_reference false), full_meta_insert.
  bool queue_entry(wire::RequestReader& in, bool count_reference);
  bool queue_record(wire::RequestReader& in);
  // Applies the pending group and adds its replies.
  void commit_group();
  void commit_entries();
  void commit_records();
  // commit_group, then writes the collected replies.  False (and the
  // connection is to close) when they could not be delivered.
  bool settle();

  // Every argument read goes through got(), which remembers how it failed.
  bool got(wire::Read r);
  // A snapshot name, or with allow_aside also an aside name (name_rules.h).
  bool read_snapshot_name(wire::RequestReader& in, std::string* name, bool* valid,
                          bool allow_aside = true);
  // Below the free-space floor (resource_limits.h): the request is refused.
  bool room_to_write() const;
  uint64_t open_set(ResultSet set);

  Store& store_;
  const int fd_;
  const uint64_t id_;
  Session session_;
  std::unique_ptr<CursorCache> cache_;  // on session_, made with it
  std::shared_ptr<Account> account_;    // null until a valid set_id
  CursorRegistry cursors_;
  wire::Read last_read_ = wire::Read::kOk;

  static constexpr size_t kGroupMax = 128;
  static constexpr size_t kRepliesMax = 256 * 1024;
  std::string replies_;  // replies not yet written, in request order
  // The pending group: requests read whole, not yet applied nor answered.
  enum class Group { kNone, kUpdateFile, kSnapInsert, kRecordInsert };
  Group group_ = Group::kNone;
  std::string group_snap_;  // kUpdateFile, kSnapInsert
  // Reserved for kGroupMax entries, which are decoded in place.
  std::vector<zud::SnapMetaEntry> group_entries_;
  std::vector<std::unique_ptr<zud::FullMetaEntry>> group_records_;
  // find_by_path's path and answer (connection.cc).
  std::string lookup_path_;
  zud::FullMetaEntry lookup_record_;
  bool reply_failed_ = false;
  // Asides staged here and not yet swapped: (account, aside name).
  std::vector<std::pair<std::shared_ptr<Account>, std::string>> staged_;
};
