// The queue's Conduit gateway as the manager programs start and stop it: the library's
// daemon body runs on the gateway's thread.
#include "hosts/services/conduitgateway.h"

#include <utility>

#include "src/conduit/source/nr_conduitServer.h"

QSConduitServerImp* nrCreateConduitServer(NetworkManager* manager, std::function<void()> serving) {
  return nrConduit::startGateway(
      manager,
      [](QSConduitServerImp::LogCallback log) {
        ConduitServerAPI* server = ConduitServerAPI::instance();
        return server != nullptr ? server->serverLoop(log) : 1;
      },
      std::move(serving));
}

void nrDestroyConduitServer() { nrConduit::stopGateway(); }

bool nrConduitServerLeftBehind() { return nrConduit::gatewayThreadLeftBehind(); }
