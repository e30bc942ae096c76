// The job object: construction, copies, the plug-in data it owns, its accessors and
// setters, and the live form that sends each change to the manager.
#include "datamodel/jobs/job.h"

#include <cstring>
#include <cwchar>
#include <cwctype>

#include "datamodel/api/managerapi.h"
#include "datamodel/jobs/appinfo.h"
#include "foundation/core/wformat.h"

namespace {

// The end test comes after the comparison, so reaching it means both strings end together. "ab"
// against "abc" differs at the third position, 0 against 'c', and gives false before either is
// read past its end. Neither pointer may be null.
bool EqualIgnoringCase(const wchar_t* a, const wchar_t* b) {
  for (;; ++a, ++b) {
    if (std::towlower(*a) != std::towlower(*b)) return false;
    if (*a == 0) return true;
  }
}

// Copies the elements of one plain list into another (which is emptied first).
template <class List>
void CopyList(List& to, List& from) {
  // Add appends, so without this Reset the old elements would stay in front of the copied ones.
  to.Reset();
  if (from.Count() > 0) to.Add(from.Buffer(), from.Count());
}

}  // namespace

// ---- Construction and copies ----

nrCJob::nrCJob() { InitJobRecord(m_job, JOB_VERSION_222); }

nrCJob::nrCJob(nrXml& xml) : nrXml(xml) { InitJobRecord(m_job, JOB_VERSION_222); }

nrCJob::nrCJob(const nrCJob& other) : nrXml(other) { CopyFrom(other); }

nrCJob& nrCJob::operator=(const nrCJob& other) {
  // Self-assignment has to stop here: CopyList empties its target before it reads the source, so
  // copying a job onto itself would lose its servers and dependencies.
  if (this != &other) {
    nrXml::operator=(other);
    CopyFrom(other);
  }
  return *this;
}

void nrCJob::CopyFrom(const nrCJob& other) {
  auto& source = const_cast<nrCJob&>(other);  // the lists' readers are not const
  // The copy has the same interface and, through the record, the same JobHandle, so a live setter
  // called on the copy changes the same job at the manager.
  m_api = other.m_api;
  m_job = other.m_job;
  CopyList(m_servers, source.m_servers);
  CopyList(m_depends, source.m_depends);
  m_apiError = other.m_apiError;
  nameHeldNul_ = other.nameHeldNul_;
  // The task table and application information stay with their own job.
}

// While a base destructor runs, virtual calls no longer reach derived classes, so this is nrCJob's
// own ClosePluginData even for a later job type.
nrCJob::~nrCJob() { ClosePluginData(); }

void nrCJob::InitPluginData() {
  ClosePluginData();
  m_tasks = new nrTaskManager();
  m_appInfo = new nrAppInfo();
}

// May be called repeatedly: deleting null does nothing, and the cleared pointers keep the
// destructor from deleting the same objects again.
void nrCJob::ClosePluginData() {
  delete m_tasks;
  m_tasks = nullptr;
  delete m_appInfo;
  m_appInfo = nullptr;
}

// The base constructor has already stamped the record with its own version, and each derived
// constructor then overwrites it. An nrCJob2010 passes through 222, 230 and 300 before it ends at
// 2010.
nrCJob2::nrCJob2() { m_job.Version = JOB_VERSION_230; }
nrCJob2::nrCJob2(nrXml& xml) : nrCJob(xml) { m_job.Version = JOB_VERSION_230; }
nrCJob2::~nrCJob2() = default;

void nrCJob2::InitPluginData() {
  ClosePluginData();
  m_tasks = new nrTaskManager();
  m_appInfo = new nrAppInfo2();
}

nrCJob3::nrCJob3() { m_job.Version = JOB_VERSION_300; }
nrCJob3::nrCJob3(nrXml& xml) : nrCJob2(xml) { m_job.Version = JOB_VERSION_300; }
nrCJob3::~nrCJob3() = default;

nrCJob2010::nrCJob2010() { m_job.Version = JOB_VERSION_2010; }
nrCJob2010::nrCJob2010(nrXml& xml) : nrCJob3(xml) { m_job.Version = JOB_VERSION_2010; }
nrCJob2010::~nrCJob2010() = default;

// ---- Document ----

bool nrCJob::Init(const tag_XmlJob& job, const tagQstJobServer* servers, int count) {
  // With a document in place the save that follows adds no JobDetails element.
  if (NoChildren()) CreateBasic();
  m_job = job;
  // The count in the caller's record is not used: null servers give 0, otherwise the argument
  // decides.
  m_job.ServerEntryCount = servers != nullptr ? count : 0;
  if (m_job.ServerEntryCount > 0) {
    m_servers.Reset();
    if (m_servers.Add(servers, m_job.ServerEntryCount) < 0) return false;
  }
  return Save();
}

