/*
 * Derives an entry's parent path by cutting off its last component.
 */
#include "wire/entry_path.h"

#include "base/path_layout.h"

namespace zud {

std::string snap_entry_parent(std::string_view source) {
  std::string_view component = last_component(source);
  if (component == "." || component == source) return {};
  // For "a/b" the count is 3 - 1 - 1 = 1, leaving "a".
  return std::string(source.substr(0, source.size() - component.size() - 1));
}

}  // namespace zud
