// rcServerContext: the listening server of the remote-call protocol, its connections, the
// method table, and the replies to immediate and delayed calls.
#include "rcApi/rcServerContext.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <map>

#include "loggerBase/CoMsg.h"
#include "osal/CoPages.h"
#include "osal/CoSystem.h"
#include "osal/CoTime.h"
#include "rcApi/rcNumberText.h"
#include "rcApi/rcSysCalls.h"

namespace Conduit {

namespace {

// One read of a client takes at most this many bytes.
constexpr unsigned kReadChunk = 8191;

const char kNotLoggedIn[] = "Not logged in: call _login first.";

const char kWorkerStopped[] = "Server stopping";

// The kinds of paced close lines, as their counts name them.
const char kRefused[] = "connections refused";
const char kGaveWay[] = "connections gave way";
const char kClosedBeforeLogin[] = "connections closed for not logging in in time";

bool allowedBeforeLogin(const char* method) {
  return std::strcmp(method, "_login") == 0 || std::strcmp(method, "_ping") == 0;
}

uint64_t monotonicMs() { return CoTime::getMonotonicTime() / 1000; }

// One address's share of the places: half of them, at least one.
size_t addressShare(size_t places) { return std::max<size_t>(places / 2, 1); }

// The origin of this machine's own connections: no address text looks like it.
const char kThisMachine[] = "this machine";

// Whether a method takes a value: only such a method's request line may grow past
// kMaxShortLine (a document in its value); the others need a few bytes.
bool takesValue(const rcMethod& method) {
  const rcParam::Info* params = method.getParamList();
  return params != nullptr && params[0].type != nullptr;
}

// A value at least this long goes out as it was handed over (escaped a piece at a time when it
// must be), not copied into a line.
constexpr size_t kValuePassedWhole = 64u * 1024u;

// A short reply line in one text.
std::string replyLine(bool ok, const std::string& value) {
  rcResult reply;
  reply.setStatus(ok ? rcResult::OK : rcResult::ERROR);
  reply.setValue(value.c_str());
  return reply.toString();
}

bool holdsByte(const std::string& text, char c) { return std::memchr(text.data(), c, text.size()) != nullptr; }

// kMaxClients, lowered to a quarter of the open-file limit (at least 16).
size_t defaultClientLimit(size_t most) {
  const size_t room = CoSystem::openFileQuarter();
  return room >= most ? most : std::max<size_t>(16, room);
}

// The context and client whose request the worker thread is running.
thread_local const void* tWorkContext = nullptr;
thread_local void* tWorkClient = nullptr;

}  // namespace

// One request for the worker, and its outcome for the loop.
struct rcServerContext::Job {
  Client* client;
  const rcMethod* method;
  void* object;
  std::string value;
  bool sync;
  uint64_t pass;
  uint64_t turn;  // the worker time (us) its client had had when it was queued
};

struct rcServerContext::Done {
  Client* client;
  bool sync;
  Output line;  // the reply line, made on the worker (a long reply's escaping included)
  uint64_t nextTurn;  // the client's worker time with this request's
};

// ---- Output ----

void rcServerContext::Output::push(std::string part) {
  if (part.empty()) return;
  bytes += part.size();
  parts.push_back(Part{std::move(part), false});
}

void rcServerContext::Output::pushEscaped(std::string value) {
  if (value.empty()) return;
  bytes += rcValue::escapedLength(value.data(), value.size());
  parts.push_back(Part{std::move(value), true});
}

void rcServerContext::Output::restart() {
  if (parts.empty()) return;
  Part& first = parts.front();
  std::string rest = staged.substr(stagedSent);
  first.text.erase(0, sent);
  sent = 0;
  staged.clear();
  stagedSent = 0;
  if (first.text.empty()) parts.pop_front();
  if (!rest.empty()) parts.push_front(Part{std::move(rest), false});
}

void rcServerContext::Output::append(Output&& other) {
  if (other.empty()) return;
  if (empty()) {
    *this = std::move(other);
  } else {
    // Behind waiting bytes the other's parts begin with what has not gone out of them.
    other.restart();
    bytes += other.bytes;
    for (Part& part : other.parts) parts.push_back(std::move(part));
  }
  other.clear();
}

std::pair<const char*, size_t> rcServerContext::Output::next() {
  if (parts.empty()) return {nullptr, 0};
  const Part& first = parts.front();
  if (!first.escaped) return {first.text.data() + sent, first.text.size() - sent};
  if (stagedSent == staged.size()) {
    // A piece of the value escaped at a time, in one buffer used again and again.
    constexpr size_t kPiece = 256u * 1024u;
    const size_t take = std::min(kPiece, first.text.size() - sent);
    staged.clear();
    stagedSent = 0;
    rcValue::appendEscaped(staged, first.text.data() + sent, take);
    sent += take;
  }
  return {staged.data() + stagedSent, staged.size() - stagedSent};
}

void rcServerContext::Output::advance(size_t n) {
  if (n == 0 || parts.empty()) return;
  bytes -= n;
  const Part& first = parts.front();
  if (!first.escaped) {
    sent += n;
    if (sent < first.text.size()) return;
  } else {
    stagedSent += n;
    if (stagedSent < staged.size() || sent < first.text.size()) return;
    staged.clear();
    stagedSent = 0;
  }
  // A long reply's room serves the next long reply (see CoTakeRoom).
  CoKeepRoom(std::move(parts.front().text));
  parts.pop_front();
  sent = 0;
}

void rcServerContext::Output::clear() {
  for (Part& part : parts) CoKeepRoom(std::move(part.text));
  parts.clear();
  sent = 0;
  staged.clear();
  stagedSent = 0;
  bytes = 0;
}

rcServerContext::Output rcServerContext::replyOutput(bool ok, std::string value) {
  // The value is what rcResult takes of it: the text up to its first NUL.
  const void* nul = std::memchr(value.data(), '\0', value.size());
  if (nul != nullptr) value.resize(static_cast<size_t>(static_cast<const char*>(nul) - value.data()));
  const char* status = ok ? "ok " : "error ";
  Output out;
  if (value.size() >= kValuePassedWhole) {
    out.push(status);
    if (!holdsByte(value, '\t') && !holdsByte(value, '\n') && !holdsByte(value, '\\')) {
      out.push(std::move(value));
    } else {
      out.pushEscaped(std::move(value));
    }
    out.push("\n");
    return out;
  }
  // The line is made at its final size and the value escaped straight into it.
  std::string line;
  line.reserve(std::strlen(status) + rcValue::escapedLength(value.data(), value.size()) + 1);
  line += status;
  rcValue::appendEscaped(line, value.data(), value.size());
  line += '\n';
  out.push(std::move(line));
  return out;
}

// The read end of the worker's wake-up pipe in the loop.
class rcServerContext::Wake : public CoIoHandler {
 public:
  Wake(int readEnd, int writeEnd, rcServerContext& context)
      : CoIoHandler(READ | EXCEPTION), descriptor_(readEnd), writeEnd_(writeEnd), context_(context) {}
  ~Wake() override { ::close(writeEnd_); }
  CoIoDescriptor* descriptor() override { return &descriptor_; }
  const CoIoDescriptor* descriptor() const override { return &descriptor_; }
  bool handleRead() override {
    // A read that takes less than it asked for has emptied the pipe.
    char drained[64];
    while (::read(descriptor_.id(), drained, sizeof drained) == static_cast<ssize_t>(sizeof drained)) {
    }
    context_.takeFinishedWork();
    return true;
  }
  // From the worker: a byte is enough, a full pipe has one already.
  void poke() {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(writeEnd_, &byte, 1);
  }

