// The account lock: a name planted in the group-writable lock directory is
// refused instead of followed or waited on, a re-entry from the same process
// is refused at once, and another process's lock is still waited for.
#include "fs/account_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "support/temp_root.h"
#include "support/transfer_helpers.h"

using namespace zud;

namespace {

using transfer_test::Exists;
using transfer_test::ReadFile;
using transfer_test::WriteFile;

const std::string kAccount = "acct-lock-test";

class AccountLockTest : public ::testing::Test {
 protected:
  std::string LockPath(const std::string& account = kAccount) {
    return root.path() + "/var/run/dozorurur/" + account + ".lock";
  }
  TempRoot root;
};

TEST_F(AccountLockTest, CreatesAPrivateLockFileAndTakesIt) {
  {
    AccountLock lock(kAccount);
    ASSERT_TRUE(lock.held());
    struct stat st;
    ASSERT_EQ(lstat(LockPath().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // Released: the next holder gets it at once.
  AccountLock again(kAccount);
  EXPECT_TRUE(again.held());
}

// Each planted name: what it points at is neither created nor changed, and
// the lock is refused with the reason.
TEST_F(AccountLockTest, RefusesWhatAnotherUserPlantedUnderTheLockName) {
  const std::string victim_dir = root.path() + "/victim";
  ASSERT_EQ(mkdir(victim_dir.c_str(), 0700), 0);
  const std::string missing = victim_dir + "/nologin";
  const std::string existing = victim_dir + "/passwd";
  WriteFile(existing, "keep me");
  struct Case {
    const char* what;
    std::function<void(const std::string&)> plant;
    const char* why;
  };
  const Case cases[] = {
      {"link to a missing file",
       [&](const std::string& at) { ASSERT_EQ(symlink(missing.c_str(), at.c_str()), 0); },
       "it is a symbolic link"},
      {"link to an existing file",
       [&](const std::string& at) { ASSERT_EQ(symlink(existing.c_str(), at.c_str()), 0); },
       "it is a symbolic link"},
      {"FIFO (an open would block)",
       [](const std::string& at) { ASSERT_EQ(mkfifo(at.c_str(), 0666), 0); },
       "it is not a regular file"},
      {"directory", [](const std::string& at) { ASSERT_EQ(mkdir(at.c_str(), 0755), 0); },
       "it is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string at = LockPath();
    c.plant(at);
    AccountLock lock(kAccount);
    EXPECT_FALSE(lock.held());
    EXPECT_EQ(lock.failure(Status::Error("fallback")).message(),
              "Unable to open lock file " + at + ": " + c.why);
    EXPECT_FALSE(Exists(missing));
    EXPECT_EQ(ReadFile(existing), "keep me");
    ASSERT_EQ(remove(at.c_str()), 0);
  }
}

TEST_F(AccountLockTest, RefusesALockFileOfAnotherOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file another owner";
  WriteFile(LockPath(), "");
  ASSERT_EQ(chown(LockPath().c_str(), 65534, 65534), 0);
  AccountLock lock(kAccount);
  EXPECT_FALSE(lock.held());
  EXPECT_EQ(lock.failure(Status::Error("fallback")).message(),
            "Unable to open lock file " + LockPath() +
                ": it is owned by uid 65534, not by this process's user (uid 0)");
}

TEST_F(AccountLockTest, AMissingDirectoryGivesTheCallersOwnMessage) {
  ASSERT_EQ(rmdir((root.path() + "/var/run/dozorurur").c_str()), 0);
  AccountLock lock(kAccount);
  EXPECT_FALSE(lock.held());
  EXPECT_EQ(lock.failure(Status::Error("Unable to open lock file")).message(),
            "Unable to open lock file");
}

TEST_F(AccountLockTest, ReentryFromTheSameProcessIsRefusedAtOnce) {
  AccountLock outer(kAccount);
  ASSERT_TRUE(outer.held());
  {
    AccountLock inner(kAccount);
    EXPECT_FALSE(inner.held());
    EXPECT_EQ(inner.failure(Status::Error("fallback")).message(),
              "Unable to lock account " + kAccount +
                  ": an operation of this account is already running in this process");
    // Another account is not affected.
    AccountLock other("another-account");
    EXPECT_TRUE(other.held());
  }
  // The refused inner lock did not release the outer claim.
  AccountLock still_refused(kAccount);
  EXPECT_FALSE(still_refused.held());
}

// The child holds the lock, says so, and writes a marker just before it lets
// go: the parent can only get the lock after the marker exists.
TEST_F(AccountLockTest, AnotherProcessesLockIsWaitedFor) {
  const std::string marker = root.path() + "/released";
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    AccountLock lock(kAccount);
    char c = lock.held() ? 'y' : 'n';
    if (write(ready[1], &c, 1) != 1) _exit(2);
    usleep(200 * 1000);
    int fd = open(marker.c_str(), O_WRONLY | O_CREAT, 0600);
    close(fd);
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  {
    AccountLock lock(kAccount);
    EXPECT_TRUE(lock.held());
    EXPECT_TRUE(Exists(marker));
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(ready[0]);
  close(ready[1]);
}

}  // namespace
