/*
 * Checks the arguments of a backup call while they are still PHP values and converts them to plain
 * C++ parameters. The conversion tests types again by itself: it skips or empties what does not
 * fit, and marks link fields as present and well typed. Strings are copied, but a snap_item stays
 * a counted PHP object behind a callback, so that callback belongs to the request thread. The
 * check for NUL bytes works on the converted parameters and so has to follow the conversion.
 */
#include "backup_params.h"

#include <memory>
#include <string>
#include <string_view>

#include "base/limits.h"
#include "path_args.h"
#include "php_glue.h"

using namespace zud;

namespace {

// The element `key` of an array with references resolved, or null.
zval* find(HashTable* ht, std::string_view key) {
  zval* value = zud_array_find(ht, key);
  // An element assigned by reference in the script has the type IS_REFERENCE, which would fail the
  // type tests of the callers.
  if (value != nullptr) ZVAL_DEREF(value);
  return value;
}

bool is_type(zval* value, int type) { return value != nullptr && Z_TYPE_P(value) == type; }

// Absent, or present with the given type.
bool absent_or(zval* value, int type) { return value == nullptr || Z_TYPE_P(value) == type; }

bool is_valid_link_entry(zval* entry) {
  if (!is_type(entry, IS_ARRAY)) return false;
  HashTable* ht = Z_ARRVAL_P(entry);
  // A link's path is checked for its type only; the length limits of is_valid_path are not applied
  // to it.
  return is_type(find(ht, "mtime"), IS_LONG) && is_type(find(ht, "size"), IS_LONG) &&
         is_type(find(ht, "path"), IS_STRING) && absent_or(find(ht, "permissions"), IS_LONG) &&
         absent_or(find(ht, "owner"), IS_STRING) && absent_or(find(ht, "group"), IS_STRING);
}

bool is_valid_element(zval* element) {
  if (!is_type(element, IS_ARRAY)) return false;
  HashTable* ht = Z_ARRVAL_P(element);
  // exclude and include must be present, if only as empty arrays, because is_valid_path_list
  // refuses a null pointer. snap_item and links may be missing.
  return is_valid_path(find(ht, "destination")) && is_valid_path(find(ht, "source")) &&
         is_valid_path_list(find(ht, "exclude")) && is_valid_path_list(find(ht, "include")) &&
         is_valid_snap_item(find(ht, "snap_item")) && is_valid_links(find(ht, "links"));
}

// ---- conversion ---------------------------------------------------------------

// A counted reference to a script object, dropped on the request thread when
// the last copy of the callback holding it goes.
class ObjectRef {
 public:
  explicit ObjectRef(zend_object* obj) : obj_(obj) { GC_ADDREF(obj_); }
  ~ObjectRef() { OBJ_RELEASE(obj_); }
  // Each ObjectRef stands for exactly one count. A copied one would release the object twice after
  // a single GC_ADDREF.
  ObjectRef(const ObjectRef&) = delete;
  ObjectRef& operator=(const ObjectRef&) = delete;
  zend_object* get() const { return obj_; }

