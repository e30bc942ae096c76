// The command-job adapter's operations: reading the job's details file, filling in and
// running each task's command line, and relaying its output to the task log.
#include "adapters/command/command_job_context.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <tinyxml.h>

#include "adapters/command/command_line.h"
#include "adapters/command/get_opt.h"
#include "adapters/command/task_process.h"
#include "foundation/xml/depthparse.h"

namespace fc::taskrunner {

namespace {

constexpr char kUndefined[] = "Undefined";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads decimal digits at text[*i], saturating at INT32_MAX.
int32_t ReadNumber(const std::string& text, size_t* i) {
  int64_t value = 0;
  for (; *i < text.size() && IsDigit(text[*i]); ++*i) {
    value = value * 10 + (text[*i] - '0');
    if (value > INT32_MAX) value = INT32_MAX;
  }
  return static_cast<int32_t>(value);
}

std::string ZeroPadded(const std::string& value, int32_t width) {
  const size_t length = Utf8Length(value);
  if (width <= 0 || length >= static_cast<size_t>(width)) return value;
  return std::string(static_cast<size_t>(width) - length, '0') + value;
}

// A task name that can serve as a file name in the log folder and nothing more.
bool IsPlainFileName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\' || c == ':') return false;
  }
  return true;
}

// Creates the folder and every missing folder above it (mode 0777 less the umask); true when
// it exists afterwards.
bool MakeFolders(const std::string& folder) {
  struct stat info {};
  if (stat(folder.c_str(), &info) == 0) return S_ISDIR(info.st_mode);
  for (size_t at = folder.find('/', 1); ; at = folder.find('/', at + 1)) {
    const std::string part = folder.substr(0, at);
    if (!part.empty() && mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) return false;
    if (at == std::string::npos) break;
  }
  return stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

const char* ElementText(const TiXmlElement* parent, const char* name) {
  const TiXmlElement* element = parent->FirstChildElement(name);
  const char* text = element != nullptr ? element->GetText() : nullptr;
  return text != nullptr ? text : "";
}

void WriteLine(FILE* file, const std::string& prefix, const std::string& line) {
  fwrite(prefix.data(), 1, prefix.size(), file);
  fwrite(line.data(), 1, line.size(), file);
  fputc('\n', file);
  fflush(file);
}

// A program that came in the job's archive lies in the archive's folder. An archive made
// where files keep no modes leaves it without its execute bit: the owner's is added to that
// one file (a plain file inside the folder, reached without following a link).
void MakeOwnerExecutable(const std::string& program, const std::string& folder) {
  if (folder.empty() || program.size() <= folder.size() || program.compare(0, folder.size(), folder) != 0) return;
  const std::string relative = program.substr(folder.size());
  size_t start = 0;
  while (start <= relative.size()) {
    const size_t end = relative.find_first_of("/\\", start);
    const std::string step = relative.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (step == "..") return;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  const int fd = open(program.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) == 0 && st.st_uid == geteuid()) {
    fchmod(fd, (st.st_mode & 0777) | S_IXUSR);
  }
  close(fd);
}

void PrintError(const std::string& message) {
  const std::string line = "Tasksubmit adapter: " + message + "\n";
  fwrite(line.data(), 1, line.size(), stderr);
  fflush(stderr);
}

}  // namespace

CommandJobContext::CommandJobContext() {
  char buffer[PATH_MAX];
  if (getcwd(buffer, sizeof buffer) != nullptr) startFolder_ = buffer;
}

CommandJobContext::~CommandJobContext() {
  if (startFolderFd_ >= 0) close(startFolderFd_);
}

void CommandJobContext::ParseOptions(const std::vector<std::string>& args) {
  GetOpt(args, "o:l:j:a:e:s:n:u:d:", [this](char letter, const std::string& value) {
    switch (letter) {
      case 'o': operation_ = value; break;
      case 'l': logLevel_ = value; break;
      case 'j': parameterFile_ = value; break;
      case 'a': archive_ = value; break;
      case 'e': elapsed_ = ParseInt32(value); break;
      case 's': firstTask_ = ParseInt32(value); break;
      case 'n': taskCount_ = ParseInt32(value); break;
      case 'u': user_ = value; break;
      case 'd': encoding_ = value; break;
      default: break;
    }
  });
}

