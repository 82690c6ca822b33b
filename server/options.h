// Command line of dozorurur.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/status.h"

struct ServerOptions {
  std::string socket_path;  // default: zud::server_socket_path()
  std::string data_dir;     // default: zud::server_data_dir()
  std::string group_name;   // default: the server's own group
  gid_t group = 0;          // resolved group_name
  bool foreground = false;
  bool verbose = false;
  bool help = false;
  bool version = false;  // print the versions and exit
  int max_connections = 512;
  int cache_size_mb = 256;
  int checkpoint_secs = 60;
  int log_file_max_mb = 100;
  bool log_prealloc = true;
  // Resource bounds (resource_limits.h): writes are refused while the data
  // directory's file system has less free (0: no floor), and an account holds
  // at most max_tables tables.
  long long min_free_mb = 256;
  long long max_tables = 10000;
  // Check the index in data_dir and exit instead of serving (checker.h).
  bool check = false;
};

// Parses argv.  On --help, options->help is set and nothing else is checked.
zud::Status parse_options(int argc, char** argv, ServerOptions* options);

// The text printed by --help.
std::string usage_text();
