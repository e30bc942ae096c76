// ProgressFollower: following a job's progress.
//
// Following the progress reads the job's "info" document every poll interval. Only a signal
// (Ctrl-C, SIGTERM, SIGHUP) cancels, and only then is the job deleted (the follow then fails,
// exit code 7, as the job was not done); a deletion the gateway
// refuses (another client holds queue control) is reported with the job's handle, the job still
// queued. A read that fails is tried again: the follow says once that it waits for the manager
// (a restart takes a while) and goes on when the manager answers again; when the reads keep
// failing past the outage limit the follow is given up and the job is left alone (exit code 7):
// a network hiccup never deletes a user's job. The follow ends when all tasks
// are done or the job reads "complete" (with tasks left undone: "ended prematurely"). A job
// that the manager archived (on completion, with -archive) can no longer be read; when a read
// fails and the archive lists the job, the follow ends there as finished.
//
// Task errors: when the job's last error (in its "info") changes, the job's "tasks" document is
// read and each task error not shown yet is printed: the render server it happened on and the
// text the manager logged (the newest error of a task that failed more than once). A job that can no longer progress ends the follow with its reason (exit
// code 7, the job left as it is): every task not complete has failed for good (state "error"),
// or every server that may take the job has failed on it: the servers it names, else those of
// its server group, else every server the manager knows (one that has not taken the job yet may
// still do so).
#include "tools/submit/progress_follower.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "ConduitGatewayPaths.h"
#include "ConduitNodeHandle.h"
#include "ConduitServerHandle.h"
#include "tools/submit/job_documents.h"
#include "tools/submit/submit_messages.h"
#include "xml/XmlEntities.h"

