// The server's half of the request framing: reading request elements from a
// connection and appending reply elements to the reply being built.
//
// A request is the 4-byte function id followed by its arguments; every
// element is little-endian (see protocol.h for the table):
//   i32 4 bytes | size 8 bytes (i64) | time 16 bytes (i64 s, i64 ns)
//   cursor 8 bytes | string: u64 length n (1..KI_STRING_LENGTH_MAX) + n bytes
//   record: its fixed block and string fields (records.h)
// A reply is built whole in a std::string and written with one write.
//
// A request record is always followed by its string fields, even when its
// fixed block happens to look like the end marker (a snapshot list record with
// an empty hash does): the only senders are this system's encoders, which
// never send a bare end marker in a request.  Conversely a reply never carries
// a record whose block would read as the end marker, since the peer would then
// leave its string fields unread in the stream: put_* report such a record as
// not sendable and the callers skip it or answer the end marker instead.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "wire/byte_io.h"
#include "wire/records.h"

namespace wire {

// Outcome of reading one request element.
enum class Read {
  kOk,
  kClosed,   // the peer closed the connection before the first byte (fn id only)
  kBroken,   // the stream ended or failed inside the element
  kRefused,  // a string length of 0 or above KI_STRING_LENGTH_MAX
};

// A decoded request record and whether its block looked like the end marker.
template <typename Record>
struct RequestRecord {
  std::unique_ptr<Record> record;  // always set when the read succeeded
  bool end_marker_block = false;
};

// Reads request elements from a connection.  Not thread-safe; one per
// connection.  After a failure, what() names the element that failed.
class RequestReader {
 public:
  explicit RequestReader(zud::ByteSource& src) : src_(src) {}

  Read fn_id(int32_t* out);
  Read i32(int32_t* out);
  Read i64(int64_t* out);
  Read time(struct timespec* out);
  Read cursor(uint64_t* out);
  // The bytes as sent (an empty text arrives as one zero byte).
  Read string(std::string* raw);
  Read full_record(RequestRecord<zud::FullMetaEntry>* out);
  Read snap_entry(RequestRecord<zud::SnapMetaEntry>* out);
  // The same into a record the caller holds (without an allocation per
  // request); *end_marker_block as for RequestRecord, *into then untouched.
  Read snap_entry(zud::SnapMetaEntry* into, bool* end_marker_block);
  Read snaps_record(RequestRecord<zud::SnapsMetaEntry>* out);

  const std::string& what() const { return what_; }

 private:
  Read exact(void* buf, size_t n, const char* element);
  Read skip_strings(int count);

  zud::ByteSource& src_;
  std::string what_;
};

// A text as the record decoders read it back: up to its first zero byte.
std::string_view text_of(std::string_view raw);

// Reply elements.
void put_byte(std::string* out, bool yes);
void put_cursor(std::string* out, uint64_t cursor);
// Append the record and return true, or append nothing and return false when
// its fixed block would read as the end marker.
bool put_full_record(std::string* out, const zud::FullMetaEntry& me);
bool put_snap_entry(std::string* out, const zud::SnapMetaEntry& se);
bool put_snaps_record(std::string* out, const zud::SnapsMetaEntry& se);
void put_full_end(std::string* out);
void put_snap_end(std::string* out);
void put_snaps_end(std::string* out);

}  // namespace wire
