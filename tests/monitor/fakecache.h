// A monitor cache and a manager interface for the monitor's model tests: jobs are
// records, states and job objects set by the test; every manager call is recorded as a
// line ("hold", "release", "lock 1", "state 7 1", ...); holds of notification delivery are
// counted on both, so a test can assert that nothing is left held.
#pragma once

#include <cwchar>
#include <memory>
#include <string>
#include <vector>

#include "clientapi/monitor.h"
#include "datamodel/api/managerapi.h"
#include "datamodel/jobs/job.h"

namespace monitor_test {

// A string table for the tests that only check which entry is shown: "s" and the entry's id.
inline std::wstring Strings(int id) { return L"s" + std::to_wstring(id); }

// Once object exists, GetJobRecord answers from it, while the name and handle lookups still read
// record. A test that changes record after first use therefore sees the change in only some of the
// answers.
struct FakeJob {
  tag_XmlJob record{};
  short state = 1;
  int failed = 0;
  int average = 0;
  bool cached = true;  // false: the record is not cached yet (GetJobRecord would fetch it)
  std::unique_ptr<nrCJob3> object;  // made from the record on first use
};

// InitJobRecord runs first for the wanted version, and the fields below are written over its
// result. Both name fields get the same text, cut to kJobTextSize.
inline tag_XmlJob MakeRecord(uint32_t handle, const wchar_t* name, uint32_t version = JOB_VERSION_300) {
  tag_XmlJob r;
  InitJobRecord(r, version);
  r.JobHandle = handle;
  CopyJobTextCut(r.UnicodeName, kJobTextSize, name);
  CopyJobTextCut(r.Name, kJobTextSize, name);
  CopyJobTextCut(r.PlugName, kJobTextSize, L"CmdJob");
  r.JobPriority = 50;
  return r;
}

class FakeApi : public nrManagerApi2010 {
 public:
  std::vector<std::string> calls;
  // HoldUpdates raises it and ReleaseUpdates lowers it, so a balanced run ends at 0 and a negative
  // value means a release without a hold.
  int holds = 0;
  // Only the test changes this; LockQueueControl records its call and leaves it as it is.
  bool control = true;
  bool connected = true;
  // The answer of UpdateJob alone; the call is recorded even when the answer is false.
  bool updateOk = true;
  std::wstring response = L"refused by the manager";
  // The manager's job log, and how much of it the client already has per handle.
  std::wstring log;
  int logFetches = 0, logUpdates = 0;
  // Added to the caller's text by each UpdateJobLog call; log itself is neither read nor changed
  // there.
  std::wstring logAppend;

