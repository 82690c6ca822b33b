#include "client/listing_rounds.h"

#include <algorithm>
#include <utility>

namespace zud {

namespace {

// A listing's first batch is sized after the listings that ended last (the
// smaller of the last two, and its end marker: directories of one tree tend
// to look alike), at least kLeastFirstBatch and at most kMostFirstBatch; each
// later batch is twice the one before, up to kMaxBatch.  A cursor past its
// end keeps answering the end marker, so asking too much costs only those
// requests; asking too little costs the listing one more round.
constexpr uint32_t kLeastFirstBatch = 2;
constexpr uint32_t kMostFirstBatch = 128;
constexpr uint32_t kMaxBatch = 1024;
// Get-next requests in one round (12 bytes each), so that with its closes
// and openings a round stays within one write of the listing round's bounds
// (client/protocol.h) unless the directories' paths are very long; a longer
// round is only split.  Closes beyond those of kListingsAhead + 1 listings
// take their room from the get-next requests.
constexpr size_t kRoundGetNexts = 1536;
constexpr size_t kRoundOthers = ListingRounds::kOpensPerRound + 2;
static_assert(kRoundGetNexts + ListingRounds::kListingsAhead + kRoundOthers <=
              KI_LISTING_ROUND_REQUESTS);
// What the listing being handed out can always ask for, whatever the closes.
constexpr size_t kLeastRoundGetNexts = 256;

}  // namespace

ListingRounds::ListingRounds(IndexClient* client, std::string snap_name,
                             std::mutex* exchange_mutex)
    : client_(client), snap_name_(std::move(snap_name)), mutex_(exchange_mutex) {}

void ListingRounds::plan_open(RoundListing* listing, ListingRound* round) const {
  ListingRequest r;
  r.kind = ListingRequest::kGetChildren;
  r.dir = &listing->dir;
  round->opens.push_back(r);
  round->opened.push_back(listing);
}

void ListingRounds::plan_read(RoundListing* listing, ListingRound* round) const {
  const size_t closes = to_close_.size();
  const size_t room = KI_LISTING_ROUND_REQUESTS - kRoundOthers;
  const size_t limit = std::max(kLeastRoundGetNexts,
                                std::min(kRoundGetNexts, closes < room ? room - closes : 0));
  size_t batch = listing->next_batch == 0 ? first_batch() : listing->next_batch;
  batch = std::min(batch, round->get_nexts < limit ? limit - round->get_nexts : 0);
  if (listing->ahead) {
    const size_t held = entries_ahead_ + round->ahead_asked;
    batch = std::min(batch, held < kEntriesAhead ? kEntriesAhead - held : 0);
    round->ahead_asked += batch;
  }
  if (batch == 0) return;
  listing->next_batch = static_cast<uint32_t>(std::min<size_t>(2 * batch, kMaxBatch));
  ListingRequest r;
  r.kind = ListingRequest::kGetNext;
  r.cursor = listing->cursor;
  r.count = static_cast<uint32_t>(batch);
  round->requests.push_back(r);
  round->owners.push_back(listing);
  round->get_nexts += batch;
}

void ListingRounds::plan_reads_ahead(ListingRound* round) const {
  std::vector<RoundListing*> ahead;
  for (RoundListing* listing : open_) {
    if (listing->ahead) ahead.push_back(listing);
  }
  std::stable_sort(ahead.begin(), ahead.end(),
                   [](const RoundListing* a, const RoundListing* b) { return a->rank > b->rank; });
  for (RoundListing* listing : ahead) plan_read(listing, round);
}

// Get-next runs come first, each listing's in a row (the server keeps a
// listing's place within a run of get-next requests), then the closes, then
// the openings.
bool ListingRounds::run(ListingRound* round) {
  if (!failure_.ok()) return false;
  for (uint64_t cursor : to_close_) {
    ListingRequest r;
    r.kind = ListingRequest::kCursorClose;
    r.cursor = cursor;
    round->requests.push_back(r);
    round->owners.push_back(nullptr);
  }
  to_close_.clear();
  round->requests.insert(round->requests.end(), round->opens.begin(), round->opens.end());
  round->owners.insert(round->owners.end(), round->opened.begin(), round->opened.end());

  std::vector<ListingReply> replies;
  Status s;
  {
    std::unique_lock<std::mutex> lock;
    if (mutex_ != nullptr) lock = std::unique_lock<std::mutex>(*mutex_);
    s = client_->try_listing_round(snap_name_, round->requests, &replies);
  }
  for (size_t i = 0; i < replies.size(); ++i) {
    if (round->owners[i] != nullptr) apply(replies[i], round->owners[i]);
  }
  if (!s.ok()) failure_ = s;
  return s.ok();
}

void ListingRounds::apply(ListingReply& reply, RoundListing* listing) {
  if (listing->state == RoundListing::kUnopened) {
    opened(listing, reply.cursor);
    return;
  }
  for (SnapMetaEntry& e : reply.entries) listing->entries.push_back(std::move(e));
  if (listing->ahead) entries_ahead_ += reply.entries.size();
  listing->received += reply.entries.size();
  if (reply.ended) {
    ended(listing);
    ended_sizes_[0] = ended_sizes_[1];
    ended_sizes_[1] = listing->received;
  }
}

// Cursor 0: no result set, an empty directory; all ones: refused (the round
// failed).
void ListingRounds::opened(RoundListing* listing, uint64_t cursor) {
  const bool none = cursor == 0 || cursor == KI_CURSOR_ALL_ONES;
  listing->cursor = none ? 0 : cursor;
  listing->state = none ? RoundListing::kEnded : RoundListing::kOpen;
  if (!none) open_.push_back(listing);
}

void ListingRounds::ended(RoundListing* listing) {
  listing->state = RoundListing::kEnded;
  to_close_.push_back(listing->cursor);
  forget_open(listing);
}

void ListingRounds::forget_open(const RoundListing* listing) {
  auto it = std::find(open_.begin(), open_.end(), listing);
  if (it != open_.end()) open_.erase(it);
}

void ListingRounds::stop_ahead(RoundListing* listing) {
  if (!listing->ahead) return;
  listing->ahead = false;
  entries_ahead_ -= listing->entries.size();
}

void ListingRounds::drop(RoundListing* listing) {
  stop_ahead(listing);
  if (listing->state == RoundListing::kOpen) ended(listing);
  listing->state = RoundListing::kEnded;
}

void ListingRounds::close_all() {
  std::vector<ListingRequest> closes;
  auto close = [&](uint64_t cursor) {
    ListingRequest r;
    r.kind = ListingRequest::kCursorClose;
    r.cursor = cursor;
    closes.push_back(r);
  };
  for (uint64_t cursor : to_close_) close(cursor);
  to_close_.clear();
  for (const RoundListing* listing : open_) close(listing->cursor);
  open_.clear();
  if (closes.empty()) return;
  std::unique_lock<std::mutex> lock;
  if (mutex_ != nullptr) lock = std::unique_lock<std::mutex>(*mutex_);
  if (!failure_.ok() || !client_->sound()) return;
  std::vector<ListingReply> replies;
  client_->try_listing_round(snap_name_, closes, &replies);
}

size_t ListingRounds::cursors_ahead() const {
  return static_cast<size_t>(std::count_if(open_.begin(), open_.end(),
                                           [](const RoundListing* l) { return l->ahead; }));
}

uint32_t ListingRounds::first_batch() const {
  const size_t expected = std::min(ended_sizes_[0], ended_sizes_[1]) + 1;
  return static_cast<uint32_t>(std::clamp<size_t>(expected, kLeastFirstBatch, kMostFirstBatch));
}

}  // namespace zud
