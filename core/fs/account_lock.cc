#include "fs/account_lock.h"

#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>

#include "base/locations.h"
#include "base/lock_file.h"

namespace zud {

namespace {

// The accounts whose lock this process holds.
std::mutex g_held_mutex;
std::set<std::string> g_held;

// Claims the account for this process; false when it is claimed already.
bool claim(const std::string& client_id) {
  std::lock_guard<std::mutex> guard(g_held_mutex);
  return g_held.insert(client_id).second;
}

void release_claim(const std::string& client_id) {
  std::lock_guard<std::mutex> guard(g_held_mutex);
  g_held.erase(client_id);
}

std::string reentry_message(const std::string& client_id) {
  return "Unable to lock account " + client_id +
         ": an operation of this account is already running in this process";
}

// Opens and locks the file; -1 with *refusal set or empty as open_lock_file.
int open_and_lock(const std::string& client_id, std::string* refusal) {
  std::string path = account_lock_dir() + "/" + client_id + ".lock";
  int fd = open_lock_file(path, refusal);
  if (fd < 0) return -1;
  while (::flock(fd, LOCK_EX) < 0 && errno == EINTR) {
  }
  return fd;
}

}  // namespace

AccountLock::AccountLock(const std::string& client_id) : client_id_(client_id) {
  if (!claim(client_id_)) {
    refusal_ = reentry_message(client_id_);
    return;
  }
  fd_ = open_and_lock(client_id_, &refusal_);
  if (fd_ < 0) release_claim(client_id_);
}

AccountLock::~AccountLock() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  release_claim(client_id_);
}

Status AccountLock::failure(Status open_failure) const {
  return refusal_.empty() ? open_failure : Status::Error(refusal_);
}

}  // namespace zud
