// JobSubmission: the job created through the manager's Conduit gateway.
//
// A job is created as a node under "/jobs" (the gateway makes it suspended), then gets its
// "info" document, its "xmlDetails" (cmdData), the attachment when there is one, and the
// "state" "waiting" unless -suspended. A step that fails deletes the job it was making.
#include "tools/submit/job_submission.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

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
enum class PortAnswer { kNoConnection, kTaken, kClosedAtOnce };

PortAnswer ProbePort(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return PortAnswer::kNoConnection;
  PortAnswer answer = PortAnswer::kNoConnection;
  for (addrinfo* a = found; a != nullptr && answer == PortAnswer::kNoConnection; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    bool taken = false;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      taken = true;
    } else if (errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int error = 0;
      socklen_t length = sizeof error;
      taken = ::poll(&p, 1, 5000) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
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

}  // namespace

JobSubmission::JobSubmission(const SubmitOptions& options, const JobBuilder& builder, const Console& console)
    : opts_(options), builder_(builder), console_(console) {}

JobSubmission::~JobSubmission() {
  jobNode_.reset();
  server_.reset();
}

bool JobSubmission::Submit() {
  if (!server_) {
    const int port = opts_.port.empty() ? 0 : std::atoi(opts_.port.c_str());
    const std::string host = opts_.manager.empty() ? "localhost" : opts_.manager;
    server_ = std::make_unique<ConduitServerHandle>(ConduitServerId("Quillstone", host.c_str(), port));
  }
  if (!jobNode_) jobNode_ = std::make_unique<ConduitNodeHandle>();
  if (!opts_.perServer) return CreateJob(std::string(), *jobNode_);

  std::string list;
  if (!opts_.group.empty()) {
    const std::string path = ConduitGatewayPath::serverGroupId(opts_.group);
    ConduitNodeHandle groupNode(*server_, path.c_str());
    ConduitStr info;
    if (!groupNode.getMetaData("info", "", 2, info)) {
      console_.Out("Cannot get Server group %s: %s\n", path.c_str(), groupNode.lastError());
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
  if (!serversNode.getNumChildren(count)) {
    console_.Out("Cannot list QS Servers: %s\n", serversNode.lastError());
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
  if (!jobs.createNode(name.c_str(), "JOB", job)) {
    console_.Out("Cannot create job: %s\n", jobs.lastError());
    // Unreached gateway: say where it was looked for, so that a wrong -manager or -port shows.
    if (!server_->isConnected()) {
      const std::string host = opts_.manager.empty() ? "localhost" : opts_.manager;
      if (opts_.port.empty()) {
        console_.Out(Message(kMsgTriedDiscovery), host.c_str());
      } else {
        console_.Out(Message(kMsgTriedGateway), host.c_str(), opts_.port.c_str());
        if (std::strstr(jobs.lastError(), Conduit::kServerFullError) != nullptr) {
          // The gateway answered, refusing the connection: it serves as many clients as it
          // takes (in all, or from this machine's address) and the port is the right one.
          console_.Out("The gateway on %s port %s is full: it refused the connection. Try again once some of its "
                       "clients have ended.\n",
                       host.c_str(), opts_.port.c_str());
        } else {
          switch (ProbePort(host, opts_.port)) {
            case PortAnswer::kClosedAtOnce:
              console_.Out("Port %s on %s closed the connection at once, before any exchange: the manager's machine "
                           "does so with a client from outside the farm's networks (loopback and the networks of its "
                           "own interfaces), and its log names the refused address. To let this machine's network "
                           "in, name it in QS_ALLOWED_NETWORKS on the manager's machine (README, \"Which networks "
                           "reach the farm\").\n",
                           opts_.port.c_str(), host.c_str());
              break;
            case PortAnswer::kTaken:
              console_.Out("Port %s on %s took the connection but did not answer as a Conduit gateway: -port names "
                           "the gateway's NodePort (conduit.cfg, 7549 by default), not the manager's own port.\n",
                           opts_.port.c_str(), host.c_str());
              break;
            case PortAnswer::kNoConnection:
              break;
          }
        }
      }
    }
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
