#include "local_store.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "zudurivi_plugin.h"

namespace zud_local {

// A remote path split into its directories and its file name.
struct RemotePath {
  std::vector<std::string> dirs;
  std::string name;
};

namespace {

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = o.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

Result fail(int code, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
Result fail(int code, const char* fmt, ...) {
  char buf[ZUDURIVI_RESULT_MSG_SIZE];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  return Result{code, buf};
}

bool split_remote(const char* remote, RemotePath* out, std::string* why) {
  std::vector<std::string> parts;
  std::string_view rest(remote);
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      *why = "a \"..\" component is not allowed";
      return false;
    }
    parts.emplace_back(part);
  }
  if (parts.empty()) {
    *why = "no file name";
    return false;
  }
  out->name = std::move(parts.back());
  parts.pop_back();
  out->dirs = std::move(parts);
  return true;
}

int retry_eintr_openat(int dirfd, const char* name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::openat(dirfd, name, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Whether openat2 with resolution flags works here; off for the process
// after the first sign that it does not (an old kernel, a system-call filter).
std::atomic<bool> g_resolve_beneath{true};

// Opens the directory `dirs` below root_fd in one call, refusing every
// symbolic link on the way as the walk one component at a time does.
// Invalid fd and errno set on failure; ENOSYS when the call is not there.
UniqueFd open_dirs_at_once(int root_fd, const std::vector<std::string>& dirs) {
  if (!g_resolve_beneath.load(std::memory_order_relaxed)) {
    errno = ENOSYS;
    return UniqueFd();
  }
  std::string rel;
  for (const std::string& dir : dirs) {
    if (!rel.empty()) rel += '/';
    rel += dir;
  }
  struct open_how how = {};
  how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, root_fd, rel.c_str(), &how, sizeof(how));
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) return UniqueFd(static_cast<int>(fd));
  if (errno == ENOSYS || errno == EPERM || errno == E2BIG) {
    g_resolve_beneath = false;
    errno = ENOSYS;
  }
  return UniqueFd();
}

// Opens the directory `dirs` below root_fd without following any symbolic
// link, creating missing ones when `create` is set.  Invalid fd and errno set
// on failure.
UniqueFd walk_dirs(int root_fd, const std::vector<std::string>& dirs, bool create) {
  if (!dirs.empty()) {
    // The usual case, the directories exist: one call instead of one per
    // component.  Anything unusual takes the walk below, which tells why.
    UniqueFd direct = open_dirs_at_once(root_fd, dirs);
    if (direct.valid()) return direct;
  }
  constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd current(retry_eintr_openat(root_fd, ".", kDirFlags));
  for (const std::string& dir : dirs) {
    if (!current.valid()) return current;
    int next = retry_eintr_openat(current.get(), dir.c_str(), kDirFlags);
    if (next < 0 && errno == ENOENT && create) {
      if (::mkdirat(current.get(), dir.c_str(), 0755) != 0 && errno != EEXIST) {
        return UniqueFd();
      }
      next = retry_eintr_openat(current.get(), dir.c_str(), kDirFlags);
    }
    int saved_errno = errno;
    current = UniqueFd(next);
    errno = saved_errno;
  }
  return current;
}

const char* walk_error_text(int err) {
  if (err == ELOOP || err == ENOTDIR) return "a component is a symbolic link or not a directory";
  return strerror(err);
}

// Moves every byte from in to out at their current offsets: copy_file_range
// where the file systems allow it, else sendfile, else read and write.
bool copy_contents(int in, int out) {
  constexpr size_t kChunk = 1u << 30;
  enum { kCopyRange, kSendfile, kReadWrite } method = kCopyRange;
  std::vector<char> buf;
  for (;;) {
    ssize_t n;
    if (method == kCopyRange) {
      n = ::copy_file_range(in, nullptr, out, nullptr, kChunk, 0);
    } else if (method == kSendfile) {
      n = ::sendfile(out, in, nullptr, kChunk);
    } else {
      if (buf.empty()) buf.resize(1u << 20);
      n = ::read(in, buf.data(), buf.size());
      for (ssize_t done = 0; n > 0 && done < n;) {
        ssize_t w = ::write(out, buf.data() + done, static_cast<size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        done += w;
      }
    }
    if (n > 0) continue;
    if (n == 0) return true;
    if (errno == EINTR) continue;
    bool unsupported = errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP ||
                       errno == EINVAL || errno == EBADF;
    if (!unsupported || method == kReadWrite) return false;
    method = method == kCopyRange ? kSendfile : kReadWrite;
  }
}

// ".<name>.zudtmp-<pid>-<sequence>-<nanoseconds>": unique within the process
// by the sequence, across processes by the pid; O_EXCL settles the rest.
std::string temp_name(const std::string& name) {
  static std::atomic<unsigned long> sequence{0};
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  char suffix[80];
  snprintf(suffix, sizeof(suffix), ".zudtmp-%ld-%lu-%ld", static_cast<long>(getpid()),
           sequence.fetch_add(1), static_cast<long>(ts.tv_nsec));
  return "." + name + suffix;
}

bool is_sync_unsupported(int err) { return err == EINVAL || err == EROFS; }

enum class Flush { kFile, kFileAndDirectory, kDeferred };

// Flushes the file unless deferred.  Empty string on success, else the reason.
std::string flush_file(int fd, Flush flush) {
  if (flush != Flush::kDeferred && ::fsync(fd) != 0 && !is_sync_unsupported(errno)) {
    return std::string("fsync failed: ") + strerror(errno);
  }
  return std::string();
}

std::string close_file(UniqueFd* out) {
  if (::close(out->release()) != 0) return std::string("close failed: ") + strerror(errno);
  return std::string();
}

// Calls create(candidate) with fresh temporary names next to `name` until one
// is not taken (create fails with EEXIST for a taken one); *tmp is the name
// used.  False with errno set when none could be made.
template <typename Create>
bool with_temp_name(const std::string& name, std::string* tmp, Create create) {
  for (int attempt = 0; attempt < 100; attempt++) {
    *tmp = temp_name(name);
    if (create(*tmp)) return true;
    if (errno != EEXIST) return false;
  }
  return false;
}

// Renames tmp over name; on failure tmp is removed.  Empty string on
// success, else the reason.
std::string rename_over(int dir_fd, const std::string& tmp, const std::string& name) {
  if (::renameat(dir_fd, tmp.c_str(), dir_fd, name.c_str()) == 0) return std::string();
  std::string why = std::string("rename failed: ") + strerror(errno);
  ::unlinkat(dir_fd, tmp.c_str(), 0);
  return why;
}

// The classic form: a named temporary file next to `name`, renamed over it.
std::string replace_through_temp_name(int dir_fd, const std::string& name, int src, Flush flush) {
  std::string tmp;
  UniqueFd out;
  const bool created = with_temp_name(name, &tmp, [&](const std::string& candidate) {
    out = UniqueFd(retry_eintr_openat(dir_fd, candidate.c_str(),
                                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    return out.valid();
  });
  if (!created) return std::string("cannot create a temporary file: ") + strerror(errno);
  std::string why = copy_contents(src, out.get()) ? std::string()
                                                  : std::string("copy failed: ") + strerror(errno);
  if (why.empty()) why = flush_file(out.get(), flush);
  if (why.empty()) why = close_file(&out);
  if (!why.empty()) {
    ::unlinkat(dir_fd, tmp.c_str(), 0);
    return why;
  }
  return rename_over(dir_fd, tmp, name);
}

// Whether unnamed files (O_TMPFILE, linked in through /proc) work here; off
// for the process after the first sign that they do not.
std::atomic<bool> g_unnamed_files{true};

// Whether an unnamed file can be linked in by its descriptor alone (the
// kernel allows it to processes that may search any directory); off for the
// process once it refused while the /proc way worked.
std::atomic<bool> g_link_by_descriptor{true};

// Gives the unnamed file fd the name dir_fd/name.  False with errno set
// (EEXIST for a name that is taken).
bool link_unnamed(int fd, int dir_fd, const std::string& name) {
  const bool by_descriptor = g_link_by_descriptor.load(std::memory_order_relaxed);
  if (by_descriptor) {
    if (::linkat(fd, "", dir_fd, name.c_str(), AT_EMPTY_PATH) == 0) return true;
    // Refused for want of the privilege, or a directory that is gone: the
    // /proc way tells which.
    if (errno != ENOENT && errno != EPERM) return false;
  }
  char proc_path[64];
  snprintf(proc_path, sizeof(proc_path), "/proc/self/fd/%d", fd);
  if (::linkat(AT_FDCWD, proc_path, dir_fd, name.c_str(), AT_SYMLINK_FOLLOW) != 0) return false;
  if (by_descriptor) g_link_by_descriptor = false;
  return true;
}

// Where an unnamed file went: under a name that was free, or over a file
// that had it.
enum class Placed { kNew, kReplaced };

// The new contents go into an unnamed file that is linked in under `name` in
// one step: one change to the directory instead of two (create, rename),
// which is what many workers writing into one directory wait for.  A name
// that exists already is replaced through a temporary link and a rename.
// The file is flushed as `new_flush` says before it is linked in, and as
// `replace_flush` says before it replaces an existing file; *placed says
// which way it went.  False (and *why untouched) when unnamed files are not
// available, before anything was written.
bool write_through_unnamed_file(int dir_fd, const std::string& name, int src, Flush new_flush,
                                Flush replace_flush, Placed* placed, std::string* why) {
  if (!g_unnamed_files.load(std::memory_order_relaxed)) return false;
  UniqueFd out(retry_eintr_openat(dir_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (!out.valid()) {
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) g_unnamed_files = false;
    return false;
  }
  *placed = Placed::kNew;
  if (!copy_contents(src, out.get())) {
    *why = std::string("copy failed: ") + strerror(errno);
    return true;
  }
  *why = flush_file(out.get(), new_flush);
  if (!why->empty()) return true;
  auto link_as = [&](const std::string& target) { return link_unnamed(out.get(), dir_fd, target); };
  if (link_as(name)) {
    *why = close_file(&out);
    return true;
  }
  if (errno != EEXIST) {
    // No /proc, or a file system that links no unnamed file: the named way,
    // from the start of the source again.
    g_unnamed_files = false;
    if (::lseek(src, 0, SEEK_SET) != 0) {
      *why = std::string("copy failed: ") + strerror(errno);
      return true;
    }
    return false;
  }
  *placed = Placed::kReplaced;
  if (replace_flush != new_flush) {
    *why = flush_file(out.get(), replace_flush);
    if (!why->empty()) return true;
  }
  std::string tmp;
  if (!with_temp_name(name, &tmp, link_as)) {
    *why = std::string("cannot create a temporary file: ") + strerror(errno);
    return true;
  }
  *why = close_file(&out);
  if (why->empty()) {
    *why = rename_over(dir_fd, tmp, name);
  } else {
    ::unlinkat(dir_fd, tmp.c_str(), 0);
  }
  return true;
}

bool replace_through_unnamed_file(int dir_fd, const std::string& name, int src, Flush flush,
                                  std::string* why) {
  Placed placed;
  return write_through_unnamed_file(dir_fd, name, src, flush, flush, &placed, why);
}

// Writes the contents of src into dir_fd/name atomically (an unnamed or a
// temporary file, then one step that gives it the name), flushing the file,
// also the directory, or neither (the caller makes the write durable later).
// Empty string on success, else the reason.
std::string replace_atomically(int dir_fd, const std::string& name, int src, Flush flush) {
  std::string why;
  if (!replace_through_unnamed_file(dir_fd, name, src, flush, &why)) {
    why = replace_through_temp_name(dir_fd, name, src, flush);
  }
  if (!why.empty()) return why;
  if (flush == Flush::kFileAndDirectory && ::fsync(dir_fd) != 0 && !is_sync_unsupported(errno)) {
    return std::string("fsync of the directory failed: ") + strerror(errno);
  }
  return std::string();
}

// A download that may wait for the session's sync: its unnamed file is
// linked in under `name` unflushed, and that link tells whether the name was
// free; only a file that replaces an existing one is flushed first.
bool place_unnamed_download(int dir_fd, const std::string& name, int src, Placed* placed,
                            std::string* why) {
  return write_through_unnamed_file(dir_fd, name, src, Flush::kDeferred, Flush::kFile, placed,
                                    why);
}

// Opens a local file for reading; it must be a regular file.
UniqueFd open_regular(int dirfd, const char* path, int extra_flags, std::string* why) {
  UniqueFd fd(retry_eintr_openat(dirfd, path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | extra_flags));
  if (!fd.valid()) {
    *why = errno == ELOOP ? "it is a symbolic link" : strerror(errno);
    return fd;
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    *why = strerror(errno);
    return UniqueFd();
  }
  if (!S_ISREG(st.st_mode)) {
    *why = "not a regular file";
    return UniqueFd();
  }
  // Reads must block normally once we know it is a regular file.  Of the
  // flags F_SETFL changes, the open above set O_NONBLOCK alone.
  ::fcntl(fd.get(), F_SETFL, 0);
  return fd;
}

bool exists_at(int dir_fd, const std::string& name) {
  struct stat st;
  return ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

// Splits a local path into its directory and final name.
void split_local(const std::string& path, std::string* dir, std::string* name) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    dir->assign(1, '.');
    name->assign(path);
  } else {
    dir->assign(path, 0, slash == 0 ? 1 : slash);
    name->assign(path, slash + 1, std::string::npos);
  }
}

}  // namespace

// One syncfs at a time per file system, shared by every thread that asks
// while it runs: a request is answered by the first syncfs that starts after
// it, so sessions syncing at once cost one flush, not one each (concurrent
// syncfs calls on one file system mostly wait for each other).  The group
// keeps a descriptor opened before the first upload it covers, so that the
// write-back errors syncfs reports through it include every such upload's.
class SyncGroup {
 public:
  explicit SyncGroup(int fd) : fd_(fd) {}
  ~SyncGroup() { ::close(fd_); }
  SyncGroup(const SyncGroup&) = delete;
  SyncGroup& operator=(const SyncGroup&) = delete;

  // The errno of the syncfs that covered this request, 0 on success.
  int sync() {
    std::unique_lock<std::mutex> lock(mutex_);
    const uint64_t ticket = ++requested_;
    while (completed_ < ticket) {
      if (running_) {
        done_.wait(lock);
        continue;
      }
      running_ = true;
      const uint64_t from = completed_ + 1, through = requested_;
      lock.unlock();
      const int err = ::syncfs(fd_) == 0 ? 0 : errno;
      lock.lock();
      if (err != 0) failures_.push_back(Failure{from, through, err});
      completed_ = through;
      running_ = false;
      done_.notify_all();
    }
    for (const Failure& f : failures_) {
      if (ticket >= f.from && ticket <= f.through) return f.err;
    }
    return 0;
  }

 private:
  struct Failure {
    uint64_t from, through;
    int err;
  };
  const int fd_;
  std::mutex mutex_;
  std::condition_variable done_;
  uint64_t requested_ = 0, completed_ = 0;
  bool running_ = false;
  std::vector<Failure> failures_;  // rare; kept while the store is open
};

SyncGroup* SyncGroups::of(int dir_fd, std::string* why) {
  struct stat st;
  if (::fstat(dir_fd, &st) != 0) {
    *why = strerror(errno);
    return nullptr;
  }
  return of(dir_fd, st, why);
}

SyncGroup* SyncGroups::of(int dir_fd, const struct stat& st, std::string* why) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::unique_ptr<SyncGroup>& group = groups_[static_cast<unsigned long>(st.st_dev)];
  if (!group) {
    int fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
      *why = strerror(errno);
      return nullptr;
    }
    group = std::make_unique<SyncGroup>(fd);
  }
  return group.get();
}

SyncGroups::SyncGroups() = default;
SyncGroups::~SyncGroups() = default;

DeferredFlush::~DeferredFlush() { drop_dir(); }

void DeferredFlush::note(SyncGroup* group) {
  if (std::find(groups_.begin(), groups_.end(), group) == groups_.end()) groups_.push_back(group);
}

void DeferredFlush::keep_dir(OpenDir dir) {
  retire_dir();
  dir_ = std::move(dir);
}

void DeferredFlush::retire_dir() {
  if (dir_.used) left_dirs_.push_back(std::move(dir_.id));
  drop_dir();
}

void DeferredFlush::drop_dir() {
  if (dir_.fd >= 0) ::close(dir_.fd);
  dir_ = OpenDir{};
}

bool DeferredFlush::dirs_in_place(std::string* moved) {
  if (dir_.used) {
    struct stat st;
    left_dirs_.push_back(dir_.id);
    left_dirs_.back().removed = ::fstat(dir_.fd, &st) != 0 || st.st_nlink == 0;
  }
  dir_.used = false;
  std::vector<DirIdentity> to_check = std::move(left_dirs_);
  left_dirs_.clear();
  for (const DirIdentity& id : to_check) {
    UniqueFd now = id.removed ? UniqueFd() : walk_dirs(root_fd_, id.dirs, /*create=*/false);
    struct stat st;
    if (!now.valid() || ::fstat(now.get(), &st) != 0 ||
        static_cast<unsigned long>(st.st_dev) != id.dev ||
        static_cast<unsigned long>(st.st_ino) != id.ino) {
      moved->clear();
      for (const std::string& dir : id.dirs) *moved += "/" + dir;
      return false;
    }
  }
  return true;
}

Result DeferredFlush::flush() {
  Result result;
  for (SyncGroup* group : groups_) {
    // syncfs writes back and commits everything on the file system, the
    // renames and created directories included.
    const int err = group->sync();
    if (err != 0 && result.ok() && !is_sync_unsupported(err)) {
      result = fail(RC_ERROR, "cannot flush the stored files to disk: %s", strerror(err));
    }
  }
  groups_.clear();
  std::string moved;
  if (!dirs_in_place(&moved)) {
    // The next upload walks the path again.
    drop_dir();
    if (result.ok()) {
      result = fail(RC_ERROR, "cannot flush the stored files to disk: the directory '%s' was "
                    "moved, replaced or removed while files were stored in it", moved.c_str());
    }
  }
  return result;
}

std::unique_ptr<LocalStore> LocalStore::open(std::string_view root, std::string* why) {
  if (root.empty() || root.front() != '/') {
    *why = "the root must be an absolute path";
    return nullptr;
  }
  if (root.find('\0') != std::string_view::npos) {
    *why = "the root contains a NUL byte";
    return nullptr;
  }
  std::string path(root);
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    *why = std::string("cannot open the root directory: ") + strerror(errno);
    return nullptr;
  }
  return std::unique_ptr<LocalStore>(new LocalStore(fd));
}

