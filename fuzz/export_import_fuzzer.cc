// Fuzzes the export-file readers, import_snap and import_snaps_meta
// (export_files.h), with a real IndexClient talking to an in-process index peer.
//
// Input: one selector byte (even: a snapshot export file, odd: a snapshot-list
// export file), then the file's bytes.  The file is a memfd reached through
// /proc/self/fd.  The peer, on the far end of a socketpair, reads every request
// with the server's own request reader and answers it positively; it counts
// what it was asked to store and checks that no snapshot entry with an unsafe
// path (is_safe_entry_path) ever reaches it.
//
// Oracle: the reader's result and the number of records it stored agree with
// an independent decode of the same bytes: records up to the end marker, the
// first decoding failure or (snapshot files) the first unsafe path; true only
// when the end marker was reached.
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "base/path_layout.h"
#include "client/export_files.h"
#include "client/index_client.h"
#include "client/protocol.h"
#include "fuzz_check.h"
#include "wire.h"
#include "wire/byte_io.h"
#include "wire/records.h"

using namespace zud;

namespace {

void silent_report(const char*) {}

std::atomic<uint64_t> g_snap_inserts{0};
std::atomic<uint64_t> g_list_inserts{0};

// A record the peer reports as stored for find_by_path on paths of odd length,
// so that both branches of write_meta_to_db run.
FullMetaEntry stored_record(const std::string& path) {
  FullMetaEntry me;
  me.references = 1;
  me.state = KI_STATE_STORED;
  me.size = 1;
  me.path = path;
  copy_text(me._id, "00000000000000000000abcd");
  copy_text(me.hash, KI_FULL_META_HASH);
  return me;
}

// Serves one request; false on a request this peer does not expect.
bool serve(wire::RequestReader& in, int32_t fn, std::string* reply) {
  std::string text;
  switch (fn) {
    case KI_FN_SET_ID:
      fuzz_check(in.string(&text) == wire::Read::kOk, "set_id unreadable");
      wire::put_byte(reply, true);
      return true;
    case KI_FN_FULL_META_FIND_BY_PATH: {
      int64_t size = 0;
      struct timespec mtime;
      fuzz_check(in.string(&text) == wire::Read::kOk && in.i64(&size) == wire::Read::kOk &&
                     in.time(&mtime) == wire::Read::kOk,
                 "find_by_path unreadable");
      const std::string path(wire::text_of(text));
      if (path.size() % 2 == 0 || !wire::put_full_record(reply, stored_record(path))) {
        wire::put_full_end(reply);
      }
      return true;
    }
    case KI_FN_FULL_META_INSERT: {
      wire::RequestRecord<FullMetaEntry> record;
      fuzz_check(in.full_record(&record) == wire::Read::kOk, "full_meta_insert unreadable");
      wire::put_byte(reply, true);
      return true;
    }
    case KI_FN_FULL_META_INC: {
      int32_t by = 0;
      fuzz_check(in.string(&text) == wire::Read::kOk && in.i32(&by) == wire::Read::kOk,
                 "full_meta_inc unreadable");
      fuzz_check(by == 1, "full_meta_inc by other than 1");
      wire::put_byte(reply, true);
      return true;
    }
    case KI_FN_SNAP_META_INSERT: {
      wire::RequestRecord<SnapMetaEntry> entry;
      fuzz_check(in.string(&text) == wire::Read::kOk && in.snap_entry(&entry) == wire::Read::kOk,
                 "snap_meta_insert unreadable");
      fuzz_check(is_safe_entry_path(entry.record->path), "an unsafe entry path was imported");
      ++g_snap_inserts;
      wire::put_byte(reply, true);
      return true;
    }
    case KI_FN_SNAPS_META_INSERT: {
      wire::RequestRecord<SnapsMetaEntry> record;
      fuzz_check(in.snaps_record(&record) == wire::Read::kOk, "snaps_meta_insert unreadable");
      ++g_list_inserts;
      wire::put_byte(reply, true);
      return true;
    }
    default:
      return false;
  }
}

void peer_loop(int fd) {
  zud::BufferedFdSource source(fd);
  wire::RequestReader in(source);
  std::string reply;
  for (;;) {
    int32_t fn = 0;
    if (in.fn_id(&fn) != wire::Read::kOk) return;
    reply.clear();
    fuzz_check(serve(in, fn, &reply), "unexpected request");
    fuzz_check(
        zud::write_full(fd, reply.data(), reply.size()) == static_cast<ssize_t>(reply.size()),
        "reply not written");
  }
}

struct Harness {
  std::unique_ptr<IndexClient> client;
  int file_fd = -1;
  std::string file_path;
};

Harness& harness() {
  static Harness* h = [] {
    auto* made = new Harness;
    int fds[2];
    fuzz_check(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
    std::thread(peer_loop, fds[1]).detach();
    made->client = index_client_init(fds[0], "fuzz-account-000000000000000000000000000000");
    fuzz_check(made->client != nullptr, "handshake with the peer failed");
    made->file_fd = memfd_create("export", MFD_CLOEXEC);
    fuzz_check(made->file_fd >= 0, "memfd_create");
    made->file_path = "/proc/self/fd/" + std::to_string(made->file_fd);
    return made;
  }();
  return *h;
}

void write_file(const Harness& h, const uint8_t* data, size_t size) {
  fuzz_check(ftruncate(h.file_fd, 0) == 0, "ftruncate");
  size_t done = 0;
  while (done < size) {
    ssize_t w = pwrite(h.file_fd, data + done, size - done, static_cast<off_t>(done));
    fuzz_check(w > 0, "pwrite");
    done += static_cast<size_t>(w);
  }
}

// What a correct reader stores, decoded independently.
struct Expected {
  uint64_t stored = 0;
  bool ok = false;
};

Expected expect_snap_file(const uint8_t* data, size_t size) {
  Expected e;
  zud::MemorySource src(data, size);
  for (;;) {
    std::unique_ptr<SnapMetaEntry> entry;
    Decode got = decode_snap_meta_entry(src, &entry);
    if (got == Decode::kEnd) {
      e.ok = true;
      return e;
    }
    if (got == Decode::kFailed || !is_safe_entry_path(entry->path)) return e;
    ++e.stored;
  }
}

Expected expect_list_file(const uint8_t* data, size_t size) {
  Expected e;
  zud::MemorySource src(data, size);
  for (;;) {
    std::unique_ptr<SnapsMetaEntry> record;
    Decode got = decode_snaps_meta_entry(src, &record);
    if (got == Decode::kEnd) {
      e.ok = true;
      return e;
    }
    if (got == Decode::kFailed) return e;
    ++e.stored;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  set_report_sink(&silent_report);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Harness& h = harness();
  const bool list_file = data[0] % 2 == 1;
  write_file(h, data + 1, size - 1);
  if (list_file) {
    const Expected want = expect_list_file(data + 1, size - 1);
    const uint64_t before = g_list_inserts.load();
    const bool ok = import_snaps_meta(h.client.get(), h.file_path, nullptr);
    fuzz_check(ok == want.ok, "import_snaps_meta result differs from the file's content");
    fuzz_check(g_list_inserts.load() - before == want.stored,
               "wrong number of list records stored");
  } else {
    const Expected want = expect_snap_file(data + 1, size - 1);
    const uint64_t before = g_snap_inserts.load();
    const bool ok = import_snap(h.client.get(), h.file_path, "SNAP01", nullptr);
    fuzz_check(ok == want.ok, "import_snap result differs from the file's content");
    fuzz_check(g_snap_inserts.load() - before == want.stored, "wrong number of entries stored");
  }
  return 0;
}
