// rcServerContext: the listening server of the remote-call protocol, its connections, the
// method table, and the replies to immediate and delayed calls.
#include "rcApi/rcServerContext.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "loggerBase/CoMsg.h"
#include "osal/CoTime.h"
#include "rcApi/rcNumberText.h"
#include "rcApi/rcSysCalls.h"

namespace Conduit {

namespace {

// One read of a client takes at most this many bytes.
constexpr unsigned kReadChunk = 8191;

const char kNotLoggedIn[] = "Not logged in: call _login first.";

bool allowedBeforeLogin(const char* method) {
  return std::strcmp(method, "_login") == 0 || std::strcmp(method, "_ping") == 0;
}

}  // namespace

// ---- Client ----

rcServerContext::Client::Client(CoIoDescriptor* connection, rcServerContext& context)
    : CoIoHandler(READ | EXCEPTION), connection_(connection), context_(context), latestMethod_(nullptr) {}

rcServerContext::Client::~Client() { delete connection_; }

bool rcServerContext::Client::flush() {
  while (hasOutput()) {
    const size_t left = output_.size() - sent_;
    const int n = connection_->writeSome(output_.data() + sent_, static_cast<unsigned>(std::min<size_t>(left, 1u << 20)));
    if (n < 0) {
      CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postError)("Closing client %u: %s", id(),
                                                            connection_->lastError().c_str());
      connection_->close();
      return false;
    }
    if (n == 0) break;
    sent_ += static_cast<size_t>(n);
    lastProgressMs_ = context_.clock_();
  }
  if (!hasOutput()) {
    output_.clear();
    sent_ = 0;
    setInterest(READ | EXCEPTION);
  } else {
    // Its further requests wait until the replies went out.
    setInterest(WRITE | EXCEPTION);
  }
  return true;
}

bool rcServerContext::Client::handleWrite() { return flush() && connection_->isValid(); }

bool rcServerContext::Client::handleException() {
  CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postError)("%s", connection_->lastError().c_str());
  return true;
}

bool rcServerContext::Client::handleRead() {
  try {
    return serve();
  } catch (const std::exception& e) {
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postError)("Closing client %u: %s", id(), e.what());
  } catch (...) {
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postError)("Closing client %u: unexpected failure", id());
  }
  connection_->close();
  return false;
}

bool rcServerContext::Client::serve() {
  char buffer[kReadChunk];
  const int n = connection_->nonBlockingRead(buffer, sizeof buffer);
  if (n <= 0) {
    connection_->close();
    return false;
  }
  for (int i = 0; i < n; ++i) {
    if (!command_.parseChar(buffer[i])) {
      if (command_.lineBytes() > kMaxRemoteCallLine) {
        CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postError)(
            "Closing client %u: request line longer than %u bytes", id(), kMaxRemoteCallLine);
        connection_->close();
        return false;
      }
      continue;
    }
    const bool sync = !command_.isAsync();
    if (!info_.isValid() && !allowedBeforeLogin(command_.method())) {
      if (sync) {
        context_.reply_.setStatus(rcResult::ERROR);
        context_.reply_.setValue(kNotLoggedIn);
        context_.writeReply(this);
      }
    } else {
      context_.processCommand(command_, this);
      if (sync && (latestMethod_ == nullptr || latestMethod_->getMethodType() == rcMethod::IMMEDIATE)) {
        context_.writeReply(this);
      }
    }
    command_.reset();
    if (!info_.isValid() || !connection_->isValid()) {
      connection_->close();
      return false;
    }
  }
  return true;
}

// ---- rcServerContext ----

namespace {
uint64_t monotonicMs() { return CoTime::getMonotonicTime() / 1000; }
}  // namespace

rcServerContext::rcServerContext(int port)
    : CoIoTcpServerHandler(port, 0, 0), currentClient_(nullptr), valid_(false), clock_(&monotonicMs) {
  if (!listener().isValid()) {
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postError)("Unable to set-up port %d to accept connections: %s", port,
                                                          listener().lastError().c_str());
    return;
  }
  initSC();
}

