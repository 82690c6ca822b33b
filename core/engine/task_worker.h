// The worker routine and the worker pool of an operation.
//
// A worker pops task items from the operation's queue and carries them out
// through the destination plug-in: an upload (then the entry is recorded in
// the snapshot), a download (then the entry's owner, group, mode and time are
// applied to the local file) or a delete (the global record is marked deleted,
// the content removed, the record dropped).  A file that fails to transfer
// sets the partial flag; anything else that fails is fatal: the completion
// state becomes SNAP_INDEX_ERROR, the message goes to the error slot, and
// every thread stops at its next check.
//
// Uploads read the file through a descriptor opened relative to its
// directory's descriptor without following a link, and only when it is the
// inode the scan listed (else it is left out as vanished); the plug-in gets
// "/proc/self/fd/N".  The file's status before and after the read must
// agree: a file that changed is read once more under its new status (a
// fresh global record), and one that changes again fails for this run.
// Downloads go only through the restore's staging directory (local_fs.h).
//
// Workers never touch the PHP engine.  They hold meta_mutex around each index
// call only; plug-in calls, file-system calls and logging run with no lock of
// the operation held.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/status.h"
#include "engine/op_context.h"

namespace zud {

// Attribute-flag bits a download clears on an existing local file so that it
// can be replaced (secure deletion, undeletable, compressed, synchronous,
// immutable, append-only, no-dump, no-atime, data journalling, no tail-merge,
// directory sync, top of hierarchy, no copy-on-write).  They are put back once
// the file has its new content, owner, mode and time.
inline constexpr uint32_t WORKER_CLEARED_INODE_FLAGS = 0x0083C0FFu;

// Uploads a worker makes durable with one session sync before it records
// them (the last ones of an operation with fewer).  A sync writes every
// block of the content directory that an upload since the previous one
// touched, and with one directory per account nearly every upload touches
// a block of its own: the fewer syncs, the fewer of those blocks written
// again.  At 4096 (eight workers: some 40 syncs for 200 000 files) a first
// backup writes as many bytes to the destination as cp -a of the tree, the
// export file aside; at 1024 it wrote 4% more.  The price is memory for the pending entries (a few
// hundred bytes each) and, after a crash, more files uploaded again.
inline constexpr size_t WORKER_SYNC_BATCH = 4096;

// The thread routine; `args` is the operation's WorkerTaskArgs (borrowed,
// read-only).  Always returns null.
void* doworkertask(void* args);

// Starts num_threads workers, all running doworkertask(args), into *threads.
// On failure returns "Allocating threads error: [%d][%s]\n" or
// "starting threads error: [%d][%s]\n" (error number and its text) for the
// caller to raise; then the completion state is SNAP_INDEX_ERROR, the workers
// already started were woken and joined, the queue was emptied and *threads
// is empty: no worker is left running.
Status worker_threads_create_and_start(WorkerTaskArgs* args, int num_threads,
                                       std::vector<pthread_t>* threads);

// Wakes the workers (one signal per thread), joins them in start order,
// clears *threads and empties the queue, so the next operation starts with
// nothing left over.  The caller has set the completion state to
// SNAP_INDEX_TRUE (workers finish the queue first) or SNAP_INDEX_ERROR (they
// leave at once); with SNAP_INDEX_FALSE the workers would keep waiting.
void worker_threads_stop_and_destroy(CommonArgs* common_args, std::vector<pthread_t>* threads);

// User / group id of a name, falling back to root's when the name is unknown
// (or cannot be looked up).  False for a null argument or when even root is
// not found.
bool get_pw_uid(const char* username, uid_t* pw_uid);
bool get_gr_id(const char* groupname, gid_t* gr_gid);

// The ids of owner and group names as get_pw_uid / get_gr_id give them,
// each name looked up once: every lookup reads the account databases anew,
// and a restore meets the same few names for every file.  One object per
// thread.
class OwnerIds {
 public:
  bool uid(const std::string& name, uid_t* out);
  bool gid(const std::string& name, gid_t* out);

 private:
  std::unordered_map<std::string, uid_t> users_;
  std::unordered_map<std::string, gid_t> groups_;
};

// Test hook: how worker threads are started.  Same contract as
// pthread_create with default attributes (0 or an error number).  Tests set
// it to inject a failure at a chosen thread; null restores pthread_create.
// Set it only while no pool is being started.
using WorkerThreadStartFn = int (*)(pthread_t* thread, void* (*routine)(void*), void* arg);
void set_worker_thread_start_for_testing(WorkerThreadStartFn start);
// Tests: the uploads per session sync of workers started from now on; 0
// puts back WORKER_SYNC_BATCH.
void set_worker_sync_batch_for_testing(size_t uploads);

}  // namespace zud
