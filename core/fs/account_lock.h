// The per-account lock file: an exclusive flock on
// "<account lock dir>/<account id>.lock", held for the whole of an operation
// that changes the account's snapshots, across all processes of the machine.
//
// Inside one process the lock is not re-entrant: a script callback (a
// destination's getAuthData, a snapshot item's setSize) that starts another
// operation of the same account while the outer one holds the lock would wait
// on itself for ever.  Such a start is refused at once; waiting for a lock
// that another process holds stays as it is.
#pragma once

#include <string>

#include "base/status.h"

namespace zud {

// Holds the account's lock from construction to destruction.  The
// constructor opens the file (created 0600 when missing; base/lock_file.h says
// what it refuses) and blocks until the lock is held.  When the file cannot
// be opened, is refused, or the account's lock is already held in this
// process, the lock is not held and failure() tells why.
class AccountLock {
 public:
  explicit AccountLock(const std::string& client_id);
  ~AccountLock();
  AccountLock(const AccountLock&) = delete;
  AccountLock& operator=(const AccountLock&) = delete;
  bool held() const { return fd_ >= 0; }
  // Why the lock is not held: `open_failure` (the caller's own message) when
  // the file could not be opened, else the refusal:
  //   "Unable to open lock file %s: <why>"                 (a planted name)
  //   "Unable to lock account %s: an operation of this account is already
  //    running in this process"                            (re-entry)
  Status failure(Status open_failure) const;

 private:
  std::string client_id_;
  int fd_ = -1;
  std::string refusal_;
};

}  // namespace zud
