#include "base/error_slot.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace zud {

namespace {

// Constant-initialised, so valid before any SnapIndex exists and after the
// last one is gone; worker threads of any object may report at any time.
std::mutex error_mutex;
int error_code = 0;
char error_message[KI_ERROR_SIZE] = {};

// The formatting limit: at most 1998 characters and the terminator.
constexpr size_t kMessageLimit = KI_ERROR_SIZE - 1;

}  // namespace

void error_slot_reset() {
  std::lock_guard<std::mutex> lock(error_mutex);
  error_code = 0;
  errno = 0;
}

void set_error(int errorid, const char* fmt, ...) {
  std::lock_guard<std::mutex> lock(error_mutex);
  if (error_code != 0) return;
  if (errorid != -1) {
    error_code = errorid;
    return;
  }
  error_code = KI_ERROR_MESSAGE_CODE;
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(error_message, kMessageLimit, fmt, ap);
  va_end(ap);
}

int error_slot_code() {
  std::lock_guard<std::mutex> lock(error_mutex);
  return error_code;
}

std::string error_slot_text(int errnum) {
  if (errnum >= KI_ERROR_MESSAGE_CODE) {
    std::lock_guard<std::mutex> lock(error_mutex);
    return error_message;
  }
  char buf[256];
  // GNU strerror_r: returns the text, which may or may not live in buf.
  return strerror_r(errnum, buf, sizeof(buf));
}

}  // namespace zud
