#include "client/snap_tree_reader.h"

#include <algorithm>
#include <utility>

namespace zud {

namespace {

constexpr uint32_t kTypeMask = 0xF000;
constexpr uint32_t kTypeDirectory = 0x4000;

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
// (one per listing that ended, at most kListingsAhead + 1) and openings a
// round stays within one write of the listing round's bounds
// (client/protocol.h) unless the directories' paths are very long; a longer
// round is only split.
constexpr size_t kRoundGetNexts = 1536;
static_assert(kRoundGetNexts + SnapTreeReader::kListingsAhead + SnapTreeReader::kOpensPerRound +
                  2 <=
              KI_LISTING_ROUND_REQUESTS);
// How far down the stack a round looks for listings to open or read ahead.
constexpr size_t kWindow = 2 * SnapTreeReader::kListingsAhead;

bool is_directory(const SnapMetaEntry& e) { return (e.perms & kTypeMask) == kTypeDirectory; }

}  // namespace

SnapTreeReader::SnapTreeReader(IndexClient* client, std::string snap_name)
    : client_(client), snap_name_(std::move(snap_name)) {}

SnapTreeReader::~SnapTreeReader() {
  if (!finished_) close_all();
}

Status SnapTreeReader::open() {
  current_ = std::make_unique<Listing>("", 0);
  run_round();
  return failure_;
}

const SnapMetaEntry* SnapTreeReader::next() {
  while (failure_.ok() && current_ != nullptr) {
    if (!current_->entries.empty()) return hand_out();
    if (current_->state != Listing::kEnded) {
      if (!run_round()) return nullptr;
      continue;
    }
    current_.reset();
    if (pending_.empty()) break;
    current_ = std::move(pending_.back());
    pending_.pop_back();
    if (current_->state == Listing::kOpen) forget_open_ahead(current_.get());
    entries_ahead_ -= current_->entries.size();
  }
  if (failure_.ok() && !finished_) {
    close_all();
    finished_ = true;
  }
  return nullptr;
}

const SnapMetaEntry* SnapTreeReader::hand_out() {
  handed_ = std::move(current_->entries.front());
  current_->entries.pop_front();
  if (is_directory(handed_) && handed_.path.size() > current_->dir.size()) {
    pending_.push_back(std::make_unique<Listing>(handed_.path, pending_.size()));
    current_->pushed_dirs = true;
  }
  return &handed_;
}

// Asks for the opening of `listing`'s cursor (the openings are sent last).
void SnapTreeReader::plan_open(Listing* listing, Round* round) {
  ListingRequest r;
  r.kind = ListingRequest::kGetChildren;
  r.dir = &listing->dir;
  round->opens.push_back(r);
  round->opened.push_back(listing);
}

// Asks an open listing for its next batch.  Listings ahead of the one handed
// out get what the bound on entries read ahead leaves.
void SnapTreeReader::plan_read(Listing* listing, bool ahead, Round* round) {
  size_t batch = listing->next_batch == 0 ? first_batch() : listing->next_batch;
  batch = std::min(batch, kRoundGetNexts - round->get_nexts);
  if (ahead) {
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

// Reading ahead: every listing already open ahead is read on (nearest the
// top of the stack first), wherever it now stands, so that none keeps its
// cursor for long; listings near the top are opened.  The listings on the
// stack are next only once the one handed out has pushed all its
// directories: while it is pushing more, new ones would be opened only to
// wait behind those, so none is.
void SnapTreeReader::plan_ahead(Round* round) {
  std::sort(open_ahead_.begin(), open_ahead_.end(),
            [](const Listing* a, const Listing* b) { return a->position > b->position; });
  for (Listing* listing : open_ahead_) plan_read(listing, true, round);
  if (current_->pushed_dirs) return;
  size_t cursors = open_ahead_.size();
  for (size_t k = pending_.size(), seen = 0; k-- > 0 && seen < kWindow; ++seen) {
    if (cursors >= kListingsAhead || round->opens.size() >= kOpensPerRound) break;
    if (pending_[k]->state != Listing::kUnopened) continue;
    plan_open(pending_[k].get(), round);
    ++cursors;
  }
}

// Get-next runs come first, each listing's in a row (the server keeps a
// listing's place within a run of get-next requests), then the closes, then
// the openings.
bool SnapTreeReader::run_round() {
  Round round;
  if (current_->state == Listing::kUnopened) plan_open(current_.get(), &round);
  if (current_->state == Listing::kOpen) plan_read(current_.get(), false, &round);
  plan_ahead(&round);
  for (uint64_t cursor : to_close_) {
    ListingRequest r;
    r.kind = ListingRequest::kCursorClose;
    r.cursor = cursor;
    round.requests.push_back(r);
    round.owners.push_back(nullptr);
  }
  to_close_.clear();
  round.requests.insert(round.requests.end(), round.opens.begin(), round.opens.end());
  round.owners.insert(round.owners.end(), round.opened.begin(), round.opened.end());

  std::vector<ListingReply> replies;
  const Status s = client_->try_listing_round(snap_name_, round.requests, &replies);
  for (size_t i = 0; i < replies.size(); ++i) {
    Listing* listing = round.owners[i];
    if (listing != nullptr) apply(replies[i], listing, listing != current_.get());
  }
  if (!s.ok()) failure_ = s;
  return s.ok();
}

void SnapTreeReader::apply(ListingReply& reply, Listing* listing, bool ahead) {
  if (listing->state == Listing::kUnopened) {
    // Cursor 0: no result set, an empty directory; all ones: refused (the
    // round failed).
    const bool none = reply.cursor == 0 || reply.cursor == KI_CURSOR_ALL_ONES;
    listing->cursor = none ? 0 : reply.cursor;
    listing->state = none ? Listing::kEnded : Listing::kOpen;
    if (ahead && !none) open_ahead_.push_back(listing);
    return;
  }
  for (SnapMetaEntry& e : reply.entries) listing->entries.push_back(std::move(e));
  if (ahead) entries_ahead_ += reply.entries.size();
  listing->received += reply.entries.size();
  if (reply.ended) {
    listing->state = Listing::kEnded;
    to_close_.push_back(listing->cursor);
    if (ahead) forget_open_ahead(listing);
    ended_sizes_[0] = ended_sizes_[1];
    ended_sizes_[1] = listing->received;
  }
}

void SnapTreeReader::forget_open_ahead(const Listing* listing) {
  auto it = std::find(open_ahead_.begin(), open_ahead_.end(), listing);
  if (it != open_ahead_.end()) open_ahead_.erase(it);
}

size_t SnapTreeReader::first_batch() const {
  const size_t expected = std::min(ended_sizes_[0], ended_sizes_[1]) + 1;
  return std::clamp<size_t>(expected, kLeastFirstBatch, kMostFirstBatch);
}

// One last round closing every cursor still held (their bytes are read and
// ignored), when the connection is sound.
void SnapTreeReader::close_all() {
  std::vector<ListingRequest> closes;
  auto close = [&](uint64_t cursor) {
    ListingRequest r;
    r.kind = ListingRequest::kCursorClose;
    r.cursor = cursor;
    closes.push_back(r);
  };
  for (uint64_t cursor : to_close_) close(cursor);
  to_close_.clear();
  if (current_ && current_->state == Listing::kOpen) close(current_->cursor);
  for (const auto& listing : pending_) {
    if (listing->state == Listing::kOpen) close(listing->cursor);
  }
  if (closes.empty() || !client_->sound()) return;
  std::vector<ListingReply> replies;
  client_->try_listing_round(snap_name_, closes, &replies);
}

}  // namespace zud
