// The manager's client registry: the clients that logged in with a UDP port for the
// manager's notifications, the notification packets, and queue control.
//
// Notification packets are 256-byte packets (transport/packet.h) with an empty sender:
//   ManagerDown   manager down       no data
//   QueueControl  control taken      the new holder's name
//   Update        update             68 bytes: the update type (transport/updatetypes.h,
//                                    32-bit, big-endian), then the update text in UTF-8 in
//                                    64 bytes, ending with a zero
//   QueryControl  control requested  the requester's name
//   GrantControl  control granted    a name
//   DenyControl   control refused    a name
// A "name" is a computer name in UTF-8 followed by one zero byte; the data length counts
// both. Texts that do not fit are cut at a character boundary.
//
// Queue control is a token that at most one registered client holds. The holder may lock
// it (no one can take it then). A request while it is held asks the holder (QueryControl);
// the holder's answer, or its silence for the request time-out (15 s), decides.
//
// Sending goes through the manager's UDP socket; a socket error on one client is logged
// (1233) and the sending goes on with the next client, so one unreachable client never
// keeps the others from their notifications.
//
// Locks: every operation takes the registry lock, which callers may already hold other
// manager locks around (the registry lock is always the last one taken).
#pragma once

#include <cstdint>
#include <vector>

#include "datamodel/records/inforecords.h"
#include "foundation/core/sync.h"
#include "transport/inetaddress.h"
#include "transport/packet.h"
#include "transport/updatetypes.h"

class nrSysLog;
class UDPSocket;

// Commands of the notification packets.
constexpr uint32_t kCmdManagerDown = gPacketCommand(GPacketCode::ManagerDown);
constexpr uint32_t kCmdControlTaken = gPacketCommand(GPacketCode::QueueControl);
constexpr uint32_t kCmdUpdate = gPacketCommand(GPacketCode::Update);
constexpr uint32_t kCmdControlRequested = gPacketCommand(GPacketCode::QueryControl);
constexpr uint32_t kCmdControlGranted = gPacketCommand(GPacketCode::GrantControl);
constexpr uint32_t kCmdControlRefused = gPacketCommand(GPacketCode::DenyControl);

constexpr int kUpdateDataLength = 68;
constexpr int kUpdateTextBytes = 64;   // the terminating zero included
constexpr uint32_t kControlRequestTimeoutMs = 15000;

// The update packet of a type and text (null: empty).
GPacket MakeUpdatePacket(uint32_t type, const wchar_t* text);
// A packet carrying a name (UTF-8 and a zero byte, cut to fit 240 bytes).
GPacket MakeNamePacket(uint32_t command, const wchar_t* name);

// One registered client.
struct tagClients {
  bool RequestPending = false;  // asked for queue control and waits for the answer
  uint32_t ClientId = 0;        // given by the registry, never 0 once registered
  GInetAddress Address;         // where notifications go (the client's UDP port)
  tag_QstClientInfo Info{};     // Controler set for the holder of queue control
};

class ClientRegistry : public SimpleLock {
 public:
  ClientRegistry();
  ~ClientRegistry() override;
  ClientRegistry(const ClientRegistry&) = delete;
  ClientRegistry& operator=(const ClientRegistry&) = delete;

  // The socket the notifications go out on and the log; either may be null (nothing is
  // sent, nothing is logged). Not owned.
  void SetSender(UDPSocket* socket) { sender_ = socket; }
  void SetLog(nrSysLog* log) { log_ = log; }

  // An update to every client with a UDP port (types 9 and above only to clients of
  // Version 300 or later). Nothing for the type 0xFFFF or without clients or socket.
  void NotifyClients(uint32_t type, const wchar_t* text);
  // A packet with only the command to every client with a UDP port.
  void SendToClients(uint32_t command);

  // Registers the client: a new client id (unique in the registry), request and control
  // cleared. The caller's entry receives the id.
  void AddClient(tagClients& client);
  // Removes the client with the entry's id; a pending request or the control it held
  // goes with it.
  void RemoveClient(const tagClients& client);
  // The entry with the same id takes the given address and the client's own information
  // (Version, UdpPort, SysInfo); its id, queue control and pending request stay. Nothing
  // for an unknown id.
  void UpdateClient(const tagClients& client);
  // Index of the client with the same id, or -1.
  int FindClient(const tagClients& client);
  // Index of the client holding control, or -1.
  int FindController();
  bool HoldsControl(const tagClients& client);
  // A registered client: one that named a UDP port for notifications or holds queue
  // control. The manager never closes it for being quiet, and it never gives way to a
  // newcomer at the connection limit.
  bool Registered(const tagClients& client);
  // The ids of the registered clients, ascending.
  std::vector<uint32_t> RegisteredIds();
  // Gives control to the client at that index and tells every other client.
  void SendQueueControl(int index);
  // A client asks for control (ask false: only take it when it is free). True when the
  // client holds control afterwards; false when it is refused or the holder was asked.
  bool RequestControl(const tagClients& requester, bool ask);
  // The holder answers a pending request (answerer null: the request timed out, which
  // grants it). Without a pending request, a grant from the holder gives control up.
  // An answer from a client that does not hold control is ignored.
  void AnswerControl(const tagClients* answerer, bool grant);
  // The holder locks or unlocks control. False when locking while locked, or when the
  // client does not hold control.
  bool SetControlLock(const tagClients& client, bool lock);
  // Grants a pending request whose time-out passed (the main loop's check).
  void CheckRequestTimeout();

  bool ControlLocked();
  bool RequestPending();
  int Count();
  // A copy of the registry (for lists and tests).
  std::vector<tagClients> Snapshot();

 private:
  // Sends to one client; false after logging a socket error.
  bool SendTo(const tagClients& client, const GPacket& packet);
  uint32_t NewClientId();

  std::vector<tagClients> clients_;
  bool locked_ = false;
  bool pending_ = false;
  Timer requestTimer_{2000};
  UDPSocket* sender_ = nullptr;
  nrSysLog* log_ = nullptr;
};
