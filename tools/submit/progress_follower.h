// ProgressFollower: follows a submitted job (-progress) until its end, printing the count of
// completed tasks as it changes and each task error as it arrives; a job that can no longer
// progress ends the follow with its reason.
//
// Only a signal (SIGINT, SIGTERM, SIGHUP, or RequestCancel) cancels the follow, and only then
// is the job deleted: when the cancel ended the wait and the job is not complete. One thread;
// the cancel flag is set by the signal handler.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tools/submit/submit_options.h"

class ConduitServerHandle;
class ConduitNodeHandle;

namespace tasksubmit {

class ProgressFollower {
 public:
  ProgressFollower(const SubmitOptions& options, const Console& console) : opts_(options), console_(console) {}
  ProgressFollower(const ProgressFollower&) = delete;
  ProgressFollower& operator=(const ProgressFollower&) = delete;

  // Follows the job (server may be null: the archive is then not asked); false when the job
  // ended prematurely, the follow was lost or was cancelled.
  bool Follow(ConduitServerHandle* server, ConduitNodeHandle* job);

  // How often the progress is read, and how long the reads may keep failing (the manager
  // restarting, the network down) before the follow is given up (the job is then left alone).
  void setTiming(std::chrono::milliseconds interval, std::chrono::milliseconds outageLimit) {
    pollInterval_ = interval;
    outageLimit_ = outageLimit;
  }

  // Cancels the follow as SIGINT, SIGTERM and SIGHUP do (safe from any thread).
  static void RequestCancel();

 private:
  // What the job's "info" says about failures.
  struct JobErrors {
    std::string lastError;
    std::vector<std::string> servers, failedServers;
  };
  // False with the reason in `error` when the job's "info" could not be read.
  bool ReadTasksCompleted(ConduitNodeHandle& job, int32_t& completed, std::string& state, JobErrors& errors,
                          std::string& error);
  // Deletes the job on a cancel; false, saying why and that the job stays, when it could not.
  bool CancelJob(ConduitNodeHandle& job);
  // Prints the task errors not shown yet; reason is set when every task left has failed.
  bool ShowTaskErrors(ConduitNodeHandle& job, std::string& reason);
  // Why the job can no longer progress, or empty. server may be null: a job that does not
  // name its servers is then never taken as stuck for its servers.
  std::string CannotProgress(ConduitServerHandle* server, ConduitNodeHandle& job, const JobErrors& errors);
  // The names of the servers that may take the job; false when they could not be listed.
  bool ServersThatMayTakeTheJob(ConduitServerHandle* server, const JobErrors& errors, std::vector<std::string>& names);
  // Whether the manager's archive ("/archive") lists the followed job.
  bool JobArchived(ConduitServerHandle& server, ConduitNodeHandle& job);

  const SubmitOptions& opts_;
  const Console& console_;
  std::chrono::milliseconds pollInterval_{500};
  std::chrono::milliseconds outageLimit_{std::chrono::minutes(5)};
  // The last error of each task that was printed, and the job's last error when its tasks
  // were last read.
  std::map<int32_t, std::string> shownErrors_;
  std::string lastError_;
};

}  // namespace tasksubmit
