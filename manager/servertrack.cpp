// Server tracking: routing of the servers' datagrams, the collection's step and order,
// the server files and the registration exchange.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "foundation/core/oneline.h"
#include "foundation/core/textcodec.h"
#include "foundation/logs/nrsyslog.h"
#include "foundation/system/files.h"
#include "manager/clients.h"
#include "foundation/system/fileops.h"
#include "manager/jobmanager.h"
#include "manager/servermanager.h"
#include "manager/serverlink.h"
#include "manager/themanager.h"
#include "platform/clock/clock.h"
#include "transport/packetdata.h"
#include "transport/socket.h"

namespace {

constexpr uint32_t kMaxDocumentBytes = 0xA00000;
// The longest time work is held back after the start for such reports.
constexpr uint32_t kStartUpHoldMs = 10000;
constexpr uint32_t kExchangeWaitMs = 30000;
// How long a record made by an announcement is kept unregistered after its last announcement
// or registration attempt.
constexpr uint32_t kUnregisteredKeepMs = 20000;

// The save period of changed server files: QS_SAVE_SERVER_STATE_TIMEOUT seconds (30).
uint32_t SaveServerStateMs() {
  const char* text = std::getenv("QS_SAVE_SERVER_STATE_TIMEOUT");
  long seconds = 30;
  if (text != nullptr) {
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (end != text && v >= 0) seconds = v;
  }
  return static_cast<uint32_t>(seconds) * 1000u;
}

int IndexKey(TheServerManager* s) {
  if (s->Link().LinkState() == kLinkDown) return -1;
  return static_cast<int>(s->Server()->PerfIndex * 10000.0f);
}

// Reads a 32-bit little-endian size.
uint32_t ReadSize(GSocket& socket) {
  uint8_t b[4] = {};
  socket.ReadWait(b, 4, kExchangeWaitMs);
  return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) | (static_cast<uint32_t>(b[2]) << 16) |
         (static_cast<uint32_t>(b[3]) << 24);
}

}  // namespace

// ---- TheServerManager: files and registration ----

TheNetworkManager* TheServerManager::Manager() const { return owner_ != nullptr ? owner_->Manager() : nullptr; }

std::wstring TheServerManager::ServerFile() {
  TheNetworkManager* m = Manager();
  if (m == nullptr || m->SystemPath() == nullptr) return std::wstring();
  return std::wstring(m->SystemPath()->Regdir()) + HandleStr() + L".xml";
}

std::wstring TheServerManager::MachineInfoFile() {
  TheNetworkManager* m = Manager();
  if (m == nullptr || m->SystemPath() == nullptr) return std::wstring();
  return std::wstring(m->SystemPath()->Regdir()) + HandleStr() + L".minfo";
}

std::wstring TheServerManager::LinkFile() {
  TheNetworkManager* m = Manager();
  if (m == nullptr || m->SystemPath() == nullptr) return std::wstring();
  return std::wstring(m->SystemPath()->Regdir()) + HandleStr() + L".link";
}

// The link file is one line: "<address> <UDP port> <TCP port>\n".
bool TheServerManager::SaveLinkFile(const GInetAddress& address, uint16_t tcpPort) {
  const std::wstring file = LinkFile();
  if (file.empty() || address.Family() == 0) return false;
  const std::string line = fc::WideToUtf8(address.Address()) + " " + std::to_string(address.Port()) + " " +
                           std::to_string(tcpPort) + "\n";
  if (gWriteFileAtomic(file.c_str(), line.data(), line.size())) return true;
  TheNetworkManager* m = Manager();
  if (m != nullptr && m->Log() != nullptr) m->Log()->Log(LOG_ERROR, L"Cannot write %s.", file.c_str());
  return false;
}

