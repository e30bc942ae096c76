// Test fixtures of the job queue: a temporary folder, job documents built from a short
// description, render-server records, and a manager stand-in (FakeHost) that records
// notifications, mails and removal requests.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "datamodel/jobs/job.h"
#include "datamodel/records/recordlists.h"
#include "datamodel/servers/servergroups.h"
#include "foundation/core/textcodec.h"
#include "foundation/logs/nrsyslog.h"
#include "foundation/system/resmgr.h"
#include "manager/jobhost.h"
#include "manager/joblist.h"
#include "manager/jobmanager.h"
#include "manager/servermanager.h"

// Builds small job-queue setups on disk and in memory. A TempDir owns a scratch folder, and a
// FakeHost made on it adds job and archive folders and opens a manager log there. A JobDesc passes
// through MakeJobDocument into a job document, from which the host's job list makes a controller.
// What the list reports back through the JobQueueHost interface ends up in public vectors that
// tests read. Declare the TempDir before the host, so that the folder is deleted only after the
// host and its log are gone.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/fc_manager_XXXXXX";
    // mkdtemp fills in the X characters in place and returns the same buffer, hence a writable
    // local array that is copied into path_.
    const char* dir = mkdtemp(pattern);
    path_ = dir != nullptr ? dir : "";
  }
  ~TempDir() {
    // An empty path means that no folder was made, so there is nothing to remove.
    if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
  }
  // A copy would delete the same folder a second time, possibly while the other object still uses
  // it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::wstring WPath() const { return fc::Utf8ToWide(path_); }

 private:
  std::string path_;
};

// The library's English resource strings, loaded once per test program.
inline void LoadResourceStrings() {
  // The static's initializer runs on the first call alone. The manager is not deleted here, so the
  // pointer given to nrSetResManager stays valid until the program ends.
  static nrResourceMgr* manager = [] {
    auto* m = new nrResourceMgr();
    // Without the variable the path is relative to the current directory, so the tests must then
    // be started in the source root.
    const char* root = std::getenv("FC_SOURCE_DIR");
    const std::string file = std::string(root != nullptr ? root : ".") + "/resources/lan/ENG/nrres_ENG.dat";
    m->Init(fc::Utf8ToWide(file).c_str(), 0);
    nrSetResManager(m);
    return m;
  }();
  (void)manager;
}

inline tag_GTIME MakeTime(int year, int month, int day, int hour, int minute = 0, int second = 0) {
  tag_GTIME t{};
  t.year = year;
  t.month = month;
  t.day = day;
  t.hour = hour;
  t.minute = minute;
  t.second = second;
  return t;
}

inline tag_GMAC MakeMac(uint8_t last) {
  tag_GMAC m{};
  // The fixed first byte keeps even MakeMac(0) different from the all-zero tag_GMAC{} that
  // MakeTask uses by default.
  m.b[0] = 0x02;
  m.b[5] = last;
  return m;
}

// A job description: record values and its task table.
struct JobDesc {
  std::wstring name = L"Scene";
  std::wstring plugin = L"CmdJob";
  uint32_t version = JOB_VERSION_2010;
  int32_t priority = 50;
  tag_GTIME submitted = MakeTime(2014, 3, 4, 9, 30);
  uint32_t flags = JOB_ALLSERVERS;
  int tasks = 4;                    // waiting tasks, ids 1..n (unless table is given)
  std::vector<tagJOBTASKS> table;   // explicit task records
  std::wstring group;               // AssignedSrvGrp
  int32_t serverLimit = 0;
  uint32_t archiveDays = 0;
  uint32_t deleteDays = 0;
  tag_GTIME ended{};
};

inline tagJOBTASKS MakeTask(uint32_t id, int32_t state, uint32_t elapsed = 0, tag_GMAC server = tag_GMAC{},
                            bool contextSwitch = false, int minute = 0) {
  tagJOBTASKS t{};
  t.hTask = id;
  t.State = state;
  t.Elapsed = elapsed;
  t.Server = server;
  t.ContextSwitch = contextSwitch;
  // Filled in for waiting tasks too; only the minute can be varied by the caller.
  t.Assigned = MakeTime(2014, 3, 4, 10, minute);
  return t;
}

