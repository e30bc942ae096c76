// The render-server record: the server document, the schedule and the plug-in list.
#include "datamodel/servers/server.h"

#include <cwchar>
#include <string>

#include "datamodel/jobs/job.h"
#include "foundation/core/globallog.h"
#include "foundation/core/wformat.h"

namespace {

// Keeps one render server's record both as a plain struct and as an XML document. Load fills the
// struct from the document and then rebuilds the plug-in list; Save writes in the other direction,
// so the document must be in place before Load is called. Plug-in lookups by name and version go
// through FindPlugin, on which AddPlugin, CanAssign and GetPlugs rely. Handlers and instances
// obtained in AddPlugin are given back in ReleasePlugins, so the list must be emptied through it.
const wchar_t* const kDayNames[7] = {L"Sun", L"Mon", L"Tue", L"Wed", L"Thu", L"Fri", L"Sat"};

// The result indexes the seven day masks directly, so it has to stay within 0 to 6: 9 gives 6 and
// -2 gives 0.
int ClampDay(int day) { return day >= 6 ? 6 : (day <= 0 ? 0 : day); }
// The result is a shift count, so it stays within the 24 hour bits of a 32-bit mask: 30 gives 23.
int ClampHour(int hour) { return hour >= 23 ? 23 : (hour <= 0 ? 0 : hour); }

// A listed -1 accepts whatever version is asked for. An asked 0xFFFFFFFF is no wildcard in return:
// it matches a listed -1 but not a listed 3.
bool VersionMatches(int32_t listed, uint32_t asked) {
  return listed == -1 || static_cast<uint32_t>(listed) == asked;
}

// One piece of the "not found" line, formatted into at most 255 characters.
std::wstring Piece(const wchar_t* format, const wchar_t* text, int number) {
  wchar_t buffer[256];
  fc::WFormatBuffer(buffer, 256, format, text, number);
  return buffer;
}

}  // namespace

// ---- Construction ----

nrCServer::nrCServer(nrPluginManager* pm) : m_PlugMgr(pm), m_Server() { InitRecord(); }

// The plug-in list is still empty here, so Save writes no plug-in part and sets PlugCount to 0 and
// Version to 300, whatever the passed record holds.
nrCServer::nrCServer(const tag_nrServer& record, nrPluginManager* pm) : m_PlugMgr(pm), m_Server(record) {
  if (!Save()) {
    throw nrXmlLoadError(FC_ERR_XML, L"The server document could not be built.");
  }
}

nrCServer::nrCServer(nrXml& document, nrPluginManager* pm) : nrXml(document), m_PlugMgr(pm), m_Server() {
  if (!Load()) {
    // The destructor does not run for an object whose constructor throws, so plug-ins already
    // obtained by a partly successful Load are given back here.
    ReleasePlugins();
    throw nrXmlLoadError(FC_ERR_XML, L"The server document could not be read.");
  }
}

nrCServer::nrCServer(const wchar_t* file, nrPluginManager* pm) : m_PlugMgr(pm), m_Server() {
  const bool read = file != nullptr && OpenRead(file);
  // Closed whether or not the read succeeded, and before Load, which works on the document held in
  // memory. A null file skips OpenRead and ends in the throw below.
  Close();
  if (!read || !Load()) {
    ReleasePlugins();
    throw nrXmlLoadError(FC_ERR_XML, fc::WFormat(L"The server document %s could not be read.", file ? file : L""));
  }
}

// The plug-in manager must outlive the server, because the instances are handed back to it here.
nrCServer::~nrCServer() { ReleasePlugins(); }

// Used for a new, empty record only. Load starts from an all-zero record instead and takes the day
// masks from the document.
void nrCServer::InitRecord() {
  m_Server = tag_nrServer();
  m_Server.Version = kServerRecordVersion;
  for (uint32_t& day : m_Server.Schedule.Days) day = kScheduleAllHours;
}

// ---- Record access ----

void nrCServer::SetHandle(tag_GMAC mac) {
  // The handle is held twice. Change it through this method, since writing to the record's Handle
  // directly leaves SysInfo.Mac behind.
  m_Server.Handle = mac;
  m_Server.SysInfo.Mac = mac;
}

wchar_t* nrCServer::HandleStr() {
  if (gIsMacNull(&m_Server.Handle)) {
    std::wcscpy(m_HandleStr, L"$$$$$$$$$$$$");
  } else {
    gMac2StringCondensed(&m_Server.Handle, m_HandleStr);
  }
  return m_HandleStr;
}