 private:
  zend_object* obj_;
};

// Calls obj->setSize(size).  False when the object has no callable "setSize"
// or the call did not complete (it threw: the exception stays pending and
// becomes the previous one of the exception the backup raises).
bool call_set_size(zend_object* obj, int64_t size) {
  zval method;
  // This allocates a string, so each way out of the function has to release it.
  ZVAL_STRINGL(&method, "setSize", sizeof("setSize") - 1);
  if (!zend_is_callable_ex(&method, obj, 0, nullptr, nullptr, nullptr)) {
    zval_ptr_dtor(&method);
    return false;
  }
  zval object;
  // ZVAL_OBJ adds no reference: the caller's count keeps the object alive, and object must not be
  // destroyed here.
  ZVAL_OBJ(&object, obj);
  zval arg;
  ZVAL_LONG(&arg, size);
  zval result;
  // A method that throws leaves the result undefined, which the test after the call relies on.
  ZVAL_UNDEF(&result);
  zend_result called = call_user_function(nullptr, &object, &method, &result, 1, &arg);
  zval_ptr_dtor(&method);
  const bool ok = called == SUCCESS && !Z_ISUNDEF(result) && EG(exception) == nullptr;
  zval_ptr_dtor(&result);
  return ok;
}

SetSizeFn set_size_of(zval* snap_item) {
  if (!is_type(snap_item, IS_OBJECT)) return nullptr;
  // Copies of the lambda share this one ObjectRef, so the object lives as long as the last of
  // them, even if the script drops its own reference earlier.
  auto ref = std::make_shared<ObjectRef>(Z_OBJ_P(snap_item));
  return [ref](int64_t size) { return call_set_size(ref->get(), size); };
}

void read_field(HashTable* ht, std::string_view key, LinkField<int64_t>* field) {
  zval* value = find(ht, key);
  // Absent and mistyped are kept apart: a "size" given as the string "12" is present but not well
  // typed, and its value keeps the default.
  field->present = value != nullptr;
  field->well_typed = is_type(value, IS_LONG);
  if (field->well_typed) field->value = Z_LVAL_P(value);
}

void read_field(HashTable* ht, std::string_view key, LinkField<std::string>* field) {
  zval* value = find(ht, key);
  field->present = value != nullptr;
  field->well_typed = is_type(value, IS_STRING);
  // Copying by length keeps embedded NUL bytes, so has_nul_free_paths can still find them.
  if (field->well_typed) field->value.assign(Z_STRVAL_P(value), Z_STRLEN_P(value));
}

LinkSpec link_of(HashTable* ht) {
  LinkSpec link;
  read_field(ht, "path", &link.path);
  read_field(ht, "size", &link.size);
  read_field(ht, "mtime", &link.mtime);
  read_field(ht, "permissions", &link.permissions);
  read_field(ht, "owner", &link.owner);
  read_field(ht, "group", &link.group);
  return link;
}

// Only array values are link entries; others are skipped.
std::vector<LinkSpec> links_of(HashTable* ht) {
  std::vector<LinkSpec> links;
  zval* value;
  ZEND_HASH_FOREACH_VAL(ht, value) {
    ZVAL_DEREF(value);
    if (Z_TYPE_P(value) == IS_ARRAY) links.push_back(link_of(Z_ARRVAL_P(value)));
  }
  ZEND_HASH_FOREACH_END();
  return links;
}

void strings_of(zval* list, std::vector<std::string>* out) {
  // A list that is missing or not an array comes out empty, without leftovers from earlier use.
  out->clear();
  if (is_type(list, IS_ARRAY)) zud_array_to_strings(Z_ARRVAL_P(list), out);
}

BackupElement element_of(HashTable* ht) {
  BackupElement element;
  zud_array_get_string(ht, "source", &element.source);
  zud_array_get_string(ht, "destination", &element.destination);
  strings_of(find(ht, "exclude"), &element.exclude);
  strings_of(find(ht, "include"), &element.include);
  element.set_size = set_size_of(find(ht, "snap_item"));
  zval* links = find(ht, "links");
  // Tells an empty links array from a missing one, since both leave element.links empty.
  element.has_links = is_type(links, IS_ARRAY);
  if (element.has_links) element.links = links_of(Z_ARRVAL_P(links));
  return element;
}

}  // namespace

bool is_valid_path(zval* value) {
  if (!is_type(value, IS_STRING)) return false;
  const size_t len = Z_STRLEN_P(value);
  // Lengths are in bytes, and both limits are themselves allowed.
  return len >= PATH_LENGTH_MIN && len <= PATH_LENGTH_MAX;
}

bool is_valid_path_list(zval* value) {
  if (!is_type(value, IS_ARRAY)) return false;
  zval* item;
  ZEND_HASH_FOREACH_VAL(Z_ARRVAL_P(value), item) {
    ZVAL_DEREF(item);
    if (!is_valid_path(item)) return false;
  }
  ZEND_HASH_FOREACH_END();
  return true;
}

