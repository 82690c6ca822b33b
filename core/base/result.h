// A value or the Status that says why there is none.
//
// The index client returns these so that a caller can tell an answer (which
// may be empty: a null record, an iterator over nothing) from an exchange
// that failed.  A Result built from a Status must be built from a failure.
#pragma once

#include <cassert>
#include <utility>

#include "base/status.h"

namespace zud {

template <typename T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Status status) : status_(std::move(status)) { assert(!status_.ok()); }  // NOLINT

  bool ok() const { return status_.ok(); }
  const Status& status() const { return status_; }

  // Only when ok().
  T& value() { return value_; }
  const T& value() const { return value_; }
  T take() { return std::move(value_); }

 private:
  Status status_;
  T value_{};
};

}  // namespace zud
