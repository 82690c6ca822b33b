// fake_index_server: a misbehaving stand-in for dozorurur, for tests of how the
// extension copes with a hostile or broken index server.
//
//   fake_index_server <mode> [--count N] [--after N] [--cursor V] [--seed N]
//                            [--delay MS] [--lifetime S]
//
// Listens on the fixed socket path under ZUDURIVI_ROOT
// (<root>/tmp/dozorurur/sock_001.sock), prints "ready" on standard output
// once it accepts, and serves every connection on its own thread.  Requests
// are read whole with the server's request reader; the replies depend on the
// mode:
//   healthy       well-formed replies: every listing opens cursor 1 and yields
//                 --count records (default 3) named f0, f1, ... (regular files
//                 of 10 bytes), then the end marker; result bytes are 1
//   garbage       every request is answered with 1 to 300 pseudo-random bytes
//                 made of reply-like pieces (small lengths, zero runs, all-ones
//                 words); a client left waiting for more gets more every
//                 100 ms; the connection is closed after --count bytes
//                 (default 4 MiB).  --seed N varies the bytes.
//   huge_strings  as healthy, but each record's first string field claims a
//                 length of 2^62 bytes and nothing follows it
//   close_after   as healthy, but the connection is closed once --after bytes
//                 (default 0) of replies were written, cutting a reply there
//   cursor        as healthy, but every listing opens the cursor --cursor
//                 (decimal or 0x hex; 0 and 0xffffffffffffffff are the
//                 interesting ones)
//   silent        reads the handshake, never answers, closes after --delay ms
//                 (default 500)
//   endless       listings never end by themselves: records f0, f1, ... until
//                 --count of them (default 100000) were sent on the cursor
// The process exits by itself after --lifetime seconds (default 120), so a test
// that forgets it leaves nothing running for long.  Stops on SIGTERM too.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "base/locations.h"
#include "client/protocol.h"
#include "wire.h"
#include "wire/byte_io.h"
#include "wire/records.h"

using namespace zud;

