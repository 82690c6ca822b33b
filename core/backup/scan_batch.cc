/*
 * Takes a batch of scan steps through the index and then settles them one by one. The scan adds
 * steps; exchange_batch looks the files up and sends updates and inserts in pipelined rounds,
 * leaving the replies in vectors that run parallel to ops; BatchFinisher then reads those vectors
 * in listing order, logs, and queues uploads for the workers. The exchange reports nothing itself:
 * a failure stays as a null or 0 at the step's index until its turn. After finishing, reset() must
 * run before steps are added again; it recycles their memory.
 */
#include "backup/scan_batch.h"

#include <cerrno>
#include <cstring>

#include "base/path_layout.h"
#include "backup/scan_entry.h"
#include "engine/task_queue.h"

namespace zud {

// The paths of a recycled step are not cleared here, so a caller must set both; dir and entry are
// already null, as reset() let them go. The reference holds until ops grows again.
PendingOp& ScanBatch::next_op(PendingOp::Kind kind) {
  if (spare_ops.empty()) {
    ops.emplace_back();
  } else {
    ops.push_back(std::move(spare_ops.back()));
    spare_ops.pop_back();
  }
  PendingOp& op = ops.back();
  op.kind = kind;
  op.st = {};
  op.source.name.clear();
  op.source.dir_errno = 0;
  op.entry_errno = 0;
  return op;
}

void ScanBatch::add_file(std::string_view full_path, std::string_view index_path,
                         const struct stat& st, std::shared_ptr<LocalDir> dir, int dir_errno,
                         std::string_view name) {
  PendingOp& op = next_op(PendingOp::kFile);
  op.full_path.assign(full_path);
  op.index_path.assign(index_path);
  op.st = st;
  op.source.dir = std::move(dir);
  op.source.dir_errno = dir_errno;
  op.source.name.assign(name);
  // Counts runs, not distinct directories: files from A, A, B, A make 3. A file without a
  // descriptor neither counts nor ends a run. The parameter was moved from above, so the step's
  // own pointer is compared.
  if (op.source.dir != nullptr && op.source.dir.get() != last_dir) {
    last_dir = op.source.dir.get();
    ++dirs;
  }
  ++files;
}

void ScanBatch::add_entry(PendingOp::Kind kind, std::string_view full_path,
                          std::string_view index_path, std::unique_ptr<SnapMetaEntry> entry,
                          int entry_errno) {
  PendingOp& op = next_op(kind);
  op.entry_errno = entry_errno;
  op.full_path.assign(full_path);
  op.index_path.assign(index_path);
  op.entry = std::move(entry);
}

void ScanBatch::add_exclusion(std::string_view full_path) {
  PendingOp& op = next_op(PendingOp::kExclusion);
  op.full_path.assign(full_path);
  // A recycled step may still hold the index path of its last use, and an exclusion has none.
  op.index_path.clear();
}

std::unique_ptr<SnapMetaEntry> ScanBatch::take_entry() {
  if (spare_entries.empty()) return std::make_unique<SnapMetaEntry>();
  // Comes back with the values of its last use, so whoever takes it must overwrite them.
  std::unique_ptr<SnapMetaEntry> entry = std::move(spare_entries.back());
  spare_entries.pop_back();
  return entry;
}

// The vectors of replies, ids and found records are left alone, since the next exchange sizes them
// afresh.
void ScanBatch::reset() {
  for (PendingOp& op : ops) {
    op.source.dir.reset();  // closes a directory no other step holds
    op.entry.reset();
    spare_ops.push_back(std::move(op));
  }
  ops.clear();
  for (std::unique_ptr<SnapMetaEntry>& entry : entries) {
    if (entry) spare_entries.push_back(std::move(entry));
  }
  entries.clear();
  files = 0;
  dirs = 0;
  // Must not outlast the steps: a new directory allocated at the old address would look like the
  // same run and go uncounted.
  last_dir = nullptr;
}

// A record that exists but fails this test is not replaced: finish_file uploads the content again
// under its id.
bool is_reusable(const FullMetaEntry* found) {
  return found != nullptr && found->references >= 0 && found->state == KI_STATE_STORED;
}

namespace {

// The rounds of one batch on one client.
class BatchExchange {
 public:
  BatchExchange(ScanBatch* batch, IndexClient* client, std::mutex* lock,
                const std::string& snap_name, OwnerNames* names)
      : b_(*batch), client_(client), lock_(lock), snap_name_(snap_name), names_(names) {}

  // look_up goes first because found decides which files the next two rounds take. insert_entries
  // must follow record_reused, which zeroes updated: the other way round, the replies for links
  // and directories would be lost.
  void run() {
    look_up();
    record_reused();
    insert_new();
    insert_entries();
  }

 private:
  template <typename Send>
  auto locked(Send send) {
    // A null lock means the client is not shared with the workers. Otherwise the mutex is held
    // until the replies are in, and let go between rounds.
    if (lock_ == nullptr) return send(client_);
    std::lock_guard<std::mutex> hold(*lock_);
    return send(client_);
  }

