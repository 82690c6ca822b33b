// The destination plug-in loader: opens the plug-in library, finds out which
// interface version it speaks, binds its entry points, authenticates it, and
// offers uniform transfer calls that return a CmdResponse by value.
//
// The C ABI itself (symbol names, argument order, result records, ownership)
// is described in plugins/include/zudurivi_plugin.h.
//
// Lifetime: a DynamicLibHandler lives in the frame of the operation that loads
// the plug-in.  dynlib_init and dynlib_close run on the request thread, before
// any worker starts and after all of them were joined; in between the handler
// is read-only and shared by every thread without a lock.  The system holds no
// lock of its own during a plug-in call.
#pragma once

#include <cstddef>
#include <string>

#include "base/status.h"
#include "client/snap_index_state.h"
#include "zudurivi_plugin.h"

namespace zud {

static_assert(offsetof(CmdResponse, code) == 0, "plug-in result record: code at offset 0");
static_assert(offsetof(CmdResponse, result_msg) == 4, "plug-in result record: text at offset 4");
static_assert(sizeof(CmdResponse::result_msg) == 1024, "plug-in result record: 1024-byte text");
static_assert(sizeof(CmdResponse) == 1028, "plug-in result record: 1028 bytes");
static_assert(sizeof(int32_t) == sizeof(RCode), "result codes are 32-bit");

// Longest message kept from a plug-in's result record.
constexpr size_t DYNLIB_RESULT_MSG_MAX = ZUDURIVI_RESULT_MSG_SIZE - 1;

enum DynLibVersion : int32_t {
  DLV_UNKOWN = 0,  // not loaded, or the plug-in reported neither 1 nor 2
  DLV_V1 = 1,
  DLV_V2 = 2,
};

struct DynamicLibHandler {
  DynLibVersion version = DLV_UNKOWN;  // set once every entry point is bound
  void* dlhandle = nullptr;            // from dlopen; null when not loaded
  void* obj = nullptr;                 // plug-in instance from init / init_v2

  j_init_iface init = nullptr;
  j_upload_iface upload = nullptr;
  j_download_iface download = nullptr;
  j_delete_iface delete_ = nullptr;  // the symbol "delete"
  j_dtor_iface dtor = nullptr;

  j_init_iface_v2 init_v2 = nullptr;
  j_upload_iface_v2 upload_v2 = nullptr;
  j_download_iface_v2 download_v2 = nullptr;
  j_delete_iface_v2 delete_v2 = nullptr;
  j_dtor_iface_v2 dtor_v2 = nullptr;
  j_session_init_iface_v2 session_init_v2 = nullptr;
  j_session_close_iface_v2 session_close_v2 = nullptr;
  j_session_sync_iface_v2 session_sync_v2 = nullptr;  // optional: null when not exported

  DynamicLibHandler() = default;
  DynamicLibHandler(const DynamicLibHandler&) = delete;
  DynamicLibHandler& operator=(const DynamicLibHandler&) = delete;
};

// Loads and authenticates the plug-in at so_path into a fresh handler.
// get_auth_data asks the script's destination object for its authentication
// data (request thread).  Errors, with the handler already closed:
//   "Unable to open destination executable"
//   "Could not locate all the symbols of the dynamic library (V1)!" / "(V2)!"
//   "Unable to find destination function"   the method could not be called
//   "Invalid authentication provided"       init refused it, or the method did
//                                           not answer with a string
// Status::Silent() when the plug-in reports an interface version other than
// 1 or 2: the library is unloaded and the caller returns without its work.
// The exception keeps its fixed text; `logger` (may be null) gets the cause
// the script cannot see: "Unable to open destination executable %s: %s" with
// the path and the dynamic loader's message.
Status dynlib_init(DynamicLibHandler* dynlib, const std::string& so_path,
                   const AuthDataFn& get_auth_data, Logger* logger = nullptr);

// "get_interface_version" absent: DLV_V1; it returns 1 or 2: that version;
// anything else: DLV_UNKOWN.
DynLibVersion get_lib_interface_version(void* dlhandle);

// Bind every entry point of the version, in the interface's order; false at
// the first required one missing.  The optional session_sync_v2 stays null
// when the plug-in does not export it.
bool dynib_load_symbols_v1(DynamicLibHandler* dynlib);
bool dynib_load_symbols_v2(DynamicLibHandler* dynlib);

// Calls the plug-in's destructor (with a null instance too, when the
// authentication failed) and unloads the library.  Null, or a handler that
// never opened, does nothing.  Leaves the handler zero-filled, so closing twice
// is harmless.
void dynlib_close(DynamicLibHandler* dynlib);

// A version-2 session for the calling thread (null on failure, and always for
// other versions).  Close it with dynlib_session_close from the same thread.
void* dynlib_session_init(DynamicLibHandler* dynlib);
void dynlib_session_close(DynamicLibHandler* dynlib, void* session);
// Makes the uploads made under the session durable (session_sync_v2).  RC_OK
// at once for a plug-in without the entry point, for version 1 and for a
// null session: their uploads are durable when they return.
CmdResponse dynlib_session_sync(DynamicLibHandler* dynlib, void* session);

// Transfers.  code is RC_OK or RC_ERROR, never a plug-in's own code; the
// message is empty on success and for version-1 failures.  A null session
// makes a version-2 call open and close a short session around it, synced
// before it is closed.
CmdResponse dynlib_upload(DynamicLibHandler* dynlib, const char* local_path,
                          const char* remote_path, void* session);
CmdResponse dynlib_download(DynamicLibHandler* dynlib, const char* remote_path,
                            const char* local_path, void* session);
CmdResponse dynlib_delete(DynamicLibHandler* dynlib, const char* remote_path, void* session);

}  // namespace zud
