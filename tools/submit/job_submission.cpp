// JobSubmission: the job created through the manager's Conduit gateway.
//
// A job is created as a node under "/jobs" (the gateway makes it suspended), then gets its
// "info" document, its "xmlDetails" (cmdData), the attachment when there is one, and the
// "state" "waiting" unless -suspended. A step that fails deletes the job it was making.
//
// A port that is not a gateway: the Conduit client speaks first and then waits for the answer,
// so a port whose service waits for something else (the manager's own command port, which
// takes the client's first line for the start of a command) looks like a slow gateway until the
// call's time-out. While the first exchange waits, a second, silent connection to the same port
// watches for the one sign that tells them apart: a Conduit gateway never speaks first (but for
// its "error Server full" to a client it refuses), while the manager's command port greets a
// client that stays silent. A service that speaks first ends the exchange at once; silence, or
// a gateway's own line, leaves the exchange to its answer however slow.
#include "tools/submit/job_submission.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "ConduitGatewayPaths.h"
#include "ConduitNodeHandle.h"
#include "ConduitServerHandle.h"
#include "ConduitServerId.h"
#include "rcApi/rcCommand.h"
#include "tools/submit/job_builder.h"
#include "tools/submit/job_documents.h"
#include "tools/submit/submit_messages.h"

