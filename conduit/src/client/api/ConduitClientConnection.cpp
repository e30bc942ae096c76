// ConduitClientConnection: opening, logging in and sharing one connection to a server, and the
// remote calls made over it.
#include "ConduitClientConnection.h"

#include <algorithm>
#include <atomic>
#include <cctype>

#include "ConduitClientInternal.h"
#include "ConduitWireNames.h"
#include "loggerBase/CoMsg.h"
#include "loggerBase/EnvVar.h"
#include "network/CoNetworkUtil.h"
#include "osal/CoException.h"
#include "rcApi/rcAPI.h"
#include "rcApi/rcAttrStream.h"
#include "tcp/CoIoTcpDescriptor.h"

using Conduit::CoMsg;
using Conduit::CoMsgBuilder;

namespace {

Conduit::EnvVar<bool> traceVar = {"ZT_CONDUIT_TRACE", false, nullptr, 0, false, false, false};
Conduit::RegEnvVar<bool> traceReg(__FILE__, traceVar);

// Atomic, since connections on different threads read it while the discovery client may be
// installing itself. The pointer is not owned.
std::atomic<ConduitClientConnection::Discovery*> discoveryLink{nullptr};

[[noreturn]] void fail(const std::string& text) {
  Conduit::CoException(__LINE__, __FILE__).fire(text.c_str(), "%s", "");
}

#define CC_DEBUG CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postDebug)

}  // namespace

void ConduitClientConnection::setDiscovery(Discovery* discovery) { discoveryLink = discovery; }

ConduitClientConnection::ConduitClientConnection(const ConduitServerId& id)
    : api_(std::make_unique<Conduit::rcAPI>()), id_(id) {
  // An id that has a storage id is kept as given, with neither a default database nor a name
  // lookup.
  if (id_.getStorageId()[0] == '\0') {
    if (id_.getDB()[0] == '\0' && id_.getPort() == 0) id_.setDB("NEVRA");
    const char* ip = id_.getIPAddr();
    if (std::isalpha(static_cast<unsigned char>(ip[0]))) {
      std::string resolved;
      if (Conduit::CoIoTcpDescriptor::getIpAddrFromHostName(ip, resolved) && !resolved.empty())
        id_.setIPAddr(resolved.c_str());
    }
  }
  // Filled after the adjustments above, so that serves() can match this connection before the
  // server has ever described itself.
  info_.setDatabase(id_.getDB());
  info_.setIP(0, id_.getIPAddr());
  info_.setStorageId(id_.getStorageId());
  info_.setNodePort(id_.getPort());
}

ConduitClientConnection::~ConduitClientConnection() { api_->disconnect(); }

void ConduitClientConnection::connect(unsigned timeoutMs) {
  // A new link may reach a server whose description has changed, so the next getDaemonInfo() asks
  // again.
  infoStale_ = true;
  Discovery* discovery = discoveryLink.load();
  if (discovery == nullptr && id_.getPort() == 0) {
    // A server named without a port can only be found by discovery.
    try {
      ConduitClientInternal::startDiscovery();
    } catch (const std::exception& e) {
      // A discovery client that cannot start is only logged; the direct attempt below then decides
      // the outcome.
      CC_DEBUG("%s", e.what());
    }
    // Read again because startDiscovery() installs the client through setDiscovery().
    discovery = discoveryLink.load();
  }
  if (discovery != nullptr) {
    ConduitDaemonInfo known;
    if (discovery->resolve(info_.getId(), known)) {
      // The address list ends at its first empty entry.
      for (unsigned i = 0; i < ConduitDaemonInfo::MAX_IPS && known.getIP(i)[0] != '\0'; ++i) {
        const char* ip = known.getIP(i);
        int port = known.getNodePort();
        CC_DEBUG("Connecting to server '%s' / '%s' using '%s:%u'", known.getDisplayName(), known.getStorageId(), ip,
                 static_cast<unsigned>(port));
        if (api_->connect(ip, port, timeoutMs)) {
          CC_DEBUG("Connected to server '%s' / '%s' using '%s:%u'", known.getDisplayName(), known.getStorageId(), ip,
                   static_cast<unsigned>(port));
          setConnectedAddress(ip);
          discovery->refreshServer(known.getId());
          return;
        }
        std::string error = api_->lastError();
        CC_DEBUG("Could not connect to server '%s' / '%s' using '%s:%u': %s", known.getDisplayName(),
                 known.getStorageId(), ip, static_cast<unsigned>(port), error.c_str());
        // A stop request or a time-out ends the whole attempt. Each address gets the full
        // timeoutMs, so going on after a time-out would multiply the caller's wait.
        if (api_->stopped() || api_->timedOut()) fail(error);
      }
      // No known address answered: the entry is dropped, a search by storage id is requested, and
      // the id's own address is tried below.
      discovery->removeServer(known.getId());
      discovery->findStorageId(known.getStorageId());
    }
  }
  const char* ip = id_.getIPAddr();
  unsigned port = static_cast<unsigned>(id_.getPort());
  CC_DEBUG("Connecting to server [%s:%u] [%s] [%s]", ip, port, id_.getDB(), id_.getStorageId());
  if (ip[0] == '\0' || port == 0) fail(CoNetworkUtil::strerror(CoNetworkUtil::NETWORK_CONNECTION_REFUSED));
  if (!api_->connect(ip, static_cast<int>(port), timeoutMs)) {
    std::string error = api_->lastError();
    CC_DEBUG("Could not connect to server [%s:%u] [%s] [%s]: %s", ip, port, id_.getDB(), id_.getStorageId(),
             error.c_str());
    fail(error);
  }
  CC_DEBUG("Connected to server [%s:%u] [%s] [%s]", ip, port, id_.getDB(), id_.getStorageId());
  setConnectedAddress(ip);
  if (discovery != nullptr) discovery->refreshServer(id_);
}

