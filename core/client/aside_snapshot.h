// AsideSnapshot: a snapshot's new contents built beside it and swapped in at
// the end in one step (client/protocol.h: snap_stage, snap_swap), so that the
// old snapshot and its list record stay whole until the new one is complete.
// A way out before the swap drops the aside, which gives up the references
// its entries hold.
//
// Threads: request thread, while no worker shares the client.
#pragma once

#include <string>

#include "client/index_client.h"
#include "wire/records.h"

namespace zud {

class AsideSnapshot {
 public:
  AsideSnapshot(IndexClient* client, const std::string& snap_name);
  ~AsideSnapshot();
  AsideSnapshot(const AsideSnapshot&) = delete;
  AsideSnapshot& operator=(const AsideSnapshot&) = delete;

  // The name under which the new entries are written and read.
  const std::string& name() const { return aside_; }

  // Makes the empty aside; false when the server refused or the exchange
  // failed.
  bool stage();
  // Replaces the snapshot by the aside and stores `record` (named after the
  // snapshot) in the snapshot list; false when refused or failed.
  bool swap(const SnapsMetaEntry& record);

 private:
  IndexClient* client_;
  const std::string snap_name_;
  const std::string aside_;
  bool staged_ = false;
  bool swapped_ = false;
};

}  // namespace zud
