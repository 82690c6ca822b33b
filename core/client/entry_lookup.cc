/*
 * Finds one snapshot entry by listing its parent directory and comparing paths until one matches.
 * The checked form keeps a failed exchange apart from a missing entry, and the plain form folds
 * both into null.
 */
#include "client/entry_lookup.h"

#include "wire/entry_path.h"

namespace zud {

Result<std::unique_ptr<SnapMetaEntry>> try_get_snap_meta_entry(IndexClient* client,
                                                               const std::string& source,
                                                               const std::string& snap_name,
                                                               std::mutex* meta_mutex) {
  std::unique_ptr<SnapMetaIterator> listing;
  {
    std::lock_guard<std::mutex> lock(*meta_mutex);
    Result<std::unique_ptr<SnapMetaIterator>> opened =
        client->try_snap_get_children(snap_name, snap_entry_parent(source));
    if (!opened.ok()) return opened.status();
    listing = opened.take();
  }
  // Success with a null entry: the parent has no listing, so the entry does not exist.
  if (!listing) return std::unique_ptr<SnapMetaEntry>();
  std::unique_ptr<SnapMetaEntry> found;
  while (listing->has_next()) {
    std::unique_ptr<SnapMetaEntry> entry = listing->get_next();
    if (entry && entry->path == source) {
      found = std::move(entry);
      break;
    }
  }
  // A listing that broke off before the entry was found says nothing of it.
  const Status listed = found ? Status::OK() : listing->status();
  std::lock_guard<std::mutex> lock(*meta_mutex);
  // The status had to be copied before this point, as the listing is gone afterwards. Resetting
  // here keeps the release under the mutex, which scope exit would unlock first.
  listing.reset();
  if (!listed.ok()) return listed;
  return found;
}

std::unique_ptr<SnapMetaEntry> get_snap_meta_entry(IndexClient* client, const std::string& source,
                                                   const std::string& snap_name,
                                                   std::mutex* meta_mutex) {
  Result<std::unique_ptr<SnapMetaEntry>> r =
      try_get_snap_meta_entry(client, source, snap_name, meta_mutex);
  // Callers that must tell an absent entry from a lost connection need the checked form.
  return r.ok() ? r.take() : nullptr;
}

}  // namespace zud
