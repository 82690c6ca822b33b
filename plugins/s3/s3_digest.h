// Content digests of the S3 plug-in: SHA-256 (the payload hash the store
// verifies, and the checksum kept with each object) and MD5 (the ETag of a
// single-part object), computed incrementally with libcrypto.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace zud_s3 {

class Digest {
 public:
  enum Kind { kSha256, kMd5 };
  explicit Digest(Kind kind);
  ~Digest();
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;

  void update(const void* data, size_t len);
  // The digest of everything since construction or the last reset, as
  // lower-case hex; the digest starts over afterwards.
  std::string hex_final();
  void reset();

 private:
  Kind kind_;
  EVP_MD_CTX* ctx_;
};

// SHA-256 of a byte string, as lower-case hex.
std::string sha256_hex(const void* data, size_t len);
inline std::string sha256_hex(const std::string& s) { return sha256_hex(s.data(), s.size()); }

// The SHA-256 of no bytes: the payload hash of a request without a body.
extern const char kEmptySha256[];

}  // namespace zud_s3
