// Text helpers of the S3 plug-in: the URI encoding Signature V4 expects,
// the little XML the store answers with, and result messages.
#pragma once

#include <string>
#include <string_view>

namespace zud_s3 {

// Percent-encodes every byte but the unreserved ones (A-Z a-z 0-9 - . _ ~),
// with upper-case hex; "/" stays as it is when keep_slash is set (an object
// key in a path).  This is the canonical form, so the signature curl computes
// over the URL matches the one the store computes.
std::string uri_encode(std::string_view s, bool keep_slash);

// Decodes %XX escapes (and nothing else).  False on a malformed escape.
bool percent_decode(std::string_view s, std::string* out);

// The text of the first <name>...</name> element of xml, with the five
// predefined entities decoded; empty when there is none.
std::string xml_value(std::string_view xml, std::string_view name);

// Escapes & < > " ' for an XML text node.
std::string xml_escape(std::string_view s);

// printf into a std::string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace zud_s3
