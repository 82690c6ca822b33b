#include "browse/snapshot_list.h"

#include <cstring>
#include <memory>

namespace zud {

namespace {

Status connection_failed() {
  return Status::Error("Unable to list snapshots: the connection to the ZudUrivi server failed");
}

SnapshotListing listing_of(const SnapsMetaEntry& record) {
  return {record.snap_name, std::string(record.hash, strnlen(record.hash, sizeof record.hash))};
}

}  // namespace

Status list_snapshots(IndexClient* client, std::vector<SnapshotListing>* out) {
  out->clear();
  std::unique_ptr<SnapsMetaIterator> iter;
  if (client->proto->list_snaps_meta(client->fd, &iter) == KI_FAILURE_MARKER) {
    return connection_failed();
  }
  if (!iter)
    return Status::Error("Unable to list snapshots: the ZudUrivi server refused the listing");
  // Bound to the client from here on, so that its cursor is closed at the end.
  iter->client = client;
  std::unique_ptr<SnapsMetaEntry> record = std::move(iter->current);
  while (record) {
    out->push_back(listing_of(*record));
    if (client->proto->snaps_meta_get_next(client->fd, iter->cursor, &record) ==
        KI_FAILURE_MARKER) {
      // The stream is broken: closing the cursor could only fail again.
      iter->client = nullptr;
      out->clear();
      return connection_failed();
    }
  }
  return Status::OK();
}

}  // namespace zud
