// A destination that is a directory tree on a local or mounted file system:
// the store behind the `local` plug-in (and the test fixture plug-in).
//
// Remote paths are confined to the root directory.  A remote path is taken
// relative to the root (leading "/" ignored, empty and "." components
// skipped); a ".." component is refused.  Directories inside the root are
// walked one component at a time with openat(O_NOFOLLOW), so no symbolic link
// inside the root is ever followed, and missing parents are created with
// mkdirat (mode 0755 less the umask).
//
// Writes are atomic: new content goes to a uniquely named temporary file
// beside its target (".<name>.zudtmp-..."), is flushed to disk and renamed
// into place; an upload also flushes the directory.  A reader never sees a
// half-written file and a failed transfer leaves the old file as it was.
// Stored contents are created with mode 0600.
//
// An upload given a DeferredFlush skips both flushes and notes its file
// system there instead; DeferredFlush::flush then makes every such upload
// durable at once (one syncfs per file system), which costs a fraction of a
// flush per file.  Until then a crash may leave such a file short or absent.
// A download given one does the same for a file that did not exist before.
//
// Uploads given the same DeferredFlush (one session) keep the directory of
// the last one open and store the next file with the same directories
// through it, without walking the path again.  So that no upload counts as
// stored in a directory that is no longer at its path (moved or replaced
// meanwhile), flush walks every such directory's path once more and fails
// when it leads elsewhere (or nowhere).
//
// Thread safety: every call may run concurrently with any other on the same
// store; apart from its sync groups the store is immutable after open.
#pragma once

#include <sys/stat.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zud_local {

struct Result {
  int code = 0;         // 0 on success, else an interface result code
  std::string message;  // empty on success
  bool ok() const { return code == 0; }
};

class SyncGroup;
struct RemotePath;

// The file systems a store has put off flushes on, each with its group of
// pending syncs (one syncfs at a time, shared by the sessions asking).
class SyncGroups {
 public:
  SyncGroups();
  ~SyncGroups();
  // The group of dir_fd's file system; null and a reason when it cannot be
  // told.
  SyncGroup* of(int dir_fd, std::string* why);
  // The same for a directory whose status the caller has read.
  SyncGroup* of(int dir_fd, const struct stat& st, std::string* why);

 private:
  std::mutex mutex_;
  std::map<unsigned long, std::unique_ptr<SyncGroup>> groups_;
};

// The file systems holding a session's uploads whose flush was put off.
// Belongs to one thread at a time (a plug-in session); must not outlive the
// store.
class DeferredFlush {
 public:
  DeferredFlush() = default;
  ~DeferredFlush();
  DeferredFlush(const DeferredFlush&) = delete;
  DeferredFlush& operator=(const DeferredFlush&) = delete;

  // Makes the uploads noted so far durable.  Empty afterwards, also after a
  // failure.
  Result flush();
  bool empty() const { return groups_.empty(); }

 private:
  friend class LocalStore;
  // A directory that uploads were stored through, as its path led to it.
  struct DirIdentity {
    std::vector<std::string> dirs;  // the remote path's directories
    unsigned long dev = 0, ino = 0;
    // Found removed: its number may already be a new directory's.
    bool removed = false;
  };
  // The open directory of the session's last upload.
  struct OpenDir {
    DirIdentity id;
    int fd = -1;
    SyncGroup* group = nullptr;
    bool used = false;  // a file stored through it since the last flush
  };
  void note(SyncGroup* group);
  // Makes `dir` the open directory (taking its descriptor), keeping the
  // identity of the one it replaces for the next flush to check.
  void keep_dir(OpenDir dir);
  // Closes the open directory; retire_dir keeps its identity for the next
  // flush to check when files were stored through it since the last one.
  void retire_dir();
  void drop_dir();
  // Whether every directory stored through since the last flush is still
  // what its path leads to; else false and the path in *moved.
  bool dirs_in_place(std::string* moved);

  std::vector<SyncGroup*> groups_;
  int root_fd_ = -1;  // the store's, set with the first kept directory
  OpenDir dir_;
  std::vector<DirIdentity> left_dirs_;  // stored through since the last flush
};

class LocalStore {
 public:
  // `root` must be the absolute path of an existing directory.  Null and a
  // reason in *why otherwise.
  static std::unique_ptr<LocalStore> open(std::string_view root, std::string* why);
  ~LocalStore();
  LocalStore(const LocalStore&) = delete;
  LocalStore& operator=(const LocalStore&) = delete;

  // Copies the local regular file to the remote path, creating parents.
  // With `deferred`, durability is left to deferred->flush().
  Result upload(const char* local_path, const char* remote_path,
                DeferredFlush* deferred = nullptr) const;
  // Copies the remote file to the local path (its directory must exist).
  // With `deferred`, a new local file (none by that name before) is left for
  // deferred->flush() to make durable; a replaced one is flushed at once.
  Result download(const char* remote_path, const char* local_path,
                  DeferredFlush* deferred = nullptr) const;
  // Removes the remote file.  A file that is already gone counts as removed,
  // so a delete retried after an interruption succeeds.
  Result remove(const char* remote_path) const;

 private:
  explicit LocalStore(int root_fd) : root_fd_(root_fd) {}
  // An upload under a session, through the session's open directory when
  // it has the same directories.
  Result upload_deferred(const RemotePath& remote, const char* remote_path, int src,
                         DeferredFlush* deferred) const;
  // Walks to (creating) the directories and keeps them open in `deferred`.
  Result open_upload_dir(const std::vector<std::string>& dirs, const char* remote_path,
                         DeferredFlush* deferred) const;
  int root_fd_;
  mutable SyncGroups sync_groups_;
};

}  // namespace zud_local
