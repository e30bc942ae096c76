// ConduitServerHandle: the server handle's connection on demand and its server-wide operations.
#include "ConduitServerHandle.h"

#include <cstring>
#include <exception>

#include "ConduitNodeHandle.h"
#include "osal/CoException.h"

// ---- implementation ----

ConduitServerImp::~ConduitServerImp() {
  events_.reset();  // unregisters this handle's events while the connection is still held
  // The client goes before the connection whose raw pointer it was built with, and shared_ is
  // released last because base_ and node_ were built on the connection it provides.
  frameClient_.reset();
  frameConnection_.reset();
  node_.reset();
  base_.reset();
  shared_.connect(nullptr);
}

// Prepares the shared connection and the API objects that work on it. An existing connection
// object is enough for success here; whether it is still live is a separate question, which
// isConnected() asks. Callers must see true before they use base(), node() or events(), which are
// null until the first success.
bool ConduitServerImp::connect() {
  if (shared_.get() != nullptr) return true;
  try {
    shared_.connect(&id_);
  } catch (const std::exception& e) {
    lastError_ = e.what();
    return false;
  }
  ConduitClientConnection* c = shared_.get();
  if (c == nullptr) {
    lastError_ = "The Conduit client library is not started.";
    return false;
  }
  // An event connection left from an earlier connect was built on the old base_, so it has to go
  // before base_ is replaced. The new one is made last because it needs the new base_.
  events_.reset();
  base_ = std::make_unique<ConduitBaseClientAPI>(c);
  node_ = std::make_unique<ConduitNodeClientAPI>(c);
  events_ = std::make_unique<ConduitEventMonitor::Connection>(base_.get());
  return true;
}

// Connects if needed, then asks base_ for the daemon information. On null, lastError_ holds either
// the connect failure or the text taken from base_, so callers can return false without setting an
// error themselves.
ConduitDaemonInfo* ConduitServerImp::getDaemonInfo() {
  if (!connect()) return nullptr;
  ConduitDaemonInfo* info = nullptr;
  if (!base_->getDaemonInfo(info)) {
    lastError_ = base_->lastError();
    return nullptr;
  }
  return info;
}

bool ConduitServerImp::atLeast(int a, int b, int c, int d) {
  ConduitDaemonInfo* info = getDaemonInfo();
  if (info == nullptr) return false;
  int have[4] = {info->getVersionMajor(), info->getVersionMinor(), info->getVersionMaint(), info->getVersionBuild()};
  int want[4] = {a, b, c, d};
  // The first differing part decides, and later parts are ignored. For a wanted 2012.0.0.5134, a
  // server at 2012.1.0.0 passes on 1 > 0 although its build is lower; one at 2012.0.0.5000 fails
  // on the build. Four equal parts count as enough.
  for (int i = 0; i < 4; ++i)
    if (have[i] != want[i]) return have[i] > want[i];
  return true;
}

// The frame connection and client are built once and then reused by later frame operations.
// Creation needs the daemon information, so the first call can also open the shared connection.
ConduitFrameClientAPI* ConduitServerImp::frames() {
  if (frameClient_) return frameClient_.get();
  ConduitDaemonInfo* info = getDaemonInfo();
  // The reason already in lastError_ travels in the exception; frameOp catches it and turns it
  // back into a false result.
  if (info == nullptr) Conduit::CoException(__LINE__, __FILE__).fire(lastError_.c_str(), "%s", "");
  frameConnection_ = std::make_unique<ConduitFrameConnection>(this, 0, 0);
  frameClient_ = std::make_unique<ConduitFrameClientAPI>(frameConnection_.get(), *info);
  return frameClient_.get();
}

// ---- handle ----

ConduitServerHandle::ConduitServerHandle(const ConduitServerId& id) : imp_(std::make_unique<ConduitServerImp>(id)) {}
ConduitServerHandle::ConduitServerHandle(const char* idText)
    : imp_(std::make_unique<ConduitServerImp>(ConduitServerId(idText))) {}
// Only the id is carried over. The new handle starts with its own unread translation tables, no
// event connection and an empty error text. The connect runs on the source handle, so a failure is
// recorded there and does not stop the copy.
ConduitServerHandle::ConduitServerHandle(const ConduitServerHandle& other)
    : imp_(std::make_unique<ConduitServerImp>(other.imp_->id())) {
  other.imp_->connect();
}
ConduitServerHandle::~ConduitServerHandle() = default;

// Only looks at the present state and never opens a connection, unlike most queries of this class.
bool ConduitServerHandle::isConnected() const {
  ConduitClientConnection* c = imp_->shared().get();
  return c != nullptr && c->isConnected();
}

