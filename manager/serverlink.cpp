// The link to one render server: datagrams, pings and the TCP worker.
#include "manager/serverlink.h"

#include <string>

#include "foundation/logs/nrsyslog.h"
#include "manager/clients.h"
#include "manager/servermanager.h"
#include "manager/themanager.h"
#include "platform/clock/clock.h"
#include "platform/thread/threadname.h"
#include "transport/packetdata.h"
#include "transport/socket.h"
#include "transport/udp.h"

namespace {

constexpr uint32_t kAnnounceCode = static_cast<uint32_t>(GPacketCode::Announce);

// The same address and the same port.
bool SameEndpoint(const GInetAddress& a, const GInetAddress& b) { return a == b && a.Port() == b.Port(); }

// "192.0.2.7 port 3233".
std::wstring EndpointText(const GInetAddress& a) {
  return std::wstring(a.Address()) + L" port " + std::to_wstring(a.Port());
}

// " (5 more since the last such line)", or nothing for none.
std::wstring MoreSince(int unlogged) {
  return unlogged > 0 ? L" (" + std::to_wstring(unlogged) + L" more since the last such line)" : std::wstring();
}

}  // namespace

ServerConnection::ServerConnection(TheServerManager& server) : server_(server) {}

ServerConnection::~ServerConnection() {
  RequestStop();
  Cancel();
  Join();
}

void ServerConnection::RestartTimer(uint32_t ms) {
  std::lock_guard<std::mutex> guard(mutex_);
  timer_.Set(ms);
}

void ServerConnection::RestartTimer() {
  std::lock_guard<std::mutex> guard(mutex_);
  timer_.StartTimer();
}

GInetAddress ServerConnection::Address() {
  std::lock_guard<std::mutex> guard(mutex_);
  return address_;
}

GInetAddress ServerConnection::PendingAddress() {
  std::lock_guard<std::mutex> guard(mutex_);
  return pendingAddress_;
}

bool ServerConnection::Send(GPacketCode code, const void* data, int length) {
  TheNetworkManager* m = server_.Manager();
  if (m == nullptr || m->Session() == nullptr || m->Session()->Server() == nullptr) return false;
  const tag_GMAC mac = m->m_MgrSettings.ManagerMAC;
  const GPacket packet(gPacketCommand(code), &mac, data, length);
  const GInetAddress to = Address();
  if (to.Family() == 0) return false;
  try {
    return m->Session()->Server()->SendTo(to, packet, LOG_ERROR) == kPacketLength;
  } catch (int) {
    return false;
  }
}

bool ServerConnection::SendDigit(char digit) { return Send(GPacketCode::Digit, &digit, 1); }

void ServerConnection::SendManagerDown() {
  const uint16_t s = LinkState();
  if (s == kLinkUp || s == kLinkPinging) Send(GPacketCode::ManagerDown, nullptr, 0);
}

