// Malformed requests close the connection that sent them, change nothing, and
// leave the server serving everyone else.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "client/protocol.h"
#include "support/index_helpers.h"
#include "support/server_fixture.h"
#include "wire/byte_io.h"

using namespace zud;

using namespace index_helpers;

namespace {

const std::string kAccount = "acct-bad-input-0000000000000000000000000000001";

// Request bytes.
struct Bytes {
  std::string b;
  // Integers are appended in the host's own byte order, so the requests match the wire only where
  // the two orders agree.
  Bytes& i32(int32_t v) {
    b.append(reinterpret_cast<const char*>(&v), 4);
    return *this;
  }
  Bytes& u64(uint64_t v) {
    b.append(reinterpret_cast<const char*>(&v), 8);
    return *this;
  }
  // A string is its 64-bit length and then its bytes, with no terminator: "snap.0001" is 9
  // followed by nine characters. A test that wants a length without matching bytes calls u64
  // itself.
  Bytes& str(const std::string& s) {
    u64(s.size());
    b += s;
    return *this;
  }
  Bytes& raw(const std::string& s) {
    b += s;
    return *this;
  }
};

// Each test gets its own server and one well-behaved connection, holding a record, three entries
// and an open listing, against which the damage of bad input is measured.
class ServerBadInput : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.running()) << server_.log_text();
    healthy_ = server_.connect(kAccount);
    ASSERT_NE(healthy_, nullptr);
    ASSERT_TRUE(healthy_->full_meta_insert(full_record(id24("r"), "f")));
    for (const char* p : {"a", "b", "c"}) {
      ASSERT_TRUE(healthy_->snap_meta_insert("snap.0001", entry(p, id24("e"))));
    }
    listing_ = healthy_->list_snap_meta("snap.0001");
    ASSERT_NE(listing_, nullptr);
  }

  // Sends bytes on a new connection bound to the account; true when the
  // server then closed it (end of stream before any reply byte).
  bool closed_after(const std::string& bytes, bool close_our_side = false) {
    int fd = server_.connect_raw();
    // The reply to the account binding is consumed here, so a byte read later can only answer the
    // bytes under test.
    EXPECT_EQ(process_protocol->set_id(fd, kAccount), 1);
    zud::write_full(fd, bytes.data(), bytes.size());
    // Nothing is observed in this case, so the true returned proves nothing; the caller has to
    // check the stored state.
    if (close_our_side) {
      close(fd);
      return true;
    }
    // Closing with our bytes still unread makes the end a reset.
    char c;
    ssize_t n = read(fd, &c, 1);
    // errno is looked at before close(), which may overwrite it.
    bool reset = n < 0 && errno == ECONNRESET;
    close(fd);
    return n == 0 || reset;
  }

  // Everything the healthy connection had still works, and so do new ones.
  void expect_still_serving() {
    // The listing was opened before the bad input and is advanced here past "a" and "b", so a test
    // can call this only once.
    ASSERT_TRUE(listing_->has_next());
    EXPECT_EQ(listing_->get_next()->path, "a");
    EXPECT_EQ(listing_->get_next()->path, "b");
    EXPECT_TRUE(healthy_->full_meta_inc(id24("r"), 0));
    auto fresh = server_.connect(kAccount);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(children(*fresh, "snap.0001", "").size(), 3u);
  }

  // Members are destroyed in reverse order: the listing, then its client, then the server.
  TestServer server_;
  std::unique_ptr<IndexClient> healthy_;
  std::unique_ptr<SnapMetaIterator> listing_;
};

TEST_F(ServerBadInput, UnknownFunctionIdsCloseTheirConnection) {
  for (int32_t fn : {0, 20, 22, 42, 47, 50, -1, 0x7fffffff}) {
    EXPECT_TRUE(closed_after(Bytes().i32(fn).b)) << fn;
  }
  // The log line shows that the id itself was refused, not that the connection ended for another
  // reason.
  EXPECT_NE(server_.log_text().find("unknown function id 20"), std::string::npos);
  expect_still_serving();
}

TEST_F(ServerBadInput, RefusedStringLengthsCloseTheirConnection) {
  // No string bytes follow these lengths and our side stays open, so the server must refuse on the
  // length alone; if it waited for data, the read in closed_after would block.
  EXPECT_TRUE(closed_after(Bytes().i32(KI_FN_SET_ID).u64(0).b));
  EXPECT_TRUE(closed_after(Bytes().i32(KI_FN_SNAP_DROP).u64(KI_STRING_LENGTH_MAX + 1).b));
  EXPECT_TRUE(closed_after(Bytes().i32(KI_FN_FULL_META_REMOVE).u64(~uint64_t{0}).b));
  // Inside a record: the entry's path with length 0.
  std::string block(KI_SNAP_META_BLOCK_SIZE, '\0');
  block[0] = 'x';
  EXPECT_TRUE(closed_after(Bytes().i32(KI_FN_UPDATE_FILE).str("snap.0001").raw(block).u64(0).b));
  expect_still_serving();
}

TEST_F(ServerBadInput, RequestsCutShortChangeNothing) {
  FullMetaEntry me = full_record(id24("cut"), "cut");
  std::string record;
  encode_full_meta_entry(&record, &me);
  SnapMetaEntry se = entry("new", id24("r"));
  std::string entry_bytes;
  encode_snap_meta_entry(&entry_bytes, &se);
  const std::string requests[] = {
      Bytes().i32(KI_FN_FULL_META_INSERT).raw(record.substr(0, record.size() - 1)).b,
      Bytes().i32(KI_FN_UPDATE_FILE).str("snap.0001").raw(entry_bytes.substr(0, 50)).b,
      Bytes()
          .i32(KI_FN_UPDATE_FILE)
          .str("snap.0001")
          .raw(entry_bytes.substr(0, entry_bytes.size() - 1))
          .b,
      Bytes().i32(KI_FN_SNAP_DROP).u64(9).raw("snap.").b,
      Bytes().i32(KI_FN_FULL_META_INC).str(id24("r")).raw("\x01\x00").b,
      std::string("\x1d\x00", 2),
  };
  for (const std::string& request : requests) {
    // Our side has to close: a server still waiting for the rest would neither reply nor hang up.
    EXPECT_TRUE(closed_after(request, /*close_our_side=*/true));
  }
  // A request sent whole afterwards is served: proof the cut ones were seen.
  EXPECT_TRUE(healthy_->full_meta_inc(id24("r"), 0));
  EXPECT_EQ(all_records(*healthy_).count(id24("cut")), 0u);
  // The cut entry names this record, so applying it would have raised the count to 1.
  EXPECT_EQ(references_of(*healthy_, id24("r")), 0);
  EXPECT_EQ(children(*healthy_, "snap.0001", "").size(), 3u);
  expect_still_serving();
}

TEST_F(ServerBadInput, GarbageNeitherCrashesNorCorrupts) {
  std::string garbage;
  uint32_t x = 12345;
  for (int i = 0; i < 64 * 1024; ++i) {
    // A fixed seed and wrapping unsigned arithmetic give the same bytes on every run.
    x = x * 1103515245u + 12345u;
    garbage.push_back(static_cast<char>(x >> 16));
  }
  // Each offset makes different bytes land where the function id is read.
  for (size_t start : {size_t{0}, size_t{1}, size_t{7}, size_t{1000}}) {
    EXPECT_TRUE(closed_after(garbage.substr(start)));
  }
  expect_still_serving();
  EXPECT_EQ(all_records(*healthy_).size(), 1u);
}

}  // namespace
