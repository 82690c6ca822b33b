/*
 * Checks the byte layout of three kinds of index record, and that decoders turn those bytes back
 * into records or stop in the right way. A record is a fixed block of 88, 112 or 40 bytes,
 * followed by its texts, each as an 8-byte length and its bytes; the text slots inside the block
 * are written as zero. A block whose tested fields are all zero marks the end of a listing, and a
 * null record encodes as just that. The sample builders feed the encoders, whose output is
 * compared with hand-built bytes, decoded again, or cut and altered to make broken streams.
 * Failures are checked by their exact message through a report capture. The last tests cover the
 * defaults of a new full record and the make-up of generated ids.
 */
#include "wire/records.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <functional>
#include <regex>

#include "support/report_capture.h"
#include "support/temp_root.h"
#include "support/wire_bytes.h"

using namespace zud;

namespace {

// 24 hex digits; with the terminator the array is 25 bytes, exactly the width of an id field in
// the block, so the layout tests can copy it whole.
const char kId[] = "0123456789abcdef01234567";

// The size has eight different bytes, so a swapped or truncated integer shows up in the encoded
// block. The nanoseconds are the largest valid value.
FullMetaEntry SampleFull() {
  FullMetaEntry me;
  me.references = 3;
  me.state = KI_STATE_STORED;
  me.size = 0x0102030405060708;
  me.path = "home/a/b.txt";
  me.mtime = {0x11223344, 999999999};
  copy_text(me._id, kId);
  copy_text(me.hash, KI_FULL_META_HASH);
  return me;
}

// Link is left unset and group is empty, so the two empty texts fall between and after non-empty
// ones; a text that was skipped or misplaced would shift the bytes behind it.
SnapMetaEntry SampleSnap() {
  SnapMetaEntry se;
  copy_text(se.full_id, kId);
  se.path = "home/a/b.txt";
  se.size = 4096;
  se.mtime = {1700000000, 42};
  se.perms = 0100644;
  se.user = "alice";
  se.uid = 1000;
  se.group = "";
  se.gid = 1001;
  return se;
}

// The overloads are picked by pointer type, which is why a null record has to be cast before it
// can be encoded.
std::string Encode(const FullMetaEntry* me) {
  std::string out;
  encode_full_meta_entry(&out, me);
  return out;
}
std::string Encode(const SnapMetaEntry* se) {
  std::string out;
  encode_snap_meta_entry(&out, se);
  return out;
}
std::string Encode(const SnapsMetaEntry* se) {
  std::string out;
  encode_snaps_meta_entry(&out, se);
  return out;
}

// A pipe holding `bytes` and then the end of the stream.
struct PipeWith {
  explicit PipeWith(const std::string& bytes) {
    EXPECT_EQ(pipe(fds), 0);
    EXPECT_EQ(write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fds[1]);
  }
  ~PipeWith() { close(fds[0]); }
  int fd() const { return fds[0]; }
  int fds[2];
};

// Offsets that follow from this layout: references 0, state 4, size 8, path slot 16, seconds 24,
// nanoseconds 32, _id 40, hash 65, padding 86 and 87. The path slot stays zero, and the path
// itself comes after the block.
TEST(RecordEncodingTest, FullRecordBytesFollowTheFixedLayout) {
  FullMetaEntry me = SampleFull();
  WireBytes expected;
  expected.i32(3)
      .i32(2)
      .i64(0x0102030405060708)
      .u64(0)  // path slot
      .i64(0x11223344)
      .i64(999999999)
      .chars(kId, 25)
      .chars("0000000000000000HASH", 21)
      .zeros(2)
      .str("home/a/b.txt");
  // The block, the 8-byte length of the path and its 12 characters: 108 bytes in all. The
  // short-write test relies on the same sum.
  ASSERT_EQ(expected.size(), 88u + 8 + 12);
  EXPECT_EQ(Encode(&me), expected.bytes());
}

// Offsets here: full_id 0, path slot 32, link slot 40, size 48, seconds 56, nanoseconds 64, perms
// 72, user slot 80, uid 88, group slot 96, gid 104. The texts follow in the order path, link,
// user, group.
TEST(RecordEncodingTest, SnapEntryBytesFollowTheFixedLayoutAndEmptyTextsAreOneZeroByte) {
  SnapMetaEntry se = SampleSnap();
  // An empty text is sent as length 1 and a single zero byte, not as length 0, because the
  // decoders refuse a zero length.
  const std::string kEmpty = FromHex("01 00 00 00 00 00 00 00 00");
  WireBytes expected;
  expected.chars(kId, 25)
      .zeros(7)
      .u64(0)
      .u64(0)  // path and link slots
      .i64(4096)
      .i64(1700000000)
      .i64(42)
      .u32(0100644)
      .zeros(4)
      .u64(0)  // user slot
      .u32(1000)
      .zeros(4)
      .u64(0)  // group slot
      .u32(1001)
      .zeros(4);
  ASSERT_EQ(expected.size(), 112u);
  expected.str("home/a/b.txt").raw(kEmpty).str("alice").raw(kEmpty);
  EXPECT_EQ(Encode(&se), expected.bytes());
}

// The name slot takes bytes 0 to 7, the hash with its terminator 8 to 32, and padding 33 to 39.
// The name then follows with its length of 6, giving 54 bytes.
TEST(RecordEncodingTest, SnapListRecordBytes) {
  SnapsMetaEntry se;
  se.snap_name = "daily1";
  copy_text(se.hash, "abcdefabcdefabcdefabcdef");
  const std::string expected = FromHex(
      "00 00 00 00 00 00 00 00"                          // snap_name slot
      "61 62 63 64 65 66 61 62 63 64 65 66 61 62 63 64"  // hash
      "65 66 61 62 63 64 65 66 00"                       // ... and its terminator
      "00 00 00 00 00 00 00"                             // padding
      "06 00 00 00 00 00 00 00 64 61 69 6c 79 31");      // "daily1"
  EXPECT_EQ(Encode(&se), expected);
}

// No text lengths follow the zero block, so a reader that has seen the marker is already at the
// start of whatever comes next.
TEST(RecordEncodingTest, NullRecordsWriteOnlyAZeroBlock) {
  EXPECT_EQ(Encode(static_cast<FullMetaEntry*>(nullptr)), std::string(88, '\0'));
  EXPECT_EQ(Encode(static_cast<SnapMetaEntry*>(nullptr)), std::string(112, '\0'));
  EXPECT_EQ(Encode(static_cast<SnapsMetaEntry*>(nullptr)), std::string(40, '\0'));
}

// The trailer stands for the next data on the same stream. All 4 of its bytes must remain, since a
// decoder that went on to read a text length would swallow them and put the stream out of step.
TEST(RecordDecodingTest, EndMarkersDecodeAsEndAndReadNothingMore) {
  const std::string trailer = "NEXT";
  {
    std::string bytes = std::string(88, '\0') + trailer;
    zud::MemorySource src(bytes.data(), bytes.size());
    std::unique_ptr<FullMetaEntry> out;
    EXPECT_EQ(decode_full_meta_entry(src, &out), Decode::kEnd);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(src.remaining(), trailer.size());
  }
  {
    std::string bytes = std::string(112, '\0') + trailer;
    zud::MemorySource src(bytes.data(), bytes.size());
    std::unique_ptr<SnapMetaEntry> out;
    EXPECT_EQ(decode_snap_meta_entry(src, &out), Decode::kEnd);
    EXPECT_EQ(src.remaining(), trailer.size());
  }
  {
    std::string bytes = std::string(40, '\0') + trailer;
    zud::MemorySource src(bytes.data(), bytes.size());
    std::unique_ptr<SnapsMetaEntry> out;
    EXPECT_EQ(decode_snaps_meta_entry(src, &out), Decode::kEnd);
    EXPECT_EQ(src.remaining(), trailer.size());
  }
}

// The end-marker test looks at named fields only: padding does not make a
// record, any one tested field does.
TEST(RecordDecodingTest, EndMarkerTestExaminesFieldsNotPadding) {
  // One block of `width` zero bytes with a single byte set at `offset`, and whether the predicate
  // should still call it the end.
  struct Case {
    const char* what;
    size_t width;
    size_t offset;
    bool end;
    std::function<bool(const unsigned char*)> is_end;
  };
  // Several offsets hit the last byte of a field: 23 ends the path slot (16 to 23), 39 the
  // nanoseconds (32 to 39) and 107 the gid (104 to 107). A check of only the first byte of such a
  // field would miss them. Offset 41 is the second byte of _id, and it does not make a record
  // while the byte before it is zero.
  const Case cases[] = {
      {"full padding", 88, 86, true, full_meta_block_is_end},
      {"full _id tail", 88, 41, true, full_meta_block_is_end},
      {"full references", 88, 0, false, full_meta_block_is_end},
      {"full state", 88, 4, false, full_meta_block_is_end},
      {"full path slot", 88, 23, false, full_meta_block_is_end},
      {"full mtime nsec", 88, 39, false, full_meta_block_is_end},
      {"full hash", 88, 65, false, full_meta_block_is_end},
      {"snap padding", 112, 25, true, snap_meta_block_is_end},
      {"snap perms padding", 112, 76, true, snap_meta_block_is_end},
      {"snap full_id", 112, 0, false, snap_meta_block_is_end},
      {"snap link slot", 112, 40, false, snap_meta_block_is_end},
      {"snap perms", 112, 72, false, snap_meta_block_is_end},
      {"snap group slot", 112, 103, false, snap_meta_block_is_end},
      {"snap gid", 112, 107, false, snap_meta_block_is_end},
      {"snaps padding", 40, 33, true, snaps_meta_block_is_end},
      {"snaps hash", 40, 8, false, snaps_meta_block_is_end},
      {"snaps name slot", 40, 7, false, snaps_meta_block_is_end},
  };
  for (const Case& c : cases) {
    std::string block(c.width, '\0');
    block[c.offset] = 1;
    // The label is printed on a mismatch, as the loop would otherwise not tell which offset
    // failed.
    EXPECT_EQ(c.is_end(reinterpret_cast<const unsigned char*>(block.data())), c.end) << c.what;
  }
}

// The name is not in the block, only its zero slot, so with an empty hash all 40 bytes are zero
// and equal the end marker. A list record therefore needs a non-empty hash to be read as a record.
TEST(RecordDecodingTest, SnapListRecordWithEmptyHashReadsAsTheEnd) {
  SnapsMetaEntry se;
  se.snap_name = "daily1";
  std::string bytes = Encode(&se);
  zud::MemorySource src(bytes.data(), bytes.size());
  std::unique_ptr<SnapsMetaEntry> out;
  EXPECT_EQ(decode_snaps_meta_entry(src, &out), Decode::kEnd);
  // Left over are the 8-byte length and the 6 characters of "daily1".
  EXPECT_EQ(src.remaining(), 8u + 6);  // the name is left unread
}

// Five items go through one pipe back to back, so a decoder that read too much or too little would
// spoil the ones after it. The reads must follow the order of the writes, because nothing in the
// stream says which kind of record comes next.
TEST(RecordDecodingTest, RecordsRoundTripThroughADescriptor) {
  FullMetaEntry full = SampleFull();
  // 4096 characters and one two-byte UTF-8 character make 4098 bytes; lengths count bytes, not
  // characters.
  full.path = std::string(4096, 'p') + "\xc3\xa9";
  SnapMetaEntry snap = SampleSnap();
  snap.link = "../target";
  snap.perms = 0120777;
  SnapMetaEntry empty_texts;  // every text empty, full_id set
  // full_id is one of the tested fields, so setting it keeps this entry from being taken for the
  // end marker.
  copy_text(empty_texts.full_id, kId);
  SnapsMetaEntry list;
  list.snap_name = "weekly22";
  copy_text(list.hash, "ffffffffffffffffffffffff");

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // One thread writes everything before it reads anything, so a write that did not fit in the pipe
  // would block forever. A capacity of 1 MiB leaves ample room. On success the call returns the
  // new size, on failure -1.
  ASSERT_EQ(fcntl(fds[1], F_SETPIPE_SZ, 1 << 20) > 0, true);
  EXPECT_EQ(serialize_full_meta_entry(fds[1], &full), 1);
  EXPECT_EQ(serialize_snap_meta_entry(fds[1], &snap), 1);
  EXPECT_EQ(serialize_snap_meta_entry(fds[1], &empty_texts), 1);
  EXPECT_EQ(serialize_snaps_meta_entry(fds[1], &list), 1);
  // A null entry writes the end marker; the last decode below expects it.
  EXPECT_EQ(serialize_snap_meta_entry(fds[1], nullptr), 1);
  // With the write end closed, a decoder that asks for too many bytes gets the end of the stream
  // and fails instead of hanging.
  close(fds[1]);

  std::unique_ptr<FullMetaEntry> f;
  ASSERT_EQ(decode_full_meta_entry(fds[0], &f), Decode::kRecord);
  EXPECT_EQ(f->references, 3);
  EXPECT_EQ(f->state, KI_STATE_STORED);
  EXPECT_EQ(f->size, full.size);
  EXPECT_EQ(f->path, full.path);
  EXPECT_EQ(f->mtime.tv_sec, full.mtime.tv_sec);
  EXPECT_EQ(f->mtime.tv_nsec, full.mtime.tv_nsec);
  EXPECT_STREQ(f->_id, kId);
  EXPECT_STREQ(f->hash, KI_FULL_META_HASH);

  std::unique_ptr<SnapMetaEntry> s;
  ASSERT_EQ(decode_snap_meta_entry(fds[0], &s), Decode::kRecord);
  EXPECT_STREQ(s->full_id, kId);
  EXPECT_EQ(s->path, snap.path);
  EXPECT_EQ(s->link, "../target");
  EXPECT_EQ(s->size, 4096);
  EXPECT_EQ(s->mtime.tv_sec, 1700000000);
  EXPECT_EQ(s->mtime.tv_nsec, 42);
  EXPECT_EQ(s->perms, 0120777u);
  EXPECT_EQ(s->user, "alice");
  EXPECT_EQ(s->uid, 1000u);
  EXPECT_EQ(s->group, "");
  EXPECT_EQ(s->gid, 1001u);

  // Decodes through the pointer that still owns the previous entry; that entry's link, user and
  // paths must not show in the new one.
  ASSERT_EQ(decode_snap_meta_entry(fds[0], &s), Decode::kRecord);
  EXPECT_EQ(s->path, "");
  EXPECT_EQ(s->link, "");
  EXPECT_EQ(s->user, "");
  EXPECT_EQ(s->group, "");

  std::unique_ptr<SnapsMetaEntry> l;
  ASSERT_EQ(decode_snaps_meta_entry(fds[0], &l), Decode::kRecord);
  EXPECT_EQ(l->snap_name, "weekly22");
  EXPECT_STREQ(l->hash, "ffffffffffffffffffffffff");

  EXPECT_EQ(decode_snap_meta_entry(fds[0], &s), Decode::kEnd);
  // The pointer held a record before this call, so the end marker must clear it and not leave the
  // old entry for the caller to use.
  EXPECT_EQ(s, nullptr);
  close(fds[0]);
}

// The limit is inclusive: 1048576 bytes are accepted here, while the broken-stream cases show
// 1048577 being refused.
TEST(RecordDecodingTest, LongestAcceptedStringDecodes) {
  FullMetaEntry me = SampleFull();
  me.path = std::string(KI_STRING_LENGTH_MAX, 'x');
  std::string bytes = Encode(&me);
  zud::MemorySource src(bytes.data(), bytes.size());
  std::unique_ptr<FullMetaEntry> out;
  ASSERT_EQ(decode_full_meta_entry(src, &out), Decode::kRecord);
  EXPECT_EQ(out->path.size(), KI_STRING_LENGTH_MAX);
}

// A record decoded into again (a listing's slots are) holds exactly what
// the stream said, whatever it held before: longer or shorter texts, a link
// target where the new entry has none, an empty group.
TEST(RecordDecodingTest, DecodingIntoAUsedRecordLeavesNothingOfItsPastContents) {
  SnapMetaEntry before = SampleSnap();
  before.path = std::string(300, 'x');
  before.link = "a/long/link/target/that/the/next/entry/does/not/have";
  before.user = "a-user-name-longer-than-the-small-string";
  before.group = "staff";
  SnapMetaEntry shorter = SampleSnap();  // empty link and group
  SnapMetaEntry longer = SampleSnap();
  longer.path = std::string(5000, 'p');
  longer.link = "t";
  // Short, long, short again: the slot's texts have to shrink, grow and shrink, starting from an
  // entry in which all four are filled.
  const SnapMetaEntry* sequence[] = {&shorter, &longer, &shorter};
  SnapMetaEntry slot = before;
  for (const SnapMetaEntry* expected : sequence) {
    const std::string bytes = Encode(expected);
    MemorySource src(bytes.data(), bytes.size());
    ASSERT_EQ(decode_snap_meta_entry_into(src, &slot), Decode::kRecord);
    // Encoding the slot again compares the numbers and the id along with the texts, so anything
    // left from an earlier entry shows as a byte difference.
    EXPECT_EQ(Encode(&slot), bytes);
    EXPECT_EQ(slot.path, expected->path);
    EXPECT_EQ(slot.link, expected->link);
    EXPECT_EQ(slot.user, expected->user);
    EXPECT_EQ(slot.group, expected->group);
    EXPECT_EQ(src.remaining(), 0u);
  }
}

TEST(RecordDecodingTest, UnterminatedIdFromAPeerIsCutToItsArray) {
  const SnapMetaEntry snap = SampleSnap();
  std::string bytes = Encode(&snap);
  // Overwrites all 25 bytes of full_id, terminator included. The decoder must put a terminator in
  // the last byte, which leaves 24 characters; without it, reading the id as a string would run
  // past the array.
  memset(&bytes[0], 'z', 25);
  zud::MemorySource src(bytes.data(), bytes.size());
  std::unique_ptr<SnapMetaEntry> out;
  ASSERT_EQ(decode_snap_meta_entry(src, &out), Decode::kRecord);
  EXPECT_EQ(std::string(out->full_id), std::string(24, 'z'));
}

// Broken streams: each case is a valid prefix followed by the fault.
TEST(RecordDecodingTest, BrokenStreamsFailWithTheExpectedLengthAndCount) {
  const FullMetaEntry full = SampleFull();
  const SnapMetaEntry snap = SampleSnap();
  const std::string full_block = Encode(&full).substr(0, 88);
  const std::string snap_block = Encode(&snap).substr(0, 112);
  SnapsMetaEntry list;
  // Without a hash this block would be all zero and decode as the end, so the zero-length case
  // would never get as far as its text.
  copy_text(list.hash, "abcdefabcdefabcdefabcdef");
  const std::string list_block = Encode(&list).substr(0, 40);
  enum Kind { kFull, kSnap, kSnaps };
  struct Case {
    const char* what;
    Kind kind;
    std::string bytes;
    std::string message;
  };
  // Failure messages carry these names, which differ from the names of the functions called here,
  // so the expected text has to spell them out.
  const std::string F = "ki_full_meta_entry_unserialize";
  const std::string S = "ki_snap_meta_entry_unserialize";
  const std::string L = "ki_snaps_meta_entry_unserialize";
  const std::string P = "Protocol failure - expecting length of ";
  // The first number is the length wanted, the second the count obtained. A text of length 10 with
  // 3 bytes left gives "10 got 3". A length of 0 or above the limit is refused before any text is
  // read, hence "1048577 got 0" although "abc" follows. In the last case path and link are read,
  // and the length of user is what is missing.
  const Case cases[] = {
      {"empty stream", kFull, "", P + "88 got 0 at " + F},
      {"inside the block", kFull, full_block.substr(0, 50), P + "88 got 50 at " + F},
      {"inside a snap block", kSnap, snap_block.substr(0, 111), P + "112 got 111 at " + S},
      {"inside a list block", kSnaps, list_block.substr(0, 1), P + "40 got 1 at " + L},
      {"no string length", kFull, full_block, P + "8 got 0 at " + F},
      {"half a length", kSnap, snap_block + std::string("\x05\x00\x00\x00", 4),
       P + "8 got 4 at " + S},
      {"zero length", kSnaps, list_block + WireBytes().u64(0).bytes(), P + "0 got 0 at " + L},
      {"oversized length", kFull,
       full_block + WireBytes().u64(KI_STRING_LENGTH_MAX + 1).raw("abc").bytes(),
       P + "1048577 got 0 at " + F},
      {"absurd length", kSnap, snap_block + WireBytes().u64(~uint64_t{0}).bytes(),
       P + "18446744073709551615 got 0 at " + S},
      {"short text", kFull, full_block + WireBytes().u64(10).raw("abc").bytes(),
       P + "10 got 3 at " + F},
      {"third text missing", kSnap, snap_block + WireBytes().str("p").str("l").bytes(),
       P + "8 got 0 at " + S},
  };
  for (const Case& c : cases) {
    // A new capture for each case, so the text compared below belongs to this case alone.
    ReportCapture capture;
    zud::MemorySource src(c.bytes.data(), c.bytes.size());
    Decode result;
    bool got_record;
    if (c.kind == kFull) {
      std::unique_ptr<FullMetaEntry> out;
      result = decode_full_meta_entry(src, &out);
      got_record = out != nullptr;
    } else if (c.kind == kSnap) {
      std::unique_ptr<SnapMetaEntry> out;
      result = decode_snap_meta_entry(src, &out);
      got_record = out != nullptr;
    } else {
      std::unique_ptr<SnapsMetaEntry> out;
      result = decode_snaps_meta_entry(src, &out);
      got_record = out != nullptr;
    }
    EXPECT_EQ(result, Decode::kFailed) << c.what;
    // A failed decode hands out no record, even when the block and some of the texts had already
    // been read.
    EXPECT_FALSE(got_record) << c.what;
    EXPECT_EQ(capture.text(), c.message) << c.what;
  }
}

// A failing read shows up as -1, which sets it apart from a stream that has merely ended, where
// the count is 0.
TEST(RecordDecodingTest, ReadErrorIsReportedAsMinusOne) {
  int fd = open("/tmp", O_RDONLY | O_DIRECTORY);  // read() on it fails
  ASSERT_GE(fd, 0);
  ReportCapture capture;
  std::unique_ptr<SnapsMetaEntry> out;
  EXPECT_EQ(decode_snaps_meta_entry(fd, &out), Decode::kFailed);
  EXPECT_EQ(capture.text(),
            "Protocol failure - expecting length of 40 got -1 at ki_snaps_meta_entry_unserialize");
  close(fd);
}

TEST(RecordEncodingTest, WriteErrorIsReportedWithTheEncoderName) {
  // Opening this Linux device works, but writes to it fail with ENOSPC, so the error comes from
  // the write itself.
  int fd = open("/dev/full", O_WRONLY);
  ASSERT_GE(fd, 0);
  ReportCapture capture;
  SnapMetaEntry se = SampleSnap();
  EXPECT_EQ(serialize_snap_meta_entry(fd, &se), -1);
  // A null entry still has a zero block to write, so it can fail like a real one, and the report
  // names the list encoder.
  EXPECT_EQ(serialize_snaps_meta_entry(fd, nullptr), -1);
  ASSERT_EQ(capture.reports().size(), 2u);
  EXPECT_EQ(capture.reports()[0],
            "Protocol failure - unable to write to stream at ki_snap_meta_entry_serialize");
  EXPECT_EQ(capture.reports()[1],
            "Protocol failure - unable to write to stream at ki_snaps_meta_entry_serialize");
  close(fd);
}

// A file-size limit cuts the write short: the count written is reported.  Runs
// in a child so that the limit does not touch the test process.
TEST(RecordEncodingTest, ShortWriteReportsBytesMovedAndExpected) {
  TempRoot root;
  std::string file = root.path() + "/short";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Writing beyond the limit can raise SIGXFSZ, which by default kills the process. When it is
    // ignored, such a write fails with EFBIG and the child lives to check the report.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {100, 100};
    setrlimit(RLIMIT_FSIZE, &limit);
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ReportCapture capture;
    FullMetaEntry me = SampleFull();  // 88 + 8 + 12 bytes
    int rc = serialize_full_meta_entry(fd, &me);
    // The record needs 108 bytes and the file may hold 100, so the write stops 8 bytes short,
    // inside the path.
    bool ok = rc == -1 && capture.text() ==
                              "Protocol failure - written 100 expected 108 at "
                              "ki_full_meta_entry_serialize";
    // Leaves without running destructors or exit handlers, which belong to the parent's copy of
    // the test. The exit code is how the result gets back, since a failed expectation in the child
    // would not be counted in the parent.
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(RecordConstructorTest, FullEntryDefaults) {
  struct stat st = {};
  st.st_size = 77;
  st.st_mtim = {1600000000, 5};
  // The id passed in has 26 characters and the field holds 24 and a terminator, so the last two
  // are dropped.
  auto me = create_full_entry("0123456789abcdef0123456789", "x/y", st);
  EXPECT_EQ(me->references, 0);
  EXPECT_EQ(me->state, KI_STATE_NEW);
  EXPECT_STREQ(me->hash, "0000000000000000HASH");
  EXPECT_STREQ(me->_id, "0123456789abcdef01234567");  // cut to 24 characters
  EXPECT_EQ(me->path, "x/y");
  EXPECT_EQ(me->size, 77);
  EXPECT_EQ(me->mtime.tv_sec, 1600000000);
  EXPECT_EQ(me->mtime.tv_nsec, 5);
}

// An id is three groups of 8 hex digits: seconds, microseconds and a counter. Two ids made within
// the same microsecond still differ by the counter.
TEST(RecordIdTest, IdsAreHexAndCountWithinAProcess) {
  std::string a = new_record_id();
  std::string b = new_record_id();
  std::regex hex("[0-9a-f]{24}");
  EXPECT_TRUE(std::regex_match(a, hex)) << a;
  EXPECT_TRUE(std::regex_match(b, hex)) << b;
  EXPECT_NE(a, b);
  // Characters 16 to 23 are the counter, which goes up by one from one call to the next.
  EXPECT_EQ(std::stoul(b.substr(16), nullptr, 16), std::stoul(a.substr(16), nullptr, 16) + 1);
  unsigned long secs = std::stoul(a.substr(0, 8), nullptr, 16);
  // Eight hex digits hold 32 bits, so the current time is cut to the same width before comparing.
  // The id was made earlier, so its seconds may be equal or smaller.
  EXPECT_LE(secs, static_cast<unsigned long>(time(nullptr)) & 0xffffffffu);
  EXPECT_LT(std::stoul(a.substr(8, 8), nullptr, 16), 1000000u);  // microseconds
}

}  // namespace