void ServerConnection::HandlePacket(const GInboundPacket& packet) {
  TheNetworkManager* m = server_.Manager();
  nrSysLog* log = m != nullptr ? m->Log() : nullptr;
  const uint32_t code = packet.Command() - kPacketCommandBase;
  const int digit = gReadDigit(packet);
  const GInetAddress registered = Address();
  const bool fromRegistered = registered.Family() != 0 && SameEndpoint(registered, packet.From());

  if (code == kAnnounceCode) {
    if (gIsMacZero(*packet.Mac())) return;
    std::wstring name;
    uint16_t port = 0;
    gReadAnnounce(packet, name, port);
    if (port == 0 && m != nullptr) port = static_cast<uint16_t>(m->m_GeneralSettings.ServerPort);
    if (registered.Family() != 0 && !fromRegistered) {
      AnnouncedElsewhere(packet.From(), port);
      return;
    }
    if (fromRegistered) HeardFromRegistered();
    // A running exchange keeps the endpoint and the port it started with.
    if (TcpOperation() == kTcpNone) {
      tcpPort_ = port;
      std::lock_guard<std::mutex> guard(mutex_);
      pendingAddress_ = packet.From();
    }
    RequestRegistration();
    return;
  }

  if (!fromRegistered) {
    if (digit == '0') return;
    if (registered.Family() == 0) {
      if (log != nullptr) log->LogRes(LOG_DEBUG, 1200);
    } else {
      LogStray(packet.From());
    }
    return;
  }
  HeardFromRegistered();

  if (LinkState() == kLinkDown) {
    if (digit != '0' && log != nullptr) log->LogRes(LOG_DEBUG, 1200);
    return;
  }

  switch (static_cast<GPacketCode>(code)) {
    case GPacketCode::Digit:
    case GPacketCode::Ping:
    case GPacketCode::TaskComplete:
    case GPacketCode::TaskError:
    case GPacketCode::NetworkStatus:
    case GPacketCode::PlugMessage:
    case GPacketCode::DeferredTaskError:
    case GPacketCode::DeferredTaskComplete:
    case GPacketCode::TaskBlock: {
      // A live server: the ping budget starts again (before any answer leaves, so the
      // server's next packet always finds the timer restarted). An exchange in progress
      // keeps its state.
      const uint16_t s = LinkState();
      if (s == kLinkUp || s == kLinkPinging) {
        SetLinkState(kLinkUp);
        if (m != nullptr) RestartTimer(static_cast<uint32_t>(m->m_TimeSettings.AckTimeout));
      } else {
        RestartTimer();
      }
      break;
    }
    case GPacketCode::ServerDown:
      break;
    default:
      if (log != nullptr) log->LogRes(LOG_DEBUG, 1202, static_cast<int>(code), server_.Name());
      return;
  }

  switch (static_cast<GPacketCode>(code)) {
    case GPacketCode::Digit:
      if (digit != '0') server_.HandleWorkPacket(packet);
      break;
    case GPacketCode::ServerDown:
      // The server said so from where it is registered: nobody is there any more.
      endpointSilent_ = true;
      server_.ServerGoingDown();
      return;
    case GPacketCode::Ping:
      if (log != nullptr) log->LogRes(LOG_DEBUGEX, 1201, server_.Name());
      SendDigit('0');
      break;
    case GPacketCode::TaskComplete:
    case GPacketCode::TaskError:
    case GPacketCode::NetworkStatus:
    case GPacketCode::PlugMessage:
    case GPacketCode::DeferredTaskError:
    case GPacketCode::DeferredTaskComplete:
    case GPacketCode::TaskBlock:
      server_.HandleWorkPacket(packet);
      break;
    default:
      break;
  }
}

void ServerConnection::ContactAtStart(const GInetAddress& address, uint16_t tcpPort) {
  {
    // Where the server was registered stays its endpoint until it proves to be elsewhere.
    std::lock_guard<std::mutex> guard(mutex_);
    pendingAddress_ = address;
    address_ = address;
  }
  tcpPort_ = tcpPort;
  contactPending_ = true;
}

void ServerConnection::RequestRegistration() {
  TheNetworkManager* m = server_.Manager();
  nrSysLog* log = m != nullptr ? m->Log() : nullptr;
  TheServerCollection* owner = server_.Owner();
  const int running = owner != nullptr ? owner->RunningExchanges(kTcpRegister) : 0;
  const int limit = m != nullptr ? m->m_MgrSettings.MaxConcurrentAssignments : 4;
  if (TcpOperation() != kTcpNone) {
    // Our own exchange is still running: its end decides the link state.
    if (log != nullptr) {
      log->LogRes(LOG_WARNING, 1479);
      log->LogRes(LOG_INFO, 1183);
    }
    return;
  }
  // Servers already waiting for a slot are not passed by a newcomer: the queue decides who
  // takes the next free one.
  const bool queued = owner != nullptr && owner->OthersWaitToRegister(server_);
  if (running < limit && !queued) {
    if (log != nullptr) log->LogRes(LOG_DEBUG, 1182);
    if (StartRegistration()) return;
  }
  if (log != nullptr) log->LogRes(LOG_INFO, 1183);
  SetLinkState(kLinkDown);
  if ((running >= limit || queued) && owner != nullptr) {
    // Only the slots were taken: the server is registered in its turn when one frees, unless
    // its own next announce finds a slot first.
    registrationWaiting_ = true;
    owner->WaitForSlot(server_);
  }
}

bool ServerConnection::StartRegistration() {
  // A server that registers again has lost whatever it held: its tasks go back first.
  if (server_.Assignment().Job() != nullptr) server_.ReleaseOnLinkDown();
  contactPending_ = false;  // the server found this manager on its own
  startUpContact_ = false;
  registrationWaiting_ = false;
  return StartWorker(kTcpRegister);
}

