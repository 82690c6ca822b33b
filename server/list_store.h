// The snapshot list of an account: one row per snapshot name with its hash.
// Same conventions as records_store.h.
#pragma once

#include <wiredtiger.h>

#include <string>

#include "account.h"
#include "cursor_cache.h"
#include "wire/records.h"

namespace list_store {

// Stores the name with its hash, replacing a stored hash.
bool insert(CursorCache& cache, Account& account, const zud::SnapsMetaEntry& se);
bool remove(CursorCache& cache, Account& account, const std::string& snap_name);
bool find(CursorCache& cache, Account& account, const std::string& snap_name,
          zud::SnapsMetaEntry* out);

enum class Next { kRecord, kEnd, kError };
// The first row whose name is greater than `after` (the first row when
// !positioned).
Next next(CursorCache& cache, Account& account, bool positioned, const std::string& after,
          zud::SnapsMetaEntry* out);

}  // namespace list_store
