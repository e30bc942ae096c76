// The render-server object: factory, start-up, the accept loop, shutdown, the main loop,
// sessions, the log cache and the server's own documents.
#include "renderserver/core/theserver.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <cwchar>
#include <new>
#include <thread>

#include "datamodel/records/recordlists.h"
#include "foundation/core/textcodec.h"
#include "foundation/core/textparse.h"
#include "foundation/system/dynalib.h"
#include "foundation/system/files.h"
#include "foundation/system/lanfiles.h"
#include "foundation/system/libentry.h"
#include "foundation/system/syspath.h"
#include "renderserver/core/adapterjobserver.h"
#include "renderserver/core/serversession.h"
#include "platform/clock/clock.h"
#include "renderserver/plugins/pluginmanagerimp.h"
#include "transport/machineinfo.h"
#include "transport/peerscope.h"
#include "transport/sockerr.h"

namespace {

// Resource messages of the server object.
constexpr int kMsgDebugOn = 1048;
constexpr int kMsgDebugExOn = 1049;
constexpr int kMsgPluginLoaded = 1050;
constexpr int kMsgNoUdpSession = 1052;
constexpr int kMsgNoMac = 1053;
constexpr int kMsgMainLoopFailed = 1056;
constexpr int kMsgAcceptFailed = 1058;
constexpr int kMsgSocketError = 1064;
constexpr int kMsgStarted = 1438;
constexpr int kMsgUdpStopped = 1439;
constexpr int kMsgTcpFailed = 1440;
constexpr int kMsgStartError = 1442;
constexpr int kMsgManagerConnected = 1443;
constexpr int kMsgPortInUse = 1444;
constexpr int kMsgShuttingDown = 1445;
constexpr int kMsgStopped = 1446;

constexpr uint32_t kStartPauseMs = 5000;
constexpr uint32_t kIdleWaitMs = 10000;
// Counts accept failures in a row. StartServer passes over the first three, the fourth ends the
// accept loop, and one accepted connection sets the count back to zero.
constexpr int kAcceptFailuresTolerated = 3;

// Gives an empty string when the path can't be read, so ModuleList still fills its field with a
// valid, empty text.
std::wstring ProgramPath() {
  std::wstring path;
  return gGetProgramFileName(path) ? path : std::wstring();
}

// size counts wide characters, not bytes, and must be at least 1, as size - 1 would wrap at 0. A
// text of 300 characters in a field of 256 keeps 255, with the terminator at index 255. Null
// counts as empty text. The text must not overlap the field.
void CopyCut(wchar_t* field, size_t size, const wchar_t* text) {
  if (text == nullptr) text = L"";
  size_t n = std::wcslen(text);
  if (n > size - 1) n = size - 1;
  std::wmemcpy(field, text, n);
  field[n] = L'\0';
}

}  // namespace

// ---- Factory ----

NetworkServerImp* nrCreateNetworkServer() {
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  return new (std::nothrow) TheNetworkServer();
}

// Runs the full shutdown through the destructor, which waits until StartServer has returned and
// joins the main thread. It must therefore not be called on either of those threads.
void nrDestroyNetworkServer(NetworkServerImp* server) { delete server; }

// ---- Log cache ----

void SrvLogCB::Log(uint32_t level, const wchar_t* text) { server_->CacheLogLine(level, text); }

// The cache keeps a cut copy of the line, while the followers are given the whole text. Making
// room before adding keeps the cache at 256 lines at most: the 257th line pushes out the first.
void TheNetworkServer::CacheLogLine(uint32_t level, const wchar_t* text) {
  tag_LogCache line{};
  line.level = static_cast<int>(level);
  CopyCut(line.text, 256, text);
  std::lock_guard<std::mutex> hold(logCacheLock_);
  while (logCache_.size() >= kLogCacheLines) logCache_.pop_front();
  logCache_.push_back(line);
  for (nrSysLogCB* follower : logFollowers_) follower->Log(level, text);
}

