// Stand-ins for the monitor's logic tests: a manager interface that records each call and
// answers as the test sets it, a job and server cache with what the frame and the dialogs
// read, a frame host that records what the window would show, and the frame's texts.
#pragma once

#include <algorithm>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "clientapi/monitor.h"
#include "datamodel/api/managerapi.h"
#include "datamodel/records/inforecords.h"
#include "datamodel/records/recordlists.h"
#include "foundation/core/textcodec.h"
#include "foundation/core/wformat.h"
#include "monitor/frameviews.h"
#include "monitor/mainframe.h"

namespace fakeclient {

// Cuts the text to room - 1 characters: with room 4, "abcdef" becomes "abc". wcsncpy writes no
// terminator when the text fills its limit, so the last element is set by hand; shorter texts are
// padded with zeros up to it. The target must really have room elements, 256 unless told
// otherwise, and room must be at least 1.
inline void Copy(wchar_t* out, const std::wstring& text, size_t room = 256) {
  std::wcsncpy(out, text.c_str(), room - 1);
  out[room - 1] = L'\0';
}

// Texts: the format strings the frame fills, the number in angle brackets for the others.
inline std::wstring Text(int id) {
  static const std::map<int, std::wstring> kTexts = {
      {132, L"Monitor"},       {136, L" user "},  {137, L" on"}, {138, L" at"}, {139, L" has it"},
      {159, L"%d jobs, %d shown"}, {160, L"%d jobs"}, {57345, L"Ready"}, {61214, L"lost to %s"},
      {61207, L"failed %s:%d: %s"}, {61219, L"<default>"},   {61240, L"refused: %s"}, {61241, L"granted: %s"}, {61243, L" (no control"},
      {61392, L"%s version"},  {61393, L"%s path"}, {61396, L"%s platform"}};
  // An id missing from the table shows as its number, so Text(12) gives "<12>" and a test can
  // still tell which text was chosen.
  auto it = kTexts.find(id);
  return it != kTexts.end() ? it->second : L"<" + std::to_wstring(id) + L">";
}

class FakeApi : public nrManagerApi2010 {
 public:
  std::vector<std::string> calls;
  // Connect copies connectOk into connected, so a refused try also ends an earlier connection.
  bool connected = false, control = false, connectOk = true, controllerOk = true, archiveOk = true;
  // What control becomes when RequestQueueControl asks for it. Left false, a request ends without
  // control even if the client had it before.
  bool controlAfterRequest = false;
  std::vector<uint32_t> failingHandles;  // restore or delete refused
  tag_QstManagerInfo info{};
  tag_QstClientInfo controller{};
  std::vector<tag_QstArchJobList> archive;
  std::vector<tag_QstMgrPlugList> plugins;
  // When one of these is false, its list call fails and leaves the caller's list untouched. None
  // of the three list calls is recorded in calls.
  bool pluginsOk = true, modulesOk = true, clientsOk = true;
  std::vector<tag_nrModuleInfo> modules;
  std::vector<tag_QstClientInfo> clients;

