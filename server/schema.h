// The layout of the account tables and the conversion between their rows and
// the protocol's records.
//
// <account>_full_meta, one row per global file record:
//   key   _id (S)
//   value record_id (S, the key again) | references (i) | state (i) |
//         size (q) | mtime_sec (q) | mtime_nsec (q) | path (S) | hash (S)
//
// <account>_full_meta_bypath.wti, the records' path index (a plain file
// object, not an engine-maintained index), one row per record:
//   key   path (S) | size (q) | mtime_sec (q) | mtime_nsec (q) | _id (S)
//   value none
//   Written and removed in the transaction that inserts or removes the
//   record.  Path, size and time never change after the insert, so the
//   changes of references and state rewrite the record only (an engine index
//   would remove and insert its key on every update of the row).
//
// <account>_snaps_meta, one row per snapshot:
//   key   snap_name (S)      value hash (S)
//
// <account>_<snapshot name>, one row per entry:
//   key   parent (S) | path (S)
//   value full_id (S) | link (S) | size (q) | mtime_sec (q) | mtime_nsec (q) |
//         perms (I) | user (S) | uid (I) | group (S) | gid (I)
//   parent is snap_entry_parent(path) (wire/entry_path.h), the directory the client
//   lists to find the entry, so the children of a directory are one key range
//   in ascending byte order of their paths.  The key is unique per path.
//
// Texts are stored as the protocol's decoders deliver them (no zero bytes).
#pragma once

#include <wiredtiger.h>

#include <string>

#include "wire/records.h"

namespace schema {

constexpr const char kRecordsSuffix[] = "full_meta";
constexpr const char kListSuffix[] = "snaps_meta";
constexpr const char kRecordsPathIndex[] = "bypath";

// Pages are compressed (snappy, engine.h) and keys stored without the prefix
// they share with the key before them: an entry's key starts with its
// parent, a path index row with its path, and record ids with their common
// beginning, so neighbours share most of their bytes.  Tables of earlier
// versions keep the configuration they were created with.
#define ZUD_TABLE_STORAGE "block_compressor=snappy,prefix_compression=true,"

constexpr const char kRecordsConfig[] = ZUD_TABLE_STORAGE
    "key_format=S,value_format=SiiqqqSS,"
    "columns=(_id,record_id,references,state,size,mtime_sec,mtime_nsec,path,hash)";
constexpr const char kRecordsPathIndexConfig[] = ZUD_TABLE_STORAGE
    "key_format=SqqqS,value_format=";
constexpr const char kListConfig[] = ZUD_TABLE_STORAGE
    "key_format=S,value_format=S,columns=(snap_name,hash)";
constexpr const char kSnapshotConfig[] = ZUD_TABLE_STORAGE
    "key_format=SS,value_format=SSqqqISISI,"
    "columns=(parent,path,full_id,link,size,mtime_sec,mtime_nsec,perms,user,uid,group,gid)";

#undef ZUD_TABLE_STORAGE

// The records' path index ("file:<records table>_bypath.wti").
std::string records_by_path_uri(const std::string& records_table_name);
// The engine-maintained index of earlier versions, same file.
std::string legacy_path_index_uri(const std::string& records_table_name);

// Global file records (cursor on the table).
void set_record(WT_CURSOR* c, const zud::FullMetaEntry& me);  // key and value
// The value columns, from a cursor on the table.
int get_record(WT_CURSOR* c, zud::FullMetaEntry* me);
// The path index row of record me (key; the value is empty).
void set_path_row(WT_CURSOR* c, const zud::FullMetaEntry& me);
struct PathRow {
  const char* path = nullptr;  // valid until the cursor moves
  int64_t size = 0, sec = 0, nsec = 0;
  const char* id = nullptr;
};
int get_path_row(WT_CURSOR* c, PathRow* row);

// Snapshot entries.
int get_entry(WT_CURSOR* c, std::string* parent, zud::SnapMetaEntry* se);

// The same rows packed by row_packing.h, for cursors opened "raw": the bytes
// are those the engine's own cursors store for the tables' formats.  The
// path prefix is the start of the path index rows for (path, size, mtime),
// before every _id.
void pack_entry_key(std::string* key, const std::string& parent, const std::string& path);
void pack_entry_value(std::string* value, const zud::SnapMetaEntry& se);
void pack_path_prefix(std::string* key, const std::string& path, int64_t size, int64_t sec,
                      int64_t nsec);
// A packed path index key; row's texts point into it.
int unpack_path_row(const WT_ITEM& key, PathRow* row);
// A packed record value, as get_record.
int unpack_record(const WT_ITEM& value, zud::FullMetaEntry* me);
// The full_id of a packed entry value; it points into the value.
int unpack_entry_full_id(const WT_ITEM& value, const char** full_id);

// Snapshot list.
void set_list_row(WT_CURSOR* c, const zud::SnapsMetaEntry& se);
int get_list_row(WT_CURSOR* c, zud::SnapsMetaEntry* se);

}  // namespace schema
