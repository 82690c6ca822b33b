#include "browse/diagnostics.h"

#include <cstring>

namespace zud {

namespace {

// Fixed-size text fields are printed up to their first NUL or their end, so a
// record that fills a field completely cannot make the printer read past it.
template <size_t N>
int text_len(const char (&field)[N]) {
  return static_cast<int>(strnlen(field, N));
}

}  // namespace

int64_t get_usage(IndexClient* client) {
  std::unique_ptr<FullMetaIterator> listing = client->list_full_meta();
  if (!listing) return 0;
  // Summed as unsigned: sizes come from the server, and a broken one must not
  // make the sum overflow (undefined behaviour); it wraps instead.
  uint64_t total = 0;
  while (listing->has_next()) {
    std::unique_ptr<FullMetaEntry> record = listing->get_next();
    if (record) total += static_cast<uint64_t>(record->size);
  }
  return static_cast<int64_t>(total);
}

void print_full_meta_line(FILE* out, const FullMetaEntry& me) {
  std::fprintf(out, "%.*s %ld %ld %.*s %d %d %s\n", text_len(me._id), me._id,
               static_cast<long>(me.size), static_cast<long>(me.mtime.tv_sec), text_len(me.hash),
               me.hash, me.references, me.state, me.path.c_str());
}

void print_snap_meta_line(FILE* out, const SnapMetaEntry& se) {
  std::fprintf(out, "%.*s %s %s %s %ld %ld %ld %s %u %s %u\n", text_len(se.full_id), se.full_id,
               se.path.c_str(), "", se.link.c_str(), static_cast<long>(se.size),
               static_cast<long>(se.mtime.tv_sec), static_cast<long>(se.perms), se.user.c_str(),
               se.uid, se.group.c_str(), se.gid);
}

void print_full_meta(IndexClient* client, FILE* out) {
  std::unique_ptr<FullMetaIterator> listing = client->list_full_meta();
  if (!listing) return;
  while (std::unique_ptr<FullMetaEntry> record = listing->get_next()) {
    print_full_meta_line(out, *record);
  }
}

void print_snap_meta(IndexClient* client, const std::string& snap_name, FILE* out) {
  std::unique_ptr<SnapMetaIterator> listing = client->list_snap_meta(snap_name);
  if (!listing) return;
  while (std::unique_ptr<SnapMetaEntry> entry = listing->get_next()) {
    print_snap_meta_line(out, *entry);
  }
}

}  // namespace zud
