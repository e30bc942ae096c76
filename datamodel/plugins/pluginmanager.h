// The plug-in manager, its plug-ins and the server-side plug-in handler, as the data model
// sees them.
//
// A plug-in manager registers the job types (plug-ins) installed on a machine and hands out
// instances of them by descriptor. A server record (nrCServer) asks it for an instance of
// each plug-in the render server can run, asks the instance for its server-side handler
// (nrCSrvPlug), and gives both back in the reverse order: the handler to the instance that
// made it, then the instance to the manager. The scanning plug-in manager of the render
// server is built elsewhere; nrCreatePluginManager here returns an empty manager that knows
// no plug-ins.
//
// Ownership: nrCreatePluginManager's result belongs to the caller, who releases it with
// nrDestroyPluginManager. Instances belong to the manager that made them; handlers to the
// instance that made them. None of these classes is locked or copied.
#pragma once

#include <cstdint>
#include <cwchar>
#include <new>

#include "datamodel/jobs/job.h"
#include "foundation/core/cstr.h"

class TiXmlNode;
class nrCServer;
class nrCJob;
class nrSystemPath;
class NetworkManager;
class NetworkServer;
class nrPluginManager;
class nrCModuleInfoList;
struct tag_NEWJOBRESPONSE;
struct tag_nrModuleInfo;

// 240 bytes passed unchanged between a plug-in's parts and the manager.
struct tag_SIMPLEMESSAGE {
  uint8_t Data[240];
};
static_assert(sizeof(tag_SIMPLEMESSAGE) == 240, "a plug-in message fills the data part of a packet");

// Describes one plug-in object.
struct FARMCORE_DESCRIPTOR {
  static constexpr int kTextSize = 256;  // wide characters, terminator included

  int32_t Version = 0;  // -1: any version
  wchar_t Name[kTextSize] = {};
  wchar_t Description[kTextSize] = {};
  uint32_t Module = 0;  // index of the module that holds the plug-in
  uint32_t Object = 0;  // index of the object within the module
  QSString::CStr Extra;  // free text of the plug-in (written as PlugPrivate)

  FARMCORE_DESCRIPTOR() = default;
  FARMCORE_DESCRIPTOR(const FARMCORE_DESCRIPTOR& other) = default;
  FARMCORE_DESCRIPTOR& operator=(const FARMCORE_DESCRIPTOR& other) = default;

  // Copies name and description, cut to fit their fields.
  void SetName(const wchar_t* text);
  void SetDescription(const wchar_t* text);
};

// The manager-side controller of one job: the manager core and the job it handles.
class nrCJobManager {
 public:
  nrCJobManager(NetworkManager* manager, nrCJob* job) : m_Manager(manager), m_Job(job) {}
  virtual ~nrCJobManager() = default;
  nrCJobManager(const nrCJobManager&) = delete;
  nrCJobManager& operator=(const nrCJobManager&) = delete;

  NetworkManager* Manager() const { return m_Manager; }
  nrCJob* Job() const { return m_Job; }

  // Callbacks of the manager core; the defaults accept and do nothing.
  virtual bool Init() { return true; }
  virtual void AboutToStartJob() {}
  virtual void JobSuspended() {}
  virtual void DeleteJob() {}
  virtual void TaskComplete(nrCServer*, tagTASKBLOCK*) {}
  virtual void JobComplete() {}
  virtual bool Failure(nrCServer*) { return true; }
  virtual bool Progress(nrCServer*) { return true; }
  virtual bool Completion() { return true; }
  virtual bool SendingEmail(CSimpleStream&, QSString::CStr&, int) { return true; }
  virtual void PlugMessage(const tag_SIMPLEMESSAGE*) {}

 protected:
  NetworkManager* m_Manager;
  nrCJob* m_Job;
};

// The render-server side of the job a server runs.
class nrCJobServer {
 public:
  nrCJobServer(NetworkServer* server, nrCJob* job) : m_Server(server), m_Job(job) {}
  virtual ~nrCJobServer() = default;
  nrCJobServer(const nrCJobServer&) = delete;
  nrCJobServer& operator=(const nrCJobServer&) = delete;

  NetworkServer* Server() const { return m_Server; }
  nrCJob* Job() const { return m_Job; }

  // The defaults accept the job and do nothing.
  virtual bool EvaluateJob(tag_NEWJOBRESPONSE&) { return true; }
  virtual void LaunchApp() {}
  virtual void NewTask(tagTASKBLOCK*) {}
  virtual void EndJob() {}
  virtual void ShutDown() {}
  virtual void PlugMessage(const tag_SIMPLEMESSAGE*) {}
  virtual bool IsRejected() { return false; }

 protected:
  NetworkServer* m_Server;
  nrCJob* m_Job;
};

