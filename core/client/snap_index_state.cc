/*
 * Counts the holders of one index connection: init gives the first reference, dup adds one,
 * destroy drops one.
 */
#include "client/snap_index_state.h"

namespace zud {

SharedClient* shared_client_init(int fd, const std::string& id) {
  std::unique_ptr<IndexClient> client = index_client_init(fd, id);
  if (!client) return nullptr;
  auto* c = new SharedClient;
  c->client = std::move(client);
  c->ref = 1;
  return c;
}

SharedClient* shared_client_dup(SharedClient* c) {
  if (c != nullptr) c->ref++;
  return c;
}

void shared_client_destroy(SharedClient* c) {
  if (c == nullptr) return;
  // Deleting the holder also destroys the IndexClient it owns.
  if (--c->ref <= 0) delete c;
}

}  // namespace zud
