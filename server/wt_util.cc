#include "wt_util.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <random>

#include "base/status.h"

using namespace zud;

namespace wt {

int Cursor::open(WT_SESSION* session, const std::string& uri, const char* config) {
  reset();
  int ret = session->open_cursor(session, uri.c_str(), nullptr, config, &c_);
  if (ret != 0) c_ = nullptr;
  return ret;
}

void Cursor::reset() {
  if (c_ != nullptr) {
    c_->close(c_);
    c_ = nullptr;
  }
}

namespace {

void pause_after_conflict(int attempt) {
  if (attempt < 3) return;
  thread_local std::minstd_rand rng(std::random_device{}());
  long max_us = std::min(50000L, 10L << std::min(attempt, 12));
  long us = std::uniform_int_distribution<long>(1, max_us)(rng);
  struct timespec ts = {us / 1000000, (us % 1000000) * 1000};
  nanosleep(&ts, nullptr);
}

}  // namespace

int run_transaction(WT_SESSION* session, const std::function<int()>& body) {
  // Enough for minutes of contention; a body that never commits is reported.
  constexpr int kMaxAttempts = 5000;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    int ret = session->begin_transaction(session, "isolation=snapshot");
    if (ret != 0) return ret;
    ret = body();
    if (ret == 0) {
      ret = session->commit_transaction(session, nullptr);
      if (ret == 0) return 0;
      // A failed commit has already rolled the transaction back.
      if (ret != WT_ROLLBACK) return ret;
    } else {
      session->rollback_transaction(session, nullptr);
      if (ret != WT_ROLLBACK) return ret;
    }
    pause_after_conflict(attempt);
  }
  return WT_ROLLBACK;
}

int seek_at_or_after(WT_CURSOR* c) {
  int exact = 0;
  int ret = c->search_near(c, &exact);
  if (ret != 0) return ret;
  return exact < 0 ? c->next(c) : 0;
}

int seek_after(WT_CURSOR* c) {
  int exact = 0;
  int ret = c->search_near(c, &exact);
  if (ret != 0) return ret;
  return exact <= 0 ? c->next(c) : 0;
}

std::string describe(int code) {
  return zud::StringPrintf("%s (%d)", wiredtiger_strerror(code), code);
}

}  // namespace wt
