/*
 * Looks for a NUL byte in length-counted text and raises at the first hit; the list form asks the
 * single form for each string, so an empty list passes.
 */
#include "path_args.h"

#include "php_glue.h"

bool is_nul_free(const char* name, std::string_view value) {
  if (value.find('\0') == std::string_view::npos) return true;
  zud_throw_message("Invalid %s! The %s must not contain NUL bytes", name, name);
  return false;
}

bool is_nul_free(const char* name, const std::vector<std::string>& values) {
  for (const std::string& value : values) {
    if (!is_nul_free(name, value)) return false;
  }
  return true;
}
