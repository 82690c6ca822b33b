// TableGate: a writer-preferring shared lock guarding one snapshot table.
//
// Every request that opens a cursor on the table holds it shared for the
// request's duration; dropping the table holds it exclusively.  The storage
// engine refuses to drop a table while any cursor is open on it, so the drop
// must be able to shut readers out: once a writer waits, new readers wait
// behind it, and the writer gets the table as soon as the current requests
// end.  Meets the SharedMutex requirements (std::shared_lock/unique_lock).
#pragma once

#include <condition_variable>
#include <mutex>

class TableGate {
 public:
  TableGate() = default;
  TableGate(const TableGate&) = delete;
  TableGate& operator=(const TableGate&) = delete;

  void lock_shared() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [this] { return !writer_ && waiting_writers_ == 0; });
    ++readers_;
  }
  // Shared, when no writer holds or awaits the gate.
  bool try_lock_shared() {
    std::lock_guard<std::mutex> l(mu_);
    if (writer_ || waiting_writers_ != 0) return false;
    ++readers_;
    return true;
  }
  void unlock_shared() {
    std::lock_guard<std::mutex> l(mu_);
    if (--readers_ == 0) cv_.notify_all();
  }
  void lock() {
    std::unique_lock<std::mutex> l(mu_);
    ++waiting_writers_;
    cv_.wait(l, [this] { return !writer_ && readers_ == 0; });
    --waiting_writers_;
    writer_ = true;
  }
  void unlock() {
    std::lock_guard<std::mutex> l(mu_);
    writer_ = false;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int readers_ = 0;
  int waiting_writers_ = 0;
  bool writer_ = false;
};
