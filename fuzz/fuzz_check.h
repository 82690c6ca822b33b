// The fuzz targets' own assertion.  The message goes through the sanitizer
// runtime's report channel, which stays visible when libFuzzer discards the
// target's standard error (-close_fd_mask=2); then the process aborts and
// libFuzzer saves the input as a crash.
#pragma once

#include <cstdio>
#include <cstdlib>

extern "C" void __sanitizer_report_error_summary(const char* error_summary);

inline void fuzz_check(bool ok, const char* what) {
  if (ok) return;
  char line[256];
  snprintf(line, sizeof(line), "fuzz check failed: %s", what);
  __sanitizer_report_error_summary(line);
  abort();
}
