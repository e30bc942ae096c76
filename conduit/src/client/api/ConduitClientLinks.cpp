// The client library's start and stop of the parts that are not built yet: the event monitor
// and the discovery client. Each becomes a call into its part when that part exists.
#include "ConduitClientInternal.h"

namespace ConduitClientInternal {
void startEventMonitor() {}
void stopEventMonitor() {}
void destroyDiscovery() {}
}  // namespace ConduitClientInternal
