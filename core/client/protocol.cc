// Request functions of the index protocol (wire layout: protocol.h, records.h).
//
// Each request is assembled in memory and written with one whole-buffer write,
// so a request is either on the stream whole or reported as failed.  Replies
// of single exchanges are read element by element with exact reads and never
// read ahead: the next reply must stay in the socket for the next exchange.
// Pipelined batches read their replies through a ReplyReader, which reads
// ahead only within the replies the batch is still owed.
#include "client/protocol.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "client/iterators.h"
#include "wire/byte_io.h"

namespace zud {

namespace {

// Reports a write of a request of `size` bytes that moved only `moved` of
// them (-1: the call failed before any byte of it went out).
void report_short_write(const char* name, ssize_t moved, size_t size) {
  if (moved <= 0) {
    protocol_report("Protocol failure - unable to write to stream at %s", name);
  } else {
    protocol_report("Protocol failure - written %d expected %zu at %s", static_cast<int>(moved),
                    size, name);
  }
}

// One request: the function id, then the arguments in order.  Its bytes go
// to a buffer of its own, or to the end of a buffer shared by the requests
// of a batch (RequestList).
class Request {
 public:
  Request(const char* name, int32_t fn) : Request(name, fn, nullptr) {}
  Request(const char* name, int32_t fn, std::string* into)
      : name_(name), out_(into != nullptr ? into : &own_), begin_(out_->size()) {
    add(fn);
  }
  Request(Request&& other) noexcept
      : name_(other.name_),
        own_(std::move(other.own_)),
        out_(other.out_ == &other.own_ ? &own_ : other.out_),
        begin_(other.begin_) {}
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  Request& operator=(Request&&) = delete;

  template <typename T>
  Request& add(T value) {
    out_->append(reinterpret_cast<const char*>(&value), sizeof(T));
    return *this;
  }
  Request& text(const std::string& s) {
    encode_string(out_, s);
    return *this;
  }
  Request& time(const struct timespec& t) { return add<int64_t>(t.tv_sec).add<int64_t>(t.tv_nsec); }
  Request& full(const FullMetaEntry* me) {
    encode_full_meta_entry(out_, me);
    return *this;
  }
  Request& snap(const SnapMetaEntry* se) {
    encode_snap_meta_entry(out_, se);
    return *this;
  }
  Request& snaps(const SnapsMetaEntry* se) {
    encode_snaps_meta_entry(out_, se);
    return *this;
  }

  // Writes the whole request; false (reported) when it did not all go out.
  bool send(int fd) const {
    ssize_t w = write_full(fd, out_->data() + begin_, size());
    if (w == static_cast<ssize_t>(size())) return true;
    report_short_write(name_, w, size());
    return false;
  }

  const char* name() const { return name_; }
  const std::string* buffer() const { return out_; }
  size_t size() const { return out_->size() - begin_; }

 private:
  const char* name_;
  std::string own_;
  std::string* out_;
  size_t begin_;
};

// The requests of one batch, their bytes one after the other in one buffer
// that each thread keeps from one batch to the next (batches never nest), so
// that a batch builds its requests without an allocation for each.
class RequestList {
 public:
  // The thread's list, emptied.
  static RequestList& for_batch() {
    thread_local RequestList list;
    list.clear();
    return list;
  }

  // Where the next request is written (Request's `into`).
  std::string* buffer() { return &bytes_; }
  // Takes in the request just written at the end of buffer().
  void push(const Request& request) {
    ends_.push_back(bytes_.size());
    names_.push_back(request.name());
  }

  size_t size() const { return ends_.size(); }
  size_t begin(size_t i) const { return i == 0 ? 0 : ends_[i - 1]; }
  size_t bytes_of(size_t i) const { return ends_[i] - begin(i); }
  const char* name(size_t i) const { return names_[i]; }
  const char* data(size_t i) const { return bytes_.data() + begin(i); }

 private:
  // A list that grew very large once gives its memory back.
  static constexpr size_t kKeptBytes = 1 << 20;

  void clear() {
    if (bytes_.capacity() > kKeptBytes) std::string().swap(bytes_);
    bytes_.clear();
    ends_.clear();
    names_.clear();
  }

