// The client facade: creation and destruction of the objects a monitoring program uses.
#include "clientapi/client.h"

#include <new>
#include <string>

#include "foundation/core/globallog.h"
#include "foundation/system/dynalib.h"

// ---- nrCClient ----

nrCClient::~nrCClient() {
  nrDestroySystemPath(m_SystemPath);
  m_SystemPath = nullptr;
  nrDestroyPluginManager(m_PluginManager);
  m_PluginManager = nullptr;
  // A derived destructor may already have destroyed the interface; m_Api is then null and this
  // does nothing.
  DestroyApi();
}

void nrCClient::DestroyApi() {
  if (m_Api == nullptr) return;
  if (m_Api->IsConnected()) m_Api->Disconnect(false);
  nrDestroyManagerApi(m_Api);
  m_Api = nullptr;
}

bool nrCClient::Initialize(doZadCallBack* callback) {
  m_SystemPath = nrCreateSystemPath();
  if (m_SystemPath == nullptr) {
    nrSysLogBase::GlobalLog(LOG_ERROR, L"Unable to create the system path.");
    return false;
  }
  if (!m_SystemPath->Init(kPathKindClient, 0)) {
    // Not configured yet: install the path configuration beside the library's own file.
    std::wstring module;
    // The address of a function in this library tells gGetModuleFileName which module to name.
    if (gGetModuleFileName(reinterpret_cast<const void*>(&nrCreateManagerApi), module) &&
        !m_SystemPath->Install(module.c_str(), kPathKindClient)) {
      return false;
    }
  }
  m_DataFile = m_SystemPath->NetDir();
  m_DataFile += L"quillstone.xml";
  SetConfigPath(m_DataFile.Data());

  m_PluginManager = nrCreatePluginManager();
  if (m_PluginManager == nullptr) {
    nrSysLogBase::GlobalLog(LOG_ERROR, L"Unable to initialize Quillstone Plugin Manager.");
    return false;
  }
  m_PluginManager->Init(m_SystemPath);

  m_Api = nrCreateManagerApi();
  if (m_Api == nullptr) {
    nrSysLogBase::GlobalLog(LOG_ERROR, L"Unable to initialize the Quillstone manager.");
    return false;
  }
  m_Api->SetCallBack(callback);
  return true;
}

// ---- nrCClient22 ----

void nrCClient22::DeleteCache(nrManagerApi* api, nrCMonitor*& cache) {
  if (cache == nullptr) return;
  // The interface must let go of the cache before the delete, since its listener thread could
  // otherwise call into freed memory.
  if (api != nullptr) api->SetCallBack(nullptr);
  delete cache;
  cache = nullptr;
}

nrCClient22::~nrCClient22() {
  // After the nrCClient23 destructor both members are null, so neither step here does anything for
  // such an object.
  DeleteCache(m_Api22, m_Cache22);
  if (m_Api22 != nullptr) {
    DestroyApi();  // m_Api is the same object
    m_Api22 = nullptr;
  }
}

bool nrCClient22::Initialize(doZadCallBack* callback) {
  if (!nrCClient::Initialize(callback)) return false;
  // The base step made a plain interface; it is replaced here by one seen through the 2.2 level,
  // and m_Api stays null if that fails.
  DestroyApi();
  m_Api22 = nrCreateManagerApi22();
  if (m_Api22 == nullptr) {
    nrSysLogBase::GlobalLog(LOG_ERROR, L"Unable to initialize the Quillstone 2.2 Manager API.");
    return false;
  }
  // DestroyApi works through m_Api, so it must point to the new interface for the destructor to
  // free it.
  m_Api = m_Api22;
  auto* cache = new (std::nothrow) nrCMonitorImp(m_Api22, m_PluginManager, callback, m_SystemPath);
  m_Cache22 = cache;
  m_Api22->SetCallBack(cache);
  return true;
}

// ---- nrCClient23 ----

nrCClient23::~nrCClient23() {
  DeleteCache(m_Api23, m_Cache);
  DestroyApi();
  // Cleared so that the nrCClient22 destructor, which runs next, does not use the destroyed
  // interface.
  m_Api22 = nullptr;
  m_Api23 = nullptr;
}

bool nrCClient23::Initialize(doZadCallBack* callback) {
  // Calls the nrCClient step directly, passing over nrCClient22, so no 2.2 interface or cache is
  // made and m_Cache22 stays null.
  if (!nrCClient::Initialize(callback)) return false;
  DestroyApi();
  m_Api23 = nrCreateManagerApi23();
  if (m_Api23 == nullptr) {
    nrSysLogBase::GlobalLog(LOG_ERROR, L"Unable to initialize the Quillstone 2.3 Manager API.");
    return false;
  }
  m_Api = m_Api23;
  m_Api22 = m_Api23;
  auto* cache = new (std::nothrow) nrCMonitorImp(m_Api23, m_PluginManager, callback, m_SystemPath);
  m_Cache = cache;
  m_Api23->SetCallBack(cache);
  return true;
}