bool TheServerManager::ReadLinkFile(GInetAddress& address, uint16_t& tcpPort) {
  const std::wstring file = LinkFile();
  if (file.empty() || !gIsFile(file.c_str())) return false;
  std::ifstream in(fc::WideToUtf8(file));
  std::string host;
  unsigned long udp = 0;
  unsigned long tcp = 0;
  if (!(in >> host >> udp >> tcp) || udp == 0 || udp > 0xFFFF || tcp == 0 || tcp > 0xFFFF) return false;
  const GInetAddress read(fc::Utf8ToWide(host).c_str(), static_cast<uint16_t>(udp));
  if (read.Family() == 0) return false;
  address = read;
  tcpPort = static_cast<uint16_t>(tcp);
  return true;
}

bool TheServerManager::SaveServerFile() {
  if (provisional_) return false;  // never registered: nothing to keep
  TheNetworkManager* m = Manager();
  nrSysLog* log = m != nullptr ? m->Log() : nullptr;
  const std::wstring file = ServerFile();
  if (file.empty()) return false;
  if (!Save()) {
    if (log != nullptr) log->LogRes(LOG_ERROR, 1116);
    return false;
  }
  if (!OpenWrite(file.c_str())) {
    if (log != nullptr) log->LogRes(LOG_ERROR, 1117);
    return false;
  }
  const bool written = Write();
  if (!Close() || !written) {
    if (log != nullptr) log->LogRes(LOG_ERROR, 1115);
    return false;
  }
  changed_ = false;
  return true;
}

bool TheServerManager::RemoveServerFiles() {
  const std::wstring file = ServerFile();
  if (file.empty() || !gIsFile(file.c_str())) return true;
  if (!RemoveFile(file)) {
    TheNetworkManager* m = Manager();
    if (m != nullptr && m->Log() != nullptr) m->Log()->LogRes(LOG_ERROR, 1089, file.c_str());
    return false;
  }
  const std::wstring info = MachineInfoFile();
  if (gIsFile(info.c_str())) RemoveFile(info);
  const std::wstring link = LinkFile();
  if (gIsFile(link.c_str())) RemoveFile(link);
  const size_t slash = file.find_last_of(L"/\\");
  return slash == std::wstring::npos || SyncToDisk(file.substr(0, slash + 1));
}

