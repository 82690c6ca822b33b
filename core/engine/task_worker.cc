#include "engine/task_worker.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>

#include "base/logger.h"
#include "engine/plugin_loader.h"
#include "fs/local_fs.h"
#include "fs/owner_names.h"

namespace zud {

namespace {

// ---- inode attribute flags ---------------------------------------------------

enum class FlagsRead { kOk, kUnsupported, kFailed };

// Answers of the flags requests on file systems that keep no such flags.
bool flags_unsupported(int err) { return err == ENOTTY || err == EOPNOTSUPP || err == EINVAL; }

FlagsRead read_inode_flags(int fd, uint32_t* flags) {
  int value = 0;
  if (ioctl(fd, FS_IOC_GETFLAGS, &value) == 0) {
    *flags = static_cast<uint32_t>(value);
    return FlagsRead::kOk;
  }
  return flags_unsupported(errno) ? FlagsRead::kUnsupported : FlagsRead::kFailed;
}

bool write_inode_flags(int fd, uint32_t flags) {
  int value = static_cast<int>(flags);
  return ioctl(fd, FS_IOC_SETFLAGS, &value) == 0;
}


// ---- the worker ----------------------------------------------------------------

std::atomic<size_t> g_sync_batch{WORKER_SYNC_BATCH};

class Worker {
 public:
  explicit Worker(WorkerTaskArgs* args)
      : common_(args->common_args),
        dynlib_(args->dynlib),
        log_(args->logger != nullptr ? args->logger : quiet_logger()) {}

  void run() {
    if (!open_session()) return;
    while (next()) {
    }
    // After a failure elsewhere the operation's message stands; what was
    // uploaded is still recorded, as far as the index takes it.
    if (!unrecorded_.empty()) record_uploads(/*report=*/false);
    sync_downloads();
    if (session_ != nullptr) dynlib_session_close(dynlib_, session_);
  }

 private:
  // Attribute flags cleared on the local file before a download.
  struct SavedFlags {
    bool cleared = false;
    uint32_t bits = 0;  // the cleared bits, to be put back
  };

  // An upload whose index entry waits for its batch (record_uploads).  Its
  // global record stays "not yet stored" until the entry is written, so a
  // worker stopped in between leaves a file that the next backup uploads
  // again, never an entry without its content.
  struct StoredUpload {
    std::string local_path;
    std::string snap_name;
    std::unique_ptr<SnapMetaEntry> entry;
  };
  // Entries per pipelined index exchange.
  static constexpr size_t kRecordBatch = 64;

  bool open_session() {
    if (dynlib_->version != DLV_V2) return true;
    session_ = dynlib_session_init(dynlib_);
    if (session_ != nullptr) return true;
    log_->log_error("Unable to initialize the session");
    fatal("Unable to initialize the session");
    return false;
  }

  // One turn of the main loop; false when the worker leaves.
  bool next() {
    int32_t left = 0;
    std::unique_ptr<TaskItem> task = common_->queue->pop(&left);
    notify_room(common_, left);
    int32_t done = get_shared_done(&common_->done);
    if (done == SNAP_INDEX_ERROR) return false;
    if (!task) {
      // The operation is over: what was uploaded is recorded before leaving.
      // A worker waiting for more keeps its batch (a crash meanwhile only
      // means uploading those files again).
      if (done != SNAP_INDEX_FALSE) {
        record_uploads();
        return false;
      }
      snap_index_cond_wait(common_->thread_mutex, common_->thread_cond, [this] {
        return common_->queue->count() > 0 || get_shared_done(&common_->done) != SNAP_INDEX_FALSE;
      });
      return true;
    }
    return carry_out(*task);
  }

  bool carry_out(TaskItem& task) {
    switch (task.task_type) {
      case ZUDURIVI_TASK_UPLOAD:
        return upload(task);
      case ZUDURIVI_TASK_DOWNLOAD:
        return download(task);
      case ZUDURIVI_TASK_DELETE:
        return remove(task);
      default:
        return true;
    }
  }

  // Fatal error: stops the whole operation.  Always false, for `return`.
  bool fatal(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    va_list ap;
    va_start(ap, fmt);
    std::string message = StringVPrintf(fmt, ap);
    va_end(ap);
    fail_operation(common_, message);
    snap_index_notify_cond(common_->queue_mutex, common_->queue_cond);
    return false;
  }