namespace tasksubmit {

namespace {

// What a port does with a TCP connection that sends nothing, waiting at most a few seconds for
// each step: it tells a port where nothing listens from one where something else than a Conduit
// gateway does (the manager's text port, say, which takes the connection and waits for a
// command), and both from a machine that closes the connection at once, before any exchange, as
// the manager's machine does with a client from outside the farm's networks.
enum class PortAnswer { kNoConnection, kRefused, kTaken, kClosedAtOnce };

PortAnswer ProbePort(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return PortAnswer::kNoConnection;
  PortAnswer answer = PortAnswer::kNoConnection;
  for (addrinfo* a = found; a != nullptr && (answer == PortAnswer::kNoConnection || answer == PortAnswer::kRefused);
       a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    bool taken = false;
    int error = 0;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      taken = true;
    } else if (errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      socklen_t length = sizeof error;
      taken = ::poll(&p, 1, 5000) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    } else {
      error = errno;
    }
    if (!taken && error == ECONNREFUSED) answer = PortAnswer::kRefused;
    if (taken) {
      answer = PortAnswer::kTaken;
      // Refused peers are closed as soon as they are accepted; a port that serves waits for the
      // client to speak (or greets it).
      pollfd p{fd, POLLIN, 0};
      char byte = 0;
      if (::poll(&p, 1, 3000) == 1) {
        const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK);
        if (n == 0 || (n < 0 && (errno == ECONNRESET || errno == EPIPE))) answer = PortAnswer::kClosedAtOnce;
      }
    }
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return answer;
}

// The first line of what a service sent unasked, fit to print: control characters become
// blanks, and a long line is cut.
std::string FirstLine(const std::string& bytes) {
  std::string line = bytes.substr(0, bytes.find('\n'));
  if (line.size() > 80) line = line.substr(0, 80) + "...";
  for (char& c : line) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = ' ';
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

// How long the first exchange waits before the port is watched: a gateway that answers at
// once is never watched.
constexpr std::chrono::milliseconds kWatchDelay{1000};

}  // namespace

// The watch of a port during its first exchange (see the top of this file): a thread that,
// after kWatchDelay, connects to the port without a word and waits for what comes. Bytes that
// begin neither "ok " nor "error " (the two ways a Conduit line begins) mean that the service is
// no gateway: the exchange is then stopped, again until the watch ends, so that a stop that
// came before the exchange was under way is not lost.
class GatewayWatch {
 public:
  GatewayWatch(ConduitServerHandle& server, std::string host, std::string port)
      : server_(server), host_(std::move(host)), port_(std::move(port)) {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return;
    thread_ = std::thread([this] { Run(); });
  }
  GatewayWatch(const GatewayWatch&) = delete;
  GatewayWatch& operator=(const GatewayWatch&) = delete;
  ~GatewayWatch() {
    End();
    for (int fd : wake_) {
      if (fd >= 0) ::close(fd);
    }
  }
  // Ends the watch (the exchange is over); returns what the port sent unasked when it was not a
  // gateway's line, else "".
  std::string End() {
    if (thread_.joinable()) {
      const char byte = 0;
      (void)!::write(wake_[1], &byte, 1);
      thread_.join();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    return spokeFirst_;
  }

 private:
  // Whether the watch was ended, waiting for that at most timeoutMs.
  bool Ended(int timeoutMs) {
    pollfd p{wake_[0], POLLIN, 0};
    return ::poll(&p, 1, timeoutMs) != 0;
  }
  // Waits until the fd is ready for the events (true) or the watch is ended (false).
  bool Ready(int fd, short events) {
    pollfd p[2] = {{wake_[0], POLLIN, 0}, {fd, events, 0}};
    for (;;) {
      const int n = ::poll(p, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      return n > 0 && p[0].revents == 0;
    }
  }
  // Whether the bytes are a Conduit line, or may still become one.
  static bool ConduitLine(const std::string& bytes, bool& maybe) {
    maybe = false;
    for (const char* start : {"ok ", "error "}) {
      const size_t length = std::strlen(start);
      const size_t common = std::min(bytes.size(), length);
      if (bytes.compare(0, common, start, common) != 0) continue;
      if (bytes.size() >= length) return true;
      maybe = bytes.find('\n') == std::string::npos;
    }
    return false;
  }

  void Run() {
    if (Ended(static_cast<int>(kWatchDelay.count()))) return;
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host_.c_str(), port_.c_str(), &hints, &found) != 0) return;
    const int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, found->ai_protocol);
    bool connected = false;
    if (fd >= 0) {
      if (::connect(fd, found->ai_addr, found->ai_addrlen) == 0) {
        connected = true;
      } else if (errno == EINPROGRESS && Ready(fd, POLLOUT)) {
        int error = 0;
        socklen_t length = sizeof error;
        connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
      }
    }
    ::freeaddrinfo(found);
    std::string bytes;
    while (connected && Ready(fd, POLLIN)) {
      char piece[256];
      const ssize_t n = ::recv(fd, piece, sizeof piece, 0);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) break;  // closed: no sign either way
      bytes.append(piece, static_cast<size_t>(n));
      bool maybe = false;
      if (ConduitLine(bytes, maybe)) break;
      if (maybe) continue;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        spokeFirst_ = FirstLine(bytes);
        if (spokeFirst_.empty()) spokeFirst_ = "?";
      }
      do {
        server_.stop("The port's service spoke first, which a Conduit gateway never does.");
      } while (!Ended(50));
      break;
    }
    if (fd >= 0) ::close(fd);
  }

  ConduitServerHandle& server_;
  const std::string host_, port_;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::mutex mutex_;
  std::string spokeFirst_;
};

JobSubmission::JobSubmission(const SubmitOptions& options, const JobBuilder& builder, const Console& console)
    : opts_(options), builder_(builder), console_(console) {}

JobSubmission::~JobSubmission() {
  watch_.reset();
  jobNode_.reset();
  server_.reset();
}

void JobSubmission::EndWatch() {
  if (!watch_) return;
  spokeFirst_ = watch_->End();
  watch_.reset();
}

bool JobSubmission::Submit() {
  const std::string host = opts_.manager.empty() ? "localhost" : opts_.manager;
  if (!server_) {
    const int port = opts_.port.empty() ? 0 : std::atoi(opts_.port.c_str());
    server_ = std::make_unique<ConduitServerHandle>(ConduitServerId("Quillstone", host.c_str(), port));
  }
  if (!opts_.port.empty() && !server_->isConnected()) {
    // The handle takes its connection object now, so that the watch may stop it from its thread.
    server_->getId();
    spokeFirst_.clear();
    watch_ = std::make_unique<GatewayWatch>(*server_, host, opts_.port);
  }
  const bool submitted = SubmitJobs();
  EndWatch();
  return submitted;
}

