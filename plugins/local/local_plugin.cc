// The `local` destination plug-in: stores contents in a directory tree.
//
// Authentication data: the absolute path of an existing directory, the root
// of the destination (for example "/srv/backup").  Nothing else is accepted.
// Built twice from this file: as interface version 2 (libzudurivi_local.so)
// and, with ZUD_LOCAL_PLUGIN_V1 defined, as version 1
// (libzudurivi_local_v1.so, which exports no get_interface_version).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "local_store.h"
#include "zudurivi_plugin.h"

namespace {

using zud_local::LocalStore;
using zud_local::Result;

// A refused root leaves the caller with "Invalid authentication provided"
// only; the reason goes to standard error (the PHP process's error log), as
// a plug-in has no other log.
LocalStore* open_store(std::string_view auth) noexcept {
  try {
    std::string why;
    std::unique_ptr<LocalStore> store = LocalStore::open(auth, &why);
    if (!store) {
      fprintf(stderr, "zudurivi local plug-in: destination root '%.*s' refused: %s\n",
              static_cast<int>(strnlen(auth.data(), auth.size())), auth.data(), why.c_str());
    }
    return store.release();
  } catch (...) {
    return nullptr;
  }
}

// No C++ exception may leave an entry point.
template <typename Call>
Result guarded(Call call) noexcept {
  try {
    return call();
  } catch (...) {
    return Result{RC_ERROR, {}};
  }
}

LocalStore* store_of(void* handle) { return static_cast<LocalStore*>(handle); }

}  // namespace

#ifdef ZUD_LOCAL_PLUGIN_V1

namespace {
uint8_t as_byte(const Result& r) { return r.ok() ? 1 : 0; }
}  // namespace

extern "C" {

ZUDURIVI_PLUGIN_EXPORT void* init(const char* auth_data, size_t auth_len) {
  if (auth_data == nullptr) return nullptr;
  return open_store(std::string_view(auth_data, auth_len));
}

ZUDURIVI_PLUGIN_EXPORT uint8_t upload(const char* local_path, const char* remote_path,
                                      void* handle) {
  return as_byte(guarded([&] { return store_of(handle)->upload(local_path, remote_path); }));
}

ZUDURIVI_PLUGIN_EXPORT uint8_t download(const char* remote_path, const char* local_path,
                                        void* handle) {
  return as_byte(guarded([&] { return store_of(handle)->download(remote_path, local_path); }));
}

ZUDURIVI_PLUGIN_EXPORT uint8_t plugin_delete(const char* remote_path,
                                             void* handle) __asm__("delete");
uint8_t plugin_delete(const char* remote_path, void* handle) {
  return as_byte(guarded([&] { return store_of(handle)->remove(remote_path); }));
}

ZUDURIVI_PLUGIN_EXPORT void dtor(void* handle) { delete store_of(handle); }

}  // extern "C"

#else  // interface version 2

namespace {

// A session's uploads, and the new files it downloads, are made durable
// together when the session is synced (or closed): one flush of the file
// system for many files instead of one or two per file.
struct Session {
  zud_local::DeferredFlush pending;
};

CmdResponse* to_record(const Result& r) {
  auto* record = static_cast<CmdResponse*>(calloc(1, sizeof(CmdResponse)));
  if (record == nullptr) return nullptr;
  record->code = r.code;
  snprintf(record->result_msg, sizeof(record->result_msg), "%s", r.message.c_str());
  return record;
}

}  // namespace

extern "C" {

ZUDURIVI_PLUGIN_EXPORT int get_interface_version(void) { return 2; }

ZUDURIVI_PLUGIN_EXPORT void* init_v2(const char* auth_data) {
  if (auth_data == nullptr) return nullptr;
  return open_store(auth_data);
}

ZUDURIVI_PLUGIN_EXPORT CmdResponse* upload_v2(const char* local_path, const char* remote_path,
                                              void* handle, void* session) {
  zud_local::DeferredFlush* deferred =
      session != nullptr ? &static_cast<Session*>(session)->pending : nullptr;
  return to_record(
      guarded([&] { return store_of(handle)->upload(local_path, remote_path, deferred); }));
}

ZUDURIVI_PLUGIN_EXPORT CmdResponse* download_v2(const char* remote_path, const char* local_path,
                                                void* handle, void* session) {
  zud_local::DeferredFlush* deferred =
      session != nullptr ? &static_cast<Session*>(session)->pending : nullptr;
  return to_record(
      guarded([&] { return store_of(handle)->download(remote_path, local_path, deferred); }));
}

ZUDURIVI_PLUGIN_EXPORT CmdResponse* delete_v2(const char* remote_path, void* handle,
                                              void* /*session*/) {
  return to_record(guarded([&] { return store_of(handle)->remove(remote_path); }));
}

ZUDURIVI_PLUGIN_EXPORT void dtor_v2(void* handle) { delete store_of(handle); }

ZUDURIVI_PLUGIN_EXPORT void* session_init_v2(void) { return new (std::nothrow) Session(); }

ZUDURIVI_PLUGIN_EXPORT CmdResponse* session_sync_v2(void* /*handle*/, void* session) {
  if (session == nullptr) return to_record(Result{});
  return to_record(guarded([&] { return static_cast<Session*>(session)->pending.flush(); }));
}

// The system syncs before closing; a session closed with uploads still
// pending (a caller that did not) is flushed all the same, as far as it goes.
ZUDURIVI_PLUGIN_EXPORT void session_close_v2(void* session) {
  auto* s = static_cast<Session*>(session);
  if (s == nullptr) return;
  guarded([&] { return s->pending.flush(); });
  delete s;
}

}  // extern "C"

#endif
