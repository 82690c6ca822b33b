/*
 * Checks the arguments of a browse request, turns local paths into index paths and back, and finds
 * a single entry by scanning its parent's listing. The path helpers work on text alone and touch
 * neither the disk nor the server. Only the lookup talks to the index, and it takes the caller's
 * mutex twice, for opening and for releasing the listing.
 */
#include "browse.h"

#include <algorithm>

#include "arg_limits.h"

namespace {

bool within(size_t n, size_t lo, size_t hi) { return n >= lo && n <= hi; }

// The final component of p as POSIX basename(3) gives it: "." for the empty
// path, "/" for a path of slashes only, trailing slashes ignored.
std::string_view posix_basename(std::string_view p) {
  if (p.empty()) return ".";
  size_t end = p.find_last_not_of('/');
  if (end == std::string_view::npos) return "/";
  // Searching back from end skips trailing slashes: for "a/b/" end is 2 and the slash found is at
  // 1, which gives "b".
  size_t start = p.find_last_of('/', end);
  start = (start == std::string_view::npos) ? 0 : start + 1;
  return p.substr(start, end + 1 - start);
}

}  // namespace

zud::Status validate_browse_args(std::string_view file_path, std::string_view path,
                                 std::string_view snap_name) {
  if (!within(snap_name.size(), SNAP_NAME_LENGTH_MIN, SNAP_NAME_LENGTH_MAX)) {
    return zud::Status::Errorf("Invalid snap_name length! Valid range: %zu - %zu",
                               SNAP_NAME_LENGTH_MIN, SNAP_NAME_LENGTH_MAX);
  }
  if (!within(file_path.size(), PATH_LENGTH_MIN, PATH_LENGTH_MAX)) {
    return zud::Status::Errorf("Invalid file path length! Valid range: %zu - %zu", PATH_LENGTH_MIN,
                               PATH_LENGTH_MAX);
  }
  if (!within(path.size(), PATH_LENGTH_MIN, PATH_LENGTH_MAX)) {
    return zud::Status::Errorf("Invalid path length! Valid range: %zu - %zu", PATH_LENGTH_MIN,
                               PATH_LENGTH_MAX);
  }
  // Compares lengths only, so that dropping path.size() bytes from file_path later stays within
  // it.
  if (file_path.size() < path.size()) {
    return zud::Status::Error("file_path length cannot be less than the path length!");
  }
  return zud::Status::OK();
}

std::string snap_relative_path(std::string_view file_path, size_t path_len) {
  // With "/data/www/a/" and path_len 9 the rest is "/a/", which becomes "a". The min keeps substr
  // from throwing when path_len is too large.
  std::string_view rest = file_path.substr(std::min(path_len, file_path.size()));
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  // Tested for empty again because a rest of "/" has just lost its only character.
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  return std::string(rest);
}

std::string snap_entry_parent(std::string_view source) {
  std::string_view component = posix_basename(source);
  if (component == "." || component == source) return {};
  // The extra 1 is the separator: "docs/a.txt" has 10 characters and the component 5, so the first
  // 4, "docs", remain.
  return std::string(source.substr(0, source.size() - component.size() - 1));
}

std::string snap_entry_full_path(std::string_view base, std::string_view entry_path) {
  std::string full;
  full.reserve(base.size() + 1 + entry_path.size());
  full.append(base).append("/").append(entry_path);
  return full;
}

std::unique_ptr<KI_SnapMetaEntry> get_snap_meta_entry(KI_Client* client, const std::string& source,
                                                      const std::string& snap_name,
                                                      std::mutex* meta_mutex) {
  std::unique_ptr<KI_SnapMetaIterator> listing;
  {
    std::lock_guard<std::mutex> lock(*meta_mutex);
    listing = client->snap_get_children(snap_name, snap_entry_parent(source));
  }
  if (!listing) return nullptr;
  std::unique_ptr<KI_SnapMetaEntry> found;
  while (listing->hasNext()) {
    std::unique_ptr<KI_SnapMetaEntry> entry = listing->getNext();
    if (entry && entry->path == source) {
      found = std::move(entry);
      break;
    }
  }
  std::lock_guard<std::mutex> lock(*meta_mutex);
  // Released explicitly while the lock is held. Locals are destroyed in reverse order, so at scope
  // exit the mutex would be unlocked before the listing went away.
  listing.reset();
  return found;
}
