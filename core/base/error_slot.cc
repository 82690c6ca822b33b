#include "base/error_slot.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

// Constant-initialised, so valid before any SnapIndex exists and after the
// last one is gone; worker threads of any object may report at any time.
std::mutex ki_error_mutex;
int ki_errno = 0;
char ki_error[KI_ERROR_SIZE] = {};

// The formatting limit: at most 1998 characters and the terminator.
constexpr size_t kMessageLimit = KI_ERROR_SIZE - 1;

}  // namespace

void ki_error_init() {
  std::lock_guard<std::mutex> lock(ki_error_mutex);
  ki_errno = 0;
  errno = 0;
}


void ki_set_error(int errorid, const char* fmt, ...) {
  std::lock_guard<std::mutex> lock(ki_error_mutex);
  if (ki_errno != 0) return;
  if (errorid != -1) {
    ki_errno = errorid;
    return;
  }
  ki_errno = KI_ERROR_MESSAGE_CODE;
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(ki_error, kMessageLimit, fmt, ap);
  va_end(ap);
}

int ki_get_errno() {
  std::lock_guard<std::mutex> lock(ki_error_mutex);
  return ki_errno;
}

std::string ki_strerror(int errnum) {
  if (errnum >= KI_ERROR_MESSAGE_CODE) {
    std::lock_guard<std::mutex> lock(ki_error_mutex);
    return ki_error;
  }
  char buf[256];
  // GNU strerror_r: returns the text, which may or may not live in buf.
  return strerror_r(errnum, buf, sizeof(buf));
}
