// Request functions of the index protocol (wire layout: protocol.h, records.h).
//
// Each request is assembled in memory and written with one whole-buffer write,
// so a request is either on the stream whole or reported as failed.  Replies
// are read element by element with exact reads and never read ahead: the next
// reply must stay in the socket for the next exchange.
#include "protocol.h"

#include <cstring>

#include "client.h"
#include "io.h"

namespace {

// One request: the function id, then the arguments in order.
class Request {
 public:
  // The id goes in first as four bytes. The name is used only in failure reports and is kept as a
  // pointer, so it must outlive the request; callers pass literals or static arrays.
  Request(const char* name, int32_t fn) : name_(name) { add(fn); }

  // Appends the value's raw bytes in host order, sizeof(T) of them, so the template type decides
  // the width on the wire. Callers spell out add<int64_t> or add<int32_t> where the argument's own
  // type might differ. A get-next request is 4 bytes of id plus 8 of cursor, 12 in all.
  template <typename T>
  Request& add(T value) {
    bytes_.append(reinterpret_cast<const char*>(&value), sizeof(T));
    return *this;
  }
  Request& text(const std::string& s) {
    ki_string_encode(&bytes_, s);
    return *this;
  }
  // Seconds and nanoseconds take 8 bytes each, 16 together, whatever widths the platform gives the
  // timespec fields.
  Request& time(const struct timespec& t) { return add<int64_t>(t.tv_sec).add<int64_t>(t.tv_nsec); }
  Request& full(const KI_FullMetaEntry* me) {
    ki_full_meta_entry_encode(&bytes_, me);
    return *this;
  }
  Request& snap(const KI_SnapMetaEntry* se) {
    ki_snap_meta_entry_encode(&bytes_, se);
    return *this;
  }
  Request& snaps(const KI_SnapsMetaEntry* se) {
    ki_snaps_meta_entry_encode(&bytes_, se);
    return *this;
  }

  // Writes the whole request; false (reported) when it did not all go out.
  bool send(int fd) const {
    // A negative count is a write error, while a smaller count than asked is a short write and is
    // reported with both numbers. After a short write the stream holds part of a request.
    ssize_t w = zud::write_full(fd, bytes_.data(), bytes_.size());
    if (w == static_cast<ssize_t>(bytes_.size())) return true;
    if (w < 0) {
      ki_protocol_report("Protocol failure - unable to write to stream at %s", name_);
    } else {
      ki_protocol_report("Protocol failure - written %d expected %zu at %s", static_cast<int>(w),
                         bytes_.size(), name_);
    }
    return false;
  }

