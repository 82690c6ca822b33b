/*
 * Checks the arguments of a restore and turns its array into RestoreItem values. The steps depend
 * on their order: is_valid_synctolocal_params proves the lengths and the shape of each element,
 * restore_items_from then reads the elements without checking again, and the NUL and containment
 * checks run on the resulting copies. The helpers for single elements only answer true or false;
 * the public checks that take SynctolocalParams raise the message.
 */
#include "restore_params.h"

#include <string>

#include "base/limits.h"
#include "path_args.h"
#include "php_glue.h"

using namespace zud;

namespace {

// Both bounds are inclusive and count bytes, not characters.
bool is_path_length_ok(size_t len) { return len >= PATH_LENGTH_MIN && len <= PATH_LENGTH_MAX; }

// A string element of 1 to 4096 bytes.
bool is_valid_path_value(zval* value) {
  if (value == nullptr) return false;
  ZVAL_DEREF(value);
  return Z_TYPE_P(value) == IS_STRING && is_path_length_ok(Z_STRLEN_P(value));
}

// An array whose every element is such a string.
bool is_valid_pattern_list(zval* value) {
  // A missing list is refused, while an empty array passes because the loop finds nothing to
  // reject.
  if (value == nullptr) return false;
  ZVAL_DEREF(value);
  if (Z_TYPE_P(value) != IS_ARRAY) return false;
  zval* pattern;
  ZEND_HASH_FOREACH_VAL(Z_ARRVAL_P(value), pattern) {
    if (!is_valid_path_value(pattern)) return false;
  }
  ZEND_HASH_FOREACH_END();
  return true;
}

// All five keys are required, and a value of another type is refused rather than converted.
// restore_items_from relies on both.
bool is_valid_item(zval* item) {
  ZVAL_DEREF(item);
  if (Z_TYPE_P(item) != IS_ARRAY) return false;
  HashTable* ht = Z_ARRVAL_P(item);
  return is_valid_path_value(zud_array_find(ht, "destination")) &&
         is_valid_path_value(zud_array_find(ht, "source")) &&
         is_valid_pattern_list(zud_array_find(ht, "exclude")) &&
         is_valid_pattern_list(zud_array_find(ht, "include")) &&
         is_valid_flags(zud_array_find(ht, "flags"));
}

// The snapshot path itself or a path below it ('/acct/SNAP01x' is beside it).
bool is_inside(std::string_view source, std::string_view snapshot) {
  // substr shortens its result when source is the shorter one, so such a source fails here and the
  // index below stays within bounds.
  if (source.substr(0, snapshot.size()) != snapshot) return false;
  // With snapshot '/acct/SNAP01' (12 bytes), '/acct/SNAP01/etc' has '/' at index 12 and passes,
  // while '/acct/SNAP01x' has 'x' there and fails. A snapshot ending in '/' already contains the
  // separator, so the prefix match is enough. back() needs a non-empty snapshot, which the length
  // check on source_path has to ensure beforehand.
  return source.size() == snapshot.size() || snapshot.back() == '/' ||
         source[snapshot.size()] == '/';
}

// Requires an item that passed is_valid_item: the value is dereferenced without a null or type
// check, and the result of the copy is ignored because a non-string pattern has been ruled out.
std::vector<std::string> pattern_list(HashTable* item, std::string_view key) {
  std::vector<std::string> list;
  zval* value = zud_array_find(item, key);
  ZVAL_DEREF(value);
  zud_array_to_strings(Z_ARRVAL_P(value), &list);
  return list;
}

}  // namespace

bool is_valid_flags(zval* flags) {
  if (flags == nullptr) return false;
  ZVAL_DEREF(flags);
  return Z_TYPE_P(flags) == IS_LONG && Z_LVAL_P(flags) >= KI_FLAG_MIN &&
         Z_LVAL_P(flags) <= KI_FLAG_MAX;
}

// Array keys are ignored and an empty array is valid, which later yields an empty item list.
bool is_valid_synctolocal_sync_params(HashTable* sync_params) {
  zval* item;
  ZEND_HASH_FOREACH_VAL(sync_params, item) {
    if (!is_valid_item(item)) return false;
  }
  ZEND_HASH_FOREACH_END();
  return true;
}

// The cheap length checks come first; the array is walked only once both have passed, and one
// message covers any fault inside it.
bool is_valid_synctolocal_params(const SynctolocalParams& params) {
  if (params.snap_name_len < SNAP_NAME_LENGTH_MIN || params.snap_name_len > SNAP_NAME_LENGTH_MAX) {
    zud_throw_message("Invalid snap_name length! Valid range: %zu - %zu", SNAP_NAME_LENGTH_MIN,
                      SNAP_NAME_LENGTH_MAX);
    return false;
  }
  if (!is_path_length_ok(params.source_path_len)) {
    zud_throw_message("Invalid source path length! Valid range: %zu - %zu", PATH_LENGTH_MIN,
                      PATH_LENGTH_MAX);
    return false;
  }
  if (!is_valid_synctolocal_sync_params(params.sync_params)) {
    zud_throw_message("Invalid sync_params");
    return false;
  }
  return true;
}

// Keeps the array's order and copies each string, so the items do not depend on the PHP array
// afterwards.
std::vector<RestoreItem> restore_items_from(HashTable* sync_params) {
  std::vector<RestoreItem> items;
  zval* value;
  ZEND_HASH_FOREACH_VAL(sync_params, value) {
    ZVAL_DEREF(value);
    HashTable* ht = Z_ARRVAL_P(value);
    RestoreItem item;
    zud_array_get_string(ht, "source", &item.source);
    zud_array_get_string(ht, "destination", &item.destination);
    item.exclude = pattern_list(ht, "exclude");
    item.include = pattern_list(ht, "include");
    zval* flags = zud_array_find(ht, "flags");
    ZVAL_DEREF(flags);
    // Read straight from the zval; is_valid_flags has established that it is an integer in range.
    item.flags = Z_LVAL_P(flags);
    items.push_back(std::move(item));
  }
  ZEND_HASH_FOREACH_END();
  return items;
}

// The names passed are the script's own array keys, so the message says which key is at fault but
// not which element.
bool has_nul_free_paths(const SynctolocalParams& params, const std::vector<RestoreItem>& items) {
  if (!is_nul_free("source_path", params.source_path_view())) return false;
  for (const RestoreItem& item : items) {
    if (!is_nul_free("source", item.source) || !is_nul_free("destination", item.destination) ||
        !is_nul_free("exclude", item.exclude) || !is_nul_free("include", item.include)) {
      return false;
    }
  }
  return true;
}

bool is_restore_inside_snapshot(const SynctolocalParams& params,
                                const std::vector<RestoreItem>& items) {
  if (params.source_path_len < params.snap_name_len) {
    zud_throw_message("source_path length cannot be less than snap_name length!");
    return false;
  }
  const std::string snapshot(params.source_path_view());
  for (const RestoreItem& item : items) {
    // Compares text only, so each source must repeat source_path byte for byte at its start.
    if (!is_inside(item.source, snapshot)) {
      zud_throw_message("Invalid source '%s'! It must be inside the snapshot path '%s'",
                        item.source.c_str(), snapshot.c_str());
      return false;
    }
  }
  return true;
}
