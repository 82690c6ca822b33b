/*
 * Turns the command line into a ServerOptions and builds the help text. parse_options first fills
 * in the default paths, then lets getopt_long walk argv, storing each value once its range has
 * been checked, and finally resolves the socket's group. The first bad option ends the parse with
 * an error Status, so the caller must not use the options unless the Status is ok. --help and
 * --version also end it early, before the group is resolved.
 */
#include "options.h"

#include <getopt.h>
#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "base/locations.h"

using namespace zud;

namespace {

// Values for options that have no short letter. They start at 1000, above any character code, so
// in the switch of parse_options they cannot collide with a letter such as 's' or with the ':' and
// '?' that getopt_long returns itself.
enum LongOnly {
  kCacheSize = 1000,
  kCheckpointInterval,
  kLogFileMax,
  kNoLogPrealloc,
  kCheck,
  kVersion,
  kMinFreeSpace,
  kMaxTables,
};

// With a null flag pointer getopt_long returns the last column, so --socket and -s reach the same
// case. A new option needs a row here, a case in parse_options and a line in usage_text; the
// all-null row must stay last because it ends the scan.
const struct option kLongOptions[] = {
    {"socket", required_argument, nullptr, 's'},
    {"data-dir", required_argument, nullptr, 'd'},
    {"group", required_argument, nullptr, 'g'},
    {"foreground", no_argument, nullptr, 'f'},
    {"max-connections", required_argument, nullptr, 'm'},
    {"verbose", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, 'h'},
    {"cache-size", required_argument, nullptr, kCacheSize},
    {"checkpoint-interval", required_argument, nullptr, kCheckpointInterval},
    {"log-file-max", required_argument, nullptr, kLogFileMax},
    {"no-log-prealloc", no_argument, nullptr, kNoLogPrealloc},
    {"check", no_argument, nullptr, kCheck},
    {"version", no_argument, nullptr, kVersion},
    {"min-free-space", required_argument, nullptr, kMinFreeSpace},
    {"max-tables", required_argument, nullptr, kMaxTables},
    {nullptr, 0, nullptr, 0},
};

// Accepts a whole decimal number within min..max and leaves *out untouched otherwise, so a
// rejected value never replaces a default.
bool parse_int(const char* text, int min, int max, int* out) {
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an older error would
  // otherwise reject a good number.
  errno = 0;
  long v = strtol(text, &end, 10);
  // end == text catches text without digits, including an empty value; *end catches trailing
  // characters, so "64MB" fails at the 'M'. The range is tested on the long, before the cast to
  // int could cut it.
  if (errno != 0 || end == text || *end != '\0' || v < min || v > max) return false;
  *out = static_cast<int>(v);
  return true;
}

// The same rules as parse_int, for limits that may exceed 32 bits.
bool parse_long(const char* text, long long min, long long max, long long* out) {
  char* end = nullptr;
  errno = 0;
  long long v = strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < min || v > max) return false;
  *out = v;
  return true;
}

// A name in the group database wins over a number: "1000" is first looked up as a name and is read
// as a group id only when that finds nothing.
zud::Status resolve_group(ServerOptions* o) {
  if (o->group_name.empty()) {
    o->group = getegid();
    return zud::Status::OK();
  }
  std::vector<char> buf(16384);
  struct group gr;
  struct group* found = nullptr;
  // getgrnam_r returns 0 for an unknown name too and then leaves found null, so both must be
  // tested. The strings of gr point into buf; only the id is taken out.
  if (getgrnam_r(o->group_name.c_str(), &gr, buf.data(), buf.size(), &found) == 0 &&
      found != nullptr) {
    o->group = found->gr_gid;
    return zud::Status::OK();
  }
  int numeric = 0;
  if (parse_int(o->group_name.c_str(), 0, INT_MAX, &numeric)) {
    o->group = static_cast<gid_t>(numeric);
    return zud::Status::OK();
  }
  return zud::Status::Errorf("unknown group: %s", o->group_name.c_str());
}

zud::Status bad_value(const char* option, const char* value) {
  return zud::Status::Errorf("invalid value for --%s: %s", option, value);
}

}  // namespace

