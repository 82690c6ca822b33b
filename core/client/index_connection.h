// Opening an index connection: a local stream socket connected to the index
// server and bound to one account with the set_id handshake.
#pragma once

#include <memory>
#include <string>

#include "base/logger.h"
#include "base/status.h"
#include "client/snap_index_state.h"

namespace zud {

// On success *out holds a new SharedClient with one reference (the caller
// owns it and drops it with shared_client_destroy).  On failure *out is null,
// no descriptor is left open, and the Status carries the message the script
// sees: "ERROR opening socket", "Unable to connect to the ZudUrivi server", or
// "ZudUrivi protocol error client has been closed on function
// init_client_instance" when the handshake could not be sent or answered.
// The socket path is read from the fixed locations at every call.  The
// script's message names no path; `logger` (may be null) gets it with the
// system's reason: "Unable to connect to the ZudUrivi server at %s: %s".
Status connect_index_server(const std::string& id, SharedClient** out, Logger* logger = nullptr);

// Called when an operation starts, before its first exchange: a connection
// that an earlier exchange found broken, that shows itself broken while idle
// (the server restarted: the peer hung up) or that was made by another
// process (the object crossed a fork) is replaced by a new one, bound to the
// same account with set_id, once.  Iterators of the old connection go stale.
// On failure the old connection stays as it was and the Status carries the
// message connect_index_server would give.
Status ensure_index_connection(IndexClient* client);

// Another connection bound with set_id to the account of `client`, with the
// same bounded wait, for work an operation spreads over several connections.
// Null when it cannot be opened or the handshake fails; nothing is logged,
// the caller goes on with the connections it has.
std::unique_ptr<IndexClient> open_companion_connection(const IndexClient& client);

}  // namespace zud