rcServerContext::rcServerContext(int firstPort, int lastPort)
    : CoIoTcpServerHandler(firstPort, lastPort, 0, 0), currentClient_(nullptr), valid_(false), clock_(&monotonicMs) {
  if (!listener().isValid()) {
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postError)(
        "Unable to find port in range %d to %d accept connections: %s", firstPort, lastPort,
        listener().lastError().c_str());
    return;
  }
  initSC();
}

rcServerContext::~rcServerContext() {
  for (Client* c : clients_) {
    unregisterIOHandler(c);
    delete c;
  }
  clients_.clear();
  currentClient_ = nullptr;
  unregisterIOHandler(this);
  methods_.clear();
  objects_.clear();
  reply_.reset();
}

void rcServerContext::initSC() {
  valid_ = true;
  registerMethod(rcMethod(*this, "_ping", rcPingHandler, rcParamVoid::TYPE, rcMethod::dudParamList_));
  registerMethod(rcMethod(*this, "_login", rcLoginHandler, rcParamString::TYPE, rcLoginParams));
  registerIOHandler(this);
}

bool rcServerContext::login(const rcConnectionInfo&) { return true; }

void rcServerContext::setOutputLimits(size_t maxPendingOutput, unsigned replyTimeoutMs) {
  maxPendingOutput_ = maxPendingOutput;
  replyTimeoutMs_ = replyTimeoutMs;
}

void rcServerContext::setClock(Clock clock) { clock_ = clock ? std::move(clock) : Clock(&monotonicMs); }

int rcServerContext::maxWaitMs() const {
  // While output waits, the loop wakes often enough to see a reply time-out.
  for (const Client* c : clients_) {
    if (c->hasOutput() && c->connection_->isValid()) return 200;
  }
  return -1;
}

void rcServerContext::afterPass() {
  const uint64_t now = clock_();
  for (Client* c : clients_) {
    if (!c->hasOutput() || !c->connection_->isValid()) continue;
    if (now - c->lastProgressMs_ < replyTimeoutMs_) continue;
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postError)(
        "Closing client %u: %zu bytes of replies found no reader for %u ms", c->id(), c->output_.size() - c->sent_,
        replyTimeoutMs_);
    c->connection_->close();
  }
}

bool rcServerContext::handleConnection(CoIoTcpDescriptor* connection) {
  deleteClosedClients();
  Client* client = new Client(connection, *this);
  clients_.push_back(client);
  registerIOHandler(client);
  return true;
}

void rcServerContext::deleteClosedClients() {
  for (size_t i = clients_.size(); i-- > 0;) {
    Client* c = clients_[i];
    if (c->connection_->isValid()) {
      continue;
    }
    unregisterIOHandler(c);
    clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(i));
    if (currentClient_ == c) {
      currentClient_ = nullptr;
    }
    delete c;
  }
}

bool rcServerContext::registerMethod(const rcMethod& method) {
  if (methods_.count(method.getName()) != 0) {
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postError)("Method '%s' already registered", method.getName());
    return false;
  }
  methods_.emplace(method.getName(), method);
  return true;
}

bool rcServerContext::registerObject(int id, void* object) {
  if (id == 0) {
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postError)("Reserved object Id");
    return false;
  }
  if (objects_.count(id) != 0) {
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postError)("Object '%d' already registered", id);
    return false;
  }
  objects_[id] = object;
  return true;
}

bool rcServerContext::unregisterObject(int id) { return objects_.erase(id) != 0; }

rcServerContext::Client* rcServerContext::findClient(unsigned clientId) const {
  for (Client* c : clients_) {
    if (c->id() == clientId) {
      return c;
    }
  }
  return nullptr;
}

bool rcServerContext::isIdValid(unsigned clientId) const {
  const Client* c = findClient(clientId);
  return c != nullptr && c->connection_->isValid();
}

