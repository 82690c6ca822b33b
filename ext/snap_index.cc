// ZudUrivi\SnapIndex: object hooks, registration, the constructor and
// setLogger.  The other methods live in the *_methods.cc and method_*.cc files.
#include "snap_index.h"

#include <sys/stat.h>

#include <cstring>
#include <memory>

#include "base/limits.h"
#include "facade/snap_index.h"
#include "base/error_slot.h"
#include "base/logger.h"
#include "base/path_layout.h"
#include "base/work_folders.h"
#include "path_args.h"
#include "php_glue.h"
#include "zudurivi_arginfo.h"

using namespace zud;

zend_class_entry* zudurivi_snap_index_ce = nullptr;
zend_object_handlers zudurivi_snap_index_handlers;

namespace {

constexpr const char kWorkspaceFormat[] = "%s/dozorurur";

// The constructor's arguments as parsed ("sllosss").
struct ConstructorParams {
  char* id = nullptr;
  size_t id_len = 0;
  zend_long num_threads = 0;
  zend_long num_queue = 0;
  zval* destination = nullptr;
  char* destination_so_path = nullptr;
  size_t destination_so_path_len = 0;
  char* workspace = nullptr;
  size_t workspace_len = 0;
  char* hash_val = nullptr;
  size_t hash_val_len = 0;
};

struct SetLoggerParams {
  char* log_file_name = nullptr;
  size_t log_file_name_len = 0;
  zend_long log_verbosity_level = KI_LOG_DEFAULT;
};

// The text of s up to its first NUL byte, as C string functions would see it.
std::string until_nul(const char* s, size_t len) { return std::string(s, strnlen(s, len)); }

bool within_size(size_t n, size_t lo, size_t hi) { return n >= lo && n <= hi; }
bool within_long(zend_long n, long lo, long hi) { return n >= lo && n <= hi; }

// The first failing check raises its message; true when every check passes.
// The account id also names the account's lock file and its server files, so
// it may hold neither a "/" nor a NUL byte.
bool is_valid_constructor_params(const ConstructorParams& p) {
  if (!within_size(p.id_len, ID_LENGTH_MIN, ID_LENGTH_MAX)) {
    zud_throw_message("Invalid id length! Valid range: %zu - %zu", ID_LENGTH_MIN, ID_LENGTH_MAX);
    return false;
  }
  if (std::memchr(p.id, '/', p.id_len) != nullptr || strnlen(p.id, p.id_len) != p.id_len) {
    zud_throw_message("Invalid id! The id must not contain '/' or NUL bytes");
    return false;
  }
  if (!within_long(p.num_threads, NUM_OF_THREADS_MIN, NUM_OF_THREADS_MAX)) {
    zud_throw_message("Invalid number of threads! Valid range: %ld - %ld", NUM_OF_THREADS_MIN,
                      NUM_OF_THREADS_MAX);
    return false;
  }
  if (!within_long(p.num_queue, QUEUE_SIZE_MIN, QUEUE_SIZE_MAX)) {
    zud_throw_message("Invalid queue size! Valid range: %ld - %ld", QUEUE_SIZE_MIN, QUEUE_SIZE_MAX);
    return false;
  }
  if (!within_size(p.destination_so_path_len, PATH_LENGTH_MIN, PATH_LENGTH_MAX)) {
    zud_throw_message("Invalid destination path length! Valid range: %zu - %zu", PATH_LENGTH_MIN,
                      PATH_LENGTH_MAX);
    return false;
  }
  if (!within_size(p.workspace_len, PATH_LENGTH_MIN, PATH_LENGTH_MAX)) {
    zud_throw_message("Invalid workspace path length! Valid range: %zu - %zu", PATH_LENGTH_MIN,
                      PATH_LENGTH_MAX);
    return false;
  }
  if (p.hash_val_len != 0 && p.hash_val_len != SNAP_HASH_LENGTH) {
    zud_throw_message("Hash value should be of length %d", static_cast<int>(SNAP_HASH_LENGTH));
    return false;
  }
  return is_nul_free("so_path", {p.destination_so_path, p.destination_so_path_len}) &&
         is_nul_free("workspace_path", {p.workspace, p.workspace_len});
}

bool is_valid_setlogger_params(const SetLoggerParams& p) {
  if (!within_size(p.log_file_name_len, PATH_LENGTH_MIN, PATH_LENGTH_MAX)) {
    zud_throw_message("Invalid logfile name length! Valid range: %zu - %zu", PATH_LENGTH_MIN,
                      PATH_LENGTH_MAX);
    return false;
  }
  if (!within_long(p.log_verbosity_level, LOG_LEVEL_MIN, LOG_LEVEL_MAX)) {
    zud_throw_message("Invalid log level value! Valid range: %zu - %zu",
                      static_cast<size_t>(LOG_LEVEL_MIN), static_cast<size_t>(LOG_LEVEL_MAX));
    return false;
  }
  return is_nul_free("log_file_name", {p.log_file_name, p.log_file_name_len});
}

// Asks the destination object for its authentication data by calling its
// "getAuthData" method with no arguments.
//   kCallFailed  the object has no such method callable from here (missing,
//                private, ...); nothing is called and no exception is pending.
//   kNotAString  the method threw, or returned something other than a string.
//                A thrown exception is left pending on purpose: the
//                exception the caller raises next gets it as its previous one,
//                so the script sees why its destination refused.
AuthDataResult call_get_auth_data(zval* destination, std::string* out) {
  zval method;
  ZVAL_STRINGL(&method, "getAuthData", sizeof("getAuthData") - 1);
  if (!zend_is_callable_ex(&method, Z_OBJ_P(destination), 0, nullptr, nullptr, nullptr)) {
    zval_ptr_dtor(&method);
    return AuthDataResult::kCallFailed;
  }
  zval result;
  ZVAL_UNDEF(&result);
  zend_result called = call_user_function(nullptr, destination, &method, &result, 0, nullptr);
  zval_ptr_dtor(&method);
  AuthDataResult outcome = AuthDataResult::kOk;
  if (EG(exception) != nullptr) {
    outcome = AuthDataResult::kNotAString;
  } else if (called != SUCCESS || Z_ISUNDEF(result)) {
    outcome = AuthDataResult::kCallFailed;
  } else if (Z_TYPE(result) != IS_STRING) {
    outcome = AuthDataResult::kNotAString;
  } else {
    out->assign(Z_STRVAL(result), Z_STRLEN(result));
  }
  zval_ptr_dtor(&result);
  return outcome;
}

// Releases every field a constructor sets, leaving the object as the create
// hook made it.  Each step is skipped for a field that was never set.
void release_native_fields(SnapIndexObject* obj) {
  SnapIndexState* st = obj->state;
  st->get_auth_data = nullptr;
  if (obj->destination != nullptr) {
    zval_ptr_dtor(obj->destination);
    delete obj->destination;
    obj->destination = nullptr;
  }
  shared_client_destroy(st->client);
  st->client = nullptr;
  if (st->action_queue != nullptr) task_queue_destroy(st->action_queue);
  logger_destroy(st->logger);
  *st = SnapIndexState{};
}

zend_object* create_zudurivi_snap_index(zend_class_entry* ce) {
  // zend_object_alloc zero-fills the native part.
  auto* obj = static_cast<SnapIndexObject*>(zend_object_alloc(sizeof(SnapIndexObject), ce));
  obj->state = new SnapIndexState();
  zend_object_std_init(&obj->std, ce);
  object_properties_init(&obj->std, ce);
  obj->std.handlers = &zudurivi_snap_index_handlers;
  return &obj->std;
}

void free_zudurivi_snap_index(zend_object* object) {
  SnapIndexObject* obj = get_zudurivi_snap_index_fetch_object(object);
  if (obj->state != nullptr) {
    release_native_fields(obj);
    delete obj->state;
    obj->state = nullptr;
  }
  zend_object_std_dtor(object);
}

void destroy_zudurivi_snap_index(zend_object* object) { zend_objects_destroy_object(object); }

// The connection fields of a constructed object.
void init_zudurivi_snap_index_instance(SnapIndexObject* obj, SharedClient* client,
                                       const ConstructorParams& p) {
  SnapIndexState* st = obj->state;
  st->client = client;
  st->client_id = until_nul(p.id, p.id_len);
  st->num_threads = static_cast<int32_t>(p.num_threads);
  st->num_queue = p.num_queue;
  st->snapshot_hash.clear();
}

// "<workspace without one trailing '/'>/dozorurur", created 0755 with every
// missing parent (umask applies).  A folder that cannot be made is not the
// constructor's failure: the backup and the import check their folders before
// they transfer anything and name the one they cannot write.
std::string make_workspace_dir(const char* workspace, size_t workspace_len) {
  std::string trimmed = duplicate_path(std::string_view(workspace, workspace_len));
  std::string dir = zud::StringPrintf(kWorkspaceFormat, trimmed.c_str());
  make_directories(dir, 0755);
  return dir;
}

// clang-format off
const zend_function_entry zudurivi_snap_index_methods[] = {
    ZEND_ME(SnapIndex, __construct, arginfo_class_ZudUrivi_SnapIndex___construct, ZEND_ACC_PUBLIC)
    ZEND_ME(SnapIndex, setLogger, arginfo_class_ZudUrivi_SnapIndex_setLogger, ZEND_ACC_PUBLIC)
    ZEND_ME(SnapIndex, syncToRemote, arginfo_class_ZudUrivi_SnapIndex_syncToRemote, ZEND_ACC_PUBLIC)
    ZEND_ME(SnapIndex, syncToLocal, arginfo_class_ZudUrivi_SnapIndex_syncToLocal, ZEND_ACC_PUBLIC)
    ZEND_ME(SnapIndex, removeSnap, arginfo_class_ZudUrivi_SnapIndex_removeSnap, ZEND_ACC_PUBLIC)
    ZEND_ME(SnapIndex, getFileStat, arginfo_class_ZudUrivi_SnapIndex_getFileStat, ZEND_ACC_PUBLIC)
    ZEND_ME(SnapIndex, listDir, arginfo_class_ZudUrivi_SnapIndex_listDir, ZEND_ACC_PUBLIC)
    ZEND_ME(SnapIndex, getUsage, arginfo_class_ZudUrivi_SnapIndex_getUsage, ZEND_ACC_PUBLIC)
    ZEND_ME(SnapIndex, importSnap, arginfo_class_ZudUrivi_SnapIndex_importSnap, ZEND_ACC_PUBLIC)
    ZEND_ME(SnapIndex, exportDB, arginfo_class_ZudUrivi_SnapIndex_exportDB, ZEND_ACC_PUBLIC | ZEND_ACC_STATIC)
    ZEND_ME(SnapIndex, importDB, arginfo_class_ZudUrivi_SnapIndex_importDB, ZEND_ACC_PUBLIC | ZEND_ACC_STATIC)
    ZEND_ME(SnapIndex, printFull, arginfo_class_ZudUrivi_SnapIndex_printFull, ZEND_ACC_PUBLIC)
    ZEND_ME(SnapIndex, printSnap, arginfo_class_ZudUrivi_SnapIndex_printSnap, ZEND_ACC_PUBLIC)
    ZEND_ME(SnapIndex, listSnaps, arginfo_class_ZudUrivi_SnapIndex_listSnaps, ZEND_ACC_PUBLIC)
    ZEND_FE_END};
// clang-format on

void declare_constant(const char* name, zend_long value) {
  zend_declare_class_constant_long(zudurivi_snap_index_ce, name, std::strlen(name), value);
}

}  // namespace

