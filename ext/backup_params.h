// The parameter array of SnapIndex::syncToRemote: its validation, with the
// messages scripts see, and its conversion into the plain values the core's
// backup takes (core/backup.h).  Request thread only.
#pragma once

#include <php.h>

#include <cstddef>

#include "backup/backup.h"

// In this order, raising the first failure and returning false:
//   "Invalid snap_name length! Valid range: %zu - %zu"
//   "Invalid path length! Valid range: %zu - %zu"
//   "Invalid parameters! path_len (%zu) <= snap_name_len (%zu)"
//   "Invalid sync_params!"
bool is_valid_synctoremote_params(HashTable* sync_params, size_t path_len, size_t snap_name_len);

// Every value is an array whose "destination" and "source" pass
// is_valid_path, "exclude" and "include" is_valid_path_list, "snap_item"
// is_valid_snap_item and "links" is_valid_links.  These raise nothing.
bool is_valid_synctoremote_sync_params(HashTable* sync_params);
// Present, a string of 1 to 4096 bytes (value may be null: absent).
bool is_valid_path(zval* value);
// Present, an array of values that pass is_valid_path.
bool is_valid_path_list(zval* value);
// Absent, null or an object.
bool is_valid_snap_item(zval* value);
// Absent, or an array of arrays with integer "mtime" and "size", a string
// "path", and when present an integer "permissions" and string "owner" and
// "group".
bool is_valid_links(zval* value);

// After the conversion: the snapshot path and every element's source,
// destination, patterns and link paths hold no NUL byte (path_args.h raises
// the first that does).
bool has_nul_free_paths(const zud::SyncToRemoteParams& params);

// Converts a validated parameter array.  A snapshot item object becomes a
// callback that calls its "setSize" method; the callback holds a reference
// to the object until *out is destroyed, which must happen on the request
// thread.
void synctoremote_params_from_php(HashTable* sync_params, const char* path, size_t path_len,
                                  const char* snap_name, size_t snap_name_len,
                                  zud::SyncToRemoteParams* out);
