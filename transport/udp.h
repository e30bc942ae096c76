// Datagram sockets and the UDP session threads.
//
// UDPSocket     a datagram GSocket with a multicast group, an interface and a sender that
//               retries would-block for at most 5000 ms.
// UDPClient     bound to a system-chosen port, for sending.
// UDPServer     bound to a known port, or to the first free port counting down from the
//               default listening port (30000), for receiving. Opened without address
//               reuse, so a second listener on the same port fails instead of sharing or
//               stealing its datagrams.
// UDPSession    a thread that receives 256-byte packets, drops invalid ones, queues the rest
//               (at most 1025) for its owner and signals the owner's event. The basic form
//               creates its socket on its thread and joins the multicast group (224.0.0.1 or
//               FF02::1) on this machine's interface of its family.
// UDPSession3   the same bound to one given local address; unicast only.
// UDPSession2010  a thread that collects the senders of the bare address datagrams that
//               managers send in answer to a FindManager probe.
//
// Sessions never throw to their owner: a fatal error ends the thread, is kept as udpError()
// and signals the event. Abort() wakes the thread at once; the destructor aborts, joins and
// frees the socket and every queued packet. A class derived from a session calls Abort()
// and Join() first thing in its own destructor, since the thread uses the whole object.
//
// Thread safety: the session thread is the only writer of the counters, the error and the
// socket; the owner reads them (they are atomic). The packet queue is guarded by its list
// lock: the thread takes it to append, ReadUDPQueue only tries it. The answers of
// UDPSession2010 are guarded by their list lock, which the owner takes to read and empty.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "foundation/core/glist.h"
#include "foundation/core/sync.h"
#include "transport/packet.h"
#include "transport/socket.h"

inline constexpr int kUdpQueueLimit = 1024;   // a packet is queued while at most this many wait
inline constexpr uint32_t kUdpSendRetryMs = 5000;
inline constexpr uint32_t kUdpPortSearchMs = 10000;
inline constexpr uint16_t kUdpLowestPort = 1025;

class UDPSocket : public GSocket {
 public:
  // Resolves the group text (GInetAddress::SetHost) and keeps the text (64 characters).
  void SetScope(const wchar_t* group);
  const wchar_t* GetScope() const { return group_; }
  const GInetAddress& ScopeAddress() const { return groupAddress_; }
  // The local interface's address text (empty: the default interface).
  void SetInterface(const wchar_t* address);
  const wchar_t* GetInterface() const { return interface_; }

  // Multicast time-to-live and loopback. Failures log "Unable to set the time-to-live to
  // %u: %s." / "Unable to set loopback to %u: %s." and throw.
  void SetTTL(int hops);
  void SetLoopback(bool on);
  // Joins or leaves the group on the interface. Failures log "Unable to join multicast
  // group %s: %s." / "Unable to leave multicast group %s: %s." and throw.
  void MulticastJoin();
  void MulticastDrop();

  // Sends one datagram. Would-block is retried for at most 5000 ms, then 0 is returned.
  // Other failures log "Error sending on UDP to %s: %s." at logLevel and throw. Returns the
  // length sent.
  int SendTo(const GInetAddress& to, const void* data, uint32_t length, int logLevel);
  int SendTo(const GInetAddress& to, const GPacket& packet, int logLevel);

 protected:
  explicit UDPSocket(short family);

 private:
  void Membership(bool join);

  wchar_t group_[64] = {};
  GInetAddress groupAddress_;
  wchar_t interface_[64] = {};
};

class UDPClient : public UDPSocket {
 public:
  // Bound to any address with a system-chosen port, non-blocking.
  explicit UDPClient(short family);
};

class UDPServer : public UDPSocket {
 public:
  // The first free port counting down from the default listening port (at most 10000 ms,
  // down to 1025), logging "Port %d was in use; trying %d." for each step.
  explicit UDPServer(short family);
  // That port (0: system-chosen) on any address or the given one.
  UDPServer(short family, uint16_t port);
  UDPServer(short family, const storage_addr& address, uint16_t port);

  // Receives one datagram of at most size bytes, trying for ms milliseconds (at least
  // once). Returns its length (from = sender), 0 for an empty datagram, -1 when nothing
  // came. A longer datagram, like any other failure, logs "Error reading data from UDP
  // socket: %s." and throws (WSAEMSGSIZE).
  int Receive(void* buffer, uint32_t size, GInetAddress& from, uint32_t ms);
  // True when exactly 256 bytes arrived.
  bool Receive(tagPACKET* packet, GInetAddress& from, uint32_t ms);
  // Sends to the packet's sender; failures are logged at error level and give 0.
  int ReplyTo(const GInboundPacket& to, const void* data, uint32_t length);
};

