/*
 * Turns uploads, downloads and deletions of files into requests on the session's main curl handle.
 * Each operation first maps the remote path to a key with object_key. An upload then goes out from
 * memory, streamed from disk or in parts, depending on its size. A download fills a temporary file
 * through DownloadSink, which checks it, and is renamed into place last; its flush to disk happens
 * at once or is left to the session's DeferredSync. Messages that may carry words of the store or
 * of curl pass through finish, which masks the secret.
 */
#include "s3_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "s3_digest.h"
#include "s3_text.h"
#include "zudurivi_plugin.h"

namespace zud_s3 {

namespace {

// Both the largest file sent from memory and the size of the buffer in hash_file.
constexpr uint64_t kInMemory = 1 << 20;
constexpr size_t kKeyLimit = 1024;

// Owns one descriptor and closes it on every way out of a scope. It cannot be copied, as two
// owners would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

Result fail(int code, std::string message) { return Result{code, std::move(message)}; }

// Reads the local file into memory when it holds at most kInMemory bytes;
// false when it is larger (or got larger), the caller streams it then.
bool read_small(int fd, std::string* out, std::string* why) {
  // The one byte of extra room reveals a file that grew past the limit: 1,048,577 bytes read make
  // the result false. In that case why stays empty, which is how upload tells growth from a read
  // error.
  out->resize(kInMemory + 1);
  size_t got = 0;
  while (got < out->size()) {
    ssize_t n = ::pread(fd, out->data() + got, out->size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *why = strerror(errno);
      return false;
    }
    // A file shorter than expected is no error here, because the hash and the body are both taken
    // from the bytes actually read.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out->resize(got);
  return got <= kInMemory;
}

// SHA-256 of exactly `size` bytes of the file; empty and a reason when the
// file cannot be read or is shorter.
std::string hash_file(int fd, uint64_t size, std::string* why) {
  std::string buf(kInMemory, '\0');
  Digest d(Digest::kSha256);
  // pread leaves the file position alone, so the same descriptor can be read again for sending.
  // Bytes added beyond size are ignored, which matches the length announced for the body.
  for (uint64_t done = 0; done < size;) {
    ssize_t n = ::pread(fd, buf.data(), std::min<uint64_t>(buf.size(), size - done),
                        static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *why = n == 0 ? "the file got shorter while it was read" : strerror(errno);
      return std::string();
    }
    d.update(buf.data(), static_cast<size_t>(n));
    done += static_cast<uint64_t>(n);
  }
  return d.hex_final();
}

// A hint for the store's refusals of a body whose digest did not match.
std::string digest_hint(const Reply& r) {
  // A streamed file is read twice, first for its hash and then as it goes out, so a write in
  // between can end in one of these codes.
  const std::string code = r.error_code();
  if (code == "XAmzContentSHA256Mismatch" || code == "BadDigest")
    return " (the content changed on the way or while it was read)";
  return std::string();
}

// The temporary file a download is written to, beside its target.
std::string temp_name(const std::string& name) {
  // The counter keeps threads of one process apart, the process id keeps processes apart, and the
  // nanoseconds help when an id is used again. For "a.bin" in process 42 the name starts with
  // ".a.bin.zudtmp-42-".
  static std::atomic<unsigned long> sequence{0};
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return "." + name +
         format(".zudtmp-%ld-%lu-%ld", static_cast<long>(getpid()), sequence.fetch_add(1),
                static_cast<long>(ts.tv_nsec));
}

// True for an ETag that is the MD5 of the content: "<32 hex>" of a
// single-part object without KMS or customer-key encryption.
bool etag_is_md5(const Reply& r) {
  if (!r.encryption.empty() && r.encryption != "AES256") return false;
  std::string_view e = r.etag;
  if (e.size() == 34 && e.front() == '"' && e.back() == '"') e = e.substr(1, 32);
  // The ETag of a multipart object ends in a dash and the number of parts, so with "-3" it has 34
  // characters without its quotes and is turned down here.
  if (e.size() != 32) return false;
  return e.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

// Writes a download into the temporary file, hashing it as it comes, and
// checks it against what the store says of the object.
class DownloadSink : public Sink {
 public:
  // The descriptor is borrowed: download still has to sync and close it after the transfer.
  explicit DownloadSink(int fd) : fd_(fd), sha_(Digest::kSha256), md5_(Digest::kMd5) {}
  // Truncating the file, zeroing the count and restarting both digests go together; a leftover of
  // an earlier attempt in one of them would spoil the check of the next.
  bool reset() override {
    written_ = 0;
    mode_ = kNone;
    sha_.reset(), md5_.reset();
    return ::ftruncate(fd_, 0) == 0;
  }
  void begin(const Reply& r) override {
    // The stored SHA-256 is preferred since it covers the whole content even for multipart
    // objects, whose ETag is not an MD5 of it. With neither at hand, check compares the length
    // alone.
    mode_ = !r.meta_sha256.empty() ? kSha : etag_is_md5(r) ? kMd5 : kNone;
  }
  bool write(const char* data, size_t len) override {
    for (size_t done = 0; done < len;) {
      // A short write is carried on from where it stopped; written_ moves on after the whole chunk
      // is out.
      ssize_t n = ::pwrite(fd_, data + done, len - done, static_cast<off_t>(written_ + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    written_ += len;
    if (mode_ == kSha) sha_.update(data, len);
    if (mode_ == kMd5) md5_.update(data, len);
    return true;
  }
  std::string check(const Reply& r) override {
    // An empty object may bring no body bytes and so no begin, which leaves the mode unset.
    // Choosing it here lets the hash of no bytes be compared as well.
    if (written_ == 0) begin(r);
    if (r.content_length >= 0 && written_ != static_cast<uint64_t>(r.content_length))
      return format("%llu of %lld bytes", static_cast<unsigned long long>(written_),
                    static_cast<long long>(r.content_length));
    if (mode_ == kSha && sha_.hex_final() != r.meta_sha256) return "its SHA-256 does not match";
    if (mode_ == kMd5) {
      std::string etag = r.etag.size() == 34 ? r.etag.substr(1, 32) : r.etag;
      // hex_final gives lower-case digits while etag_is_md5 accepts both cases, so the ETag is
      // lowered before comparing.
      for (char& c : etag) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
      if (md5_.hex_final() != etag) return "its MD5 does not match the ETag";
    }
    return std::string();
  }

 private:
  enum Mode { kNone, kSha, kMd5 };
  int fd_;
  uint64_t written_ = 0;
  Mode mode_ = kNone;
  Digest sha_, md5_;
};

// "a/b" gives "a" and "b", "/b" gives "/" and "b", and a bare "b" gives "." and "b". "a/" leaves
// the name empty, which download refuses.
void split_local(const std::string& path, std::string* dir, std::string* name) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    dir->assign(1, '.');
    name->assign(path);
  } else {
    dir->assign(path, 0, slash == 0 ? 1 : slash);
    name->assign(path, slash + 1, std::string::npos);
  }
}

}  // namespace

// Closes the descriptors without syncing, so flush has to be called first if the noted downloads
// are to reach the disk.
DeferredSync::~DeferredSync() {
  for (const auto& entry : fds_) ::close(entry.second);
}

bool DeferredSync::note(int dir_fd, std::string* why) {
  struct stat st;
  if (::fstat(dir_fd, &st) != 0) {
    *why = strerror(errno);
    return false;
  }
  // One descriptor per file system is enough, as syncfs covers all of it. Later downloads to the
  // same device add nothing.
  for (const auto& entry : fds_) {
    if (entry.first == static_cast<unsigned long>(st.st_dev)) return true;
  }
  // The caller closes dir_fd when its download ends, so a duplicate is kept for the flush.
  int fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    *why = strerror(errno);
    return false;
  }
  fds_.emplace_back(static_cast<unsigned long>(st.st_dev), fd);
  return true;
}

Result DeferredSync::flush() {
  Result r;
  for (const auto& entry : fds_) {
    // The first failure is the one reported, and the remaining file systems are still synced.
    // EINVAL and EROFS do not count as failures.
    if (::syncfs(entry.second) != 0 && errno != EINVAL && errno != EROFS && r.ok()) {
      r = fail(RC_ERROR,
               std::string("cannot flush the downloaded files to disk: ") + strerror(errno));
    }
    ::close(entry.second);
  }
  // The list is emptied after a failure too, so a second call covers just the downloads noted
  // since.
  fds_.clear();
  return r;
}

Easy& Session::extra(size_t i) {
  while (extra_.size() <= i) extra_.push_back(std::make_unique<Easy>());
  // Handles sit behind unique_ptr so that a reference stays good when the vector grows: send_parts
  // adds handles while threads already use earlier ones.
  return *extra_[i];
}

// Empty components are dropped, so with the prefix "p/" both "a/b" and "/a//b/" become "p/a/b".
bool object_key(const Config& config, const char* remote, std::string* key, std::string* why) {
  std::string_view rest(remote);
  std::string joined;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty()) continue;
    // curl folds dot segments out of a URL path, so a key holding one would lead to a different
    // object.
    if (part == "." || part == "..") {
      *why = "a \"" + std::string(part) + "\" component is not allowed";
      return false;
    }
    if (!joined.empty()) joined.push_back('/');
    joined.append(part);
  }
  if (joined.empty()) {
    *why = "no file name";
    return false;
  }
  *key = config.prefix + joined;
  // The limit applies to the key with its prefix, counted in bytes before URL encoding.
  if (key->size() > kKeyLimit) {
    *why = "the object key would be longer than 1024 bytes";
    return false;
  }
  return true;
}

std::unique_ptr<Store> Store::open(std::string_view auth, std::string* why) {
  std::unique_ptr<Config> config = parse_config(auth, why);
  if (config == nullptr) return nullptr;
  return std::unique_ptr<Store>(new Store(std::move(config)));
}

// No message leaves the store with the secret in it, whatever a store or
// curl put in its words.
Result Store::finish(Result r) const {
  const std::string secret = config_->secret.c_str();
  // The test for an empty secret matters: find would match it at position 0 each time and the loop
  // would not end.
  for (size_t at; !secret.empty() && (at = r.message.find(secret)) != std::string::npos;) {
    r.message.replace(at, secret.size(), "[secret]");
  }
  return r;
}

Result Store::upload_single(const std::string& key, const Body& body, const std::string& sha256,
                            Session* session) const {
  Request req;
  req.method = "PUT";
  req.key = key;
  req.body = body;
  req.payload_sha256 = sha256;
  // The hash travels twice: as the payload hash checked on arrival, and as metadata that
  // DownloadSink compares when the object is fetched.
  req.headers.push_back(std::string(kMetaSha256) + ": " + sha256);
  req.headers.push_back("Content-Type: application/octet-stream");
  Reply reply = client_.perform(session->main(), req);
  if (reply.ok()) return Result{};
  int code = reply.source_error.empty() ? RC_ERROR : RT_INPUT_FILE_ERROR;
  return fail(code, Client::describe(reply) + digest_hint(reply));
}

Result Store::upload(const char* local_path, const char* remote_path, Session* session) const {
  std::string key, why;
  if (!object_key(*config_, remote_path, &key, &why)) {
    return finish(
        fail(RC_ERROR, format("invalid remote path '%.300s': %s", remote_path, why.c_str())));
  }
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer. The flag is taken off again
  // once the file is known to be regular.
  Fd fd(::open(local_path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st;
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
    return fail(RT_INPUT_FILE_ERROR, format("cannot read '%s': %s", local_path, strerror(errno)));
  }
  if (!S_ISREG(st.st_mode)) {
    return fail(RT_INPUT_FILE_ERROR, format("cannot read '%s': not a regular file", local_path));
  }
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  Result r;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  std::string small;
  if (size <= kInMemory && read_small(fd.get(), &small, &why)) {
    Body body;
    body.memory = &small;
    r = upload_single(key, body, sha256_hex(small), session);
  } else if (!why.empty()) {
    return fail(RT_INPUT_FILE_ERROR, format("cannot read '%s': %s", local_path, why.c_str()));
  } else if (size < config_->multipart_threshold) {
    // The payload hash goes into a header ahead of the body, so the file must be read through
    // before sending starts.
    std::string sha = hash_file(fd.get(), size, &why);
    if (sha.empty()) {
      return fail(RT_INPUT_FILE_ERROR, format("cannot read '%s': %s", local_path, why.c_str()));
    }
    r = upload_single(key, Body{nullptr, fd.get(), 0, size}, sha, session);
  } else {
    r = upload_multipart(key, fd.get(), size, session);
  }
  if (!r.ok())
    r.message =
        format("cannot upload '%s' to '%s': %s", local_path, key.c_str(), r.message.c_str());
  return finish(std::move(r));
}

Result Store::download(const char* remote_path, const char* local_path, Session* session,
                       bool own_session) const {
  std::string key, why;
  if (!object_key(*config_, remote_path, &key, &why)) {
    return finish(
        fail(RC_ERROR, format("invalid remote path '%.300s': %s", remote_path, why.c_str())));
  }
  std::string dir, name;
  split_local(local_path, &dir, &name);
  if (name.empty()) return fail(RC_ERROR, format("invalid local path '%s'", local_path));
  // The temporary file and the target are both named relative to this descriptor, so they stay in
  // one directory even if its path is renamed meanwhile, and the rename does not cross file
  // systems.
  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd.valid()) {
    return fail(RC_ERROR,
                format("cannot open the directory of '%s': %s", local_path, strerror(errno)));
  }
  // A new local file may wait for the session's sync; one that replaces a
  // file is on disk before the old one goes.
  struct stat existing;
  // Without a lasting session there is no later sync, so nothing is deferred. A dangling symbolic
  // link counts as an existing file, and a failure other than ENOENT also leads to the immediate
  // fsync.
  const bool defer = !own_session &&
                     ::fstatat(dir_fd.get(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) != 0 &&
                     errno == ENOENT;
  // Noted before the file is created, so a failure here leaves nothing to clean up.
  if (defer && !session->deferred().note(dir_fd.get(), &why)) {
    return fail(RC_ERROR, format("cannot write '%s': %s", local_path, why.c_str()));
  }
  const std::string tmp = temp_name(name);
  // O_EXCL refuses a name already taken. The mode 0600 stays with the file after the rename.
  Fd out(::openat(dir_fd.get(), tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  0600));
  if (!out.valid()) {
    return fail(RC_ERROR, format("cannot write '%s': %s", local_path, strerror(errno)));
  }
  DownloadSink sink(out.get());
  Request req;
  req.key = key;
  req.sink = &sink;
  Reply reply = client_.perform(session->main(), req);
  // A step runs when the ones before it succeeded, with the rename last, so the target name is not
  // touched until the content has passed its check.
  if (!reply.ok()) {
    why = Client::describe(reply);
  } else if (!defer && ::fsync(out.get()) != 0 && errno != EINVAL && errno != EROFS) {
    why = std::string("fsync failed: ") + strerror(errno);
  } else if (::close(out.release()) != 0) {
    why = std::string("close failed: ") + strerror(errno);
  } else if (::renameat(dir_fd.get(), tmp.c_str(), dir_fd.get(), name.c_str()) != 0) {
    why = std::string("rename failed: ") + strerror(errno);
  }
  if (why.empty()) return Result{};
  ::unlinkat(dir_fd.get(), tmp.c_str(), 0);
  return finish(fail(
      RC_ERROR, format("cannot download '%s' to '%s': %s", key.c_str(), local_path, why.c_str())));
}

Result Store::remove(const char* remote_path, Session* session) const {
  std::string key, why;
  if (!object_key(*config_, remote_path, &key, &why)) {
    return finish(
        fail(RC_ERROR, format("invalid remote path '%.300s': %s", remote_path, why.c_str())));
  }
  Request req;
  req.method = "DELETE";
  req.key = key;
  Reply reply = client_.perform(session->main(), req);
  if (reply.ok()) return Result{};
  const std::string code = reply.error_code();
  // An object already gone counts as deleted, which makes a repeated call succeed. A 404 with
  // another code, such as NoSuchBucket, remains an error.
  if (reply.curl_code == 0 && reply.status == 404 && (code.empty() || code == "NoSuchKey")) {
    return Result{};
  }
  return finish(fail(
      RC_ERROR, format("cannot delete '%s': %s", key.c_str(), Client::describe(reply).c_str())));
}

}  // namespace zud_s3
