// Writes the seed corpora of the fuzz targets from the real encoders:
//   make_corpus <dir>   ->  <dir>/<target>/<seed name>
// Each seed starts with the selector byte its target expects (see the
// targets' header comments).  Run it again after a format change and commit
// the output.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "client/protocol.h"
#include "wire/records.h"

using namespace zud;

namespace {

// Times, state, reference count and hash are constants, so running the tool again without a format
// change gives the same bytes. Callers vary just the id, path and size.
FullMetaEntry full_record(const char* id, const std::string& path, int64_t size) {
  FullMetaEntry me;
  me.references = 1;
  me.state = KI_STATE_STORED;
  me.size = size;
  me.path = path;
  me.mtime = {1700000000, 123456789};
  copy_text(me._id, id);
  copy_text(me.hash, KI_FULL_META_HASH);
  return me;
}

// The mode decides what kind of entry this is, and callers pass it as a full octal mode with the
// type bits included. The link text stays empty unless given, and nothing here ties it to the
// mode, so a symlink caller has to supply both.
SnapMetaEntry snap_entry(const char* id, const std::string& path, uint32_t mode,
                         const std::string& link = "") {
  SnapMetaEntry se;
  copy_text(se.full_id, id);
  se.path = path;
  se.link = link;
  // The size follows from the type bits: 040755 is 0x41ED, which masks to 0x4000, a directory, and
  // gives 4096. 0100644 masks to 0x8000, so "docs/a.txt" gets its path length, 10. A symlink also
  // gets the length of its own path, not of its target.
  se.size = (mode & 0xF000) == 0x4000 ? 4096 : static_cast<int64_t>(path.size());
  se.mtime = {1700000100, 5};
  se.perms = mode;
  se.user = "alice";
  se.uid = 1000;
  se.group = "staff";
  se.gid = 50;
  return se;
}

SnapsMetaEntry list_record(const std::string& name, const char* hash) {
  SnapsMetaEntry se;
  se.snap_name = name;
  copy_text(se.hash, hash);
  return se;
}

const char kId1[] = "6560d1a0000a1b2c00001234";
const char kId2[] = "6560d1a0000a1b2d00001235";
const char kHash[] = "abcdefabcdefabcdefabcdef";

// A request stream, built element by element.
class Requests {
 public:
  // An id is four raw bytes with no length or separator, so the arguments chained after it must
  // match, in type and order, what the server reads for that request.
  Requests& fn(int32_t id) { return raw(&id, sizeof(id)); }
  Requests& i32(int32_t v) { return raw(&v, sizeof(v)); }
  Requests& i64(int64_t v) { return raw(&v, sizeof(v)); }
  Requests& text(const std::string& s) {
    encode_string(&bytes_, s);
    return *this;
  }
  // The address of a reference is never null, so this cannot write an end marker. A record inside
  // a request stands alone, unlike those in the listings and files built below.
  Requests& full(const FullMetaEntry& me) {
    encode_full_meta_entry(&bytes_, &me);
    return *this;
  }
  Requests& snap(const SnapMetaEntry& se) {
    encode_snap_meta_entry(&bytes_, &se);
    return *this;
  }
  Requests& snaps(const SnapsMetaEntry& se) {
    encode_snaps_meta_entry(&bytes_, &se);
    return *this;
  }
  const std::string& bytes() const { return bytes_; }

 private:
  // Copies the value as it lies in memory, so integers come out in the byte order of the machine
  // running the tool. Returning the object is what lets calls be chained.
  Requests& raw(const void* p, size_t n) {
    bytes_.append(static_cast<const char*>(p), n);
    return *this;
  }
  std::string bytes_;
};

const char kAccount[] = "t0123456789abcdef0123456789abcdef012345678";

// Creates just the last directory level, so the parent must exist already. The result of mkdir is
// ignored because every seed after a target's first finds the directory there; a real failure
// shows up when fopen fails. An existing seed is overwritten, but one whose name is no longer
// written stays on disk.
void write_seed(const std::string& dir, const std::string& name, const std::string& bytes) {
  mkdir(dir.c_str(), 0755);
  const std::string path = dir + "/" + name;
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr || fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
    perror(path.c_str());
    exit(1);
  }
  fclose(f);
}