void TheServerManager::FetchConnectionInfo(GSocket& socket) {
  TheNetworkManager* m = Manager();
  ServerConnection& link = Link();
  if (m == nullptr) {
    link.SetLinkState(kLinkDown);
    return;
  }
  nrSysLog* log = m->Log();
  const GInetAddress from = link.PendingAddress();
  const std::wstring addressText = from.Address();
  withdrawn_ = false;
  const tag_GMAC managerMac = m->m_MgrSettings.ManagerMAC;
  auto fail = [&](const wchar_t* why) {
    if (log != nullptr && why != nullptr) log->Log(LOG_ERROR, why, addressText.c_str());
    try {
      socket.Write(GPacket(gPacketCommand(GPacketCode::ConnectFailed), &managerMac, nullptr, 0));
    } catch (int) {
    }
    if (log != nullptr) log->LogRes(LOG_ERROR, 1151, addressText.c_str());
    link.SetLinkState(kLinkRegisterFailed);
  };
  try {
    // A render server greets the connection at once: one that does not has not taken it
    // (made up, or stalled) and gives its registration slot up soon.
    if (!socket.WaitAck(ServerConnection::kAcceptWaitMs)) {
      if (log != nullptr) log->LogRes(LOG_ERROR, 1153);
      link.SetLinkState(kLinkDown);
      return;
    }
    socket.Write(GPacket(gPacketCommand(GPacketCode::ConnectionInfo), &managerMac, nullptr, 0));
    if (!socket.WaitAck(kExchangeWaitMs)) {
      // A server that cannot describe itself answers with a zero size instead of the ACK.
      if (log != nullptr) log->LogRes(LOG_ERROR, 1152);
      link.SetLinkState(kLinkDown);
      return;
    }
    const uint32_t size = ReadSize(socket);
    if (size == 0 || size >= kMaxDocumentBytes) {
      fail(nullptr);
      return;
    }
    std::vector<char> bytes;
    try {
      bytes.resize(size + 1);
    } catch (...) {
      if (log != nullptr)
        log->Log(LOG_ERROR, L"Failed to set the allocate a buffer of %d bytes for connection information from %s.",
                 static_cast<int>(size), addressText.c_str());
      fail(nullptr);
      return;
    }
    socket.SendAck();
    int got = 0;
    try {
      got = socket.ReadWait(bytes.data(), size, kExchangeWaitMs);
    } catch (int) {
      got = -1;
    }
    if (got != static_cast<int>(size)) {
      if (log != nullptr)
        log->Log(LOG_ERROR, L"Expected %d bytes, but received %d bytes for connection information from %s.",
                 static_cast<int>(size), got < 0 ? 0 : got, addressText.c_str());
      socket.SendNack();
      fail(nullptr);
      return;
    }
    socket.SendAck();
    bytes[size] = 0;
    if (!AnswerIsTheAnnouncedServer(bytes.data(), addressText, fail)) return;
    if (link.StartUpContact() && StartedAgainSinceRegistered(bytes.data())) {
      // A new process of the server: the UDP port where it was registered was the old
      // process's, and its own is not known. It is left to announce itself (it does so while
      // it has no manager), and its announce is taken at once, as nobody is at the old port.
      // The connection is closed without the failure packet, which would make it wait.
      if (log != nullptr) {
        log->Log(LOG_INFO,
                 L"Render server %s at %s was started again since it was registered: it is registered when it "
                 L"announces itself.",
                 Name(), addressText.c_str());
      }
      link.EndpointGone();
      link.SetLinkState(kLinkDown);
      return;
    }
    AdoptConnectionInfo(bytes.data(), addressText);
    FetchMachineInfo(socket, managerMac);

    // The MAC is all that names a render server: a record that moves to another machine may
    // be taken by any machine that answers with its MAC. The administrator is told.
    const GInetAddress before = link.Address();
    if (log != nullptr && before.Family() != 0 && before != from) {
      log->Log(LOG_WARNING, L"Render server %s (%s) moved from %s to %s.", Name(), HandleStr(),
               before.Address(), addressText.c_str());
    }
    // The server may report at once when the exchange ends (a result it holds): its
    // address and the work state are in place before the end of registration goes out.
    // The main loop reads the assignment under the queue lock.
    {
      SimpleLockGuard queue(m->QueueLock());
      task_.Reset();
      restExpected_ = false;
      link.AdoptAddress(from);
      heldReportExpected_ = true;
      registrationSetUp_ = true;
      if (link.StartUpContact()) {
        WaitForHeldReport();
      } else {
        SetWorkState(0, 0);
      }
    }
    socket.Write(GPacket(gPacketCommand(GPacketCode::Connected), &managerMac, nullptr, 0));
    if (!socket.WaitAck(kExchangeWaitMs)) {
      if (log != nullptr) {
        log->Log(LOG_ERROR, L"Socket error with the render server at %s: %s.", addressText.c_str(),
                 gSocketErrorText(GSOCK_TIMEOUT).c_str());
      }
      link.SetLinkState(kLinkDown);
      return;
    }
  } catch (int code) {
    // The system's words for the error, as the socket layer's own messages give them.
    if (log != nullptr) {
      log->Log(LOG_ERROR, L"Socket error with the render server at %s: %s.", addressText.c_str(),
               gSocketErrorText(code).c_str());
    }
    link.SetLinkState(kLinkDown);
    return;
  }
  CompleteRegistration(from);
}