LocalStore::~LocalStore() { ::close(root_fd_); }

// Walks to (creating) the directories of an upload under the store's root.
static Result reach_upload_dir(int root_fd, const std::vector<std::string>& dirs,
                               const char* remote_path, UniqueFd* dir) {
  *dir = walk_dirs(root_fd, dirs, /*create=*/true);
  if (dir->valid()) return Result{};
  return fail(RC_ERROR, "cannot reach the directory of '%s': %s", remote_path,
              walk_error_text(errno));
}

Result LocalStore::upload(const char* local_path, const char* remote_path,
                          DeferredFlush* deferred) const {
  RemotePath remote;
  std::string why;
  if (!split_remote(remote_path, &remote, &why)) {
    return fail(RC_ERROR, "invalid remote path '%s': %s", remote_path, why.c_str());
  }
  UniqueFd src = open_regular(AT_FDCWD, local_path, 0, &why);
  if (!src.valid()) {
    return fail(RT_INPUT_FILE_ERROR, "cannot read '%s': %s", local_path, why.c_str());
  }
  if (deferred != nullptr) return upload_deferred(remote, remote_path, src.get(), deferred);
  UniqueFd dir;
  Result reached = reach_upload_dir(root_fd_, remote.dirs, remote_path, &dir);
  if (!reached.ok()) return reached;
  why = replace_atomically(dir.get(), remote.name, src.get(), Flush::kFileAndDirectory);
  if (!why.empty()) return fail(RC_ERROR, "cannot store '%s': %s", remote_path, why.c_str());
  return Result{};
}

