// Submission through the manager's Conduit gateway, and following a job's progress.
//
// A job is created as a node under "/jobs" (the gateway makes it suspended), then gets its
// "info" document, its "xmlDetails" (cmdData), the attachment when there is one, and the
// "state" "waiting" unless -suspended. A step that fails deletes the job it was making.
//
// Following the progress reads the job's "info" document every poll interval. Only a signal
// (Ctrl-C, SIGTERM, SIGHUP) cancels, and only then is the job deleted. A read that fails is
// tried again; when the reads keep failing the follow is given up and the job is left alone
// (exit code 7): a network hiccup never deletes a user's job. The follow ends when all tasks
// are done or the job reads "complete" (with tasks left undone: "ended prematurely"). A job
// that the manager archived (on completion, with -archive) can no longer be read; when a read
// fails and the archive lists the job, the follow ends there as finished.
#include <atomic>
#include <csignal>
#include <thread>

#include "ConduitGatewayPaths.h"
#include "ConduitNodeHandle.h"
#include "ConduitServerHandle.h"
#include "ConduitServerId.h"
#include "tools/submit/job_documents.h"
#include "tools/submit/submit_messages.h"
#include "tools/submit/task_submitter.h"

namespace tasksubmit {

namespace {

// Set from the signal handler (and from RequestCancel on any thread): a lock-free atomic is
// safe in both.
std::atomic<bool> cancelRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the cancel flag is set in a signal handler");

extern "C" void OnCancelSignal(int) { cancelRequested.store(true); }

// The text between the first <tag> and the first </tag>; false when either is missing.
bool TagText(const std::string& document, const std::string& tag, std::string& text) {
  const std::string open = "<" + tag + ">";
  const std::string close = "</" + tag + ">";
  const size_t start = document.find(open);
  const size_t end = document.find(close);
  if (start == std::string::npos || end == std::string::npos || end < start + open.size()) return false;
  text = document.substr(start + open.size(), end - start - open.size());
  return true;
}

// Installs the cancel handler for SIGINT, SIGTERM and SIGHUP; restores the earlier ones when
// it goes.
class CancelSignals {
 public:
  CancelSignals() {
    for (size_t i = 0; i < kCount; ++i) previous_[i] = std::signal(kSignals[i], OnCancelSignal);
  }
  CancelSignals(const CancelSignals&) = delete;
  CancelSignals& operator=(const CancelSignals&) = delete;
  ~CancelSignals() {
    for (size_t i = 0; i < kCount; ++i) {
      if (previous_[i] != SIG_ERR) std::signal(kSignals[i], previous_[i]);
    }
  }

