// The server packs and unpacks the rows of raw cursors itself
// (row_packing.h, schema.h's pack_* and unpack_*).  A row it packs must be
// the very bytes the storage engine packs for the same values, or a key
// written one way would not be found the other way and stored files would
// change.  These tests hold both to wiredtiger_struct_pack and
// wiredtiger_struct_unpack: every integer at the edges of the engine's
// length classes and of the 32- and 64-bit ranges, empty and long texts,
// and random rows of each table's formats.
#include "row_packing.h"

#include <gtest/gtest.h>
#include <wiredtiger.h>

#include <climits>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "schema.h"
#include "wire/records.h"

using namespace zud;

namespace {

// The engine's packing of values under format.
template <typename... Args>
std::string engine_pack(const char* format, Args... args) {
  size_t size = 0;
  EXPECT_EQ(wiredtiger_struct_size(nullptr, &size, format, args...), 0) << format;
  std::string out(size, '\0');
  EXPECT_EQ(wiredtiger_struct_pack(nullptr, out.data(), size, format, args...), 0) << format;
  return out;
}

// Every boundary of the engine's integer classes (one byte, two bytes, a
// marker and 1..8 bytes) and its neighbours, both signs, and the ends of the
// ranges.
std::vector<int64_t> signed_edges() {
  std::vector<int64_t> v = {0,
                            1,
                            -1,
                            63,
                            64,
                            -64,
                            -65,
                            8255,
                            8256,
                            8257,
                            -8256,
                            -8257,
                            -8258,
                            INT32_MAX,
                            INT32_MIN,
                            INT64_MAX,
                            INT64_MIN,
                            INT64_MIN + 1,
                            INT64_MAX - 1};
  for (int bits = 1; bits < 63; ++bits) {
    const int64_t p = int64_t{1} << bits;
    for (int64_t d : {-1, 0, 1}) {
      v.push_back(p + d);
      v.push_back(-p + d);
      v.push_back(p + 8256 + d);
      v.push_back(-p - 8256 + d);
    }
  }
  return v;
}

std::vector<uint64_t> unsigned_edges() {
  std::vector<uint64_t> v = {0, 1, 63, 64, 8255, 8256, 8257, UINT32_MAX, UINT32_MAX - 1};
  for (int bits = 1; bits < 32; ++bits) {
    const uint64_t p = uint64_t{1} << bits;
    for (uint64_t x : {p - 1, p, p + 1, p + 8256}) {
      if (x <= UINT32_MAX) v.push_back(x);
    }
  }
  return v;
}

std::string packed_int(int64_t x) {
  std::string out;
  row_packing::put_int(&out, x);
  return out;
}

std::string packed_uint(uint64_t x) {
  std::string out;
  row_packing::put_uint(&out, x);
  return out;
}

TEST(RowPacking, IntegersPackAsTheEngineDoesAndReadBack) {
  for (int64_t x : signed_edges()) {
    const std::string ours = packed_int(x);
    ASSERT_EQ(ours, engine_pack("q", x)) << x;
    int64_t back = 0;
    row_packing::Reader r(ours.data(), ours.size());
    ASSERT_TRUE(r.int64(&back)) << x;
    EXPECT_EQ(back, x);
    EXPECT_EQ(r.position(), reinterpret_cast<const unsigned char*>(ours.data()) + ours.size());
    if (x >= INT32_MIN && x <= INT32_MAX) {
      EXPECT_EQ(ours, engine_pack("i", static_cast<int32_t>(x))) << x;
      int32_t back32 = 0;
      row_packing::Reader r32(ours.data(), ours.size());
      ASSERT_TRUE(r32.int32(&back32)) << x;
      EXPECT_EQ(back32, x);
    } else {
      int32_t ignored = 0;
      row_packing::Reader r32(ours.data(), ours.size());
      EXPECT_FALSE(r32.int32(&ignored)) << "outside 32 bits: " << x;
    }
  }
  for (uint64_t x : unsigned_edges()) {
    const std::string ours = packed_uint(x);
    ASSERT_EQ(ours, engine_pack("I", static_cast<uint32_t>(x))) << x;
    uint32_t back = 0;
    row_packing::Reader r(ours.data(), ours.size());
    ASSERT_TRUE(r.uint32(&back)) << x;
    EXPECT_EQ(back, x);
  }
}

TEST(RowPacking, RandomIntegersOfEveryLengthMatchTheEngine) {
  std::mt19937_64 rng(20261219);
  for (int i = 0; i < 20000; ++i) {
    // A random length first, so that short values come up as often as long.
    const int bits = static_cast<int>(rng() % 64);
    const int64_t x = static_cast<int64_t>(rng() >> bits) * ((rng() & 1) ? 1 : -1);
    ASSERT_EQ(packed_int(x), engine_pack("q", x)) << x;
    const uint32_t u = static_cast<uint32_t>(rng() >> (32 + rng() % 32));
    ASSERT_EQ(packed_uint(u), engine_pack("I", u)) << u;
  }
}

TEST(RowPacking, TextsEndWithOneZeroByteAndStopAtAnEmbeddedOne) {
  struct Case {
    const char* name;
    std::string text;
    std::string engine_sees;  // what a C string of the text is
  };
  const std::string long_text(70000, 'x');
  const Case cases[] = {
      {"empty", "", ""},
      {"plain", "tree/d1/f17", "tree/d1/f17"},
      {"high bytes", "\xc3\xa9\xff\x80", "\xc3\xa9\xff\x80"},
      {"long", long_text, long_text},
      {"embedded zero", std::string("ab\0cd", 5), "ab"},
  };
  for (const Case& c : cases) {
    std::string ours;
    row_packing::put_text(&ours, c.text);
    EXPECT_EQ(ours, engine_pack("S", c.engine_sees.c_str())) << c.name;
    row_packing::Reader r(ours.data(), ours.size());
    const char* back = nullptr;
    ASSERT_TRUE(r.text(&back)) << c.name;
    EXPECT_EQ(std::string(back), c.engine_sees) << c.name;
  }
}

TEST(RowPacking, TruncatedBytesFailTheReader) {
  const std::string wide = packed_int(INT64_MIN);  // marker and 8 bytes
  const std::string two = packed_int(8000);
  const std::string wide_uint = packed_uint(UINT32_MAX);
  struct Case {
    const char* name;
    std::string bytes;
    bool text;  // read as a text, else as an integer
  };
  const Case cases[] = {
      {"no integer", "", false},
      {"wide integer cut", wide.substr(0, 5), false},
      {"two-byte integer cut", two.substr(0, 1), false},
      {"unsigned integer cut", wide_uint.substr(0, 2), false},
      {"no text", "", true},
      {"text without its zero", "abc", true},
  };
  for (const Case& c : cases) {
    row_packing::Reader r(c.bytes.data(), c.bytes.size());
    const char* t = nullptr;
    int64_t x = 0;
    EXPECT_FALSE(c.text ? r.text(&t) : r.int64(&x)) << c.name;
    EXPECT_FALSE(r.ok()) << c.name;
  }
  // A failed read stops every later one, even where bytes would read.
  const std::string five_then_text = packed_int(5) + std::string("ab\0", 3);
  row_packing::Reader r(five_then_text.data(), five_then_text.size());
  uint32_t u = 0;
  EXPECT_FALSE(r.uint32(&u) && r.uint32(&u));  // the text is no integer of ours
  EXPECT_FALSE(r.skip_text());
}

// Random texts: empty often, sometimes long, any byte but zero.
std::string random_text(std::mt19937_64& rng) {
  const size_t lengths[] = {0, 1, 8, 24, 200, 5000};
  std::string t(lengths[rng() % 6], '\0');
  for (char& ch : t) ch = static_cast<char>(1 + rng() % 255);
  return t;
}

int64_t random_int(std::mt19937_64& rng) {
  const std::vector<int64_t> edges = {0, -1, 63, 64, -65, 8256, INT64_MAX, INT64_MIN};
  if (rng() % 4 == 0) return edges[rng() % edges.size()];
  return static_cast<int64_t>(rng() >> (rng() % 64)) * ((rng() & 1) ? 1 : -1);
}

uint32_t random_uint(std::mt19937_64& rng) {
  if (rng() % 4 == 0) return (rng() & 1) ? UINT32_MAX : 0;
  return static_cast<uint32_t>(rng() >> (32 + rng() % 32));
}

TEST(RowPacking, TableRowsPackAsTheEngineDoesForTheirFormats) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 2000; ++i) {
    SnapMetaEntry se;
    copy_text(se.full_id, random_text(rng).substr(0, KI_ID_SIZE - 1).c_str());
    se.path = random_text(rng);
    se.link = random_text(rng);
    se.size = random_int(rng);
    se.mtime = {random_int(rng), random_int(rng)};
    se.perms = random_uint(rng);
    se.user = random_text(rng);
    se.uid = random_uint(rng);
    se.group = random_text(rng);
    se.gid = random_uint(rng);
    const std::string parent = random_text(rng);

    std::string key, value;
    schema::pack_entry_key(&key, parent, se.path);
    ASSERT_EQ(key, engine_pack("SS", parent.c_str(), se.path.c_str()));
    schema::pack_entry_value(&value, se);
    ASSERT_EQ(
        value,
        engine_pack("SSqqqISISI", se.full_id, se.link.c_str(), static_cast<int64_t>(se.size),
                    static_cast<int64_t>(se.mtime.tv_sec), static_cast<int64_t>(se.mtime.tv_nsec),
                    se.perms, se.user.c_str(), se.uid, se.group.c_str(), se.gid));
    WT_ITEM item = {};
    item.data = value.data();
    item.size = value.size();
    const char* full_id = nullptr;
    ASSERT_EQ(schema::unpack_entry_full_id(item, &full_id), 0);
    EXPECT_STREQ(full_id, se.full_id);

    const int64_t size = random_int(rng), sec = random_int(rng), nsec = random_int(rng);
    schema::pack_path_prefix(&key, se.path, size, sec, nsec);
    ASSERT_EQ(key, engine_pack("SqqqS", se.path.c_str(), size, sec, nsec, ""));
  }
}

