// ZudUrivi\SnapIterator: the entries of one snapshot directory, handed out one
// array at a time.  Made only by SnapIndex::listDir.
#pragma once

#include <php.h>

#include <memory>
#include <string>

#include "facade/snap_index.h"

// One per SnapIterator object, allocated in one block with the engine object,
// which comes last.  Owned fields are released by the free hook, the listing
// first so its cursor is closed while the connection is still open.
struct SnapIterObject {
  zud::SharedClient* client;    // one reference to the SnapIndex's connection
  zud::SnapMetaIterator* iter;  // owned; null when the listing brought no result set
  std::string* snap_name;       // owned; not read by the methods
  std::string* path;            // owned; listDir's `path` without one trailing "/"
  zend_object std;
};

extern zend_class_entry* zudurivi_snap_iter_ce;
extern zend_object_handlers zudurivi_snap_iter_handlers;

inline SnapIterObject* get_zudurivi_snap_iter_fetch_object(zend_object* obj) {
  return reinterpret_cast<SnapIterObject*>(reinterpret_cast<char*>(obj) -
                                           XtOffsetOf(SnapIterObject, std));
}

// Registers the class and its object hooks.  Module start-up only, first.
void zudurivi_snap_iter_init();

// Fills the native state of the new iterator object in ret.  Takes over the
// connection reference `client` (already counted by the caller) and `iter`.
void init_zudurivi_snap_iter_instance(zval* ret, zud::SharedClient* client,
                                      std::unique_ptr<zud::SnapMetaIterator> iter,
                                      const std::string& path, const std::string& snap_name);

// Makes ret the array of one entry: "path" (full_path, "/", the entry's path),
// "user", "group", "mtime" (whole seconds), "size", "mode" (the full mode).
// Consumes the entry.
void build_snap_data_from_entry(zval* ret, std::unique_ptr<zud::SnapMetaEntry> entry,
                                const std::string& full_path);

ZEND_METHOD(SnapIterator, __construct);
ZEND_METHOD(SnapIterator, getNext);
ZEND_METHOD(SnapIterator, hasNext);
ZEND_METHOD(SnapIterator, rewind);
