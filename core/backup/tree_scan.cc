#include "backup/tree_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <vector>

#include "base/path_layout.h"
#include "base/status.h"
#include "engine/task_queue.h"
#include "backup/scan_entry.h"
#include "fs/dir_scanners.h"
#include "fs/local_fs.h"
#include "fs/owner_names.h"
#include "wire/records.h"

namespace zud {

namespace {

bool is_dot_or_dotdot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// A regular file of the tree: where the scan met it and what it saw.
struct FileSource {
  std::shared_ptr<LocalDir> dir;  // null when no descriptor could be kept
  std::string name;
  int dir_errno = 0;
};

// Hands the upload of the file under `id` to the workers; the worker reads
// it through its directory's descriptor and records the entry once the
// content is stored.
bool queue_upload(SyncToRemoteArgs* args, const std::string& snap_name,
                  const std::string& full_path, const std::string& index_path,
                  const std::string& id, const struct stat& st, const FileSource& source,
                  OwnerNames* names, Logger* log) {
  CommonArgs* common = args->common_args;
  if (!source.dir) {
    log->log_error("Unable to upload file '%s': %s", full_path.c_str(), strerror(source.dir_errno));
    set_shared_partial(&common->partially_completed, true);
    return true;
  }
  std::unique_ptr<TaskItem> task =
      task_item_init_with(id, full_path, generate_upload_path(args->path, snap_name.size(), id),
                          snap_name, ZUDURIVI_TASK_UPLOAD);
  task->entry = scan_entry(full_path, index_path, id.c_str(), st, names);
  if (!task->entry) return fail_operationf(common, "Error creating snap %s", full_path.c_str());
  task->source_dir = source.dir;
  task->source_name = source.name;
  task->source_st = st;
  common->queue->push(std::move(task));
  snap_index_notify_cond(common->thread_mutex, common->thread_cond);
  return true;
}

bool is_reusable(const FullMetaEntry* found) {
  return found != nullptr && found->references >= 0 && found->state == KI_STATE_STORED;
}

// One step of the scan whose index exchanges wait for their batch: a
// regular file, a link or a finished directory to record, or an exclusion
// whose log line waits for the entries listed before it.
struct PendingOp {
  enum Kind { kFile, kLink, kDirectory, kExclusion } kind = kFile;
  std::string full_path;
  std::string index_path;
  struct stat st = {};
  FileSource source;  // regular files
  // Links and directories: the entry to insert, null when it could not be
  // built (reported at its turn); for a link, why its target could not be
  // read.
  std::unique_ptr<SnapMetaEntry> entry;
  int entry_errno = 0;
};

// A batch holds at most this many regular files (one pipelined round of
// lookups, of updates, of fresh records: protocol.h) and this many steps in
// all.
constexpr size_t kFileBatch = 64;
constexpr size_t kOpBatch = 256;

// The scan's steps in listing order, with the outcome of each as the single
// handlers (scan_dir_handle_*_type) would give it: the lookups of the files
// go to the index server in one pipelined batch, then the updates of every
// file whose stored record is reused in another, then the fresh records of
// the files the index does not know, then the entries of the links and
// directories, each batch under meta_mutex; then, step by step in order, the
// log lines, the messages and the uploads queued.  The first failure in
// listing order stops the scan; `done` is checked before each step.
class ScanBatch {
 public:
  ScanBatch(const SnapIndexState& obj, SyncToRemoteArgs* args, const std::string& snap_name,
            OwnerNames* names)
      : obj_(obj), args_(args), common_(args->common_args), snap_name_(snap_name), names_(names) {}

  bool empty() const { return pending_.empty(); }
  bool full() const { return files_ >= kFileBatch || pending_.size() >= kOpBatch; }

  void add_file(std::string full_path, std::string index_path, const struct stat& st,
                FileSource source) {
    PendingOp op;
    op.full_path = std::move(full_path);
    op.index_path = std::move(index_path);
    op.st = st;
    op.source = std::move(source);
    pending_.push_back(std::move(op));
    ++files_;
  }
  void add_entry(PendingOp::Kind kind, std::string full_path, std::string index_path,
                 std::unique_ptr<SnapMetaEntry> entry, int entry_errno = 0) {
    PendingOp op;
    op.kind = kind;
    op.entry_errno = entry_errno;
    op.full_path = std::move(full_path);
    op.index_path = std::move(index_path);
    op.entry = std::move(entry);
    pending_.push_back(std::move(op));
  }
  void add_exclusion(std::string full_path) {
    PendingOp op;
    op.kind = PendingOp::kExclusion;
    op.full_path = std::move(full_path);
    pending_.push_back(std::move(op));
  }

