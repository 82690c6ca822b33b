// Entry paths: the path of an entry inside its snapshot, relative to the
// snapshot's root, without a leading "/" ("" is the root).  Client and server
// find an entry's listing by the same rule.
#pragma once

#include <string>
#include <string_view>

namespace zud {

// The directory whose listing holds the entry `source`: source without its
// final component (as POSIX basename takes it) and the "/" before it; empty
// (the snapshot's root) when the component is "." or the whole of source.
std::string snap_entry_parent(std::string_view source);

}  // namespace zud
