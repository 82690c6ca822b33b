// Helpers of the S3 plug-in tests: the plug-in loaded with dlopen and driven
// through its C entry points as the engine drives it, a small S3 client of
// the test's own (libcurl, Signature V4) to look at and tamper with what is
// stored, and the private Ceph gateway the run started (tests/support/rgw.sh
// exports where it is; without it every test skips).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "zudurivi_plugin.h"

namespace s3_test {

// The gateway of this run, from the ZUD_RGW_* variables.
struct Gateway {
  std::string endpoint, https_endpoint, ca_file, access_key, secret_key, bucket, dir, script;
  // False when the run has no gateway (ceph is not installed).
  static bool from_env(Gateway* out);
  // Runs `rgw.sh <command> <dir>`; true on success.
  bool control(const std::string& command) const;
};

struct Outcome {
  int code = -1;
  std::string message;
  bool ok() const { return code == 0; }
};

// libzudurivi_s3.so, loaded for one test.
class Plugin {
 public:
  Plugin();
  ~Plugin();
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;
  bool loaded() const { return lib_ != nullptr; }
  std::string load_error() const { return error_; }

  // init_v2; null when the data is refused.
  void* init(const std::string& auth) { return init_(auth.c_str()); }
  void dtor(void* handle) { dtor_(handle); }
  void* session_init() { return session_init_(); }
  void session_close(void* s) { session_close_(s); }
  Outcome sync(void* handle, void* s) { return take(sync_(handle, s)); }
  Outcome upload(void* handle, const std::string& local, const std::string& remote,
                 void* s = nullptr) {
    return take(upload_(local.c_str(), remote.c_str(), handle, s));
  }
  Outcome download(void* handle, const std::string& remote, const std::string& local,
                   void* s = nullptr) {
    return take(download_(remote.c_str(), local.c_str(), handle, s));
  }
  Outcome remove(void* handle, const std::string& remote, void* s = nullptr) {
    return take(delete_(remote.c_str(), handle, s));
  }

 private:
  static Outcome take(CmdResponse* r);
  void* lib_ = nullptr;
  std::string error_;
  j_init_iface_v2 init_ = nullptr;
  j_upload_iface_v2 upload_ = nullptr;
  j_download_iface_v2 download_ = nullptr;
  j_delete_iface_v2 delete_ = nullptr;
  j_dtor_iface_v2 dtor_ = nullptr;
  j_session_init_iface_v2 session_init_ = nullptr;
  j_session_close_iface_v2 session_close_ = nullptr;
  j_session_sync_iface_v2 sync_ = nullptr;
};

struct RawReply {
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
};

// Requests of the test's own to the gateway.
class RawS3 {
 public:
  explicit RawS3(const Gateway& gw) : gw_(gw) {}
  // `key` unencoded; `query` canonical.
  RawReply request(const std::string& method, const std::string& key, const std::string& query = "",
                   const std::string& body = "",
                   const std::vector<std::string>& headers = {}) const;
  // Keys below a prefix (all pages).
  std::vector<std::string> list(const std::string& prefix) const;
  // Keys of the multipart uploads in progress below a prefix.
  std::vector<std::string> uploads(const std::string& prefix) const;

 private:
  const Gateway& gw_;
};

std::string Sha256(const std::string& data);
std::string RandomBytes(size_t n, unsigned seed);
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);
// Names in a directory ("." and ".." left out).
std::vector<std::string> Names(const std::string& dir);

}  // namespace s3_test
