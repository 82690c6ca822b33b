// What dozorurur --version prints: the server's version and the storage
// engine's, one per line.
#pragma once

#include <string>

std::string version_text();
