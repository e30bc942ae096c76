// Datagram sockets, multicast options, the packet-queueing session and the answer
// collector of the search for managers.
#include "transport/udp.h"

#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/core/globallog.h"
#include "platform/clock/clock.h"
#include "transport/netif.h"

namespace {

// Longest single wait of the session thread. Abort normally cuts it short through the eventfd; if
// that descriptor could not be created, stop_ is noticed only when this second runs out.
constexpr int kSessionWaitMs = 1000;
constexpr int kRetrySleepMs = 33;

// The format must hold exactly one %s, which receives the error text for code.
void LogUdpError(uint32_t level, const wchar_t* format, int32_t code) {
  std::wstring text = gSocketErrorText(code);
  nrSysLogBase::GlobalLog(level, format, text.c_str());
}

// out must have room for 64 characters: at most 63 are copied and the terminator follows, so
// longer text is cut. A null text gives an empty string.
void CopyText(wchar_t* out, const wchar_t* text) {
  size_t i = 0;
  for (; text && text[i] && i < 63; ++i) out[i] = text[i];
  out[i] = 0;
}

// Gives -1 on failure, which the users tolerate: Wake then does nothing and WaitReadable polls the
// socket alone. Being non-blocking, a write to it cannot stall the thread that calls Abort.
int MakeWakeFd() { return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

void Wake(int fd) {
  if (fd < 0) return;
  uint64_t one = 1;
  ssize_t n = ::write(fd, &one, sizeof one);
  (void)n;
}

// Waits until fd is readable or the wake descriptor is signalled, for at most ms.
// 1 readable, 0 nothing (time-out or woken), -1 failure (errno set).
int WaitReadable(int fd, int wake, int ms) {
  // The wake entry comes second, so passing a count of 1 leaves it out when there is no
  // descriptor. The eventfd is not read back here, so once signalled it ends later waits at once
  // too; callers therefore have to test their stop flag before waiting again.
  pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
  int r = ::poll(p, wake >= 0 ? 2 : 1, ms);
  // An interrupting signal counts as nothing received, which sends the caller round its loop
  // instead of into its error path.
  if (r < 0) return errno == EINTR ? 0 : -1;
  if (r == 0) return 0;
  // Error and hang-up count as readable so that the caller's receive call fetches the actual
  // error. If only the wake descriptor fired, the socket has no events and the result is 0.
  return (p[0].revents & (POLLIN | POLLERR | POLLHUP)) ? 1 : 0;
}

// Asks the socket to tell, with each datagram, the interface it arrived on (IPv4, and IPv6
// with the IPv4 peers it sees); a socket that cannot tell reports none.
void AskArrivalInterface(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
}

// recvfrom that also gives the index of the interface the datagram arrived on (0: not told).
ssize_t ReceiveWithArrival(int fd, void* buffer, size_t size, sockaddr_storage& from, unsigned& arrival) {
  iovec io{buffer, size};
  // Room for both kinds of record, since a socket may be asked for both. The alignment is needed
  // because the CMSG macros read the buffer as cmsghdr structures.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo)) + CMSG_SPACE(sizeof(in6_pktinfo))];
  msghdr message{};
  message.msg_name = &from;
  message.msg_namelen = sizeof from;
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  arrival = 0;
  // MSG_TRUNC makes the result the real datagram length even when it exceeds size, which is how
  // the caller detects an over-long one. MSG_DONTWAIT keeps the thread from blocking if the
  // datagram poll announced is gone by now.
  const ssize_t n = ::recvmsg(fd, &message, MSG_DONTWAIT | MSG_TRUNC);
  if (n < 0) return n;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info{};
      // Copied out because the payload of a control record is not guaranteed to be aligned for the
      // structure.
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      arrival = static_cast<unsigned>(info.ipi_ifindex);
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info{};
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      arrival = info.ipi6_ifindex;
    }
  }
  return n;
}

}  // namespace

// ---- UDPSocket ----

UDPSocket::UDPSocket(short family) : GSocket(family, SOCK_DGRAM, 0) {}

// The address is resolved from the stored copy, so text beyond 63 characters is already cut off
// when SetHost sees it. MulticastJoin uses both results: the address for the request and the text
// for its log message.
void UDPSocket::SetScope(const wchar_t* group) {
  CopyText(group_, group);
  groupAddress_.SetHost(group_);
}

