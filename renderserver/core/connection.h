// ConnectionHandler: the render server's side of the link to its manager.
//
// It finds the manager (announcements, fast then slow), keeps the link state, answers the
// manager's UDP packets and sends the server's own reports. Packets are the 256-byte
// GPacket with the server's MAC as sender; the layouts are those of transport/packetdata.h.
//
// Link state: kLinkDown at creation; kLinkSession while a manager TCP session is open;
// kLinkUp after such a session and after every handled UDP packet while the link is not
// down; down again when the manager refuses the registration (0x0E), announces that it goes
// down (0x09), stays silent past the watchdog, or the server goes down. Reports (every
// packet but the announcement and the going-down packet) are sent only while the link is
// up; otherwise they are dropped and the job state machine repeats what matters.
//
// Registration states: 0 start, 1 announcing fast (3 s, ten times), 2 announcing slowly
// (30 s), 3 registered, 4 waiting (then back to 0), 5 stopped.
//
// Which peers count as the manager: with AutoSearch off only the addresses of ManagerName
// (this machine's own addresses when that names this machine) may connect. With AutoSearch
// on, any peer may register the server while it is unregistered; the address of the
// manager that completed the registration is then pinned. Job transfers, log requests and
// registration refusals over TCP, and every inbound UDP packet, are taken only from the
// pinned manager until the link is lost; everything else is logged and dropped.
//
// Threads: Step, Dispatch and CheckManager run on the server's main thread; the session
// hooks (SessionStarted, SessionEnded, ManagerFound, RegistrationRefused) on session
// threads; the senders on any thread. The handler's SimpleLock (its MachineState base)
// guards the watchdog, the registration state, the status timer and the manager address;
// a separate lock serialises the sends. Neither is held while calling into the server.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "datamodel/jobs/taskmanager.h"
#include "datamodel/plugins/pluginmanager.h"
#include "foundation/core/sync.h"
#include "transport/packet.h"
#include "transport/udp.h"

class TheNetworkServer;

class ConnectionHandler : public MachineState {
 public:
  enum : int { kLinkUp = 0, kLinkDown = 1, kLinkSession = 2 };
  enum : int {
    kRegStart = 0,
    kRegFast = 1,
    kRegSlow = 2,
    kRegistered = 3,
    kRegWaiting = 4,
    kRegStopped = 5,
  };

  // socket: the server's UDP socket (not owned). serverAddress: the address the server
  // listens on (its family chooses the announcement group).
  ConnectionHandler(TheNetworkServer* server, UDPSocket* socket, const tag_GMAC& mac, uint16_t tcpPort);
  ~ConnectionHandler() override;
  ConnectionHandler(const ConnectionHandler&) = delete;
  ConnectionHandler& operator=(const ConnectionHandler&) = delete;

  int LinkState() const { return link_.load(); }
  void SetLinkState(int state) { link_.store(state); }
  int RegistrationState();
  // The manager's address with ManagerPort; family 0 while none is known.
  GInetAddress ManagerAddress();
  // The watchdog period: the larger of 3 x AckTimeout and 90000 ms.
  uint32_t WatchdogMs() const { return watchdogMs_; }

  // ---- Main thread ----
  void Step();
  // Milliseconds until Step has its next announcement to make (0 when it is due now), or
  // UINT32_MAX while the server is registered or going down: the main loop sleeps no longer,
  // so that the announcements keep their pace (3 s apart at first) when nothing else wakes it.
  uint32_t MsUntilStepDue();
  void Dispatch(const GInboundPacket& packet);
  void CheckManager();
  // Sends the announcement; true when all 256 bytes went out.
  bool Announce();

  // ---- Session threads ----
  // Whether a TCP connection from the peer may be served at all.
  bool AcceptsConnection(const GInetAddress& peer);
  // Whether the peer is the manager for job transfers, log requests and refusals.
  bool IsManager(const GInetAddress& peer);
  // A session has started: watchdog restarted, link state kLinkSession.
  void SessionStarted();
  // A session has ended: true (and link state kLinkUp, watchdog restarted) when the link
  // state was still kLinkSession.
  bool SessionEnded();
  // End of registration (0x0A) from the peer.
  void ManagerFound(const GInetAddress& peer);
  // Registration refused (0x0E).
  void RegistrationRefused(const GInetAddress& peer);

  // ---- Senders (any thread) ----
  void SendDigit(char digit);
  // The error text; null repeats the last text sent.
  void SendTaskError(const wchar_t* text);
  void SendTaskComplete(const tagTASKBLOCK& block);
  void SendPlugMessage(const tag_SIMPLEMESSAGE& message);
  void SendHeldComplete(uint32_t jobHandle, const tagTASKBLOCK& block);
  void SendHeldError(uint32_t jobHandle, const tagTASKBLOCK& block, const wchar_t* text);
  // The block being rendered, for a manager that has just registered this server.
  void SendBlockInHand(uint32_t jobHandle, const tagTASKBLOCK& block);
  void SendStatus();
  // The going-down packet, when the link is not down; the link is down afterwards and the
  // registration stopped.
  void SendServerDown();

 private:
  // Sends when the link is up (or always, when force); false when not sent.
  bool Send(const GPacket& packet, bool force);
  bool SendTo(const GInetAddress& to, const GPacket& packet);
  void StartRegistration(uint16_t state, uint32_t timerMs);
  // Whether the peer is one of the addresses ManagerName stood for at its last look-up.
  bool IsConfiguredManager(const GInetAddress& peer);
  // Looks ManagerName up again (at each announcement, so that a name the resolver does not
  // know yet is found once it does); false, with a warning at most once a minute, when it
  // does not resolve.
  bool ResolveManager();
  // Where the announcements go and which settings name it, for the warning that no manager
  // answered. Called with the MachineState lock held.
  void LogNoManager();
  void Log(int level, const wchar_t* format, ...);

  TheNetworkServer* server_;
  UDPSocket* socket_;
  tag_GMAC mac_;
  uint16_t tcpPort_;
  uint32_t watchdogMs_;
  bool autoSearch_;
  uint16_t managerPort_;
  std::atomic<int> link_{kLinkDown};

  // Guarded by the MachineState lock.
  MachineState registration_;
  Timer statusTimer_{600000};
  GInetAddress manager_;
  std::wstring managerName_;               // ManagerName (without AutoSearch)
  std::vector<GInetAddress> configured_;  // the addresses of ManagerName
  bool configuredIsLocal_ = false;
  bool resolveWarned_ = false;  // a warning was logged, at resolveWarnedMs_
  uint64_t resolveWarnedMs_ = 0;

  std::mutex sendLock_;   // serialises the socket's sends
  std::mutex errorLock_;
  std::wstring lastError_;  // guarded by errorLock_
};