int CommandJobContext::Dispatch() {
  if (operation_.empty()) {
    PrintError("No opcode at all.");
    PrintError("Parse arguments failed.");
    return -1;
  }
  if (operation_ == "GetInfo") {
    printf("<AdapterInfo>\n\t<Name>%s</Name>\n\t<Version>%d</Version>\n"
           "\t<Description>%s</Description>\n</AdapterInfo>\n",
           "Command Line Tool", 300, "Command Job Adapter v2016");
    fflush(stdout);
    return 0;
  }
  if (operation_ == "EvaluateJob" || operation_ == "LaunchApp" || operation_ == "PingLaunch" ||
      operation_ == "ShutDown") {
    return 0;
  }
  if (operation_ == "NewTask") return NewTask();
  if (operation_ == "PingTask") return PingTask();
  // The host takes exit code -1 without stderr text as success: say why it failed.
  PrintError("Unknown operation '" + operation_ + "'.");
  return -1;
}

bool CommandJobContext::LoadParameters() {
  if (parameterFile_.empty()) {
    PrintError("No parameter file given.");
    return false;
  }
  // Tabs separate a task's columns and blanks matter in a command line: keep white space.
  TiXmlBase::SetCondenseWhiteSpace(false);
  nrDepthLimitedXmlDocument document;
  if (!document.LoadFile(parameterFile_.c_str(), TIXML_ENCODING_UTF8)) {
    const std::string reason = document.TooDeep() ? "Elements nested deeper than " +
                                                        std::to_string(kXmlNestingLimit) + " levels."
                                                  : document.ErrorDesc();
    PrintError("Could not load parameter file " + parameterFile_ + ". Error='" + reason + "'.Exiting.");
    return false;
  }
  const TiXmlElement* root = document.RootElement();
  const TiXmlElement* command = root != nullptr ? root->FirstChildElement("cmdData") : nullptr;
  const TiXmlElement* taskList =
      command != nullptr ? command->FirstChildElement("TaskList") : nullptr;
  const TiXmlElement* jobParams =
      command != nullptr ? command->FirstChildElement("JobParams") : nullptr;
  if (taskList == nullptr || jobParams == nullptr) {
    PrintError("Invalid XML job syntax.");
    return false;
  }

  CommandJobParameters loaded;
  bool braces = true;
  // Strips the braces of a non-empty text; an empty or missing text stays empty.
  auto stripped = [&braces](const std::string& text) {
    std::string inner;
    if (text.empty()) return inner;
    if (!StripBraces(text, &inner)) braces = false;
    return inner;
  };
  loaded.arguments = stripped(ElementText(command, "Arguments"));
  loaded.workingFolder = ElementText(command, "WorkingFolder");
  loaded.logFolder = ElementText(command, "LogFolder");
  loaded.outputs = ElementText(command, "Outputs");
  loaded.taskNameIdx = ParseInt32(ElementText(command, "TaskNameIdx"));
  loaded.taskTimeout = ParseInt32(ElementText(command, "TaskTimeout"));
  // Every Task and every Param keeps its place in its list, even without text, so that
  // task numbers and %jp numbers keep pointing at the right entries.
  for (const TiXmlElement* task = taskList->FirstChildElement("Task"); task != nullptr;
       task = task->NextSiblingElement("Task")) {
    loaded.taskLines.add(stripped(ElementText(task, "Params")));
  }
  for (const TiXmlElement* param = jobParams->FirstChildElement("Param"); param != nullptr;
       param = param->NextSiblingElement("Param")) {
    loaded.jobParamNames.add(stripped(ElementText(param, "Name")));
    loaded.jobParamValues.add(stripped(ElementText(param, "Value")));
  }
  if (!braces) {
    PrintError("Strip brace failed.");
    return false;
  }
  parameters_ = std::move(loaded);
  return true;
}

