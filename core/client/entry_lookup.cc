#include "client/entry_lookup.h"

#include "wire/entry_path.h"

namespace zud {

std::unique_ptr<SnapMetaEntry> get_snap_meta_entry(IndexClient* client, const std::string& source,
                                                   const std::string& snap_name,
                                                   std::mutex* meta_mutex) {
  std::unique_ptr<SnapMetaIterator> listing;
  {
    std::lock_guard<std::mutex> lock(*meta_mutex);
    listing = client->snap_get_children(snap_name, snap_entry_parent(source));
  }
  if (!listing) return nullptr;
  std::unique_ptr<SnapMetaEntry> found;
  while (listing->has_next()) {
    std::unique_ptr<SnapMetaEntry> entry = listing->get_next();
    if (entry && entry->path == source) {
      found = std::move(entry);
      break;
    }
  }
  std::lock_guard<std::mutex> lock(*meta_mutex);
  listing.reset();
  return found;
}

}  // namespace zud