  std::string bytes_;
  std::vector<size_t> ends_;  // where each request's bytes end
  std::vector<const char*> names_;
};

// Reads exactly n bytes of a reply element; false (reported) otherwise.
bool read_element(ByteSource& src, void* buf, size_t n, const char* name) {
  ssize_t got = src.read_exact(buf, n);
  if (got == static_cast<ssize_t>(n)) return true;
  protocol_report("Protocol failure - expecting length of %zu got %d at %s", n,
                  static_cast<int>(got), name);
  return false;
}
bool read_element(int fd, void* buf, size_t n, const char* name) {
  FdSource src(fd);
  return read_element(src, buf, n, name);
}

// Result byte: its value 0-255, or the failure marker.
intptr_t read_result_byte(ByteSource& src, const char* name) {
  unsigned char byte = 0;
  if (!read_element(src, &byte, 1, name)) return KI_FAILURE_MARKER;
  return byte;
}
intptr_t read_result_byte(int fd, const char* name) {
  FdSource src(fd);
  return read_result_byte(src, name);
}

bool read_cursor(int fd, uint64_t* cursor, const char* name) {
  return read_element(fd, cursor, sizeof(*cursor), name);
}

// Sends a request whose reply is a single result byte.
intptr_t byte_exchange(int fd, const Request& request, const char* name) {
  if (!request.send(fd)) return KI_FAILURE_MARKER;
  return read_result_byte(fd, name);
}

// A snapshot-list record followed by a result byte: the record counts only
// when it was read whole, is not the end marker and the byte is not 0.
intptr_t read_snaps_record_and_byte(int fd, const char* name,
                                    std::unique_ptr<SnapsMetaEntry>* out) {
  out->reset();
  std::unique_ptr<SnapsMetaEntry> record;
  Decode decoded = decode_snaps_meta_entry(fd, &record);
  intptr_t byte = read_result_byte(fd, name);
  if (byte == KI_FAILURE_MARKER) return KI_FAILURE_MARKER;
  if (decoded == Decode::kRecord && byte != 0) *out = std::move(record);
  // A record that could not be read leaves the stream where nobody knows.
  return decoded == Decode::kFailed ? KI_FAILURE_MARKER : 0;
}

// Opens an iterator: the first get-next runs at once so that the iterator
// always holds its next record.
template <typename Iterator, typename Record, typename GetNext>
intptr_t open_iterator(uint64_t cursor, GetNext get_next, std::unique_ptr<Iterator>* out) {
  std::unique_ptr<Record> first;
  if (get_next(cursor, &first) == KI_FAILURE_MARKER) return KI_FAILURE_MARKER;
  auto iter = std::make_unique<Iterator>();
  iter->cursor = cursor;
  iter->current = std::move(first);
  *out = std::move(iter);
  return 0;
}

// Shared by list_full_meta and full_meta_get_deleted.
intptr_t read_full_meta_iter_from_stream(const Protocol& proto, int fd, uint64_t cursor,
                                         std::unique_ptr<FullMetaIterator>* out) {
  return open_iterator<FullMetaIterator, FullMetaEntry>(
      cursor,
      [&](uint64_t c, std::unique_ptr<FullMetaEntry>* r) {
        return proto.full_meta_get_next(fd, c, r);
      },
      out);
}

intptr_t list_full_records(const Protocol& proto, int fd, int32_t fn, const char* name,
                           std::unique_ptr<FullMetaIterator>* out) {
  out->reset();
  if (!Request(name, fn).send(fd)) return KI_FAILURE_MARKER;
  uint64_t cursor = 0;
  if (!read_cursor(fd, &cursor, name)) return KI_FAILURE_MARKER;
  if (cursor == 0) return 0;
  return read_full_meta_iter_from_stream(proto, fd, cursor, out);
}

intptr_t open_snap_iterator(const Protocol& proto, int fd, uint64_t cursor,
                            std::unique_ptr<SnapMetaIterator>* out) {
  return open_iterator<SnapMetaIterator, SnapMetaEntry>(
      cursor,
      [&](uint64_t c, std::unique_ptr<SnapMetaEntry>* r) {
        return proto.snap_meta_get_next(fd, c, r);
      },
      out);
}

// ---- pipelined rounds ------------------------------------------------------

// Reads a batch's replies ahead of the decoders, but never beyond what the
// batch is still owed: a read asks for at most the bytes the decoder needs
// now or the bytes the remaining replies hold at the least (up to
// kReadAhead), whichever is more.  Whatever is not a reply to the batch stays
// in the socket.
class ReplyReader final : public ByteSource {
 public:
  explicit ReplyReader(int fd) : fd_(fd) {}

