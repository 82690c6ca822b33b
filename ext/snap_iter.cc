/*
 * Exposes a directory listing to PHP scripts as an object that yields one associative array per
 * entry. The create hook makes an object with empty native fields,
 * init_zudurivi_snap_iter_instance then hands it the listing and a connection reference, and the
 * free hook gives both back. getNext pulls an entry from the listing and turns it into an array,
 * while hasNext and rewind work on that same listing, so all three share one position. A failed
 * fetch is kept in the listing's status, which the methods turn into a script exception.
 */
#include "snap_iter.h"

#include <cstring>

#include "browse/browse.h"
#include "base/path_layout.h"
#include "php_glue.h"
#include "zudurivi_arginfo.h"

using namespace zud;

zend_class_entry* zudurivi_snap_iter_ce = nullptr;
zend_object_handlers zudurivi_snap_iter_handlers;

namespace {

zend_object* create_zudurivi_snap_iter(zend_class_entry* ce) {
  // zend_object_alloc zero-fills the native part: every field starts null.
  auto* obj = static_cast<SnapIterObject*>(zend_object_alloc(sizeof(SnapIterObject), ce));
  zend_object_std_init(&obj->std, ce);
  object_properties_init(&obj->std, ce);
  // Without this table the engine would use its standard free hook, and the native fields would
  // leak.
  obj->std.handlers = &zudurivi_snap_iter_handlers;
  return &obj->std;
}

// Also runs for an object whose native fields were never filled in, so null fields must be
// accepted here. The engine frees the memory block itself afterwards; obj must not be deleted.
void free_zudurivi_snap_iter(zend_object* object) {
  SnapIterObject* obj = get_zudurivi_snap_iter_fetch_object(object);
  destroy_snap_meta_iterator(obj->iter);  // closes the cursor on the still-open connection
  obj->iter = nullptr;
  shared_client_destroy(obj->client);
  obj->client = nullptr;
  delete obj->path;
  obj->path = nullptr;
  delete obj->snap_name;
  obj->snap_name = nullptr;
  zend_object_std_dtor(object);
}

void destroy_zudurivi_snap_iter(zend_object* object) { zend_objects_destroy_object(object); }

SnapIterObject* this_iter(zval* this_zv) {
  return get_zudurivi_snap_iter_fetch_object(Z_OBJ_P(this_zv));
}

// clang-format off
const zend_function_entry zudurivi_snap_iter_methods[] = {
    ZEND_ME(SnapIterator, __construct, arginfo_class_ZudUrivi_SnapIterator___construct, ZEND_ACC_PRIVATE)
    ZEND_ME(SnapIterator, getNext, arginfo_class_ZudUrivi_SnapIterator_getNext, ZEND_ACC_PUBLIC)
    ZEND_ME(SnapIterator, hasNext, arginfo_class_ZudUrivi_SnapIterator_hasNext, ZEND_ACC_PUBLIC)
    ZEND_ME(SnapIterator, rewind, arginfo_class_ZudUrivi_SnapIterator_rewind, ZEND_ACC_PUBLIC)
    ZEND_FE_END};
// clang-format on

}  // namespace

void zudurivi_snap_iter_init() {
  zend_class_entry ce;
  INIT_CLASS_ENTRY(ce, "ZudUrivi\\SnapIterator",
                   zud_padded_method_table(zudurivi_snap_iter_methods));
  zudurivi_snap_iter_ce = zend_register_internal_class(&ce);

  std::memcpy(&zudurivi_snap_iter_handlers, zend_get_std_object_handlers(),
              sizeof(zend_object_handlers));
  // The engine subtracts this offset from the zend_object pointer to find the start of the block
  // it has to free.
  zudurivi_snap_iter_handlers.offset = XtOffsetOf(SnapIterObject, std);
  zudurivi_snap_iter_handlers.free_obj = free_zudurivi_snap_iter;
  zudurivi_snap_iter_handlers.dtor_obj = destroy_zudurivi_snap_iter;
  // A clone would share the cursor and be released twice; refuse it instead.
  zudurivi_snap_iter_handlers.clone_obj = nullptr;
  // Set on the registered entry because registration copies the local ce; a hook set on ce after
  // that would be lost.
  zudurivi_snap_iter_ce->create_object = create_zudurivi_snap_iter;
}