bool ServerConnection::EndRegistrationWait() {
  if (!registrationWaiting_.exchange(false)) return false;
  if (LinkState() != kLinkDown || TcpOperation() != kTcpNone) return false;
  TheNetworkManager* m = server_.Manager();
  if (m != nullptr && m->Log() != nullptr) m->Log()->LogRes(LOG_DEBUG, 1182);
  return StartRegistration();
}

bool ServerConnection::Poll() {
  TheNetworkManager* m = server_.Manager();
  nrSysLog* log = m != nullptr ? m->Log() : nullptr;
  LogHeldCounts();
  StepCheck();
  const uint16_t s = LinkState();
  if (s > kLinkAnnounced) return true;
  if (s == kLinkDown) {
    server_.ReleaseOnLinkDown();
    // The start-up contact: tried once, when a TCP exchange may start; a server that
    // cannot be reached announces itself when it notices that its manager was gone.
    TheServerCollection* owner = server_.Owner();
    const int limit = m != nullptr ? m->m_MgrSettings.MaxConcurrentAssignments : 4;
    if (contactPending_ && TcpOperation() == kTcpNone &&
        (owner == nullptr || owner->RunningExchanges(kTcpRegister) < limit)) {
      contactPending_ = false;
      if (log != nullptr) {
        log->Log(LOG_INFO, L"Contacting render server %s at %s, where it was last registered.", server_.Name(),
                 PendingAddress().Address());
      }
      startUpContact_ = true;
      StartWorker(kTcpRegister);
    }
    return false;
  }
  if (s == kLinkExchange || s == kLinkAnnounced || m == nullptr) return false;
  const uint32_t fast = static_cast<uint32_t>(m->m_TimeSettings.FastTimeout);
  uint16_t tries = 0;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!timer_.IsTimeout()) return true;
    if (s == kLinkPinging) {
      tries = tries_;
      if (tries != 0) --tries_;
    }
  }
  if (s == kLinkPinging && tries == 0) {
    if (log != nullptr) log->LogRes(LOG_ERROR, 1198, server_.Name());
    endpointSilent_ = true;
    SetLinkState(kLinkDown);
    m->NotifyClients(kUpdateServer, server_.HandleStr());
    m->NotifyClients(kUpdateServerDown, server_.HandleStr());
    return false;
  }
  {
    // The timer starts before the ping leaves, so an answer never precedes it.
    std::lock_guard<std::mutex> guard(mutex_);
    timer_.Set(fast);
    if (s == kLinkUp) {
      state_ = kLinkPinging;
      tries_ = static_cast<uint16_t>(m->m_TimeSettings.AckRetries);
    }
  }
  if (!Send(GPacketCode::Ping, nullptr, 0)) {
    if (log != nullptr) log->LogRes(LOG_ERROR, 1199, server_.Name());
    SetLinkState(kLinkDown);
    return false;
  }
  return true;
}

bool ServerConnection::StartWorker(int operation) {
  if (TcpOperation() != kTcpNone) return false;
  if (worker_.joinable()) worker_.join();  // the previous exchange has ended
  stop_ = false;
  cancelled_ = false;
  if (operation == kTcpRegister) server_.BeginRegistration();
  operation_ = operation;
  SetLinkState(kLinkExchange);
  try {
    worker_ = std::thread([this] {
      fcplatform::SetCurrentThreadName("mgr-srvlink");
      Run();
    });
  } catch (...) {
    operation_ = kTcpNone;
    SetLinkState(kLinkDown);
    return false;
  }
  return true;
}

void ServerConnection::Cancel() {
  std::lock_guard<std::mutex> guard(mutex_);
  cancelled_ = true;
  if (socket_ != nullptr) socket_->Cancel();
}

