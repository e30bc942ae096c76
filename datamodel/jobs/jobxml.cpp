// Reading and writing the job description: the record and lists of a job object to and
// from its document, for every record version.
//
// Writing rewrites each section in place (an existing section is emptied and refilled, a
// missing one appended), so sections that the writer does not know, JobDetails and
// JobTasks keep their place and content (SaveTaskTable writes JobTasks on its own).
// Reading zeroes the record first and fails at the first missing required value.
#include <cstring>
#include <cwchar>
#include <iterator>

#include "datamodel/jobs/job.h"

namespace {

// Moves a job between its in-memory form (record, server list, dependency list, task table) and
// its XML tree. Loading goes through ReadDescription, which clears the record and both lists,
// fills the record and then the lists; a full load then reads the task table, whose state decides
// the complete flag. Saving goes through WriteDescription, which empties and refills the sections
// in a fixed order. The later record versions call an earlier version's Load or Save first and
// then handle their own values in the same JobInfo section. That order matters both ways: the base
// step zeroes the flags on loading and empties JobInfo on saving.
constexpr wchar_t kRootComment[] = L"quillstone Job Description File";
constexpr wchar_t kDetailsComment[] = L"Task Specific Data";
constexpr wchar_t kDependencyComment[] = L"Dependency List";

// What the compact documents of jobs share, for their packing (PackingDictionary): a job
// description as the compact printer writes it, with the values most jobs have. Only this
// process's memory holds text packed with it, so it may change with any build.
constexpr char kPackingDictionary[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?><Job><!--quillstone Job Description File-->"
    "<JobInfo><Version>2010</Version><JobHandle>0</JobHandle><UnicodeName>UTF16_</UnicodeName><Name/>"
    "<Description>*</Description><JobPriority>50</JobPriority><User>*</User><Computer>*</Computer><JobShare/>"
    "<LastUpdated>0000/00/00-00:00:00:0000-00</LastUpdated><Submitted>0000/00/00-00:00:00:0000-00</Submitted>"
    "<Started>0000/00/00-00:00:00:0000-00</Started><Ended>0000/00/00-00:00:00:0000-00</Ended>"
    "<NumberTasks>1</NumberTasks><TasksCompleted>0</TasksCompleted><Encoding>utf-8</Encoding>"
    "<!--Version 2016 Data--><SrvLimitCount>0</SrvLimitCount><ArchiveAfterDays>No</ArchiveAfterDays>"
    "<DeleteAfterDays>No</DeleteAfterDays><DeleteDays>0</DeleteDays><ArchiveDays>0</ArchiveDays>"
    "<AssignedSrvGrp/><ConduitClientHostUUID/></JobInfo><JobFlags><Active>Yes</Active><Complete>No</Complete>"
    "<NonConcurrent>No</NonConcurrent><NonStoppable>No</NonStoppable><IgnoreJobShare>No</IgnoreJobShare>"
    "<JobHasDependencies>No</JobHasDependencies><ZipArchive>No</ZipArchive><LeaveInQueue>No</LeaveInQueue>"
    "<ArchiveWhenDone>No</ArchiveWhenDone><DeleteWhenDone>No</DeleteWhenDone>"
    "<OverrideBlockingTasks>No</OverrideBlockingTasks><EnableBlockingTasks>No</EnableBlockingTasks></JobFlags>"
    "<Archive><ArchiveSize>0</ArchiveSize><ExtractedSize>0</ExtractedSize></Archive><Archive/>"
    "<Plugin><PlugName></PlugName><PlugVersion>300</PlugVersion></Plugin><Alerts><Enabled>0</Enabled>"
    "<Failure>No</Failure><Progress>No</Progress><Completion>No</Completion><NthTask>0</NthTask>"
    "<SendEmail>No</SendEmail><IncludeSummary>No</IncludeSummary><EmailFrom/><EmailTo/><EmailServer/></Alerts>"
    "<Servers All=\"Yes\"/><Servers All=\"No\"><Server><SrvHandle>000000000000</SrvHandle><SrvActive>Yes</SrvActive>"
    "<SrvTaskTime>0</SrvTaskTime><SrvTaskTotal>0</SrvTaskTotal><SrvContextSwitch>0</SrvContextSwitch>"
    "<SrvRTFailed>No</SrvRTFailed></Server></Servers><DependsOn><!--Dependency List--><Dependent>0</Dependent>"
    "</DependsOn><DependsOn/><JobDetails><!--Task Specific Data--></JobDetails><JobTasks><Tasks>&#x0A;"
    "00000001 00000000 00000000 0 00000000 0000/00/00-00:00:00:0000-00 0000000000000000&#x0A;</Tasks></JobTasks>"
    "</Job>";

// Flag elements of JobFlags after Active, in writing order; the first four are required
// on reading.
struct FlagElement {
  const wchar_t* name;
  // A bit of the job's Flags or of the alert Flags, depending on the table that holds the entry.
  uint32_t bit;
};
// JOB_SUSPENDED, JOB_ALLSERVERS and the two after-days bits are absent because they travel
// elsewhere: as the inverse of Active, as the All attribute of Servers, and as values in JobInfo.
constexpr FlagElement kFlagElements[] = {
    {L"Complete", JOB_COMPLETE},
    {L"NonConcurrent", JOB_NONCONCURRENT},
    {L"NonStoppable", JOB_NONSTOPPABLE},
    {L"IgnoreJobShare", JOB_IGNOREJOBSHARE},
    {L"JobHasDependencies", JOB_HASDEPENDENCIES},
    {L"ZipArchive", JOB_ZIPARCHIVE},
    {L"LeaveInQueue", JOB_LEAVEINQUEUE},
    {L"ArchiveWhenDone", JOB_ARCHIVEWHENDONE},
    {L"DeleteWhenDone", JOB_DELETEWHENDONE},
    {L"OverrideBlockingTasks", JOB_OVERRIDEBLOCKINGTASKS},
    {L"EnableBlockingTasks", JOB_ENABLEBLOCKINGTASKS},
};
// GetJob applies this count by position, so a new flag belongs after the fourth entry. Placed
// among the first four, it would make a document without that element fail to load and would push
// IgnoreJobShare into the optional ones.
constexpr int kRequiredFlagElements = 4;

// Alert booleans in writing order, split around NthTask.
constexpr FlagElement kAlertFlagsBefore[] = {
    {L"Failure", NOTIFY_FAILURE}, {L"Progress", NOTIFY_PROGRESS}, {L"Completion", NOTIFY_COMPLETION}};
constexpr FlagElement kAlertFlagsAfter[] = {
    {L"SendEmail", NOTIFY_SENDEMAIL}, {L"IncludeSummary", NOTIFY_INCLUDESUMMARY}};

// The kind of node is tested before its value, so that only an element can match and not, say, a
// comment with the same text. The comparison is case-sensitive.
bool IsNamed(nrXml& xml, TiXmlNode* node, const wchar_t* name) {
  if (!xml.IsElement(node)) return false;
  const wchar_t* value = xml.GetNodeValue(node);
  return value != nullptr && std::wcscmp(value, name) == 0;
}

// The first child element of parent with that name.
TiXmlNode* FirstNamed(nrXml& xml, TiXmlNode* parent, const wchar_t* name) {
  for (TiXmlNode* n = xml.GetFirstChild(parent); n != nullptr; n = xml.GetNextSibling(n)) {
    if (IsNamed(xml, n, name)) return n;
  }
  return nullptr;
}

// The number of nodes from the first child element `name` to the last child.
int CountFrom(nrXml& xml, TiXmlNode* parent, const wchar_t* name) {
  // Nodes of other kinds after the first match count too: Server, comment, Server gives 3 though
  // only two entries follow from it. The result therefore serves only to tell none from some, and
  // ReadDescription replaces it with the real list length.
  int count = 0;
  for (TiXmlNode* n = FirstNamed(xml, parent, name); n != nullptr; n = xml.GetNextSibling(n)) ++count;
  return count;
}

// An optional boolean that sets bit only when present and true.
void ReadFlag(nrXml& xml, TiXmlNode* parent, const wchar_t* name, uint32_t bit, uint32_t& flags) {
  // A bit is only ever set here, never cleared, so the flags must start from zero; ReadDescription
  // sees to that through InitJobRecord.
  bool v = false;
  if (xml.GetValue(parent, name, &v) && v) flags |= bit;
}

// Text read into a record field, cut to fit.
bool ReadText(nrXml& xml, TiXmlNode* parent, const wchar_t* name, wchar_t* field) {
  // The size is fixed because the pointer carries none, so field must be one of the record's
  // kJobTextSize arrays. The shorter alert texts (128 characters) must not be read through this;
  // GetJob passes those arrays to GetValue directly.
  return xml.GetValue(parent, name, field, kJobTextSize);
}

bool IsEmpty(const wchar_t* text) { return text == nullptr || text[0] == 0; }

}  // namespace

// ---- Reading ----

bool nrCJob::GetJob() {
  // Expects a record already zeroed, since flags are added bit by bit and absent optional values
  // are left as they are. Values are stored as they are read, so after a false return the record
  // is partly filled and must not be used.
  tag_XmlJob& j = m_job;
  TiXmlNode* info = FindPath(L"/Job/JobInfo");
  if (info == nullptr) return false;
  if (!GetValue(info, L"Version", &j.Version) || !GetValue(info, L"JobHandle", &j.JobHandle)) return false;

  std::wstring name;
  if (!GetValue(info, L"Name", name)) return false;
  // An escaped name decodes into UnicodeName; a value that does not decode (an old
  // writer's plain name that merely begins with the prefix) is taken as it stands.
  std::wstring decoded;
  // DecodeJobName leaves its output empty when it fails, hence the assignment. For example,
  // "UTF16_QQA" decodes to "A" (bytes 41 00), while a plain "Render" has no prefix and is copied
  // unchanged. The UnicodeName element is not consulted; Name alone carries everything needed.
  if (!DecodeJobName(name.c_str(), decoded)) decoded = name;
  // A U+0000 would cut the name short where it is copied: it is shown as the symbol for
  // null instead, and the flag makes the job's creation refuse the name.
  nameHeldNul_ = false;
  for (std::wstring* text : {&name, &decoded}) {
    for (wchar_t& c : *text) {
      if (c != L'\0') continue;
      c = kNulShown;
      nameHeldNul_ = true;
    }
  }
  CopyJobTextCut(j.Name, kJobTextSize, name.c_str());
  CopyJobTextCut(j.UnicodeName, kJobTextSize, decoded.c_str());

  if (!ReadText(*this, info, L"Description", j.Description)) return false;
  if (!GetValue(info, L"JobPriority", &j.JobPriority)) return false;
  if (!ReadText(*this, info, L"User", j.User)) return false;
  if (!ReadText(*this, info, L"Computer", j.Computer)) return false;
  ReadText(*this, info, L"JobShare", j.JobShare);
  // Missing times of saving and submission are replaced by the current local time instead of
  // failing the load; a Submitted with year 0 counts as missing. Started and Ended must be
  // present, but may be zero for a job that has not got that far.
  if (!GetValue(info, L"LastUpdated", &j.LastUpdated)) gGetLocalTime(&j.LastUpdated);
  if (!GetValue(info, L"Submitted", &j.Submitted) || j.Submitted.year == 0) gGetLocalTime(&j.Submitted);
  if (!GetValue(info, L"Started", &j.Started)) return false;
  if (!GetValue(info, L"Ended", &j.Ended)) return false;
  if (!GetValue(info, L"NumberTasks", &j.NumberTasks)) return false;
  if (!GetValue(info, L"TasksCompleted", &j.TasksCompleted)) return false;
  ReadText(*this, info, L"Encoding", j.Encoding);
  GetValue(info, L"Restarts", &j.Restarts);  // absent: never restarted

  TiXmlNode* flags = FindPath(L"/Job/JobFlags");
  if (flags == nullptr) return false;
  bool active = false;
  if (!GetValue(flags, L"Active", &active)) return false;
  if (!active) j.Flags |= JOB_SUSPENDED;
  for (int i = 0; i < static_cast<int>(std::size(kFlagElements)); ++i) {
    bool v = false;
    // A missing element ends the load only for the first four table entries (i from 0 to 3); a
    // later one simply leaves its bit clear.
    if (!GetValue(flags, kFlagElements[i].name, &v)) {
      if (i < kRequiredFlagElements) return false;
      continue;
    }
    if (v) j.Flags |= kFlagElements[i].bit;
  }

  if (TiXmlNode* archive = FindPath(L"/Job/Archive")) {
    GetValue(archive, L"ArchiveSize", &j.ArchiveSize);
    GetValue(archive, L"ExtractedSize", &j.ExtractedSize);
  }

  TiXmlNode* plugin = FindPath(L"/Job/Plugin");
  if (plugin == nullptr) return false;
  if (!ReadText(*this, plugin, L"PlugName", j.PlugName)) return false;
  if (!GetValue(plugin, L"PlugVersion", &j.PlugVersion)) return false;

  if (TiXmlNode* alerts = FindPath(L"/Job/Alerts")) {
    tag_NotifyData& a = j.Alerts;
    GetValue(alerts, L"Enabled", &a.Enabled);
    for (const FlagElement& f : kAlertFlagsBefore) ReadFlag(*this, alerts, f.name, f.bit, a.Flags);
    GetValue(alerts, L"NthTask", &a.NthTask);
    for (const FlagElement& f : kAlertFlagsAfter) ReadFlag(*this, alerts, f.name, f.bit, a.Flags);
    GetValue(alerts, L"EmailFrom", a.EmailFrom);
    GetValue(alerts, L"EmailTo", a.EmailTo);
    GetValue(alerts, L"EmailServer", a.EmailServer);
  }

  if (TiXmlNode* servers = FindPath(L"/Job/Servers")) {
    const wchar_t* all = GetAttribute(servers, L"All");
    bool allowed = false;
    // The server list is open to all when the All attribute is absent or empty, or reads as true.
    // With All="No" the bit stays clear and only the listed servers count. A document with no
    // Servers element also leaves the bit clear.
    if (IsEmpty(all) || (GetAttribute(servers, L"All", allowed) && allowed)) j.Flags |= JOB_ALLSERVERS;
    j.ServerEntryCount = CountFrom(*this, servers, L"Server");
  }

  if (TiXmlNode* depends = FindPath(L"/Job/DependsOn")) {
    j.DependencyCount = CountFrom(*this, depends, L"Dependent");
  }
  return true;
}

// Rebuilds m_servers from the document and returns the number of entries. The result is all or
// nothing: one entry without a required value, or one that cannot be added, empties the list and
// gives 0. Zero can also mean that there is no entry, so the caller has to know whether one was
// expected.
int nrCJob::GetServers() {
  TiXmlNode* servers = FindPath(L"/Job/Servers");
  if (servers == nullptr) return 0;
  m_servers.Reset();
  // Only Server elements make entries: a comment or another element among them is passed
  // over instead of failing the whole job.
  for (TiXmlNode* n = FirstNamed(*this, servers, L"Server"); n != nullptr; n = GetNextSibling(n)) {
    if (!IsNamed(*this, n, L"Server")) continue;
    tagQstJobServer e;
    // The optional values read below stay 0 or false when their elements are absent. Clearing
    // inside the loop also keeps one server's values from carrying over into the next entry.
    std::memset(static_cast<void*>(&e), 0, sizeof(e));
    if (!GetValue(n, L"SrvHandle", &e.SrvHandle) || !GetValue(n, L"SrvActive", &e.SrvActive) ||
        !GetValue(n, L"SrvTaskTime", &e.SrvTaskTime) || !GetValue(n, L"SrvTaskTotal", &e.SrvTaskTotal)) {
      m_servers.Reset();
      return 0;
    }
    GetValue(n, L"SrvContextSwitch", &e.SrvContextSwitch);
    GetValue(n, L"SrvRTFailed", &e.SrvRTFailed);
    GetValue(n, L"SrvRestarts", &e.SrvRestarts);
    if (m_servers.Add(&e, 1) < 0) {
      m_servers.Reset();
      return 0;
    }
  }
  return m_servers.Count();
}

// Rebuilds m_depends from the document and returns the number of handles, with 0 for failure as
// well as for none. From the first Dependent on, each element gives one handle, whatever its name;
// comments and other nodes are passed over.
int nrCJob::GetDependency() {
  TiXmlNode* depends = FindPath(L"/Job/DependsOn");
  if (depends == nullptr) return 0;
  m_depends.Reset();
  for (TiXmlNode* n = FirstNamed(*this, depends, L"Dependent"); n != nullptr; n = GetNextSibling(n)) {
    if (!IsElement(n)) continue;
    const wchar_t* text = GetElementText(n);
    // An element without text is parsed as the empty string, so the parser is not handed a null
    // pointer. Leading blanks go before the conversion to a number.
    CStrParse value(text != nullptr ? text : L"");
    value.LTrim();
    const uint32_t handle = value;
    if (m_depends.Add(&handle, 1) < 0) return 0;
  }
  return m_depends.Count();
}

// The lists and the record are cleared first, so an object can be loaded again without keeping old
// entries or flag bits. GetJob must run before the lists are read, because its counts decide
// whether they are read at all.
bool nrCJob::ReadDescription() {
  m_servers.Reset();
  m_depends.Reset();
  InitJobRecord(m_job, 0);
  if (!GetJob()) return false;
  if (m_job.ServerEntryCount != 0) {
    // A nonzero count means that at least one Server element was seen, so a result of 0 can only
    // be a failure here. The exact length then replaces the node count.
    if (GetServers() == 0) return false;
    m_job.ServerEntryCount = m_servers.Count();
  }
  if (m_job.DependencyCount != 0) {
    if (GetDependency() == 0) return false;
    m_job.DependencyCount = m_depends.Count();
  }
  return true;
}

// Having no table object, or no JobTasks section, is not an error: the complete flag then stays as
// JobFlags gave it. Once a table is loaded, its state overrides that flag in both directions.
bool nrCJob::ReadTaskTable() {
  if (m_tasks == nullptr) return true;
  TiXmlNode* node = FindPath(L"/Job/JobTasks");
  if (node == nullptr) return true;
  if (!m_tasks->LoadTaskState(node, *this)) return false;
  if (m_tasks->IsJobComplete()) {
    m_job.Flags |= JOB_COMPLETE;
  } else {
    m_job.Flags &= ~JOB_COMPLETE;
  }
  return true;
}

// An empty or absent table returns true before ResetPath, so a JobTasks section already in the
// document keeps its content.
bool nrCJob::SaveTaskTable() {
  if (m_tasks == nullptr || m_tasks->TaskCount() == 0) return true;
  TiXmlNode* node = ResetPath(L"/Job/JobTasks");
  return node != nullptr && m_tasks->SaveTaskState(node, *this);
}

// Must follow the base load, which zeroes the record's Flags; bits set earlier would be lost. The
// three numbers are reset first, so values absent from the document read as 0 even when the object
// is loaded a second time.
bool nrCJob2::LoadVersion230() {
  SrvLimitCount = 0;
  DeleteDays = 0;
  ArchiveDays = 0;
  TiXmlNode* info = FindPath(L"/Job/JobInfo");
  if (info == nullptr) return false;
  GetValue(info, L"SrvLimitCount", &SrvLimitCount);
  ReadFlag(*this, info, L"ArchiveAfterDays", JOB_ARCHIVEAFTERDAYS, m_job.Flags);
  ReadFlag(*this, info, L"DeleteAfterDays", JOB_DELETEAFTERDAYS, m_job.Flags);
  GetValue(info, L"DeleteDays", &DeleteDays);
  GetValue(info, L"ArchiveDays", &ArchiveDays);
  return true;
}

// ---- Writing ----

bool nrCJob::SetJob() {
  // Writing changes the record as well as the document: the name may be escaped, empty texts
  // become "*", and times are stamped. Refusals caused by the plug-in name or the job name all
  // come before the first change, so they leave both untouched.
  tag_XmlJob& j = m_job;
  if (IsEmpty(j.PlugName) || IsEmpty(j.Name)) return false;

  // A name that is not yet in its ASCII-safe form is escaped now. An escaped Name that
  // decodes to UnicodeName is already safe; one that does not is a plain name that only
  // looks escaped and is escaped too, so readers get it back exactly.
  bool escape = false;
  for (const wchar_t* p = j.Name; *p != 0; ++p) {
    // The cast matters where wchar_t is signed: a negative value would otherwise compare as below
    // 128 and pass for ASCII.
    if (static_cast<uint32_t>(*p) >= 128) escape = true;
  }
  if (!escape && JobNameNeedsEscape(j.Name)) {
    std::wstring decoded;
    // Every character is below 128 here, so only the prefix can have asked for escaping. With Name
    // "UTF16_QQA" and UnicodeName "A" the name is already safe and stays. With UnicodeName
    // "UTF16_QQA" it is a plain name that resembles an escaped one, and it gets escaped.
    escape = !DecodeJobName(j.Name, decoded) || decoded != j.UnicodeName;
  }
  std::wstring escaped;
  if (escape) {
    escaped = EscapeJobName(j.Name);
    // 93 units are 186 bytes, thus 248 Base64 characters and 254 with the prefix, which fits. 94
    // units need 251 and come to 257, which is refused.
    if (escaped.size() >= static_cast<size_t>(kJobTextSize)) return false;
  }

  if (IsEmpty(j.Description)) CopyJobText(j.Description, kJobTextSize, L"*");
  if (IsEmpty(j.User)) CopyJobText(j.User, kJobTextSize, L"*");
  if (IsEmpty(j.Computer)) CopyJobText(j.Computer, kJobTextSize, L"*");
  gGetLocalTime(&j.LastUpdated);

  if (FindPath(L"/Job") == nullptr) {
    TiXmlNode* root = AddItem(Root(), L"Job");
    if (root == nullptr || !AddComment(root, kRootComment)) return false;
  }
  // From here on the sections are emptied and rebuilt, so a false return leaves the document
  // partly written. Servers is emptied here too, although SetServers fills it later.
  TiXmlNode* info = ResetPath(L"/Job/JobInfo");
  TiXmlNode* flags = ResetPath(L"/Job/JobFlags");
  TiXmlNode* archive = ResetPath(L"/Job/Archive");
  TiXmlNode* plugin = ResetPath(L"/Job/Plugin");
  TiXmlNode* alerts = ResetPath(L"/Job/Alerts");
  TiXmlNode* servers = ResetPath(L"/Job/Servers");
  if (info == nullptr || flags == nullptr || archive == nullptr || plugin == nullptr || alerts == nullptr ||
      servers == nullptr) {
    return false;
  }

  bool ok = AddValue(info, L"Version", j.Version) && AddValue(info, L"JobHandle", j.JobHandle);
  if (escape) {
    // The order of the two copies matters: the name as given must reach UnicodeName before Name is
    // overwritten with the escaped form. Afterwards the two agree, so the next save recognises the
    // name as safe and does not escape it twice. The UnicodeName element receives the escaped text
    // as well.
    CopyJobText(j.UnicodeName, kJobTextSize, j.Name);
    CopyJobText(j.Name, kJobTextSize, escaped.c_str());
    ok = ok && AddValue(info, L"UnicodeName", j.Name);
  }
  ok = ok && AddValue(info, L"Name", j.Name) && AddValue(info, L"Description", j.Description) &&
       AddValue(info, L"JobPriority", j.JobPriority) && AddValue(info, L"User", j.User) &&
       AddValue(info, L"Computer", j.Computer);
  if (ok && !IsEmpty(j.JobShare)) ok = AddValue(info, L"JobShare", j.JobShare) != nullptr;
  if (j.Submitted.year == 0) gGetLocalTime(&j.Submitted);
  ok = ok && AddValue(info, L"LastUpdated", j.LastUpdated) && AddValue(info, L"Submitted", j.Submitted) &&
       AddValue(info, L"Started", j.Started) && AddValue(info, L"Ended", j.Ended) &&
       AddValue(info, L"NumberTasks", j.NumberTasks) && AddValue(info, L"TasksCompleted", j.TasksCompleted) &&
       AddValue(info, L"Encoding", L"utf-8");
  // Zero is left out, as an empty JobShare is above; the reader starts from a zeroed record and so
  // gets the same value back.
  if (ok && j.Restarts != 0) ok = AddValue(info, L"Restarts", j.Restarts) != nullptr;

  ok = ok && AddValue(flags, L"Active", (j.Flags & JOB_SUSPENDED) == 0);
  for (const FlagElement& f : kFlagElements) ok = ok && AddValue(flags, f.name, (j.Flags & f.bit) != 0);

  // Without a recorded archive the section stays in the document but empty, and ExtractedSize is
  // not written either.
  if (ok && j.ArchiveSize != 0) {
    ok = AddValue(archive, L"ArchiveSize", j.ArchiveSize) && AddValue(archive, L"ExtractedSize", j.ExtractedSize);
  }

  ok = ok && AddValue(plugin, L"PlugName", j.PlugName) && AddValue(plugin, L"PlugVersion", j.PlugVersion);

  const tag_NotifyData& a = j.Alerts;
  ok = ok && AddValue(alerts, L"Enabled", a.Enabled);
  for (const FlagElement& f : kAlertFlagsBefore) ok = ok && AddValue(alerts, f.name, (a.Flags & f.bit) != 0);
  ok = ok && AddValue(alerts, L"NthTask", a.NthTask);
  for (const FlagElement& f : kAlertFlagsAfter) ok = ok && AddValue(alerts, f.name, (a.Flags & f.bit) != 0);
  ok = ok && AddValue(alerts, L"EmailFrom", a.EmailFrom) && AddValue(alerts, L"EmailTo", a.EmailTo) &&
       AddValue(alerts, L"EmailServer", a.EmailServer);
  return ok;
}

// Appends to the Servers section without emptying it, so it must follow SetJob, which does. Called
// twice after one SetJob, it would write each server twice.
bool nrCJob::SetServers() {
  TiXmlNode* servers = FindPath(L"/Job/Servers");
  if (servers == nullptr) return false;
  SetAttribute(servers, L"All", (m_job.Flags & JOB_ALLSERVERS) != 0);
  const int count = m_servers.Count();
  for (int i = 0; i < count; ++i) {
    const tagQstJobServer& e = m_servers[i];
    TiXmlNode* s = AddItem(servers, L"Server");
    if (s == nullptr || !AddValue(s, L"SrvHandle", e.SrvHandle) || !AddValue(s, L"SrvActive", e.SrvActive) ||
        !AddValue(s, L"SrvTaskTime", e.SrvTaskTime) || !AddValue(s, L"SrvTaskTotal", e.SrvTaskTotal) ||
        !AddValue(s, L"SrvContextSwitch", e.SrvContextSwitch) || !AddValue(s, L"SrvRTFailed", e.SrvRTFailed)) {
      return false;
    }
    // Written only when nonzero; GetServers reads an absent value as 0.
    if (e.SrvRestarts != 0 && !AddValue(s, L"SrvRestarts", e.SrvRestarts)) return false;
  }
  return true;
}

bool nrCJob::SetDependency() {
  if (FindPath(L"/Job") == nullptr) return false;
  TiXmlNode* depends = ResetPath(L"/Job/DependsOn");
  if (depends == nullptr) return false;
  const int count = m_depends.Count();
  // The section has already been emptied at this point, so dependencies dropped from the list also
  // vanish from the document. An empty list leaves an empty DependsOn element, without the
  // comment.
  if (count == 0) return true;
  if (!AddComment(depends, kDependencyComment)) return false;
  for (int i = 0; i < count; ++i) {
    if (AddValue(depends, L"Dependent", m_depends[i]) == nullptr) return false;
  }
  return true;
}

// Appends without looking for an existing JobDetails, so it is meant for a new document only;
// WriteDescription calls it just in that case.
bool nrCJob::AddJobDetails() {
  TiXmlNode* root = FindPath(L"/Job");
  return root != nullptr && AddComment(root, kDetailsComment) && AddItem(root, L"JobDetails") != nullptr;
}

// Brings the counts up to date, then writes the record, the servers and the dependencies in that
// order. Without refreshTaskCounts the task counts stay as they are in the record, which suits an
// object that has not loaded its task table.
bool nrCJob::WriteDescription(bool refreshTaskCounts) {
  // Has to be noted before CreateBasic and SetJob add nodes, or a new document could no longer be
  // told from an existing one and would get no JobDetails.
  const bool wasEmpty = NoChildren();
  if (wasEmpty) CreateBasic();
  m_job.ServerEntryCount = m_servers.Count();
  if (refreshTaskCounts) {
    if (m_tasks == nullptr) {
      m_job.NumberTasks = 0;
      m_job.TasksCompleted = 0;
    } else if (m_tasks->TaskCount() > 0) {
      m_job.NumberTasks = m_tasks->TaskCount();
      m_job.TasksCompleted = m_tasks->CompletedCount();
    }
  }
  if (!SetJob() || !SetServers() || !SetDependency()) return false;
  return !wasEmpty || AddJobDetails();
}

// Appends to the JobInfo section that SetJob has just emptied, so it must run once after each base
// save. Run on its own, it would add a second set of the same elements.
bool nrCJob2::SaveVersion230() {
  TiXmlNode* info = FindPath(L"/Job/JobInfo");
  if (info == nullptr) return false;
  // "Version 2016 Data" takes 17 characters plus the terminator, within the 25 available.
  wchar_t comment[25];
  fc::WFormatBuffer(comment, std::size(comment), L"Version %s Data", L"2016");
  return AddComment(info, comment) && AddValue(info, L"SrvLimitCount", SrvLimitCount) &&
         AddValue(info, L"ArchiveAfterDays", (m_job.Flags & JOB_ARCHIVEAFTERDAYS) != 0) &&
         AddValue(info, L"DeleteAfterDays", (m_job.Flags & JOB_DELETEAFTERDAYS) != 0) &&
         AddValue(info, L"DeleteDays", DeleteDays) && AddValue(info, L"ArchiveDays", ArchiveDays);
}

// ---- The versions ----

std::string_view nrCJob::PackingDictionary() const {
  // The size less one leaves out the terminating zero. The view points at static storage, so it
  // stays valid for as long as the process runs.
  return std::string_view(kPackingDictionary, sizeof kPackingDictionary - 1);
}

// The description comes first because it zeroes the record, and the table may then correct the
// complete flag.
bool nrCJob::Load() { return ReadDescription() && ReadTaskTable(); }

// Refreshes the task counts from the table but does not write the table itself; that takes a
// separate call of SaveTaskTable.
bool nrCJob::Save() { return WriteDescription(true); }

bool nrCJob2::Load() { return nrCJob::Load() && LoadVersion230(); }

bool nrCJob2::Save() { return nrCJob::Save() && SaveVersion230(); }

bool nrCJob3::Load() {
  // Cleared before the base load, so a failed load, or a document without the element, leaves no
  // group from an earlier load.
  AssignedSrvGrp[0] = 0;
  if (!nrCJob2::Load()) return false;
  // The section is sure to exist: the base load fails without it. The value is optional, so its
  // result is not tested.
  GetValue(FindPath(L"/Job/JobInfo"), L"AssignedSrvGrp", AssignedSrvGrp);
  return true;
}

bool nrCJob3::Save() {
  return nrCJob2::Save() && AddValue(FindPath(L"/Job/JobInfo"), L"AssignedSrvGrp", AssignedSrvGrp) != nullptr;
}

// Version 2010 builds on the version-230 reader and writer: AssignedSrvGrp is handled
// here, once.
bool nrCJob2010::Load() {
  // Both texts are cleared before anything can fail, so neither keeps a value from an earlier
  // load.
  AssignedSrvGrp[0] = 0;
  ConduitClientHostUUID[0] = 0;
  if (!nrCJob2::Load()) return false;
  TiXmlNode* info = FindPath(L"/Job/JobInfo");
  GetValue(info, L"AssignedSrvGrp", AssignedSrvGrp);
  GetValue(info, L"ConduitClientHostUUID", ConduitClientHostUUID);
  return true;
}

bool nrCJob2010::Save() {
  // The base save empties and refills JobInfo, so both values can be added only after it. Going
  // through nrCJob3 instead would write AssignedSrvGrp twice.
  if (!nrCJob2::Save()) return false;
  TiXmlNode* info = FindPath(L"/Job/JobInfo");
  return AddValue(info, L"AssignedSrvGrp", AssignedSrvGrp) != nullptr &&
         AddValue(info, L"ConduitClientHostUUID", ConduitClientHostUUID) != nullptr;
}

// Reads the description alone, without the task table, so the complete flag and the task counts
// are those stored in the document.
bool nrCJobInfo::Load() { return ReadDescription(); }

// Passes false because Load reads no table: refreshing without a table object would overwrite the
// stored counts with 0.
bool nrCJobInfo::Save() { return WriteDescription(false); }