namespace tasksubmit {

namespace {

// Set from the signal handler (and from RequestCancel on any thread): a lock-free atomic is
// safe in both.
std::atomic<bool> cancelRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the cancel flag is set in a signal handler");

extern "C" void OnCancelSignal(int) { cancelRequested.store(true); }

// Text from the manager made safe for a terminal: control characters (escape sequences
// included) become blanks; line ends stay.
std::string Printable(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    const unsigned char u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\n') || u == 0x7F) c = ' ';
  }
  return out;
}

// The names of a comma list.
std::vector<std::string> CommaList(const std::string& text) {
  std::vector<std::string> names;
  size_t start = 0;
  while (start < text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    if (comma > start) names.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return names;
}

// One task of the job's "tasks" document.
struct TaskEntry {
  int32_t number = 0;
  std::string server, state, lastError;
};

// A task error as shown: the render server and the text. The gateway files each error of a
// task as "<server> <text>" in its lastError, a later one on a line of its own below the
// earlier ones; the newest line is shown.
struct TaskFailure {
  std::string server, text;
};

TaskFailure NewestFailure(const std::string& lastError) {
  std::string line;
  size_t start = 0;
  while (start <= lastError.size()) {
    size_t end = lastError.find('\n', start);
    if (end == std::string::npos) end = lastError.size();
    std::string piece = lastError.substr(start, end - start);
    while (!piece.empty() && piece.back() == ' ') piece.pop_back();
    if (!piece.empty()) line = std::move(piece);
    start = end + 1;
  }
  const size_t blank = line.find(' ');
  if (blank == std::string::npos) return {line, ""};
  return {line.substr(0, blank), line.substr(blank + 1)};
}

std::vector<TaskEntry> ParseTasks(const std::string& document) {
  std::vector<TaskEntry> tasks;
  size_t at = 0;
  for (;;) {
    const size_t open = document.find("<task>", at);
    if (open == std::string::npos) break;
    const size_t close = document.find("</task>", open);
    if (close == std::string::npos) break;
    const std::string block = document.substr(open, close - open);
    at = close + 7;
    TaskEntry task;
    std::string text;
    if (!TagText(block, "number", text)) continue;
    task.number = static_cast<int32_t>(std::strtol(text.c_str(), nullptr, 10));
    if (TagText(block, "server", text)) task.server = Printable(Conduit::unescapeXml(text));
    if (TagText(block, "state", text)) task.state = text;
    if (TagText(block, "lastError", text)) task.lastError = Printable(Conduit::unescapeXml(text));
    tasks.push_back(std::move(task));
  }
  return tasks;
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

void ProgressFollower::RequestCancel() { cancelRequested.store(true); }

bool ProgressFollower::ReadTasksCompleted(ConduitNodeHandle& job, int32_t& completed, std::string& state,
                                          JobErrors& errors, std::string& error) {
  ConduitStr info;
  if (!job.getMetaData("info", "", 1, info)) {
    error = std::string("Cannot get job info metadata: ") + job.lastError();
    return false;
  }
  std::string count;
  if (!TagText(info.c_str(), "numTasksCompleted", count) || count.size() > 11 || count.empty()) {
    error = std::string("Cannot get job's task num: ") + job.lastError();
    return false;
  }
  completed = static_cast<int32_t>(std::strtol(count.c_str(), nullptr, 10));
  state.clear();
  TagText(info.c_str(), "state", state);
  errors = JobErrors();
  TagText(info.c_str(), "lastError", errors.lastError);
  std::string list;
  if (TagText(info.c_str(), "servers", list)) errors.servers = CommaList(Printable(Conduit::unescapeXml(list)));
  if (TagText(info.c_str(), "failedServers", list))
    errors.failedServers = CommaList(Printable(Conduit::unescapeXml(list)));
  return true;
}

bool ProgressFollower::ShowTaskErrors(ConduitNodeHandle& job, std::string& reason) {
  ConduitStr document;
  if (!job.getMetaData("tasks", "", 1, document)) return false;
  const std::vector<TaskEntry> tasks = ParseTasks(document.c_str());
  int32_t left = 0, failed = 0;
  for (const TaskEntry& task : tasks) {
    if (!task.lastError.empty() && shownErrors_[task.number] != task.lastError) {
      shownErrors_[task.number] = task.lastError;
      // The tasks document's server is the one the task is assigned to now, empty once it
      // waits again; the server it failed on heads its error.
      const TaskFailure failure = NewestFailure(task.lastError);
      console_.Out(Message(kMsgTaskError), task.number, failure.server.c_str(), failure.text.c_str());
    }
    if (task.state != "complete") ++left;
    if (task.state == "error") ++failed;
  }
  if (left > 0 && failed == left) reason = Message(kMsgEveryTaskFailed);
  return true;
}

bool ProgressFollower::ServersThatMayTakeTheJob(ConduitServerHandle* server, const JobErrors& errors,
                                                std::vector<std::string>& names) {
  // A job that names its servers (-servers, or one each with -perServer) lists them all in its
  // "info"; any other job's list holds only the servers that took it so far.
  if (opts_.perServer || !opts_.servers.empty()) {
    names = errors.servers;
    return true;
  }
  if (server == nullptr) return false;
  names.clear();
  if (!opts_.group.empty()) {
    ConduitNodeHandle group(*server, ConduitGatewayPath::serverGroupId(opts_.group).c_str());
    ConduitStr info;
    std::string list;
    if (!group.getMetaData("info", "", 2, info) || !TagText(info.c_str(), "servers", list)) return false;
    names = CommaList(Printable(Conduit::unescapeXml(list)));
    return true;
  }
  ConduitNodeHandle every(*server, ConduitGatewayPath::Servers);
  int count = 0;
  if (!every.getNumChildren(count)) return false;
  for (int i = 0; i < count; ++i) {
    ConduitNodeHandle child;
    if (!every.getChild(i, child)) return false;
    names.push_back(Printable(child.getNodeId().id()));
  }
  return true;
}

std::string ProgressFollower::CannotProgress(ConduitServerHandle* server, ConduitNodeHandle& job,
                                             const JobErrors& errors) {
  std::string reason;
  // The tasks are read only when something failed: a new error, or a failed server.
  if (errors.lastError != lastError_ || !errors.failedServers.empty()) {
    if (ShowTaskErrors(job, reason)) lastError_ = errors.lastError;
  }
  if (!reason.empty()) return reason;
  if (!errors.servers.empty() && errors.failedServers.size() >= errors.servers.size()) {
    // Every server that took the job failed on it: the job is stuck only when no other server
    // may still take it (one that was busy, resting after a failure or down until now).
    std::vector<std::string> mayTake;
    if (!ServersThatMayTakeTheJob(server, errors, mayTake)) return reason;
    for (const std::string& name : mayTake) {
      if (std::find(errors.failedServers.begin(), errors.failedServers.end(), name) == errors.failedServers.end()) {
        return reason;
      }
    }
    std::string names;
    for (const std::string& name : errors.failedServers) names += (names.empty() ? "" : ", ") + name;
    reason = std::string(Message(kMsgEveryServerFailed)) + " (" + names + ")";
    // The job's last error is headed by the server it happened on (a task's error, or the
    // server's reason for not taking the job at all).
    const TaskFailure last = NewestFailure(Printable(Conduit::unescapeXml(errors.lastError)));
    const bool named = std::find(errors.failedServers.begin(), errors.failedServers.end(), last.server) !=
                       errors.failedServers.end();
    if (named && !last.text.empty()) {
      reason += ": " + last.text;
      if (errors.failedServers.size() > 1) reason += " (on " + last.server + ")";
    } else if (!last.server.empty()) {
      reason += ": " + last.server + (last.text.empty() ? "" : " " + last.text);
    }
  }
  return reason;
}

bool ProgressFollower::JobArchived(ConduitServerHandle& server, ConduitNodeHandle& job) {
  ConduitNodeHandle archive(server, ConduitGatewayPath::Archive);
  int count = 0;
  if (!archive.getNumChildren(count)) return false;
  const std::string id = job.getNodeId().id();
  for (int i = 0; i < count; ++i) {
    ConduitNodeHandle child;
    if (archive.getChild(i, child) && id == child.getNodeId().id()) return true;
  }
  return false;
}

bool ProgressFollower::CancelJob(ConduitNodeHandle& job) {
  console_.Out(Message(kMsgCancelling), opts_.jobName.c_str());
  if (job.destroyNode()) {
    console_.Out(Message(kMsgCancelled), opts_.jobName.c_str());
    return true;
  }
  const std::string reason = Printable(job.lastError());
  console_.Err(Message(kMsgCancelFailed), opts_.jobName.c_str(), reason.c_str(), job.getNodeId().id());
  // The gateway's words when another client (a desktop monitor) holds queue control.
  if (reason.find("Control pending") != std::string::npos) console_.Err("%s", Message(kMsgControlHeld));
  return false;
}

bool ProgressFollower::Follow(ConduitServerHandle* server, ConduitNodeHandle* job) {
  if (job == nullptr || job->getNodeId().id()[0] == '\0') {
    console_.Out("%s", Message(kMsgNoJobCreated));
    return true;
  }
  bool finished = false, archived = false, cancelled = false;
  int32_t lastShown = -1;
  std::string stuck;
  shownErrors_.clear();
  lastError_.clear();
  cancelRequested.store(false);
  {
    CancelSignals signals;
    console_.Out("%s", Message(kMsgMonitoring));
    // Since when the reads fail (the manager restarting, the network down); none while they
    // succeed.
    std::optional<std::chrono::steady_clock::time_point> outage;
    // A cancel counts only when it ends the wait: one that comes with the read that finds the
    // job done, or after it, leaves the job alone.
    while (!(cancelled = cancelRequested.load())) {
      int32_t completed = 0;
      std::string state;
      JobErrors errors;
      std::string error;
      if (ReadTasksCompleted(*job, completed, state, errors, error)) {
        if (outage) console_.Out(Message(kMsgFollowResumed), opts_.jobName.c_str());
        outage.reset();
        if (completed != lastShown) {
          console_.Out(Message(kMsgProgress), static_cast<unsigned>(completed), static_cast<unsigned>(opts_.numTasks));
          lastShown = completed;
        }
        if (completed >= opts_.numTasks || state == "complete") {
          finished = true;
          break;
        }
        stuck = CannotProgress(server, *job, errors);
        if (!stuck.empty()) break;
      } else if (server != nullptr && JobArchived(*server, *job)) {
        finished = archived = true;
        break;
      } else if (!outage) {
        outage = std::chrono::steady_clock::now();
        console_.Out("%s\n", error.c_str());
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(outageLimit_).count();
        console_.Out(Message(kMsgFollowWaits), static_cast<long long>(seconds));
      } else if (std::chrono::steady_clock::now() - *outage >= outageLimit_) {
        break;
      }
      const auto until = std::chrono::steady_clock::now() + pollInterval_;
      while (!cancelRequested.load() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            std::chrono::milliseconds(20), until - std::chrono::steady_clock::now()));
      }
    }
  }
  if (cancelled) {
    // The job may have completed since the last read: a complete job is not deleted.
    int32_t completed = 0;
    std::string state;
    JobErrors errors;
    std::string error;
    if (ReadTasksCompleted(*job, completed, state, errors, error) &&
        (completed >= opts_.numTasks || state == "complete")) {
      console_.Out(Message(kMsgProgress), static_cast<unsigned>(completed), static_cast<unsigned>(opts_.numTasks));
      lastShown = completed;
      finished = true;
      cancelled = false;
    }
  }
  // A cancelled follow did not see the job through: it fails whether or not the job could be
  // deleted, so that a script does not take the cancelled job for a done one.
  if (cancelled) {
    CancelJob(*job);
    return false;
  }
  if (!stuck.empty()) {
    console_.Err(Message(kMsgCannotProgress), opts_.jobName.c_str(), stuck.c_str());
    return false;
  }
  if (!finished) {
    console_.Err(Message(kMsgFollowLost), opts_.jobName.c_str(),
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(outageLimit_).count()));
    return false;
  }
  if (archived) {
    console_.Out(Message(kMsgJobArchived), opts_.jobName.c_str());
    return true;
  }
  if (lastShown >= opts_.numTasks) return true;
  console_.Err(Message(kMsgEndedPrematurely), opts_.jobName.c_str());
  return false;
}

}  // namespace tasksubmit