std::vector<tag_LogCache> TheNetworkServer::FollowLog(nrSysLogCB* follower) {
  std::lock_guard<std::mutex> hold(logCacheLock_);
  // A null follower only gets the copy of the cache. A follower added twice would get each new
  // line twice, until UnfollowLog removes both entries.
  if (follower != nullptr) logFollowers_.push_back(follower);
  return std::vector<tag_LogCache>(logCache_.begin(), logCache_.end());
}

// Takes the mutex that CacheLogLine holds while it calls the followers, so a follower must not
// call this from its own Log: the thread would wait for itself.
void TheNetworkServer::UnfollowLog(nrSysLogCB* follower) {
  std::lock_guard<std::mutex> hold(logCacheLock_);
  logFollowers_.erase(std::remove(logFollowers_.begin(), logFollowers_.end(), follower), logFollowers_.end());
}

// ---- Construction and destruction ----

TheNetworkServer::TheNetworkServer() {
  block_.count = 0;
  for (uint32_t& t : block_.hTask) t = 0x0FFFFFFFu;
  heldBlock_ = block_;
  jobMachine_.SetTimer(static_cast<uint32_t>(m_TimeSettings.AckTimeout));
}

TheNetworkServer::~TheNetworkServer() {
  // Returns at once if the server never ran or was finally closed before. The stop flag and events
  // are therefore set again below, whatever happened here.
  CloseServer(true);
  // StartServer may still be on its way out of the accept loop.
  {
    std::unique_lock<std::mutex> hold(serveLock_);
    if (listener_) listener_->Cancel();
    // The wait gives up serveLock_ while it sleeps. StartServer needs that lock to clear serving_,
    // so a plain loop holding the lock would never end.
    served_.wait(hold, [this] { return !serving_; });
  }
  stop_.store(true);
  stopEvent_.set();
  mainEvent_.set();
  Join();
  // Runs after the main thread is joined, so no other thread reaps at the same time, and before
  // handler_ goes, which the sessions ask whether their peer is the manager.
  ReapSessions(true);
  // A job that a reception kept from being dropped goes now that every session is gone.
  {
    SimpleLockGuard hold(jobLock_);
    if (plugin_ != nullptr || jobServer_.load() != nullptr) DropJobLocked(true);
  }
  // The handler was built with a pointer to udp_'s server, so it must go before udp_ does.
  handler_.reset();
  listener_.reset();
  udp_.reset();
  // The hook is a member of this object, so the log must forget it before the members are
  // destroyed. Removing it last lets the lines of the shutdown still reach the cache.
  if (Log() != nullptr) Log()->RemoveCallBack(&logHook_);
}

// ---- Configuration ----

bool TheNetworkServer::Load() {
  // The host's callback runs even when the base load failed, since both results are taken before
  // they are combined. Having no callback counts as success.
  const bool base = nrXmlServerCfg::Load();
  const bool host = cfg_ == nullptr || cfg_->OnConfigLoad(*this);
  return base && host;
}

bool TheNetworkServer::Save() {
  const bool base = nrXmlServerCfg::Save();
  const bool host = cfg_ == nullptr || cfg_->OnConfigSave(*this);
  return base && host;
}

// ---- Init ----

