// ConduitMulticastClient: the discovery listener and searcher, and the list of servers it keeps.
#include "ConduitMulticastClient.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "ConduitMulticastProtocol.h"
#include "ConduitOS.h"
#include "ConduitWireNames.h"
#include "loggerBase/CoMsg.h"
#include "network/CoNetworkConfig.h"
#include "network/CoNetworkUtil.h"
#include "osal/CoException.h"
#include "osal/CoTime.h"
#include "rcApi/rcAttrStream.h"
#include "tcp/CoIoDescriptor.h"
#include "threads/CoThread.h"
#include "threads/CoThreadMgr.h"

using Conduit::CoMsg;
using Conduit::CoMsgBuilder;
using Conduit::rcAttrStream;
namespace Proto = ConduitMulticastProtocol;

// These are macros so that __FILE__ and __LINE__ name the calling line; the printf-style arguments
// written after the macro name go to the builder object.
#define MC_DEBUG CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postDebug)
#define MC_WARN CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postWarning)
#define MC_ERROR CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postError)

namespace {

// Reads the variable once, on the first call, so a later change has no effect. Unset or
// non-numeric text gives 0; above 0 logs the traffic, above 1 also the text of each admitted
// packet.
int debugLevel() {
  static const int level = [] {
    const char* t = std::getenv("CONDUIT_MULTICAST_DEBUG");
    return t != nullptr ? std::atoi(t) : 0;
  }();
  return level;
}

// Returns microseconds, fixed at the first call: "60" gives 60000000. Zero, negative or
// non-numeric text falls back to 300 seconds, so the resync period can never be 0.
uint64_t resyncPeriodUs() {
  static const uint64_t period = [] {
    const char* t = std::getenv("CONDUIT_MULTICAST_RESYNC_TIME");
    long long seconds = t != nullptr ? std::atoll(t) : 300;
    if (seconds <= 0) seconds = 300;
    return static_cast<uint64_t>(seconds) * 1000000ull;
  }();
  return period;
}

// The mutex is allocated and never deleted, so it can still be locked while static objects are
// being destroyed at exit.
std::mutex& instanceMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}
// Stored by the constructor and cleared by the destructor; existingInstance reads it without
// taking the mutex.
std::atomic<ConduitMulticastClient*> instance{nullptr};

// A flood of records from one address is logged once a minute.
constexpr uint64_t kCrowdedWarnPeriodUs = 60ull * 1000000ull;

}  // namespace

// The connection layer's road to this client.
class ConduitMulticastClient::Link : public ConduitClientConnection::Discovery {
 public:
  // An id with port 0 cannot be connected to without discovery, so it may create the client and
  // run the first search. With a port given, only a client that exists already is asked. On false,
  // out keeps its old value.
  bool resolve(const ConduitServerId& id, ConduitDaemonInfo& out) override {
    ConduitMulticastClient* c = id.getPort() == 0 ? &getInstance() : existingInstance();
    return c != nullptr && c->resolve(id, out);
  }
  // This and the two calls below never create a client: without one there is no list to maintain,
  // and they do nothing.
  void refreshServer(const ConduitServerId& id) override {
    if (auto* c = existingInstance()) c->refreshServer(id);
  }
  void removeServer(const ConduitServerId& id) override {
    if (auto* c = existingInstance()) c->removeServer(id);
  }
  void findStorageId(const char* storageId) override {
    if (auto* c = existingInstance()) c->findStorageId(storageId);
  }
};

class ConduitMulticastClient::Loop : public Conduit::CoTask {
 public:
  explicit Loop(ConduitMulticastClient& c) : client_(c) {}
  void run(Conduit::CoThread*) override { client_.run(); }
  // The flag is set before the byte is written, so the loop finds it set when the pipe wakes its
  // poll. If the write fails, the loop still sees the flag when its poll times out, after at most
  // 2 seconds.
  void stop(Conduit::CoThread*) override {
    client_.stop_ = true;
    char b = 1;
    if (::write(client_.wake_[1], &b, 1) < 0) {
    }
  }

 private:
  ConduitMulticastClient& client_;
};

ConduitMulticastClient* ConduitMulticastClient::existingInstance() { return instance.load(); }

