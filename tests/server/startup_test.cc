// The server process: its command line, its socket, one server per socket.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "support/index_helpers.h"
#include "support/server_fixture.h"

using namespace zud;

using namespace index_helpers;

namespace {

const std::string kAccount = "acct-startup-00000000000000000000000000000001";

struct ServerRun {
  int status = -1;
  std::string out;  // standard output and error together
};

// Runs dozorurur with args to its end, collecting what it prints, or sending
// it to log_file when one is given (a detached server keeps it open).
ServerRun run_server(const std::vector<std::string>& args, const std::string& log_file = "") {
  std::vector<std::string> full = {ZUD_BUILD_DIR "/server/dozorurur"};
  full.insert(full.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : full) argv.push_back(a.data());
  argv.push_back(nullptr);
  int pipefd[2];
  EXPECT_EQ(pipe(pipefd), 0);
  pid_t pid = fork();
  if (pid == 0) {
    int out = log_file.empty() ? pipefd[1] : open(log_file.c_str(), O_WRONLY | O_CREAT, 0644);
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
    close(pipefd[0]);
    close(pipefd[1]);
    if (out != pipefd[1]) close(out);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(pipefd[1]);
  ServerRun run;
  char buf[4096];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof(buf))) > 0) run.out.append(buf, n);
  close(pipefd[0]);
  waitpid(pid, &run.status, 0);
  return run;
}

