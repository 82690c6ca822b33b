// What the server process arranges before it serves: directories, the
// descriptor limit, detaching from the terminal.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/status.h"

namespace process_setup {

// Makes path and its missing parents with exactly `mode` (the process umask
// does not apply).  Existing directories are left as they are.
zud::Status make_directories(const std::string& path, mode_t mode);

// Makes the data directory when missing: parents 0755, the directory itself
// 0750 with the socket's group, so that members of that group (the PHP
// processes running exportDB) can list its file names, and nobody else.
zud::Status prepare_data_dir(const std::string& path, gid_t group);

// Raises the soft limit of open descriptors to the hard limit: every table
// and index file of the store holds one while in use, and running out makes
// the storage engine fail hard.  Returns the limit now in force.
long raise_descriptor_limit();

// Detaching: detach() forks; the parent waits until the child calls
// report_ready() and exits with 0 when it reported success, 1 otherwise (or
// when the child died first).  The child continues in a new session with
// standard input and output on /dev/null; standard error stays for the log.
class Detacher {
 public:
  zud::Status detach();
  void report_ready(bool ok);

 private:
  int ready_fd_ = -1;
};

}  // namespace process_setup