  // Handles everything pending.  False when the scan must stop.
  bool flush() {
    std::vector<PendingOp> batch = std::move(pending_);
    pending_.clear();
    files_ = 0;
    if (get_shared_done(&common_->done) == SNAP_INDEX_ERROR) return false;
    look_up(batch);
    record_reused(batch);
    insert_new(batch);
    insert_entries(batch);
    for (size_t i = 0; i < batch.size(); ++i) {
      if (!finish_one(batch[i], i)) return false;
    }
    return true;
  }

 private:
  void look_up(const std::vector<PendingOp>& batch) {
    std::vector<FindByPathArgs> queries;
    for (const PendingOp& op : batch) {
      if (op.kind == PendingOp::kFile)
        queries.push_back({op.index_path, op.st.st_size, op.st.st_mtim});
    }
    found_.clear();
    found_.resize(batch.size());
    if (queries.empty()) return;
    std::vector<std::unique_ptr<FullMetaEntry>> found;
    {
      std::lock_guard<std::mutex> lock(common_->meta_mutex);
      found = common_->client->full_meta_find_by_path_batch(queries);
    }
    for (size_t i = 0, q = 0; i < batch.size(); ++i) {
      if (batch[i].kind == PendingOp::kFile) found_[i] = std::move(found[q++]);
    }
  }

  // One pipelined batch under meta_mutex (nothing when no step needs it);
  // the k-th result goes to the step at positions[k].
  template <typename Send>
  void exchange(const std::vector<size_t>& positions, std::vector<ReplyByte>* out, Send send) {
    if (positions.empty()) return;
    std::vector<ReplyByte> results;
    {
      std::lock_guard<std::mutex> lock(common_->meta_mutex);
      results = send(common_->client);
    }
    for (size_t k = 0; k < positions.size(); ++k) (*out)[positions[k]] = results[k];
  }

  // The snapshot entries of the files whose stored record is reused, and
  // their update_file exchanges.
  void record_reused(const std::vector<PendingOp>& batch) {
    entries_.clear();
    entries_.resize(batch.size());
    updated_.assign(batch.size(), 0);
    std::vector<const SnapMetaEntry*> to_update;
    std::vector<size_t> positions;
    for (size_t i = 0; i < batch.size(); ++i) {
      if (!is_reusable(found_[i].get())) continue;
      entries_[i] =
          scan_entry(batch[i].full_path, batch[i].index_path, found_[i]->_id, batch[i].st, names_);
      if (!entries_[i]) continue;
      to_update.push_back(entries_[i].get());
      positions.push_back(i);
    }
    exchange(positions, &updated_,
             [&](IndexClient* c) { return c->update_file_batch(snap_name_, to_update); });
  }

  // Fresh global records ("not yet stored", new ids) for the files the index
  // knows nothing of, written in one pipelined batch.  A record that could
  // not be built is reported when its file's turn comes.
  void insert_new(const std::vector<PendingOp>& batch) {
    ids_.assign(batch.size(), std::string());
    inserted_.assign(batch.size(), 0);
    built_.assign(batch.size(), false);
    std::vector<std::unique_ptr<FullMetaEntry>> records;
    std::vector<const FullMetaEntry*> to_insert;
    std::vector<size_t> positions;
    for (size_t i = 0; i < batch.size(); ++i) {
      if (batch[i].kind != PendingOp::kFile || found_[i]) continue;
      ids_[i] = new_record_id();
      records.push_back(create_full_entry(ids_[i].c_str(), batch[i].index_path, batch[i].st));
      if (!records.back()) continue;
      built_[i] = true;
      to_insert.push_back(records.back().get());
      positions.push_back(i);
    }
    exchange(positions, &inserted_,
             [&](IndexClient* c) { return c->full_meta_insert_batch(to_insert); });
  }

  // The entries of the links and directories, in one pipelined batch.
  void insert_entries(const std::vector<PendingOp>& batch) {
    std::vector<const SnapMetaEntry*> to_insert;
    std::vector<size_t> positions;
    for (size_t i = 0; i < batch.size(); ++i) {
      if (!batch[i].entry) continue;
      to_insert.push_back(batch[i].entry.get());
      positions.push_back(i);
    }
    exchange(positions, &updated_,
             [&](IndexClient* c) { return c->snap_meta_insert_batch(snap_name_, to_insert); });
  }

