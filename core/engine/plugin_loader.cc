/*
 * Loads a destination plug-in from a shared library and puts its two possible interfaces behind
 * one set of calls that answer with a CmdResponse. dynlib_init opens the library, picks the
 * version, binds the entry points and authenticates; when a step fails it closes the handler
 * again. The transfer calls then branch on the version: version 1 returns a plain success byte,
 * while version 2 works under a session and returns a heap record that is copied and freed.
 * dynlib_close must come after the last call, since it destroys the plug-in's object and releases
 * the library.
 */
#include "engine/plugin_loader.h"

#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace zud {

namespace {

constexpr char kOpenError[] = "Unable to open destination executable";
constexpr char kSymbolsV1Error[] = "Could not locate all the symbols of the dynamic library (V1)!";
constexpr char kSymbolsV2Error[] = "Could not locate all the symbols of the dynamic library (V2)!";
constexpr char kAuthCallError[] = "Unable to find destination function";
constexpr char kAuthInvalidError[] = "Invalid authentication provided";
constexpr char kShortSessionError[] = "cannot initialize the short session (download_v2)";

// Binds one symbol into a typed entry point; false when missing.
template <typename Fn>
bool bind_symbol(void* dlhandle, const char* name, Fn* out) {
  void* sym = dlsym(dlhandle, name);
  // A miss leaves *out as it was, so the caller's initial value survives.
  if (sym == nullptr) return false;
  *out = reinterpret_cast<Fn>(sym);
  return true;
}

CmdResponse error_response(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
CmdResponse error_response(const char* fmt, ...) {
  CmdResponse r{};
  r.code = RC_ERROR;
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(r.result_msg, sizeof(r.result_msg), fmt, ap);
  va_end(ap);
  return r;
}

CmdResponse v1_response(uint8_t ok) {
  CmdResponse r{};
  // Version 1 reports success as nonzero and supplies no text, so a failure carries an empty
  // message.
  r.code = ok != 0 ? RC_OK : RC_ERROR;
  return r;
}

// Turns a plug-in's result record into ours and frees it.  The plug-in's own
// code is not passed on; its text is kept up to DYNLIB_RESULT_MSG_MAX bytes.
CmdResponse take_v2_record(CmdResponse* record, const char* entry_name) {
  if (record == nullptr) return error_response("%s returned NULL", entry_name);
  CmdResponse r{};
  if (record->code == RC_OK) {
    r.code = RC_OK;
  } else {
    r.code = RC_ERROR;
    // The plug-in's text may fill its buffer without a terminator, so the length is bounded here
    // and the terminator added below; our buffer needs one byte more than DYNLIB_RESULT_MSG_MAX.
    size_t n = strnlen(record->result_msg, DYNLIB_RESULT_MSG_MAX);
    memcpy(r.result_msg, record->result_msg, n);
    r.result_msg[n] = '\0';
  }
  // The plug-in must have allocated the record with malloc or a relative of it, and it must not
  // touch the record after returning it.
  free(record);
  return r;
}

// Runs one version-2 call under the caller's session, or under a short
// session of its own that is closed right after the call.
template <typename Call>
CmdResponse call_v2(DynamicLibHandler* dynlib, void* session, const char* entry_name, Call call) {
  void* short_session = nullptr;
  if (session == nullptr) {
    short_session = dynlib->session_init_v2();
    if (short_session == nullptr) return error_response("%s", kShortSessionError);
    session = short_session;
  }
  CmdResponse r = take_v2_record(call(session), entry_name);
  if (short_session != nullptr) {
    // Only a successful call is synced, so a failed one keeps its own error text, while a failed
    // sync turns the success into an error. A session supplied by the caller is neither synced nor
    // closed here; both stay the caller's task.
    if (r.code == RC_OK) r = dynlib_session_sync(dynlib, short_session);
    dynlib->session_close_v2(short_session);
  }
  return r;
}

CmdResponse unknown_version(const DynamicLibHandler* dynlib) {
  return error_response("unknown library version: %d", static_cast<int>(dynlib->version));
}

Status fail_and_close(DynamicLibHandler* dynlib, const char* message) {
  dynlib_close(dynlib);
  return Status::Error(message);
}

bool bind_version(DynamicLibHandler* dynlib, DynLibVersion version) {
  return version == DLV_V1 ? dynib_load_symbols_v1(dynlib) : dynib_load_symbols_v2(dynlib);
}

}  // namespace

DynLibVersion get_lib_interface_version(void* dlhandle) {
  j_get_interface_version get_version = nullptr;
  // A library that does not export this symbol counts as version 1; one that reports a number
  // other than 1 or 2 is refused by dynlib_init.
  if (!bind_symbol(dlhandle, "get_interface_version", &get_version)) return DLV_V1;
  switch (get_version()) {
    case 1:
      return DLV_V1;
    case 2:
      return DLV_V2;
    default:
      return DLV_UNKOWN;
  }
}

bool dynib_load_symbols_v1(DynamicLibHandler* d) {
  void* h = d->dlhandle;
  return bind_symbol(h, "init", &d->init) && bind_symbol(h, "upload", &d->upload) &&
         bind_symbol(h, "download", &d->download) && bind_symbol(h, "delete", &d->delete_) &&
         bind_symbol(h, "dtor", &d->dtor);
}

bool dynib_load_symbols_v2(DynamicLibHandler* d) {
  void* h = d->dlhandle;
  // The chain stops at the first missing symbol. session_sync_v2 alone is optional: its miss is
  // swallowed, and dynlib_session_sync tests the pointer before using it.
  return bind_symbol(h, "init_v2", &d->init_v2) && bind_symbol(h, "upload_v2", &d->upload_v2) &&
         bind_symbol(h, "download_v2", &d->download_v2) &&
         bind_symbol(h, "delete_v2", &d->delete_v2) && bind_symbol(h, "dtor_v2", &d->dtor_v2) &&
         bind_symbol(h, "session_init_v2", &d->session_init_v2) &&
         bind_symbol(h, "session_close_v2", &d->session_close_v2) &&
         (bind_symbol(h, "session_sync_v2", &d->session_sync_v2) || true);
}

Status dynlib_init(DynamicLibHandler* dynlib, const std::string& so_path,
                   const AuthDataFn& get_auth_data, Logger* logger) {
  // Lazy binding puts off resolving the functions the plug-in itself imports until they are first
  // called, so a successful open does not prove that they exist.
  dynlib->dlhandle = dlopen(so_path.c_str(), RTLD_LAZY);
  if (dynlib->dlhandle == nullptr) {
    // Read before any other dl call, because dlerror reports only the latest failure and clears
    // it.
    const char* why = dlerror();
    if (logger != nullptr) {
      logger->log_error("%s %s: %s", kOpenError, so_path.c_str(), why != nullptr ? why : "");
    }
    return fail_and_close(dynlib, kOpenError);
  }

  DynLibVersion version = get_lib_interface_version(dynlib->dlhandle);
  if (version == DLV_UNKOWN) {
    dynlib_close(dynlib);
    return Status::Silent();
  }
  if (!bind_version(dynlib, version)) {
    return fail_and_close(dynlib, version == DLV_V1 ? kSymbolsV1Error : kSymbolsV2Error);
  }
  // dynlib_close and the transfer calls choose their entry points by this field, so it is set only
  // once those pointers are bound.
  dynlib->version = version;

  std::string auth;
  // An unset callback is treated like a failed call instead of being invoked.
  AuthDataResult got = get_auth_data ? get_auth_data(&auth) : AuthDataResult::kCallFailed;
  if (got == AuthDataResult::kCallFailed) return fail_and_close(dynlib, kAuthCallError);
  if (got != AuthDataResult::kOk) return fail_and_close(dynlib, kAuthInvalidError);

  // Version 1 receives a length and so sees embedded zero bytes; version 2 sees the data only up
  // to the first one. Five bytes with a zero in third place reach init whole, but init_v2 as two
  // characters. The buffer dies on return, so a plug-in must copy what it keeps.
  dynlib->obj =
      version == DLV_V1 ? dynlib->init(auth.data(), auth.size()) : dynlib->init_v2(auth.c_str());
  if (dynlib->obj == nullptr) return fail_and_close(dynlib, kAuthInvalidError);
  return Status::OK();
}

void dynlib_close(DynamicLibHandler* dynlib) {
  if (dynlib == nullptr) return;
  // The destructor is code inside the library, so it has to run before dlclose.
  if (dynlib->version == DLV_V1 && dynlib->dtor != nullptr) dynlib->dtor(dynlib->obj);
  if (dynlib->version == DLV_V2 && dynlib->dtor_v2 != nullptr) dynlib->dtor_v2(dynlib->obj);
  if (dynlib->dlhandle != nullptr) dlclose(dynlib->dlhandle);
  // Reset member by member: the handler is not assignable.
  dynlib->~DynamicLibHandler();
  // The rebuilt handler holds its default values again, which lets ~LoadedPlugin close it a second
  // time after a failed load.
  new (dynlib) DynamicLibHandler();
}

// Null means either a version without sessions or a plug-in that gave none. Passed on to a version
// 2 transfer, it makes call_v2 open a short session for that one call.
void* dynlib_session_init(DynamicLibHandler* dynlib) {
  if (dynlib->version != DLV_V2) return nullptr;
  return dynlib->session_init_v2();
}

void dynlib_session_close(DynamicLibHandler* dynlib, void* session) {
  if (dynlib->version != DLV_V2) return;
  dynlib->session_close_v2(session);
}

CmdResponse dynlib_session_sync(DynamicLibHandler* dynlib, void* session) {
  if (dynlib->version != DLV_V2 || dynlib->session_sync_v2 == nullptr || session == nullptr) {
    return CmdResponse{};
  }
  return take_v2_record(dynlib->session_sync_v2(dynlib->obj, session), "session_sync_v2");
}

CmdResponse dynlib_upload(DynamicLibHandler* dynlib, const char* local_path,
                          const char* remote_path, void* session) {
  switch (dynlib->version) {
    case DLV_V1:
      return v1_response(dynlib->upload(local_path, remote_path, dynlib->obj));
    case DLV_V2:
      return call_v2(dynlib, session, "upload_v2", [&](void* s) {
        return dynlib->upload_v2(local_path, remote_path, dynlib->obj, s);
      });
    default:
      return unknown_version(dynlib);
  }
}

// The source path comes first in both directions: upload takes local then remote, download remote
// then local. Swapped arguments would still compile, as both are plain character pointers.
CmdResponse dynlib_download(DynamicLibHandler* dynlib, const char* remote_path,
                            const char* local_path, void* session) {
  switch (dynlib->version) {
    case DLV_V1:
      return v1_response(dynlib->download(remote_path, local_path, dynlib->obj));
    case DLV_V2:
      return call_v2(dynlib, session, "download_v2", [&](void* s) {
        return dynlib->download_v2(remote_path, local_path, dynlib->obj, s);
      });
    default:
      return unknown_version(dynlib);
  }
}

CmdResponse dynlib_delete(DynamicLibHandler* dynlib, const char* remote_path, void* session) {
  switch (dynlib->version) {
    case DLV_V1:
      return v1_response(dynlib->delete_(remote_path, dynlib->obj));
    case DLV_V2:
      return call_v2(dynlib, session, "delete_v2",
                     [&](void* s) { return dynlib->delete_v2(remote_path, dynlib->obj, s); });
    // Any other version gets an error response with its number, and no entry point is called.
    default:
      return unknown_version(dynlib);
  }
}

}  // namespace zud
