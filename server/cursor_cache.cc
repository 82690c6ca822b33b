/*
 * Lends WiredTiger cursors from a list of slots and takes them back for reuse. A Lease gets its
 * slot from acquire, or from find_held when a listing resumes, and marks it idle again in release;
 * a slot is matched by URI, config, snapshot table and generation. Slots are allocated one by one,
 * so a lease's pointer stays valid while the vector grows or other slots are erased. Nothing here
 * locks the slots, so calls must stay on one thread.
 */
#include "cursor_cache.h"

#include <cstring>

namespace {

// The file object of table `name` when the table has its one default column
// group there and no engine index; empty otherwise (or when it is not known).
std::string file_of_table(WT_SESSION* s, const std::string& name) {
  WT_CURSOR* meta = nullptr;
  if (s->open_cursor(s, "metadata:", nullptr, nullptr, &meta) != 0) return std::string();
  std::string file;
  const std::string colgroup = "colgroup:" + name;
  meta->set_key(meta, colgroup.c_str());
  const char* config = nullptr;
  if (meta->search(meta) == 0 && meta->get_value(meta, &config) == 0) {
    // For table "a" the text sought is source="file:a.wt". The 8 skips source=" and the closing
    // quote is checked so that a longer name such as file:a.wt2 does not match.
    const char* source = std::strstr(config, "source=\"");
    const std::string expected = "file:" + name + ".wt";
    if (source != nullptr && std::strncmp(source + 8, expected.c_str(), expected.size()) == 0 &&
        source[8 + expected.size()] == '"') {
      file = expected;
    }
  }
  // An index would not be maintained through the file object.
  const std::string indexes = "index:" + name + ":";
  meta->set_key(meta, indexes.c_str());
  int exact = 0;
  // search_near may land on either side of the prefix. After a smaller key, one next() gives the
  // first key at or above it, which starts with the prefix if an index exists.
  int ret = file.empty() ? WT_NOTFOUND : meta->search_near(meta, &exact);
  if (ret == 0 && exact < 0) ret = meta->next(meta);
  const char* key = nullptr;
  if (ret == 0 && meta->get_key(meta, &key) == 0 &&
      std::strncmp(key, indexes.c_str(), indexes.size()) == 0) {
    file.clear();
  } else if (ret != 0 && ret != WT_NOTFOUND) {
    // The index question stayed open, so the caller falls back to the table cursor.
    file.clear();
  }
  meta->close(meta);
  return file;
}

}  // namespace

int CursorCache::Lease::open(CursorCache& cache, const std::string& uri, const char* config) {
  release();
  int ret = cache.acquire(uri, config, nullptr, 0, &slot_);
  if (ret == 0) c_ = slot_->cursor;
  return ret;
}

int CursorCache::Lease::open_snapshot(CursorCache& cache, const SnapTable& table,
                                      const std::string& uri, const char* config) {
  release();
  int ret = cache.acquire(uri, config, &table, table.generation.load(), &slot_);
  if (ret == 0) c_ = slot_->cursor;
  return ret;
}

int CursorCache::Lease::open_snapshot_held(CursorCache& cache, const SnapTable& table,
                                           const std::string& uri, uint64_t hold,
                                           bool* positioned) {
  release();
  hold_ = hold;
  cache.holding_ = true;
  slot_ = cache.find_held(uri, &table, table.generation.load(), hold);
  *positioned = slot_ != nullptr;
  if (slot_ != nullptr) {
    slot_->lent = true;
    c_ = slot_->cursor;
    return 0;
  }
  // open_snapshot releases again, but release leaves hold_ alone, so keep_position still works on
  // the new cursor.
  return open_snapshot(cache, table, uri);
}

void CursorCache::Lease::release() {
  if (slot_ != nullptr) {
    if (keep_ != 0) {
      slot_->hold = keep_;
    } else {
      c_->reset(c_);
      slot_->hold = 0;
    }
    slot_->lent = false;
  }
  slot_ = nullptr;
  c_ = nullptr;
  // Keeping a position must be asked for on each loan.
  keep_ = 0;
}

CursorCache::Slot* CursorCache::find_held(const std::string& uri, const SnapTable* table,
                                          uint64_t generation, uint64_t hold) {
  if (!holding_) return nullptr;
  for (const auto& slot : slots_) {
    if (slot->hold == hold && !slot->lent && slot->table == table &&
        slot->generation == generation && slot->uri == uri && slot->config.empty()) {
      return slot.get();
    }
  }
  return nullptr;
}

