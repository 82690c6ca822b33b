// Helpers for the transfer-engine tests: where the plug-ins are built, small
// file utilities, a loaded plug-in that closes itself, and a worker harness
// (one operation's context, queue and logger) that runs doworkertask.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/logger.h"
#include "engine/op_context.h"
#include "engine/plugin_loader.h"
#include "engine/task_queue.h"
#include "engine/task_worker.h"
#include "fs/local_fs.h"

// Test helpers speak the core's names unqualified.
using namespace zud;

namespace transfer_test {

// lib<name>.so among the test fixture plug-ins.
inline std::string TestPlugin(const std::string& name) {
  return std::string(ZUD_BUILD_DIR) + "/tests/plugins/lib" + name + ".so";
}
// The real `local` plug-in, version 2 or 1.
inline std::string LocalPlugin(bool v1 = false) {
  return std::string(ZUD_BUILD_DIR) + "/plugins/local/libzudurivi_local" + (v1 ? "_v1" : "") +
         ".so";
}

inline AuthDataFn Auth(const std::string& data) {
  return [data](std::string* out) {
    *out = data;
    return AuthDataResult::kOk;
  };
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

inline std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The names in a directory in the order readdir gives them ("." and ".."
// left out; nothing for a directory that cannot be opened).
inline std::vector<std::string> ListedNames(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  while (struct dirent* e = d ? readdir(d) : nullptr) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  if (d) closedir(d);
  return names;
}

inline bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// A plug-in loaded for one test; closed when it goes.
struct LoadedPlugin {
  DynamicLibHandler handler;
  zud::Status status;

  LoadedPlugin(const std::string& so, const std::string& auth)
      : status(dynlib_init(&handler, so, Auth(auth))) {}
  ~LoadedPlugin() { dynlib_close(&handler); }
  DynamicLibHandler* get() { return &handler; }
};

// One operation's shared state around a loaded plug-in, the way the
// operation methods build it.
struct WorkerHarness {
  TaskQueue* queue = task_queue_init();
  std::unique_ptr<Logger> logger = logger_init();
  CommonArgs common;
  std::unique_ptr<SyncToRemoteArgs> sync_args;
  std::unique_ptr<WorkerTaskArgs> worker_args;
  std::vector<pthread_t> threads;

  WorkerHarness(DynamicLibHandler* dynlib, IndexClient* client = nullptr) {
    SnapIndexState state;
    state.action_queue = queue;
    state.logger = logger.get();
    sync_prepare_context(&common, &sync_args, &worker_args, state, "/dest/acct/SNAP01", dynlib,
                         MT_SYNCTOREMOTE);
    common.client = client;
  }
  ~WorkerHarness() {
    if (!threads.empty()) {
      set_shared_done(&common.done, SNAP_INDEX_ERROR);
      worker_threads_stop_and_destroy(&common, &threads);
    }
    sync_free_context(&common, &sync_args, &worker_args);
    task_queue_destroy(queue);
  }

  void Push(std::unique_ptr<TaskItem> task) {
    enqueue_task(&common, /*num_queue=*/300, std::move(task));
  }
  // Carries out everything queued on the calling thread, as one worker would
  // once the producer has finished.
  void RunQueuedOnThisThread() {
    set_shared_done(&common.done, SNAP_INDEX_TRUE);
    doworkertask(worker_args.get());
  }
  zud::Status Start(int n) {
    return worker_threads_create_and_start(worker_args.get(), n, &threads);
  }
  // The producer's end of a clean operation: drain, finish, stop.
  void FinishAndStop() {
    wait_for_drain(&common);
    if (get_shared_done(&common.done) == SNAP_INDEX_FALSE) {
      set_shared_done(&common.done, SNAP_INDEX_TRUE);
    }
    worker_threads_stop_and_destroy(&common, &threads);
  }
  int32_t Done() { return get_shared_done(&common.done); }
  bool Partial() { return get_shared_partial(&common.partially_completed); }
};

inline SnapMetaEntry EntryFor(const std::string& index_path, uint32_t perms, time_t mtime,
                              const std::string& user = "root", const std::string& group = "root") {
  SnapMetaEntry e;
  copy_text(e.full_id, "0123456789abcdef01234567");
  e.path = index_path;
  e.perms = perms;
  e.mtime = {mtime, 0};
  e.user = user;
  e.group = group;
  return e;
}

// A download into the local file `local` as the restore queues it: through
// the file's directory, opened here, and its name there.
inline std::unique_ptr<TaskItem> DownloadTask(const std::string& remote, const std::string& local,
                                              const SnapMetaEntry& entry) {
  auto task = task_item_init_with(entry.full_id, remote, local, "SNAP01", ZUDURIVI_TASK_DOWNLOAD);
  task->entry = dup_snap_entry_ex(entry);
  const size_t slash = local.rfind('/');
  int err = 0;
  task->destination_dir =
      LocalDir::OpenTrusted(slash == std::string::npos ? "." : local.substr(0, slash), &err);
  EXPECT_TRUE(task->destination_dir) << local << ": " << strerror(err);
  task->destination_name = slash == std::string::npos ? local : local.substr(slash + 1);
  return task;
}

// An upload of the local file `local` as the scan queues it: through the
// file's directory and its name there, with its status as of now.
inline void AttachUploadSource(TaskItem* task, const std::string& local) {
  const size_t slash = local.rfind('/');
  int err = 0;
  task->source_dir =
      LocalDir::OpenTrusted(slash == std::string::npos ? "." : local.substr(0, slash), &err);
  EXPECT_TRUE(task->source_dir) << local << ": " << strerror(err);
  task->source_name = slash == std::string::npos ? local : local.substr(slash + 1);
  if (lstat(local.c_str(), &task->source_st) != 0) task->source_st = {};
}

}  // namespace transfer_test