bool is_valid_snap_item(zval* value) {
  return value == nullptr || Z_TYPE_P(value) == IS_NULL || Z_TYPE_P(value) == IS_OBJECT;
}

bool is_valid_links(zval* value) {
  if (value == nullptr) return true;
  if (Z_TYPE_P(value) != IS_ARRAY) return false;
  zval* entry;
  ZEND_HASH_FOREACH_VAL(Z_ARRVAL_P(value), entry) {
    ZVAL_DEREF(entry);
    if (!is_valid_link_entry(entry)) return false;
  }
  ZEND_HASH_FOREACH_END();
  return true;
}

// An empty array passes, as there is no element to refuse.
bool is_valid_synctoremote_sync_params(HashTable* sync_params) {
  zval* element;
  ZEND_HASH_FOREACH_VAL(sync_params, element) {
    ZVAL_DEREF(element);
    if (!is_valid_element(element)) return false;
  }
  ZEND_HASH_FOREACH_END();
  return true;
}

bool is_valid_synctoremote_params(HashTable* sync_params, size_t path_len, size_t snap_name_len) {
  if (snap_name_len < SNAP_NAME_LENGTH_MIN || snap_name_len > SNAP_NAME_LENGTH_MAX) {
    zud_throw_message("Invalid snap_name length! Valid range: %zu - %zu", SNAP_NAME_LENGTH_MIN,
                      SNAP_NAME_LENGTH_MAX);
    return false;
  }
  if (path_len < PATH_LENGTH_MIN || path_len > PATH_LENGTH_MAX) {
    zud_throw_message("Invalid path length! Valid range: %zu - %zu", PATH_LENGTH_MIN,
                      PATH_LENGTH_MAX);
    return false;
  }
  // The snapshot path ends with the name, so it must be longer: "/a/snap" with "snap" passes at 7
  // against 4, while equal lengths are refused.
  if (path_len <= snap_name_len) {
    zud_throw_message("Invalid parameters! path_len (%zu) <= snap_name_len (%zu)", path_len,
                      snap_name_len);
    return false;
  }
  if (!is_valid_synctoremote_sync_params(sync_params)) {
    zud_throw_message("Invalid sync_params!");
    return false;
  }
  return true;
}

bool has_nul_free_paths(const SyncToRemoteParams& params) {
  // The snapshot path ends with the name: a NUL in the name is refused by the
  // backup's own check of the name, with the name's message.
  const bool name_has_nul = params.snap_name.find('\0') != std::string::npos;
  if (!name_has_nul && !is_nul_free("source_path", params.path)) return false;
  for (const BackupElement& e : params.sync_params) {
    if (!is_nul_free("source", e.source) || !is_nul_free("destination", e.destination) ||
        !is_nul_free("exclude", e.exclude) || !is_nul_free("include", e.include)) {
      return false;
    }
    for (const LinkSpec& link : e.links) {
      // A mistyped path was never copied, so there is no text to look at.
      if (link.path.well_typed && !is_nul_free("path", link.path.value)) return false;
    }
  }
  return true;
}

void synctoremote_params_from_php(HashTable* sync_params, const char* path, size_t path_len,
                                  const char* snap_name, size_t snap_name_len,
                                  SyncToRemoteParams* out) {
  // The explicit lengths carry NUL bytes over instead of cutting the text at the first one, which
  // the later check depends on.
  out->path.assign(path, path_len);
  out->snap_name.assign(snap_name, snap_name_len);
  out->sync_params.clear();
  zval* element;
  ZEND_HASH_FOREACH_VAL(sync_params, element) {
    ZVAL_DEREF(element);
    // Values that are not arrays are skipped, so positions in out->sync_params match the script's
    // array only if it holds nothing else.
    if (Z_TYPE_P(element) == IS_ARRAY) out->sync_params.push_back(element_of(Z_ARRVAL_P(element)));
  }
  ZEND_HASH_FOREACH_END();
}
