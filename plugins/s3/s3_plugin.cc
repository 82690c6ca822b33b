// The `s3` destination plug-in (interface version 2): stores contents as
// objects of a bucket on any S3-compatible store.  See README.md for the
// authentication data and s3_store.h for the layout.
//
// A session is one curl handle (with its keep-alive connection) and the extra
// handles of its parallel multipart parts, made on first use.  An object is
// durable when the store has acknowledged its upload, so uploads leave
// session_sync_v2 nothing to do; a download that creates a new local file
// leaves its flush to it (one syncfs for the session's files instead of an
// fsync each, which makes a restore of small files about three times faster).
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <new>

#include "s3_store.h"
#include "zudurivi_plugin.h"

namespace {

using zud_s3::Result;
using zud_s3::Session;
using zud_s3::Store;

// No C++ exception may leave an entry point.
template <typename Call>
Result guarded(Call call) noexcept {
  try {
    return call();
  } catch (const std::bad_alloc&) {
    return Result{RC_ERROR, "out of memory"};
  } catch (...) {
    return Result{RC_ERROR, "internal error"};
  }
}

CmdResponse* to_record(const Result& r) {
  auto* record = static_cast<CmdResponse*>(calloc(1, sizeof(CmdResponse)));
  if (record == nullptr) return nullptr;
  record->code = r.code;
  snprintf(record->result_msg, sizeof(record->result_msg), "%s", r.message.c_str());
  return record;
}

Store* store_of(void* handle) { return static_cast<Store*>(handle); }

// A call without a session gets one for its duration.
template <typename Call>
CmdResponse* with_session(void* handle, void* session, Call call) {
  return to_record(guarded([&]() -> Result {
    if (handle == nullptr) return Result{RC_ERROR, "no destination"};
    if (session != nullptr) return call(*store_of(handle), static_cast<Session*>(session), false);
    Session own;
    return call(*store_of(handle), &own, true);
  }));
}

}  // namespace

extern "C" {

ZUDURIVI_PLUGIN_EXPORT int get_interface_version(void) { return 2; }

ZUDURIVI_PLUGIN_EXPORT void* init_v2(const char* auth_data) {
  if (auth_data == nullptr) return nullptr;
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return nullptr;
  try {
    std::string why;
    Store* store = Store::open(auth_data, &why).release();
    if (store != nullptr) return store;
  } catch (...) {
  }
  curl_global_cleanup();
  return nullptr;
}

ZUDURIVI_PLUGIN_EXPORT CmdResponse* upload_v2(const char* local_path, const char* remote_path,
                                              void* handle, void* session) {
  return with_session(handle, session, [&](const Store& s, Session* ss, bool) {
    return s.upload(local_path, remote_path, ss);
  });
}

ZUDURIVI_PLUGIN_EXPORT CmdResponse* download_v2(const char* remote_path, const char* local_path,
                                                void* handle, void* session) {
  return with_session(handle, session, [&](const Store& s, Session* ss, bool own) {
    return s.download(remote_path, local_path, ss, own);
  });
}

ZUDURIVI_PLUGIN_EXPORT CmdResponse* delete_v2(const char* remote_path, void* handle,
                                              void* session) {
  return with_session(handle, session,
                      [&](const Store& s, Session* ss, bool) { return s.remove(remote_path, ss); });
}

ZUDURIVI_PLUGIN_EXPORT void dtor_v2(void* handle) {
  if (handle == nullptr) return;
  delete store_of(handle);
  curl_global_cleanup();
}

ZUDURIVI_PLUGIN_EXPORT void* session_init_v2(void) { return new (std::nothrow) Session(); }

ZUDURIVI_PLUGIN_EXPORT CmdResponse* session_sync_v2(void* /*handle*/, void* session) {
  if (session == nullptr) return to_record(Result{});
  return to_record(guarded([&] { return static_cast<Session*>(session)->deferred().flush(); }));
}

// The system syncs before closing; a session closed with downloads still
// pending (a caller that did not) is flushed all the same, as far as it goes.
ZUDURIVI_PLUGIN_EXPORT void session_close_v2(void* session) {
  auto* s = static_cast<Session*>(session);
  if (s == nullptr) return;
  guarded([&] { return s->deferred().flush(); });
  delete s;
}

}  // extern "C"
