// Requests to the store over libcurl, signed by curl's own AWS Signature V4.
//
// Each request names its payload's SHA-256 in x-amz-content-sha256, which the
// store checks against the body it receives: a body damaged on the way is
// refused, never stored.  Requests are retried with exponential backoff and
// jitter while their failures are transient (connection trouble, timeouts,
// 5xx, SlowDown, a body that failed its check), at most `attempts` times and
// not after `retry_seconds`.  Every transfer has a connect timeout and fails
// when no byte moves for `low_speed_time` seconds.
//
// Thread safety: a Client is immutable and shared by all threads; an Easy
// handle belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "s3_config.h"

typedef void CURL;

namespace zud_s3 {

// One curl handle: its connection is kept alive from request to request.
class Easy {
 public:
  Easy() = default;
  ~Easy();
  Easy(Easy&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }
  Easy& operator=(Easy&&) = delete;
  Easy(const Easy&) = delete;
  // The handle, made on first use; null when curl cannot make one.
  CURL* get();

 private:
  CURL* h_ = nullptr;
};

// What a request sends: nothing, bytes in memory, or a range of a file read
// as it goes out.  The memory and the descriptor must outlive the request.
struct Body {
  const std::string* memory = nullptr;
  int fd = -1;
  uint64_t offset = 0, length = 0;
  uint64_t size() const { return memory != nullptr ? memory->size() : length; }
  bool present() const { return memory != nullptr || fd >= 0; }
};

struct Reply;

// Where a successful reply's body goes instead of Reply::body.
class Sink {
 public:
  virtual ~Sink() = default;
  // Starts over (before every attempt).  False when it cannot.
  virtual bool reset() = 0;
  // Called once before the first byte of a successful reply's body, with its
  // headers.
  virtual void begin(const Reply& reply) = 0;
  virtual bool write(const char* data, size_t len) = 0;
  // After a successful reply: empty when the body is whole and right, else
  // what is wrong with it (the request is then tried again).
  virtual std::string check(const Reply& reply) = 0;
};

struct Request {
  const char* method = "GET";
  std::string key;    // the object key (prefix included), unencoded; empty: the bucket
  std::string query;  // canonical: encoded, sorted, "name=" for a bare flag
  std::vector<std::string> headers;
  std::string payload_sha256;  // empty: the hash of no bytes
  Body body;
  Sink* sink = nullptr;
};

struct Reply {
  long status = 0;
  int curl_code = 0;  // CURLcode
  std::string curl_text;
  std::string body;  // error documents and small replies, at most 64 KiB
  std::string etag, meta_sha256, encryption;
  int64_t content_length = -1;
  std::string source_error;  // the body could not be read as announced
  std::string sink_error;    // the sink refused the body
  std::string check_error;   // the sink found the body wrong
  int attempts = 0;
  bool ok() const {
    return curl_code == 0 && status >= 200 && status < 300 && source_error.empty() &&
           sink_error.empty() && check_error.empty();
  }
  // The store's error code (<Code> of its error document), if any.
  std::string error_code() const;
};

class Client {
 public:
  explicit Client(const Config& config) : config_(config) {}

  // Runs the request on `easy` with the retries of the configuration.
  Reply perform(Easy& easy, const Request& request) const;
  // Why a reply failed, for a result message: curl's or the store's words,
  // never a credential.
  static std::string describe(const Reply& reply);
  static bool transient(const Reply& reply);
  const Config& config() const { return config_; }

 private:
  Reply attempt(CURL* easy, const Request& request) const;
  std::string url_of(const Request& request) const;
  const Config& config_;
};

// The header value to name in Meta-data: the SHA-256 of the whole content.
extern const char kMetaSha256[];

}  // namespace zud_s3
