// The main frame's logic: connection, full refresh (loaded on the host's worker), the
// notifications, the one-second tick, queue control and the title.
#include "monitor/mainframe.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <unordered_set>
#include <cwchar>

#include "datamodel/servers/server.h"
#include "foundation/archive/jobnames.h"
#include "foundation/core/textparse.h"
#include "foundation/core/wformat.h"
#include "monitor/heldjob.h"
#include "transport/updatetypes.h"

namespace monitor {

namespace {

// The wait cursor for the length of a scope.
class WaitCursor {
 public:
  explicit WaitCursor(FrameHost& host) : host_(host) { host_.WaitCursor(true); }
  ~WaitCursor() { host_.WaitCursor(false); }
  WaitCursor(const WaitCursor&) = delete;
  WaitCursor& operator=(const WaitCursor&) = delete;

 private:
  FrameHost& host_;
};

// "%s %s" of a notification text: the first word and the second.
void SplitWords(const std::wstring& text, std::wstring* first, std::wstring* second) {
  size_t a = text.find_first_not_of(L" \t");
  if (a == std::wstring::npos) return;
  size_t b = text.find_first_of(L" \t", a);
  *first = text.substr(a, b == std::wstring::npos ? std::wstring::npos : b - a);
  if (b == std::wstring::npos) return;
  size_t c = text.find_first_not_of(L" \t", b);
  if (c == std::wstring::npos) return;
  size_t d = text.find_first_of(L" \t", c);
  *second = text.substr(c, d == std::wstring::npos ? std::wstring::npos : d - c);
}

tag_GMAC MacOf(const std::wstring& text) {
  tag_GMAC mac{};
  gStringCondensed2Mac(text.c_str(), &mac);
  return mac;
}

}  // namespace

uint16_t PortFromText(const std::wstring& text, const std::wstring& defaultText) {
  if (text == defaultText) return kDefaultManagerPort;
  const int port = WideAtoi(text);
  if (port <= 0 || port > 65535) return kDefaultManagerPort;
  return static_cast<uint16_t>(port);
}

std::wstring PortToText(uint16_t port, const std::wstring& defaultText) {
  if (port == kDefaultManagerPort) return defaultText;
  return std::to_wstring(port);
}

CMainFrame::CMainFrame(FrameHost& host, Strings strings, MonitorSettings& settings, nrManagerApi22* api,
                       nrCMonitor* cache, doZadCallBackImp* bridge, tag_QstManagerInfo& managerInfo,
                       nrCServerGroupCollection& managerGroups)
    : host_(host),
      strings_(std::move(strings)),
      settings_(settings),
      api_(api),
      cache_(cache),
      bridge_(bridge),
      managerInfo_(managerInfo),
      managerGroups_(managerGroups) {
  views_ = FrameViews{&nullViews_, &nullViews_, &nullViews_, &nullViews_, &nullViews_};
}

void CMainFrame::SetViews(const FrameViews& views) {
  if (views.jobList != nullptr) views_.jobList = views.jobList;
  if (views.jobDisplay != nullptr) views_.jobDisplay = views.jobDisplay;
  if (views.serverList != nullptr) views_.serverList = views.serverList;
  if (views.serverTree != nullptr) views_.serverTree = views.serverTree;
  if (views.logCache != nullptr) views_.logCache = views.logCache;
}

void CMainFrame::Start() {
  views_.serverTree->Refill();
  host_.SetTitle(S(kStrTitle));
  host_.SetMessagePane(IdleText());
  if (settings_.AutoConnect != 0) host_.PostConnectNow();
}

bool CMainFrame::IsConnected() const { return api_ != nullptr && api_->IsConnected(); }
bool CMainFrame::HasControl() const { return api_ != nullptr && api_->HasQueueControl(); }

bool CMainFrame::Take(uint32_t id, tag_MgrMessages* record) {
  return bridge_ != nullptr && bridge_->TakeMessage(id, record);
}

void CMainFrame::OnMessage(int message, uint32_t id) {
  tag_MgrMessages record;
  switch (message) {
    case kMsgManagerDown:
      ConnectionLost();
      break;
    case kMsgUpdate:
      break;
    case kMsgUpdateSpecific:
      // A record taken while AutoRefresh is off is dropped; type 3 says that the interface
      // is connected again and kUpdateConnectionLost that its connection was lost, which the
      // views follow whatever AutoRefresh says.
      if (!Take(id, &record)) break;
      if (record.type == kUpdateJobList) {
        Reconnected();
      } else if (record.type == kUpdateConnectionLost) {
        // The manager-down notice that follows is no manager that stops: the connection
        // closed (killed, or the network), and the interface logs in again by itself.
        connectionLost_ = true;
      } else if (settings_.AutoRefresh != 0) {
        OnUpdateSpecific(record.type, record.text);
      }
      break;
    case kMsgQueueControl:
      ShowControlMessage(kStrControlLost, id);
      break;
    case kMsgQueryControl:
      if (Take(id, &record)) AnswerControlRequest(record.text);
      break;
    case kMsgPanic:
      ShowError(kStrPanic);
      Disconnect();
      break;
    case kMsgGrantControl:
      ShowControlMessage(kStrControlGranted, id);
      break;
    case kMsgDenyControl:
      ShowControlMessage(kStrControlDenied, id);
      break;
    case kMsgConnectNow:
      Connect();
      break;
    default:
      break;
  }
}

void CMainFrame::ShowControlMessage(int textId, uint32_t id) {
  tag_MgrMessages record;
  if (Take(id, &record)) {
    host_.SetMessagePane(fc::WFormatChecked(S(textId).c_str(), {record.text.c_str()}));
    statusCountdown_ = 5;
  }
  UpdateTitle();
}

void CMainFrame::OnUpdateSpecific(uint32_t type, const std::wstring& text) {
  if (loading_ || !IsConnected() || type < kUpdateQueueOrder || type > kUpdateServerDeleted) return;
  const uint32_t displayed = views_.jobList->DisplayedJob();
  const uint32_t job = nrStringToJob(text.c_str(), false);
  auto updateJob = [&](uint32_t handle) { JobChanged(handle); };
  switch (type) {
    case kUpdateQueueOrder:
    case kUpdateJobPriority:
    case kUpdateServerDeleted:
      refreshCountdown_ = 4;
      break;
    case kUpdateServerGroups:
      ReloadServerGroups();
      views_.jobList->Rebuild(false);
      views_.serverList->Rebuild(false);
      break;
    case kUpdateJobLeftQueue:
      refreshCountdown_ = 2;
      if (job != kNoJob && job == displayed) views_.jobDisplay->Show(kShowNoJob);
      statusCountdown_ = 2;
      break;
    case kUpdateJobEnteredQueue:
      // The job is read with the batch on the worker and listed then: the cache may be
      // busy asking the manager about the new job, and the window would wait for it. While
      // the records load a block at a time, the row shows at once (as a change does then).
      if (loadingRecords_) {
        views_.jobList->AddJob(job);
      } else if (std::find(enteredJobs_.begin(), enteredJobs_.end(), job) == enteredJobs_.end()) {
        enteredJobs_.push_back(job);
      }
      JobChanged(job);  // its record, when the cache has yet to fetch it
      statusCountdown_ = 1;
      break;
    case kUpdateServerLeftJob:
    case kUpdateJobSentToServer:
    case kUpdateServerRemovedFromJob:
    case kUpdateServerAddedToJob:
    case kUpdateServerFailedOnJob: {
      std::wstring first, second;
      SplitWords(text, &first, &second);
      const uint32_t handle = nrStringToJob(first.c_str(), false);
      // The server's row follows with the job's batch: a server busy with short tasks sends
      // these several times a second.
      const tag_GMAC server = MacOf(second);
      if (std::find(changedServers_.begin(), changedServers_.end(), server) == changedServers_.end())
        changedServers_.push_back(server);
      updateJob(handle);
      break;
    }
    case kUpdateJobRestarted:
      views_.logCache->RemoveJob(job);
      updateJob(job);
      break;
    case kUpdateServerDown:
    case kUpdateServerIdle:
    case kUpdateServerError:
      ServerChanged(MacOf(text));
      break;
    case kUpdateServerInfo: {
      const tag_GMAC server = MacOf(text);
      if (CollectServerPlugins(server)) views_.serverTree->Refill();
      ServerChanged(server);
      break;
    }
    default:  // the other job updates: dependencies, completed, state, information, flags,
              // a block complete, started
      updateJob(job);
      break;
  }
}

void CMainFrame::RebuildLists() {
  if (cache_ == nullptr) return;
  if (loading_) return;  // the load's end rebuilds the lists anyway
  if (loadingRecords_ || fetchingChanged_ || rebuilding_) {
    rebuildWanted_ = true;  // when the worker is free
    return;
  }
  rebuilding_ = true;
  nrCMonitor* cache = cache_;
  nrManagerApi22* api = api_;
  const uint32_t generation = loadGeneration_;
  auto jobs = std::make_shared<std::vector<JobOrder>>();
  auto servers = std::make_shared<ServerReadOrder>();
  servers->selectedJobs = views_.serverList->SelectedJobs();
  host_.LoadInBackground(
      [cache, api, jobs, servers] {
        ReadLists(*cache, api, *jobs, *servers);
        return true;
      },
      [this, generation, jobs, servers](bool) {
        ListsRead(generation, std::move(*jobs), std::move(servers->reads));
      });
}

bool CMainFrame::WorkerResultStands(uint32_t generation) {
  if (refreshAgain_) {
    refreshAgain_ = false;
    RefreshAll();
    return false;
  }
  return generation == loadGeneration_;  // false: disconnected meanwhile
}

void ReadLists(nrCMonitor& cache, nrManagerApi22* api, std::vector<JobOrder>& jobs, ServerReadOrder& servers) {
  // One moment for both: no notice is applied between the two reads.
  std::optional<UpdateHold> hold;
  if (api != nullptr) hold.emplace(*api);
  jobs = ReadJobOrders(cache, nullptr);
  servers.reads = ReadAllServers(cache, nullptr, servers.selectedJobs);
}

void CMainFrame::ListsRead(uint32_t generation, std::vector<JobOrder> jobs, ServerReads servers) {
  rebuilding_ = false;
  if (!WorkerResultStands(generation)) return;
  try {
    views_.jobList->Reload(std::move(jobs));
    ReloadServers(std::move(servers));
  } catch (...) {
    ShowError(kStrException);
    return;
  }
  LoadRecords();  // those of jobs the cache has gained meanwhile
}

bool CMainFrame::RebuildIfWanted() {
  if (!rebuildWanted_) return false;
  rebuildWanted_ = false;
  RebuildLists();
  return true;
}

void CMainFrame::ServerChanged(const tag_GMAC& server) {
  if (std::find(changedServers_.begin(), changedServers_.end(), server) == changedServers_.end())
    changedServers_.push_back(server);
  FetchChangedJobs();
}

std::shared_ptr<ServerReadOrder> CMainFrame::TakeChangedServers() {
  auto order = std::make_shared<ServerReadOrder>();
  order->macs = std::move(changedServers_);
  changedServers_.clear();
  if (!order->macs.empty()) order->selectedJobs = views_.serverList->SelectedJobs();
  return order;
}

void CMainFrame::ReloadServers(ServerReads servers) {
  // Read for a selection that has changed since: read again here, as before the worker did.
  if (!views_.serverList->RebuildFrom(std::move(servers))) views_.serverList->Rebuild(true);
}

void CMainFrame::ShowReadServers(ServerReads reads) {
  if (reads.servers.empty()) return;
  std::vector<tag_GMAC> macs;
  for (const ServerRead& read : reads.servers) macs.push_back(read.mac);
  if (views_.serverList->ShowServers(std::move(reads))) return;
  for (const tag_GMAC& mac : macs)
    if (std::find(changedServers_.begin(), changedServers_.end(), mac) == changedServers_.end())
      changedServers_.push_back(mac);
}

void CMainFrame::JobChanged(uint32_t handle) {
  if (std::find(changedJobs_.begin(), changedJobs_.end(), handle) == changedJobs_.end()) changedJobs_.push_back(handle);
  // While the records come a block at a time, the row shows at once what the cache holds
  // (its state); the record itself is fetched once the blocks are done. The servers the
  // notices named come with the next block.
  if (loadingRecords_) views_.jobList->UpdateJob(handle);
  FetchChangedJobs();
}

void CMainFrame::FetchChangedJobs() {
  // One batch at a time on the worker, none while a load runs: the notices that come
  // meanwhile gather, and each changed job is fetched and shown once per batch however
  // many notices named it. The records the notices marked stale are fetched there, so the
  // rows are then filled from what the cache holds.
  if ((changedJobs_.empty() && changedServers_.empty()) || cache_ == nullptr || loading_ || loadingRecords_ ||
      fetchingChanged_ || rebuilding_)
    return;
  fetchingChanged_ = true;
  auto handles = std::make_shared<std::vector<uint32_t>>(std::move(changedJobs_));
  changedJobs_.clear();
  auto entered = std::make_shared<std::vector<uint32_t>>(std::move(enteredJobs_));
  enteredJobs_.clear();
  auto jobs = std::make_shared<std::vector<JobOrder>>();
  auto servers = TakeChangedServers();
  nrCMonitor* cache = cache_;
  nrManagerApi22* api = api_;
  const uint32_t generation = loadGeneration_;
  host_.LoadInBackground(
      [cache, api, handles, jobs, servers] {
        if (!handles->empty()) {
          cache->LoadJobInfos(-1);
          *jobs = ReadJobOrdersOf(*cache, api, *handles);
        }
        if (!servers->macs.empty()) servers->reads = ReadServers(*cache, api, servers->macs, servers->selectedJobs);
        return true;
      },
      [this, generation, handles, entered, jobs, servers](bool) {
        ChangedJobsFetched(generation, *handles, *entered, *jobs, std::move(servers->reads));
      });
}

void CMainFrame::ChangedJobsFetched(uint32_t generation, const std::vector<uint32_t>& handles,
                                   const std::vector<uint32_t>& entered, const std::vector<JobOrder>& jobs,
                                   ServerReads servers) {
  fetchingChanged_ = false;
  if (!WorkerResultStands(generation)) return;
  try {
    const uint32_t displayed = views_.jobList->DisplayedJob();
    if (!entered.empty()) {
      std::vector<JobOrder> added;
      for (const JobOrder& read : jobs)
        if (std::find(entered.begin(), entered.end(), read.job.JobHandle) != entered.end()) added.push_back(read);
      views_.jobList->AddJobs(added);
    }
    views_.jobList->UpdateJobs(jobs);
    if (displayed != kNoJob && std::find(handles.begin(), handles.end(), displayed) != handles.end())
      views_.jobDisplay->Show(kShowRefresh);
    ShowReadServers(std::move(servers));
  } catch (...) {
    ShowError(kStrException);
    return;
  }
  if (RebuildIfWanted()) return;
  if (recordsWanted_) {
    recordsWanted_ = false;
    LoadRecords();
  } else {
    FetchChangedJobs();
  }
}

void CMainFrame::OnTimer() {
  int h = 0, m = 0, s = 0;
  host_.LocalTime(&h, &m, &s);
  host_.SetClockPane(fc::WFormat(L" %02d:%02d:%02d ", h, m, s));
  // During a load the rebuild waits: the load's end rebuilds the lists anyway.
  if (refreshCountdown_ != 0 && !loading_ && --refreshCountdown_ == 0) RebuildLists();
  if (statusCountdown_ != 0 && --statusCountdown_ == 0) host_.SetMessagePane(IdleText());
}

std::wstring CMainFrame::IdleText() const {
  // Without a connection the list holds no manager's jobs, whatever the cache kept.
  const int n = IsConnected() ? views_.jobList->JobCount() : 0;
  const int m = views_.jobList->ShownCount();
  if (n == 0) return standingNote_.empty() ? S(kStrReady) : standingNote_;
  std::wstring text = n == m ? fc::WFormatChecked(S(kStrJobsAll).c_str(), {n})
                             : fc::WFormatChecked(S(kStrJobsShown).c_str(), {n, m});
  if (!standingNote_.empty()) text += L"   " + standingNote_;
  return text;
}

void CMainFrame::UpdateTitle() {
  std::wstring title = S(kStrTitle);
  if (api_ != nullptr && IsConnected()) {
    if (managerInfo_.SysInfo.ComputerName[0] != L'\0') {
      title += L" - ";
      title += managerInfo_.SysInfo.ComputerName;
    }
    if (!HasControl()) {
      title += S(kStrNoControl);
      tag_QstClientInfo controller{};
      if (api_->GetController(&controller)) {
        const bool user = controller.SysInfo.User[0] != L'\0';
        const bool computer = controller.SysInfo.ComputerName[0] != L'\0';
        if (user) {
          title += S(kStrTitleUser);
          title += controller.SysInfo.User;
        }
        if (computer) {
          title += S(user ? kStrTitleOnUser : kStrTitleOn);
          title += L" ";
          title += controller.SysInfo.ComputerName;
        }
        if (user || computer) title += S(kStrTitleEnd);
      }
      title += L")";
    }
  }
  host_.SetTitle(title);
}

void CMainFrame::Connect() {
  if (api_ == nullptr || IsConnected() || connecting_) return;
  skipGroupReload_ = false;
  std::wstring name = settings_.ManagerName;
  uint16_t port = settings_.Port;
  bool autoSearch = settings_.AutoSearch != 0;
  try {
    if (settings_.AutoConnect == 0 || managerDown_) {
      ConnectChoice choice{name, PortToText(port, S(kStrDefaultPort)), autoSearch};
      if (!host_.RunConnectDialog(choice)) return;
      port = PortFromText(choice.portText, S(kStrDefaultPort));
      name = choice.managerName;
      autoSearch = choice.autoSearch;
      // The manager that is down is being logged in to again already.
      if (managerDown_ && port == settings_.Port && name == settings_.ManagerName) return;
    }
    managerDown_ = false;
    // The log-in waits for the manager's answer (up to half a minute from a port that takes
    // the connection and says nothing): off this thread, so that the window answers and the
    // user can cancel it.
    nrManagerApi22* api = api_;
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    connecting_ = true;
    host_.StartConnecting(
        fc::WFormatChecked(S(kStrConnecting).c_str(), {name, static_cast<int>(port)}),
        [api, name, port, cancelled] {
          if (cancelled->load()) return false;
          bool ok = api->Connect(port, 0, 0, name.c_str(), true);
          // A try cancelled just as it succeeded leaves no connection behind.
          if (ok && cancelled->load()) {
            api->Disconnect(false);
            ok = false;
          }
          return ok;
        },
        [api, cancelled] {
          cancelled->store(true);
          api->CancelConnect();
        },
        [this, name, port, autoSearch](bool ended, bool connected) {
          connecting_ = false;
          if (ended) ConnectEnded(name, port, autoSearch, connected);  // else cancelled: nothing to report
        });
  } catch (...) {
    connecting_ = false;
    ShowError(kStrException);
  }
}

void CMainFrame::ConnectEnded(const std::wstring& name, uint16_t port, bool autoSearch, bool connected) {
  try {
    if (!connected) {
      // Which manager, and why: a name that does not resolve, a refusal, a time-out.
      const wchar_t* why = api_->GetResponseText();
      host_.ShowMessage(fc::WFormatChecked(S(kStrConnectFailed).c_str(),
                                           {name, static_cast<int>(port), why != nullptr ? why : L""}),
                        FrameBox::Error);
      if (settings_.AutoConnect != 0) {
        settings_.AutoConnect = 0;
        host_.PostConnectNow();
      }
      return;
    }
    settings_.Port = port;
    settings_.AutoSearch = autoSearch ? 1 : 0;
    settings_.ManagerName = name.substr(0, kManagerNameMax);
    // The manager's information (its answer may wait up to a quarter second) comes with
    // the first block of records, off this thread; the title shows its computer then.
    infoWanted_ = true;
    api_->RequestQueueControl(false);
    UpdateTitle();
    RefreshAll();
  } catch (...) {
    ShowError(kStrException);
  }
}

void CMainFrame::RefreshAll() {
  if (cache_ == nullptr) return;
  if (loading_ || loadingRecords_ || fetchingChanged_ || rebuilding_) {
    refreshAgain_ = true;
    return;
  }
  rebuildWanted_ = false;  // the load rebuilds the lists
  loading_ = true;
  changedJobs_.clear();  // the rebuild after the load shows them
  enteredJobs_.clear();
  changedServers_.clear();
  host_.WaitCursor(true);
  nrCMonitor* cache = cache_;
  nrManagerApi22* api = api_;
  const uint32_t generation = loadGeneration_;
  // The job list's records are read on the worker too: at tens of thousands of jobs,
  // reading them would hold up the window. So are the servers (their reads hold the
  // notifications) and the manager's server groups (an exchange).
  auto jobs = std::make_shared<std::vector<JobOrder>>();
  auto servers = std::make_shared<ServerReadOrder>();
  servers->selectedJobs = views_.serverList->SelectedJobs();
  auto groups = std::make_shared<ManagerGroupsRead>();
  host_.LoadInBackground(
      [cache, api, jobs, servers, groups] {
        if (!cache->Refresh()) return false;
        ReadLists(*cache, api, *jobs, *servers);
        if (api != nullptr) groups->read = api->GetServerGroups(groups->groups);
        return true;
      },
      [this, generation, jobs, servers, groups](bool ok) {
        FinishRefresh(generation, ok, std::move(*jobs), std::move(servers->reads), *groups);
      });
}

void CMainFrame::LoadRecords() {
  if (fetchingChanged_ || rebuilding_) {
    recordsWanted_ = fetchingChanged_;  // after the batch; the rebuild loads them anyway
    return;
  }
  if (cache_ == nullptr || loading_ || loadingRecords_) return;
  // The jobs' records (what a row shows beside name and state) come on the worker, a block
  // at a time: read on this thread, each would be one exchange with the manager. The list
  // fills each block's rows as it arrives; the window answers in between.
  loadingRecords_ = true;
  nrCMonitor* cache = cache_;
  nrManagerApi22* api = infoWanted_ ? api_ : nullptr;
  infoWanted_ = false;
  // Written on the worker, read here once the block has ended.
  auto info = std::make_shared<std::optional<tag_QstManagerInfo>>();
  // The servers that notices named meanwhile are read with the block, and so are the
  // records the list shows once they are there.
  auto servers = TakeChangedServers();
  auto waiting = std::make_shared<std::vector<JobPlace>>(views_.jobList->JobsWithoutRecord());
  auto arrived = std::make_shared<std::vector<JobOrder>>();
  nrManagerApi22* holder = api_;
  const uint32_t generation = loadGeneration_;
  host_.LoadInBackground(
      [cache, api, info, servers, holder, waiting, arrived] {
        tag_QstManagerInfo fetched{};
        if (api != nullptr && api->GetManagerInfo(&fetched)) *info = fetched;
        const bool more = cache->LoadJobInfos(kRecordBlock) > 0;
        if (!waiting->empty()) *arrived = ReadArrivedRecords(*cache, holder, *waiting);
        if (!servers->macs.empty()) servers->reads = ReadServers(*cache, holder, servers->macs, servers->selectedJobs);
        return more;
      },
      [this, generation, info, servers, waiting, arrived, asked = api != nullptr](bool more) {
        if (asked && generation == loadGeneration_) {
          if (info->has_value()) {
            managerInfo_ = **info;
          } else {
            std::memset(&managerInfo_, 0, sizeof managerInfo_);
          }
          UpdateTitle();
        }
        if (generation == loadGeneration_) ShowReadServers(std::move(servers->reads));
        RecordsLoaded(generation, more, *waiting, *arrived);
      });
}

void CMainFrame::RecordsLoaded(uint32_t generation, bool more, const std::vector<JobPlace>& waiting,
                               const std::vector<JobOrder>& arrived) {
  loadingRecords_ = false;
  if (!WorkerResultStands(generation)) return;
  try {
    views_.jobList->RecordsRead(!more, arrived);
  } catch (...) {
    ShowError(kStrException);
    return;
  }
  if (RebuildIfWanted()) return;
  if (!more) {
    // Jobs listed without their record while the block was read were not asked for: one
    // more block reads theirs.
    std::unordered_set<uint32_t> asked;
    for (const JobPlace& place : waiting) asked.insert(place.handle);
    for (const JobPlace& place : views_.jobList->JobsWithoutRecord()) more = more || asked.count(place.handle) == 0;
  }
  if (more) {
    LoadRecords();
  } else {
    FetchChangedJobs();  // the jobs that changed while the records came
  }
}

void CMainFrame::FinishRefresh(uint32_t generation, bool ok, std::vector<JobOrder> jobs, ServerReads servers,
                               ManagerGroupsRead& groups) {
  loading_ = false;
  host_.WaitCursor(false);
  const int row = pendingRow_;
  pendingRow_ = kNoRow;
  if (generation != loadGeneration_) return;  // disconnected meanwhile: the views stay empty
  try {
    if (!ok) {
      ShowError(kStrRefreshFailed);
    } else {
      views_.logCache->RemoveAll();
      CollectAllServerPlugins();
      TakeServerGroups(groups);
      views_.jobList->Reload(std::move(jobs));
      ReloadServers(std::move(servers));
      views_.jobDisplay->Show(row >= 0 ? row : kShowRefresh);
      statusCountdown_ = 1;
    }
  } catch (...) {
    ShowError(kStrException);
  }
  if (refreshAgain_) {
    refreshAgain_ = false;
    RefreshAll();
    return;
  }
  if (ok) LoadRecords();
}

void CMainFrame::TakeServerGroups(ManagerGroupsRead& read) {
  if (skipGroupReload_) {
    skipGroupReload_ = false;
    return;
  }
  // The groups as read on the worker; none when the manager did not give them.
  managerGroups_.Reset();
  CSimpleStream text;
  if (read.read && read.groups.Save(text) != 0) managerGroups_.Load(text);
  views_.serverTree->Refill();
}

void CMainFrame::ReloadServerGroups() {
  if (skipGroupReload_) {
    skipGroupReload_ = false;
    return;
  }
  managerGroups_.Reset();
  if (api_ != nullptr) api_->GetServerGroups(managerGroups_);
  views_.serverTree->Refill();
}

bool CMainFrame::CollectServerPlugins(const tag_GMAC& server) {
  if (cache_ == nullptr) return false;
  const int index = cache_->FindServer(server);
  return index >= 0 && CollectServerPluginsAt(index);
}

bool CMainFrame::CollectServerPluginsAt(int index) {
  if (cache_ == nullptr) return false;
  // A server object without plug-in manager: only the descriptors are read.
  nrCServer server(nullptr);
  if (!cache_->GetServer(index, server)) return false;
  server.ResetXml();  // the document is not needed once loaded
  bool added = false;
  for (int i = 0; i < server.PluginCount(); ++i) {
    FARMCORE_DESCRIPTOR d;
    if (!server.GetPlugin(i, d)) continue;
    bool known = false;
    for (const tagPLUGLIST& p : serverPlugins_) {
      known = known || (p.version == d.Version && p.name == d.Name && p.description == d.Description);
    }
    if (known) continue;
    serverPlugins_.push_back(tagPLUGLIST{d.Version, d.Name, d.Description, false});
    added = true;
  }
  return added;
}

bool CMainFrame::CollectAllServerPlugins() {
  if (cache_ == nullptr) return false;
  bool added = false;
  const int count = cache_->GetServerCount();
  for (int i = 0; i < count; ++i) added = CollectServerPluginsAt(i) || added;
  return added;
}

void CMainFrame::Disconnect() {
  managerDown_ = false;
  ++loadGeneration_;  // a load that runs now no longer fills the views
  refreshAgain_ = false;
  if (IsConnected()) api_->Disconnect(false);
  // The cache empties its jobs when a refresh finds no connection, so that the job list
  // reloads an empty collection (a later filter change shows no jobs of the old manager).
  if (cache_ != nullptr && api_ != nullptr && !IsConnected()) cache_->Refresh();
  views_.jobList->Clear();
  views_.serverList->Clear();
  views_.jobDisplay->Show(kShowNoJob);
  std::memset(&managerInfo_, 0, sizeof managerInfo_);
  UpdateTitle();
  statusCountdown_ = 1;
}

void CMainFrame::ConnectionLost() {
  managerDown_ = api_ != nullptr;
  ++loadGeneration_;  // a load that runs now no longer fills the views
  refreshAgain_ = false;
  views_.jobList->Clear();
  views_.serverList->Clear();
  views_.jobDisplay->Show(kShowNoJob);
  UpdateTitle();
  // Stays until the connection is back.
  host_.SetMessagePane(S(connectionLost_ ? kStrConnectionLost : kStrManagerDown));
  connectionLost_ = false;
  statusCountdown_ = 0;
}

void CMainFrame::Reconnected() {
  if (api_ == nullptr || !IsConnected()) return;
  managerDown_ = false;
  try {
    infoWanted_ = true;  // as on connecting
    api_->RequestQueueControl(false);
    UpdateTitle();
    RefreshAll();
    host_.SetMessagePane(S(kStrReconnected));
    statusCountdown_ = 5;
  } catch (...) {
    ShowError(kStrException);
  }
}

void CMainFrame::RequestControl() {
  if (!IsConnected()) return;
  WaitCursor wait(host_);
  host_.SetMessagePane(S(kStrAskingControl));
  api_->RequestQueueControl(true);
  if (HasControl()) {
    UpdateTitle();
    host_.SetMessagePane(IdleText());
    host_.ShowMessage(S(kStrHaveControl), FrameBox::Info);
  } else {
    statusCountdown_ = 5;
  }
}

void CMainFrame::AnswerControlRequest(const std::wstring& requester) {
  const bool giveAway = host_.RunControlRequest(requester);
  if (api_ != nullptr) api_->AnswerQueueControl(giveAway);
  UpdateTitle();
}

void CMainFrame::ShowJob(int row) {
  if (loading_) {
    pendingRow_ = row;  // the display reads the cache, which the load holds
    return;
  }
  views_.jobDisplay->Show(row);
  RefreshServerList();
}

void CMainFrame::RefreshServerList() { views_.serverList->Rebuild(false); }

bool CMainFrame::OnCommand(int id) {
  switch (id) {
    case kCmdConnect:
      Connect();
      return true;
    case kCmdDisconnect:
      if (!connecting_) Disconnect();  // a try ends first (or is cancelled)
      return true;
    case kCmdRefresh:
      if (!connecting_) RefreshAll();
      return true;
    case kCmdAutoRefresh:
      settings_.AutoRefresh = settings_.AutoRefresh != 0 ? 0 : 1;
      if (settings_.AutoRefresh != 0) RefreshAll();
      return true;
    case kCmdAutoConnect:
      settings_.AutoConnect = 1 - (settings_.AutoConnect != 0 ? 1 : 0);
      return true;
    case kCmdRequestControl:
      RequestControl();
      return true;
    default:
      return false;
  }
}

void CMainFrame::CommandState(int id, bool* checked, bool* enabled) {
  // While a try runs the interface may be connected already, but nothing is shown of it.
  const bool connected = IsConnected() && !connecting_;
  *checked = false;
  *enabled = true;
  switch (id) {
    case kCmdConnect:
      *enabled = !connected && !connecting_;
      break;
    case kCmdRefresh:
      *enabled = connected && !loading_;
      break;
    case kCmdDisconnect:
    case kCmdClientList:
    case kCmdManagerProperties:
    case kCmdJobArchive:
    case kCmdModuleReport:
      *enabled = connected;
      break;
    case kCmdAutoRefresh:
      *checked = settings_.AutoRefresh != 0;
      break;
    case kCmdAutoConnect:
      *checked = settings_.AutoConnect != 0;
      break;
    case kCmdRequestControl:
      *enabled = connected && !HasControl();
      break;
    case kCmdSubmitJob:
      *enabled = connected && !submitOpen_ && submitPossible_;
      break;
    default:
      break;
  }
}

}  // namespace monitor
