// The render server's side of the manager link: registration, dispatch, watchdog, reports.
#include "renderserver/core/connection.h"

#include <netdb.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/core/textcodec.h"
#include "foundation/core/wformat.h"
#include "foundation/logs/nrsyslog.h"
#include "platform/clock/clock.h"
#include "renderserver/core/theserver.h"
#include "transport/netif.h"
#include "transport/packetdata.h"
#include "transport/sockerr.h"

namespace {

// Resource messages of the link.
constexpr int kMsgManagerDown = 1395;
constexpr int kMsgManagerLost = 1396;
constexpr int kMsgStopRequested = 1401;
constexpr int kMsgSendError = 1448;
constexpr int kMsgAnnounceV4 = 1449;
constexpr int kMsgAnnounceManager = 1450;
constexpr int kMsgAddressNotAvailable = 1451;
constexpr int kMsgManagerFound = 1452;
constexpr int kMsgAnnounceFailed = 1453;
constexpr int kMsgNoManager = 1454;
constexpr int kMsgRegistrationRefused = 1457;
constexpr int kMsgAnnounceV6 = 1513;
constexpr int kMsgPing = 1201;
constexpr int kMsgUnknownPacket = 1202;

constexpr uint32_t kFastAnnounceMs = 3000;
// The try count that a fast phase starts with. Once it is used up, Step logs that no manager
// answered and goes over to the slow announcements.
constexpr uint16_t kFastAnnounces = 10;
constexpr uint32_t kSlowAnnounceMs = 30000;
// Used after an announcement that could not be sent: three minutes pass before a new fast phase is
// tried.
constexpr uint32_t kAnnounceRetryMs = 180000;
constexpr uint32_t kWatchdogFloorMs = 90000;

// 127.0.0.1 or ::1 (other loopback addresses are not taken for this machine).
bool IsLoopback(const GInetAddress& a) {
  const uint8_t* b = a.Storage().b;
  if (a.Family() == GAF_INET) return b[0] == 127 && b[1] == 0 && b[2] == 0 && b[3] == 1;
  if (a.Family() == GAF_INET6) {
    for (int i = 0; i < 15; ++i) {
      if (b[i] != 0) return false;
    }
    return b[15] == 1;
  }
  return false;
}

// The longest silence of the warning that ManagerName does not resolve.
constexpr uint64_t kResolveWarningMs = 60000;

// The addresses of ManagerName that a manager may have: this machine for an empty name and
// "localhost", the address itself for an address text, else the resolver's answers. False,
// with the resolver's reason, when a name has none.
bool LookUpManager(const std::wstring& name, uint16_t port, std::vector<GInetAddress>& found, std::string& why) {
  const std::string text = fc::WideToUtf8(name);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* results = nullptr;
  // With AI_NUMERICHOST this call only parses the text and sends no query, so an address text is
  // recognised without waiting for a resolver.
  const bool literal = getaddrinfo(text.c_str(), nullptr, &hints, &results) == 0;
  if (results != nullptr) freeaddrinfo(results);
  if (text.empty() || text == "localhost" || literal) {
    // An address given directly is taken as it stands; the check with gIsQualifyingAddress applies
    // only to the resolver's answers.
    found.push_back(GInetAddress(name.c_str(), port));
    return true;
  }
  hints.ai_flags = 0;
  results = nullptr;
  const int rc = getaddrinfo(text.c_str(), nullptr, &hints, &results);
  if (rc != 0) {
    // For EAI_SYSTEM the real cause is in errno, and gai_strerror would give only a general text.
    why = rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc);
    return false;
  }
  for (addrinfo* it = results; it != nullptr; it = it->ai_next) {
    if (it->ai_addr == nullptr || (it->ai_family != AF_INET && it->ai_family != AF_INET6)) continue;
    sockaddr_storage record{};
    std::memcpy(&record, it->ai_addr, it->ai_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    GInetAddress candidate(record);
    // The resolver was asked without a service, so its answers carry no port.
    candidate.SetPort(port);
    if (gIsQualifyingAddress(candidate)) found.push_back(candidate);
  }
  freeaddrinfo(results);
  // The name did resolve here, but no answer qualified. The caller gets a reason of its own for
  // this, as there is no resolver error to show.
  if (found.empty()) why = "no address this render server can reach";
  return !found.empty();
}

// Loopback or an address of one of this machine's interfaces.
bool IsThisMachine(const GInetAddress& a) {
  // Tested first, so loopback is recognised even if the interface list cannot be read.
  if (IsLoopback(a)) return true;
  std::vector<GInterfaceAddress> list;
  if (!gListInterfaceAddresses(list)) return false;
  for (const GInterfaceAddress& i : list) {
    if (i.address == a) return true;
  }
  return false;
}

}  // namespace

