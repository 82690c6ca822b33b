// Outcome of a core operation, carried back to the binding as a value.
//
// Core code never throws into the PHP engine: a failing call returns a Status
// holding the exact message the script must see (and its exception code).  The
// binding turns a non-ok Status into an Exception.  A "silent" failure stops the
// operation without raising anything (the plug-in reporting an unknown
// interface version is the one case).
#pragma once

#include <cstdarg>
#include <memory>
#include <string>
#include <utility>

namespace zud {

class Status {
 public:
  enum class Kind { kOk, kError, kSilent };

  Status() = default;
  static Status OK() { return Status(); }
  static Status Error(std::string message, int code = 0) {
    return Status(Kind::kError, code, std::move(message));
  }
  // printf-style convenience for the many formatted messages of the system.
  static Status Errorf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
  static Status Silent() { return Status(Kind::kSilent, 0, {}); }

  bool ok() const { return kind_ == Kind::kOk; }
  bool silent() const { return kind_ == Kind::kSilent; }
  bool is_error() const { return kind_ == Kind::kError; }
  int code() const { return code_; }
  const std::string& message() const { return message_; }

  // A failure that came after this one and is reported with it: the binding
  // raises it as this exception's previous one.  Null when there is none.
  const Status* previous() const { return previous_.get(); }
  Status with_previous(Status later) const {
    Status s = *this;
    s.previous_ = std::make_shared<const Status>(std::move(later));
    return s;
  }

 private:
  Status(Kind kind, int code, std::string message)
      : kind_(kind), code_(code), message_(std::move(message)) {}

  Kind kind_ = Kind::kOk;
  int code_ = 0;
  std::string message_;
  std::shared_ptr<const Status> previous_;
};

// vsnprintf into a std::string of any length.
std::string StringPrintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string StringVPrintf(const char* fmt, va_list ap);

}  // namespace zud
