// NetworkServer: the render server as its host programs see it.
//
// The windowed server and the service host create the server with nrCreateNetworkServer,
// call Init, LoadResourceDll and then StartServer on a thread of their own (it blocks in
// the accept loop until CloseServer), and destroy it with nrDestroyNetworkServer. The
// object is at once the server's configuration (nrXmlServerCfg), so the hosts read and
// change the settings through it.
//
// The operations from AppReady to PlugMessage are the callbacks through which the job
// server of the current job (a plug-in's nrCJobServer, running on its own thread) reports
// to the render server. The defaults here do nothing; the render server's implementation
// is TheNetworkServer (renderserver/core/theserver.h).
#pragma once

#include "datamodel/config/programcfg.h"
#include "datamodel/plugins/pluginmanager.h"
#include "foundation/core/globallog.h"

class NetworkServer : public nrXmlServerCfg {
 public:
  NetworkServer() = default;
  ~NetworkServer() override = default;

  // Sets up the configuration, the log (log receives every line), the plug-ins and the
  // server's own record. cfg, when given, reads and writes the host's own section of the
  // configuration file. False, logged, when the server cannot run.
  virtual bool Init(const wchar_t* path, nrXmlCfgCB* cfg, nrSysLogCB* log) = 0;
  // Opens the language resource file of the windowed program (gui) or of the service;
  // the module handle, or null.
  virtual void* LoadResourceDll(bool gui) = 0;
  // Runs the server on the calling thread until CloseServer.
  virtual void StartServer() {}
  // Stops the server: with final false only the accept loop ends (StartServer returns);
  // with final true everything stops.
  virtual void CloseServer(bool final) { (void)final; }

  // Callbacks of the current job's job server.
  virtual void AppReady() {}
  virtual void AppLoadError(const wchar_t* text) { (void)text; }
  virtual void AppTaskCompleted() {}
  virtual void AppTaskError(const wchar_t* text) { (void)text; }
  virtual void AppDown() {}
  virtual nrCSrvPlug* SrvPlugHandler() { return nullptr; }
  virtual void PlugMessage(const tag_SIMPLEMESSAGE* message) { (void)message; }
  // The current job's file and archive paths (null here; empty texts when there is none).
  virtual const wchar_t* JobFile() { return nullptr; }
  virtual const wchar_t* ArchiveFile() { return nullptr; }
};

class NetworkServerImp : public NetworkServer {
 public:
  NetworkServerImp() = default;
  ~NetworkServerImp() override = default;
  // Tells the manager that this server has dropped its job on its own.
  virtual void ClearServerJob() {}
};

// A new render server (null when out of memory), and its destruction (null ignored).
NetworkServerImp* nrCreateNetworkServer();
void nrDestroyNetworkServer(NetworkServerImp* server);
