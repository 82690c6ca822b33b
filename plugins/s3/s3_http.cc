/*
 * Sends a signed request to the store with libcurl and gathers the outcome in a Reply. perform
 * runs the loop: it resets the sink, makes one attempt, lets the sink check a successful body, and
 * asks transient whether a failure is worth another try. During an attempt curl calls back into
 * read_body, read_header and write_reply, which share a Transfer on attempt's stack. The status
 * line has to be parsed before body bytes arrive, since write_reply picks the sink or Reply::body
 * by that status.
 */
#include "s3_http.h"

#include <curl/curl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include "s3_digest.h"
#include "s3_text.h"

namespace zud_s3 {

const char kMetaSha256[] = "x-amz-meta-zud-sha256";

namespace {

// Bytes past this limit are dropped from Reply::body but still reported as taken, so a long error
// page does not fail the transfer.
constexpr size_t kMaxBody = 64 << 10;

// State of a single attempt, borrowed by the curl callbacks. sent counts from the start of the
// body, so for a file range the read position is body.offset + sent.
struct Transfer {
  const Request* request;
  Reply* reply;
  uint64_t sent = 0;
  bool begun = false;
};

size_t read_body(char* buf, size_t size, size_t n, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  const Body& body = t->request->body;
  const uint64_t left = body.size() - t->sent;
  size_t want = static_cast<size_t>(std::min<uint64_t>(left, size * n));
  if (want == 0) return 0;
  if (body.memory != nullptr) {
    memcpy(buf, body.memory->data() + t->sent, want);
    t->sent += want;
    return want;
  }
  ssize_t got;
  do {
    got = pread(body.fd, buf, want, static_cast<off_t>(body.offset + t->sent));
  } while (got < 0 && errno == EINTR);
  // The length is already announced, so a file that ends early cannot be sent as promised and the
  // transfer is aborted. source_error then keeps transient from allowing another try.
  if (got <= 0) {
    t->reply->source_error = got == 0 ? "the file got shorter while it was being uploaded"
                                      : std::string("cannot read the file: ") + strerror(errno);
    return CURL_READFUNC_ABORT;
  }
  t->sent += static_cast<uint64_t>(got);
  return static_cast<size_t>(got);
}

// curl calls this to rewind when it has to send the body again, for example after a reused
// connection turned out dead. An offset equal to the size is accepted and leaves nothing to send.
int seek_body(void* arg, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(arg);
  if (origin != SEEK_SET || offset < 0 || static_cast<uint64_t>(offset) > t->request->body.size())
    return CURL_SEEKFUNC_CANTSEEK;
  t->sent = static_cast<uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

bool success(long status) { return status >= 200 && status < 300; }

size_t write_reply(char* data, size_t size, size_t n, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  const size_t len = size * n;
  if (t->request->sink != nullptr && success(t->reply->status)) {
    // begin waits for the first body bytes, when the headers it needs are complete. An empty body
    // may bring no call at all, so the sink's check must cope without begin.
    if (!t->begun) t->request->sink->begin(*t->reply), t->begun = true;
    if (!t->request->sink->write(data, len)) {
      t->reply->sink_error = "cannot write what was downloaded";
      return 0;
    }
    return len;
  }
  if (t->reply->body.size() < kMaxBody) {
    // With 65,000 bytes held and 1,000 arriving, 536 are kept.
    t->reply->body.append(data, std::min(len, kMaxBody - t->reply->body.size()));
  }
  return len;
}

std::string header_value(std::string_view line, size_t colon) {
  std::string_view v = line.substr(colon + 1);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  // The line still carries its CR LF here. Quotes stay, so an ETag keeps the form the store sent.
  while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' '))
    v.remove_suffix(1);
  return std::string(v);
}

// The lengths must agree first: strncasecmp compares no more than colon characters and would take
// a bare "e" for "etag". Case is ignored because HTTP header names have none.
bool named(std::string_view line, size_t colon, const char* name) {
  return colon == strlen(name) && strncasecmp(line.data(), name, colon) == 0;
}

size_t read_header(char* data, size_t size, size_t n, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  std::string_view line(data, size * n);
  Reply* r = t->reply;
  if (line.substr(0, 5) == "HTTP/") {
    // In "HTTP/1.1 200 OK" the first space is at 8, so the three characters from 9 give 200. A
    // line without a space gives 0, which does not count as success.
    size_t sp = line.find(' ');
    r->status =
        sp == std::string_view::npos ? 0 : atol(std::string(line.substr(sp + 1, 3)).c_str());
    // An interim answer such as 100 has a header block of its own; clearing here keeps its values
    // out of the final reply.
    r->etag.clear(), r->meta_sha256.clear(), r->encryption.clear(), r->content_length = -1;
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  if (named(line, colon, "etag")) r->etag = header_value(line, colon);
  if (named(line, colon, kMetaSha256)) r->meta_sha256 = header_value(line, colon);
  if (named(line, colon, "x-amz-server-side-encryption") ||
      named(line, colon, "x-amz-server-side-encryption-customer-algorithm")) {
    r->encryption = header_value(line, colon);
  }
  if (named(line, colon, "content-length")) {
    r->content_length = atoll(header_value(line, colon).c_str());
  }
  return size * n;
}

// curl does not copy the list it is given, so this owner must outlive curl_easy_perform.
struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  bool add(const std::string& h) {
    // A failed append returns null and leaves the old list intact, so list must not be overwritten
    // before the test.
    curl_slist* next = curl_slist_append(list, h.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

// Bodies in memory go as POST fields (with the method named), so that curl
// sends them without "Expect: 100-continue" and its extra round trip; a
// header "Expect:" to the same end would be signed by curl 7.88 though never
// sent, and refused.  Bodies in files go as uploads read as they go out.
void set_method(CURL* h, const Request& r, Transfer* t) {
  const bool post = strcmp(r.method, "POST") == 0;
  if (r.body.memory != nullptr || post) {
    static const char kNothing[] = "";
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // curl keeps this pointer, not a copy. A POST without a body gets an empty string, since with
    // no fields set curl would ask a read callback for data.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS,
                     r.body.memory != nullptr ? r.body.memory->data() : kNothing);
    // Without a size curl would take the first NUL byte as the end of the body.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
    if (!post) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, r.method);
  } else if (r.body.fd >= 0) {
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
    curl_easy_setopt(h, CURLOPT_READFUNCTION, read_body);
    curl_easy_setopt(h, CURLOPT_READDATA, t);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, seek_body);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, t);
  } else if (strcmp(r.method, "GET") != 0) {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, r.method);
  }
}

}  // namespace