// The job document of a desc, with its task table under JobTasks.
inline std::unique_ptr<nrCJob2010> MakeJobDocument(const JobDesc& desc) {
  auto job = std::make_unique<nrCJob2010>();
  job->InitPluginData();
  // An empty table selects the count, so a job without tasks needs tasks = 0. With tasks = 4 the
  // ids are 1 to 4, while the task manager's index starts at 0: id 1 is at [0].
  if (desc.table.empty()) {
    for (int i = 1; i <= desc.tasks; ++i) job->Tasks()->AddTask(MakeTask(static_cast<uint32_t>(i), TASK_WAITING));
  } else {
    for (const tagJOBTASKS& t : desc.table) job->Tasks()->AddTask(t);
  }
  job->SetName(desc.name.c_str());
  job->SetPlugin(desc.plugin.c_str(), 300);
  job->SetPriority(desc.priority);
  tag_XmlJob* r = job->Job();
  r->Version = desc.version;
  // Replaces the whole flag word, so a desc that sets flags must include JOB_ALLSERVERS itself if
  // it wants it.
  r->Flags = desc.flags;
  r->Submitted = desc.submitted;
  r->Ended = desc.ended;
  job->SrvLimitCount = desc.serverLimit;
  job->ArchiveDays = desc.archiveDays;
  job->DeleteDays = desc.deleteDays;
  CopyJobTextCut(job->AssignedSrvGrp, kJobTextSize, desc.group.c_str());
  // A job without a job type cannot be written; its record still reaches the manager.
  if (!job->Save()) {
    // A failed Save is expected only for an empty plugin; otherwise the test fails here. Either
    // way the document is returned without a JobTasks element.
    EXPECT_TRUE(desc.plugin.empty());
    return job;
  }
  TiXmlNode* tasks = job->AddItem(job->FindPath(L"/Job"), L"JobTasks");
  EXPECT_TRUE(job->Tasks()->SaveTaskState(tasks, *job));
  return job;
}

// The manager as the job queue sees it.
class FakeHost : public JobQueueHost {
 public:
  // The trailing slash lets folder and file names be appended directly. The results of the mkdir
  // calls below are ignored, so a second host on the same TempDir reuses the folders, as the
  // restart tests do.
  explicit FakeHost(const TempDir& dir) : root_(dir.WPath() + L"/") {
    LoadResourceStrings();
    ::mkdir((dir.Path() + "/Jobs").c_str(), 0755);
    ::mkdir((dir.Path() + "/Archive").c_str(), 0755);
    log_.Open((root_ + L"manager.log").c_str(), nullptr, nrLogEncoding::Narrow);
    log_.SetConfig(nullptr);
  }
  ~FakeHost() override = default;

  // Returned by value: a test's change to the settings field is seen from the next call on.
  QueueSettings Settings() override { return settings; }
  nrSysLog* ManagerLog() override { return &log_; }
  // Jobs run without a plugin registry unless a subclass overrides this.
  nrPluginManager* Plugins() override { return nullptr; }
  NetworkManager* PluginHostManager() override { return nullptr; }
  std::wstring JobFolder() override { return root_ + L"Jobs/"; }
  std::wstring ArchiveFolder() override { return root_ + L"Archive/"; }
  void NotifyClients(uint32_t type, const wchar_t* text) override {
    // Null text is stored as an empty string, so Notified can compare it.
    notes.emplace_back(type, text != nullptr ? text : L"");
  }
  TheServerManager* FindServer(const tag_GMAC& handle) override { return servers.FindServer(handle); }
  int ServerCount() override { return servers.Count(); }
  TheServerManager* ServerAt(int index) override { return servers[index]; }
  bool GetServerGroup(const wchar_t* name, nrCServerGroup& group) override {
    return groups.GetServerGroup(name, group);
  }
  TheJobList& Jobs() override { return jobs; }
  nrCArchJobList& ArchiveIndex() override { return archive; }
  void SendJobMail(int type, TheJobManager&, TheServerManager*) override { mails.push_back(type); }
  // Only recorded: the job stays in the list until the test removes it.
  void QueueJobRemoval(uint32_t handle) override { removals.push_back(handle); }

