// Records, their constructors and their byte encoding.  The layout of each fixed
// block is described at the top of records.h; the offsets below follow it.
#include "wire/records.h"

#include <grp.h>
#include <pwd.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/status.h"

namespace zud {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the wire format stores integers in host order, which must be little-endian");

namespace {

// ---- fixed-block offsets ------------------------------------------------

namespace full {
constexpr size_t kReferences = 0, kState = 4, kSize = 8, kPathSlot = 16, kMtimeSec = 24,
                 kMtimeNsec = 32, kId = 40, kHash = 65;
}
namespace snap {
constexpr size_t kFullId = 0, kPathSlot = 32, kLinkSlot = 40, kSize = 48, kMtimeSec = 56,
                 kMtimeNsec = 64, kPerms = 72, kUserSlot = 80, kUid = 88, kGroupSlot = 96,
                 kGid = 104;
}
namespace snaps {
constexpr size_t kNameSlot = 0, kHash = 8;
}

// 65 + 21 + 2 bytes of padding make 88. A changed offset or array size that moves the end of the
// block stops the build here.
static_assert(full::kHash + KI_FULL_HASH_SIZE + 2 == KI_FULL_META_BLOCK_SIZE);
// 104 + 4 bytes of gid + 4 bytes of padding make 112.
static_assert(snap::kGid + 4 + 4 == KI_SNAP_META_BLOCK_SIZE);
// 8 + 25 + 7 bytes of padding make 40.
static_assert(snaps::kHash + KI_ID_SIZE + 7 == KI_SNAPS_META_BLOCK_SIZE);

// Callers name T explicitly, as in put<int64_t>, because T alone sets how many bytes of the block
// are written. memcpy is used since a cast pointer into a byte array would break the aliasing and
// alignment rules.
template <typename T>
void put(unsigned char* block, size_t offset, T value) {
  memcpy(block + offset, &value, sizeof(T));
}
template <typename T>
T get(const unsigned char* block, size_t offset) {
  T value;
  memcpy(&value, block + offset, sizeof(T));
  return value;
}
bool is_zero(const unsigned char* block, size_t offset, size_t width) {
  for (size_t i = 0; i < width; ++i) {
    if (block[offset + i] != 0) return false;
  }
  return true;
}

// Character arrays travel whole; a peer's unterminated text is cut at the
// array's last byte so that it stays a valid C string.
template <size_t N>
void get_text(char (&dst)[N], const unsigned char* block, size_t offset) {
  memcpy(dst, block + offset, N);
  dst[N - 1] = '\0';
}

void append_block(std::string* out, const unsigned char* block, size_t size) {
  out->append(reinterpret_cast<const char*>(block), size);
}

void append_string(std::string* out, const std::string& text) { encode_string(out, text); }

// ---- decoding helpers ---------------------------------------------------

bool read_block(ByteSource& src, unsigned char* block, size_t size, const char* name) {
  ssize_t got = src.read_exact(block, size);
  // The comparison is signed, so a negative count cannot turn into a huge size; a short count
  // fails just as a negative one does.
  if (got == static_cast<ssize_t>(size)) return true;
  protocol_report("Protocol failure - expecting length of %zu got %d at %s", size,
                  static_cast<int>(got), name);
  return false;
}

// Reads one string field.  A length of 0, which no writer produces, or one above
// KI_STRING_LENGTH_MAX is refused before anything is allocated or read; it is
// reported with the length claimed and the count 0.
bool read_string(ByteSource& src, std::string* text, const char* name) {
  uint64_t n = 0;
  if (!read_block(src, reinterpret_cast<unsigned char*>(&n), sizeof(n), name)) return false;
  if (n == 0 || n > KI_STRING_LENGTH_MAX) {
    protocol_report("Protocol failure - expecting length of %zu got %d at %s",
                    static_cast<size_t>(n), 0, name);
    return false;
  }
  // Read straight into the field: a record decoded into again keeps its
  // strings' memory.  After a failure the field holds whatever was read.
  text->resize(static_cast<size_t>(n));
  ssize_t got = src.read_exact(text->data(), text->size());
  if (got != static_cast<ssize_t>(n)) {
    protocol_report("Protocol failure - expecting length of %zu got %d at %s",
                    static_cast<size_t>(n), static_cast<int>(got), name);
    return false;
  }
  // The text ends at its first zero byte (the empty text travels as one zero).
  text->resize(strnlen(text->data(), text->size()));
  return true;
}

// Writes an encoded record in one whole-buffer write.
int write_encoded(int fd, const std::string& bytes, const char* name) {
  ssize_t w = write_full(fd, bytes.data(), bytes.size());
  if (w == static_cast<ssize_t>(bytes.size())) return 1;
  // A negative result and a short count differ only in the message; the caller gets -1 for both.
  if (w < 0) {
    protocol_report("Protocol failure - unable to write to stream at %s", name);
  } else {
    protocol_report("Protocol failure - written %d expected %zu at %s", static_cast<int>(w),
                    bytes.size(), name);
  }
  return -1;
}

// ---- report sink --------------------------------------------------------

void print_to_stdout(const char* message) {
  fputs(message, stdout);
  // The messages carry no line end, so a buffered stdout would hold them back without this flush.
  fflush(stdout);
}

// Atomic because set_report_sink may replace the pointer while another thread is reporting.
std::atomic<ReportSink> g_report_sink{print_to_stdout};

}  // namespace

void copy_text(char* dst, size_t size, const char* src) {
  // With size 0 the size - 1 below would wrap to a huge count.
  if (size == 0) return;
  // strncpy writes no terminator when src has size - 1 characters or more; this zero fill supplies
  // it. It also makes a null src come out as the empty text.
  memset(dst, 0, size);
  if (src != nullptr) strncpy(dst, src, size - 1);
}

// ---- constructors -------------------------------------------------------

std::unique_ptr<FullMetaEntry> create_full_entry(const char* id, const std::string& path,
                                                 const struct stat& st) {
  auto me = std::make_unique<FullMetaEntry>();
  me->references = 0;
  me->state = KI_STATE_NEW;
  copy_text(me->_id, id);
  // The constant's 20 characters and the terminator exactly fill the 21-byte array, so nothing is
  // cut.
  copy_text(me->hash, KI_FULL_META_HASH);
  me->path = path;
  me->size = st.st_size;
  me->mtime = st.st_mtim;
  return me;
}

// The strings and character arrays are copied by value, so the duplicate shares no memory with
// entry and may outlive it.
std::unique_ptr<SnapMetaEntry> dup_snap_entry_ex(const SnapMetaEntry& entry) {
  return std::make_unique<SnapMetaEntry>(entry);
}

std::string new_record_id() {
  // Workers make ids too (a file re-read under its new status).
  static std::atomic<int64_t> id_counter{random() % 9999};
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  int64_t counter = id_counter.fetch_add(1);
  char buf[KI_ID_SIZE];
  // Each part is cut to 32 bits and padded to 8 digits, so the text is 24 characters long and
  // fills buf with its terminator. Seconds 1, microseconds 255 and counter 16 give
  // "00000001000000ff00000010".
  snprintf(buf, sizeof(buf), "%08x%08x%08x", static_cast<unsigned>(tv.tv_sec),
           static_cast<unsigned>(tv.tv_usec), static_cast<unsigned>(counter));
  return std::string(buf);
}

// ---- encoding -----------------------------------------------------------

// String field: u64 length then the bytes; the empty text as length 1 + NUL.
void encode_string(std::string* out, const std::string& text) {
  if (text.empty()) {
    // The first eight bytes are the length 1 in little-endian order, the ninth is the zero byte
    // that stands for the text. The append needs the explicit size, since a C string would end at
    // the second byte.
    const char empty[9] = {1, 0, 0, 0, 0, 0, 0, 0, 0};
    out->append(empty, sizeof(empty));
    return;
  }
  uint64_t n = text.size();
  out->append(reinterpret_cast<const char*>(&n), sizeof(n));
  out->append(text);
}

void encode_full_meta_entry(std::string* out, const FullMetaEntry* me) {
  // Starting from zero lets the path slot and the padding go out as zero without being set. For a
  // null record the untouched block already is the end marker.
  unsigned char block[KI_FULL_META_BLOCK_SIZE] = {};
  if (me == nullptr) {
    append_block(out, block, sizeof(block));
    return;
  }
  put<int32_t>(block, full::kReferences, me->references);
  put<int32_t>(block, full::kState, me->state);
  put<int64_t>(block, full::kSize, me->size);
  put<int64_t>(block, full::kMtimeSec, me->mtime.tv_sec);
  put<int64_t>(block, full::kMtimeNsec, me->mtime.tv_nsec);
  // Both arrays travel at full width, so the bytes behind the terminator reach the stream too. The
  // zero fill of copy_text keeps those bytes the same for equal texts.
  memcpy(block + full::kId, me->_id, KI_ID_SIZE);
  memcpy(block + full::kHash, me->hash, KI_FULL_HASH_SIZE);
  append_block(out, block, sizeof(block));
  append_string(out, me->path);
}

void encode_snap_meta_entry(std::string* out, const SnapMetaEntry* se) {
  unsigned char block[KI_SNAP_META_BLOCK_SIZE] = {};
  if (se == nullptr) {
    append_block(out, block, sizeof(block));
    return;
  }
  memcpy(block + snap::kFullId, se->full_id, KI_ID_SIZE);
  put<int64_t>(block, snap::kSize, se->size);
  put<int64_t>(block, snap::kMtimeSec, se->mtime.tv_sec);
  put<int64_t>(block, snap::kMtimeNsec, se->mtime.tv_nsec);
  put<uint32_t>(block, snap::kPerms, se->perms);
  put<uint32_t>(block, snap::kUid, se->uid);
  put<uint32_t>(block, snap::kGid, se->gid);
  append_block(out, block, sizeof(block));
  // Nothing on the stream names the strings: decode_snap_meta_entry_into reads them back in this
  // same order, and swapping two of them on one side would silently exchange the fields.
  append_string(out, se->path);
  append_string(out, se->link);
  append_string(out, se->user);
  append_string(out, se->group);
}

void encode_snaps_meta_entry(std::string* out, const SnapsMetaEntry* se) {
  unsigned char block[KI_SNAPS_META_BLOCK_SIZE] = {};
  if (se == nullptr) {
    append_block(out, block, sizeof(block));
    return;
  }
  memcpy(block + snaps::kHash, se->hash, KI_ID_SIZE);
  append_block(out, block, sizeof(block));
  append_string(out, se->snap_name);
}

// The block and its string are gathered in memory first, so write_encoded can send them together.
// A null record sends the end marker and also returns 1 when the write succeeds.
int serialize_full_meta_entry(int fd, const FullMetaEntry* me) {
  std::string bytes;
  encode_full_meta_entry(&bytes, me);
  return write_encoded(fd, bytes, "ki_full_meta_entry_serialize");
}

int serialize_snap_meta_entry(int fd, const SnapMetaEntry* se) {
  std::string bytes;
  encode_snap_meta_entry(&bytes, se);
  return write_encoded(fd, bytes, "ki_snap_meta_entry_serialize");
}

int serialize_snaps_meta_entry(int fd, const SnapsMetaEntry* se) {
  std::string bytes;
  encode_snaps_meta_entry(&bytes, se);
  return write_encoded(fd, bytes, "ki_snaps_meta_entry_serialize");
}

// ---- end markers --------------------------------------------------------

bool full_meta_block_is_end(const unsigned char* b) {
  // Character arrays are judged by their first byte, so an empty text counts as zero whatever
  // follows it. One nonzero field is enough to make the block a record: an entry from
  // create_full_entry has state 1 and so can't be mistaken for the end.
  return b[full::kId] == 0 && get<int64_t>(b, full::kSize) == 0 &&
         get<int64_t>(b, full::kMtimeSec) == 0 && get<int64_t>(b, full::kMtimeNsec) == 0 &&
         b[full::kHash] == 0 && get<int32_t>(b, full::kReferences) == 0 &&
         get<int32_t>(b, full::kState) == 0 && is_zero(b, full::kPathSlot, 8);
}

bool snap_meta_block_is_end(const unsigned char* b) {
  // The encoder writes the four slots as zero, so the other fields have to tell a record from the
  // marker. An entry with an empty full_id, size 0 and uid and gid 0 is still a record if its
  // perms are, say, 0755.
  return b[snap::kFullId] == 0 && is_zero(b, snap::kPathSlot, 8) &&
         is_zero(b, snap::kLinkSlot, 8) && is_zero(b, snap::kUserSlot, 8) &&
         is_zero(b, snap::kGroupSlot, 8) && get<int64_t>(b, snap::kSize) == 0 &&
         get<int64_t>(b, snap::kMtimeSec) == 0 && get<int64_t>(b, snap::kMtimeNsec) == 0 &&
         get<uint32_t>(b, snap::kPerms) == 0 && get<uint32_t>(b, snap::kUid) == 0 &&
         get<uint32_t>(b, snap::kGid) == 0;
}

bool snaps_meta_block_is_end(const unsigned char* b) {
  // The encoder writes the name slot as zero, so for its records the first hash byte alone
  // decides. A record therefore needs a nonempty hash: with an empty one the reader would report
  // kEnd and leave the name's bytes unread on the stream.
  return is_zero(b, snaps::kNameSlot, 8) && b[snaps::kHash] == 0;
}

// ---- decoding -----------------------------------------------------------

Decode decode_full_meta_entry(ByteSource& src, std::unique_ptr<FullMetaEntry>* out) {
  static const char kName[] = "ki_full_meta_entry_unserialize";
  // Clearing first makes *out null for both kEnd and kFailed, even if the caller passes in an
  // earlier record.
  out->reset();
  unsigned char b[KI_FULL_META_BLOCK_SIZE];
  if (!read_block(src, b, sizeof(b), kName)) return Decode::kFailed;
  // This test has to come before read_string: no string follows the end marker, so reading one
  // would take bytes belonging to whatever comes next, or wait on a socket for bytes that never
  // arrive.
  if (full_meta_block_is_end(b)) return Decode::kEnd;
  auto me = std::make_unique<FullMetaEntry>();
  me->references = get<int32_t>(b, full::kReferences);
  me->state = get<int32_t>(b, full::kState);
  me->size = get<int64_t>(b, full::kSize);
  me->mtime.tv_sec = get<int64_t>(b, full::kMtimeSec);
  me->mtime.tv_nsec = get<int64_t>(b, full::kMtimeNsec);
  get_text(me->_id, b, full::kId);
  get_text(me->hash, b, full::kHash);
  // On failure me is freed on return and *out stays null, so the caller never sees a record
  // without its path.
  if (!read_string(src, &me->path, kName)) return Decode::kFailed;
  *out = std::move(me);
  return Decode::kRecord;
}

Decode decode_snap_meta_entry_into(ByteSource& src, SnapMetaEntry* se) {
  static const char kName[] = "ki_snap_meta_entry_unserialize";
  unsigned char b[KI_SNAP_META_BLOCK_SIZE];
  if (!read_block(src, b, sizeof(b), kName)) return Decode::kFailed;
  // Returning before the first store into se is what leaves the caller's record untouched at the
  // end marker.
  if (snap_meta_block_is_end(b)) return Decode::kEnd;
  get_text(se->full_id, b, snap::kFullId);
  se->size = get<int64_t>(b, snap::kSize);
  se->mtime.tv_sec = get<int64_t>(b, snap::kMtimeSec);
  se->mtime.tv_nsec = get<int64_t>(b, snap::kMtimeNsec);
  se->perms = get<uint32_t>(b, snap::kPerms);
  se->uid = get<uint32_t>(b, snap::kUid);
  se->gid = get<uint32_t>(b, snap::kGid);
  // The chain stops at the first string that fails, because the position of the following fields
  // is then unknown. By now the fixed fields are overwritten, so after kFailed the record may mix
  // new values with old ones.
  if (!read_string(src, &se->path, kName) || !read_string(src, &se->link, kName) ||
      !read_string(src, &se->user, kName) || !read_string(src, &se->group, kName)) {
    return Decode::kFailed;
  }
  return Decode::kRecord;
}

Decode decode_snap_meta_entry(ByteSource& src, std::unique_ptr<SnapMetaEntry>* out) {
  out->reset();
  // Decoding goes into a fresh record that is handed over only for kRecord; one left half filled
  // by a failure is freed here.
  auto se = std::make_unique<SnapMetaEntry>();
  const Decode got = decode_snap_meta_entry_into(src, se.get());
  if (got == Decode::kRecord) *out = std::move(se);
  return got;
}

Decode decode_snaps_meta_entry(ByteSource& src, std::unique_ptr<SnapsMetaEntry>* out) {
  static const char kName[] = "ki_snaps_meta_entry_unserialize";
  out->reset();
  unsigned char b[KI_SNAPS_META_BLOCK_SIZE];
  if (!read_block(src, b, sizeof(b), kName)) return Decode::kFailed;
  if (snaps_meta_block_is_end(b)) return Decode::kEnd;
  auto se = std::make_unique<SnapsMetaEntry>();
  get_text(se->hash, b, snaps::kHash);
  if (!read_string(src, &se->snap_name, kName)) return Decode::kFailed;
  *out = std::move(se);
  return Decode::kRecord;
}

Decode decode_full_meta_entry(int fd, std::unique_ptr<FullMetaEntry>* out) {
  // The source lives for a single record. That works only while it is unbuffered: bytes read ahead
  // would be lost with it, and the next call on fd would start in the middle of a record.
  FdSource src(fd);
  return decode_full_meta_entry(src, out);
}
Decode decode_snap_meta_entry(int fd, std::unique_ptr<SnapMetaEntry>* out) {
  FdSource src(fd);
  return decode_snap_meta_entry(src, out);
}
Decode decode_snaps_meta_entry(int fd, std::unique_ptr<SnapsMetaEntry>* out) {
  FdSource src(fd);
  return decode_snaps_meta_entry(src, out);
}

// ---- protocol failure reports -------------------------------------------

void set_report_sink(ReportSink sink) {
  // A null sink restores the default printing, so the stored pointer is never null and
  // protocol_report can call it without a test.
  g_report_sink.store(sink != nullptr ? sink : print_to_stdout);
}

void protocol_report(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string message = StringVPrintf(fmt, ap);
  va_end(ap);
  // The text belongs to the local string and is gone after this call, so a sink that keeps it must
  // make its own copy.
  g_report_sink.load()(message.c_str());
}

}  // namespace zud
