// User and group names and ids from the system's password and group
// databases, through one re-entrant lookup that grows its buffer as needed.
//
// OwnerNames caches the names of file owners for the length of one tree
// scan.  A scan meets the same few owners over and over; asking the system
// databases for every file would cost several system calls each time (the
// "files" source reopens and rereads /etc/passwd and /etc/group).  Names are
// what getpwuid_r / getgrgid_r give, or empty when an id has none; a name
// changed while the scan runs is seen by the next scan.  One object per scan,
// used by one thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <unordered_map>

namespace zud {

// The name of a user or group id; empty when the id has none.
std::string user_name(uid_t uid);
std::string group_name(gid_t gid);

// The id of a user or group name; false when there is no such name (or the
// lookup failed), *out unchanged.
bool user_id(const std::string& name, uid_t* out);
bool group_id(const std::string& name, gid_t* out);

class OwnerNames {
 public:
  const std::string& user(uid_t uid);
  const std::string& group(gid_t gid);

 private:
  std::unordered_map<uid_t, std::string> users_;
  std::unordered_map<gid_t, std::string> groups_;
};

}  // namespace zud
