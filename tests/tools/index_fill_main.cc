// zud_index_fill: writes index records for one account into the running
// dozorurur, so tests can browse and print an index without a backup.
//
//   zud_index_fill <account id>  < records
//
// One record per line, fields separated by TAB (empty fields allowed):
//   snap  <snap name> <path> <mode> <size> <mtime> [<user> <group> <full id> <link> <uid> <gid>]
//   full  <id> <path> <size> <mtime> <state> <references>
//   snaps <snap name> <hash>
// Numbers are decimal, or octal with a leading 0 (modes); an mtime is
// <seconds>[.<nanoseconds>].  Empty lines and lines starting with # are skipped.
// Exits 1 at the first line that cannot be parsed or stored.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "client/index_client.h"
#include "client/index_connection.h"
#include "wire/records.h"

using namespace zud;

namespace {

std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  while (true) {
    size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab - start));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

bool parse_number(const std::string& text, long long* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  *out = std::strtoll(text.c_str(), &end, 0);
  return *end == '\0';
}

bool parse_time(const std::string& text, struct timespec* out) {
  size_t dot = text.find('.');
  long long sec = 0, nsec = 0;
  if (!parse_number(text.substr(0, dot), &sec)) return false;
  if (dot != std::string::npos && !parse_number(text.substr(dot + 1), &nsec)) return false;
  out->tv_sec = sec;
  out->tv_nsec = nsec;
  return true;
}

// The i-th field, or "" when the line has fewer.
std::string field(const std::vector<std::string>& f, size_t i) {
  return i < f.size() ? f[i] : std::string();
}

bool store_snap(IndexClient* client, const std::vector<std::string>& f) {
  if (f.size() < 6) return false;
  SnapMetaEntry se;
  long long mode = 0, size = 0, uid = 0, gid = 0;
  if (!parse_number(f[3], &mode) || !parse_number(f[4], &size) || !parse_time(f[5], &se.mtime)) {
    return false;
  }
  se.path = f[2];
  se.perms = static_cast<uint32_t>(mode);
  se.size = size;
  se.user = field(f, 6);
  se.group = field(f, 7);
  copy_text(se.full_id, field(f, 8).c_str());
  se.link = field(f, 9);
  if (f.size() > 10 && !parse_number(f[10], &uid)) return false;
  if (f.size() > 11 && !parse_number(f[11], &gid)) return false;
  se.uid = static_cast<uint32_t>(uid);
  se.gid = static_cast<uint32_t>(gid);
  return client->snap_meta_insert(f[1], se) != 0;
}

bool store_full(IndexClient* client, const std::vector<std::string>& f) {
  if (f.size() < 7) return false;
  FullMetaEntry me;
  long long size = 0, state = 0, refs = 0;
  if (!parse_number(f[3], &size) || !parse_time(f[4], &me.mtime) || !parse_number(f[5], &state) ||
      !parse_number(f[6], &refs)) {
    return false;
  }
  copy_text(me._id, f[1].c_str());
  me.path = f[2];
  me.size = size;
  me.state = static_cast<int32_t>(state);
  me.references = static_cast<int32_t>(refs);
  copy_text(me.hash, KI_FULL_META_HASH);
  return client->full_meta_insert(me) != 0;
}

bool store_snaps(IndexClient* client, const std::vector<std::string>& f) {
  if (f.size() < 3) return false;
  SnapsMetaEntry se;
  se.snap_name = f[1];
  copy_text(se.hash, f[2].c_str());
  return client->snaps_meta_insert(se) != 0;
}

bool store_line(IndexClient* client, const std::string& line) {
  std::vector<std::string> f = split_tabs(line);
  if (f[0] == "snap") return store_snap(client, f);
  if (f[0] == "full") return store_full(client, f);
  if (f[0] == "snaps") return store_snaps(client, f);
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <account id> < records\n", argv[0]);
    return 2;
  }
  process_protocol = protocol_init();
  SharedClient* connection = nullptr;
  zud::Status status = connect_index_server(argv[1], &connection);
  if (!status.ok()) {
    std::fprintf(stderr, "zud_index_fill: %s\n", status.message().c_str());
    return 1;
  }
  int rc = 0;
  std::string line;
  for (int number = 1; std::getline(std::cin, line); ++number) {
    if (line.empty() || line[0] == '#') continue;
    if (!store_line(shared_client_get(connection), line)) {
      std::fprintf(stderr, "zud_index_fill: line %d not stored: %s\n", number, line.c_str());
      rc = 1;
      break;
    }
  }
  shared_client_destroy(connection);
  return rc;
}