void ServerConnection::Join() {
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

void ServerConnection::Run() {
  TheNetworkManager* m = server_.Manager();
  nrSysLog* log = m != nullptr ? m->Log() : nullptr;
  const int operation = operation_.load();
  if (!stop_) {
    GInetAddress to = operation == kTcpRegister ? PendingAddress() : Address();
    to.SetPort(TcpPort());
    if (log != nullptr) log->Log(LOG_DEBUGEX, L"Starting TCP connection to %s:%d", to.Address(), static_cast<int>(to.Port()));
    try {
      // A registration's peer must take the connection soon; a registered server's job
      // transfer waits as long as connecting takes.
      TCPClient client(to, operation == kTcpRegister ? kAcceptWaitMs : 0);
      {
        std::lock_guard<std::mutex> guard(mutex_);
        socket_ = &client;
        if (cancelled_) client.Cancel();
      }
      if (operation == kTcpRegister) {
        server_.FetchConnectionInfo(client);
      } else if (operation == kTcpSendJob) {
        server_.SendJob(client);
      }
      std::lock_guard<std::mutex> guard(mutex_);
      socket_ = nullptr;
    } catch (int code) {
      {
        std::lock_guard<std::mutex> guard(mutex_);
        socket_ = nullptr;
      }
      if (!stop_) {
        if (log != nullptr) log->LogRes(LOG_ERROR, 1197, code, server_.Name());
        // Nobody listens where the server was registered before this manager started: the
        // server is registered wherever it announces itself next.
        if (operation == kTcpRegister && startUpContact_) endpointSilent_ = true;
        SetLinkState(kLinkDown);
      }
    }
  }
  // An exchange that did not set the link state itself leaves the link up. (A finished
  // registration has set the state and started the timer already: a restart here could
  // come after packets that were meant to find the timer running.)
  uint16_t expected = kLinkExchange;
  if (state_.compare_exchange_strong(expected, kLinkUp)) RestartTimer();
  operation_ = kTcpNone;
  if (m != nullptr) m->WakeEvent().set();
}

void ServerConnection::AdoptAddress(const GInetAddress& from) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    address_ = from;
  }
  endpointSilent_ = false;
}

// ---- Announces from elsewhere ----

void ServerConnection::AnnouncedElsewhere(const GInetAddress& from, uint16_t tcpPort) {
  TheNetworkManager* m = server_.Manager();
  nrSysLog* log = m != nullptr ? m->Log() : nullptr;
  if (TcpOperation() != kTcpNone) {
    // The newcomer that won the check is being registered: its repeats are as any
    // announce during a registration. Anyone else waits for the exchange to end.
    if (TcpOperation() == kTcpRegister && SameEndpoint(PendingAddress(), from)) {
      RequestRegistration();
    } else {
      LogRefusal(from, L"a TCP exchange with the server is under way");
    }
    return;
  }
  if (endpointSilent_) {
    if (log != nullptr) {
      log->Log(LOG_INFO, L"Render server %s (%s) announced itself from %s; it went silent at %s, where it was registered.",
               server_.Name(), server_.HandleStr(), EndpointText(from).c_str(), EndpointText(Address()).c_str());
    }
    checking_ = false;
    tcpPort_ = tcpPort;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      pendingAddress_ = from;
    }
    RequestRegistration();
    return;
  }
  if (checking_) {
    // The latest announce is the one the server moves to.
    newcomer_ = from;
    newcomerTcpPort_ = tcpPort;
    return;
  }
  if (fc::clock::MonotonicMs() < refusingUntilMs_ || m == nullptr) {
    LogRefusal(from, L"the server answered where it is registered just before");
    return;
  }
  newcomer_ = from;
  newcomerTcpPort_ = tcpPort;
  checking_ = true;
  if (log != nullptr) {
    log->Log(LOG_DEBUG, L"Render server %s (%s) announced itself from %s: it is asked at %s, where it is registered.",
             server_.Name(), server_.HandleStr(), EndpointText(from).c_str(), EndpointText(Address()).c_str());
  }
  // As the pinging state of the link machine: a ping now, then one per fast time-out while
  // tries remain, and the next time-out ends the check.
  checkTries_ = static_cast<uint16_t>(m->m_TimeSettings.AckRetries);
  checkTimer_.Set(static_cast<uint32_t>(m->m_TimeSettings.FastTimeout));
  Send(GPacketCode::Ping, nullptr, 0);
}