  // One pipelined round (nothing when no step needs it); the k-th reply goes
  // to the step at positions[k].
  template <typename Send>
  void round(const std::vector<size_t>& positions, std::vector<ReplyByte>* out, Send send) {
    if (positions.empty()) return;
    std::vector<ReplyByte> replies = locked(send);
    // With positions {0, 3}, replies[0] goes to step 0 and replies[1] to step 3; other steps keep
    // the value they had. This needs one reply per position, in the order sent.
    for (size_t k = 0; k < positions.size(); ++k) (*out)[positions[k]] = replies[k];
  }

  void look_up() {
    // The queries keep their paths' memory from one use of the batch to the
    // next.
    std::vector<FindByPathArgs>& queries = b_.queries;
    size_t count = 0;
    for (const PendingOp& op : b_.ops) {
      if (op.kind != PendingOp::kFile) continue;
      if (count == queries.size()) queries.emplace_back();
      FindByPathArgs& q = queries[count++];
      q.path.assign(op.index_path);
      q.size = op.st.st_size;
      q.mtime = op.st.st_mtim;
    }
    // Drops queries left from a larger batch: 64 from before and 10 files now leave 10, so replies
    // match this batch's files.
    queries.resize(count);
    // Cleared first so that resize fills with nulls instead of keeping the last batch's records.
    b_.found.clear();
    b_.found.resize(b_.ops.size());
    if (queries.empty()) return;
    std::vector<std::unique_ptr<FullMetaEntry>> found =
        locked([&](IndexClient* c) { return c->full_meta_find_by_path_batch(queries); });
    // q moves on for files alone: with a file, a directory and a file, reply 0 goes to step 0,
    // reply 1 to step 2, and step 1 stays null.
    for (size_t i = 0, q = 0; i < b_.ops.size(); ++i) {
      if (b_.ops[i].kind == PendingOp::kFile) b_.found[i] = std::move(found[q++]);
    }
  }

  // The snapshot entries of the files whose stored record is reused, and
  // their update_file round.
  void record_reused() {
    b_.entries.clear();
    b_.entries.resize(b_.ops.size());
    b_.updated.assign(b_.ops.size(), 0);
    std::vector<const SnapMetaEntry*> to_update;
    std::vector<size_t> positions;
    for (size_t i = 0; i < b_.ops.size(); ++i) {
      if (!is_reusable(b_.found[i].get())) continue;
      const PendingOp& op = b_.ops[i];
      std::unique_ptr<SnapMetaEntry> entry = b_.take_entry();
      if (!fill_scan_entry(entry.get(), op.full_path, op.index_path, b_.found[i]->_id, op.st,
                           names_)) {
        // The slot in entries stays null, which finish_file turns into a fatal error.
        continue;
      }
      b_.entries[i] = std::move(entry);
      to_update.push_back(b_.entries[i].get());
      positions.push_back(i);
    }
    round(positions, &b_.updated,
          [&](IndexClient* c) { return c->update_file_batch(snap_name_, to_update); });
  }

  // Fresh global records ("not yet stored", new ids) for the files the index
  // knows nothing of.  A record that could not be built is reported when its
  // file's turn comes.
  void insert_new() {
    b_.ids.assign(b_.ops.size(), std::string());
    b_.inserted.assign(b_.ops.size(), 0);
    b_.built.assign(b_.ops.size(), false);
    std::vector<std::unique_ptr<FullMetaEntry>> records;
    std::vector<const FullMetaEntry*> to_insert;
    std::vector<size_t> positions;
    for (size_t i = 0; i < b_.ops.size(); ++i) {
      if (b_.ops[i].kind != PendingOp::kFile || b_.found[i]) continue;
      b_.ids[i] = new_record_id();
      // records owns the new objects until the round is over; growing it moves the owners, not the
      // records pointed to.
      records.push_back(create_full_entry(b_.ids[i].c_str(), b_.ops[i].index_path, b_.ops[i].st));
      if (!records.back()) continue;
      b_.built[i] = true;
      to_insert.push_back(records.back().get());
      positions.push_back(i);
    }
    round(positions, &b_.inserted,
          [&](IndexClient* c) { return c->full_meta_insert_batch(to_insert); });
  }

  // The entries of the links and directories.
  void insert_entries() {
    std::vector<const SnapMetaEntry*> to_insert;
    std::vector<size_t> positions;
    for (size_t i = 0; i < b_.ops.size(); ++i) {
      if (!b_.ops[i].entry) continue;
      to_insert.push_back(b_.ops[i].entry.get());
      positions.push_back(i);
    }
    // Shares updated with the reused files without a clash: a file step carries no entry, and a
    // link or directory has no found record.
    round(positions, &b_.updated,
          [&](IndexClient* c) { return c->snap_meta_insert_batch(snap_name_, to_insert); });
  }

