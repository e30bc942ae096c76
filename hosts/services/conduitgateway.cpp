// The queue's Conduit gateway: not built yet, so creating and destroying it do nothing.
#include "hosts/services/conduitgateway.h"

nrConduitServer* nrCreateConduitServer(NetworkManager* manager) {
  (void)manager;
  return nullptr;
}

void nrDestroyConduitServer() {}