ConnectionHandler::ConnectionHandler(TheNetworkServer* server, UDPSocket* socket, const tag_GMAC& mac,
                                     uint16_t tcpPort)
    : server_(server), socket_(socket), mac_(mac), tcpPort_(tcpPort) {
  const int32_t ack = server->m_TimeSettings.AckTimeout;
  // The watchdog is three acknowledge time-outs, held between 90000 ms and the 32-bit maximum:
  // 20000 gives 90000 and 40000 gives 120000. The product is formed in 64 bits because three times
  // a large int32_t does not fit in 32. A time-out of 0 or less gives the floor.
  const uint64_t three = ack > 0 ? 3ull * static_cast<uint64_t>(ack) : 0;
  watchdogMs_ = three > kWatchdogFloorMs ? (three > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(three))
                                         : kWatchdogFloorMs;
  autoSearch_ = server->m_SrvSettings.AutoSearch != 0;
  managerPort_ = static_cast<uint16_t>(server->m_GeneralSettings.ManagerPort);
  if (!autoSearch_) {
    managerName_ = server->m_SrvSettings.ManagerName;
    // A name that does not resolve yet is no obstacle to starting: the failure is logged, and
    // Announce looks the name up again.
    ResolveManager();
  }
  // Three timers run side by side: the handler's own is the watchdog on the manager's silence,
  // registration_ paces the announcements, and statusTimer_ paces the status packets.
  SetTimer(watchdogMs_);
  registration_.SetState(kRegStart);
  statusTimer_.StartTimer();
}

ConnectionHandler::~ConnectionHandler() = default;

void ConnectionHandler::Log(int level, const wchar_t* format, ...) {
  nrSysLog* log = server_->ServerLog();
  if (log == nullptr) return;
  va_list args;
  va_start(args, format);
  const std::wstring text = fc::WFormatV(format, args);
  va_end(args);
  log->Queue(level, text.c_str());
}

int ConnectionHandler::RegistrationState() {
  SimpleLockGuard hold(*this);
  return registration_.State();
}

// Returns a copy made under the lock, so the caller can send to it without holding the lock.
GInetAddress ConnectionHandler::ManagerAddress() {
  SimpleLockGuard hold(*this);
  return manager_;
}

// The caller must hold the handler's lock, as every caller in this file does; the state and its
// timer have to change together for Step and MsUntilStepDue.
void ConnectionHandler::StartRegistration(uint16_t state, uint32_t timerMs) {
  registration_.SetState(state);
  registration_.SetTimer(timerMs);
}

// ---- Registration ----

bool ConnectionHandler::Announce() {
  if (socket_ == nullptr) return false;
  nrSysLog* log = server_->ServerLog();
  GInetAddress to;
  if (autoSearch_) {
    const bool v6 = socket_->Family() == GAF_INET6;
    to = GInetAddress(v6 ? L"FF02::1" : L"224.0.0.1", managerPort_);
    if (log != nullptr) log->LogRes(LOG_DEBUG, v6 ? kMsgAnnounceV6 : kMsgAnnounceV4, to.Address());
  } else {
    // The name is looked up for each announcement, so a manager that has moved to another address
    // is found without a restart. On success the list has at least one entry, so front() is valid.
    if (!ResolveManager()) return false;
    to = configured_.front();
    if (log != nullptr) log->LogRes(LOG_DEBUG, kMsgAnnounceManager);
  }
  const GPacket packet = gMakeAnnouncePacket(&mac_, server_->ServerName().c_str(), tcpPort_);
  // The same lock as in SendTo, so announcements and other packets go out on the socket one at a
  // time.
  std::lock_guard<std::mutex> hold(sendLock_);
  try {
    return socket_->SendTo(to, packet, LOG_ERROR) == kPacketLength;
  } catch (int code) {
    if (code == WSAEADDRNOTAVAIL && log != nullptr) log->LogRes(LOG_ERROR, kMsgAddressNotAvailable, to.Address());
    return false;
  }
}

