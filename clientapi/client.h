// nrCClient, nrCClient22, nrCClient23: the client facade that monitoring programs derive
// their application object from.
//
// One object gives a program the shared configuration file (through its base
// nrXmlSystemCfg, whose Load, Save and defaults the program may override), the
// installation paths, the plug-in manager, a manager interface and, from level 2.2 on, the
// monitor cache; Initialize creates them all and the destructor destroys them. In an
// initialised nrCClient23 the three interface pointers point to the same interface object
// and the cache is that of the 2.3 level (m_Cache22 stays null); the cache is the
// interface's callback and passes every notification on to the program's callback after
// applying it, so the program never receives Progress or ProgressMsg.
//
// Order of use: construct; Initialize once; load the configuration from m_DataFile;
// connect the interface; Refresh the cache; destroy at the end (the cache goes before the
// interface it uses, and a connected interface says "exit" to the manager).
//
// The objects belong to the facade, so a facade cannot be copied. Not locked: the program
// uses the facade from its main thread; the interface and the cache lock themselves.
#pragma once

#include "clientapi/apifactory.h"
#include "clientapi/callback.h"
#include "clientapi/monitor.h"
#include "datamodel/api/managerapi.h"
#include "datamodel/config/systemcfg.h"
#include "datamodel/plugins/pluginmanager.h"
#include "foundation/core/cstr.h"
#include "foundation/system/syspath.h"

class nrCClient : public nrXmlSystemCfg {
 public:
  nrCClient() = default;
  ~nrCClient() override;
  nrCClient(const nrCClient&) = delete;
  nrCClient& operator=(const nrCClient&) = delete;

  // Creates the installation paths (installing the path configuration when it is missing),
  // the plug-in manager and the manager interface, with callback as its callback. False,
  // with the reason in the library's log, when one of them cannot be made; what was made
  // stays until destruction.
  virtual bool Initialize(doZadCallBack* callback);

  QSString::CStr m_DataFile;               // the configuration file: the network folder's "quillstone.xml"
  nrSystemPath* m_SystemPath = nullptr;    // owned
  nrPluginManager* m_PluginManager = nullptr;  // owned
  nrManagerApi* m_Api = nullptr;           // owned

 protected:
  // Destroys the interface m_Api points to (disconnecting it first) and clears m_Api.
  void DestroyApi();
};

class nrCClient22 : public nrCClient {
 public:
  nrCClient22() = default;
  ~nrCClient22() override;

  bool Initialize(doZadCallBack* callback) override;

  nrManagerApi22* m_Api22 = nullptr;  // the same object as m_Api
  nrCMonitor* m_Cache22 = nullptr;    // owned; null in an nrCClient23

 protected:
  // Deletes a cache after taking it off the interface's callback, so that no notification
  // is delivered to it any more.
  static void DeleteCache(nrManagerApi* api, nrCMonitor*& cache);
};

class nrCClient23 : public nrCClient22 {
 public:
  nrCClient23() = default;
  ~nrCClient23() override;

  bool Initialize(doZadCallBack* callback) override;

  nrManagerApi23* m_Api23 = nullptr;  // the same object as m_Api
  nrCMonitor* m_Cache = nullptr;      // owned
};
