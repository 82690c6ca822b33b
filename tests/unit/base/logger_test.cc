/*
 * Runs a file logger against real files in a temporary directory, covering line format, level
 * filtering, lock files, failed opens and concurrent appends. A typical test attaches a logger to
 * a path with logger_set_file, logs through the level methods, then reads the file back with
 * ReadLines. The kLevels table ties each level method to its verbosity bit and line tag, and
 * several tests loop over it.
 */
#include "base/logger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "support/temp_root.h"

using namespace zud;

namespace {

// A file that cannot be opened gives an empty list, just like an empty file. getline drops the
// newline, so a blank line comes back as an empty string.
std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

using Level = void (Logger::*)(const char*, ...);
// fn is a pointer to member, so a loop can call each level in turn. Callers go through
// logger.get() because unique_ptr has no ->* operator.
struct LevelCase {
  const char* name;
  Level fn;
  int bit;
  std::string tag;  // what follows "[PID n] "
};
const LevelCase kLevels[] = {
    {"notice", &Logger::log_notice, 1, "[NOTICE] "},
    {"error", &Logger::log_error, 2, "[ERROR] "},
    {"debug", &Logger::log_debug, 4, "[DEBUG L1] "},
    {"message", &Logger::log_message, 8, ""},
    {"verbose", &Logger::log_verbose, 16, "[DEBUG L2] "},
};

class LoggerTest : public ::testing::Test {
 protected:
  std::string LogPath(const std::string& name = "app.log") { return root.path() + "/" + name; }
  // Declared before logger, so the logger is destroyed first, while root still exists.
  TempRoot root;
  std::unique_ptr<Logger> logger = logger_init();
};

TEST_F(LoggerTest, EachLevelWritesOneLineOfTheExactShape) {
  // 31 is 1+2+4+8+16, which turns on all five levels of kLevels.
  ASSERT_TRUE(logger_set_file(logger.get(), LogPath(), 31));
  // These times bracket the calls in whole seconds, so the comparisons below have to accept
  // equality.
  time_t before = time(nullptr);
  for (const LevelCase& c : kLevels) (logger.get()->*c.fn)("%s %d", c.name, 7);
  time_t after = time(nullptr);

  std::vector<std::string> lines = ReadLines(LogPath());
  ASSERT_EQ(lines.size(), 5u);
  const std::string pid = std::to_string(getpid());
  for (size_t i = 0; i < 5; ++i) {
    const LevelCase& c = kLevels[i];
    // The tag holds literal brackets, so each one is escaped before it joins the pattern: "[ERROR]
    // " becomes "\[ERROR\] ".
    std::regex shape(R"(\[(\d\d/[A-Z][a-z][a-z]/\d{4} \d\d:\d\d:\d\d) \+0000\] \[PID )" + pid +
                     R"(\] )" + std::regex_replace(c.tag, std::regex(R"([\[\]])"), R"(\$&)") +
                     c.name + " 7");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, shape)) << lines[i];
    struct tm tm = {};
    ASSERT_NE(strptime(m[1].str().c_str(), "%d/%b/%Y %H:%M:%S", &tm), nullptr);
    time_t stamp = timegm(&tm);  // the stamp is UTC
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
  }
}

TEST_F(LoggerTest, OnlyLevelsInTheVerbosityAreWritten) {
  // int{} gives the braced list a single element type. As an example, 21 is 16+4+1, so notice,
  // debug and verbose should appear, in table order.
  for (int verbose : {0, 1, 2, 4, 8, 16, int{KI_LOG_DEFAULT}, 21, 31}) {
    std::string path = LogPath("v" + std::to_string(verbose) + ".log");
    ASSERT_TRUE(logger_set_file(logger.get(), path, verbose));
    for (const LevelCase& c : kLevels) (logger.get()->*c.fn)("%s", c.name);
    std::vector<std::string> lines = ReadLines(path);
    std::vector<std::string> expected;
    for (const LevelCase& c : kLevels) {
      if (verbose & c.bit) expected.push_back(c.name);
    }
    ASSERT_EQ(lines.size(), expected.size()) << "verbosity " << verbose;
    for (size_t i = 0; i < lines.size(); ++i) {
      // The size test comes first because subtracting a longer expected text would wrap around in
      // size_t.
      EXPECT_TRUE(lines[i].size() >= expected[i].size() &&
                  lines[i].compare(lines[i].size() - expected[i].size(), std::string::npos,
                                   expected[i]) == 0)
          << lines[i];
    }
  }
}

TEST_F(LoggerTest, LoggerWithoutFileWritesNothing) {
  for (const LevelCase& c : kLevels) (logger.get()->*c.fn)("%s", c.name);
  EXPECT_EQ(logger->log, nullptr);
  EXPECT_EQ(logger->verbose, 0);
}