 private:
  CoIoDescriptor descriptor_;
  int writeEnd_;
  rcServerContext& context_;
};

// ---- Client ----

rcServerContext::Client::Client(CoIoDescriptor* connection, rcServerContext& context, std::string peer,
                                std::string origin)
    : CoIoHandler(READ | EXCEPTION),
      connection_(connection),
      peer_(std::move(peer)),
      origin_(std::move(origin)),
      context_(context),
      command_(std::make_unique<rcCommand>()),
      latestMethod_(nullptr) {
  acceptedMs_ = lastInputMs_ = context_.clock_();
}

rcServerContext::Client::~Client() {
  context_.unfinishedLineBytes_ -= charged_;
  delete connection_;
}


void rcServerContext::Client::closeFor(const char* reason, CoLogPacer* pacer, const char* what) {
  uint64_t heldBack = 0;
  uint64_t sinceMs = 0;
  if (pacer == nullptr || pacer->take(context_.clock_(), heldBack, sinceMs)) {
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postError)("Closing client %u (%s): %s%s", id(), peer().c_str(), reason,
                                                          heldBackSuffix(heldBack, sinceMs, what).c_str());
  } else {
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postDebug)("Closing client %u (%s): %s", id(), peer().c_str(), reason);
  }
  connection_->close();
}

