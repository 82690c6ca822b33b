// ZudUrivi\SnapIndex: the native state of one object, its registration, and
// the method handlers (defined across the ext/method_*.cc and *_methods.cc
// files, collected into one method table in snap_index.cc).
#pragma once

#include <php.h>

#include <string>

#include "facade/snap_index.h"

// One per SnapIndex object, allocated in one block with the engine object,
// which comes last (handlers.offset = offsetof(SnapIndexObject, std)).
struct SnapIndexObject {
  // C++-heap cell holding a counted reference to the script's destination
  // object (worker threads may read it); null until constructed.
  zval* destination;
  // What the core operations read; owned, created with the object.  Its
  // `client` is set only by a successful constructor.
  zud::SnapIndexState* state;
  zend_object std;
};

extern zend_class_entry* zudurivi_snap_index_ce;
extern zend_object_handlers zudurivi_snap_index_handlers;

inline SnapIndexObject* get_zudurivi_snap_index_fetch_object(zend_object* obj) {
  return reinterpret_cast<SnapIndexObject*>(reinterpret_cast<char*>(obj) -
                                            XtOffsetOf(SnapIndexObject, std));
}

// Registers the class, its seven constants and its object hooks, then builds
// the process-wide request table.  Module start-up only.
void zudurivi_snap_index_init();

// A connected, identified index connection for `id` (one reference, owned by
// the caller), or null after raising "ERROR opening socket", "Unable to
// connect to the ZudUrivi server" or "ZudUrivi protocol error client has been
// closed on function init_client_instance".
zud::SharedClient* init_client_instance(const std::string& id);

// Method handlers.
ZEND_METHOD(SnapIndex, __construct);
ZEND_METHOD(SnapIndex, setLogger);
ZEND_METHOD(SnapIndex, syncToRemote);
ZEND_METHOD(SnapIndex, syncToLocal);
ZEND_METHOD(SnapIndex, removeSnap);
ZEND_METHOD(SnapIndex, getFileStat);
ZEND_METHOD(SnapIndex, listDir);
ZEND_METHOD(SnapIndex, getUsage);
ZEND_METHOD(SnapIndex, importSnap);
ZEND_METHOD(SnapIndex, exportDB);
ZEND_METHOD(SnapIndex, importDB);
ZEND_METHOD(SnapIndex, printFull);
ZEND_METHOD(SnapIndex, printSnap);
ZEND_METHOD(SnapIndex, listSnaps);