void ServerConnection::HeardFromRegistered() {
  endpointSilent_ = false;
  if (!checking_) return;
  checking_ = false;
  TheNetworkManager* m = server_.Manager();
  // The next check waits a fast time-out: a flood of announces costs the server a ping
  // per fast time-out at most.
  const uint64_t pause = m != nullptr ? static_cast<uint64_t>(m->m_TimeSettings.FastTimeout) : 4000;
  refusingUntilMs_ = fc::clock::MonotonicMs() + pause;
  LogRefusal(newcomer_, L"the server answers where it is registered");
}

void ServerConnection::StepCheck() {
  if (!checking_) return;
  if (!endpointSilent_) {
    // A running exchange with the server decides first.
    if (TcpOperation() != kTcpNone || !checkTimer_.IsTimeout()) return;
    if (checkTries_ != 0) {
      --checkTries_;
      checkTimer_.StartTimer();
      Send(GPacketCode::Ping, nullptr, 0);
      return;
    }
  }
  MoveToNewcomer();
}

void ServerConnection::MoveToNewcomer() {
  TheNetworkManager* m = server_.Manager();
  nrSysLog* log = m != nullptr ? m->Log() : nullptr;
  checking_ = false;
  endpointSilent_ = true;
  const uint16_t s = LinkState();
  if (s == kLinkUp || s == kLinkPinging) {
    // Down as after the ping budget: its work goes back before the new registration.
    if (log != nullptr) log->LogRes(LOG_ERROR, 1198, server_.Name());
    SetLinkState(kLinkDown);
    if (m != nullptr) {
      m->NotifyClients(kUpdateServer, server_.HandleStr());
      m->NotifyClients(kUpdateServerDown, server_.HandleStr());
    }
  }
  if (log != nullptr) {
    log->Log(LOG_INFO,
             L"Render server %s (%s) did not answer at %s, where it was registered: it is registered again at %s, "
             L"where it announced itself.",
             server_.Name(), server_.HandleStr(), EndpointText(Address()).c_str(), EndpointText(newcomer_).c_str());
  }
  tcpPort_ = newcomerTcpPort_;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    pendingAddress_ = newcomer_;
  }
  RequestRegistration();
}

void ServerConnection::LogRefusal(const GInetAddress& from, const wchar_t* why) {
  TheNetworkManager* m = server_.Manager();
  if (m == nullptr || m->Log() == nullptr || !refusalLog_.Due()) {
    ++refusalsUnlogged_;
    return;
  }
  m->Log()->Log(LOG_WARNING,
                L"An announcement of render server %s (%s) from %s was refused: %s (%s)%s.", server_.Name(),
                server_.HandleStr(), EndpointText(from).c_str(), why, EndpointText(Address()).c_str(),
                MoreSince(refusalsUnlogged_).c_str());
  refusalsUnlogged_ = 0;
}

void ServerConnection::LogStray(const GInetAddress& from) {
  TheNetworkManager* m = server_.Manager();
  if (m == nullptr || m->Log() == nullptr || !strayLog_.Due()) {
    ++straysUnlogged_;
    return;
  }
  m->Log()->Log(LOG_WARNING,
                L"A datagram for render server %s (%s) from %s was dropped: the server is registered at %s%s.",
                server_.Name(), server_.HandleStr(), EndpointText(from).c_str(), EndpointText(Address()).c_str(),
                MoreSince(straysUnlogged_).c_str());
  straysUnlogged_ = 0;
}

void ServerConnection::LogHeldCounts() {
  if (refusalsUnlogged_ == 0 && straysUnlogged_ == 0) return;
  TheNetworkManager* m = server_.Manager();
  if (m == nullptr || m->Log() == nullptr) return;
  if (refusalsUnlogged_ > 0 && refusalLog_.Due()) {
    m->Log()->Log(LOG_WARNING,
                  L"%d more announcements of render server %s (%s) from elsewhere were refused since the last such "
                  L"line (it is registered at %s).",
                  refusalsUnlogged_, server_.Name(), server_.HandleStr(), EndpointText(Address()).c_str());
    refusalsUnlogged_ = 0;
  }
  if (straysUnlogged_ > 0 && strayLog_.Due()) {
    m->Log()->Log(LOG_WARNING,
                  L"%d more datagrams for render server %s (%s) from elsewhere were dropped since the last such line "
                  L"(it is registered at %s).",
                  straysUnlogged_, server_.Name(), server_.HandleStr(), EndpointText(Address()).c_str());
    straysUnlogged_ = 0;
  }
}
