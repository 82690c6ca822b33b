#include "tree_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <vector>

#include "dir_scanners.h"
#include "ki_error.h"
#include "path_layout.h"
#include "records.h"
#include "status.h"
#include "task_queue.h"

namespace {

// Stops the operation: completion state SNAP_INDEX_ERROR and the message in
// the error slot.  Always false, for `return`.
bool scan_fatal(CommonArgs* common, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
bool scan_fatal(CommonArgs* common, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string message = zud::StringVPrintf(fmt, ap);
  va_end(ap);
  set_shared_done(&common->done, SNAP_INDEX_ERROR);
  ki_set_error(-1, "%s", message.c_str());
  return false;
}

// The snapshot entry of a scanned file, link or directory: its status, the
// owner and group names, and for a link its target as the file system gives
// it (at most st.st_size bytes).  Null when a link's target cannot be read.
std::unique_ptr<KI_SnapMetaEntry> scan_entry(const std::string& path, const std::string& index_path,
                                             const char* id, const struct stat& st,
                                             OwnerNames* names) {
  auto entry = std::make_unique<KI_SnapMetaEntry>();
  if (S_ISLNK(st.st_mode)) {
    const size_t limit = st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
    entry->link.resize(limit + 1);
    ssize_t n = readlink(path.c_str(), entry->link.data(), limit);
    if (n < 0) return nullptr;
    entry->link.resize(static_cast<size_t>(n));
  }
  ki_copy_text(entry->full_id, id);
  entry->path = index_path;
  entry->size = st.st_size;
  entry->mtime = st.st_mtim;
  entry->perms = st.st_mode;
  entry->user = names->user(st.st_uid);
  entry->uid = st.st_uid;
  entry->group = names->group(st.st_gid);
  entry->gid = st.st_gid;
  return entry;
}

bool is_dot_or_dotdot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Records the file under an existing, stored global record: the server puts
// the entry into the snapshot's table and counts one more reference.
bool reuse_stored_record(const SnapIndexState& obj, CommonArgs* common,
                         const std::string& snap_name, const std::string& full_path,
                         const std::string& index_path, const char* id, const struct stat& st,
                         OwnerNames* names) {
  obj.logger->logVerbose("Updating '%s' file data", full_path.c_str());
  std::unique_ptr<KI_SnapMetaEntry> entry = scan_entry(full_path, index_path, id, st, names);
  if (!entry) return scan_fatal(common, "Error creating snap %s", full_path.c_str());
  KI_Bool updated;
  {
    std::lock_guard<std::mutex> lock(common->meta_mutex);
    updated = common->client->update_file(snap_name, *entry);
  }
  if (!updated) {
    return scan_fatal(common, "Error while updating file data to db. file %s", full_path.c_str());
  }
  return true;
}

// A global record in state "not yet stored" under a fresh id, written to the
// index.  False after a fatal failure.
bool insert_new_record(CommonArgs* common, const std::string& full_path,
                       const std::string& index_path, const std::string& id,
                       const struct stat& st) {
  std::unique_ptr<KI_FullMetaEntry> record = create_full_entry(id.c_str(), index_path, st);
  if (!record) return scan_fatal(common, "Error creating file data %s", full_path.c_str());
  KI_Bool inserted;
  {
    std::lock_guard<std::mutex> lock(common->meta_mutex);
    inserted = common->client->full_meta_insert(*record);
  }
  if (!inserted) {
    return scan_fatal(common, "Error while writing file data to db. file %s", index_path.c_str());
  }
  return true;
}

// Hands the upload of the file under `id` to the workers; the worker records
// the entry once the content is stored.
bool queue_upload(syncToRemote_args* args, const std::string& snap_name,
                  const std::string& full_path, const std::string& index_path,
                  const std::string& id, const struct stat& st, OwnerNames* names) {
  CommonArgs* common = args->common_args;
  std::unique_ptr<zudurivi_task_item> task = zudurivi_task_item_init_with(
      id, full_path, generate_upload_path(args->path, snap_name.size(), id), snap_name,
      ZUDURIVI_TASK_UPLOAD);
  task->entry = scan_entry(full_path, index_path, id.c_str(), st, names);
  if (!task->entry) return scan_fatal(common, "Error creating snap %s", full_path.c_str());
  common->queue->push(std::move(task));
  snap_index_notify_cond(common->thread_mutex, common->thread_cond);
  return true;
}

// Inserts a snapshot entry for a link or a directory.
bool insert_snap_entry(CommonArgs* common, const std::string& snap_name,
                       const KI_SnapMetaEntry& entry) {
  std::lock_guard<std::mutex> lock(common->meta_mutex);
  return common->client->snap_meta_insert(snap_name, entry) != 0;
}

bool is_reusable(const KI_FullMetaEntry* found) {
  return found != nullptr && found->references >= 0 && found->state == KI_STATE_STORED;
}

// A regular file whose index exchanges wait for the rest of its batch, or an
// exclusion whose log line waits for the files listed before it.
struct PendingEntry {
  bool excluded = false;
  std::string full_path;
  std::string index_path;
  struct stat st = {};
};

// Regular files are looked up and recorded in batches of this many: one
// pipelined round of lookups, one of updates (protocol.h).
constexpr size_t kFileBatch = 64;

// The regular files of one directory, in listing order, with the outcome of
// each as scan_dir_handle_reg_type would give it: the lookups go to the index
// server in one pipelined batch, then the updates of every file whose stored
// record is reused in another, then the fresh records of the files the index
// does not know in a third, each under meta_mutex; the files to upload are
// then queued one by one.  Log lines, messages and the first failure
// come in the listing's order; `done` is checked before each file.
class FileBatch {
 public:
  FileBatch(const SnapIndexState& obj, syncToRemote_args* args, const std::string& snap_name,
            OwnerNames* names)
      : obj_(obj), args_(args), common_(args->common_args), snap_name_(snap_name), names_(names) {}

  bool empty() const { return pending_.empty(); }
  size_t files() const { return files_; }

  void add_file(std::string full_path, std::string index_path, const struct stat& st) {
    pending_.push_back(PendingEntry{false, std::move(full_path), std::move(index_path), st});
    ++files_;
  }
  void add_exclusion(std::string full_path) {
    pending_.push_back(PendingEntry{true, std::move(full_path), {}, {}});
  }

  // Handles everything pending.  False when the scan must stop.
  bool flush() {
    std::vector<PendingEntry> batch = std::move(pending_);
    pending_.clear();
    files_ = 0;
    if (get_shared_done(&common_->done) == SNAP_INDEX_ERROR) return false;
    look_up(batch);
    record_reused(batch);
    insert_new(batch);
    for (size_t i = 0; i < batch.size(); ++i) {
      if (!finish_one(batch[i], i)) return false;
    }
    return true;
  }

 private:
  void look_up(const std::vector<PendingEntry>& batch) {
    std::vector<__full_meta_find_by_path_args> queries;
    for (const PendingEntry& e : batch) {
      if (!e.excluded) queries.push_back({e.index_path, e.st.st_size, e.st.st_mtim});
    }
    std::vector<std::unique_ptr<KI_FullMetaEntry>> found;
    {
      std::lock_guard<std::mutex> lock(common_->meta_mutex);
      found = common_->client->full_meta_find_by_path_batch(queries);
    }
    found_.clear();
    found_.resize(batch.size());
    for (size_t i = 0, q = 0; i < batch.size(); ++i) {
      if (!batch[i].excluded) found_[i] = std::move(found[q++]);
    }
  }

  // The snapshot entries of the files whose stored record is reused, and
  // their update_file exchanges.
  void record_reused(const std::vector<PendingEntry>& batch) {
    entries_.clear();
    entries_.resize(batch.size());
    updated_.assign(batch.size(), 0);
    std::vector<const KI_SnapMetaEntry*> to_update;
    std::vector<size_t> positions;
    for (size_t i = 0; i < batch.size(); ++i) {
      if (!is_reusable(found_[i].get())) continue;
      entries_[i] = scan_entry(batch[i].full_path, batch[i].index_path, found_[i]->_id,
                               batch[i].st, names_);
      if (!entries_[i]) continue;
      to_update.push_back(entries_[i].get());
      positions.push_back(i);
    }
    if (to_update.empty()) return;
    std::vector<KI_Bool> results;
    {
      std::lock_guard<std::mutex> lock(common_->meta_mutex);
      results = common_->client->update_file_batch(snap_name_, to_update);
    }
    for (size_t k = 0; k < positions.size(); ++k) updated_[positions[k]] = results[k];
  }

  // Fresh global records ("not yet stored", new ids) for the files the index
  // knows nothing of, written in one pipelined batch.  A record that could
  // not be built is reported when its file's turn comes.
  void insert_new(const std::vector<PendingEntry>& batch) {
    ids_.assign(batch.size(), std::string());
    inserted_.assign(batch.size(), 0);
    built_.assign(batch.size(), false);
    std::vector<std::unique_ptr<KI_FullMetaEntry>> records;
    std::vector<const KI_FullMetaEntry*> to_insert;
    std::vector<size_t> positions;
    for (size_t i = 0; i < batch.size(); ++i) {
      if (batch[i].excluded || found_[i]) continue;
      ids_[i] = ki_get_id();
      records.push_back(create_full_entry(ids_[i].c_str(), batch[i].index_path, batch[i].st));
      if (!records.back()) continue;
      built_[i] = true;
      to_insert.push_back(records.back().get());
      positions.push_back(i);
    }
    if (to_insert.empty()) return;
    std::vector<KI_Bool> results;
    {
      std::lock_guard<std::mutex> lock(common_->meta_mutex);
      results = common_->client->full_meta_insert_batch(to_insert);
    }
    for (size_t k = 0; k < positions.size(); ++k) inserted_[positions[k]] = results[k];
  }

  bool finish_one(const PendingEntry& e, size_t i) {
    if (e.excluded) {
      obj_.logger->logVerbose("The file '%s' has been excluded", e.full_path.c_str());
      return true;
    }
    if (get_shared_done(&common_->done) == SNAP_INDEX_ERROR) return false;
    if (is_reusable(found_[i].get())) {
      obj_.logger->logVerbose("Updating '%s' file data", e.full_path.c_str());
      if (!entries_[i]) return scan_fatal(common_, "Error creating snap %s", e.full_path.c_str());
      if (!updated_[i]) {
        return scan_fatal(common_, "Error while updating file data to db. file %s",
                          e.full_path.c_str());
      }
      return true;
    }
    // A record that is not usable is uploaded again under its own id;
    // otherwise a new record is made.
    std::string id;
    if (found_[i]) {
      id = found_[i]->_id;
    } else {
      if (!built_[i]) return scan_fatal(common_, "Error creating file data %s", e.full_path.c_str());
      if (!inserted_[i]) {
        return scan_fatal(common_, "Error while writing file data to db. file %s",
                          e.index_path.c_str());
      }
      id = ids_[i];
    }
    wait_for_room(common_, obj_.num_queue);
    return queue_upload(args_, snap_name_, e.full_path, e.index_path, id, e.st, names_);
  }

  const SnapIndexState& obj_;
  syncToRemote_args* args_;
  CommonArgs* common_;
  const std::string& snap_name_;
  OwnerNames* names_;
  std::vector<PendingEntry> pending_;
  size_t files_ = 0;
  // Per entry of the batch being flushed.
  std::vector<std::unique_ptr<KI_FullMetaEntry>> found_;
  std::vector<std::unique_ptr<KI_SnapMetaEntry>> entries_;
  std::vector<KI_Bool> updated_;
  std::vector<std::string> ids_;
  std::vector<KI_Bool> inserted_;
  std::vector<bool> built_;
};

// The walk over one tree.  The stack holds exactly the ancestors of the
// directory being listed (and that directory on top), each with the size of
// what it holds so far.  Regular files wait in `files_` for their batch,
// which is handled before anything else of the directory is (a link, a
// subdirectory, the directory's own record) and when it is full.
class TreeWalk {
 public:
  TreeWalk(const SnapIndexState& obj, syncToRemote_args* args, const std::string& snap_name)
      : obj_(obj),
        args_(args),
        common_(args->common_args),
        snap_name_(snap_name),
        files_(obj, args, snap_name, &names_) {}

  bool run(int64_t* total_size) {
    std::unique_ptr<DirScannerEntry> root = dirscanner_create(args_->source_path);
    if (!root) {
      return scan_fatal(common_, "Failed to open file %s error: %s", args_->source_path.c_str(),
                        strerror(errno));
    }
    stack_.push_back(std::move(root));
    int64_t total = *total_size;
    while (!stack_.empty()) {
      DirScannerEntry* current = stack_.back().get();
      struct dirent* ent = current->getNext();
      if (ent == nullptr) {
        if (!flush_files() || !finish_directory(*current)) return false;
        // A finished directory passes its own subtree size up, also when it
        // could not be recorded, so that nothing is counted twice.
        total = current->getSize();
        stack_.pop_back();
        if (!stack_.empty()) stack_.back()->addSize(total);
        continue;
      }
      if (!visit(current, ent->d_name)) return false;
    }
    *total_size = total;
    return true;
  }

 private:
  // One entry of the current directory.  False when the scan must stop.
  bool visit(DirScannerEntry* current, const char* name) {
    wait_for_room(common_, obj_.num_queue);
    if (get_shared_done(&common_->done) == SNAP_INDEX_ERROR) return false;
    if (is_dot_or_dotdot(name)) return true;

    std::string full_path = build_file_full_path(current->getPath(), name);
    switch (include_file_eval(full_path, args_->source_path, args_->include, args_->exclude)) {
      case FI_ERROR:
        if (!flush_files()) return false;
        return scan_fatal(common_, "%s", "Unable to execute glob pattern");
      case FI_EXCLUDE:
        if (!files_.empty()) {
          files_.add_exclusion(std::move(full_path));
          return true;
        }
        obj_.logger->logVerbose("The file '%s' has been excluded", full_path.c_str());
        return true;
      case FI_INCLUDE:
        break;
    }

    struct stat st;
    // Relative to the open directory: the same answer as lstat on the full
    // path, without resolving the path again.
    if (fstatat(current->fd(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) return true;  // vanished

    switch (st.st_mode & S_IFMT) {
      case S_IFREG:
      case S_IFLNK:
        return visit_file(current, full_path, st);
      case S_IFDIR:
        if (!flush_files()) return false;
        enter_directory(full_path);
        return true;
      default:  // devices, pipes, sockets
        return true;
    }
  }

  bool visit_file(DirScannerEntry* current, const std::string& full_path, const struct stat& st) {
    current->addSize(st.st_size);
    std::string index_path = generate_destination_meta_path(args_->path, args_->destination_path,
                                                            args_->source_path, full_path);
    if (S_ISREG(st.st_mode)) {
      files_.add_file(full_path, std::move(index_path), st);
      return files_.files() < kFileBatch || flush_files();
    }
    if (!flush_files()) return false;
    obj_.logger->logVerbose("Adding '%s' link to the database", full_path.c_str());
    return scan_dir_handle_lnk_type(obj_, args_, snap_name_, full_path, index_path, st, &names_);
  }

  // Depth first: the listing continues inside the subdirectory and the
  // parent resumes when it is finished.
  void enter_directory(const std::string& full_path) {
    std::unique_ptr<DirScannerEntry> sub = dirscanner_create(full_path);
    if (!sub) {
      obj_.logger->logError("The '%s' directory was deleted while scanning", full_path.c_str());
      set_shared_partial(&common_->partially_completed, true);
      return;
    }
    stack_.push_back(std::move(sub));
  }

  bool flush_files() { return files_.empty() || files_.flush(); }

  // Records a directory whose listing is exhausted, with its subtree size.
  // The file-system root, and a directory that is gone by now, get no record.
  bool finish_directory(const DirScannerEntry& dir) {
    const std::string& path = dir.getPath();
    if (path == "/") return true;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return true;
    st.st_size = dir.getSize();
    obj_.logger->logVerbose("Adding '%s' directory to the database", path.c_str());
    return scan_dir_handle_dir_type(obj_, args_, snap_name_, path, st, &names_);
  }

  const SnapIndexState& obj_;
  syncToRemote_args* args_;
  CommonArgs* common_;
  const std::string& snap_name_;
  std::vector<std::unique_ptr<DirScannerEntry>> stack_;
  OwnerNames names_;
  FileBatch files_;
};

}  // namespace

bool scan_dir(const SnapIndexState& obj, syncToRemote_args* args, const std::string& snap_name,
              int64_t* total_size) {
  return TreeWalk(obj, args, snap_name).run(total_size);
}

bool scan_dir_handle_reg_type(const SnapIndexState& obj, syncToRemote_args* args,
                              const std::string& snap_name, const std::string& file_full_path,
                              const std::string& db_meta_path_file, const struct stat& st,
                              OwnerNames* names) {
  CommonArgs* common = args->common_args;
  std::unique_ptr<KI_FullMetaEntry> found;
  {
    std::lock_guard<std::mutex> lock(common->meta_mutex);
    found = common->client->full_meta_find_by_path(db_meta_path_file, st.st_size, st.st_mtim);
  }
  if (found && found->references >= 0 && found->state == KI_STATE_STORED) {
    return reuse_stored_record(obj, common, snap_name, file_full_path, db_meta_path_file,
                               found->_id, st, names);
  }
  // A record that is not usable (its upload failed or it is being removed)
  // is uploaded again under its own id; otherwise a new record is made.
  std::string id;
  if (found) {
    id = found->_id;
  } else {
    id = ki_get_id();
    if (!insert_new_record(common, file_full_path, db_meta_path_file, id, st)) return false;
  }
  return queue_upload(args, snap_name, file_full_path, db_meta_path_file, id, st, names);
}

bool scan_dir_handle_lnk_type(const SnapIndexState& obj, syncToRemote_args* args,
                              const std::string& snap_name, const std::string& file_full_path,
                              const std::string& db_meta_path_file, const struct stat& st,
                              OwnerNames* names) {
  (void)obj;
  CommonArgs* common = args->common_args;
  const std::string id = ki_get_id();
  std::unique_ptr<KI_SnapMetaEntry> entry =
      scan_entry(file_full_path, db_meta_path_file, id.c_str(), st, names);
  if (!entry) return scan_fatal(common, "Error creating snap %s", file_full_path.c_str());
  if (!insert_snap_entry(common, snap_name, *entry)) {
    return scan_fatal(common, "Error while writing snap data to db. file %s",
                      file_full_path.c_str());
  }
  return true;
}

bool scan_dir_handle_dir_type(const SnapIndexState& obj, syncToRemote_args* args,
                              const std::string& snap_name, const std::string& dir_path,
                              const struct stat& st, OwnerNames* names) {
  CommonArgs* common = args->common_args;
  const std::string index_path =
      build_meta_path_dir(args->path, args->destination_path, args->source_path, dir_path);
  const std::string id = ki_get_id();
  std::unique_ptr<KI_SnapMetaEntry> entry = scan_entry(dir_path, index_path, id.c_str(), st, names);
  if (!entry) {
    obj.logger->logError("Error creating snap");
    return scan_fatal(common, "%s", "Error creating snap");
  }
  if (!insert_snap_entry(common, snap_name, *entry)) {
    return scan_fatal(common, "Error while writing snap data to db. file %s", index_path.c_str());
  }
  return true;
}
