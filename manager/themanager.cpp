// The manager object: factory, initialisation, start and close, servers and groups,
// module list. The main loop is in mainloop.cpp, the job-folder scan in jobscan.cpp.
#include "manager/themanager.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <map>
#include <new>
#include <system_error>
#include <thread>

#include "datamodel/records/recordlists.h"
#include "foundation/core/textcodec.h"
#include "foundation/core/wformat.h"
#include "foundation/logs/nrsyslog.h"
#include "foundation/system/dynalib.h"
#include "foundation/system/files.h"
#include "foundation/system/lanfiles.h"
#include "foundation/system/libentry.h"
#include "foundation/system/syspath.h"
#include "manager/dropbox.h"
#include "manager/gtimems.h"
#include "manager/jobmanager.h"
#include "manager/protocol/worklists.h"
#include "manager/randomdraw.h"
#include "manager/serverlink.h"
#include "manager/session.h"
#include "platform/clock/clock.h"
#include "platform/service/filelimit.h"
#include "transport/machineinfo.h"
#include "transport/netif.h"
#include "transport/peerscope.h"
#include "transport/sockerr.h"
#include "transport/udp.h"

namespace {

constexpr int kAcceptFailuresTolerated = 3;
constexpr uint32_t kAcceptRetryPauseMs = 200;
// Time for a session that gave way to end and close its descriptor.
constexpr uint32_t kGiveWayPauseMs = 20;
// The most connections the accept loop takes at once, and how many sessions of addresses
// beyond their share it starts before it looks at the listening queue again (see
// ServeAccepted).
constexpr size_t kAcceptBatch = 1024;
constexpr size_t kSessionsBetweenLooks = 16;

// A setting from the environment: decimal, at least 1; the default otherwise.
uint32_t PositiveSetting(const char* name, uint32_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr) return fallback;
  const long value = std::atol(text);
  return value > 0 ? static_cast<uint32_t>(value) : fallback;
}

}  // namespace

uint32_t ParseSaveJobStateTimeout(const char* text) {
  if (text == nullptr) return 30;
  const int value = std::atoi(text);
  return value >= 0 ? static_cast<uint32_t>(value) : 30;
}

uint32_t gSaveJobStateTimeoutSeconds() {
  static const uint32_t seconds = ParseSaveJobStateTimeout(std::getenv("QS_SAVE_JOB_STATE_TIMEOUT"));
  return seconds;
}

uint32_t gConnectionLimit() {
  static const uint32_t limit = PositiveSetting("QS_CONNECTION_LIMIT", 256);
  return limit;
}

uint32_t gIdleConnectionTimeoutMs() {
  static const uint32_t seconds = PositiveSetting("QS_IDLE_TIMEOUT", 3600);
  return seconds * 1000u;
}

uint32_t gCommandTimeoutMs() {
  static const uint32_t seconds = PositiveSetting("QS_COMMAND_TIMEOUT", 10);
  return seconds * 1000u;
}

// ---- Factory ----

NetworkManagerImp* nrCreateNetworkManager() {
  gManagerSeedRandom(static_cast<uint32_t>(std::time(nullptr)));
  return new (std::nothrow) TheNetworkManager();
}

void nrDestroyNetworkManager(NetworkManagerImp* manager) { delete manager; }

// ---- Construction ----

TheNetworkManager::TheNetworkManager()
    : purgeTimer_(gSaveJobStateTimeoutSeconds() * 1000), jobs_(this), wake_(false) {
  m_ManagerInfo = tag_QstManagerInfo{};
  purgeTimer_.StartTimer();
  servers_.SetManager(this);
}

TheNetworkManager::~TheNetworkManager() {
  CloseManager(true);
  Join();
  // The server records are saved while the collection and this object are whole.
  servers_.EndWorkers();
  {
    SimpleLockGuard guard(serverLock_);
    servers_.SaveChanged();
  }
  StopListening();
  if (udpSession_) udpSession_->Abort();
  udpSession_.reset();
  clients_.SetSender(nullptr);
  udpClient_.reset();
  changes_.Clear();
  {
    SimpleLockGuard guard(sessions_);
    for (int i = 0; i < sessions_.Count(); ++i) {
      ManagerTCPSession* s = sessions_[i];
      s->Cancel();
      delete s;
    }
    sessions_.Reset();
  }
}

void TheNetworkManager::LogRes(int level, int id, std::initializer_list<fc::FmtArg> args) {
  if (Log() != nullptr) Log()->LogResArgs(level, id, args.begin(), args.size());
}

// ---- Configuration ----

bool TheNetworkManager::Load() {
  if (!nrXmlManagerCfg::Load()) return false;
  return configCallback_ == nullptr || configCallback_->OnConfigLoad(*this);
}

