#include "client/snap_tree_reader.h"

#include <algorithm>
#include <utility>

namespace zud {

namespace {

constexpr uint32_t kTypeMask = 0xF000;
constexpr uint32_t kTypeDirectory = 0x4000;

// A listing is asked for kFirstBatch entries first, then twice as many each
// round up to kMaxBatch: a short listing is not asked far past its end (a
// cursor past its end keeps answering the end marker), a long one soon comes
// in large rounds.
constexpr uint32_t kFirstBatch = 16;
constexpr uint32_t kMaxBatch = 1024;
// Get-next requests in one round, so that a round stays within one write of
// the listing round's bounds (client/protocol.h).
constexpr size_t kRoundGetNexts = KI_LISTING_ROUND_REQUESTS - 2 * SnapTreeReader::kOpensPerRound - 2;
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
  current_ = std::make_unique<Listing>("");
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
    if (current_->state != Listing::kUnopened) --listings_ahead_;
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
    pending_.push_back(std::make_unique<Listing>(handed_.path));
  }
  return &handed_;
}

// Puts into the round what `listing` needs next: its opening (collected in
// *opens, sent last), or its next batch of entries.  Listings ahead of the
// one handed out are served within the bounds on reading ahead.
void SnapTreeReader::plan(Listing* listing, bool ahead, Round* round,
                          std::vector<ListingRequest>* opens, std::vector<Listing*>* opened) {
  if (listing->state == Listing::kUnopened) {
    if (ahead && (listings_ahead_ >= kListingsAhead || opens->size() >= kOpensPerRound)) return;
    if (ahead) ++listings_ahead_;
    ListingRequest r;
    r.kind = ListingRequest::kGetChildren;
    r.dir = &listing->dir;
    opens->push_back(r);
    opened->push_back(listing);
    return;
  }
  if (listing->state != Listing::kOpen) return;
  size_t batch = listing->next_batch == 0 ? kFirstBatch : listing->next_batch;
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

// Get-next runs come first, each listing's in a row (the server keeps a
// listing's place within a run of get-next requests), then the closes, then
// the openings.
bool SnapTreeReader::run_round() {
  Round round;
  std::vector<ListingRequest> opens;
  std::vector<Listing*> opened;
  plan(current_.get(), false, &round, &opens, &opened);
  for (size_t k = pending_.size(), seen = 0; k-- > 0 && seen < kWindow; ++seen) {
    plan(pending_[k].get(), true, &round, &opens, &opened);
  }
  for (uint64_t cursor : to_close_) {
    ListingRequest r;
    r.kind = ListingRequest::kCursorClose;
    r.cursor = cursor;
    round.requests.push_back(r);
    round.owners.push_back(nullptr);
  }
  to_close_.clear();
  round.requests.insert(round.requests.end(), opens.begin(), opens.end());
  round.owners.insert(round.owners.end(), opened.begin(), opened.end());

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
    return;
  }
  for (SnapMetaEntry& e : reply.entries) listing->entries.push_back(std::move(e));
  if (ahead) entries_ahead_ += reply.entries.size();
  if (reply.ended) {
    listing->state = Listing::kEnded;
    to_close_.push_back(listing->cursor);
  }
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
