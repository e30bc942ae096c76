// The manager's link to one render server (ServerConnection): the datagrams it receives
// from the server, the keep-alive pings that declare a silent server down, and the TCP
// worker that registers the server (its server document and machine information) or
// sends it a job.
//
// Addresses: only a registration that succeeded sets the address the manager talks to (the
// address of the announce, or at start-up the address where the server was last
// registered); every other datagram must come from that address (IP compared) or is
// dropped, so a datagram that merely carries a server's MAC cannot redirect its work.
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

  // The address datagrams to the server go to; family 0 before the first registration.
  GInetAddress Address();
  // The address of the announce that started the current registration.
  GInetAddress PendingAddress();
  uint16_t TcpPort() const { return tcpPort_.load(); }
  // The registration succeeded: the announce's address becomes the server's address.
  void AdoptPendingAddress();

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

  // A datagram from the server (main loop, queue lock held).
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

  TheServerManager& server_;
  std::atomic<uint16_t> state_{kLinkDown};
  std::atomic<int> operation_{kTcpNone};
  std::atomic<bool> stop_{false};
  std::atomic<bool> cancelled_{false};
  std::atomic<uint16_t> tcpPort_{0};
  std::atomic<bool> contactPending_{false};  // ContactAtStart was called, not yet tried
  std::atomic<bool> startUpContact_{false};
  std::atomic<bool> registrationWaiting_{false};

  std::mutex mutex_;  // guards what follows
  Timer timer_{2000};
  uint16_t tries_ = 0;
  GInetAddress address_;         // registered address (and port of the last datagram)
  GInetAddress pendingAddress_;  // of the announce being registered
  GSocket* socket_ = nullptr;    // the worker's connection while it runs
  std::thread worker_;
};
