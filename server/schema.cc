/*
 * Converts between the protocol's records and the rows of the account tables, in two ways. The set
 * and get functions go through a cursor that packs by the table's format string, while the pack
 * and unpack functions handle the raw bytes with row_packing. Both list the columns by hand, so
 * their order and types must match the format strings in schema.h and each other. Functions that
 * can fail return 0 or an error code, and EINVAL stands for raw bytes that do not unpack. Full
 * records from either route end in fill_record, which keeps the two readers alike.
 */
#include "schema.h"

#include <cerrno>

#include "row_packing.h"

using namespace zud;

namespace schema {

std::string records_by_path_uri(const std::string& records_table_name) {
  return "file:" + records_table_name + "_" + kRecordsPathIndex + ".wti";
}

std::string legacy_path_index_uri(const std::string& records_table_name) {
  return "index:" + records_table_name + ":" + kRecordsPathIndex;
}

void set_path_row(WT_CURSOR* c, const FullMetaEntry& me) {
  // The engine takes these as variadic arguments and reads 64 bits for each q column, so the casts
  // fix the width whatever the field types are.
  c->set_key(c, me.path.c_str(), static_cast<int64_t>(me.size),
             static_cast<int64_t>(me.mtime.tv_sec), static_cast<int64_t>(me.mtime.tv_nsec), me._id);
  c->set_value(c);
}

int get_path_row(WT_CURSOR* c, PathRow* row) {
  // The row's texts are the engine's own pointers, so they must be used or copied before the
  // cursor moves.
  return c->get_key(c, &row->path, &row->size, &row->sec, &row->nsec, &row->id);
}

void set_record(WT_CURSOR* c, const FullMetaEntry& me) {
  c->set_key(c, me._id);
  // The id is stored again as the first value column, so get_record and unpack_record can fill a
  // whole entry without reading the key.
  c->set_value(c, me._id, me.references, me.state, static_cast<int64_t>(me.size),
               static_cast<int64_t>(me.mtime.tv_sec), static_cast<int64_t>(me.mtime.tv_nsec),
               me.path.c_str(), me.hash);
}

namespace {

// A record's columns, as read from its row, into the entry.
void fill_record(FullMetaEntry* me, const char* id, int32_t references, int32_t state,
                 int64_t size, int64_t sec, int64_t nsec, const char* path, const char* hash) {
  copy_text(me->_id, id);
  me->references = references;
  me->state = state;
  me->size = size;
  me->mtime.tv_sec = sec;
  me->mtime.tv_nsec = nsec;
  me->path = path;
  copy_text(me->hash, hash);
}

}  // namespace

int get_record(WT_CURSOR* c, FullMetaEntry* me) {
  const char* id = nullptr;
  const char* path = nullptr;
  const char* hash = nullptr;
  int32_t references = 0, state = 0;
  int64_t size = 0, sec = 0, nsec = 0;
  // Columns go to locals first, so a failed read leaves the caller's entry as it was.
  int ret = c->get_value(c, &id, &references, &state, &size, &sec, &nsec, &path, &hash);
  if (ret != 0) return ret;
  fill_record(me, id, references, state, size, sec, nsec, path, hash);
  return 0;
}

int get_entry(WT_CURSOR* c, std::string* parent, SnapMetaEntry* se) {
  const char* key_parent = nullptr;
  const char* path = nullptr;
  int ret = c->get_key(c, &key_parent, &path);
  if (ret != 0) return ret;
  const char* full_id = nullptr;
  const char* link = nullptr;
  const char* user = nullptr;
  const char* group = nullptr;
  int64_t size = 0, sec = 0, nsec = 0;
  uint32_t perms = 0, uid = 0, gid = 0;
  ret = c->get_value(c, &full_id, &link, &size, &sec, &nsec, &perms, &user, &uid, &group, &gid);
  if (ret != 0) return ret;
  // Callers that need no parent pass null. Nothing is written to the outputs until both key and
  // value have been read.
  if (parent != nullptr) *parent = key_parent;
  se->path = path;
  copy_text(se->full_id, full_id);
  se->link = link;
  se->size = size;
  se->mtime.tv_sec = sec;
  se->mtime.tv_nsec = nsec;
  se->perms = perms;
  se->user = user;
  se->uid = uid;
  se->group = group;
  se->gid = gid;
  return 0;
}

void pack_entry_key(std::string* key, const std::string& parent, const std::string& path) {
  // Emptied first because the put functions append; a reused buffer would otherwise keep the
  // previous key in front.
  key->clear();
  row_packing::put_text(key, parent);
  row_packing::put_text(key, path);
}

void pack_entry_value(std::string* value, const SnapMetaEntry& se) {
  using namespace row_packing;
  value->clear();
  put_text(value, se.full_id);
  put_text(value, se.link);
  put_int(value, static_cast<int64_t>(se.size));
  put_int(value, static_cast<int64_t>(se.mtime.tv_sec));
  put_int(value, static_cast<int64_t>(se.mtime.tv_nsec));
  put_uint(value, se.perms);
  put_text(value, se.user);
  put_uint(value, se.uid);
  put_text(value, se.group);
  put_uint(value, se.gid);
}

void pack_path_prefix(std::string* key, const std::string& path, int64_t size, int64_t sec,
                      int64_t nsec) {
  using namespace row_packing;
  key->clear();
  put_text(key, path);
  put_int(key, size);
  put_int(key, sec);
  put_int(key, nsec);
  // An empty id packs as a lone zero byte, which sorts before any non-empty id, so a search from
  // here meets the first row of this path, size and time. Path "a", size 5 and time 300 s, 0 ns
  // give 61 00 85 c0 ec 80 00.
  put_text(key, "");
}

// A packed row that does not read whole is reported as the engine reports a
// format it cannot unpack.
int unpack_path_row(const WT_ITEM& key, PathRow* row) {
  row_packing::Reader r(key.data, key.size);
  // The chain stops at the first bad column and the reader remembers the failure, so ok() below
  // covers all five. On EINVAL the row may be partly filled.
  r.text(&row->path) && r.int64(&row->size) && r.int64(&row->sec) && r.int64(&row->nsec) &&
      r.text(&row->id);
  return r.ok() ? 0 : EINVAL;
}

int unpack_record(const WT_ITEM& value, FullMetaEntry* me) {
  row_packing::Reader r(value.data, value.size);
  const char* id = nullptr;
  const char* path = nullptr;
  const char* hash = nullptr;
  int64_t size = 0, sec = 0, nsec = 0;
  int32_t references = 0, state = 0;
  // The entry is filled only after all eight columns have been read, so EINVAL leaves it
  // unchanged.
  if (!(r.text(&id) && r.int32(&references) && r.int32(&state) && r.int64(&size) && r.int64(&sec) &&
        r.int64(&nsec) && r.text(&path) && r.text(&hash))) {
    return EINVAL;
  }
  fill_record(me, id, references, state, size, sec, nsec, path, hash);
  return 0;
}

int unpack_entry_full_id(const WT_ITEM& value, const char** full_id) {
  row_packing::Reader r(value.data, value.size);
  // Only the first column is decoded; damage further on in the value is not noticed here.
  return r.text(full_id) ? 0 : EINVAL;
}

void set_list_row(WT_CURSOR* c, const SnapsMetaEntry& se) {
  c->set_key(c, se.snap_name.c_str());
  c->set_value(c, se.hash);
}

int get_list_row(WT_CURSOR* c, SnapsMetaEntry* se) {
  const char* name = nullptr;
  const char* hash = nullptr;
  int ret = c->get_key(c, &name);
  // The value is read only after the key succeeded, so one check covers both calls.
  if (ret == 0) ret = c->get_value(c, &hash);
  if (ret != 0) return ret;
  se->snap_name = name;
  copy_text(se->hash, hash);
  return 0;
}

}  // namespace schema