  void set_partial() { set_shared_partial(&common_->partially_completed, true); }

  // ---- upload ----

  // The status fields that change when a file's contents do.
  static bool same_version(const struct stat& a, const struct stat& b) {
    return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
           a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
  }

  // Opens the file the scan saw, through its directory's descriptor and
  // without following a link, and checks that it is still that inode: a
  // name the tree's owner swapped for a link or for another file meanwhile
  // is left out of this run like a file deleted since the scan.  Empty when
  // the file is not to be read (already reported); else *st is its status.
  UniqueFd open_source(const TaskItem& task, struct stat* st) {
    const char* local = task.local_path.c_str();
    if (!task.source_dir) {
      log_->log_error("Unable to upload file '%s'", local);
      set_partial();
      return UniqueFd();
    }
    UniqueFd fd(openat(task.source_dir->fd(), task.source_name.c_str(),
                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid()) {
      if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) {
        log_->log_verbose("The file '%s' vanished while reading", local);
      } else {
        log_->log_error("Unable to upload file '%s': %s", local, strerror(errno));
        set_partial();
      }
      return UniqueFd();
    }
    const struct stat& seen = task.source_st;
    if (fstat(fd.get(), st) != 0 || !S_ISREG(st->st_mode) || st->st_dev != seen.st_dev ||
        st->st_ino != seen.st_ino) {
      log_->log_verbose("The file '%s' vanished while reading", local);
      return UniqueFd();
    }
    return fd;
  }

  // Gives the upload a fresh global record with the file's status now, so
  // that a re-read content is stored under the size and time it had.
  bool rebase_upload(TaskItem& task, const struct stat& st) {
    const std::string id = new_record_id();
    std::unique_ptr<FullMetaEntry> record = create_full_entry(id.c_str(), task.entry->path, st);
    if (!record) return fatal("Error creating file data %s", task.local_path.c_str());
    if (!index_call([&] { return common_->client->full_meta_insert(*record); })) {
      return fatal("Error while writing file data to db. file %s", task.entry->path.c_str());
    }
    const std::string& old_id = task.file_id;
    std::string& dest = task.destination_path;
    if (dest.size() >= old_id.size() && dest.compare(dest.size() - old_id.size(), old_id.size(), old_id) == 0) {
      dest.resize(dest.size() - old_id.size());
    }
    dest += id;
    task.file_id = id;
    copy_text(task.entry->full_id, id.c_str());
    task.entry->size = st.st_size;
    task.entry->mtime = st.st_mtim;
    task.entry->perms = st.st_mode;
    return true;
  }

  enum class Read { kStored, kChanged, kFailed };

  // One read of the open file by the plug-in, with the file's status before
  // and after it (`fresh`: the status read just now, when the caller has
  // it).  kChanged when the file is not the version `expected` describes or
  // changed while it was read.
  Read upload_once(TaskItem& task, int fd, const struct stat& expected,
                   const struct stat* fresh = nullptr) {
    const char* local = task.local_path.c_str();
    struct stat before, after;
    if (fresh != nullptr) {
      before = *fresh;
    } else if (fstat(fd, &before) != 0) {
      return Read::kFailed;
    }
    if (!same_version(before, expected)) return Read::kChanged;
    // The plug-in opens the path in-process: it names the descriptor.
    char via[32];
    snprintf(via, sizeof(via), "/proc/self/fd/%d", fd);
    CmdResponse r = dynlib_upload(dynlib_, via, task.destination_path.c_str(), session_);
    if (r.code != RC_OK) {
      log_->log_error("upload failed, file '%s', error (%d): %s", local, r.code, r.result_msg);
      report_failed_upload(task, fd);
      return Read::kFailed;
    }
    const bool read_whole = fstat(fd, &after) == 0;
    if (read_whole && same_version(before, after)) return Read::kStored;
    if (read_whole && after.st_nlink == 0) {
      // Deleted while it was read: left out, as a file gone since the scan.
      log_->log_verbose("The file '%s' vanished while reading", local);
      discard_upload(task);
      return Read::kFailed;
    }
    discard_upload(task);
    return Read::kChanged;
  }