void UDPSocket::SetInterface(const wchar_t* address) { CopyText(interface_, address); }

void UDPSocket::SetTTL(int hops) {
  int r = -1;
  // Preset so that a family handled by neither branch below is reported as unsupported, not with
  // whatever errno an earlier call left behind.
  errno = EAFNOSUPPORT;
  if (Family() == GAF_INET6) {
    int value = hops;
    r = setsockopt(Socket(), IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &value, sizeof value);
  } else if (Family() == GAF_INET) {
    // The IPv4 option is passed as one byte while the IPv6 one takes an int, so hops has to stay
    // within 0 to 255 to mean the same in both branches.
    unsigned char value = static_cast<unsigned char>(hops);
    r = setsockopt(Socket(), IPPROTO_IP, IP_MULTICAST_TTL, &value, sizeof value);
  }
  if (r != 0) {
    int32_t code = CaptureError();
    std::wstring reason = gSocketErrorText(code);
    nrSysLogBase::GlobalLog(LOG_ERROR, L"Unable to set the time-to-live to %u: %s.",
                            static_cast<unsigned>(hops), reason.c_str());
    Fail(code);
  }
}

void UDPSocket::SetLoopback(bool on) {
  int r = -1;
  errno = EAFNOSUPPORT;
  if (Family() == GAF_INET6) {
    unsigned value = on ? 1 : 0;
    r = setsockopt(Socket(), IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &value, sizeof value);
  } else if (Family() == GAF_INET) {
    unsigned char value = on ? 1 : 0;
    r = setsockopt(Socket(), IPPROTO_IP, IP_MULTICAST_LOOP, &value, sizeof value);
  }
  if (r != 0) {
    int32_t code = CaptureError();
    std::wstring reason = gSocketErrorText(code);
    nrSysLogBase::GlobalLog(LOG_ERROR, L"Unable to set loopback to %u: %s.", on ? 1u : 0u,
                            reason.c_str());
    Fail(code);
  }
}

void UDPSocket::MulticastJoin() { Membership(true); }

void UDPSocket::MulticastDrop() { Membership(false); }

// Shared by join and drop, which differ only in the option and the message. SetScope, and
// SetInterface if a particular interface is wanted, must come first, and a drop needs the same
// values as the join it undoes.
void UDPSocket::Membership(bool join) {
  int r = -1;
  errno = EAFNOSUPPORT;
  if (Family() == GAF_INET6) {
    ipv6_mreq request{};
    std::memcpy(&request.ipv6mr_multiaddr, groupAddress_.Storage().b, 16);
    // IPv6 names the interface by index, IPv4 by its address. In both cases an empty interface
    // text gives 0, which leaves the choice to the system.
    request.ipv6mr_interface = static_cast<unsigned>(interface_[0] ? getScopeId(interface_) : 0);
    r = setsockopt(Socket(), IPPROTO_IPV6, join ? IPV6_JOIN_GROUP : IPV6_LEAVE_GROUP, &request,
                   sizeof request);
  } else if (Family() == GAF_INET) {
    ip_mreq request{};
    uint32_t group = groupAddress_.IPv4Network();
    // The group and the interface below are copied in as they are, without a byte swap, because
    // the kernel expects both in network order.
    std::memcpy(&request.imr_multiaddr, &group, 4);
    uint32_t iface = interface_[0] ? gStringToIPv4(interface_) : 0;
    std::memcpy(&request.imr_interface, &iface, 4);
    r = setsockopt(Socket(), IPPROTO_IP, join ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP, &request,
                   sizeof request);
  }
  if (r != 0) {
    int32_t code = CaptureError();
    std::wstring reason = gSocketErrorText(code);
    nrSysLogBase::GlobalLog(LOG_ERROR,
                            join ? L"Unable to join multicast group %s: %s."
                                 : L"Unable to leave multicast group %s: %s.",
                            group_, reason.c_str());
    Fail(code);
  }
}

