/*
 * Builds the socket, lock and data paths by appending fixed suffixes to one root, looked up again
 * on each call.
 */
#include "base/locations.h"

#include <cstdlib>

namespace zud {

namespace {
constexpr const char kDefaultRoot[] = "/usr/local/durudov";
}

std::string root_prefix() {
  const char* env = std::getenv("ZUDURIVI_ROOT");
  // An empty variable counts as unset; otherwise the paths would start at "/tmp" or "/var".
  if (env != nullptr && env[0] != '\0') return env;
  return kDefaultRoot;
}

std::string server_socket_path() { return root_prefix() + "/tmp/dozorurur/sock_001.sock"; }
std::string account_lock_dir() { return root_prefix() + "/var/run/dozorurur"; }
std::string log_lock_dir() { return root_prefix() + "/var/run/duduririz5/logs"; }
std::string server_data_dir() { return root_prefix() + "/var/lib/dozorurur"; }

}  // namespace zud
