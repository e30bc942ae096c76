// Display strings of the Prism job type: registration and lookup.
#include "datamodel/prism/prismtext.h"

#include <atomic>
#include <mutex>

#include "foundation/core/globallog.h"
#include "foundation/system/resmgr.h"
#include "foundation/system/syspath.h"

namespace prism_text {
namespace {

// Loads one job type's text file into the resource manager and serves strings from it. Register
// builds the path with FileName and, holding g_registerLock, stores the returned index in the
// atomic g_handle. Text, and Format through it, read that handle without the lock, so Text yields
// kMissing until a Register call has succeeded.
std::mutex g_registerLock;
std::atomic<int32_t> g_handle{-1};

}  // namespace

std::wstring FileName(const wchar_t* root, const wchar_t* language) {
  std::wstring lan = (language != nullptr && *language != 0) ? language : L"ENG";
  std::wstring name = root != nullptr ? root : L"";
  if (!name.empty() && name.back() != L'/' && name.back() != L'\\') name += L'/';
  // Root "/opt/app" with a null language gives "/opt/app/lan/ENG/prism_ENG.tres".
  return name + L"lan/" + lan + L"/prism_" + lan + L".tres";
}

void Register(nrSystemPath* paths) {
  std::lock_guard<std::mutex> guard(g_registerLock);
  nrResourceMgr* res = nrResManager();
  // The handle is tested under the lock, so two threads registering at once cannot both add the
  // file.
  if (res == nullptr || paths == nullptr || g_handle.load() != -1) return;
  const std::wstring file = FileName(paths->RootDir(), paths->LanAlias());
  const int index = res->AddResource(file.c_str());
  if (index == 0) {
    nrSysLogBase::GlobalLog(LOG_WARNING, L"Display strings of the Prism job type not loaded from %s.",
                            file.c_str());
    return;
  }
  g_handle.store(index);
}

int32_t Handle() { return g_handle.load(); }

void ResetForTests() {
  std::lock_guard<std::mutex> guard(g_registerLock);
  g_handle.store(-1);
}

std::wstring Text(int32_t id) {
  nrResourceMgr* res = nrResManager();
  const int32_t handle = g_handle.load();
  if (res == nullptr || handle <= 0) return kMissing;
  return res->GetPrivString(handle, id);
}

std::wstring Format(int32_t id, std::initializer_list<fc::FmtArg> args) {
  const std::wstring format = Text(id);
  return fc::WFormatChecked(format.c_str(), args);
}

}  // namespace prism_text