// Double-checked: the usual path takes no lock, and the second load under the mutex keeps two
// first callers from each making a client. The constructor stores the pointer itself. The first
// call runs the initial search on the caller's thread and can block for a second or more.
ConduitMulticastClient& ConduitMulticastClient::getInstance() {
  ConduitMulticastClient* c = instance.load();
  if (c != nullptr) return *c;
  std::lock_guard<std::mutex> lock(instanceMutex());
  c = instance.load();
  if (c != nullptr) return *c;
  // These values hold for whatever the configuration does not overwrite.
  unsigned port = 7555, ttl = 1;
  std::string scope = "224.0.0.1";
  Conduit::CoNetworkConfig& config = Conduit::CoNetworkConfig::getInstance();
  config.getSelfDiscoveryPort(port);
  config.getSelfDiscoveryScope(scope);
  config.getSelfDiscoveryTTL(ttl);
  c = new ConduitMulticastClient(port, scope.c_str(), ttl);
  c->start(true);
  return *c;
}

// Callers must be done with the client first: existingInstance hands out the bare pointer, and
// nothing counts its users.
void ConduitMulticastClient::destroyInstance() {
  std::lock_guard<std::mutex> lock(instanceMutex());
  ConduitMulticastClient* c = instance.load();
  if (c == nullptr) return;
  delete c;
  instance = nullptr;
}

// The dispatcher and observer are set up while started_ is still false, so an interface reported
// during construction gets a socket but triggers no search. If the public socket fails, the object
// stays usable through its private sockets.
ConduitMulticastClient::ConduitMulticastClient(unsigned port, const char* scope, unsigned ttl, const char* whenOff)
    : port_(port), scope_(scope != nullptr ? scope : ""), ttl_(ttl) {
  // Without a pipe both ends are -1, which the poll and the destructor check for; stopping then
  // relies on the poll's 2 second limit.
  if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
  public_ = std::make_unique<Conduit::CoMulticast>(port_, scope_.c_str(), nullptr);
  dispatcher_ = std::make_unique<Conduit::CoNetworkDispatcher>(Conduit::CoNetworkDispatcher::MONITOR);
  ConduitMulticastClient* expected = nullptr;
  // Only the first client is registered. A second one works for whoever holds it, but
  // existingInstance and the connection layer do not see it.
  if (!instance.compare_exchange_strong(expected, this)) {
    MC_ERROR("A second discovery client was made; the first stays the process's");
  }
  // The link holds no client pointer and looks the instance up at each call, so one static object
  // serves successive clients and outlives them.
  static Link link;
  ConduitClientConnection::setDiscovery(&link);
  observer_ = std::make_unique<Observer>(this);
  dispatcher_->addObserver(observer_.get());
  dispatcher_->refresh(true);
  try {
    public_->setTTL(static_cast<int>(ttl_));
    public_->bind(false);
    public_->join();
    // Set only after both bind and join succeed; polling the socket and dropping the group depend
    // on it.
    publicUsable_ = true;
  } catch (const Conduit::CoException& e) {
    // The program goes on without discovery (a host without a multicast route, say): the line
    // says so and what turns it off. An error, as before, so that a program that quiets the
    // library's warnings still says it.
    MC_ERROR("Discovery is off: the multicast socket on port %u, group %s (TTL %u) could not be bound or joined: %s "
             "(has this host a route for multicast?). %s",
             port_, scope_.c_str(), ttl_, e.what(),
             whenOff != nullptr ? whenOff : "Servers are reached only where their node port is given.");
  }
}

// The order matters. The observer goes first so that no interface change adds a socket any more;
// the thread is joined before private_ is cleared, because it polls those sockets through raw
// pointers; the pipe is closed last because the thread polls it too.
ConduitMulticastClient::~ConduitMulticastClient() {
  dispatcher_->removeObserver(observer_.get());
  observer_.reset();
  if (publicUsable_) {
    try {
      public_->drop();
    } catch (const Conduit::CoException& e) {
      MC_ERROR("Could not uninitialize public multicast socket ['%s']: %s", scope_.c_str(), e.what());
    }
  }
  stopThread();
  {
    Conduit::CoMutexGuard guard(privateMutex_);
    // Checks counted since the first warning would otherwise go unreported.
    if (checksWithoutInterface_ > 0) sayChecksWithoutInterface(Conduit::CoTime::getTime());
    private_.clear();
  }
  dispatcher_.reset();
  // A client that was never registered must not take discovery away from the one that was.
  if (instance.load() == this) {
    ConduitClientConnection::setDiscovery(nullptr);
    instance = nullptr;
  }
  if (wake_[0] >= 0) ::close(wake_[0]);
  if (wake_[1] >= 0) ::close(wake_[1]);
}

