/*
 * Computes SHA-256 or MD5 digests as lower-case hex through OpenSSL's EVP interface. A Digest owns
 * one context that is ready from construction: update may be called repeatedly, and hex_final ends
 * the message.
 */
#include "s3_digest.h"

#include <openssl/evp.h>

#include <new>

namespace zud_s3 {

const char kEmptySha256[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

namespace {
const EVP_MD* md_of(Digest::Kind kind) {
  return kind == Digest::kSha256 ? EVP_sha256() : EVP_md5();
}
}  // namespace

Digest::Digest(Kind kind) : kind_(kind), ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr) throw std::bad_alloc();
  reset();
}

Digest::~Digest() { EVP_MD_CTX_free(ctx_); }

void Digest::reset() { EVP_DigestInit_ex(ctx_, md_of(kind_), nullptr); }

void Digest::update(const void* data, size_t len) {
  if (len > 0) EVP_DigestUpdate(ctx_, data, len);
}

std::string Digest::hex_final() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx_, out, &n);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * n);
  for (unsigned int i = 0; i < n; i++) {
    // The high four bits go first, so byte 0x4f gives "4f".
    hex.push_back(kHex[out[i] >> 4]);
    hex.push_back(kHex[out[i] & 15]);
  }
  // A finished context takes no more data, so restarting it lets the same object hash another
  // message.
  reset();
  return hex;
}

std::string sha256_hex(const void* data, size_t len) {
  Digest d(Digest::kSha256);
  d.update(data, len);
  return d.hex_final();
}

}  // namespace zud_s3
