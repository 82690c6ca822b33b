// Whole-buffer reads and writes on file descriptors.
//
// Stream sockets may move fewer bytes than asked and signals (PHP's own timers
// use them) may interrupt a call.  These helpers finish partial transfers and
// retry on EINTR, so that only the end of a stream or a real error surfaces.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace zud {

// Writes all n bytes.  Returns n on success; -1 when a call failed (errno set)
// and nothing of this buffer was written; otherwise the number of bytes moved
// before the failure or a call that moved nothing.
ssize_t write_full(int fd, const void* buf, size_t n);

// Reads exactly n bytes.  Returns n on success; the number of bytes moved before
// the end of the stream (0 when it ended at once); -1 on an error before any
// byte was moved.
ssize_t read_full(int fd, void* buf, size_t n);

// A source of bytes for the record decoders: a socket, a file, or a buffer.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Same contract as read_full.
  virtual ssize_t read_exact(void* buf, size_t n) = 0;
};

// Unbuffered: every read_exact is one read_full on the descriptor.  Never
// consumes bytes beyond what was asked, so the descriptor can be handed on.
class FdSource : public ByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  ssize_t read_exact(void* buf, size_t n) override { return read_full(fd_, buf, n); }

 private:
  int fd_;
};

// Buffered reader for files and for the server's request stream: reads ahead
// whatever is available, up to its buffer size.
class BufferedFdSource : public ByteSource {
 public:
  explicit BufferedFdSource(int fd, size_t capacity = 64 * 1024);
  ssize_t read_exact(void* buf, size_t n) override;
  // Bytes already read from the descriptor but not yet consumed.
  size_t buffered() const { return end_ - pos_; }

 private:
  int fd_;
  std::string buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

// Reads from memory (tests, fuzzers).
class MemorySource : public ByteSource {
 public:
  MemorySource(const void* data, size_t size)
      : data_(static_cast<const char*>(data)), size_(size) {}
  ssize_t read_exact(void* buf, size_t n) override;
  size_t remaining() const { return size_ - pos_; }

 private:
  const char* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace zud