// A failed bind is logged, not thrown: the socket stays in the list with usable false, is skipped
// for sending and polling, and can still be matched when its interface goes away. A throw from the
// socket's own constructor reaches the observer instead.
ConduitMulticastClient::PrivateSocket::PrivateSocket(const Conduit::CoNetworkInterface& i, unsigned port,
                                                     const char* scope, unsigned ttl)
    : iface(i), socket(port, scope, i.getIP()) {
  if (debugLevel() > 0)
    MC_DEBUG("Conduit Multicast: multicast on %s '%s:%u/%s/%u'", i.getName(), i.getIP(), port, scope, ttl);
  try {
    socket.setTTL(static_cast<int>(ttl));
    socket.setLoopback(true);
    socket.bind(true);
    usable = true;
  } catch (const Conduit::CoException& e) {
    MC_ERROR("Could not bind private multicast socket on '%s' '%s:%u/%s/%u': %s", i.getName(), i.getIP(), port, scope,
             ttl, e.what());
  }
}

// Event 0 adds a socket for the interface and event 1 retires one; other events change nothing.
// IPv6 interfaces and those without multicast are passed over in both cases.
void ConduitMulticastClient::Observer::interfaceChanged(int event, const Conduit::CoNetworkInterface* iface) {
  unsigned attributes = iface->getAttributes();
  if ((attributes & Conduit::CoNetworkInterface::IPV6) != 0 || (attributes & Conduit::CoNetworkInterface::MULTICAST) == 0)
    return;
  bool added = false;
  {
    Conduit::CoMutexGuard guard(client_->privateMutex_);
    if (event == 0) {
      if (debugLevel() > 0) MC_DEBUG("Conduit Multicast: start multicasting on '%s'", iface->getName());
      try {
        client_->private_.push_back(
            std::make_unique<PrivateSocket>(*iface, client_->port_, client_->scope_.c_str(), client_->ttl_));
        added = true;
      } catch (const Conduit::CoException& e) {
        MC_ERROR("Could not open private multicast socket on '%s': %s", iface->getName(), e.what());
      }
    } else if (event == 1) {
      for (auto& p : client_->private_) {
        if (!p->dropped && p->iface == *iface) {
          if (debugLevel() > 0) MC_DEBUG("Conduit Multicast: drop multicasting on '%s'", iface->getName());
          // Only marked, not erased: the loop may be in poll with this descriptor and a raw
          // pointer to the object. processMessages frees it at the start of its next round.
          p->dropped = true;
          break;
        }
      }
    }
  }
  // Only once the client has started: while it is being made, its first search is start's
  // (or, for a server, its own announcement), and a server with broadcast off sends nothing.
  if (added && client_->started_.load()) client_->discover(nullptr);
}

// The search must come before the thread is made, since findServers pumps the sockets itself only
// while thread_ is empty. This host is asked first; the network is searched only if it gives
// nothing. Neither failure keeps the thread from starting.
void ConduitMulticastClient::start(bool fetchFirst) {
  started_ = true;
  if (fetchFirst) {
    int found = 0;
    try {
      found = findServers(nullptr, nullptr, "127.0.0.1", 0);
    } catch (const Conduit::CoException&) {
      found = 0;
    }
    if (found == 0) {
      try {
        findServers(nullptr, nullptr, nullptr, 0);
      } catch (const Conduit::CoException& e) {
        MC_WARN("Could not fetch servers list: %s", e.what());
      }
    }
  }
  // A repeated call makes no second thread. Clearing stop_ lets the client be started again after
  // stopThread.
  if (thread_) return;
  stop_ = false;
  Conduit::CoThread* t = Conduit::CoThreadMgr::getInstance().createThread(
      std::make_unique<Loop>(*this), "Conduit Multicast", Conduit::CoThread::NEW_THREAD, false);
  thread_.reset(t);
  t->start();
}

// processMessages returns after each handled round, so the due time is looked at again and steady
// traffic cannot put off the resync. Exceptions are caught inside the loop, so a failed poll or
// receive does not end the thread.
void ConduitMulticastClient::run() {
  while (!stop_.load()) {
    try {
      uint64_t now = Conduit::CoTime::getTime();
      if (nextResync_ > now)
        processMessages(nextResync_ - now);
      else
        resync();
    } catch (const Conduit::CoException& e) {
      MC_ERROR("Caught Exception: %s", e.what());
    }
  }
}