// Tries to connect first but ignores the result, so the id is returned even when the server cannot
// be reached. The reference points into this handle and must not outlive it.
const ConduitServerId& ConduitServerHandle::getId() const {
  imp_->connect();
  return imp_->id();
}

const char* ConduitServerHandle::getIdStr() const { return getId().getId(); }

bool ConduitServerHandle::getInfo(ConduitServerInfo& info) const {
  ConduitDaemonInfo* d = imp_->getDaemonInfo();
  if (d == nullptr) return false;
  info = *d;
  return true;
}

// Reports the first two parts of the same version quadruple that atLeast() compares. getVersion()
// asks the node API instead, so the two can give different numbers.
bool ConduitServerHandle::getProtocolVersion(int& major, int& minor) const {
  ConduitDaemonInfo* d = imp_->getDaemonInfo();
  if (d == nullptr) return false;
  major = d->getVersionMajor();
  minor = d->getVersionMinor();
  return true;
}

bool ConduitServerHandle::getStorageId(ConduitStr& id) const {
  ConduitDaemonInfo* d = imp_->getDaemonInfo();
  if (d == nullptr) return false;
  id = d->getStorageId();
  return true;
}

bool ConduitServerHandle::getDisplayName(ConduitStr& name) const {
  ConduitDaemonInfo* d = imp_->getDaemonInfo();
  if (d == nullptr) return false;
  name = d->getDisplayName();
  return true;
}

// Null means the daemon information could not be had. Otherwise the pointer is the daemon
// information's own, not a copy made here.
const char* ConduitServerHandle::getHostName() const {
  ConduitDaemonInfo* d = imp_->getDaemonInfo();
  return d != nullptr ? d->getHostName() : nullptr;
}

const char* ConduitServerHandle::getHostUUID() const {
  ConduitDaemonInfo* d = imp_->getDaemonInfo();
  return d != nullptr ? d->getHostUUID() : nullptr;
}

namespace {
// Passes an API call's result through and, on failure, copies that API's error into the handle.
// The call itself runs while the arguments are evaluated, so api must be the object that made it.
// Success leaves an older error text in place, which is why lastError() means something only after
// a failure.
template <class Api>
bool done(ConduitServerImp& imp, Api* api, bool ok) {
  if (!ok) imp.setLastError(api->lastError());
  return ok;
}
}  // namespace

// The answer goes into a local string first, so vendor keeps its old value when the query fails.
bool ConduitServerHandle::getVendor(ConduitStr& vendor) const {
  if (!imp_->connect()) return false;
  std::string text;
  if (!done(*imp_, imp_->node(), imp_->node()->queryNodePlugInVendor(text))) return false;
  vendor = text.c_str();
  return true;
}

bool ConduitServerHandle::getProduct(ConduitStr& product) const {
  if (!imp_->connect()) return false;
  std::string text;
  if (!done(*imp_, imp_->node(), imp_->node()->queryNodePlugInProduct(text))) return false;
  product = text.c_str();
  return true;
}

bool ConduitServerHandle::getVersion(int& major, int& minor) const {
  if (!imp_->connect()) return false;
  return done(*imp_, imp_->node(), imp_->node()->queryNodePlugInVersion(major, minor));
}

bool ConduitServerHandle::ping(unsigned timeoutMs) const {
  if (!imp_->connect()) return false;
  return done(*imp_, imp_->base(), imp_->base()->ping(timeoutMs));
}

// The id is fetched before root is touched, so a failure leaves the caller's node handle as it
// was.
bool ConduitServerHandle::getRootNode(ConduitNodeHandle& root) const {
  if (!imp_->connect()) return false;
  ConduitNodeId id;
  if (!done(*imp_, imp_->node(), imp_->node()->getRootNode(id))) return false;
  root.setServer(*this);
  root.setNodeId(id);
  return true;
}

bool ConduitServerHandle::translatePaths(const ConduitStrList& paths, ConduitStrList& translated, const char* srcHost,
                                         const char* dstHost, ConduitOS::OsType srcOs, ConduitOS::OsType dstOs) const {
  if (!imp_->connect()) return false;
  std::string src, dst;
  // A null host is filled in from the daemon information: the display name for the source, the
  // host name for the destination. With srcHost "a" and a null dstHost, the pair is "a" and the
  // server's host name. When both are given, the lookup is skipped.
  if (srcHost == nullptr || dstHost == nullptr) {
    ConduitDaemonInfo* d = imp_->getDaemonInfo();
    if (d == nullptr) return false;
    src = srcHost != nullptr ? srcHost : d->getDisplayName();
    dst = dstHost != nullptr ? dstHost : d->getHostName();
  } else {
    src = srcHost;
    dst = dstHost;
  }
  return done(*imp_, imp_->base(), imp_->base()->translatePaths(paths, translated, src.c_str(), dst.c_str(), srcOs, dstOs));
}