// Server-side plug-in handler: keeps a plug-in's own data in the server document and
// decides whether the server may take a job of its type. False or an exception from
// Load, Save or CanAssign counts as failure for the caller.
class nrCSrvPlug {
 public:
  nrCSrvPlug() = default;
  virtual ~nrCSrvPlug() = default;
  nrCSrvPlug(const nrCSrvPlug&) = delete;
  nrCSrvPlug& operator=(const nrCSrvPlug&) = delete;

  // Called once right after creation.
  virtual void Init() {}
  // Reads the handler's data from the PlugSpecific element of the server document.
  virtual bool Load(TiXmlNode* node, nrCServer& server);
  // Writes the handler's data under the (empty) PlugSpecific element.
  virtual bool Save(TiXmlNode* node, nrCServer& server);
  // Whether the server may take the job that jobManager handles.
  virtual bool CanAssign(nrCJobManager* jobManager);
};

// One instance of a plug-in (a job type), made by nrPluginManager::CreateInstance. The
// default-constructed plug-in is the default job type: "Default", version 300, no module.
// Job managers, job servers and general jobs it makes are destroyed through its matching
// Destroy operation, which also releases the job they own.
class nrPlugin {
 public:
  nrPlugin() {
    m_Descriptor.Version = 300;
    m_Descriptor.SetName(L"Default");
    m_Descriptor.SetDescription(L"Default Quillstone Plugin Handler");
    m_Descriptor.Module = 0xFFFFFFFFu;
    m_Descriptor.Object = 0xFFFFFFFFu;
  }
  virtual ~nrPlugin() = default;
  nrPlugin(const nrPlugin&) = delete;
  nrPlugin& operator=(const nrPlugin&) = delete;

  // A new server-side handler, or null when the plug-in has none (the default).
  virtual nrCSrvPlug* CreateServerPlugHandler() { return nullptr; }
  // Destroys a handler made by CreateServerPlugHandler.
  virtual void DestroyServerPlugHandler(nrCSrvPlug* handler) { delete handler; }
  // The manager-side part of a job: the job object of the record's version (2010 and
  // later nrCJob2010, 300 nrCJob3, 230 nrCJob2, else nrCJob) read from the document. Null
  // when the document does not load.
  virtual nrCJobManager* JobManager(nrXml& job, NetworkManager* manager) {
    nrCJob* object = LoadJobObject(job);
    if (object == nullptr) return nullptr;
    auto* part = new (std::nothrow) nrCJobManager(manager, object);
    if (part == nullptr) delete object;
    return part;
  }
  // JobManager for a document the caller has no further use for: a plug-in may take the
  // parsed document over instead of copying it, leaving job empty (its record stays). The
  // default handler does: a job of many tasks is a large tree, and the copies cost the
  // intake more than reading it.
  virtual nrCJobManager* JobManagerTakingDocument(nrXml& job, NetworkManager* manager) {
    nrCJob* object = LoadJobObject(job, true);
    if (object == nullptr) return nullptr;
    auto* part = new (std::nothrow) nrCJobManager(manager, object);
    if (part == nullptr) delete object;
    return part;
  }
  virtual void DestroyJobManager(nrCJobManager* part) {
    if (part == nullptr) return;
    nrCJob* object = part->Job();
    if (object != nullptr) object->ClosePluginData();
    delete object;
    delete part;
  }
  // The render-server part of a job (an nrCJob read from the document); null when it
  // does not load.
  virtual nrCJobServer* JobServer(nrXml& job, NetworkServer* server) {
    auto* object = new (std::nothrow) nrCJob(job);
    if (object == nullptr) return nullptr;
    object->InitPluginData();
    if (!object->Load()) {
      object->ClosePluginData();
      delete object;
      return nullptr;
    }
    auto* part = new (std::nothrow) nrCJobServer(server, object);
    if (part == nullptr) delete object;
    return part;
  }
  virtual void DestroyJobServer(nrCJobServer* part) {
    if (part == nullptr) return;
    nrCJob* object = part->Job();
    if (object != nullptr) object->ClosePluginData();
    delete object;
    delete part;
  }
  // A new empty job of this type.
  virtual nrCJob* GeneralJob() {
    auto* object = new (std::nothrow) nrCJob();
    if (object != nullptr) object->InitPluginData();
    return object;
  }
  virtual void DestroyGeneralJob(nrCJob* job) {
    if (job == nullptr) return;
    job->ClosePluginData();
    delete job;
  }
  virtual void* PrivateIface() { return nullptr; }

  const FARMCORE_DESCRIPTOR& Descriptor() const { return m_Descriptor; }
  nrPluginManager* Manager() const { return m_PluginManager; }
  // Takes a copy of the descriptor (module and object index set) and the manager.
  void Load(nrPluginManager* manager, const FARMCORE_DESCRIPTOR* descriptor) {
    m_PluginManager = manager;
    if (descriptor != nullptr) m_Descriptor = *descriptor;
  }