 private:
  const char* name_;
  std::string bytes_;
};

// Reads exactly n bytes of a reply element; false (reported) otherwise.
bool read_element(int fd, void* buf, size_t n, const char* name) {
  // The count is compared as signed, so an error of -1 cannot turn into a huge unsigned value.
  // Errors and early ends share one report: 3 bytes of an 8-byte cursor give "expecting length of
  // 8 got 3".
  ssize_t got = zud::read_full(fd, buf, n);
  if (got == static_cast<ssize_t>(n)) return true;
  ki_protocol_report("Protocol failure - expecting length of %zu got %d at %s", n,
                     static_cast<int>(got), name);
  return false;
}

// Result byte: its value 0-255, or the failure marker.
intptr_t read_result_byte(int fd, const char* name) {
  // Unsigned, so a byte of 0xFF comes back as 255 and not as a sign-extended negative number.
  unsigned char byte = 0;
  if (!read_element(fd, &byte, 1, name)) return KI_FAILURE_MARKER;
  return byte;
}

// Reads the cursor as 8 raw bytes in host order, matching how add sends it back. Callers treat 0
// as a listing with nothing to iterate.
bool read_cursor(int fd, uint64_t* cursor, const char* name) {
  return read_element(fd, cursor, sizeof(*cursor), name);
}

// Sends a request whose reply is a single result byte.
intptr_t byte_exchange(int fd, const Request& request, const char* name) {
  // After a failed send no reply is awaited, since the server may not have received a whole
  // request and the read could block.
  if (!request.send(fd)) return KI_FAILURE_MARKER;
  return read_result_byte(fd, name);
}

// A snapshot-list record followed by a result byte: the record counts only
// when it was read whole, is not the end marker and the byte is not 0.
intptr_t read_snaps_record_and_byte(int fd, const char* name,
                                    std::unique_ptr<KI_SnapsMetaEntry>* out) {
  // Cleared first, so every path that stores no record leaves the caller with null.
  out->reset();
  std::unique_ptr<KI_SnapsMetaEntry> record;
  KI_Decode decoded = ki_snaps_meta_entry_unserialize(fd, &record);
  // The byte is read even after an end marker or an unreadable record. Left in the socket, it
  // would be taken for the start of the next reply.
  intptr_t byte = read_result_byte(fd, name);
  if (byte == KI_FAILURE_MARKER) return KI_FAILURE_MARKER;
  // No record is still a success: 0 is returned with a null *out. Only an unreadable byte gives
  // the failure marker.
  if (decoded == KI_Decode::kRecord && byte != 0) *out = std::move(record);
  return 0;
}

// Opens an iterator: the first get-next runs at once so that the iterator
// always holds its next record.
template <typename Iterator, typename Record, typename GetNext>
intptr_t open_iterator(uint64_t cursor, GetNext get_next, std::unique_ptr<Iterator>* out) {
  std::unique_ptr<Record> first;
  // When the first fetch fails no iterator is made and *out stays as the caller left it, which is
  // null for the callers here because they reset it beforehand.
  if (get_next(cursor, &first) == KI_FAILURE_MARKER) return KI_FAILURE_MARKER;
  auto iter = std::make_unique<Iterator>();
  iter->cursor = cursor;
  // May be null when the set has no readable first record; the iterator is then already at its end
  // but still carries the cursor.
  iter->current = std::move(first);
  *out = std::move(iter);
  return 0;
}

// Shared by list_full_meta and full_meta_get_deleted.
intptr_t read_full_meta_iter_from_stream(const KI_Protocol& proto, int fd, uint64_t cursor,
                                         std::unique_ptr<KI_FullMetaIterator>* out) {
  // Iterator and record types are named explicitly because they cannot be deduced from the
  // arguments; the lambda supplies the descriptor that open_iterator does not know about.
  return open_iterator<KI_FullMetaIterator, KI_FullMetaEntry>(
      cursor,
      [&](uint64_t c, std::unique_ptr<KI_FullMetaEntry>* r) {
        return proto.full_meta_get_next(fd, c, r);
      },
      out);
}

// The two full-record listings differ only in function id and name, and both answer with a cursor.
intptr_t list_full_records(const KI_Protocol& proto, int fd, int32_t fn, const char* name,
                           std::unique_ptr<KI_FullMetaIterator>* out) {
  out->reset();
  if (!Request(name, fn).send(fd)) return KI_FAILURE_MARKER;
  uint64_t cursor = 0;
  if (!read_cursor(fd, &cursor, name)) return KI_FAILURE_MARKER;
  // Cursor 0 means there is nothing to list: success with a null iterator. Callers must check the
  // return value to tell this from a failure, which also leaves *out null.
  if (cursor == 0) return 0;
  return read_full_meta_iter_from_stream(proto, fd, cursor, out);
}

// Used for a whole snapshot and for the children of one path alike, since both cursors are
// advanced by the same get-next request.
intptr_t open_snap_iterator(const KI_Protocol& proto, int fd, uint64_t cursor,
                            std::unique_ptr<KI_SnapMetaIterator>* out) {
  return open_iterator<KI_SnapMetaIterator, KI_SnapMetaEntry>(
      cursor,
      [&](uint64_t c, std::unique_ptr<KI_SnapMetaEntry>* r) {
        return proto.snap_meta_get_next(fd, c, r);
      },
      out);
}

}  // namespace

