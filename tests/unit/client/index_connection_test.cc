// Opening the index connection when no server listens: the script's message
// stays fixed, the log says where the socket was looked for and why.
#include "client/index_connection.h"

#include <gtest/gtest.h>

#include "support/temp_root.h"
#include "support/transfer_helpers.h"

using namespace zud;

namespace {

TEST(IndexConnectionTest, AnUnreachableServerIsLoggedWithTheSocketPath) {
  TempRoot root;
  std::unique_ptr<Logger> logger = logger_init();
  const std::string log = root.path() + "/app.log";
  ASSERT_TRUE(logger_set_file(logger.get(), log, KI_LOG_ERROR));
  SharedClient* client = nullptr;
  Status s = connect_index_server("acct", &client, logger.get());
  EXPECT_EQ(s.message(), "Unable to connect to the ZudUrivi server");
  EXPECT_EQ(client, nullptr);
  std::vector<std::string> lines = transfer_test::ReadLines(log);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[ERROR] Unable to connect to the ZudUrivi server at " + root.path() +
                          "/tmp/dozorurur/sock_001.sock: No such file or directory"),
            std::string::npos)
      << lines[0];
  // Without a logger nothing else changes.
  EXPECT_EQ(connect_index_server("acct", &client).message(),
            "Unable to connect to the ZudUrivi server");
}

}  // namespace
