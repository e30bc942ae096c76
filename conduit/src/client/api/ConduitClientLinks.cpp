// How the client library's start and stop reach the event monitor and the discovery client.
#include "ConduitClientInternal.h"
#include "ConduitEventMonitor.h"
#include "ConduitMulticastClient.h"

namespace ConduitClientInternal {
void startEventMonitor() { ConduitEventMonitor::getInstance().start(); }
void stopEventMonitor() { ConduitEventMonitor::getInstance().stop(); }
void destroyDiscovery() { ConduitMulticastClient::destroyInstance(); }
void startDiscovery() { ConduitMulticastClient::getInstance(); }
}  // namespace ConduitClientInternal