  // Deletes what an upload stored that is not to be kept.
  void discard_upload(const TaskItem& task) {
    // What was stored may mix versions: it must not stay where a record
    // could point (the record is "not yet stored", nothing refers to it).
    CmdResponse d = dynlib_delete(dynlib_, task.destination_path.c_str(), session_);
    if (d.code != RC_OK) {
      log_->log_verbose("Unable to delete file %s, error (%d): %s", task.destination_path.c_str(),
                        d.code, d.result_msg);
    }
  }

  // A file that changes while it is read is read once more under its new
  // status; one that changes again is left out of this run (a failed upload).
  bool upload(TaskItem& task) {
    const char* local = task.local_path.c_str();
    log_->log_verbose("Uploading '%s' to '%s'", local, task.destination_path.c_str());
    struct stat opened;
    UniqueFd fd = open_source(task, &opened);
    Read read = fd.valid() ? upload_once(task, fd.get(), task.source_st, &opened) : Read::kFailed;
    if (read == Read::kChanged) {
      log_->log_verbose("The file '%s' changed while it was read; reading it again", local);
      struct stat now;
      if (fstat(fd.get(), &now) != 0) {
        read = Read::kFailed;
      } else {
        if ((now.st_size != task.entry->size || now.st_mtim.tv_sec != task.entry->mtime.tv_sec ||
             now.st_mtim.tv_nsec != task.entry->mtime.tv_nsec) &&
            !rebase_upload(task, now)) {
          return false;
        }
        read = upload_once(task, fd.get(), now);
      }
      if (read == Read::kChanged) {
        log_->log_error("The file '%s' changed while it was read twice; not stored in this run",
                        local);
        log_->log_error("Unable to upload file '%s'", local);
        set_partial();
      }
    }
    if (read != Read::kStored) {
      task.entry.reset();
      return true;
    }
    log_->log_verbose("Incrementing reference for the file '%s'", local);
    if (!task.entry) {
      if (!record_uploads()) return false;
      return fatal("Unable to write to db %s", local);
    }
    unrecorded_.push_back(
        StoredUpload{std::move(task.local_path), std::move(task.snap_name), std::move(task.entry)});
    return unrecorded_.size() < sync_batch_ || record_uploads();
  }

  // Writes the index entries of the uploads done so far, in upload order,
  // in pipelined batches of at most kRecordBatch, one snapshot's per batch.
  // With `report`, the first entry the index refuses stops the operation
  // with its file's message.
  bool record_uploads(bool report = true) {
    if (unrecorded_.empty()) return true;
    std::vector<StoredUpload> uploads = std::move(unrecorded_);
    unrecorded_.clear();
    if (!make_durable(uploads)) return true;
    for (size_t begin = 0; begin < uploads.size();) {
      size_t end = begin;
      std::vector<const SnapMetaEntry*> entries;
      while (end < uploads.size() && end - begin < kRecordBatch &&
             uploads[end].snap_name == uploads[begin].snap_name) {
        entries.push_back(uploads[end++].entry.get());
      }
      std::vector<uint8_t> recorded;  // up to a failed exchange, if any
      {
        std::lock_guard<std::mutex> lock(common_->meta_mutex);
        common_->client->try_update_file_batch(uploads[begin].snap_name, entries, &recorded);
      }
      for (size_t k = 0; k < entries.size(); ++k) {
        const bool stored = k < recorded.size() && recorded[k] != 0;
        if (!stored && report) {
          return fatal("Unable to write to db %s", uploads[begin + k].local_path.c_str());
        }
      }
      begin = end;
    }
    return true;
  }

  // A plug-in may put off making its uploads durable until the session is
  // synced; nothing is recorded as stored before.  When the sync fails, the
  // uploads count as failed: their records stay "not yet stored" and the
  // next backup uploads them again.
  bool make_durable(const std::vector<StoredUpload>& uploads) {
    CmdResponse r = dynlib_session_sync(dynlib_, session_);
    if (r.code == RC_OK) return true;
    for (const StoredUpload& u : uploads) {
      log_->log_error("upload failed, file '%s', error (%d): %s", u.local_path.c_str(), r.code,
                      r.result_msg);
      log_->log_error("Unable to upload file '%s'", u.local_path.c_str());
    }
    set_partial();
    return false;
  }