void rcServerContext::Client::updateInterest() {
  if (working_) {
    setInterest(EXCEPTION);
  } else if (hasOutput()) {
    // Its further requests wait until the replies went out.
    setInterest(WRITE | EXCEPTION);
  } else {
    setInterest(READ | EXCEPTION);
  }
}

bool rcServerContext::Client::flush() {
  while (hasOutput()) {
    const std::pair<const char*, size_t> part = output_.next();
    const int n = connection_->writeSome(part.first, static_cast<unsigned>(std::min<size_t>(part.second, 1u << 20)));
    if (n < 0) {
      CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postError)("Closing client %u (%s): %s", id(), peer().c_str(),
                                                            connection_->lastError().c_str());
      connection_->close();
      return false;
    }
    if (n == 0) break;
    output_.advance(static_cast<size_t>(n));
    lastProgressMs_ = context_.clock_();
  }
  updateInterest();
  return true;
}

bool rcServerContext::Client::handleWrite() {
  if (!flush() || !connection_->isValid()) return false;
  // The replies went out: the requests that waited behind them are served now.
  if (!hasOutput()) return resume();
  return true;
}

bool rcServerContext::Client::handleException() {
  // The loop drops the client after this call: its connection is closed now, so that the
  // next pass deletes it, or, while the worker may still send on the socket, once the worker
  // is done with it (takeFinishedWork). A hang-up gives back the place and the descriptor.
  if (!connection_->isValid()) return true;
  const std::string error = connection_->lastError();
  const std::string reason = error.empty() ? std::string("the connection failed or was reset") : error;
  if (working_ && context_.dropWaitingRequest(this)) {
    // Its request had not begun: it is never run, and the place is free at once.
    working_ = false;
    closeFor(reason.c_str());
    return true;
  }
  if (working_) {
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postError)("Client %u (%s) is gone during a request: %s", id(),
                                                          peer().c_str(), reason.c_str());
    dropped_ = true;
    return true;
  }
  closeFor(reason.c_str());
  return true;
}

bool rcServerContext::Client::handleRead() { return resume(true); }

bool rcServerContext::Client::resume(bool read) {
  try {
    if (read && !working_ && !hasOutput() && parsed_ >= input_.size()) {
      // Nothing waits unparsed: the socket is read.
      char buffer[kReadChunk];
      const int n = connection_->nonBlockingRead(buffer, sizeof buffer);
      if (n <= 0) {
        connection_->close();
        return false;
      }
      input_.assign(buffer, static_cast<size_t>(n));
      parsed_ = 0;
      lastInputMs_ = context_.clock_();
      readPass_ = context_.passNumber();
    }
    return serve();
  } catch (const std::exception& e) {
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postError)("Closing client %u: %s", id(), e.what());
  } catch (...) {
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postError)("Closing client %u: unexpected failure", id());
  }
  connection_->close();
  return false;
}

bool rcServerContext::Client::lineMayGrow() {
  if (!info_.isValid()) {
    closeFor(("request line longer than " + NumberText::formatUnsigned(kMaxLineBeforeLogin) + " bytes before login")
                 .c_str());
    return false;
  }
  if (charged_ == 0) {
    // The line passes kMaxShortLine: only a method that takes a value may have a long one.
    const rcMethod* method = command_->methodRead() ? context_.findMethod(command_->method()) : nullptr;
    if (method == nullptr || !takesValue(*method)) {
      closeFor(("request line longer than " + NumberText::formatUnsigned(kMaxShortLine) +
                " bytes for a method that takes no value")
                   .c_str());
      return false;
    }
  }
  if (command_->lineBytes() > kMaxRemoteCallLine) {
    closeFor(("request line longer than " + NumberText::formatUnsigned(kMaxRemoteCallLine) + " bytes").c_str());
    return false;
  }
  if (context_.unfinishedLineBytes_ >= context_.maxUnfinishedLineBytes_) {
    closeFor(("the unfinished long request lines of the port would pass " +
              NumberText::formatUnsigned(context_.maxUnfinishedLineBytes_) + " bytes")
                 .c_str());
    return false;
  }
  ++charged_;
  ++context_.unfinishedLineBytes_;
  return true;
}