bool TheServerManager::AnswerIsTheAnnouncedServer(const char* document, const std::wstring& addressText,
                                                  const std::function<void(const wchar_t*)>& fail) {
  TheNetworkManager* m = Manager();
  nrSysLog* log = m->Log();
  // The document is checked on a copy first, so a bad one changes nothing.
  nrCServer probe(m->PluginManager());
  if (!probe.Parse(document)) {
    fail(L"Error parsing connection information from %s.");
    return false;
  }
  if (!probe.Load()) {
    fail(L"Error loading connection information from %s.");
    return false;
  }
  // Whoever answers at the announced address must be the server that announced: a datagram
  // can name any MAC, and a record registered under another server's answer would stand in
  // the list for a server that does not exist. The connection is closed without the failure
  // packet, which would make the server that did answer (a real one, registered under its
  // own MAC) forget its manager.
  if (!(probe.Server()->Handle == Handle())) {
    if (log != nullptr) {
      log->Log(LOG_WARNING,
               L"The render server at %s answered as %s, not as %s that announced itself there: %s is not "
               L"registered.",
               addressText.c_str(), probe.HandleStr(), HandleStr(), HandleStr());
    }
    Link().SetLinkState(kLinkDown);
    return false;
  }
  return true;
}

bool TheServerManager::StartedAgainSinceRegistered(const char* document) {
  TheNetworkManager* m = Manager();
  nrCServer probe(m->PluginManager());
  if (!probe.Parse(document) || !probe.Load()) return false;
  const tag_GTIME started = probe.Server()->NetStatus.BootTime;
  tag_GTIME registered{};
  {
    SimpleLockGuard queue(m->QueueLock());
    registered = Server()->NetStatus.BootTime;
  }
  // A record without a start time (an older server file) says nothing either way.
  if (registered.year == 0) return false;
  return std::memcmp(&started, &registered, sizeof started) != 0;
}

void TheServerManager::AdoptConnectionInfo(const char* document, const std::wstring& addressText) {
  TheNetworkManager* m = Manager();
  // The main loop reads the record under the queue lock, commands under the server lock: it
  // changes under both, taken in the manager's lock order.
  SimpleLockGuard queue(m->QueueLock());
  SimpleLockGuard guard(m->ServerLock());
  tag_nrServer& r = *Server();
  const tag_GMAC handle = r.Handle;
  const uint32_t totalTasks = r.TotalTasks;
  const float totalTime = r.TotalTime;
  const float perfIndex = r.PerfIndex;
  const tag_QstSrvSchedule schedule = r.Schedule;
  Parse(document);
  nrCServer::Load();  // the handle text stays: the identity does not change
  // The manager keeps its own counters, index and schedule, and the server's identity stays
  // the MAC it announced with.
  r.TotalTasks = totalTasks;
  r.TotalTime = totalTime;
  r.PerfIndex = perfIndex;
  r.Schedule = schedule;
  r.Handle = handle;
  r.SysInfo.Mac = handle;
  // The name the server describes itself with is kept as its announced one is: cleaned.
  const std::wstring named =
      fc::CleanNetworkName(r.SysInfo.ComputerName[0] != 0 ? r.SysInfo.ComputerName : addressText);
  CopyJobTextCut(r.SysInfo.ComputerName, 256, named.c_str());
  SaveServerFile();
}

void TheServerManager::FetchMachineInfo(GSocket& socket, const tag_GMAC& managerMac) {
  socket.Write(GPacket(gPacketCommand(GPacketCode::MachineInfo), &managerMac, nullptr, 0));
  if (!socket.WaitAck(kExchangeWaitMs)) return;
  const uint32_t infoSize = ReadSize(socket);
  if (infoSize == 0 || infoSize >= kMaxDocumentBytes) return;
  std::vector<char> info(infoSize);
  socket.ReadWait(info.data(), infoSize, kExchangeWaitMs);
  std::ofstream out(fc::WideToUtf8(MachineInfoFile()), std::ios::binary | std::ios::trunc);
  out.write(info.data(), static_cast<std::streamsize>(info.size()));
}

