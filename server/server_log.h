// The server's log: one line per event on standard error, which the service
// manager (journald) or the test harness collects.
//
// Line format: "<UTC time, ISO 8601> dozorurur[<pid>]: <level>: <message>\n",
// written with a single write call so that lines of concurrent threads never
// interleave.  Debug lines appear only after server_log::set_debug(true).
#pragma once

namespace server_log {

void set_debug(bool on);
bool debug_enabled();

void info(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void warn(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void debug(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace server_log