// Joining before the reset guarantees that the loop has left the client. Afterwards findServers
// pumps the sockets itself again.
void ConduitMulticastClient::stopThread() {
  if (!thread_) return;
  thread_->stop();
  thread_->join();
  thread_.reset();
}

// Called with privateMutex_ held, once per poll round. Only the first check without an interface
// warns; later ones are counted and summed up when an interface is back, so a host without a
// network does not fill the log.
void ConduitMulticastClient::noteInterfaces(uint64_t nowUs) {
  if (private_.empty()) {
    if (checksWithoutInterface_++ == 0) {
      withoutInterfaceSinceUs_ = nowUs;
      MC_WARN("No local multicast interface found.");
    }
  } else if (checksWithoutInterface_ > 0) {
    sayChecksWithoutInterface(nowUs);
  }
}

// A single check was fully reported by the first warning, so only two or more get a line: 40
// checks over 80 seconds give one line with both numbers. A clock that went backwards counts as 0
// seconds. The reset makes the next outage warn anew.
void ConduitMulticastClient::sayChecksWithoutInterface(uint64_t nowUs) {
  if (checksWithoutInterface_ > 1) {
    const uint64_t seconds = nowUs > withoutInterfaceSinceUs_ ? (nowUs - withoutInterfaceSinceUs_) / 1000000 : 0;
    MC_WARN("No local multicast interface was found at %llu checks over %llu s.",
            static_cast<unsigned long long>(checksWithoutInterface_), static_cast<unsigned long long>(seconds));
  }
  checksWithoutInterface_ = 0;
}

// Returns true after the first round in which a message was handled, and false at the deadline or
// on stop. Packets that are rejected or not handled do not end the wait.
bool ConduitMulticastClient::processMessages(uint64_t timeoutUs) {
  uint64_t deadline = Conduit::CoTime::getTime() + timeoutUs;
  if (stop_.load()) return false;
  for (;;) {
    uint64_t now = Conduit::CoTime::getTime();
    if (deadline <= now) return false;
    std::vector<pollfd> fds;
    std::vector<PrivateSocket*> sockets;
    {
      Conduit::CoMutexGuard guard(privateMutex_);
      // Retired sockets are freed here, before any pointers are collected for the poll.
      private_.remove_if([](const std::unique_ptr<PrivateSocket>& p) { return p->dropped; });
      for (auto& p : private_) {
        // At most 64 private sockets are polled; further ones stay in the list and are still used
        // for sending.
        if (!p->usable || sockets.size() >= 64) continue;
        fds.push_back({p->socket.getSocket(), POLLIN, 0});
        sockets.push_back(p.get());
      }
      noteInterfaces(now);
    }
    // The order is relied on below: fds[i] belongs to sockets[i], the public socket follows at
    // sockets.size(), and the wake pipe comes last.
    if (publicUsable_) fds.push_back({public_->getSocket(), POLLIN, 0});
    if (wake_[0] >= 0) fds.push_back({wake_[0], POLLIN, 0});
    uint64_t left = deadline - now;
    // The added 1 keeps a rest of under a millisecond from becoming a zero wait that spins: 500 us
    // waits 1 ms. The upper limit of 2000 ms lets newly added interfaces join the poll and a stop
    // be noticed even without the pipe.
    int waitMs = static_cast<int>(std::min<uint64_t>(left / 1000 + 1, 2000));
    int ready = ::poll(fds.data(), fds.size(), waitMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      std::string text = Conduit::systemErrorText(errno);
      MC_ERROR("Error while waiting on sockets: %s", text.c_str());
      Conduit::CoException(__LINE__, __FILE__).fire(text.c_str(), "%s", "");
    }
    if (stop_.load()) return false;
    bool handled = false;
    size_t index = sockets.size();
    if (publicUsable_) {
      // The receive stands left of the || so that it runs even when an earlier socket already
      // handled something.
      if (fds[index].revents & POLLIN) handled = receiveMessage(*public_) || handled;
      ++index;
    }
    {
      // An interface may have gone during the poll, so each pointer is looked up in the list
      // before use. Handling a message takes listMutex_ while this lock is held; code that needs
      // both must take privateMutex_ first.
      Conduit::CoMutexGuard guard(privateMutex_);
      for (size_t i = 0; i < sockets.size(); ++i) {
        bool alive = false;
        for (auto& p : private_) alive = alive || p.get() == sockets[i];
        if (alive && !sockets[i]->dropped && (fds[i].revents & POLLIN)) handled = receiveMessage(sockets[i]->socket) || handled;
      }
    }
    if (handled) return true;
    if (stop_.load()) return false;
  }
}