TEST(RowPacking, RecordsAndPathRowsReadBackAsTheEngineUnpacksThem) {
  std::mt19937_64 rng(11);
  for (int i = 0; i < 2000; ++i) {
    const std::string id = random_text(rng).substr(0, KI_ID_SIZE - 1);
    const std::string path = random_text(rng);
    const std::string hash = random_text(rng).substr(0, KI_FULL_HASH_SIZE - 1);
    const int32_t references = static_cast<int32_t>(random_int(rng));
    const int32_t state = static_cast<int32_t>(random_int(rng));
    const int64_t size = random_int(rng), sec = random_int(rng), nsec = random_int(rng);

    const std::string value = engine_pack("SiiqqqSS", id.c_str(), references, state, size, sec,
                                          nsec, path.c_str(), hash.c_str());
    WT_ITEM item = {};
    item.data = value.data();
    item.size = value.size();
    FullMetaEntry me;
    me.path = "left over from an earlier record";
    ASSERT_EQ(schema::unpack_record(item, &me), 0);
    EXPECT_STREQ(me._id, id.c_str());
    EXPECT_EQ(me.references, references);
    EXPECT_EQ(me.state, state);
    EXPECT_EQ(me.size, size);
    EXPECT_EQ(me.mtime.tv_sec, sec);
    EXPECT_EQ(me.mtime.tv_nsec, nsec);
    EXPECT_EQ(me.path, path);
    EXPECT_STREQ(me.hash, hash.c_str());
    // A value cut anywhere is refused rather than read short.
    item.size = rng() % value.size();
    EXPECT_NE(schema::unpack_record(item, &me), 0) << "cut at " << item.size;

    const std::string row = engine_pack("SqqqS", path.c_str(), size, sec, nsec, id.c_str());
    item.data = row.data();
    item.size = row.size();
    schema::PathRow pr;
    ASSERT_EQ(schema::unpack_path_row(item, &pr), 0);
    EXPECT_EQ(std::string(pr.path), path);
    EXPECT_EQ(pr.size, size);
    EXPECT_EQ(pr.sec, sec);
    EXPECT_EQ(pr.nsec, nsec);
    EXPECT_EQ(std::string(pr.id), id);
  }
}

}  // namespace