  void Call(const std::string& text) { calls.push_back(text); }
  std::wstring response;  // what GetResponseText answers
  const wchar_t* GetResponseText() override { return response.c_str(); }
  bool IsConnected() override { return connected; }
  // Port, host and the updates flag go into the line, as in "Connect 80 farm updates"; the two
  // unnamed numbers are dropped.
  bool Connect(uint16_t port, int, int, const wchar_t* host, bool updates) override {
    Call("Connect " + std::to_string(port) + " " + fc::WideToUtf8(host) + (updates ? " updates" : ""));
    connected = connectOk;
    return connectOk;
  }
  // Queue control ends with the connection, so a later Connect starts without it until it is asked
  // for again.
  void Disconnect(bool quiet) override {
    Call(quiet ? "Disconnect quiet" : "Disconnect");
    connected = false;
    control = false;
  }
  bool GetManagerInfo(tag_QstManagerInfo* out) override {
    Call("GetManagerInfo");
    *out = info;
    return true;
  }
  // Returns true whether or not control was granted; the outcome is read through HasQueueControl.
  // Passing false is recorded but changes nothing.
  bool RequestQueueControl(bool ask) override {
    Call(ask ? "RequestQueueControl true" : "RequestQueueControl false");
    if (ask) control = controlAfterRequest;
    return true;
  }
  // Giving control away clears it here at once; refusing keeps it.
  bool AnswerQueueControl(bool give) override {
    Call(give ? "AnswerQueueControl true" : "AnswerQueueControl false");
    if (give) control = false;
    return true;
  }
  bool HasQueueControl() override { return control; }
  // On failure the caller's record is not written, so it keeps what it held before the call.
  bool GetController(tag_QstClientInfo* out) override {
    Call("GetController");
    if (controllerOk) *out = controller;
    return controllerOk;
  }
  std::wstring managerGroup;  // the one group GetServerGroups gives, when set
  // With no managerGroup set the call still succeeds and adds nothing, which is different from a
  // failed fetch.
  bool GetServerGroups(nrCServerGroupCollection& groups) override {
    Call("GetServerGroups");
    nrCServerGroup g;
    if (!managerGroup.empty()) groups.AddServerGroup(managerGroup.c_str(), g);
    return true;
  }
  bool LockQueueControl(bool on) override {
    Call(on ? "LockQueueControl true" : "LockQueueControl false");
    return true;
  }
  // Holds are not counted here; a test that wants them balanced compares the lines in calls.
  void HoldUpdates() override { Call("HoldUpdates"); }
  void ReleaseUpdates() override { Call("ReleaseUpdates"); }
  // Restore and delete share this list, so a handle in it is refused by both.
  bool Refuses(uint32_t handle) const {
    for (uint32_t h : failingHandles) {
      if (h == handle) return true;
    }
    return false;
  }
  // The line is recorded before the refusal is decided, so refused handles appear in calls too.
  // Neither this nor DeleteArchivedJob takes the job out of archive; the next list call still
  // shows it.
  bool RestoreArchivedJob(uint32_t handle) override {
    Call("RestoreArchivedJob " + std::to_string(handle));
    return !Refuses(handle);
  }
  bool DeleteArchivedJob(uint32_t handle) override {
    Call("DeleteArchivedJob " + std::to_string(handle));
    return !Refuses(handle);
  }
  bool GetArchivedJobList(nrCArchJobList& out) override {
    Call("GetArchivedJobList");
    if (!archiveOk) return false;
    for (const auto& j : archive) out.Add(&j, 1);
    return true;
  }
  bool GetPluginList(nrCMgrPlugList& out) override {
    if (!pluginsOk) return false;
    for (const auto& p : plugins) out.Add(&p, 1);
    return true;
  }
  bool GetManagerModuleList(nrCModuleInfoList& out) override {
    if (!modulesOk) return false;
    for (const auto& m : modules) out.Add(&m, 1);
    return true;
  }
  bool GetClientList(nrCClientList& out) override {
    if (!clientsOk) return false;
    for (const auto& c : clients) out.Add(&c, 1);
    return true;
  }
  // These fail without being recorded, so code that relies on their success takes its error path.
  bool SetJobPriority(uint32_t, uint32_t) override { return false; }
  bool AddJobDependency(uint32_t, uint32_t) override { return false; }
  bool RemoveJobDependency(uint32_t, uint32_t) override { return false; }
  bool AddJobServer(uint32_t, tag_GMAC) override { return false; }
  bool RemoveJobServer(uint32_t, tag_GMAC) override { return false; }
  bool SetJobFlags(uint32_t, uint32_t) override { return false; }
  bool SetJobDescription(uint32_t, const wchar_t*) override { return false; }
  bool SetJobAlerts(uint32_t, tag_NotifyData*) override { return false; }
  bool SetJobServerCount(uint32_t, uint32_t) override { return false; }
};

// A cache with jobs (name and handle) and the module lists of the manager and servers.
class FakeCache : public nrCMonitor {
 public:
  int refreshes = 0;
  bool refreshOk = true;
  int recordsLeft = 0;  // records LoadJobInfos has yet to fetch
  // infoBlocks counts each LoadJobInfos call, also one that stores nothing; lastBlock is the limit
  // asked for, not the number stored.
  int infoBlocks = 0, lastBlock = 0;
  std::vector<std::pair<std::wstring, uint32_t>> jobs;
  std::vector<tag_nrModuleInfo> managerModules;
  std::vector<std::vector<tag_nrModuleInfo>> serverModules;  // an empty list: cannot be fetched