void TheServerManager::CompleteRegistration(const GInetAddress& from) {
  TheNetworkManager* m = Manager();
  ServerConnection& link = Link();
  if (m->Log() != nullptr) m->Log()->LogRes(LOG_INFO, 1149, Name(), from.Address());
  if (provisional_) {
    // The first registration is complete: the record is kept from now on.
    SimpleLockGuard queue(m->QueueLock());
    SimpleLockGuard guard(m->ServerLock());
    provisional_ = false;
    SaveServerFile();
  }
  SaveLinkFile(from, link.TcpPort());
  link.RestartTimer(static_cast<uint32_t>(m->m_TimeSettings.AckTimeout));
  link.SetLinkState(kLinkUp);
  m->NotifyClients(kUpdateServer, HandleStr());
  m->NotifyClients(kUpdateServerInfo, HandleStr());
}

uint32_t TheServerManager::ListState() {
  const uint16_t link = Link().LinkState();
  if (link != kLinkUp && link != kLinkPinging && link != kLinkExchange) return 0;
  const uint16_t work = WorkState();
  if (work == 0 || work == 7) {
    if (!IsAvailable()) return 4;
    return work == 0 ? 1 : 3;
  }
  if (work >= 1 && work <= 5) return 2;
  return 1;
}

// ---- TheServerCollection ----

TheServerCollection::TheServerCollection() : saveTimer_(SaveServerStateMs()) {}

TheServerCollection::~TheServerCollection() {
  // Every worker ends before any server goes. The records were saved by the owner
  // (SaveChanged) while it was whole: nothing here reaches the manager.
  EndWorkers();
}

bool TheServerCollection::SaveChanged() {
  bool stored = true;
  for (int i = 0; i < Count(); ++i) {
    TheServerManager* s = (*this)[i];
    // A provisional record is never kept: not storing it is no failure.
    if (s != nullptr && s->Changed() && !s->Provisional() && !s->SaveServerFile()) stored = false;
  }
  return stored;
}

void TheServerCollection::EndWorkers() {
  for (int i = 0; i < Count(); ++i) {
    if ((*this)[i] != nullptr) {
      (*this)[i]->Link().RequestStop();
      (*this)[i]->Link().Cancel();
    }
  }
  for (int i = 0; i < Count(); ++i) {
    if ((*this)[i] != nullptr) (*this)[i]->Link().Join();
  }
}

int TheServerCollection::RunningExchanges() const {
  int n = 0;
  for (int i = 0; i < Count(); ++i) {
    if ((*this)[i] != nullptr && (*this)[i]->Link().TcpOperation() != kTcpNone) ++n;
  }
  return n;
}

int TheServerCollection::RunningExchanges(int operation) const {
  int n = 0;
  for (int i = 0; i < Count(); ++i) {
    if ((*this)[i] != nullptr && (*this)[i]->Link().TcpOperation() == operation) ++n;
  }
  return n;
}

bool TheServerCollection::OthersWaitToRegister(TheServerManager& server) const {
  for (const tag_GMAC& mac : slotWaiters_) {
    if (mac == server.Handle()) continue;
    TheServerManager* s = FindServer(mac);
    if (s != nullptr && s->Link().RegistrationWaiting()) return true;
  }
  return false;
}

bool TheServerCollection::AnyServerUp() const {
  for (int i = 0; i < Count(); ++i) {
    if ((*this)[i] == nullptr) continue;
    const uint16_t s = (*this)[i]->Link().LinkState();
    if (s == kLinkUp || s == kLinkPinging) return true;
  }
  return false;
}

bool TheServerCollection::Insert(TheServerManager* server) {
  if (manager_ == nullptr) return AddServer(server);
  SimpleLockGuard guard(manager_->ServerLock());
  if (!AddServer(server)) return false;
  SortOrder();
  return true;
}

void TheServerCollection::RemoveServer(TheServerManager* server) {
  server->SetChanged(false);  // its files are gone: nothing is written back
  order_.erase(std::remove(order_.begin(), order_.end(), server), order_.end());
  for (int i = 0; i < Count(); ++i) {
    if ((*this)[i] == server) {
      Delete(i, 1);
      break;
    }
  }
  indexSum_ = -1;
}

