/*
 * Takes a backup's elements one after another and records them in the snapshot. For an element,
 * process_synctoremote_sync_params fills the shared arguments, has handle_links record the links,
 * runs the tree scan, then reports the summed size and books it to the directories above. Links go
 * first because recording them extends the exclude list the scan is given. The client is shared
 * with the upload workers, so calls made on it here hold meta_mutex for one exchange at a time. A
 * fatal link, a failed scan or a failed size report ends the walk before the parents' entries are
 * written.
 */
#include "backup/backup_links.h"

#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <memory>
#include <string_view>

#include "backup/scan_entry.h"
#include "backup/tree_scan.h"
#include "base/path_layout.h"
#include "fs/owner_names.h"
#include "base/status.h"
#include "wire/records.h"

namespace zud {

namespace {

// Defaults of a link entry without "permissions", "owner" or "group": a
// regular file readable and writable by its owner only, owned by root.
constexpr mode_t kLinkDefaultMode = 0100600;
constexpr const char kLinkDefaultOwner[] = "root";

// Directory entries written for the parents of the elements: rwxr-xr-x.
constexpr uint32_t kParentDirectoryMode = 040755;

// Owner ids of a link entry: those of its names, 0 for a name the system
// does not know.
uid_t link_user_id(const std::string& name) {
  // Set before the lookup because its result is not checked: an unknown name leaves 0, root's id,
  // and the link is still recorded.
  uid_t uid = 0;
  user_id(name, &uid);
  return uid;
}
gid_t link_group_id(const std::string& name) {
  gid_t gid = 0;
  group_id(name, &gid);
  return gid;
}

// An absent optional field passes, since link_status has a default for it; a present one of the
// wrong type does not.
bool well_typed_if_present(const LinkField<int64_t>& f) { return !f.present || f.well_typed; }
bool well_typed_if_present(const LinkField<std::string>& f) { return !f.present || f.well_typed; }

// The status a link is recorded with: the caller's values, or the defaults.
struct stat link_status(const LinkSpec& link) {
  struct stat st = {};
  // Given permissions are taken whole, with no file type added: 33188 (0100644) is a regular file
  // with mode 0644, while a bare 0644 would carry no type.
  st.st_mode =
      link.permissions.present ? static_cast<mode_t>(link.permissions.value) : kLinkDefaultMode;
  st.st_size = link.size.value;
  st.st_mtim.tv_sec = link.mtime.value;
  // Whole seconds, the same time that record() looks the stored file up with.
  st.st_mtim.tv_nsec = 0;
  st.st_uid = link_user_id(link.owner.present ? link.owner.value : kLinkDefaultOwner);
  st.st_gid = link_group_id(link.group.present ? link.group.value : kLinkDefaultOwner);
  return st;
}

// The link handling of one element.
class LinkRecorder {
 public:
  LinkRecorder(SyncToRemoteArgs* args, const std::string& snap_name, Logger* logger)
      : args_(args), common_(args->common_args), snap_name_(snap_name), log_(logger) {}

  // kDone: recorded.  kFailed: logged, the backup goes on partial.  kFatal:
  // the operation stops.
  enum class Outcome { kDone, kFailed, kFatal };

