/*
 * Checks browse arguments, converts between local paths and index paths, and opens directory
 * listings for listDir. A relative path cut out by snap_relative_path serves as the directory
 * given to open_listing, and snap_entry_full_path puts the base back in front of what a listing
 * yields. Failures travel as Status values, while a null listing counts as success with nothing to
 * show.
 */
#include "browse/browse.h"

#include <algorithm>

#include "base/limits.h"
#include "wire/name_rules.h"

namespace zud {

namespace {

bool within(size_t n, size_t lo, size_t hi) { return n >= lo && n <= hi; }

}  // namespace

Status validate_browse_args(std::string_view file_path, std::string_view path,
                            std::string_view snap_name) {
  if (!within(snap_name.size(), SNAP_NAME_LENGTH_MIN, SNAP_NAME_LENGTH_MAX)) {
    return Status::Errorf("Invalid snap_name length! Valid range: %zu - %zu", SNAP_NAME_LENGTH_MIN,
                          SNAP_NAME_LENGTH_MAX);
  }
  if (!within(file_path.size(), PATH_LENGTH_MIN, PATH_LENGTH_MAX)) {
    return Status::Errorf("Invalid file path length! Valid range: %zu - %zu", PATH_LENGTH_MIN,
                          PATH_LENGTH_MAX);
  }
  if (!within(path.size(), PATH_LENGTH_MIN, PATH_LENGTH_MAX)) {
    return Status::Errorf("Invalid path length! Valid range: %zu - %zu", PATH_LENGTH_MIN,
                          PATH_LENGTH_MAX);
  }
  if (file_path.size() < path.size()) {
    return Status::Error("file_path length cannot be less than the path length!");
  }
  return Status::OK();
}

std::string snap_relative_path(std::string_view file_path, size_t path_len) {
  // The cut is by length: "/data/www/a/" with path_len 9 leaves "/a/", then "a". When both paths
  // are equal the rest is empty, which names the root.
  std::string_view rest = file_path.substr(std::min(path_len, file_path.size()));
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  return std::string(rest);
}

Result<std::unique_ptr<SnapMetaIterator>> open_listing(IndexClient* client,
                                                       const std::string& snap_name,
                                                       const std::string& dir) {
  Result<std::unique_ptr<SnapMetaIterator>> opened = client->try_snap_get_children(snap_name, dir);
  if (!opened.ok()) return opened;
  std::unique_ptr<SnapMetaIterator> listing = opened.take();
  if (!listing) {
    // A null listing is ambiguous. On an identified connection with a valid name it is taken as
    // the server's refusal to open another listing; otherwise it means nothing is there.
    if (client->identified && name_rules::valid_snapshot_name(snap_name)) {
      return Status::Error(
          "The ZudUrivi index server opens no more listings on this connection (too many "
          "listings are open)");
    }
    return std::unique_ptr<SnapMetaIterator>();
  }
  listing->exclude_listed_dir(dir);
  // Checked before handing the listing out, so that one already broken reaches the caller as an
  // error and not as an empty directory.
  if (!listing->status().ok()) return listing->status();
  return listing;
}

std::string snap_entry_full_path(std::string_view base, std::string_view entry_path) {
  std::string full;
  full.reserve(base.size() + 1 + entry_path.size());
  full.append(base).append("/").append(entry_path);
  return full;
}

}  // namespace zud
