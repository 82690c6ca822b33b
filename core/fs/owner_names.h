// User and group names of file owners, looked up once per id for the length
// of one tree scan.  A scan meets the same few owners over and over; asking
// the system databases for every file would cost several system calls each
// time (the "files" source reopens and rereads /etc/passwd and /etc/group).
//
// Names are what getpwuid_r / getgrgid_r give, or empty when an id has none;
// a name changed while the scan runs is seen by the next scan.  One object
// per scan, used by one thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <unordered_map>

namespace zud {

class OwnerNames {
 public:
  const std::string& user(uid_t uid);
  const std::string& group(gid_t gid);

 private:
  std::unordered_map<uid_t, std::string> users_;
  std::unordered_map<gid_t, std::string> groups_;
};

}  // namespace zud