// Builds a one-character string from the value, so selector 0 becomes a real zero byte and not an
// empty string. Only the records and export seeds need it: the server and client targets read
// their input from the first byte as traffic.
std::string with_selector(char selector, const std::string& bytes) {
  return std::string(1, selector) + bytes;
}

void records_seeds(const std::string& dir) {
  std::string full;
  FullMetaEntry a = full_record(kId1, "docs/a.txt", 5);
  // An empty path and zero size sit at the low edge of a record. The id and other fields are still
  // nonzero, so it does not read as the end marker that follows.
  FullMetaEntry b = full_record(kId2, "", 0);
  encode_full_meta_entry(&full, &a);
  encode_full_meta_entry(&full, &b);
  encode_full_meta_entry(&full, nullptr);
  write_seed(dir, "full_two", with_selector(0, full));

  std::string snap;
  for (const SnapMetaEntry& e :
       {snap_entry(kId1, "docs", 040755), snap_entry(kId2, "docs/a.txt", 0100644),
        snap_entry(kId1, "link", 0120777, "docs/a.txt")}) {
    encode_snap_meta_entry(&snap, &e);
  }
  encode_snap_meta_entry(&snap, nullptr);
  write_seed(dir, "snap_three", with_selector(1, snap));

  std::string snaps;
  SnapsMetaEntry s1 = list_record("SNAP01", kHash);
  SnapsMetaEntry s2 = list_record("SNAP012345678", kHash);
  encode_snaps_meta_entry(&snaps, &s1);
  encode_snaps_meta_entry(&snaps, &s2);
  encode_snaps_meta_entry(&snaps, nullptr);
  write_seed(dir, "snaps_two", with_selector(2, snaps));

  // Half the stream loses the end marker, which comes last, so decoding must finish with a failure
  // and not a normal end.
  std::string cut = snap.substr(0, snap.size() / 2);
  write_seed(dir, "snap_cut", with_selector(1, cut));
}

void export_seeds(const std::string& dir) {
  std::string file;
  // The link target is absolute on purpose of coverage: the target's expected count tests the
  // entry path alone, so such a link does not end the import.
  for (const SnapMetaEntry& e :
       {snap_entry(kId1, "docs", 040755), snap_entry(kId2, "docs/a.txt", 0100644),
        snap_entry(kId1, "docs/b", 0100600), snap_entry(kId2, "link", 0120777, "/etc/passwd")}) {
    encode_snap_meta_entry(&file, &e);
  }
  encode_snap_meta_entry(&file, nullptr);
  write_seed(dir, "snap_export", with_selector(0, file));

  // With nothing but the end marker, the expected result is success with zero entries stored.
  std::string empty;
  encode_snap_meta_entry(&empty, nullptr);
  write_seed(dir, "snap_export_empty", with_selector(0, empty));

  std::string unsafe;
  SnapMetaEntry ok = snap_entry(kId1, "a", 0100644);
  // The path steps into a, back out, and then above the root. Once is_safe_entry_path refuses it,
  // the expected result is one stored entry and false, even though an end marker follows.
  SnapMetaEntry up = snap_entry(kId2, "a/../../x", 0100644);
  encode_snap_meta_entry(&unsafe, &ok);
  encode_snap_meta_entry(&unsafe, &up);
  encode_snap_meta_entry(&unsafe, nullptr);
  write_seed(dir, "snap_export_unsafe", with_selector(0, unsafe));

  std::string list;
  SnapsMetaEntry s1 = list_record("SNAP01", kHash);
  SnapsMetaEntry s2 = list_record("SNAP02", kHash);
  encode_snaps_meta_entry(&list, &s1);
  encode_snaps_meta_entry(&list, &s2);
  encode_snaps_meta_entry(&list, nullptr);
  write_seed(dir, "list_export", with_selector(1, list));
}

