// TaskSubmitter: every option of one tasksubmit run and the state of its submission.
//
// The run goes through the steps in order, each returning false on failure with its
// message already printed (the caller maps each step to its exit code):
//   SetDefaults, ParseCommandLine (false: usage printed), PrintSummary, Validate,
//   LoadTaskList, LoadJobParameters, PackAttachment, Submit, MonitorProgress.
// Texts are UTF-8. Messages go to out() and err() (standard output and standard error in
// the program; tests hand in their own streams). Validate may change the process's current
// folder (-workPath): later files are found relative to it.
//
// The attachment is packed in a private folder (owner-only, made for this run under TMPDIR
// or /tmp) that the destructor removes with the archive. The Conduit server handle is made by
// the first Submit and owned here; the job node handle is the job created last.
// One thread; the cancel flag of MonitorProgress is set by the signal handler.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "tools/submit/string_list.h"

class ConduitServerHandle;
class ConduitNodeHandle;

namespace tasksubmit {

class JobXmlWriter;

// The first character of a name that a job or task name may not hold (one of \ / : * ? " < > |
// or a control character); 0 when there is none.
char InvalidNameChar(const std::string& name);
// A parameter of the executable as the summary and the job's command line show it: an empty
// one as two double quotes, one with a blank that does not begin with a double quote between
// double quotes, any other unchanged. QuotedExecutable does the same for the executable.
std::string QuotedParameter(const std::string& parameter);
std::string QuotedExecutable(const std::string& executable);
// A job name is also refused when it is "." or ".." (bad is then '.').
bool IsValidJobName(const std::string& name, char& bad);

class TaskSubmitter {
 public:
  TaskSubmitter();
  TaskSubmitter(const TaskSubmitter&) = delete;
  TaskSubmitter& operator=(const TaskSubmitter&) = delete;
  ~TaskSubmitter();

  void SetDefaults();
  bool ParseCommandLine(int argc, const char* const* argv);
  bool ReadOptionFiles(const std::string& files, StringList& args, size_t index);
  bool ReadOptionFile(const std::string& name, StringList& args, size_t index, size_t& inserted);
  void PrintSummary();
  bool Validate();

  bool LoadTaskList();
  bool LoadJobParameters();
  bool PackAttachment();

  // The job documents for one job (serverName: the server of a per-server job, or empty).
  void BuildJobInfo(JobXmlWriter& writer, const std::string& serverName) const;
  void BuildCmdData(JobXmlWriter& writer) const;

  bool Submit();
  bool CreateJob(const std::string& serverName, ConduitNodeHandle& job);
  bool MonitorProgress();

  // The output streams (default stdout and stderr).
  void setStreams(FILE* out, FILE* err) {
    out_ = out;
    err_ = err;
  }
  // How often the progress is read, and how many reads in a row may fail before the follow
  // is given up (the job is then left alone).
  void setProgressTiming(std::chrono::milliseconds interval, int failedReadLimit) {
    pollInterval_ = interval;
    failedReadLimit_ = failedReadLimit;
  }

  // Read access for the documents and the tests.
  const std::string& jobName() const { return jobName_; }
  const std::string& description() const { return description_; }
  const std::string& executable() const { return executable_; }
  const std::string& attachmentPath() const { return attachmentPath_; }
  const StringList& taskRows() const { return taskRows_; }
  const StringList& taskNames() const { return taskNames_; }
  const StringList& paramNames() const { return paramNames_; }
  const StringList& paramValues() const { return paramValues_; }
  int32_t numTasks() const { return numTasks_; }
  const ConduitNodeHandle* jobNode() const { return jobNode_.get(); }

  // Cancels the follow as SIGINT, SIGTERM and SIGHUP do (safe from any thread).
  static void RequestCancel();

 private:
  friend class OptionParser;
  bool ParseLoop();
  void PrintEcho();
  std::string Arguments() const;
  std::string CompletionSetting(int32_t& delay) const;
  bool ReadTasksCompleted(int32_t& completed, std::string& state);
  // Whether the manager's archive ("/archive") lists the followed job.
  bool JobArchived();
  void RemoveAttachment();
  void Out(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  void Err(const char* format, ...) const __attribute__((format(printf, 2, 3)));

  // Texts.
  std::string jobName_, workPath_, logPath_, description_, servers_, dependencies_, group_, taskList_,
      jobParamFile_, manager_, port_, netmask_, priority_, outputs_, optionFiles_, executable_, emailTo_,
      emailFrom_, emailServer_;
  // Mail-progress step and flags.
  int32_t emailProgress_ = 0;
  bool emailCompletion_ = false, emailFailure_ = false, help_ = false, suspended_ = false, perServer_ = false,
       leaveInQueue_ = false, archive_ = false, deleteWhenDone_ = false, dontBlockTasks_ = false,
       blockTasks_ = false;
  // Numbers.
  int32_t timeout_ = 60, taskNameIdx_ = -1, numParams_ = 0, numTasks_ = 1, tpStart_ = 1, tpJump_ = 1,
          serverCount_ = 0, archiveDays_ = 0, deleteDays_ = 0;
  // Tables.
  StringList args_, taskRows_, taskNames_, paramNames_, paramValues_;
  // Parse and attachment state.
  size_t exeIndex_ = 1;
  bool attach_ = false, progress_ = false;
  std::string attachmentDir_, attachmentPath_;
  uint32_t attachmentSize_ = 0;
  bool parseOk_ = false, optionMatched_ = false;
  std::string stopToken_;
  size_t argCount_ = 0;
  int parseCode_ = 7;
  bool userRights_ = false;
  // Conduit.
  std::unique_ptr<ConduitServerHandle> server_;
  std::unique_ptr<ConduitNodeHandle> jobNode_;

  FILE* out_ = stdout;
  FILE* err_ = stderr;
  std::chrono::milliseconds pollInterval_{500};
  int failedReadLimit_ = 10;
};

}  // namespace tasksubmit
