/*
 * Wraps the protocol's stage, swap and drop calls in a scoped object whose two flags decide the
 * cleanup.
 */
#include "client/aside_snapshot.h"

#include "client/protocol.h"

namespace zud {

AsideSnapshot::AsideSnapshot(IndexClient* client, const std::string& snap_name)
    : client_(client), snap_name_(snap_name), aside_(aside_snap_name(snap_name)) {}

AsideSnapshot::~AsideSnapshot() {
  // A refused swap leaves swapped_ false, so the aside is dropped then too.
  if (staged_ && !swapped_) client_->proto->snap_drop(client_->fd, aside_);
}

bool AsideSnapshot::stage() {
  staged_ = client_->proto->snap_stage(client_->fd, snap_name_) == 1;
  return staged_;
}

bool AsideSnapshot::swap(const SnapsMetaEntry& record) {
  swapped_ = client_->proto->snap_swap(client_->fd, record) == 1;
  return swapped_;
}

}  // namespace zud