intptr_t KI_Protocol::set_id(int fd, const std::string& id) const {
  // The name is passed twice below: the request uses it to report a failed write, the exchange to
  // report a failed read of the result byte.
  static const char kName[] = "__set_id";
  return byte_exchange(fd, Request(kName, KI_FN_SET_ID).text(id), kName);
}

// Passes this table along so that the iterator's first record is fetched through the same object.
intptr_t KI_Protocol::list_full_meta(int fd, std::unique_ptr<KI_FullMetaIterator>* out) const {
  return list_full_records(*this, fd, KI_FN_LIST_FULL_META, "__list_full_meta", out);
}

intptr_t KI_Protocol::full_meta_get_deleted(int fd,
                                            std::unique_ptr<KI_FullMetaIterator>* out) const {
  return list_full_records(*this, fd, KI_FN_FULL_META_GET_DELETED, "__full_meta_get_deleted", out);
}

intptr_t KI_Protocol::list_snap_meta(int fd, const std::string& snap_name,
                                     std::unique_ptr<KI_SnapMetaIterator>* out) const {
  static const char kName[] = "__list_snap_meta";
  out->reset();
  if (!Request(kName, KI_FN_LIST_SNAP_META).text(snap_name).send(fd)) return KI_FAILURE_MARKER;
  uint64_t cursor = 0;
  if (!read_cursor(fd, &cursor, kName)) return KI_FAILURE_MARKER;
  // Nothing to list is a success with a null iterator, as in list_full_records.
  if (cursor == 0) return 0;
  return open_snap_iterator(*this, fd, cursor, out);
}

intptr_t KI_Protocol::snap_get_children(int fd, const __snap_get_children_args& args,
                                        std::unique_ptr<KI_SnapMetaIterator>* out) const {
  static const char kName[] = "__snap_get_children";
  out->reset();
  Request request(kName, KI_FN_SNAP_GET_CHILDREN);
  // The order of these calls is the order on the wire: snapshot name, then path.
  request.text(args.snap_name).text(args.snap_path);
  if (!request.send(fd)) return KI_FAILURE_MARKER;
  uint64_t cursor = 0;
  if (!read_cursor(fd, &cursor, kName)) return KI_FAILURE_MARKER;
  if (cursor == 0) return 0;
  // This reply has two special cursors: 0 means no children and is a success, all ones is an
  // error. Both must be caught before open_snap_iterator, which would send the value back as a
  // real cursor.
  if (cursor == KI_CURSOR_ALL_ONES) return KI_FAILURE_MARKER;
  return open_snap_iterator(*this, fd, cursor, out);
}

intptr_t KI_Protocol::list_snaps_meta(int fd, std::unique_ptr<KI_SnapsMetaIterator>* out) const {
  static const char kName[] = "__list_snaps_meta";
  out->reset();
  if (!Request(kName, KI_FN_LIST_SNAPS_META).send(fd)) return KI_FAILURE_MARKER;
  uint64_t cursor = 0;
  if (!read_cursor(fd, &cursor, kName)) return KI_FAILURE_MARKER;
  if (cursor == 0) return 0;
  // Records of this listing come with a trailing result byte, which snaps_meta_get_next consumes.
  return open_iterator<KI_SnapsMetaIterator, KI_SnapsMetaEntry>(
      cursor,
      [&](uint64_t c, std::unique_ptr<KI_SnapsMetaEntry>* r) {
        return snaps_meta_get_next(fd, c, r);
      },
      out);
}

intptr_t KI_Protocol::snap_meta_get_next(int fd, uint64_t cursor,
                                         std::unique_ptr<KI_SnapMetaEntry>* out) const {
  out->reset();
  // Only a failed send gives the failure marker. The end of the set is 0 with a null *out, so
  // callers have to look at the record too.
  if (!Request("__snap_meta_get_next", KI_FN_SNAP_META_GET_NEXT).add(cursor).send(fd)) {
    return KI_FAILURE_MARKER;
  }
  // An unreadable record ends the set like the end marker does.
  ki_snap_meta_entry_unserialize(fd, out);
  return 0;
}