// Returns true only for a message that handleMessage accepted. The buffer exceeds the largest UDP
// payload, so no datagram is cut.
bool ConduitMulticastClient::receiveMessage(Conduit::CoMulticast& socket) {
  std::vector<char> buffer(65536);
  unsigned size = static_cast<unsigned>(buffer.size());
  sockaddr_storage from;
  unsigned arrival = 0;
  socket.receive(buffer.data(), size, from, &arrival);
  if (size == 0) return false;
  // The sender is checked before the text is parsed, so a refused packet costs no parsing and no
  // log line.
  if (!admitsSender(from, arrival)) return false;
  std::string text(buffer.data(), size);
  std::string address;
  unsigned port = 0;
  Conduit::CoMulticast::addrToIPAndPort(from, address, port);
  if (debugLevel() > 1)
    MC_DEBUG("Conduit Multicast: received %d bytes from '%s:%u': \"%s\"", static_cast<int>(size), address.c_str(), port,
             text.c_str());
  unsigned kind = 0;
  rcAttrStream data;
  {
    // The reader's own complaint is logged at error level; the packet line below says who sent it.
    if (!Proto::readMessage(text, kind, data)) {
      MC_WARN("Invalid/Corrupted packet received from '%s:%u': %s", address.c_str(), port, text.c_str());
      return false;
    }
  }
  if (debugLevel() > 0)
    MC_DEBUG("Conduit Multicast: received '%s' from '%s:%u'", Proto::typeStr(kind), address.c_str(), port);
  return handleMessage(kind, data, address.c_str(), port);
}

// The result tells processMessages whether to stop waiting. It is true for announcements and
// removals, even when the list stays as it was, and false for kinds that this method does not act
// on.
bool ConduitMulticastClient::handleMessage(unsigned kind, const rcAttrStream& data, const char* sender, unsigned) {
  switch (kind) {
    case Proto::DISCOVER_SERVERS:
    case Proto::DISCOVER_SERVERS_REPLY: {
      ConduitDaemonInfo record = ConduitDaemonInfo::fromAttrStream(data);
      normalizeDaemonInfo(record, sender);
      addServer(record);
      return true;
    }
    case Proto::REMOVE_SERVER: {
      ConduitDaemonInfo record = ConduitDaemonInfo::fromAttrStream(data);
      ConduitServerId id = record.getId();
      Conduit::CoMutexGuard guard(listMutex_);
      for (auto it = known_.begin(); it != known_.end(); ++it) {
        if (!it->isSameServer(id)) continue;
        std::string from = sender != nullptr ? sender : "";
        // The sender is compared with the addresses of the listed record, not with those in the
        // message, which the sender could fill in freely. Node and frame addresses both count; a
        // listed server on this host may be removed from any address.
        bool own = false;
        for (unsigned i = 0; i < ConduitDaemonInfo::MAX_IPS; ++i)
          own = own || (!from.empty() && (from == it->getIP(i) || from == it->getFrameIP(i)));
        if (!own && !it->isLocal()) {
          MC_WARN("Ignored the removal of '%s' sent by '%s', which is not one of its addresses", it->getStorageId(),
                  from.c_str());
          return true;
        }
        if (debugLevel() > 0) MC_DEBUG("Conduit Multicast: Removing '%s'", id.getStorageId());
        known_.erase(it);
        return true;
      }
      return true;
    }
    case Proto::INVALID:
    case Proto::START_OF_SERVICES:
    case Proto::FIND_SERVERS:
    case Proto::END_OF_SERVICES:
      return false;
    default:
      MC_WARN("Unknown request type: %d.", static_cast<int>(kind));
      return false;
  }
}

