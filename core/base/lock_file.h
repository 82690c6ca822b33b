// Opening a lock file in a directory that other users may write to.
//
// The lock directories are writable by the PHP users' group, so any member can
// plant a name there before a root process opens it.  The open never follows a
// symbolic link, never blocks on a FIFO and never takes a terminal, and what it
// opened is kept only when it is a regular file owned by the process's
// effective user: a planted link cannot make the caller create or lock a file
// elsewhere, and a file someone else made (and may hold locked) is refused
// instead of waited for.
#pragma once

#include <string>

namespace zud {

// Opens (creating 0600 when missing) the lock file at `path` for flock.
// Returns the descriptor, or -1 with errno set.  When the name exists but is
// refused (a symbolic link, not a regular file, another owner), *refusal
// holds the message "Unable to open lock file <path>: <why>"; after any other
// failure (a missing directory, a permission) *refusal is empty.
int open_lock_file(const std::string& path, std::string* refusal);

}  // namespace zud
