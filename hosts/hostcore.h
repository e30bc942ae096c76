// The core a host program runs, chosen when the program is compiled: the manager core when
// FC_HOST_MANAGER is defined, otherwise the render-server core. Both console hosts and both
// service hosts create, run, close and destroy their core through these calls.
#pragma once

#if defined(FC_HOST_MANAGER)
#include "manager/networkmanager.h"
#else
#include "renderserver/core/networkserver.h"
#endif

namespace hostcore {

#if defined(FC_HOST_MANAGER)
using Core = NetworkManagerImp;
inline Core* CreateCore() { return nrCreateNetworkManager(); }
inline void DestroyCore(Core* core) { nrDestroyNetworkManager(core); }
// Runs the core until it is closed or fails.
inline void RunCore(Core* core) { core->StartManager(); }
// A full close: clients are told, jobs and configuration saved.
inline void CloseCore(Core* core) { core->CloseManager(true); }
// Whether the run ended on a stop that a client with the right to ask for it asked for.
inline bool StoppedByCommand(Core* core) { return core->StoppedByCommand(); }
// Whether the full close stored the queue's state; read once CloseCore has returned.
inline bool StateStored(Core* core) { return core->StateStored(); }
#else
using Core = NetworkServerImp;
inline Core* CreateCore() { return nrCreateNetworkServer(); }
inline void DestroyCore(Core* core) { nrDestroyNetworkServer(core); }
// Runs the core until it is closed or fails.
inline void RunCore(Core* core) { core->StartServer(); }
// A full close: the manager is told, the current job shut down.
inline void CloseCore(Core* core) { core->CloseServer(true); }
inline bool StoppedByCommand(Core*) { return false; }
// The render server's close stores no state.
inline bool StateStored(Core*) { return true; }
#endif

}  // namespace hostcore
