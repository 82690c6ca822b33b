/*
 * Turns the one-line store address a user writes into a Config, or into null and a reason.
 * parse_config runs its steps in a fixed order over one shared parameter map: take_location splits
 * the line and fills the map, take_endpoint settles host, addressing and bucket, take_tuning
 * checks the limits, and take_credentials looks for the keys last, so a malformed line is refused
 * before a credentials file is opened. A step that fails may leave the Config half filled;
 * parse_config then drops it whole. Secret keeps the signing key outside the heap, in a mapping of
 * its own.
 */
#include "s3_config.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <vector>

#include "s3_text.h"

namespace zud_s3 {

namespace {
constexpr size_t kSecretPage = 4096;
}  // namespace

Secret::~Secret() {
  if (page_ == nullptr) return;
  // The wipe has to come before munmap, because the bytes cannot be reached once the page is gone.
  explicit_bzero(page_, kSecretPage);
  munlock(page_, kSecretPage);
  munmap(page_, kSecretPage);
}

bool Secret::assign(std::string_view value) {
  // Refusing 4096 bytes as well keeps a zero byte after the longest value, 4095 bytes, so c_str()
  // stays terminated.
  if (value.size() >= kSecretPage) return false;
  // The page is mapped on the first assign and then reused, so an earlier c_str() pointer stays
  // valid but shows the new value.
  if (page_ == nullptr) {
    void* p =
        mmap(nullptr, kSecretPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
    page_ = static_cast<char*>(p);
    madvise(page_, kSecretPage, MADV_DONTDUMP);
    mlock(page_, kSecretPage);  // best effort: RLIMIT_MEMLOCK may refuse
  }
  // Clearing the whole page removes the tail of a longer earlier value and supplies the
  // terminator, which memcpy does not copy.
  explicit_bzero(page_, kSecretPage);
  memcpy(page_, value.data(), value.size());
  return true;
}

std::string Config::bucket_url() const {
  if (!virtual_host) return endpoint + "/" + bucket;
  const size_t host = endpoint.find("://") + 3;
  return endpoint.substr(0, host) + bucket + "." + endpoint.substr(host);
}

namespace {

using Params = std::map<std::string, std::string, std::less<>>;

bool valid_bucket(std::string_view b, bool virtual_host) {
  if (b.empty() || b.size() > 255) return false;
  for (char c : b) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    // With virtual addressing the bucket becomes part of the host name, so capitals and "_" pass
    // only when it stays in the path.
    if (!virtual_host) ok = ok || (c >= 'A' && c <= 'Z') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// http[s]://host[:port] with an optional trailing "/"; no user, path or query.
bool parse_endpoint(std::string_view e, Config* c) {
  if (e.substr(0, 7) == "http://") {
    c->https = false;
  } else if (e.substr(0, 8) == "https://") {
    c->https = true;
  } else {
    return false;
  }
  while (!e.empty() && e.back() == '/') e.remove_suffix(1);
  std::string_view authority = e.substr(c->https ? 8 : 7);
  if (authority.empty()) return false;
  // These characters cover names, ports and bracketed IPv6 addresses. Leaving out "/", "?" and "@"
  // is what refuses a path, a query or a user; the port is not checked to be a number.
  for (char ch : authority) {
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
              ch == '.' || ch == '-' || ch == ':' || ch == '[' || ch == ']';
    if (!ok) return false;
  }
  c->endpoint = std::string(e);
  return true;
}

// Reads decimal digits with an optional binary suffix: "64M" gives 64 * 2^20 = 67108864. A bare
// "M" is refused because no digit remains, and *out is written only on success.
bool parse_size(std::string_view s, uint64_t* out) {
  if (s.empty()) return false;
  uint64_t unit = 1;
  switch (s.back()) {
    case 'K':
    case 'k':
      unit = 1ull << 10;
      break;
    case 'M':
    case 'm':
      unit = 1ull << 20;
      break;
    case 'G':
    case 'g':
      unit = 1ull << 30;
      break;
    default:
      break;
  }
  if (unit != 1) s.remove_suffix(1);
  if (s.empty() || s.size() > 12) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  *out = v * unit;
  return true;
}

bool parse_int(std::string_view s, long lo, long hi, long* out) {
  uint64_t v;
  // parse_size accepts suffixes, so the test of the last character is needed to stop "1K" from
  // passing as 1024.
  if (s.empty() || !parse_size(s, &v) || (s.back() < '0' || s.back() > '9')) return false;
  // The bounds are compared as unsigned numbers, so lo must not be negative; the callers pass 0 or
  // 1.
  if (v < static_cast<uint64_t>(lo) || v > static_cast<uint64_t>(hi)) return false;
  *out = static_cast<long>(v);
  return true;
}

// The prefix as "a/b/" (empty components dropped); "." and ".." refused.
bool normalise_prefix(std::string_view p, std::string* out) {
  out->clear();
  while (!p.empty()) {
    size_t slash = p.find('/');
    std::string_view part = p.substr(0, slash);
    p = slash == std::string_view::npos ? std::string_view() : p.substr(slash + 1);
    // Leading, doubled and trailing slashes all give empty parts, so "/a//b" becomes "a/b/".
    if (part.empty()) continue;
    // take_location decodes the prefix before this runs, so a dot written as an escape is judged
    // like a plain one.
    if (part == "." || part == "..") return false;
    *out += std::string(part) + "/";
  }
  return true;
}

bool split_params(std::string_view q, Params* out, std::string* why) {
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view item = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (item.empty()) continue;
    size_t eq = item.find('=');
    std::string name(item.substr(0, eq)), value;
    // The npos test must come first: npos + 1 wraps to 0, and the name itself would be decoded as
    // the value.
    if (eq == std::string_view::npos || !percent_decode(item.substr(eq + 1), &value)) {
      *why = "parameter '" + name.substr(0, 40) + "' has no valid value";
      return false;
    }
    // emplace keeps the first entry and reports a repeat, so no parameter can silently override
    // another.
    if (!out->emplace(name, std::move(value)).second) {
      *why = "parameter '" + name.substr(0, 40) + "' is given twice";
      return false;
    }
  }
  return true;
}

// A variable that is set but empty counts as unset, which lets the callers fall through to their
// next source.
const char* env(const char* name) {
  const char* v = getenv(name);
  return v != nullptr && v[0] != '\0' ? v : nullptr;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // getline leaves the "\r" of a CRLF line end in place, so it is trimmed here, at the end only.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return std::string(s);
}

// The keys of one section of an AWS-style credentials file.
bool read_credentials_file(const std::string& path, const std::string& profile, Config* c,
                           std::string* why) {
  std::ifstream in(path);
  if (!in) {
    *why = "no credentials: none given, none in the environment, and no file " + path;
    return false;
  }
  std::string line, section, secret;
  bool found = false;
  for (int n = 0; n < 10000 && std::getline(in, line); n++) {
    std::string t = trim(line);
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    if (t.front() == '[' && t.back() == ']') {
      // The section holds until the next header. If a section appears twice, both parts are read
      // and later keys replace earlier ones.
      section = trim(std::string_view(t).substr(1, t.size() - 2));
      continue;
    }
    if (section != profile) continue;
    // Only the first "=" splits the line, so a value that contains "=" stays whole.
    size_t eq = t.find('=');
    if (eq == std::string::npos) continue;
    std::string key = trim(std::string_view(t).substr(0, eq));
    std::string value = trim(std::string_view(t).substr(eq + 1));
    if (key == "aws_access_key_id") c->access_key = value, found = true;
    if (key == "aws_secret_access_key") secret = value;
    if (key == "aws_session_token") c->session_token = value;
  }
  // found records only that an access key line was there; parse_config catches an empty value. A
  // secret too long for its page ends in the same message.
  bool ok = found && !secret.empty() && c->secret.assign(secret);
  // Wipes this plain copy on success and failure alike; Secret holds its own by now.
  explicit_bzero(secret.data(), secret.size());
  if (!ok) *why = "no complete credentials in section [" + profile + "] of " + path;
  return ok;
}

// Tries the parameters, then the environment, then the file, and takes both keys from the same
// source. The environment counts only when both of its variables are set. A session_token
// parameter is stored first, so a token found in the environment or file replaces it.
bool take_credentials(Params& p, Config* c, std::string* why) {
  auto key = p.find("access_key"), secret = p.find("secret_key");
  if ((key == p.end()) != (secret == p.end())) {
    *why = "access_key and secret_key go together";
    return false;
  }
  if (auto t = p.find("session_token"); t != p.end()) c->session_token = t->second;
  if (key != p.end()) {
    c->access_key = key->second;
    return c->secret.assign(secret->second);
  }
  if (env("AWS_ACCESS_KEY_ID") != nullptr && env("AWS_SECRET_ACCESS_KEY") != nullptr) {
    c->access_key = env("AWS_ACCESS_KEY_ID");
    if (env("AWS_SESSION_TOKEN") != nullptr) c->session_token = env("AWS_SESSION_TOKEN");
    return c->secret.assign(env("AWS_SECRET_ACCESS_KEY"));
  }
  std::string file;
  if (auto f = p.find("credentials_file"); f != p.end()) {
    file = f->second;
  } else if (env("AWS_SHARED_CREDENTIALS_FILE") != nullptr) {
    file = env("AWS_SHARED_CREDENTIALS_FILE");
  } else if (env("HOME") != nullptr) {
    file = std::string(env("HOME")) + "/.aws/credentials";
  }
  std::string profile = "default";
  if (auto pr = p.find("profile"); pr != p.end()) {
    profile = pr->second;
  } else if (env("AWS_PROFILE") != nullptr) {
    profile = env("AWS_PROFILE");
  }
  return read_credentials_file(file, profile, c, why);
}

bool take_tuning(const Params& p, Config* c, std::string* why) {
  long v;
  for (const auto& [name, value] : p) {
    // Names that belong to the other steps match no branch and pass as they are.
    bool ok = true;
    if (name == "multipart_threshold") {
      ok = parse_size(value, &c->multipart_threshold) && c->multipart_threshold > 0;
    } else if (name == "part_size") {
      // Accepts 5242880 to 5368709120 bytes, the range S3 allows for a part other than the last.
      ok = parse_size(value, &c->part_size) && c->part_size >= (5ull << 20) &&
           c->part_size <= (5ull << 30);
    } else if (name == "parallel_parts") {
      ok = parse_int(value, 1, 32, &v), c->parallel_parts = static_cast<int>(v);
    } else if (name == "attempts") {
      ok = parse_int(value, 1, 20, &v), c->attempts = static_cast<int>(v);
    } else if (name == "retry_seconds") {
      ok = parse_int(value, 0, 86400, &c->retry_seconds);
    } else if (name == "connect_timeout") {
      ok = parse_int(value, 1, 3600, &c->connect_timeout);
    } else if (name == "low_speed_time") {
      ok = parse_int(value, 1, 3600, &c->low_speed_time);
    }
    if (!ok) {
      *why = "parameter '" + name + "' is out of range or not a number";
      return false;
    }
  }
  return true;
}

// A name looked up by any of the take_ functions must also be listed here, or take_location
// refuses it as unknown. A name listed but looked up nowhere would be accepted without effect.
const std::vector<std::string_view> kNames = {
    "endpoint",      "region",           "addressing", "access_key",    "secret_key",
    "session_token", "credentials_file", "profile",    "ca_file",       "multipart_threshold",
    "part_size",     "parallel_parts",   "attempts",   "retry_seconds", "connect_timeout",
    "low_speed_time"};

bool take_location(std::string_view auth, Config* c, Params* params, std::string* why) {
  if (auth.substr(0, 5) != "s3://") {
    *why = "the data must start with s3://";
    return false;
  }
  auth.remove_prefix(5);
  // The query is cut off first, so a "/" inside a value, as in an endpoint, is not taken for the
  // start of the prefix.
  size_t q = auth.find('?');
  std::string_view location = auth.substr(0, q);
  if (q != std::string_view::npos && !split_params(auth.substr(q + 1), params, why)) return false;
  for (const auto& entry : *params) {
    bool known = false;
    for (std::string_view n : kNames) known = known || entry.first == n;
    if (!known) {
      *why = "unknown parameter '" + entry.first.substr(0, 40) + "'";
      return false;
    }
  }
  size_t slash = location.find('/');
  // The bucket is only cut out here; which characters it may have depends on the addressing, which
  // take_endpoint settles.
  c->bucket = std::string(location.substr(0, slash));
  std::string prefix;
  if (slash != std::string_view::npos && !percent_decode(location.substr(slash + 1), &prefix)) {
    *why = "the key prefix has a malformed % escape";
    return false;
  }
  if (!normalise_prefix(prefix, &c->prefix)) {
    *why = "the key prefix has a \".\" or \"..\" component";
    return false;
  }
  return true;
}

bool take_endpoint(const Params& p, Config* c, std::string* why) {
  if (auto r = p.find("region"); r != p.end()) c->region = r->second;
  // The region goes into the default host name, so characters that would end the host or start a
  // port are refused.
  if (c->region.empty() || c->region.find_first_of(":/ ") != std::string::npos) {
    *why = "the region is not a valid name";
    return false;
  }
  auto e = p.find("endpoint");
  if (e == p.end()) {
    c->endpoint = "https://s3." + c->region + ".amazonaws.com";
    c->https = true;
    c->virtual_host = true;
  } else if (!parse_endpoint(e->second, c)) {
    *why = "the endpoint must be http://host[:port] or https://host[:port]";
    return false;
  }
  if (auto a = p.find("addressing"); a != p.end()) {
    if (a->second != "path" && a->second != "virtual") {
      *why = "addressing must be path or virtual";
      return false;
    }
    // An explicit choice overrides both defaults: virtual for the AWS host above, path for a given
    // endpoint.
    c->virtual_host = a->second == "virtual";
  }
  if (auto ca = p.find("ca_file"); ca != p.end()) c->ca_file = ca->second;
  // Must follow the addressing step, since virtual_host selects the allowed characters.
  if (!valid_bucket(c->bucket, c->virtual_host)) {
    *why = "the bucket name is empty or has characters a bucket name cannot have";
    return false;
  }
  return true;
}

}  // namespace

// The parameters hold the secret: wiped however parsing ends.
struct WipedParams {
  Params params;
  ~WipedParams() {
    // Only the values are wiped, over their current length; the names stay readable.
    for (auto& entry : params) explicit_bzero(entry.second.data(), entry.second.size());
  }
};

std::unique_ptr<Config> parse_config(std::string_view auth, std::string* why) {
  auto c = std::make_unique<Config>();
  WipedParams wiped;
  Params& params = wiped.params;
  if (!take_location(auth, c.get(), &params, why) || !take_endpoint(params, c.get(), why) ||
      !take_tuning(params, c.get(), why)) {
    return nullptr;
  }
  if (!take_credentials(params, c.get(), why)) {
    // A failed Secret::assign sets no reason, so one is supplied here. This relies on the caller
    // passing in an empty string.
    if (why->empty()) *why = "the credentials could not be kept";
    return nullptr;
  }
  // Catches pairs that are present but blank, such as "access_key=&secret_key=", which
  // take_credentials lets through.
  if (c->access_key.empty() || c->secret.empty()) {
    *why = "the access key and the secret key must not be empty";
    return nullptr;
  }
  return c;
}

}  // namespace zud_s3