void TheServerCollection::SortOrder() {
  std::stable_sort(order_.begin(), order_.end(),
                   [](TheServerManager* a, TheServerManager* b) { return IndexKey(a) > IndexKey(b); });
}

void TheServerCollection::CheckIndexOrder() {
  // The records change under the server lock (a registration loads a server's document).
  std::unique_ptr<SimpleLockGuard> guard;
  if (manager_ != nullptr) guard = std::make_unique<SimpleLockGuard>(manager_->ServerLock());
  int sum = 0;
  for (int i = 0; i < Count(); ++i) sum += static_cast<int>((*this)[i]->Server()->PerfIndex * 100.0f);
  if (sum == indexSum_) return;
  indexSum_ = sum;
  bool sorted = true;
  for (size_t i = 1; i < order_.size() && sorted; ++i) sorted = IndexKey(order_[i - 1]) >= IndexKey(order_[i]);
  if (!sorted) SortOrder();
}

void TheServerCollection::RoutePacket(GInboundPacket& packet) {
  TheServerManager* server = FindServer(*packet.Mac());
  if (server == nullptr) {
    nrSysLog* log = manager_ != nullptr ? manager_->Log() : nullptr;
    const uint32_t code = packet.Command() - kPacketCommandBase;
    if (code == static_cast<uint32_t>(GPacketCode::Announce) && !gIsMacZero(*packet.Mac())) {
      if (!MakeRoomAt(packet.From())) {
        const uint64_t now = fc::clock::MonotonicMs();
        if (log != nullptr && (crowdedLoggedMs_ == 0 || now - crowdedLoggedMs_ >= kCrowdedLogPeriodMs)) {
          crowdedLoggedMs_ = now == 0 ? 1 : now;
          log->Log(LOG_WARNING,
                   L"An announcement from %s was dropped: %d render servers announced from that address are "
                   L"being registered.",
                   packet.From().Address(), kUnregisteredPerAddress);
        }
        return;
      }
      std::wstring name;
      uint16_t port = 0;
      gReadAnnounce(packet, name, port);
      auto* created = new TheServerManager(manager_ != nullptr ? manager_->PluginManager() : nullptr);
      created->SetHandle(*packet.Mac());
      // The name is shown in lists, the gateway's nodes and the log: whatever the datagram
      // held, it is kept without characters that break lines or reorder text.
      CopyJobTextCut(created->Server()->SysInfo.ComputerName, 256, fc::CleanNetworkName(name).c_str());
      if (log != nullptr) log->LogRes(LOG_DEBUG, 1209, created->Name(), packet.From().Address());
      created->SetOwner(this);
      created->SetProvisional();
      created->Link().SetLinkState(kLinkAnnounced);
      if (!Insert(created)) {
        delete created;
        return;
      }
      server = created;
    } else {
      if (gReadDigit(packet) == '0') return;
      if (log != nullptr) log->LogRes(LOG_ERROR, 1206);
      return;
    }
  } else if (packet.Command() - kPacketCommandBase == static_cast<uint32_t>(GPacketCode::Announce)) {
    server->RestartKeepTime();
  }
  server->Link().HandlePacket(packet);
}

