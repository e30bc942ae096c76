// The queue's Conduit gateway as the manager programs start and stop it: the library's
// daemon body runs on the gateway's thread.
#include "hosts/services/conduitgateway.h"

#include "src/conduit/source/nr_conduitServer.h"

QSConduitServerImp* nrCreateConduitServer(NetworkManager* manager) {
  return nrConduit::startGateway(manager, [](QSConduitServerImp::LogCallback log) {
    ConduitServerAPI* server = ConduitServerAPI::instance();
    return server != nullptr ? server->serverLoop(log) : 1;
  });
}

void nrDestroyConduitServer() { nrConduit::stopGateway(); }

bool nrConduitServerLeftBehind() { return nrConduit::gatewayThreadLeftBehind(); }