void rcServerContext::Client::nextLine() {
  if (charged_ == 0) {
    command_->reset();
    return;
  }
  // A long line's buffers go with it: the client keeps only what a short line needs.
  context_.unfinishedLineBytes_ -= charged_;
  charged_ = 0;
  command_ = std::make_unique<rcCommand>();
}

bool rcServerContext::Client::serve() {
  while (parsed_ < input_.size() && !working_ && !hasOutput()) {
    if (!command_->parseChar(input_[parsed_++])) {
      const unsigned limit = info_.isValid() ? kMaxShortLine : kMaxLineBeforeLogin;
      if (command_->lineBytes() > limit && !lineMayGrow()) return false;
      continue;
    }
    const bool sync = !command_->isAsync();
    if (!info_.isValid() && !allowedBeforeLogin(command_->method())) {
      if (sync) {
        context_.reply_.setStatus(rcResult::ERROR);
        context_.reply_.setValue(kNotLoggedIn);
        context_.writeReply(this);
      }
    } else if (context_.processCommand(*command_, this)) {
      nextLine();
      break;
    } else if (sync && (latestMethod_ == nullptr || latestMethod_->getMethodType() == rcMethod::IMMEDIATE)) {
      context_.writeReply(this);
    }
    nextLine();
    if (!info_.isValid() || !connection_->isValid()) {
      connection_->close();
      return false;
    }
  }
  if (parsed_ >= input_.size()) {
    input_.clear();
    parsed_ = 0;
  }
  updateInterest();
  return connection_->isValid();
}

// ---- rcServerContext ----

rcServerContext::rcServerContext(int port)
    : CoIoTcpServerHandler(port, 0, 0),
      currentClient_(nullptr),
      valid_(false),
      maxClients_(defaultClientLimit(kMaxClients)),
      clock_(&monotonicMs) {
  if (!listener().isValid()) {
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postError)("Unable to set-up port %d to accept connections: %s", port,
                                                          listener().lastError().c_str());
    return;
  }
  initSC();
}

rcServerContext::rcServerContext(int firstPort, int lastPort)
    : CoIoTcpServerHandler(firstPort, lastPort, 0, 0),
      currentClient_(nullptr),
      valid_(false),
      maxClients_(defaultClientLimit(kMaxClients)),
      clock_(&monotonicMs) {
  if (!listener().isValid()) {
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postError)(
        "Unable to find port in range %d to %d accept connections: %s", firstPort, lastPort,
        listener().lastError().c_str());
    return;
  }
  initSC();
}

rcServerContext::~rcServerContext() {
  stopWorker();
  if (wake_) unregisterIOHandler(wake_.get());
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
  // The worker's wake-up is in the loop from the start: methods may be registered for the
  // worker while the loop runs, and the handler list belongs to the loop's thread.
  int ends[2];
  if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) == 0) {
    wake_ = std::make_unique<Wake>(ends[0], ends[1], *this);
    registerIOHandler(wake_.get());
  } else {
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postError)("Cannot make the request worker's wake-up: %s",
                                                          std::strerror(errno));
  }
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

void rcServerContext::setConnectionLimits(size_t maxClients, unsigned loginTimeoutMs, unsigned idleBeforeLoginMs) {
  maxClients_ = maxClients != 0 ? maxClients : defaultClientLimit(kMaxClients);
  loginTimeoutMs_ = loginTimeoutMs;
  idleBeforeLoginMs_ = idleBeforeLoginMs;
}

int rcServerContext::maxWaitMs() const {
  // While output waits or a connection has yet to log in, the loop wakes often enough to see
  // a time-out.
  for (const Client* c : clients_) {
    if (!c->connection_->isValid() || c->working_) continue;
    if (c->hasOutput() || !c->info_.isValid()) return 200;
  }
  // A flood's log lines held back are told once their minute has passed, flood or not.
  int64_t wait = -1;
  const uint64_t now = clock_();
  for (const CoLogPacer* pacer : {&refusalLog_, &giveWayLog_, &loginLog_}) {
    const int64_t due = pacer->msUntilSummary(now);
    if (due >= 0 && (wait < 0 || due < wait)) wait = due;
  }
  return wait < 0 ? -1 : static_cast<int>(std::min<int64_t>(wait, 60000));
}

