/*
 * Converts text between plain bytes and the escaped forms of URLs and XML, and formats short
 * messages. The functions share no state and can be called in any order. percent_decode undoes
 * uri_encode, and xml_value decodes the entities that xml_escape writes.
 */
#include "s3_text.h"

#include <cstdarg>
#include <cstdio>

namespace zud_s3 {

std::string uri_encode(std::string_view s, bool keep_slash) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3 / 2);
  // Unsigned, so that byte 0xC3 gives the indexes 12 and 3 and becomes "%C3"; a negative char
  // would index before the start of kHex.
  for (unsigned char c : s) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '~' || (keep_slash && c == '/');
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

namespace {
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

bool percent_decode(std::string_view s, std::string* out) {
  out->clear();
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') {
      out->push_back(s[i]);
      continue;
    }
    // A digit beyond the end counts as a bad one, so a trailing "%4" fails. "%2F" gives 2 * 16 +
    // 15 = 47, a slash. After a failure, out keeps what was decoded before the bad escape.
    int hi = i + 1 < s.size() ? hex_digit(s[i + 1]) : -1;
    int lo = i + 2 < s.size() ? hex_digit(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

// The opening tag must match exactly, so an element with attributes is not found.
std::string xml_value(std::string_view xml, std::string_view name) {
  const std::string open = "<" + std::string(name) + ">";
  const std::string close = "</" + std::string(name) + ">";
  size_t start = xml.find(open);
  if (start == std::string_view::npos) return std::string();
  start += open.size();
  size_t end = xml.find(close, start);
  if (end == std::string_view::npos) return std::string();
  std::string_view raw = xml.substr(start, end - start);
  static const struct {
    std::string_view entity;
    char c;
  } kEntities[] = {{"&quot;", '"'}, {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&apos;", '\''}};
  std::string out;
  // One pass that never looks at its own output: "&amp;lt;" becomes "&lt;", not "<". An unknown
  // entity is copied unchanged.
  for (size_t i = 0; i < raw.size(); i++) {
    bool done = false;
    if (raw[i] == '&') {
      for (const auto& e : kEntities) {
        if (raw.substr(i, e.entity.size()) == e.entity) {
          out.push_back(e.c);
          i += e.entity.size() - 1;
          done = true;
          break;
        }
      }
    }
    if (!done) out.push_back(raw[i]);
  }
  return out;
}

std::string xml_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// A result longer than 1023 bytes is cut to that length.
std::string format(const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  return buf;
}

}  // namespace zud_s3
