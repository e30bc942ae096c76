// The command-job adapter: one run of taskrunner carries out one adapter operation.
//
// The render server's adapter host starts taskrunner once per operation with the options
// "-o <operation> -l <level> -j <details file> -s <first task> -n <task count>
// -e <elapsed ms> -a <archive> -u <user> -d <encoding>" and reads back its exit code
// (0, or -1 which arrives as 255), its stderr (any text there fails the operation) and,
// on stdout, the "[ServerMessage]ProcessStarted processId=<pid>" line of every task
// process and the relayed output lines.
//
// For "NewTask" the job's command-job parameters (the `cmdData` element of the details
// file) give an argument template; each task's command line is that template filled in
// with the task's columns and the job's parameter values (see FillIn). The command runs
// in the job's working folder from an argument vector (see command_line.h), its output is
// relayed line by line and written to a task log, and when it ends everything it started
// is ended too (see task_process.h).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "adapters/command/text_util.h"

namespace fc::taskrunner {

// The command-job parameters read from the details file.
struct CommandJobParameters {
  std::string arguments;      // argument template, braces stripped
  std::string workingFolder;  // used as it stands (no fill-in)
  std::string logFolder;      // filled in per task
  std::string outputs;        // kept, not used
  int32_t taskNameIdx = 0;    // column that names a task's log file; 0 or below: none
  int32_t taskTimeout = 0;    // minutes for a whole NewTask run; 0 or below: no time-out
  StringList taskLines;       // per task: its columns, tab-separated, braces stripped
  StringList jobParamNames;   // kept, not used
  StringList jobParamValues;  // %jp<n> takes the n-th value
};

class CommandJobContext {
 public:
  // Widths of fill-in fields above this make the fill-in fail.
  static constexpr int32_t kMaxFieldWidth = 999;

  CommandJobContext();
  ~CommandJobContext();
  CommandJobContext(const CommandJobContext&) = delete;
  CommandJobContext& operator=(const CommandJobContext&) = delete;

  // Reads the options (the command-line arguments after the program name).
  void ParseOptions(const std::vector<std::string>& args);
  // Carries out the operation; the result is the program's exit code (0 or -1).
  int Dispatch();

  // Reads the details file named by -j into parameters(). Prints the reason on stderr
  // and returns false when it cannot.
  bool LoadParameters();

  // Fills in `text` for the task at list index `taskIndex`. After "%", optional decimal
  // digits give a width, then:
  //   "tp<n>"  column n (from 1) of the task's line, "Undefined" when it has no such column;
  //   "jp<n>"  the n-th job parameter value, "Undefined" when there is none;
  //   "tn"     the task number (index + 1), zero-padded to the width;
  //   "%"      a "%".
  // A "tp"/"jp" value shorter than the width is preceded by the missing number of "0".
  // "t" or "j" followed by anything else, or a width above kMaxFieldWidth on a field,
  // fails the fill-in. A "%" (and its width) before any other character is dropped and the
  // character kept; a "%" at the end is dropped.
  bool FillIn(const std::string& text, size_t taskIndex, std::string* out) const;
  std::string TaskParameter(size_t taskIndex, int32_t column) const;
  std::string JobParameter(int32_t number) const;

  CommandJobParameters& parameters() { return parameters_; }

 private:
  enum class TaskOutcome { kRun, kFailed, kStopped };

  int NewTask();
  int PingTask();
  // The folder the details file lies in, without a trailing separator.
  std::string ParameterFolder() const;
  // The name of the job's own folder of task logs under the default "Jobs" folder.
  std::string JobLogFolderName() const;
  FILE* OpenTaskLog(size_t taskIndex);
  TaskOutcome RunTask(size_t taskIndex);

  // Options.
  std::string parameterFile_;  // -j
  std::string archive_;        // -a
  std::string operation_;      // -o
  std::string logLevel_;       // -l, kept, not used
  std::string user_;           // -u, kept, not used
  std::string encoding_;       // -d, kept, not used
  int32_t firstTask_ = 0;      // -s
  int32_t taskCount_ = 1;      // -n
  int32_t elapsed_ = 0;        // -e, ms

  CommandJobParameters parameters_;
  std::string startFolder_;    // the current folder when taskrunner started
  int startFolderFd_ = -1;     // the same, to come back to before each task
};

}  // namespace fc::taskrunner