  // At least n bytes, counted from the next one to be consumed, are replies
  // still to come.
  void expect(size_t n) { owed_ = std::max(owed_, n); }

  // Same contract as read_full.
  ssize_t read_exact(void* out, size_t n) override {
    bool failed = false;
    while (buffered() < n && !failed) failed = !fill(n);
    const size_t take = std::min(n, buffered());
    if (take == 0 && failed && errno_ != 0) return -1;
    memcpy(out, buf_.data() + pos_, take);
    pos_ += take;
    owed_ = owed_ > take ? owed_ - take : 0;
    return static_cast<ssize_t>(take);
  }

 private:
  // The most one read asks for beyond what the decoder needs now.
  static constexpr size_t kReadAhead = 64 * 1024;

  size_t buffered() const { return end_ - pos_; }

  // One read of up to what is owed (at least n bytes in all); false at the
  // end of the stream or on an error.  Called with fewer than n bytes held.
  bool fill(size_t n) {
    if (pos_ > 0) {
      memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
      end_ -= pos_;
      pos_ = 0;
    }
    const size_t want = std::max(n, std::min(owed_, kReadAhead)) - end_;
    if (buf_.size() < end_ + want) buf_.resize(end_ + want);
    ssize_t r;
    do {
      r = ::read(fd_, buf_.data() + end_, want);
    } while (r < 0 && errno == EINTR);
    errno_ = r < 0 ? errno : 0;
    if (r > 0) end_ += static_cast<size_t>(r);
    return r > 0;
  }

