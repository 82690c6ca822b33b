/*
 * Compares the exact text of two record printers, one for full file records and one for snapshot
 * entries. Each printer writes to a memory stream through capture, so field order, spacing and
 * number formats are all checked.
 */
#include "browse/diagnostics.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace zud;

namespace {

// Captures what a printer writes to a FILE*.
template <typename Fn>
std::string capture(Fn fn) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* out = open_memstream(&buf, &len);
  fn(out);
  // The stream must be closed before buf and len are read, because closing brings them up to date.
  // The buffer then belongs to the caller, hence the free.
  std::fclose(out);
  std::string text(buf, len);
  std::free(buf);
  return text;
}

TEST(DiagnosticsTest, FullRecordLine) {
  FullMetaEntry me;
  copy_text(me._id, "0123456789abcdef01234567");
  copy_text(me.hash, KI_FULL_META_HASH);
  // Too large for 32 bits, so a narrowed format would show.
  me.size = 5000000000;
  me.mtime = {1700000001, 999999999};
  me.references = 3;
  me.state = KI_STATE_DELETED;
  me.path = "docs/a b.txt";
  EXPECT_EQ(
      capture([&](FILE* f) { print_full_meta_line(f, me); }),
      "0123456789abcdef01234567 5000000000 1700000001 0000000000000000HASH 3 4 docs/a b.txt\n");
}

TEST(DiagnosticsTest, SnapEntryLineHasAnEmptyThirdField) {
  // The empty third field stands between path and link target, so a regular file prints three
  // spaces before its size.
  SnapMetaEntry file;
  copy_text(file.full_id, "0123456789abcdef01234567");
  file.path = "docs/a.txt";
  file.size = 5;
  file.mtime = {1700000001, 5};
  // Modes print in decimal: octal 0100644 is 33188.
  file.perms = 0100644;
  file.user = "alice";
  file.uid = 1000;
  file.group = "staff";
  file.gid = 50;
  EXPECT_EQ(capture([&](FILE* f) { print_snap_meta_line(f, file); }),
            "0123456789abcdef01234567 docs/a.txt   5 1700000001 33188 alice 1000 staff 50\n");

  SnapMetaEntry link;
  link.path = "l";
  link.link = "docs/a.txt";
  link.perms = 0120777;
  // The largest 32-bit value must print unsigned, not as -1.
  link.uid = 4294967295u;
  EXPECT_EQ(capture([&](FILE* f) { print_snap_meta_line(f, link); }),
            " l  docs/a.txt 0 0 41471  4294967295  0\n");
}

TEST(DiagnosticsTest, FixedTextFieldsAreBoundedByTheirSize) {
  // A record whose id and hash fill their arrays with no terminator.
  FullMetaEntry me;
  // Fills every byte, so the printer has to stop at the array size instead of looking for a
  // terminator.
  std::memset(me._id, 'i', sizeof(me._id));
  std::memset(me.hash, 'h', sizeof(me.hash));
  me.path = "p";
  EXPECT_EQ(
      capture([&](FILE* f) { print_full_meta_line(f, me); }),
      std::string(sizeof(me._id), 'i') + " 0 0 " + std::string(sizeof(me.hash), 'h') + " 0 0 p\n");
}

}  // namespace