Result LocalStore::open_upload_dir(const std::vector<std::string>& dirs, const char* remote_path,
                                   DeferredFlush* deferred) const {
  UniqueFd dir;
  Result reached = reach_upload_dir(root_fd_, dirs, remote_path, &dir);
  if (!reached.ok()) return reached;
  std::string why;
  struct stat st;
  if (::fstat(dir.get(), &st) != 0) {
    return fail(RC_ERROR, "cannot store '%s': %s", remote_path, strerror(errno));
  }
  SyncGroup* group = sync_groups_.of(dir.get(), st, &why);
  if (group == nullptr) return fail(RC_ERROR, "cannot store '%s': %s", remote_path, why.c_str());
  DeferredFlush::OpenDir kept;
  kept.id.dirs = dirs;
  kept.id.dev = static_cast<unsigned long>(st.st_dev);
  kept.id.ino = static_cast<unsigned long>(st.st_ino);
  kept.fd = dir.release();
  kept.group = group;
  deferred->root_fd_ = root_fd_;
  deferred->keep_dir(std::move(kept));
  return Result{};
}

Result LocalStore::upload_deferred(const RemotePath& remote, const char* remote_path, int src,
                                   DeferredFlush* deferred) const {
  const bool reused = deferred->dir_.fd >= 0 && deferred->dir_.id.dirs == remote.dirs;
  if (!reused) {
    Result opened = open_upload_dir(remote.dirs, remote_path, deferred);
    if (!opened.ok()) return opened;
  }
  // Noted before the write, so that a flush after a failed upload still
  // covers what an earlier one left.
  deferred->note(deferred->dir_.group);
  std::string why = replace_atomically(deferred->dir_.fd, remote.name, src, Flush::kDeferred);
  if (why.empty()) {
    deferred->dir_.used = true;
    return Result{};
  }
  // A kept directory that was removed meanwhile: once more through its path
  // (what was stored in it since the last sync is lost: that sync fails).
  struct stat st;
  if (reused && ::fstat(deferred->dir_.fd, &st) == 0 && st.st_nlink == 0 &&
      ::lseek(src, 0, SEEK_SET) == 0) {
    deferred->dir_.id.removed = true;
    deferred->retire_dir();
    return upload_deferred(remote, remote_path, src, deferred);
  }
  return fail(RC_ERROR, "cannot store '%s': %s", remote_path, why.c_str());
}