int UDPSocket::SendTo(const GInetAddress& to, const void* data, uint32_t length, int logLevel) {
  sockaddr_storage record = to.ToSockaddr();
  // The length follows the socket's family, not the destination's, so to must be an address of the
  // same family as the socket.
  socklen_t recordLength = Family() == GAF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  const uint64_t start = fc::clock::MonotonicMs();
  for (;;) {
    ssize_t n = ::sendto(Socket(), data, length, MSG_NOSIGNAL | MSG_DONTWAIT,
                         reinterpret_cast<const sockaddr*>(&record), recordLength);
    if (n >= 0) {
      gAddSent(static_cast<uint32_t>(n));
      return static_cast<int>(n);
    }
    if (errno == EINTR) continue;
    int32_t code = CaptureError();
    if (code == WSAEWOULDBLOCK) {
      // The limit runs from the first attempt, not from the latest one. Giving up here returns 0
      // without a log entry or an exception, so callers that need delivery must check the result.
      if (fc::clock::MonotonicMs() - start > kUdpSendRetryMs) return 0;
      sched_yield();
      continue;
    }
    std::wstring reason = gSocketErrorText(code);
    nrSysLogBase::GlobalLog(static_cast<uint32_t>(logLevel), L"Error sending on UDP to %s: %s.",
                            to.Address(), reason.c_str());
    // Fail throws, and that is what ends the loop on a real error.
    Fail(code);
  }
}

int UDPSocket::SendTo(const GInetAddress& to, const GPacket& packet, int logLevel) {
  return SendTo(to, packet.Packet()->bytes, kPacketLength, logLevel);
}

// ---- UDPClient ----

UDPClient::UDPClient(short family) : UDPSocket(family) {
  BindOrFail(LocalAddress(family, nullptr, 0));
  NonBlockingOrFail();
}

// ---- UDPServer ----

UDPServer::UDPServer(short family) : UDPSocket(family) {
  // Must precede bind, because address reuse is decided at the moment of binding.
  SetReuse(false);
  uint16_t port = gDefaultListenPort();
  const uint64_t start = fc::clock::MonotonicMs();
  GInetAddress local = LocalAddress(family, nullptr, port);
  for (;;) {
    local.SetPort(port);
    sockaddr_storage record = local.ToSockaddr();
    if (::bind(Socket(), reinterpret_cast<sockaddr*>(&record), local.SockaddrLength()) == 0) break;
    int32_t code = CaptureError();
    // Only a port in use moves the search on; another error, such as missing permission, fails at
    // once. With a default of 30000 the next tries are 29999, 29998 and so on. Port 1025 is still
    // tried, but if it is taken the constructor fails, since the port must be above the limit to
    // be lowered.
    if (code == WSAEADDRINUSE && port > kUdpLowestPort &&
        fc::clock::MonotonicMs() - start <= kUdpPortSearchMs) {
      nrSysLogBase::GlobalLog(LOG_WARNING, L"Port %d was in use; trying %d.", port, port - 1);
      --port;
      continue;
    }
    std::wstring reason = gSocketErrorText(code);
    nrSysLogBase::GlobalLog(LOG_ERROR, L"Unable to bind port %d: %s.  Is the application already running?",
                            port, reason.c_str());
    EndSocket();
    Fail(code);
  }
  NonBlockingOrFail();
}

UDPServer::UDPServer(short family, uint16_t port) : UDPSocket(family) {
  SetReuse(false);
  BindOrFail(LocalAddress(family, nullptr, port));
  NonBlockingOrFail();
}

UDPServer::UDPServer(short family, const storage_addr& address, uint16_t port) : UDPSocket(family) {
  SetReuse(false);
  BindOrFail(LocalAddress(family, &address, port));
  NonBlockingOrFail();
}