bool nrCJob::Init(const tag_XmlJob& job, const tag_GMAC* servers, int count) {
  m_job = job;
  m_job.ServerEntryCount = servers != nullptr ? count : 0;
  // Emptied whatever the count is, so here, unlike in the other Init, null servers or a count of 0
  // leave the job without server entries.
  m_servers.Reset();
  for (int i = 0; i < m_job.ServerEntryCount; ++i) {
    tagQstJobServer e;
    // Clears the fields not set below, so a new entry starts with no failure mark and zero task
    // figures.
    std::memset(static_cast<void*>(&e), 0, sizeof(e));
    e.SrvHandle = servers[i];
    e.SrvActive = true;
    if (m_servers.Add(&e, 1) < 0) return false;
  }
  return Save();
}

bool nrCJob::LoadJob(const wchar_t* path) {
  const bool parsed = OpenRead(path);
  // Closed before the result is looked at, so a failed parse also passes through Close. Load is
  // virtual, so each job version reads its own values.
  Close();
  return parsed && Load();
}

void nrCJob::SetHandle(uint32_t handle) { m_job.JobHandle = handle; }

// ---- Servers ----

int nrCJob::FindServer(const tag_GMAC& server) {
  const int count = m_servers.Count();
  for (int i = 0; i < count; ++i) {
    if (m_servers[i].SrvHandle == server) return i;
  }
  return -1;
}

// The pointer leads into the list's own storage, so changes through it change the job. Do not keep
// it across AddServer, DelServer or a reload.
tagQstJobServer* nrCJob::GetServer(int index) {
  if (index < 0 || index >= m_servers.Count()) return nullptr;
  return &m_servers[index];
}

// A server that is not listed gives index -1, which the range check of the other GetServer turns
// into null.
tagQstJobServer* nrCJob::GetServer(const tag_GMAC& server) { return GetServer(FindServer(server)); }

bool nrCJob::AddServer(const tag_GMAC& server) {
  // A listed server counts as success without anything being sent, and its entry keeps its state
  // even if SrvActive is false.
  if (FindServer(server) >= 0) return true;
  tagQstJobServer e;
  std::memset(static_cast<void*>(&e), 0, sizeof(e));
  e.SrvHandle = server;
  e.SrvActive = true;
  if (m_servers.Add(&e, 1) < 0) return false;
  m_job.ServerEntryCount = m_servers.Count();
  // Without an interface the test ends at the null check: the result is true and the last error
  // text stays as it was.
  return m_api == nullptr || ApiResult(m_api->AddJobServer(Handle(), server));
}

bool nrCJob::DelServer(const tag_GMAC& server) {
  const int index = FindServer(server);
  if (index < 0) return false;
  m_servers.Delete(index, 1);
  m_job.ServerEntryCount = m_servers.Count();
  return m_api == nullptr || ApiResult(m_api->RemoveJobServer(Handle(), server));
}

int nrCJob::GetFailedServers() {
  int n = 0;
  for (int i = 0; i < m_servers.Count(); ++i) n += m_servers[i].SrvRTFailed ? 1 : 0;
  return n;
}

int nrCJob::GetActiveServers() {
  int n = 0;
  for (int i = 0; i < m_servers.Count(); ++i) n += m_servers[i].SrvActive ? 1 : 0;
  return n;
}

// ---- Parts ----

tag_XmlJob* nrCJob::Job() { return &m_job; }
nrJServerList* nrCJob::Servers() { return &m_servers; }
nrTaskManager* nrCJob::Tasks() { return m_tasks; }
nrAppInfo* nrCJob::AppInfo() { return m_appInfo; }

bool nrCJob::IsPlugin(const wchar_t* name, uint32_t version) {
  return name != nullptr && m_job.PlugVersion == version && EqualIgnoringCase(m_job.PlugName, name);
}

// ---- Dependencies ----

int nrCJob::FindDependency(uint32_t handle) { return m_depends.FindJob(handle); }

bool nrCJob::AddDependency(uint32_t handle) {
  if (FindDependency(handle) >= 0) return true;
  if (m_depends.Add(&handle, 1) < 0) return false;
  m_job.DependencyCount = m_depends.Count();
  return m_api == nullptr || ApiResult(m_api->AddJobDependency(Handle(), handle));
}

bool nrCJob::DelDependency(uint32_t handle) {
  const int index = FindDependency(handle);
  // Unlike DelServer, removing something that is not listed succeeds here, and nothing is sent.
  if (index < 0) return true;
  m_depends.Delete(index, 1);
  m_job.DependencyCount = m_depends.Count();
  return m_api == nullptr || ApiResult(m_api->RemoveJobDependency(Handle(), handle));
}

// ---- Record values ----

uint32_t nrCJob::Handle() { return m_job.JobHandle; }

const wchar_t* nrCJob::HandleStr() {
  // The signed cast makes handles from 2147483648 up print as negative numbers, 4294967294 as
  // "-2". The text lives in the job object, so the next call overwrites it.
  fc::WFormatBuffer(m_handleText, std::size(m_handleText), L"%d", static_cast<int32_t>(Handle()));
  return m_handleText;
}

