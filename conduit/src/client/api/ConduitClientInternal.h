// Links between the parts of the client library that are not part of its interface.
#pragma once

class ConduitServerId;

namespace ConduitClientInternal {
void notifyDisconnected(const ConduitServerId& id);
bool libraryStarted();
void startEventMonitor();
void stopEventMonitor();
void destroyDiscovery();
}  // namespace ConduitClientInternal