std::string CommandJobContext::TaskParameter(size_t taskIndex, int32_t column) const {
  if (taskIndex >= parameters_.taskLines.count() || column < 1) return kUndefined;
  const std::vector<std::string> columns = SplitColumns(parameters_.taskLines.at(taskIndex));
  if (static_cast<size_t>(column) > columns.size()) return kUndefined;
  return columns[static_cast<size_t>(column) - 1];
}

std::string CommandJobContext::JobParameter(int32_t number) const {
  if (number < 1 || static_cast<size_t>(number) > parameters_.jobParamValues.count()) {
    return kUndefined;
  }
  return parameters_.jobParamValues.at(static_cast<size_t>(number) - 1);
}

bool CommandJobContext::FillIn(const std::string& text, size_t taskIndex,
                               std::string* out) const {
  std::string result;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '%') {
      result += text[i++];
      continue;
    }
    ++i;
    const int32_t width = ReadNumber(text, &i);
    if (i >= text.size()) break;  // a "%" at the end is dropped
    const char kind = text[i];
    if (kind != 't' && kind != 'j') {
      // "%%" gives "%"; any other character is kept without its "%".
      result += kind;
      ++i;
      continue;
    }
    const char what = i + 1 < text.size() ? text[i + 1] : '\0';
    const bool number = kind == 't' && what == 'n';
    if (what != 'p' && !number) return false;
    if (width > kMaxFieldWidth) return false;
    i += 2;
    if (number) {
      char buffer[kMaxFieldWidth + 16];
      snprintf(buffer, sizeof buffer, "%0*d", static_cast<int>(width),
               static_cast<int>(taskIndex + 1));
      result += buffer;
      continue;
    }
    const int32_t n = ReadNumber(text, &i);
    result += ZeroPadded(kind == 't' ? TaskParameter(taskIndex, n) : JobParameter(n), width);
  }
  *out = std::move(result);
  return true;
}

std::string CommandJobContext::ParameterFolder() const {
  std::string path = parameterFile_;
  if (!path.empty() && path[0] != '/' && !startFolder_.empty()) path = startFolder_ + "/" + path;
  const size_t last = path.find_last_of("/\\");
  if (last == std::string::npos) return ".";
  if (last == 0) return "/";
  return path.substr(0, last);
}

// The render server writes the details beside the job's own document: "<job name>.xml" and
// "<job name>.xml.details". The job's task-log folder is named as the manager names the job's
// folder, "<handle as 8 hex digits> <job name>", so that two jobs never share one and a
// reader finds a job's logs by its handle and name; without a readable handle, "<job name>".
// Empty when the details file is not named that way.
std::string CommandJobContext::JobLogFolderName() const {
  const size_t slash = parameterFile_.find_last_of("/\\");
  std::string name = slash == std::string::npos ? parameterFile_ : parameterFile_.substr(slash + 1);
  const std::string suffix = ".xml.details";
  if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return std::string();
  }
  std::string jobDocument = parameterFile_.substr(0, parameterFile_.size() - std::string(".details").size());
  if (!jobDocument.empty() && jobDocument[0] != '/' && !startFolder_.empty()) {
    jobDocument = startFolder_ + "/" + jobDocument;
  }
  name.resize(name.size() - suffix.size());
  if (!IsPlainFileName(name)) return std::string();
  nrDepthLimitedXmlDocument document;
  if (document.LoadFile(jobDocument.c_str())) {
    const TiXmlElement* job = document.RootElement();
    const TiXmlElement* info = job != nullptr ? job->FirstChildElement("JobInfo") : nullptr;
    const std::string handle = info != nullptr ? ElementText(info, "JobHandle") : "";
    if (!handle.empty() && handle.size() <= 10 && handle.find_first_not_of("0123456789") == std::string::npos) {
      const unsigned long value = std::strtoul(handle.c_str(), nullptr, 10);
      if (value <= UINT32_MAX) {
        char prefix[16];
        snprintf(prefix, sizeof prefix, "%08lX ", value);
        return prefix + name;
      }
    }
  }
  return name;
}