  bool finish_one(const PendingOp& op, size_t i) {
    switch (op.kind) {
      case PendingOp::kExclusion:
        obj_.logger->log_verbose("The file '%s' has been excluded", op.full_path.c_str());
        return true;
      case PendingOp::kLink:
        if (get_shared_done(&common_->done) == SNAP_INDEX_ERROR) return false;
        obj_.logger->log_verbose("Adding '%s' link to the database", op.full_path.c_str());
        // Gone, or no longer a link, since its status was read: the tree's
        // owner changed it while the scan ran.  Left out like a vanished file.
        if (!op.entry && (op.entry_errno == ENOENT || op.entry_errno == EINVAL)) {
          obj_.logger->log_verbose("The file '%s' vanished while reading", op.full_path.c_str());
          return true;
        }
        if (!op.entry) return fail_operationf(common_, "Error creating snap %s", op.full_path.c_str());
        if (!updated_[i]) {
          return fail_operationf(common_, "Error while writing snap data to db. file %s",
                            op.full_path.c_str());
        }
        return true;
      case PendingOp::kDirectory:
        if (get_shared_done(&common_->done) == SNAP_INDEX_ERROR) return false;
        obj_.logger->log_verbose("Adding '%s' directory to the database", op.full_path.c_str());
        if (!op.entry) {
          obj_.logger->log_error("Error creating snap");
          return fail_operationf(common_, "%s", "Error creating snap");
        }
        if (!updated_[i]) {
          return fail_operationf(common_, "Error while writing snap data to db. file %s",
                            op.index_path.c_str());
        }
        return true;
      case PendingOp::kFile:
        return finish_file(op, i);
    }
    return true;
  }

  bool finish_file(const PendingOp& op, size_t i) {
    if (get_shared_done(&common_->done) == SNAP_INDEX_ERROR) return false;
    if (is_reusable(found_[i].get())) {
      obj_.logger->log_verbose("Updating '%s' file data", op.full_path.c_str());
      if (!entries_[i]) return fail_operationf(common_, "Error creating snap %s", op.full_path.c_str());
      if (!updated_[i]) {
        return fail_operationf(common_, "Error while updating file data to db. file %s",
                          op.full_path.c_str());
      }
      return true;
    }
    // A record that is not usable is uploaded again under its own id;
    // otherwise a new record is made.
    std::string id;
    if (found_[i]) {
      id = found_[i]->_id;
    } else {
      if (!built_[i])
        return fail_operationf(common_, "Error creating file data %s", op.full_path.c_str());
      if (!inserted_[i]) {
        return fail_operationf(common_, "Error while writing file data to db. file %s",
                          op.index_path.c_str());
      }
      id = ids_[i];
    }
    wait_for_room(common_, obj_.num_queue);
    return queue_upload(args_, snap_name_, op.full_path, op.index_path, id, op.st, op.source, names_,
                        obj_.logger);
  }

  const SnapIndexState& obj_;
  SyncToRemoteArgs* args_;
  CommonArgs* common_;
  const std::string& snap_name_;
  OwnerNames* names_;
  std::vector<PendingOp> pending_;
  size_t files_ = 0;
  // Per step of the batch being flushed.  updated_: the result of the
  // step's update (a reused file) or insert (a link or directory).
  std::vector<std::unique_ptr<FullMetaEntry>> found_;
  std::vector<std::unique_ptr<SnapMetaEntry>> entries_;
  std::vector<ReplyByte> updated_;
  std::vector<std::string> ids_;
  std::vector<ReplyByte> inserted_;
  std::vector<bool> built_;
};

// The walk over one tree.  The stack holds exactly the ancestors of the
// directory being listed (and that directory on top), each with the size of
// what it holds so far.  Every step that needs the index waits in `batch_`,
// which is handled when it is full, before a failure is reported and at the
// end of the walk.
class TreeWalk {
 public:
  TreeWalk(const SnapIndexState& obj, SyncToRemoteArgs* args, const std::string& snap_name)
      : obj_(obj),
        args_(args),
        common_(args->common_args),
        snap_name_(snap_name),
        batch_(obj, args, snap_name, &names_) {}

  bool run(int64_t* total_size) {
    std::unique_ptr<DirScannerEntry> root = dirscanner_create(args_->source_path);
    if (!root) {
      return fail_operationf(common_, "Failed to open file %s error: %s", args_->source_path.c_str(),
                        strerror(errno));
    }
    stack_.push_back(std::move(root));
    int64_t total = *total_size;
    while (!stack_.empty()) {
      DirScannerEntry* current = stack_.back().get();
      struct dirent* ent = current->get_next();
      if (ent == nullptr) {
        if (!finish_directory(*current)) return false;
        // A finished directory passes its own subtree size up, also when it
        // could not be recorded, so that nothing is counted twice.
        total = current->size();
        stack_.pop_back();
        if (!stack_.empty()) stack_.back()->add_size(total);
        continue;
      }
      if (!visit(current, ent->d_name)) return false;
    }
    if (!flush()) return false;
    *total_size = total;
    return true;
  }