SharedClient* init_client_instance(const std::string& id) {
  SharedClient* client = nullptr;
  zud::Status status = connect_index_server(id, &client);
  if (!status.ok()) {
    zud_throw_status(status);
    return nullptr;
  }
  return client;
}

void zudurivi_snap_index_init() {
  zend_class_entry ce;
  INIT_CLASS_ENTRY(ce, "ZudUrivi\\SnapIndex", zud_padded_method_table(zudurivi_snap_index_methods));
  zudurivi_snap_index_ce = zend_register_internal_class(&ce);

  declare_constant("SNAP_INDEX_FAILED_DOWNLOAD", 100);
  declare_constant("SNAP_INDEX_FAILED_UPLOAD", 101);
  declare_constant("SNAP_INDEX_LOG_NOTICE", KI_LOG_NOTICE);
  declare_constant("SNAP_INDEX_LOG_ERROR", KI_LOG_ERROR);
  declare_constant("SNAP_INDEX_LOG_DEBUG", KI_LOG_DEBUG);
  declare_constant("SNAP_INDEX_LOG_VERBOSE", KI_LOG_VERBOSE);
  declare_constant("SNAP_INDEX_LOG_MESSAGE", KI_LOG_MESSAGE);

  std::memcpy(&zudurivi_snap_index_handlers, zend_get_std_object_handlers(),
              sizeof(zend_object_handlers));
  zudurivi_snap_index_handlers.offset = XtOffsetOf(SnapIndexObject, std);
  zudurivi_snap_index_handlers.free_obj = free_zudurivi_snap_index;
  zudurivi_snap_index_handlers.dtor_obj = destroy_zudurivi_snap_index;
  // A clone would be made without native state; refuse it instead.
  zudurivi_snap_index_handlers.clone_obj = nullptr;
  zudurivi_snap_index_ce->create_object = create_zudurivi_snap_index;

  process_protocol = protocol_init();
}