void CursorCache::drop_holds() {
  if (!holding_) return;
  for (const auto& slot : slots_) {
    if (slot->hold != 0 && !slot->lent) {
      slot->cursor->reset(slot->cursor);
      slot->hold = 0;
    }
  }
  holding_ = false;
}

int CursorCache::acquire(const std::string& uri, const char* config, const SnapTable* table,
                         uint64_t generation, Slot** out) {
  const char* cfg = config != nullptr ? config : "";
  for (size_t i = 0; i < slots_.size(); ++i) {
    Slot& slot = *slots_[i];
    if (slot.lent || slot.uri != uri || slot.config != cfg || slot.table != table) continue;
    // Erasing moves the later slots down, so the index steps back to visit the one that takes this
    // place. At 0 it wraps and the loop's increment returns it to 0.
    if (slot.generation != generation) {
      // Opened before a drop of its table: of no further use.
      close_slot(i--);
      continue;
    }
    if (slot.hold != 0) {
      // Another use of a listing's cursor: its position is given up.
      slot.cursor->reset(slot.cursor);
      slot.hold = 0;
    }
    slot.lent = true;
    *out = &slot;
    return 0;
  }
  // When every cursor is lent (a step uses a few), the cache grows instead.
  if (slots_.size() >= kMaxCursors) evict_idle();
  WT_CURSOR* c = nullptr;
  int ret = s_->open_cursor(s_, cursor_uri(uri).c_str(), nullptr, config, &c);
  if (ret != 0) return ret;
  auto slot = std::make_unique<Slot>();
  // The requested URI is stored, not the file URI actually opened, because later lookups compare
  // against the request.
  slot->uri = uri;
  slot->config = cfg;
  slot->table = table;
  slot->generation = generation;
  slot->cursor = c;
  slot->lent = true;
  *out = slot.get();
  slots_.push_back(std::move(slot));
  return 0;
}

// Turns "table:x" into "file:x.wt" when file_of_table confirms it; other URIs pass unchanged.
std::string CursorCache::cursor_uri(const std::string& uri) {
  constexpr char kTable[] = "table:";
  if (uri.compare(0, sizeof(kTable) - 1, kTable) != 0) return uri;
  auto it = cursor_uris_.find(uri);
  if (it != cursor_uris_.end()) return it->second;
  std::string file = file_of_table(s_, uri.substr(sizeof(kTable) - 1));
  // Not yet made (or not of the plain kind): asked again on the next open.
  if (file.empty()) return uri;
  // A connection meets a handful of tables; a client cycling through many
  // snapshot names makes the map start again rather than grow.
  if (cursor_uris_.size() >= 64) cursor_uris_.clear();
  cursor_uris_.emplace(uri, file);
  return file;
}

void CursorCache::close_slot(size_t i) {
  // Slot has no destructor that closes its cursor, so this must come before the erase.
  slots_[i]->cursor->close(slots_[i]->cursor);
  slots_.erase(slots_.begin() + static_cast<std::ptrdiff_t>(i));
}

// Takes the idle slot opened earliest, not the one least recently used. A held position counts as
// idle and is lost with its cursor.
bool CursorCache::evict_idle() {
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (!slots_[i]->lent) {
      close_slot(i);
      return true;
    }
  }
  return false;
}

void CursorCache::close_snapshot_cursors() {
  // Going backwards, an erase shifts only slots already visited.
  for (size_t i = slots_.size(); i-- > 0;) {
    if (slots_[i]->table != nullptr && !slots_[i]->lent) close_slot(i);
  }
}

void CursorCache::close_all() {
  for (const auto& slot : slots_) slot->cursor->close(slot->cursor);
  slots_.clear();
}

std::shared_lock<TableGate> lock_gate_shared(CursorCache& cache, TableGate& gate) {
  // Trying first lets an uncontended request keep its open cursors.
  std::shared_lock<TableGate> l(gate, std::try_to_lock);
  if (!l.owns_lock()) {
    cache.close_snapshot_cursors();
    l.lock();
  }
  return l;
}

std::unique_lock<TableGate> lock_gate_exclusive(CursorCache& cache, TableGate& gate) {
  // Done even if the gate is free, since this session's own cursors would also block the drop.
  cache.close_snapshot_cursors();
  return std::unique_lock<TableGate>(gate);
}
