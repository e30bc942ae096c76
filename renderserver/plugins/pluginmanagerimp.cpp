// The plug-in registry and its factory.
#include "renderserver/plugins/pluginmanagerimp.h"

#include <cwchar>
#include <new>

#include "foundation/core/globallog.h"
#include "foundation/core/wformat.h"
#include "foundation/system/files.h"
#include "foundation/system/syspath.h"

namespace {

std::wstring WithSlash(const wchar_t* folder) {
  std::wstring s = folder != nullptr ? folder : L"";
  // An empty folder stays empty, since adding a slash would turn it into the root folder.
  if (!s.empty() && s.back() != L'/' && s.back() != L'\\') s += L'/';
  return s;
}

nrPluginManager* CreateRegistry() { return new (std::nothrow) nrPlugMgrImp(); }

// Programs that link the registry get it from nrCreatePluginManager.
[[maybe_unused]] const bool kRegistered = (nrSetPluginManagerFactory(&CreateRegistry), true);

}  // namespace

// ---- AdapterModule ----

bool AdapterModule::Descriptor(int object, FARMCORE_DESCRIPTOR& out) {
  // The loops over a module's objects count up until this returns false, so the range check is
  // also their end condition.
  if (object < 0 || object >= ObjectCount()) return false;
  out = adapters_[static_cast<size_t>(object)].Descriptor;
  return true;
}

nrPlugin* AdapterModule::Create(int object) {
  if (object < 0 || object >= ObjectCount()) return nullptr;
  // The new object knows only its path; its descriptor is given to it by Load in
  // nrPlugMgrImp::CreateInstance.
  return new (std::nothrow) AdapterPlugin(adapters_[static_cast<size_t>(object)].Path);
}

void AdapterModule::AddAdapter(const AdapterRecord& record) {
  AdapterRecord r = record;
  r.Descriptor.Module = 0;
  // The size before the insertion is the position the record is about to get. Records are only
  // appended, so the number stays right. The Module value of 0 is provisional: Enum and
  // CreateInstance overwrite it with the module's index.
  r.Descriptor.Object = static_cast<uint32_t>(adapters_.size());
  adapters_.push_back(r);
}

// ---- farmcorePluginCollection ----

bool farmcorePluginCollection::LoadAdapterPlugin(const std::wstring& path) {
  AdapterRecord record;
  // The query comes before the module is created, so a refused adapter does not leave an empty
  // module behind.
  if (!QueryAdapterInfo(path, record)) return false;
  if (adapters_ == nullptr) {
    auto module = std::make_unique<AdapterModule>();
    // The collection owns the module through modules_, and adapters_ is only a second pointer to
    // it. It must be taken before the move, and it stays valid when the vector grows, because the
    // module itself does not move.
    adapters_ = module.get();
    modules_.push_back(std::move(module));
  }
  adapters_->AddAdapter(record);
  return true;
}

bool farmcorePluginCollection::FindPlugin(const FARMCORE_DESCRIPTOR& d) {
  for (auto& module : modules_) {
    FARMCORE_DESCRIPTOR o;
    for (int i = 0; module->Descriptor(i, o); ++i) {
      // The version is compared literally here: -1 equals only -1, unlike in
      // nrPlugMgrImp::CreateInstance.
      if (o.Version == d.Version && std::wcscmp(o.Name, d.Name) == 0 &&
          std::wcscmp(o.Description, d.Description) == 0) {
        return true;
      }
    }
  }
  return false;
}

nrPlugin* farmcorePluginCollection::CreateInstance(int module, int object) {
  if (module < 0 || module >= ModuleCount()) return nullptr;
  return modules_[static_cast<size_t>(module)]->Create(object);
}

void farmcorePluginCollection::DestroyInstance(int module, nrPlugin* plugin) {
  if (plugin == nullptr || module < 0 || module >= ModuleCount()) return;
  // The module that created the object also deletes it, so the index must be that of the creating
  // module.
  modules_[static_cast<size_t>(module)]->Destroy(plugin);
}

bool farmcorePluginCollection::Locate(int position, int& module, int& object) {
  if (position < 0) return false;
  for (int m = 0; m < ModuleCount(); ++m) {
    const int count = modules_[static_cast<size_t>(m)]->ObjectCount();
    if (position < count) {
      module = m;
      object = position;
      return true;
    }
    // Skipping a module makes the position relative to the next one. With modules of 2 and 3
    // objects, position 3 becomes 1 and yields module 1, object 1. A position past the end leaves
    // both outputs unchanged.
    position -= count;
  }
  return false;
}

int farmcorePluginCollection::ObjectCount() {
  int n = 0;
  for (auto& module : modules_) n += module->ObjectCount();
  return n;
}

// ---- nrPlugMgrImp ----

