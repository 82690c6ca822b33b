// Where and how the S3 plug-in stores: parsed from the authentication data.
//
// The authentication data is one line a user can write by hand:
//
//   s3://<bucket>[/<key prefix>][?<name>=<value>[&<name>=<value>...]]
//
// with the values percent-encoded where they hold "&", "=", "%" or "#".
// Names (anything else refuses the data):
//   endpoint=http[s]://host[:port]   the store; default https://s3.<region>.amazonaws.com
//   region=<name>                    signing region; default us-east-1
//   addressing=path|virtual          bucket in the path or in the host name;
//                                    default virtual for AWS, path otherwise
//   access_key=, secret_key=         credentials (both or neither)
//   session_token=                   temporary credentials' token
//   credentials_file=, profile=      an AWS-style credentials file and section
//   ca_file=<path>                   trust these CAs for https (checks stay on)
//   multipart_threshold=<size>       files from this size go as multipart uploads
//                                    (default 64M; sizes take K, M, G suffixes)
//   part_size=<size>                 part size, at least 5M (default 16M)
//   parallel_parts=<n>               parts in flight per upload, 1-32 (default 4)
//   attempts=<n>                     tries of a request with transient failures,
//                                    1-20 (default 5)
//   retry_seconds=<n>                no new try after this many seconds (default 60)
//   connect_timeout=<n>              seconds to connect (default 10)
//   low_speed_time=<n>               a transfer without a byte for this many
//                                    seconds fails (default 30)
// Without access_key and secret_key the credentials come from
// AWS_ACCESS_KEY_ID / AWS_SECRET_ACCESS_KEY (and AWS_SESSION_TOKEN), else
// from the credentials file (credentials_file=, else
// AWS_SHARED_CREDENTIALS_FILE, else ~/.aws/credentials), section profile=,
// else AWS_PROFILE, else "default".
//
// Parse errors never quote the data: it may hold the secret.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace zud_s3 {

// The secret access key, kept in a page of its own that is excluded from
// core dumps, locked against swapping where allowed, and wiped when it goes.
class Secret {
 public:
  Secret() = default;
  ~Secret();
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  // False when it does not fit (4095 bytes) or no memory could be had.
  bool assign(std::string_view value);
  const char* c_str() const { return page_ != nullptr ? page_ : ""; }
  bool empty() const { return page_ == nullptr || page_[0] == '\0'; }

 private:
  char* page_ = nullptr;
};

struct Config {
  std::string endpoint;  // scheme://host[:port], no trailing slash
  bool https = false;
  bool virtual_host = false;
  std::string region = "us-east-1";
  std::string bucket;
  std::string prefix;  // "" or ends with "/"
  std::string access_key;
  Secret secret;
  std::string session_token;
  std::string ca_file;
  uint64_t multipart_threshold = 64ull << 20;
  uint64_t part_size = 16ull << 20;
  int parallel_parts = 4;
  int attempts = 5;
  long retry_seconds = 60;
  long connect_timeout = 10;
  long low_speed_time = 30;

  // scheme://host/bucket or scheme://bucket.host: what keys are appended to.
  std::string bucket_url() const;
};

// Null and a reason (never quoting the data) when the data is not valid.
std::unique_ptr<Config> parse_config(std::string_view auth, std::string* why);

}  // namespace zud_s3
