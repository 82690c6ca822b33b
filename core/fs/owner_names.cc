#include "fs/owner_names.h"

#include <grp.h>
#include <pwd.h>

#include <cerrno>
#include <vector>

namespace zud {

namespace {

// Largest buffer a lookup grows to while it reports ERANGE.
constexpr size_t kLookupBufferMax = 1 << 20;

// One re-entrant lookup (getpwuid_r, getgrgid_r, getpwnam_r, getgrnam_r) of
// `key`, growing the buffer while the lookup asks for more.  Calls use(found)
// and returns true when a record was found.
template <typename Record, typename Key, typename Lookup, typename Use>
bool lookup_record(Key key, Lookup lookup, Use use) {
  std::vector<char> buf(1024);
  for (;;) {
    Record record;
    Record* found = nullptr;
    int rc = lookup(key, &record, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < kLookupBufferMax) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr) return false;
    use(*found);
    return true;
  }
}

}  // namespace

std::string user_name(uid_t uid) {
  std::string name;
  lookup_record<struct passwd>(uid, getpwuid_r, [&](const passwd& p) {
    if (p.pw_name != nullptr) name = p.pw_name;
  });
  return name;
}

std::string group_name(gid_t gid) {
  std::string name;
  lookup_record<struct group>(gid, getgrgid_r, [&](const group& g) {
    if (g.gr_name != nullptr) name = g.gr_name;
  });
  return name;
}

bool user_id(const std::string& name, uid_t* out) {
  return lookup_record<struct passwd>(name.c_str(), getpwnam_r,
                                      [&](const passwd& p) { *out = p.pw_uid; });
}

bool group_id(const std::string& name, gid_t* out) {
  return lookup_record<struct group>(name.c_str(), getgrnam_r,
                                     [&](const group& g) { *out = g.gr_gid; });
}

const std::string& OwnerNames::user(uid_t uid) {
  auto it = users_.find(uid);
  if (it == users_.end()) it = users_.emplace(uid, user_name(uid)).first;
  return it->second;
}

const std::string& OwnerNames::group(gid_t gid) {
  auto it = groups_.find(gid);
  if (it == groups_.end()) it = groups_.emplace(gid, group_name(gid)).first;
  return it->second;
}

}  // namespace zud