bool ConduitServerHandle::translatePath(const ConduitStr& path, ConduitStr& translated, const char* srcHost,
                                        const char* dstHost, ConduitOS::OsType srcOs, ConduitOS::OsType dstOs) const {
  ConduitStrList in, out;
  in.push_back(path);
  if (!translatePaths(in, out, srcHost, dstHost, srcOs, dstOs)) return false;
  // One path went in, so only the first result matters; an empty result list gives an empty text
  // and still counts as success.
  translated = out.size() > 0 ? out[0] : "";
  return true;
}

namespace {
// Loads a table on first use and then answers from memory. The flag, not the size, tells whether
// it was loaded, so an empty table is not fetched again. The fetch fills a separate vector: if it
// fails, list and stale stay as they were and the next call tries again.
template <class T, class Fetch>
bool cachedList(ConduitServerImp& imp, std::vector<T>& list, bool& stale, Fetch fetch) {
  if (!stale) return true;
  if (!imp.connect()) return false;
  std::vector<T> fresh;
  if (!(imp.base()->*fetch)(fresh)) {
    imp.setLastError(imp.base()->lastError());
    return false;
  }
  list = fresh;
  stale = false;
  return true;
}
// Valid indexes run from 0 to size - 1: with three entries, 2 is accepted while 3 and -1 fail. The
// size is cast to int so that the comparison with i stays signed. out is written only on success.
template <class T>
bool item(ConduitServerImp& imp, const std::vector<T>& list, int i, T& out, const char* error) {
  if (i < 0 || i >= static_cast<int>(list.size())) {
    imp.setLastError(error);
    return false;
  }
  out = list[static_cast<size_t>(i)];
  return true;
}
}  // namespace

bool ConduitServerHandle::getNumHostTranslations(int& n) const {
  if (!cachedList(*imp_, imp_->hostTranslations, imp_->hostTranslationsStale, &ConduitBaseClientAPI::getHostTranslations))
    return false;
  n = static_cast<int>(imp_->hostTranslations.size());
  return true;
}

// Loads the table itself when needed, so getNumHostTranslations() need not be called first.
bool ConduitServerHandle::getHostTranslation(int i, HostTranslation& t) const {
  if (!cachedList(*imp_, imp_->hostTranslations, imp_->hostTranslationsStale, &ConduitBaseClientAPI::getHostTranslations))
    return false;
  return item(*imp_, imp_->hostTranslations, i, t, "Host Translation index out of range");
}

bool ConduitServerHandle::getNumOsTypeTranslations(int& n) const {
  if (!cachedList(*imp_, imp_->osTranslations, imp_->osTranslationsStale, &ConduitBaseClientAPI::getOsTypeTranslations))
    return false;
  n = static_cast<int>(imp_->osTranslations.size());
  return true;
}

bool ConduitServerHandle::getOsTypeTranslation(int i, OsTypeTranslation& t) const {
  if (!cachedList(*imp_, imp_->osTranslations, imp_->osTranslationsStale, &ConduitBaseClientAPI::getOsTypeTranslations))
    return false;
  return item(*imp_, imp_->osTranslations, i, t, "OS Type Translation index out of range");
}

bool ConduitServerHandle::getNumTranslationGroups(int& n) const {
  if (!cachedList(*imp_, imp_->groups, imp_->groupsStale, &ConduitBaseClientAPI::getTranslationGroups)) return false;
  n = static_cast<int>(imp_->groups.size());
  return true;
}

bool ConduitServerHandle::getTranslationGroup(int i, TranslationGroup& g) const {
  if (!cachedList(*imp_, imp_->groups, imp_->groupsStale, &ConduitBaseClientAPI::getTranslationGroups)) return false;
  return item(*imp_, imp_->groups, i, g, "Translation group index out of range");
}

// Runs one frame operation and turns a std::exception into false plus lastError(). frames() is
// called inside the try because it throws when the daemon information cannot be read.
template <class F>
bool ConduitServerHandle::frameOp(F&& op) const {
  try {
    op(*imp_->frames());
    return true;
  } catch (const std::exception& e) {
    imp_->setLastError(e.what());
    return false;
  }
}