namespace {

enum class Mode { kHealthy, kGarbage, kHugeStrings, kCloseAfter, kCursor, kSilent, kEndless };

struct Options {
  Mode mode = Mode::kHealthy;
  uint64_t count = 0;  // 0: the mode's default
  uint64_t after = 0;
  uint64_t cursor = 1;
  uint64_t seed = 1;
  int delay_ms = 500;
  int lifetime_s = 120;
};

Options g_options;

[[noreturn]] void usage() {
  fprintf(stderr,
          "usage: fake_index_server healthy|garbage|huge_strings|close_after|cursor|silent|"
          "endless [--count N] [--after N] [--cursor V] [--seed N] [--delay MS] [--lifetime S]\n");
  exit(2);
}

bool parse_mode(const char* s, Mode* out) {
  static const struct {
    const char* name;
    Mode mode;
  } kModes[] = {{"healthy", Mode::kHealthy},
                {"garbage", Mode::kGarbage},
                {"huge_strings", Mode::kHugeStrings},
                {"close_after", Mode::kCloseAfter},
                {"cursor", Mode::kCursor},
                {"silent", Mode::kSilent},
                {"endless", Mode::kEndless}};
  for (const auto& m : kModes) {
    if (strcmp(s, m.name) == 0) {
      *out = m.mode;
      return true;
    }
  }
  return false;
}

uint64_t parse_number(const char* s) {
  char* end = nullptr;
  errno = 0;
  unsigned long long v = strtoull(s, &end, 0);
  if (errno != 0 || end == s || *end != '\0') usage();
  return v;
}

Options parse_options(int argc, char** argv) {
  Options o;
  if (argc < 2 || !parse_mode(argv[1], &o.mode)) usage();
  for (int i = 2; i < argc; i += 2) {
    if (i + 1 >= argc) usage();
    const std::string flag = argv[i];
    const uint64_t v = parse_number(argv[i + 1]);
    if (flag == "--count") {
      o.count = v;
    } else if (flag == "--after") {
      o.after = v;
    } else if (flag == "--cursor") {
      o.cursor = v;
    } else if (flag == "--seed") {
      o.seed = v;
    } else if (flag == "--delay") {
      o.delay_ms = static_cast<int>(v);
    } else if (flag == "--lifetime") {
      o.lifetime_s = static_cast<int>(v);
    } else {
      usage();
    }
  }
  if (o.count == 0) {
    o.count = o.mode == Mode::kEndless ? 100000 : o.mode == Mode::kGarbage ? 4 << 20 : 3;
  }
  return o;
}

// ---- records ----------------------------------------------------------------

std::string name_of(uint64_t i) { return "f" + std::to_string(i); }

FullMetaEntry full_record(uint64_t i) {
  FullMetaEntry me;
  me.references = 1;
  me.state = KI_STATE_STORED;
  me.size = 10;
  me.path = name_of(i);
  me.mtime = {1700000000, 0};
  snprintf(me._id, sizeof(me._id), "%024llx", static_cast<unsigned long long>(i + 1));
  copy_text(me.hash, KI_FULL_META_HASH);
  return me;
}

SnapMetaEntry snap_entry(uint64_t i) {
  SnapMetaEntry se;
  snprintf(se.full_id, sizeof(se.full_id), "%024llx", static_cast<unsigned long long>(i + 1));
  se.path = name_of(i);
  se.size = 10;
  se.mtime = {1700000000, 0};
  se.perms = 0100644;
  se.user = "alice";
  se.uid = 1000;
  se.group = "staff";
  se.gid = 50;
  return se;
}

SnapsMetaEntry list_record(const std::string& name) {
  SnapsMetaEntry se;
  se.snap_name = name.empty() ? "SNAP01" : name;
  copy_text(se.hash, "abcdefabcdefabcdefabcdef");
  return se;
}

// In huge_strings mode: the record's fixed block, then a first string length
// of 2^62 and nothing more.
void put_huge(std::string* out, const std::string& encoded, size_t block) {
  out->append(encoded, 0, block);
  const uint64_t huge = uint64_t{1} << 62;
  out->append(reinterpret_cast<const char*>(&huge), sizeof(huge));
}

// ---- one connection -----------------------------------------------------------

class FakeConnection {
 public:
  explicit FakeConnection(int fd) : fd_(fd), rng_(0x9e3779b97f4a7c15ull * (g_options.seed + 1)) {}
  ~FakeConnection() { ::close(fd_); }

  void run() {
    zud::FdSource source(fd_);
    wire::RequestReader in(source);
    for (;;) {
      if (g_options.mode == Mode::kGarbage && !client_is_asking()) {
        if (!send(garbage())) return;
        continue;
      }
      int32_t fn = 0;
      if (in.fn_id(&fn) != wire::Read::kOk) return;
      std::string reply;
      if (!read_and_answer(in, fn, &reply)) return;
      if (g_options.mode == Mode::kSilent) {
        usleep(static_cast<useconds_t>(g_options.delay_ms) * 1000);
        return;
      }
      if (g_options.mode == Mode::kGarbage) reply = garbage();
      if (!send(reply)) return;
    }
  }