bool TheServerCollection::MakeRoomAt(const GInetAddress& from) {
  // Every made-up MAC would cost a record: an address holds a few records that are not
  // registered. The oldest of them whose registration is over (it failed) gives way to a
  // newcomer, so a real server is never shut out for long; while all of them are being
  // registered or wait for an exchange slot, the newcomer is dropped and announces again.
  int held = 0;
  TheServerManager* oldest = nullptr;
  for (int i = 0; i < Count(); ++i) {
    TheServerManager* s = (*this)[i];
    if (s == nullptr || !s->Provisional()) continue;
    const GInetAddress at = s->Link().PendingAddress();
    if (at.Family() != from.Family() || std::memcmp(at.Storage().b, from.Storage().b, sizeof at.Storage().b) != 0) {
      continue;
    }
    ++held;
    const uint16_t link = s->Link().LinkState();
    const bool over = (link == kLinkDown || link == kLinkRegisterFailed) && s->Link().TcpOperation() == kTcpNone &&
                      !s->Link().RegistrationWaiting();
    if (over && (oldest == nullptr || s->ProvisionalAge() > oldest->ProvisionalAge())) oldest = s;
  }
  if (held < kUnregisteredPerAddress) return true;
  if (oldest == nullptr) return false;
  DropRecord(oldest);
  return true;
}

void TheServerCollection::DropRecord(TheServerManager* s) {
  nrSysLog* log = manager_ != nullptr ? manager_->Log() : nullptr;
  if (log != nullptr) {
    log->Log(LOG_DEBUG, L"Render server %s (%s) did not complete its registration: its record is dropped.", s->Name(),
             s->HandleStr());
  }
  // A registration that failed after the machine information arrived left that file.
  const std::wstring info = s->MachineInfoFile();
  if (!info.empty() && gIsFile(info.c_str())) RemoveFile(info);
  s->Link().SetLinkState(kLinkDown);
  if (manager_ != nullptr) manager_->DeleteServer(s->Handle());
}

bool TheServerCollection::HoldBackAfterStart() {
  if (startUpOver_) return false;
  if (!startUpTimed_) {
    startUpHold_.Set(kStartUpHoldMs);
    startUpTimed_ = true;
  }
  // The longest time bounds the contacts still to be made or under way; a server already
  // registered is waited for until its own moment to report is over, however long its
  // registration took (under load that can be most of the longest time).
  bool contacting = false;
  bool waiting = false;
  for (int i = 0; i < Count() && !waiting; ++i) {
    TheServerManager* s = (*this)[i];
    if (s->WaitingForHeldReport()) {
      waiting = true;
    } else if (s->ReportingAfterStart()) {
      contacting = true;
    }
  }
  if (!waiting && (!contacting || startUpHold_.IsTimeout())) startUpOver_ = true;
  return !startUpOver_;
}

void TheServerCollection::DropUnregistered() {
  if (manager_ == nullptr) return;
  std::vector<tag_GMAC> dropped;
  for (int i = 0; i < Count(); ++i) {
    TheServerManager* s = (*this)[i];
    if (s == nullptr || !s->Provisional()) continue;
    const uint16_t link = s->Link().LinkState();
    if (s->Link().TcpOperation() != kTcpNone || s->Link().RegistrationWaiting() || link == kLinkExchange ||
        link == kLinkUp || link == kLinkPinging) {
      // Being registered, or waiting in turn for a free exchange slot: the keep time counts
      // from the end of that.
      s->RestartKeepTime();
      continue;
    }
    if (s->ProvisionalAge() > kUnregisteredKeepMs) dropped.push_back(s->Handle());
  }
  for (const tag_GMAC& handle : dropped) {
    TheServerManager* s = FindServer(handle);
    if (s != nullptr) DropRecord(s);
  }
}

bool TheServerCollection::Update() {
  if (Count() == 0) return false;
  DropUnregistered();
  if (Count() == 0) return false;
  CheckIndexOrder();
  const bool workWaiting = manager_ != nullptr && manager_->Jobs().HasAssignableJob();
  // Right after the start, the servers contacted where they were registered may still
  // report results they held for the manager before: idle servers get no work until those
  // reports are in, so that no reported task goes to another server first.
  const bool holdBack = HoldBackAfterStart();
  bool worked = GrantFreedSlots(workWaiting && !holdBack);
  const std::vector<TheServerManager*> order = order_;
  for (TheServerManager* s : order) {
    if (s->Link().Poll() && s->Link().LinkState() == kLinkUp) {
      if (holdBack && s->WorkState() == 0) continue;
      if (s->Step(workWaiting)) worked = true;
    }
  }
  if (manager_ != nullptr) {
    // Each record's state follows its link and work as this turn left them.
    SimpleLockGuard guard(manager_->ServerLock());
    for (TheServerManager* s : order) s->RefreshStatus();
  }
  if (worked) return true;
  if (saveTimer_.IsTimeout()) {
    if (manager_ != nullptr) {
      SimpleLockGuard guard(manager_->ServerLock());
      for (TheServerManager* s : order) {
        if (s->Changed()) s->SaveServerFile();
      }
    }
    saveTimer_.StartTimer();
  }
  return false;
}