int UDPServer::Receive(void* buffer, uint32_t size, GInetAddress& from, uint32_t ms) {
  const uint64_t start = fc::clock::MonotonicMs();
  for (;;) {
    sockaddr_storage record{};
    socklen_t len = sizeof record;
    // With MSG_TRUNC the result is the datagram's full length: 300 bytes sent into a 256-byte
    // buffer give n = 300, which the check below turns into WSAEMSGSIZE.
    ssize_t n = ::recvfrom(Socket(), buffer, size, MSG_DONTWAIT | MSG_TRUNC,
                           reinterpret_cast<sockaddr*>(&record), &len);
    if (n >= 0) {
      if (static_cast<uint64_t>(n) > size) {
        // The datagram did not fit: the rest of it is lost.
        SetError(WSAEMSGSIZE);
        gSetLastSocketError(WSAEMSGSIZE);
        LogUdpError(LOG_ERROR, L"Error reading data from UDP socket: %s.", WSAEMSGSIZE);
        Fail(WSAEMSGSIZE);
      }
      // An empty datagram leaves from untouched, so callers may use it only after a positive
      // result.
      if (n > 0) {
        gAddRecv(static_cast<uint32_t>(n));
        from = record;
      }
      return static_cast<int>(n);
    }
    if (errno == EINTR) continue;
    int32_t code = CaptureError();
    // A refused earlier datagram (ICMP port unreachable) is reported on the next receive.
    if (code != WSAEWOULDBLOCK && code != WSAECONNREFUSED) {
      LogUdpError(LOG_ERROR, L"Error reading data from UDP socket: %s.", code);
      Fail(code);
    }
    uint64_t elapsed = fc::clock::MonotonicMs() - start;
    if (elapsed > ms) return -1;
    // The extra 1 keeps the wait above zero at the very end. For ms = 100 and elapsed = 100 one
    // more wait of 1 ms and one more read follow; after that elapsed exceeds ms and -1 is
    // returned.
    uint64_t left = ms - elapsed + 1;
    // The result is ignored on purpose: whether the wait ended by data, time-out or error, the
    // next recvfrom finds out. Waits are cut into slices of at most 33 ms so that the elapsed time
    // is looked at again regularly.
    WaitReadable(Socket(), -1, static_cast<int>(fc::clock::RealWaitSliceMs(left < kRetrySleepMs ? left : kRetrySleepMs)));
  }
}

bool UDPServer::Receive(tagPACKET* packet, GInetAddress& from, uint32_t ms) {
  // An empty, short or missing datagram gives false alike, and a short one has been consumed by
  // then. A longer one throws from the call.
  return Receive(packet->bytes, kPacketLength, from, ms) == kPacketLength;
}

int UDPServer::ReplyTo(const GInboundPacket& to, const void* data, uint32_t length) {
  // SendTo has already logged the failure when it throws, so the code is dropped here. A result of
  // 0 can also mean that the socket stayed full until the retry limit.
  try {
    return SendTo(to.From(), data, length, LOG_ERROR);
  } catch (int) {
    return 0;
  }
}

// ---- UDPSession ----

UDPSession::UDPSession(short family, gEvent* event) : UDPSession(family, 0, event, nullptr) {}

UDPSession::UDPSession(short family, uint16_t port, gEvent* event)
    : UDPSession(family, port, event, nullptr) {}

// Takes ownership of socket, which the destructor deletes. With a socket given, socketReady_ is
// set here, so WaitForSocket succeeds even before the thread is started.
UDPSession::UDPSession(short family, uint16_t port, gEvent* event, UDPServer* socket)
    : port_(port), socket_(socket), event_(event), family_(family), wake_(MakeWakeFd()) {
  if (socket) {
    AskArrivalInterface(socket->Socket());
    socketReady_.set();
  }
  SetThreadName("udp-session");
}

// The thread has to be joined before anything is freed, as it uses the socket, the queue and the
// wake descriptor until it ends. Packets the owner never read are deleted here.
UDPSession::~UDPSession() {
  Abort();
  Join();
  SimpleLockGuard guard(queue_);
  delete socket_.exchange(nullptr);
  for (int i = 0; i < queue_.Count(); ++i) delete queue_[i];
  queue_.Reset();
  if (wake_ >= 0) ::close(wake_);
}

void UDPSession::Abort() {
  // The flag is set before the wake-up so that the woken thread finds it when it tests its loop
  // condition.
  stop_.store(true);
  Wake(wake_);
}

bool UDPSession::WaitForSocket(uint32_t ms) const {
  // The outcome of the wait is not used, because the event is also set when the thread ends
  // without a socket. The pointer alone decides, so a time-out and a failed start both give false.
  socketReady_.timedWait(ms);
  return socket_.load() != nullptr;
}