void server_seeds(const std::string& dir) {
  const std::string snap = "SNAP01";
  Requests backup;
  backup.fn(KI_FN_SET_ID).text(kAccount);
  backup.fn(KI_FN_SNAPS_META_INSERT).snaps(list_record(snap, kHash));
  backup.fn(KI_FN_SNAP_DROP).text(snap);
  backup.fn(KI_FN_SNAP_META_INSERT).text(snap).snap(snap_entry(kId1, "docs", 040755));
  // After the path come the size, then the time as seconds and nanoseconds. The values repeat what
  // snap_entry gives "docs/a.txt": size 10 and time 1700000100, 5.
  backup.fn(KI_FN_FULL_META_FIND_BY_PATH).text("docs/a.txt").i64(10).i64(1700000100).i64(5);
  // kId2 ties this record to the update, increment, state change and removal below. Change it in
  // one place only and those requests no longer name the same record.
  backup.fn(KI_FN_FULL_META_INSERT).full(full_record(kId2, "docs/a.txt", 10));
  backup.fn(KI_FN_UPDATE_FILE).text(snap).snap(snap_entry(kId2, "docs/a.txt", 0100644));
  backup.fn(KI_FN_FULL_META_INC).text(kId2).i32(1);
  backup.fn(KI_FN_FULL_META_CHANGE_STATE).text(kId2).i32(4);
  backup.fn(KI_FN_FULL_META_GET_DELETED);
  backup.fn(KI_FN_FULL_META_GET_NEXT).i64(1);
  backup.fn(KI_FN_FULL_META_REMOVE).text(kId2);
  write_seed(dir, "backup", backup.bytes());

  Requests browse;
  browse.fn(KI_FN_SET_ID).text(kAccount);
  browse.fn(KI_FN_SNAP_META_INSERT).text(snap).snap(snap_entry(kId1, "docs", 040755));
  browse.fn(KI_FN_SNAP_META_INSERT).text(snap).snap(snap_entry(kId2, "docs/a.txt", 0100644));
  // Replies cannot be read back here, so cursor numbers are written in advance, on the assumption
  // that a connection counts them from 1 in opening order: this listing is 1, the snapshot listing
  // 2 and the global one 3. Adding a listing earlier shifts the later numbers.
  browse.fn(KI_FN_SNAP_GET_CHILDREN).text(snap).text("docs");
  browse.fn(KI_FN_SNAP_META_GET_NEXT).i64(1);
  browse.fn(KI_FN_SNAP_META_GET_NEXT).i64(1);
  browse.fn(KI_FN_SNAP_META_RESET).i64(1);
  browse.fn(KI_FN_CURSOR_CLOSE).i64(1);
  browse.fn(KI_FN_LIST_SNAP_META).text(snap);
  browse.fn(KI_FN_SNAP_META_GET_NEXT).i64(2);
  browse.fn(KI_FN_LIST_FULL_META);
  browse.fn(KI_FN_FULL_META_GET_NEXT).i64(3);
  write_seed(dir, "browse", browse.bytes());

  Requests list;
  list.fn(KI_FN_SET_ID).text(kAccount);
  list.fn(KI_FN_SNAPS_META_INSERT).snaps(list_record("SNAP02", kHash));
  list.fn(KI_FN_LIST_SNAPS_META);
  list.fn(KI_FN_SNAPS_META_GET_NEXT).i64(1);
  list.fn(KI_FN_SNAPS_META_FIND).text("SNAP02");
  // The find comes before this removal so that it has a record to meet. The target keeps its store
  // across inputs, so the removal and drop also keep SNAP02 from being left for later ones.
  list.fn(KI_FN_SNAPS_META_REMOVE).text("SNAP02");
  list.fn(KI_FN_SNAP_DROP).text("SNAP02");
  write_seed(dir, "list", list.bytes());

  Requests unbound;
  // This listing comes before any account is set. The names after it try to climb out of a
  // directory, which suits the target's check that nothing appears outside the data directory.
  unbound.fn(KI_FN_LIST_FULL_META);
  unbound.fn(KI_FN_SET_ID).text("../../etc");
  unbound.fn(KI_FN_SNAP_DROP).text("../x");
  write_seed(dir, "unbound", unbound.bytes());
}