  // A file deleted since the scan is not a failure of the operation.
  void report_failed_upload(const TaskItem& task, int fd) {
    const char* local = task.local_path.c_str();
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_nlink == 0) {
      log_->log_verbose("The file '%s' vanished while reading", local);
      return;
    }
    log_->log_error("Unable to upload file '%s'", local);
    set_partial();
  }

  // ---- download ----

  // A download queued by the restore, which may write into a tree that
  // another user controls.  The plug-in writes into the target directory's
  // private staging directory; owner, mode and time are applied to the
  // written file's descriptor there, and the file is moved into place (a
  // link and an unlink where the name is free, else one rename).  No link in
  // the tree is ever followed.
  bool download(TaskItem& task) {
    const char* remote = task.local_path.c_str();
    const char* local = task.destination_path.c_str();
    log_->log_verbose("Downloading '%s' to '%s'", remote, local);
    if (!task.destination_dir) {
      return local_download_failure(task, remote, "no target directory", EINVAL);
    }

    StagedFile staged;
    int err = 0;
    if (!staged.Begin(task.destination_dir, task.destination_name, &err)) {
      return local_download_failure(task, remote, "cannot make a staging directory", err);
    }
    CmdResponse r = dynlib_download(dynlib_, remote, staged.plugin_path().c_str(), session_);
    if (r.code != RC_OK) {
      log_->log_error("Unable to download file '%s', error (%d): %s", remote, r.code, r.result_msg);
      set_partial();
      task.entry.reset();
      return true;
    }
    unsynced_downloads_ = true;
    if (!staged.OpenWritten(&err)) {
      return local_download_failure(task, remote, "cannot open the downloaded file", err);
    }
    bool applied = !task.entry || apply_entry(*task.entry, local, staged.fd(), staged.written());
    task.entry.reset();
    if (!applied) return false;

    // Most restored files are new: moved into place at once, with no old
    // file to flush before or to take attribute flags from.
    const StagedFile::NewCommit fresh = staged.CommitIfNew(&err);
    if (fresh == StagedFile::NewCommit::kMoved) return true;
    if (fresh == StagedFile::NewCommit::kFailed) {
      return local_download_failure(task, remote, "cannot move the file into place", err);
    }
    SavedFlags saved;
    UniqueFd existing = open_existing_regular(task.destination_dir->fd(), task.destination_name);
    // The old file goes only once the new one is on disk.
    if (existing.valid() && !sync_downloads()) {
      return local_download_failure(task, remote, "cannot flush the downloaded file", EIO);
    }
    if (existing.valid() && !clear_flags(existing.get(), local, &saved)) return false;
    if (!staged.Commit(&err)) {
      if (!put_back_flags(existing.get(), saved)) {
        return fatal("Unable to set special attribute for file %s", local);
      }
      return local_download_failure(task, remote, "cannot move the file into place", err);
    }
    if (!put_back_flags(staged.fd(), saved)) {
      return fatal("Unable to set special attribute for file %s", local);
    }
    return true;
  }

  // A plug-in may put off flushing new files it downloads under a session
  // until the session is synced: before an existing file is replaced, and
  // when the worker leaves.  False when the sync failed.
  bool sync_downloads() {
    if (!unsynced_downloads_) return true;
    unsynced_downloads_ = false;
    CmdResponse r = dynlib_session_sync(dynlib_, session_);
    if (r.code == RC_OK) return true;
    log_->log_error("Unable to flush the downloaded files, error (%d): %s", r.code, r.result_msg);
    set_partial();
    return false;
  }

  // A confined download that failed on the local side counts like one the
  // plug-in refused.
  bool local_download_failure(TaskItem& task, const char* remote, const char* what, int err) {
    log_->log_error("Unable to download file '%s', error (%d): %s: %s", remote,
                    static_cast<int>(RC_ERROR), what, strerror(err));
    set_partial();
    task.entry.reset();
    return true;
  }

