#include "restore/restore_walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "base/path_layout.h"
#include "base/status.h"
#include "client/entry_lookup.h"
#include "client/index_client.h"
#include "client/snap_depth_reader.h"
#include "engine/plugin_loader.h"
#include "engine/task_queue.h"
#include "engine/task_worker.h"
#include "fs/local_fs.h"
#include "wire/records.h"

namespace zud {

namespace {

bool is_dir_mode(uint32_t mode) { return S_ISDIR(mode); }
bool is_link_mode(uint32_t mode) { return S_ISLNK(mode); }
bool is_reg_mode(uint32_t mode) { return S_ISREG(mode); }

bool ends_with_slash(std::string_view s) { return !s.empty() && s.back() == '/'; }

// Where a snapshot entry goes: its directory (reached without following
// links), its name there, and the full target path used by the merge and
// the messages.
struct Target {
  std::shared_ptr<LocalDir> dir;
  std::string name;
  std::string path;
};

class RestoreWalk {
 public:
  RestoreWalk(int64_t num_queue, SyncToRemoteArgs* args, const std::string& snap_name,
              Logger* logger, DeferredDirTimes* dir_times)
      : num_queue_(num_queue),
        args_(args),
        common_(args->common_args),
        snap_name_(snap_name),
        log_(logger != nullptr ? logger : quiet_logger()),
        dir_times_(dir_times),
        dest_(args->destination_path),
        item_index_path_(generate_source_meta_path(args->source_path, args->path)),
        target_prefix_len_(dest_.size() + (ends_with_slash(dest_) ? 0 : 1)),
        index_sound_at_start_(client_sound()) {}

  RestoreWalk(const RestoreWalk&) = delete;
  RestoreWalk& operator=(const RestoreWalk&) = delete;

  bool Run() {
    switch (handle_regular_and_link()) {
      case RLR_DOWNLOAD_OK:
        return true;
      case RLR_ERROR:
        return false;
      case RLR_OK:
        break;
    }
    return walk_directory();
  }

 private:
  // ---- failures ----------------------------------------------------------

  bool fail(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    va_list ap;
    va_start(ap, fmt);
    std::string message = StringVPrintf(fmt, ap);
    va_end(ap);
    return fail_operation(common_, message);
  }

  // A destination whose last component is a symbolic link could send the
  // restore anywhere the link's maker chose.
  bool refuse_link_destination() {
    return fail("Refusing the destination %s: it is a symbolic link", dest_.c_str());
  }

  bool fail_unsafe(const std::string& path) {
    return fail("Unsafe path in backup %s: it could lead outside the destination", path.c_str());
  }

  bool failed() { return get_shared_done(&common_->done) == SNAP_INDEX_ERROR; }

  bool client_sound() {
    std::lock_guard<std::mutex> lock(common_->meta_mutex);
    return common_->client->sound();
  }

  // A listing that broke off (the server went away or answered what cannot
  // be read) must not pass for one that ended: the merge would take every
  // local entry after that point for one the snapshot lacks, and remove it.
  // Nor may the walk go on after any failed exchange: a stream that failed
  // mid-way may still hold replies of a read-ahead batch, which a later
  // request would take for its own.
  bool index_broke() {
    const bool listing_broke = !index_->status().ok();
    if (!listing_broke && (client_sound() || !index_sound_at_start_)) return false;
    fail("Unable to read the listing of '%s' from the index server", index_->dir().c_str());
    return true;
  }

  // ---- single entry --------------------------------------------------------

