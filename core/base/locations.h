// The system's fixed locations.  All of them live under one prefix,
// /usr/local/durudov, which the environment variable ZUDURIVI_ROOT replaces when
// set (tests and non-root installs).  Nothing else is read from the environment.
#pragma once

#include <string>

namespace zud {

// The prefix: $ZUDURIVI_ROOT when set and non-empty, else "/usr/local/durudov".
std::string root_prefix();

std::string server_socket_path();  // <root>/tmp/dozorurur/sock_001.sock
std::string account_lock_dir();    // <root>/var/run/dozorurur
std::string log_lock_dir();        // <root>/var/run/duduririz5/logs
std::string server_data_dir();     // <root>/var/lib/dozorurur

}  // namespace zud