  // Finds the link's stored record and writes a snapshot entry under that record's id, so no
  // content is sent. Bad script data is fatal; a record that cannot be found fails this link
  // alone.
  Outcome record(const LinkSpec& link) {
    if (!link.mtime.present || !link.size.present || !link.path.present) {
      return fatal("Some of the links data are missing");
    }
    if (!link.mtime.well_typed || !link.size.well_typed || !link.path.well_typed) {
      return fatal("Some of the links data are in the wrong format");
    }
    std::string_view relative = link.path.value;
    // Drops one slash, so that "/a/b" and "a/b" name the same file; the empty test comes first
    // because front() on an empty view is undefined.
    if (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
    const std::string full_path = build_file_full_path(args_->source_path, relative);
    const std::string index_path = generate_destination_meta_path(
        args_->path, args_->destination_path, args_->source_path, full_path);

    // A pattern error counts as a match here.
    if (check_include_file(index_path, args_->include) != 1) {
      return fatal(
          StringPrintf("The link '%s' can't also be in the include-list", index_path.c_str()));
    }
    // 1 means no pattern matched. The path is added before the lookup, so a link that fails
    // further down is also kept out of the scan.
    if (check_exclude_file(link.path.value, args_->exclude) == 1) {
      args_->exclude.push_back(link.path.value);
    }

    std::unique_ptr<FullMetaEntry> found;
    {
      // The lock ends with this block: write_entry takes the same mutex again, and locking a
      // std::mutex twice on one thread is undefined.
      std::lock_guard<std::mutex> lock(common_->meta_mutex);
      found = common_->client->full_meta_find_by_path(index_path, link.size.value,
                                                      {link.mtime.value, 0});
    }
    // The same test is_reusable makes for scanned files: a snapshot entry may refer only to a
    // record in the stored state.
    if (!found || found->references < 0 || found->state != KI_STATE_STORED) {
      log_->log_error("The '%s' link doesn't exist in the database", full_path.c_str());
      return Outcome::kFailed;
    }
    // Checked after the lookup, so a mistyped owner on a link with no stored record gives a
    // partial backup, not a fatal error.
    if (!well_typed_if_present(link.permissions) || !well_typed_if_present(link.owner) ||
        !well_typed_if_present(link.group)) {
      return fatal("Some of the links data are in the wrong format");
    }
    return write_entry(full_path, index_path, found->_id, link_status(link));
  }

 private:
  Outcome write_entry(const std::string& full_path, const std::string& index_path, const char* id,
                      const struct stat& st) {
    // Built before the lock is taken, so that making the entry does not hold up the workers' use
    // of the client.
    std::unique_ptr<SnapMetaEntry> entry = scan_entry(full_path, index_path, id, st, &names_);
    if (!entry) {
      log_->log_error("Failed to create link data for '%s'", full_path.c_str());
      return Outcome::kFailed;
    }
    log_->log_debug("Updating '%s' link", full_path.c_str());
    bool updated;
    {
      std::lock_guard<std::mutex> lock(common_->meta_mutex);
      Result<uint8_t> reply = common_->client->try_update_file(snap_name_, *entry);
      updated = reply.ok() && reply.value() != 0;
    }
    if (!updated) {
      log_->log_error("Unable to update '%s' link", full_path.c_str());
      return Outcome::kFailed;
    }
    return Outcome::kDone;
  }

  Outcome fatal(const std::string& message) {
    fail_operation(common_, message);
    return Outcome::kFatal;
  }

  SyncToRemoteArgs* args_;
  CommonArgs* common_;
  const std::string& snap_name_;
  Logger* log_;
  OwnerNames names_;
};

}  // namespace

LinksOutcome handle_links(const std::vector<LinkSpec>* links, SyncToRemoteArgs* args,
                          const std::string& snap_name, Logger* logger) {
  LinksOutcome outcome;
  if (links == nullptr) return outcome;
  args->exclude.reserve(args->exclude.size() + links->size());
  LinkRecorder recorder(args, snap_name, logger);
  int64_t& total = outcome.total_size;
  for (const LinkSpec& link : *links) {
    switch (recorder.record(link)) {
      case LinkRecorder::Outcome::kDone:
        // Link sizes come from the script: summed with wraparound, never
        // as an overflowing (undefined) signed addition.
        total = static_cast<int64_t>(static_cast<uint64_t>(total) +
                                     static_cast<uint64_t>(link.size.value));
        break;
      case LinkRecorder::Outcome::kFailed:
        // Later successes do not clear this, and the failed link's size stays out of the total.
        outcome.kind = LinksOutcome::Kind::kSomeFailed;
        break;
      case LinkRecorder::Outcome::kFatal:
        outcome.kind = LinksOutcome::Kind::kFatal;
        return outcome;
    }
  }
  return outcome;
}

bool snap_item_set_size(const SetSizeFn& set_size, int64_t size) {
  // Calling an empty std::function throws std::bad_function_call, so an element without a snapshot
  // item is answered first.
  if (!set_size) return true;
  return set_size(size);
}

void insert_path_info_into_snap_meta(const PathsToCreate& path_to_create, IndexClient* client,
                                     const std::string& snap_name, std::mutex* meta_mutex) {
  for (const auto& [index_path, size] : path_to_create.entries()) {
    SnapMetaEntry entry;
    copy_text(entry.full_id, new_record_id().c_str());
    entry.path = index_path;
    entry.size = size;
    entry.mtime = {time(nullptr), 0};
    entry.perms = kParentDirectoryMode;
    entry.user = "root";
    entry.uid = 0;
    entry.group = "root";
    entry.gid = 0;
    // Taken per insert and released at the end of the pass, so workers can use the client between
    // two directories.
    std::lock_guard<std::mutex> lock(*meta_mutex);
    client->snap_meta_insert(snap_name, entry);
  }
}

ProcessSyncParamsResult process_synctoremote_sync_params(const SnapIndexState& scan,
                                                         const SyncToRemoteParams& params,
                                                         SyncToRemoteArgs* synctoremote_args,
                                                         CommonArgs* common_args) {
  SyncToRemoteArgs* args = synctoremote_args;
  Logger* log = scan.logger;
  // Lives across the elements, so that sizes from several trees under one parent are gathered
  // before its entry is written.
  PathsToCreate path_to_create;
  for (const BackupElement& element : params.sync_params) {
    args->source_path = element.source;
    args->destination_path = element.destination;
    // A copy, since handle_links appends to it while params stays as the caller gave it.
    args->exclude = element.exclude;
    args->include = element.include;

    int64_t links_total = 0;
    if (element.has_links) {
      const LinksOutcome links = handle_links(&element.links, args, params.snap_name, log);
      if (links.kind == LinksOutcome::Kind::kFatal) return PSPR_HANDLE_LINKS_FAILED;
      if (links.kind == LinksOutcome::Kind::kSomeFailed) {
        set_shared_partial(&common_args->partially_completed, true);
      }
      links_total = links.total_size;
    }

    log->log_message("Uploading '%s'", element.source.c_str());
    int64_t tree_size = 0;
    const bool scanned = scan_dir(scan, args, params.snap_name, &tree_size);
    // Done before the result is looked at, so that success and failure both release the element's
    // lists; the code below reads element, not args.
    free_synctoremote_args(args);
    const std::string name(last_component(element.source));
    if (!scanned) {
      log->log_error("Upload '%s' has been failed", name.c_str());
      return PSPR_SCAN_DIR_FAILED;
    }
    log->log_message("Upload '%s' has been completed", name.c_str());

    // Wraps like the link total. Links of 300 bytes and a tree of 700 report 1000, and the same
    // 1000 goes to the directories above.
    const int64_t element_size =
        static_cast<int64_t>(static_cast<uint64_t>(links_total) + static_cast<uint64_t>(tree_size));
    if (!snap_item_set_size(element.set_size, element_size)) {
      return PSPR_SNAP_ITEM_SET_SIZE_FAILED;
    }
    update_path_to_create(&path_to_create, element.destination, params.path, element_size);
  }
  insert_path_info_into_snap_meta(path_to_create, common_args->client, params.snap_name,
                                  &common_args->meta_mutex);
  return PSPR_OK;
}

}  // namespace zud