void ConduitMulticastClient::normalizeDaemonInfo(ConduitDaemonInfo& record, const char* sender) {
  if (sender != nullptr && sender[0] != '\0') {
    bool present = false;
    unsigned free = ConduitDaemonInfo::MAX_IPS;
    for (unsigned i = 0; i < ConduitDaemonInfo::MAX_IPS; ++i) {
      present = present || std::strcmp(record.getIP(i), sender) == 0;
      if (free == ConduitDaemonInfo::MAX_IPS && record.getIP(i)[0] == '\0') free = i;
    }
    if (!present) record.setIP(free, sender);
  }
  // A remote server's loopback address would lead back to this host. The remaining addresses are
  // written back from slot 0 in their old order, so slot 0 is filled whenever one is left.
  if (!record.isLocal()) {
    std::vector<std::string> ips, frames;
    for (unsigned i = 0; i < ConduitDaemonInfo::MAX_IPS; ++i) {
      if (record.getIP(i)[0] != '\0' && !ConduitOS::isLoopBackIP(record.getIP(i))) ips.push_back(record.getIP(i));
      if (record.getFrameIP(i)[0] != '\0' && !ConduitOS::isLoopBackIP(record.getFrameIP(i)))
        frames.push_back(record.getFrameIP(i));
    }
    record.clearIPs();
    for (size_t i = 0; i < ips.size(); ++i) record.setIP(static_cast<unsigned>(i), ips[i].c_str());
    for (size_t i = 0; i < frames.size(); ++i) record.setFrameIP(static_cast<unsigned>(i), frames[i].c_str());
  }
  if (sender != nullptr) record.setHeardFrom(sender);
  if (record.getNodePort() == 0) record.setNodePort(7549);
  // The database must not stay empty, because findServers filters by comparing this text.
  if (record.getDatabase()[0] == '\0') record.setDatabase("NEVRA");
}

// A server already listed is replaced where it stands, and the limits do not apply to it; they
// only keep new servers out. Both this and the duplicate check rest on isSameServer.
void ConduitMulticastClient::addServer(const ConduitDaemonInfo& record) {
  Conduit::CoMutexGuard guard(listMutex_);
  for (auto& known : known_) {
    if (!known.isSameServer(record)) continue;
    if (debugLevel() > 0) MC_DEBUG("Conduit Multicast: updating '%s'", record.getStorageId());
    bool moved = false;
    // Compared slot by slot, so the same addresses in another order also count as a move.
    for (unsigned i = 0; i < ConduitDaemonInfo::MAX_IPS; ++i)
      moved = moved || std::strcmp(known.getIP(i), record.getIP(i)) != 0;
    if (moved)
      MC_WARN("Server '%s' (%s) now announces the address '%s' in place of '%s'", record.getDisplayName(),
              record.getStorageId(), record.getIP(0), known.getIP(0));
    known = record;
    return;
  }
  const std::string sender = record.getHeardFrom();
  size_t fromSender = 0;
  if (!sender.empty()) {
    // Each match adds 1. A record with no known sender is held only to the limit on the whole
    // list.
    for (const auto& known : known_) fromSender += sender == known.getHeardFrom();
  }
  if (fromSender >= kServersPerSender || known_.size() >= kServersListed) {
    const uint64_t now = Conduit::CoTime::getTime();
    // One timestamp serves all senders, so a minute brings at most one such warning. 0 means that
    // none was given yet, which is why a clock reading of 0 is stored as 1.
    if (crowdedWarnedUs_ == 0 || now - crowdedWarnedUs_ >= kCrowdedWarnPeriodUs) {
      crowdedWarnedUs_ = now == 0 ? 1 : now;
      if (fromSender >= kServersPerSender) {
        MC_WARN("Ignored server '%s' announced by '%s': %d servers heard from that address are listed already",
                record.getStorageId(), sender.c_str(), static_cast<int>(kServersPerSender));
      } else {
        MC_WARN("Ignored server '%s' announced by '%s': %d servers are listed already", record.getStorageId(),
                sender.c_str(), static_cast<int>(kServersListed));
      }
    }
    return;
  }
  if (debugLevel() > 0) MC_DEBUG("Conduit Multicast: adding '%s'", record.getStorageId());
  known_.push_back(record);
  // The stable sort keeps records that compare equal in the order they arrived; findServers asks
  // the one at the front.
  std::stable_sort(known_.begin(), known_.end());
}

// Unlike a removal received from the network, this local call needs no matching sender address.
void ConduitMulticastClient::removeServer(const ConduitServerId& id) {
  Conduit::CoMutexGuard guard(listMutex_);
  for (auto it = known_.begin(); it != known_.end(); ++it) {
    if (it->isSameServer(id)) {
      if (debugLevel() > 0) MC_DEBUG("Conduit Multicast: Removing '%s'", id.getStorageId());
      known_.erase(it);
      return;
    }
  }
}

