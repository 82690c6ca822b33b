// The process-wide error slot: the first fatal message any thread reports
// during an operation, raised by the request thread at the operation's end.
//
// error_code: 0 nothing recorded; 500 a message is in the slot; any other value
// an error number recorded without a message.  The first report wins until the
// slot is reset by error_slot_reset (every SnapIndex construction).  The mutex is
// statically initialised and lives for the whole process, whatever the number
// of SnapIndex objects.
#pragma once

#include <string>

namespace zud {

constexpr int KI_ERROR_MESSAGE_CODE = 500;
constexpr size_t KI_ERROR_SIZE = 2000;  // at most 1998 characters are kept

// Resets the slot and the calling thread's errno.
void error_slot_reset();
// Under the mutex and only when nothing is recorded: errorid -1 records the
// formatted message (code 500); any other errorid records that number alone.
void set_error(int errorid, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// The recorded number (request thread, after the workers have stopped).
int error_slot_code();
// Below 500: the system's text for the number; 500 and above: the message.
std::string error_slot_text(int errnum);

}  // namespace zud