FILE* CommandJobContext::OpenTaskLog(size_t taskIndex) {
  std::string folder;
  if (!FillIn(parameters_.logFolder, taskIndex, &folder)) {
    PrintError("Process fill-in for log folder failed.");
    return nullptr;
  }
  if (folder.empty()) {
    folder = FolderWithSeparator(ParameterFolder()) + "Jobs/";
    if (mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) {
      PrintError("Create Jobs folder failed:" + ErrorText(errno));
      return nullptr;
    }
    // Each job's task logs in a folder of its own: the next job's "Task 1.log" must not
    // replace this one's.
    const std::string own = JobLogFolderName();
    if (!own.empty()) {
      folder += own + "/";
      if (mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) {
        PrintError("Create Jobs folder failed:" + ErrorText(errno));
        return nullptr;
      }
    }
  } else {
    // A log folder the job names is created when missing, as the default one is; when that
    // fails, the failing step's reason is given (a permission, a file in the way).
    std::string path = folder;
    while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.pop_back();
    errno = 0;
    if (!MakeFolders(path)) {
      PrintError("Create log folder failed: '" + path + "': " + ErrorText(errno != 0 ? errno : ENOTDIR));
      return nullptr;
    }
  }
  if (folder.back() != '/' && folder.back() != '\\') folder += '/';

  const std::string numbered = "Task " + std::to_string(taskIndex + 1);
  std::string name;
  if (parameters_.taskLines.count() > 0 && parameters_.taskNameIdx > 0) {
    name = TaskParameter(taskIndex, parameters_.taskNameIdx);
  }
  // A task's name comes from the job; it may name a file in the log folder, nothing else.
  const bool unusable = !name.empty() && !IsPlainFileName(name);
  const std::string refused = unusable ? name : std::string();
  if (name.empty() || unusable) name = numbered;

  const std::string path = folder + name + ".log";
  FILE* log = fopen(path.c_str(), "we");
  if (log == nullptr) {
    PrintError("Failed to create log file : '" + path + "': " + ErrorText(errno));
    return nullptr;
  }
  if (unusable) {
    WriteLine(log, "", "Task name '" + refused + "' is not a plain file name; log written as '" +
                           numbered + ".log'");
  }
  return log;
}