bool TheNetworkServer::Init(const wchar_t* path, nrXmlCfgCB* cfg, nrSysLogCB* log) {
  cfg_ = cfg;
  if (!Initialize(path, log)) return false;
  nrSysLog* serverLog = Log();
  serverLog->AddCallBack(&logHook_);

  tag_nrServer* record = Server();
  nrCServer* object = ServerObject();
  {
    std::lock_guard<std::mutex> hold(recordLock_);
    gSysInfo(&record->SysInfo, ConfigPath());
    record->SysInfo.Mac = m_SrvSettings.ServerMAC;
    // A server of type 2 on a computer named NODE is recorded as NODE-2; type 0 keeps the plain
    // name. The new name is built in a string of its own because CopyCut can't read from the field
    // it writes.
    if (ServerType() > 0) {
      const std::wstring name = std::wstring(record->SysInfo.ComputerName) + L"-" + std::to_wstring(ServerType());
      CopyCut(record->SysInfo.ComputerName, 256, name.c_str());
    }
  }
  // Later read without a lock by the handler's construction, ModuleList and Mac(). That works
  // because it is set before initialized_ lets StartServer go on.
  mac_ = m_SrvSettings.ServerMAC;
  bool zero = true;
  for (int i = 0; i < 6; ++i) zero = zero && mac_.b[i] == 0;
  // An address of six zero bytes ends Init here. initialized_ stays false, so a later StartServer
  // returns without doing anything.
  if (zero) {
    serverLog->LogRes(LOG_ERROR, kMsgNoMac);
    return false;
  }

  serverLog->LogRes(LOG_INFO, kMsgStarted);
  serverLog->LogRes(LOG_DEBUG, kMsgDebugOn);
  serverLog->LogRes(LOG_DEBUGEX, kMsgDebugExOn);
  serverLog->Log(LOG_DEBUGEX, L"MAC: %s", gMacToText(mac_).c_str());
  serverLog->Log(LOG_DEBUG, L"Server address override: %s", m_SrvSettings.ServerName);

  nrPluginManager* plugins = PluginManager();
  auto* registry = dynamic_cast<nrPlugMgrImp*>(plugins);
  FARMCORE_DESCRIPTOR d;
  int adapters = 0;
  // The next index goes into i only after the body, because GetModuleInfo(i) below needs the index
  // with which this descriptor was fetched. Enum ends the loop with -1.
  for (int i = 0, next = 0; plugins != nullptr && (next = plugins->Enum(i, &d)) != -1; i = next) {
    ++adapters;
    {
      std::lock_guard<std::mutex> hold(recordLock_);
      object->AddPlugin(d);
    }
    const tag_nrModuleInfo* module = registry != nullptr ? registry->GetModuleInfo(i) : nullptr;
    const wchar_t* where = nullptr;
    if (module != nullptr && module->ModulePath[0] != L'\0') {
      where = module->ModulePath;
    } else if (module != nullptr && module->Description[0] != L'\0') {
      where = module->Description;
    }
    // A described adapter has no module file of its own: its line names no place.
    if (where != nullptr) {
      serverLog->LogRes(LOG_INFO, kMsgPluginLoaded, d.Name, where);
    } else {
      serverLog->Log(LOG_INFO, L"Job type %s loaded.", d.Name);
    }
  }
  if (adapters == 0) {
    // The server still starts and reports to its manager, but every job sent to it waits:
    // say so where the user looks.
    std::wstring root = SystemPath() != nullptr ? SystemPath()->RootDir() : L"";
    // The message puts "Adapters/" straight after the root, so a missing separator is added here.
    // An empty root stays empty, otherwise the text would point to /Adapters/.
    if (!root.empty() && root.back() != L'/') root += L'/';
    serverLog->Log(LOG_ERROR,
                   L"This render server has no adapter: none was found in %sAdapters/. It can run no job until an "
                   L"adapter (such as taskrunner) is installed there and the server is started again.",
                   root.c_str());
  }

  {
    std::lock_guard<std::mutex> hold(recordLock_);
    gGetLocalTime(&record->NetStatus.BootTime);
    object->SetHandle(mac_);
  }
  // Adapters a crashed run of this server left working are ended before it takes work:
  // the record lies beside the work folder, which every job reception empties.
  if (SystemPath() != nullptr) {
    std::wstring work = SystemPath()->ServerWork();
    while (!work.empty() && (work.back() == L'/' || work.back() == L'\\')) work.pop_back();
    // With the trailing separators gone, a work folder /farm/work/ gives /farm/work.runs beside
    // it, not /farm/work/.runs inside it, where the next job reception would delete it. An empty
    // folder name is skipped, as it would give a bare .runs in the current directory.
    const int ended = work.empty() ? 0 : gTakeOverAdapterRunRecord(work + L".runs");
    if (ended > 0) {
      serverLog->Log(LOG_WARNING, L"%d adapter processes left working by this server's previous run were ended.", ended);
    }
  }
  // Set as the last step: StartServer tests it, so a failed Init can't be followed by a start.
  initialized_.store(true);
  return true;
}

