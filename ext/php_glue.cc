/*
 * Carries results and values between the engine and the core. Failures travel as a Status or a
 * message and become PHP exceptions here; array elements are dereferenced, type-checked and copied
 * into C++ strings. Methods reach their native state through a chain: zud_connected_state builds
 * on zud_constructed_state, and both have already raised when they return null, so a caller just
 * returns. The method table helper works on memory that is never freed.
 */
#include "php_glue.h"

#include <cstdarg>

#include "base/error_slot.h"
#include "snap_index.h"

using namespace zud;

// Recurses to the oldest status first, so that the engine links the exceptions in order. With C
// whose previous is B, whose previous is A, the throws run A, B, C: the script catches C and finds
// B, then A, through getPrevious.
void zud_throw_status(const zud::Status& status) {
  if (!status.is_error()) return;
  // An exception raised while another is pending takes it as its previous.
  if (status.previous() != nullptr) zud_throw_status(*status.previous());
  zend_throw_exception(zend_ce_exception, status.message().c_str(), status.code());
}

void zud_throw_message(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string message = zud::StringVPrintf(fmt, ap);
  va_end(ap);
  zend_throw_exception(zend_ce_exception, message.c_str(), 0);
}

void zud_throw_parse_failure(const char* file, const char* function, int line) {
  zud_throw_message("Failed on zend_parse_parameters. File: %s Function: %s Line: %d", file,
                    function, line);
}

SnapIndexObject* zud_snap_index_from(zval* this_zv) {
  return get_zudurivi_snap_index_fetch_object(Z_OBJ_P(this_zv));
}

SnapIndexState* zud_constructed_state(zval* this_zv) {
  SnapIndexObject* obj = zud_snap_index_from(this_zv);
  // Both the state and its client must exist before the core can be called; one without the other
  // counts as not constructed.
  if (obj->state == nullptr || obj->state->client == nullptr) {
    zud_throw_message("The SnapIndex object is not constructed");
    return nullptr;
  }
  return obj->state;
}

SnapIndexState* zud_connected_state(zval* this_zv) {
  SnapIndexState* st = zud_constructed_state(this_zv);
  if (st == nullptr) return nullptr;
  zud::Status connected = ensure_index_connection(st->index_client());
  if (!connected.ok()) {
    zud_throw_status(connected);
    return nullptr;
  }
  return st;
}

zval* zud_array_find(HashTable* ht, std::string_view key) {
  return zend_hash_str_find(ht, key.data(), key.size());
}

bool zud_array_get_string(HashTable* ht, std::string_view key, std::string* out) {
  zval* value = zud_array_find(ht, key);
  if (value == nullptr) return false;
  // An element assigned by reference in PHP is stored as a reference wrapper; without this step a
  // string behind one would fail the type check.
  ZVAL_DEREF(value);
  if (Z_TYPE_P(value) != IS_STRING) return false;
  out->assign(Z_STRVAL_P(value), Z_STRLEN_P(value));
  return true;
}

bool zud_array_to_strings(HashTable* ht, std::vector<std::string>* out) {
  out->clear();
  zval* value;
  ZEND_HASH_FOREACH_VAL(ht, value) {
    ZVAL_DEREF(value);
    if (Z_TYPE_P(value) != IS_STRING) {
      // Drops the strings copied so far, so a caller that ignores the result sees an empty list,
      // not a partial one.
      out->clear();
      return false;
    }
    out->emplace_back(Z_STRVAL_P(value), Z_STRLEN_P(value));
  }
  ZEND_HASH_FOREACH_END();
  return true;
}

namespace {
// More than any method parses (the constructor takes seven arguments).
constexpr size_t kArgInfoPadding = 8;
}  // namespace

const zend_function_entry* zud_padded_method_table(const zend_function_entry* methods) {
  size_t count = 0;
  while (methods[count].fname != nullptr) count++;
  // Value-initialised, so the extra last entry keeps a null fname and ends the table for the
  // engine.
  auto* table = new zend_function_entry[count + 1]();
  for (size_t i = 0; i < count; i++) {
    table[i] = methods[i];
    if (methods[i].arg_info == nullptr) continue;
    // The header (return information), the declared parameters, the padding.
    const size_t declared = 1 + methods[i].num_args;
    // A method with two parameters has declared = 3 and gets 11 slots: three copied, eight left
    // zeroed. num_args is copied unchanged with the entry, so the padding is not counted as
    // parameters.
    auto* info = new zend_internal_arg_info[declared + kArgInfoPadding]();
    for (size_t j = 0; j < declared; j++) info[j] = methods[i].arg_info[j];
    table[i].arg_info = info;
  }
  return table;
}

void zud_begin_operation() { error_slot_reset(); }