void TheServerCollection::WaitForSlot(TheServerManager& server) {
  const tag_GMAC mac = server.Handle();
  for (const tag_GMAC& waiting : slotWaiters_) {
    if (waiting == mac) return;
  }
  slotWaiters_.push_back(mac);
}

int TheServerCollection::NextRegistration() const {
  // Where the registrations under way come from: a machine that announces many servers
  // shares the slots with every other machine instead of holding them all.
  std::vector<GInetAddress> busyAt;
  for (int i = 0; i < Count(); ++i) {
    TheServerManager* s = (*this)[i];
    if (s != nullptr && s->Link().TcpOperation() == kTcpRegister) busyAt.push_back(s->Link().PendingAddress());
  }
  int best = -1;
  bool bestKnown = false;
  size_t bestBusy = 0;
  for (size_t i = 0; i < slotWaiters_.size(); ++i) {
    TheServerManager* s = FindServer(slotWaiters_[i]);
    if (s == nullptr || !s->Link().RegistrationWaiting()) continue;
    // A server registered before (it has a record of its own) goes before any that only
    // announced itself: made-up servers cannot keep a real one out.
    const bool known = !s->Provisional();
    const GInetAddress at = s->Link().PendingAddress();
    const size_t busy = static_cast<size_t>(std::count(busyAt.begin(), busyAt.end(), at));
    if (best < 0 || (known && !bestKnown) || (known == bestKnown && busy < bestBusy)) {
      best = static_cast<int>(i);
      bestKnown = known;
      bestBusy = busy;
    }
  }
  return best;
}

bool TheServerCollection::GrantFreedSlots(bool transfers) {
  if (manager_ == nullptr) return false;
  bool worked = false;
  const int limit = manager_->m_MgrSettings.MaxConcurrentAssignments;
  while (RunningExchanges(kTcpRegister) < limit) {
    const int next = NextRegistration();
    if (next < 0) break;
    TheServerManager* s = FindServer(slotWaiters_[static_cast<size_t>(next)]);
    slotWaiters_.erase(slotWaiters_.begin() + next);
    if (s != nullptr && s->Link().EndRegistrationWait()) worked = true;
  }
  // By index: a step may queue a server at the back.
  size_t i = 0;
  while (i < slotWaiters_.size() && RunningExchanges(kTcpSendJob) < limit) {
    TheServerManager* s = FindServer(slotWaiters_[i]);
    // A registration keeps its place for a registration slot; a transfer waiter keeps its
    // place while no work may be handed out.
    if (s != nullptr && (s->Link().RegistrationWaiting() || !transfers)) {
      ++i;
      continue;
    }
    slotWaiters_.erase(slotWaiters_.begin() + static_cast<std::ptrdiff_t>(i));
    // A server that left, or that did something else meanwhile, has given up its place.
    if (s == nullptr || s->Link().LinkState() != kLinkUp || !s->EndSlotWait()) continue;
    if (s->Step(true)) worked = true;
  }
  return worked;
}

void TheServerCollection::StopConnections() {
  for (int i = 0; i < Count(); ++i) {
    TheServerManager* s = (*this)[i];
    if (s == nullptr) continue;
    s->Link().SendManagerDown();
    s->Link().RequestStop();
    s->Link().Cancel();
  }
}
