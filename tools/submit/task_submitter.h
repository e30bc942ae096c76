// TaskSubmitter: one tasksubmit run, made of its pieces: OptionParser (the command line),
// JobBuilder (task table, parameters, attachment, documents), JobSubmission (the job through
// the gateway) and ProgressFollower (-progress). It owns the options and the streams they
// share.
//
// The run goes through the steps in order, each returning false on failure with its
// message already printed (the caller maps each step to its exit code):
//   ParseCommandLine (false: usage printed), PrintSummary, Validate, LoadTaskList,
//   LoadJobParameters, PackAttachment, Submit, MonitorProgress.
// One thread; the cancel flag of MonitorProgress is set by the signal handler.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "tools/submit/job_builder.h"
#include "tools/submit/job_submission.h"
#include "tools/submit/option_parser.h"
#include "tools/submit/progress_follower.h"
#include "tools/submit/submit_options.h"

namespace tasksubmit {

class TaskSubmitter {
 public:
  TaskSubmitter() = default;
  TaskSubmitter(const TaskSubmitter&) = delete;
  TaskSubmitter& operator=(const TaskSubmitter&) = delete;

  bool ParseCommandLine(int argc, const char* const* argv) { return parser_.Parse(argc, argv); }
  // After a false ParseCommandLine: whether the usage was asked for with --help or -h.
  bool helpAsked() const { return parser_.helpAsked(); }
  void PrintSummary() { parser_.PrintSummary(); }
  bool Validate() { return parser_.Validate(); }

  bool LoadTaskList() { return builder_.LoadTaskList(); }
  bool LoadJobParameters() { return builder_.LoadJobParameters(); }
  bool PackAttachment() { return builder_.PackAttachment(); }
  void BuildJobInfo(JobXmlWriter& writer, const std::string& serverName) const {
    builder_.BuildJobInfo(writer, serverName);
  }
  void BuildCmdData(JobXmlWriter& writer) const { builder_.BuildCmdData(writer); }

  bool Submit() { return submission_.Submit(); }
  bool MonitorProgress() {
    return !options_.progress || follower_.Follow(submission_.server(), submission_.jobNode());
  }

  // The output streams (default stdout and stderr).
  void setStreams(FILE* out, FILE* err) {
    console_.out = out;
    console_.err = err;
  }
  void setProgressTiming(std::chrono::milliseconds interval, std::chrono::milliseconds outageLimit) {
    follower_.setTiming(interval, outageLimit);
  }

  // Read access for the tests.
  const SubmitOptions& options() const { return options_; }
  const std::string& jobName() const { return options_.jobName; }
  const std::string& description() const { return options_.description; }
  const std::string& executable() const { return options_.executable; }
  int32_t numTasks() const { return options_.numTasks; }
  const std::string& attachmentPath() const { return builder_.attachmentPath(); }
  const StringList& taskRows() const { return builder_.taskRows(); }
  const StringList& taskNames() const { return builder_.taskNames(); }
  const StringList& paramNames() const { return builder_.paramNames(); }
  const StringList& paramValues() const { return builder_.paramValues(); }
  const ConduitNodeHandle* jobNode() const { return submission_.jobNode(); }

  static void RequestCancel() { ProgressFollower::RequestCancel(); }

 private:
  // Declared in the order they depend on one another: the pieces are destroyed before the
  // options and streams they refer to, the job handles before the attachment's folder.
  Console console_;
  SubmitOptions options_;
  OptionParser parser_{options_, console_};
  JobBuilder builder_{options_, console_};
  JobSubmission submission_{options_, builder_, console_};
  ProgressFollower follower_{options_, console_};
};

}  // namespace tasksubmit
