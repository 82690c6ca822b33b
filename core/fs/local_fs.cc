#include "fs/local_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <tuple>
#include <utility>

namespace zud {

namespace {

constexpr char kStagingPrefix[] = ".zudurivi-staging-";
constexpr int kDirOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

int retry_openat(int dirfd, const char* name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::openat(dirfd, name, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Staging directories of running downloads, by the device and inode of the
// directory that holds them and their name there, so that listings can leave
// them out without hiding a user's entry of a similar name.  A name is
// registered before its directory is made and forgotten after it is removed,
// so no listing ever sees one of ours unregistered.
class StagingRegistry {
 public:
  struct Key {
    dev_t dev;
    ino_t ino;
    std::string name;
    bool operator<(const Key& o) const {
      return std::tie(dev, ino, name) < std::tie(o.dev, o.ino, o.name);
    }
  };
  void add(const Key& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    names_.insert(key);
  }
  void remove(const Key& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    names_.erase(key);
  }
  bool contains(const Key& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    return names_.count(key) != 0;
  }

 private:
  std::mutex mutex_;
  std::set<Key> names_;
};

StagingRegistry& staging_registry() {
  static StagingRegistry registry;
  return registry;
}

// The mode of a staging directory as mkdirat made it: 0700, with the set-gid
// bit a directory made inside a set-gid directory takes on (it gives nobody
// access).
bool is_private_mode(mode_t mode) { return (mode & 07777 & ~S_ISGID) == 0700; }

bool is_dot_or_dotdot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

bool is_staging_entry(int dirfd, const char* name) {
  if (strncmp(name, kStagingPrefix, sizeof(kStagingPrefix) - 1) != 0) return false;
  struct stat dir_st;
  if (fstat(dirfd, &dir_st) == 0 &&
      staging_registry().contains({dir_st.st_dev, dir_st.st_ino, name})) {
    return true;
  }
  // Gone since the directory was read: the staging directory of a download
  // that has just finished (another restore's, into the same directory).
  struct stat st;
  return fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

// A staging directory left by a restore that is no longer running: our name
// pattern with the pid of a process that is gone, a directory owned by this
// process's user, mode 0700.  Anything else of a similar name is the tree's
// own and stays.
bool is_stale_staging(int dirfd, const char* name, struct stat* st) {
  const size_t prefix = sizeof(kStagingPrefix) - 1;
  if (strncmp(name, kStagingPrefix, prefix) != 0) return false;
  char* end = nullptr;
  errno = 0;
  const long pid = strtol(name + prefix, &end, 10);
  if (errno != 0 || end == name + prefix || *end != '-' || pid <= 0) return false;
  const char* serial = end + 1;
  if (*serial == '\0' || strspn(serial, "0123456789") != strlen(serial)) return false;
  if (pid == static_cast<long>(getpid())) return false;  // ours: registered while it runs
  if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) return false;
  if (fstatat(dirfd, name, st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return S_ISDIR(st->st_mode) && st->st_uid == geteuid() && is_private_mode(st->st_mode);
}

// One directory level of a removal in progress.
struct RemovalLevel {
  DIR* dir;
  std::string name;  // its name in the level above (or in the starting dir)
};

// Opens `name` of `parent` as a directory stream without following a link.
DIR* open_dir_stream(int parent, const char* name) {
  int fd = retry_openat(parent, name, kDirOpenFlags);
  if (fd < 0) return nullptr;
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) close(fd);
  return dir;
}

// Empties and removes the directory `name` of `top_fd`, depth first, with an
// explicit stack of open directories (each keeps its reading position).
void remove_directory_tree(int top_fd, const std::string& name) {
  std::vector<RemovalLevel> stack;
  DIR* first = open_dir_stream(top_fd, name.c_str());
  if (first == nullptr) {
    // Swapped for a link (or a file) since its status was read: unlink the
    // name itself.  A directory that cannot be opened is left in place.
    if (errno == ELOOP || errno == ENOTDIR) unlinkat(top_fd, name.c_str(), 0);
    return;
  }
  stack.push_back({first, name});
  while (!stack.empty()) {
    DIR* dir = stack.back().dir;
    int fd = dirfd(dir);
    struct dirent* e = readdir(dir);
    if (e == nullptr) {
      std::string done = std::move(stack.back().name);
      closedir(dir);
      stack.pop_back();
      int parent = stack.empty() ? top_fd : dirfd(stack.back().dir);
      unlinkat(parent, done.c_str(), AT_REMOVEDIR);
      continue;
    }
    if (is_dot_or_dotdot(e->d_name)) continue;
    struct stat st;
    if (fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(st.st_mode)) {
      unlinkat(fd, e->d_name, 0);
      continue;
    }
    DIR* child = open_dir_stream(fd, e->d_name);
    if (child != nullptr) {
      stack.push_back({child, e->d_name});
    } else if (errno == ELOOP || errno == ENOTDIR) {
      unlinkat(fd, e->d_name, 0);
    }
  }
}

// Removes every entry below the directory `fd` (not the directory itself).
void remove_contents(int fd) {
  int own = retry_openat(fd, ".", kDirOpenFlags);
  if (own < 0) return;
  DIR* dir = fdopendir(own);
  if (dir == nullptr) {
    close(own);
    return;
  }
  std::vector<std::string> names;
  while (struct dirent* e = readdir(dir)) {
    if (!is_dot_or_dotdot(e->d_name)) names.emplace_back(e->d_name);
  }
  closedir(dir);
  for (const std::string& n : names) {
    struct stat st;
    if (fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) remove_entry(fd, n, st);
  }
}

std::atomic<unsigned long> g_staging_serial{0};

}  // namespace

// ---- UniqueFd ------------------------------------------------------------

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// ---- paths ---------------------------------------------------------------

bool split_relative_path(std::string_view rel, std::vector<std::string_view>* parts) {
  parts->clear();
  if (rel.find('\0') != std::string_view::npos) return false;
  size_t start = 0;
  while (start <= rel.size()) {
    size_t slash = rel.find('/', start);
    if (slash == std::string_view::npos) slash = rel.size();
    std::string_view part = rel.substr(start, slash - start);
    if (part == "." || part == "..") return false;
    if (!part.empty()) parts->push_back(part);
    start = slash + 1;
  }
  return true;
}

// ---- LocalDir ------------------------------------------------------------

std::shared_ptr<LocalDir> LocalDir::OpenTrusted(const std::string& path, int* err) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    *err = errno;
    return nullptr;
  }
  return std::shared_ptr<LocalDir>(new LocalDir(fd, path));
}

std::shared_ptr<LocalDir> LocalDir::OpenDestination(const std::string& path, int* err) {
  // A trailing "/" would make the kernel follow a link in the last place.
  std::string name = path;
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  int fd;
  do {
    fd = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // ENOTDIR for a link on kernels that test the type first.
    struct stat st;
    *err = errno == ENOTDIR && lstat(name.c_str(), &st) == 0 && S_ISLNK(st.st_mode) ? ELOOP : errno;
    return nullptr;
  }
  return std::shared_ptr<LocalDir>(new LocalDir(fd, path));
}

std::shared_ptr<LocalDir> LocalDir::Duplicate(int fd, const std::string& path, int* err) {
  const int dup_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) {
    *err = errno;
    return nullptr;
  }
  return std::shared_ptr<LocalDir>(new LocalDir(dup_fd, path));
}

std::shared_ptr<LocalDir> LocalDir::OpenChild(std::string_view name, int* err) const {
  std::string child(name);
  int fd = retry_openat(fd_.get(), child.c_str(), kDirOpenFlags);
  if (fd < 0) {
    *err = errno;
    return nullptr;
  }
  std::string path = path_;
  if (path.empty() || path.back() != '/') path += '/';
  path += child;
  return std::shared_ptr<LocalDir>(new LocalDir(fd, std::move(path)));
}

LocalDir::~LocalDir() {
  if (!staging_fd_.valid()) return;
  remove_contents(staging_fd_.get());
  staging_fd_.reset();
  unlinkat(fd_.get(), staging_name_.c_str(), AT_REMOVEDIR);
  struct stat st;
  if (fstat(fd_.get(), &st) == 0) staging_registry().remove({st.st_dev, st.st_ino, staging_name_});
}

int LocalDir::StagingFd(int* err) {
  std::lock_guard<std::mutex> lock(staging_mutex_);
  if (staging_fd_.valid()) return staging_fd_.get();
  struct stat dir_st;
  if (fstat(fd_.get(), &dir_st) != 0) {
    *err = errno;
    return -1;
  }
  for (int attempt = 0; attempt < 100; attempt++) {
    char name[96];
    snprintf(name, sizeof(name), "%s%ld-%lu", kStagingPrefix, static_cast<long>(getpid()),
             g_staging_serial.fetch_add(1));
    const StagingRegistry::Key key{dir_st.st_dev, dir_st.st_ino, name};
    staging_registry().add(key);
    if (mkdirat(fd_.get(), name, 0700) != 0) {
      const int mkdir_errno = errno;
      staging_registry().remove(key);
      if (mkdir_errno == EEXIST) continue;
      *err = mkdir_errno;
      return -1;
    }
    UniqueFd fd(retry_openat(fd_.get(), name, kDirOpenFlags));
    struct stat st;
    // Whoever controls the directory could have put something of their own
    // under the name between the two calls: use only what we made.
    if (!fd.valid() || fstat(fd.get(), &st) != 0 || st.st_uid != geteuid() ||
        !is_private_mode(st.st_mode)) {
      staging_registry().remove(key);
      continue;
    }
    staging_fd_ = std::move(fd);
    staging_name_ = name;
    return staging_fd_.get();
  }
  *err = EEXIST;
  return -1;
}

std::string LocalDir::ReserveStagingName(const std::string& name) {
  std::lock_guard<std::mutex> lock(staging_mutex_);
  std::string staged = name;
  while (staged_names_.count(staged) != 0) {
    staged = name + "." + std::to_string(++staging_serial_);
  }
  staged_names_.insert(staged);
  return staged;
}

void LocalDir::ReleaseStagingName(const std::string& staged) {
  std::lock_guard<std::mutex> lock(staging_mutex_);
  staged_names_.erase(staged);
}

// ---- DirChain ----------------------------------------------------------------

bool DirChain::Resolve(std::string_view rel, std::shared_ptr<LocalDir>* dir, std::string* name,
                       int* err) {
  std::vector<std::string_view> parts;
  if (!split_relative_path(rel, &parts) || parts.empty()) {
    *err = EINVAL;
    return false;
  }
  const size_t depth = parts.size() - 1;
  size_t kept = 0;
  while (kept < chain_.size() && kept < depth && chain_[kept].first == parts[kept]) kept++;
  chain_.resize(kept);
  for (size_t i = kept; i < depth; i++) {
    const std::shared_ptr<LocalDir>& parent = i == 0 ? root_ : chain_[i - 1].second;
    std::shared_ptr<LocalDir> child = parent->OpenChild(parts[i], err);
    if (!child) return false;
    chain_.emplace_back(std::string(parts[i]), std::move(child));
  }
  *dir = depth == 0 ? root_ : chain_[depth - 1].second;
  name->assign(parts.back());
  return true;
}

// ---- listing and removal -----------------------------------------------------

bool list_sorted(int dirfd, std::vector<std::string>* names, int* err) {
  names->clear();
  // A descriptor of its own, so the caller's descriptor keeps no position.
  int own = retry_openat(dirfd, ".", kDirOpenFlags);
  if (own < 0) {
    *err = errno;
    return false;
  }
  DIR* dir = fdopendir(own);
  if (dir == nullptr) {
    *err = errno;
    close(own);
    return false;
  }
  std::vector<std::pair<std::string, struct stat>> stale;
  errno = 0;
  while (struct dirent* e = readdir(dir)) {
    struct stat st;
    if (is_dot_or_dotdot(e->d_name) || is_staging_entry(dirfd, e->d_name)) {
      // not the tree's
    } else if (is_stale_staging(dirfd, e->d_name, &st)) {
      stale.emplace_back(e->d_name, st);
    } else {
      names->emplace_back(e->d_name);
    }
    errno = 0;
  }
  int read_error = errno;
  closedir(dir);
  if (read_error != 0) {
    *err = read_error;
    return false;
  }
  for (const auto& [name, st] : stale) remove_entry(dirfd, name, st);
  // std::string compares as unsigned bytes, the order of the merge.
  std::sort(names->begin(), names->end());
  return true;
}

void remove_entry(int dirfd, const std::string& name, const struct stat& st) {
  if (S_ISDIR(st.st_mode)) {
    remove_directory_tree(dirfd, name);
  } else {
    unlinkat(dirfd, name.c_str(), 0);
  }
}

// ---- StagedFile --------------------------------------------------------------

StagedFile::~StagedFile() {
  if (!dir_) return;
  if (!committed_ && staging_fd_ >= 0) unlinkat(staging_fd_, staged_.c_str(), 0);
  if (!keep_reserved_) dir_->ReleaseStagingName(staged_);
}

bool StagedFile::Begin(std::shared_ptr<LocalDir> dir, const std::string& name, int* err) {
  int staging = dir->StagingFd(err);
  if (staging < 0) return false;
  dir_ = std::move(dir);
  name_ = name;
  staged_ = dir_->ReserveStagingName(name);
  staging_fd_ = staging;
  // The name is free in the private staging directory: it is reserved for
  // this download alone, and a failed download's StagedFile removed what it
  // left under it before giving the name back.
  plugin_path_ = "/proc/self/fd/" + std::to_string(staging_fd_) + "/" + staged_;
  return true;
}

bool StagedFile::OpenWritten(int* err) {
  file_.reset(
      retry_openat(staging_fd_, staged_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file_.valid()) {
    *err = errno;
    return false;
  }
  if (fstat(file_.get(), &written_) != 0) {
    *err = errno;
    return false;
  }
  if (!S_ISREG(written_.st_mode)) {
    *err = EINVAL;
    file_.reset();
    return false;
  }
  return true;
}

bool StagedFile::Commit(int* err) {
  if (renameat(staging_fd_, staged_.c_str(), dir_->fd(), name_.c_str()) != 0) {
    *err = errno;
    return false;
  }
  committed_ = true;
  return true;
}

StagedFile::NewCommit StagedFile::CommitIfNew(int* err) {
  // A second name for the file in the target, then the staged one goes: two
  // changes of one directory each, where a rename between two directories
  // also takes the file system's one lock for such renames, which every
  // worker would queue for.  linkat never replaces (EEXIST) and never
  // follows a link in the target's place.
  static std::atomic<bool> link_supported{true};
  const bool by_link = link_supported.load(std::memory_order_relaxed);
  if (by_link) {
    if (linkat(staging_fd_, staged_.c_str(), dir_->fd(), name_.c_str(), 0) == 0) {
      committed_ = true;
      DropStagedName();
      return NewCommit::kMoved;
    }
    if (errno == EEXIST) return NewCommit::kTaken;
    // Anything but a file system (or protected-hardlinks rule) that refuses
    // hard links is the move's failure.
    if (errno != EPERM && errno != EOPNOTSUPP && errno != EMLINK) {
      *err = errno;
      return NewCommit::kFailed;
    }
  }
  const NewCommit renamed = RenameIfNew(err);
  // Links off for the process once a rename worked where a link did not.
  if (by_link && renamed == NewCommit::kMoved) link_supported = false;
  return renamed;
}

StagedFile::NewCommit StagedFile::RenameIfNew(int* err) {
  // Off for the process once a file system refuses the flag.
  static std::atomic<bool> supported{true};
  if (!supported.load(std::memory_order_relaxed)) return NewCommit::kTaken;
  if (renameat2(staging_fd_, staged_.c_str(), dir_->fd(), name_.c_str(), RENAME_NOREPLACE) == 0) {
    committed_ = true;
    return NewCommit::kMoved;
  }
  if (errno == EEXIST) return NewCommit::kTaken;
  if (errno == EINVAL || errno == ENOSYS) {
    supported = false;
    return NewCommit::kTaken;
  }
  *err = errno;
  return NewCommit::kFailed;
}

void StagedFile::DropStagedName() {
  // The file is in place already; a staged name that could not be removed
  // stays reserved, so no later download of the same name meets it, and
  // goes with the staging directory.
  if (unlinkat(staging_fd_, staged_.c_str(), 0) != 0) keep_reserved_ = true;
}

UniqueFd open_checked(int dirfd, const std::string& name, const struct stat& expected) {
  int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  if (S_ISDIR(expected.st_mode)) {
    flags |= O_DIRECTORY;
  } else if (!S_ISREG(expected.st_mode)) {
    return UniqueFd();
  }
  UniqueFd fd(retry_openat(dirfd, name.c_str(), flags));
  if (!fd.valid()) return fd;
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || st.st_dev != expected.st_dev || st.st_ino != expected.st_ino ||
      (st.st_mode & S_IFMT) != (expected.st_mode & S_IFMT)) {
    return UniqueFd();
  }
  return fd;
}

UniqueFd open_existing_regular(int dirfd, const std::string& name) {
  UniqueFd fd(retry_openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return fd;
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return UniqueFd();
  return fd;
}

}  // namespace zud
