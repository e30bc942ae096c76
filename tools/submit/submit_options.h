// SubmitOptions: every option of one tasksubmit run, as the command line and its option files
// set them; Console: the two streams the run's messages go to.
//
// The options are filled by OptionParser and read by the other pieces of a run (JobBuilder,
// JobSubmission, ProgressFollower); JobBuilder also sets numTasks from a task table. Texts are
// UTF-8. One thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "tools/submit/string_list.h"

namespace tasksubmit {

// The first character of a name that a job or task name may not hold (one of \ / : * ? " < > |
// or a control character); 0 when there is none.
char InvalidNameChar(const std::string& name);
// A parameter of the executable as the summary and the job's command line show it: an empty
// one as two double quotes, one with a blank that does not begin with a double quote between
// double quotes, any other unchanged. QuotedExecutable does the same for the executable.
std::string QuotedParameter(const std::string& parameter);
std::string QuotedExecutable(const std::string& executable);
// A text the servers fill in (the command line, the task log folder) with every "%" that starts
// no fill-in token (%tpX, %jpX, %tn, each with an optional width, or %%) doubled, so that the
// servers' fill-in gives it back as it stands.
std::string KeptPercents(const std::string& text);
// One word of the job's command line, as the command-job adapter gives it back when it splits
// the line (blanks outside double quotes part words, \" is a literal double quote, any other
// backslash stands for itself) and fills in its tokens (KeptPercents). A word that is empty or
// holds a blank, a tab or a line end goes between double quotes; backslashes at its end stay
// behind the closing quote, which they would otherwise escape.
std::string CommandLineWord(const std::string& word);
// A job name is also refused when it is "." or ".." (bad is then '.').
bool IsValidJobName(const std::string& name, char& bad);

struct SubmitOptions {
  // Texts.
  std::string jobName = "taskSubmit", workPath, logPath, description, servers, dependencies, group, taskList,
              jobParamFile, manager, port, priority = "50", outputs, optionFiles, executable, emailTo,
              emailFrom, emailServer;
  // Mail-progress step and flags.
  int32_t emailProgress = 0;
  bool emailCompletion = false, emailFailure = false, suspended = false, perServer = false, leaveInQueue = false,
       archive = false, deleteWhenDone = false, dontBlockTasks = false, blockTasks = false, attach = false,
       progress = false, userRights = false;
  // Numbers.
  int32_t timeout = 60, taskNameIdx = -1, numTasks = 1, tpStart = 1, tpJump = 1, serverCount = 0, archiveDays = 0,
          deleteDays = 0;
  // The command line with the option files' tokens in place, and the position of the
  // executable in it (its parameters follow).
  StringList args;
  size_t exeIndex = 1;
};

// Where messages go (standard output and standard error in the program; tests hand in their
// own streams). Out and Err are printf-style.
struct Console {
  FILE* out = stdout;
  FILE* err = stderr;
  void Out(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  void Err(const char* format, ...) const __attribute__((format(printf, 2, 3)));
};

}  // namespace tasksubmit
