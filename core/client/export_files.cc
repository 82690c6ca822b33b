#include "client/export_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "base/path_layout.h"
#include "client/snap_tree_reader.h"
#include "wire/byte_io.h"

namespace zud {

namespace {

constexpr uint32_t kTypeMask = 0xF000;
constexpr uint32_t kTypeDirectory = 0x4000;
constexpr uint32_t kTypeSymlink = 0xA000;

// Encoded records collect here and go to the file in large writes.
constexpr size_t kFlushThreshold = 1 << 20;

// An export file being written.  Remembers the first failure; later calls do
// nothing once one happened.
class ExportWriter {
 public:
  // Removes any file at path and creates it, write-only, mode 0644.
  explicit ExportWriter(const std::string& path) {
    ::unlink(path.c_str());
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    failed_ = fd_ < 0;
  }
  ~ExportWriter() {
    if (fd_ >= 0) ::close(fd_);
  }
  ExportWriter(const ExportWriter&) = delete;
  ExportWriter& operator=(const ExportWriter&) = delete;

  bool ok() const { return !failed_; }

  void add(const SnapMetaEntry& entry) {
    encode_snap_meta_entry(&buf_, &entry);
    flush_if_full();
  }
  void add(const SnapsMetaEntry& entry) {
    encode_snaps_meta_entry(&buf_, &entry);
    flush_if_full();
  }
  void add_snap_end_marker() { encode_snap_meta_entry(&buf_, nullptr); }
  void add_snaps_end_marker() { encode_snaps_meta_entry(&buf_, nullptr); }

  // Writes what is buffered and closes the file; true when every byte reached
  // the file.
  bool finish() {
    flush();
    if (fd_ >= 0 && ::close(fd_) != 0) failed_ = true;
    fd_ = -1;
    return ok();
  }

 private:
  void flush_if_full() {
    if (buf_.size() >= kFlushThreshold) flush();
  }
  void flush() {
    if (!failed_ && !buf_.empty()) {
      failed_ = write_full(fd_, buf_.data(), buf_.size()) != static_cast<ssize_t>(buf_.size());
    }
    buf_.clear();
  }

