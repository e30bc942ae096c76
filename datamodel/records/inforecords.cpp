// Info records: reading and writing the SystemInfo and NetworkStatus elements and the
// QstManagerInfo, ClientInfo, ServerSchedule and Alerts documents.
#include "datamodel/records/inforecords.h"

#include <cstring>

namespace {

// Converts plain info structs to XML elements and back. The system and network classes fill or
// read one element handed to them, and the manager and client documents wrap their nested structs
// in those classes to do so. The schedule and alert documents keep no record of their own and work
// on the caller's struct. Writers rebuild the root element and stop at the first child that cannot
// be added; readers look children up by name, so both sides must use the same spelling.
const wchar_t* const kDayNames[7] = {L"Sun", L"Mon", L"Tue", L"Wed", L"Thu", L"Fri", L"Sat"};

// Starts a record's document: the declaration when the document is empty, then the root
// element emptied or created.
TiXmlNode* ResetRoot(nrXml& doc, const wchar_t* rootPath) {
  // A document that already has nodes, as on a second save of the same object, must not get
  // another declaration.
  if (doc.NoChildren()) doc.createBasic();
  return doc.ResetPath(rootPath);
}

// Appends an empty element and fills it through save(element).
template <class SaveFn>
bool SaveSubtree(nrXml& doc, TiXmlNode* parent, const wchar_t* name, SaveFn save) {
  // The element is already attached when save runs, so a failing save leaves it in the document
  // partly filled.
  TiXmlNode* node = doc.AddItem(parent, name);
  return node != nullptr && save(node);
}

// Only ever sets the bit: with on false an earlier 1 survives, so callers must start from cleared
// flags.
void SetFlag(uint32_t& flags, uint32_t bit, bool on) {
  if (on) flags |= bit;
}

}  // namespace

// ---- nrCSystemInfo ----

nrCSystemInfo::nrCSystemInfo() : tag_GSYSINFO() {}

// Delegating to the default constructor first means a null info leaves a fully zeroed record.
nrCSystemInfo::nrCSystemInfo(const tag_GSYSINFO* info) : nrCSystemInfo() {
  if (info != nullptr) *static_cast<tag_GSYSINFO*>(this) = *info;
}

// The cast to the base selects the struct's own assignment; a plain *this = info would call this
// operator again without end.
nrCSystemInfo& nrCSystemInfo::operator=(const tag_GSYSINFO& info) {
  *static_cast<tag_GSYSINFO*>(this) = info;
  return *this;
}

bool nrCSystemInfo::Save(TiXmlNode* parent, nrXml& doc) const {
  return doc.AddValue(parent, L"TotalMemory", TotalMemory) != nullptr &&
         doc.AddValue(parent, L"TotalMemoryF", TotalMemoryF) != nullptr &&
         doc.AddValue(parent, L"NumCpus", static_cast<int>(NumCpus)) != nullptr &&
         doc.AddValue(parent, L"Platform", Platform) != nullptr &&
         doc.AddValue(parent, L"User", User) != nullptr &&
         doc.AddValue(parent, L"ComputerName", ComputerName) != nullptr &&
         doc.AddValue(parent, L"Mac", Mac) != nullptr &&
         doc.AddValue(parent, L"WorkDiskSPace", WorkDiskSpace) != nullptr &&
         doc.AddValue(parent, L"IPAddress", IPAddress) != nullptr;
}

bool nrCSystemInfo::Load(TiXmlNode* parent, nrXml& doc) {
  // The reads below mostly ignore their results, so a reused object would keep the previous
  // machine's value for any missing child if the fields were not cleared first.
  std::memset(static_cast<tag_GSYSINFO*>(this), 0, sizeof(tag_GSYSINFO));
  int cpus = 0;
  doc.GetValue(parent, L"TotalMemory", &TotalMemory);
  doc.GetValue(parent, L"TotalMemoryF", &TotalMemoryF);
  // Save writes the count as an int, so it is read as one and converted; without the child,
  // NumCpus stays 0.
  if (doc.GetValue(parent, L"NumCpus", &cpus)) NumCpus = static_cast<uint32_t>(cpus);
  doc.GetValue(parent, L"Platform", Platform);
  doc.GetValue(parent, L"User", User);
  doc.GetValue(parent, L"ComputerName", ComputerName);
  doc.GetValue(parent, L"Mac", &Mac);
  // The odd capital P matches the name in Save. Changing it on one side alone would raise no error
  // and just leave the field zero after loading.
  doc.GetValue(parent, L"WorkDiskSPace", &WorkDiskSpace);
  doc.GetValue(parent, L"IPAddress", IPAddress);
  return true;
}

