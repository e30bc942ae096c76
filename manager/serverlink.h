// The manager's link to one render server (ServerConnection): the datagrams it receives
// from the server, the keep-alive pings that declare a silent server down, and the TCP
// worker that registers the server (its server document and machine information) or
// sends it a job.
//
// Endpoints: only a registration that succeeded sets the endpoint the manager talks to (the
// address and UDP port of the announce; at start-up, where the server was last registered).
// Every datagram of the server must come from that address and port, or it is dropped
// unanswered: a datagram that merely carries a server's MAC (any machine can send one, and
// so can any process on the server's own machine) speaks for nobody. An announce from
// elsewhere moves the server only once the registered endpoint has shown that nobody is
// there any more: it stays silent through a ping budget counted from the announce (a ping
// at once, then AckRetries more at the fast time-out, as in the link's pinging state), or
// before the announce came it had gone silent that way, said it goes down, or was found
// gone by the start-up contact (nobody listening there, or a new process of the server,
// whose UDP port is not the registered one). Meanwhile the server keeps its link, its work
// and its reports. When the registered endpoint answers, the newcomer is refused (logged at
// most once a minute); when it stays silent, the newcomer is registered as after an
// announce of its own. A server started again with a new UDP port, or at a new address, is
// so taken one ping budget after it announced.
//
// Threads: HandlePacket and Poll run on the main loop under the queue lock. The worker
// runs on a thread of its own per exchange; the link state, the operation and the stop
// flag are atomic, and the timer, try count and addresses are guarded by the link's own
// mutex. While an exchange runs (link state 3) neither the link machine nor the work
// machine steps the server.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "foundation/core/sync.h"
#include "foundation/logs/logpacer.h"
#include "transport/packet.h"

class GSocket;
class TheServerManager;

// Link states.
enum : uint16_t {
  kLinkDown = 0,
  kLinkUp = 1,
  kLinkPinging = 2,
  kLinkExchange = 3,
  kLinkAnnounced = 4,
  kLinkRegisterFailed = 5,
};

// TCP operations of the worker.
enum : int { kTcpNone = 0, kTcpSendJob = 1, kTcpRegister = 2 };

class ServerConnection {
 public:
  // The period of the log lines about announces and datagrams from elsewhere.
  static constexpr uint64_t kEndpointLogPeriodMs = 60000;
  // How long a registration waits for the server to take the connection (the connect) and
  // then to greet it (its first ACK). A render server does both at once; a peer that listens
  // but never accepts would otherwise hold a registration slot for the whole exchange wait.
  static constexpr uint32_t kAcceptWaitMs = 5000;

  explicit ServerConnection(TheServerManager& server);
  ~ServerConnection();
  ServerConnection(const ServerConnection&) = delete;
  ServerConnection& operator=(const ServerConnection&) = delete;

  uint16_t LinkState() const { return state_.load(); }
  void SetLinkState(uint16_t state) { state_.store(state); }
  int TcpOperation() const { return operation_.load(); }
  bool StopRequested() const { return stop_.load(); }
  void RequestStop() { stop_.store(true); }

  // Restarts the link timer with the given time-out.
  void RestartTimer(uint32_t ms);
  void RestartTimer();

  // The endpoint (address and UDP port) the server is registered at: datagrams go there
  // and are taken only from there; family 0 before the first registration.
  GInetAddress Address();
  // The address of the announce that started the current registration.
  GInetAddress PendingAddress();
  uint16_t TcpPort() const { return tcpPort_.load(); }
  // The registration at `from` (the announce's endpoint the worker started with)
  // succeeded: it becomes the server's endpoint.
  void AdoptAddress(const GInetAddress& from);

  // Nobody is at the registered endpoint any more (the process there has ended): an
  // announce from elsewhere is taken at once.
  void EndpointGone() { endpointSilent_ = true; }

