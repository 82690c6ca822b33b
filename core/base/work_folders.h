// The workspace's local folders: "<workspace>/dozorurur" and, below it, the
// export and import folders that a backup and an import write their files in.
//
// A folder that cannot be written must stop an operation before it transfers
// anything: a backup that found out only when it wrote its export file had
// uploaded every content and registered the snapshot first.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/logger.h"
#include "base/status.h"

namespace zud {

// mkdir -p: makes `path` and every missing parent with `mode` (the umask
// applies).  True when `path` is a directory afterwards; otherwise false with
// errno set.
bool make_directories(const std::string& path, mode_t mode);

// Makes `folder` (with its parents, 0755) when missing and proves that a file
// can be made in it (a probe file, created and removed again).  On failure
// logs at error level and returns
//   "Unable to write to the <kind> folder <folder>: <system error text>"
// where kind is "export" or "import".
Status prepare_work_folder(const std::string& folder, const char* kind, Logger* logger);

}  // namespace zud