// ---- nrCNetworkStatus ----

nrCNetworkStatus::nrCNetworkStatus() : tag_QstNetStatus() {}

nrCNetworkStatus::nrCNetworkStatus(const tag_QstNetStatus* status) : tag_QstNetStatus() {
  if (status != nullptr) *static_cast<tag_QstNetStatus*>(this) = *status;
}

nrCNetworkStatus& nrCNetworkStatus::operator=(const tag_QstNetStatus& status) {
  *static_cast<tag_QstNetStatus*>(this) = status;
  return *this;
}

bool nrCNetworkStatus::Save(TiXmlNode* parent, nrXml& doc) const {
  return doc.AddValue(parent, L"DroppedPackets", DroppedPackets) != nullptr &&
         doc.AddValue(parent, L"BadPackets", BadPackets) != nullptr &&
         doc.AddValue(parent, L"TcpRequests", TcpRequests) != nullptr &&
         doc.AddValue(parent, L"UdpRequests", UdpRequests) != nullptr &&
         doc.AddValue(parent, L"BootTime", BootTime) != nullptr;
}

bool nrCNetworkStatus::Load(TiXmlNode* parent, nrXml& doc) {
  *static_cast<tag_QstNetStatus*>(this) = tag_QstNetStatus();
  doc.GetValue(parent, L"DroppedPackets", &DroppedPackets);
  doc.GetValue(parent, L"BadPackets", &BadPackets);
  doc.GetValue(parent, L"TcpRequests", &TcpRequests);
  doc.GetValue(parent, L"UdpRequests", &UdpRequests);
  doc.GetValue(parent, L"BootTime", &BootTime);
  return true;
}

// ---- nrCManagerInfo ----

nrCManagerInfo::nrCManagerInfo() : Info() {}

nrCManagerInfo::nrCManagerInfo(const tag_QstManagerInfo* info) : Info() {
  if (info != nullptr) Info = *info;
}

bool nrCManagerInfo::Save() {
  // Qualified so that the base version runs; an unqualified Save() would come back to this
  // override and recurse.
  nrXml::Save();
  TiXmlNode* root = ResetRoot(*this, L"/QstManagerInfo");
  if (root == nullptr) return false;
  if (AddValue(root, L"Version", Info.Version) == nullptr ||
      AddValue(root, L"Servers", static_cast<int>(Info.Servers)) == nullptr ||
      AddValue(root, L"Jobs", static_cast<int>(Info.Jobs)) == nullptr) {
    return false;
  }
  // Info holds plain structs without XML methods, so they are copied into the wrapper classes to
  // borrow their Save.
  nrCSystemInfo sys(&Info.SysInfo);
  nrCNetworkStatus net(&Info.NetStatus);
  return SaveSubtree(*this, root, L"SystemInfo", [&](TiXmlNode* n) { return sys.Save(n, *this); }) &&
         SaveSubtree(*this, root, L"NetworkStatus", [&](TiXmlNode* n) { return net.Save(n, *this); });
}

