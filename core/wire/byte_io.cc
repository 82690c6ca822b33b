/*
 * Moves whole buffers through descriptors by looping over partial transfers. The buffered reader
 * serves small requests from its read-ahead and passes large remainders to the plain read loop. A
 * short count can hide an error once bytes have moved, so callers must compare the result with n.
 */
#include "wire/byte_io.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zud {

ssize_t write_full(int fd, const void* buf, size_t n) {
  const char* p = static_cast<const char*>(buf);
  size_t done = 0;
  while (done < n) {
    ssize_t w = ::write(fd, p + done, n - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return done == 0 ? -1 : static_cast<ssize_t>(done);
    }
    if (w == 0) return static_cast<ssize_t>(done);
    done += static_cast<size_t>(w);
  }
  return static_cast<ssize_t>(done);
}

ssize_t read_full(int fd, void* buf, size_t n) {
  char* p = static_cast<char*>(buf);
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::read(fd, p + done, n - done);
    if (r < 0) {
      if (errno == EINTR) continue;
      return done == 0 ? -1 : static_cast<ssize_t>(done);
    }
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(done);
}

BufferedFdSource::BufferedFdSource(int fd, size_t capacity) : fd_(fd), buf_(capacity, '\0') {}

ssize_t BufferedFdSource::read_exact(void* out, size_t n) {
  char* dst = static_cast<char*>(out);
  size_t done = 0;
  while (done < n) {
    // Going to the descriptor only when the buffer is drained keeps bytes in stream order. With 10
    // bytes buffered and capacity 65536, a 70000-byte request copies 10, then reads 69990
    // directly.
    if (pos_ == end_) {
      // Large requests bypass the buffer.
      if (n - done >= buf_.size()) {
        ssize_t r = read_full(fd_, dst + done, n - done);
        if (r < 0) return done == 0 ? -1 : static_cast<ssize_t>(done);
        return static_cast<ssize_t>(done + static_cast<size_t>(r));
      }
      ssize_t r;
      do {
        // A single read, since looping until the buffer is full could block on a socket whose peer
        // has already sent the whole request.
        r = ::read(fd_, buf_.data(), buf_.size());
      } while (r < 0 && errno == EINTR);
      if (r < 0) return done == 0 ? -1 : static_cast<ssize_t>(done);
      if (r == 0) return static_cast<ssize_t>(done);
      pos_ = 0;
      end_ = static_cast<size_t>(r);
    }
    size_t take = std::min(n - done, end_ - pos_);
    memcpy(dst + done, buf_.data() + pos_, take);
    pos_ += take;
    done += take;
  }
  return static_cast<ssize_t>(done);
}

ssize_t MemorySource::read_exact(void* buf, size_t n) {
  // Clamping makes exhausted data return 0, never -1.
  size_t take = std::min(n, size_ - pos_);
  memcpy(buf, data_ + pos_, take);
  pos_ += take;
  return static_cast<ssize_t>(take);
}

}  // namespace zud