// Takes the list as it is, without normalizing, sorting or limits, so the caller must provide
// those.
void ConduitMulticastClient::setServers(const std::vector<ConduitDaemonInfo>& list) {
  Conduit::CoMutexGuard guard(listMutex_);
  known_ = list;
}

// Returns a copy, so the caller can walk it without the lock while the loop goes on changing the
// list.
std::vector<ConduitDaemonInfo> ConduitMulticastClient::servers() {
  Conduit::CoMutexGuard guard(listMutex_);
  return known_;
}

// Sends nothing; it only drops servers not seen for two periods. With the default 300 seconds and
// a clock at 1000 s, the cutoff is 400 s. The comparison before the subtraction keeps the unsigned
// value from wrapping on a small clock reading.
void ConduitMulticastClient::resync() {
  uint64_t now = Conduit::CoTime::getTime();
  uint64_t period = resyncPeriodUs();
  uint64_t cutoff = now > 2 * period ? now - 2 * period : 0;
  {
    Conduit::CoMutexGuard guard(listMutex_);
    for (auto it = known_.begin(); it != known_.end();) {
      if (it->getLastSeen() < cutoff) {
        if (debugLevel() > 0) MC_DEBUG("Conduit Multicast: discarding '%s'", it->getStorageId());
        it = known_.erase(it);
      } else {
        ++it;
      }
    }
  }
  nextResync_ = now + period;
}

// Without a host the request goes out on every usable interface, and each failure is logged. With
// a host, interfaces are tried in turn until one send succeeds; single failures stay quiet because
// the next interface may work, and one warning follows if none did.
void ConduitMulticastClient::sendRequest(unsigned kind, const rcAttrStream& data, const char* host, unsigned port) {
  std::string message = Proto::writeMessage(kind, data);
  Conduit::CoMutexGuard guard(privateMutex_);
  bool sent = false;
  for (auto& p : private_) {
    if (p->dropped || !p->usable) continue;
    if (debugLevel() > 0)
      MC_DEBUG("Conduit Multicast: Sending '%s' to '%s:%u' on %s", Proto::typeStr(kind),
               host != nullptr ? host : scope_.c_str(), port != 0 ? port : port_, p->iface.getName());
    try {
      Conduit::CoMutexGuard socketGuard(p->mutex);
      p->socket.send(message.data(), static_cast<unsigned>(message.size()), host, port);
      sent = true;
      if (host != nullptr) break;
    } catch (const Conduit::CoException& e) {
      if (host == nullptr) MC_WARN("Could not broadcast %s request on %s: %s", Proto::typeStr(kind), p->iface.getName(), e.what());
    }
  }
  if (host != nullptr && !sent)
    MC_WARN("Could not unicast %s request to %s: %s", Proto::typeStr(kind), host,
            CoNetworkUtil::strerror(CoNetworkUtil::NETWORK_HOST_UNREACHABLE).c_str());
}

// A null database sends an empty record, so the request names no database. Answers are not awaited
// here; they reach the list through processMessages.
void ConduitMulticastClient::discover(const char* database) {
  rcAttrStream data;
  if (database != nullptr) {
    ConduitDaemonInfo d;
    d.setDatabase(database);
    data = d.toAttrStream();
  }
  try {
    sendRequest(Proto::FIND_SERVERS, data, nullptr, 0);
  } catch (const Conduit::CoException& e) {
    MC_WARN("Could not broadcast discovery request: %s", e.what());
  }
}

void ConduitMulticastClient::findStorageId(const char* storageId) {
  if (storageId == nullptr || storageId[0] == '\0') return;
  ConduitDaemonInfo d;
  d.setStorageId(storageId);
  try {
    sendRequest(Proto::FIND_SERVERS, d.toAttrStream(), nullptr, 0);
  } catch (const Conduit::CoException& e) {
    MC_WARN("Could not broadcast discovery request: %s", e.what());
  }
}

// A listed server is only touched, and no packet is sent. For an unlisted one a request goes
// straight to the id's address, after the list lock is released, so that listMutex_ is never held
// while privateMutex_ is taken.
void ConduitMulticastClient::refreshServer(const ConduitServerId& id) {
  {
    Conduit::CoMutexGuard guard(listMutex_);
    for (auto& known : known_) {
      if (known.isSameServer(id)) {
        known.touch();
        return;
      }
    }
  }
  ConduitDaemonInfo d;
  d.setDatabase(id.getDB());
  d.setStorageId(id.getStorageId());
  try {
    sendRequest(Proto::FIND_SERVERS, d.toAttrStream(), id.getIPAddr(), 0);
  } catch (const Conduit::CoException& e) {
    MC_WARN("Could not broadcast discovery request: %s", e.what());
  }
}