bool TheNetworkManager::Save() {
  if (!nrXmlManagerCfg::Save()) return false;
  return configCallback_ == nullptr || configCallback_->OnConfigSave(*this);
}

QueueSettings TheNetworkManager::Settings() {
  const tagManagerSettings& m = m_MgrSettings;
  QueueSettings s;
  s.RetryFailedServers = m.RetryFailedServers;
  s.RetryCount = m.RetryCount;
  s.TimeBetweenRetries = m.TimeBetweenRetries;
  s.DontBlockTasks = m.DontBlockTasks != 0;
  s.EnableJobPath = m.EnableJobPath != 0;
  s.Win32Path = m.Win32Path;
  s.DefJobHandling = m.DefJobHandling;
  s.ArchiveDays = m.ArchiveDays;
  s.DeleteDays = m.DeleteDays;
  s.DisableContextSwitch = m.DisableContextSwitch != 0;
  s.UseServerLimit = m.UseServerLimit != 0;
  s.ServerLimit = m.ServerLimit;
  return s;
}

std::wstring TheNetworkManager::JobFolder() {
  return SystemPath() != nullptr ? std::wstring(SystemPath()->JobDir()) : std::wstring();
}

std::wstring TheNetworkManager::ArchiveFolder() {
  auto* paths = dynamic_cast<nrSPathImp*>(SystemPath());
  return paths != nullptr ? std::wstring(paths->ArchiveDir()) : std::wstring();
}

// ---- Init ----

bool TheNetworkManager::Init(const wchar_t* path, nrXmlCfgCB* configCallback, nrSysLogCB* logCallback) {
  configCallback_ = configCallback;
  if (!Initialize(path, logCallback)) return false;

  // The job types the plug-in registry found.
  if (nrPluginManager* pm = PluginManager()) {
    FARMCORE_DESCRIPTOR d;
    for (int i = 0; (i = pm->Enum(i, &d)) >= 0;) {
      const tag_nrModuleInfo* module = pm->GetModuleInfo(i - 1);
      const wchar_t* text = nullptr;
      if (module != nullptr && module->ModulePath[0] != L'\0') {
        text = module->ModulePath;
      } else if (module != nullptr && module->Description[0] != L'\0') {
        text = module->Description;
      }
      // A described adapter has no module file of its own: its line names no place.
      if (text != nullptr) {
        LogRes(LOG_INFO, 1050, {d.Name, text});
      } else if (Log() != nullptr) {
        Log()->Log(LOG_INFO, L"Job type %s loaded.", d.Name);
      }
    }
  }

  if (!gThisMachineAddress(GAF_UNSPEC, ownAddress_)) ownAddress_ = GInetAddress(L"127.0.0.1");
  const short family = ownAddress_.Family();
  try {
    udpClient_ = std::make_unique<UDPClient>(family);
  } catch (int) {
    udpClient_.reset();
  }
  if (!udpClient_) {
    LogRes(LOG_ERROR, 1051, {});
    return false;
  }
  clients_.SetSender(udpClient_.get());
  clients_.SetLog(Log());

  // The manager port on every address of the family (or the one QS_LISTEN_ADDRESS names),
  // without address reuse: a second manager on the same port fails here instead of sharing
  // its datagrams. Only the farm's networks are heard (transport/peerscope.h).
  try {
    listenAddress_ = GInetAddress(storage_addr{}, family);
    gListenAddress(listenAddress_);
    GInetAddress local = listenAddress_;
    local.SetPort(static_cast<uint16_t>(m_GeneralSettings.ManagerPort));
    udpSession_ = std::make_unique<UDPSession3>(local, &wake_);
    udpSession_->SetPeerFilter(
        [this](const GInetAddress& peer, unsigned arrival) { return AdmitPeer(peer, L"UDP", arrival); });
  } catch (int code) {
    lastListenError_ = code;
    udpSession_.reset();
  }
  if (!udpSession_) {
    LogRes(LOG_ERROR, 1052, {static_cast<int>(static_cast<uint16_t>(m_GeneralSettings.ManagerPort))});
    return false;
  }

  RefreshManagerInfo();
  if (gIsMacNull(&m_MgrSettings.ManagerMAC)) {
    LogRes(LOG_ERROR, 1053, {});
    return false;
  }

  if (SystemPath() != nullptr) {
    const wchar_t* temp = SystemPath()->TempDir();
    LogRes(LOG_DEBUG, 1467, {temp});
    if (!gZapDir(temp, L"$$$_*.tmp") && Log() != nullptr) Log()->LogSysError();
  }

  ScanJobFolder(nullptr, false);
  LoadServers();
  LoadServerGroups();
  jobs_.OrderForListing();
  FillWorkListAhead();

  m_ManagerInfo.NetStatus.BootTime = LocalNow();
  if (m_MgrSettings.DropBoxInterval < 500) m_MgrSettings.DropBoxInterval = 500;
  initialised_ = true;
  return true;
}