const wchar_t* nrCJob::Name() { return m_job.Name; }
const wchar_t* nrCJob::UnicodeName() { return m_job.UnicodeName; }
const wchar_t* nrCJob::Description() { return m_job.Description; }
const wchar_t* nrCJob::User() { return m_job.User; }
const wchar_t* nrCJob::Computer() { return m_job.Computer; }
const wchar_t* nrCJob::PluginName() { return m_job.PlugName; }
uint32_t nrCJob::PluginVersion() { return m_job.PlugVersion; }
int32_t nrCJob::Priority() { return m_job.JobPriority; }
uint32_t nrCJob::Flags() { return m_job.Flags; }
bool nrCJob::Complete() { return (m_job.Flags & JOB_COMPLETE) != 0; }
bool nrCJob::Suspended() { return (m_job.Flags & JOB_SUSPENDED) != 0; }

// ---- Setters ----

bool nrCJob::ApiResult(bool ok) {
  if (ok) {
    m_apiError.clear();
  } else {
    const wchar_t* text = m_api->GetResponseText();
    m_apiError = text != nullptr ? text : L"";
  }
  return ok;
}

bool nrCJob::SetName(const wchar_t* name) {
  const wchar_t* text = name != nullptr ? name : L"";
  std::wstring safe;
  // Both checks come before Name is written, and CopyJobText copies all or nothing, so a refusal
  // leaves both names as they were. For 93 escaped units, 186 bytes become 248 characters, 254
  // with the prefix; 94 units need 257 and are refused.
  if (!MakeSafeJobName(text, safe) || !CopyJobText(m_job.UnicodeName, kJobTextSize, text)) return false;
  CopyJobText(m_job.Name, kJobTextSize, safe.c_str());
  return true;
}

bool nrCJob::SetDescription(const wchar_t* text) {
  // Null means no change here, whereas SetUser, SetComputer, SetPlugin and SetEncoding store an
  // empty text for it.
  if (text == nullptr) return true;
  CopyJobTextCut(m_job.Description, kJobTextSize, text);
  return m_api == nullptr || ApiResult(m_api->SetJobDescription(Handle(), text));
}

bool nrCJob::SetUser(const wchar_t* text) {
  CopyJobTextCut(m_job.User, kJobTextSize, text);
  return true;
}

bool nrCJob::SetComputer(const wchar_t* text) {
  CopyJobTextCut(m_job.Computer, kJobTextSize, text);
  return true;
}

bool nrCJob::SetPlugin(const wchar_t* name, uint32_t version) {
  CopyJobTextCut(m_job.PlugName, kJobTextSize, name);
  m_job.PlugVersion = version;
  return true;
}

bool nrCJob::SetPriority(int32_t priority) {
  m_job.JobPriority = priority;
  // The cast keeps the bit pattern, so a priority of -1 is sent as 4294967295.
  return m_api == nullptr || ApiResult(m_api->SetJobPriority(Handle(), static_cast<uint32_t>(priority)));
}

bool nrCJob::SetNotifications(const tag_NotifyData& alerts) {
  m_job.Alerts = alerts;
  return m_api == nullptr || ApiResult(m_api->SetJobAlerts(Handle(), &m_job.Alerts));
}

bool nrCJob::SetFlag(uint32_t bits) {
  m_job.Flags |= bits;
  // Sends the whole flag word, not just the new bits: flags 5 with bits 2 sends 7.
  return m_api == nullptr || ApiResult(m_api->SetJobFlags(Handle(), m_job.Flags));
}

bool nrCJob::ResetFlag(uint32_t bits) {
  m_job.Flags &= ~bits;
  return m_api == nullptr || ApiResult(m_api->SetJobFlags(Handle(), m_job.Flags));
}

bool nrCJob::SetEncoding(const wchar_t* text) {
  CopyJobTextCut(m_job.Encoding, kJobTextSize, text);
  return true;
}

nrManagerApi2010* nrCJob2010::GetApi2010() { return dynamic_cast<nrManagerApi2010*>(m_api); }

bool nrCJob2010::SetServerCount(int32_t count) {
  SrvLimitCount = count;
  if (m_api == nullptr) return true;
  nrManagerApi2010* api = GetApi2010();
  // m_api is known to be set here, so null means an interface below the 2010 level. No call was
  // made that could supply a text, so the error is written directly; the local limit keeps the new
  // count.
  if (api == nullptr) {
    m_apiError = L"The manager interface cannot set a server limit.";
    return false;
  }
  return ApiResult(api->SetJobServerCount(Handle(), static_cast<uint32_t>(count)));
}

void nrCJob2010::SetHostUUID(const wchar_t* uuid) { CopyJobTextCut(ConduitClientHostUUID, kJobTextSize, uuid); }

// ---- Job information and collections ----

bool nrCJobInfo::DiscardXml() {
  ResetXml();
  return true;
}

int nrCJobCollection::FindJob(uint32_t handle) {
  const int count = Count();
  for (int i = 0; i < count; ++i) {
    nrCJob* job = (*this)[i];
    // Null entries are passed over but still counted, so the result is the position in the list.
    if (job != nullptr && job->Handle() == handle) return i;
  }
  return -1;
}
