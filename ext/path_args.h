// The one refusal of a NUL byte in a path argument.  Paths go to C functions
// and to the index as C strings, which end at the first NUL: a source
// "/home/u\0x" would be scanned as "/home/u" while its entries are named after
// the whole text, and a destination with a NUL would name every entry alike.
// So no path argument of any method may hold one.  Request thread only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// True when `value` holds no NUL byte; otherwise raises
//   "Invalid <name>! The <name> must not contain NUL bytes"
// and returns false.  `name` is the argument's (or the array key's) name.
bool is_nul_free(const char* name, std::string_view value);
// The same for every string of a list (pattern lists); the first offender
// raises.
bool is_nul_free(const char* name, const std::vector<std::string>& values);