// Drives the registration one step and must be called again and again; MsUntilStepDue tells when.
// The path is start, fast, slow, with waiting entered after a failed announcement. Nothing here
// leads to registered: ManagerFound does that. The handler's lock must allow a second take by the
// same thread, because Announce calls ResolveManager, which takes it again.
void ConnectionHandler::Step() {
  SimpleLockGuard hold(*this);
  nrSysLog* log = server_->ServerLog();
  auto announceFailed = [&]() {
    if (log != nullptr) log->LogRes(LOG_DEBUG, kMsgAnnounceFailed);
    StartRegistration(kRegWaiting, kAnnounceRetryMs);
  };
  auto start = [&]() {
    if (Announce()) {
      // A new fast phase gets the full number of tries, also when it is entered again from the
      // waiting state.
      registration_.SetTryCount(kFastAnnounces);
      StartRegistration(kRegFast, kFastAnnounceMs);
    } else {
      announceFailed();
    }
  };
  switch (registration_.State()) {
    case kRegStart:
      start();
      break;
    case kRegFast:
      if (LinkState() == kLinkSession) {
        // A manager is connected at this moment, so no announcement is sent. Each step during the
        // session sets the timer to the slow interval again, and the state stays fast until
        // ManagerFound or RegistrationRefused changes it.
        registration_.SetTimer(kSlowAnnounceMs);
      } else if (registration_.IsTimeout()) {
        if (registration_.Try() != 0) {
          if (Announce()) {
            registration_.StartTimer();
          } else {
            announceFailed();
          }
        } else {
          // The warning comes once, on the change to the slow phase, and not with every slow
          // announcement.
          LogNoManager();
          StartRegistration(kRegSlow, kSlowAnnounceMs);
        }
      }
      break;
    case kRegSlow:
      // There is no try count in this state: announcements go on every 30000 ms until a manager
      // registers the server or one cannot be sent.
      if (registration_.IsTimeout()) {
        if (Announce()) {
          registration_.StartTimer();
        } else {
          announceFailed();
        }
      }
      break;
    case kRegWaiting:
      if (registration_.IsTimeout()) start();
      break;
    default:  // registered, stopped
      break;
  }
}

uint32_t ConnectionHandler::MsUntilStepDue() {
  SimpleLockGuard hold(*this);
  const uint16_t state = registration_.State();
  // Neither state has a next step, so the caller gets the largest value as "nothing due".
  if (state == kRegistered || state == kRegStopped) return UINT32_MAX;
  const uint32_t elapsed = registration_.Elapsed();
  // The timer runs out once more than its time-out has passed.
  return elapsed > registration_.Timeout() ? 0 : registration_.Timeout() - elapsed + 1;
}

// Reads configured_ without taking the lock itself; Step calls it with the lock held.
void ConnectionHandler::LogNoManager() {
  nrSysLog* log = server_->ServerLog();
  if (log == nullptr) return;
  std::wstring to;
  const wchar_t* settings = nullptr;
  if (autoSearch_) {
    to = socket_ != nullptr && socket_->Family() == GAF_INET6 ? L"FF02::1" : L"224.0.0.1";
    settings = L"AutoSearch 1 searches the local network by multicast; ManagerName with AutoSearch 0 names the "
               L"manager, in quillstone.xml";
  } else {
    to = managerName_;
    // The address is added in brackets only if it differs from the configured text, so a
    // ManagerName that is already an address is not shown twice.
    if (!configured_.empty() && configured_.front().Address() != managerName_) {
      to += std::wstring(L" (") + configured_.front().Address() + L")";
    }
    settings = L"ManagerName and ManagerPort in quillstone.xml";
  }
  log->LogRes(LOG_WARNING, kMsgNoManager, to, static_cast<int>(managerPort_), settings);
}

// ---- Inbound packets ----

