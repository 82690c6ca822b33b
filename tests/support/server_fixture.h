// TestServer: a private dozorurur for one test.
//
//   TestServer server;                       // fresh root, server started
//   ASSERT_TRUE(server.running());
//   std::unique_ptr<IndexClient> c = server.connect("account-id");
//   ... c->snaps_meta_insert(...) ...
//   server.kill9();  server.restart();       // crash and recovery
//   server.stop();  server.check(&report);   // the index checker on the data
//   // the destructor stops the server (SIGTERM, wait) and removes the root
//
// The root is a TempRoot (ZUDURIVI_ROOT points at it while the object lives),
// so the server's default socket and data directory lie inside it, and so do
// the fixed locations any other code under test uses.  The server runs
// ZUD_BUILD_DIR/server/dozorurur (or $ZUD_TEST_SERVER) in the foreground with a small storage
// footprint (1 MB journal files, not preallocated, 32 MB cache); its standard
// error goes to log_path().
//
// Constructing one ignores SIGPIPE in the test process.  One TestServer per
// test; not thread-safe itself, but any number of threads
// may use clients it made.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "client/index_client.h"
#include "support/temp_root.h"

class TestServer {
 public:
  struct Options {
    bool start = true;
    // Appended to the server's command line.
    std::vector<std::string> extra_args;
  };

  TestServer() : TestServer(Options()) {}
  explicit TestServer(Options options);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  const std::string& root() const { return root_.path(); }
  std::string socket_path() const;
  std::string data_dir() const;
  std::string log_path() const;
  // Everything the server has logged so far.
  std::string log_text() const;

  // Starts the server and waits (up to two minutes) until it serves
  // requests (its data opened).  False when it exited or never got there.
  bool start();
  // SIGTERM, then waits; returns the exit status as waitpid gives it, or -1
  // when no server was running.
  int stop();
  // SIGKILL, then waits.
  void kill9();
  // stop() when running, then start() on the same root and data.
  bool restart();
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // A connected socket (caller closes it), or -1.
  int connect_raw() const;
  // A connection bound to account with set_id (the reply byte is not
  // examined, as the client does), or null when connecting or the exchange
  // failed.
  std::unique_ptr<zud::IndexClient> connect(const std::string& account) const;

  // The command line start() uses.
  std::vector<std::string> command_line() const;

  // Runs `dozorurur --check` on the data directory; the server must be
  // stopped.  Returns the exit status (0 clean, 1 problems, 2 no check; -1
  // when it could not be run) and stores what it printed on standard output
  // (one line per problem) in *report; its log goes to log_path().
  int check(std::string* report) const;

 private:
  // How many times the log says a server started serving.
  int times_served() const;

  TempRoot root_;
  Options options_;
  pid_t pid_ = -1;
};
