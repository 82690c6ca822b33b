/*
 * Writes formatted log lines to one append-mode file shared by threads and processes.
 * logger_set_file opens the lock file, then the log, and stores both in the Logger only once both
 * are open; while log is null, enabled() is false and the level functions drop their lines. Each
 * level function hands its arguments to write_line, which builds the whole line before it takes
 * the locks. close_log undoes the setup, both for the destructor and before a change of file.
 */
#include "base/logger.h"

#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "base/locations.h"
#include "base/lock_file.h"
#include "base/status.h"

namespace zud {

namespace {

// Tags in the order of the level bits they belong to.
const char* tag_format(int bit) {
  switch (bit) {
    case KI_LOG_NOTICE:
      return " [PID %d] [NOTICE] ";
    case KI_LOG_ERROR:
      return " [PID %d] [ERROR] ";
    case KI_LOG_DEBUG:
      return " [PID %d] [DEBUG L1] ";
    case KI_LOG_VERBOSE:
      return " [PID %d] [DEBUG L2] ";
    default:
      return " [PID %d] ";
  }
}

// The final path component as POSIX basename() gives it: trailing slashes
// ignored, "/" for a name of slashes only, "." for the empty name.
std::string final_component(const std::string& name) {
  if (name.empty()) return ".";
  // For "/a/b//", end is 3 and slash is 2, so begin is 3 and the result is "b".
  size_t end = name.find_last_not_of('/');
  if (end == std::string::npos) return "/";
  size_t slash = name.rfind('/', end);
  size_t begin = slash == std::string::npos ? 0 : slash + 1;
  return name.substr(begin, end + 1 - begin);
}

// "<log lock dir>/<final component of file_name>.lock".
std::string lock_path_for(const std::string& file_name) {
  return log_lock_dir() + "/" + final_component(file_name) + ".lock";
}

void close_log(Logger* logger) {
  // With no file set, lock is 0, the number of standard input, so this return keeps that
  // descriptor from being closed.
  if (logger->log == nullptr) return;
  fclose(logger->log);
  ::close(logger->lock);
  logger->log = nullptr;
  logger->lock = 0;
  logger->verbose = 0;
}

// The common body of the level functions.
void write_line(Logger* logger, int bit, const char* fmt, va_list ap) {
  if (!logger->enabled(bit)) return;
  time_t now = time(nullptr);
  struct tm utc;
  gmtime_r(&now, &utc);
  char stamp[30];
  if (strftime(stamp, sizeof(stamp), "[%d/%b/%Y %H:%M:%S %z]", &utc) == 0) stamp[0] = '\0';
  // The longest tag, a DEBUG one with a ten-digit process id, takes 29 characters plus the NUL,
  // which fills this buffer exactly.
  char tag[30];
  snprintf(tag, sizeof(tag), tag_format(bit), static_cast<int>(getpid()));

  std::string line = stamp;
  line += tag;
  line += StringVPrintf(fmt, ap);
  line += '\n';

  // Mutex first, then the file lock; released in reverse.
  std::lock_guard<std::mutex> guard(logger->log_mutex);
  // Threads share this descriptor, so flock alone would not hold them apart; the mutex does that,
  // and flock excludes other processes. A signal can interrupt the wait, hence the retry on EINTR.
  while (::flock(logger->lock, LOCK_EX) < 0 && errno == EINTR) {
  }
  fwrite(line.data(), 1, line.size(), logger->log);
  fflush(logger->log);
  ::flock(logger->lock, LOCK_UN);
}

}  // namespace

#define KI_LOGGER_LEVEL(name, bit)          \
  void Logger::name(const char* fmt, ...) { \
    if (!enabled(bit)) return;              \
    va_list ap;                             \
    va_start(ap, fmt);                      \
    write_line(this, bit, fmt, ap);         \
    va_end(ap);                             \
  }

KI_LOGGER_LEVEL(log_notice, KI_LOG_NOTICE)
KI_LOGGER_LEVEL(log_error, KI_LOG_ERROR)
KI_LOGGER_LEVEL(log_debug, KI_LOG_DEBUG)
KI_LOGGER_LEVEL(log_message, KI_LOG_MESSAGE)
KI_LOGGER_LEVEL(log_verbose, KI_LOG_VERBOSE)

#undef KI_LOGGER_LEVEL

Logger::~Logger() { close_log(this); }

std::unique_ptr<Logger> logger_init() { return std::make_unique<Logger>(); }

Logger* quiet_logger() {
  static Logger logger;
  return &logger;
}

bool logger_set_file(Logger* logger, const std::string& file_name, int verbose) {
  close_log(logger);
  std::string lock_path = lock_path_for(file_name);
  std::string refusal;
  int lock = open_lock_file(lock_path, &refusal);
  if (lock < 0) {
    if (refusal.empty()) {
      fprintf(stderr, "Unable to open lock file %s error %s", lock_path.c_str(), strerror(errno));
    } else {
      fprintf(stderr, "%s", refusal.c_str());
    }
    return false;
  }
  FILE* log = fopen(file_name.c_str(), "ae");
  if (log == nullptr) {
    ::close(lock);
    return false;
  }
  logger->log = log;
  logger->lock = lock;
  logger->verbose = verbose;
  return true;
}

// The destructor closes the files. A logger from logger_init must first be released from its
// unique_ptr, or it would be deleted twice.
void logger_destroy(Logger* logger) { delete logger; }

}  // namespace zud