std::string rcServerContext::heldBackText(uint64_t heldBack, uint64_t sinceMs, const char* what) {
  return NumberText::formatUnsigned(heldBack) + " more " + what + " since the last such line " +
         NumberText::formatUnsigned(sinceMs / 1000) + " s ago";
}

std::string rcServerContext::heldBackSuffix(uint64_t heldBack, uint64_t sinceMs, const char* what) {
  return heldBack == 0 ? std::string() : "; " + heldBackText(heldBack, sinceMs, what);
}

void rcServerContext::afterPass() {
  const uint64_t now = clock_();
  for (Client* c : clients_) {
    if (!c->connection_->isValid() || c->working_) continue;
    if (c->hasOutput()) {
      if (now - c->lastProgressMs_ < replyTimeoutMs_) continue;
      const std::string reason = NumberText::formatUnsigned(c->output_.bytes) +
                                 " bytes of replies found no reader for " + NumberText::formatUnsigned(replyTimeoutMs_) +
                                 " ms";
      c->closeFor(reason.c_str());
    } else if (!c->info_.isValid()) {
      if (now - c->acceptedMs_ >= loginTimeoutMs_) {
        const std::string reason = "not logged in within " + NumberText::formatUnsigned(loginTimeoutMs_) + " ms";
        c->closeFor(reason.c_str(), &loginLog_, kClosedBeforeLogin);
      } else if (now - c->lastInputMs_ >= idleBeforeLoginMs_) {
        const std::string reason =
            "sent nothing for " + NumberText::formatUnsigned(idleBeforeLoginMs_) + " ms before logging in";
        c->closeFor(reason.c_str(), &loginLog_, kClosedBeforeLogin);
      }
    }
  }
  deleteClosedClients();
  // The lines a flood held back, once their minute has passed.
  const struct {
    CoLogPacer& pacer;
    const char* what;
  } paced[] = {{refusalLog_, kRefused}, {giveWayLog_, kGaveWay}, {loginLog_, kClosedBeforeLogin}};
  for (const auto& p : paced) {
    uint64_t heldBack = 0;
    uint64_t sinceMs = 0;
    if (!p.pacer.summaryDue(now, heldBack, sinceMs)) continue;
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postError)("Port %d: %s", getPort(),
                                                          heldBackText(heldBack, sinceMs, p.what).c_str());
  }
}

std::string rcServerContext::originOf(const CoIoDescriptor& connection, const std::string& peer) {
  if (peer == "127.0.0.1" || peer == "::1" || peer == "::ffff:127.0.0.1") return kThisMachine;
  // A process of this machine that connects to one of its addresses has that address as its
  // own; a peer elsewhere never has the address it reached.
  std::string own;
  connection.getSocketIP(own);
  return !own.empty() && own == peer ? std::string(kThisMachine) : peer;
}

