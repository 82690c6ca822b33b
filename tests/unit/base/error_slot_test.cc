/*
 * Checks a shared slot that keeps the first error reported and ignores later ones until it is
 * reset. Errors go in through set_error and come back through error_slot_code and error_slot_text.
 * The slot outlives a single test, so the fixture resets it on both sides of each one.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "base/error_slot.h"

using namespace zud;

namespace {

class ErrorSlotTest : public ::testing::Test {
 protected:
  void SetUp() override { error_slot_reset(); }
  void TearDown() override { error_slot_reset(); }
};

TEST_F(ErrorSlotTest, FirstMessageWins) {
  set_error(-1, "Unable to open lock file %s", "/x/y.lock");
  set_error(-1, "second %d", 2);
  set_error(13, "ignored");
  // A kept message is reported under code 500, not under the -1 that was passed in.
  EXPECT_EQ(error_slot_code(), 500);
  EXPECT_EQ(error_slot_text(error_slot_code()), "Unable to open lock file /x/y.lock");
}

TEST_F(ErrorSlotTest, ErrorNumberWithoutMessageGivesSystemText) {
  // A positive error number is stored without its format text, so the text comes from strerror.
  set_error(ENOENT, "not kept");
  EXPECT_EQ(error_slot_code(), ENOENT);
  EXPECT_EQ(error_slot_text(error_slot_code()), strerror(ENOENT));
  set_error(-1, "too late");
  EXPECT_EQ(error_slot_code(), ENOENT);
}

TEST_F(ErrorSlotTest, InitResetsSlotAndErrno) {
  set_error(-1, "old");
  errno = EINVAL;
  error_slot_reset();
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(error_slot_code(), 0);
  EXPECT_EQ(error_slot_text(0), strerror(0));
  set_error(-1, "new");
  EXPECT_EQ(error_slot_text(error_slot_code()), "new");
}

TEST_F(ErrorSlotTest, LongMessagesAreCutTo1998Characters) {
  std::string long_text(5000, 'm');
  set_error(-1, "%s", long_text.c_str());
  EXPECT_EQ(error_slot_text(error_slot_code()), std::string(1998, 'm'));
}

TEST_F(ErrorSlotTest, ConcurrentReportersLeaveExactlyOneWholeMessage) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) set_error(-1, "thread %d message %d", t, i);
    });
  }
  for (auto& th : threads) th.join();
  std::string msg = error_slot_text(error_slot_code());
  int t = -1, i = -1;
  ASSERT_EQ(sscanf(msg.c_str(), "thread %d message %d", &t, &i), 2) << msg;
  // Whichever thread fills the slot does so with its own first call, so i must be 0 while t may be
  // 0 to 7.
  EXPECT_EQ(i, 0);
  EXPECT_EQ(msg, "thread " + std::to_string(t) + " message 0");
}

}  // namespace
