#include "client/snap_tree_reader.h"

#include <utility>

namespace zud {

namespace {

// How far down the stack a round looks for listings to open.
constexpr size_t kWindow = 2 * SnapTreeReader::kListingsAhead;

}  // namespace

SnapTreeReader::SnapTreeReader(IndexClient* client, std::string snap_name)
    : rounds_(client, std::move(snap_name), nullptr) {}

SnapTreeReader::~SnapTreeReader() {
  if (!finished_) rounds_.close_all();
}

Status SnapTreeReader::open() {
  current_ = std::make_unique<Listing>("");
  run_round();
  return rounds_.status();
}

const SnapMetaEntry* SnapTreeReader::next() {
  while (rounds_.status().ok() && current_ != nullptr) {
    if (!current_->entries.empty()) return hand_out();
    if (current_->state != RoundListing::kEnded) {
      if (!run_round()) return nullptr;
      continue;
    }
    current_.reset();
    if (pending_.empty()) break;
    current_ = std::move(pending_.back());
    pending_.pop_back();
    rounds_.stop_ahead(current_.get());
  }
  if (rounds_.status().ok() && !finished_) {
    rounds_.close_all();
    finished_ = true;
  }
  return nullptr;
}

const SnapMetaEntry* SnapTreeReader::hand_out() {
  handed_ = std::move(current_->entries.front());
  current_->entries.pop_front();
  if (is_directory_entry(handed_) && handed_.path.size() > current_->dir.size()) {
    auto pushed = std::make_unique<Listing>(handed_.path);
    pushed->ahead = true;
    pushed->rank = pending_.size();
    pending_.push_back(std::move(pushed));
    current_->pushed_dirs = true;
  }
  return &handed_;
}

// The listings on the stack are next only once the one handed out has
// pushed all its directories: while it is pushing more, new ones would be
// opened only to wait behind those, so none is.
bool SnapTreeReader::run_round() {
  ListingRound round;
  if (current_->state == RoundListing::kUnopened) rounds_.plan_open(current_.get(), &round);
  if (current_->state == RoundListing::kOpen) rounds_.plan_read(current_.get(), &round);
  rounds_.plan_reads_ahead(&round);
  if (!current_->pushed_dirs) plan_opens(&round);
  return rounds_.run(&round);
}

// Listings near the top of the stack are opened.
void SnapTreeReader::plan_opens(ListingRound* round) {
  size_t cursors = rounds_.cursors_ahead();
  for (size_t k = pending_.size(), seen = 0; k-- > 0 && seen < kWindow; ++seen) {
    if (cursors >= kListingsAhead || round->opens.size() >= kOpensPerRound) break;
    if (pending_[k]->state != RoundListing::kUnopened) continue;
    rounds_.plan_open(pending_[k].get(), round);
    ++cursors;
  }
}

}  // namespace zud
