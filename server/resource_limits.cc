/*
 * Decides whether writes may go on, from the free space of the data directory's file system, and
 * holds the table limit. room_to_write answers from a cached flag and lets one thread at a time
 * refresh it. configure sets plain globals that are read without a lock, so it must run before
 * other threads use them.
 */
#include "resource_limits.h"

#include <sys/statvfs.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "server_log.h"

namespace resource_limits {
namespace {

// 250 ms in nanoseconds. Between checks, writes can take the space below the floor unnoticed for
// that long.
constexpr int64_t kSpaceRecheckNs = 250 * 1000000LL;

std::string g_data_dir;
uint64_t g_min_free_bytes = kDefaultMinFreeMb << 20;
int64_t g_max_tables = kDefaultMaxTables;

// Zero lies in the past of the monotonic clock, so the first call checks at once.
std::atomic<int64_t> g_next_check_ns{0};
std::atomic<bool> g_room{true};
std::mutex g_check_mu;

int64_t now_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// statvfs and the log lines of a change; under g_check_mu.
void recheck(int64_t now) {
  struct statvfs st;
  // If statvfs fails, this stays true and writes are accepted.
  bool room = true;
  uint64_t free_bytes = 0;
  if (statvfs(g_data_dir.c_str(), &st) == 0) {
    // f_bavail counts the blocks available to unprivileged users, in units of f_frsize.
    free_bytes = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
    room = free_bytes >= g_min_free_bytes;
  }
  // Comparing with the previous answer logs a change once, not at every check.
  const bool was = g_room.exchange(room);
  if (was && !room) {
    server_log::error("data directory %s: %llu MB free, below the floor of %llu MB; "
                      "refusing writes until space is freed",
                      g_data_dir.c_str(), static_cast<unsigned long long>(free_bytes >> 20),
                      static_cast<unsigned long long>(g_min_free_bytes >> 20));
  } else if (!was && room) {
    server_log::info("data directory %s: %llu MB free again; accepting writes",
                     g_data_dir.c_str(), static_cast<unsigned long long>(free_bytes >> 20));
  }
  g_next_check_ns.store(now + kSpaceRecheckNs);
}

}  // namespace

void configure(const std::string& data_dir, uint64_t min_free_mb, int64_t max_tables) {
  g_data_dir = data_dir;
  g_min_free_bytes = min_free_mb << 20;
  g_max_tables = max_tables;
  g_next_check_ns.store(0);
  g_room.store(true);
}

bool room_to_write() {
  if (g_min_free_bytes == 0 || g_data_dir.empty()) return true;
  const int64_t now = now_ns();
  if (now >= g_next_check_ns.load()) {
    std::lock_guard<std::mutex> l(g_check_mu);
    // Tested again under the lock: a thread that waited with now at 1000 ms finds the next check
    // set to about 1250 ms and skips it.
    if (now >= g_next_check_ns.load()) recheck(now);
  }
  return g_room.load();
}

int64_t max_tables() { return g_max_tables; }

}  // namespace resource_limits
