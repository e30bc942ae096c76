// nrPlugMgrImp: the plug-in registry of a program (manager, render server, clients).
//
// Init looks in every plug-in folder of the installation for adapters ("*.adp.exe") and
// for plug-in libraries of the older kind ("*.task"), which are reported as obsolete and
// never loaded, then takes every file of the folder "Adapters" under the installation root
// ("Adapters-<n>" for render-server instance n above 0) as an adapter. Each adapter is
// described once (QueryAdapterInfo); the described ones form one module whose objects
// are the adapters in the order they were found. Objects of all modules are numbered in
// one running sequence (module order, then object order).
//
// Each registry keeps its own modules and adapter records: two registries in one process
// (a manager and a client facade, say) each offer what their own Init found.
//
// Instances are created by name and version: the first object whose name equals the name
// exactly (case counts) and whose version is 0xFFFFFFFF (any) or equal.
//
// Thread safety: Init runs once before the registry is shared; the other operations only
// read the modules and may run on any thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "datamodel/plugins/pluginmanager.h"
#include "datamodel/records/recordlists.h"
#include "foundation/system/libentry.h"
#include "renderserver/plugins/adapter.h"

// One module of the registry: a numbered set of plug-in objects.
class PluginModule {
 public:
  virtual ~PluginModule() = default;
  virtual int ObjectCount() = 0;
  virtual bool Descriptor(int object, FARMCORE_DESCRIPTOR& out) = 0;
  virtual nrPlugin* Create(int object) = 0;
  virtual void Destroy(nrPlugin* plugin) = 0;
  tag_nrModuleInfo& Info() { return info_; }

 private:
  tag_nrModuleInfo info_{};
};

// The module of the described adapters.
class AdapterModule : public PluginModule {
 public:
  int ObjectCount() override { return static_cast<int>(adapters_.size()); }
  bool Descriptor(int object, FARMCORE_DESCRIPTOR& out) override;
  nrPlugin* Create(int object) override;
  void Destroy(nrPlugin* plugin) override { delete plugin; }
  void AddAdapter(const AdapterRecord& record);

 private:
  std::vector<AdapterRecord> adapters_;
};

class farmcorePluginCollection {
 public:
  farmcorePluginCollection() = default;
  ~farmcorePluginCollection() = default;
  farmcorePluginCollection(const farmcorePluginCollection&) = delete;
  farmcorePluginCollection& operator=(const farmcorePluginCollection&) = delete;

  // Describes the file at path as an adapter and adds it (the adapter module is added with
  // the first adapter).
  bool LoadAdapterPlugin(const std::wstring& path);
  // Some object has the same name, description and version.
  bool FindPlugin(const FARMCORE_DESCRIPTOR& d);
  nrPlugin* CreateInstance(int module, int object);
  void DestroyInstance(int module, nrPlugin* plugin);
  int ModuleCount() const { return static_cast<int>(modules_.size()); }
  PluginModule* Module(int index) { return modules_[static_cast<size_t>(index)].get(); }
  // The module and object of a running position; false outside the sequence.
  bool Locate(int position, int& module, int& object);
  int ObjectCount();

 private:
  std::vector<std::unique_ptr<PluginModule>> modules_;
  AdapterModule* adapters_ = nullptr;
};

class nrPlugMgrImp : public nrPluginManager {
 public:
  nrPlugMgrImp() = default;
  ~nrPlugMgrImp() override = default;

  bool Init(nrSystemPath* paths) override;
  int Enum(int index, FARMCORE_DESCRIPTOR* out) override;
  int Count() override;
  void SetServerType(int n) override { serverType_ = n; }
  nrPlugin* CreateInstance(FARMCORE_DESCRIPTOR* descriptor) override;
  using nrPluginManager::CreateInstance;
  void DestroyInstance(nrPlugin* plugin) override;

  tag_nrModuleInfo* GetModuleInfo(int position) override;
  void GetModules(nrCModuleInfoList& list) override;
  int ServerType() const { return serverType_; }

 private:
  void ScanFolder(const std::wstring& folder, const wchar_t* pattern, bool obsolete);

  nrSystemPath* paths_ = nullptr;
  int serverType_ = 0;
  farmcorePluginCollection plugins_;
};