 private:
  // Reads the request and builds the well-formed (or huge) reply.
  bool read_and_answer(wire::RequestReader& in, int32_t fn, std::string* reply) {
    std::string text;
    uint64_t cursor = 0;
    switch (fn) {
      case KI_FN_SET_ID:
      case KI_FN_SNAP_DROP:
      case KI_FN_FULL_META_REMOVE:
      case KI_FN_SNAPS_META_REMOVE:
        if (in.string(&text) != wire::Read::kOk) return false;
        wire::put_byte(reply, true);
        return true;
      case KI_FN_FULL_META_INC:
      case KI_FN_FULL_META_CHANGE_STATE: {
        int32_t v = 0;
        if (in.string(&text) != wire::Read::kOk || in.i32(&v) != wire::Read::kOk) return false;
        wire::put_byte(reply, true);
        return true;
      }
      case KI_FN_LIST_FULL_META:
      case KI_FN_FULL_META_GET_DELETED:
        return open(reply);
      case KI_FN_LIST_SNAPS_META:
        return open(reply);
      case KI_FN_LIST_SNAP_META:
        if (in.string(&text) != wire::Read::kOk) return false;
        return open(reply);
      case KI_FN_SNAP_GET_CHILDREN:
        if (in.string(&text) != wire::Read::kOk || in.string(&text) != wire::Read::kOk) {
          return false;
        }
        return open(reply);
      case KI_FN_FULL_META_GET_NEXT:
      case KI_FN_SNAP_META_GET_NEXT:
      case KI_FN_SNAPS_META_GET_NEXT:
        if (in.cursor(&cursor) != wire::Read::kOk) return false;
        next(fn, reply);
        return true;
      case KI_FN_SNAP_META_RESET:
        if (in.cursor(&cursor) != wire::Read::kOk) return false;
        sent_ = 0;
        wire::put_byte(reply, true);
        return true;
      case KI_FN_CURSOR_CLOSE:
        if (in.cursor(&cursor) != wire::Read::kOk) return false;
        wire::put_byte(reply, true);
        return true;
      case KI_FN_FULL_META_FIND_BY_PATH: {
        int64_t size = 0;
        struct timespec mtime;
        if (in.string(&text) != wire::Read::kOk || in.i64(&size) != wire::Read::kOk ||
            in.time(&mtime) != wire::Read::kOk) {
          return false;
        }
        put_full(reply, 0);
        return true;
      }
      case KI_FN_FULL_META_INSERT: {
        wire::RequestRecord<FullMetaEntry> r;
        if (in.full_record(&r) != wire::Read::kOk) return false;
        wire::put_byte(reply, true);
        return true;
      }
      case KI_FN_SNAP_META_INSERT:
      case KI_FN_INSERT_FILE:
      case KI_FN_UPDATE_FILE: {
        wire::RequestRecord<SnapMetaEntry> r;
        if (in.string(&text) != wire::Read::kOk || in.snap_entry(&r) != wire::Read::kOk) {
          return false;
        }
        wire::put_byte(reply, true);
        return true;
      }
      case KI_FN_SNAPS_META_INSERT: {
        wire::RequestRecord<SnapsMetaEntry> r;
        if (in.snaps_record(&r) != wire::Read::kOk) return false;
        wire::put_byte(reply, true);
        return true;
      }
      case KI_FN_SNAPS_META_FIND:
        if (in.string(&text) != wire::Read::kOk) return false;
        put_snaps(reply, std::string(wire::text_of(text)));
        wire::put_byte(reply, true);
        return true;
      default:
        return false;
    }
  }

  // A listing: one result set per connection at a time is all the extension's
  // browsing needs; opening one restarts the count.
  bool open(std::string* reply) {
    sent_ = 0;
    const uint64_t cursor = g_options.mode == Mode::kCursor ? g_options.cursor : 1;
    wire::put_cursor(reply, cursor);
    return true;
  }

  void next(int32_t fn, std::string* reply) {
    const bool more = sent_ < g_options.count;
    if (fn == KI_FN_FULL_META_GET_NEXT) {
      more ? put_full(reply, sent_) : wire::put_full_end(reply);
    } else if (fn == KI_FN_SNAP_META_GET_NEXT) {
      more ? put_snap(reply, sent_) : wire::put_snap_end(reply);
    } else {
      more ? put_snaps(reply, name_of(sent_)) : wire::put_snaps_end(reply);
      wire::put_byte(reply, more);
    }
    if (more) ++sent_;
  }

