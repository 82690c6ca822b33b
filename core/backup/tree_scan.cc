#include "backup/tree_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "base/path_layout.h"
#include "base/status.h"
#include "backup/scan_batch.h"
#include "backup/scan_entry.h"
#include "backup/scan_lanes.h"
#include "engine/task_queue.h"
#include "fs/dir_scanners.h"
#include "fs/local_fs.h"
#include "fs/owner_names.h"
#include "wire/records.h"

namespace zud {

namespace {

bool is_dot_or_dotdot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// The walk over one tree.  The stack holds exactly the ancestors of the
// directory being listed (and that directory on top), each with the size of
// what it holds so far.  Every step that needs the index waits in `batch_`,
// which goes to the lanes when it is full; they are drained before a failure
// is reported and at the end of the walk.
class TreeWalk {
 public:
  TreeWalk(const SnapIndexState& obj, SyncToRemoteArgs* args, const std::string& snap_name)
      : obj_(obj),
        args_(args),
        common_(args->common_args),
        snap_name_(snap_name),
        finisher_(obj, args, snap_name, &names_),
        lanes_(args->common_args, snap_name, &finisher_, &names_, scan_lane_count()),
        index_paths_(args->path, args->destination_path, args->source_path),
        no_rules_(args->include.empty() && args->exclude.empty()) {}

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
      if (!visit(current, *ent)) return false;
    }
    if (!flush()) return false;
    *total_size = total;
    return true;
  }

 private:
  // One entry of the current directory.  False when the scan must stop.
  bool visit(DirScannerEntry* current, const struct dirent& ent) {
    const char* name = ent.d_name;
    wait_for_room(common_, obj_.num_queue);
    if (get_shared_done(&common_->done) == SNAP_INDEX_ERROR) return false;
    if (is_dot_or_dotdot(name)) return true;

    // The entry's path, built where the previous one was (no allocation
    // once the string has grown).
    assign_joined(&full_path_, current->path(), name);
    // No rules include everything (include_file_eval's answer for empty
    // lists, without building the relative path).
    switch (no_rules_ ? FI_INCLUDE
                      : include_file_eval(full_path_, args_->source_path, args_->include,
                                          args_->exclude)) {
      case FI_ERROR:
        if (!flush()) return false;
        return fail_operationf(common_, "%s", "Unable to execute glob pattern");
      case FI_EXCLUDE:
        batch_.add_exclusion(full_path_);
        return true;
      case FI_INCLUDE:
        break;
    }

    // A directory by the listing's word is opened at once: the opening
    // itself refuses a link or anything else, and its status is read
    // through the new descriptor.  When it fails (the name changed since the
    // listing), the entry takes the way below, as if listed without a type.
    if (ent.d_type == DT_DIR) {
      std::unique_ptr<DirScannerEntry> sub = dirscanner_open_child(*current, name);
      if (sub) return push_directory(std::move(sub));
    }

    struct stat st;
    // Relative to the open directory: the same answer as lstat on the full
    // path, without resolving the path again.
    if (fstatat(current->fd(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) return true;  // vanished

    switch (st.st_mode & S_IFMT) {
      case S_IFREG:
      case S_IFLNK:
        return visit_file(current, name, st);
      case S_IFDIR:
        return enter_directory(current, name);
      default:  // devices, pipes, sockets
        return true;
    }
  }

  // A regular file or link at full_path_.
  bool visit_file(DirScannerEntry* current, const char* name, const struct stat& st) {
    current->add_size(st.st_size);
    index_paths_.make(full_path_, &index_path_);
    if (S_ISREG(st.st_mode)) {
      int dir_errno = 0;
      std::shared_ptr<LocalDir> dir = current->shared_dir(&dir_errno);
      batch_.add_file(full_path_, index_path_, st, std::move(dir), dir_errno, name);
    } else {
      const std::string id = new_record_id();
      std::unique_ptr<SnapMetaEntry> entry =
          scan_entry(full_path_, index_path_, id.c_str(), st, &names_, current->fd(), name);
      const int entry_errno = entry ? 0 : errno;
      batch_.add_entry(PendingOp::kLink, full_path_, index_path_, std::move(entry), entry_errno);
    }
    return batch_added();
  }

  // Depth first: the listing continues inside the subdirectory at
  // full_path_ and the parent resumes when it is finished.  The
  // subdirectory is opened from its parent's descriptor without following a
  // link, so a directory swapped for a link meanwhile is not entered.  A
  // directory that cannot be opened, or that the scan is already inside (a
  // bind mount of an ancestor), is logged after the steps listed before it
  // and left out.
  bool enter_directory(const DirScannerEntry* current, const char* name) {
    std::unique_ptr<DirScannerEntry> sub = dirscanner_open_child(*current, name);
    const int open_errno = errno;
    if (!sub) {
      if (!flush()) return false;
      if (open_errno == ENOENT || open_errno == ENOTDIR || open_errno == ELOOP) {
        obj_.logger->log_error("The '%s' directory was deleted while scanning", full_path_.c_str());
      } else {
        obj_.logger->log_error("The '%s' directory could not be opened while scanning: %s",
                               full_path_.c_str(), strerror(open_errno));
      }
      set_shared_partial(&common_->partially_completed, true);
      return true;
    }
    return push_directory(std::move(sub));
  }

  bool push_directory(std::unique_ptr<DirScannerEntry> sub) {
    if (on_stack(sub->status())) {
      if (!flush()) return false;
      obj_.logger->log_error(
          "The '%s' directory was skipped: it is already being scanned (a loop in the tree)",
          sub->path().c_str());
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

  // Hands the batch over when it is full.
  bool batch_added() { return !batch_.full() || hand_over(); }
  bool hand_over() {
    return batch_.empty() || lanes_.submit(std::exchange(batch_, lanes_.spare_batch()));
  }
  // Every step so far finished, before something that must follow them.
  bool flush() { return hand_over() && lanes_.drain(); }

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
    batch_.add_entry(PendingOp::kDirectory, path, index_path, std::move(entry));
    return batch_added();
  }

  const SnapIndexState& obj_;
  SyncToRemoteArgs* args_;
  CommonArgs* common_;
  const std::string& snap_name_;
  std::vector<std::unique_ptr<DirScannerEntry>> stack_;
  OwnerNames names_;
  BatchFinisher finisher_;
  ScanBatch batch_;
  ScanLanes lanes_;
  const IndexPathMaker index_paths_;
  const bool no_rules_;
  // The current entry's full path and index path.
  std::string full_path_;
  std::string index_path_;
};

}  // namespace

bool scan_dir(const SnapIndexState& obj, SyncToRemoteArgs* args, const std::string& snap_name,
              int64_t* total_size) {
  return TreeWalk(obj, args, snap_name).run(total_size);
}

}  // namespace zud
