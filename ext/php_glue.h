// Shared glue between the engine and the core: raising exceptions, parsing
// arguments uniformly, reaching a SnapIndex's native state, and copying PHP
// strings and arrays into plain C++ values.  Request thread only.
#pragma once

#include <php.h>
#include <zend_exceptions.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

struct SnapIndexObject;
namespace zud {
struct SnapIndexState;
}  // namespace zud

// ---- exceptions -------------------------------------------------------------

// Raises an Exception carrying the status's message and code.  OK and silent
// statuses raise nothing.  An exception already pending becomes the new one's
// previous exception (the engine chains them).
void zud_throw_status(const zud::Status& status);
// Raises an Exception with code 0 and the formatted message.
void zud_throw_message(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// "Failed on zend_parse_parameters. File: %s Function: %s Line: %d".
void zud_throw_parse_failure(const char* file, const char* function, int line);

// Parses the method's arguments with zend_parse_parameters; on failure raises
// the parse-failure Exception naming this source file, the handler and the
// line, and yields false.  Use as: if (!ZUD_PARSE_PARAMETERS("ss", ...)) return;
// The engine's own ArgumentCountError/TypeError is then the previous exception.
#define ZUD_PARSE_PARAMETERS(...)                                    \
  (zend_parse_parameters(ZEND_NUM_ARGS(), __VA_ARGS__) == SUCCESS || \
   (zud_throw_parse_failure(__FILE__, __func__, __LINE__), false))

// The same for methods that accept no arguments.
#define ZUD_PARSE_PARAMETERS_NONE()           \
  (zend_parse_parameters_none() == SUCCESS || \
   (zud_throw_parse_failure(__FILE__, __func__, __LINE__), false))

// Called by every operation (backup, restore, removal, imports, exports) once
// its arguments are valid: empties the error slot, so that the operation
// reports its own first error, not one an earlier call left behind.
void zud_begin_operation();

// ---- the SnapIndex behind $this -----------------------------------------------

// The native state of a SnapIndex object (never null for a SnapIndex $this).
SnapIndexObject* zud_snap_index_from(zval* this_zv);
// The core state of a constructed SnapIndex, or null after raising
// "The SnapIndex object is not constructed" when its constructor did not
// complete (a subclass that skipped or caught parent::__construct).
zud::SnapIndexState* zud_constructed_state(zval* this_zv);
// The same for a method that talks to the index server: the object's
// connection is first made sound (ensure_index_connection: reconnected once
// when broken or inherited across a fork); null after raising its message
// when that fails.
zud::SnapIndexState* zud_connected_state(zval* this_zv);

// ---- values -------------------------------------------------------------------

inline std::string zud_string(const char* s, size_t len) { return std::string(s, len); }
inline std::string zud_string(const zend_string* s) {
  return std::string(ZSTR_VAL(s), ZSTR_LEN(s));
}

// The element `key` of an array, or null.
zval* zud_array_find(HashTable* ht, std::string_view key);
// Copies the string element `key` into *out; false when it is missing or not a
// string (nothing is converted).
bool zud_array_get_string(HashTable* ht, std::string_view key, std::string* out);
// Copies every element of an array of strings, in order; false (and *out
// cleared) when an element is not a string.
bool zud_array_to_strings(HashTable* ht, std::vector<std::string>* out);

// ---- method tables --------------------------------------------------------

// A copy of a method table (allocated once, never released) whose argument
// information is followed by untyped slots.  The engine's notice for a null
// passed to a scalar parameter reads the slot of the argument it reports even
// when that argument lies beyond the declared ones (methods declared with no
// parameters, __construct's seventh argument): without the padding it reads
// past the end of the array and may crash.  What reflection reports is
// unchanged (the declared counts stay).
const zend_function_entry* zud_padded_method_table(const zend_function_entry* methods);
