// Moving whole accounts' index tables through a local directory: the export
// walks the index server's data directory on this machine and writes every
// snapshot table and every snapshot list as an export file; the import loads
// such a directory back into the index server.
//
// File names in the transfer directory: "<dir>/<account>_<table>", where the
// table is a snapshot name (snapshot export file) or "snaps_meta" (snapshot
// list export file).  Which names are taken and how they are split is
// parse_server_data_file_name / parse_import_file_name (export_files.h): a
// snapshot table is recognised by "snap." in its name, so only snapshots whose
// names hold it travel.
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

// Reads the server's data directory in directory order.  Silent when it cannot
// be opened.  Errors: "Unable to open lock file on function
// zim_SnapIndex_exportDB", the connection's failure, "Unable to creat snap meta
// export file %s" (the output path; the partial file is removed).
Status export_db(const std::string& export_path, Logger* logger);

// Reads import_path sorted ("." and ".." skipped, then byte order, so an
// account's snapshot tables come before its snapshot list) and imports each
// file into the existing tables (nothing is dropped).  Silent when the
// directory cannot be read.  Errors: "Unable to open lock file", the
// connection's failure, "Unable to import snap meta data %s" (the input path).
Status import_db(const std::string& import_path, Logger* logger);

}  // namespace zud
