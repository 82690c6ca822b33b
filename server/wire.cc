/*
 * Turns a connection's byte stream into typed request elements and appends reply elements to a
 * string. Readers other than fn_id() go through exact(), which demands the full count and
 * otherwise leaves a message in what_. Record readers take the fixed block first and test it
 * against the end marker, then either consume the strings themselves or replay the block to the
 * record's decoder. The put_ functions for records apply the same test to what they have just
 * encoded.
 */
#include "wire.h"

#include <algorithm>
#include <cstring>

#include "base/status.h"

using namespace zud;

namespace wire {
namespace {

// Serves a block already read, then the rest of the stream, so that the
// records' own decoders can read a record whose block was inspected first.
class PrefixSource : public zud::ByteSource {
 public:
  // Owns neither the prefix bytes nor rest; both must outlive this object.
  PrefixSource(std::string_view prefix, zud::ByteSource& rest) : prefix_(prefix), rest_(rest) {}

  ssize_t read_exact(void* buf, size_t n) override {
    char* dst = static_cast<char*>(buf);
    // A read may straddle the border: with 8 prefix bytes left and n = 12, take is 8 and the other
    // 4 come from rest_. Once the prefix is used up, take is 0 and reads go straight to rest_.
    size_t take = std::min(n, prefix_.size() - pos_);
    memcpy(dst, prefix_.data() + pos_, take);
    pos_ += take;
    if (take == n) return static_cast<ssize_t>(n);
    ssize_t r = rest_.read_exact(dst + take, n - take);
    // An error after some prefix bytes were copied becomes a short count; -1 means nothing was
    // delivered.
    if (r < 0) return take == 0 ? -1 : static_cast<ssize_t>(take);
    return static_cast<ssize_t>(take + static_cast<size_t>(r));
  }

