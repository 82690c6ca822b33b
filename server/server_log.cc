/*
 * Formats each message into one complete line before writing it to standard error; the level
 * functions differ only in their tag, except that debug first checks a process-wide flag.
 */
#include "server_log.h"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <string>

#include "base/status.h"
#include "wire/byte_io.h"

using namespace zud;

namespace server_log {
namespace {

std::atomic<bool> g_debug{false};

void emit(const char* level, const char* fmt, va_list ap) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  struct tm tm;
  gmtime_r(&now.tv_sec, &tm);
  char stamp[64];
  strftime(stamp, sizeof(stamp), "%Y-%m-%dT%H:%M:%S", &tm);
  // Nanoseconds are cut, not rounded, to milliseconds: 1999999 gives .001.
  std::string line = zud::StringPrintf("%s.%03ldZ dozorurur[%d]: %s: ", stamp,
                                       now.tv_nsec / 1000000, static_cast<int>(getpid()), level);
  line += zud::StringVPrintf(fmt, ap);
  line += '\n';
  (void)zud::write_full(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

void set_debug(bool on) { g_debug.store(on); }
bool debug_enabled() { return g_debug.load(); }

// va_start has to run in the variadic function itself, so each level gets its own wrapper around
// emit.
#define SERVER_LOG_LEVEL(fn, tag) \
  void fn(const char* fmt, ...) { \
    va_list ap;                   \
    va_start(ap, fmt);            \
    emit(tag, fmt, ap);           \
    va_end(ap);                   \
  }

SERVER_LOG_LEVEL(info, "info")
SERVER_LOG_LEVEL(warn, "warning")
SERVER_LOG_LEVEL(error, "error")
#undef SERVER_LOG_LEVEL

void debug(const char* fmt, ...) {
  // Checked before formatting, so a suppressed message costs little beyond its arguments.
  if (!debug_enabled()) return;
  va_list ap;
  va_start(ap, fmt);
  emit("debug", fmt, ap);
  va_end(ap);
}

}  // namespace server_log