Result LocalStore::download(const char* remote_path, const char* local_path,
                            DeferredFlush* deferred) const {
  RemotePath remote;
  std::string why;
  if (!split_remote(remote_path, &remote, &why)) {
    return fail(RC_ERROR, "invalid remote path '%s': %s", remote_path, why.c_str());
  }
  UniqueFd dir = walk_dirs(root_fd_, remote.dirs, /*create=*/false);
  if (!dir.valid()) {
    return fail(RC_ERROR, "cannot reach the directory of '%s': %s", remote_path,
                walk_error_text(errno));
  }
  UniqueFd src = open_regular(dir.get(), remote.name.c_str(), O_NOFOLLOW, &why);
  if (!src.valid()) return fail(RC_ERROR, "cannot read '%s': %s", remote_path, why.c_str());

  std::string local_dir, local_name;
  split_local(local_path, &local_dir, &local_name);
  if (local_name.empty()) return fail(RC_ERROR, "invalid local path '%s'", local_path);
  UniqueFd target_dir(::open(local_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!target_dir.valid()) {
    return fail(RC_ERROR, "cannot open the directory of '%s': %s", local_path, strerror(errno));
  }
  // Only a new file may wait for the session's sync: one that replaces an
  // existing file is on disk before the old one goes.
  SyncGroup* group = nullptr;
  if (deferred != nullptr) {
    group = sync_groups_.of(target_dir.get(), &why);
    if (group == nullptr) return fail(RC_ERROR, "cannot write '%s': %s", local_path, why.c_str());
    Placed placed = Placed::kNew;
    if (place_unnamed_download(target_dir.get(), local_name, src.get(), &placed, &why)) {
      if (placed == Placed::kNew) deferred->note(group);
      if (!why.empty()) return fail(RC_ERROR, "cannot write '%s': %s", local_path, why.c_str());
      return Result{};
    }
  }
  Flush flush = Flush::kFile;
  if (group != nullptr && !exists_at(target_dir.get(), local_name)) {
    deferred->note(group);
    flush = Flush::kDeferred;
  }
  why = replace_atomically(target_dir.get(), local_name, src.get(), flush);
  if (!why.empty()) return fail(RC_ERROR, "cannot write '%s': %s", local_path, why.c_str());
  return Result{};
}

Result LocalStore::remove(const char* remote_path) const {
  RemotePath remote;
  std::string why;
  if (!split_remote(remote_path, &remote, &why)) {
    return fail(RC_ERROR, "invalid remote path '%s': %s", remote_path, why.c_str());
  }
  UniqueFd dir = walk_dirs(root_fd_, remote.dirs, /*create=*/false);
  if (!dir.valid()) {
    if (errno == ENOENT) return Result{};
    return fail(RC_ERROR, "cannot reach the directory of '%s': %s", remote_path,
                walk_error_text(errno));
  }
  if (::unlinkat(dir.get(), remote.name.c_str(), 0) != 0 && errno != ENOENT) {
    return fail(RC_ERROR, "cannot delete '%s': %s", remote_path, strerror(errno));
  }
  return Result{};
}

}  // namespace zud_local