void ConnectionHandler::Dispatch(const GInboundPacket& packet) {
  // With the link down there is no manager to obey; only registration, not a packet, brings the
  // link back.
  if (LinkState() == kLinkDown) return;
  nrSysLog* log = server_->ServerLog();
  {
    SimpleLockGuard hold(*this);
    if (manager_.Family() == GAF_UNSPEC || !(packet.From() == manager_)) {
      Log(LOG_DEBUG, L"A packet from %s was dropped: it is not from this server's manager.", packet.From().Address());
      return;
    }
  }
  const uint32_t command = packet.Command();
  const uint32_t code = command - kPacketCommandBase;
  // A value outside the packet commands is turned into FindManager, which has no case of its own
  // here, so it ends in the default branch and the cast never sees an invalid code.
  switch (gIsPacketCommand(command) ? static_cast<GPacketCode>(code) : GPacketCode::FindManager) {
    case GPacketCode::Digit: {
      const int digit = gReadDigit(packet);
      // '5' confirms a reported block and '6' a reported error. Any other digit has no effect
      // beyond restarting the watchdog below.
      if (digit == '5') {
        server_->BlockAcknowledged();
      } else if (digit == '6') {
        server_->ErrorAcknowledged();
      }
      break;
    }
    case GPacketCode::Ping:
      if (log != nullptr) log->LogRes(LOG_DEBUGEX, kMsgPing, packet.From().Address());
      SendDigit('0');
      break;
    case GPacketCode::TaskBlock: {
      tagTASKBLOCK block;
      gReadTaskBlock(packet.DataBytes(), block.count, block.hTask);
      server_->NewTaskBlock(block);
      break;
    }
    case GPacketCode::StopJob:
      if (log != nullptr) log->LogRes(LOG_INFO, kMsgStopRequested);
      server_->StopJob();
      break;
    case GPacketCode::ManagerDown: {
      SetLinkState(kLinkDown);
      {
        SimpleLockGuard hold(*this);
        StartRegistration(kRegSlow, kSlowAnnounceMs);
        manager_ = GInetAddress();
      }
      server_->SetManagerLost(kMsgManagerDown);
      // Returning here skips the common end of the method, which would start the watchdog and set
      // the link up again for a manager that has just signed off.
      return;
    }
    default:
      if (log != nullptr) {
        log->LogRes(LOG_DEBUG, kMsgUnknownPacket, static_cast<uint32_t>(command & 0xFFu), packet.From().Address());
      }
      break;
  }
  {
    SimpleLockGuard hold(*this);
    // Every packet from the manager that gets here counts as a sign of life, even one with an
    // unknown command.
    StartTimer();
  }
  SetLinkState(kLinkUp);
}

// Acts only in the kLinkUp state, so the watchdog cannot declare the manager lost in the middle of
// a session. The results are kept in two flags and acted on after the lock is released, so the
// server is not called with it held.
void ConnectionHandler::CheckManager() {
  if (LinkState() != kLinkUp) return;
  bool lost = false;
  bool status = false;
  {
    SimpleLockGuard hold(*this);
    if (IsTimeout()) {
      Log(LOG_WARNING,
          L"Server has not received an update from the Manager and has timed out; assuming the manager is down.");
      SetLinkState(kLinkDown);
      // The next announcement waits 30000 ms. If the manager registers the server by itself in
      // that time, ManagerFound accepts it and the announcement is dropped.
      StartRegistration(kRegWaiting, kSlowAnnounceMs);
      manager_ = GInetAddress();
      lost = true;
    } else if (statusTimer_.IsTimeout()) {
      statusTimer_.StartTimer();
      status = true;
    }
  }
  if (lost) server_->SetManagerLost(kMsgManagerLost);
  if (status) SendStatus();
}

// ---- Peers and sessions ----

bool ConnectionHandler::ResolveManager() {
  std::vector<GInetAddress> found;
  std::string why;
  if (!LookUpManager(managerName_, managerPort_, found, why)) {
    const uint64_t now = fc::clock::MonotonicMs();
    // The first failure is logged at once, later ones at most once in 60000 ms, although every
    // announcement may fail in the same way.
    if (!resolveWarned_ || now - resolveWarnedMs_ >= kResolveWarningMs) {
      resolveWarned_ = true;
      resolveWarnedMs_ = now;
      Log(LOG_WARNING, L"The manager name '%s' (ManagerName) does not resolve: %s. The render server tries again.",
          managerName_.c_str(), fc::Utf8ToWide(why).c_str());
    }
    return false;
  }
  SimpleLockGuard hold(*this);
  // Replaced only after a successful lookup, so the last known addresses stay valid for
  // IsConfiguredManager while the name does not resolve.
  configured_ = std::move(found);
  configuredIsLocal_ = IsThisMachine(configured_.front());
  return true;
}

