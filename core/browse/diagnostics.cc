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

Result<int64_t> try_get_usage(IndexClient* client) {
  Result<std::unique_ptr<FullMetaIterator>> opened = client->try_list_full_meta();
  if (!opened.ok()) return opened.status();
  std::unique_ptr<FullMetaIterator> listing = opened.take();
  if (!listing) return int64_t{0};
  // Summed as unsigned: sizes come from the server, and a broken one must not
  // make the sum overflow (undefined behaviour); it wraps instead.
  uint64_t total = 0;
  while (listing->has_next()) {
    std::unique_ptr<FullMetaEntry> record = listing->get_next();
    if (record) total += static_cast<uint64_t>(record->size);
  }
  if (!listing->status().ok()) return listing->status();
  return static_cast<int64_t>(total);
}

int64_t get_usage(IndexClient* client) {
  Result<int64_t> r = try_get_usage(client);
  return r.ok() ? r.value() : 0;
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

Status print_full_meta(IndexClient* client, FILE* out) {
  Result<std::unique_ptr<FullMetaIterator>> opened = client->try_list_full_meta();
  if (!opened.ok()) return opened.status();
  std::unique_ptr<FullMetaIterator> listing = opened.take();
  if (!listing) return Status::OK();
  while (std::unique_ptr<FullMetaEntry> record = listing->get_next()) {
    print_full_meta_line(out, *record);
  }
  return listing->status();
}

Status print_snap_meta(IndexClient* client, const std::string& snap_name, FILE* out) {
  Result<std::unique_ptr<SnapMetaIterator>> opened = client->try_list_snap_meta(snap_name);
  if (!opened.ok()) return opened.status();
  std::unique_ptr<SnapMetaIterator> listing = opened.take();
  if (!listing) return Status::OK();
  while (std::unique_ptr<SnapMetaEntry> entry = listing->get_next()) {
    print_snap_meta_line(out, *entry);
  }
  return listing->status();
}

}  // namespace zud