// ---- Schedule ----

bool nrCServer::IsAvailable() {
  tag_GTIME now;
  gGetLocalTime(&now);
  // Day and hour come from a single clock reading, so they belong together even around midnight.
  return GetSchedule(now.dayOfWeek, now.hour);
}

void nrCServer::SetSchedule(const tag_QstSrvSchedule& schedule) { m_Server.Schedule = schedule; }

void nrCServer::SetSchedule(int day, int hour, bool on) {
  uint32_t& mask = m_Server.Schedule.Days[ClampDay(day)];
  // Each hour is one bit of the day's mask. Switching Monday 9:00 off (day 1, hour 9) clears bit
  // 0x200, so 0x00FFFFFF becomes 0x00FFFDFF.
  const uint32_t bit = 1u << ClampHour(hour);
  mask = on ? (mask | bit) : (mask & ~bit);
}

bool nrCServer::GetSchedule(tag_QstSrvSchedule& schedule) {
  schedule = m_Server.Schedule;
  return true;
}

bool nrCServer::GetSchedule(int day, int hour) {
  // Moves the hour's bit to the lowest place: 0x00FFFDFF shifted right by 9 is 0x7FFE, whose
  // lowest bit is 0, so that hour is off.
  return (m_Server.Schedule.Days[ClampDay(day)] >> ClampHour(hour)) & 1u;
}

// ---- Plug-ins ----

int nrCServer::FindPlugin(const wchar_t* name, uint32_t version) {
  if (name == nullptr || name[0] == L'\0') return -1;
  for (size_t i = 0; i < m_Plugins.size(); ++i) {
    const FARMCORE_DESCRIPTOR& d = m_Plugins[i].Descriptor;
    if (std::wcscmp(d.Name, name) == 0 && VersionMatches(d.Version, version)) return static_cast<int>(i);
  }
  // Built only after a miss. Each entry is formatted separately, so the length limit of Piece
  // applies to one entry and not to the whole line, for example: Looking for A version 3.  Found:
  // "B" version 1.
  std::wstring line = Piece(L"Looking for %s version %d.  Found", name, static_cast<int>(version));
  for (const tag_nrSrvPlugEntry& e : m_Plugins) {
    line += Piece(L": \"%s\" version %d", e.Descriptor.Name, e.Descriptor.Version);
  }
  nrSysLogBase::GlobalLog(LOG_DEBUGEX, L"%s.", line.c_str());
  return -1;
}

int nrCServer::FindPlugin(const FARMCORE_DESCRIPTOR& d) {
  // A descriptor version of -1 turns into 0xFFFFFFFF here and so finds only an entry that is
  // itself listed with -1.
  return FindPlugin(d.Name, static_cast<uint32_t>(d.Version));
}

nrCSrvPlug* nrCServer::PlugHandler(const wchar_t* name, uint32_t version) {
  const int i = FindPlugin(name, version);
  // A null result means either that the plug-in is not listed or that its entry has no handler;
  // FindPlugin tells the two apart.
  return i < 0 ? nullptr : m_Plugins[static_cast<size_t>(i)].Handler;
}

bool nrCServer::GetPlugin(int index, FARMCORE_DESCRIPTOR& out) {
  if (index < 0 || index >= PluginCount()) return false;
  out = m_Plugins[static_cast<size_t>(index)].Descriptor;
  return true;
}

void nrCServer::AddPlugin(const FARMCORE_DESCRIPTOR& d) {
  // An entry listed with version -1 covers its name for every version, so adding version 5 after
  // it does nothing. Adding -1 after a listed 5 does create a second entry.
  if (FindPlugin(d) >= 0) return;
  tag_nrSrvPlugEntry entry;
  entry.Descriptor = d;
  if (m_PlugMgr != nullptr) {
    entry.Instance = m_PlugMgr->CreateInstance(&entry.Descriptor);
    if (entry.Instance != nullptr) {
      entry.Handler = entry.Instance->CreateServerPlugHandler();
      // Without a handler the instance has no further use here. The plug-in is still listed below,
      // with both pointers null, and CanAssign then accepts its jobs without asking anyone.
      if (entry.Handler == nullptr) {
        m_PlugMgr->DestroyInstance(entry.Instance);
        entry.Instance = nullptr;
      } else {
        entry.Handler->Init();
      }
    }
  }
  m_Plugins.push_back(entry);
}

