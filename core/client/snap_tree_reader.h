// SnapTreeReader: every entry of a snapshot, in the order of its export file
// (client/export_files.h): the top level's listing in the server's order,
// then, from a last-in, first-out stack, the listing of each directory met.
// A directory is descended into only when its path is longer than the one
// listed, so that no answer of a server (an entry listed among its own
// children) can make the walk loop.
//
// Listings are read ahead, many at a time (client/listing_rounds.h): one
// pipelined round asks the listing being handed out and the listings open
// ahead of it for their next entries, opens listings near the top of the
// stack and closes the cursors of the listings that ended, all in one
// exchange.  Reading ahead changes only when the requests are made, never
// which entries are handed out or their order.  It is bounded: besides the
// listing being handed out, at most kListingsAhead listings hold a cursor,
// and the listings read ahead hold at most kEntriesAhead entries together.
//
// Ownership and threads: the reader borrows the client, which must outlive
// it; request thread only, while no worker shares the client.  Destroying
// the reader closes the cursors it still holds when the connection is
// sound; after a failed exchange they are left to the connection's end (the
// next operation replaces a connection that failed).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/status.h"
#include "client/index_client.h"
#include "client/listing_rounds.h"
#include "wire/records.h"

namespace zud {

class SnapTreeReader {
 public:
  static constexpr size_t kListingsAhead = ListingRounds::kListingsAhead;
  static constexpr size_t kEntriesAhead = ListingRounds::kEntriesAhead;
  static constexpr size_t kOpensPerRound = ListingRounds::kOpensPerRound;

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
  const Status& status() const { return rounds_.status(); }

 private:
  // A listing on the stack is read ahead; its rank is its place there,
  // counted from the bottom, so that the top is read first.
  struct Listing : RoundListing {
    using RoundListing::RoundListing;
    bool pushed_dirs = false;  // handed out a directory to descend into
  };

  const SnapMetaEntry* hand_out();
  // Makes one round; false (status() set) when it failed.
  bool run_round();
  void plan_opens(ListingRound* round);

  ListingRounds rounds_;
  std::unique_ptr<Listing> current_;               // the listing being handed out
  std::vector<std::unique_ptr<Listing>> pending_;  // the stack; its top is the back
  SnapMetaEntry handed_;
  bool finished_ = false;
};

}  // namespace zud