bool ConnectionHandler::IsConfiguredManager(const GInetAddress& peer) {
  SimpleLockGuard hold(*this);
  for (const GInetAddress& a : configured_) {
    if (a == peer) return true;
  }
  // A manager on this machine may connect from another of its addresses than the configured one,
  // for example from an interface address when ManagerName is "localhost". So if the configured
  // manager is local, any address of this machine matches.
  return configuredIsLocal_ && IsThisMachine(peer);
}

bool ConnectionHandler::AcceptsConnection(const GInetAddress& peer) {
  if (!autoSearch_) return IsConfiguredManager(peer);
  SimpleLockGuard hold(*this);
  // When searching, any peer may connect as long as no manager is known; after that only the known
  // one may.
  return manager_.Family() == GAF_UNSPEC || peer == manager_;
}

bool ConnectionHandler::IsManager(const GInetAddress& peer) {
  if (!autoSearch_) return IsConfiguredManager(peer);
  SimpleLockGuard hold(*this);
  // Stricter than AcceptsConnection when searching: with no manager known yet, no peer is the
  // manager.
  return manager_.Family() != GAF_UNSPEC && peer == manager_;
}

void ConnectionHandler::SessionStarted() {
  SimpleLockGuard hold(*this);
  StartTimer();
  SetLinkState(kLinkSession);
}

bool ConnectionHandler::SessionEnded() {
  int expected = kLinkSession;
  // Only a link still in session goes back to up. If it was taken down meanwhile, for instance by
  // RegistrationRefused, it stays down and the result is false; a plain store would revive it.
  if (!link_.compare_exchange_strong(expected, kLinkUp)) return false;
  SimpleLockGuard hold(*this);
  // CheckManager does not look at the watchdog during a session, so its time starts afresh here
  // and a long session does not count as silence.
  StartTimer();
  return true;
}

void ConnectionHandler::ManagerFound(const GInetAddress& peer) {
  nrSysLog* log = server_->ServerLog();
  if (log != nullptr) log->LogRes(LOG_INFO, kMsgManagerFound, peer.Address());
  bool again = false;
  {
    SimpleLockGuard hold(*this);
    manager_ = peer;
    // The peer's port belongs to its connection; packets to the manager must go to the configured
    // port.
    manager_.SetPort(managerPort_);
    const uint16_t state = registration_.State();
    // A manager that registers the server while it waits to announce again (after the
    // watchdog, or before its first announcement) has found it as well: announcing again
    // would only make the manager register it once more and drop its work.
    if (state == kRegFast || state == kRegSlow || state == kRegWaiting || state == kRegStart) {
      StartRegistration(kRegistered, static_cast<uint32_t>(server_->m_TimeSettings.AckTimeout));
      // From here on the registration's time-out and try count hold the acknowledge settings and
      // no longer the announcement ones.
      registration_.SetTryCount(static_cast<uint16_t>(server_->m_TimeSettings.AckRetries));
    }
    // Registered already and not searching: the manager registered this server on its
    // own, which a manager does when it starts again.
    again = state == kRegistered;
  }
  // Both calls are made without the lock, and the news of a repeated registration comes before the
  // registration itself. The flag rests on the state read before the change above, so a first
  // registration does not set it.
  if (again) server_->ManagerRegisteredAgain();
  server_->ManagerRegistered();
}

void ConnectionHandler::RegistrationRefused(const GInetAddress& peer) {
  nrSysLog* log = server_->ServerLog();
  if (log != nullptr) log->LogRes(LOG_ERROR, kMsgRegistrationRefused, peer.Address());
  {
    SimpleLockGuard hold(*this);
    // The refusal is not final: after 30000 ms Step begins a new fast phase.
    StartRegistration(kRegWaiting, kSlowAnnounceMs);
    manager_ = GInetAddress();
  }
  SetLinkState(kLinkDown);
}

// ---- Outbound packets ----