void TheNetworkManager::FillWorkListAhead() {
  if (jobs_.Jobs().empty()) return;
  // The gateway's first job listing fills the list given here in place: made anew, its
  // texts' memory was touched for the first time under that listing, which then took
  // several times as long as the later ones. It is filled on a thread of its own, whose
  // heap gives the texts one after the other in list order: made on this thread, they went
  // into the gaps that loading the jobs left here, and every later listing read them
  // scattered (slower than a list made by a listing's session).
  JobWorkList list = WorkListTable::Instance().TakeSpareJobs();
  if (!list) list = std::make_unique<nrCJobWList>();
  try {
    std::thread([this, &list] { jobs_.FillJobWorkList(*list); }).join();
  } catch (const std::system_error&) {
    // No thread to be had: the list is made here all the same.
    jobs_.FillJobWorkList(*list);
  }
  WorkListTable::Instance().GiveBackJobs(std::move(list));
}

void* TheNetworkManager::LoadResourceDll(bool gui) {
  nrSystemPath* paths = SystemPath();
  if (paths == nullptr) return nullptr;
  // An installation without a language setting, or whose language has no texts installed,
  // uses the English texts.
  std::wstring missing;
  const std::wstring file = gChooseLanguageFile(paths, gui ? L"manager_%s.res" : L"queuewarden_%s.res", &missing);
  if (!missing.empty() && Log() != nullptr) {
    Log()->Log(LOG_WARNING, L"The texts of the language %s (%s) are not installed; the manager shows English.",
               nrSPathImp::QueryLanguage(missing.c_str()), missing.c_str());
  }
  if (file.size() > 255) return nullptr;
  auto lib = std::make_unique<g_DynaLib>();
  if (!lib->OpenAsRes(file.c_str())) return nullptr;
  resourceLib_ = std::move(lib);
  return resourceLib_->Handle();
}

// ---- Start and close ----

int TheNetworkManager::AcceptConnection(TCPServer& listener, sockaddr_storage* from) {
  return listener.Accept(from, &stop_);
}

void TheNetworkManager::StopListening() {
  std::lock_guard<std::mutex> guard(listenerMutex_);
  if (listener_ != nullptr) listener_->Cancel();
}

