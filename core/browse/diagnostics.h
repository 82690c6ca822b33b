// Read-only reports on an account's index: the storage usage and the two
// printed listings.  The printers write to a C stdio stream (the methods pass
// stdout, so the script's output buffering does not capture the lines).
//
// Line formats:
//   global file record  "%s %ld %ld %s %d %d %s\n"
//                       _id, size, mtime seconds, hash, references, state, path
//   snapshot entry      "%s %s %s %s %ld %ld %ld %s %u %s %u\n"
//                       full_id, path, "" (always empty), link (empty for
//                       non-links), size, mtime seconds, full mode, user, uid,
//                       group, gid
//
// A listing the server cannot provide reads as an empty one.  Request thread
// only; no lock is taken.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "client/index_client.h"
#include "wire/records.h"

namespace zud {

// The sum of `size` over every global file record, whatever its state and
// references; 0 when there is none.
int64_t get_usage(IndexClient* client);

void print_full_meta_line(FILE* out, const FullMetaEntry& me);
void print_snap_meta_line(FILE* out, const SnapMetaEntry& se);

// One line per record, in the order the server lists them.  The stream is not
// flushed.
void print_full_meta(IndexClient* client, FILE* out);
void print_snap_meta(IndexClient* client, const std::string& snap_name, FILE* out);

}  // namespace zud
