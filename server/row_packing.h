// The storage engine's packed row format for the column types our tables use,
// written and read without the engine's format parser.
//
// A request packs and unpacks several keys and values; through the engine's
// cursors each of those parses its format string again (set_key, set_value,
// get_value).  Cursors opened "raw" take and give the packed bytes instead,
// and these helpers make and read them:
//   S  the text's bytes up to its first zero byte, then one zero byte
//   i, q  signed integers, I  unsigned integers, in the engine's variable
//         length: one byte for -64..63, two for -8256..8255, otherwise a
//         marker byte with the length and the big-endian bytes of the rest
// The bytes are those the engine itself packs for the same values
// (tests/server/row_packing_test.cc holds the two side by side), so a row
// written either way is the same row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace row_packing {

// Appends one column to out.
void put_text(std::string* out, std::string_view text);  // cut at a zero byte
void put_int(std::string* out, int64_t v);               // i, q
void put_uint(std::string* out, uint64_t v);             // I

// Reads columns in order from packed bytes.  A column that runs past the end
// (or a malformed integer) makes the reader fail: every later read fails too.
class Reader {
 public:
  Reader(const void* data, size_t size)
      : start_(static_cast<const unsigned char*>(data)), p_(start_), end_(p_ + size) {}

  bool text(const char** out);  // points into the packed bytes
  bool int64(int64_t* out);
  bool int32(int32_t* out);  // an i column; out of range fails
  bool uint32(uint32_t* out);
  bool skip_text();
  bool ok() const { return ok_; }
  // Where the next column begins, and where the first began.
  const unsigned char* position() const { return p_; }
  const unsigned char* start() const { return start_; }

 private:
  bool uint64(uint64_t* out);
  bool fail() { return ok_ = false; }

  const unsigned char* start_;
  const unsigned char* p_;
  const unsigned char* end_;
  bool ok_ = true;
};

}  // namespace row_packing