void nrCServer::ReleasePlugins() {
  for (tag_nrSrvPlugEntry& e : m_Plugins) {
    if (e.Instance == nullptr) continue;
    // The handler is destroyed by the instance that created it, so it has to go while that
    // instance still exists.
    if (e.Handler != nullptr) e.Instance->DestroyServerPlugHandler(e.Handler);
    e.Handler = nullptr;
    if (m_PlugMgr != nullptr) m_PlugMgr->DestroyInstance(e.Instance);
    e.Instance = nullptr;
  }
  m_Plugins.clear();
}

bool nrCServer::CanAssign(nrCJobManager& jm) {
  nrCJob* job = jm.Job();
  // A manager without a job, or a job without a record, names no plug-in to look for, so the
  // answer is no.
  if (job == nullptr || job->Job() == nullptr) return false;
  const tag_XmlJob* record = job->Job();
  const int i = FindPlugin(record->PlugName, record->PlugVersion);
  if (i < 0) return false;
  nrCSrvPlug* handler = m_Plugins[static_cast<size_t>(i)].Handler;
  if (handler == nullptr) return true;
  try {
    return handler->CanAssign(&jm);
  } catch (...) {
    return false;
  }
}

// ---- The server document ----

bool nrCServer::Save() {
  nrXml::Save();
  if (NoChildren()) CreateBasic();
  // SetServer has to come before SetPlugs, which looks up the Server element and fails when there
  // is none.
  if (!SetServer()) return false;
  return m_Plugins.empty() || SetPlugs();
}

bool nrCServer::SetServer() {
  m_Server.Version = kServerRecordVersion;
  // AddPlugin does not touch PlugCount, so the count is taken afresh from the list before each
  // save.
  m_Server.PlugCount = static_cast<uint32_t>(m_Plugins.size());
  const tag_nrServer& s = m_Server;
  const tag_GSYSINFO& sys = s.SysInfo;
  TiXmlNode* root = ResetPath(L"/Server");
  // From here on the first item that cannot be added ends the save with false; what was already
  // written to the document is not taken back.
  if (root == nullptr || !AddComment(root, L"Basic Server Information")) return false;

  TiXmlNode* info = AddItem(root, L"ServerInfo");
  if (info == nullptr || !AddValue(info, L"Version", s.Version) || !AddValue(info, L"Name", sys.ComputerName) ||
      !AddValue(info, L"UserName", sys.User) || !AddValue(info, L"TotalTasks", s.TotalTasks) ||
      !AddValue(info, L"TotalTime", s.TotalTime) || !AddValue(info, L"PerfIndex", s.PerfIndex) ||
      !AddValue(info, L"IPAddress", sys.IPAddress) || !AddValue(info, L"CurStatus", s.CurStatus)) {
    return false;
  }

  if (!AddComment(root, L"Hardware and OS Information")) return false;
  TiXmlNode* hw = AddItem(root, L"HardwareInfo");
  // MacAddress is written from Handle, and GetServer passes it to SetHandle, which fills both
  // copies again.
  if (hw == nullptr || !AddValue(hw, L"Memory", sys.TotalMemory) || !AddValue(hw, L"MemoryF", sys.TotalMemoryF) ||
      !AddValue(hw, L"NumCpu", static_cast<int>(sys.NumCpus)) || !AddValue(hw, L"Platform", sys.Platform) ||
      !AddValue(hw, L"WorkDiskSpace", sys.WorkDiskSpace) || !AddValue(hw, L"MacAddress", s.Handle)) {
    return false;
  }

  if (!AddComment(root, L"Network Statistics")) return false;
  TiXmlNode* net = AddItem(root, L"NetworkStatus");
  const tag_QstNetStatus& ns = s.NetStatus;
  if (net == nullptr || !AddValue(net, L"DropPackets", ns.DroppedPackets) ||
      !AddValue(net, L"BadPackets", ns.BadPackets) || !AddValue(net, L"TcpRequests", ns.TcpRequests) ||
      !AddValue(net, L"UdpRequests", ns.UdpRequests) || !AddValue(net, L"BootTime", ns.BootTime)) {
    return false;
  }

  if (!AddComment(root, L"Server Schedule")) return false;
  TiXmlNode* days = AddItem(root, L"ServerSchedule");
  if (days == nullptr) return false;
  // The position in kDayNames is the index in Schedule.Days, Sunday being 0. GetServer reads with
  // the same table, so a changed name would make existing documents unreadable.
  for (int d = 0; d < 7; ++d) {
    if (!AddValue(days, kDayNames[d], s.Schedule.Days[d])) return false;
  }
  TiXmlNode* priority = AddItem(root, L"Priority");
  if (priority == nullptr || !AddValue(priority, L"AttPriority", static_cast<int>(s.Schedule.AttPriority)) ||
      !AddValue(priority, L"UnaPriority", static_cast<int>(s.Schedule.UnaPriority))) {
    return false;
  }

  if (!AddComment(root, L"Runtime Information")) return false;
  TiXmlNode* run = AddItem(root, L"Runtime");
  return run != nullptr && AddValue(run, L"CurrentJob", s.CurrentJob) &&
         AddValue(run, L"CurrentTask", s.CurrentTask) && AddValue(run, L"TaskStarted", s.TaskStarted);
}

