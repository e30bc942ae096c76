// Links between the parts of the client library that are not part of its interface.
#pragma once

class ConduitServerId;

namespace ConduitClientInternal {
void notifyDisconnected(const ConduitServerId& id);
bool libraryStarted();
void startEventMonitor();
void stopEventMonitor();
void destroyDiscovery();
// Creates the discovery client when it does not exist yet (it installs itself).
void startDiscovery();
}  // namespace ConduitClientInternal
