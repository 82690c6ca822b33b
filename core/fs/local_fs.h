// File-system primitives of the restore (and the directory handles the
// backup's uploads read through), none of which follows a symbolic link
// below its starting directory.
//
// A restore usually runs as root into a tree that an unprivileged user
// controls (a hosting account's home).  That user may replace any file or
// directory of the tree with a symbolic link at any moment, before or during
// the restore.  So everything below a starting directory the caller vouches
// for is reached through directory descriptors, one component at a time
// (openat with O_NOFOLLOW), names are changed with the *at calls that act on
// the name itself (AT_SYMLINK_NOFOLLOW, unlinkat, renameat, symlinkat), and
// contents and attributes go to descriptors of the files themselves.  A swap
// can then only redirect the restore to places inside the user's own tree.
//
// Downloads are written by a plug-in that only knows paths.  They go into a
// private staging directory inside the target directory (mode 0700, owned by
// the restoring user, reached by the plug-in through /proc/self/fd), get
// their owner, mode and times there, and are moved into place: onto a free
// name with linkat and an unlinkat of the staged name, over whatever has the
// name with one renameat.  Staging directories are hidden from the listings
// made here.
//
// Threads: a LocalDir is immutable apart from its staging directory, which is
// created once under its own mutex; LocalDirs are shared between the restore
// walk (request thread) and the workers that download into them.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zud {

// An owned file descriptor; -1 when empty.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  bool valid() const { return fd_ >= 0; }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// The non-empty components of a path relative to some directory, in order
// (empty components from doubled or trailing "/" are skipped).  False when a
// component is "." or "..", or the path holds a NUL byte: such a path could
// name something outside the directory.
bool split_relative_path(std::string_view rel, std::vector<std::string_view>* parts);

// A directory of the local tree, opened without following a link, together
// with the path it was reached by (for the merge and for messages).
class LocalDir {
 public:
  // Opens `path` as a directory, following links: the caller's own path
  // (an item's destination).  Null with *err set on failure.
  static std::shared_ptr<LocalDir> OpenTrusted(const std::string& path, int* err);
  // Opens a destination the caller names: the directories above its last
  // component are followed as given, the last component itself must not be
  // a symbolic link (ELOOP), so a link a tree's owner planted at the
  // destination never redirects the restore.  Trailing "/" are ignored.
  static std::shared_ptr<LocalDir> OpenDestination(const std::string& path, int* err);
  // A LocalDir on a duplicate of the directory descriptor `fd` (reached by
  // `path`).  Null with *err.
  static std::shared_ptr<LocalDir> Duplicate(int fd, const std::string& path, int* err);
  // Opens the child directory `name` (one component).  A symbolic link there
  // is refused like anything else that is not a directory (ENOTDIR; ELOOP on
  // kernels that test for the link first).
  std::shared_ptr<LocalDir> OpenChild(std::string_view name, int* err) const;

  ~LocalDir();  // removes the staging directory, if any, and closes
  LocalDir(const LocalDir&) = delete;
  LocalDir& operator=(const LocalDir&) = delete;

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }

  // The staging directory's descriptor, made on first use.  -1 with *err.
  int StagingFd(int* err);
  // Reserves a name in the staging directory for one download of `name`:
  // `name` itself unless another download of the same name is in flight.
  std::string ReserveStagingName(const std::string& name);
  void ReleaseStagingName(const std::string& staged);

 private:
  LocalDir(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  UniqueFd fd_;
  std::string path_;
  std::mutex staging_mutex_;
  UniqueFd staging_fd_;                 // guarded by staging_mutex_
  std::string staging_name_;            // guarded by staging_mutex_
  std::set<std::string> staged_names_;  // guarded by staging_mutex_
  unsigned long staging_serial_ = 0;    // guarded by staging_mutex_
};