int connect_to(const std::string& path) {
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  strcpy(addr.sun_path, path.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool exited_with(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

TEST(ServerStartup, HelpDescribesTheOptions) {
  ServerRun run = run_server({"--help"});
  EXPECT_TRUE(exited_with(run.status, 0));
  for (const char* word : {"Usage: dozorurur", "--socket", "--data-dir", "--group", "--foreground",
                           "--max-connections", "--min-free-space", "--max-tables"}) {
    EXPECT_NE(run.out.find(word), std::string::npos) << word;
  }
  ServerRun bad = run_server({"--no-such-option"});
  EXPECT_TRUE(exited_with(bad.status, 2));
  EXPECT_NE(bad.out.find("Usage: dozorurur"), std::string::npos);
  EXPECT_TRUE(exited_with(run_server({"--max-connections", "zero"}).status, 2));
  EXPECT_TRUE(exited_with(run_server({"--min-free-space", "-1"}).status, 2));
  EXPECT_TRUE(exited_with(run_server({"--max-tables", "2"}).status, 2));
  EXPECT_TRUE(exited_with(run_server({"--group", "no-such-group-here"}).status, 2));
}

TEST(ServerStartup, SocketIsOpenToOwnerAndGroupOnly) {
  TestServer server;
  ASSERT_TRUE(server.running());
  struct stat st;
  ASSERT_EQ(stat(server.socket_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_gid, getegid());
  server.stop();

  // Another group given on the command line.
  struct group* other = getgrnam("daemon");
  if (other == nullptr || geteuid() != 0) GTEST_SKIP() << "needs root and a 'daemon' group";
  TestServer grouped(TestServer::Options{true, {"--group", "daemon"}});
  ASSERT_TRUE(grouped.running());
  ASSERT_EQ(stat(grouped.socket_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, other->gr_gid);
}

TEST(ServerStartup, RefusesToStartBesideALiveServer) {
  TestServer server;
  ASSERT_TRUE(server.running());
  auto c = server.connect(kAccount);
  ASSERT_TRUE(c->snaps_meta_insert(list_record("snap.0001", id24("h"))));

  std::vector<std::string> args = server.command_line();
  args.erase(args.begin());
  ServerRun second = run_server(args);
  EXPECT_TRUE(exited_with(second.status, 1)) << second.out;
  EXPECT_NE(second.out.find("sock_001.sock"), std::string::npos) << second.out;
  // Same data, another socket: refused by the store's own lock.
  args.push_back("--socket");
  args.push_back(server.root() + "/other.sock");
  EXPECT_TRUE(exited_with(run_server(args).status, 1));
  EXPECT_NE(access((server.root() + "/other.sock").c_str(), F_OK), 0) << "socket left behind";

  EXPECT_NE(c->snaps_meta_find("snap.0001"), nullptr);
  EXPECT_NE(server.connect(kAccount), nullptr);
}

TEST(ServerStartup, ReplacesAStaleSocketButNothingElse) {
  TestServer server(TestServer::Options{false, {}});
  // A socket file nobody listens on.
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  strcpy(addr.sun_path, server.socket_path().c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)), 0);
  close(fd);
  ASSERT_TRUE(server.start()) << server.log_text();
  EXPECT_NE(server.connect(kAccount), nullptr);
  server.kill9();  // leaves its socket behind
  ASSERT_TRUE(server.start()) << server.log_text();
  EXPECT_NE(server.connect(kAccount), nullptr);
  server.stop();

  // A file that is not a socket is not ours to remove.
  { std::ofstream(server.socket_path()) << "keep me"; }
  std::vector<std::string> args = server.command_line();
  args.erase(args.begin());
  EXPECT_TRUE(exited_with(run_server(args).status, 1));
  std::ifstream kept(server.socket_path());
  std::string text;
  std::getline(kept, text);
  EXPECT_EQ(text, "keep me");
}

// Without --foreground the server detaches; the command returns once the
// server serves.
TEST(ServerStartup, DetachesWhenNotInTheForeground) {
  TestServer server(TestServer::Options{false, {}});
  const std::string socket = server.root() + "/detached.sock";
  std::vector<std::string> args = {
      "--socket", socket, "--log-file-max", "1", "--no-log-prealloc", "--cache-size", "32"};
  ServerRun run = run_server(args, server.root() + "/detached.log");
  ASSERT_TRUE(exited_with(run.status, 0));

  // Find the detached process by its unique command line and stop it.
  pid_t daemon_pid = -1;
  DIR* proc = opendir("/proc");
  while (struct dirent* e = proc ? readdir(proc) : nullptr) {
    pid_t pid = atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream f(std::string("/proc/") + e->d_name + "/cmdline");
    std::stringstream ss;
    ss << f.rdbuf();
    if (ss.str().find(socket) != std::string::npos) daemon_pid = pid;
  }
  if (proc) closedir(proc);
  ASSERT_GT(daemon_pid, 0);
  int fd = connect_to(socket);
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
  kill(daemon_pid, SIGTERM);
  for (int i = 0; i < 6000 && kill(daemon_pid, 0) == 0; ++i) usleep(10000);
  EXPECT_NE(kill(daemon_pid, 0), 0);
}

}  // namespace

namespace {

// The storage engine's own command-line tool on a stopped server's data
// (whose journal records it reads with the server's compressor).
int run_wt(const std::string& data_dir, const std::string& command) {
  const std::string line = "wt -h '" + data_dir + "' -C 'extensions=[\"" ZUD_WT_SNAPPY_EXTENSION
                           "\"],log=(enabled=true,compressor=snappy)' " + command +
                           " 2>/dev/null >/dev/null";
  return system(line.c_str());
}

}  // namespace

// Data directories of earlier versions keep the records' path index as an
// index the engine maintains (rewritten on every change of a record); the
// server replaces it at start-up by its own, rebuilt from the records.
TEST(ServerStartup, ConvertsTheEngineMaintainedPathIndexOfEarlierVersions) {
  if (system("command -v wt >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "the engine's wt tool is not installed";
  }
  TestServer server;
  ASSERT_TRUE(server.running()) << server.log_text();
  constexpr int kRecords = 2500;  // more than one batch of the rebuild
  {
    auto c = server.connect(kAccount);
    ASSERT_NE(c, nullptr);
    std::vector<FullMetaEntry> records;
    for (int i = 0; i < kRecords; ++i) {
      records.push_back(full_record(numbered_id("r", i), "d/f" + std::to_string(i % 1000), i % 7));
    }
    std::vector<const FullMetaEntry*> pointers;
    for (const FullMetaEntry& me : records) pointers.push_back(&me);
    for (ReplyByte done : c->full_meta_insert_batch(pointers)) ASSERT_TRUE(done);
  }
  ASSERT_EQ(server.stop(), 0);
  const std::string records_table = kAccount + "_full_meta";
  ASSERT_EQ(run_wt(server.data_dir(), "drop 'file:" + records_table + "_bypath.wti'"), 0);
  ASSERT_EQ(run_wt(server.data_dir(),
                   "create -c 'columns=(path,size,mtime_sec,mtime_nsec)' 'index:" + records_table +
                       ":bypath'"),
            0);

  ASSERT_TRUE(server.start()) << server.log_text();
  {
    auto c = server.connect(kAccount);
    ASSERT_NE(c, nullptr);
    for (int i = 0; i < kRecords; i += 97) {
      auto me = c->full_meta_find_by_path("d/f" + std::to_string(i % 1000), i % 7, {1000, 5});
      ASSERT_NE(me, nullptr) << i;
    }
    // Changes after the conversion keep the index in step.
    ASSERT_TRUE(c->full_meta_insert(full_record(id24("new"), "d/new", 1)));
    ASSERT_TRUE(c->full_meta_remove(numbered_id("r", 3)));
    ASSERT_TRUE(c->full_meta_change_state(numbered_id("r", 4), KI_STATE_STORED));
    EXPECT_NE(c->full_meta_find_by_path("d/new", 1, {1000, 5}), nullptr);
  }
  ASSERT_EQ(server.stop(), 0);
  EXPECT_NE(server.log_text().find("replacing the engine index"), std::string::npos);
  EXPECT_EQ(run_wt(server.data_dir(), "list | grep -q '^table:'"), 0);
  EXPECT_NE(run_wt(server.data_dir(), "list | grep -q '^index:'"), 0) << "the engine index is left";
  std::string report;
  EXPECT_EQ(server.check(&report), 0) << report << server.log_text();

  // A conversion cut off after the old index was dropped, before the new one
  // got its name, is finished at the next start.
  const std::string index = "file:" + records_table + "_bypath.wti";
  ASSERT_EQ(run_wt(server.data_dir(), "rename '" + index + "' '" + index + ".new'"), 0);
  ASSERT_TRUE(server.start()) << server.log_text();
  {
    auto c = server.connect(kAccount);
    ASSERT_NE(c, nullptr);
    EXPECT_NE(c->full_meta_find_by_path("d/f5", 5, {1000, 5}), nullptr);
  }
  ASSERT_EQ(server.stop(), 0);
  EXPECT_EQ(server.check(&report), 0) << report << server.log_text();
}