bool rcServerContext::makeRoom(const std::string& newcomer, const std::string& origin, std::string& refusal) {
  const size_t share = addressShare(maxClients_);
  std::map<std::string, size_t> held;  // the places each origin holds
  size_t open = 0;
  for (const Client* c : clients_) {
    if (!c->connection_->isValid() && !c->working_) continue;
    ++open;
    ++held[c->origin()];
  }
  const auto own = held.find(origin);
  const size_t fromNewcomer = own != held.end() ? own->second : 0;
  const bool atShare = fromNewcomer >= share;
  if (!atShare && open < maxClients_) return true;
  // At the share only a connection of the newcomer's origin gives way; at the limit see
  // Connections in the header. This machine's newcomer counts as holding no place, and this
  // machine's connections (the administrator's) never give way to another address's.
  const bool local = origin == kThisMachine;
  const size_t weight = local ? 0 : fromNewcomer;
  Client* waiting = nullptr;  // the one not logged in that waited longest
  Client* quiet = nullptr;    // the logged-in one of the most places, quiet longest
  size_t quietHolds = 0;
  for (Client* c : clients_) {
    if (!c->connection_->isValid() || c->working_) continue;
    const bool same = c->origin() == origin;
    if (atShare && !same) continue;
    if (!same && c->origin() == kThisMachine) continue;
    const size_t holds = held[c->origin()];
    if (!c->info_.isValid()) {
      if (!same && holds <= weight) continue;
      if (waiting == nullptr || c->acceptedMs_ < waiting->acceptedMs_) waiting = c;
    } else if (!atShare && !same && holds >= weight + (local ? 1 : 2)) {
      if (quiet == nullptr || holds > quietHolds || (holds == quietHolds && c->lastInputMs_ < quiet->lastInputMs_)) {
        quiet = c;
        quietHolds = holds;
      }
    }
  }
  const std::string who = local ? newcomer + " on this machine" : newcomer;
  if (waiting == nullptr && quiet == nullptr) {
    if (atShare) {
      refusal = NumberText::formatUnsigned(fromNewcomer) + " connections from " + (local ? kThisMachine : newcomer) +
                ", its share of the " + NumberText::formatUnsigned(maxClients_) + " places, are logged in";
    } else if (local) {
      refusal = "all " + NumberText::formatUnsigned(maxClients_) +
                " places are taken by logged-in clients of this machine or at work";
    } else {
      refusal = "all " + NumberText::formatUnsigned(maxClients_) +
                " places are taken by logged-in clients, and no other machine's address holds two more of them than " +
                newcomer + " (" + NumberText::formatUnsigned(fromNewcomer) + ")";
    }
    return false;
  }
  const std::string where =
      atShare ? " at its share of " + NumberText::formatUnsigned(share) + " connections from one address"
              : " at the limit of " + NumberText::formatUnsigned(maxClients_) + " connections";
  if (waiting != nullptr) {
    waiting->closeFor(("not logged in, gives way to a connection from " + who + where).c_str(), &giveWayLog_,
                      kGaveWay);
    return true;
  }
  const uint64_t now = clock_();
  const uint64_t quietMs = now > quiet->lastInputMs_ ? now - quiet->lastInputMs_ : 0;
  const std::string holder = quiet->origin() == kThisMachine ? std::string(kThisMachine) : quiet->peer();
  quiet->closeFor(("logged in and quiet for " + NumberText::formatUnsigned(quietMs / 1000) +
                   " s, gives way to a connection from " + who + where + ", as " + holder + " holds " +
                   NumberText::formatUnsigned(quietHolds) + " of them and " + (local ? kThisMachine : newcomer) +
                   " " + NumberText::formatUnsigned(fromNewcomer))
                      .c_str(),
                  &giveWayLog_, kGaveWay);
  return true;
}

bool rcServerContext::handleConnection(CoIoTcpDescriptor* connection) {
  deleteClosedClients();
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  if (::getpeername(connection->id(), reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
    // The peer reset the connection before it was taken: nothing to serve, nothing to log (a
    // flood of such connects would otherwise log a line each).
    delete connection;
    return true;
  }
  std::string newcomer;
  connection->getSocketIP(reinterpret_cast<const sockaddr*>(&peer), static_cast<int>(length), newcomer);
  std::string origin = originOf(*connection, newcomer);
  std::string refusal;
  if (!makeRoom(newcomer, origin, refusal)) {
    uint64_t heldBack = 0;
    uint64_t sinceMs = 0;
    if (refusalLog_.take(clock_(), heldBack, sinceMs)) {
      CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postError)("Closing a connection from %s: %s%s", newcomer.c_str(),
                                                            refusal.c_str(),
                                                            heldBackSuffix(heldBack, sinceMs, kRefused).c_str());
    } else {
      CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postDebug)("Closing a connection from %s: %s", newcomer.c_str(),
                                                            refusal.c_str());
    }
    // The newcomer learns why before the close: its login reads this line as the reply. A
    // socket that does not take the line at once goes without it.
    const std::string line = replyLine(false, std::string(kServerFullError) + ": " + refusal);
    connection->writeSome(line.data(), static_cast<unsigned>(line.size()));
    delete connection;
    return true;
  }
  deleteClosedClients();
  Client* client = new Client(connection, *this, std::move(newcomer), std::move(origin));
  clients_.push_back(client);
  registerIOHandler(client);
  return true;
}

