// The default handler operations and the empty plug-in manager that stands in until the
// scanning one of the render server is linked in.
#include "datamodel/plugins/pluginmanager.h"

#include <atomic>
#include <cwchar>
#include <new>

namespace {

void CopyCut(wchar_t* field, int size, const wchar_t* text) {
  if (text == nullptr) text = L"";
  int n = static_cast<int>(std::wcslen(text));
  if (n > size - 1) n = size - 1;
  std::wmemcpy(field, text, static_cast<size_t>(n));
  field[n] = L'\0';
}

// Knows no plug-ins: every request for an instance comes back empty.
class EmptyPluginManager : public nrPluginManager {
 public:
  bool Init(nrSystemPath*) override { return true; }
  void SetServerType(int n) override { serverType_ = n; }
  nrPlugin* CreateInstance(FARMCORE_DESCRIPTOR*) override { return nullptr; }
  void DestroyInstance(nrPlugin* plugin) override { delete plugin; }

 private:
  int serverType_ = 0;
};

}  // namespace

void FARMCORE_DESCRIPTOR::SetName(const wchar_t* text) { CopyCut(Name, kTextSize, text); }

void FARMCORE_DESCRIPTOR::SetDescription(const wchar_t* text) {
  CopyCut(Description, kTextSize, text);
}

bool nrCSrvPlug::Load(TiXmlNode*, nrCServer&) { return true; }
bool nrCSrvPlug::Save(TiXmlNode*, nrCServer&) { return true; }
bool nrCSrvPlug::CanAssign(nrCJobManager*) { return true; }

namespace {

std::atomic<nrPluginManager* (*)()> g_factory{nullptr};

}  // namespace

void nrSetPluginManagerFactory(nrPluginManager* (*create)()) { g_factory.store(create); }

nrPluginManager* nrCreatePluginManager() {
  nrPluginManager* (*create)() = g_factory.load();
  if (create != nullptr) return create();
  return new (std::nothrow) EmptyPluginManager();
}

void nrDestroyPluginManager(nrPluginManager* manager) { delete manager; }