 private:
  std::string_view prefix_;
  size_t pos_ = 0;
  zud::ByteSource& rest_;
};

// A decoder result other than kRecord becomes kBroken, even an end marker: callers have ruled that
// out beforehand.
template <typename Record>
Read decode_after_block(std::string_view block, zud::ByteSource& src,
                        Decode (*decode)(zud::ByteSource&, std::unique_ptr<Record>*),
                        std::unique_ptr<Record>* out) {
  PrefixSource source(block, src);
  return decode(source, out) == Decode::kRecord ? Read::kOk : Read::kBroken;
}

template <size_t N>
std::string_view as_view(const unsigned char (&block)[N]) {
  return std::string_view(reinterpret_cast<const char*>(block), N);
}

// The size check must come first, since is_end gets a bare pointer with no length.
bool block_reads_as_end(const std::string& out, size_t start, size_t size,
                        bool (*is_end)(const unsigned char*)) {
  return out.size() >= start + size &&
         is_end(reinterpret_cast<const unsigned char*>(out.data() + start));
}

// Appends the encoding, then takes it back when its block reads as the end
// marker.
template <typename Record>
bool put_checked(std::string* out, const Record& record, size_t block_size,
                 void (*encode)(std::string*, const Record*),
                 bool (*is_end)(const unsigned char*)) {
  // The reply may already hold earlier elements; start lets the rollback remove this record alone.
  size_t start = out->size();
  encode(out, &record);
  if (block_reads_as_end(*out, start, block_size, is_end)) {
    out->resize(start);
    return false;
  }
  return true;
}

}  // namespace

Read RequestReader::exact(void* buf, size_t n, const char* element) {
  // A negative result and a short count both fail the signed comparison below and become kBroken.
  ssize_t got = src_.read_exact(buf, n);
  if (got == static_cast<ssize_t>(n)) return Read::kOk;
  what_ = zud::StringPrintf("%s: expected %zu bytes, got %zd", element, n, got);
  return Read::kBroken;
}

Read RequestReader::fn_id(int32_t* out) {
  ssize_t got = src_.read_exact(out, sizeof(*out));
  // Zero bytes means the peer stopped between requests, so what_ is not set. A partial id, such as
  // 2 bytes, is kBroken.
  if (got == 0) return Read::kClosed;
  if (got == static_cast<ssize_t>(sizeof(*out))) return Read::kOk;
  what_ = zud::StringPrintf("function id: expected 4 bytes, got %zd", got);
  return Read::kBroken;
}

Read RequestReader::i32(int32_t* out) { return exact(out, sizeof(*out), "32-bit integer"); }
Read RequestReader::i64(int64_t* out) { return exact(out, sizeof(*out), "size"); }
Read RequestReader::cursor(uint64_t* out) { return exact(out, sizeof(*out), "cursor"); }

Read RequestReader::time(struct timespec* out) {
  // Read as two 8-byte integers because struct timespec need not have the wire's layout. *out
  // changes only on success.
  int64_t parts[2];
  Read r = exact(parts, sizeof(parts), "time");
  if (r == Read::kOk) {
    out->tv_sec = parts[0];
    out->tv_nsec = parts[1];
  }
  return r;
}

Read RequestReader::string(std::string* raw) {
  uint64_t n = 0;
  Read r = exact(&n, sizeof(n), "string length");
  if (r != Read::kOk) return r;
  // Checked before the buffer is sized, so a bad length cannot cause a huge allocation. After
  // kRefused the string's bytes are still unread, so the stream does not stand at the next
  // element.
  if (n == 0 || n > KI_STRING_LENGTH_MAX) {
    what_ = zud::StringPrintf("string length %llu refused", static_cast<unsigned long long>(n));
    return Read::kRefused;
  }
  raw->assign(static_cast<size_t>(n), '\0');
  return exact(raw->data(), raw->size(), "string bytes");
}

Read RequestReader::skip_strings(int count) {
  std::string ignored;
  for (int i = 0; i < count; ++i) {
    Read r = string(&ignored);
    if (r != Read::kOk) return r;
  }
  return Read::kOk;
}

Read RequestReader::full_record(RequestRecord<FullMetaEntry>* out) {
  unsigned char block[KI_FULL_META_BLOCK_SIZE];
  Read r = exact(block, sizeof(block), "global file record");
  if (r != Read::kOk) return r;
  out->end_marker_block = full_meta_block_is_end(block);
  // The decoder would take this block for the end and leave the string unread, so the string is
  // consumed here and the caller gets a default record with the flag set.
  if (out->end_marker_block) {
    out->record = std::make_unique<FullMetaEntry>();
    return skip_strings(1);
  }
  r = decode_after_block(as_view(block), src_, &decode_full_meta_entry, &out->record);
  // The decoder's reads bypass exact(), so what_ has to be set here.
  if (r != Read::kOk) what_ = "global file record";
  return r;
}

Read RequestReader::snap_entry(RequestRecord<SnapMetaEntry>* out) {
  // Allocated before reading, so record is set even when the read fails.
  out->record = std::make_unique<SnapMetaEntry>();
  return snap_entry(out->record.get(), &out->end_marker_block);
}

Read RequestReader::snap_entry(SnapMetaEntry* into, bool* end_marker_block) {
  unsigned char block[KI_SNAP_META_BLOCK_SIZE];
  Read r = exact(block, sizeof(block), "snapshot entry");
  if (r != Read::kOk) return r;
  *end_marker_block = snap_meta_block_is_end(block);
  // The four strings must be consumed to bring the stream to the next element.
  if (*end_marker_block) return skip_strings(4);
  PrefixSource source(as_view(block), src_);
  if (decode_snap_meta_entry_into(source, into) == Decode::kRecord) return Read::kOk;
  what_ = "snapshot entry";
  return Read::kBroken;
}

Read RequestReader::snaps_record(RequestRecord<SnapsMetaEntry>* out) {
  unsigned char block[KI_SNAPS_META_BLOCK_SIZE];
  Read r = exact(block, sizeof(block), "snapshot list record");
  if (r != Read::kOk) return r;
  out->end_marker_block = snaps_meta_block_is_end(block);
  if (out->end_marker_block) {
    // The hash is empty; the name still follows.
    out->record = std::make_unique<SnapsMetaEntry>();
    std::string raw;
    r = string(&raw);
    // The name is kept, unlike the strings skipped for other records: "abc" plus its zero byte
    // arrives as 4 bytes and is stored as 3.
    if (r == Read::kOk) out->record->snap_name = std::string(text_of(raw));
    return r;
  }
  r = decode_after_block(as_view(block), src_, &decode_snaps_meta_entry, &out->record);
  if (r != Read::kOk) what_ = "snapshot list record";
  return r;
}

// The result points into raw and must not outlive it.
std::string_view text_of(std::string_view raw) {
  size_t zero = raw.find('\0');
  return zero == std::string_view::npos ? raw : raw.substr(0, zero);
}

void put_byte(std::string* out, bool yes) { out->push_back(yes ? 1 : 0); }

void put_cursor(std::string* out, uint64_t cursor) {
  // Bytes go out in host order, so the little-endian format relies on a little-endian host.
  out->append(reinterpret_cast<const char*>(&cursor), sizeof(cursor));
}

bool put_full_record(std::string* out, const FullMetaEntry& me) {
  return put_checked(out, me, KI_FULL_META_BLOCK_SIZE, &encode_full_meta_entry,
                     &full_meta_block_is_end);
}

bool put_snap_entry(std::string* out, const SnapMetaEntry& se) {
  return put_checked(out, se, KI_SNAP_META_BLOCK_SIZE, &encode_snap_meta_entry,
                     &snap_meta_block_is_end);
}

bool put_snaps_record(std::string* out, const SnapsMetaEntry& se) {
  return put_checked(out, se, KI_SNAPS_META_BLOCK_SIZE, &encode_snaps_meta_entry,
                     &snaps_meta_block_is_end);
}

// A null record makes the encoder write the end marker. These three bypass put_checked(), which
// would remove it again.
void put_full_end(std::string* out) { encode_full_meta_entry(out, nullptr); }
void put_snap_end(std::string* out) { encode_snap_meta_entry(out, nullptr); }
void put_snaps_end(std::string* out) { encode_snaps_meta_entry(out, nullptr); }

}  // namespace wire