bool JobSubmission::SubmitJobs() {
  if (!jobNode_) jobNode_ = std::make_unique<ConduitNodeHandle>();
  if (!opts_.perServer) return CreateJob(std::string(), *jobNode_);

  std::string list;
  if (!opts_.group.empty()) {
    const std::string path = ConduitGatewayPath::serverGroupId(opts_.group);
    ConduitNodeHandle groupNode(*server_, path.c_str());
    ConduitStr info;
    const bool read = groupNode.getMetaData("info", "", 2, info);
    EndWatch();
    if (!read) {
      console_.Out("Cannot get Server group %s: %s\n", path.c_str(), groupNode.lastError());
      ExplainUnreached(groupNode.lastError());
      return false;
    }
    if (!TagText(info.c_str(), "servers", list)) {
      console_.Out("Bad metadata for Server group %s: %s\n", path.c_str(), info.c_str());
      return false;
    }
  } else {
    list = opts_.servers;
  }

  if (!list.empty()) {
    size_t start = 0;
    while (start <= list.size()) {
      size_t comma = list.find(',', start);
      if (comma == std::string::npos) comma = list.size();
      const std::string name = list.substr(start, comma - start);
      start = comma + 1;
      if (name.empty()) continue;
      if (!CreateJob(name, *jobNode_)) return false;
    }
    return true;
  }

  ConduitNodeHandle serversNode(*server_, ConduitGatewayPath::Servers);
  int count = 0;
  const bool listed = serversNode.getNumChildren(count);
  EndWatch();
  if (!listed) {
    console_.Out("Cannot list QS Servers: %s\n", serversNode.lastError());
    ExplainUnreached(serversNode.lastError());
    return false;
  }
  for (int i = 0; i < count; ++i) {
    ConduitNodeHandle child;
    if (!serversNode.getChild(i, child)) {
      console_.Out("Cannot list QS Server %d: %s\n", i, serversNode.lastError());
      return false;
    }
    if (!CreateJob(child.getNodeId().id(), *jobNode_)) return false;
  }
  return true;
}

// A job whose making failed part-way is deleted; when that fails too (the disk full, the
// manager gone, another client holding queue control) it stays in the queue, and the user is
// told which one it is.
void JobSubmission::RemoveHalfMade(ConduitNodeHandle& job, const std::string& name) {
  if (job.destroyNode()) return;
  console_.Err(Message(kMsgLeftBehind), name.c_str(), job.getNodeId().id(), job.lastError());
}

// Unreached gateway: say where it was looked for, so that a wrong -manager or -port shows, and
// what the port did: refused the connection, took it and spoke first, took it and closed it at
// once, or took it and never answered as a gateway.
void JobSubmission::ExplainUnreached(const char* error) {
  if (server_->isConnected()) return;
  const std::string host = opts_.manager.empty() ? "localhost" : opts_.manager;
  if (opts_.port.empty()) {
    console_.Out(Message(kMsgTriedDiscovery), host.c_str());
    return;
  }
  const char* port = opts_.port.c_str();
  console_.Out(Message(kMsgTriedGateway), host.c_str(), port);
  if (std::strstr(error, Conduit::kServerFullError) != nullptr) {
    // The gateway answered, refusing the connection: it serves as many clients as it takes (in
    // all, or from this machine's address) and the port is the right one.
    console_.Out("The gateway on %s port %s is full: it refused the connection. Try again once some of its "
                 "clients have ended.\n",
                 host.c_str(), port);
    return;
  }
  if (!spokeFirst_.empty()) {
    // The manager's command port greets a client that says nothing with its "250" line.
    if (spokeFirst_.rfind("250 ", 0) == 0) {
      console_.Out("Port %s on %s is the manager's own command port, not its Conduit gateway: it greeted a silent "
                   "client with \"%s\". -port names the gateway's NodePort (conduit.cfg, 7549 by default).\n",
                   port, host.c_str(), spokeFirst_.c_str());
    } else {
      console_.Out("Port %s on %s is not a Conduit gateway: the service there spoke first (\"%s\"), which a gateway "
                   "never does. -port names the gateway's NodePort (conduit.cfg, 7549 by default).\n",
                   port, host.c_str(), spokeFirst_.c_str());
    }
    return;
  }
  switch (ProbePort(host, opts_.port)) {
    case PortAnswer::kRefused:
      console_.Out("Nothing listens on port %s on %s (the connection was refused): the manager is not running "
                   "there, or its Conduit gateway listens on another port (NodePort in the manager's conduit.cfg, "
                   "7549 by default).\n",
                   port, host.c_str());
      break;
    case PortAnswer::kClosedAtOnce:
      console_.Out("Port %s on %s closed the connection at once, before any exchange: the manager's machine "
                   "does so with a client from outside the farm's networks (loopback and the networks of its "
                   "own interfaces), and its log names the refused address. To let this machine's network "
                   "in, name it in QS_ALLOWED_NETWORKS on the manager's machine (README, \"Which networks "
                   "reach the farm\").\n",
                   port, host.c_str());
      break;
    case PortAnswer::kTaken:
      console_.Out("Port %s on %s took the connection but did not answer as a Conduit gateway: -port names "
                   "the gateway's NodePort (conduit.cfg, 7549 by default), not the manager's own port.\n",
                   port, host.c_str());
      break;
    case PortAnswer::kNoConnection:
      break;
  }
}