  int GetJobCount() override { return static_cast<int>(jobs.size()); }
  int FindJob(uint32_t handle) override {
    for (size_t i = 0; i < jobs.size(); ++i) {
      if (jobs[i].second == handle) return static_cast<int>(i);
    }
    return -1;
  }
  uint32_t GetJobHandle(int index) override {
    return index >= 0 && index < GetJobCount() ? jobs[static_cast<size_t>(index)].second : 0xFFFFFFFFu;
  }
  bool GetJobNameByHandle(uint32_t, QSString::CStr&) override { return false; }
  bool GetJobName(int, QSString::CStr&) override { return false; }
  bool GetJobServerErrorByHandle(uint32_t, tag_GMAC, QSString::CStr&) override { return false; }
  bool GetJobServerError(int, tag_GMAC, QSString::CStr&) override { return false; }
  nrXml* GetJobObjectByHandle(uint32_t) override { return nullptr; }
  nrXml* GetJobObject(int) override { return nullptr; }
  bool GetJobByHandle(uint32_t, nrXml&) override { return false; }
  bool GetJob(int, nrXml&) override { return false; }
  bool GetJobRecordByHandle(uint32_t, tag_XmlJob*) override { return false; }
  // Only name and handle are filled in and the rest is zero. Lookup by handle fails in this cache,
  // so callers must go through the index.
  bool GetJobRecord(int index, tag_XmlJob* out) override {
    if (index < 0 || index >= GetJobCount()) return false;
    // Clearing comes first so that no field keeps a value from the record the caller used before.
    std::memset(static_cast<void*>(out), 0, sizeof *out);
    Copy(out->UnicodeName, jobs[static_cast<size_t>(index)].first);
    out->JobHandle = jobs[static_cast<size_t>(index)].second;
    return true;
  }
  short GetJobStateByHandle(uint32_t) override { return 0; }
  short GetJobState(int) override { return 0; }
  int GetFailedServerCountByHandle(uint32_t) override { return 0; }
  int GetFailedServerCount(int) override { return 0; }
  int GetAverageTaskTimeByHandle(uint32_t) override { return 0; }
  int GetAverageTaskTime(int) override { return 0; }
  // The number of servers follows from serverModules, so a test adds a server by adding its module
  // list, even an empty one.
  int GetServerCount() override { return static_cast<int>(serverModules.size()); }
  int FindServer(tag_GMAC) override { return -1; }
  tag_GMAC GetServerMac(int) override { return tag_GMAC{}; }
  bool GetServerNameByMac(tag_GMAC, QSString::CStr&) override { return false; }
  bool GetServerName(int, QSString::CStr&) override { return false; }
  bool GetServerByMac(tag_GMAC, nrXml&) override { return false; }
  bool GetServer(int, nrXml&) override { return false; }
  int GetServerStateByMac(tag_GMAC) override { return 0; }
  int GetServerState(int) override { return 0; }
  bool GetServerRecordByMac(tag_GMAC, tag_nrServer*) override { return false; }
  bool GetServerRecord(int, tag_nrServer*) override { return false; }
  bool GetServerModulesByMac(tag_GMAC, nrCModuleInfoList&) override { return false; }
  bool GetServerModules(int index, nrCModuleInfoList& out) override {
    // at() throws for an index out of range instead of returning false, so a wrong server index
    // ends the test loudly.
    const auto& list = serverModules.at(static_cast<size_t>(index));
    for (const auto& m : list) out.Add(&m, 1);
    return !list.empty();
  }
  bool Refresh() override {
    ++refreshes;
    return refreshOk;
  }
  // Each call stores up to most of recordsLeft.
  int LoadJobInfos(int most) override {
    ++infoBlocks;
    lastBlock = most;
    // A negative limit takes everything left. With recordsLeft 5 and a limit of 2, successive
    // calls return 2, 2, 1 and then 0.
    const int stored = most < 0 ? recordsLeft : std::min(most, recordsLeft);
    recordsLeft -= stored;
    return stored;
  }
  // This cache hands out no job objects, so there is no hold to give back.
  void ReleaseUpdates() override {}
  bool GetManagerModules(nrCModuleInfoList& out) override {
    for (const auto& m : managerModules) out.Add(&m, 1);
    return true;
  }
};

// Starts from a zeroed record; the minor version is 1 for every module, so tests tell versions
// apart by the major number.
inline tag_nrModuleInfo Module(uint32_t type, const std::wstring& name, const std::wstring& path, uint32_t major) {
  tag_nrModuleInfo m{};
  m.Type = type;
  m.VersionMajor = major;
  m.VersionMinor = 1;
  Copy(m.Name, name);
  Copy(m.ModulePath, path);
  return m;
}

// What the views were asked to do, in order.
class RecordingViews : public monitor::JobListView, public monitor::JobDisplayView, public monitor::ServerListView,
                       public monitor::ServerTreeView, public monitor::JobLogCache {
 public:
  // One log serves all the views, so the order of calls across different views can be checked too.
  std::vector<std::string> log;
  // Set by the test alone; neither Show nor Clear changes it.
  uint32_t displayed = monitor::kNoJob;
  int jobCount = 0, shown = 0;
  std::vector<uint32_t> selectedJobs;  // the server list's selection
  std::vector<std::vector<uint32_t>> selectionsRead;  // that of each ShowServers' reads
  int serverListsRead = 0;  // server list rebuilds from every server read on the worker

  void Rebuild(bool reload) override { log.push_back(reload ? "list rebuild reload" : "list rebuild"); }
  void AddJob(uint32_t h) override { log.push_back("job add " + std::to_string(h)); }
  void UpdateJob(uint32_t h) override { log.push_back("job update " + std::to_string(h)); }
  void RecordsArrived(bool last) override { log.push_back(last ? "list records last" : "list records"); }
  std::vector<monitor::JobPlace> waiting;  // the jobs listed without their record
  std::vector<std::vector<monitor::JobPlace>> asked;  // what each block was read for, as shown
  int recordsRead = 0;  // blocks shown from records read on the worker
  std::vector<monitor::JobPlace> JobsWithoutRecord() const override { return waiting; }
  // Jobs whose record arrived leave waiting, so the next JobsWithoutRecord names only the rest:
  // with 3, 4 and 5 waiting and 4 arrived, 3 and 5 remain. It then passes through RecordsArrived,
  // so the log line is the same for both ways and only recordsRead tells them apart.
  void RecordsRead(bool last, const std::vector<monitor::JobOrder>& arrived) override {
    ++recordsRead;
    for (const monitor::JobOrder& r : arrived)
      waiting.erase(std::remove_if(waiting.begin(), waiting.end(),
                                   [&](const monitor::JobPlace& p) { return p.handle == r.job.JobHandle; }),
                    waiting.end());
    RecordsArrived(last);
  }
  void Clear() override { log.push_back("clear"); }
  uint32_t DisplayedJob() const override { return displayed; }
  int JobCount() const override { return jobCount; }
  int ShownCount() const override { return shown; }
  void Show(int row) override { log.push_back("display " + std::to_string(row)); }
  // Only the first address byte is logged, so servers in a test need different first bytes to be
  // told apart.
  void UpdateServer(const tag_GMAC& s) override { log.push_back("server update " + std::to_string(s.b[0])); }
  std::vector<uint32_t> SelectedJobs() const override { return selectedJobs; }
  // Refuses reads made for a selection that has changed since: reads for jobs 3 and 4 are dropped
  // if only 4 is selected now. The selection is noted before the check, so selectionsRead holds
  // refused reads as well. The comparison covers order too.
  bool ShowServers(monitor::ServerReads reads) override {
    selectionsRead.push_back(reads.selectedJobs);
    if (reads.selectedJobs != selectedJobs) return false;
    for (const monitor::ServerRead& r : reads.servers) log.push_back("server read " + std::to_string(r.mac.b[0]));
    return true;
  }
  // Applies the same check as ShowServers but does not note the selection. Accepted reads raise
  // serverListsRead and log "list rebuild reload"; refused ones leave no trace.
  bool RebuildFrom(monitor::ServerReads reads) override {
    if (reads.selectedJobs != selectedJobs) return false;
    ++serverListsRead;
    Rebuild(true);
    return true;
  }
  void Refill() override { log.push_back("tree refill"); }
  void RemoveJob(uint32_t h) override { log.push_back("log remove " + std::to_string(h)); }
  void RemoveAll() override { log.push_back("log remove all"); }
  // All five pointers lead to this one object, which must outlive the FrameViews it returns.
  monitor::FrameViews Views() { return monitor::FrameViews{this, this, this, this, this}; }
};

class FakeHost : public monitor::FrameHost {
 public:
  std::wstring title, pane, clock;
  // Each message is kept in order, but its FrameBox argument is dropped.
  std::vector<std::wstring> boxes;
  int dialogs = 0, posts = 0, requests = 0;
  bool dialogOk = true, giveAway = true;
  monitor::ConnectChoice choice{L"farm", L"<default>", false};
  monitor::ConnectChoice shown;
  std::wstring requester;