bool nrCServer::SetPlugs() {
  TiXmlNode* root = FindPath(L"/Server");
  if (root == nullptr) return false;
  // Removes a list written earlier, so that the document does not end up with two Plugins
  // elements.
  if (TiXmlNode* old = FindElement(root, L"Plugins")) DeleteItem(root, old);
  if (!AddComment(root, L"Plugin List")) return false;
  TiXmlNode* plugins = AddItem(root, L"Plugins");
  if (plugins == nullptr) return false;
  for (tag_nrSrvPlugEntry& e : m_Plugins) {
    const FARMCORE_DESCRIPTOR& d = e.Descriptor;
    TiXmlNode* node = AddItem(plugins, L"Plugin");
    // The version is written unsigned: -1 appears as 4294967295, and GetPlugs casts it back to -1.
    if (node == nullptr || !AddValue(node, L"PlugName", d.Name) ||
        !AddValue(node, L"PlugVersion", static_cast<uint32_t>(d.Version)) ||
        !AddValue(node, L"PlugDescription", d.Description)) {
      return false;
    }
    if (!d.Extra.IsNull() && !AddItem(node, L"PlugPrivate", d.Extra.Data())) return false;
    // Added even when there is no handler. With one, the element is the place where the handler
    // writes its own data.
    TiXmlNode* specific = AddItem(node, L"PlugSpecific");
    if (specific == nullptr) return false;
    if (e.Handler != nullptr) {
      try {
        if (!e.Handler->Save(specific, *this)) return false;
      } catch (...) {
        return false;
      }
    }
  }
  return true;
}

bool nrCServer::Load() {
  ReleasePlugins();
  // Old values are wiped before reading, so they cannot show through where the document omits an
  // optional item. It also means that a failed Load does not bring the former record back.
  m_Server = tag_nrServer();
  nrXml::Load();
  if (!GetServer()) return false;
  // GetPlugs returns 0 for a failure as well as for an empty list, so the empty case is settled
  // first through PlugCount.
  return m_Server.PlugCount == 0 || GetPlugs() != 0;
}

