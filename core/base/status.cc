/*
 * Formats printf-style messages into strings and Status values; both variadic functions only open
 * a va_list and leave the formatting to StringVPrintf.
 */
#include "base/status.h"

#include <cstdio>

namespace zud {

std::string StringVPrintf(const char* fmt, va_list ap) {
  va_list copy;
  // The first vsnprintf consumes its list, so it gets a copy and ap stays usable for the second
  // pass.
  va_copy(copy, ap);
  char small[512];
  int n = vsnprintf(small, sizeof(small), fmt, copy);
  va_end(copy);
  if (n < 0) return std::string();
  if (static_cast<size_t>(n) < sizeof(small)) return std::string(small, n);
  std::string out(static_cast<size_t>(n), '\0');
  vsnprintf(out.data(), out.size() + 1, fmt, ap);
  return out;
}

std::string StringPrintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = StringVPrintf(fmt, ap);
  va_end(ap);
  return s;
}

Status Status::Errorf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = StringVPrintf(fmt, ap);
  va_end(ap);
  return Error(std::move(s));
}

}  // namespace zud
