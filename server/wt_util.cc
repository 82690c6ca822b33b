/*
 * Gives WiredTiger cursors a scoped owner, reruns transactions that hit conflicts, and turns
 * search_near's approximate hit into an ordered position. plain_object() uses the owner and the
 * seek to look through the metadata for a table's single file.
 */
#include "wt_util.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include "base/status.h"

using namespace zud;

namespace wt {

int Cursor::open(WT_SESSION* session, const std::string& uri, const char* config) {
  reset();
  int ret = session->open_cursor(session, uri.c_str(), nullptr, config, &c_);
  // Keeps reset() and the destructor from closing a cursor that was never opened.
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
  // The first three conflicts retry at once. Attempt 3 then waits up to 80 us, and from attempt 12
  // on the bound stays at 40960 us. The random draw keeps rivals from retrying in step.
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
    // May run many times, so body must reset whatever it changes outside the transaction.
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
  // With keys 10 and 20, a search for 15 may land on 10 (exact < 0), and next() moves to 20;
  // landing on 20 needs no step.
  return exact < 0 ? c->next(c) : 0;
}

int seek_after(WT_CURSOR* c) {
  int exact = 0;
  int ret = c->search_near(c, &exact);
  if (ret != 0) return ret;
  // An exact match is stepped over too: searching for 10 ends on 20.
  return exact <= 0 ? c->next(c) : 0;
}

std::string plain_object(WT_SESSION* session, const std::string& table_uri) {
  constexpr size_t kPrefix = sizeof("table:") - 1;
  if (table_uri.compare(0, kPrefix, "table:") != 0) return table_uri;
  const std::string name = table_uri.substr(kPrefix);
  Cursor meta;
  if (meta.open(session, "metadata:") != 0) return table_uri;
  const std::string colgroup = "colgroup:" + name;
  meta->set_key(meta.get(), colgroup.c_str());
  const char* config = nullptr;
  if (meta->search(meta.get()) != 0 || meta->get_value(meta.get(), &config) != 0) return table_uri;
  const std::string file = "file:" + name + ".wt";
  const std::string source = "source=\"" + file + "\"";
  const char* at = std::strstr(config, source.c_str());
  // The match must start the config or follow a comma, so that a longer key ending in "source"
  // does not count.
  if (at == nullptr || (at != config && at[-1] != ',')) return table_uri;
  // An engine index would not be maintained through the file object.
  const std::string indexes = "index:" + name + ":";
  meta->set_key(meta.get(), indexes.c_str());
  const char* key = nullptr;
  int ret = seek_at_or_after(meta.get());
  if (ret == 0 && meta->get_key(meta.get(), &key) == 0 &&
      std::strncmp(key, indexes.c_str(), indexes.size()) == 0) {
    return table_uri;
  }
  // Metadata keys are sorted, so a first key without the prefix, or WT_NOTFOUND, means no index.
  // Other errors fall back to the table.
  return ret == 0 || ret == WT_NOTFOUND ? file : table_uri;
}

std::string describe(int code) {
  return zud::StringPrintf("%s (%d)", wiredtiger_strerror(code), code);
}

}  // namespace wt
