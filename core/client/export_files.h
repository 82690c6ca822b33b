// Export files: a snapshot's entries, or an account's snapshot list, as a file
// that can travel to the destination and back into an index server.
//
// Snapshot export file (export_snap / import_snap), no header:
//   a sequence of SnapMetaEntry records in their stream encoding
//   (records.h: 112-byte block, then path, link, user, group), then the
//   snapshot-entry end marker (112 zero bytes).  Readers stop at the marker
//   and never look past it, so an empty snapshot is exactly 112 zero bytes and
//   every valid file is at least that long.
//   Order: a last-in, first-out stack of directory listings, starting with the
//   children of "" (the snapshot's top level).  The top listing is taken off
//   and all its entries are written in the server's order; each directory
//   entry (perms & 0xF000 == 0x4000) puts its own listing on the stack as it is
//   written.  So the top level comes first, then the contents of its last
//   directory, and so on: every entry once, each directory before its
//   contents.
//
// Snapshot-list export file (export_snaps_meta / import_snaps_meta), no
// header: SnapsMetaEntry records (40-byte block, then snap_name) in the
// server's listing order, then the 40-zero-byte end marker.  A record with an
// empty hash cannot be told from the end marker: a reader stops there.
//
// Writers remove any file at the path first and create it with mode 0644
// (umask applies).  They return false when the file cannot be created or any
// write (or the final close) fails; the file is then left for the caller to
// remove.
//
// Threads: request thread only, while no worker shares the client, so no
// meta_mutex is taken.  `logger` may be null (nothing is logged).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/logger.h"
#include "client/index_client.h"
#include "wire/records.h"

namespace zud {

// Writes every entry of the snapshot `snap_name` to export_path.  The error
// says why not: the index exchange that failed, or "Unable to write the
// export file %s".
Status export_snap_status(IndexClient* client, const std::string& export_path,
                          const std::string& snap_name, Logger* logger);
// The same, as a truth value.
bool export_snap(IndexClient* client, const std::string& export_path, const std::string& snap_name,
                 Logger* logger);

// Reads export_path and records each entry in the snapshot `snap_name`
// (write_meta_to_db).  False when the file cannot be opened, breaks off
// before its end marker, or holds an entry whose path is not a safe index path
// (is_safe_entry_path), or an exchange with the index server fails; entries
// recorded before that stay recorded.
bool import_snap(IndexClient* client, const std::string& export_path, const std::string& snap_name,
                 Logger* logger);
// The same into the table `table` (a snapshot's aside), the messages naming
// the snapshot `snap_name`.
bool import_snap_into(IndexClient* client, const std::string& export_path,
                      const std::string& snap_name, const std::string& table, Logger* logger);

// Writes every snapshot list record of the account to export_path.
bool export_snaps_meta(IndexClient* client, const std::string& export_path, Logger* logger);
// The same for the records whose snapshot name `keep` accepts.
bool export_snaps_meta(IndexClient* client, const std::string& export_path, Logger* logger,
                       const std::function<bool(const std::string&)>& keep);

// Reads export_path and stores each snapshot list record.  False when the file
// cannot be opened or read, or an insertion fails.
bool import_snaps_meta(IndexClient* client, const std::string& export_path, Logger* logger);

// Records one imported entry in the snapshot `snap_name`.  Directories and
// symbolic links go straight into the snapshot's table.  Anything else first
// gets its global file record: an existing stored one (state 2) with the same
// path, size and mtime (its _id becomes the entry's full_id and its
// references are raised by 1), the entry's own record left by an earlier
// import (state 1, same id: raised by 1), or a new one under the entry's
// full_id with references 1 and state 1 ("not yet stored": an import cannot
// know that the content is still on the destination, so the next backup of
// the file uploads it again; a restore still fetches it).
// Returns whether the snapshot insert succeeded.
bool write_meta_to_db(IndexClient* client, const std::string& snap_name, SnapMetaEntry& entry);

// ---- database transfer file names ---------------------------------------

// A name of the index server's data directory, taken apart.  Names that hold
// ".wti" or ".wt." are skipped.  The table part starts at the first "snap."
// (a snapshot table) or else at the first "snaps_meta" (the snapshot list,
// *is_snaps_meta set); the account is what precedes it without its last
// character (the separator); the table name is the table part without its
// last three characters (the ".wt" ending).  False for a name to skip: no
// table part, or no account before it.
bool parse_server_data_file_name(std::string_view name, std::string* account, std::string* table,
                                 bool* is_snaps_meta);

// The same rules for the names of a directory written by the database export
// ("<account>_<table>"), without the ".wti"/".wt." test and without cutting
// the ending.
bool parse_import_file_name(std::string_view name, std::string* account, std::string* table,
                            bool* is_snaps_meta);

}  // namespace zud