bool ConduitServerHandle::readFrame(const char* frameId, void* buffer, int size, const char* readAhead1,
                                    const char* readAhead2) const {
  return readFrame(frameId, nullptr, 0, buffer, size, readAhead1, readAhead2);
}

bool ConduitServerHandle::readFrame(const char* frameId, const void* params, unsigned paramsSize, void* buffer,
                                    int size, const char* readAhead1, const char* readAhead2) const {
  // atLeast() also answers false when the version cannot be read. Checking here first makes that
  // case fail instead of passing for an old server.
  if (imp_->getDaemonInfo() == nullptr) return false;
  // Servers before 2010 get a parameter size of 0, and the read goes on without the caller's
  // parameters. A 2009.2 server, for example, gets size 0 but has noAck set, since 2 > 1 in the
  // second part.
  unsigned sentParams = imp_->atLeast(2010, 0, 0, 0) ? paramsSize : 0;
  bool noAck = imp_->atLeast(2009, 1, 0, 0);
  return frameOp([&](ConduitFrameClientAPI& f) {
    f.readFrame(frameId, buffer, size, params, sentParams, readAhead1, readAhead2, noAck);
  });
}

bool ConduitServerHandle::writeFrame(const char* frameId, const void* data, int size) const {
  return frameOp([&](ConduitFrameClientAPI& f) { f.writeFrame(frameId, data, size); });
}

namespace {
// Gate for the three stream operations. The separate check for missing daemon information keeps
// the connection's error text, which the line for too old a server would otherwise overwrite.
bool streamsSupported(ConduitServerImp& imp) {
  if (imp.getDaemonInfo() == nullptr) return false;
  if (imp.atLeast(2007, 1, 0, 0)) return true;
  imp.setLastError(std::strerror(13));
  return false;
}
}  // namespace

bool ConduitServerHandle::readStream(const char* streamId, void* buffer, int size, int a, int b, int& count) const {
  if (!streamsSupported(*imp_)) return false;
  return frameOp([&](ConduitFrameClientAPI& f) { f.readStream(streamId, buffer, size, a, b, count); });
}

bool ConduitServerHandle::pushStream(const char* remote, const char* local) const {
  if (!streamsSupported(*imp_)) return false;
  return frameOp([&](ConduitFrameClientAPI& f) { f.pushFile(remote, local); });
}

bool ConduitServerHandle::pullStream(const char* remote, const char* local) const {
  if (!streamsSupported(*imp_)) return false;
  return frameOp([&](ConduitFrameClientAPI& f) { f.pullFile(remote, local); });
}

bool ConduitServerHandle::invalidateCache() const {
  if (imp_->getDaemonInfo() == nullptr) return false;
  // A server below this version gets no request, and the call still reports success. Build 5119 of
  // 2012.0.0 returns here, while build 5120 goes on to the request.
  if (!imp_->atLeast(2012, 0, 0, 5120)) return true;
  return frameOp([&](ConduitFrameClientAPI& f) { f.invalidateCache(); });
}

bool ConduitServerHandle::registerEventHandler(const ConduitNodeId& node, ConduitNodeEvent::Handler* handler) const {
  if (!imp_->connect()) return false;
  if (imp_->events()->registerHandler(node, handler)) return true;
  imp_->setLastError(imp_->events()->getLastError());
  return false;
}

bool ConduitServerHandle::unregisterEventHandler(const ConduitNodeId& node, ConduitNodeEvent::Handler* handler) const {
  // No event connection means that this handle has registered nothing, so there is nothing to
  // undo. Unlike registration, this does not connect.
  if (imp_->events() == nullptr) return true;
  if (imp_->events()->unregisterHandler(node, handler)) return true;
  imp_->setLastError(imp_->events()->getLastError());
  return false;
}

// Stops and closes the frame connection if one was made, then forces the shared connection down.
// The objects themselves stay in the handle until it is destroyed. Without any connection this
// does nothing.
void ConduitServerHandle::disconnect() const {
  if (imp_->frameConnection() != nullptr) {
    imp_->frameConnection()->stop();
    imp_->frameConnection()->close();
  }
  if (imp_->shared().get() != nullptr) imp_->shared().get()->forcedDisconnect();
}

// Stops the shared connection first, then the frame connection, but closes neither. The reason is
// passed only to the shared connection.
void ConduitServerHandle::stop(const char* reason) const {
  if (imp_->shared().get() != nullptr) imp_->shared().get()->stop(reason);
  if (imp_->frameConnection() != nullptr) imp_->frameConnection()->stop();
}

const char* ConduitServerHandle::lastError() const { return imp_->lastError(); }