bool TheNetworkManager::StartManager() {
  if (!initialised_) return false;
  if (!dropBox_) dropBox_ = std::make_unique<PeekDropBox>(this);
  // Read here, before any client session can rewrite the settings.
  dropBox_->SetInterval(static_cast<uint32_t>(m_MgrSettings.DropBoxInterval));
  {
    std::lock_guard<std::mutex> guard(startMutex_);
    // A close that came before the run began (a stop that reached the host while it still
    // prepared the run) ends the run before it starts.
    if (stop_) {
      if (Log() != nullptr) Log()->Log(LOG_INFO, L"The manager was closed before it started; it does not start.");
      return false;
    }
    running_ = true;
  }

  LogRes(LOG_DEBUGEX, 1054, {});
  udpSession_->SetThreadName("mgr-udp");
  udpSession_->Start();
  LogRes(LOG_DEBUGEX, 1055, {});

  SetThreadName("mgr-main");
  Start();
  dropBox_->Start();
  for (int i = 0; i < 50 && !ThreadActive(); ++i) {
    if (stop_) {
      LogRes(LOG_ERROR, 1056, {});
      // The main loop may have run and ended already (its UDP session lost): the host must
      // learn that failure, not take the end for a stop.
      return fatal_;
    }
    stopEvent_.timedWait(100);
  }

  KeepDescriptorsForServers();
  const uint16_t port = static_cast<uint16_t>(m_GeneralSettings.ManagerPort);
  LogRes(LOG_DEBUGEX, 1057, {static_cast<int>(port)});
  if (Log() != nullptr) Log()->Log(LOG_DEBUGEX, L"Manager listening on port %d", static_cast<int>(port));

  try {
    TCPServer listener(listenAddress_.Family(), listenAddress_.Storage(), port);
    {
      std::lock_guard<std::mutex> guard(listenerMutex_);
      listener_ = &listener;
    }
    // A close that came before the listener existed finds it cancelled here.
    if (stop_) listener.Cancel();
    if (Log() != nullptr) Log()->Log(LOG_DEBUGEX, L"Accepting connections on port %d.", static_cast<int>(port));
    int failures = 0;
    // At most one line a minute for a condition that may last (a flood of connections).
    GLogPacer shortageLog(kFloodLogPeriodMs);
    GLogPacer refusalLog(kFloodLogPeriodMs);
    while (!stop_) {
      // Connections that gave way still close their descriptors: the next one waits in the
      // backlog until they have, so the manager's own descriptors stay free.
      if (DescriptorsHeldByLeavingConnections()) {
        stopEvent_.timedWait(kGiveWayPauseMs);
        continue;
      }
      sockaddr_storage from{};
      const int socket = AcceptConnection(listener, &from);
      if (socket < 0) {
        if (stop_) break;
        if (listener.LastAcceptShortage()) {
          // Out of descriptors or memory: the manager goes on; the connection waits in the
          // backlog until sessions end and the next try takes it.
          if (shortageLog.Due() && Log() != nullptr) {
            Log()->Log(LOG_ERROR, L"Accepting a connection failed (%s); trying again.",
                       fc::Utf8ToWide(std::strerror(listener.LastAcceptErrno())).c_str());
          }
          // A waiting connection gives its descriptor back for the new one.
          stopEvent_.timedWait(MakeRoomForClient(nullptr) ? kGiveWayPauseMs : kAcceptRetryPauseMs);
          continue;
        }
        if (++failures > kAcceptFailuresTolerated) {
          if (Log() != nullptr) Log()->Log(LOG_ERROR, L"TCP listening socket failure.");
          break;
        }
        continue;
      }
      failures = 0;
      // The connections waiting behind this one are taken with it: the whole batch is looked
      // at before any session starts for it (see ServeAccepted).
      std::vector<AcceptedConnection> batch;
      batch.push_back({socket, GInetAddress(from)});
      ServeAccepted(listener, batch, refusalLog);
    }
    {
      std::lock_guard<std::mutex> guard(listenerMutex_);
      listener_ = nullptr;
    }
    // The loop ended without being asked to: the host must learn that the manager no
    // longer listens.
    if (!stop_) fatal_ = true;
  } catch (int code) {
    {
      std::lock_guard<std::mutex> guard(listenerMutex_);
      listener_ = nullptr;
    }
    lastListenError_ = code;
    if (code == WSAEADDRINUSE) {
      LogRes(LOG_ERROR, 1059, {static_cast<int>(port)});
    } else {
      LogRes(LOG_ERROR, 1060, {code});
      fatal_ = true;
    }
  }
  return fatal_;
}

void TheNetworkManager::TakeWaitingConnections(TCPServer& listener, std::vector<AcceptedConnection>& batch) {
  // The batch's descriptors come out of those the connections may hold (see Admission).
  const uint32_t open = connections_.load();
  const size_t room = connectionDescriptors_ == 0 ? kAcceptBatch
                      : connectionDescriptors_ > open ? connectionDescriptors_ - open
                                                      : 0;
  const size_t most = std::min(kAcceptBatch, room);
  while (batch.size() < most && !stop_) {
    sockaddr_storage more{};
    const int next = listener.AcceptWaiting(&more);
    if (next < 0) break;
    batch.push_back({next, GInetAddress(more)});
  }
}