void ConduitClientConnection::call(const char* method, const char* value, bool sync, std::string& result,
                                   unsigned timeoutMs) {
  bool justConnected = false;
  callMutex_.lock();
  // Tested and connected under the call mutex, so that of several waiting threads only one opens
  // the link.
  if (!api_->isConnected()) {
    try {
      connect(timeoutMs);
    } catch (...) {
      callMutex_.unlock();
      throw;
    }
    // Set only in the thread that opened the link, so the callbacks run once for each new
    // connection.
    justConnected = api_->isConnected();
  }
  callMutex_.unlock();
  if (justConnected) {
    Conduit::CoMutexGuard guard(callbackMutex_);
    for (ConnectCallback* callback : callbacks_) {
      // A callback's own call would connect again if the link were down and come back into this
      // block, so the loop ends once the link is lost.
      if (!api_->isConnected()) break;
      callback->connected();
    }
  }
  Conduit::CoMutexGuard guard(callMutex_);
  bool trace = traceVar.get();
  if (trace) CC_DEBUG("Calling %s(%s)", method, value);
  bool ok = api_->call(0, method, value, sync, result, timeoutMs);
  if (trace) CC_DEBUG("Finished %s() -> '%s'", method, result.c_str());
  if (ok) return;
  // A reply that arrives late must not be taken for the answer to the next request, so the link is
  // dropped.
  if (api_->timedOut()) api_->disconnect();
  // Read while the mutex is still held; the mutex is then released so that the disconnect callback
  // does not run under it.
  bool down = !api_->isConnected();
  guard.unlock();
  if (down) ConduitClientInternal::notifyDisconnected(id_);
  fail(result);
}

// With cachedOnly the present info is returned even if stale, without a remote call. The pointer
// leads to the member itself, whose content a later refresh replaces.
ConduitDaemonInfo* ConduitClientConnection::getDaemonInfo(bool cachedOnly) {
  if (infoStale_ && !cachedOnly) {
    std::string reply;
    call(ConduitMethod::GetDaemonInfo, "\"\"", true, reply, 100000000);
    // Locked only after the reply is in, so cache lookups wait for the parsing at most and not for
    // the network.
    Conduit::CoMutexGuard guard(infoMutex_);
    info_ = ConduitDaemonInfo::fromAttrStream(Conduit::rcAttrStream(reply));
    infoStale_ = false;
  }
  return &info_;
}

bool ConduitClientConnection::isConnected() {
  // Waits for a call in progress, which holds this mutex until its reply has come.
  Conduit::CoMutexGuard guard(callMutex_);
  return api_->isConnected();
}

// Takes no mutex: the waiting call holds the call mutex, so locking it here would block until that
// call had ended by itself.
void ConduitClientConnection::stop(const char* reason) { api_->stop(reason); }

void ConduitClientConnection::forcedDisconnect() {
  // The stop comes first so that a running call gives up the mutex that the next line needs.
  api_->stop(nullptr);
  Conduit::CoMutexGuard guard(callMutex_);
  CC_DEBUG("Forced disconnect");
  api_->disconnect();
}

// The pointer is not owned and must be removed before its object dies. A link that is already up
// does not trigger the callback.
void ConduitClientConnection::addConnectCallback(ConnectCallback* callback) {
  Conduit::CoMutexGuard guard(callbackMutex_);
  callbacks_.push_back(callback);
}

void ConduitClientConnection::removeConnectCallback(ConnectCallback* callback) {
  Conduit::CoMutexGuard guard(callbackMutex_);
  auto it = std::find(callbacks_.begin(), callbacks_.end(), callback);
  if (it != callbacks_.end()) callbacks_.erase(it);
}

bool ConduitClientConnection::hasServerAddress(const std::string& address) {
  // Before the first connection connectedAddress_ is empty and would match an empty address.
  if (address.empty()) return false;
  Conduit::CoMutexGuard guard(infoMutex_);
  if (connectedAddress_ == address) return true;
  for (unsigned i = 0; i < ConduitDaemonInfo::MAX_IPS; ++i)
    if (address == info_.getIP(i) || address == info_.getFrameIP(i)) return true;
  return false;
}

void ConduitClientConnection::setConnectedAddress(const char* address) {
  // Uses the info mutex because hasServerAddress() reads the address without holding the call
  // mutex.
  Conduit::CoMutexGuard guard(infoMutex_);
  connectedAddress_ = address;
}

bool ConduitClientConnection::serves(const ConduitServerId& id) {
  Conduit::CoMutexGuard guard(infoMutex_);
  return info_.isSameServer(id);
}
