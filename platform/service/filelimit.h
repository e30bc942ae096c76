// The service's limit of open files.
//
// A service started by systemd gets its unit's limit, and without one the system's usual
// soft limit of 1024 open files, while the hard limit is far higher. Every client
// connection and every render server's link holds a descriptor, so the service raises its
// soft limit to the hard limit as it starts.
//
// Thread safety: call before the service starts its threads.
#pragma once

namespace fcplatform {

// Raises the soft limit of open files to the hard limit. Returns the soft limit in force
// afterwards, or minus the errno value when the limit could not be read or changed.
long RaiseOpenFileLimit();
// The soft limit of open files in force (LONG_MAX when there is none), or minus the errno
// value when it cannot be read. Safe on any thread.
long OpenFileLimit();

}  // namespace fcplatform