void TheNetworkManager::ServeAccepted(TCPServer& listener, std::vector<AcceptedConnection>& batch,
                                      GLogPacer& refusalLog) {
  TakeWaitingConnections(listener, batch);
  // Which connections get a session, in which order. A session costs a thread, and in a
  // flood from one machine every newcomer past the address's share made an older one give
  // way: one thread started and one ended per connection, one after the other on this
  // thread, while every other client's connection waited behind the flood's in the
  // listening queue (seconds for a few thousand). Now:
  //   - of the batch's connections from one address beyond its share, the oldest are
  //     closed at once: the newer ones of the same batch would take their places anyway;
  //   - the connections of addresses within their share get their sessions first;
  //   - after every kSessionsBetweenLooks sessions of the others the listening queue is
  //     looked at again, and what waits there joins the batch (and is sorted with it).
  const uint32_t share = AddressShare();
  std::map<std::wstring, uint32_t> fromAddress;  // the batch's open connections per address
  size_t looked = 0;                             // the connections of the batch looked at
  size_t closed = 0;
  std::wstring flooding;
  for (;;) {
    for (; looked < batch.size(); ++looked) {
      AcceptedConnection& c = batch[looked];
      // The text form is made here, once: the session's copies are then only read, also
      // when this thread names a session that gives way while its own thread copies it.
      c.peer.Address();
      // The text port has no login: only the farm's networks reach it. A connection whose
      // peer has left already (a burst of connect-and-close) costs a look and a close, not
      // a session.
      if (!AdmitPeer(c.peer, L"TCP") || gAcceptedPeerGone(c.socket)) {
        gCloseAccepted(c.socket);
        c.socket = -1;
        continue;
      }
      ++fromAddress[c.peer.Address()];
    }
    std::map<std::wstring, uint32_t> beyond;  // per address, how many of its oldest to close
    for (const auto& [address, count] : fromAddress) {
      if (count > share) beyond[address] = count - share;
    }
    for (AcceptedConnection& c : batch) {
      if (c.socket < 0) continue;
      auto it = beyond.find(c.peer.Address());
      if (it == beyond.end() || it->second == 0) continue;
      gCloseAccepted(c.socket);
      c.socket = -1;
      --it->second;
      --fromAddress[c.peer.Address()];
      ++closed;
      flooding = c.peer.Address();
    }
    // Addresses within their share first, each group in the order of arrival.
    std::stable_partition(batch.begin(), batch.end(), [&](const AcceptedConnection& c) {
      return c.socket >= 0 && fromAddress[c.peer.Address()] < share;
    });
    size_t served = 0;
    size_t started = 0;
    for (; served < batch.size() && !stop_; ++served) {
      AcceptedConnection& c = batch[served];
      if (c.socket < 0) continue;
      const bool withinShare = fromAddress[c.peer.Address()] < share;
      if (!withinShare && started == kSessionsBetweenLooks) break;
      --fromAddress[c.peer.Address()];
      StartSession(c, refusalLog);
      c.socket = -1;
      if (!withinShare) ++started;
    }
    batch.erase(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(served));
    std::erase_if(batch, [](const AcceptedConnection& c) { return c.socket < 0; });
    looked = batch.size();
    std::erase_if(fromAddress, [](const auto& entry) { return entry.second == 0; });
    // While connections that gave way still hold descriptors the accept loop waits for
    // them; the rest of the batch (connections beyond their address's share) is closed.
    if (stop_ || DescriptorsHeldByLeavingConnections()) break;
    // What waits in the listening queue meanwhile joins the batch.
    const size_t before = batch.size();
    TakeWaitingConnections(listener, batch);
    if (batch.empty() || (batch.size() == before && served == 0)) break;
  }
  for (const AcceptedConnection& c : batch) {
    if (c.socket < 0) continue;
    gCloseAccepted(c.socket);
    ++closed;
    flooding = c.peer.Address();
  }
  if (closed > 0 && Log() != nullptr) {
    const std::wstring line = fc::WFormat(
        L"%u connections from %s closed at once: newer connections from the same address came with them (%u from one address).",
        static_cast<unsigned>(closed), flooding.c_str(), share);
    if (giveWayLog_.Due()) {
      Log()->Log(LOG_INFO, L"%s", line.c_str());
    } else {
      Log()->Log(LOG_DEBUG, L"%s", line.c_str());
    }
  }
}

void TheNetworkManager::StartSession(const AcceptedConnection& c, GLogPacer& refusalLog) {
  // At the limit, or at the address's share of it, a waiting connection gives way
  // (Admission in themanager.h): a flood of idle or half-line connections never locks a new
  // client out, and never takes a registered client's place.
  if (!AdmitClient(c.peer)) {
    // Otherwise a connection is closed at once: the threads and descriptors of the manager
    // stay within bounds whatever arrives.
    gCloseAccepted(c.socket);
    if (refusalLog.Due() && Log() != nullptr) {
      Log()->Log(LOG_ERROR, L"Connection from %s refused: no connection may give way to it (limit %u connections, %u from one address).",
                 c.peer.Address(), ConnectionLimit(), AddressShare());
    }
    return;
  }
  ++connections_;
  // The session list stays locked until the session's thread runs, so the purge never
  // takes a session that is about to start.
  SimpleLockGuard guard(sessions_);
  ManagerTCPSession* session = nullptr;
  try {
    session = new ManagerTCPSession(c.socket, this, c.peer);
  } catch (int) {
    session = nullptr;
  }
  if (session == nullptr || session->Start() == 0) {
    if (Log() != nullptr) Log()->Log(LOG_ERROR, L"Error starting client session.");
    --connections_;
  }
}

bool TheNetworkManager::AdmitPeer(const GInetAddress& peer, const wchar_t* port, unsigned arrivalInterface) {
  const bool datagram = std::wcscmp(port, L"UDP") == 0;
  const std::wstring where = std::wstring(L"the manager's ") + port + L" port";
  return gAdmitFarmPeer(peer, datagram, where.c_str(), [this](const std::wstring& line) {
    if (Log() != nullptr) Log()->Log(LOG_WARNING, L"%s", line.c_str());
  }, arrivalInterface);
}

void TheNetworkManager::StopByCommand() {
  stoppedByCommand_ = true;
  CloseManager(false);
}