GInboundPacket* UDPSession::ReadUDPQueue() {
  // Does not wait for the thread while it appends. Null therefore does not prove the queue empty,
  // and the owner should ask again later.
  if (!queue_.TryLock()) return nullptr;
  GInboundPacket* packet = nullptr;
  if (queue_.Count() > 0) {
    packet = queue_[0];
    queue_.Delete(0, 1);
  }
  queue_.Unlock();
  return packet;
}

void UDPSession::OpenMulticastSocket() {
  // Held locally until the join has succeeded. If a step throws, the socket is freed and socket_
  // stays null, which is what WaitForSocket reports as failure.
  auto socket = std::make_unique<UDPServer>(family_, port_);
  // The interface is this machine's address of the session's family (loopback when the
  // machine has no other), so that the group is joined where the peers are.
  GInetAddress iface;
  if (!gThisMachineAddress(family_, iface)) iface = GInetAddress();
  socket->SetScope(family_ == GAF_INET6 ? L"FF02::1" : L"224.0.0.1");
  // Without an address of the family, IPv4 falls back to loopback, while IPv6 leaves the interface
  // empty and the system chooses.
  if (iface.Family() == family_) {
    socket->SetInterface(iface.Address());
  } else if (family_ == GAF_INET) {
    socket->SetInterface(L"127.0.0.1");
  }
  // One hop keeps the packets this socket sends to the group on the local link; loopback below
  // lets listeners on this same machine hear them as well.
  socket->SetTTL(1);
  socket->SetLoopback(true);
  socket->MulticastJoin();
  socket_.store(socket.release());
}

void UDPSession::Run() {
  try {
    // A UDPSession3 arrives here with its bound socket and so skips the multicast set-up.
    if (socket_.load() == nullptr) OpenMulticastSocket();
    // Before the socket is said to be ready: a datagram queued before the socket was asked
    // carries no arrival interface, and a 0.0.0.0 one would then be refused.
    AskArrivalInterface(socket_.load()->Socket());
    socketReady_.set();
    socket_.load()->SetWait(true);
    ReceiveLoop();
  } catch (int code) {
    // Stored before stop_ and before the events, so an owner who is woken or sees Active() turn
    // false finds the code in place.
    error_.store(code);
    stop_.store(true);
  }
  // Reached on normal end and failure alike; it releases anyone in WaitForSocket, and the owner's
  // event then tells that the thread is finished.
  socketReady_.set();
  if (event_) event_->set();
}

void UDPSession::ReceiveLoop() {
  UDPServer* socket = socket_.load();
  while (!stop_.load()) {
    int ready = WaitReadable(socket->Socket(), wake_, kSessionWaitMs);
    if (ready < 0) {
      LogUdpError(LOG_ERROR, L"Error selecting UDP socket: %s.", gCaptureSocketError());
      continue;
    }
    if (ready == 0) continue;
    tagPACKET bytes;
    sockaddr_storage record{};
    unsigned arrival = 0;
    ssize_t n = ReceiveWithArrival(socket->Socket(), bytes.bytes, sizeof bytes.bytes, record, arrival);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      LogUdpError(LOG_ERROR, L"Error receiving information: %s.", gCaptureSocketError());
      continue;
    }
    // Runs before the length checks, so a refused peer's datagrams cost no log entries and do not
    // touch the received count.
    if (admit_ && !admit_(GInetAddress(record), arrival)) {
      refused.fetch_add(1);
      continue;
    }
    // The length is the real one: 300 bytes end here, 200 bytes in the next check. Neither is
    // counted in received.
    if (n > kPacketLength) {
      gSetLastSocketError(WSAEMSGSIZE);
      LogUdpError(LOG_ERROR, L"Error receiving information: %s.", WSAEMSGSIZE);
      continue;
    }
    if (n != kPacketLength) {
      nrSysLogBase::GlobalLog(LOG_WARNING, L"Unknown data packet received of length %d.", static_cast<int>(n));
      continue;
    }
    // Counts each packet of the right length, including those that turn out invalid or are dropped
    // below, so received minus invalid minus dropped is the number queued.
    received.fetch_add(1);
    gAddRecv(kPacketLength);
    GPacket packet;
    packet = bytes;
    // The header is converted before Valid looks at it. The queued packet is built from bytes, not
    // from this converted object.
    packet.EndianHeader();
    if (!packet.Valid()) {
      invalid.fetch_add(1);
      continue;
    }
    bool queued = false;
    {
      SimpleLockGuard guard(queue_);
      // The test is made before adding, so with 1024 waiting one more is accepted and the queue
      // peaks at 1025. Beyond that the new packet is dropped and the older ones stay.
      if (queue_.Count() <= kUdpQueueLimit) {
        GInboundPacket* inbound = new GInboundPacket(bytes, GInetAddress(record));
        queued = queue_.Add(&inbound, 1) >= 0;
        // A negative result means the list did not take the pointer, so it is still owned here.
        if (!queued) delete inbound;
      }
    }
    if (!queued) {
      dropped.fetch_add(1);
      continue;
    }
    // Signalled after the lock is released, so the woken owner finds the queue free.
    if (event_) event_->set();
  }
}

