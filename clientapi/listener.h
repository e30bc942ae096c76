// The notification listener: the thread that receives the manager's UDP notifications
// for one manager interface and turns them into calls of the client's doZadCallBack.
//
// The manager sends 256-byte packets (transport/packet.h) to the UDP port that the client
// announced when it logged in: manager down (code 0x09), queue control taken (0x10), an
// update with a type and a short text (0x11), control requested (0x12), granted (0x13) and
// refused (0x14). The listener accepts a datagram only when it is exactly 256 bytes long,
// its checksum is right, and it comes from the address of the manager the interface is
// connected to (a checksum proves nothing about the sender, and a forged "manager down"
// or "control granted" must not reach the client). Update texts are cut to 63 characters.
//
// Holding: while the hold count is above 0, accepted packets are queued (at most 4096; a
// further one drops the oldest) instead of delivered; when a release brings the count
// back to 0 the queue is delivered in arrival order on the releasing thread. Packets always
// go out in arrival order: a new packet waits behind queued ones, and when a callback
// takes a hold while a batch is being delivered, the rest of the batch stays queued until
// that hold is released (so a callback that keeps a job object across a batch never makes
// the next handler of the batch wait for itself).
//
// The listener keeps the interface's connected and have-control flags in step with the
// packets (nrApiFlags), also when no callback is installed.
//
// Locks: the queue lock (recursive) guards the queue and the hold count's changes; every
// delivery runs under it, and SetCallBack takes it to wait for a delivery to end. It comes first in the client's lock
// order: queue lock, then the monitor cache's lock, then the interface's lock.
//
// Keeping the connection: the interface may give the listener a keeper, a check that the
// thread runs every period while it waits (outside the queue lock). The keeper logs in
// again when the command connection is lost and answers the interface's own notices for
// the client (manager down, reconnected), which the thread then delivers or queues like
// received packets, so they keep their place among the manager's notifications and wait
// while notifications are held.
//
// Lifetime: made by Connect, started, and deleted by Disconnect (the destructor stops and
// joins the thread). A listener told to go from inside one of its own callbacks deletes
// itself when that callback has returned (DeleteWhenDone).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "clientapi/callback.h"
#include "foundation/core/glist.h"
#include "foundation/core/sync.h"
#include "transport/inetaddress.h"
#include "transport/packet.h"
#include "transport/readiness.h"
#include "transport/udp.h"

// The interface's flags that notifications change: single values written by the listener
// and read by the interface without its lock.
struct nrApiFlags {
  std::atomic<bool> connected{false};
  std::atomic<bool> haveControl{false};
};

// Held packets in arrival order; the list owns them. Its lock is the listener's queue lock.
class nrCMsgPackets : public LockedList<GPacket*, 1> {};

class UDPServerClass : public SimpleThread {
 public:
  // The most packets kept while notifications are held.
  static constexpr int kMaxHeld = 4096;
  // The longest update text delivered, in characters.
  static constexpr int kUpdateTextChars = 63;

  // flags: the interface's flags (may be null); callback: may be null; family: that of
  // the manager's address, which is the only sender accepted.
  UDPServerClass(nrApiFlags* flags, doZadCallBack* callback, const GInetAddress& manager);
  ~UDPServerClass() override;
  UDPServerClass(const UDPServerClass&) = delete;
  UDPServerClass& operator=(const UDPServerClass&) = delete;

  void Run() override;
  void Final() override;

  // Waits until the thread has bound its socket or ended without one; the socket, or
  // null when it could not be bound (LastError says why).
  UDPServer* Socket();
  // Replaces the callback and waits for a delivery in progress to end, so that the old
  // callback is not in use any more when this returns (unless called from a callback).
  void SetCallBack(doZadCallBack* callback);
  // Replaces the callback without waiting (safe under the interface's lock).
  void StoreCallBack(doZadCallBack* callback) { callback_.store(callback); }
  void Hold();
  void Release();
  bool Held() const { return held_.load() > 0; }
  // The socket error that ended the thread, 0 otherwise.
  int LastError() const { return lastError_.load(); }
  // For the owner when it lets go of the listener from inside one of its callbacks: the
  // thread ends after the callback and deletes the object itself.
  void DeleteWhenDone();
  // Tells the thread to end (it is woken at once); the destructor waits for it.
  void Stop();

  // Datagrams accepted so far (delivered or held); waits at most ms until there are at
  // least count. For programs and tests that must know a notification has arrived.
  bool WaitAccepted(uint32_t count, uint32_t ms);

  // The keeper and its period (see Keeping the connection); set before Start.
  using Keeper = std::function<std::vector<GPacket>()>;
  void SetKeeper(Keeper keeper, uint32_t periodMs) {
    keeper_ = std::move(keeper);
    keepPeriodMs_ = periodMs;
  }

  // One received datagram: checks and delivers (or queues) it. True when accepted. The
  // thread calls this for every datagram; tests may call it directly.
  bool Process(const void* bytes, int length, const GInetAddress& from);

 private:
  // Queues the packet (ownership passes) and delivers what may be delivered.
  bool Enqueue(GPacket* packet);
  // Runs the keeper when its period has passed; the milliseconds until its next turn
  // (-1: no keeper).
  int Keep();
  // Delivers queued packets while nothing is held. Caller holds the queue lock.
  void DeliverQueued();
  // Changes the flags and calls the callback for one packet. Caller holds the queue lock.
  void Deliver(const GPacket& packet);

  nrApiFlags* flags_;
  std::atomic<doZadCallBack*> callback_;  // read once per delivery, under the queue lock
  GInetAddress manager_;
  short family_;
  std::atomic<UDPServer*> socket_{nullptr};
  gEvent bound_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> deleteWhenDone_{false};
  std::atomic<int> held_{0};
  std::atomic<int> lastError_{0};
  nrCMsgPackets queue_;
  GWakeEvent wake_;  // set by Stop
  std::mutex acceptedMutex_;
  std::condition_variable acceptedChanged_;
  uint32_t accepted_ = 0;  // guarded by acceptedMutex_
  Keeper keeper_;             // the thread's alone once started
  uint32_t keepPeriodMs_ = 0;
  uint64_t nextKeepMs_ = 0;   // real monotonic ms of the keeper's next turn
};
