// The store behind the `s3` plug-in: contents as objects of one bucket.
//
// Object key = the configured prefix + the remote path the engine gives, with
// empty components dropped ("/acct/files/7" -> "<prefix>acct/files/7"); a "."
// or ".." component is refused, so the layout is the one the `local`
// plug-in keeps in a directory.
//
// Uploads stream the file: up to 1 MiB it is read once into memory, larger
// ones are read once to hash and again as they go out; from the multipart
// threshold on they go as multipart uploads whose parts are sent in parallel,
// each with its own curl handle.  A failed multipart upload is aborted.  Each
// request carries the SHA-256 of its body for the store to check, and every
// object keeps the SHA-256 of its content in its meta-data
// (x-amz-meta-zud-sha256), which a download checks along with the length.
//
// Downloads go to a temporary file beside the local target (opened in this
// process, so a /proc/self/fd/N/... path works) and are renamed into place
// only when whole and right; one that replaces a file is flushed first, a
// new one when its session is synced.
//
// Thread safety: a Store is immutable and shared; a Session belongs to one
// thread at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "s3_config.h"
#include "s3_http.h"

namespace zud_s3 {

struct Result {
  int code = 0;         // 0 on success, else an interface result code
  std::string message;  // empty on success
  bool ok() const { return code == 0; }
};

// The file systems holding a session's downloads of new local files, whose
// flush to disk waits for the session's sync: one syncfs per file system
// instead of one fsync per file.
class DeferredSync {
 public:
  DeferredSync() = default;
  ~DeferredSync();
  DeferredSync(const DeferredSync&) = delete;
  DeferredSync& operator=(const DeferredSync&) = delete;
  // Notes the file system of dir_fd; false and a reason when it cannot.
  bool note(int dir_fd, std::string* why);
  // Flushes every file system noted; empty afterwards, also after a failure.
  Result flush();

 private:
  std::vector<std::pair<unsigned long, int>> fds_;  // device, directory descriptor
};

// The curl handles of one thread: the one its requests use, and the extra
// ones of its parallel parts.  Connections stay open between calls.
class Session {
 public:
  Easy& main() { return main_; }
  Easy& extra(size_t i);
  DeferredSync& deferred() { return deferred_; }

 private:
  Easy main_;
  std::vector<std::unique_ptr<Easy>> extra_;
  DeferredSync deferred_;
};

class Store {
 public:
  // Null and a reason (never quoting `auth`) when the data is not valid.
  static std::unique_ptr<Store> open(std::string_view auth, std::string* why);

  Result upload(const char* local_path, const char* remote_path, Session* session) const;
  // A new local file is left for session->deferred() to flush unless the
  // session is one of the call's own (own_session): then it is flushed
  // before the call returns, like a file that replaces another.
  Result download(const char* remote_path, const char* local_path, Session* session,
                  bool own_session) const;
  // A missing object counts as deleted.
  Result remove(const char* remote_path, Session* session) const;

  const Config& config() const { return *config_; }

 private:
  explicit Store(std::unique_ptr<Config> config) : config_(std::move(config)), client_(*config_) {}
  Result upload_single(const std::string& key, const Body& body, const std::string& sha256,
                       Session* session) const;
  Result upload_multipart(const std::string& key, int fd, uint64_t size, Session* session) const;
  Result finish(Result r) const;

  std::unique_ptr<Config> config_;
  Client client_;
};

// The object key of a remote path; false and a reason when it is refused.
bool object_key(const Config& config, const char* remote_path, std::string* key, std::string* why);

}  // namespace zud_s3