void* TheNetworkServer::LoadResourceDll(bool gui) {
  nrSystemPath* paths = SystemPath();
  if (paths == nullptr) return nullptr;
  // An installation without a language setting, or whose language has no texts installed,
  // uses the English texts.
  std::wstring missing;
  const std::wstring file = gChooseLanguageFile(paths, gui ? L"server_%s.res" : L"nodewarden_%s.res", &missing);
  if (!missing.empty() && Log() != nullptr) {
    Log()->Log(LOG_WARNING, L"The texts of the language %s (%s) are not installed; the render server shows English.",
               nrSPathImp::QueryLanguage(missing.c_str()), missing.c_str());
  }
  auto module = std::make_unique<g_DynaLib>();
  if (!module->OpenAsRes(file.c_str())) return nullptr;
  // The old module is replaced only once the new one is open, so a failed call leaves the earlier
  // texts usable. A successful call ends the earlier handle, also when the two calls differ in
  // gui, as there is one slot for both.
  resource_ = std::move(module);
  return resource_->Handle();
}

std::wstring TheNetworkServer::ServerName() {
  std::lock_guard<std::mutex> hold(recordLock_);
  tag_nrServer* record = Server();
  return record != nullptr ? record->SysInfo.ComputerName : L"";
}

uint16_t TheNetworkServer::UdpPort() {
  std::lock_guard<std::mutex> hold(serveLock_);
  if (!udp_ || udp_->Server() == nullptr) return 0;
  try {
    return udp_->Server()->Port();
  } catch (int) {
    return 0;
  }
}

// ---- Start and close ----

