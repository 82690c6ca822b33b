#include "client/snap_depth_reader.h"

#include <utility>

namespace zud {

namespace {

// How many directories, in the walk's order from where it stands, a round
// looks at for listings to open.
constexpr size_t kWindow = 2 * ListingRounds::kListingsAhead;

// Whether entering e from the listing of dir lists e's children.
bool lists_below(const std::string& dir, const SnapMetaEntry& e) {
  return is_directory_entry(e) && e.path.size() > dir.size() &&
         e.path.compare(0, dir.size(), dir) == 0;
}

}  // namespace

SnapDepthReader::SnapDepthReader(IndexClient* client, std::string snap_name,
                                 std::mutex* exchange_mutex)
    : rounds_(client, std::move(snap_name), exchange_mutex) {}

SnapDepthReader::~SnapDepthReader() { rounds_.close_all(); }

void SnapDepthReader::open(std::string dir) {
  current_ = std::make_unique<Listing>(std::move(dir));
}

const SnapMetaEntry* SnapDepthReader::next() {
  if (handed_child_) {
    drop(handed_child_.get());
    handed_child_.reset();
  }
  while (current_ != nullptr && rounds_.status().ok()) {
    if (!current_->entries.empty()) return hand_out();
    if (current_->state != RoundListing::kEnded) {
      if (!run_round()) return nullptr;
      continue;
    }
    if (!current_->told_end) {
      current_->told_end = true;
      return nullptr;
    }
    if (suspended_.empty()) return nullptr;
    current_ = std::move(suspended_.back());
    suspended_.pop_back();
  }
  return nullptr;
}

const SnapMetaEntry* SnapDepthReader::hand_out() {
  handed_ = std::move(current_->entries.front());
  current_->entries.pop_front();
  if (!current_->children.empty()) {
    handed_child_ = std::move(current_->children.front());
    current_->children.pop_front();
  }
  return &handed_;
}

void SnapDepthReader::enter() {
  std::unique_ptr<Listing> child = std::move(handed_child_);
  if (!lists_below(current_->dir, handed_)) {
    child = std::make_unique<Listing>(handed_.path);
    child->state = RoundListing::kEnded;
  } else if (!child) {
    child = std::make_unique<Listing>(handed_.path);
  }
  rounds_.stop_ahead(child.get());
  suspended_.push_back(std::move(current_));
  current_ = std::move(child);
}

bool SnapDepthReader::run_round() {
  ListingRound round;
  if (current_->state == RoundListing::kUnopened) rounds_.plan_open(current_.get(), &round);
  if (current_->state == RoundListing::kOpen) rounds_.plan_read(current_.get(), &round);
  rounds_.plan_reads_ahead(&round);
  plan_opens(&round);
  return rounds_.run(&round);
}

// The walk's order: the current listing's directories (each followed by the
// directories of the listing read ahead for it), then those of the listings
// it is inside of, from the innermost out.
void SnapDepthReader::plan_opens(ListingRound* round) {
  OpenRoom room{rounds_.cursors_ahead()};
  if (!plan_opens_in(current_.get(), round, &room)) return;
  for (size_t k = suspended_.size(); k-- > 0;) {
    if (!plan_opens_in(suspended_[k].get(), round, &room)) return;
  }
}

// False once nothing more may be opened in this round.
bool SnapDepthReader::plan_opens_in(Listing* listing, ListingRound* round, OpenRoom* room) {
  for (size_t i = 0; i < listing->entries.size(); ++i) {
    const SnapMetaEntry& e = listing->entries[i];
    if (!lists_below(listing->dir, e)) continue;
    if (++room->seen > kWindow) return false;
    if (listing->children.size() <= i) listing->children.resize(i + 1);
    std::unique_ptr<Listing>& child = listing->children[i];
    if (child) {
      if (!plan_opens_in(child.get(), round, room)) return false;
      continue;
    }
    if (!may_open(*round, *room)) return false;
    child = std::make_unique<Listing>(e.path);
    child->ahead = true;
    rounds_.plan_open(child.get(), round);
    ++room->cursors;
  }
  return true;
}

// A listing is opened ahead only while the bounds leave room for its cursor
// and its first entries.
bool SnapDepthReader::may_open(const ListingRound& round, const OpenRoom& room) const {
  return room.cursors < ListingRounds::kListingsAhead &&
         round.opens.size() < ListingRounds::kOpensPerRound &&
         rounds_.entries_ahead() + round.ahead_asked < ListingRounds::kEntriesAhead;
}

// A listing read ahead for a directory the walk passed over, and every
// listing read ahead below it.
void SnapDepthReader::drop(Listing* listing) {
  for (const std::unique_ptr<Listing>& child : listing->children) {
    if (child) drop(child.get());
  }
  rounds_.drop(listing);
}

}  // namespace zud