// Meant for a freshly created object: the fields are overwritten without releasing old values, so
// a second call would leak them. A path "/a/b/" is stored as "/a/b", and getNext then reports
// entry "c" as "/a/b/c".
void init_zudurivi_snap_iter_instance(zval* ret, SharedClient* client,
                                      std::unique_ptr<SnapMetaIterator> iter,
                                      const std::string& path, const std::string& snap_name) {
  SnapIterObject* obj = get_zudurivi_snap_iter_fetch_object(Z_OBJ_P(ret));
  obj->client = client;
  obj->iter = iter.release();
  obj->path = new std::string(duplicate_path(path));
  obj->snap_name = new std::string(snap_name);
}

void build_snap_data_from_entry(zval* ret, std::unique_ptr<SnapMetaEntry> entry,
                                const std::string& full_path) {
  std::string reported = snap_entry_full_path(full_path, entry->path);
  array_init(ret);
  // The explicit lengths keep names intact whatever bytes they hold, and the bytes are copied, so
  // the entry can be freed on return.
  add_assoc_stringl(ret, "path", reported.data(), reported.size());
  add_assoc_stringl(ret, "user", entry->user.data(), entry->user.size());
  add_assoc_stringl(ret, "group", entry->group.data(), entry->group.size());
  add_assoc_long(ret, "mtime", static_cast<zend_long>(entry->mtime.tv_sec));
  add_assoc_long(ret, "size", static_cast<zend_long>(entry->size));
  add_assoc_long(ret, "mode", static_cast<zend_long>(entry->perms));
}

// Private: scripts cannot construct iterators; listDir makes them.
ZEND_METHOD(SnapIterator, __construct) {
  (void)return_value;
  if (!ZUD_PARSE_PARAMETERS_NONE()) return;
}

ZEND_METHOD(SnapIterator, getNext) {
  if (!ZUD_PARSE_PARAMETERS_NONE()) return;
  SnapIterObject* obj = this_iter(ZEND_THIS);
  if (obj->iter == nullptr) RETURN_NULL();
  std::unique_ptr<SnapMetaEntry> entry = obj->iter->get_next();
  // An entry in hand is handed out even when fetching the one after it
  // failed: hasNext and getNext raise that failure on their next call.
  if (!entry) {
    // A null entry can mean the end of the listing or a failed fetch; the status tells which.
    zud_throw_status(obj->iter->status());
    RETURN_NULL();
  }
  // path is set together with iter, so the null check on iter above also covers this dereference.
  build_snap_data_from_entry(return_value, std::move(entry), *obj->path);
}

ZEND_METHOD(SnapIterator, hasNext) {
  if (!ZUD_PARSE_PARAMETERS_NONE()) return;
  SnapIterObject* obj = this_iter(ZEND_THIS);
  if (obj->iter != nullptr && !obj->iter->status().ok()) {
    // A listing that broke off must not read as one that ended.
    zud_throw_status(obj->iter->status());
    RETURN_FALSE;
  }
  RETURN_BOOL(obj->iter != nullptr && obj->iter->has_next());
}

// False without an exception means there is no listing or the reset itself reported false; a
// failed reset throws. The reset goes through the connection, which is one reason the object keeps
// its own reference to it.
ZEND_METHOD(SnapIterator, rewind) {
  if (!ZUD_PARSE_PARAMETERS_NONE()) return;
  SnapIterObject* obj = this_iter(ZEND_THIS);
  if (obj->iter == nullptr) RETURN_FALSE;
  IndexClient* client = shared_client_get(obj->client);
  Result<bool> rewound = client->try_snap_meta_reset(obj->iter);
  if (!rewound.ok()) {
    zud_throw_status(rewound.status());
    RETURN_FALSE;
  }
  RETURN_BOOL(rewound.value());
}