void TheNetworkManager::CloseManager(bool full) {
  {
    std::lock_guard<std::mutex> guard(startMutex_);
    if (!running_) {
      // Not running (yet, or any longer): a run about to start sees the stop and does not
      // start. There is nothing to close.
      stop_ = true;
      stopEvent_.set();
      return;
    }
  }
  if (full && !running_.exchange(false)) return;  // another thread is closing it
  if (!full) {
    stop_ = true;
    stopEvent_.set();
    StopListening();
    wake_.set();
    return;
  }
  LogRes(LOG_DEBUG, 1061, {});
  {
    SimpleLockGuard guard(serverLock_);
    servers_.StopConnections();
  }
  clients_.SendToClients(kCmdManagerDown);
  stop_ = true;
  stopEvent_.set();
  StopListening();
  wake_.set();
  if (dropBox_) dropBox_->Stop();
  bool jobsStored = true;
  {
    SimpleLockGuard guard(queueLock_);
    jobsStored = jobs_.SaveAll(false);
  }
  const bool settingsStored = SaveConfiguration();
  // Queued alert mails name the manager's log, which closes with the manager.
  mailer_.Stop();
  // Called on the main-loop thread itself (a lost UDP session), the loop ends on its own
  // when this returns; any other caller waits for it.
  if (gCurrentThreadId() != ThreadId()) Join();
  bool serversStored = true;
  {
    SimpleLockGuard guard(serverLock_);
    serversStored = servers_.SaveChanged();
  }
  ReportUnstoredState(jobsStored, settingsStored, serversStored);
  LogRes(LOG_DEBUG, 1062, {});
}

void TheNetworkManager::ReportUnstoredState(bool jobs, bool settings, bool servers) {
  stateStored_ = jobs && settings && servers;
  if (stateStored_ || Log() == nullptr) return;
  std::wstring what;
  const auto add = [&what](bool stored, const wchar_t* part) {
    if (stored) return;
    if (!what.empty()) what += L", ";
    what += part;
  };
  add(jobs, L"the changed jobs");
  add(settings, L"the settings");
  add(servers, L"the changed server records");
  Log()->Log(LOG_ERROR, L"The manager closed without storing its state: %s could not be stored (see the errors above).",
             what.c_str());
}

void TheNetworkManager::KeepDescriptorsForServers() {
  const long limit = fcplatform::OpenFileLimit();
  if (limit <= 0 || limit == LONG_MAX) return;
  const uint64_t files = static_cast<uint64_t>(limit);
  const uint64_t room = files > 2 * kReservedDescriptors ? files - kReservedDescriptors : files / 2;
  connectionDescriptors_ = static_cast<uint32_t>(std::min<uint64_t>(room, UINT32_MAX));
  if (room >= connectionLimit_) return;
  if (Log() != nullptr) {
    Log()->Log(LOG_WARNING, L"The connection limit %u is lowered to %u: of its %u open files the manager keeps %u for render-server links and its own files.",
               connectionLimit_, static_cast<uint32_t>(room), static_cast<uint32_t>(files),
               static_cast<uint32_t>(files - room));
  }
  connectionLimit_ = static_cast<uint32_t>(room);
}

bool TheNetworkManager::DescriptorsHeldByLeavingConnections() const {
  if (connectionDescriptors_ == 0) return false;
  const uint32_t open = connections_.load();
  // At most ConnectionLimit() connections are admitted and not leaving, and the limit is
  // at most connectionDescriptors_: open connections above the limit are leaving ones,
  // which end without waiting for anything, so the accept loop never waits for good. At
  // the limit with none leaving, the next connection is taken and makes one give way.
  return open >= connectionDescriptors_ && open > ConnectionLimit();
}

uint32_t TheNetworkManager::AddressShare() const {
  const uint32_t limit = ConnectionLimit();
  return limit / 2 > 0 ? limit / 2 : 1;
}

bool TheNetworkManager::AdmitClient(const GInetAddress& peer) {
  const wchar_t* address = peer.Address();
  uint32_t fromPeer = 0;
  // The places taken: a session that gave way still counts among the open connections
  // until its thread has ended, but its place is free already (counting it made a second
  // connection give way for the same newcomer on a busy machine).
  uint32_t taken = 0;
  {
    SimpleLockGuard guard(sessions_);
    for (int i = 0; i < sessions_.Count(); ++i) {
      ManagerTCPSession* s = sessions_[i];
      if (s == nullptr || !s->ThreadActive() || s->Mark().Gone()) continue;
      ++taken;
      if (std::wcscmp(s->Peer().Address(), address) == 0) ++fromPeer;
    }
  }
  if (fromPeer >= AddressShare()) return MakeRoomForClient(address, address);
  if (std::min(taken, connections_.load()) >= ConnectionLimit()) return MakeRoomForClient(address);
  return true;
}

