/*
 * zudurivi destination plug-in interface.
 *
 * A destination plug-in is a shared library that stores and fetches file
 * contents for zudurivi.  The system loads it with dlopen (lazy binding, local
 * symbols) for the duration of one operation, looks up the entry points below
 * by their exact, unmangled names, authenticates it once, makes any number of
 * transfer calls, and unloads it.  This header is all a plug-in author needs.
 *
 * ---------------------------------------------------------------------------
 * Interface versions
 * ---------------------------------------------------------------------------
 * Optional:
 *   int get_interface_version(void);     returns 1 or 2
 * A library without it is driven as version 1.  Any other value makes the
 * system unload the library and do nothing (no error is reported).
 *
 * Version 1 (all five required):
 *   void*   init(const char* auth_data, size_t auth_len);
 *   uint8_t upload(const char* local_path, const char* remote_path, void* handle);
 *   uint8_t download(const char* remote_path, const char* local_path, void* handle);
 *   uint8_t delete(const char* remote_path, void* handle);
 *   void    dtor(void* handle);
 * A transfer returns non-zero on success, 0 on failure; failures carry no
 * message.
 *
 * Version 2 (all seven required):
 *   void*        init_v2(const char* auth_data);
 *   CmdResponse* upload_v2(const char* local_path, const char* remote_path,
 *                          void* handle, void* session);
 *   CmdResponse* download_v2(const char* remote_path, const char* local_path,
 *                            void* handle, void* session);
 *   CmdResponse* delete_v2(const char* remote_path, void* handle, void* session);
 *   void         dtor_v2(void* handle);
 *   void*        session_init_v2(void);
 *   void         session_close_v2(void* session);
 * Optional in version 2:
 *   CmdResponse* session_sync_v2(void* handle, void* session);
 * A plug-in that exports session_sync_v2 may return from upload_v2 before
 * the stored content is durable (on disk, or whatever durable means for the
 * destination), and make it so in session_sync_v2: when that returns code 0,
 * every upload made under the session so far is durable; a failure means
 * that the uploads since the last successful sync may be lost.  The system
 * syncs a session before it records any upload made under it as stored and
 * before it closes it; a short session (see Concurrency) is synced before it
 * is closed and a failed sync fails the call.  Likewise download_v2 may leave
 * a local file that did not exist before to the sync; one that replaces an
 * existing file must be durable when it returns (the system also syncs
 * before it moves a downloaded file over an existing one).  A plug-in
 * without session_sync_v2 must make every transfer durable before it
 * returns.
 *
 * ---------------------------------------------------------------------------
 * Rules
 * ---------------------------------------------------------------------------
 * - Paths are NUL-terminated byte strings.  A local path names a file on this
 *   machine.  A remote path is a path in the destination's own layout, always
 *   written with "/" separators (for example "<account>/files/<id>").
 * - init / init_v2 receive the authentication data the script's destination
 *   object returned.  The bytes are valid only during that call: copy what you
 *   keep.  Returning NULL refuses the authentication.  Version 1 receives the
 *   data and its length in bytes (it may contain NUL bytes); version 2 receives
 *   it as NUL-terminated text.
 * - dtor / dtor_v2 are called exactly once per load, with the handle init
 *   returned, after every transfer call has returned.  They are also called
 *   with NULL after a refused or failed authentication: they must accept NULL.
 * - Concurrency: transfer calls arrive from several threads at once with the
 *   same handle.  A version-2 plug-in gets each thread's calls under that
 *   thread's own session: a thread opens one session, passes it to all of its
 *   calls and closes it.  A call may also come with a session the system opened
 *   just for it and closes right after.  Sessions are never shared by two
 *   threads at the same time.
 * - Result records (version 2): each transfer returns a CmdResponse allocated
 *   with malloc.  It becomes the system's property on return; the system reads
 *   it and releases it with free().  Never keep, reuse or return a static one.
 *   Returning NULL is reported as a failure.  code 0 means success; any other
 *   code is a failure (the RC_* values below are the interface's vocabulary).
 *   result_msg holds a NUL-terminated text; the system keeps at most its first
 *   1023 characters.
 * - A plug-in must not call exit(), install signal handlers, or let a C++
 *   exception leave an entry point.
 *
 * C++ authors: "delete" is a keyword.  Define the version-1 entry point under
 * another C++ name and give it the symbol name with an assembler label, e.g.
 *   extern "C" ZUDURIVI_PLUGIN_EXPORT uint8_t plugin_delete(const char*, void*)
 *       __asm__("delete");
 *
 * Record layout (binds byte for byte, native byte order, 1028 bytes):
 *   offset 0   int32_t code
 *   offset 4   char    result_msg[1024]
 */
#ifndef ZUDURIVI_PLUGIN_H
#define ZUDURIVI_PLUGIN_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZUDURIVI_PLUGIN_EXPORT __attribute__((visibility("default")))

#define ZUDURIVI_RESULT_MSG_SIZE 1024

/* Result codes of the interface. */
enum RCode {
  RC_OK = 0,
  RC_ERROR = 1000,
  RT_INPUT_FILE_ERROR = 1001,
  RC_ETAG_EXTRACT_ERROR = 1002,
  RC_MP_CREATE_UPLOADID_ERROR = 1003,
  RC_MP_CREATE_NO_BODY = 1004
};

/* The result of a transfer.  Version-2 plug-ins return it malloc'ed. */
typedef struct CmdResponse {
  int32_t code;
  char result_msg[ZUDURIVI_RESULT_MSG_SIZE];
} CmdResponse;

/* Version detection. */
typedef int (*j_get_interface_version)(void);

/* Version 1 entry points. */
typedef void* (*j_init_iface)(const char* auth_data, size_t auth_len);
typedef uint8_t (*j_upload_iface)(const char* local_path, const char* remote_path, void* handle);
typedef uint8_t (*j_download_iface)(const char* remote_path, const char* local_path, void* handle);
typedef uint8_t (*j_delete_iface)(const char* remote_path, void* handle);
typedef void (*j_dtor_iface)(void* handle);

/* Version 2 entry points. */
typedef void* (*j_init_iface_v2)(const char* auth_data);
typedef CmdResponse* (*j_upload_iface_v2)(const char* local_path, const char* remote_path,
                                          void* handle, void* session);
typedef CmdResponse* (*j_download_iface_v2)(const char* remote_path, const char* local_path,
                                            void* handle, void* session);
typedef CmdResponse* (*j_delete_iface_v2)(const char* remote_path, void* handle, void* session);
typedef void (*j_dtor_iface_v2)(void* handle);
typedef void* (*j_session_init_iface_v2)(void);
typedef void (*j_session_close_iface_v2)(void* session);
typedef CmdResponse* (*j_session_sync_iface_v2)(void* handle, void* session);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* ZUDURIVI_PLUGIN_H */