void TheNetworkServer::StartServer() {
  // The call blocks for as long as connections are accepted, so the host gives it a thread. Once
  // stop_ is set, as by a final close, it returns at once.
  if (!initialized_.load() || stop_.load()) return;
  {
    std::lock_guard<std::mutex> hold(serveLock_);
    if (serving_) return;
    serving_ = true;
  }
  // Set before any endpoint exists, so that a CloseServer arriving during the start isn't ignored.
  running_.store(true);
  nrSysLog* log = Log();
  try {
    GInetAddress address;
    if (!address.SetHost(m_SrvSettings.ServerName)) {
      // A name that resolves to nothing (a server's name written where its address goes) is
      // no reason to stay away from the farm, nor to listen on loopback, where no manager on
      // another machine reaches the server: it listens on this machine's address, and says so.
      const std::wstring why = gSocketErrorText(address.GetError());
      address.SetHost(nullptr);
      log->Log(LOG_WARNING, L"The server address %s (ServerName) does not resolve: %s. The render server listens on "
               L"this machine's address %s.", m_SrvSettings.ServerName, why.c_str(), address.Address());
    }
    try {
      auto udp = std::make_unique<UDPSession3>(address, &mainEvent_);
      // The filter is in place before the session's thread starts, so no datagram is taken without
      // having passed AdmitPeer.
      udp->SetPeerFilter(
        [this](const GInetAddress& peer, unsigned arrival) { return AdmitPeer(peer, L"UDP", arrival); });
      std::lock_guard<std::mutex> hold(serveLock_);
      udp_ = std::move(udp);
    } catch (int) {
      log->LogRes(LOG_ERROR, kMsgNoUdpSession);
      throw 0;
    }
    udp_->SetThreadName("srv-udp");
    udp_->Start();
    // The handler made below needs udp_->Server(), so the start waits up to five seconds for the
    // socket and gives up if the session isn't active by then.
    if (!udp_->WaitForSocket(5000) || !udp_->Active()) {
      log->LogRes(LOG_ERROR, kMsgUdpStopped);
      throw 0;
    }
    const uint16_t port = static_cast<uint16_t>(m_GeneralSettings.ServerPort);
    try {
      auto listener = std::make_unique<TCPServer>(address.Family(), address.Storage(), port);
      std::lock_guard<std::mutex> hold(serveLock_);
      listener_ = std::move(listener);
    } catch (int) {
      log->LogRes(LOG_ERROR, kMsgTcpFailed);
      throw 0;
    }
    tcpPort_.store(listener_->Port());
    log->Log(LOG_DEBUGEX, L"TCP server started listening on port: %d", static_cast<int>(tcpPort_.load()));
    {
      // CloseServer may come on another thread while the start is under way.
      auto handler = std::make_unique<ConnectionHandler>(this, udp_->Server(), mac_, tcpPort_.load());
      std::lock_guard<std::mutex> hold(serveLock_);
      handler_ = std::move(handler);
    }

    SetThreadName("srv-main");
    // Run uses handler_ and udp_ without testing them, so the thread may start only when both
    // exist.
    Start();
    // Waits at most 50 times 100 ms, five seconds, for the thread to become active. A set stop_
    // means that the main loop has already ended or that a close came in, and the start is given
    // up.
    for (int i = 0; i < 50 && !ThreadActive(); ++i) {
      if (stop_.load()) {
        log->LogRes(LOG_ERROR, kMsgMainLoopFailed);
        throw 0;
      }
      stopEvent_.timedWait(100);
    }

    int failures = 0;
    while (!stop_.load()) {
      sockaddr_storage from{};
      const int socket = listener_->Accept(&from, &stop_);
      if (socket == kInvalidSocket) {
        // Tested before the error code, so that a wanted close isn't logged as a failure.
        // CloseServer(false) cancels the listener without setting stop_, which is why the listener
        // is asked too.
        if (stop_.load() || !listener_->Valid()) break;
        const int code = gGetLastSocketError();
        if (code == WSAEINTR) continue;
        if (++failures > kAcceptFailuresTolerated) {
          log->LogRes(LOG_WARNING, kMsgAcceptFailed, code);
          break;
        }
        continue;
      }
      failures = 0;
      const GInetAddress peer(from);
      if (!AdmitPeer(peer, L"TCP")) {
        gCloseAccepted(socket);
        continue;
      }
      if (!handler_->AcceptsConnection(peer)) {
        log->Log(LOG_WARNING, L"A connection from %s was refused: it is not from this server's manager.",
                 peer.Address());
        gCloseAccepted(socket);
        continue;
      }
      auto* session = new ServerTCPSession(socket, this, peer);
      log->LogRes(LOG_DEBUG, kMsgManagerConnected);
      // Stored before AdoptSession starts the thread, so the session finds the link state as it
      // was when its connection was accepted.
      savedLinkState_.store(handler_->LinkState());
      // The result needs no check: on failure AdoptSession has logged and deleted the session. The
      // pointer must not be used after this call, as the main loop may delete the session at any
      // time.
      AdoptSession(session);
    }
  } catch (int code) {
    // 0: the failure was logged where it happened.
    if (code == WSAEADDRINUSE) {
      log->LogRes(LOG_ERROR, kMsgPortInUse, static_cast<int>(m_GeneralSettings.ServerPort));
    } else if (code != 0) {
      log->LogRes(LOG_ERROR, kMsgStartError, code);
    }
  }
  // Reached after a failed start as well. running_ stays set, so a later CloseServer still does
  // the whole shutdown.
  std::lock_guard<std::mutex> hold(serveLock_);
  serving_ = false;
  // Notified with the lock held, so the destructor can't pass its wait and destroy served_ while
  // this call is still using it.
  served_.notify_all();
}

