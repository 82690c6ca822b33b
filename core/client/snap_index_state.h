// What the core needs of one ZudUrivi\SnapIndex object, and the shared,
// reference-counted index connection.
//
// The binding's SnapIndexObject owns one SnapIndexState (besides the engine
// object).  Operations read it and never change it.  Everything here is plain
// C++; no PHP value crosses into core.  Request thread only, except that worker
// threads read `logger` and use the IndexClient under the operation's meta_mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/logger.h"
#include "client/index_client.h"

namespace zud {

struct TaskQueue;

// One index connection shared by a SnapIndex object and the SnapIterators made
// from it; the socket closes when the last reference goes.  The count changes
// on the request thread only, so it takes no lock.
struct SharedClient {
  std::unique_ptr<IndexClient> client;
  int32_t ref = 0;
};

// Runs the handshake on fd.  Null when it failed (fd stays open for the caller).
SharedClient* shared_client_init(int fd, const std::string& id);
SharedClient* shared_client_dup(SharedClient* c);
// Null does nothing; the last reference closes the socket.
void shared_client_destroy(SharedClient* c);
inline IndexClient* shared_client_get(SharedClient* c) { return c->client.get(); }

// Outcome of asking the script's destination object for its authentication
// data ("getAuthData"); supplied by the binding, called on the request thread.
enum class AuthDataResult {
  kOk,          // *out holds the string
  kCallFailed,  // the method could not be called
  kNotAString,  // it returned something else or threw
};
using AuthDataFn = std::function<AuthDataResult(std::string* out)>;

struct SnapIndexState {
  std::string destination_so_path;
  std::string workspace_path;  // "<workspace without one trailing '/'>/dozorurur"
  SharedClient* client = nullptr;
  std::string client_id;
  int32_t num_threads = 0;
  int64_t num_queue = 0;
  TaskQueue* action_queue = nullptr;
  std::string snapshot_hash;  // empty or 24 characters
  Logger* logger = nullptr;
  AuthDataFn get_auth_data;

  IndexClient* index_client() const { return client ? client->client.get() : nullptr; }
};

}  // namespace zud
