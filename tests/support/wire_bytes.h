// Builds expected wire bytes field by field (little-endian), independently of
// the encoders under test.
#pragma once

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

class WireBytes {
 public:
  WireBytes& i32(int32_t v) { return put(v); }
  WireBytes& u32(uint32_t v) { return put(v); }
  WireBytes& i64(int64_t v) { return put(v); }
  WireBytes& u64(uint64_t v) { return put(v); }
  WireBytes& byte(uint8_t v) { return put(v); }
  WireBytes& zeros(size_t n) {
    bytes_.append(n, '\0');
    return *this;
  }
  // `text` then zeros up to `width` bytes (a fixed character array).
  WireBytes& chars(const std::string& text, size_t width) {
    if (text.size() > width) throw std::logic_error("text wider than its field");
    bytes_.append(text);
    return zeros(width - text.size());
  }
  // A string field exactly as given: u64 length, then the bytes.
  WireBytes& str(const std::string& text) { return u64(text.size()).raw(text); }
  WireBytes& raw(const std::string& bytes) {
    bytes_.append(bytes);
    return *this;
  }
  const std::string& bytes() const { return bytes_; }
  size_t size() const { return bytes_.size(); }
  operator const std::string&() const { return bytes_; }

 private:
  template <typename T>
  WireBytes& put(T v) {
    char b[sizeof(T)];
    for (size_t i = 0; i < sizeof(T); ++i)
      b[i] = static_cast<char>((static_cast<uint64_t>(v) >> (8 * i)) & 0xff);
    bytes_.append(b, sizeof(T));
    return *this;
  }
  std::string bytes_;
};

// "01 00 ff" -> the three bytes; whitespace is ignored.
inline std::string FromHex(const std::string& hex) {
  std::string out;
  int high = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else
      continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<char>(high * 16 + v));
      high = -1;
    }
  }
  if (high >= 0) throw std::logic_error("odd number of hex digits");
  return out;
}