namespace {

const wchar_t* RankText(SessionMark::Rank rank) {
  switch (rank) {
    case SessionMark::Rank::kNeverCommanded:
      return L"no command completed";
    case SessionMark::Rank::kHalfLine:
      return L"half a command line";
    default:
      return L"idle";
  }
}

}  // namespace

bool TheNetworkManager::MakeRoomForClient(const wchar_t* newcomer, const wchar_t* sameAddress) {
  // Registered clients never give way; the registry is asked once, before the session
  // list is locked (its lock is the last one taken).
  const std::vector<uint32_t> registered = clients_.RegisteredIds();
  bool gaveWay = false;
  SessionMark::State chosen;
  std::wstring peer;
  {
    SimpleLockGuard guard(sessions_);
    // A session chosen may start a command just now: it is left alone and the next one in
    // the order gives way.
    for (int attempt = 0; attempt < 3 && !gaveWay; ++attempt) {
      ManagerTCPSession* victim = nullptr;
      for (int i = 0; i < sessions_.Count(); ++i) {
        ManagerTCPSession* s = sessions_[i];
        if (s == nullptr || !s->ThreadActive()) continue;
        if (sameAddress != nullptr && std::wcscmp(s->Peer().Address(), sameAddress) != 0) continue;
        const SessionMark::State state = s->Mark().Look();
        if (state.rank == SessionMark::Rank::kBusy) continue;
        if (state.clientId != 0 && std::binary_search(registered.begin(), registered.end(), state.clientId)) continue;
        if (victim == nullptr || state.rank < chosen.rank || (state.rank == chosen.rank && state.since < chosen.since)) {
          victim = s;
          chosen = state;
        }
      }
      if (victim == nullptr) break;
      gaveWay = victim->GiveWay();
      if (gaveWay) peer = victim->Peer().Address();
    }
  }
  if (!gaveWay || Log() == nullptr) return gaveWay;
  const uint64_t now = fc::clock::MonotonicMs();
  const uint64_t waited = now > chosen.since ? (now - chosen.since) / 1000 : 0;
  const std::wstring who = newcomer != nullptr && newcomer[0] != 0 ? fc::WFormat(L"a new client from %s", newcomer)
                                                                 : std::wstring(L"a new client");
  const std::wstring why = sameAddress != nullptr
                               ? fc::WFormat(L"%u connections from %s, its share", AddressShare(), sameAddress)
                               : fc::WFormat(L"%u connections, the limit", ConnectionLimit());
  const std::wstring line = fc::WFormat(L"Connection from %s closed (%s for %u s): %s takes its place (%s).",
                                        peer.c_str(), RankText(chosen.rank), static_cast<unsigned>(waited),
                                        who.c_str(), why.c_str());
  // At most one line a minute at info level while a flood lasts; every one at debug.
  if (giveWayLog_.Due()) {
    Log()->Log(LOG_INFO, L"%s", line.c_str());
  } else {
    Log()->Log(LOG_DEBUG, L"%s", line.c_str());
  }
  return true;
}

int TheNetworkManager::CloseWaitingSessions() {
  int closed = 0;
  SimpleLockGuard guard(sessions_);
  for (int i = 0; i < sessions_.Count(); ++i) {
    ManagerTCPSession* s = sessions_[i];
    if (s != nullptr && s->ThreadActive() && s->GiveWay()) ++closed;
  }
  return closed;
}

int TheNetworkManager::JobCount() {
  SimpleLockGuard guard(queueLock_);
  return jobs_.Count();
}

int TheNetworkManager::ServerCount() {
  SimpleLockGuard guard(serverLock_);
  return servers_.Count();
}

nrCServer* TheNetworkManager::GetServer(int index) {
  SimpleLockGuard guard(serverLock_);
  if (index < 0 || index >= servers_.Count()) return nullptr;
  return servers_[index];
}

TheServerManager* TheNetworkManager::ServerAt(int index) {
  if (index < 0 || index >= servers_.Count()) return nullptr;
  return servers_[index];
}

void TheNetworkManager::PlugMessage(const tag_SIMPLEMESSAGE*) {}

void TheNetworkManager::AbortUdpSession() {
  if (udpSession_) udpSession_->Abort();
  wake_.set();
}

// ---- Servers and groups ----

