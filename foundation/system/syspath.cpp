// Installation paths (see syspath.h).
//
// Where the folders come from, in order of precedence: the NW_* environment variables,
// the path configuration file "farmcore.conf" (found through NW_ROOT_CONFIG or the
// registry's DataPath), the product key in the registry stand-in, and folders derived
// from the installation folder. Init reads what is there and installs afresh when the
// configuration is missing or belongs to another installation; Install creates the
// folders, records DataPath and rewrites the configuration file.
#include "foundation/system/syspath.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <mutex>
#include <new>
#include <random>
#include <string>

#include "foundation/core/globallog.h"
#include "foundation/core/textcodec.h"
#include "foundation/core/timetext.h"
#include "foundation/core/wformat.h"
#include "foundation/system/dynalib.h"
#include "foundation/system/files.h"
#include "foundation/system/kvfile.h"
#include "foundation/system/resmgr.h"
#include "platform/registry/regstore.h"

using fcplatform::RegKey;
using fcplatform::RegRoot;
using fcplatform::RegType;

namespace {

// How long an open of the path configuration waits for another program's lock to go.
constexpr int kConfigLockWaitMs = 2000;

// ---- environment, read when the library is loaded ----

enum EnvVar {
  kRootPath,
  kRootConfig,
  kServerWorkPath,
  kServerPath,
  kJobPath,
  kDropBoxPath,
  kArchivePath,
  kUpdatePath,
  kTempPath,
  kResPath,
  kEnvCount
};

const char* const kEnvNames[kEnvCount] = {
    "NW_ROOT_PATH", "NW_ROOT_CONFIG",  "NW_SERVER_WORK_PATH", "NW_SERVER_PATH", "NW_JOB_PATH",
    "NW_DROP_BOX_PATH", "NW_ARCHIVE_PATH", "NW_UPDATE_PATH", "NW_TEMP_PATH", "NW_RES_PATH"};

struct PathEnvironment {
  std::mutex lock;
  bool loaded = false;  // read at library load, or at first use where that came first
  bool set[kEnvCount] = {};
  std::wstring value[kEnvCount];
};

PathEnvironment& Env() {
  static PathEnvironment* env = new PathEnvironment;  // lives as long as the process
  return *env;
}

// Reads every variable; the caller holds env.lock.
void ReadEnvironmentLocked(PathEnvironment& env) {
  for (int i = 0; i < kEnvCount; ++i) {
    const char* v = getenv(kEnvNames[i]);
    env.set[i] = v && *v;
    env.value[i] = env.set[i] ? fc::Utf8ToWide(v) : std::wstring();
  }
  env.loaded = true;
}

// The value of a variable as read at load; NW_ROOT_PATH is read again when it was not
// set then.
bool GetEnv(EnvVar which, std::wstring& out) {
  PathEnvironment& env = Env();
  std::lock_guard<std::mutex> guard(env.lock);
  if (!env.loaded) ReadEnvironmentLocked(env);
  if (!env.set[which] && which == kRootPath) {
    const char* v = getenv(kEnvNames[which]);
    if (v && *v) {
      out = fc::Utf8ToWide(v);
      return true;
    }
  }
  if (!env.set[which]) return false;
  out = env.value[which];
  return true;
}

bool EnvIsSet(EnvVar which) {
  std::wstring ignored;
  return GetEnv(which, ignored);
}

// The language name that the configuration file keeps (section Language); false when the
// file cannot be read or names none.
bool ReadLanguageValue(const wchar_t* cfg, std::wstring* name) {
  nrFileVPairs file;
  file.WaitForLock(kConfigLockWaitMs);
  if (!file.OpenRead(cfg, false)) return false;
  wchar_t text[1024];
  const bool found = file.ReadPair(L"Language", L"LanguageValue", text);
  file.Close();
  if (found) *name = text;
  return found;
}

// ---- the resource manager's lifetime ----

std::mutex g_lifeLock;
int g_pathObjects = 0;
nrResourceMgr* g_ownedManager = nullptr;

// ---- small helpers ----

const wchar_t* const kProductKey = L"Software\\Meridane\\quillstone\\2016.0";
const wchar_t* const kProductSubKey = L"quillstone\\2016.0";
const wchar_t* const kMakerKey = L"Software\\Meridane";
const wchar_t* const kConfigName = L"farmcore.conf";

void SetText(wchar_t* field, const std::wstring& text) {
  size_t n = std::min<size_t>(text.size(), 255);
  wmemcpy(field, text.c_str(), n);
  field[n] = 0;
}

std::wstring WithSlash(std::wstring folder) {
  for (wchar_t& c : folder) {
    if (c == L'\\') c = L'/';
  }
  if (!folder.empty() && folder.back() != L'/') folder += L'/';
  return folder;
}

std::wstring Forward(std::wstring text) {
  for (wchar_t& c : text) {
    if (c == L'\\') c = L'/';
  }
  return text;
}

std::string Utf8(const wchar_t* text) { return fc::WideToUtf8(text); }

bool RegGetString(RegRoot root, const wchar_t* key, const char* name, std::wstring& out) {
  RegKey k;
  std::string value;
  if (!k.Open(root, Utf8(key)) || !k.GetString(name, value)) return false;
  out = fc::Utf8ToWide(value);
  return true;
}

bool EqualNoCase(const wchar_t* a, const wchar_t* b) {
  for (; *a && *b; ++a, ++b) {
    if (towlower(static_cast<wint_t>(*a)) != towlower(static_cast<wint_t>(*b))) return false;
  }
  return *a == *b;
}

uint32_t NextPathRandom() {
  static std::mutex lock;
  static std::mt19937 gen{std::random_device{}()};
  std::lock_guard<std::mutex> guard(lock);
  return gen() & 0x7FFF;
}

// The user's language as a language name, from the locale variables.
const wchar_t* UserLanguageName() {
  const char* vars[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
  for (const char* var : vars) {
    const char* v = getenv(var);
    if (!v || !*v) continue;
    std::string lang(v, strnlen(v, 2));
    if (lang == "zh") return L"Chinese";
    if (lang == "fr") return L"French";
    if (lang == "ja") return L"Japanese";
    if (lang == "ko") return L"Korean";
    if (lang == "de") return L"German";
    return L"English";
  }
  return L"English";
}

// The user's local application-data folder, ending with "/".
std::wstring LocalAppDataFolder() {
  const char* xdg = getenv("XDG_DATA_HOME");
  if (xdg && *xdg) return WithSlash(fc::Utf8ToWide(xdg));
  const char* home = getenv("HOME");
  return WithSlash(fc::Utf8ToWide(home && *home ? home : "/root")) + L".local/share/";
}

}  // namespace

void nrReadPathEnvironment() {
  PathEnvironment& env = Env();
  std::lock_guard<std::mutex> guard(env.lock);
  ReadEnvironmentLocked(env);
}

// ---- The library's own texts ----

nrResourceMgr* nrLibraryTexts() {
  nrResourceMgr* current = nrResManager();
  if (current != nullptr && current->IsStarted()) return current;
  // Loaded once, the first time a text is wanted while nobody has loaded any, and kept for
  // the life of the process (texts handed out stay valid).
  static nrResourceMgr* const own = [] {
    auto* texts = new nrResourceMgr(nullptr);
    std::wstring base;
    if (!GetEnv(kResPath, base)) {
      std::wstring module;
      if (gGetModuleFileName(reinterpret_cast<const void*>(&nrLibraryTexts), module)) {
        const size_t slash = module.find_last_of(L'/');
        if (slash != std::wstring::npos) base = module.substr(0, slash + 1);
      }
    }
    if (base.empty()) return texts;
    base = WithSlash(base);
    for (const std::wstring& code : {std::wstring(nrSPathImp::QueryLanguageAlias(UserLanguageName())), std::wstring(L"ENG")}) {
      const std::wstring file = base + L"lan/" + code + L"/nrres_" + code + L".dat";
      if (gIsFile(file.c_str()) && texts->Init(file.c_str(), 0)) break;
    }
    return texts;
  }();
  return own->IsStarted() ? own : current;
}

// ---- nrSystemPath ----

nrSystemPath::nrSystemPath() {
  std::lock_guard<std::mutex> guard(g_lifeLock);
  if (g_pathObjects++ == 0) {
    g_ownedManager = new nrResourceMgr(this);
    nrSetResManager(g_ownedManager);
  }
}

nrSystemPath::~nrSystemPath() {
  std::lock_guard<std::mutex> guard(g_lifeLock);
  if (g_ownedManager && g_ownedManager->Owner() == this) g_ownedManager->SetOwner(nullptr);
  if (--g_pathObjects == 0 && g_ownedManager) {
    nrResourceMgr* manager = g_ownedManager;
    g_ownedManager = nullptr;
    if (nrResManager() == manager) nrSetResManager(nullptr);
    delete manager;
  }
}

// ---- nrSPathImp ----

nrSPathImp::nrSPathImp() = default;

nrSPathImp::~nrSPathImp() {
  std::lock_guard<std::mutex> guard(g_lifeLock);
  if (g_ownedManager && g_ownedManager->Owner() == this) g_ownedManager->SetOwner(nullptr);
}

const wchar_t* nrSPathImp::ProductKey() { return kProductKey; }
const wchar_t* nrSPathImp::ProductSubKey() { return kProductSubKey; }

bool nrSPathImp::PrepareFolder(wchar_t* folder) {
  // An unset folder stays unset: preparing it fails.
  if (!folder[0]) return false;
  gSlashesToForward(folder);
  if (wcscmp(folder, L"/") == 0) return true;  // the file system's root exists
  gRemoveSlash(folder);
  size_t len = wcslen(folder);
  bool bareDrive = len == 2 && folder[1] == L':';
  if (!bareDrive) {
    std::string native = gNativePath(folder);
    struct stat st;
    // A folder that cannot be had stops the program's start: the log names it and the reason.
    if (stat(native.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) {
        nrSysLogBase::GlobalLog(LOG_ERROR, L"The folder %s could not be set up: a file of that name is in its place.",
                                folder);
        return false;
      }
    } else if (mkdir(native.c_str(), 0777) != 0 && errno != EEXIST) {
      const int err = errno;
      nrSysLogBase::GlobalLog(LOG_ERROR, L"The folder %s could not be created: %s.", folder, gSysErrorText(err).c_str());
      return false;
    }
  }
  gAppendSlash(folder);
  return true;
}

bool nrSPathImp::AddPath(gList<tag_NRSYSPATH, 0>& list, const wchar_t* folder, int16_t flag,
                         bool create) {
  if (!folder || !*folder) return false;
  std::wstring text = WithSlash(folder);
  if (text.size() > 255) return false;
  if (create && !gIsFile(text.c_str())) {
    std::string native = gNativePath(text.c_str());
    if (mkdir(native.c_str(), 0777) != 0 && errno != EEXIST) return false;
  }
  for (int i = 0; i < list.Count(); ++i) {
    if (!EqualNoCase(list[i].folder, text.c_str())) continue;
    // A plug-in folder that a program now adds as an application folder becomes one of the
    // file's own.
    if (list[i].flag == kPathFromPlugins && flag == 0) list[i].flag = 0;
    return true;
  }
  tag_NRSYSPATH entry{};
  entry.flag = flag;
  SetText(entry.folder, text);
  return list.Add(&entry, 1) >= 0;
}

bool nrSPathImp::AddAppPathMemory(const wchar_t* folder) {
  return AddPath(appPaths_, folder, 0, false);
}

bool nrSPathImp::AddPlugPathMemory(const wchar_t* folder) {
  return AddPath(plugPaths_, folder, 0, false);
}

bool nrSPathImp::AddAppPath(const wchar_t* folder) {
  if (!AddPath(appPaths_, folder, 0, true)) return false;
  return WriteConfig();
}

bool nrSPathImp::AddPlugPath(const wchar_t* folder) {
  if (!AddPath(plugPaths_, folder, 0, true)) return false;
  return WriteConfig();
}

bool nrSPathImp::Init(int kind, int instance) {
  kind_ = kind;
  std::wstring rootEnv;
  if (GetEnv(kRootPath, rootEnv)) {
    SetText(root_, rootEnv);
    std::wstring net = WithSlash(rootEnv) + L"Network";
    if (instance > 0) net += fc::WFormat(L"-%d", instance);
    net += L"/";
    SetText(net_, net);
    if (kind == kPathKindManager) {
      SetText(dropBox_, net + L"DropBox");
      SetText(updates_, net + L"Updates");
      SetText(servers_, net + L"Servers");
      SetText(jobs_, net + L"Jobs");
      SetText(archive_, net + L"Archive");
    } else if (kind == kPathKindServer) {
      SetText(work_, net + L"ServerJob");
    }
    SetText(temp_, net + L"Temp");
    // The folders come from the root; only the language chosen there (by a program's
    // language menu) comes from the root's configuration file, when it has one.
    const wchar_t* cfg = CfgFile();
    std::wstring name;
    if (cfg != nullptr && gIsFile(cfg) && ReadLanguageValue(cfg, &name)) SetText(lanCode_, QueryLanguageAlias(name.c_str()));
  } else if (!ReadConfig()) {
    wchar_t installDir[256];
    if (QueryInstallDir(installDir)) {
      // The registry names a folder: install into that folder itself.
      std::wstring dir = WithSlash(installDir);
      if (!Install(dir.c_str(), kind)) return false;
    }
    if (!CfgFile()) {
      std::wstring module;
      if (!gGetModuleFileName(reinterpret_cast<const void*>(&nrCreateSystemPath), module) ||
          !Install(module.c_str(), kind)) {
        return false;
      }
    }
    if (!ReadConfig()) return false;
  }

  if (!PrepareFolder(net_)) return false;
  std::wstring value;
  if (GetEnv(kArchivePath, value)) SetText(archive_, value);
  if (kind == kPathKindManager) {
    if (GetEnv(kServerPath, value)) SetText(servers_, value);
    if (!PrepareFolder(servers_)) return false;
    if (GetEnv(kJobPath, value)) SetText(jobs_, value);
    if (!PrepareFolder(jobs_)) return false;
    if (GetEnv(kDropBoxPath, value)) SetText(dropBox_, value);
    if (!PrepareFolder(dropBox_) || !PrepareFolder(archive_)) return false;
    if (GetEnv(kUpdatePath, value)) SetText(updates_, value);
    if (!PrepareFolder(updates_)) return false;
  } else if (kind == kPathKindServer) {
    if (GetEnv(kServerWorkPath, value)) SetText(work_, value);
    if (!PrepareFolder(work_)) return false;
  }
  if (GetEnv(kTempPath, value)) SetText(temp_, value);
  if (!PrepareFolder(temp_)) return false;
  InitResource();
  return true;
}

bool nrSPathImp::ReadUserLocalData() {
  std::wstring value;
  return RegGetString(RegRoot::LocalMachine, kProductKey, "UserLocalData", value) &&
         value == L"1";
}

bool nrSPathImp::Install(const wchar_t* path, int kind) {
  kind_ = kind;
  if (!path || !*path) return false;
  SetText(root_, Forward(gFolderOf(path)));

  const bool userLocal = ReadUserLocalData();
  // A folder already set stays when it can be prepared; otherwise it is rebuilt.
  auto setUp = [this](wchar_t* field, const std::wstring& fresh) {
    if (field[0] && PrepareFolder(field)) return true;
    SetText(field, fresh);
    return PrepareFolder(field);
  };
  std::wstring net = userLocal ? LocalAppDataFolder() + L"quillstone/"
                               : std::wstring(root_) + L"Network";
  if (!setUp(net_, net)) return false;
  std::wstring base = net_;
  bool ok = true;
  if (kind == kPathKindManager) {
    ok = setUp(servers_, base + L"Servers") && setUp(jobs_, base + L"Jobs") &&
         setUp(dropBox_, base + L"DropBox") && setUp(archive_, base + L"Archive") &&
         setUp(updates_, base + L"Updates");
  } else if (kind == kPathKindServer) {
    ok = setUp(work_, base + L"ServerJob");
  }
  if (!ok || !setUp(temp_, base + L"Temp")) return false;

  if (root_[0]) {
    AddPlugPathMemory(root_);
    AddAppPathMemory(root_);
  }

  if (!EnvIsSet(kRootPath)) {
    SetText(cfgFile_, std::wstring(net_) + kConfigName);
    RegKey key;
    RegRoot where = userLocal ? RegRoot::CurrentUser : RegRoot::LocalMachine;
    if (!key.Create(where, Utf8(kProductKey))) {
      if (!IsRegistered()) return false;
    } else if (!key.SetString("DataPath", Utf8(net_))) {
      return false;
    }
  }
  InitResource();
  return WriteConfig();
}

bool nrSPathImp::UnInstall() {
  RegKey maker;
  if (!maker.Open(RegRoot::LocalMachine, Utf8(kMakerKey))) return false;
  maker.DeleteKey(Utf8(kProductSubKey));  // a key with subkeys stays, unreported
  return true;
}

const wchar_t* nrSPathImp::CfgFile() {
  if (cfgFile_[0]) return cfgFile_;
  std::wstring value;
  if (GetEnv(kRootConfig, value)) {
    SetText(cfgFile_, value);
    return cfgFile_;
  }
  if (GetEnv(kRootPath, value)) {
    // A root of its own keeps its configuration (the language chosen there) in its network
    // folder, not in the file an installation elsewhere registered.
    SetText(cfgFile_, (net_[0] ? std::wstring(net_) : WithSlash(value) + L"Network/") + kConfigName);
    return cfgFile_;
  }
  RegRoot where = ReadUserLocalData() ? RegRoot::CurrentUser : RegRoot::LocalMachine;
  if (!RegGetString(where, kProductKey, "DataPath", value) || value.empty()) return nullptr;
  SetText(cfgFile_, WithSlash(value) + kConfigName);
  return cfgFile_;
}

bool nrSPathImp::IsRegistered() {
  return EnvIsSet(kRootConfig) || RegKey::Exists(RegRoot::LocalMachine, Utf8(kProductKey));
}

bool nrSPathImp::QueryInstallDir(wchar_t* out) {
  std::wstring value;
  if (!RegGetString(RegRoot::LocalMachine, kProductKey, "InstallDir", value) || value.empty()) {
    return false;
  }
  SetText(out, value);
  SetText(installDir_, value);
  return true;
}

bool nrSPathImp::ReadConfig(std::wstring* why) {
  const auto fail = [why](const std::wstring& reason) {
    if (why != nullptr) *why = reason;
    return false;
  };
  const wchar_t* cfg = CfgFile();
  if (!cfg) return fail(L"no path configuration is set up");
  nrFileVPairs file;
  // The manager and the render server services may start together on one root and read or
  // write this file at the same moment: wait out the other's short hold.
  file.WaitForLock(kConfigLockWaitMs);
  if (!file.OpenRead(cfg, false)) return fail(gSysErrorText(errno));

  wchar_t text[1024];
  wchar_t installDir[256];
  // The file must belong to the installation the registry names (or to the root named by
  // NW_ROOT_PATH, whose network folder holds it).
  if (!file.ReadPair(L"SystemPath", L"RootPath", text)) return fail(L"it names no root folder (RootPath)");
  std::wstring rootEnv;
  const bool owned = GetEnv(kRootPath, rootEnv) ? WithSlash(rootEnv) == WithSlash(text)
                                                : QueryInstallDir(installDir) && WithSlash(text) == WithSlash(installDir);
  if (!owned) return fail(fc::WFormat(L"it belongs to the installation in %s", text));
  SetText(root_, text);
  if (!file.ReadPair(L"SystemPath", L"NetworkPath", text)) return fail(L"it names no network folder (NetworkPath)");
  SetText(net_, text);
  struct {
    const wchar_t* key;
    wchar_t* field;
  } optional[] = {{L"JobPath", jobs_},         {L"ServerPath", servers_},
                  {L"DropBoxPath", dropBox_},  {L"ArchivePath", archive_},
                  {L"UpdatePath", updates_},   {L"ServerWorkPath", work_},
                  {L"TempPath", temp_}};
  for (auto& o : optional) {
    if (file.ReadPair(L"SystemPath", o.key, text)) SetText(o.field, text);
  }

  ScanRegistry();

  auto readList = [&file](const wchar_t* section, const wchar_t* key, auto add) {
    for (const wchar_t* v = file.LocateValue(section, key, true); v;
         v = file.LocateValue(section, key, false)) {
      std::wstring folder;
      for (const wchar_t* p = v; *p; ++p) {
        if (*p != L'\t' && *p != L'\r' && *p != L'\n') folder += *p;
      }
      add(folder);
    }
  };
  readList(L"PluginPaths", L"PlugPath",
           [this](const std::wstring& f) { AddPath(plugPaths_, f.c_str(), 0, true); });
  readList(L"ApplicationPaths", L"AppPath",
           [this](const std::wstring& f) { AddPath(appPaths_, f.c_str(), 0, true); });
  // A plug-in folder is searched for applications too, but it stays a plug-in folder: marked
  // as not the file's own, it is not written back as an application folder.
  for (int i = 0; i < plugPaths_.Count(); ++i) {
    if (plugPaths_[i].flag == 0) AddPath(appPaths_, plugPaths_[i].folder, kPathFromPlugins, false);
  }

  if (file.ReadPair(L"Language", L"LanguageValue", text)) {
    SetText(lanCode_, QueryLanguageAlias(text));
  }
  file.Close();
  return true;
}

bool nrSPathImp::WriteConfig(std::wstring* why) {
  const auto fail = [why](const std::wstring& reason) {
    if (why != nullptr) *why = reason;
    return false;
  };
  const wchar_t* cfg = CfgFile();
  if (!cfg) return fail(L"no path configuration is set up");

  std::wstring language = lanValue_;
  if (language.empty()) {
    RegKey key;
    if (key.Open(RegRoot::LocalMachine, Utf8(kProductKey))) {
      std::string code;
      key.GetString("Language", code);
      language = QueryLanguage(fc::Utf8ToWide(code).c_str());
    } else {
      language = UserLanguageName();
    }
  }

  nrFileVPairs file;
  file.WaitForLock(kConfigLockWaitMs);
  if (!file.OpenWrite(cfg, true)) return fail(gSysErrorText(errno));
  bool ok = file.WriteHeader(L"SystemPath") && file.WritePair(L"RootPath", root_) &&
            file.WritePair(L"NetworkPath", net_) && file.WritePair(L"JobPath", jobs_) &&
            file.WritePair(L"ServerPath", servers_) &&
            file.WritePair(L"DropBoxPath", dropBox_) &&
            file.WritePair(L"ServerWorkPath", work_) && file.WritePair(L"TempPath", temp_) &&
            file.WritePair(L"ArchivePath", archive_) &&
            file.WritePair(L"UpdatePath", updates_) && file.WriteHeader(L"PluginPaths");
  for (int i = 0; ok && i < plugPaths_.Count(); ++i) {
    if (plugPaths_[i].flag == 0) ok = file.WritePair(L"PlugPath", plugPaths_[i].folder);
  }
  ok = ok && file.WriteHeader(L"ApplicationPaths");
  for (int i = 0; ok && i < appPaths_.Count(); ++i) {
    if (appPaths_[i].flag == 0) ok = file.WritePair(L"AppPath", appPaths_[i].folder);
  }
  ok = ok && file.WriteHeader(L"Language") &&
       file.WritePair(L"LanguageValue", language.c_str());
  if (!ok) {
    // Nothing of a half-written file reaches the old one.
    const std::wstring reason = gSysErrorText(errno);
    file.Abandon();
    return fail(reason);
  }
  return file.Close() || fail(gSysErrorText(errno));
}

bool nrSPathImp::StoreLanguage(int kind, const wchar_t* name, std::wstring* cfgFile, std::wstring* why) {
  nrSPathImp paths;
  const wchar_t* file = paths.CfgFile();
  std::wstring reason;
  bool stored = false;
  if (file != nullptr && gIsFile(file)) {
    // Only what was read is written back, so that the file keeps its other entries (the
    // plug-in and application folders); a file that cannot be read is left as it is.
    if (paths.ReadConfig(&reason)) {
      paths.SetLanguage(name);
      stored = paths.WriteConfig(&reason);
    } else {
      reason = L"it could not be read: " + reason;
    }
  } else if (paths.Init(kind, 0)) {
    // No file yet (a root of its own): one with the folders the programs use.
    paths.SetLanguage(name);
    stored = paths.WriteConfig(&reason);
  } else {
    reason = L"the installation's folders could not be set up";
  }
  // Init may have found the file's name only now.
  file = paths.CfgFile();
  if (cfgFile != nullptr) *cfgFile = file != nullptr ? file : L"farmcore.conf";
  if (!stored) {
    nrSysLogBase::GlobalLog(LOG_ERROR, L"The language %s was not stored in the path configuration %s: %s.", name,
                            file != nullptr ? file : L"farmcore.conf", reason.c_str());
  }
  if (why != nullptr) *why = stored ? std::wstring() : reason;
  return stored;
}

void nrSPathImp::ScanPluginKey(bool machine, const wchar_t* keyPath) {
  RegKey key;
  if (!key.Open(machine ? RegRoot::LocalMachine : RegRoot::CurrentUser, Utf8(keyPath))) return;
  std::string name, data;
  RegType type;
  for (uint32_t i = 0; key.EnumValue(i, name, type, data); ++i) {
    if (type != RegType::String || data.empty()) continue;
    std::wstring folder;
    for (wchar_t c : fc::Utf8ToWide(data)) {
      if (c == L'\t' || c == L'\r' || c == L'\n') continue;
      folder += c == L'\\' ? L'/' : c;
    }
    if (folder.empty()) continue;
    AddPath(plugPaths_, folder.c_str(), 1, false);
    AddPath(appPaths_, folder.c_str(), 1, false);
  }
}

void nrSPathImp::ScanRegistry() {
  std::wstring base = L"Software\\Meridane\\quillstone\\";
  ScanPluginKey(true, (base + L"2016.0\\Plugins\\").c_str());
  for (int major = 2015; major >= 2007; --major) {
    for (int minor = 2; minor >= 0; --minor) {
      ScanPluginKey(true, (base + fc::WFormat(L"%d.%d\\Plugins\\", major, minor)).c_str());
    }
  }
  ScanPluginKey(true, L"Software\\Quarneth\\quillstone\\2.0\\Plugins\\");
  ScanPluginKey(true, L"Software\\Quarneth\\quillstone\\3.0\\Plugins\\");
}

bool nrSPathImp::InitResource() {
  nrResourceMgr* manager = nrResManager();
  if (!manager) return true;
  if (manager->IsStarted()) return false;
  const std::wstring chosen = lanCode_[0] ? lanCode_ : L"ENG";
  // The file of a language, in the folder the environment names, else in the network folder
  // when it holds it, else in the root.
  const auto fileOf = [this](const std::wstring& code) {
    const std::wstring tail = L"lan/" + code + L"/nrres_" + code + L".dat";
    std::wstring base;
    if (!GetEnv(kResPath, base)) {
      base = net_;
      if (!gIsFile((WithSlash(base) + tail).c_str())) base = root_;
    }
    return (base.empty() ? std::wstring() : WithSlash(base)) + tail;
  };
  // A language whose texts are not installed, or cannot be read, speaks English, as the
  // programs' own text files do.
  if (chosen != L"ENG") {
    const std::wstring file = fileOf(chosen);
    if (gIsFile(file.c_str()) && manager->Init(file.c_str(), 0) && manager->IsStarted()) return true;
  }
  return manager->Init(fileOf(L"ENG").c_str(), 0);
}

const wchar_t* nrSPathImp::TempFile(const wchar_t* tag) {
  uint32_t first = NextPathRandom();
  uint32_t second = NextPathRandom();
  uint32_t start = (first * 1234 + second) & 0xFFFFF;
  for (uint32_t i = 0; i < 0x100000; ++i) {
    std::wstring name =
        fc::WFormat(L"%s$$$_%s_%05X.tmp", temp_, tag ? tag : L"", (start + i) & 0xFFFFF);
    if (name.size() > 255) break;
    int fd = gCreateFileExclusive(name.c_str());
    if (fd >= 0) {
      close(fd);
      SetText(tempFile_, name);
      return tempFile_;
    }
    if (errno != EEXIST) break;
  }
  tempFile_[0] = 0;
  return tempFile_;
}

bool nrSPathImp::CleanTempDir() {
  if (!temp_[0] || !gIsFile(temp_)) return false;
  // Only the library's own temporary names: the folder may be shared (NW_TEMP_PATH).
  bool a = gZapDir(temp_, L"$$$_*.tmp");
  bool b = gZapDir(temp_, L"__farmcore_temp_*.tmp");
  return a && b;
}

uint32_t nrSPathImp::LanCode(const wchar_t* code) {
  static const struct {
    const wchar_t* code;
    uint32_t id;
  } table[] = {{L"ENG", 1033}, {L"CHS", 2052}, {L"FRA", 1036},
               {L"JPN", 1041}, {L"KOR", 1042}, {L"DEU", 1031}};
  if (code) {
    for (const auto& e : table) {
      if (wcscmp(code, e.code) == 0) return e.id;
    }
  }
  return 1033;
}

uint32_t nrSPathImp::LanCodePage() {
  if (wcscmp(lanCode_, L"CHS") == 0) return 936;
  if (wcscmp(lanCode_, L"JPN") == 0) return 932;
  if (wcscmp(lanCode_, L"KOR") == 0) return 949;
  return 1252;
}

const wchar_t* nrSPathImp::PlugPath(int index) {
  return index >= 0 && index < plugPaths_.Count() ? plugPaths_[index].folder : nullptr;
}

const wchar_t* nrSPathImp::AppPath(int index) {
  return index >= 0 && index < appPaths_.Count() ? appPaths_[index].folder : nullptr;
}

const wchar_t* nrSPathImp::FindApp(const wchar_t* file) {
  if (!file) return nullptr;
  wchar_t name[kPathBufferChars];
  wchar_t ext[kPathBufferChars];
  gSplitPath(file, nullptr, name, ext);
  for (int i = 0; i < appPaths_.Count(); ++i) {
    std::wstring candidate = std::wstring(appPaths_[i].folder) + name + ext;
    struct stat st;
    if (stat(gNativePath(candidate.c_str()).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      return appPaths_[i].folder;
    }
  }
  return nullptr;
}

namespace {

// Language codes and the names under which the configuration file keeps them.
const struct {
  const wchar_t* code;
  const wchar_t* name;
} kLanguages[] = {{L"ENG", L"English"},  {L"CHS", L"Chinese"}, {L"FRA", L"French"},
                  {L"JPN", L"Japanese"}, {L"KOR", L"Korean"},  {L"DEU", L"German"}};

}  // namespace

const wchar_t* nrSPathImp::QueryLanguage(const wchar_t* code) {
  for (const auto& e : kLanguages) {
    if (code && wcscmp(code, e.code) == 0) return e.name;
  }
  return L"English";
}

const wchar_t* nrSPathImp::QueryLanguageAlias(const wchar_t* name) {
  for (const auto& e : kLanguages) {
    if (name && wcscmp(name, e.name) == 0) return e.code;
  }
  return L"ENG";
}

void nrSPathImp::SetRootDir(const wchar_t* folder) { SetText(root_, WithSlash(folder ? folder : L"")); }
void nrSPathImp::SetNetDir(const wchar_t* folder) { SetText(net_, WithSlash(folder ? folder : L"")); }
void nrSPathImp::SetRegDir(const wchar_t* folder) { SetText(servers_, WithSlash(folder ? folder : L"")); }
void nrSPathImp::SetJobDir(const wchar_t* folder) { SetText(jobs_, WithSlash(folder ? folder : L"")); }
void nrSPathImp::SetServerWork(const wchar_t* folder) { SetText(work_, WithSlash(folder ? folder : L"")); }
void nrSPathImp::SetDropBox(const wchar_t* folder) { SetText(dropBox_, WithSlash(folder ? folder : L"")); }
void nrSPathImp::SetArchiveDir(const wchar_t* folder) { SetText(archive_, WithSlash(folder ? folder : L"")); }
void nrSPathImp::SetUpdateDir(const wchar_t* folder) { SetText(updates_, WithSlash(folder ? folder : L"")); }

void nrSPathImp::SetLanguage(const wchar_t* name) {
  SetText(lanCode_, name ? name : L"");
  SetText(lanValue_, name ? name : L"");
}

// ---- factories and installer entry points ----

nrSystemPath* nrCreateSystemPath() { return new (std::nothrow) nrSPathImp; }

void nrDestroySystemPath(nrSystemPath* path) { delete path; }

namespace {

bool AddInstallPath(const wchar_t* folder, bool plugin) {
  if (!folder) return false;
  nrSPathImp paths;
  if (!EnvIsSet(kRootConfig) && !RegKey::Exists(RegRoot::LocalMachine, Utf8(kProductKey))) {
    return paths.Install(folder, kPathKindClient);
  }
  if (!paths.Init(kPathKindClient, 0)) return paths.Install(folder, kPathKindClient);
  return plugin ? paths.AddPlugPath(folder) : paths.AddAppPath(folder);
}

}  // namespace

bool nrAddApplicationPath(const wchar_t* folder) { return AddInstallPath(folder, false); }

bool nrAddPluginPath(const wchar_t* folder) { return AddInstallPath(folder, true); }

bool nrUninstall() {
  nrSPathImp paths;
  return paths.UnInstall();
}