bool ConnectionHandler::SendTo(const GInetAddress& to, const GPacket& packet) {
  if (socket_ == nullptr || to.Family() == GAF_UNSPEC) return false;
  std::lock_guard<std::mutex> hold(sendLock_);
  try {
    // Only a send of the whole packet counts as success; a shorter one gives false without an
    // exception.
    return socket_->SendTo(to, packet, LOG_ERROR) == kPacketLength;
  } catch (int code) {
    nrSysLog* log = server_->ServerLog();
    if (log != nullptr) log->LogRes(LOG_ERROR, kMsgSendError, code);
    return false;
  }
}

// Without force, packets go out only while the link is up, so they are dropped and not queued when
// it is down or in session. Callers that ignore the result lose the packet. SendServerDown is the
// one caller that uses force.
bool ConnectionHandler::Send(const GPacket& packet, bool force) {
  if (!force && LinkState() != kLinkUp) return false;
  return SendTo(ManagerAddress(), packet);
}

void ConnectionHandler::SendDigit(char digit) { Send(gMakeDigitPacket(&mac_, digit), false); }

void ConnectionHandler::SendTaskError(const wchar_t* text) {
  std::wstring message;
  {
    std::lock_guard<std::mutex> hold(errorLock_);
    // A null text sends the last error again. The text is stored before the link is checked, so an
    // error raised while the link is not up can still be sent later by a call with null.
    if (text != nullptr) lastError_ = text;
    message = lastError_;
  }
  if (LinkState() != kLinkUp) return;
  Log(LOG_ERROR, L"%s", message.c_str());
  Send(gMakeTaskErrorPacket(&mac_, message.c_str()), false);
}

void ConnectionHandler::SendTaskComplete(const tagTASKBLOCK& block) {
  Send(gMakeTaskBlockPacket(GPacketCode::TaskComplete, &mac_, block.count, block.hTask), false);
}

void ConnectionHandler::SendPlugMessage(const tag_SIMPLEMESSAGE& message) {
  Send(GPacket(gPacketCommand(GPacketCode::PlugMessage), &mac_, message.Data, kPacketDataLength), false);
}

void ConnectionHandler::SendHeldComplete(uint32_t jobHandle, const tagTASKBLOCK& block) {
  // A negative count becomes 0 before the conversion; converted directly, -1 would turn into
  // 4294967295 tasks.
  const uint32_t count = block.count > 0 ? static_cast<uint32_t>(block.count) : 0;
  for (const GPacket& p : gMakeDeferredCompletePackets(&mac_, jobHandle, block.hTask, count)) Send(p, false);
}

void ConnectionHandler::SendHeldError(uint32_t jobHandle, const tagTASKBLOCK& block, const wchar_t* text) {
  const uint32_t count = block.count > 0 ? static_cast<uint32_t>(block.count) : 0;
  {
    std::lock_guard<std::mutex> hold(errorLock_);
    // Unlike in SendTaskError, a null text clears the stored error, so a later repeat cannot send
    // the text of an earlier one.
    lastError_ = text != nullptr ? text : L"";
  }
  if (LinkState() == kLinkUp) Log(LOG_ERROR, L"%s", text != nullptr ? text : L"");
  for (const GPacket& p : gMakeDeferredErrorPackets(&mac_, jobHandle, block.hTask, count, text)) Send(p, false);
}

void ConnectionHandler::SendBlockInHand(uint32_t jobHandle, const tagTASKBLOCK& block) {
  const uint32_t count = block.count > 0 ? static_cast<uint32_t>(block.count) : 0;
  for (const GPacket& p : gMakeBlockInHandPackets(&mac_, jobHandle, block.hTask, count)) Send(p, false);
}

void ConnectionHandler::SendStatus() { Send(gMakeNetworkStatusPacket(&mac_, server_->NetworkStatus()), false); }

void ConnectionHandler::SendServerDown() {
  if (LinkState() == kLinkDown) return;
  // Must come before the link is set down. It is forced so that the manager is told even during a
  // session, when Send would otherwise refuse.
  Send(GPacket(gPacketCommand(GPacketCode::ServerDown), &mac_, nullptr, 0), true);
  SetLinkState(kLinkDown);
  SimpleLockGuard hold(*this);
  // In this state Step does nothing and MsUntilStepDue reports nothing due, so a server that has
  // signed off does not announce itself again.
  registration_.SetState(kRegStopped);
}
