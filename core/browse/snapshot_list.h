// The account's snapshots as the index lists them: name and hash of each, in
// the index's order (byte order of the names).  Unlike the IndexClient
// wrappers, a failed exchange is told apart from an empty list: scripts use
// the list to decide what to remove or import, and an empty answer caused by
// a lost connection must not read as "no snapshots".
#pragma once

#include <string>
#include <vector>

#include "base/status.h"
#include "client/index_client.h"

namespace zud {

struct SnapshotListing {
  std::string name;
  std::string hash;  // up to its first NUL byte
};

// On failure *out is cleared and the Status carries the message the script
// sees: "Unable to list snapshots: the connection to the ZudUrivi server
// failed" (the exchange broke) or "Unable to list snapshots: the ZudUrivi
// server refused the listing" (it answered no cursor).
Status list_snapshots(IndexClient* client, std::vector<SnapshotListing>* out);

}  // namespace zud