  int fd_ = -1;
  bool failed_ = false;
  std::string buf_;
};

// A descriptor open for reading, closed on scope exit.
class ReadFile {
 public:
  explicit ReadFile(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~ReadFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  ReadFile(const ReadFile&) = delete;
  ReadFile& operator=(const ReadFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Splits a directory entry name at its table part.  `cut` characters are
// removed from the end of the table part.
bool split_table_name(std::string_view name, size_t cut, std::string* account, std::string* table,
                      bool* is_snaps_meta) {
  size_t start = name.find("snap.");
  bool snaps_meta = false;
  if (start == std::string_view::npos) {
    start = name.find("snaps_meta");
    snaps_meta = true;
  }
  // No table part, or nothing but the separator before it: no account.
  if (start == std::string_view::npos || start < 2) return false;
  std::string_view part = name.substr(start);
  part.remove_suffix(std::min(cut, part.size()));
  *account = std::string(name.substr(0, start - 1));
  *table = std::string(part);
  *is_snaps_meta = snaps_meta;
  return true;
}

}  // namespace

Status export_snap_status(IndexClient* client, const std::string& export_path,
                          const std::string& snap_name, Logger* logger) {
  const Status not_written =
      Status::Errorf("Unable to write the export file %s", export_path.c_str());
  ExportWriter out(export_path);
  if (!out.ok()) return not_written;
  // A listing that broke off must not read like one that ended: the file
  // would hold part of the snapshot and pass for all of it.
  SnapTreeReader reader(client, snap_name);
  if (Status opened = reader.open(); !opened.ok()) return opened;
  if (logger) logger->log_debug("Creating export file '%s'", export_path.c_str());
  const SnapMetaEntry* entry = reader.next();
  if (entry == nullptr) {
    if (!reader.status().ok()) return reader.status();
    out.add_snap_end_marker();
    const bool written = out.finish();
    if (logger) logger->log_verbose("Got an empty iterator");
    return written ? Status::OK() : not_written;
  }
  for (; entry != nullptr && out.ok(); entry = reader.next()) out.add(*entry);
  if (!reader.status().ok()) return reader.status();
  if (!out.ok()) return not_written;
  if (logger) logger->log_debug("Creating export file was completed");
  out.add_snap_end_marker();
  return out.finish() ? Status::OK() : not_written;
}

bool export_snap(IndexClient* client, const std::string& export_path, const std::string& snap_name,
                 Logger* logger) {
  return export_snap_status(client, export_path, snap_name, logger).ok();
}

bool import_snap(IndexClient* client, const std::string& export_path, const std::string& snap_name,
                 Logger* logger) {
  return import_snap_into(client, export_path, snap_name, snap_name, logger);
}

bool import_snap_into(IndexClient* client, const std::string& export_path,
                      const std::string& snap_name, const std::string& table, Logger* logger) {
  ReadFile file(export_path);
  if (file.fd() < 0) {
    const int err = errno;
    if (logger) {
      logger->log_error("\t\tUnable to open export file %s error %s", export_path.c_str(),
                        strerror(err));
    }
    return false;
  }
  if (logger) logger->log_debug("\t\tStarting to import '%s'", snap_name.c_str());
  BufferedFdSource src(file.fd());
  while (true) {
    std::unique_ptr<SnapMetaEntry> entry;
    const Decode got = decode_snap_meta_entry(src, &entry);
    if (got == Decode::kEnd) break;
    // An entry whose path could leave the restore destination is refused with
    // the rest of the file.
    if (got == Decode::kFailed || !is_safe_entry_path(entry->path)) {
      if (logger)
        logger->log_error("\t\tImport '%s' encounter an internal error", snap_name.c_str());
      return false;
    }
    write_meta_to_db(client, table, *entry);
    // A refused entry is passed over as it always was; a failed exchange
    // ends the import, which must not pass for a complete one.
    if (!client->sound()) {
      if (logger) {
        logger->log_error("\t\tImport '%s': %s", snap_name.c_str(), client->failure.message().c_str());
      }
      return false;
    }
  }
  if (logger) logger->log_debug("\t\tImport '%s' was completed", snap_name.c_str());
  return true;
}

bool export_snaps_meta(IndexClient* client, const std::string& export_path, Logger* logger) {
  return export_snaps_meta(client, export_path, logger, [](const std::string&) { return true; });
}

bool export_snaps_meta(IndexClient* client, const std::string& export_path, Logger* logger,
                       const std::function<bool(const std::string&)>& keep) {
  ExportWriter out(export_path);
  if (!out.ok()) return false;
  Result<std::unique_ptr<SnapsMetaIterator>> opened = client->try_list_snaps_meta();
  if (!opened.ok()) return false;
  std::unique_ptr<SnapsMetaIterator> listing = opened.take();
  if (logger) logger->log_debug("Creating export file '%s'", export_path.c_str());
  if (!listing || !listing->has_next()) {
    // A listing that broke off is not an empty list.
    if (listing && !listing->status().ok()) return false;
    listing.reset();
    out.add_snaps_end_marker();
    const bool written = out.finish();
    if (logger) logger->log_verbose("Got an empty iterator");
    return written;
  }
  while (out.ok() && listing->has_next()) {
    std::unique_ptr<SnapsMetaEntry> entry = listing->get_next();
    if (keep(entry->snap_name)) out.add(*entry);
  }
  const bool listed = listing->status().ok();
  listing.reset();
  if (!listed) return false;
  out.add_snaps_end_marker();
  const bool written = out.finish();
  if (logger) logger->log_debug("Creating export file was completed");
  return written;
}

bool import_snaps_meta(IndexClient* client, const std::string& export_path, Logger* logger) {
  ReadFile file(export_path);
  if (file.fd() < 0) {
    const int err = errno;
    if (logger) {
      logger->log_error("Unable to open export file %s error %s", export_path.c_str(),
                        strerror(err));
    }
    return false;
  }
  BufferedFdSource src(file.fd());
  while (true) {
    std::unique_ptr<SnapsMetaEntry> entry;
    const Decode got = decode_snaps_meta_entry(src, &entry);
    if (got == Decode::kEnd) return true;
    if (got == Decode::kFailed) {
      if (logger)
        logger->log_error("Unable to read snaps meta export file %s", export_path.c_str());
      return false;
    }
    if (!client->snaps_meta_insert(*entry)) {
      if (logger) {
        logger->log_error("Unable to insert %s to the snaps meta db", entry->snap_name.c_str());
      }
      return false;
    }
  }
}

bool write_meta_to_db(IndexClient* client, const std::string& snap_name, SnapMetaEntry& entry) {
  const uint32_t type = entry.perms & kTypeMask;
  if (type != kTypeSymlink && type != kTypeDirectory) {
    std::unique_ptr<FullMetaEntry> stored =
        client->full_meta_find_by_path(entry.path, entry.size, entry.mtime);
    // Only a stored, usable record may take the entry over: one still waiting
    // for its upload (state 1) or being deleted (state 4) has no content to
    // restore.  The entry's own record made by an earlier import gets one more
    // reference instead of being written again (which would reset its count).
    const bool usable = stored && stored->references >= 0;
    if (usable && (stored->state == KI_STATE_STORED ||
                   (stored->state == KI_STATE_NEW && strcmp(entry.full_id, stored->_id) == 0))) {
      copy_text(entry.full_id, stored->_id);
      client->full_meta_inc(stored->_id, 1);
    } else {
      // The export names this content, but nothing tells whether it is still
      // on the destination (a removal with cleanup may have deleted it since):
      // the record is "not yet stored", so the next backup that meets the
      // file uploads it again under this id, and only then counts it stored.
      FullMetaEntry record;
      record.references = 1;
      record.state = KI_STATE_NEW;
      record.size = entry.size;
      record.path = entry.path;
      record.mtime = entry.mtime;
      copy_text(record._id, entry.full_id);
      copy_text(record.hash, KI_FULL_META_HASH);
      client->full_meta_insert(record);
    }
  }
  return client->snap_meta_insert(snap_name, entry) != 0;
}

bool parse_server_data_file_name(std::string_view name, std::string* account, std::string* table,
                                 bool* is_snaps_meta) {
  if (name.find(".wti") != std::string_view::npos || name.find(".wt.") != std::string_view::npos) {
    return false;
  }
  return split_table_name(name, 3, account, table, is_snaps_meta);
}

bool parse_import_file_name(std::string_view name, std::string* account, std::string* table,
                            bool* is_snaps_meta) {
  return split_table_name(name, 0, account, table, is_snaps_meta);
}

}  // namespace zud
