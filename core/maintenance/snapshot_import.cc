/*
 * Rebuilds one snapshot's table from its export file on the destination. With the account lock
 * held, the import compares hashes, prepares the import folder, loads the plug-in for a single
 * download, checks the size of the fetched copy and only then touches the index. The list record
 * found during the hash comparison is handed on to the refill, which gives it the new hash and
 * commits it together with the table. Steps return early on failure and leave the tidying to the
 * destructors of the lock and the local copy. Parameter validation is a separate call that has to
 * come first, because the snapshot name becomes part of a local and a remote path.
 */
#include "maintenance/snapshot_import.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/limits.h"
#include "base/path_layout.h"
#include "base/work_folders.h"
#include "client/aside_snapshot.h"
#include "client/export_files.h"
#include "engine/plugin_loader.h"
#include "fs/account_lock.h"
#include "wire/records.h"

namespace zud {

namespace {

// Both ends are inclusive: with the range 6 - 12, a name of 12 bytes passes and one of 13 fails.
bool within(size_t n, size_t lo, size_t hi) { return n >= lo && n <= hi; }

// The fetched copy is removed whatever becomes of the import.
class LocalCopy {
 public:
  // Only records the path and creates nothing, so the object can exist before the download starts
  // and a partly written file is removed as well.
  explicit LocalCopy(std::string path) : path_(std::move(path)) {}
  ~LocalCopy() { ::unlink(path_.c_str()); }
  LocalCopy(const LocalCopy&) = delete;
  LocalCopy& operator=(const LocalCopy&) = delete;
  const std::string& path() const { return path_; }

  // Shorter than the end marker alone: no export file ever is.
  bool damaged() const {
    // A failed stat short-circuits the test, so st is not read unset. With a 112-byte marker, a
    // file of 111 bytes is damaged and one of 112 passes; the contents are not looked at here.
    struct stat st;
    return ::stat(path_.c_str(), &st) != 0 ||
           st.st_size < static_cast<off_t>(KI_SNAP_META_BLOCK_SIZE);
  }