ZEND_METHOD(SnapIndex, __construct) {
  ConstructorParams p;
  if (!ZUD_PARSE_PARAMETERS("sllosss", &p.id, &p.id_len, &p.num_threads, &p.num_queue,
                            &p.destination, &p.destination_so_path, &p.destination_so_path_len,
                            &p.workspace, &p.workspace_len, &p.hash_val, &p.hash_val_len)) {
    return;
  }
  if (!is_valid_constructor_params(p)) return;

  SnapIndexObject* obj = zud_snap_index_from(ZEND_THIS);
  // A second call on the same object starts from an empty object again.
  release_native_fields(obj);
  SnapIndexState* st = obj->state;

  std::unique_ptr<Logger> logger = logger_init();
  if (!logger) {
    zud_throw_message("Unable to initate logger");
    return;
  }
  st->logger = logger.release();

  // On failure the exception is pending and the object stays unconnected, but
  // the rest is still set up: the workspace directory exists afterwards.
  SharedClient* client = init_client_instance(until_nul(p.id, p.id_len));
  if (client != nullptr) init_zudurivi_snap_index_instance(obj, client, p);

  st->snapshot_hash = until_nul(p.hash_val, std::min(p.hash_val_len, SNAP_HASH_LENGTH));
  obj->destination = new zval;
  ZVAL_COPY(obj->destination, p.destination);
  st->action_queue = task_queue_init();
  st->destination_so_path.assign(p.destination_so_path, p.destination_so_path_len);
  st->workspace_path = make_workspace_dir(p.workspace, p.workspace_len);
  error_slot_reset();

  zval* destination = obj->destination;
  st->get_auth_data = [destination](std::string* out) {
    return call_get_auth_data(destination, out);
  };
}

ZEND_METHOD(SnapIndex, setLogger) {
  SetLoggerParams p;
  if (!ZUD_PARSE_PARAMETERS("s|l", &p.log_file_name, &p.log_file_name_len,
                            &p.log_verbosity_level)) {
    return;
  }
  if (!is_valid_setlogger_params(p)) RETURN_FALSE;
  SnapIndexState* st = zud_constructed_state(ZEND_THIS);
  if (st == nullptr) RETURN_FALSE;
  if (!logger_set_file(st->logger, zud_string(p.log_file_name, p.log_file_name_len),
                       static_cast<int>(p.log_verbosity_level))) {
    zud_throw_message("Unable to set logger");
    RETURN_FALSE;
  }
  RETURN_TRUE;
}
