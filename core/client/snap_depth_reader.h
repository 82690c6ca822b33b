// SnapDepthReader: a snapshot's listings in the order of a depth-first walk
// that decides, entry by entry, which directories it enters (the restore's
// merge with the local tree).  open() lists one directory; next() hands out
// its entries in the server's order; after a directory was handed out,
// enter() makes that directory's listing the current one, and the listing
// it came from resumes once the entered one has ended.
//
// Listings are read ahead in pipelined rounds (client/listing_rounds.h):
// while the walk is in one listing, the listings of the directories it may
// enter next (those read but not yet handed out in the current listing,
// below them in the listings already read ahead for them, then in the
// listings the walk is inside of, nearest first) are opened and read in the
// same rounds as the current listing's next batch and the closes of the
// listings that ended.  A listing read ahead that the walk passes over
// without entering is closed and never handed out.  Reading ahead changes
// only when the requests are made, never which entries are handed out,
// their order or where a failure stops the walk: once a round failed, next()
// hands out nothing more and no other exchange is made.
//
// A directory is entered only when its path is longer than the one listed
// and begins with it; another is entered as an empty listing, so that no
// answer of a server (an entry listed among its own children) can make the
// walk loop.
//
// Ownership and threads: borrows the client and the mutex, which must
// outlive it.  The mutex (may be null) is held around every exchange, so
// that workers may share the client under it.  Destroying the reader closes
// the cursors it still holds when the connection is sound.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/status.h"
#include "client/index_client.h"
#include "client/listing_rounds.h"
#include "wire/records.h"

namespace zud {

class SnapDepthReader {
 public:
  SnapDepthReader(IndexClient* client, std::string snap_name, std::mutex* exchange_mutex);
  ~SnapDepthReader();
  SnapDepthReader(const SnapDepthReader&) = delete;
  SnapDepthReader& operator=(const SnapDepthReader&) = delete;

  // Makes the listing of dir the current one, the walk's outermost; called
  // once, before anything else.  Its exchanges are made by next().
  void open(std::string dir);
  // The next entry of the current listing, valid until the next call to
  // next().  Null once when the current listing has ended (the listing it
  // was entered from resumes at the following call; finished() after the
  // outermost), and from a failed round on (status()).
  const SnapMetaEntry* next();
  // Enters the directory that next() handed out last (see above), at most
  // once.
  void enter();

  // The directory of the current listing.
  const std::string& dir() const { return current_->dir; }
  // The outermost listing has ended.
  bool finished() const { return !current_ || (current_->told_end && suspended_.empty()); }
  const Status& status() const { return rounds_.status(); }

 private:
  // children[i], when there is one, is the listing read ahead for the
  // directory entries[i]; children is never longer than entries.
  struct Listing : RoundListing {
    using RoundListing::RoundListing;
    std::deque<std::unique_ptr<Listing>> children;
    bool told_end = false;  // next() has told its end
  };
  // What a round may still open.
  struct OpenRoom {
    size_t cursors;
    size_t seen = 0;
  };

  const SnapMetaEntry* hand_out();
  bool run_round();
  void plan_opens(ListingRound* round);
  bool plan_opens_in(Listing* listing, ListingRound* round, OpenRoom* room);
  bool may_open(const ListingRound& round, const OpenRoom& room) const;
  void drop(Listing* listing);

  ListingRounds rounds_;
  std::unique_ptr<Listing> current_;
  std::vector<std::unique_ptr<Listing>> suspended_;  // the walk is inside of; innermost last
  SnapMetaEntry handed_;
  std::unique_ptr<Listing> handed_child_;  // read ahead for handed_, until passed or entered
};

}  // namespace zud
