// The per-account lock file: an exclusive flock on
// "<account lock dir>/<account id>.lock", held for the whole of an operation
// that changes the account's snapshots, across all processes of the machine.
#pragma once

#include <string>

namespace zud {

// Creates the file (0600) when missing, opens it and blocks until the lock is
// held.  Returns the descriptor, or -1 when the file cannot be opened (the
// caller reports "Unable to open lock file").
int lock_file(const std::string& client_id);
// Releases the lock and closes the descriptor; -1 does nothing.
void unlock_file(int fd);

// RAII holder for lock_file.
class AccountLock {
 public:
  explicit AccountLock(const std::string& client_id) : fd_(lock_file(client_id)) {}
  ~AccountLock() { unlock_file(fd_); }
  AccountLock(const AccountLock&) = delete;
  AccountLock& operator=(const AccountLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_;
};

}  // namespace zud