  // Clears the flags that would keep the existing local file fd from being
  // replaced, remembering them in *saved.  A file system without attribute
  // flags leaves nothing to clear.  False after a fatal.
  bool clear_flags(int fd, const char* local, SavedFlags* saved) {
    log_->log_verbose("Getting special permissions for the file '%s'", local);
    uint32_t flags = 0;
    FlagsRead got = read_inode_flags(fd, &flags);
    if (got == FlagsRead::kFailed) {
      return fatal("Unable to get special attribute for file %s", local);
    }
    uint32_t to_clear = got == FlagsRead::kOk ? (flags & WORKER_CLEARED_INODE_FLAGS) : 0;
    if (to_clear != 0 && !write_inode_flags(fd, flags & ~WORKER_CLEARED_INODE_FLAGS)) {
      return fatal("Unable to remove special attribute for file %s", local);
    }
    saved->cleared = to_clear != 0;
    saved->bits = to_clear;
    return true;
  }

  // Adds the cleared bits to the flags of the open file fd.
  bool put_back_flags(int fd, const SavedFlags& saved) {
    if (!saved.cleared || fd < 0) return true;
    uint32_t current = 0;
    return read_inode_flags(fd, &current) == FlagsRead::kOk &&
           write_inode_flags(fd, current | saved.bits);
  }

  // Owner, group, permissions and modification time of the entry, applied
  // to the open file fd, whose status is `now`; false after a fatal.
  bool apply_entry(const SnapMetaEntry& entry, const char* local, int fd, const struct stat& now) {
    const char* user = entry.user.c_str();
    const char* group = entry.group.c_str();
    uid_t uid = 0;
    gid_t gid = 0;
    if (!owner_ids_.uid(entry.user, &uid)) {
      return fatal("Unable to get pw_uid for user %s on file %s", user, local);
    }
    if (!owner_ids_.gid(entry.group, &gid)) {
      return fatal("Unable to get gr_id for group %s on file %s", group, local);
    }

    errno = 0;
    log_->log_verbose("Changing the file ownership for the file '%s' to '%s:%s'", local, user,
                      group);
    // A file written by the restoring user for itself already has its owner.
    const bool owned = now.st_uid == uid && now.st_gid == gid;
    if (!owned && fchown(fd, uid, gid) != 0 && errno != 0) {
      return fatal("Unable to change owner on file %s error: %s", local, strerror(errno));
    }
    errno = 0;
    log_->log_verbose("Changing file permissions for the file '%s' to '%d'", local,
                      static_cast<int>(entry.perms));
    if (fchmod(fd, entry.perms & 07777) != 0 && errno != 0) {
      return fatal("Unable to change permissions on file %s error: %s", local, strerror(errno));
    }
    errno = 0;
    log_->log_verbose("Changing mtime for the file '%s' to '%ld'", local,
                      static_cast<long>(entry.mtime.tv_sec));
    struct timespec fd_times[2] = {{0, 0}, {entry.mtime.tv_sec, 0}};
    if (futimens(fd, fd_times) != 0 && errno != 0) {
      return fatal("Unable to set mtime on file %s error: %s", local, strerror(errno));
    }
    return true;
  }

  // ---- delete ----

  bool remove(TaskItem& task) {
    const char* remote = task.destination_path.c_str();
    const char* where = task.local_path.c_str();
    log_->log_verbose("Changing file '%s' state to DELETED", remote);
    auto mark_deleted = [&] {
      return common_->client->try_full_meta_change_state(task.file_id, KI_STATE_DELETED);
    };
    if (!index_call(mark_deleted)) {
      return fatal("Unable to change file '%s' state", where);
    }
    log_->log_verbose("Deleting file '%s'", remote);
    if (task.full_metaentry_state != KI_STATE_NEW) {
      CmdResponse r = dynlib_delete(dynlib_, remote, session_);
      if (r.code != RC_OK) {
        log_->log_error("Unable to delete file %s, error (%d): %s", remote, r.code, r.result_msg);
        return fatal("Unable to delete file %s", where);
      }
    }
    log_->log_verbose("Removing the file '%s' reference", remote);
    if (!index_call([&] { return common_->client->try_full_meta_remove(task.file_id); })) {
      return fatal("Unable to write to db %s", where);
    }
    return true;
  }

