// Where things live: the include/exclude rules and the path layout shared by
// the backup scan, the link handling, the restore walk, the removal and the
// export/import files.
//
// Vocabulary:
//   snapshot path   the operation's `path`: the snapshot's root on the
//                   destination, ending with the snapshot name.
//   account folder  the snapshot path without as many trailing characters as
//                   the snapshot name has (it keeps the "/" before the name).
//   content path    account folder + "files/" + file id: where a stored
//                   content lies on the destination.
//   index path      an entry's place inside the snapshot, relative to its
//                   root and without a leading "/"; a tree backed up at the
//                   snapshot's root is recorded as "/".
//
// Every function here is pure and total: it reads only inside the strings it
// is given ("cut N leading characters" clamps at the end of the string) and
// returns a new string.  No function touches the file system.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zud {

// The final component of a path as POSIX basename(3) takes it: trailing "/"
// ignored, "/" for a path of slashes only, "." for the empty path.
std::string_view last_component(std::string_view path);

// ---- include / exclude rules --------------------------------------------

enum FileInclusion : int {
  FI_INCLUDE = 0,
  FI_EXCLUDE = 1,
  FI_ERROR = 2,  // a pattern failed to evaluate
};

// Patterns are fnmatch patterns matched with no flags ('*' and '?' match "/"
// too); one leading "/" of a pattern is ignored.  Both checks return 0 when a
// pattern matches, otherwise the last pattern's fnmatch result (1 for no
// match, anything else a pattern error), and 1 for an empty list.  Matching
// stops at the first NUL byte of a path or pattern.
//
// The include check also knows two directory forms, recognised only by their
// exact lengths: "dir/" matches the directory "dir" itself, and "dir/***"
// matches "dir" itself as well as (as an ordinary pattern) everything below.
int check_include_file(std::string_view path, const std::vector<std::string>& list);
int check_exclude_file(std::string_view path, const std::vector<std::string>& list);

// The path matched is file_full_path without its first source_path.size()
// characters and one "/" after them.  An include match wins over every exclude
// match; an entry is left out only when an exclude pattern matches it and no
// include pattern does.
FileInclusion include_file_eval(std::string_view file_full_path, std::string_view source_path,
                                const std::vector<std::string>& include,
                                const std::vector<std::string>& exclude);

// ---- path layout ----------------------------------------------------------

// dir, a "/" unless dir already ends with one, name.
std::string build_file_full_path(std::string_view dir, std::string_view name);
// The same into *out (which keeps its memory from one path to the next).
void assign_joined(std::string* out, std::string_view dir, std::string_view name);

// Index path of a file met under source_path while backing it up to
// destination_path: P, a "/" unless P is empty, R; P is destination_path
// relative to snap_path and R is local_path relative to source_path (each cut
// by the other's length and one "/" after it).
std::string generate_destination_meta_path(std::string_view snap_path,
                                           std::string_view destination_path,
                                           std::string_view source_path,
                                           std::string_view local_path);

// generate_destination_meta_path for the entries met under one source tree:
// the part that depends on the operation alone made once, each path written
// into a string the caller keeps.
class IndexPathMaker {
 public:
  IndexPathMaker(std::string_view snap_path, std::string_view destination_path,
                 std::string_view source_path);
  // *out becomes the index path of the local path `local_path`.
  void make(std::string_view local_path, std::string* out) const;

 private:
  std::string prefix_;  // P and its "/", or nothing
  size_t source_size_;
};

// Index path of a directory.  The scan root (dir_path == source_path) is "/"
// when destination_path is exactly as long as snap_path, else destination_path
// without snap_path.size() + 1 leading characters (empty for a destination of
// snap_path + "/").  Any other directory: generate_destination_meta_path.
std::string build_meta_path_dir(std::string_view snap_path, std::string_view destination_path,
                                std::string_view source_path, std::string_view dir_path);

// The account folder: snap_path without its last snap_len characters.
std::string account_folder(std::string_view snap_path, size_t snap_len);

// Content path: account folder + "files" + "/" + file_id.
std::string generate_upload_path(std::string_view snap_path, size_t snap_len,
                                 std::string_view file_id);

// Index path of a restore item: source_path relative to snap_path, without one
// leading "/" and, when source_path ends with "/", without its last character
// (an empty result stays empty).
std::string generate_source_meta_path(std::string_view source_path, std::string_view snap_path);

// Local target of the snapshot entry `index_path` restored from the item
// source_path to destination_path: destination_path, a separator, then
// index_path without N leading characters and one "/" after them, N being the
// length of source_path relative to snap_path (cut by its length and one "/").
std::string generate_download_path(std::string_view snap_path, std::string_view source_path,
                                   std::string_view destination_path, std::string_view index_path);

// destination_path, a separator, the last component of path (trailing "/"
// ignored, as basename takes it; empty for a path of slashes only).
std::string generate_download_file_path(std::string_view destination_path, std::string_view path);

// A copy of path without one trailing "/" (only one).
std::string duplicate_path(std::string_view path);

// ---- export and import files -----------------------------------------------

// "<workspace_path>/export/": the folder of the local export files.
std::string export_folder(std::string_view workspace_path);
// "<workspace_path>/export/<client_id>_<snap_name>": the backup's local export.
std::string local_export_file_path(std::string_view workspace_path, std::string_view client_id,
                                   std::string_view snap_name);
// The first snap_path.size() - snap_name.size() bytes of snap_path, "export/",
// snap_name: the snapshot's export file beside it on the destination
// (/data/acct/SNAP01 gives /data/acct/export/SNAP01).
std::string remote_export_path(std::string_view snap_path, std::string_view snap_name);

// "<workspace_path>/import/": the folder of fetched export files.
std::string import_folder(std::string_view workspace_path);
// "<workspace_path>/import/<client_id>_<snap_name>": the fetched copy.
std::string import_local_copy_path(std::string_view workspace_path, std::string_view client_id,
                                   std::string_view snap_name);
// duplicate_path(file_path) + "/export/" + snap_name: what importSnap fetches.
std::string import_remote_source_path(std::string_view file_path, std::string_view snap_name);

// dir, a "/" unless dir ends with one, account, "_", table: the files written
// by the database export and read by the database import.
std::string db_transfer_file_path(std::string_view dir, std::string_view account,
                                  std::string_view table);

// ---- parent directories of the backup elements ----------------------------

// Index paths of the directories above the elements' places in the snapshot,
// each with the total size of the elements below it, in the order first met.
class PathsToCreate {
 public:
  void add(const std::string& index_path, int64_t size);
  const std::vector<std::pair<std::string, int64_t>>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<std::pair<std::string, int64_t>> entries_;
  std::unordered_map<std::string, size_t> position_;
};

// Accounts one element's size: with R the element's destination relative to
// snap_path (cut by its length and one "/"), every prefix of R that ends just
// before a "/" gets `size`.  Nothing for an element at the snapshot's root.
void update_path_to_create(PathsToCreate* paths, std::string_view destination,
                           std::string_view snap_path, int64_t size);

// ---- safety predicates ------------------------------------------------------

// An index path read from outside (an export file) that is safe to turn into
// a local path: no NUL byte, no "." or ".." component, and no leading "/"
// except for the root entry "/" itself.  Empty components (doubled "/", a
// trailing "/", the empty root path) are allowed.
bool is_safe_entry_path(std::string_view p);

// A snapshot or table name that is safe as one path component: not empty,
// not "." or "..", no "/" and no NUL byte.
bool is_safe_snap_name(std::string_view name);

}  // namespace zud
