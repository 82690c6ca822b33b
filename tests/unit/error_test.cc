/*
 * Checks the process-wide error slot, which keeps the first error given to ki_set_error and
 * ignores later ones until ki_error_init clears it. A report of -1 stores its formatted message
 * and reads back as number 500, while an errno value is kept as the number and gets the system's
 * text.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "base/error_slot.h"

namespace {

class ErrorSlotTest : public ::testing::Test {
 protected:
  // Cleared before and after, since the slot outlives each test.
  void SetUp() override { ki_error_init(); }
  void TearDown() override { ki_error_init(); }
};

TEST_F(ErrorSlotTest, FirstMessageWins) {
  ki_set_error(-1, "Unable to open lock file %s", "/x/y.lock");
  ki_set_error(-1, "second %d", 2);
  ki_set_error(13, "ignored");
  EXPECT_EQ(ki_get_errno(), 500);
  EXPECT_EQ(ki_strerror(ki_get_errno()), "Unable to open lock file /x/y.lock");
}

TEST_F(ErrorSlotTest, ErrorNumberWithoutMessageGivesSystemText) {
  ki_set_error(ENOENT, "not kept");
  EXPECT_EQ(ki_get_errno(), ENOENT);
  EXPECT_EQ(ki_strerror(ki_get_errno()), strerror(ENOENT));
  ki_set_error(-1, "too late");
  EXPECT_EQ(ki_get_errno(), ENOENT);
}

TEST_F(ErrorSlotTest, InitResetsSlotAndErrno) {
  ki_set_error(-1, "old");
  errno = EINVAL;
  ki_error_init();
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(ki_get_errno(), 0);
  EXPECT_EQ(ki_strerror(0), strerror(0));
  ki_set_error(-1, "new");
  EXPECT_EQ(ki_strerror(ki_get_errno()), "new");
}

TEST_F(ErrorSlotTest, LongMessagesAreCutTo1998Characters) {
  std::string long_text(5000, 'm');
  ki_set_error(-1, "%s", long_text.c_str());
  EXPECT_EQ(ki_strerror(ki_get_errno()), std::string(1998, 'm'));
}

TEST_F(ErrorSlotTest, ConcurrentReportersLeaveExactlyOneWholeMessage) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) ki_set_error(-1, "thread %d message %d", t, i);
    });
  }
  for (auto& th : threads) th.join();
  std::string msg = ki_strerror(ki_get_errno());
  int t = -1, i = -1;
  ASSERT_EQ(sscanf(msg.c_str(), "thread %d message %d", &t, &i), 2) << msg;
  // Each thread reports its message 0 first, so whichever thread wins, number 0 is kept. Comparing
  // the whole text then shows that no two messages were mixed.
  EXPECT_EQ(i, 0);
  EXPECT_EQ(msg, "thread " + std::to_string(t) + " message 0");
}

}  // namespace
