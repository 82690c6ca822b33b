// Whether the index server answers on its socket, for reports (the
// extension's information page): one connection and one exchange that
// touches no account, each step bounded in time, nothing printed.
#pragma once

#include <string>

#include "base/status.h"

namespace zud {

// OK when a server at socket_path accepted a connection and answered a
// request within timeout_seconds for each step; otherwise the reason ("no socket
// at ...", "connect: Connection refused", "no answer within 2 s", ...).
Status probe_index_server(const std::string& socket_path, int timeout_seconds);

}  // namespace zud
