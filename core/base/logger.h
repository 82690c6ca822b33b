// Logger: timestamped, levelled log lines, safe from any thread and across
// processes.
//
// Line format: "[%d/%b/%Y %H:%M:%S %z]" in UTC (zone always +0000), then the
// level's tag filled with the process id, the message and a newline:
//   NOTICE  bit 1   " [PID %d] [NOTICE] "
//   ERROR   bit 2   " [PID %d] [ERROR] "
//   DEBUG   bit 4   " [PID %d] [DEBUG L1] "
//   MESSAGE bit 8   " [PID %d] "
//   VERBOSE bit 16  " [PID %d] [DEBUG L2] "
// A line is written only while a file is set and its bit is in the verbosity.
// Each line is written under log_mutex, then an exclusive flock on the lock file
// "<log lock dir>/<basename of the log file>.lock", and flushed before release.
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

namespace zud {

enum : int {
  KI_LOG_NOTICE = 1,
  KI_LOG_ERROR = 2,
  KI_LOG_DEBUG = 4,
  KI_LOG_MESSAGE = 8,
  KI_LOG_VERBOSE = 16,
  KI_LOG_DEFAULT = 10,
};

struct Logger {
  FILE* log = nullptr;  // open for appending; null while no file is set
  int lock = 0;         // descriptor of the lock file while `log` is set
  int verbose = 0;
  std::mutex log_mutex;

  Logger() = default;
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;
  ~Logger();  // closes the file and the lock descriptor

  bool enabled(int bit) const { return log != nullptr && (verbose & bit) != 0; }

  void log_error(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void log_debug(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void log_verbose(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void log_notice(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void log_message(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
};

// A logger with no file.
std::unique_ptr<Logger> logger_init();
// The process's one logger that never has a file, for callers given none:
// every line sent to it is dropped.
Logger* quiet_logger();
// Closes any previous file (the logger is then unset), opens the lock file
// (created 0600 when missing; on failure prints "Unable to open lock file %s
// error %s" to stderr, or the refusal of base/lock_file.h for a planted name)
// and the log for appending.  False on failure, leaving
// the logger unset.  Request thread only, never while workers run.
bool logger_set_file(Logger* logger, const std::string& file_name, int verbose);
void logger_destroy(Logger* logger);

}  // namespace zud