void nrPlugMgrImp::ScanFolder(const std::wstring& folder, const wchar_t* pattern, bool obsolete) {
  // The folder must already end in a separator, because the pattern is appended directly.
  const std::wstring search = folder + pattern;
  if (obsolete) {
    nrSysLogBase::GlobalLog(LOG_DEBUG, L"Looking for plugins in %s.", search.c_str());
  } else {
    nrSysLogBase::GlobalLog(LOG_DEBUG, L"Looking for Adapters in %s.", search.c_str());
  }
  g_FindFile find;
  for (bool more = find.FindFirst(search.c_str()); more; more = find.FindNext()) {
    if (find.IsDir()) continue;
    const std::wstring file = find.FullFileName();
    if (obsolete) {
      nrSysLogBase::GlobalLog(LOG_WARNING, L"Obsolete plugin %s found. Not loaded.", file.c_str());
    } else {
      // The result is not needed: QueryAdapterInfo has logged a refusal, and the scan goes on with
      // the next file. Each file found here is run as a program, so slow adapters lengthen Init.
      plugins_.LoadAdapterPlugin(file);
    }
  }
}

bool nrPlugMgrImp::Init(nrSystemPath* paths) {
  paths_ = paths;
  // Without paths the registry is valid but empty, and this counts as success.
  if (paths_ == nullptr) return true;
  // The order of the scans matters: when two adapters match the same name and version,
  // CreateInstance takes the one found first, so plug-in folders win over "Adapters". Nothing is
  // cleared beforehand; a second Init would add the same adapters again.
  for (int i = 0; const wchar_t* folder = paths_->PlugPath(i); ++i) {
    const std::wstring base = WithSlash(folder);
    ScanFolder(base, L"*.task", true);
    ScanFolder(base, L"*.adp.exe", false);
  }
  std::wstring adapters = WithSlash(paths_->RootDir()) + L"Adapters";
  // SetServerType must be called before Init to have an effect here. Type 2 gives "Adapters-2"; 0
  // or a negative number keeps the plain name.
  if (serverType_ > 0) adapters += fc::WFormat(L"-%d", serverType_);
  ScanFolder(adapters + L"/", L"*", false);
  return true;
}

int nrPlugMgrImp::Count() { return plugins_.ObjectCount(); }

int nrPlugMgrImp::Enum(int index, FARMCORE_DESCRIPTOR* out) {
  int module = 0;
  int object = 0;
  if (!plugins_.Locate(index, module, object)) return -1;
  FARMCORE_DESCRIPTOR d;
  if (!plugins_.Module(module)->Descriptor(object, d)) return -1;
  d.Module = static_cast<uint32_t>(module);
  d.Object = static_cast<uint32_t>(object);
  if (out != nullptr) *out = d;
  // The result is the index to pass next, so a caller starts at 0 and stops at -1.
  return index + 1;
}

nrPlugin* nrPlugMgrImp::CreateInstance(FARMCORE_DESCRIPTOR* descriptor) {
  if (descriptor == nullptr || descriptor->Name[0] == L'\0') return nullptr;
  for (int m = 0; m < plugins_.ModuleCount(); ++m) {
    PluginModule* module = plugins_.Module(m);
    FARMCORE_DESCRIPTOR d;
    for (int o = 0; module->Descriptor(o, d); ++o) {
      if (std::wcscmp(d.Name, descriptor->Name) != 0) continue;
      // Only the adapter's own -1 acts as a wildcard. An adapter of version 3 is passed over for
      // request 7, and for request -1 too.
      if (d.Version != -1 && d.Version != descriptor->Version) continue;
      nrPlugin* plugin = module->Create(o);
      // A failed creation ends the search; later matches are not tried.
      if (plugin == nullptr) return nullptr;
      d.Module = static_cast<uint32_t>(m);
      d.Object = static_cast<uint32_t>(o);
      // Load receives the descriptor with the real module index, which DestroyInstance later reads
      // back to find the module that must delete the object.
      plugin->Load(this, &d);
      return plugin;
    }
  }
  return nullptr;
}

void nrPlugMgrImp::DestroyInstance(nrPlugin* plugin) {
  if (plugin == nullptr) return;
  plugins_.DestroyInstance(static_cast<int>(plugin->Descriptor().Module), plugin);
}

tag_nrModuleInfo* nrPlugMgrImp::GetModuleInfo(int position) {
  int module = 0;
  int object = 0;
  if (!plugins_.Locate(position, module, object)) return nullptr;
  // The position counts objects, not modules, so adapters of one module share the same record. The
  // pointer refers into the module and is valid only as long as the registry.
  return &plugins_.Module(module)->Info();
}

void nrPlugMgrImp::GetModules(nrCModuleInfoList& list) {
  for (int m = 0; m < plugins_.ModuleCount(); ++m) {
    // The module of the described adapters is no library and has no module record: a
    // zeroed record would show as a nameless module of type 0 in every module report.
    const tag_nrModuleInfo& info = plugins_.Module(m)->Info();
    if (info.Type == 0 && info.Name[0] == 0 && info.ModulePath[0] == 0) continue;
    list.Add(&plugins_.Module(m)->Info(), 1);
  }
}