  int fd_;
  std::string buf_;  // bytes [pos_, end_) are read and not yet consumed
  size_t pos_ = 0;
  size_t end_ = 0;
  size_t owed_ = 0;
  int errno_ = 0;
};

// The end of the round that starts at `begin`: as many requests as the
// bounds allow, at least one.  reply_max(i) bounds the reply to request i.
// At most max_requests requests make a round.
template <typename ReplyMax>
size_t round_end(const RequestList& requests, size_t begin, ReplyMax reply_max,
                 size_t max_requests) {
  size_t end = begin, request_bytes = 0, reply_bytes = 0;
  while (end < requests.size() && end - begin < max_requests) {
    request_bytes += requests.bytes_of(end);
    reply_bytes += reply_max(end);
    const bool fits = request_bytes <= KI_BATCH_ROUND_BYTES && reply_bytes <= KI_BATCH_ROUND_BYTES;
    if (!fits && end > begin) break;
    ++end;
  }
  return end;
}

// Writes requests [begin, end) with one write.  Returns how many went out
// whole; the first one that did not is reported as its own send would
// report it.
size_t send_round(int fd, const RequestList& requests, size_t begin, size_t end) {
  // The round's requests lie one after the other in the list's buffer.
  const size_t total = requests.begin(end) - requests.begin(begin);
  const ssize_t w = write_full(fd, requests.data(begin), total);
  if (w == static_cast<ssize_t>(total)) return end - begin;
  const size_t moved = w > 0 ? static_cast<size_t>(w) : 0;
  size_t offset = 0;
  for (size_t i = begin; i < end; ++i) {
    const size_t size = requests.bytes_of(i);
    if (offset + size > moved) {
      report_short_write(requests.name(i), static_cast<ssize_t>(moved - offset), size);
      return i - begin;
    }
    offset += size;
  }
  return end - begin;  // not reached: a short write leaves a request short
}

// Runs the requests in rounds.  read_reply(i, reader, left) reads the reply
// to request i (`left` replies of the round, this one included, are still
// unread) and returns false when the batch must stop there.  False when the
// batch stopped early: a round not written whole, or read_reply said so.
template <typename ReplyMax, typename ReadReply>
bool run_rounds(int fd, const RequestList& requests, ReplyMax reply_max,
                ReadReply read_reply, size_t max_requests = KI_BATCH_ROUND_REQUESTS) {
  ReplyReader reader(fd);
  for (size_t begin = 0; begin < requests.size();) {
    const size_t end = round_end(requests, begin, reply_max, max_requests);
    const size_t sent = send_round(fd, requests, begin, end);
    for (size_t i = begin; i < begin + sent; ++i) {
      if (!read_reply(i, reader, begin + sent - i)) return false;
    }
    if (sent < end - begin) return false;
    begin = end;
  }
  return true;
}

Request find_by_path_request(const FindByPathArgs& args, std::string* into = nullptr) {
  Request request("__full_meta_find_by_path", KI_FN_FULL_META_FIND_BY_PATH, into);
  request.text(args.path).add<int64_t>(args.size).time(args.mtime);
  return request;
}

Request update_file_request(const SnapArgs& args) {
  Request request("__update_file", KI_FN_UPDATE_FILE);
  request.text(args.snap_name).snap(args.se);
  return request;
}

Request snap_get_next_request(uint64_t cursor, std::string* into = nullptr) {
  Request request("__snap_meta_get_next", KI_FN_SNAP_META_GET_NEXT, into);
  request.add(cursor);
  return request;
}

Request full_meta_insert_request(const FullMetaEntry& me, std::string* into = nullptr) {
  Request request("__full_meta_insert", KI_FN_FULL_META_INSERT, into);
  request.full(&me);
  return request;
}

// A batch of requests whose replies are one result byte each: results[i] is
// what the single exchange of requests[i] would have returned.
void byte_batch(int fd, const RequestList& requests, const char* name,
                std::vector<intptr_t>* results) {
  results->assign(requests.size(), KI_FAILURE_MARKER);
  run_rounds(
      fd, requests, [](size_t) { return size_t{1}; },
      [&](size_t i, ReplyReader& reader, size_t left) {
        reader.expect(left);
        (*results)[i] = read_result_byte(reader, name);
        return (*results)[i] != KI_FAILURE_MARKER;
      });
}

}  // namespace

intptr_t Protocol::set_id(int fd, const std::string& id) const {
  static const char kName[] = "__set_id";
  return byte_exchange(fd, Request(kName, KI_FN_SET_ID).text(id), kName);
}

intptr_t Protocol::list_full_meta(int fd, std::unique_ptr<FullMetaIterator>* out) const {
  return list_full_records(*this, fd, KI_FN_LIST_FULL_META, "__list_full_meta", out);
}

intptr_t Protocol::full_meta_get_deleted(int fd, std::unique_ptr<FullMetaIterator>* out) const {
  return list_full_records(*this, fd, KI_FN_FULL_META_GET_DELETED, "__full_meta_get_deleted", out);
}

intptr_t Protocol::list_snap_meta(int fd, const std::string& snap_name,
                                  std::unique_ptr<SnapMetaIterator>* out) const {
  static const char kName[] = "__list_snap_meta";
  out->reset();
  if (!Request(kName, KI_FN_LIST_SNAP_META).text(snap_name).send(fd)) return KI_FAILURE_MARKER;
  uint64_t cursor = 0;
  if (!read_cursor(fd, &cursor, kName)) return KI_FAILURE_MARKER;
  if (cursor == 0) return 0;
  return open_snap_iterator(*this, fd, cursor, out);
}

intptr_t Protocol::snap_get_children(int fd, const SnapGetChildrenArgs& args,
                                     std::unique_ptr<SnapMetaIterator>* out) const {
  static const char kName[] = "__snap_get_children";
  out->reset();
  Request request(kName, KI_FN_SNAP_GET_CHILDREN);
  request.text(args.snap_name).text(args.snap_path);
  if (!request.send(fd)) return KI_FAILURE_MARKER;
  uint64_t cursor = 0;
  if (!read_cursor(fd, &cursor, kName)) return KI_FAILURE_MARKER;
  if (cursor == 0) return 0;
  if (cursor == KI_CURSOR_ALL_ONES) return KI_FAILURE_MARKER;
  return open_snap_iterator(*this, fd, cursor, out);
}

intptr_t Protocol::list_snaps_meta(int fd, std::unique_ptr<SnapsMetaIterator>* out) const {
  static const char kName[] = "__list_snaps_meta";
  out->reset();
  if (!Request(kName, KI_FN_LIST_SNAPS_META).send(fd)) return KI_FAILURE_MARKER;
  uint64_t cursor = 0;
  if (!read_cursor(fd, &cursor, kName)) return KI_FAILURE_MARKER;
  if (cursor == 0) return 0;
  return open_iterator<SnapsMetaIterator, SnapsMetaEntry>(
      cursor,
      [&](uint64_t c, std::unique_ptr<SnapsMetaEntry>* r) { return snaps_meta_get_next(fd, c, r); },
      out);
}

intptr_t Protocol::snap_meta_get_next(int fd, uint64_t cursor,
                                      std::unique_ptr<SnapMetaEntry>* out) const {
  out->reset();
  if (!snap_get_next_request(cursor).send(fd)) return KI_FAILURE_MARKER;
  // An unreadable record ends the set like the end marker does, and is a
  // failed exchange.
  return decode_snap_meta_entry(fd, out) == Decode::kFailed ? KI_FAILURE_MARKER : 0;
}

intptr_t Protocol::full_meta_get_next(int fd, uint64_t cursor,
                                      std::unique_ptr<FullMetaEntry>* out) const {
  out->reset();
  if (!Request("__full_meta_get_next", KI_FN_FULL_META_GET_NEXT).add(cursor).send(fd)) {
    return KI_FAILURE_MARKER;
  }
  return decode_full_meta_entry(fd, out) == Decode::kFailed ? KI_FAILURE_MARKER : 0;
}

intptr_t Protocol::snaps_meta_get_next(int fd, uint64_t cursor,
                                       std::unique_ptr<SnapsMetaEntry>* out) const {
  static const char kName[] = "__snaps_meta_get_next";
  out->reset();
  if (!Request(kName, KI_FN_SNAPS_META_GET_NEXT).add(cursor).send(fd)) return KI_FAILURE_MARKER;
  return read_snaps_record_and_byte(fd, kName, out);
}

intptr_t Protocol::snaps_meta_find(int fd, const std::string& snap_name,
                                   std::unique_ptr<SnapsMetaEntry>* out) const {
  static const char kName[] = "__snaps_meta_find";
  out->reset();
  if (!Request(kName, KI_FN_SNAPS_META_FIND).text(snap_name).send(fd)) return KI_FAILURE_MARKER;
  return read_snaps_record_and_byte(fd, kName, out);
}

intptr_t Protocol::snap_meta_reset(int fd, SnapMetaIterator* iter) const {
  static const char kName[] = "__snap_meta_reset";
  intptr_t byte = byte_exchange(fd, Request(kName, KI_FN_SNAP_META_RESET).add(iter->cursor), kName);
  if (byte == KI_FAILURE_MARKER || byte == 0) return byte;
  iter->current.reset();
  iter->drop_ahead();
  std::unique_ptr<SnapMetaEntry> first;
  if (snap_meta_get_next(fd, iter->cursor, &first) == KI_FAILURE_MARKER) return KI_FAILURE_MARKER;
  iter->current = std::move(first);
  return 1;
}

intptr_t Protocol::snap_drop(int fd, const std::string& snap_name) const {
  static const char kName[] = "__snap_drop";
  return byte_exchange(fd, Request(kName, KI_FN_SNAP_DROP).text(snap_name), kName);
}

intptr_t Protocol::snap_meta_insert(int fd, const SnapArgs& args) const {
  static const char kName[] = "__snap_meta_insert";
  Request request(kName, KI_FN_SNAP_META_INSERT);
  request.text(args.snap_name).snap(args.se);
  return byte_exchange(fd, request, kName);
}

intptr_t Protocol::insert_file(int fd, const SnapArgs& args) const {
  static const char kName[] = "__insert_file";
  Request request(kName, KI_FN_INSERT_FILE);
  request.text(args.snap_name).snap(args.se);
  return byte_exchange(fd, request, kName);
}

intptr_t Protocol::update_file(int fd, const SnapArgs& args) const {
  return byte_exchange(fd, update_file_request(args), "__update_file");
}

intptr_t Protocol::cursor_close(int fd, uint64_t cursor) const {
  static const char kName[] = "__cursor_close";
  return byte_exchange(fd, Request(kName, KI_FN_CURSOR_CLOSE).add(cursor), kName);
}

intptr_t Protocol::full_meta_find_by_path(int fd, const FindByPathArgs& args,
                                          std::unique_ptr<FullMetaEntry>* out) const {
  out->reset();
  if (!find_by_path_request(args).send(fd)) return KI_FAILURE_MARKER;
  // No such record (end marker) and an unreadable one both give null; the
  // unreadable one is a failed exchange.
  return decode_full_meta_entry(fd, out) == Decode::kFailed ? KI_FAILURE_MARKER : 0;
}

intptr_t Protocol::full_meta_insert(int fd, const FullMetaEntry& me) const {
  return byte_exchange(fd, full_meta_insert_request(me), "__full_meta_insert");
}

intptr_t Protocol::full_meta_inc(int fd, const FullMetaIncArgs& args) const {
  static const char kName[] = "__full_meta_inc";
  Request request(kName, KI_FN_FULL_META_INC);
  request.text(args._id).add<int32_t>(args.inc_by);
  return byte_exchange(fd, request, kName);
}

intptr_t Protocol::full_meta_remove(int fd, const std::string& id) const {
  static const char kName[] = "__full_meta_remove";
  return byte_exchange(fd, Request(kName, KI_FN_FULL_META_REMOVE).text(id), kName);
}

intptr_t Protocol::full_meta_change_state(int fd, const FullMetaChangeStateArgs& args) const {
  static const char kName[] = "__full_meta_change_state";
  Request request(kName, KI_FN_FULL_META_CHANGE_STATE);
  request.text(args._id).add<int32_t>(args.state);
  return byte_exchange(fd, request, kName);
}

intptr_t Protocol::snaps_meta_insert(int fd, const SnapsMetaEntry& se) const {
  static const char kName[] = "__snaps_meta_insert";
  return byte_exchange(fd, Request(kName, KI_FN_SNAPS_META_INSERT).snaps(&se), kName);
}

intptr_t Protocol::snaps_meta_remove(int fd, const std::string& snap_name) const {
  static const char kName[] = "__snaps_meta_remove";
  return byte_exchange(fd, Request(kName, KI_FN_SNAPS_META_REMOVE).text(snap_name), kName);
}

intptr_t Protocol::snap_stage(int fd, const std::string& snap_name) const {
  static const char kName[] = "__snap_stage";
  return byte_exchange(fd, Request(kName, KI_FN_SNAP_STAGE).text(snap_name), kName);
}

intptr_t Protocol::snap_swap(int fd, const SnapsMetaEntry& se) const {
  static const char kName[] = "__snap_swap";
  return byte_exchange(fd, Request(kName, KI_FN_SNAP_SWAP).snaps(&se), kName);
}

namespace {
// A string reply element: u64 length, then the bytes; the text up to its
// first zero byte.
bool read_text(int fd, std::string* out, const char* name) {
  uint64_t n = 0;
  if (!read_element(fd, &n, sizeof(n), name)) return false;
  if (n == 0 || n > KI_STRING_LENGTH_MAX) {
    protocol_report("Protocol failure - expecting length of %zu got %d at %s",
                    static_cast<size_t>(KI_STRING_LENGTH_MAX), static_cast<int>(n), name);
    return false;
  }
  std::string bytes(n, '\0');
  if (!read_element(fd, bytes.data(), n, name)) return false;
  *out = bytes.substr(0, bytes.find('\0'));
  return true;
}
}  // namespace

intptr_t Protocol::list_tables(int fd, const std::string& after, std::vector<TableRow>* out) const {
  static const char kName[] = "__list_tables";
  out->clear();
  if (!Request(kName, KI_FN_LIST_TABLES).text(after).send(fd)) return KI_FAILURE_MARKER;
  uint32_t n = 0;
  if (!read_element(fd, &n, sizeof(n), kName)) return KI_FAILURE_MARKER;
  if (n == ~uint32_t{0}) return KI_FAILURE_MARKER;
  for (uint32_t i = 0; i < n; ++i) {
    TableRow row;
    if (!read_text(fd, &row.table, kName) || !read_text(fd, &row.account, kName) ||
        !read_text(fd, &row.snap_name, kName) || !read_element(fd, &row.kind, 1, kName)) {
      out->clear();
      return KI_FAILURE_MARKER;
    }
    out->push_back(std::move(row));
  }
  return 0;
}

std::string aside_snap_name(const std::string& snap_name) {
  return ".." + snap_name.substr(std::min<size_t>(2, snap_name.size()));
}

void Protocol::full_meta_find_by_path_batch(
    int fd, const std::vector<FindByPathArgs>& queries, std::vector<intptr_t>* results,
    std::vector<std::unique_ptr<FullMetaEntry>>* records) const {
  results->assign(queries.size(), KI_FAILURE_MARKER);
  records->clear();
  records->resize(queries.size());
  RequestList& requests = RequestList::for_batch();
  for (const auto& q : queries) requests.push(find_by_path_request(q, requests.buffer()));
  // A found record carries the path asked for (one more byte for the empty
  // text's encoding).
  auto reply_max = [&](size_t i) { return KI_FULL_META_BLOCK_SIZE + 9 + queries[i].path.size(); };
  run_rounds(fd, requests, reply_max, [&](size_t i, ReplyReader& reader, size_t left) {
    reader.expect(left * KI_FULL_META_BLOCK_SIZE);
    // As in the single form, an unreadable record gives null and the
    // failure marker; past it the stream's position is unknown.
    const bool read = decode_full_meta_entry(reader, &(*records)[i]) != Decode::kFailed;
    (*results)[i] = read ? 0 : KI_FAILURE_MARKER;
    return read;
  });
}

namespace {
// A batch of requests that each carry the snapshot's name and one entry.
void snap_entry_batch(int fd, int32_t fn, const char* name, const std::string& snap_name,
                      const std::vector<const SnapMetaEntry*>& entries,
                      std::vector<intptr_t>* results) {
  RequestList& requests = RequestList::for_batch();
  for (const SnapMetaEntry* se : entries) {
    Request request(name, fn, requests.buffer());
    request.text(snap_name).snap(se);
    requests.push(request);
  }
  byte_batch(fd, requests, name, results);
}
}  // namespace

void Protocol::update_file_batch(int fd, const std::string& snap_name,
                                 const std::vector<const SnapMetaEntry*>& entries,
                                 std::vector<intptr_t>* results) const {
  snap_entry_batch(fd, KI_FN_UPDATE_FILE, "__update_file", snap_name, entries, results);
}

void Protocol::snap_meta_insert_batch(int fd, const std::string& snap_name,
                                      const std::vector<const SnapMetaEntry*>& entries,
                                      std::vector<intptr_t>* results) const {
  snap_entry_batch(fd, KI_FN_SNAP_META_INSERT, "__snap_meta_insert", snap_name, entries, results);
}

void Protocol::full_meta_insert_batch(int fd, const std::vector<const FullMetaEntry*>& records,
                                      std::vector<intptr_t>* results) const {
  RequestList& requests = RequestList::for_batch();
  for (const FullMetaEntry* me : records) {
    requests.push(full_meta_insert_request(*me, requests.buffer()));
  }
  byte_batch(fd, requests, "__full_meta_insert", results);
}

intptr_t Protocol::snap_meta_get_next_batch(
    int fd, uint64_t cursor, size_t count, std::vector<std::unique_ptr<SnapMetaEntry>>* out) const {
  out->clear();
  RequestList& requests = RequestList::for_batch();
  for (size_t k = 0; k < count; ++k) requests.push(snap_get_next_request(cursor, requests.buffer()));
  bool ended = false, unreadable = false;
  // Entries have no size known in advance: rounds are bounded by their
  // requests only.
  const bool finished = run_rounds(
      fd, requests, [](size_t) { return size_t{0}; },
      [&](size_t, ReplyReader& reader, size_t left) {
        reader.expect(left * KI_SNAP_META_BLOCK_SIZE);
        std::unique_ptr<SnapMetaEntry> entry;
        const Decode got = decode_snap_meta_entry(reader, &entry);
        // An unreadable entry ends the set, as the single form's null does.
        unreadable = got == Decode::kFailed;
        if (got == Decode::kEnd) ended = true;
        if (got == Decode::kRecord && !ended) out->push_back(std::move(entry));
        return !unreadable;
      });
  return finished ? 0 : KI_FAILURE_MARKER;
}

namespace {

// The requests of a listing round, one request per exchange, each with the
// ListingRequest it belongs to.
struct ListingWire {
  RequestList& requests = RequestList::for_batch();
  std::vector<uint32_t> owner;
  std::vector<size_t> least_after;  // bytes the replies from i on hold at the least
};

Request listing_request(const std::string& snap_name, const ListingRequest& r,
                        std::string* into) {
  switch (r.kind) {
    case ListingRequest::kGetChildren: {
      Request request("__snap_get_children", KI_FN_SNAP_GET_CHILDREN, into);
      request.text(snap_name).text(*r.dir);
      return request;
    }
    case ListingRequest::kCursorClose: {
      Request request("__cursor_close", KI_FN_CURSOR_CLOSE, into);
      request.add(r.cursor);
      return request;
    }
    case ListingRequest::kGetNext:
      break;
  }
  return snap_get_next_request(r.cursor, into);
}

size_t least_reply(ListingRequest::Kind kind) {
  switch (kind) {
    case ListingRequest::kGetChildren:
      return sizeof(uint64_t);
    case ListingRequest::kCursorClose:
      return 1;
    case ListingRequest::kGetNext:
      break;
  }
  return KI_SNAP_META_BLOCK_SIZE;
}

ListingWire listing_wire(const std::string& snap_name, const std::vector<ListingRequest>& in) {
  ListingWire w;
  for (uint32_t j = 0; j < in.size(); ++j) {
    const uint32_t n = in[j].kind == ListingRequest::kGetNext ? in[j].count : 1;
    for (uint32_t k = 0; k < n; ++k) {
      w.requests.push(listing_request(snap_name, in[j], w.requests.buffer()));
      w.owner.push_back(j);
    }
  }
  w.least_after.assign(w.requests.size() + 1, 0);
  for (size_t i = w.requests.size(); i-- > 0;) {
    w.least_after[i] = w.least_after[i + 1] + least_reply(in[w.owner[i]].kind);
  }
  return w;
}

// Reads the reply to one request of a listing round into *reply.  False when
// the stream broke there.
bool read_listing_reply(ListingRequest::Kind kind, ByteSource& reader, ListingReply* reply,
                        bool* refused) {
  switch (kind) {
    case ListingRequest::kGetChildren: {
      uint64_t cursor = 0;
      if (!read_element(reader, &cursor, sizeof(cursor), "__snap_get_children")) return false;
      reply->cursor = cursor;
      if (cursor == KI_CURSOR_ALL_ONES) *refused = true;
      return true;
    }
    case ListingRequest::kCursorClose:
      return read_result_byte(reader, "__cursor_close") != KI_FAILURE_MARKER;
    case ListingRequest::kGetNext:
      break;
  }
  // Past the end marker nothing counts: those replies are read into a
  // scratch record.
  SnapMetaEntry scratch;
  if (!reply->ended) reply->entries.emplace_back();
  SnapMetaEntry* into = reply->ended ? &scratch : &reply->entries.back();
  const Decode got = decode_snap_meta_entry_into(reader, into);
  if (got != Decode::kRecord && !reply->ended) reply->entries.pop_back();
  if (got == Decode::kEnd) reply->ended = true;
  return got != Decode::kFailed;
}

}  // namespace

intptr_t Protocol::listing_round(int fd, const std::string& snap_name,
                                 const std::vector<ListingRequest>& requests,
                                 std::vector<ListingReply>* replies) const {
  replies->clear();
  const ListingWire w = listing_wire(snap_name, requests);
  bool refused = false;
  // Only the sizes of get-next replies are unknown in advance.
  auto reply_max = [&](size_t i) {
    const ListingRequest::Kind kind = requests[w.owner[i]].kind;
    return kind == ListingRequest::kGetNext ? 0 : least_reply(kind);
  };
  const bool finished = run_rounds(
      fd, w.requests, reply_max,
      [&](size_t i, ReplyReader& reader, size_t left) {
        reader.expect(w.least_after[i] - w.least_after[i + left]);
        const uint32_t j = w.owner[i];
        if (replies->size() <= j) {
          replies->resize(j + 1);
          if (requests[j].kind == ListingRequest::kGetNext) {
            (*replies)[j].entries.reserve(requests[j].count);
          }
        }
        return read_listing_reply(requests[j].kind, reader, &(*replies)[j], &refused);
      },
      KI_LISTING_ROUND_REQUESTS);
  return finished && !refused ? 0 : KI_FAILURE_MARKER;
}

// The table holds no state, so the process-wide pointer is valid from the
// start; module start-up may still replace it with a table of its own.
namespace {
const Protocol kProcessTable;
}
const Protocol* process_protocol = &kProcessTable;

const Protocol* protocol_init() { return &kProcessTable; }

}  // namespace zud
