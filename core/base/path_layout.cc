/*
 * Matches paths against include and exclude patterns and converts between local, snapshot and
 * index paths by cutting and joining strings. Most conversions rest on relative_to, which cuts a
 * prefix by its length alone and never compares it, so callers must pass paths that really begin
 * with that prefix. IndexPathMaker computes the destination part once and reuses it for each
 * entry, while PathsToCreate sums sizes per parent directory. The two predicates at the end judge
 * names by their components.
 */
#include "base/path_layout.h"

#include <fnmatch.h>

#include <algorithm>

namespace zud {

// The result is a view into path or a string literal, so it must not outlive the characters path
// refers to.
std::string_view last_component(std::string_view path) {
  if (path.empty()) return ".";
  size_t end = path.find_last_not_of('/');
  if (end == std::string_view::npos) return "/";
  size_t slash = path.rfind('/', end);
  size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
  return path.substr(begin, end + 1 - begin);
}

namespace {

// s without its first n characters (clamped at its end).
std::string_view drop_front(std::string_view s, size_t n) {
  // The clamp is needed because substr throws when its start lies beyond the end.
  return n >= s.size() ? std::string_view() : s.substr(n);
}

// s without its first n characters and then without one "/" at its front.
std::string_view relative_to(std::string_view s, size_t n) {
  // "/data/src/a" cut by 9, the length of "/data/src", leaves "/a" and then "a". If the prefix
  // itself ended with "/", the cut already leaves "a" and nothing more is removed.
  s = drop_front(s, n);
  if (!s.empty() && s.front() == '/') s.remove_prefix(1);
  return s;
}

bool ends_with_slash(std::string_view s) { return !s.empty() && s.back() == '/'; }

// left, a "/" unless left already ends with one, right.
std::string join(std::string_view left, std::string_view right) {
  std::string out;
  out.reserve(left.size() + 1 + right.size());
  assign_joined(&out, left, right);
  return out;
}

// A pattern without one leading "/".
const char* pattern_body(const std::string& pattern) {
  const char* q = pattern.c_str();
  return *q == '/' ? q + 1 : q;
}

int match(const char* pattern, const char* path) { return fnmatch(pattern, path, 0); }

// The two directory forms of an include pattern q, tried before q itself:
// "dir/" and "dir/***" match "dir".  Only these exact lengths count.
bool matches_directory_form(std::string_view q, const std::string& path) {
  const size_t n = path.size();
  if (q.size() == n + 1 && q.back() == '/') {
    return match(std::string(q.substr(0, n)).c_str(), path.c_str()) == 0;
  }
  if (q.size() == n + 4 && q.find("/***") == n) {
    return match(std::string(q.substr(0, n)).c_str(), path.c_str()) == 0;
  }
  return false;
}

int include_check(const std::string& path, const std::vector<std::string>& list) {
  int result = 1;
  for (const std::string& pattern : list) {
    const char* q = pattern_body(pattern);
    if (matches_directory_form(q, path)) return 0;
    result = match(q, path.c_str());
    if (result == 0) return 0;
  }
  return result;
}

// The directory forms are not tried here, so the exclude pattern "cache/" does not match the
// directory entry "cache".
int exclude_check(const std::string& path, const std::vector<std::string>& list) {
  int result = 1;
  for (const std::string& pattern : list) {
    result = match(pattern_body(pattern), path.c_str());
    if (result == 0) return 0;
  }
  return result;
}

}  // namespace

int check_include_file(std::string_view path, const std::vector<std::string>& list) {
  // fnmatch needs a NUL-terminated string, which a string_view does not promise, hence the copy.
  return include_check(std::string(path), list);
}

int check_exclude_file(std::string_view path, const std::vector<std::string>& list) {
  return exclude_check(std::string(path), list);
}

FileInclusion include_file_eval(std::string_view file_full_path, std::string_view source_path,
                                const std::vector<std::string>& include,
                                const std::vector<std::string>& exclude) {
  const std::string relative(relative_to(file_full_path, source_path.size()));
  const int included = include_check(relative, include);
  if (included == 0 || included < 0) return FI_INCLUDE;
  if (included > 1) return FI_ERROR;
  // Reached only when the include result is exactly 1, no match. An entry that neither list
  // matches is therefore kept.
  const int excluded = exclude_check(relative, exclude);
  if (excluded == 0) return FI_EXCLUDE;
  if (excluded > 1) return FI_ERROR;
  return FI_INCLUDE;
}

std::string build_file_full_path(std::string_view dir, std::string_view name) {
  return join(dir, name);
}

// name must not view the characters of *out, because assign overwrites them before name is
// appended.
void assign_joined(std::string* out, std::string_view dir, std::string_view name) {
  out->assign(dir);
  if (!ends_with_slash(dir)) out->push_back('/');
  out->append(name);
}

IndexPathMaker::IndexPathMaker(std::string_view snap_path, std::string_view destination_path,
                               std::string_view source_path)
    : prefix_(relative_to(destination_path, snap_path.size())), source_size_(source_path.size()) {
  // With snapshot "/d/SNAP", destination "/d/SNAP/www" and source "/home/u", the prefix becomes
  // "www/" and make turns "/home/u/a.txt" into "www/a.txt". An empty prefix gets no "/", since
  // index paths have no leading one.
  if (!prefix_.empty()) prefix_.push_back('/');
}

void IndexPathMaker::make(std::string_view local_path, std::string* out) const {
  out->assign(prefix_);
  out->append(relative_to(local_path, source_size_));
}

std::string generate_destination_meta_path(std::string_view snap_path,
                                           std::string_view destination_path,
                                           std::string_view source_path,
                                           std::string_view local_path) {
  std::string out;
  IndexPathMaker(snap_path, destination_path, source_path).make(local_path, &out);
  return out;
}

std::string build_meta_path_dir(std::string_view snap_path, std::string_view destination_path,
                                std::string_view source_path, std::string_view dir_path) {
  // The scan root needs its own branch: the general form would give "www/" for it, with a trailing
  // "/", where the code below gives "www".
  if (dir_path != source_path) {
    return generate_destination_meta_path(snap_path, destination_path, source_path, dir_path);
  }
  if (destination_path.size() == snap_path.size()) return "/";
  return std::string(drop_front(destination_path, snap_path.size() + 1));
}

std::string account_folder(std::string_view snap_path, size_t snap_len) {
  // std::min keeps the unsigned subtraction from wrapping when snap_len exceeds the path; the
  // result is then empty. "/data/acct/SNAP01" with 6 gives "/data/acct/".
  return std::string(snap_path.substr(0, snap_path.size() - std::min(snap_len, snap_path.size())));
}

std::string generate_upload_path(std::string_view snap_path, size_t snap_len,
                                 std::string_view file_id) {
  std::string out = account_folder(snap_path, snap_len);
  out.append("files/");
  out.append(file_id);
  return out;
}

std::string generate_source_meta_path(std::string_view source_path, std::string_view snap_path) {
  std::string_view rest = relative_to(source_path, snap_path.size());
  // remove_suffix on an empty view is undefined, and rest is empty when source_path is just the
  // snapshot path and a "/".
  if (ends_with_slash(source_path) && !rest.empty()) rest.remove_suffix(1);
  return std::string(rest);
}

std::string generate_download_path(std::string_view snap_path, std::string_view source_path,
                                   std::string_view destination_path, std::string_view index_path) {
  // For the item "/d/SNAP/www" in "/d/SNAP" this is 3, so the index path "www/a/b.txt" loses
  // "www/" and lands at "/restore/a/b.txt" for the destination "/restore".
  const size_t item_len = relative_to(source_path, snap_path.size()).size();
  return join(destination_path, relative_to(index_path, item_len));
}

std::string generate_download_file_path(std::string_view destination_path, std::string_view path) {
  while (ends_with_slash(path)) path.remove_suffix(1);
  // All trailing slashes are gone by now, so "/a/b//" yields "b". For a path of slashes only, last
  // is empty and the result is the destination with its "/".
  const size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return join(destination_path, last);
}

std::string duplicate_path(std::string_view path) {
  if (ends_with_slash(path)) path.remove_suffix(1);
  return std::string(path);
}

std::string export_folder(std::string_view workspace_path) {
  return std::string(workspace_path) + "/export/";
}

std::string local_export_file_path(std::string_view workspace_path, std::string_view client_id,
                                   std::string_view snap_name) {
  std::string out = export_folder(workspace_path);
  out.append(client_id).append("_").append(snap_name);
  return out;
}

std::string remote_export_path(std::string_view snap_path, std::string_view snap_name) {
  // Only the length of snap_name decides the cut; snap_path has to end with that name for the
  // result to be the account folder.
  std::string out = account_folder(snap_path, snap_name.size());
  out.append("export/").append(snap_name);
  return out;
}

std::string import_folder(std::string_view workspace_path) {
  return std::string(workspace_path) + "/import/";
}

std::string import_local_copy_path(std::string_view workspace_path, std::string_view client_id,
                                   std::string_view snap_name) {
  std::string out = import_folder(workspace_path);
  out.append(client_id).append("_").append(snap_name);
  return out;
}

std::string import_remote_source_path(std::string_view file_path, std::string_view snap_name) {
  std::string out = duplicate_path(file_path);
  out.append("/export/").append(snap_name);
  return out;
}

std::string db_transfer_file_path(std::string_view dir, std::string_view account,
                                  std::string_view table) {
  std::string out = join(dir, account);
  out.append("_").append(table);
  return out;
}

void PathsToCreate::add(const std::string& index_path, int64_t size) {
  // entries_.size() is the index the new entry is about to get. Storing an index rather than a
  // pointer keeps the map valid when the vector grows and moves its elements.
  auto [it, inserted] = position_.try_emplace(index_path, entries_.size());
  if (inserted) {
    entries_.emplace_back(index_path, size);
  } else {
    // Wraps instead of overflowing: the sizes include the script's link sizes.
    int64_t& total = entries_[it->second].second;
    total = static_cast<int64_t>(static_cast<uint64_t>(total) + static_cast<uint64_t>(size));
  }
}

void update_path_to_create(PathsToCreate* paths, std::string_view destination,
                           std::string_view snap_path, int64_t size) {
  const std::string_view relative = relative_to(destination, snap_path.size());
  // For "a/b/c.txt" and size 10, both "a" and "a/b" get 10. The last component is not added unless
  // a "/" follows it.
  for (size_t slash = relative.find('/'); slash != std::string_view::npos;
       slash = relative.find('/', slash + 1)) {
    paths->add(std::string(relative.substr(0, slash)), size);
  }
}

bool is_safe_entry_path(std::string_view p) {
  // C path functions stop at a NUL, so a path holding one would be used in a shorter form than the
  // one checked here.
  if (p.find('\0') != std::string_view::npos) return false;
  if (p == "/") return true;
  if (!p.empty() && p.front() == '/') return false;
  size_t start = 0;
  while (true) {
    const size_t slash = p.find('/', start);
    const std::string_view component =
        p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Whole components are compared, so "a/../b" is rejected and "a/..b" passes. The test comes
    // before the end-of-path return so that a final ".." is caught too.
    if (component == "." || component == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

bool is_safe_snap_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace zud
