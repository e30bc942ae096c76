// NetworkManager: the queue manager's core as its hosts see it, and the factory pair that
// makes and destroys it.
//
// A host (the windowed manager or the manager service) creates the object with
// nrCreateNetworkManager, initialises it with its folder and optional callbacks, calls
// StartManager on a thread of its own (it blocks while the manager runs), and ends it
// with CloseManager(true) and nrDestroyNetworkManager. The configuration (ports, timers,
// log and manager settings) is the object's own nrXmlManagerCfg part, which the host may
// read and change between the calls.
//
// Thread safety: CloseManager may be called from any thread while StartManager runs;
// the counting and lookup calls take the manager's locks themselves.
#pragma once

#include <cstdint>

#include "datamodel/config/programcfg.h"

class nrCServer;
struct tag_SIMPLEMESSAGE;

class NetworkManager : public nrXmlManagerCfg {
 public:
  NetworkManager() = default;
  ~NetworkManager() override = default;

  // Reads the configuration below path, opens the manager's UDP port and reloads the
  // stored jobs, servers and server groups. configCallback and logCallback may be null and
  // must outlive the object. False (logged) on failure; the host then destroys the object.
  virtual bool Init(const wchar_t* path, nrXmlCfgCB* configCallback, nrSysLogCB* logCallback) = 0;
  // Loads the language resources of the windowed (gui) or service program; 0 when none.
  virtual void* LoadResourceDll(bool gui) = 0;
  // Runs the manager until it is closed: true when it ended on a failure (the host may
  // start it again), false after a normal stop or without a successful Init.
  virtual bool StartManager() = 0;
  // full false: the manager stops by itself; true: stops, tells clients and servers,
  // saves the jobs and the configuration and waits for its threads.
  virtual void CloseManager(bool full) = 0;
  virtual int JobCount() = 0;
  virtual int ServerCount() = 0;
  // The server record at that index; null outside the list.
  virtual nrCServer* GetServer(int index) = 0;
  virtual void PlugMessage(const tag_SIMPLEMESSAGE* message) = 0;
};

class NetworkManagerImp : public NetworkManager {
 public:
  NetworkManagerImp() = default;
  ~NetworkManagerImp() override = default;
  // Whether the manager's run ended because a client holding queue control told it to
  // stop (the protocol's kill): an authorised stop, not a failure.
  virtual bool StoppedByCommand() const { return false; }
  // Whether the full close (CloseManager(true)) stored the jobs, the settings and the
  // server records; read once that close has returned.
  virtual bool StateStored() const { return true; }
};

// A new manager object (the C random generator of the manager is seeded with the time);
// null when memory runs out.
NetworkManagerImp* nrCreateNetworkManager();
// Destroys a manager object (a full close first); null is ignored.
void nrDestroyNetworkManager(NetworkManagerImp* manager);