  HandleRegularLinkResult handle_regular_and_link() {
    // The whole snapshot: its root has no entry of the empty name when it
    // was recorded as "/", and it is a directory either way.
    if (item_index_path_.empty()) return RLR_OK;
    Result<std::unique_ptr<SnapMetaEntry>> found =
        try_get_snap_meta_entry(common_->client, item_index_path_, snap_name_, &common_->meta_mutex);
    if (!found.ok()) {
      fail("%s", found.status().message().c_str());
      return RLR_ERROR;
    }
    std::unique_ptr<SnapMetaEntry> entry = found.take();
    if (!entry) {
      fail("File doesn't exist in backup %s", item_index_path_.c_str());
      return RLR_ERROR;
    }
    if (!is_safe_entry_path(entry->path)) {
      fail_unsafe(entry->path);
      return RLR_ERROR;
    }
    if (is_reg_mode(entry->perms)) {
      Result<std::unique_ptr<FullMetaEntry>> looked_up = Status::Error(kIndexConnectionFailed);
      {
        std::lock_guard<std::mutex> lock(common_->meta_mutex);
        looked_up =
            common_->client->try_full_meta_find_by_path(entry->path, entry->size, entry->mtime);
      }
      if (!looked_up.ok()) {
        fail("%s", looked_up.status().message().c_str());
        return RLR_ERROR;
      }
      std::unique_ptr<FullMetaEntry> record = looked_up.take();
      if (!record || record->state == KI_STATE_DELETED) {
        fail("File doesn't exist in backup %s", item_index_path_.c_str());
        return RLR_ERROR;
      }
      return handle_file_download(*entry) ? RLR_DOWNLOAD_OK : RLR_ERROR;
    }
    // A link has no global file record: it is made from its entry alone.
    if (is_link_mode(entry->perms)) {
      return handle_file_download(*entry) ? RLR_DOWNLOAD_OK : RLR_ERROR;
    }
    return RLR_OK;
  }

  // The local target of a single entry: the destination itself when it does
  // not exist (and does not end with "/"), else the entry's base name inside
  // it.  The destination and the directories above it are the caller's own
  // path; only the final name is created without following a link.
  bool handle_file_download(const SnapMetaEntry& entry) {
    const std::string base(last_component(entry.path));
    if (base == "." || base == ".." || base == "/") return fail_unsafe(entry.path);
    struct stat st;
    const bool exists = lstat(dest_.c_str(), &st) == 0;
    const int lstat_errno = errno;

    std::string dir_path;
    Target target;
    if (ends_with_slash(dest_)) {
      if (!exists) {
        return fail("Can't open destination path %s error: %s", dest_.c_str(),
                    strerror(lstat_errno));
      }
      dir_path = dest_;
      target.name = base;
      target.path = generate_download_file_path(dest_, entry.path);
    } else if (!exists && lstat_errno == ENOENT) {
      size_t slash = dest_.rfind('/');
      dir_path = slash == std::string::npos ? "." : slash == 0 ? "/" : dest_.substr(0, slash);
      target.name = slash == std::string::npos ? dest_ : dest_.substr(slash + 1);
      target.path = dest_;
      if (target.name == "." || target.name == "..") return fail_unsafe(dest_);
    } else {
      dir_path = dest_;
      target.name = base;
      target.path = generate_download_file_path(dest_, entry.path);
    }

    int err = 0;
    target.dir = dir_path == dest_ ? LocalDir::OpenDestination(dir_path, &err)
                                   : LocalDir::OpenTrusted(dir_path, &err);
    if (!target.dir && err == ELOOP && dir_path == dest_) return refuse_link_destination();
    if (is_link_mode(entry.perms)) {
      if (!target.dir)
        return fail("Failed on file %s error: %s", target.path.c_str(), strerror(err));
      return create_symlink(target, entry);
    }
    if (!target.dir) {
      report_unreachable_download(entry, target.path, err);
      return true;
    }
    add_download_task_to_queue(entry, std::move(target));
    return true;
  }

  // ---- making entries ----------------------------------------------------------

  std::string remote_path(const SnapMetaEntry& entry) const {
    return generate_upload_path(args_->path, snap_name_.size(), entry.full_id);
  }

  void add_download_task_to_queue(const SnapMetaEntry& entry, Target target) {
    std::unique_ptr<TaskItem> task = task_item_init_with(
        entry.full_id, remote_path(entry), target.path, snap_name_, ZUDURIVI_TASK_DOWNLOAD);
    task->entry = dup_snap_entry_ex(entry);
    task->destination_dir = std::move(target.dir);
    task->destination_name = std::move(target.name);
    enqueue_task(common_, num_queue_, std::move(task));
  }