  // Both numbers are passed to every format, and snprintf ignores those the format does not use,
  // so "hold" needs none. Call("state %ld %ld", 7, 1) records "state 7 1". A line is cut at 95
  // characters.
  void Call(const char* format, long a = 0, long b = 0) {
    char line[96];
    std::snprintf(line, sizeof line, format, a, b);
    calls.emplace_back(line);
  }
  // The pointer leads into response, so it holds only until the test assigns a new text.
  const wchar_t* GetResponseText() override { return response.c_str(); }
  bool IsConnected() override { return connected; }
  bool HasQueueControl() override { return control; }
  bool LockQueueControl(bool on) override { Call("lock %ld", on); return true; }
  void HoldUpdates() override { ++holds; Call("hold"); }
  void ReleaseUpdates() override { --holds; Call("release"); }
  bool SetJobState(uint32_t h, bool suspend) override { Call("state %ld %ld", h, suspend); return true; }
  bool RestartJob(uint32_t h) override { Call("restart %ld", h); return true; }
  bool DeleteJob(uint32_t h) override { Call("delete %ld", h); return true; }
  bool ArchiveJob(uint32_t h) override { Call("archive %ld", h); return true; }
  int CloneJob(uint32_t h) override { Call("clone %ld", h); return 99; }
  bool SetJobPriority(uint32_t h, uint32_t p) override { Call("priority %ld %ld", h, p); return true; }
  // Only the number of dependencies is recorded, not which jobs they name.
  bool SetJobDependencies(uint32_t h, nrCJobDependency& d) override { Call("depends %ld %ld", h, d.Count()); return true; }
  bool UpdateJob(nrXml&, bool flag) override { Call("update %ld", flag); return updateOk; }
  bool ResetTask(uint32_t h, uint32_t t) override { Call("reset %ld %ld", h, t); return true; }
  bool SetTaskMetadata(nrCJob&) override { Call("metadata"); return true; }
  // Replaces the caller's whole text with log, unlike UpdateJobLog, which extends what the caller
  // already holds.
  bool GetJobLog(QSString::CStr& text, uint32_t h) override {
    ++logFetches;
    Call("getlog %ld", h);
    text = log.c_str();
    return true;
  }
  bool UpdateJobLog(QSString::CStr& text, uint32_t h) override {
    ++logUpdates;
    Call("updatelog %ld", h);
    // A text without data gives a null pointer, from which a std::wstring must not be built, so it
    // counts as empty. With "ab" held and logAppend "c", the caller gets "abc".
    std::wstring t = text.Data() == nullptr ? L"" : text.Data();
    t += logAppend;
    text = t.c_str();
    return true;
  }
  // From here on the calls succeed without leaving a line in calls, so a test cannot tell from the
  // record that they were made.
  bool AddJobDependency(uint32_t, uint32_t) override { return true; }
  bool RemoveJobDependency(uint32_t, uint32_t) override { return true; }
  bool AddJobServer(uint32_t, tag_GMAC) override { return true; }
  bool RemoveJobServer(uint32_t, tag_GMAC) override { return true; }
  bool SetJobFlags(uint32_t, uint32_t) override { return true; }
  bool SetJobDescription(uint32_t, const wchar_t*) override { return true; }
  bool SetJobAlerts(uint32_t, tag_NotifyData*) override { return true; }
  bool SetJobServerCount(uint32_t, uint32_t) override { return true; }
};

class FakeCache : public nrCMonitor {
 public:
  std::vector<FakeJob> jobs;
  int holds = 0;  // job objects handed out and not yet released
  int fetches = 0;  // GetJobRecord calls for records not cached (each an exchange)

  // The reference points into the vector and may dangle after the next Add; set further fields
  // through it before adding another job.
  FakeJob& Add(const tag_XmlJob& record, short state = 1, int failed = 0) {
    jobs.emplace_back();
    jobs.back().record = record;
    jobs.back().state = state;
    jobs.back().failed = failed;
    return jobs.back();
  }
  // Does not check the index, so callers test Valid first. The object lives on the heap, owned by
  // its FakeJob, so its address stays the same when the vector grows and moves its elements.
  nrCJob3& Object(int i) {
    FakeJob& j = jobs[i];
    if (!j.object) {
      j.object = std::make_unique<nrCJob3>();
      j.object->Init(j.record, static_cast<const tag_GMAC*>(nullptr), 0);
      j.object->InitPluginData();  // an empty task table and plain application information
      j.object->Save();
    }
    return *j.object;
  }