unsigned rcServerContext::getCurrentClientId() const { return currentClient_ != nullptr ? currentClient_->id() : 0; }

const rcConnectionInfo* rcServerContext::getCurrentConnectionInfo() const {
  return currentClient_ != nullptr ? &currentClient_->info_ : nullptr;
}

void rcServerContext::setCurrentConnectionInfo(const rcConnectionInfo& info) {
  if (currentClient_ == nullptr) {
    return;
  }
  rcConnectionInfo& record = currentClient_->info_;
  record.setTimestamp(static_cast<unsigned>(CoTime::getTime() / 1000000));
  record.setClientInfo(info, currentClient_->connection_);
  record.logConnection();
}

bool rcServerContext::admitCurrentClient(const rcConnectionInfo& received) {
  if (currentClient_ == nullptr) {
    return false;
  }
  Client* client = currentClient_;
  const rcConnectionInfo previous = client->info_;
  setCurrentConnectionInfo(received);
  if (login(client->info_)) {
    return true;
  }
  client->info_ = previous;
  return false;
}

void rcServerContext::processCommand(rcCommand& command, Client* client) {
  currentClient_ = client;
  const bool sync = !command.isAsync();
  auto method = methods_.find(command.method());
  if (method == methods_.end()) {
    if (sync) {
      reply_.setStatus(rcResult::ERROR);
      reply_.setValue((std::string("Unknown method: ") + command.method()).c_str());
    }
    client->latestMethod_ = nullptr;
    return;
  }
  const long long id = NumberText::parseInt(command.objectId());
  const int objectId = id > 0x7FFFFFFF ? 0x7FFFFFFF : id < -0x7FFFFFFF ? -0x7FFFFFFF : static_cast<int>(id);
  void* object = nullptr;
  if (objectId != 0) {
    auto found = objects_.find(objectId);
    if (found == objects_.end()) {
      if (sync) {
        reply_.setStatus(rcResult::ERROR);
        reply_.setValue(("Invalid Object: " + NumberText::formatInt(objectId)).c_str());
      }
      client->latestMethod_ = nullptr;
      return;
    }
    object = found->second;
  }
  client->latestMethod_ = &method->second;
  std::string result;
  const bool ok = method->second.callMethod(object, command.value(), result);
  if (sync && method->second.getMethodType() == rcMethod::IMMEDIATE) {
    reply_.setStatus(ok ? rcResult::OK : rcResult::ERROR);
    reply_.setValue(result.c_str());
  }
}

void rcServerContext::waitForReturnValue(rcResult& out) const {
  out.setStatus(std::strcmp(reply_.status(), "ok") == 0 ? rcResult::OK : rcResult::ERROR);
  out.setValue(reply_.value());
}

void rcServerContext::writeReply(Client* client) {
  rcResult out;
  waitForReturnValue(out);
  if (!client->connection_->isValid()) return;
  const std::string line = out.toString();
  const size_t waiting = client->output_.size() - client->sent_;
  if (waiting > 0 && waiting + line.size() > maxPendingOutput_) {
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postError)(
        "Closing client %u: its unread replies would pass %zu bytes", client->id(), maxPendingOutput_);
    client->connection_->close();
    return;
  }
  if (waiting == 0) client->lastProgressMs_ = clock_();
  client->output_ += line;
  client->flush();
}

void rcServerContext::returnFromDelayedCommand(unsigned clientId, bool success, const char* value) {
  Client* client = findClient(clientId);
  if (client == nullptr) {
    return;
  }
  reply_.setStatus(success ? rcResult::OK : rcResult::ERROR);
  reply_.setValue(value != nullptr ? value : "");
  if (client->latestMethod_ != nullptr && client->latestMethod_->getMethodType() == rcMethod::DELAYED) {
    writeReply(client);
    // Answered: a second return for the same request would be taken as the next reply.
    client->latestMethod_ = nullptr;
  } else {
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postError)(
        "Trying to do a delayed return for a client that isn't waiting for it.");
  }
}

}  // namespace Conduit
