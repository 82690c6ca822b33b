// Fuzzes the three record decoders (records.h) on a stream of records.
//
// Input: one selector byte (kind = byte % 3: global file record, snapshot
// entry, snapshot list record), then the stream.  Records are decoded until the
// end marker or a failure.  Decoding is lossy by design (text after its first
// zero byte, padding and reference slots are dropped), so the check is that
// the canonical form is a fixed point: re-encoding what was decoded, decoding
// that again and re-encoding once more gives the same bytes, the same records
// and the same ending, and never more bytes than were consumed.
//
// One record can legitimately not survive: a block whose only nonzero bytes
// were reference slots is a record on the way in, but its re-encoding (slots
// written as zero) reads as the end marker.  The canonical stream stops there.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "wire/byte_io.h"
#include "wire/records.h"

using namespace zud;

namespace {

void silent_report(const char*) {}

bool terminated(const char* text, size_t size) { return memchr(text, '\0', size) != nullptr; }

bool text_ok(const std::string& s) { return s.find('\0') == std::string::npos; }

// Per-kind glue: decode, encode, the block size, end-marker test and the
// invariants of one decoded record.
struct FullKind {
  using Record = FullMetaEntry;
  static constexpr size_t kBlock = KI_FULL_META_BLOCK_SIZE;
  static Decode decode(zud::ByteSource& s, std::unique_ptr<Record>* r) {
    return decode_full_meta_entry(s, r);
  }
  static void encode(std::string* out, const Record* r) { encode_full_meta_entry(out, r); }
  static bool is_end(const unsigned char* b) { return full_meta_block_is_end(b); }
  static bool valid(const Record& r) {
    return terminated(r._id, sizeof(r._id)) && terminated(r.hash, sizeof(r.hash)) &&
           text_ok(r.path);
  }
};

struct SnapKind {
  using Record = SnapMetaEntry;
  static constexpr size_t kBlock = KI_SNAP_META_BLOCK_SIZE;
  static Decode decode(zud::ByteSource& s, std::unique_ptr<Record>* r) {
    return decode_snap_meta_entry(s, r);
  }
  static void encode(std::string* out, const Record* r) { encode_snap_meta_entry(out, r); }
  static bool is_end(const unsigned char* b) { return snap_meta_block_is_end(b); }
  static bool valid(const Record& r) {
    return terminated(r.full_id, sizeof(r.full_id)) && text_ok(r.path) && text_ok(r.link) &&
           text_ok(r.user) && text_ok(r.group);
  }
};

struct SnapsKind {
  using Record = SnapsMetaEntry;
  static constexpr size_t kBlock = KI_SNAPS_META_BLOCK_SIZE;
  static Decode decode(zud::ByteSource& s, std::unique_ptr<Record>* r) {
    return decode_snaps_meta_entry(s, r);
  }
  static void encode(std::string* out, const Record* r) { encode_snaps_meta_entry(out, r); }
  static bool is_end(const unsigned char* b) { return snaps_meta_block_is_end(b); }
  static bool valid(const Record& r) {
    return terminated(r.hash, sizeof(r.hash)) && text_ok(r.snap_name);
  }
};

// Decodes a whole stream: the records, whether it ended with the end marker,
// and how many bytes that took.
struct Decoded {
  std::vector<std::string> encodings;  // the re-encoding of each record
  bool ended = false;
  size_t consumed = 0;
};

template <typename Kind>
Decoded decode_stream(const uint8_t* data, size_t size) {
  Decoded d;
  zud::MemorySource src(data, size);
  for (;;) {
    std::unique_ptr<typename Kind::Record> record;
    Decode got = Kind::decode(src, &record);
    if (got == Decode::kEnd) {
      fuzz_check(record == nullptr, "end marker with a record");
      d.ended = true;
      break;
    }
    if (got == Decode::kFailed) {
      fuzz_check(record == nullptr, "failure with a record");
      break;
    }
    fuzz_check(record != nullptr, "record missing");
    fuzz_check(Kind::valid(*record), "decoded text not terminated or holding a zero byte");
    std::string bytes;
    Kind::encode(&bytes, record.get());
    d.encodings.push_back(std::move(bytes));
  }
  d.consumed = size - src.remaining();
  return d;
}

// The canonical stream of what was decoded: the encodings up to the first one
// that reads as the end marker, then the end marker when the input had one or
// the stream was cut there.
template <typename Kind>
std::string canonical(const Decoded& d, bool* ended) {
  std::string out;
  *ended = d.ended;
  for (const std::string& e : d.encodings) {
    fuzz_check(e.size() >= Kind::kBlock, "encoding shorter than a block");
    if (Kind::is_end(reinterpret_cast<const unsigned char*>(e.data()))) {
      *ended = true;
      break;
    }
    out += e;
  }
  if (*ended) Kind::encode(&out, nullptr);
  return out;
}

template <typename Kind>
void run(const uint8_t* data, size_t size) {
  Decoded first = decode_stream<Kind>(data, size);
  bool ended = false;
  const std::string stream = canonical<Kind>(first, &ended);
  std::string whole;
  for (const std::string& e : first.encodings) whole += e;
  if (first.ended) Kind::encode(&whole, nullptr);
  // Texts only shrink and blocks keep their size.
  fuzz_check(whole.size() <= first.consumed, "re-encoding longer than its input");

  Decoded second =
      decode_stream<Kind>(reinterpret_cast<const uint8_t*>(stream.data()), stream.size());
  fuzz_check(second.ended == ended, "ending differs after a round trip");
  fuzz_check(second.consumed == stream.size(), "canonical stream not read whole");
  bool ended_again = false;
  fuzz_check(canonical<Kind>(second, &ended_again) == stream,
             "canonical stream is not a fixed point");
  fuzz_check(ended_again == ended, "ending differs after two round trips");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  set_report_sink(&silent_report);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  switch (data[0] % 3) {
    case 0:
      run<FullKind>(data + 1, size - 1);
      break;
    case 1:
      run<SnapKind>(data + 1, size - 1);
      break;
    default:
      run<SnapsKind>(data + 1, size - 1);
      break;
  }
  return 0;
}
