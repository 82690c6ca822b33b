// The global file records of an account: one per stored content, found by
// _id or by (path, size, modification time), with the count of snapshot
// entries that refer to it.
//
// A record and its path index row (schema.h) are inserted and removed in one
// transaction; the other changes touch the record only.
//
// Every function runs its own transaction(s) on the cache's session, with
// the cache's cursors, and returns whether the operation was done; a record
// that does not exist, a refused argument and a store failure all answer
// false (failures are logged).
#pragma once

#include <wiredtiger.h>

#include <string>
#include <vector>

#include "account.h"
#include "cursor_cache.h"
#include "wire/records.h"

namespace records_store {

// Stores a new record; false when a record with that _id exists (it is left
// as it is, so its reference count is never reset).
bool insert(CursorCache& cache, Account& account, const zud::FullMetaEntry& me);
// Group commit: insert for each of `records`, in order, in one transaction.
// (*done)[i] is what insert would have returned for records[i]: a refused
// record changes nothing and the others are stored all the same.  A write
// conflict runs the whole group again; any other failure of the store
// inserts the records one by one instead.
void insert_all(CursorCache& cache, Account& account,
                const std::vector<const zud::FullMetaEntry*>& records, std::vector<bool>* done);
bool remove(CursorCache& cache, Account& account, const std::string& id);
// Adds inc_by to references; false when the sum leaves the 32-bit range.
bool inc(CursorCache& cache, Account& account, const std::string& id, int32_t inc_by);
bool change_state(CursorCache& cache, Account& account, const std::string& id, int32_t state);

// A record with exactly this path, size and time.  Of several, one that a
// backup may reuse (state stored, references not negative) is preferred.
bool find_by_path(CursorCache& cache, Account& account, const std::string& path, int64_t size,
                  const struct timespec& mtime, zud::FullMetaEntry* out);

enum class Next { kRecord, kEnd, kError };
// The first record whose _id is greater than `after` (from the first record
// when !positioned); with only_unreferenced, only records whose references
// are 0 or less.
Next next(CursorCache& cache, Account& account, bool positioned, const std::string& after,
          bool only_unreferenced, zud::FullMetaEntry* out);

// The count updates below work on a cursor of the records table opened with
// this configuration: packed keys and values, so that a record's count and
// state are rewritten in place without decoding and encoding its texts.  The
// other columns' packed bytes are copied as they are.
constexpr const char kCountCursorConfig[] = "raw";

// Sets record `id` as the key of a count cursor; id must stay valid until
// the cursor has used the key.
void set_count_key(WT_CURSOR* records, const char* id);

// Inside a caller's transaction, on a count cursor: adds delta to the
// references of record `id` (clamped to the 32-bit range) and, when
// set_stored, makes its state stored.  WT_NOTFOUND when there is no such
// record.
int adjust_references(WT_CURSOR* records, const char* id, int delta, bool set_stored);
// The same on the record the cursor is positioned on.
int adjust_references_here(WT_CURSOR* records, int delta, bool set_stored);

}  // namespace records_store