  // The manager has just started and knows where the server was registered: the link
  // machine registers it there as soon as a TCP exchange may start, as after an announce,
  // instead of waiting for the server to find out that its manager was gone.
  void ContactAtStart(const GInetAddress& address, uint16_t tcpPort);
  // Whether the running or last registration came from the start-up contact.
  bool StartUpContact() const { return startUpContact_.load(); }
  // Whether the start-up contact is still to be tried.
  bool ContactPending() const { return contactPending_.load(); }
  // Whether the server's last announce was refused because every exchange slot was taken:
  // it waits in the collection's slot queue and is registered when its turn comes.
  bool RegistrationWaiting() const { return registrationWaiting_.load(); }
  // Its turn has come (main loop, a slot free): the refused registration starts now, unless
  // the server was registered meanwhile. True when it started.
  bool EndRegistrationWait();

  // A datagram with the server's MAC (main loop, queue lock held).
  void HandlePacket(const GInboundPacket& packet);
  // The link machine (main loop): true when the work machine may be stepped.
  bool Poll();

  // Datagrams to the server (main loop); false when it could not be sent.
  bool Send(GPacketCode code, const void* data, int length);
  bool SendDigit(char digit);
  // Packet 09, only to a server whose link is up or pinging.
  void SendManagerDown();

  // Starts the worker with the operation (link state 3); false when one runs.
  bool StartWorker(int operation);
  // Ends a running exchange soon (its socket is shut down) without waiting.
  void Cancel();
  // Waits for the worker to end.
  void Join();

 private:
  void Run();
  void RequestRegistration();
  // Starts the registration of the last announce (a slot is free); false when it could not.
  bool StartRegistration();
  void Fail(const wchar_t* what);
  // An announce from `from` (not the registered endpoint) with the TCP port `tcpPort`.
  void AnnouncedElsewhere(const GInetAddress& from, uint16_t tcpPort);
  // A datagram from the registered endpoint: whoever announced elsewhere is refused.
  void HeardFromRegistered();
  // The check's step (main loop): a ping per fast time-out; silence through the budget
  // moves the server to the newcomer.
  void StepCheck();
  void MoveToNewcomer();
  // The paced log lines of refused announces and of dropped datagrams.
  void LogRefusal(const GInetAddress& from, const wchar_t* why);
  void LogStray(const GInetAddress& from);
  // The main loop's turn: the refusals and drops held back by the pacing are counted in a
  // line of their own once their minute is over, whether or not more follow.
  void LogHeldCounts();

  TheServerManager& server_;
  std::atomic<uint16_t> state_{kLinkDown};
  std::atomic<int> operation_{kTcpNone};
  std::atomic<bool> stop_{false};
  std::atomic<bool> cancelled_{false};
  std::atomic<uint16_t> tcpPort_{0};
  std::atomic<bool> contactPending_{false};  // ContactAtStart was called, not yet tried
  std::atomic<bool> startUpContact_{false};
  std::atomic<bool> registrationWaiting_{false};
  // The registered endpoint went silent through the ping budget, said it goes down, or is
  // known to be gone (EndpointGone), and nothing came from it since: an announce from
  // elsewhere is taken at once.
  std::atomic<bool> endpointSilent_{false};

  // Main loop only: the check of the registered endpoint that an announce from elsewhere
  // started, the newcomer it may move to, and the log pacing.
  bool checking_ = false;
  GInetAddress newcomer_;
  uint16_t newcomerTcpPort_ = 0;
  Timer checkTimer_;
  uint16_t checkTries_ = 0;
  uint64_t refusingUntilMs_ = 0;  // after a refusal, announces from elsewhere start no check
  GLogPacer refusalLog_{kEndpointLogPeriodMs};
  int refusalsUnlogged_ = 0;
  GLogPacer strayLog_{kEndpointLogPeriodMs};
  int straysUnlogged_ = 0;

  std::mutex mutex_;  // guards what follows
  Timer timer_{2000};
  uint16_t tries_ = 0;
  GInetAddress address_;         // registered endpoint
  GInetAddress pendingAddress_;  // of the announce being registered
  GSocket* socket_ = nullptr;    // the worker's connection while it runs
  std::thread worker_;
};
