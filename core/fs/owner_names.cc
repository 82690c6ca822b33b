#include "fs/owner_names.h"

#include <grp.h>
#include <pwd.h>

#include <cerrno>
#include <vector>

namespace zud {

namespace {

// The name of one id from a re-entrant lookup; empty when it has none.
template <typename Record, typename Lookup>
std::string name_of(Lookup lookup, unsigned id, char* Record::*field) {
  std::vector<char> buf(1024);
  for (;;) {
    Record record;
    Record* found = nullptr;
    int rc = lookup(id, &record, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || found->*field == nullptr) return std::string();
    return found->*field;
  }
}

}  // namespace

const std::string& OwnerNames::user(uid_t uid) {
  auto it = users_.find(uid);
  if (it == users_.end()) {
    it = users_.emplace(uid, name_of<struct passwd>(getpwuid_r, uid, &passwd::pw_name)).first;
  }
  return it->second;
}

const std::string& OwnerNames::group(gid_t gid) {
  auto it = groups_.find(gid);
  if (it == groups_.end()) {
    it = groups_.emplace(gid, name_of<struct group>(getgrgid_r, gid, &group::gr_name)).first;
  }
  return it->second;
}

}  // namespace zud