// Answers from the current list alone, without sending or waiting, so a server that has not been
// heard yet is not found.
bool ConduitMulticastClient::resolve(const ConduitServerId& id, ConduitDaemonInfo& out) {
  MC_DEBUG("Resolving ConduitServerId( '%s' [%s:%d/%s] )", id.getStorageId(), id.getIPAddr(), id.getPort(), id.getDB());
  Conduit::CoMutexGuard guard(listMutex_);
  for (auto& known : known_) {
    if (known.isSameServer(id)) {
      out = known;
      return true;
    }
  }
  MC_DEBUG("Unable to resolve ConduitServerId( '%s' [%s:%d/%s] )", id.getStorageId(), id.getIPAddr(), id.getPort(),
           id.getDB());
  return false;
}

// Asks one server over a normal connection for all the servers it knows, and merges them through
// addServer, so the list limits hold here too.
void ConduitMulticastClient::fetchDaemonList(const ConduitDaemonInfo& from, const char* database) {
  ConduitServerId id = from.getId();
  if (debugLevel() > 0) MC_DEBUG("Conduit Multicast: fetching servers list from '%s'.", id.getId());
  ConduitClientConnection connection(id);
  std::string reply;
  connection.call(ConduitMethod::GetDaemonList, "", true, reply, 5000);
  std::vector<ConduitDaemonInfo> list;
  Proto::readServerList(reply, list, database);
  if (debugLevel() > 0)
    MC_DEBUG("Conduit Multicast: fetched %d servers from '%s'.", static_cast<int>(list.size()), id.getId());
  for (auto& record : list) {
    normalizeDaemonInfo(record, nullptr);
    // These records came in no packet of their own. Each is counted under its own first address,
    // so a long list does not use up the per-sender limit of the server that supplied it.
    record.setHeardFrom(record.getIP(0)[0] != '\0' ? record.getIP(0) : id.getIPAddr());
    addServer(record);
  }
}

// Works in two ways. Before the thread runs it clears the list, sends a request and pumps the
// sockets itself; afterwards it only reads the list, and host and port are ignored. It returns the
// number of matches, also when out is null, as start uses it.
int ConduitMulticastClient::findServers(std::vector<ConduitDaemonInfo>* out, const char* database, const char* host,
                                        unsigned port) {
  if (!thread_) {
    if (debugLevel() > 0)
      MC_DEBUG("Conduit Multicast: finding servers on %s:%u", host != nullptr ? host : "<network>", port_);
    {
      Conduit::CoMutexGuard guard(listMutex_);
      // Emptied so that a non-empty list in the loop below means that a server was heard during
      // this search.
      known_.clear();
    }
    rcAttrStream data;
    if (database != nullptr && database[0] != '\0') {
      ConduitDaemonInfo d;
      d.setDatabase(database);
      data = d.toAttrStream();
    }
    sendRequest(Proto::FIND_SERVERS, data, host, port);
    // The search waits one second in all. A handled message need not add a server, a removal for
    // instance, so the list is checked again after each round and only the remaining time is
    // waited.
    uint64_t deadline = Conduit::CoTime::getTime() + 1000000;
    for (;;) {
      {
        Conduit::CoMutexGuard guard(listMutex_);
        if (!known_.empty()) break;
      }
      uint64_t now = Conduit::CoTime::getTime();
      if (now >= deadline || !processMessages(deadline - now)) {
        MC_DEBUG("Unable to find a Conduit daemon on %s (time-out).", host != nullptr ? host : scope_.c_str());
        return 0;
      }
    }
    // One answer is enough, since that server is then asked for the others it knows.
    ConduitDaemonInfo first = servers().front();
    fetchDaemonList(first, database);
  }
  if (out != nullptr) out->clear();
  int count = 0;
  Conduit::CoMutexGuard guard(listMutex_);
  for (const auto& known : known_) {
    // The list can hold servers of other databases, so the filter is applied again here. The match
    // is exact, including case; a null or empty name lets every server through.
    if (database != nullptr && database[0] != '\0' && std::strcmp(known.getDatabase(), database) != 0) continue;
    if (out != nullptr) out->push_back(known);
    ++count;
  }
  return count;
}
