// Replies of a broken or hostile index server that once crashed the client or
// made it misbehave (found by fuzz/client_reply_fuzzer).  Each test replays
// the reply bytes through a ScriptedPeer.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "browse/diagnostics.h"
#include "client/index_client.h"
#include "support/report_capture.h"
#include "support/scripted_peer.h"
#include "wire/records.h"

using namespace zud;

namespace {

std::string full_record(int64_t size) {
  FullMetaEntry me;
  me.references = 1;
  me.state = KI_STATE_STORED;
  me.size = size;
  me.path = "f";
  copy_text(me._id, "000000000000000000000001");
  copy_text(me.hash, KI_FULL_META_HASH);
  std::string out;
  encode_full_meta_entry(&out, &me);
  return out;
}

std::string cursor(uint64_t c) { return std::string(reinterpret_cast<const char*>(&c), 8); }

class HostileRepliesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    peer.Reply("\x01");
    client = index_client_init(peer.release_client_fd(), "acct");
    ASSERT_NE(client, nullptr);
  }
  ScriptedPeer peer;
  ReportCapture reports;
  std::unique_ptr<IndexClient> client;
};

// Sizes whose sum does not fit 64 bits used to overflow a signed sum
// (undefined behaviour, fatal under the sanitizers); it now wraps.
TEST_F(HostileRepliesTest, UsageOfSizesOverflowingTheSumWraps) {
  const int64_t big = std::numeric_limits<int64_t>::max();
  std::string end;
  encode_full_meta_entry(&end, nullptr);
  peer.Reply(cursor(1) + full_record(big) + full_record(big) + full_record(3) + end + "\x01");
  peer.EndReplies();
  EXPECT_EQ(get_usage(client.get()), 1);  // 2 * (2^63 - 1) + 3 wraps to 1
}

}  // namespace