// Fills Info step by step with no rollback. If Jobs is missing, for example, Version and Servers
// are already the new ones while Jobs, SysInfo and NetStatus still hold their old values, so after
// false the record may be a mix.
bool nrCManagerInfo::Load() {
  nrXml::Load();
  TiXmlNode* root = FindPath(L"/QstManagerInfo");
  if (root == nullptr) return false;
  int servers = 0;
  int jobs = 0;
  if (!GetValue(root, L"Version", &Info.Version)) return false;
  if (!GetValue(root, L"Servers", &servers)) return false;
  Info.Servers = servers;
  if (!GetValue(root, L"Jobs", &jobs)) return false;
  Info.Jobs = jobs;
  TiXmlNode* node = FindPath(L"/QstManagerInfo/SystemInfo");
  if (node == nullptr) return false;
  nrCSystemInfo sys;
  // The result can be ignored because this Load returns true in every case. The SystemInfo element
  // itself is required, but an empty one passes and gives a zeroed SysInfo.
  sys.Load(node, *this);
  // Assigning the wrapper to the plain struct copies just its base part, which holds all the data.
  Info.SysInfo = sys;
  node = FindPath(L"/QstManagerInfo/NetworkStatus");
  if (node == nullptr) return false;
  nrCNetworkStatus net;
  net.Load(node, *this);
  Info.NetStatus = net;
  return true;
}

// ---- nrCClientInfo ----

nrCClientInfo::nrCClientInfo() : Info() { Info.Version = 300; }

// A null info leaves every field zero, Version included; the 300 comes from the default
// constructor alone.
nrCClientInfo::nrCClientInfo(const tag_QstClientInfo* info) : Info() {
  if (info != nullptr) Info = *info;
}

bool nrCClientInfo::Save() {
  nrXml::Save();
  TiXmlNode* root = ResetRoot(*this, L"/ClientInfo");
  if (root == nullptr) return false;
  if (AddValue(root, L"Version", Info.Version) == nullptr ||
      AddValue(root, L"UdpPort", static_cast<int>(Info.UdpPort)) == nullptr ||
      AddValue(root, L"Controler", static_cast<int>(Info.Controler)) == nullptr) {
    return false;
  }
  nrCSystemInfo sys(&Info.SysInfo);
  return SaveSubtree(*this, root, L"SystemInfo", [&](TiXmlNode* n) { return sys.Save(n, *this); });
}

// Works like the manager's Load: values go into Info as they are found, so a missing UdpPort
// returns false with Version already replaced.
bool nrCClientInfo::Load() {
  nrXml::Load();
  TiXmlNode* root = FindPath(L"/ClientInfo");
  if (root == nullptr) return false;
  int port = 0;
  int controller = 0;
  if (!GetValue(root, L"Version", &Info.Version)) return false;
  if (!GetValue(root, L"UdpPort", &port)) return false;
  Info.UdpPort = port;
  if (!GetValue(root, L"Controler", &controller)) return false;
  Info.Controler = controller;
  TiXmlNode* node = FindPath(L"/ClientInfo/SystemInfo");
  if (node == nullptr) return false;
  nrCSystemInfo sys;
  sys.Load(node, *this);
  Info.SysInfo = sys;
  return true;
}

// ---- nrCServerSchedule ----

bool nrCServerSchedule::Save(const tag_QstSrvSchedule& schedule) {
  nrXml::Save();
  TiXmlNode* root = ResetRoot(*this, L"/ServerSchedule");
  if (root == nullptr) return false;
  TiXmlNode* days = AddItem(root, L"Schedule");
  if (days == nullptr) return false;
  // The index ties each mask to its name, so kDayNames must stay in the order of Days. Days[1] =
  // 0x0003FE00, bits 9 to 17 for work from 9:00 to 17:59, goes into the child Mon.
  for (int d = 0; d < 7; ++d) {
    if (AddValue(days, kDayNames[d], schedule.Days[d]) == nullptr) return false;
  }
  TiXmlNode* priority = AddItem(root, L"Priority");
  return priority != nullptr &&
         AddValue(priority, L"AttPriority", static_cast<int>(schedule.AttPriority)) != nullptr &&
         AddValue(priority, L"UnaPriority", static_cast<int>(schedule.UnaPriority)) != nullptr;
}

