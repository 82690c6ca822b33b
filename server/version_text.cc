/*
 * Builds its two lines from ZUD_VERSION and the numbers the WiredTiger library reports at run
 * time.
 */
#include "version_text.h"

#include <wiredtiger.h>

std::string version_text() {
  int major = 0, minor = 0, patch = 0;
  wiredtiger_version(&major, &minor, &patch);
  return std::string("dozorurur ") + ZUD_VERSION + "\nWiredTiger " + std::to_string(major) + "." +
         std::to_string(minor) + "." + std::to_string(patch) + "\n";
}