CommandJobContext::TaskOutcome CommandJobContext::RunTask(size_t taskIndex) {
  // Relative folders of the job mean the same for every task of the run.
  if (startFolderFd_ >= 0 && fchdir(startFolderFd_) != 0) {
    PrintError("Could not return to the start folder: " + ErrorText(errno));
    return TaskOutcome::kFailed;
  }
  FILE* log = OpenTaskLog(taskIndex);
  if (log == nullptr) return TaskOutcome::kFailed;

  const std::string folder =
      parameters_.workingFolder.empty() ? ParameterFolder() : parameters_.workingFolder;
  if (chdir(folder.c_str()) != 0) {
    PrintError("Could not set working folder : '" + folder + "': " + ErrorText(errno));
    fclose(log);
    return TaskOutcome::kFailed;
  }

  TaskProcess process;
  if (const int error = process.OpenPipe(); error != 0) {
    WriteLine(log, "", "Can't start communication pipe");
    PrintError("Can't start communication pipe: " + ErrorText(error));
    fclose(log);
    return TaskOutcome::kFailed;
  }

  std::string commandLine;
  if (!FillIn(parameters_.arguments, taskIndex, &commandLine)) {
    PrintError("Process fill-in for arguments failed.");
    fclose(log);
    return TaskOutcome::kFailed;
  }
  const std::string archiveFolder = archive_.empty() ? std::string() : FolderWithSeparator(archive_);
  if (!archive_.empty()) commandLine = PrefixFirstWord(commandLine, archiveFolder);
  WriteLine(log, "", "Calling '" + commandLine + "' from '" + folder + "'");

  const std::vector<std::string> words = SplitCommandLine(commandLine);
  if (!archive_.empty() && !words.empty()) MakeOwnerExecutable(words[0], archiveFolder);
  if (const int error = process.Start(words); error != 0) {
    // The program and the system's reason, as the task's log has them.
    PrintError("Create Tasksubmit process error: " + std::to_string(error) + ": cannot run '" +
               (words.empty() ? std::string() : words[0]) + "': " + ErrorText(error));
    WriteLine(log, "", "Can not start " + commandLine);
    WriteLine(log, "",
              "Make sure the batch file or executable name has its full name and path "
              "(or configure server accordingly)");
    fclose(log);
    return TaskOutcome::kFailed;
  }
  printf("[ServerMessage]ProcessStarted processId=%u\n", static_cast<unsigned>(process.pid()));
  fflush(stdout);

  OutputLineSplitter splitter([log](const std::string& line) {
    WriteLine(log, "", line);
    WriteLine(stdout, "Tasksubmit adapter: ", line);
  });
  const TaskEnd end = process.Relay(splitter);
  if (end.stopped) {
    WriteLine(log, "", "Task stopped by signal " + std::to_string(end.stopSignal));
  } else if (end.exitCode != 0) {
    fprintf(stderr, "Tasksubmit adapter: The process exited abnormally with exit code %d.\n", end.exitCode);
    fflush(stderr);
    // The task's own log says that it failed, with the same words the server reports.
    WriteLine(log, "", "The process exited abnormally with exit code " + std::to_string(end.exitCode) + ".");
    if (end.signaled) {
      WriteLine(log, "", "Process ended by signal " + std::to_string(end.exitCode - 128));
    }
  }
  WriteLine(log, "", end.cleanedUp ? "Job exit successful" : "Job exit failed");
  fclose(log);
  if (end.stopped) {
    PrintError("Task stopped by signal " + std::to_string(end.stopSignal) + ".");
    return TaskOutcome::kStopped;
  }
  return TaskOutcome::kRun;
}

int CommandJobContext::NewTask() {
  if (!LoadParameters()) return -1;
  if (taskCount_ <= 0) return 0;
  // Every task asked for must be in the job's task list: a task that cannot be run must
  // not be reported as done.
  const int64_t first = firstTask_;
  const int64_t last = first + taskCount_ - 1;
  const int64_t listed = static_cast<int64_t>(parameters_.taskLines.count());
  if (first < 1 || last > listed) {
    // The first task asked for that the list does not hold.
    const int64_t missing = first < 1 || first > listed ? first : listed + 1;
    PrintError("Task " + std::to_string(missing) + " is not in the task list.");
    return -1;
  }
  // Without the subreaper (very old kernels) tasks still run; only descendants that left
  // the task's process group could then outlive it.
  PrepareTaskSupervision();
  startFolderFd_ = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int64_t number = first; number <= last; ++number) {
    if (StopSignal() != 0) {
      PrintError("Task stopped by signal " + std::to_string(StopSignal()) + ".");
      return -1;
    }
    if (StarterGone()) {
      PrintError("Tasks stopped: the render server that started them is gone.");
      return -1;
    }
    if (RunTask(static_cast<size_t>(number - 1)) != TaskOutcome::kRun) return -1;
  }
  return 0;
}

int CommandJobContext::PingTask() {
  if (!LoadParameters()) return -1;
  // A time-out of 0 minutes (or none given) means the tasks may run as long as they need.
  const int64_t limit = static_cast<int64_t>(parameters_.taskTimeout) * 60000;
  if (parameters_.taskTimeout > 0 && limit < elapsed_) {
    PrintError("Ping task time out.");
    return -1;
  }
  return 0;
}

}  // namespace fc::taskrunner
