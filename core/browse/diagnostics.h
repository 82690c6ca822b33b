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
// A listing that the server does not open (cursor 0) reads as an empty one;
// one whose exchange fails is an error.  Request thread only; no lock is
// taken.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "base/result.h"
#include "base/status.h"
#include "client/index_client.h"
#include "wire/records.h"

namespace zud {

// The sum of `size` over every global file record, whatever its state and
// references; 0 when there is none.
Result<int64_t> try_get_usage(IndexClient* client);
// The same with a failure read as 0.
int64_t get_usage(IndexClient* client);

void print_full_meta_line(FILE* out, const FullMetaEntry& me);
void print_snap_meta_line(FILE* out, const SnapMetaEntry& se);

// One line per record, in the order the server lists them.  The stream is not
// flushed.  The lines printed before a failure stay printed.
Status print_full_meta(IndexClient* client, FILE* out);
Status print_snap_meta(IndexClient* client, const std::string& snap_name, FILE* out);

}  // namespace zud