void rcServerContext::deleteClosedClients() {
  for (size_t i = clients_.size(); i-- > 0;) {
    Client* c = clients_[i];
    if (c->connection_->isValid() || c->working_) {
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

bool rcServerContext::registerMethod(const rcMethod& method, Place place) {
  if (methods_.count(method.getName()) != 0) {
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postError)("Method '%s' already registered", method.getName());
    return false;
  }
  methods_.emplace(method.getName(), method);
  if (place == ON_WORKER && method.getMethodType() == rcMethod::IMMEDIATE) {
    workerMethods_.insert(method.getName());
    std::lock_guard<std::mutex> guard(workMutex_);
    if (!wake_) {
      CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postError)(
          "No request worker: method '%s' runs on the loop", method.getName());
      workerMethods_.erase(method.getName());
    } else if (!worker_.joinable() && !workerStopped_) {
      worker_ = std::thread([this] {
        // Named as the Conduit threads are (CoThread), so top -H and sanitizer reports tell it.
        pthread_setname_np(pthread_self(), "rc-worker");
        runWorker();
      });
    }
  }
  return true;
}

void rcServerContext::stopWorker() {
  {
    std::lock_guard<std::mutex> guard(workMutex_);
    if (workerStopped_) return;
    workerStopped_ = true;
    stopping_ = true;
  }
  workReady_.notify_all();
  if (worker_.joinable()) worker_.join();
  // The requests dropped are answered by the loop (takeFinishedWork) if it runs again.
  std::lock_guard<std::mutex> guard(workMutex_);
  for (Job& job : jobs_) done_.push_back(Done{job.client, job.sync, replyOutput(false, kWorkerStopped), job.turn});
  jobs_.clear();
}

void rcServerContext::runWorker() {
  std::unique_lock<std::mutex> lock(workMutex_);
  for (;;) {
    workReady_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    if (stopping_) return;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    workClock_ = job.turn;
    lock.unlock();
    tWorkContext = this;
    tWorkClient = job.client;
    setThreadPass(this, job.pass);
    std::string result;
    const uint64_t startUs = CoTime::getMonotonicTime();
    const bool ok = job.method->callMethod(job.object, job.value.c_str(), result);
    const uint64_t spentUs = std::max<uint64_t>(CoTime::getMonotonicTime() - startUs, 1);
    Done done{job.client, job.sync, Output(), job.turn + spentUs};
    setThreadPass(nullptr, 0);
    tWorkContext = nullptr;
    tWorkClient = nullptr;
    if (job.sync) {
      done.line = replyOutput(ok, std::move(result));
      sendFromWorker(*job.client, done.line);
    }
    lock.lock();
    done_.push_back(std::move(done));
    wake_->poke();
  }
}

void rcServerContext::sendFromWorker(Client& client, Output& line) {
  // The client's output is empty and only this thread writes to its socket until the loop
  // takes the request back, so the reply goes out from here without waiting for the loop's
  // turn. Only the socket is used: what it does not take, and any failure, is left to the
  // loop, which sends the rest, or closes and logs the connection, as for its own replies.
  const int fd = client.connection_->id();
  while (!line.empty()) {
    const std::pair<const char*, size_t> part = line.next();
    const ssize_t n = ::send(fd, part.first, part.second, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      line.advance(static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
}

bool rcServerContext::dropWaitingRequest(const Client* client) {
  std::lock_guard<std::mutex> guard(workMutex_);
  const auto job = std::find_if(jobs_.begin(), jobs_.end(), [client](const Job& j) { return j.client == client; });
  if (job == jobs_.end()) return false;
  jobs_.erase(job);
  return true;
}

void rcServerContext::takeFinishedWork() {
  std::vector<Done> finished;
  {
    std::lock_guard<std::mutex> guard(workMutex_);
    finished.swap(done_);
  }
  for (Done& done : finished) {
    Client* client = done.client;
    client->working_ = false;
    client->workTurn_ = done.nextTurn;
    // The loop dropped a client that hung up meanwhile: only its close was left to do.
    if (client->dropped_) client->connection_->close();
    if (!client->connection_->isValid()) continue;
    if (done.sync && !done.line.empty()) writeLine(client, std::move(done.line));
    if (!client->connection_->isValid()) continue;
    // The requests that waited behind this one are served now (or once the reply went out).
    if (!client->hasOutput()) {
      client->resume();
    } else {
      client->updateInterest();
    }
  }
  deleteClosedClients();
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

const rcMethod* rcServerContext::findMethod(const char* name) const {
  const auto found = methods_.find(name);
  return found != methods_.end() ? &found->second : nullptr;
}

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

rcServerContext::Client* rcServerContext::getCurrentClient() const {
  if (tWorkContext == this) return static_cast<Client*>(tWorkClient);
  return currentClient_;
}

unsigned rcServerContext::getCurrentClientId() const {
  const Client* client = getCurrentClient();
  return client != nullptr ? client->id() : 0;
}

const rcConnectionInfo* rcServerContext::getCurrentConnectionInfo() const {
  const Client* client = getCurrentClient();
  return client != nullptr ? &client->info_ : nullptr;
}

void rcServerContext::setCurrentConnectionInfo(const rcConnectionInfo& info) {
  Client* client = getCurrentClient();
  if (client == nullptr) {
    return;
  }
  rcConnectionInfo& record = client->info_;
  record.setTimestamp(static_cast<unsigned>(CoTime::getTime() / 1000000));
  record.setClientInfo(info, client->connection_);
  record.logConnection();
}

bool rcServerContext::admitCurrentClient(const rcConnectionInfo& received) {
  Client* client = getCurrentClient();
  if (client == nullptr) {
    return false;
  }
  const rcConnectionInfo previous = client->info_;
  setCurrentConnectionInfo(received);
  if (login(client->info_)) {
    return true;
  }
  client->info_ = previous;
  return false;
}

bool rcServerContext::processCommand(rcCommand& command, Client* client) {
  currentClient_ = client;
  const bool sync = !command.isAsync();
  auto method = methods_.find(command.method());
  if (method == methods_.end()) {
    if (sync) {
      reply_.setStatus(rcResult::ERROR);
      reply_.setValue((std::string("Unknown method: ") + command.method()).c_str());
    }
    client->latestMethod_ = nullptr;
    return false;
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
      return false;
    }
    object = found->second;
  }
  client->latestMethod_ = &method->second;
  if (workerMethods_.count(method->first) != 0) {
    {
      std::lock_guard<std::mutex> guard(workMutex_);
      if (!stopping_) {
        // Fair turns: the worker takes the request whose client has had the least worker
        // time, a client that has waited counting as having had as much as the request being
        // run. So a client's request waits for at most about one request of each other
        // client, however many those pipeline.
        const uint64_t turn = std::max(client->workTurn_, workClock_);
        const auto at = std::upper_bound(jobs_.begin(), jobs_.end(), turn,
                                         [](uint64_t t, const Job& queued) { return t < queued.turn; });
        jobs_.insert(at, Job{client, &method->second, object, command.value(), sync, client->readPass_, turn});
        client->working_ = true;
      }
    }
    if (client->working_) {
      workReady_.notify_one();
      return true;
    }
    if (sync) {
      reply_.setStatus(rcResult::ERROR);
      reply_.setValue(kWorkerStopped);
    }
    return false;
  }
  std::string result;
  const bool ok = method->second.callMethod(object, command.value(), result);
  if (sync && method->second.getMethodType() == rcMethod::IMMEDIATE) {
    reply_.setStatus(ok ? rcResult::OK : rcResult::ERROR);
    reply_.setValue(result.c_str());
  }
  return false;
}

void rcServerContext::waitForReturnValue(rcResult& out) const {
  out.setStatus(std::strcmp(reply_.status(), "ok") == 0 ? rcResult::OK : rcResult::ERROR);
  out.setValue(reply_.value());
}

void rcServerContext::writeReply(Client* client) {
  rcResult out;
  waitForReturnValue(out);
  if (!client->connection_->isValid()) return;
  Output line;
  line.push(out.toString());
  writeLine(client, std::move(line));
}

void rcServerContext::writeLine(Client* client, Output line) {
  if (!client->connection_->isValid()) return;
  const size_t waiting = client->output_.bytes;
  if (waiting > 0 && waiting + line.bytes > maxPendingOutput_) {
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postError)(
        "Closing client %u (%s): its unread replies would pass %zu bytes", client->id(), client->peer().c_str(),
        maxPendingOutput_);
    client->connection_->close();
    return;
  }
  if (waiting == 0) client->lastProgressMs_ = clock_();
  client->output_.append(std::move(line));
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
