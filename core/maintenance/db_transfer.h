// Moving whole accounts' index tables through a local directory: the export
// asks the index server for its tables (client/protocol.h: list_tables, from
// the server's catalog of which account owns which table) and writes every
// snapshot table and every snapshot list as an export file; the import loads
// such a directory back into the index server.
//
// File names in the transfer directory: "<dir>/<account>_<table>", where the
// table is a snapshot name (snapshot export file) or "snaps_meta" (snapshot
// list export file).  The import takes a name apart with
// parse_import_file_name (export_files.h): a snapshot table is recognised by
// "snap." in its name.  So the export writes a snapshot only when its file
// name reads back as exactly its account and name; any other snapshot is left
// out, with its list record, and named in the error at the end.
//
// Each file is handled under its account's lock with a connection of its own,
// both released before the next file.  The first failure ends the run; the
// files handled before it stay handled.
//
// Threads: request thread only.  `logger` is borrowed and may have no file.
#pragma once

#include <string>

#include "base/logger.h"
#include "base/status.h"

namespace zud {

// Exports the server's tables in table-name order.  Errors: the connection's
// failure (the server cannot be reached), "Unable to read the table list of
// the ZudUrivi server", "Unable to open lock file on function
// zim_SnapIndex_exportDB", "Unable to creat snap meta export file %s" (the
// output path; the partial file is removed), and once everything else is
// written, "Unable to export the snapshots whose names export files cannot
// carry: %s" with "<account>/<snapshot>" of each, comma-separated (the
// files written stay).
Status export_db(const std::string& export_path, Logger* logger);

// Reads import_path sorted ("." and ".." skipped, then byte order, so an
// account's snapshot tables come before its snapshot list) and imports each
// file into the existing tables (nothing is dropped).  Silent when the
// directory cannot be read.  Errors: "Unable to open lock file", the
// connection's failure, "Unable to import snap meta data %s" (the input path).
Status import_db(const std::string& import_path, Logger* logger);

}  // namespace zud