void TheNetworkManager::LoadServers() {
  if (SystemPath() == nullptr) return;
  const std::wstring folder = SystemPath()->Regdir();
  g_FindFile find;
  for (bool more = find.FindFirst((folder + L"*.xml").c_str()); more; more = find.FindNext()) {
    if (find.IsDir()) continue;
    const std::wstring file = find.FullFileName();
    auto* server = new TheServerManager(PluginManager());
    const bool read = server->OpenRead(file.c_str());
    server->Close();
    if (read && server->Load() && servers_.AddServer(server)) {
      LogRes(LOG_DEBUG, 1077, {server->Name()});
      // A server known from before is contacted where it was registered last, so the
      // farm goes on at once after a restart of the manager.
      GInetAddress address;
      uint16_t tcpPort = 0;
      if (server->ReadLinkFile(address, tcpPort)) server->Link().ContactAtStart(address, tcpPort);
    } else {
      delete server;
      LogRes(LOG_ERROR, 1078, {file});
    }
  }
}

void TheNetworkManager::LoadServerGroups() {
  if (SystemPath() == nullptr) return;
  const std::wstring file = std::wstring(SystemPath()->NetDir()) + L"glsrvgroups.xml";
  if (gIsFile(file.c_str())) groups_.Load(file.c_str());
}

bool TheNetworkManager::SaveServerGroups() {
  if (SystemPath() == nullptr) return false;
  const std::wstring file = std::wstring(SystemPath()->NetDir()) + L"glsrvgroups.xml";
  return groups_.Save(file.c_str());
}

bool TheNetworkManager::GetServerGroup(const wchar_t* name, nrCServerGroup& group) {
  return name != nullptr && groups_.GetServerGroup(name, group);
}

bool TheNetworkManager::IsServerInGroup(const tag_GMAC& server, const wchar_t* group) {
  nrCServerGroup g;
  if (!GetServerGroup(group, g)) return true;
  return g.HasServer(server);
}

bool TheNetworkManager::CanStartAssignment() {
  return servers_.RunningExchanges(kTcpSendJob) < m_MgrSettings.MaxConcurrentAssignments;
}

void TheNetworkManager::RefreshManagerInfo() {
  const std::wstring folder = gFolderOf(ConfigPath());
  gSysInfo(&m_ManagerInfo.SysInfo, folder.empty() ? nullptr : folder.c_str());
  m_ManagerInfo.SysInfo.Mac = m_MgrSettings.ManagerMAC;
  m_ManagerInfo.Version = 300;
  m_ManagerInfo.Servers = servers_.Count();
  m_ManagerInfo.Jobs = jobs_.Count();
  m_ManagerInfo.NetStatus.UdpRequests = udpRequests_.load();
}

void TheNetworkManager::AddSession(ManagerTCPSession* session) {
  SimpleLockGuard guard(sessions_);
  sessions_.Add(&session, 1);
}

int TheNetworkManager::SessionCount() {
  SimpleLockGuard guard(sessions_);
  return sessions_.Count();
}

void TheNetworkManager::GetModuleList(nrCModuleInfoList& list) {
  SimpleLockGuard guard(queueLock_);
  tag_nrModuleInfo program{};
  program.Type = 3;
  program.VersionMajor = 2016;
  program.VersionMinor = 0;
  program.VersionPoint = 0;
  program.VersionBuild = 1727;
  CopyJobTextCut(program.Name, 256, m_ManagerInfo.SysInfo.ComputerName);
  CopyJobTextCut(program.Platform, 256, L"Linux");
  std::wstring exe;
  if (gGetProgramFileName(exe)) CopyJobTextCut(program.ModulePath, 256, exe.c_str());
  list.Add(&program, 1);
  tag_nrModuleInfo library{};
  nrGetModuleInfo(library);
  list.Add(&library, 1);
  if (nrPluginManager* pm = PluginManager()) pm->GetModules(list);
}

// ---- Notifications and mail ----

void TheNetworkManager::NotifyClients(uint32_t type, const wchar_t* text) {
  std::shared_ptr<const NoticeListener> listener;
  {
    std::lock_guard<std::mutex> guard(noticeMutex_);
    listener = noticeListener_.lock();
  }
  if (listener && *listener) (*listener)(type, text);
  clients_.NotifyClients(type, text);
}

void TheNetworkManager::SetNoticeListener(std::weak_ptr<const NoticeListener> listener) {
  std::lock_guard<std::mutex> guard(noticeMutex_);
  noticeListener_ = std::move(listener);
}

void TheNetworkManager::SendJobMail(int type, TheJobManager& job, TheServerManager* server) {
  mailer_.SendJobMail(type, job, server);
}

void TheNetworkManager::PushChange(GChanges* change) {
  changes_.Push(change);
  wake_.set();
}

void TheNetworkManager::QueueJobRemoval(uint32_t handle) {
  auto* change = new GChanges();
  change->Kind = kChangeRemoveJob;
  change->JobHandle = static_cast<int32_t>(handle);
  PushChange(change);
}