  void put_full(std::string* reply, uint64_t i) {
    std::string bytes;
    FullMetaEntry me = full_record(i);
    encode_full_meta_entry(&bytes, &me);
    put_record(reply, bytes, KI_FULL_META_BLOCK_SIZE);
  }
  void put_snap(std::string* reply, uint64_t i) {
    std::string bytes;
    SnapMetaEntry se = snap_entry(i);
    encode_snap_meta_entry(&bytes, &se);
    put_record(reply, bytes, KI_SNAP_META_BLOCK_SIZE);
  }
  void put_snaps(std::string* reply, const std::string& name) {
    std::string bytes;
    SnapsMetaEntry se = list_record(name);
    encode_snaps_meta_entry(&bytes, &se);
    put_record(reply, bytes, KI_SNAPS_META_BLOCK_SIZE);
  }
  static void put_record(std::string* reply, const std::string& bytes, size_t block) {
    if (g_options.mode == Mode::kHugeStrings) {
      put_huge(reply, bytes, block);
    } else {
      reply->append(bytes);
    }
  }

  // Whether a request arrives within 100 ms (or the client hung up).
  bool client_is_asking() {
    struct pollfd p = {fd_, POLLIN, 0};
    return poll(&p, 1, 100) != 0;
  }

  // Random tokens that look like parts of replies: small 8-byte numbers
  // (string lengths, cursors), runs of zeros (end markers, padding), all-ones
  // words and single random bytes; 1 to 300 bytes in all.
  std::string garbage() {
    const size_t want = 1 + next_random() % 300;
    std::string out;
    while (out.size() < want) {
      const uint64_t r = next_random();
      switch (r % 4) {
        case 0: {
          const uint64_t small = (r >> 8) % 64;
          out.append(reinterpret_cast<const char*>(&small), sizeof(small));
          break;
        }
        case 1:
          out.append(1 + (r >> 8) % 120, '\0');
          break;
        case 2:
          out.append(8, '\xff');
          break;
        default:
          out.push_back(static_cast<char>(r >> 8));
          break;
      }
    }
    out.resize(want);
    return out;
  }
  uint64_t next_random() {
    rng_ ^= rng_ << 13;
    rng_ ^= rng_ >> 7;
    rng_ ^= rng_ << 17;
    return rng_;
  }

  // Writes the reply, cut and followed by a close in close_after mode.
  bool send(const std::string& reply) {
    size_t n = reply.size();
    bool last = false;
    if (g_options.mode == Mode::kCloseAfter || g_options.mode == Mode::kGarbage) {
      const uint64_t limit =
          g_options.mode == Mode::kCloseAfter ? g_options.after : g_options.count;
      const uint64_t room = limit - written_;
      if (n >= room) {
        n = static_cast<size_t>(room);
        last = true;
      }
    }
    if (n > 0 && zud::write_full(fd_, reply.data(), n) != static_cast<ssize_t>(n)) return false;
    written_ += n;
    return !last;
  }

  const int fd_;
  uint64_t rng_;
  uint64_t sent_ = 0;
  uint64_t written_ = 0;
};

int listen_on(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return -1;
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  unlink(path.c_str());
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(fd, 16) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void make_parents(const std::string& path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    mkdir(path.substr(0, slash).c_str(), 0755);
  }
}

}  // namespace

int main(int argc, char** argv) {
  g_options = parse_options(argc, argv);
  signal(SIGPIPE, SIG_IGN);
  const std::string path = zud::server_socket_path();
  make_parents(path);
  int listener = listen_on(path);
  if (listener < 0) {
    fprintf(stderr, "fake_index_server: cannot listen on %s: %s\n", path.c_str(), strerror(errno));
    return 1;
  }
  // Ends the process, and with it every connection, after its lifetime.
  std::thread([] {
    sleep(static_cast<unsigned>(g_options.lifetime_s));
    _exit(0);
  }).detach();
  printf("ready\n");
  fflush(stdout);
  for (;;) {
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    std::thread([fd] { FakeConnection(fd).run(); }).detach();
  }
}
