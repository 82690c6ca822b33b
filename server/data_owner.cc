/*
 * Looks at who owns the data directory and, for a root process and a non-root owner, gives up root
 * for that user in three steps: supplementary groups, group, user. A failing step returns an error
 * with the earlier steps left in effect.
 */
#include "data_owner.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

zud::Status switch_failed(const char* step, uid_t uid) {
  return zud::Status::Errorf("cannot run as the owner (uid %u) of the data directory: %s: %s",
                             static_cast<unsigned>(uid), step, strerror(errno));
}

}  // namespace

zud::Status become_data_dir_owner(const std::string& data_dir, std::string* switched_to) {
  switched_to->clear();
  struct stat st;
  if (geteuid() != 0 || stat(data_dir.c_str(), &st) != 0 || st.st_uid == 0) {
    return zud::Status::OK();
  }
  std::vector<char> buf(16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  // found stays null when the uid has no user entry; the directory's own group then serves, with
  // no supplementary groups, and the number becomes the name.
  getpwuid_r(st.st_uid, &pw, buf.data(), buf.size(), &found);
  // Groups first: they can no longer be changed once the user is.
  const gid_t gid = found != nullptr ? found->pw_gid : st.st_gid;
  const int groups = found != nullptr ? initgroups(found->pw_name, gid) : setgroups(0, nullptr);
  if (groups != 0) return switch_failed("groups", st.st_uid);
  if (setgid(gid) != 0) return switch_failed("setgid", st.st_uid);
  // Comes last because setgid and the group calls need the root rights this gives up.
  if (setuid(st.st_uid) != 0) return switch_failed("setuid", st.st_uid);
  *switched_to = found != nullptr ? found->pw_name : std::to_string(st.st_uid);
  return zud::Status::OK();
}
