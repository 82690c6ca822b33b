// Fuzzes the client against a hostile index server: the input is everything
// the server says on one connection.  The bytes wait in a socketpair whose
// far end is then shut, so a IndexClient reads exactly them and then the end of
// the stream; a drain thread swallows the requests.  The client then runs
// every exchange the browsing and diagnostics paths make: the handshake,
// get_usage, print_full_meta, print_snap_meta, a children listing walked,
// rewound and walked again, get_snap_meta_entry, snaps_meta_find, the
// snapshot-list listing, full_meta_get_deleted and full_meta_find_by_path.
//
// Checks: no crash or sanitizer report; every record handed out holds
// terminated texts without zero bytes; every walk ends (each step consumes
// input or fails at its end, so the work is bounded by the input's size).
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "browse/diagnostics.h"
#include "client/entry_lookup.h"
#include "client/index_client.h"
#include "fuzz_check.h"
#include "wire/byte_io.h"
#include "wire/records.h"

using namespace zud;

namespace {

void silent_report(const char*) {}

bool terminated(const char* text, size_t size) { return memchr(text, '\0', size) != nullptr; }
bool text_ok(const std::string& s) { return s.find('\0') == std::string::npos; }

void check_record(const SnapMetaEntry& e) {
  fuzz_check(terminated(e.full_id, sizeof(e.full_id)) && text_ok(e.path) && text_ok(e.link) &&
                 text_ok(e.user) && text_ok(e.group),
             "snapshot entry with a broken text");
}
void check_record(const FullMetaEntry& e) {
  fuzz_check(
      terminated(e._id, sizeof(e._id)) && terminated(e.hash, sizeof(e.hash)) && text_ok(e.path),
      "global file record with a broken text");
}
void check_record(const SnapsMetaEntry& e) {
  fuzz_check(terminated(e.hash, sizeof(e.hash)) && text_ok(e.snap_name),
             "snapshot list record with a broken text");
}

// Walks an iterator to its end.  Each step reads at least one byte of the
// input or meets its end, after which every step is null: the bound below is
// never reached by a correct client.
template <typename Iterator>
void walk(Iterator* it, size_t input_size) {
  size_t steps = 0;
  while (it->has_next()) {
    auto record = it->get_next();
    fuzz_check(record != nullptr, "hasNext held but getNext gave nothing");
    check_record(*record);
    fuzz_check(++steps <= input_size + 1, "a listing longer than its input");
  }
  fuzz_check(it->get_next() == nullptr, "an exhausted listing gave a record");
}

// Reads and discards whatever the client sends until it closes.
void drain(int fd) {
  char buf[4096];
  while (read(fd, buf, sizeof(buf)) > 0) {
  }
  close(fd);
}

void run(const uint8_t* data, size_t size) {
  int fds[2];
  fuzz_check(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
  int buffer = static_cast<int>(size) + 4096;
  setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof(buffer));
  fuzz_check(zud::write_full(fds[1], data, size) == static_cast<ssize_t>(size),
             "input does not fit the socket");
  shutdown(fds[1], SHUT_WR);
  std::thread drainer(drain, fds[1]);

  std::unique_ptr<IndexClient> client =
      index_client_init(fds[0], "fuzz-account-0000000000000000000000000000");
  if (client == nullptr) {
    close(fds[0]);
  } else {
    FILE* devnull = fopen("/dev/null", "w");
    fuzz_check(devnull != nullptr, "/dev/null");
    get_usage(client.get());
    print_full_meta(client.get(), devnull);
    print_snap_meta(client.get(), "SNAP01", devnull);
    fclose(devnull);
    if (auto it = client->snap_get_children("SNAP01", "")) {
      walk(it.get(), size);
      client->snap_meta_reset(it.get());
      walk(it.get(), size);
    }
    std::mutex meta_mutex;
    if (auto e = get_snap_meta_entry(client.get(), "docs/a", "SNAP01", &meta_mutex)) {
      fuzz_check(e->path == "docs/a", "lookup gave another path");
      check_record(*e);
    }
    if (auto found = client->snaps_meta_find("SNAP01")) check_record(*found);
    if (auto it = client->list_snaps_meta()) walk(it.get(), size);
    if (auto it = client->full_meta_get_deleted()) walk(it.get(), size);
    if (auto found = client->full_meta_find_by_path("docs/a", 1, {1, 0})) check_record(*found);
    client.reset();  // closes the socket, which ends the drainer
  }
  drainer.join();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  set_report_sink(&silent_report);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  run(data, size);
  return 0;
}
