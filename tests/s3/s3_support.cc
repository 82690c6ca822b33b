/*
 * Gives the tests what they need around the plug-in: the gateway's settings from the environment,
 * the plug-in loaded with dlopen, and an S3 client of their own built on libcurl. That client
 * signs and sends requests without any plug-in code, so tests can check independently what the
 * plug-in has stored. Listings are read by scanning the reply for tags, and continue from page to
 * page by token. Small helpers make repeatable data, hash it and handle files.
 */
#include "s3_support.h"

#include <curl/curl.h>
#include <dirent.h>
#include <dlfcn.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

namespace s3_test {

namespace {

std::string env(const char* name) {
  const char* v = getenv(name);
  return v != nullptr ? v : "";
}

// '/' stays in an object's path but is encoded in a query value: the prefix "t/a/" becomes
// "t%2Fa%2F".
std::string encode(const std::string& s, bool keep_slash) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

// Collects the text between exact open and close tags, in document order, without parsing the XML.
// Asking for "Key" does not match <KeyCount>, because the ">" is part of the search.
std::vector<std::string> values(const std::string& xml, const std::string& name) {
  std::vector<std::string> out;
  const std::string open = "<" + name + ">", close = "</" + name + ">";
  for (size_t at = 0; (at = xml.find(open, at)) != std::string::npos;) {
    size_t end = xml.find(close, at);
    if (end == std::string::npos) break;
    std::string v = xml.substr(at + open.size(), end - at - open.size());
    for (size_t amp; (amp = v.find("&amp;")) != std::string::npos;) v.replace(amp, 5, "&");
    out.push_back(v);
    // Goes on from the closing tag, whose "</" can't match the opening one.
    at = end;
  }
  return out;
}

size_t collect(char* data, size_t size, size_t n, void* arg) {
  // curl may deliver a body in several pieces, so they are appended. Returning any other number
  // than it passed would make curl abort the transfer.
  static_cast<std::string*>(arg)->append(data, size * n);
  return size * n;
}

// curl calls this once per header line. The status line has no colon and is passed over. Names are
// lowercased so that tests can look up "etag" however the server spells it; a repeated header
// keeps its last value.
size_t collect_header(char* data, size_t size, size_t n, void* arg) {
  std::string line(data, size * n);
  size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    // Removes the line end too. For a value of nothing but blanks the search gives npos, and npos
    // + 1 is 0, so the whole value goes.
    value.erase(value.find_last_not_of("\r\n ") + 1);
    (*static_cast<std::map<std::string, std::string>*>(arg))[name] = value;
  }
  return size * n;
}

}  // namespace

bool Gateway::from_env(Gateway* g) {
  g->endpoint = env("ZUD_RGW_ENDPOINT");
  g->https_endpoint = env("ZUD_RGW_HTTPS_ENDPOINT");
  g->ca_file = env("ZUD_RGW_CA_FILE");
  g->access_key = env("ZUD_RGW_ACCESS_KEY");
  g->secret_key = env("ZUD_RGW_SECRET_KEY");
  g->bucket = env("ZUD_RGW_BUCKET");
  g->dir = env("ZUD_RGW_DIR");
  g->script = env("ZUD_RGW_SCRIPT");
  // Only the endpoint and the secret decide whether there is a gateway; the other fields may be
  // empty even when this returns true.
  return !g->endpoint.empty() && !g->secret_key.empty();
}

bool Gateway::control(const std::string& command) const {
  const std::string cmd = "'" + script + "' " + command + " '" + dir + "' >/dev/null 2>&1";
  // The script's output is discarded, so its exit status is all that counts.
  return system(cmd.c_str()) == 0;
}

Plugin::Plugin() {
  const std::string path = std::string(ZUD_BUILD_DIR) + "/plugins/s3/libzudurivi_s3.so";
  // RTLD_NOW makes an unresolved symbol fail here rather than in the middle of a test; RTLD_LOCAL
  // keeps the plug-in's symbols from serving libraries loaded later.
  lib_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib_ == nullptr) {
    error_ = dlerror();
    return;
  }
  auto sym = [this](const char* name) { return dlsym(lib_, name); };
  init_ = reinterpret_cast<j_init_iface_v2>(sym("init_v2"));
  upload_ = reinterpret_cast<j_upload_iface_v2>(sym("upload_v2"));
  download_ = reinterpret_cast<j_download_iface_v2>(sym("download_v2"));
  delete_ = reinterpret_cast<j_delete_iface_v2>(sym("delete_v2"));
  dtor_ = reinterpret_cast<j_dtor_iface_v2>(sym("dtor_v2"));
  session_init_ = reinterpret_cast<j_session_init_iface_v2>(sym("session_init_v2"));
  session_close_ = reinterpret_cast<j_session_close_iface_v2>(sym("session_close_v2"));
  sync_ = reinterpret_cast<j_session_sync_iface_v2>(sym("session_sync_v2"));
  auto version = reinterpret_cast<j_get_interface_version>(sym("get_interface_version"));
  // version is tested for null before it is called; the order of the conditions matters.
  if (!init_ || !upload_ || !download_ || !delete_ || !dtor_ || !session_init_ || !session_close_ ||
      !sync_ || !version || version() != 2) {
    error_ = "an entry point is missing or the version is not 2";
    dlclose(lib_);
    // Reset so that the destructor does not close the library a second time.
    lib_ = nullptr;
  }
}