class UDPSession : public SimpleThread {
 public:
  UDPSession(short family, gEvent* event);
  UDPSession(short family, uint16_t port, gEvent* event);
  ~UDPSession() override;
  UDPSession(const UDPSession&) = delete;
  UDPSession& operator=(const UDPSession&) = delete;

  void Run() override;

  // The oldest queued packet (the caller deletes it); null when the queue is empty or its
  // lock is held by the receiving thread at this moment.
  GInboundPacket* ReadUDPQueue();
  bool Active() const { return !stop_.load(); }
  // Ends the thread soon (it is woken at once).
  void Abort();
  UDPServer* Server() const { return socket_.load(); }
  int udpError() const { return error_.load(); }
  short Family() const { return family_; }
  // Waits until the thread has its socket (true) or has ended without one (false).
  bool WaitForSocket(uint32_t ms) const;
  // Drops every datagram that the function does not admit (counted as refused); it is given
  // the sender and the index of the interface the datagram arrived on (0 when the system did
  // not tell). Set before Start.
  using PeerFilter = std::function<bool(const GInetAddress& sender, unsigned arrivalInterface)>;
  void SetPeerFilter(PeerFilter admit) { admit_ = std::move(admit); }

  // Counters for the owner's network status.
  std::atomic<int32_t> dropped{0};
  std::atomic<int32_t> invalid{0};
  std::atomic<int32_t> received{0};
  std::atomic<int32_t> refused{0};

 protected:
  // For UDPSession3: a session whose socket exists before the thread starts.
  UDPSession(short family, uint16_t port, gEvent* event, UDPServer* socket);

 private:
  void OpenMulticastSocket();
  void ReceiveLoop();

  std::atomic<bool> stop_{false};
  uint16_t port_ = 0;
  std::atomic<UDPServer*> socket_{nullptr};
  std::atomic<int> error_{0};
  gEvent* event_ = nullptr;
  short family_ = 0;
  LockedList<GInboundPacket*, 0> queue_;
  int wake_ = -1;        // eventfd that Abort writes
  gEvent socketReady_;   // set when the socket exists or the thread has ended
  PeerFilter admit_;  // set before the thread starts
};

class UDPSession3 : public UDPSession {
 public:
  // Creates UDPServer(family, address, port) of the local address at once (a bind failure
  // throws from here).
  UDPSession3(const GInetAddress& local, gEvent* event);
  ~UDPSession3() override;
  const storage_addr& getAddr() const { return local_; }

 private:
  storage_addr local_{};
};

// Addresses with a lock beside them, used as a LockedList (an address is a class with a
// virtual destructor, which gList's raw-byte moves do not carry). Lock it around each use.
class LockedAddressList : public SimpleLock {
 public:
  int Count() const { return static_cast<int>(items_.size()); }
  GInetAddress& operator[](int index) { return items_.at(static_cast<size_t>(index)); }
  // Appends n addresses from items; the new count.
  int Add(const GInetAddress* items, int n) {
    for (int i = 0; i < n; ++i) items_.push_back(items[i]);
    return Count();
  }
  void Reset() { items_.clear(); }

 private:
  std::vector<GInetAddress> items_;
};

class UDPSession2010 : public SimpleThread {
 public:
  // Creates UDPServer(family, port) at once (throws on failure); the owner starts the thread.
  UDPSession2010(short family, uint16_t port);
  ~UDPSession2010() override;
  UDPSession2010(const UDPSession2010&) = delete;
  UDPSession2010& operator=(const UDPSession2010&) = delete;

  void Run() override;
  bool Active() const { return !stop_.load(); }
  void Abort();
  UDPServer* Server() const { return socket_.get(); }
  int udpError() const { return error_.load(); }
  short Family() const { return family_; }

  // The sender of every answer, in arrival order, duplicates kept. Lock it to read.
  LockedAddressList answers;

 private:
  std::atomic<bool> stop_{false};
  uint16_t port_ = 0;
  std::unique_ptr<UDPServer> socket_;
  std::atomic<int> error_{0};
  short family_ = 0;
  int wake_ = -1;
};