TEST_F(LoggerTest, LockFileIsNamedAfterTheFinalComponent) {
  std::string lock = root.path() + "/var/run/duduririz5/logs/app.log.lock";
  ASSERT_EQ(mkdir((root.path() + "/sub").c_str(), 0755), 0);
  char* saved_cwd = getcwd(nullptr, 0);
  // Makes the bare name "app.log" resolve inside the temporary directory.
  ASSERT_EQ(chdir(root.path().c_str()), 0);
  for (const std::string& name : {std::string("app.log"), root.path() + "/sub/app.log"}) {
    // Both names end in app.log and share this lock name, so the old lock is removed to show that
    // the next call creates it.
    unlink(lock.c_str());
    ASSERT_TRUE(logger_set_file(logger.get(), name, KI_LOG_DEFAULT)) << name;
    struct stat st;
    ASSERT_EQ(stat(lock.c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_EQ(chdir(saved_cwd), 0);
  free(saved_cwd);
}

TEST_F(LoggerTest, MissingLockDirectoryOrLogDirectoryFails) {
  ASSERT_TRUE(logger_set_file(logger.get(), LogPath(), 31));
  EXPECT_FALSE(logger_set_file(logger.get(), root.path() + "/missing/app.log", 31));
  EXPECT_EQ(logger->log, nullptr);  // unset after a failed call
  logger->log_error("dropped");

  std::string dir = root.path() + "/var/run/duduririz5/logs";
  std::string lock = dir + "/app.log.lock";
  // rmdir needs an empty directory, so the lock left by the first call has to go first.
  unlink(lock.c_str());
  ASSERT_EQ(rmdir(dir.c_str()), 0);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(logger_set_file(logger.get(), LogPath(), 31));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Unable to open lock file " + lock + " error No such file or directory");
  // Neither the dropped message nor the failed calls may leave a line in the log.
  EXPECT_EQ(ReadLines(LogPath()).size(), 0u);
}

// A name planted under the log's lock name is refused, never followed: the
// file it points at is not created.
TEST_F(LoggerTest, PlantedLockNameIsRefusedNotFollowed) {
  const std::string lock = root.path() + "/var/run/duduririz5/logs/app.log.lock";
  const std::string target = root.path() + "/nologin";
  // The link's target does not exist, so an open that followed the link and created files would
  // make it appear.
  ASSERT_EQ(symlink(target.c_str(), lock.c_str()), 0);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(logger_set_file(logger.get(), LogPath(), 31));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Unable to open lock file " + lock + ": it is a symbolic link");
  struct stat st;
  EXPECT_NE(lstat(target.c_str(), &st), 0);
  EXPECT_NE(lstat(LogPath().c_str(), &st), 0);  // nor the log itself
}

TEST_F(LoggerTest, QuietLoggerDropsEverything) {
  Logger* quiet = quiet_logger();
  // Repeated calls return the same object, so the test holds a plain pointer and does not delete
  // it.
  EXPECT_EQ(quiet, quiet_logger());
  EXPECT_FALSE(quiet->enabled(31));
  quiet->log_error("dropped %d", 1);
}

TEST_F(LoggerTest, SecondFileTakesOverAndNewlineInFormatGivesEmptyLine) {
  ASSERT_TRUE(logger_set_file(logger.get(), LogPath("one.log"), 31));
  logger->log_message("first");
  ASSERT_TRUE(logger_set_file(logger.get(), LogPath("two.log"), 31));
  // The logger ends the line itself, so this newline adds a second, empty line without a prefix.
  logger->log_message("second\n");
  EXPECT_EQ(ReadLines(LogPath("one.log")).size(), 1u);
  std::vector<std::string> two = ReadLines(LogPath("two.log"));
  ASSERT_EQ(two.size(), 2u);
  EXPECT_NE(two[0].find("] second"), std::string::npos);
  EXPECT_EQ(two[1], "");
}

// Two processes, each with two threads, append to one log: every line stays whole.
TEST_F(LoggerTest, ConcurrentWritersProduceWholeLines) {
  const std::string path = LogPath("shared.log");
  const int kLines = 300;
  const std::string payload(3000, 'x');  // lines longer than a stdio buffer
  // Runs in both parent and child. Each process attaches its own logger after the fork, and its
  // two threads share that logger.
  auto write_lines = [&] {
    auto own = logger_init();
    if (!logger_set_file(own.get(), path, KI_LOG_DEFAULT)) return false;
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) own->log_error("t%d-%d %s end", t, i, payload.c_str());
      });
    }
    for (auto& th : threads) th.join();
    return true;
  };
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // _exit skips exit handlers and stdio flushing, so the child does not repeat work that belongs
  // to the parent's test run.
  if (child == 0) _exit(write_lines() ? 0 : 1);
  ASSERT_TRUE(write_lines());
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  std::vector<std::string> lines = ReadLines(path);
  // 2 processes x 2 threads x 300 lines gives 1200.
  EXPECT_EQ(lines.size(), 4u * kLines);
  // A torn or interleaved line breaks the run of 3000 x or loses the end marker.
  std::regex whole(R"(\[[^\]]+\] \[PID \d+\] \[ERROR\] t[01]-\d+ x{3000} end)");
  for (const std::string& line : lines) {
    ASSERT_TRUE(std::regex_match(line, whole)) << line.substr(0, 120);
  }
}

}  // namespace