 private:
  // One entry of the current directory.  False when the scan must stop.
  bool visit(DirScannerEntry* current, const char* name) {
    wait_for_room(common_, obj_.num_queue);
    if (get_shared_done(&common_->done) == SNAP_INDEX_ERROR) return false;
    if (is_dot_or_dotdot(name)) return true;

    std::string full_path = build_file_full_path(current->path(), name);
    switch (include_file_eval(full_path, args_->source_path, args_->include, args_->exclude)) {
      case FI_ERROR:
        if (!flush()) return false;
        return fail_operationf(common_, "%s", "Unable to execute glob pattern");
      case FI_EXCLUDE:
        batch_.add_exclusion(std::move(full_path));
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
        return visit_file(current, name, std::move(full_path), st);
      case S_IFDIR:
        return enter_directory(current, name, full_path);
      default:  // devices, pipes, sockets
        return true;
    }
  }

  bool visit_file(DirScannerEntry* current, const char* name, std::string full_path,
                  const struct stat& st) {
    current->add_size(st.st_size);
    std::string index_path = generate_destination_meta_path(args_->path, args_->destination_path,
                                                            args_->source_path, full_path);
    if (S_ISREG(st.st_mode)) {
      FileSource source;
      source.dir = current->shared_dir(&source.dir_errno);
      source.name = name;
      batch_.add_file(std::move(full_path), std::move(index_path), st, std::move(source));
    } else {
      const std::string id = new_record_id();
      std::unique_ptr<SnapMetaEntry> entry =
          scan_entry(full_path, index_path, id.c_str(), st, &names_, current->fd(), name);
      const int entry_errno = entry ? 0 : errno;
      batch_.add_entry(PendingOp::kLink, std::move(full_path), std::move(index_path),
                       std::move(entry), entry_errno);
    }
    return !batch_.full() || flush();
  }

  // Depth first: the listing continues inside the subdirectory and the
  // parent resumes when it is finished.  The subdirectory is opened from its
  // parent's descriptor without following a link, so a directory swapped
  // for a link meanwhile is not entered.  A directory that cannot be opened,
  // or that the scan is already inside (a bind mount of an ancestor), is
  // logged after the steps listed before it and left out.
  bool enter_directory(const DirScannerEntry* current, const char* name,
                       const std::string& full_path) {
    std::unique_ptr<DirScannerEntry> sub = dirscanner_open_child(*current, name);
    const int open_errno = errno;
    if (!sub) {
      if (!flush()) return false;
      if (open_errno == ENOENT || open_errno == ENOTDIR || open_errno == ELOOP) {
        obj_.logger->log_error("The '%s' directory was deleted while scanning", full_path.c_str());
      } else {
        obj_.logger->log_error("The '%s' directory could not be opened while scanning: %s",
                               full_path.c_str(), strerror(open_errno));
      }
      set_shared_partial(&common_->partially_completed, true);
      return true;
    }
    if (on_stack(sub->status())) {
      if (!flush()) return false;
      obj_.logger->log_error(
          "The '%s' directory was skipped: it is already being scanned (a loop in the tree)",
          full_path.c_str());
      set_shared_partial(&common_->partially_completed, true);
      return true;
    }
    stack_.push_back(std::move(sub));
    return true;
  }

  bool on_stack(const struct stat& st) const {
    for (const std::unique_ptr<DirScannerEntry>& dir : stack_) {
      if (dir->status().st_dev == st.st_dev && dir->status().st_ino == st.st_ino) return true;
    }
    return false;
  }

  bool flush() { return batch_.empty() || batch_.flush(); }

  // Records a directory whose listing is exhausted, with its subtree size
  // and its status now (read through its descriptor).  The file-system root
  // backed up at the snapshot's root gets no record; below the root it is
  // recorded like any scan root, so that a walk from the snapshot's top
  // reaches what lies below it.
  bool finish_directory(const DirScannerEntry& dir) {
    const std::string& path = dir.path();
    std::string index_path =
        build_meta_path_dir(args_->path, args_->destination_path, args_->source_path, path);
    if (path == "/" && (index_path.empty() || index_path == "/")) return true;
    struct stat st;
    if (fstat(dir.fd(), &st) != 0) return true;
    st.st_size = dir.size();
    const std::string id = new_record_id();
    std::unique_ptr<SnapMetaEntry> entry = scan_entry(path, index_path, id.c_str(), st, &names_);
    batch_.add_entry(PendingOp::kDirectory, path, std::move(index_path), std::move(entry));
    return !batch_.full() || flush();
  }

  const SnapIndexState& obj_;
  SyncToRemoteArgs* args_;
  CommonArgs* common_;
  const std::string& snap_name_;
  std::vector<std::unique_ptr<DirScannerEntry>> stack_;
  OwnerNames names_;
  ScanBatch batch_;
};

}  // namespace

bool scan_dir(const SnapIndexState& obj, SyncToRemoteArgs* args, const std::string& snap_name,
              int64_t* total_size) {
  return TreeWalk(obj, args, snap_name).run(total_size);
}

}  // namespace zud
