// ListingRounds: what the snapshot readers share (SnapTreeReader in the
// export's order, SnapDepthReader in a depth-first walk's): directory
// listings read many at a time in pipelined rounds (Protocol::listing_round),
// the size of each listing's batches, the bounds on what is read ahead and
// the closing of the cursors that the listings hold.
//
// A reader owns its listings and plans each round: the listing it hands out
// and the listings it reads ahead ask for their next batches, listings are
// opened; run() adds the closes of the listings that ended, makes the round
// and files every reply with the listing it was made for.  After a failed
// round no other exchange is made, and the cursors still open are left to
// the connection's end (the next operation replaces a connection that
// failed).
//
// Ownership and threads: borrows the client (and the mutex), which must
// outlive it.  The mutex, when given, is held around every exchange, so
// that other threads sharing the client under it can go on meanwhile.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "base/status.h"
#include "client/index_client.h"
#include "wire/records.h"

namespace zud {

// A directory's entry (its type bits), the kind of entry both readers
// descend into.
inline bool is_directory_entry(const SnapMetaEntry& e) { return (e.perms & 0xF000) == 0x4000; }

// One directory's listing as a reader reads it.
struct RoundListing {
  enum State { kUnopened, kOpen, kEnded };
  explicit RoundListing(std::string d) : dir(std::move(d)) {}
  std::string dir;
  State state = kUnopened;
  uint64_t cursor = 0;
  std::deque<SnapMetaEntry> entries;  // read, not yet handed out
  uint32_t next_batch = 0;            // 0 until the first batch was asked for
  size_t received = 0;                // entries read so far
  // Read for later, before it is handed out: its cursor counts against
  // kListingsAhead and its entries against kEntriesAhead.
  bool ahead = false;
  // Among the listings read ahead, those of a higher rank ask first.
  size_t rank = 0;
};

// One round being put together: requests[i] is made for owners[i] (null for
// a cursor_close); the openings are sent after the other requests.
struct ListingRound {
  std::vector<ListingRequest> requests;
  std::vector<RoundListing*> owners;
  std::vector<ListingRequest> opens;
  std::vector<RoundListing*> opened;
  size_t get_nexts = 0;
  size_t ahead_asked = 0;  // get-next requests made for listings read ahead
};

class ListingRounds {
 public:
  // Besides the listings being handed out, at most kListingsAhead listings
  // hold a cursor, and the listings read ahead hold at most kEntriesAhead
  // entries together.
  static constexpr size_t kListingsAhead = 256;
  static constexpr size_t kEntriesAhead = 32768;
  // Listings opened in one round.
  static constexpr size_t kOpensPerRound = 64;

  // exchange_mutex may be null (the client is this thread's alone).
  ListingRounds(IndexClient* client, std::string snap_name, std::mutex* exchange_mutex);
  ListingRounds(const ListingRounds&) = delete;
  ListingRounds& operator=(const ListingRounds&) = delete;

  // Asks for the opening of the listing's cursor.
  void plan_open(RoundListing* listing, ListingRound* round) const;
  // Asks an open listing for its next batch; one read ahead gets what the
  // bound on entries read ahead leaves.
  void plan_read(RoundListing* listing, ListingRound* round) const;
  // Every listing read ahead that holds a cursor asks for its next batch,
  // the higher ranks first, so that none keeps its cursor for long.
  void plan_reads_ahead(ListingRound* round) const;
  // Makes the round with the closes of the listings that ended; false once
  // a round failed (status()).
  bool run(ListingRound* round);

  // The listing is handed out from now on: no longer read ahead.
  void stop_ahead(RoundListing* listing);
  // The listing will not be read any more: its cursor, if it holds one, is
  // closed with the next round.
  void drop(RoundListing* listing);
  // One last round closing every cursor still held (their replies are read
  // and ignored), made only when the connection is sound.
  void close_all();

  // Listings read ahead that hold a cursor.
  size_t cursors_ahead() const;
  size_t entries_ahead() const { return entries_ahead_; }
  const Status& status() const { return failure_; }

 private:
  uint32_t first_batch() const;
  void apply(ListingReply& reply, RoundListing* listing);
  void opened(RoundListing* listing, uint64_t cursor);
  void ended(RoundListing* listing);
  void forget_open(const RoundListing* listing);

  IndexClient* client_;
  std::string snap_name_;
  std::mutex* mutex_;
  Status failure_;
  std::vector<RoundListing*> open_;  // every listing holding a cursor, in opening order
  std::vector<uint64_t> to_close_;   // cursors of listings that ended
  size_t entries_ahead_ = 0;         // entries held by listings read ahead
  // The sizes of the last two listings that ended; before any, a guess.
  size_t ended_sizes_[2] = {15, 15};
};

}  // namespace zud