  // Where the plug-in came from, recorded by the manager that created it.
  uint32_t Module() const { return m_Descriptor.Module; }
  uint32_t Object() const { return m_Descriptor.Object; }
  void SetOrigin(uint32_t module, uint32_t object) {
    m_Descriptor.Module = module;
    m_Descriptor.Object = object;
  }

 protected:
  // The job object of the document's record version, loaded; null when it does not load.
  // With take the document is moved into the object (through the probe that reads the
  // version) instead of copied twice; it is then left empty.
  static nrCJob* LoadJobObject(nrXml& document, bool take = false) {
    nrCJob probe;
    if (take) {
      probe.TakeDocument(document);
    } else {
      probe.Copy(document);
    }
    if (!probe.Load()) return nullptr;
    const uint32_t version = probe.Job()->Version;
    nrCJob* object = nullptr;
    if (version >= JOB_VERSION_2010) {
      object = new (std::nothrow) nrCJob2010();
    } else if (version >= JOB_VERSION_300) {
      object = new (std::nothrow) nrCJob3();
    } else if (version >= JOB_VERSION_230) {
      object = new (std::nothrow) nrCJob2();
    } else {
      object = new (std::nothrow) nrCJob();
    }
    if (object == nullptr) return nullptr;
    // The probe is a copy of its own (or holds the taken document): either way the object
    // takes its tree, so the document is copied at most once.
    object->TakeDocument(probe);
    object->InitPluginData();
    if (!object->Load()) {
      object->ClosePluginData();
      delete object;
      return nullptr;
    }
    return object;
  }

  FARMCORE_DESCRIPTOR m_Descriptor;
  nrPluginManager* m_PluginManager = nullptr;
};

class nrPluginManager {
 public:
  nrPluginManager() = default;
  virtual ~nrPluginManager() = default;
  nrPluginManager(const nrPluginManager&) = delete;
  nrPluginManager& operator=(const nrPluginManager&) = delete;

  // Registers the plug-ins found in the installation's folders; true.
  virtual bool Init(nrSystemPath* paths) = 0;
  // Copies the descriptor of the plug-in object at that running position and returns
  // index + 1; -1 past the end (callers walk from 0 with the returned value).
  virtual int Enum(int index, FARMCORE_DESCRIPTOR* out) {
    (void)index;
    (void)out;
    return -1;
  }
  // The number of plug-in objects.
  virtual int Count() { return 0; }
  // The render-server instance number (selects the numbered adapters folder at Init).
  virtual void SetServerType(int n) = 0;
  // A new instance of the plug-in whose name matches and whose version is -1 or equal to
  // the descriptor's; null when none matches or it cannot be created.
  virtual nrPlugin* CreateInstance(FARMCORE_DESCRIPTOR* descriptor) = 0;
  // The same by name and version; null for an empty name.
  virtual nrPlugin* CreateInstance(const wchar_t* name, uint32_t version) {
    if (name == nullptr || name[0] == L'\0') return nullptr;
    FARMCORE_DESCRIPTOR d;
    d.SetName(name);
    d.Version = static_cast<int32_t>(version);
    return CreateInstance(&d);
  }
  // The plug-in of a job document (by its PlugName and PlugVersion); null when the
  // document does not load or names no plug-in.
  virtual nrPlugin* CreateInstance(nrXml& job) {
    try {
      nrCJob probe(job);
      if (!probe.Load() || probe.PluginName()[0] == L'\0') return nullptr;
      return CreateInstance(probe.PluginName(), probe.PluginVersion());
    } catch (...) {
      return nullptr;
    }
  }
  // The plug-in of a job file; null when it does not open.
  virtual nrPlugin* CreateInstance(const wchar_t* jobFile) {
    nrCJob probe;
    if (jobFile == nullptr || !probe.LoadJob(jobFile)) return nullptr;
    return CreateInstance(static_cast<nrXml&>(probe));
  }
  // Takes back an instance made by CreateInstance (null is ignored).
  virtual void DestroyInstance(nrPlugin* plugin) = 0;
  // The description of the module that holds the object at that running position; null
  // outside the sequence, and always for a manager that keeps no module descriptions.
  virtual tag_nrModuleInfo* GetModuleInfo(int position) {
    (void)position;
    return nullptr;
  }
  // Appends every module's description (nothing for a manager that keeps none).
  virtual void GetModules(nrCModuleInfoList& list) { (void)list; }
};

// A new plug-in manager, or null: the scanning registry when the program links it (it
// installs itself with nrSetPluginManagerFactory), else an empty manager that knows no
// plug-ins (instance number 0).
nrPluginManager* nrCreatePluginManager();
// Installs the function that nrCreatePluginManager calls (null: the empty manager).
void nrSetPluginManagerFactory(nrPluginManager* (*create)());
// Deletes a manager made by nrCreatePluginManager; null is ignored.
void nrDestroyPluginManager(nrPluginManager* manager);