  // A file whose directory cannot be reached (it vanished, or was replaced
  // by a link) fails like a download that fails in a worker.
  void report_unreachable_download(const SnapMetaEntry& entry, const std::string& target, int err) {
    std::string reason =
        StringPrintf("cannot reach the directory of '%s': %s", target.c_str(), strerror(err));
    log_->log_error("Unable to download file '%s', error (%d): %s", remote_path(entry).c_str(),
                    static_cast<int>(RC_ERROR), reason.c_str());
    set_shared_partial(&common_->partially_completed, true);
  }

  // Makes the directory at t, or takes the one in place when the walk found
  // one there (`in_place`): only what differs from the entry is set, judged by
  // the status of the directory as opened (not as listed: it may have been
  // swapped since).
  bool create_directory(const Target& t, const SnapMetaEntry& entry, bool in_place) {
    errno = 0;
    log_->log_verbose("Creating the '%s' folder", t.path.c_str());
    const mode_t mode = entry.perms & 07777;
    const char* name = t.name.c_str();
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    // Attributes go to a descriptor of the directory itself: a link or a
    // file (another's hard link) that took its place is refused, not changed.
    UniqueFd fd;
    struct stat opened;
    const struct stat* existing = nullptr;
    if (in_place) {
      fd.reset(openat(t.dir->fd(), name, kFlags));
      if (fd.valid() && fstat(fd.get(), &opened) == 0) existing = &opened;
      if (!fd.valid() && errno == ENOENT) in_place = false;  // gone meanwhile: made anew
    }
    if (!in_place) {
      if (mkdirat(t.dir->fd(), name, mode) != 0 && errno != EEXIST) {
        return fail("Failed to create directory %s error: %s", t.path.c_str(), strerror(errno));
      }
      fd.reset(openat(t.dir->fd(), name, kFlags));
    }
    if (!fd.valid()) {
      return fail("Failed on file %s error: %s", t.path.c_str(), strerror(errno));
    }
    errno = 0;
    if ((existing == nullptr || (existing->st_mode & 07777) != mode) && fchmod(fd.get(), mode) != 0 &&
        errno != 0) {
      return fail("Failed on file %s error: %s", t.path.c_str(), strerror(errno));
    }
    // A directory in place with the entry's time gets both its times once
    // more when every download has finished (the walk's own listing of it
    // may have moved its access time): setting them now as well would be
    // undone by nothing and redone anyway.
    const bool time_set_later = dir_times_ != nullptr && existing != nullptr &&
                                existing->st_mtim.tv_sec == entry.mtime.tv_sec &&
                                existing->st_mtim.tv_nsec == 0;
    if (!set_file_owner(t, entry, fd.get(), existing) ||
        (!time_set_later && !set_file_time(t, entry, fd.get()))) {
      return false;
    }
    if (dir_times_ != nullptr) {
      dir_times_->add(dest_, t.path.substr(target_prefix_len_), entry.mtime.tv_sec);
    }
    return true;
  }

