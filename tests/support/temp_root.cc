/*
 * Builds a private directory tree and points ZUDURIVI_ROOT at it, so the object must outlive
 * whatever relies on that variable.
 */
#include "support/temp_root.h"

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>

TempRoot::TempRoot() {
  char tmpl[] = "/tmp/zudurivi-root-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
  // Stays empty when the variable was unset, which tells the destructor to unset it again.
  if (const char* old = getenv("ZUDURIVI_ROOT")) saved_env_ = old;
  setenv("ZUDURIVI_ROOT", path_.c_str(), 1);
  for (const char* dir :
       {"/var/run/dozorurur", "/var/run/duduririz5/logs", "/tmp/dozorurur", "/var/lib/dozorurur"}) {
    std::filesystem::create_directories(path_ + dir);
  }
}

TempRoot::~TempRoot() {
  // With an error code, a failed removal does not throw.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  if (saved_env_) {
    setenv("ZUDURIVI_ROOT", saved_env_->c_str(), 1);
  } else {
    unsetenv("ZUDURIVI_ROOT");
  }
}

const std::string& TempRoot::path() const { return path_; }
