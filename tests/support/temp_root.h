// A fresh system root for one test: a new directory under /tmp that
// ZUDURIVI_ROOT points at while the object lives, holding the fixed directories
// (<root>/var/run/dozorurur, <root>/var/run/duduririz5/logs,
// <root>/tmp/dozorurur, <root>/var/lib/dozorurur).  The destructor removes the
// tree and restores the previous ZUDURIVI_ROOT.
#pragma once

#include <optional>
#include <string>

class TempRoot {
 public:
  TempRoot();
  ~TempRoot();
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const std::string& path() const;

 private:
  std::string path_;
  std::optional<std::string> saved_env_;
};
