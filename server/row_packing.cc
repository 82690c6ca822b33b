/*
 * Turns texts and integers into packed column bytes and reads them back. The put functions append
 * to the caller's string without clearing it, so a row is built by calling them in column order.
 * The high bits of an integer's first byte select its form, and each form stores the distance from
 * the start of its range. Markers rise from the most negative form to the largest positive one, so
 * packed integers compare bytewise in numeric order. Reader walks the same bytes with one position
 * and a failure flag that stays set, so reads must follow the order of the writes.
 */
#include "row_packing.h"

#include <cstring>

namespace row_packing {
namespace {

// Marker bits of an integer's first byte.
constexpr unsigned char kNegMulti = 0x10;
constexpr unsigned char kNeg2Byte = 0x20;
constexpr unsigned char kNeg1Byte = 0x40;
constexpr unsigned char kPos1Byte = 0x80;
constexpr unsigned char kPos2Byte = 0xc0;
constexpr unsigned char kPosMulti = 0xe0;

// The two-byte ranges begin where the one-byte ranges end, so their 13 payload bits cover 8192
// further values on each side: 64..8255 and -8256..-65.
constexpr int64_t kNeg1ByteMin = -(int64_t{1} << 6);                   // -64
constexpr int64_t kNeg2ByteMin = -(int64_t{1} << 13) + kNeg1ByteMin;   // -8256
constexpr uint64_t kPos1ByteMax = (uint64_t{1} << 6) - 1;              // 63
constexpr uint64_t kPos2ByteMax = (uint64_t{1} << 13) + kPos1ByteMax;  // 8255

// The marker byte (carrying marker_low in its low four bits), then the last
// len bytes of x, most significant first.
void put_tail(std::string* out, unsigned char marker, unsigned marker_low, uint64_t x,
              unsigned len) {
  // One marker plus at most the eight bytes of a 64-bit integer.
  char buf[9];
  buf[0] = static_cast<char>(marker | (marker_low & 0xf));
  for (unsigned i = 0; i < len; ++i) buf[1 + i] = static_cast<char>(x >> (8 * (len - 1 - i)));
  out->append(buf, 1 + len);
}

// Bytes needed for x > 0 without its leading zero bytes.
unsigned significant_bytes(uint64_t x) { return 8 - static_cast<unsigned>(__builtin_clzll(x)) / 8; }

}  // namespace

void put_text(std::string* out, std::string_view text) {
  const void* zero = std::memchr(text.data(), '\0', text.size());
  if (zero != nullptr) text = text.substr(0, static_cast<const char*>(zero) - text.data());
  out->append(text.data(), text.size());
  out->push_back('\0');
}

void put_uint(std::string* out, uint64_t x) {
  if (x <= kPos1ByteMax) {
    out->push_back(static_cast<char>(kPos1Byte | x));
  } else if (x <= kPos2ByteMax) {
    // Stored relative to 64, the first value of this form: 300 becomes 236 and packs as c0 ec.
    x -= kPos1ByteMax + 1;
    const char two[2] = {static_cast<char>(kPos2Byte | (x >> 8)), static_cast<char>(x & 0xff)};
    out->append(two, 2);
  } else if (x == kPos2ByteMax + 1) {
    // The engine spends a zero byte here rather than let this one value pack
    // shorter than its neighbours.
    const char two[2] = {static_cast<char>(kPosMulti | 0x1), 0};
    out->append(two, 2);
  } else {
    // At least 1 here, since 8256 was handled above; significant_bytes needs that because
    // __builtin_clzll is undefined for zero. 10000 leaves 1744 and packs as e2 06 d0.
    x -= kPos2ByteMax + 1;
    const unsigned len = significant_bytes(x);
    put_tail(out, kPosMulti, len, x, len);
  }
}

void put_int(std::string* out, int64_t v) {
  if (v >= 0) {
    put_uint(out, static_cast<uint64_t>(v));
  } else if (v >= kNeg1ByteMin) {
    out->push_back(static_cast<char>(kNeg1Byte | static_cast<uint64_t>(v - kNeg1ByteMin)));
  } else if (v >= kNeg2ByteMin) {
    const uint64_t x = static_cast<uint64_t>(v - kNeg2ByteMin);
    const char two[2] = {static_cast<char>(kNeg2Byte | (x >> 8)), static_cast<char>(x & 0xff)};
    out->append(two, 2);
  } else {
    // Leading all-ones bytes are left out; the marker counts them.
    const uint64_t x = static_cast<uint64_t>(v);
    // The complement is at least 8256 here, so never zero. For -8257 it needs two bytes, giving 16
    // df bf; the marker holds 8 - len so that longer, more negative values sort first.
    const unsigned len = significant_bytes(~x);
    put_tail(out, kNegMulti, 8 - len, x, len);
  }
}

bool Reader::text(const char** out) {
  if (!ok_) return false;
  const void* zero = std::memchr(p_, '\0', static_cast<size_t>(end_ - p_));
  if (zero == nullptr) return fail();
  *out = reinterpret_cast<const char*>(p_);
  // Steps over the terminator, so the next column starts right behind it.
  p_ = static_cast<const unsigned char*>(zero) + 1;
  return true;
}

bool Reader::skip_text() {
  const char* ignored = nullptr;
  return text(&ignored);
}

bool Reader::uint64(uint64_t* out) {
  if (!ok_ || p_ == end_) return fail();
  const unsigned char first = *p_;
  // One-byte values keep six payload bits and two-byte values five in the first byte, so payload
  // bits reach into this nibble and one form needs several labels.
  switch (first & 0xf0) {
    case kPos1Byte:
    case kPos1Byte | 0x10:
    case kPos1Byte | 0x20:
    case kPos1Byte | 0x30:
      *out = first & 0x3f;
      p_ += 1;
      return true;
    case kPos2Byte:
    case kPos2Byte | 0x10:
      if (end_ - p_ < 2) return fail();
      *out = ((uint64_t{first} & 0x1f) << 8 | p_[1]) + kPos1ByteMax + 1;
      p_ += 2;
      return true;
    case kPosMulti: {
      const unsigned len = first & 0xf;
      if (len > 8 || end_ - p_ < 1 + static_cast<ptrdiff_t>(len)) return fail();
      uint64_t x = 0;
      for (unsigned i = 0; i < len; ++i) x = x << 8 | p_[1 + i];
      *out = x + kPos2ByteMax + 1;
      p_ += 1 + len;
      return true;
    }
    default:
      // Negative markers end here too, so an unsigned column never yields a negative value.
      return fail();
  }
}

bool Reader::int64(int64_t* out) {
  if (!ok_ || p_ == end_) return fail();
  const unsigned char first = *p_;
  switch (first & 0xf0) {
    case kNegMulti: {
      // A low nibble above 8 wraps to a huge unsigned length, which the next check rejects.
      const unsigned len = 8 - (first & 0xf);
      if (len > 8 || end_ - p_ < 1 + static_cast<ptrdiff_t>(len)) return fail();
      // Starting from all ones restores the leading bytes that packing left out.
      uint64_t x = ~uint64_t{0};
      for (unsigned i = 0; i < len; ++i) x = x << 8 | p_[1 + i];
      *out = static_cast<int64_t>(x);
      p_ += 1 + len;
      return true;
    }
    case kNeg2Byte:
    case kNeg2Byte | 0x10:
      if (end_ - p_ < 2) return fail();
      *out = static_cast<int64_t>((uint64_t{first} & 0x1f) << 8 | p_[1]) + kNeg2ByteMin;
      p_ += 2;
      return true;
    case kNeg1Byte:
    case kNeg1Byte | 0x10:
    case kNeg1Byte | 0x20:
    case kNeg1Byte | 0x30:
      *out = static_cast<int64_t>(first & 0x3f) + kNeg1ByteMin;
      p_ += 1;
      return true;
    default: {
      uint64_t x = 0;
      // Nothing has been consumed yet, so uint64 reads the same marker byte again.
      if (!uint64(&x)) return false;
      if (x > static_cast<uint64_t>(INT64_MAX)) return fail();
      *out = static_cast<int64_t>(x);
      return true;
    }
  }
}

bool Reader::int32(int32_t* out) {
  int64_t v = 0;
  if (!int64(&v)) return false;
  if (v < INT32_MIN || v > INT32_MAX) return fail();
  *out = static_cast<int32_t>(v);
  return true;
}

bool Reader::uint32(uint32_t* out) {
  uint64_t v = 0;
  if (!uint64(&v)) return false;
  if (v > UINT32_MAX) return fail();
  *out = static_cast<uint32_t>(v);
  return true;
}

}  // namespace row_packing