bool TheNetworkServer::AdmitPeer(const GInetAddress& peer, const wchar_t* port, unsigned arrivalInterface) {
  const bool datagram = std::wcscmp(port, L"UDP") == 0;
  const std::wstring where = std::wstring(L"the server's ") + port + L" port";
  return gAdmitFarmPeer(peer, datagram, where.c_str(), [this](const std::wstring& line) {
    // The line goes in as an argument, not as the format, so a percent sign in it is printed as it
    // is.
    if (Log() != nullptr) Log()->Log(LOG_WARNING, L"%s", line.c_str());
  }, arrivalInterface);
}

// Without final, the job is ended, the manager is told and accepting stops, but the main loop goes
// on and running_ stays set, so that a later final call can do the rest. The final call joins the
// main thread and must not come from it.
void TheNetworkServer::CloseServer(bool final) {
  if (!running_.load()) return;
  // The start may still be making the manager link on its own thread: the link is taken
  // under the serve lock, and only once it exists is the manager told.
  auto sendServerDown = [this] {
    ConnectionHandler* handler = nullptr;
    {
      std::lock_guard<std::mutex> hold(serveLock_);
      handler = handler_.get();
    }
    if (handler != nullptr) handler->SendServerDown();
  };
  EndJob();
  if (Log() != nullptr) Log()->LogRes(LOG_DEBUG, kMsgShuttingDown);
  sendServerDown();
  if (!final) {
    std::lock_guard<std::mutex> hold(serveLock_);
    if (listener_) listener_->Cancel();
    return;
  }
  running_.store(false);
  // Told a second time, which also covers a manager link that StartServer made only after the
  // first attempt found none.
  sendServerDown();
  DropJob(true);
  // The flag is set before the events, so a woken thread finds it. stopEvent_ cuts short the pause
  // at the start of Run, mainEvent_ the idle sleep.
  stop_.store(true);
  stopEvent_.set();
  mainEvent_.set();
  {
    std::lock_guard<std::mutex> hold(serveLock_);
    if (listener_) listener_->Cancel();
  }
  Join();
  if (Log() != nullptr) Log()->LogRes(LOG_DEBUG, kMsgStopped);
}

// ---- Main loop ----

void TheNetworkServer::Run() {
  stopEvent_.timedWait(fc::clock::StartPauseMs(kStartPauseMs));
  std::unique_ptr<GInboundPacket> packet;
  while (!stop_.load()) {
    try {
      // Reset before looking for work, not after: a wake that comes during the turn then stays set
      // and the sleep below returns at once. Reset just before the sleep, it would be lost.
      mainEvent_.reset();
      if (handler_->RegistrationState() != ConnectionHandler::kRegistered) handler_->Step();
      packet.reset(udp_->ReadUDPQueue());
      if (packet) handler_->Dispatch(*packet);
      handler_->CheckManager();
      StepJob();
      // While packets are waiting, the loop neither sleeps nor reaps sessions. StepJob has already
      // run by then, so job time-outs are kept under heavy traffic too.
      if (packet) {
        std::this_thread::yield();
        continue;
      }
      ReapSessions(false);
      // Idle, the loop sleeps until something wakes it, at most kIdleWaitMs, and no longer
      // than until the next announcement is due while the server is not registered.
      if (!stop_.load()) mainEvent_.timedWait(std::min(kIdleWaitMs, handler_->MsUntilStepDue()));
    } catch (int code) {
      if (Log() != nullptr) Log()->LogRes(LOG_DEBUG, kMsgSocketError, code);
      break;
    }
  }
  packet.reset();
  // The accept loop watches the same flag, so a main loop that ended on a socket error also ends
  // StartServer.
  stop_.store(true);
}

bool TheNetworkServer::AdoptSession(ServerTCPSession* session) {
  // The session runs before the main loop can see it.
  if (session->Start() == 0) {
    if (Log() != nullptr) {
      Log()->Log(LOG_ERROR, L"No thread for the connection from %s: it is closed.", session->Peer().Address());
    }
    // The session was never listed, so no other thread can hold the pointer.
    delete session;
    return false;
  }
  SimpleLockGuard hold(sessions_);
  sessions_.Add(&session, 1);
  return true;
}

