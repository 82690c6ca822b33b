// SnapTreeReader: every entry of a snapshot, in the order of its export file
// (client/export_files.h): the top level's listing in the server's order,
// then, from a last-in, first-out stack, the listing of each directory met.
// A directory is descended into only when its path is longer than the one
// listed, so that no answer of a server (an entry listed among its own
// children) can make the walk loop.
//
// Listings are read ahead, many at a time: one pipelined round
// (Protocol::listing_round) asks the listing being handed out and the
// listings open ahead of it for their next entries, opens listings near the
// top of the stack and closes the cursors of the listings that ended, all in
// one exchange.  Reading ahead changes only when the
// requests are made, never which entries are handed out or their order.  It
// is bounded: besides the listing being handed out, at most kListingsAhead
// listings hold a cursor, and the listings read ahead hold at most
// kEntriesAhead entries together.
//
// Ownership and threads: the reader borrows the client, which must outlive
// it; request thread only, while no worker shares the client.  Destroying
// the reader closes the cursors it still holds when the connection is
// sound; after a failed exchange they are left to the connection's end (the
// next operation replaces a connection that failed).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "base/status.h"
#include "client/index_client.h"
#include "wire/records.h"

namespace zud {

class SnapTreeReader {
 public:
  static constexpr size_t kListingsAhead = 256;
  static constexpr size_t kEntriesAhead = 32768;
  // Listings opened in one round.
  static constexpr size_t kOpensPerRound = 64;

  SnapTreeReader(IndexClient* client, std::string snap_name);
  ~SnapTreeReader();
  SnapTreeReader(const SnapTreeReader&) = delete;
  SnapTreeReader& operator=(const SnapTreeReader&) = delete;

  // Opens the top level's listing (of ""): the error when the exchange
  // failed or the server refused the listing.
  Status open();
  // The next entry, valid until the next call; null at the end (the last
  // cursors are closed then) or once an exchange failed (status()).
  const SnapMetaEntry* next();
  // The failure that ended the walk early, if any.
  const Status& status() const { return failure_; }

 private:
  struct Listing {
    enum State { kUnopened, kOpen, kEnded };
    Listing(std::string d, size_t at) : dir(std::move(d)), position(at) {}
    std::string dir;
    size_t position;  // its place on the stack, counted from the bottom
    State state = kUnopened;
    uint64_t cursor = 0;
    std::deque<SnapMetaEntry> entries;  // read, not yet handed out
    uint32_t next_batch = 0;            // 0 until the first batch was asked for
    size_t received = 0;                // entries read so far
    bool pushed_dirs = false;           // handed out a directory to descend into
  };
  // A round being put together: requests[i] was made for owners[i] (null
  // for a cursor_close).
  struct Round {
    std::vector<ListingRequest> requests;
    std::vector<Listing*> owners;
    std::vector<ListingRequest> opens;  // sent after the other requests
    std::vector<Listing*> opened;
    size_t get_nexts = 0;
    size_t ahead_asked = 0;  // get-next requests made for listings ahead
  };

  const SnapMetaEntry* hand_out();
  // Makes one round; false (failure_ set) when it failed.
  bool run_round();
  void plan_open(Listing* listing, Round* round);
  void plan_read(Listing* listing, bool ahead, Round* round);
  void plan_ahead(Round* round);
  void forget_open_ahead(const Listing* listing);
  void apply(ListingReply& reply, Listing* listing, bool ahead);
  void close_all();
  size_t first_batch() const;

  IndexClient* client_;
  std::string snap_name_;
  Status failure_;
  std::unique_ptr<Listing> current_;               // the listing being handed out
  std::vector<std::unique_ptr<Listing>> pending_;  // the stack; its top is the back
  std::vector<uint64_t> to_close_;                 // cursors of ended listings
  std::vector<Listing*> open_ahead_;               // pending listings holding a cursor
  size_t entries_ahead_ = 0;                       // entries held by pending listings
  // The sizes of the last two listings that ended; before any, a guess.
  size_t ended_sizes_[2] = {15, 15};
  SnapMetaEntry handed_;
  bool finished_ = false;
};

}  // namespace zud