 private:
  static constexpr size_t kCount = 3;
  static constexpr int kSignals[kCount] = {SIGINT, SIGTERM, SIGHUP};
  void (*previous_[kCount])(int) = {};
};

}  // namespace

void TaskSubmitter::RequestCancel() { cancelRequested.store(true); }

bool TaskSubmitter::Submit() {
  if (!server_) {
    const int port = port_.empty() ? 0 : std::atoi(port_.c_str());
    const std::string host = manager_.empty() ? "localhost" : manager_;
    server_ = std::make_unique<ConduitServerHandle>(ConduitServerId("Quillstone", host.c_str(), port));
  }
  if (!jobNode_) jobNode_ = std::make_unique<ConduitNodeHandle>();
  if (!perServer_) return CreateJob(std::string(), *jobNode_);

  std::string list;
  if (!group_.empty()) {
    const std::string path = ConduitGatewayPath::serverGroupId(group_);
    ConduitNodeHandle groupNode(*server_, path.c_str());
    ConduitStr info;
    if (!groupNode.getMetaData("info", "", 2, info)) {
      Out("Cannot get Server group %s: %s\n", path.c_str(), groupNode.lastError());
      return false;
    }
    if (!TagText(info.c_str(), "servers", list)) {
      Out("Bad metadata for Server group %s: %s\n", path.c_str(), info.c_str());
      return false;
    }
  } else {
    list = servers_;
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
    Out("Cannot list QS Servers: %s\n", serversNode.lastError());
    return false;
  }
  for (int i = 0; i < count; ++i) {
    ConduitNodeHandle child;
    if (!serversNode.getChild(i, child)) {
      Out("Cannot list QS Server %d: %s\n", i, serversNode.lastError());
      return false;
    }
    if (!CreateJob(child.getNodeId().id(), *jobNode_)) return false;
  }
  return true;
}

bool TaskSubmitter::CreateJob(const std::string& serverName, ConduitNodeHandle& job) {
  std::string name = jobName_;
  if (!serverName.empty()) {
    // The server's name comes from the manager or the group: the job name it makes must obey
    // the same rule as -jobName, since the manager makes folders from it.
    name += "_" + serverName;
    char bad = 0;
    if (!IsValidJobName(name, bad)) {
      Err(Message(kMsgInvalidJobName), name.c_str(), bad);
      return false;
    }
  }
  ConduitNodeHandle jobs(*server_, ConduitGatewayPath::Jobs);
  if (!jobs.createNode(name.c_str(), "JOB", job)) {
    Out("Cannot create job: %s\n", jobs.lastError());
    return false;
  }
  JobXmlWriter writer(0);
  BuildJobInfo(writer, serverName);
  if (!job.setMetaData("info", writer.text().c_str())) {
    Out("Cannot set job info: %s\n", job.lastError());
    job.destroyNode();
    return false;
  }
  writer.reset();
  BuildCmdData(writer);
  if (!job.setMetaData("xmlDetails", writer.text().c_str())) {
    Out("Cannot set job details: %s\n%s", job.lastError(), writer.text().c_str());
    job.destroyNode();
    return false;
  }
  if (!attachmentPath_.empty() && !server_->pushStream(job.getNodeId().id(), attachmentPath_.c_str())) {
    Out("Cannot set send attachment file: %s\n", server_->lastError());
    job.destroyNode();
    return false;
  }
  if (!suspended_ && !job.setMetaData("state", "waiting")) {
    Out("Cannot set job state: %s\n", job.lastError());
    job.destroyNode();
    return false;
  }
  Out("Successfully submitted job %s", job.getNodeId().id());
  if (!serverName.empty()) Out(" for Server %s", serverName.c_str());
  Out("\n");
  return true;
}

bool TaskSubmitter::ReadTasksCompleted(int32_t& completed, std::string& state) {
  ConduitStr info;
  if (!jobNode_->getMetaData("info", "", 1, info)) {
    Out("Cannot get job info metadata: %s\n", jobNode_->lastError());
    return false;
  }
  std::string count;
  if (!TagText(info.c_str(), "numTasksCompleted", count) || count.size() > 11 || count.empty()) {
    Out("Cannot get job's task num: %s\n", jobNode_->lastError());
    return false;
  }
  completed = static_cast<int32_t>(std::strtol(count.c_str(), nullptr, 10));
  state.clear();
  TagText(info.c_str(), "state", state);
  return true;
}

bool TaskSubmitter::JobArchived() {
  ConduitNodeHandle archive(*server_, ConduitGatewayPath::Archive);
  int count = 0;
  if (!archive.getNumChildren(count)) return false;
  const std::string id = jobNode_->getNodeId().id();
  for (int i = 0; i < count; ++i) {
    ConduitNodeHandle child;
    if (archive.getChild(i, child) && id == child.getNodeId().id()) return true;
  }
  return false;
}

bool TaskSubmitter::MonitorProgress() {
  if (!progress_) return true;
  if (!jobNode_ || jobNode_->getNodeId().id()[0] == '\0') {
    Out("%s", Message(kMsgNoJobCreated));
    return true;
  }
  bool finished = false, archived = false;
  int32_t lastShown = -1;
  cancelRequested.store(false);
  {
    CancelSignals signals;
    Out("%s", Message(kMsgMonitoring));
    int failures = 0;
    while (!cancelRequested.load()) {
      int32_t completed = 0;
      std::string state;
      if (ReadTasksCompleted(completed, state)) {
        failures = 0;
        if (completed != lastShown) {
          Out(Message(kMsgProgress), static_cast<unsigned>(completed), static_cast<unsigned>(numTasks_));
          lastShown = completed;
        }
        if (completed >= numTasks_ || state == "complete") {
          finished = true;
          break;
        }
      } else if (server_ && JobArchived()) {
        finished = archived = true;
        break;
      } else if (++failures >= failedReadLimit_) {
        break;
      }
      const auto until = std::chrono::steady_clock::now() + pollInterval_;
      while (!cancelRequested.load() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            std::chrono::milliseconds(20), until - std::chrono::steady_clock::now()));
      }
    }
  }
  if (cancelRequested.load()) {
    Out(Message(kMsgCancelling), jobName_.c_str());
    if (jobNode_->destroyNode()) {
      Out(Message(kMsgCancelled), jobName_.c_str());
      return true;
    }
    Err(Message(kMsgCancelFailed), jobName_.c_str());
    return false;
  }
  if (!finished) {
    Err(Message(kMsgFollowLost), jobName_.c_str());
    return false;
  }
  if (archived) {
    Out(Message(kMsgJobArchived), jobName_.c_str());
    return true;
  }
  if (lastShown >= numTasks_) return true;
  Err(Message(kMsgEndedPrematurely), jobName_.c_str());
  return false;
}

}  // namespace tasksubmit