  bool create_symlink(const Target& t, const SnapMetaEntry& entry) {
    log_->log_verbose("Creating symlink for the file '%s'", t.path.c_str());
    unlinkat(t.dir->fd(), t.name.c_str(), 0);
    errno = 0;
    if (symlinkat(entry.link.c_str(), t.dir->fd(), t.name.c_str()) != 0 && errno != 0) {
      if (errno != EEXIST) {
        return fail("Failed on file %s error: %s", t.path.c_str(), strerror(errno));
      }
      // What could not be unlinked (a local directory) is not the link: its
      // owner and times are not the entry's to give.
      return true;
    }
    // The link itself, through a descriptor that does not follow it; a name
    // swapped for something else meanwhile gets nothing.
    UniqueFd fd(openat(t.dir->fd(), t.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!fd.valid() || fstat(fd.get(), &st) != 0 || !S_ISLNK(st.st_mode)) return true;
    return set_file_owner(t, entry, fd.get()) && set_file_time(t, entry, fd.get());
  }

  bool owner_ids(const SnapMetaEntry& entry, uid_t* uid, gid_t* gid) {
    return ids_.uid(entry.user, uid) && ids_.gid(entry.group, gid);
  }

  // Owner and time of the entry, applied to the descriptor fd of what was
  // made at t (a directory, or a link opened with O_PATH).
  // `now`, when not null, is the status read of what is there: an owner it
  // has already is not set again.
  bool set_file_owner(const Target& t, const SnapMetaEntry& entry, int fd,
                      const struct stat* now = nullptr) {
    uid_t uid = 0;
    gid_t gid = 0;
    if (!owner_ids(entry, &uid, &gid)) {
      return fail("Failed to change permissions for directory %s error: %s", t.path.c_str(),
                  strerror(ENOENT));
    }
    if (now != nullptr && now->st_uid == uid && now->st_gid == gid) return true;
    errno = 0;
    if (fchownat(fd, "", uid, gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0 && errno != 0) {
      return fail("Failed to change permissions for directory %s error: %s", t.path.c_str(),
                  strerror(errno));
    }
    return true;
  }

  bool set_file_time(const Target& t, const SnapMetaEntry& entry, int fd) {
    struct timespec times[2] = {{0, 0}, {entry.mtime.tv_sec, 0}};
    errno = 0;
    int rc = utimensat(fd, "", times, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW);
    // Kernels whose utimensat knows no AT_EMPTY_PATH: by name, time only.
    if (rc != 0 && errno == EINVAL) {
      errno = 0;
      rc = utimensat(t.dir->fd(), t.name.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
    if (rc != 0 && errno != 0) {
      return fail("Unable to set mtime on file %s error: %s", t.path.c_str(), strerror(errno));
    }
    return true;
  }

  // ---- the snapshot side ----------------------------------------------------------

  // Makes the listing of the current entry's children the current one.  An
  // entry that does not lie below the listed directory is entered as an
  // empty listing (the reader's rule), so a corrupted index cannot make the
  // walk loop.
  void descend_index() { index_->enter(); }

  // Moves to the next snapshot entry, depth first.  Entries that map onto
  // the destination itself (the root entry "/", the listed directory) are
  // passed over.  False after a failure.
  bool advance_index() {
    while (true) {
      entry_ = index_->next();
      if (index_broke()) return false;
      if (entry_ == nullptr) {
        if (!index_->finished()) continue;
        index_file_.reset();
        return true;
      }
      if (entry_->path == index_->dir()) continue;
      if (!is_safe_entry_path(entry_->path)) return fail_unsafe(entry_->path);
      std::string target =
          generate_download_path(args_->path, args_->source_path, dest_, entry_->path);
      std::vector<std::string_view> parts;
      std::string_view rel = std::string_view(target).substr(target_prefix_len_);
      if (!split_relative_path(rel, &parts)) return fail_unsafe(entry_->path);
      if (parts.empty()) continue;
      index_file_ = normalized_target(parts);
      return true;
    }
  }

  // The destination, "/" and the components joined by single "/": an entry
  // recorded with a doubled "/" ('home//docs') is spelt as the local side
  // spells the same file, so the merge meets both at one place.
  std::string normalized_target(const std::vector<std::string_view>& parts) const {
    std::string target(dest_);
    target.resize(target_prefix_len_, '/');
    for (size_t i = 0; i < parts.size(); i++) {
      if (i != 0) target += '/';
      target.append(parts[i]);
    }
    return target;
  }

  bool resolve_target(Target* t, int* err) {
    t->path = *index_file_;
    return targets_->Resolve(std::string_view(t->path).substr(target_prefix_len_), &t->dir,
                             &t->name, err);
  }

  // Restores the current snapshot entry at its target path; `dir_in_place`
  // when a directory entry finds a directory there.
  bool restore_entry(bool dir_in_place = false) {
    const SnapMetaEntry& entry = *entry_;
    Target t;
    int err = 0;
    const bool resolved = resolve_target(&t, &err);
    if (is_link_mode(entry.perms)) {
      if (!resolved) return fail("Failed on file %s error: %s", t.path.c_str(), strerror(err));
      return create_symlink(t, entry);
    }
    if (is_dir_mode(entry.perms)) {
      descend_index();
      if (!resolved) {
        return fail("Failed to create directory %s error: %s", t.path.c_str(), strerror(err));
      }
      return create_directory(t, entry, dir_in_place);
    }
    if (!resolved) {
      report_unreachable_download(entry, t.path, err);
      return true;
    }
    add_download_task_to_queue(entry, std::move(t));
    return true;
  }

  // ---- the local side --------------------------------------------------------------

  struct LocalLevel {
    std::shared_ptr<LocalDir> dir;  // null: a directory that could not be opened
    std::vector<std::string> names;
    size_t next = 0;
  };

  LocalLevel open_level(std::shared_ptr<LocalDir> dir) {
    LocalLevel level;
    int err = 0;
    if (dir && list_sorted(dir->fd(), &level.names, &err)) level.dir = std::move(dir);
    if (!level.dir) level.names.clear();
    return level;
  }

  // Moves to the next local entry, depth first, reading its status without
  // following a link.  False after a failure.
  bool advance_local() {
    while (!local_.dir || local_.next >= local_.names.size()) {
      if (local_stack_.empty()) {
        local_file_.reset();
        local_parent_.reset();
        return true;
      }
      local_ = std::move(local_stack_.back());
      local_stack_.pop_back();
    }
    local_parent_ = local_.dir;
    local_name_ = local_.names[local_.next++];
    local_file_ = build_file_full_path(local_parent_->path(), local_name_);
    if (fstatat(local_parent_->fd(), local_name_.c_str(), &local_st_, AT_SYMLINK_NOFOLLOW) != 0) {
      return fail("Unable to read the status of the local file %s error: %s", local_file_->c_str(),
                  strerror(errno));
    }
    return true;
  }

  // Makes the current local directory's listing the current one; one that
  // cannot be opened reads as empty.
  void descend_local() {
    int err = 0;
    std::shared_ptr<LocalDir> dir = local_parent_->OpenChild(local_name_, &err);
    local_stack_.push_back(std::move(local_));
    local_ = open_level(std::move(dir));
  }

  void remove_local() {
    remove_entry(local_parent_->fd(), local_name_, local_st_);
    if (S_ISDIR(local_st_.st_mode)) targets_->Forget();
  }

  Target local_target() const { return Target{local_parent_, local_name_, *local_file_}; }

  // ---- the merge --------------------------------------------------------------------

  bool walk_directory() {
    index_ = std::make_unique<SnapDepthReader>(common_->client, snap_name_, &common_->meta_mutex);
    index_->open(item_index_path_);
    // A directory the snapshot holds nothing below (its listing is empty, or
    // holds only the root entry standing for the directory itself) leaves
    // the local tree untouched, whatever the flags say.
    if (!advance_index()) return false;
    if (!index_file_) return true;
    int err = 0;
    std::shared_ptr<LocalDir> root = LocalDir::OpenDestination(dest_, &err);
    if (!root && err == ELOOP) return refuse_link_destination();
    std::vector<std::string> names;
    if (!root || !list_sorted(root->fd(), &names, &err)) {
      return fail("Failed to open file %s error: %s", dest_.c_str(), strerror(err));
    }
    targets_ = std::make_unique<DirChain>(root);
    local_.dir = root;
    local_.names = std::move(names);

    if (!advance_local()) return false;
    while (index_file_ || local_file_) {
      FileCompare state = compare_local_and_index_files(local_file_ ? &*local_file_ : nullptr,
                                                        index_file_ ? &*index_file_ : nullptr);
      if (failed()) return false;
      if (!step(state)) return false;
    }
    return true;
  }

  bool step(FileCompare state) {
    const std::string* local = local_file_ ? &*local_file_ : nullptr;
    const std::string* index = index_file_ ? &*index_file_ : nullptr;
    if (is_file_excluded(state, local, index, *args_)) return skip_excluded(state);
    switch (state) {
      case FC_INDEX_MISSING:
        log_->log_verbose("The file '%s' doesn't exists in the destination", local->c_str());
        if (args_->flags & KI_FLAG_REMOVE_ABSENT) {
          log_->log_verbose("Deleting the file '%s'", local->c_str());
          remove_local();
        }
        return advance_local();
      case FC_LOCAL_MISSING:
        return restore_entry() && advance_index();
      case FC_LOCAL_INDEX_BOTH_PRESENT:
        return both_present();
      default:
        return fail("Internal error comparing %s", local != nullptr ? local->c_str() : "");
    }
  }

  // Neither side of an excluded path is entered; the local entry goes only
  // with flag 2.
  bool skip_excluded(FileCompare state) {
    const bool has_local = state == FC_LOCAL_INDEX_BOTH_PRESENT || state == FC_INDEX_MISSING;
    const bool has_index = state == FC_LOCAL_INDEX_BOTH_PRESENT || state == FC_LOCAL_MISSING;
    if (has_local && (args_->flags & KI_FLAG_REMOVE_EXCLUDED)) {
      log_->log_verbose("Removing excluded file '%s'", local_file_->c_str());
      remove_local();
    }
    if (has_local && !advance_local()) return false;
    if (has_index && !advance_index()) return false;
    return true;
  }

  // Size and whole-second modification time decide, for entries of the same
  // type; a link is always made afresh.  A regular file with more than one
  // name may be another file's hard link planted in the tree: it is never
  // kept, so its owner and mode are never set on the file it links to.
  bool entries_equal() const {
    const SnapMetaEntry& e = *entry_;
    if (S_ISREG(local_st_.st_mode) && local_st_.st_nlink > 1) return false;
    return !is_link_mode(e.perms) && e.mtime.tv_sec == local_st_.st_mtim.tv_sec &&
           e.size == static_cast<int64_t>(local_st_.st_size) &&
           (e.perms & S_IFMT) == (local_st_.st_mode & S_IFMT);
  }

  bool both_present() {
    const bool local_is_dir = S_ISDIR(local_st_.st_mode);
    const bool entry_is_dir = is_dir_mode(entry_->perms);
    if (local_is_dir && entry_is_dir) {
      descend_local();
    } else if (local_is_dir) {
      // A local directory where the snapshot holds something else: its
      // contents are not in the snapshot.  It is not entered, so that both
      // sides stay in the same order.
      if (args_->flags & KI_FLAG_REMOVE_ABSENT) {
        log_->log_verbose("Deleting the file '%s'", local_file_->c_str());
        remove_local();
      }
    }
    if (entries_equal()) return keep_equal();
    return replace_local();
  }

  // The snapshot's entry takes the local one's place.  A download is staged
  // and renamed over the local file in one step, so a download that fails
  // leaves the old file as it was; only a directory's place is cleared first.
  bool replace_local() {
    if (!S_ISDIR(local_st_.st_mode) && is_dir_mode(entry_->perms)) remove_local();
    // A directory on both sides (their sizes never agree: the snapshot's is
    // that of its contents) is taken as it is.
    const bool dir_in_place = S_ISDIR(local_st_.st_mode) && is_dir_mode(entry_->perms);
    return advance_local() && restore_entry(dir_in_place) && advance_index();
  }

  // Owner and mode are set through a descriptor of the very inode whose
  // status was compared (opened without following a link), so a name the
  // tree's owner swapped meanwhile gets nothing: a regular file is then
  // replaced like a differing one, a directory keeps what it has.
  bool keep_equal() {
    const SnapMetaEntry& entry = *entry_;
    uid_t uid = 0;
    gid_t gid = 0;
    const bool known_owner = owner_ids(entry, &uid, &gid);
    const bool same_owner = known_owner && uid == local_st_.st_uid && gid == local_st_.st_gid;
    const mode_t mode = entry.perms & 07777;
    const bool set_mode = !same_owner || (local_st_.st_mode & 07777) != mode;
    UniqueFd fd;
    if (!same_owner || set_mode) {
      fd = open_checked(local_parent_->fd(), local_name_, local_st_);
      if (!fd.valid() && S_ISREG(local_st_.st_mode)) return replace_local();
    }
    log_->log_verbose("The file '%s' equal to the file in the destination", index_file_->c_str());
    if (fd.valid()) {
      if (!known_owner) {
        return fail("Failed to change permissions for directory %s error: %s",
                    local_file_->c_str(), strerror(ENOENT));
      }
      errno = 0;
      if (!same_owner && fchown(fd.get(), uid, gid) != 0 && errno != 0) {
        return fail("Failed to change permissions for directory %s error: %s",
                    local_file_->c_str(), strerror(errno));
      }
      fchmod(fd.get(), mode);
    }
    if (is_dir_mode(entry.perms)) descend_index();
    return advance_index() && advance_local();
  }

  const int64_t num_queue_;
  SyncToRemoteArgs* args_;
  CommonArgs* common_;
  const std::string& snap_name_;
  Logger* log_;
  DeferredDirTimes* dir_times_;
  const std::string dest_;
  const std::string item_index_path_;
  const size_t target_prefix_len_;  // "destination/" of every target path
  // Protocol failures this thread had reported before the walk.
  // Whether the connection had no failed exchange when the walk began: any
  // failure after that (this walk's or another exchange's on the shared
  // stream) stops the walk.
  const bool index_sound_at_start_;
  OwnerIds ids_;

  // Snapshot side.  The reader closes the listings a failed walk left open
  // (under meta_mutex, when the connection is sound).
  std::unique_ptr<SnapDepthReader> index_;
  const SnapMetaEntry* entry_ = nullptr;  // the reader's, until the next advance_index
  std::optional<std::string> index_file_;
  std::unique_ptr<DirChain> targets_;

  // Local side.
  LocalLevel local_;
  std::vector<LocalLevel> local_stack_;
  std::optional<std::string> local_file_;
  std::shared_ptr<LocalDir> local_parent_;
  std::string local_name_;
  struct stat local_st_ = {};
};

}  // namespace

void DeferredDirTimes::add(const std::string& destination, const std::string& rel, time_t mtime) {
  records_.push_back({destination, rel, mtime});
}

void DeferredDirTimes::apply() {
  std::string open_destination;
  std::unique_ptr<DirChain> chain;
  for (const Record& r : records_) {
    if (!chain || r.destination != open_destination) {
      int err = 0;
      std::shared_ptr<LocalDir> root = LocalDir::OpenDestination(r.destination, &err);
      chain = root ? std::make_unique<DirChain>(root) : nullptr;
      open_destination = r.destination;
      if (!chain) continue;
    }
    std::shared_ptr<LocalDir> dir;
    std::string name;
    int err = 0;
    if (!chain->Resolve(r.rel, &dir, &name, &err)) continue;
    // The directory itself, never what took its name meanwhile.
    UniqueFd fd(openat(dir->fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) continue;
    struct timespec times[2] = {{0, 0}, {r.mtime, 0}};
    futimens(fd.get(), times);
  }
  records_.clear();
}

bool download_dir(int64_t num_queue, SyncToRemoteArgs* args, const std::string& snap_name,
                  Logger* logger, DeferredDirTimes* dir_times) {
  return RestoreWalk(num_queue, args, snap_name, logger, dir_times).Run();
}

int compare_tree_order(std::string_view a, std::string_view b) {
  const auto [ia, ib] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  if (ia == a.end()) return ib == b.end() ? 0 : -1;
  if (ib == b.end()) return 1;
  // "/" ends a component: below every byte a name can hold.
  auto rank = [](char c) { return c == '/' ? 0u : static_cast<unsigned char>(c) + 1u; };
  return rank(*ia) < rank(*ib) ? -1 : 1;
}

FileCompare compare_local_and_index_files(const std::string* local_file,
                                          const std::string* index_file) {
  if (index_file == nullptr) return FC_INDEX_MISSING;
  if (local_file == nullptr) return FC_LOCAL_MISSING;
  int c = compare_tree_order(*local_file, *index_file);
  if (c == 0) return FC_LOCAL_INDEX_BOTH_PRESENT;
  return c < 0 ? FC_INDEX_MISSING : FC_LOCAL_MISSING;
}

bool is_file_excluded(FileCompare file_state, const std::string* local_file,
                      const std::string* index_file, const SyncToRemoteArgs& args) {
  const std::string* full = file_state == FC_INDEX_MISSING ? local_file : index_file;
  if (full == nullptr) return false;
  std::string_view rel(*full);
  rel.remove_prefix(std::min(args.destination_path.size(), rel.size()));
  if (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  return check_include_file(rel, args.include) == 1 && check_exclude_file(rel, args.exclude) == 0;
}

}  // namespace zud
