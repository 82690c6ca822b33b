// Records and readings shared by the protocol tests.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/index_client.h"
#include "wire/records.h"

// Test helpers speak the core's names unqualified.
using namespace zud;

namespace index_helpers {

// A 24-digit id: prefix padded with zeros ("f1" -> "f10000000000000000000000").
inline std::string id24(const std::string& prefix) {
  std::string id = prefix;
  // A prefix longer than 24 characters is cut here, so prefixes that differ only after that point
  // give the same id.
  id.resize(24, '0');
  return id;
}

// Distinct ids for a series: prefix and n in six digits, padded as id24.
inline std::string numbered_id(const std::string& prefix, int n) {
  char digits[16];
  // The fixed width keeps a series distinct. Without it, 1 and 10 would both pad to "f1" followed
  // by 22 zeros; with it they start "f000001" and "f000010".
  snprintf(digits, sizeof(digits), "%06d", n);
  return id24(prefix + digits);
}

// The default size and mtime equal those of entry(), so a record and an entry made for the same
// path agree on both.
inline FullMetaEntry full_record(const std::string& id, const std::string& path, int64_t size = 10,
                                 int64_t sec = 1000, int64_t nsec = 5, int32_t references = 0,
                                 int32_t state = KI_STATE_NEW) {
  FullMetaEntry me;
  copy_text(me._id, id.c_str());
  copy_text(me.hash, KI_FULL_META_HASH);
  me.path = path;
  me.size = size;
  me.mtime = {sec, nsec};
  me.references = references;
  me.state = state;
  return me;
}

inline SnapMetaEntry entry(const std::string& path, const std::string& full_id,
                           uint32_t perms = S_IFREG | 0644, int64_t size = 10) {
  SnapMetaEntry se;
  copy_text(se.full_id, full_id.c_str());
  se.path = path;
  se.size = size;
  se.mtime = {1000, 5};
  se.perms = perms;
  se.user = "user";
  se.uid = 1000;
  se.group = "group";
  se.gid = 1000;
  return se;
}

// The id depends only on the path, so repeated calls in one run agree. Different paths may share
// an id: remainders 42 and 420 both pad to "d42" and 21 zeros.
inline SnapMetaEntry dir_entry(const std::string& path) {
  return entry(path, id24("d" + std::to_string(std::hash<std::string>()(path) % 100000)),
               S_IFDIR | 0755, 4096);
}

inline SnapsMetaEntry list_record(const std::string& name, const std::string& hash) {
  SnapsMetaEntry se;
  se.snap_name = name;
  copy_text(se.hash, hash.c_str());
  return se;
}

// Every entry a listing yields, in order; null iterator reads as empty.
inline std::vector<SnapMetaEntry> drain(std::unique_ptr<SnapMetaIterator> it) {
  // The listing is owned here and destroyed on return; the entries are copied out, so the result
  // outlives it.
  std::vector<SnapMetaEntry> out;
  while (it && it->has_next()) out.push_back(*it->get_next());
  return out;
}

inline std::vector<std::string> paths_of(const std::vector<SnapMetaEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.path);
  return out;
}

inline std::vector<std::string> children(IndexClient& c, const std::string& snap,
                                         const std::string& dir) {
  return paths_of(drain(c.snap_get_children(snap, dir)));
}

// _id -> record, from list_full_meta.
inline std::map<std::string, FullMetaEntry> all_records(IndexClient& c) {
  std::map<std::string, FullMetaEntry> out;
  auto it = c.list_full_meta();
  while (it && it->has_next()) {
    auto me = it->get_next();
    // If an id were listed twice, the later record would replace the earlier one.
    out[me->_id] = *me;
  }
  return out;
}

// Reads the whole listing on each call. INT32_MIN stands for a missing record, which keeps it
// apart from a record with zero references.
inline int32_t references_of(IndexClient& c, const std::string& id) {
  auto all = all_records(c);
  auto found = all.find(id);
  return found == all.end() ? INT32_MIN : found->second.references;
}

inline std::vector<std::string> unreferenced_ids(IndexClient& c) {
  std::vector<std::string> out;
  auto it = c.full_meta_get_deleted();
  while (it && it->has_next()) out.push_back(it->get_next()->_id);
  // Sorted so that comparisons do not depend on the order the ids arrive in.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace index_helpers
