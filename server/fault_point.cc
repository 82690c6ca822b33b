/*
 * Kills the process with SIGKILL when the reached name equals the one in the environment. That
 * value is read at the first call and kept; when unset, reach returns at once.
 */
#include "fault_point.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "server_log.h"

namespace fault_point {
namespace {

const char* armed() {
  static const char* const name = getenv("ZUD_SERVER_CRASH_AT");
  return name;
}

}  // namespace

void reach(const char* name) {
  const char* target = armed();
  if (target == nullptr || strcmp(target, name) != 0) return;
  server_log::warn("crash point %s reached: killing the server", name);
  kill(getpid(), SIGKILL);
  // Keeps this thread from running on past the point before the signal takes effect.
  pause();
}

}  // namespace fault_point
