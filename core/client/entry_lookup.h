// The lookup of one snapshot entry by its entry path, shared by browsing and
// the restore walk.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/result.h"
#include "client/index_client.h"
#include "wire/records.h"

namespace zud {

// Looks up the entry whose path equals `source` byte for byte in the listing
// of its parent directory.  meta_mutex is held around the listing request and
// the listing's release only; the entries are read without it (the callers'
// workers make no index requests meanwhile).  Returns the entry, owned by the
// caller, or null when there is none or the server could not answer.
// The checked form: an error when the listing could not be read.
Result<std::unique_ptr<SnapMetaEntry>> try_get_snap_meta_entry(IndexClient* client,
                                                               const std::string& source,
                                                               const std::string& snap_name,
                                                               std::mutex* meta_mutex);
std::unique_ptr<SnapMetaEntry> get_snap_meta_entry(IndexClient* client, const std::string& source,
                                                   const std::string& snap_name,
                                                   std::mutex* meta_mutex);

}  // namespace zud
