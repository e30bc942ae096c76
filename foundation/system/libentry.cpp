// The library's load and unload, its module record and the legacy 2.x library.
//
// farmcore runs FarmcoreLoaded when the dynamic loader maps it (and, in programs that
// link the parts statically, before main) and FarmcoreUnloaded when it is unmapped. The
// state here is plain data so that it is valid before any C++ object of the library is
// constructed and after every one is destroyed.
#include "foundation/system/libentry.h"

#include <dlfcn.h>
#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <mutex>

#include "foundation/core/globallog.h"
#include "foundation/core/textcodec.h"
#include "foundation/system/dynalib.h"
#include "foundation/system/files.h"
#include "foundation/system/syspath.h"

namespace {

void* g_module = nullptr;       // an address inside farmcore: its module handle
std::mutex g_api20Lock;         // the legacy library's lock
void* g_api20 = nullptr;        // the legacy library, once loaded
int g_api20Refs = 0;
wchar_t g_api20Name[256] = L"libfarmcore20.so";

std::wstring& ComSpecValue() {
  static std::wstring value;
  return value;
}

__attribute__((constructor)) void FarmcoreLoaded() {
  if (g_module) return;  // a second load notification is refused
  Dl_info info;
  if (dladdr(reinterpret_cast<const void*>(&FarmcoreLoaded), &info) != 0) {
    g_module = info.dli_fbase;
  }
  // Writes to a closed connection report EPIPE instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  const char* comspec = getenv("ComSpec");
  ComSpecValue() = comspec ? fc::Utf8ToWide(comspec) : std::wstring();
  nrReadPathEnvironment();
}

__attribute__((destructor)) void FarmcoreUnloaded() {
  std::lock_guard<std::mutex> guard(g_api20Lock);
  if (g_api20) {
    dlclose(g_api20);
    g_api20 = nullptr;
  }
  g_api20Refs = 0;
  g_module = nullptr;
}

}  // namespace

void* nrGetHInstance() { return g_module; }

void nrGetModuleInfo(tag_nrModuleInfo& info) {
  memset(&info, 0, sizeof info);
  info.Type = 1;
  info.VersionMajor = 2016;
  info.VersionMinor = 0;
  info.VersionPoint = 0;
  info.VersionBuild = 1727;
  wcscpy(info.Platform, L"Linux");
  std::wstring path;
  if (gGetModuleFileName(reinterpret_cast<const void*>(&nrGetModuleInfo), path)) {
    wcsncpy(info.ModulePath, path.c_str(), 255);
    info.ModulePath[255] = 0;
  }
}

const std::wstring& nrGetComSpec() { return ComSpecValue(); }

bool nrLoadApi20(void*) {
  std::lock_guard<std::mutex> guard(g_api20Lock);
  ++g_api20Refs;
  if (g_api20) return true;  // loaded once, kept until farmcore unloads
  // Beside farmcore first, then by name through the usual search order.
  std::wstring own;
  if (gGetModuleFileName(reinterpret_cast<const void*>(&nrLoadApi20), own)) {
    std::wstring beside = gFolderOf(own.c_str()) + g_api20Name;
    if (gIsFile(beside.c_str())) {
      g_api20 = dlopen(gNativePath(beside.c_str()).c_str(), RTLD_NOW | RTLD_LOCAL);
    }
  }
  if (!g_api20) g_api20 = dlopen(gNativePath(g_api20Name).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!g_api20) {
    nrSysLogBase::GlobalLog(LOG_ERROR, L"Error opening the 2.x dynamic library.");
    --g_api20Refs;
    return false;
  }
  return true;
}

bool nrReleaseApi20() {
  std::lock_guard<std::mutex> guard(g_api20Lock);
  if (g_api20Refs > 0) --g_api20Refs;
  return true;
}

void nrSetApi20NameForTests(const wchar_t* fileName) {
  std::lock_guard<std::mutex> guard(g_api20Lock);
  wcsncpy(g_api20Name, fileName ? fileName : L"libfarmcore20.so", 255);
  g_api20Name[255] = 0;
}

int nrApi20References() {
  std::lock_guard<std::mutex> guard(g_api20Lock);
  return g_api20Refs;
}

bool nrApi20Loaded() {
  std::lock_guard<std::mutex> guard(g_api20Lock);
  return g_api20 != nullptr;
}