intptr_t KI_Protocol::full_meta_get_next(int fd, uint64_t cursor,
                                         std::unique_ptr<KI_FullMetaEntry>* out) const {
  out->reset();
  if (!Request("__full_meta_get_next", KI_FN_FULL_META_GET_NEXT).add(cursor).send(fd)) {
    return KI_FAILURE_MARKER;
  }
  // The decode result is dropped, so an end marker and an unreadable record both return 0. No
  // result byte is read after the record, unlike in snaps_meta_get_next.
  ki_full_meta_entry_unserialize(fd, out);
  return 0;
}

intptr_t KI_Protocol::snaps_meta_get_next(int fd, uint64_t cursor,
                                          std::unique_ptr<KI_SnapsMetaEntry>* out) const {
  static const char kName[] = "__snaps_meta_get_next";
  out->reset();
  if (!Request(kName, KI_FN_SNAPS_META_GET_NEXT).add(cursor).send(fd)) return KI_FAILURE_MARKER;
  // A result byte of 0 discards even a record that was read whole, which ends the iteration.
  return read_snaps_record_and_byte(fd, kName, out);
}

intptr_t KI_Protocol::snaps_meta_find(int fd, const std::string& snap_name,
                                      std::unique_ptr<KI_SnapsMetaEntry>* out) const {
  static const char kName[] = "__snaps_meta_find";
  out->reset();
  if (!Request(kName, KI_FN_SNAPS_META_FIND).text(snap_name).send(fd)) return KI_FAILURE_MARKER;
  // A name that is not listed gives 0 with a null *out; the failure marker is left for a broken
  // exchange.
  return read_snaps_record_and_byte(fd, kName, out);
}

intptr_t KI_Protocol::snap_meta_reset(int fd, KI_SnapMetaIterator* iter) const {
  static const char kName[] = "__snap_meta_reset";
  intptr_t byte = byte_exchange(fd, Request(kName, KI_FN_SNAP_META_RESET).add(iter->cursor), kName);
  // A byte of 0 is turned into a failure here, and the iterator keeps its current record because
  // nothing has been cleared yet.
  if (byte == KI_FAILURE_MARKER || byte == 0) return KI_FAILURE_MARKER;
  // Cleared before the fetch, so a fetch that fails leaves no record from the old position behind.
  iter->current.reset();
  std::unique_ptr<KI_SnapMetaEntry> first;
  if (snap_meta_get_next(fd, iter->cursor, &first) == KI_FAILURE_MARKER) return KI_FAILURE_MARKER;
  iter->current = std::move(first);
  // Returns a fixed 1 and not the server's byte. An empty set also ends here, with a null current
  // record.
  return 1;
}

intptr_t KI_Protocol::snap_drop(int fd, const std::string& snap_name) const {
  static const char kName[] = "__snap_drop";
  // The server's byte is passed on as it is: a 0 is not turned into the failure marker, so callers
  // must test for both.
  return byte_exchange(fd, Request(kName, KI_FN_SNAP_DROP).text(snap_name), kName);
}

// Insert, insert_file and update_file send the same arguments, name then entry, and differ only in
// the function id. The entry is encoded into the request before anything is sent.
intptr_t KI_Protocol::snap_meta_insert(int fd, const __snap_args& args) const {
  static const char kName[] = "__snap_meta_insert";
  Request request(kName, KI_FN_SNAP_META_INSERT);
  request.text(args.snap_name).snap(args.se);
  return byte_exchange(fd, request, kName);
}

intptr_t KI_Protocol::insert_file(int fd, const __snap_args& args) const {
  static const char kName[] = "__insert_file";
  Request request(kName, KI_FN_INSERT_FILE);
  request.text(args.snap_name).snap(args.se);
  return byte_exchange(fd, request, kName);
}

intptr_t KI_Protocol::update_file(int fd, const __snap_args& args) const {
  static const char kName[] = "__update_file";
  Request request(kName, KI_FN_UPDATE_FILE);
  request.text(args.snap_name).snap(args.se);
  return byte_exchange(fd, request, kName);
}