// Directories below a root, each reached from its parent without following
// a link.  The chain of directories of the last lookup stays open, since a
// walk resolves the siblings of one directory one after another.
class DirChain {
 public:
  explicit DirChain(std::shared_ptr<LocalDir> root) : root_(std::move(root)) {}

  // The directory that holds the last component of `rel` (relative to the
  // root, split as split_relative_path does) and that component.  False
  // with *err: EINVAL for a path without a component or with an unsafe
  // one, ENOTDIR (or ELOOP) when a directory on the way is a link or not a
  // directory, or what openat said.
  bool Resolve(std::string_view rel, std::shared_ptr<LocalDir>* dir, std::string* name, int* err);
  // Drops the kept chain (after something below the root was removed).
  void Forget() { chain_.clear(); }

 private:
  std::shared_ptr<LocalDir> root_;
  std::vector<std::pair<std::string, std::shared_ptr<LocalDir>>> chain_;
};

// The names in the directory `dirfd` in ascending byte order, without "."
// and "..", and without the staging directories of running downloads.
// Staging directories a killed restore left behind are removed on the way:
// only entries that are provably of our making (the staging name pattern
// with the pid of a process that is gone, a directory owned by this
// process's user, mode 0700 with or without the set-gid bit), with
// everything below them.  False with *err when the directory cannot be read.
bool list_sorted(int dirfd, std::vector<std::string>* names, int* err);

// Removes the entry `name` of the directory `dirfd`: a directory with
// everything below it, depth first, anything else by unlinking the name (a
// link, never what it points to).  Nothing is followed, even when entries
// are swapped for links while the removal runs.  Entries that cannot be
// removed or read are left in place; errors are not reported.  `st` is the
// entry's status as the caller read it without following links.
void remove_entry(int dirfd, const std::string& name, const struct stat& st);

// A file being downloaded into a directory through its staging directory.
class StagedFile {
 public:
  StagedFile() = default;
  ~StagedFile();  // removes the staged file unless it was moved into place
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  // Prepares the staging place of `name` in `dir`.  False with *err.
  bool Begin(std::shared_ptr<LocalDir> dir, const std::string& name, int* err);
  // Where the plug-in writes the contents: "/proc/self/fd/<staging>/<name>".
  const std::string& plugin_path() const { return plugin_path_; }
  // Opens what the plug-in wrote; it must be a regular file (not a link).
  bool OpenWritten(int* err);
  // Descriptor of the written file once opened (attributes go to it), and
  // its status as OpenWritten read it.
  int fd() const { return file_.get(); }
  const struct stat& written() const { return written_; }
  // Moves the file into place under its name, replacing whatever is there
  // (unless it is a directory).  False with *err.
  bool Commit(int* err);
  // Moves the file into place only if nothing has its name yet.  kTaken
  // when something has (or the file system cannot move without replacing):
  // then Commit is the way; kFailed with *err otherwise.
  enum class NewCommit { kMoved, kTaken, kFailed };
  NewCommit CommitIfNew(int* err);

 private:
  NewCommit RenameIfNew(int* err);
  void DropStagedName();

  std::shared_ptr<LocalDir> dir_;
  std::string name_;
  std::string staged_;
  int staging_fd_ = -1;  // owned by dir_
  std::string plugin_path_;
  UniqueFd file_;
  struct stat written_ = {};
  bool committed_ = false;
  bool keep_reserved_ = false;  // the staged name could not be removed
};

// Opens the existing regular file `name` of `dirfd` for reading its
// attribute flags, without following a link.  Empty when there is none (or
// it is anything but a regular file).
UniqueFd open_existing_regular(int dirfd, const std::string& name);

// Opens the entry `name` of `dirfd` (a regular file or a directory) without
// following a link and checks that it is the inode `expected` describes
// (device, inode, type), so that attributes set through the descriptor reach
// only what the caller looked at.  Empty when it is anything else.
UniqueFd open_checked(int dirfd, const std::string& name, const struct stat& expected);

}  // namespace zud
