/*
 * Decides which account ids and snapshot names may become parts of file names, and derives and
 * recognises aside names. Both validators share one length and byte check and then add their own
 * reserved words.
 */
#include "wire/name_rules.h"

namespace zud {
namespace name_rules {
namespace {

bool refused_byte(unsigned char c) {
  // The parameter is unsigned, so bytes from 0x80 up, as in UTF-8 names, pass instead of comparing
  // as negative.
  if (c < 0x20 || c == 0x7f) return true;
  switch (c) {
    case '/':
    case '\\':
    case ':':
    case ',':
    case '"':
    case '(':
    case ')':
    case '[':
    case ']':
    case '{':
    case '}':
      return true;
    default:
      return false;
  }
}

bool valid_file_part(std::string_view name, size_t max) {
  if (name.empty() || name.size() > max) return false;
  for (unsigned char c : name) {
    if (refused_byte(c)) return false;
  }
  return !name.starts_with("..") && !name.starts_with("WiredTiger");
}

}  // namespace

bool valid_account_id(std::string_view id) {
  return valid_file_part(id, kAccountIdMax) && id.find("snap.") == std::string_view::npos &&
         id.find("snaps_meta") == std::string_view::npos;
}

bool valid_snapshot_name(std::string_view name) {
  return valid_file_part(name, kSnapshotNameMax) && name != "snaps_meta" && name != "full_meta";
}

bool can_stage(std::string_view name) {
  return name.size() >= kStageNameMin && valid_snapshot_name(name);
}

// "daily" becomes "..ily". Check can_stage first: substr(2) throws std::out_of_range for a name
// shorter than two bytes.
std::string aside_name(std::string_view name) { return ".." + std::string(name.substr(2)); }

bool is_aside_name(std::string_view name) {
  if (name.size() < kStageNameMin || name.size() > kSnapshotNameMax) return false;
  if (!name.starts_with("..")) return false;
  for (unsigned char c : name.substr(2)) {
    if (refused_byte(c)) return false;
  }
  return true;
}

}  // namespace name_rules
}  // namespace zud
