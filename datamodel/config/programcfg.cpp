// The manager's and the render server's settings and their start-up.
#include "datamodel/config/programcfg.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <cwchar>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <new>
#include <string>
#include <system_error>

#include "datamodel/jobs/jobrecord.h"
#include "foundation/core/globallog.h"
#include "foundation/core/textcodec.h"
#include "foundation/core/wformat.h"
#include "foundation/system/files.h"
#include "platform/account/account.h"
#include "platform/lockfile/lockfile.h"
#include "transport/machineinfo.h"

namespace {

const wchar_t* const kManagerSection = L"/SystemConfiguration/AppDetails/ManagerSettings";
const wchar_t* const kServerSection = L"/SystemConfiguration/AppDetails/ServerSettings";
const wchar_t* const kAppDetails = L"/SystemConfiguration/AppDetails";
const wchar_t* const kJobListPath = L"/SystemConfiguration/AppDetails/JobList";

// Resource messages of the start-up.
constexpr int kMsgNoServerRecord = 1038;
constexpr int kMsgManagerLogStarted = 1047;
constexpr int kMsgDebugOn = 1048;
constexpr int kMsgDebugExOn = 1049;
constexpr int kMsgJobPathMissing = 1464;
constexpr int kMsgJobPathKept = 1465;
constexpr int kMsgJobPathSet = 1466;

// The process-wide default mail server.
std::mutex g_mailServerLock;
std::wstring g_mailServer;

std::wstring NetFile(nrSystemPath* paths, const wchar_t* name) {
  return std::wstring(paths->NetDir()) + name;
}

// Whether the root that NW_ROOT_PATH names can hold the program's network folder: it must be
// there, and the program's account must be able to write it or make it. Logs one line when not,
// naming the folder, the reason and the account to give it to, before the paths would try
// every folder below it; without NW_ROOT_PATH the installation's own folders are checked where
// they are set up.
bool NamedRootUsable(int instance) {
  const char* named = std::getenv("NW_ROOT_PATH");
  if (named == nullptr || *named == '\0') return true;
  std::string root = named;
  if (root.back() != '/') root += '/';
  std::string network = root + "Network";
  if (instance > 0) network += "-" + std::to_string(instance);
  int err = fcplatform::FolderWritable(network);
  // A network folder not made yet is made by the program when the root takes it.
  if (err == ENOENT) err = fcplatform::FolderWritable(root);
  if (err == 0) return true;
  const std::string account = fcplatform::ProcessAccountName();
  nrSysLogBase::GlobalLog(
      LOG_ERROR,
      L"The folder %hs of the root that NW_ROOT_PATH names (%hs) cannot be used: %hs. Create it and give it to the "
      L"account %hs that runs this program: mkdir -p %hs && chown -R %hs: %hs",
      network.c_str(), named, std::strerror(err), account.c_str(), network.c_str(), account.c_str(), network.c_str());
  return false;
}

// Sets up the installation paths for a program of the kind: Init, else Install from the
// program's folder. Null when they cannot be set up; explained is then true when the reason was
// logged as one line.
nrSystemPath* CreatePaths(int kind, int instance, const wchar_t* programFolder, bool& explained) {
  explained = !NamedRootUsable(instance);
  if (explained) return nullptr;
  nrSystemPath* paths = nrCreateSystemPath();
  if (paths == nullptr) return nullptr;
  if (paths->Init(kind, instance) || (programFolder != nullptr && paths->Install(programFolder, kind))) {
    return paths;
  }
  nrDestroySystemPath(paths);
  return nullptr;
}

void CopyCut(wchar_t* field, size_t size, const wchar_t* text) { CopyJobTextCut(field, size, text); }

// Reads a "Yes"/"No" value into an 8-bit flag; a missing one leaves the flag.
void GetFlag(nrXml& doc, TiXmlNode* node, const wchar_t* name, uint8_t& flag) {
  bool on = false;
  if (doc.GetValue(node, name, &on)) flag = on ? 1 : 0;
}

void GetSigned(nrXml& doc, TiXmlNode* node, const wchar_t* name, int32_t& value) {
  int v = 0;
  if (doc.GetValue(node, name, &v)) value = v;
}

// The value of a KEY=VALUE line of a machine-info file: quotes removed, backslash escapes
// resolved.
std::string ShellValue(const std::string& raw) {
  std::string out;
  char quote = 0;
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (quote == 0 && (c == '"' || c == '\'')) {
      quote = c;
    } else if (quote != 0 && c == quote) {
      quote = 0;
    } else if (c == '\\' && quote != '\'' && i + 1 < raw.size()) {
      out += raw[++i];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::wstring gServerComment(const char* machineInfoFile) {
  std::ifstream in(machineInfoFile != nullptr ? machineInfoFile : "");
  std::string line;
  const std::string key = "PRETTY_HOSTNAME=";
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.compare(0, key.size(), key) == 0) return fc::Utf8ToWide(ShellValue(line.substr(key.size())));
  }
  return std::wstring();
}

void nrCJobQueue::Append(uint32_t handle, uint16_t status, const wchar_t* name) {
  entries_.push_back({handle, status, name != nullptr ? name : L""});
}

// ======== nrXmlManagerCfg ========

nrXmlManagerCfg::nrXmlManagerCfg() : m_ManagerInfo(), m_MgrSettings() { InitMgrSettings(&m_MgrSettings); }

nrXmlManagerCfg::~nrXmlManagerCfg() {
  delete m_Log;
  nrDestroySystemPath(m_SysPath);
  nrDestroyPluginManager(m_PluginMgr);
}

std::wstring nrXmlManagerCfg::GetDefaultMailServer() {
  std::lock_guard<std::mutex> hold(g_mailServerLock);
  return g_mailServer;
}

void nrXmlManagerCfg::SetDefaultMailServer(const wchar_t* server) {
  std::wstring text = server != nullptr ? server : L"";
  if (text.size() > 255) text.resize(255);
  std::lock_guard<std::mutex> hold(g_mailServerLock);
  g_mailServer = std::move(text);
}

void nrXmlManagerCfg::SetDefaults() {
  nrXmlSystemCfg::SetDefaults();
  InitMgrSettings(&m_MgrSettings);
}

void nrXmlManagerCfg::InitMgrSettings(tagManagerSettings* s) {
  *s = tagManagerSettings();
  s->RetryFailedServers = 1;
  s->RetryCount = 3;
  s->TimeBetweenRetries = 30000;
  s->DropBoxInterval = 5000;
  s->ServerCoolOffTime = 30000;
  s->MaxConcurrentAssignments = 4;
  s->ClientNotifyDelay = 10000;
  s->DefJobHandling = 4;
  s->ArchiveDays = 4;
  s->DeleteDays = 7;
  s->ServerLimit = 10;
  s->TaskErrorLimit = 4;
  gCMac mac;
  mac.Init();
  s->ManagerMAC = *mac.Mac();
}

bool nrXmlManagerCfg::Load() { return nrXmlSystemCfg::Load() && GetManagerCfg(); }

bool nrXmlManagerCfg::Save() { return nrXmlSystemCfg::Save() && SetManagerCfg(); }

bool nrXmlManagerCfg::GetManagerCfg() {
  tagManagerSettings& s = m_MgrSettings;
  InitMgrSettings(&s);
  TiXmlNode* node = FindPath(kManagerSection);
  if (node == nullptr) return true;
  GetSigned(*this, node, L"RetryFailedServers", s.RetryFailedServers);
  GetSigned(*this, node, L"RetryCount", s.RetryCount);
  GetValue(node, L"TimeBetweenRetries", &s.TimeBetweenRetries);
  GetValue(node, L"DropBoxInterval", &s.DropBoxInterval);
  GetValue(node, L"ServerCoolOffTime", &s.ServerCoolOffTime);
  GetSigned(*this, node, L"MaxConcurrentAssignments", s.MaxConcurrentAssignments);
  if (s.MaxConcurrentAssignments == 0) s.MaxConcurrentAssignments = 1;
  GetValue(node, L"ClientNotifyDelay", &s.ClientNotifyDelay);
  GetFlag(*this, node, L"DontBlockTasks", s.DontBlockTasks);
  GetFlag(*this, node, L"EnableJobPath", s.EnableJobPath);
  GetValue(node, L"Win32Path", s.Win32Path);
  GetValue(node, L"UnixPath", s.UnixPath);
  GetValue(node, L"DefJobHandling", &s.DefJobHandling);
  if (s.DefJobHandling > 4) s.DefJobHandling = 3;
  GetValue(node, L"DeleteDays", &s.DeleteDays);
  GetValue(node, L"ArchiveDays", &s.ArchiveDays);
  GetFlag(*this, node, L"DisableContextSwitch", s.DisableContextSwitch);
  GetSigned(*this, node, L"ServerLimit", s.ServerLimit);
  GetFlag(*this, node, L"UseServerLimit", s.UseServerLimit);
  GetSigned(*this, node, L"TaskErrorLimit", s.TaskErrorLimit);
  GetFlag(*this, node, L"UseTaskErrorLimit", s.UseTaskErrorLimit);
  wchar_t mail[256];
  if (GetValue(node, L"DefaultMailServer", mail)) SetDefaultMailServer(mail);
  GetValue(node, L"ManagerMAC", &s.ManagerMAC);
  return true;
}

bool nrXmlManagerCfg::SetManagerCfg() {
  const tagManagerSettings& s = m_MgrSettings;
  TiXmlNode* n = ResetPath(kManagerSection);
  const std::wstring mail = GetDefaultMailServer();
  return n != nullptr && AddValue(n, L"RetryFailedServers", static_cast<int>(s.RetryFailedServers)) &&
         AddValue(n, L"RetryCount", static_cast<int>(s.RetryCount)) &&
         AddValue(n, L"TimeBetweenRetries", s.TimeBetweenRetries) &&
         AddValue(n, L"DropBoxInterval", s.DropBoxInterval) &&
         AddValue(n, L"ServerCoolOffTime", s.ServerCoolOffTime) &&
         AddValue(n, L"MaxConcurrentAssignments", static_cast<int>(s.MaxConcurrentAssignments)) &&
         AddValue(n, L"ClientNotifyDelay", s.ClientNotifyDelay) &&
         AddValue(n, L"DontBlockTasks", s.DontBlockTasks != 0) &&
         AddValue(n, L"EnableJobPath", s.EnableJobPath != 0) && AddValue(n, L"Win32Path", s.Win32Path) &&
         AddValue(n, L"UnixPath", s.UnixPath) && AddValue(n, L"DefJobHandling", s.DefJobHandling) &&
         AddValue(n, L"DeleteDays", s.DeleteDays) && AddValue(n, L"ArchiveDays", s.ArchiveDays) &&
         AddValue(n, L"DisableContextSwitch", s.DisableContextSwitch != 0) &&
         AddValue(n, L"ServerLimit", static_cast<int>(s.ServerLimit)) &&
         AddValue(n, L"UseServerLimit", s.UseServerLimit != 0) &&
         AddValue(n, L"TaskErrorLimit", static_cast<int>(s.TaskErrorLimit)) &&
         AddValue(n, L"UseTaskErrorLimit", s.UseTaskErrorLimit != 0) &&
         AddValue(n, L"DefaultMailServer", mail.c_str()) && AddValue(n, L"ManagerMAC", s.ManagerMAC);
}

bool nrXmlManagerCfg::ClaimRoot() {
  const std::wstring path = NetFile(m_SysPath, kRootLockName);
  m_RootLock = std::make_unique<fcplatform::LockFile>();
  std::string text;
  switch (m_RootLock->Take(gNativePath(path.c_str()), fcplatform::LockOwnerText(), text)) {
    case fcplatform::LockFile::Outcome::kTaken:
      return true;
    case fcplatform::LockFile::Outcome::kHeld:
      nrSysLogBase::GlobalLog(LOG_ERROR, L"Another manager runs on the root %s (%hs holds its lock file %s); this manager does not start.",
                              m_SysPath->RootDir(), text.empty() ? "a process that has not said who it is" : text.c_str(),
                              path.c_str());
      return false;
    case fcplatform::LockFile::Outcome::kFailed:
      break;
  }
  // Started without the lock, a second manager on the root would not be refused.
  nrSysLogBase::GlobalLog(LOG_ERROR, L"The lock file %s of the root %s could not be taken (%hs); this manager does not start.",
                          path.c_str(), m_SysPath->RootDir(), text.c_str());
  return false;
}

bool nrXmlManagerCfg::KeepRootClaim() {
  if (m_RootLock == nullptr || m_SysPath == nullptr) return false;
  const std::wstring path = NetFile(m_SysPath, kRootLockName);
  const std::string native = gNativePath(path.c_str());
  if (m_RootLock->HeldAt(native)) {
    m_RootClaimLost = false;
    return true;
  }
  // The lock held so far is kept until the new one is taken: a second manager may be on
  // its way to the root just now.
  auto fresh = std::make_unique<fcplatform::LockFile>();
  std::string text;
  const fcplatform::LockFile::Outcome outcome = fresh->Take(native, fcplatform::LockOwnerText(), text);
  if (outcome == fcplatform::LockFile::Outcome::kTaken) {
    m_RootLock = std::move(fresh);
    m_RootClaimLost = false;
    if (m_Log != nullptr) m_Log->Log(LOG_WARNING, L"The lock file %s was removed or replaced; it is taken again.", path.c_str());
    return true;
  }
  // Said once, until the lock is held again.
  if (!m_RootClaimLost && m_Log != nullptr) {
    if (outcome == fcplatform::LockFile::Outcome::kHeld) {
      m_Log->Log(LOG_ERROR, L"The lock file %s was replaced and %hs holds it: another manager runs on the root %s.",
                 path.c_str(), text.empty() ? "a process that has not said who it is" : text.c_str(), m_SysPath->RootDir());
    } else {
      m_Log->Log(LOG_ERROR, L"The lock file %s was removed or replaced and cannot be taken again (%hs): a second manager on the root %s is not refused.",
                 path.c_str(), text.c_str(), m_SysPath->RootDir());
    }
  }
  m_RootClaimLost = true;
  return false;
}

bool nrXmlManagerCfg::Initialize(const wchar_t* programFolder, nrSysLogCB* logCallback) {
  bool explained = false;
  m_SysPath = CreatePaths(kPathKindManager, 0, programFolder, explained);
  if (m_SysPath == nullptr) {
    if (!explained) nrSysLogBase::GlobalLog(LOG_ERROR, L"The installation folders could not be set up.");
    return false;
  }
  if (!ClaimRoot()) return false;
  m_CfgPath = NetFile(m_SysPath, L"quillstone.xml").c_str();

  const FileState state = ReadConfigFile(m_CfgPath.Data());
  if (state == FileState::kUnreadable) return false;
  if (state == FileState::kRead) {
    const bool own = FindPath(kManagerSection) != nullptr;
    // A value that is present but wrong stops the start (each is named in the log); the
    // file stays as it is for the user to correct.
    if (!Load()) {
      nrSysLogBase::GlobalLog(LOG_ERROR, L"The configuration file %s holds values that are refused; it is left as it is.",
                              m_CfgPath.Data());
      return false;
    }
    // Without a section of its own the manager writes its defaults beside the sections
    // it read.
    if (!own && !SaveConfiguration()) return false;
  } else if (!SaveConfiguration()) {
    return false;
  }

  m_Log = new (std::nothrow) nrSysLog();
  if (m_Log == nullptr) return false;
  m_Log->Open(NetFile(m_SysPath, L"quillstone.log").c_str(), logCallback);
  m_Log->SetConfig(&m_LogSettings);
  m_Log->LogRes(LOG_INFO, kMsgManagerLogStarted);
  m_Log->LogRes(LOG_DEBUG, kMsgDebugOn);
  m_Log->LogRes(LOG_DEBUGEX, kMsgDebugExOn);

  m_PluginMgr = nrCreatePluginManager();
  if (m_PluginMgr == nullptr) return false;
  m_PluginMgr->Init(m_SysPath);

  UseJobPath();
  return true;
}

// The jobs folder moves to Win32Path only when that is an absolute folder that exists:
// job folders are created, moved and deleted under it.
void nrXmlManagerCfg::UseJobPath() {
  const tagManagerSettings& s = m_MgrSettings;
  if (s.EnableJobPath == 0 || s.Win32Path[0] == L'\0') return;
  wchar_t folder[258] = {};
  std::wcsncpy(folder, s.Win32Path, 255);
  gRemoveSlash(folder);
  std::error_code ec;
  const bool usable = folder[0] == L'/' && std::filesystem::is_directory(gNativePath(folder), ec);
  auto* paths = dynamic_cast<nrSPathImp*>(m_SysPath);
  if (usable && paths != nullptr) {
    std::wstring dir = std::wstring(folder) + L"/";
    paths->SetJobDir(dir.c_str());
    m_Log->LogRes(LOG_WARNING, kMsgJobPathSet, paths->JobDir());
  } else {
    m_Log->LogRes(LOG_ERROR, kMsgJobPathMissing, folder);
    m_Log->LogRes(LOG_INFO, kMsgJobPathKept, m_SysPath->JobDir());
  }
}

bool nrXmlManagerCfg::SaveJobList(nrCJobQueue& list) {
  if (list.IsEmpty()) return true;
  if (FindPath(kAppDetails) == nullptr && (!Save() || FindPath(kAppDetails) == nullptr)) return false;
  TiXmlNode* root = ResetPath(kJobListPath);
  if (root == nullptr) return false;
  for (int i = 0; i < list.Count(); ++i) {
    const tagJobQueueEntry& e = list[i];
    TiXmlNode* entry = AddItem(root, L"JobEntry");
    if (entry == nullptr || !AddValue(entry, L"JobHandle", e.Handle) || !AddValue(entry, L"JobName", e.Name.c_str()) ||
        !AddValue(entry, L"JobStatus", static_cast<unsigned short>(e.Status))) {
      return false;
    }
  }
  return true;
}

int nrXmlManagerCfg::LoadJobList(nrCJobQueue& list) {
  list.Reset();
  int added = 0;
  for (TiXmlNode* n = FindPath(L"/SystemConfiguration/AppDetails/JobList/JobEntry"); n != nullptr;
       n = GetNextSibling(n)) {
    uint32_t handle = 0;
    wchar_t name[256];
    if (GetValue(n, L"JobHandle", &handle) && GetValue(n, L"JobName", name)) {
      list.Append(handle, 0, name);
      ++added;
    }
  }
  return added;
}

// ======== nrXmlServerCfg ========

nrXmlServerCfg::nrXmlServerCfg() : m_SrvSettings() { InitSrvSettings(&m_SrvSettings); }

nrXmlServerCfg::~nrXmlServerCfg() {
  // The machine record gives its plug-ins back to the plug-in manager, which goes last.
  delete m_Server;
  delete m_Log;
  nrDestroySystemPath(m_SysPath);
  nrDestroyPluginManager(m_PluginMgr);
}

void nrXmlServerCfg::SetDefaults() {
  nrXmlSystemCfg::SetDefaults();
  InitSrvSettings(&m_SrvSettings);
}

void nrXmlServerCfg::InitSrvSettings(tagServerSettings* s) {
  *s = tagServerSettings();
  s->AutoSearch = 0;
  std::wcscpy(s->ManagerName, L"localhost");
  std::wcscpy(s->ServerName, L"localhost");
  gGetMacAddress(&s->ServerMAC, 2);
  CopyCut(s->Description, 256, gServerComment().c_str());
}

bool nrXmlServerCfg::Load() { return nrXmlSystemCfg::Load() && GetServerCfg(); }

bool nrXmlServerCfg::Save() { return nrXmlSystemCfg::Save() && SetServerCfg(); }

bool nrXmlServerCfg::GetServerCfg() {
  tagServerSettings& s = m_SrvSettings;
  InitSrvSettings(&s);
  m_ManagerNamed = false;
  TiXmlNode* node = FindPath(kServerSection);
  if (node == nullptr) return true;
  // Every value may be missing and then keeps its default; Initialize says when the
  // manager's name is not given.
  CStrParse text;
  bool ok = true;
  if (GetValue(node, L"AutoSearch", text)) {
    std::wstring given = text.IsNull() ? L"" : text.Data();
    while (!given.empty() && std::iswspace(given.back())) given.pop_back();
    wchar_t* end = nullptr;
    const long long value = std::wcstoll(given.c_str(), &end, 10);
    if (given.empty() || end == nullptr || *end != L'\0' || value < INT32_MIN || value > INT32_MAX) {
      nrSysLogBase::GlobalLog(LOG_ERROR,
                              L"The configuration value ServerSettings/AutoSearch \"%s\" is refused: it must be a "
                              L"whole number (0: report to ManagerName).",
                              given.c_str());
      ok = false;
    } else {
      s.AutoSearch = static_cast<int32_t>(value);
    }
  }
  if (GetValue(node, L"ManagerName", text) && !text.IsNull()) {
    CopyCut(s.ManagerName, tagServerSettings::kNameSize, text.Data());
    m_ManagerNamed = true;
  }
  if (GetValue(node, L"ServerName", text) && !text.IsNull()) {
    CopyCut(s.ServerName, tagServerSettings::kNameSize, text.Data());
  }
  GetValue(node, L"ServerMAC", &s.ServerMAC);
  GetValue(node, L"Description", s.Description);
  return ok;
}

bool nrXmlServerCfg::SetServerCfg() {
  const tagServerSettings& s = m_SrvSettings;
  TiXmlNode* n = ResetPath(kServerSection);
  return n != nullptr && AddValue(n, L"ManagerName", s.ManagerName) &&
         AddValue(n, L"AutoSearch", static_cast<int>(s.AutoSearch)) && AddValue(n, L"ServerName", s.ServerName) &&
         AddValue(n, L"ServerMAC", s.ServerMAC) && AddValue(n, L"Description", s.Description);
}

void nrXmlServerCfg::SetServerType(int n) {
  m_GeneralSettings.ServerPort = static_cast<uint16_t>(m_GeneralSettings.ServerPort - n);
  m_Instance = n;
}

tag_nrServer* nrXmlServerCfg::Server() { return m_Server != nullptr ? m_Server->Server() : nullptr; }

bool nrXmlServerCfg::Initialize(const wchar_t* programFolder, nrSysLogCB* logCallback) {
  bool explained = false;
  m_SysPath = CreatePaths(kPathKindServer, m_Instance, programFolder, explained);
  if (m_SysPath == nullptr) {
    if (!explained) nrSysLogBase::GlobalLog(LOG_ERROR, L"The installation folders could not be set up.");
    return false;
  }
  m_CfgPath = NetFile(m_SysPath, L"quillstone.xml").c_str();

  // The common sections are taken from the file whether or not it holds this server's.
  // Values the file does not name take their defaults and are written into it.
  const FileState state = ReadConfigFile(m_CfgPath.Data());
  if (state == FileState::kUnreadable) return false;
  bool named = false;
  if (state == FileState::kRead) {
    // A value that is present but wrong stops the start (each is named in the log); the
    // file stays as it is for the user to correct.
    if (!Load()) {
      nrSysLogBase::GlobalLog(LOG_ERROR, L"The configuration file %s holds values that are refused; it is left as it is.",
                              m_CfgPath.Data());
      return false;
    }
    named = m_ManagerNamed;
  }
  if (!SaveConfiguration()) return false;

  m_Log = new (std::nothrow) nrSysLog();
  if (m_Log == nullptr) return false;
  m_Log->Open(NetFile(m_SysPath, L"quillstoneServer.log").c_str(), logCallback);
  m_Log->SetConfig(&m_LogSettings);
  if (!named) {
    m_Log->Log(LOG_WARNING,
               L"Render-server settings were missing or incomplete in %s; the defaults were written there and are "
               L"in use (manager \"%s\"). Edit ManagerName in that file to report to another manager.",
               m_CfgPath.Data(), m_SrvSettings.ManagerName);
  }

  m_PluginMgr = nrCreatePluginManager();
  if (m_PluginMgr == nullptr) return false;
  if (m_Instance > 0) m_PluginMgr->SetServerType(m_Instance);
  m_PluginMgr->Init(m_SysPath);

  m_Server = new (std::nothrow) nrCServer(m_PluginMgr);
  if (m_Server == nullptr) {
    m_Log->LogRes(LOG_ERROR, kMsgNoServerRecord);
    return false;
  }
  return true;
}