Easy::~Easy() {
  if (h_ != nullptr) curl_easy_cleanup(h_);
}

CURL* Easy::get() {
  if (h_ == nullptr) h_ = curl_easy_init();
  return h_;
}

std::string Reply::error_code() const { return xml_value(body, "Code"); }

std::string Client::url_of(const Request& r) const {
  std::string url = config_.bucket_url() + "/" + uri_encode(r.key, /*keep_slash=*/true);
  if (!r.query.empty()) url += "?" + r.query;
  return url;
}

Reply Client::attempt(CURL* h, const Request& r) const {
  Reply reply;
  Transfer t{&r, &reply};
  char errbuf[CURL_ERROR_SIZE] = {0};
  HeaderList headers;
  const std::string hash = r.payload_sha256.empty() ? kEmptySha256 : r.payload_sha256;
  bool ok = headers.add("x-amz-content-sha256: " + hash);
  if (!config_.session_token.empty())
    ok = ok && headers.add("x-amz-security-token: " + config_.session_token);
  for (const std::string& extra : r.headers) ok = ok && headers.add(extra);
  if (!ok) {
    reply.curl_code = CURLE_OUT_OF_MEMORY;
    reply.curl_text = "out of memory";
    return reply;
  }
  // The method or body of the previous request must not leak into this one. The reset keeps open
  // connections, so keep-alive still works.
  curl_easy_reset(h);
  const std::string url = url_of(r);
  const std::string sigv4 = "aws:amz:" + config_.region + ":s3";
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_AWS_SIGV4, sigv4.c_str());
  curl_easy_setopt(h, CURLOPT_USERNAME, config_.access_key.c_str());
  curl_easy_setopt(h, CURLOPT_PASSWORD, config_.secret.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, config_.connect_timeout);
  // Less than 1 byte per second for low_speed_time seconds ends in CURLE_OPERATION_TIMEDOUT, which
  // transient accepts for a retry.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, config_.low_speed_time);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 256L << 10);
  curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, 256L << 10);
  if (!config_.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, config_.ca_file.c_str());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, read_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_reply);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  set_method(h, r, &t);
  CURLcode rc = curl_easy_perform(h);
  // curl keeps a copy of the secret per handle; drop it between requests.
  curl_easy_setopt(h, CURLOPT_PASSWORD, "");
  // errbuf and headers end with this call while the handle lives on, so it must not keep pointers
  // to them.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  reply.curl_code = rc;
  if (rc != CURLE_OK) {
    reply.curl_text = curl_easy_strerror(rc);
    if (errbuf[0] != '\0') reply.curl_text += std::string(": ") + errbuf;
  }
  return reply;
}

