// Telling systemd about the service's state, and knowing that systemd started us.
//
// A service started by systemd finds $INVOCATION_ID set (systemd sets it for every unit it
// runs); that is how the service hosts know to take their service form. A unit of type
// "notify" is considered started when the program sends "READY=1" on the datagram socket
// named by $NOTIFY_SOCKET, and stopping when it sends "STOPPING=1". The socket name is a
// file path ("/run/...") or, beginning with "@", a name in the abstract namespace.
//
// Thread safety: the functions keep no state and may be called from any thread.
#pragma once

#include <string_view>

namespace fcplatform {

// $INVOCATION_ID is set and not empty.
bool StartedByServiceManager();

// Sends state (for example "READY=1") as one datagram to $NOTIFY_SOCKET. Returns 1 when
// sent, 0 when $NOTIFY_SOCKET is not set (nobody to tell), and minus the errno value when
// the socket name is unusable or the send failed.
int NotifyServiceManager(std::string_view state);

}  // namespace fcplatform
