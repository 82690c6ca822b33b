// Multipart uploads: create, parts in parallel, complete; abort on failure.
//
// The file is read once to hash it whole (the checksum kept with the object)
// and part by part (each part's payload hash), then its parts go out from
// disk, up to parallel_parts at a time, each on a curl handle of the
// session's own.  The store checks every part against its hash, so a file
// that changes in between is refused rather than stored mixed.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "s3_digest.h"
#include "s3_store.h"
#include "s3_text.h"
#include "zudurivi_plugin.h"

namespace zud_s3 {

namespace {

constexpr uint64_t kMaxParts = 10000;

struct Plan {
  uint64_t size = 0, part_size = 0, parts = 0;
  std::string whole_sha256;
  std::vector<std::string> part_sha256;
  uint64_t offset(uint64_t i) const { return i * part_size; }
  uint64_t length(uint64_t i) const { return std::min(part_size, size - offset(i)); }
};

bool plan_parts(int fd, uint64_t size, uint64_t part_size, Plan* plan, std::string* why) {
  plan->size = size;
  plan->part_size = std::max(part_size, (size + kMaxParts - 1) / kMaxParts);
  plan->parts = (size + plan->part_size - 1) / plan->part_size;
  std::string buf(1 << 20, '\0');
  Digest whole(Digest::kSha256), part(Digest::kSha256);
  for (uint64_t i = 0; i < plan->parts; i++) {
    for (uint64_t done = 0, len = plan->length(i); done < len;) {
      ssize_t n = ::pread(fd, buf.data(), std::min<uint64_t>(buf.size(), len - done),
                          static_cast<off_t>(plan->offset(i) + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        *why = n == 0 ? "the file got shorter while it was read" : strerror(errno);
        return false;
      }
      whole.update(buf.data(), static_cast<size_t>(n));
      part.update(buf.data(), static_cast<size_t>(n));
      done += static_cast<uint64_t>(n);
    }
    plan->part_sha256.push_back(part.hex_final());
  }
  plan->whole_sha256 = whole.hex_final();
  return true;
}

std::string complete_document(const std::vector<std::string>& etags) {
  std::string xml = "<CompleteMultipartUpload>";
  for (size_t i = 0; i < etags.size(); i++) {
    xml += format("<Part><PartNumber>%zu</PartNumber><ETag>", i + 1) + xml_escape(etags[i]) +
           "</ETag></Part>";
  }
  return xml + "</CompleteMultipartUpload>";
}

// The parts of one upload, sent by several threads.
class PartSender {
 public:
  PartSender(const Client& client, const std::string& key, const std::string& upload_id, int fd,
             const Plan& plan)
      : client_(client),
        key_(key),
        upload_id_(upload_id),
        fd_(fd),
        plan_(plan),
        etags_(plan.parts) {}

  // Sends parts on `easy` until none is left or one has failed.
  void run(Easy& easy) {
    for (;;) {
      const uint64_t i = next_.fetch_add(1);
      if (i >= plan_.parts || failed_.load()) return;
      Result r = send(easy, i);
      if (!r.ok()) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!failed_.exchange(true)) failure_ = std::move(r);
      }
    }
  }
  void stop() { failed_.store(true); }
  bool failed() const { return failed_.load(); }
  const Result& failure() const { return failure_; }
  const std::vector<std::string>& etags() const { return etags_; }

 private:
  Result send(Easy& easy, uint64_t i) {
    Request req;
    req.method = "PUT";
    req.key = key_;
    req.query = format("partNumber=%llu&uploadId=", static_cast<unsigned long long>(i + 1)) +
                uri_encode(upload_id_, false);
    req.body = Body{nullptr, fd_, plan_.offset(i), plan_.length(i)};
    req.payload_sha256 = plan_.part_sha256[i];
    Reply reply = client_.perform(easy, req);
    if (!reply.ok()) {
      return Result{
          reply.source_error.empty() ? RC_ERROR : RT_INPUT_FILE_ERROR,
          format("part %llu: ", static_cast<unsigned long long>(i + 1)) + Client::describe(reply)};
    }
    if (reply.etag.empty()) {
      return Result{RC_ETAG_EXTRACT_ERROR, format("part %llu: the store answered no ETag",
                                                  static_cast<unsigned long long>(i + 1))};
    }
    etags_[i] = reply.etag;
    return Result{};
  }