// Takes one session off the list per pass and deletes it after releasing the lock, since the
// delete joins a thread and AdoptSession needs the lock meanwhile. Each pass searches from the
// start, because a deletion shifts the indices.
void TheNetworkServer::ReapSessions(bool all) {
  for (;;) {
    ServerTCPSession* victim = nullptr;
    {
      SimpleLockGuard hold(sessions_);
      for (int i = 0; i < sessions_.Count(); ++i) {
        ServerTCPSession* s = sessions_[i];
        if (all || !s->ThreadActive()) {
          victim = s;
          sessions_.Delete(i, 1);
          break;
        }
      }
    }
    if (victim == nullptr) return;
    delete victim;  // ends and joins its thread
  }
}

// ---- Documents and counters ----

void TheNetworkServer::CountTcpRequest() {
  std::lock_guard<std::mutex> hold(recordLock_);
  if (Server() != nullptr) ++Server()->NetStatus.TcpRequests;
}

GNetworkStatusBlock TheNetworkServer::NetworkStatus() {
  GNetworkStatusBlock status;
  std::lock_guard<std::mutex> hold(recordLock_);
  tag_nrServer* record = Server();
  if (record == nullptr) return status;
  if (udp_) {
    // These three are copied from the UDP session's own counters at each call. TcpRequests isn't,
    // since CountTcpRequest counts it directly in the record.
    record->NetStatus.DroppedPackets = static_cast<uint32_t>(udp_->dropped.load());
    record->NetStatus.BadPackets = static_cast<uint32_t>(udp_->invalid.load());
    record->NetStatus.UdpRequests = static_cast<uint32_t>(udp_->received.load());
  }
  status.dropped = record->NetStatus.DroppedPackets;
  status.bad = record->NetStatus.BadPackets;
  status.tcpRequests = record->NetStatus.TcpRequests;
  status.udpRequests = record->NetStatus.UdpRequests;
  status.bootTime = record->NetStatus.BootTime;
  return status;
}

bool TheNetworkServer::ServerDocument(std::string& out) {
  std::lock_guard<std::mutex> hold(recordLock_);
  nrCServer* object = ServerObject();
  // Saving and writing out happen under one hold of recordLock_, so no counter or adapter changes
  // between them. On failure, out is left as it was.
  if (object == nullptr || !object->Save()) return false;
  CSimpleStream text;
  if (object->WriteBuffer(text) == 0) return false;
  out = text.Buffer() != nullptr ? fc::WideToUtf8(text.Buffer()) : std::string();
  return true;
}

// Lists this server first, then the library, then the registry's modules if there is a registry.
// recordLock_ must not be held by the caller, as ServerName takes it. An empty string means that
// the list could not be written.
std::string TheNetworkServer::ModuleList() {
  nrCModuleInfoList list;
  tag_nrModuleInfo self{};
  self.Type = 2;
  self.VersionMajor = 2016;
  self.VersionBuild = 1727;
  self.ServerHandle = mac_;
  CopyCut(self.Name, 256, ServerName().c_str());
  CopyCut(self.Description, 256, m_SrvSettings.Description);
  CopyCut(self.Platform, 256, L"Linux");
  CopyCut(self.ModulePath, 256, ProgramPath().c_str());
  list.Add(&self, 1);
  tag_nrModuleInfo library{};
  nrGetModuleInfo(library);
  list.Add(&library, 1);
  if (auto* registry = dynamic_cast<nrPlugMgrImp*>(PluginManager())) registry->GetModules(list);
  if (!list.Save()) return std::string();
  CSimpleStream text;
  if (list.WriteBuffer(text) == 0) return std::string();
  return text.Buffer() != nullptr ? fc::WideToUtf8(text.Buffer()) : std::string();
}