// Replies, in order, to every exchange client_reply_fuzzer makes.
void client_seeds(const std::string& dir) {
  std::string out;
  auto put_byte = [&out](char b) { out.push_back(b); };
  auto put_cursor = [&out](uint64_t c) { out.append(reinterpret_cast<const char*>(&c), 8); };
  auto put_full = [&out](const FullMetaEntry* me) { encode_full_meta_entry(&out, me); };
  auto put_snap = [&out](const SnapMetaEntry* se) { encode_snap_meta_entry(&out, se); };
  auto put_snaps = [&out](const SnapsMetaEntry* se) { encode_snaps_meta_entry(&out, se); };
  FullMetaEntry a = full_record(kId1, "docs/a", 1);
  FullMetaEntry b = full_record(kId2, "docs/b", 2);
  SnapMetaEntry docs = snap_entry(kId1, "docs", 040755);
  SnapMetaEntry top = snap_entry(kId2, "top", 0100644);
  // The path must equal the one client_reply_fuzzer looks up, since it checks that the entry found
  // is "docs/a".
  SnapMetaEntry doc_a = snap_entry(kId1, "docs/a", 0100644);
  SnapsMetaEntry snap = list_record("SNAP01", kHash);

  put_byte(1);  // set_id
  // get_usage, print_full_meta: a listing each, then cursor_close
  for (int i = 0; i < 2; ++i) {
    put_cursor(1);
    put_full(&a);
    put_full(&b);
    put_full(nullptr);
    put_byte(1);
  }
  // print_snap_meta
  put_cursor(2);
  put_snap(&docs);
  put_snap(nullptr);
  put_byte(1);
  // children of the root, walked, rewound, walked again, closed
  put_cursor(3);
  put_snap(&docs);
  put_snap(&top);
  put_snap(nullptr);
  put_byte(1);
  put_snap(&docs);
  put_snap(&top);
  put_snap(nullptr);
  put_snap(nullptr);
  put_byte(1);
  // get_snap_meta_entry("docs/a"): children of docs, closed after the match
  put_cursor(4);
  put_snap(&doc_a);
  put_snap(nullptr);
  put_byte(1);
  // snaps_meta_find
  put_snaps(&snap);
  put_byte(1);
  // list_snaps_meta
  put_cursor(5);
  put_snaps(&snap);
  // Snapshot-list replies carry one more byte after the record: 1 beside a record, 0 beside an end
  // marker. The last byte of this group stands alone and answers the close.
  put_byte(1);
  put_snaps(nullptr);
  put_byte(0);
  put_snaps(nullptr);
  put_byte(0);
  put_byte(1);
  // full_meta_get_deleted
  put_cursor(6);
  put_full(&b);
  put_full(nullptr);
  put_full(nullptr);
  put_byte(1);
  // full_meta_find_by_path
  put_full(&a);
  write_seed(dir, "all_answered", out);
  // The handshake succeeds and the stream then ends, so each later exchange meets the end of
  // input. The byte has the value one; it is not the digit.
  write_seed(dir, "handshake_only", std::string(1, '\1'));
  std::string cursors_zero(1, '\1');
  // The count form of append keeps the zero bytes. After the handshake the first listing reads its
  // eight-byte cursor as 0, and 56 more zeros remain for what follows.
  cursors_zero.append(64, '\0');
  write_seed(dir, "cursors_zero", cursors_zero);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <corpus dir>\n", argv[0]);
    return 2;
  }
  const std::string root = argv[1];
  // Must come before the seed writers, which create only the directory below this one. The parent
  // of the given path has to exist already.
  mkdir(root.c_str(), 0755);
  records_seeds(root + "/records_fuzzer");
  export_seeds(root + "/export_import_fuzzer");
  server_seeds(root + "/server_request_fuzzer");
  client_seeds(root + "/client_reply_fuzzer");
  return 0;
}
