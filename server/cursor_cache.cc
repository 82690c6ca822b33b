#include "cursor_cache.h"

int CursorCache::Lease::open(CursorCache& cache, const std::string& uri, const char* config) {
  release();
  int ret = cache.acquire(uri, config, nullptr, 0, &slot_);
  if (ret == 0) c_ = slot_->cursor;
  return ret;
}

int CursorCache::Lease::open_snapshot(CursorCache& cache, const SnapTable& table,
                                      const std::string& uri) {
  release();
  int ret = cache.acquire(uri, nullptr, &table, table.generation.load(), &slot_);
  if (ret == 0) c_ = slot_->cursor;
  return ret;
}

void CursorCache::Lease::release() {
  if (slot_ == nullptr) return;
  c_->reset(c_);
  slot_->lent = false;
  slot_ = nullptr;
  c_ = nullptr;
}

int CursorCache::acquire(const std::string& uri, const char* config, const SnapTable* table,
                         uint64_t generation, Slot** out) {
  const char* cfg = config != nullptr ? config : "";
  for (size_t i = 0; i < slots_.size(); ++i) {
    Slot& slot = *slots_[i];
    if (slot.lent || slot.uri != uri || slot.config != cfg || slot.table != table) continue;
    if (slot.generation != generation) {
      // Opened before a drop of its table: of no further use.
      close_slot(i--);
      continue;
    }
    slot.lent = true;
    *out = &slot;
    return 0;
  }
  // When every cursor is lent (a step uses a few), the cache grows instead.
  if (slots_.size() >= kMaxCursors) evict_idle();
  WT_CURSOR* c = nullptr;
  int ret = s_->open_cursor(s_, uri.c_str(), nullptr, config, &c);
  if (ret != 0) return ret;
  auto slot = std::make_unique<Slot>();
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

void CursorCache::close_slot(size_t i) {
  slots_[i]->cursor->close(slots_[i]->cursor);
  slots_.erase(slots_.begin() + static_cast<std::ptrdiff_t>(i));
}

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
  for (size_t i = slots_.size(); i-- > 0;) {
    if (slots_[i]->table != nullptr && !slots_[i]->lent) close_slot(i);
  }
}

void CursorCache::close_all() {
  for (const auto& slot : slots_) slot->cursor->close(slot->cursor);
  slots_.clear();
}

std::shared_lock<TableGate> lock_gate_shared(CursorCache& cache, TableGate& gate) {
  std::shared_lock<TableGate> l(gate, std::try_to_lock);
  if (!l.owns_lock()) {
    cache.close_snapshot_cursors();
    l.lock();
  }
  return l;
}

std::unique_lock<TableGate> lock_gate_exclusive(CursorCache& cache, TableGate& gate) {
  cache.close_snapshot_cursors();
  return std::unique_lock<TableGate>(gate);
}