// Takes the bare cursor number, so no iterator is needed to close one. An iterator that still
// holds this cursor is not changed and must not be used for further requests.
intptr_t KI_Protocol::cursor_close(int fd, uint64_t cursor) const {
  static const char kName[] = "__cursor_close";
  return byte_exchange(fd, Request(kName, KI_FN_CURSOR_CLOSE).add(cursor), kName);
}

intptr_t KI_Protocol::full_meta_find_by_path(int fd, const __full_meta_find_by_path_args& args,
                                             std::unique_ptr<KI_FullMetaEntry>* out) const {
  static const char kName[] = "__full_meta_find_by_path";
  out->reset();
  Request request(kName, KI_FN_FULL_META_FIND_BY_PATH);
  // The size is widened to 8 bytes and the time adds 16, so the fixed part after the path is 24
  // bytes.
  request.text(args.path).add<int64_t>(args.size).time(args.mtime);
  if (!request.send(fd)) return KI_FAILURE_MARKER;
  // No such record (end marker) and an unreadable one both give null.
  ki_full_meta_entry_unserialize(fd, out);
  return 0;
}

intptr_t KI_Protocol::full_meta_insert(int fd, const KI_FullMetaEntry& me) const {
  static const char kName[] = "__full_meta_insert";
  // The record is encoded while the request is built, so the caller's entry is not needed once
  // this call returns.
  return byte_exchange(fd, Request(kName, KI_FN_FULL_META_INSERT).full(&me), kName);
}

intptr_t KI_Protocol::full_meta_inc(int fd, const __full_meta_inc_args& args) const {
  static const char kName[] = "__full_meta_inc";
  Request request(kName, KI_FN_FULL_META_INC);
  // The step is a signed 32-bit value, so a negative one such as -1 is carried unchanged in four
  // bytes.
  request.text(args._id).add<int32_t>(args.inc_by);
  return byte_exchange(fd, request, kName);
}

intptr_t KI_Protocol::full_meta_remove(int fd, const std::string& id) const {
  static const char kName[] = "__full_meta_remove";
  return byte_exchange(fd, Request(kName, KI_FN_FULL_META_REMOVE).text(id), kName);
}

intptr_t KI_Protocol::full_meta_change_state(int fd, const FM_STATE_ARGS& args) const {
  static const char kName[] = "__full_meta_change_state";
  Request request(kName, KI_FN_FULL_META_CHANGE_STATE);
  // The state is sent as exactly four bytes, whatever type the argument struct gives it.
  request.text(args._id).add<int32_t>(args.state);
  return byte_exchange(fd, request, kName);
}

intptr_t KI_Protocol::snaps_meta_insert(int fd, const KI_SnapsMetaEntry& se) const {
  static const char kName[] = "__snaps_meta_insert";
  return byte_exchange(fd, Request(kName, KI_FN_SNAPS_META_INSERT).snaps(&se), kName);
}

intptr_t KI_Protocol::snaps_meta_remove(int fd, const std::string& snap_name) const {
  static const char kName[] = "__snaps_meta_remove";
  return byte_exchange(fd, Request(kName, KI_FN_SNAPS_META_REMOVE).text(snap_name), kName);
}

// The table holds no state, so the process-wide pointer is valid from the
// start; module start-up may still replace it with a table of its own.
namespace {
// Must be defined ahead of the pointer below, which takes its address.
const KI_Protocol kProcessTable;
}
const KI_Protocol* __PROTOCOL__ = &kProcessTable;

// Returns a new heap table without installing it in __PROTOCOL__; the caller owns it and releases
// it through ki_protocol_destroy.
const KI_Protocol* ki_protocol_init() { return new KI_Protocol(); }

void ki_protocol_destroy(const KI_Protocol* proto) {
  // The process-wide table has static storage, and deleting it would be undefined behaviour. A
  // null pointer passes the test harmlessly. __PROTOCOL__ is not reset, so it must not be left
  // pointing at a table destroyed here.
  if (proto != &kProcessTable) delete proto;
}