  ScanBatch& b_;
  IndexClient* client_;
  std::mutex* lock_;
  const std::string& snap_name_;
  OwnerNames* names_;
};

// Hands the upload of the file under `id` to the workers; the worker reads
// it through its directory's descriptor and records the entry once the
// content is stored.
bool queue_upload(SyncToRemoteArgs* args, const std::string& snap_name, const PendingOp& op,
                  const std::string& id, OwnerNames* names, Logger* log) {
  CommonArgs* common = args->common_args;
  // Without a descriptor there is no directory for the worker to read through. The backup goes on
  // as partial, so true is returned.
  if (!op.source.dir) {
    log->log_error("Unable to upload file '%s': %s", op.full_path.c_str(),
                   strerror(op.source.dir_errno));
    set_shared_partial(&common->partially_completed, true);
    return true;
  }
  std::unique_ptr<TaskItem> task =
      task_item_init_with(id, op.full_path, generate_upload_path(args->path, snap_name.size(), id),
                          snap_name, ZUDURIVI_TASK_UPLOAD);
  task->entry = scan_entry(op.full_path, op.index_path, id.c_str(), op.st, names);
  if (!task->entry) return fail_operationf(common, "Error creating snap %s", op.full_path.c_str());
  // Copied, as the batch is const here; the task's own hold keeps the directory open for the
  // worker after reset() drops the step's.
  task->source_dir = op.source.dir;
  task->source_name = op.source.name;
  task->source_st = op.st;
  // Pushed before the signal, so that a woken worker finds it; task is null from here on.
  common->queue->push(std::move(task));
  snap_index_notify_cond(common->thread_mutex, common->thread_cond);
  return true;
}

}  // namespace

void exchange_batch(ScanBatch* batch, IndexClient* client, std::mutex* lock,
                    const std::string& snap_name, OwnerNames* names) {
  BatchExchange(batch, client, lock, snap_name, names).run();
}

bool BatchFinisher::finish(const ScanBatch& batch) {
  // Covers an empty batch and leading exclusions, whose branch in finish_one makes no check of its
  // own.
  if (get_shared_done(&common_->done) == SNAP_INDEX_ERROR) return false;
  for (size_t i = 0; i < batch.ops.size(); ++i) {
    if (!finish_one(batch, i)) return false;
  }
  return true;
}

bool BatchFinisher::finish_one(const ScanBatch& batch, size_t i) {
  const PendingOp& op = batch.ops[i];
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
      if (!batch.updated[i]) {
        return fail_operationf(common_, "Error while writing snap data to db. file %s",
                               op.full_path.c_str());
      }
      return true;
    case PendingOp::kDirectory:
      if (get_shared_done(&common_->done) == SNAP_INDEX_ERROR) return false;
      obj_.logger->log_verbose("Adding '%s' directory to the database", op.full_path.c_str());
      // Unlike a link, a directory has no vanished case: a missing entry is fatal.
      if (!op.entry) {
        obj_.logger->log_error("Error creating snap");
        return fail_operationf(common_, "%s", "Error creating snap");
      }
      if (!batch.updated[i]) {
        return fail_operationf(common_, "Error while writing snap data to db. file %s",
                               op.index_path.c_str());
      }
      return true;
    case PendingOp::kFile:
      return finish_file(batch, i);
  }
  return true;
}

bool BatchFinisher::finish_file(const ScanBatch& batch, size_t i) {
  const PendingOp& op = batch.ops[i];
  const FullMetaEntry* found = batch.found[i].get();
  if (get_shared_done(&common_->done) == SNAP_INDEX_ERROR) return false;
  if (is_reusable(found)) {
    obj_.logger->log_verbose("Updating '%s' file data", op.full_path.c_str());
    if (!batch.entries[i]) {
      return fail_operationf(common_, "Error creating snap %s", op.full_path.c_str());
    }
    if (!batch.updated[i]) {
      return fail_operationf(common_, "Error while updating file data to db. file %s",
                             op.full_path.c_str());
    }
    return true;
  }
  // A record that is not usable is uploaded again under its own id;
  // otherwise a new record is made.
  std::string id;
  if (found) {
    id = found->_id;
  } else {
    // Asked before inserted: a record that was not built was not sent either, so its inserted is 0
    // and would give the wrong message.
    if (!batch.built[i]) {
      return fail_operationf(common_, "Error creating file data %s", op.full_path.c_str());
    }
    if (!batch.inserted[i]) {
      return fail_operationf(common_, "Error while writing file data to db. file %s",
                             op.index_path.c_str());
    }
    id = batch.ids[i];
  }
  // Reached only for files whose content must be sent; reused files returned above and do not wait
  // for the queue.
  wait_for_room(common_, obj_.num_queue);
  return queue_upload(args_, snap_name_, op, id, names_, obj_.logger);
}

}  // namespace zud
