#include "wire/entry_path.h"

namespace zud {

namespace {

// The final component of p as POSIX basename(3) gives it: "." for the empty
// path, "/" for a path of slashes only, trailing slashes ignored.
std::string_view posix_basename(std::string_view p) {
  if (p.empty()) return ".";
  size_t end = p.find_last_not_of('/');
  if (end == std::string_view::npos) return "/";
  size_t start = p.find_last_of('/', end);
  start = (start == std::string_view::npos) ? 0 : start + 1;
  return p.substr(start, end + 1 - start);
}

}  // namespace

std::string snap_entry_parent(std::string_view source) {
  std::string_view component = posix_basename(source);
  if (component == "." || component == source) return {};
  return std::string(source.substr(0, source.size() - component.size() - 1));
}

}  // namespace zud
