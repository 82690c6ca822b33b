#include "client/snap_index_state.h"

zudurivi_client* zudurivi_client_init(int fd, const std::string& id) {
  std::unique_ptr<KI_Client> client = ki_client_init(fd, id);
  if (!client) return nullptr;
  auto* c = new zudurivi_client;
  c->client = std::move(client);
  c->ref = 1;
  return c;
}

zudurivi_client* zudurivi_client_dup(zudurivi_client* c) {
  if (c != nullptr) c->ref++;
  return c;
}

void zudurivi_client_destroy(zudurivi_client* c) {
  if (c == nullptr) return;
  if (--c->ref <= 0) delete c;
}