bool nrCServerSchedule::Load(tag_QstSrvSchedule& schedule) {
  nrXml::Load();
  TiXmlNode* days = FindPath(L"/ServerSchedule/Schedule");
  if (days == nullptr) return false;
  for (int d = 0; d < 7; ++d) {
    // Masks are written straight into the caller's record: if Wed is missing, Sun to Tue are
    // already new and Wed to Sat remain as they were.
    if (!GetValue(days, kDayNames[d], &schedule.Days[d])) return false;
  }
  TiXmlNode* priority = FindPath(L"/ServerSchedule/Priority");
  // This counts as success, so a caller that will use the priorities has to give them a value
  // before the call.
  if (priority == nullptr) return true;
  int value = 0;
  schedule.AttPriority = GetValue(priority, L"AttPriority", &value) ? value : 0;
  value = 0;
  schedule.UnaPriority = GetValue(priority, L"UnaPriority", &value) ? value : 0;
  return true;
}

// ---- nrCNotifyData ----

bool nrCNotifyData::Save(const tag_NotifyData& alerts) {
  nrXml::Save();
  TiXmlNode* root = ResetRoot(*this, L"/Alerts");
  if (root == nullptr) return false;
  // Each flag becomes a boolean element of its own, so the document does not depend on the numeric
  // values of the bits; Load rebuilds the mask from the names.
  const uint32_t f = alerts.Flags;
  return AddValue(root, L"Enabled", static_cast<int>(alerts.Enabled)) != nullptr &&
         AddValue(root, L"Failure", (f & NOTIFY_FAILURE) != 0) != nullptr &&
         AddValue(root, L"Progress", (f & NOTIFY_PROGRESS) != 0) != nullptr &&
         AddValue(root, L"Completion", (f & NOTIFY_COMPLETION) != 0) != nullptr &&
         AddValue(root, L"NthTask", static_cast<int>(alerts.NthTask)) != nullptr &&
         AddValue(root, L"SendEmail", (f & NOTIFY_SENDEMAIL) != 0) != nullptr &&
         AddValue(root, L"IncludeSummary", (f & NOTIFY_INCLUDESUMMARY) != 0) != nullptr &&
         AddValue(root, L"EmailFrom", alerts.EmailFrom) != nullptr &&
         AddValue(root, L"EmailTo", alerts.EmailTo) != nullptr &&
         AddValue(root, L"EmailServer", alerts.EmailServer) != nullptr;
}

bool nrCNotifyData::Load(tag_NotifyData& alerts) {
  nrXml::Load();
  TiXmlNode* root = FindPath(L"/Alerts");
  if (root == nullptr) return false;
  // SetFlag cannot clear a bit, so Flags has to start at zero or alerts from the record's earlier
  // use would stay on. The return for a missing Enabled relies on this too.
  alerts = tag_NotifyData();
  int value = 0;
  if (!GetValue(root, L"Enabled", &value)) return true;  // alerts off
  // An Enabled of 0 is not handled like a missing one: reading goes on, and the required children
  // below must still be present.
  alerts.Enabled = value;
  struct Bit {
    const wchar_t* name;
    uint32_t bit;
  };
  for (const Bit& b : {Bit{L"Failure", NOTIFY_FAILURE}, Bit{L"Progress", NOTIFY_PROGRESS},
                       Bit{L"Completion", NOTIFY_COMPLETION}}) {
    bool on = false;
    // Flags found before the missing one stay set in the caller's record, so its content is
    // incomplete after false.
    if (!GetValue(root, b.name, &on)) return false;
    SetFlag(alerts.Flags, b.bit, on);
  }
  value = 0;
  if (!GetValue(root, L"NthTask", &value)) return false;
  alerts.NthTask = value;
  bool on = false;
  if (!GetValue(root, L"SendEmail", &on)) return false;
  SetFlag(alerts.Flags, NOTIFY_SENDEMAIL, on);
  on = false;
  // The one optional flag: a document without IncludeSummary still loads, with the bit left clear.
  if (GetValue(root, L"IncludeSummary", &on)) SetFlag(alerts.Flags, NOTIFY_INCLUDESUMMARY, on);
  // The three mail texts are required even when SendEmail is off; Save writes them whatever the
  // flags are. Reading stops at the first one missing, leaving the later fields zeroed.
  return GetValue(root, L"EmailFrom", alerts.EmailFrom) &&
         GetValue(root, L"EmailTo", alerts.EmailTo) &&
         GetValue(root, L"EmailServer", alerts.EmailServer);
}
