#include "client/entry_lookup.h"

#include "wire/entry_path.h"

std::unique_ptr<KI_SnapMetaEntry> get_snap_meta_entry(KI_Client* client, const std::string& source,
                                                      const std::string& snap_name,
                                                      std::mutex* meta_mutex) {
  std::unique_ptr<KI_SnapMetaIterator> listing;
  {
    std::lock_guard<std::mutex> lock(*meta_mutex);
    listing = client->snap_get_children(snap_name, snap_entry_parent(source));
  }
  if (!listing) return nullptr;
  std::unique_ptr<KI_SnapMetaEntry> found;
  while (listing->hasNext()) {
    std::unique_ptr<KI_SnapMetaEntry> entry = listing->getNext();
    if (entry && entry->path == source) {
      found = std::move(entry);
      break;
    }
  }
  std::lock_guard<std::mutex> lock(*meta_mutex);
  listing.reset();
  return found;
}