 private:
  std::string path_;
};

// Fills a new table for the snapshot from the local copy, beside the old
// one, and swaps it in with the list record holding the object's hash.  An
// import that fails leaves the old snapshot and its list record whole: a
// damaged export file on the destination must not cost the index the only
// sound copy of the snapshot.
Status refill_table(IndexClient* client, Logger* logger, const std::string& snap,
                    const std::string& hash, std::unique_ptr<SnapsMetaEntry> record,
                    const LocalCopy& copy, const std::string& source_path) {
  logger->log_debug("\t\tDropping '%s'", snap.c_str());
  AsideSnapshot aside(client, snap);
  if (!aside.stage()) {
    // errno is saved at once, since formatting the message could change it before both arguments
    // are evaluated.
    const int err = errno;
    return Status::Errorf("Dropping table failed error: [%d][%s]\n", err, strerror(err));
  }
  // Rows go into the table named by aside.name(), so a file that breaks off half way has only
  // filled the table beside the old one.
  if (!import_snap_into(client, copy.path(), snap, aside.name(), logger)) {
    return Status::Errorf("Unable to import snap meta data %s", source_path.c_str());
  }
  // The record is null when the lookup found none, or when the object has no hash and the lookup
  // did not run.
  if (!record) {
    record = std::make_unique<SnapsMetaEntry>();
    record->snap_name = snap;
  }
  logger->log_debug("\t\tSetting new hash value for '%s'", snap.c_str());
  copy_text(record->hash, hash.c_str());
  // The hash becomes visible only with the filled table. Storing it earlier would let a later
  // import skip a snapshot whose refill had failed.
  if (!aside.swap(*record)) {
    return Status::Errorf("Unable to import snap meta data %s", source_path.c_str());
  }
  logger->log_debug("\t\tImporting '%s' was completed", snap.c_str());
  return Status::OK();
}

}  // namespace

Status is_valid_importsnap_params(const ImportSnapParams& params) {
  // Lengths are tested before the characters, so a name that is both too long and contains '/'
  // gets the length message.
  if (!within(params.snap_name.size(), SNAP_NAME_LENGTH_MIN, SNAP_NAME_LENGTH_MAX)) {
    return Status::Errorf("Invalid snap_name length! Valid range: %zu - %zu", SNAP_NAME_LENGTH_MIN,
                          SNAP_NAME_LENGTH_MAX);
  }
  if (!within(params.file_path.size(), PATH_LENGTH_MIN, PATH_LENGTH_MAX)) {
    return Status::Errorf("Invalid file path length! Valid range: %zu - %zu", PATH_LENGTH_MIN,
                          PATH_LENGTH_MAX);
  }
  if (!is_safe_snap_name(params.snap_name)) {
    return Status::Error("Invalid snap_name! The snap_name must not contain '/' or NUL bytes");
  }
  return Status::OK();
}

Status create_import_dir(const std::string& workspace_path, Logger* logger) {
  const std::string folder = import_folder(workspace_path);
  // A failure here is only logged; the status comes from prepare_work_folder below. errno is put
  // back because logging may have changed it.
  if (!make_directories(folder, 0755)) {
    const int err = errno;
    logger->log_error("Could not create the import folder %s, reason: %d", folder.c_str(), err);
    errno = err;
  }
  return prepare_work_folder(folder, "import", logger);
}

bool download_file_from_destination(const std::string& source_path,
                                    const std::string& download_path, const SnapIndexState& scan,
                                    Status* plugin_status) {
  DynamicLibHandler dynlib;
  *plugin_status = dynlib_init(&dynlib, scan.destination_so_path, scan.get_auth_data, scan.logger);
  // A failed load returns before dynlib_close; once the load has succeeded, both download results
  // pass through it.
  if (!plugin_status->ok()) return false;
  CmdResponse response =
      dynlib_download(&dynlib, source_path.c_str(), download_path.c_str(), nullptr);
  const bool downloaded = response.code == RC_OK;
  if (!downloaded) {
    // The response is logged before the plug-in that produced it is unloaded.
    scan.logger->log_error("Unable to download the file: %s, error (%d): %s", source_path.c_str(),
                           static_cast<int>(response.code), response.result_msg);
  }
  dynlib_close(&dynlib);
  return downloaded;
}

ImportSnapOutcome import_snap_from_destination(const SnapIndexState& scan,
                                               const ImportSnapParams& params) {
  // Declared first and so destroyed last: the local copy is unlinked while the lock is still held.
  // Its path depends only on workspace, account and snapshot name, so a second import of the same
  // snapshot would use the same file.
  AccountLock lock(scan.client_id);
  if (!lock.held()) return {{}, lock.failure(Status::Error("Unable to open lock file"))};

  IndexClient* client = scan.index_client();
  Logger* logger = scan.logger;
  const std::string& snap = params.snap_name;
  logger->log_message("\t\t\t\tImporting '%s'", snap.c_str());

  std::unique_ptr<SnapsMetaEntry> record;
  // Without a hash on the object there is nothing to compare, so the import runs in full.
  if (!scan.snapshot_hash.empty()) {
    record = client->snaps_meta_find(snap);
    if (record && scan.snapshot_hash == record->hash) {
      logger->log_debug("\t\tSkipping '%s' due to matched hash", snap.c_str());
      return {};
    }
  }
  if (Status s = create_import_dir(scan.workspace_path, logger); !s.ok()) return {{}, s};

  LocalCopy copy(import_local_copy_path(scan.workspace_path, scan.client_id, snap));
  const std::string source_path = import_remote_source_path(params.file_path, snap);
  logger->log_debug("\t\tDownloading import file for '%s'", snap.c_str());

  ImportSnapOutcome outcome;
  // A loader failure fills both statuses. When the plug-in loads but the download fails,
  // plugin_status stays OK and only status carries an error.
  if (!download_file_from_destination(source_path, copy.path(), scan, &outcome.plugin_status)) {
    outcome.status = Status::Errorf("Unable to download snap meta data %s", source_path.c_str());
    return outcome;
  }
  if (copy.damaged()) {
    outcome.status = Status::Errorf("Import file '%s' is damaged", copy.path().c_str());
    return outcome;
  }
  outcome.status = refill_table(client, logger, snap, scan.snapshot_hash, std::move(record), copy,
                                source_path);
  return outcome;
}

}  // namespace zud
