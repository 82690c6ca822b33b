// The backup's parameters as plain values: the binding turns the script's
// parameter array into these before it calls the backup.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zud {

// One value of a "links" entry as the script gave it: whether the key was
// there, whether it held the expected type, and the value when it did.  The
// link handling reports a missing key and a wrongly typed one differently.
template <typename T>
struct LinkField {
  bool present = false;
  bool well_typed = false;
  T value{};
};

// A file already stored that the caller wants recorded by reference.
struct LinkSpec {
  LinkField<std::string> path;  // relative to the element's source; one leading "/" ignored
  LinkField<int64_t> size;
  LinkField<int64_t> mtime;        // seconds
  LinkField<int64_t> permissions;  // full mode, type bits included
  LinkField<std::string> owner;
  LinkField<std::string> group;
};

// Reports an element's size to the script's snapshot item ("setSize").  False
// when the method could not be called.  Called on the request thread with no
// lock of the operation held.
using SetSizeFn = std::function<bool(int64_t size)>;

// One element of the parameter array: a local tree and its place in the
// snapshot.
struct BackupElement {
  std::string source;       // the local directory to scan
  std::string destination;  // snapshot path + the tree's place inside the snapshot
  std::vector<std::string> exclude;
  std::vector<std::string> include;
  SetSizeFn set_size;      // null when the element has no snapshot item
  bool has_links = false;  // the element carried a "links" array
  std::vector<LinkSpec> links;
};

// The parsed arguments of syncToRemote.
struct SyncToRemoteParams {
  std::vector<BackupElement> sync_params;
  std::string path;       // the snapshot path, as the script gave it
  std::string snap_name;  // 6 to 12 bytes (checked by the binding)
};

}  // namespace zud