  // A server record that lists the job type "CmdJob" (any version).
  TheServerManager* AddServer(const wchar_t* name, uint8_t id) {
    auto* s = new TheServerManager(nullptr);
    s->SetHandle(MakeMac(id));
    wcsncpy(s->Server()->SysInfo.ComputerName, name, 255);
    FARMCORE_DESCRIPTOR d;
    d.SetName(L"CmdJob");
    d.Version = -1;
    s->AddPlugin(d);
    servers.AddServer(s);
    return s;
  }

  // A controller for a desc, added to the list (handle given or new).
  TheJobManager* AddJob(const JobDesc& desc, uint32_t handle = JOB_INVALID_HANDLE) {
    std::unique_ptr<nrCJob2010> doc = MakeJobDocument(desc);
    TheJobManager* job = jobs.CreateJob(*doc, handle);
    // A refused job fails the test here, so tests that expect a refusal call CreateJob directly.
    EXPECT_NE(job, nullptr);
    if (job != nullptr) jobs.AddJob(job);
    return job;
  }

  bool Notified(uint32_t type, const std::wstring& text) const {
    for (const auto& n : notes) {
      // Both values must match exactly, and the notes are kept for the host's whole life, so an
      // earlier identical notification also counts.
      if (n.first == type && n.second == text) return true;
    }
    return false;
  }

  // The manager log's text so far.
  std::wstring LogText() {
    // Queued entries must be written out before the messages are fetched, or the latest lines
    // could be absent.
    log_.FlushForTests();
    std::deque<nrLogMessage> messages;
    log_.GetMessages(messages);
    std::wstring text;
    for (const auto& m : messages) text += std::wstring(m.getMessage()) + L"\n";
    return text;
  }

  QueueSettings settings;
  std::vector<std::pair<uint32_t, std::wstring>> notes;
  std::vector<int> mails;
  std::vector<uint32_t> removals;
  TheServerCollection servers;
  nrCServerGroupCollection groups;
  nrCArchJobList archive;

 private:
  std::wstring root_;
  nrSysLog log_;

 public:
  // Declared last, so it is destroyed first, while the log, folders and servers it reaches through
  // the host pointer still exist. Moving it up would break that.
  TheJobList jobs{this};
};

// The text of a job log file (UTF-16LE with its byte-order mark), checked to be so.
inline std::wstring ReadJobLog(const std::wstring& path, bool* hasBom = nullptr) {
  FILE* f = std::fopen(fc::WideToUtf8(path).c_str(), "rb");
  // A file that cannot be opened gives empty text and leaves *hasBom untouched, so callers should
  // preset it.
  if (f == nullptr) return std::wstring();
  std::string bytes;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) bytes.append(buffer, n);
  std::fclose(f);
  // The casts matter where char is signed: byte 0xFF would otherwise compare as -1.
  const bool bom = bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
                   static_cast<unsigned char>(bytes[1]) == 0xFE;
  if (hasBom != nullptr) *hasBom = bom;
  return bom ? fc::Utf16LEToWide(bytes.data() + 2, bytes.size() - 2) : std::wstring();
}

inline size_t Occurrences(const std::wstring& text, const std::wstring& part) {
  size_t n = 0;
  // Advancing by one character counts overlapping matches: "aa" is found in "aaa" at 0 and 1,
  // giving 2.
  for (size_t at = text.find(part); at != std::wstring::npos; at = text.find(part, at + 1)) ++n;
  return n;
}