  int GetJobCount() override { return static_cast<int>(jobs.size()); }
  // The first match wins if a handle occurs twice. The -1 for an unknown handle goes straight into
  // the index methods, where Valid rejects it, so the ByHandle methods need no check of their own.
  int FindJob(uint32_t h) override {
    for (size_t i = 0; i < jobs.size(); ++i)
      if (jobs[i].record.JobHandle == h) return static_cast<int>(i);
    return -1;
  }
  uint32_t GetJobHandle(int i) override { return Valid(i) ? jobs[i].record.JobHandle : 0xFFFFFFFFu; }
  bool GetJobNameByHandle(uint32_t h, QSString::CStr& n) override { return GetJobName(FindJob(h), n); }
  bool GetJobName(int i, QSString::CStr& n) override {
    if (!Valid(i)) return false;
    n = jobs[i].record.UnicodeName;
    return true;
  }
  bool GetJobServerErrorByHandle(uint32_t, tag_GMAC, QSString::CStr&) override { return false; }
  bool GetJobServerError(int, tag_GMAC, QSString::CStr&) override { return false; }
  nrXml* GetJobObjectByHandle(uint32_t h) override { return GetJobObject(FindJob(h)); }
  // Every non-null result adds a hold that the caller must give back through ReleaseUpdates; a
  // null result adds none. The object stays owned by the cache.
  nrXml* GetJobObject(int i) override {
    if (!Valid(i)) return nullptr;
    ++holds;
    return &Object(i);
  }
  bool GetJobByHandle(uint32_t h, nrXml& job) override { return GetJob(FindJob(h), job); }
  // Fills the caller's own job and takes no hold, so nothing has to be released afterwards.
  bool GetJob(int i, nrXml& job) override {
    if (!Valid(i)) return false;
    auto* target = dynamic_cast<nrCJob*>(&job);
    if (target == nullptr) return false;
    nrCJob3& source = Object(i);
    // Changes made through the shared object must be saved before its record is read for the copy.
    source.Save();
    // Init gets the record with no servers; dependencies and servers are then carried over one by
    // one.
    target->Init(*source.Job(), static_cast<const tag_GMAC*>(nullptr), 0);
    for (int d = 0; d < source.Dependencies()->Count(); ++d) target->AddDependency((*source.Dependencies())[d]);
    for (int k = 0; k < source.Servers()->Count(); ++k) {
      const tagQstJobServer& entry = (*source.Servers())[k];
      // AddServer makes the entry from the handle alone, then the whole source entry is assigned
      // over it. A server that AddServer refuses is left out.
      if (target->AddServer(entry.SrvHandle)) *target->GetServer(entry.SrvHandle) = entry;
    }
    return true;
  }
  bool GetJobRecordByHandle(uint32_t h, tag_XmlJob* out) override { return GetJobRecord(FindJob(h), out); }
  bool GetJobRecord(int i, tag_XmlJob* out) override {
    if (!Valid(i)) return false;
    // Counted once per uncached record: the next line marks it cached, so a second read of the
    // same job leaves fetches unchanged.
    if (!jobs[i].cached) ++fetches;
    jobs[i].cached = true;
    *out = jobs[i].object ? *jobs[i].object->Job() : jobs[i].record;
    return true;
  }
  // The cached test stands before the call, so GetJobRecord is reached only for records that cost
  // no fetch, and fetches never rises here.
  bool GetCachedJobRecord(int i, tag_XmlJob* out) override {
    return Valid(i) && jobs[i].cached && GetJobRecord(i, out);
  }
  short GetJobStateByHandle(uint32_t h) override { return GetJobState(FindJob(h)); }
  // An index out of range gives 0, the same as a job whose state the test set to 0.
  short GetJobState(int i) override { return Valid(i) ? jobs[i].state : 0; }
  int GetFailedServerCountByHandle(uint32_t h) override { return GetFailedServerCount(FindJob(h)); }
  int GetFailedServerCount(int i) override { return Valid(i) ? jobs[i].failed : 0; }
  int GetAverageTaskTimeByHandle(uint32_t h) override { return GetAverageTaskTime(FindJob(h)); }
  int GetAverageTaskTime(int i) override { return Valid(i) ? jobs[i].average : 0; }

  int GetServerCount() override { return 0; }
  int FindServer(tag_GMAC) override { return -1; }
  tag_GMAC GetServerMac(int) override { return tag_GMAC{}; }
  bool GetServerNameByMac(tag_GMAC server, QSString::CStr& name) override {
    // Only an address whose first byte is 0xAA has a name; any other takes the failure path and
    // leaves name untouched.
    if (server.b[0] != 0xAA) return false;
    name = L"node-a";
    return true;
  }
  bool GetServerName(int, QSString::CStr&) override { return false; }
  bool GetServerByMac(tag_GMAC, nrXml&) override { return false; }
  bool GetServer(int, nrXml&) override { return false; }
  int GetServerStateByMac(tag_GMAC) override { return 0; }
  int GetServerState(int) override { return 0; }
  bool GetServerRecordByMac(tag_GMAC, tag_nrServer*) override { return false; }
  bool GetServerRecord(int, tag_nrServer*) override { return false; }
  bool GetServerModulesByMac(tag_GMAC, nrCModuleInfoList&) override { return false; }
  bool GetServerModules(int, nrCModuleInfoList&) override { return false; }
  bool Refresh() override { return true; }
  // Gives back one hold taken by GetJobObject. Nothing stops the count from falling below 0, which
  // shows a release too many.
  void ReleaseUpdates() override { --holds; }
  bool GetManagerModules(nrCModuleInfoList&) override { return false; }

 private:
  bool Valid(int i) const { return i >= 0 && i < static_cast<int>(jobs.size()); }
};

// Language texts as "#<id>", so tests read which string a view chose.
inline std::wstring IdText(int id) { return L"#" + std::to_wstring(id); }

}  // namespace monitor_test