// ---- UDPSession3 ----

namespace {
// Called while the arguments for the base constructor are built, so a bind failure throws before
// any part of the session exists.
UDPServer* MakeBoundServer(const GInetAddress& local) {
  return new UDPServer(local.Family(), local.Storage(), local.Port());
}
}  // namespace

UDPSession3::UDPSession3(const GInetAddress& local, gEvent* event)
    : UDPSession(local.Family(), local.Port(), event, MakeBoundServer(local)), local_(local.Storage()) {}

UDPSession3::~UDPSession3() {
  // The thread calls virtual functions of this object: it ends before any part of the
  // object is taken down.
  Abort();
  Join();
}

// ---- UDPSession2010 ----

UDPSession2010::UDPSession2010(short family, uint16_t port)
    : port_(port), socket_(std::make_unique<UDPServer>(family, port)), family_(family), wake_(MakeWakeFd()) {
  // The socket is declared before wake_ and so created first: if binding throws, no eventfd has
  // been opened that would need closing.
  SetThreadName("udp-search");
}

UDPSession2010::~UDPSession2010() {
  Abort();
  Join();
  // Taken after the join, so it waits at most for another user of the list, not for the thread.
  SimpleLockGuard guard(answers);
  socket_.reset();
  if (wake_ >= 0) ::close(wake_);
}

void UDPSession2010::Abort() {
  stop_.store(true);
  Wake(wake_);
}

// Only the sender of a datagram matters; its bytes are never looked at. The length has an upper
// limit alone, 4 bytes for IPv4 and 16 for IPv6. Unlike the packet session, an over-long datagram
// or a receive error ends this thread.
void UDPSession2010::Run() {
  const size_t expected = family_ == GAF_INET6 ? 16 : 4;
  while (!stop_.load()) {
    int ready = WaitReadable(socket_->Socket(), wake_, kRetrySleepMs);
    if (ready == 0) continue;
    uint8_t buffer[16];
    sockaddr_storage record{};
    socklen_t len = sizeof record;
    // A failed poll skips the read and takes the same path as a failed one; errno still holds the
    // poll's error for the test below.
    ssize_t n = ready < 0 ? -1
                          : ::recvfrom(socket_->Socket(), buffer, expected, MSG_DONTWAIT | MSG_TRUNC,
                                       reinterpret_cast<sockaddr*>(&record), &len);
    int32_t code = 0;
    if (n >= 0 && static_cast<size_t>(n) > expected) {
      code = WSAEMSGSIZE;  // an answer longer than an address
    } else if (n < 0) {
      // A refusal belongs to an earlier datagram sent from this socket to a port nobody listens
      // on, so it must not end the search.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNREFUSED) continue;
      code = gCaptureSocketError();
    }
    if (code != 0) {
      gSetLastSocketError(code);
      LogUdpError(LOG_ERROR, L"Error reading data from UDP socket: %s.", code);
      // Stored before stop_, so that whoever sees Active() false can read the reason.
      error_.store(code);
      stop_.store(true);
      break;
    }
    gAddRecv(static_cast<uint32_t>(n));
    GInetAddress sender(record);
    // Held only for the append, so the owner can read and empty the list between answers.
    SimpleLockGuard guard(answers);
    answers.Add(&sender, 1);
  }
}
