// Runs the server (and its --check) as the owner of its data directory.
//
// The store's files are 0600 and belong to whoever wrote them: a server or a
// check started by root on a data directory that belongs to the service user
// would leave root-owned files there that the service user can no longer
// open.  So a process started as root, on an existing data directory owned
// by another user, becomes that user (with that user's groups) before it
// touches anything.  Any other process stays who it is.
#pragma once

#include <string>

#include "base/status.h"

// *switched_to names the user it became ("" when it stayed).
zud::Status become_data_dir_owner(const std::string& data_dir, std::string* switched_to);