  const Client& client_;
  const std::string& key_;
  const std::string& upload_id_;
  const int fd_;
  const Plan& plan_;
  std::vector<std::string> etags_;
  std::atomic<uint64_t> next_{0};
  std::atomic<bool> failed_{false};
  std::mutex mutex_;
  Result failure_;
};

Result create_upload(const Client& client, Easy& easy, const std::string& key,
                     const std::string& sha256, std::string* upload_id) {
  Request req;
  req.method = "POST";
  req.key = key;
  req.query = "uploads=";
  req.headers.push_back(std::string(kMetaSha256) + ": " + sha256);
  req.headers.push_back("Content-Type: application/octet-stream");
  Reply reply = client.perform(easy, req);
  if (!reply.ok())
    return Result{RC_ERROR, "cannot start the multipart upload: " + Client::describe(reply)};
  if (reply.body.empty())
    return Result{RC_MP_CREATE_NO_BODY, "the store answered the multipart start without a body"};
  *upload_id = xml_value(reply.body, "UploadId");
  if (upload_id->empty())
    return Result{RC_MP_CREATE_UPLOADID_ERROR, "the store answered no upload id"};
  return Result{};
}

Result complete_upload(const Client& client, Easy& easy, const std::string& key,
                       const std::string& upload_id, const std::vector<std::string>& etags) {
  const std::string doc = complete_document(etags);
  Request req;
  req.method = "POST";
  req.key = key;
  req.query = "uploadId=" + uri_encode(upload_id, false);
  req.body.memory = &doc;
  req.payload_sha256 = sha256_hex(doc);
  req.headers.push_back("Content-Type: application/xml");
  Reply reply = client.perform(easy, req);
  // A completion can fail after its 200 status line: the error is the body.
  if (reply.ok() && reply.body.find("<Error>") == std::string::npos) return Result{};
  return Result{RC_ERROR, "cannot complete the multipart upload: " + Client::describe(reply)};
}

void abort_upload(const Client& client, Easy& easy, const std::string& key,
                  const std::string& upload_id, Result* r) {
  Request req;
  req.method = "DELETE";
  req.key = key;
  req.query = "uploadId=" + uri_encode(upload_id, false);
  Reply reply = client.perform(easy, req);
  if (!reply.ok() && reply.status != 404) {
    r->message += "; aborting the upload failed too: " + Client::describe(reply);
  }
}

// Runs the sender on the calling thread and on up to n-1 more; every thread
// has joined when it returns, also when one could not be started.
void send_parts(PartSender& sender, Session* session, size_t n) {
  std::vector<std::thread> threads;
  try {
    threads.reserve(n);
    for (size_t t = 1; t < n; t++) {
      Easy& easy = session->extra(t - 1);
      threads.emplace_back([&sender, &easy] { sender.run(easy); });
    }
  } catch (...) {
    // Fewer threads than asked: the ones there are do the work.
  }
  sender.run(session->main());
  for (std::thread& t : threads) t.join();
}

}  // namespace

Result Store::upload_multipart(const std::string& key, int fd, uint64_t size,
                               Session* session) const {
  Plan plan;
  std::string why;
  if (!plan_parts(fd, size, config_->part_size, &plan, &why)) {
    return Result{RT_INPUT_FILE_ERROR, "cannot read the file: " + why};
  }
  std::string upload_id;
  Result r = create_upload(client_, session->main(), key, plan.whole_sha256, &upload_id);
  if (!r.ok()) return r;
  PartSender sender(client_, key, upload_id, fd, plan);
  send_parts(sender, session,
             static_cast<size_t>(std::min<uint64_t>(plan.parts, config_->parallel_parts)));
  r = sender.failed() ? sender.failure()
                      : complete_upload(client_, session->main(), key, upload_id, sender.etags());
  if (!r.ok()) abort_upload(client_, session->main(), key, upload_id, &r);
  return r;
}

}  // namespace zud_s3