  void SetTitle(const std::wstring& t) override { title = t; }
  void SetMessagePane(const std::wstring& t) override { pane = t; }
  void SetClockPane(const std::wstring& t) override { clock = t; }
  void ShowMessage(const std::wstring& t, monitor::FrameBox) override { boxes.push_back(t); }
  // The incoming choice is kept in shown before choice overwrites it, so a test can check what the
  // dialog was opened with. The overwrite happens even when dialogOk is false; the caller has to
  // go by the return value.
  bool RunConnectDialog(monitor::ConnectChoice& c) override {
    ++dialogs;
    shown = c;
    c = choice;
    return dialogOk;
  }
  bool RunControlRequest(const std::wstring& text) override {
    ++requests;
    requester = text;
    return giveAway;
  }
  // Only counted; nothing connects until the test itself makes the frame do so.
  void PostConnectNow() override { ++posts; }
  void WaitCursor(bool) override {}
  // A fixed time of 7:05:09, with single digits throughout, so that the padding in the clock text
  // can be checked.
  void LocalTime(int* h, int* m, int* s) override { *h = 7, *m = 5, *s = 9; }

  // With holdLoads the cache's load waits, as on the window's worker, until FinishLoad runs
  // it and hands its result back (the window's message).
  bool holdLoads = false;
  // Counts every load started, whether it ran at once or is held.
  int loads = 0;
  std::function<bool()> heldLoad;
  std::function<void(bool)> heldDone;
  void LoadInBackground(std::function<bool()> load, std::function<void(bool)> done) override {
    ++loads;
    if (!holdLoads) {
      // Without holdLoads both steps run inside this call, so the frame sees the result before
      // LoadInBackground returns.
      done(load());
      return;
    }
    // There is one slot: a second load held before FinishLoad replaces the first, whose done is
    // then never called.
    heldLoad = std::move(load);
    heldDone = std::move(done);
  }
  void FinishLoad() {
    // Both functions are moved out and the slot emptied before anything runs, because done may
    // start another load. Clearing afterwards would throw that new one away. A load must be held
    // when this is called, since calling an empty std::function throws.
    auto load = std::move(heldLoad);
    auto done = std::move(heldDone);
    heldLoad = nullptr;
    heldDone = nullptr;
    done(load());
  }

  // With holdConnect the try has run but its end waits, as on the window's connect thread,
  // until EndConnect hands it over (ended false: Cancel).
  bool holdConnect = false;
  bool connectResult = false;
  std::function<void(bool, bool)> connectDone;
  void StartConnecting(const std::wstring& text, std::function<bool()> connect, std::function<void()> cancel,
                       std::function<void(bool, bool)> done) override {
    // Without holdConnect the base class's own StartConnecting does the work, so the frame's
    // default path is tested as well.
    if (!holdConnect) {
      FrameHost::StartConnecting(text, std::move(connect), std::move(cancel), std::move(done));
      return;
    }
    // The try runs right here and only its result is kept back. The cancel function is not used on
    // this path; a test plays Cancel through EndConnect(false).
    connectResult = connect();
    connectDone = std::move(done);
  }
  // A cancelled try reports failure even if connect succeeded: with connectResult true,
  // EndConnect(false) calls done(false, false), and EndConnect(true) calls done(true, true).
  void EndConnect(bool ended) {
    // Emptied before the call, as in FinishLoad, so that done can start a new try and have it
    // held.
    auto done = std::move(connectDone);
    connectDone = nullptr;
    done(ended, ended && connectResult);
  }
};

}  // namespace fakeclient