  template <typename Call>
  bool index_call(Call call) {
    std::lock_guard<std::mutex> lock(common_->meta_mutex);
    Result<uint8_t> reply = call();
    return reply.ok() && reply.value() != 0;
  }

  CommonArgs* common_;
  DynamicLibHandler* dynlib_;
  Logger* log_;
  void* session_ = nullptr;
  std::vector<StoredUpload> unrecorded_;
  // Uploads made durable by one session sync.  Each sync flushes the whole
  // destination file system, and with it the metadata blocks every upload
  // since the last one dirtied (the content directory's, the inode tables'):
  // syncing rarely writes those once instead of again and again.
  const size_t sync_batch_ = g_sync_batch.load(std::memory_order_relaxed);
  bool unsynced_downloads_ = false;  // a download since the last sync
  OwnerIds owner_ids_;
};

// ---- the pool ------------------------------------------------------------------

int start_with_pthread(pthread_t* thread, void* (*routine)(void*), void* arg) {
  return pthread_create(thread, nullptr, routine, arg);
}

WorkerThreadStartFn g_thread_start = start_with_pthread;

void wake_and_join(CommonArgs* common_args, std::vector<pthread_t>* threads) {
  for (size_t i = 0; i < threads->size(); i++) {
    snap_index_notify_cond(common_args->thread_mutex, common_args->thread_cond);
  }
  for (pthread_t thread : *threads) pthread_join(thread, nullptr);
  threads->clear();
  empty_task_queue(common_args->queue);
}

}  // namespace

void* doworkertask(void* args) {
  Worker(static_cast<WorkerTaskArgs*>(args)).run();
  return nullptr;
}

Status worker_threads_create_and_start(WorkerTaskArgs* args, int num_threads,
                                       std::vector<pthread_t>* threads) {
  threads->clear();
  try {
    threads->reserve(num_threads > 0 ? static_cast<size_t>(num_threads) : 0);
  } catch (const std::bad_alloc&) {
    return Status::Errorf("Allocating threads error: [%d][%s]\n", ENOMEM, strerror(ENOMEM));
  }
  for (int i = 0; i < num_threads; i++) {
    pthread_t thread;
    int rc = g_thread_start(&thread, doworkertask, args);
    if (rc != 0) {
      set_shared_done(&args->common_args->done, SNAP_INDEX_ERROR);
      wake_and_join(args->common_args, threads);
      return Status::Errorf("starting threads error: [%d][%s]\n", rc, strerror(rc));
    }
    threads->push_back(thread);
  }
  return Status::OK();
}

void worker_threads_stop_and_destroy(CommonArgs* common_args, std::vector<pthread_t>* threads) {
  wake_and_join(common_args, threads);
}

// Ids of the names a restored entry carries; a name this machine does not
// know gives root's id.
bool get_pw_uid(const char* username, uid_t* pw_uid) {
  if (username == nullptr || pw_uid == nullptr) return false;
  return user_id(username, pw_uid) || user_id("root", pw_uid);
}

bool get_gr_id(const char* groupname, gid_t* gr_gid) {
  if (groupname == nullptr || gr_gid == nullptr) return false;
  return group_id(groupname, gr_gid) || group_id("root", gr_gid);
}

namespace {

template <typename Id>
bool cached_id(std::unordered_map<std::string, Id>* cache, const std::string& name,
               bool (*lookup)(const char*, Id*), Id* out) {
  auto it = cache->find(name);
  if (it != cache->end()) {
    *out = it->second;
    return true;
  }
  if (!lookup(name.c_str(), out)) return false;
  cache->emplace(name, *out);
  return true;
}

}  // namespace

bool OwnerIds::uid(const std::string& name, uid_t* out) {
  return cached_id(&users_, name, get_pw_uid, out);
}

bool OwnerIds::gid(const std::string& name, gid_t* out) {
  return cached_id(&groups_, name, get_gr_id, out);
}

void set_worker_sync_batch_for_testing(size_t uploads) {
  g_sync_batch = uploads != 0 ? uploads : WORKER_SYNC_BATCH;
}

void set_worker_thread_start_for_testing(WorkerThreadStartFn start) {
  g_thread_start = start != nullptr ? start : start_with_pthread;
}

}  // namespace zud