bool Client::transient(const Reply& r) {
  // Local trouble also ends the transfer with a curl error, so it is tested before the curl code.
  if (!r.source_error.empty() || !r.sink_error.empty()) return false;
  if (!r.check_error.empty()) return true;
  switch (r.curl_code) {
    case CURLE_OK:
      break;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
  if (r.status == 429 || r.status == 500 || r.status == 502 || r.status == 503 || r.status == 504)
    return true;
  // The code in the error document counts whatever the status, so a 400 with RequestTimeout is
  // tried again.
  const std::string code = r.error_code();
  return code == "RequestTimeout" || code == "SlowDown" || code == "InternalError";
}

std::string Client::describe(const Reply& r) {
  if (!r.source_error.empty()) return r.source_error;
  if (!r.sink_error.empty()) return r.sink_error;
  if (!r.check_error.empty()) return "the body received is not what was stored: " + r.check_error;
  if (r.curl_code != CURLE_OK) return r.curl_text;
  std::string text = format("HTTP %ld", r.status);
  const std::string code = r.error_code(), message = xml_value(r.body, "Message");
  if (!code.empty()) text += " " + code.substr(0, 100);
  if (!message.empty()) text += ": " + message.substr(0, 300);
  return text;
}

Reply Client::perform(Easy& easy, const Request& request) const {
  CURL* h = easy.get();
  if (h == nullptr) {
    Reply r;
    r.curl_code = CURLE_FAILED_INIT;
    r.curl_text = "cannot make a curl handle";
    return r;
  }
  // A generator per thread needs no lock, and the random seed keeps threads from waiting in step.
  thread_local std::minstd_rand jitter(std::random_device{}());
  const auto start = std::chrono::steady_clock::now();
  for (int attempt = 1;; attempt++) {
    Reply reply;
    // Bytes of a failed attempt must be gone before the next one. A failed reset sets sink_error,
    // which ends the loop.
    if (request.sink != nullptr && !request.sink->reset()) {
      reply.sink_error = "cannot start the local file over";
    } else {
      reply = this->attempt(h, request);
      if (reply.ok() && request.sink != nullptr) reply.check_error = request.sink->check(reply);
    }
    reply.attempts = attempt;
    if (reply.ok() || !transient(reply) || attempt >= config_.attempts) return reply;
    // Full jitter over an exponential step: 0.1 s, 0.2 s, 0.4 s ... at most 5 s.
    const double step = std::min(5.0, 0.1 * static_cast<double>(1 << std::min(attempt - 1, 10)));
    // The wait lies between half the step and all of it: after the third failure the step is 0.4
    // s, so 0.2 to 0.4 s. From the seventh on, 6.4 s or more is cut to 5.
    const double delay = step * (0.5 + 0.5 * std::uniform_real_distribution<>(0, 1)(jitter));
    const double spent =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The coming wait counts too, so the call gives up at once rather than sleep past the limit.
    if (spent + delay > static_cast<double>(config_.retry_seconds)) return reply;
    std::this_thread::sleep_for(std::chrono::duration<double>(delay));
  }
}

}  // namespace zud_s3