// The default paths are asked for on each call, but the other defaults and ranges are typed into
// the text. They repeat the initialisers of ServerOptions and the limits in parse_options and must
// be changed together with them.
std::string usage_text() {
  return "Usage: dozorurur [options]\n"
         "The zudurivi index server: answers the index protocol on a UNIX socket and keeps\n"
         "the index in WiredTiger.\n"
         "\n"
         "  -s, --socket PATH            listening socket\n"
         "                               (default " +
         zud::server_socket_path() +
         ")\n"
         "  -d, --data-dir PATH          data directory\n"
         "                               (default " +
         zud::server_data_dir() +
         ")\n"
         "  -g, --group NAME             group of the socket (default: the server's group);\n"
         "                               its members may use every account\n"
         "  -f, --foreground             do not detach (for systemd and tests)\n"
         "  -m, --max-connections N      connections served at once, 1-4096 (default 512)\n"
         "  -v, --verbose                log every connection\n"
         "      --cache-size MB          storage cache (default 256)\n"
         "      --checkpoint-interval S  seconds between checkpoints (default 60)\n"
         "      --log-file-max MB        size of each journal file (default 100)\n"
         "      --no-log-prealloc        do not preallocate journal files\n"
         "      --min-free-space MB      refuse writes while the data directory's file\n"
         "                               system has less free (default 256; 0: no floor)\n"
         "      --max-tables N           tables one account may hold (default 10000)\n"
         "      --check                  check the index of the data directory (the server\n"
         "                               stopped) and exit: one line per problem on\n"
         "                               standard output; exit 0 clean, 1 problems, 2 failed\n"
         "      --version                print the server's and WiredTiger's versions\n"
         "  -h, --help                   show this text\n"
         "\n"
         "The prefix /usr/local/durudov of the default paths is replaced by\n"
         "$ZUDURIVI_ROOT when that is set.  Logs go to standard error.  Started by root\n"
         "on a data directory that belongs to another user, it runs as that user.\n";
}

zud::Status parse_options(int argc, char** argv, ServerOptions* o) {
  o->socket_path = zud::server_socket_path();
  o->data_dir = zud::server_data_dir();
  // getopt keeps its position in globals; this starts at the first argument. With opterr at 0 it
  // prints nothing, leaving the message to the returned Status.
  optind = 1;
  opterr = 0;
  int c;
  // The leading ':' makes a missing value come back as ':' instead of '?', which gives it its own
  // message below.
  while ((c = getopt_long(argc, argv, ":s:d:g:fm:vh", kLongOptions, nullptr)) != -1) {
    switch (c) {
      case 's':
        o->socket_path = optarg;
        break;
      case 'd':
        o->data_dir = optarg;
        break;
      case 'g':
        o->group_name = optarg;
        break;
      case 'f':
        o->foreground = true;
        break;
      case 'v':
        o->verbose = true;
        break;
      case 'h':
        // Arguments are handled in order, so what stands before --help has already been checked:
        // "--help -m 0" shows the help, while "-m 0 --help" fails on the 0.
        o->help = true;
        return zud::Status::OK();
      case 'm':
        if (!parse_int(optarg, 1, 4096, &o->max_connections)) {
          return bad_value("max-connections", optarg);
        }
        break;
      case kCacheSize:
        if (!parse_int(optarg, 1, 1 << 20, &o->cache_size_mb))
          return bad_value("cache-size", optarg);
        break;
      case kCheckpointInterval:
        if (!parse_int(optarg, 1, 100000, &o->checkpoint_secs)) {
          return bad_value("checkpoint-interval", optarg);
        }
        break;
      case kLogFileMax:
        if (!parse_int(optarg, 1, 2047, &o->log_file_max_mb)) {
          return bad_value("log-file-max", optarg);
        }
        break;
      case kNoLogPrealloc:
        o->log_prealloc = false;
        break;
      case kCheck:
        o->check = true;
        break;
      case kVersion:
        o->version = true;
        return zud::Status::OK();
      case kMinFreeSpace:
        // The upper bound of 2^40 MB becomes 2^60 bytes when resource_limits::configure shifts it
        // by 20, which still fits in 64 bits.
        if (!parse_long(optarg, 0, 1LL << 40, &o->min_free_mb)) {
          return bad_value("min-free-space", optarg);
        }
        break;
      case kMaxTables:
        if (!parse_long(optarg, 3, 1LL << 40, &o->max_tables)) {
          return bad_value("max-tables", optarg);
        }
        break;
      case ':':
        return zud::Status::Errorf("option %s needs a value", argv[optind - 1]);
      default:
        return zud::Status::Errorf("unknown option %s", argv[optind - 1]);
    }
  }
  // GNU getopt moves arguments that are not options to the end, so optind now points at the first
  // of them, if there is one.
  if (optind < argc) return zud::Status::Errorf("unexpected argument %s", argv[optind]);
  // An explicit empty value, as in --data-dir "", has replaced the default by now, so the test has
  // to come after the loop.
  if (o->socket_path.empty() || o->data_dir.empty()) {
    return zud::Status::Error("the socket path and the data directory must not be empty");
  }
  return resolve_group(o);
}