bool nrCServer::GetServer() {
  tag_nrServer& s = m_Server;
  tag_GSYSINFO& sys = s.SysInfo;

  TiXmlNode* info = FindPath(L"/Server/ServerInfo");
  if (info == nullptr || !GetValue(info, L"Version", &s.Version) || !GetValue(info, L"Name", sys.ComputerName)) {
    return false;
  }
  // A missing user name is tolerated, while a missing computer name or counter makes the whole
  // read fail.
  if (!GetValue(info, L"UserName", sys.User)) sys.User[0] = L'\0';
  if (!GetValue(info, L"TotalTasks", &s.TotalTasks) || !GetValue(info, L"TotalTime", &s.TotalTime) ||
      !GetValue(info, L"PerfIndex", &s.PerfIndex) || !GetValue(info, L"IPAddress", sys.IPAddress)) {
    return false;
  }
  GetValue(info, L"CurStatus", &s.CurStatus);

  TiXmlNode* hw = FindPath(L"/Server/HardwareInfo");
  if (hw == nullptr) return false;
  if (!GetValue(hw, L"Memory", &sys.TotalMemory)) sys.TotalMemory = 0;
  if (!GetValue(hw, L"MemoryF", &sys.TotalMemoryF)) sys.TotalMemoryF = 0.0f;
  // Read through a signed int, the type in which SetServer writes the count.
  int cpus = 0;
  if (!GetValue(hw, L"NumCpu", &cpus)) return false;
  sys.NumCpus = static_cast<uint32_t>(cpus);
  tag_GMAC mac{};
  if (!GetValue(hw, L"Platform", sys.Platform) || !GetValue(hw, L"WorkDiskSpace", &sys.WorkDiskSpace) ||
      !GetValue(hw, L"MacAddress", &mac)) {
    return false;
  }
  SetHandle(mac);

  TiXmlNode* net = FindPath(L"/Server/NetworkStatus");
  tag_QstNetStatus& ns = s.NetStatus;
  if (net == nullptr || !GetValue(net, L"DropPackets", &ns.DroppedPackets) ||
      !GetValue(net, L"BadPackets", &ns.BadPackets) || !GetValue(net, L"TcpRequests", &ns.TcpRequests) ||
      !GetValue(net, L"UdpRequests", &ns.UdpRequests) || !GetValue(net, L"BootTime", &ns.BootTime)) {
    return false;
  }

  TiXmlNode* days = FindPath(L"/Server/ServerSchedule");
  if (days == nullptr) return false;
  for (int d = 0; d < 7; ++d) {
    if (!GetValue(days, kDayNames[d], &s.Schedule.Days[d])) return false;
  }

  // This element may be missing altogether; the priorities then keep the zeros Load has set.
  if (TiXmlNode* priority = FindPath(L"/Server/Priority")) {
    int value = 0;
    s.Schedule.AttPriority = GetValue(priority, L"AttPriority", &value) ? value : 0;
    value = 0;
    s.Schedule.UnaPriority = GetValue(priority, L"UnaPriority", &value) ? value : 0;
  }

  if (TiXmlNode* run = FindPath(L"/Server/Runtime")) {
    if (!GetValue(run, L"CurrentJob", &s.CurrentJob)) s.CurrentJob = kNoCurrentJob;
    if (!GetValue(run, L"CurrentTask", &s.CurrentTask)) s.CurrentTask = kNoCurrentTask;
    GetValue(run, L"TaskStarted", &s.TaskStarted);
  }

  // Counted with the same walk GetPlugs uses, not read from a stored number, so it reflects the
  // entries actually present.
  s.PlugCount = 0;
  if (FindPath(L"/Server/Plugins") != nullptr) {
    for (TiXmlNode* n = FindPath(L"/Server/Plugins/Plugin"); n != nullptr; n = GetNextSibling(n)) ++s.PlugCount;
  }
  return true;
}

int nrCServer::GetPlugs() {
  // Makes a direct call start from an empty list too, instead of adding to the entries already
  // there.
  ReleasePlugins();
  if (m_Server.PlugCount == 0) return 0;
  for (TiXmlNode* n = FindPath(L"/Server/Plugins/Plugin"); n != nullptr; n = GetNextSibling(n)) {
    FARMCORE_DESCRIPTOR d;
    uint32_t version = 0;
    // Name and version are required. On a failure the entries read before this one stay listed
    // until the next release; the constructors do that at once.
    if (!GetValue(n, L"PlugName", d.Name) || !GetValue(n, L"PlugVersion", &version)) return 0;
    d.Version = static_cast<int32_t>(version);
    GetValue(n, L"PlugDescription", d.Description);
    if (TiXmlNode* priv = FindElement(n, L"PlugPrivate")) {
      // A plain text is taken as it stands; markup as the layer prints it.
      TiXmlNode* first = GetFirstChild(priv);
      if (first != nullptr && first->Type() == TiXmlNode::TINYXML_TEXT && GetNextSibling(first) == nullptr) {
        d.Extra = GetElementText(priv);
      } else if (first != nullptr) {
        WriteBranchContent(d.Extra, priv);
      }
    }
    AddPlugin(d);
    // AddPlugin returns no index, so the entry is looked up again. If the document lists the same
    // plug-in twice, the second adds nothing and its PlugSpecific goes to the first entry's
    // handler; PlugCount is then 2 and the result 1, which Load accepts as nonzero.
    const int i = FindPlugin(d);
    nrCSrvPlug* handler = i < 0 ? nullptr : m_Plugins[static_cast<size_t>(i)].Handler;
    TiXmlNode* specific = FindElement(n, L"PlugSpecific");
    if (handler != nullptr && specific != nullptr) {
      try {
        if (!handler->Load(specific, *this)) return 0;
      } catch (...) {
        return 0;
      }
    }
  }
  return PluginCount();
}

// ---- nrCServerCollection ----

int nrCServerCollection::FindServer(tag_GMAC mac) {
  for (int i = 0; i < Count(); ++i) {
    nrCServer* s = (*this)[i];
    // Empty slots in the list are skipped, and the comparison uses the handle each server holds at
    // this moment.
    if (s != nullptr && s->Handle() == mac) return i;
  }
  return -1;
}