bool JobSubmission::CreateJob(const std::string& serverName, ConduitNodeHandle& job) {
  std::string name = opts_.jobName;
  if (!serverName.empty()) {
    // The server's name comes from the manager or the group: the job name it makes must obey
    // the same rule as -jobName, since the manager makes folders from it.
    name += "_" + serverName;
    char bad = 0;
    if (!IsValidJobName(name, bad)) {
      console_.Err(Message(kMsgInvalidJobName), name.c_str(), bad);
      return false;
    }
  }
  ConduitNodeHandle jobs(*server_, ConduitGatewayPath::Jobs);
  const bool created = jobs.createNode(name.c_str(), "JOB", job);
  EndWatch();
  if (!created) {
    console_.Out("Cannot create job: %s\n", jobs.lastError());
    ExplainUnreached(jobs.lastError());
    return false;
  }
  JobXmlWriter writer(0);
  builder_.BuildJobInfo(writer, serverName);
  if (!job.setMetaData("info", writer.text().c_str())) {
    console_.Out("Cannot set job info: %s\n", job.lastError());
    RemoveHalfMade(job, name);
    return false;
  }
  writer.reset();
  builder_.BuildCmdData(writer);
  if (!job.setMetaData("xmlDetails", writer.text().c_str())) {
    console_.Out("Cannot set job details: %s\n%s", job.lastError(), writer.text().c_str());
    RemoveHalfMade(job, name);
    return false;
  }
  if (!builder_.attachmentPath().empty() && !server_->pushStream(job.getNodeId().id(), builder_.attachmentPath().c_str())) {
    console_.Out("Cannot set send attachment file: %s\n", server_->lastError());
    RemoveHalfMade(job, name);
    return false;
  }
  if (!opts_.suspended && !job.setMetaData("state", "waiting")) {
    console_.Out("Cannot set job state: %s\n", job.lastError());
    RemoveHalfMade(job, name);
    return false;
  }
  console_.Out("Successfully submitted job %s", job.getNodeId().id());
  if (!serverName.empty()) console_.Out(" for Server %s", serverName.c_str());
  // The manager names the job's folders by the handle in hexadecimal: say which one it is.
  char* end = nullptr;
  const unsigned long handle = std::strtoul(job.getNodeId().id(), &end, 10);
  if (end != nullptr && end != job.getNodeId().id() && *end == '\0' && handle <= 0xFFFFFFFFul) {
    console_.Out(" (folder \"%08lX %s\")", handle, name.c_str());
  }
  console_.Out("\n");
  return true;
}

}  // namespace tasksubmit
