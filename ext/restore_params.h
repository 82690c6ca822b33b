// The arguments of SnapIndex::syncToLocal: their checks, with the messages
// scripts see, and their conversion into plain restore items for the core.
// Request thread only.
#pragma once

#include <php.h>

#include <cstddef>
#include <string_view>
#include <vector>

#include "restore/restore.h"

// The parsed method arguments ("hss").
struct SynctolocalParams {
  HashTable* sync_params = nullptr;
  char* source_path = nullptr;
  size_t source_path_len = 0;
  char* snap_name = nullptr;
  size_t snap_name_len = 0;

  std::string_view source_path_view() const { return {source_path, source_path_len}; }
  std::string_view snap_name_view() const { return {snap_name, snap_name_len}; }
};

// Restore item flags accepted (only 2 and 4 act).
constexpr zend_long KI_FLAG_MIN = 0;
constexpr zend_long KI_FLAG_MAX = 511;

// Raises the first failing check and returns false:
//   "Invalid snap_name length! Valid range: 6 - 12"
//   "Invalid source path length! Valid range: 1 - 4096"
//   "Invalid sync_params"
bool is_valid_synctolocal_params(const SynctolocalParams& params);
// Every element an array with "destination" and "source" strings of 1 to
// 4096 bytes, "exclude" and "include" arrays of such strings, and valid
// "flags".  No exception.
bool is_valid_synctolocal_sync_params(HashTable* sync_params);
// Present, an integer, from KI_FLAG_MIN to KI_FLAG_MAX.
bool is_valid_flags(zval* flags);

// The items of a validated array, in order.
std::vector<zud::RestoreItem> restore_items_from(HashTable* sync_params);

// The snapshot path and every item's source, destination and patterns hold
// no NUL byte (path_args.h raises the first that does).
bool has_nul_free_paths(const SynctolocalParams& params,
                        const std::vector<zud::RestoreItem>& items);

// What the core relies on and the checks above leave open: the snapshot path
// is at least as long as the snapshot name, and every item's source is the
// snapshot path or lies below it (both are cut by length).  Raises and
// returns false otherwise:
//   "source_path length cannot be less than snap_name length!"
//   "Invalid source '%s'! It must be inside the snapshot path '%s'"
bool is_restore_inside_snapshot(const SynctolocalParams& params,
                                const std::vector<zud::RestoreItem>& items);