Plugin::~Plugin() {
  if (lib_ != nullptr) dlclose(lib_);
}

// Turns a plug-in's response into an Outcome and frees it, so r must come from malloc and not be
// used afterwards. A null response gives a default Outcome.
Outcome Plugin::take(CmdResponse* r) {
  Outcome o;
  if (r == nullptr) return o;
  o.code = r->code;
  // Bounded by the size of the array, in case the message fills it without a terminating zero.
  o.message = std::string(r->result_msg, strnlen(r->result_msg, sizeof(r->result_msg)));
  free(r);
  return o;
}

RawReply RawS3::request(const std::string& method, const std::string& key, const std::string& query,
                        const std::string& body, const std::vector<std::string>& headers) const {
  RawReply reply;
  CURL* h = curl_easy_init();
  std::string url = gw_.endpoint + "/" + gw_.bucket + "/" + encode(key, true);
  if (!query.empty()) url += "?" + query;
  curl_slist* list = nullptr;
  // S3 wants the SHA-256 of the body in this header on signed requests, even when the body is
  // empty.
  list = curl_slist_append(list, ("x-amz-content-sha256: " + Sha256(body)).c_str());
  for (const std::string& hdr : headers) list = curl_slist_append(list, hdr.c_str());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_AWS_SIGV4, "aws:amz:us-east-1:s3");
  curl_easy_setopt(h, CURLOPT_USERNAME, gw_.access_key.c_str());
  curl_easy_setopt(h, CURLOPT_PASSWORD, gw_.secret_key.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &reply.headers);
  if (method == "PUT" || method == "POST") {
    // curl keeps the pointer and copies nothing, so body must stay alive until the transfer is
    // done. This option also selects POST; for PUT the method is replaced further down.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  if (method == "HEAD") {
    // Tells curl to expect no body. With HEAD set as a custom method it would wait for the bytes
    // that Content-Length announces.
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (method != "GET" && method != "POST") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  // If the transfer itself fails, status keeps its initial value.
  if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(h);
  return reply;
}

// The bucket itself is addressed by an empty key. S3 returns a listing in pages of up to 1000
// keys, so this asks again with the token of the last page until a page is not marked as
// truncated.
std::vector<std::string> RawS3::list(const std::string& prefix) const {
  std::vector<std::string> keys;
  std::string token;
  for (int page = 0; page < 1000; page++) {
    // The parameters are in alphabetical order, the order in which Signature Version 4 signs them.
    std::string q = token.empty() ? "" : "continuation-token=" + encode(token, false) + "&";
    q += "list-type=2&prefix=" + encode(prefix, false);
    RawReply r = request("GET", "", q);
    for (const std::string& k : values(r.body, "Key")) keys.push_back(k);
    std::vector<std::string> next = values(r.body, "NextContinuationToken");
    if (r.body.find("<IsTruncated>true") == std::string::npos || next.empty()) break;
    token = next[0];
  }
  return keys;
}

std::vector<std::string> RawS3::uploads(const std::string& prefix) const {
  RawReply r = request("GET", "", "prefix=" + encode(prefix, false) + "&uploads=");
  return values(r.body, "Key");
}

std::string Sha256(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  std::string hex;
  static const char kHex[] = "0123456789abcdef";
  // Two lowercase digits per byte, 64 in all, to be compared as plain text with the checksum
  // header.
  for (unsigned i = 0; i < n; i++) hex += {kHex[md[i] >> 4], kHex[md[i] & 15]};
  return hex;
}

// The standard fixes the sequence of mt19937 for a given seed, so the same size and seed give the
// same bytes on any run, and tests can recreate data instead of keeping it.
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces a file that exists. The stream closes on return, which writes out its buffer, so the
// plug-in can read the file right after the call.
void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  // A directory that can't be opened yields an empty list.
  while (struct dirent* e = d ? readdir(d) : nullptr) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  if (d) closedir(d);
  return names;
}

}  // namespace s3_test
