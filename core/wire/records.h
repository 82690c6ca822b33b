// The three index records, their constructors and their byte encoding.
//
// Encoding on a stream (socket or export file), all integers little-endian:
//
//   string field   u64 length n, then n bytes, no terminator.  The empty text is
//                  written as length 1 and one zero byte; length 0 is never
//                  written and a reader fails on it.  A text read back ends at
//                  its first zero byte.
//
//   FullMetaEntry   88-byte block, then the string `path`
//     0 i32 references | 4 i32 state | 8 i64 size | 16 u64 path slot (0)
//     24 i64 mtime.sec | 32 i64 mtime.nsec | 40 char[25] _id | 65 char[21] hash
//     86 2 bytes padding (0)
//
//   SnapMetaEntry   112-byte block, then `path`, `link`, `user`, `group`
//     0 char[25] full_id | 25 pad[7] | 32 u64 path slot | 40 u64 link slot
//     48 i64 size | 56 i64 mtime.sec | 64 i64 mtime.nsec | 72 u32 perms | 76 pad[4]
//     80 u64 user slot | 88 u32 uid | 92 pad[4] | 96 u64 group slot | 104 u32 gid
//     108 pad[4]
//
//   SnapsMetaEntry  40-byte block, then `snap_name`
//     0 u64 snap_name slot | 8 char[25] hash | 33 pad[7]
//
// The slots are the in-memory text references of the original layout: always
// written as zero and ignored by readers except in the end-marker test.  A
// missing record travels as its block with every byte zero (the end marker) and
// nothing after it.  A reader takes a block for the end marker when the fields
// named in the is_end_* tests are all zero; padding is not examined.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <memory>
#include <string>

#include "wire/byte_io.h"

namespace zud {

// Global file record states.
enum : int32_t {
  KI_STATE_NEW = 1,      // content not yet stored on the destination
  KI_STATE_STORED = 2,   // stored and usable
  KI_STATE_DELETED = 4,  // being removed from the destination
};

constexpr size_t KI_FULL_META_BLOCK_SIZE = 88;
constexpr size_t KI_SNAP_META_BLOCK_SIZE = 112;
constexpr size_t KI_SNAPS_META_BLOCK_SIZE = 40;
constexpr size_t KI_ID_SIZE = 25;         // 24 hex digits and the terminator
constexpr size_t KI_FULL_HASH_SIZE = 21;  // at most 20 characters and the terminator
constexpr const char KI_FULL_META_HASH[] = "0000000000000000HASH";

// Decoders refuse string fields longer than this (a corrupted export file or a
// broken peer must not make us allocate what a length field claims).  Far above
// any path, link target, user/group or snapshot name this system stores.
constexpr uint64_t KI_STRING_LENGTH_MAX = 1u << 20;

// Global file record: one per stored content, shared by the snapshots.
struct FullMetaEntry {
  int32_t references = 0;
  int32_t state = 0;
  int64_t size = 0;
  std::string path;
  struct timespec mtime = {0, 0};
  char _id[KI_ID_SIZE] = {};
  char hash[KI_FULL_HASH_SIZE] = {};
};

// Snapshot entry: one path in one snapshot.
struct SnapMetaEntry {
  char full_id[KI_ID_SIZE] = {};
  std::string path;
  std::string link;
  int64_t size = 0;
  struct timespec mtime = {0, 0};
  uint32_t perms = 0;
  std::string user;
  uint32_t uid = 0;
  std::string group;
  uint32_t gid = 0;
};

// Snapshot list record.
struct SnapsMetaEntry {
  std::string snap_name;
  char hash[KI_ID_SIZE] = {};
};

// Copies at most size-1 characters of src and zero-fills the rest of dst.
void copy_text(char* dst, size_t size, const char* src);
template <size_t N>
void copy_text(char (&dst)[N], const char* src) {
  copy_text(dst, N, src);
}

// ---- constructors -------------------------------------------------------

// references 0, state 1, hash "0000000000000000HASH", size and mtime of st.
std::unique_ptr<FullMetaEntry> create_full_entry(const char* id, const std::string& path,
                                                 const struct stat& st);

std::unique_ptr<SnapMetaEntry> dup_snap_entry_ex(const SnapMetaEntry& entry);

// A fresh identifier: 24 lowercase hex digits from the seconds, microseconds and
// a process counter that starts below 9999.  Any thread.
std::string new_record_id();

// ---- encoding -----------------------------------------------------------

// Append one string field (the empty text as length 1 and one zero byte).
void encode_string(std::string* out, const std::string& text);
// Append the encoding of a record, or the end marker for null, to *out.
void encode_full_meta_entry(std::string* out, const FullMetaEntry* me);
void encode_snap_meta_entry(std::string* out, const SnapMetaEntry* se);
void encode_snaps_meta_entry(std::string* out, const SnapsMetaEntry* se);

// Write the encoding to fd.  1 on success; -1 on failure after printing
// "Protocol failure - unable to write to stream at %s" or
// "Protocol failure - written %d expected %zu at %s" with the encoder's name.
int serialize_full_meta_entry(int fd, const FullMetaEntry* me);
int serialize_snap_meta_entry(int fd, const SnapMetaEntry* se);
int serialize_snaps_meta_entry(int fd, const SnapsMetaEntry* se);

// ---- decoding -----------------------------------------------------------

enum class Decode {
  kRecord,  // *out holds the record
  kEnd,     // the end marker was read; *out is null
  kFailed,  // the stream broke or a length was refused (message reported)
};

// On failure: "Protocol failure - expecting length of %zu got %d at %s" with
// the width expected, the count moved and the decoder's name
// ("decode_full_meta_entry", ...).  A string length of 0 or above
// KI_STRING_LENGTH_MAX is reported with that length and got 0.
Decode decode_full_meta_entry(ByteSource& src, std::unique_ptr<FullMetaEntry>* out);
Decode decode_snap_meta_entry(ByteSource& src, std::unique_ptr<SnapMetaEntry>* out);
Decode decode_snaps_meta_entry(ByteSource& src, std::unique_ptr<SnapsMetaEntry>* out);
// The same as decode_snap_meta_entry, into a record the caller holds (as
// in a vector of records, without one allocation per record): *out is the
// record for kRecord, untouched for kEnd, and unspecified for kFailed.
Decode decode_snap_meta_entry_into(ByteSource& src, SnapMetaEntry* out);
// Unbuffered forms on a descriptor.
Decode decode_full_meta_entry(int fd, std::unique_ptr<FullMetaEntry>* out);
Decode decode_snap_meta_entry(int fd, std::unique_ptr<SnapMetaEntry>* out);
Decode decode_snaps_meta_entry(int fd, std::unique_ptr<SnapsMetaEntry>* out);

// End-marker tests on a raw fixed block (88, 112 or 40 bytes).
bool full_meta_block_is_end(const unsigned char* block);
bool snap_meta_block_is_end(const unsigned char* block);
bool snaps_meta_block_is_end(const unsigned char* block);

// ---- protocol failure reports -------------------------------------------

// Where the "Protocol failure - ..." messages go.  The default prints them on
// the process's standard output without a line end (scripts see them there);
// the server installs its own sink that logs to standard error.
using ReportSink = void (*)(const char* message);
void set_report_sink(ReportSink sink);
void protocol_report(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace zud
