// zud_swap SECONDS A B [A2 B2 ...]: exchanges each pair of names with
// renameat2(RENAME_EXCHANGE) as fast as it can for SECONDS, or until it is
// sent SIGTERM, then prints how many exchanges succeeded.  The attacks suite runs it as an unprivileged
// user beside a root backup or restore, the way a hostile tenant would swap
// a directory of their own with a link to somewhere else.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>

static volatile sig_atomic_t stop_requested = 0;

static void request_stop(int) { stop_requested = 1; }

int main(int argc, char** argv) {
  if (argc < 4 || (argc - 2) % 2 != 0) {
    fprintf(stderr, "usage: zud_swap SECONDS A B [A2 B2 ...]\n");
    return 2;
  }
  const auto end = std::chrono::steady_clock::now() +
                   std::chrono::milliseconds(static_cast<long>(atof(argv[1]) * 1000));
  signal(SIGTERM, request_stop);
  long swaps = 0;
  while (!stop_requested && std::chrono::steady_clock::now() < end) {
    for (int i = 2; i + 1 < argc; i += 2) {
      if (syscall(SYS_renameat2, AT_FDCWD, argv[i], AT_FDCWD, argv[i + 1], RENAME_EXCHANGE) == 0)
        swaps++;
    }
  }
  printf("%ld\n", swaps);
  return 0;
}
