// TaskSubmitter: defaults, the command line with its option files, the summary and the
// validation of the options.
//
// Parsing walks the argument list from position 1. Each pass looks at one token: "@x" is
// rewritten to "-cmdFile:x" and looked at again; "-name:value" is split into two tokens;
// then the option is matched (case-insensitively) and its value taken from the next token.
// Parsing stops at the first token that is no option (the executable), at an unknown option
// (message 51) or at a missing value (message 3); the position it stopped at is the
// executable index, and Validate echoes the list with that token marked.
#include "tools/submit/task_submitter.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "ConduitNodeHandle.h"
#include "ConduitServerHandle.h"
#include "tools/submit/submit_messages.h"

namespace tasksubmit {

namespace {

// Folds ASCII letters alone, so the result does not depend on the locale and the bytes of
// multi-byte UTF-8 characters pass through unchanged.
std::string Lower(const std::string& text) {
  std::string lower = text;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// A signed decimal scan of the start of the text (leading blanks, a sign, digits); false when
// no digit follows. Values beyond the 32-bit range are clamped.
bool ScanNumber(const std::string& text, int32_t& value) {
  // Text behind the digits is ignored: "12abc" gives 12. strtoll stops at the 64-bit limits and
  // the clamp below brings the result to 32 bits, so "99999999999" gives 2147483647. When false is
  // returned, value is left untouched.
  const char* start = text.c_str();
  char* end = nullptr;
  errno = 0;
  const long long parsed = std::strtoll(start, &end, 10);
  if (end == start) return false;
  if (parsed > INT32_MAX) {
    value = INT32_MAX;
  } else if (parsed < INT32_MIN) {
    value = INT32_MIN;
  } else {
    value = static_cast<int32_t>(parsed);
  }
  return true;
}

const char* YesNo(bool flag) { return flag ? "Yes" : "No"; }

bool HasBlank(const std::string& text) { return text.find(' ') != std::string::npos; }

}  // namespace

std::string QuotedParameter(const std::string& parameter) {
  // Without the pair of quotes an empty parameter would vanish between the blanks of the line.
  if (parameter.empty()) return "\"\"";
  return QuotedExecutable(parameter);
}

std::string QuotedExecutable(const std::string& executable) {
  // A leading double quote is taken to mean that the text is quoted already, so it is not wrapped
  // twice. Just the space counts as a blank here: a text with a tab in it comes back unchanged.
  if (HasBlank(executable) && executable[0] != '"') return "\"" + executable + "\"";
  return executable;
}

// The characters a job or task name may not contain.
const char kInvalidNameChars[] = "\\/:*?\"<>|";

TaskSubmitter::TaskSubmitter() { SetDefaults(); }

// RemoveAttachment runs here too, so the temporary folder made by PackAttachment goes away even
// when the run ended early; it does nothing when no folder was made.
TaskSubmitter::~TaskSubmitter() {
  jobNode_.reset();
  server_.reset();
  RemoveAttachment();
}

// The format goes to vfprintf, so text from the user (a path, a token) must be an argument of "%s"
// and never the format itself; a "%" in it would otherwise be read as a conversion.
void TaskSubmitter::Out(const char* format, ...) const {
  va_list args;
  va_start(args, format);
  std::vfprintf(out_, format, args);
  va_end(args);
}

void TaskSubmitter::Err(const char* format, ...) const {
  va_list args;
  va_start(args, format);
  std::vfprintf(err_, format, args);
  va_end(args);
}

void TaskSubmitter::SetDefaults() {
  jobName_ = "taskSubmit";
  priority_ = "50";
  workPath_.clear();
  logPath_.clear();
  description_.clear();
  servers_.clear();
  dependencies_.clear();
  group_.clear();
  taskList_.clear();
  jobParamFile_.clear();
  manager_.clear();
  port_.clear();
  netmask_.clear();
  outputs_.clear();
  optionFiles_.clear();
  executable_.clear();
  emailTo_.clear();
  emailFrom_.clear();
  emailServer_.clear();
  timeout_ = 60;
  // Columns count from 1 and LoadTaskList tests for a value above 0, so -1 means that no column
  // holds task names.
  taskNameIdx_ = -1;
  // Without a task table, these three defaults make LoadTaskList build a single row holding 1 and
  // 1.
  numTasks_ = 1;
  tpStart_ = 1;
  tpJump_ = 1;
  serverCount_ = 0;
  archiveDays_ = 0;
  deleteDays_ = 0;
  emailProgress_ = 0;
  emailCompletion_ = emailFailure_ = help_ = suspended_ = perServer_ = leaveInQueue_ = archive_ =
      deleteWhenDone_ = dontBlockTasks_ = blockTasks_ = false;
  attach_ = progress_ = userRights_ = false;
  exeIndex_ = 1;
  parseCode_ = kMsgParseUnknown;
}

// Returns false when the usage was printed, and true even when parsing failed: the failure stays
// in parseOk_, and Validate reports it. help_ is tested before the parse result, so a "-?" wins
// over an error further along the line.
bool TaskSubmitter::ParseCommandLine(int argc, const char* const* argv) {
  args_.clear();
  for (int i = 0; i < argc; ++i) args_.add(argv[i] != nullptr ? argv[i] : "");
  if (argc < 2) {
    help_ = true;
  } else {
    ParseLoop();
  }
  // Counted after parsing, so it includes values split off at a colon and the tokens inserted from
  // option files.
  argCount_ = args_.size();
  if (help_) {
    // The usage text is no printf format and holds plain percent signs, hence fputs instead of
    // Out.
    std::fputs(Usage().c_str(), out_);
    return false;
  }
  if (exeIndex_ < args_.size()) {
    executable_ = args_.at(exeIndex_);
    if (description_.empty()) {
      // Uses the executable as it was typed. PackAttachment later cuts executable_ down to the
      // bare file name, while this description keeps the folder part.
      description_ = std::string(Message(attach_ ? kMsgCallingAttached : kMsgCalling)) + executable_;
    }
  }
  return true;
}

// Works directly on args_, which grows while it is walked. On leaving, exeIndex_ is the stop
// position, and parseOk_ with optionMatched_ tells why the loop ended, from which parseCode_ is
// derived.
bool TaskSubmitter::ParseLoop() {
  size_t pos = 1;
  for (;;) {
    // Both flags are reset before the end test, so running off the end of the list leaves "no
    // error, no option", the same state as stopping at an executable.
    parseOk_ = true;
    optionMatched_ = false;
    if (pos >= args_.size()) break;
    std::string token = args_[pos];
    if (!token.empty() && token[0] == '@') {
      std::string rest = token.substr(1);
      // "@x" and "@:x" mean the same. A lone "@" becomes "-cmdFile:", whose empty value is dropped
      // below, so the next token serves as the file name.
      if (!rest.empty() && rest[0] == ':') rest.erase(0, 1);
      args_.replace(pos, CutToChars("-cmdFile:" + rest, kMaxValueChars));
      continue;
    }
    // Splits at the first colon, so "-workPath:a:b" gives "-workPath" and "a:b". A lone "-" is not
    // searched.
    const size_t colon = token.size() > 1 && token[0] == '-' ? token.find(':', 1) : std::string::npos;
    if (colon != std::string::npos) {
      const std::string value = token.substr(colon + 1);
      token = token.substr(0, colon);
      args_.replace(pos, token);
      // An empty value is not inserted: "-name:" then takes its value from the following token,
      // just like "-name".
      if (!value.empty()) args_.insert(pos + 1, value);
    }
    // The lowered copy serves for matching alone; args_ keeps the spelling as typed for PrintEcho.
    const std::string name = Lower(token);

    // The value of the option at pos: the next token, cut to 999 characters; a token that
    // begins with "-" (or none) is a missing value.
    auto takeText = [&](std::string& field) {
      if (pos + 1 >= args_.size() || (!args_[pos + 1].empty() && args_[pos + 1][0] == '-')) {
        // pos stays on the option, so the echo marks the option that lacks its value and not the
        // token behind it.
        parseOk_ = false;
        return;
      }
      if (CharCount(args_[pos + 1]) > kMaxValueChars) args_[pos + 1] = CutToChars(args_[pos + 1], kMaxValueChars);
      field = args_[pos + 1];
      pos += 2;
    };
    auto takeNumber = [&](int32_t& field) {
      int32_t value = 0;
      // The test for "-" also covers negative numbers: "-tp_start:-5" is split into "-tp_start"
      // and "-5" and then refused as a missing value.
      if (pos + 1 >= args_.size() || (!args_[pos + 1].empty() && args_[pos + 1][0] == '-') ||
          !ScanNumber(args_[pos + 1], value)) {
        parseOk_ = false;
        return;
      }
      field = value;
      pos += 2;
    };
    // -archive and -delete: an optional day count; a following non-number is not consumed.
    auto takeDays = [&](bool& flag, int32_t& days) {
      flag = true;
      int32_t value = 0;
      // With "-archive 5 app" the 5 is the day count; with "-archive app" the scan fails and app
      // stays in place, to be parsed next as the executable.
      if (pos + 1 < args_.size() && !(!args_[pos + 1].empty() && args_[pos + 1][0] == '-') &&
          ScanNumber(args_[pos + 1], value)) {
        days = value >= 1 ? value : 0;
        pos += 2;
      } else {
        days = 0;
        pos += 1;
      }
    };
    auto setFlag = [&](bool& flag) {
      flag = true;
      pos += 1;
    };

    optionMatched_ = true;
    if (name == "-?") {
      setFlag(help_);
    } else if (name == "-cmdfile") {
      std::string files;
      // Must be taken before optionFiles_ is set. Files are read for the first -cmdFile alone; a
      // later one, including one found inside an option file, just replaces the stored text, so
      // files that name each other cannot make the loop endless.
      const bool firstList = optionFiles_.empty();
      takeText(files);
      if (parseOk_) {
        optionFiles_ = files;
        if (firstList) {
          // The files' tokens go right behind the value, so they are parsed next.
          parseOk_ = ReadOptionFiles(files, args_, pos);
          // takeText has already moved pos past the value; stepping back by 2 makes the echo mark
          // the -cmdFile token.
          if (!parseOk_) pos -= 2;
        }
      }
    } else if (name == "-jobname") {
      takeText(jobName_);
    } else if (name == "-description") {
      takeText(description_);
    } else if (name == "-priority") {
      takeText(priority_);
    } else if (name == "-workpath") {
      takeText(workPath_);
    } else if (name == "-logpath") {
      takeText(logPath_);
    } else if (name == "-showoutput") {
      takeText(outputs_);
    } else if (name == "-dependencies") {
      takeText(dependencies_);
    } else if (name == "-timeout") {
      takeNumber(timeout_);
    } else if (name == "-attach") {
      setFlag(attach_);
    } else if (name == "-progress") {
      setFlag(progress_);
    } else if (name == "-suspended") {
      setFlag(suspended_);
    } else if (name == "-leaveinqueue") {
      setFlag(leaveInQueue_);
    } else if (name == "-archive") {
      takeDays(archive_, archiveDays_);
    } else if (name == "-delete") {
      takeDays(deleteWhenDone_, deleteDays_);
    } else if (name == "-dontblocktasks") {
      setFlag(dontBlockTasks_);
    } else if (name == "-blocktasks") {
      setFlag(blockTasks_);
    } else if (name == "-userrights") {
      setFlag(userRights_);
    } else if (name == "-perserver") {
      setFlag(perServer_);
    } else if (name == "-manager") {
      takeText(manager_);
    } else if (name == "-port") {
      int32_t port = 0;
      takeNumber(port);
      // The number is scanned just as a check, and port_ keeps the text. takeNumber has moved pos
      // past the value, which is therefore at pos - 1.
      if (parseOk_) port_ = args_[pos - 1];
    } else if (name == "-servers") {
      takeText(servers_);
    } else if (name == "-servercount") {
      takeNumber(serverCount_);
    } else if (name == "-group") {
      takeText(group_);
    } else if (name == "-tasklist") {
      takeText(taskList_);
    } else if (name == "-taskname") {
      takeNumber(taskNameIdx_);
    } else if (name == "-numtasks") {
      takeNumber(numTasks_);
    } else if (name == "-tp_start") {
      // With -tp_start 1, -tp_jump 10 and -numTasks 3, LoadTaskList makes the rows 1 to 10, 11 to
      // 20 and 21 to 30.
      takeNumber(tpStart_);
    } else if (name == "-tp_jump") {
      takeNumber(tpJump_);
    } else if (name == "-jobparamfile") {
      takeText(jobParamFile_);
    } else if (name == "-emailfrom") {
      takeText(emailFrom_);
    } else if (name == "-emailto") {
      takeText(emailTo_);
    } else if (name == "-emailserver") {
      takeText(emailServer_);
    } else if (name == "-emailcompletion") {
      setFlag(emailCompletion_);
    } else if (name == "-emailfailure") {
      setFlag(emailFailure_);
    } else if (name == "-emailprogress") {
      takeNumber(emailProgress_);
    } else {
      optionMatched_ = false;
    }
    if (!parseOk_ || !optionMatched_) break;
  }

  stopToken_ = pos < args_.size() ? args_[pos] : std::string();
  exeIndex_ = pos;
  // An unknown option leaves the loop with parseOk_ still true, so the leading "-" is what tells
  // it from an executable, and parseOk_ is cleared here for Validate.
  if (!optionMatched_ && !stopToken_.empty() && stopToken_[0] == '-') {
    parseCode_ = kMsgUnrecognizedOption;
    parseOk_ = false;
  } else if (!optionMatched_ && parseOk_) {
    parseCode_ = kMsgParseDone;
  } else if (optionMatched_ && !parseOk_) {
    parseCode_ = kMsgMissingValue;
  } else {
    parseCode_ = kMsgParseUnknown;
  }
  return parseOk_;
}

// Inserts the tokens of the files, named in a list parted by semicolons, at index and in list
// order. Stops at the first file that cannot be opened; tokens of earlier files then stay in args.
// A semicolon at the end yields an empty name, which ReadOptionFile refuses.
bool TaskSubmitter::ReadOptionFiles(const std::string& files, StringList& args, size_t index) {
  Out("\n");
  bool ok = true;
  size_t start = 0;
  size_t inserted = 0;
  for (;;) {
    const size_t semicolon = files.find(';', start);
    const std::string name = files.substr(start, semicolon == std::string::npos ? std::string::npos : semicolon - start);
    size_t count = 0;
    // The offset keeps the files in order: at index 3, a first file with 4 tokens fills positions
    // 3 to 6 and the second starts at 7.
    if (!ReadOptionFile(name, args, index + inserted, count)) {
      ok = false;
      break;
    }
    inserted += count;
    if (semicolon == std::string::npos) break;
    start = semicolon + 1;
  }
  Out("\n");
  return ok;
}

bool TaskSubmitter::ReadOptionFile(const std::string& name, StringList& args, size_t index, size_t& inserted) {
  inserted = 0;
  std::ifstream in;
  std::error_code error;
  if (!name.empty() && !std::filesystem::is_directory(name, error)) in.open(name, std::ios::binary);
  if (name.empty() || !in.is_open()) {
    Err(Message(kMsgOptionFileNotOpened), name.c_str());
    return false;
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string token;
  bool quoted = false;
  auto endToken = [&] {
    // Empty tokens are dropped, so runs of blanks, CR LF pairs and an empty pair of quotes add
    // nothing to the list.
    if (!token.empty()) {
      args.insert(index + inserted, token);
      ++inserted;
    }
    token.clear();
  };
  for (char c : text) {
    // Tabs and line ends part tokens even between quotes; quotes protect spaces alone.
    if (c == '\t' || c == '\n' || c == '\r') {
      endToken();
    } else if (c == ' ' && !quoted) {
      endToken();
    } else if (c == '"') {
      // The quote itself is dropped and may stand inside a token: -description:"my job" becomes
      // the one token -description:my job, which ParseLoop then splits at the colon.
      quoted = !quoted;
    } else {
      token += c;
    }
  }
  endToken();
  Out(Message(kMsgUsingOptionFile), name.c_str());
  return true;
}

void TaskSubmitter::PrintSummary() {
  Out("\n");
  Out("Submitting job:\n\n");
  Out("  Job name                  : %s\n", jobName_.c_str());
  Out("  Job description           : %s\n", description_.c_str());
  Out("  Manager                   : %s\n", manager_.c_str());
  Out("  Netmask                   : %s\n", netmask_.c_str());
  Out("  Port                      : %s\n", port_.c_str());
  Out("  Priority                  : %s\n", priority_.c_str());
  Out("  Submit suspended          : %s\n", YesNo(suspended_));
  Out("  Working path              : %s\n", workPath_.c_str());
  if (!logPath_.empty()) Out("  Task log path             : %s\n", logPath_.c_str());
  if (!group_.empty()) {
    Out("  Group                     : %s\n", group_.c_str());
  } else {
    Out("  Servers                   : %s\n", servers_.c_str());
  }
  if (serverCount_ != 0) Out("  Server count limit        : %d\n", serverCount_);
  Out("  Outputs                   : %s\n", outputs_.c_str());
  Out("  Dependencies              : %s\n", dependencies_.c_str());
  Out("  Attach executable         : %s\n", YesNo(attach_));
  if (!taskList_.empty()) {
    Out("  Task list file            : %s\n", taskList_.c_str());
  } else {
    Out("  Number of tasks           : %d\n", numTasks_);
    Out("  Fill in %%tp start         : %d\n", tpStart_);
    Out("  Fill in %%tp jump          : %d\n", tpJump_);
  }
  Out("  Task name column          : %d\n", taskNameIdx_);
  Out("  Job parameter file        : %s\n", jobParamFile_.c_str());
  Out("  Task timeout              : %d minutes\n", timeout_);
  // The same order as the job document, so that the summary says what the job gets.
  if (leaveInQueue_) {
    Out("  Leave job in queue        : %s\n", YesNo(true));
  } else if (archiveDays_ > 0) {
    Out("  Archive job after         : %d day(s)\n", archiveDays_);
  } else if (archive_) {
    Out("  Archive job on completion : %s\n", YesNo(true));
  } else if (deleteDays_ > 0) {
    Out("  Delete job after          : %d day(s)\n", deleteDays_);
  } else if (deleteWhenDone_) {
    Out("  Delete job on completion  : %s\n", YesNo(true));
  }
  if (dontBlockTasks_) {
    Out("  Task blocking disabled\n");
  } else if (blockTasks_) {
    Out("  Force task blocking\n");
  }
  Out("\n  Email alerts:\n");
  Out("    From                    : %s\n", emailFrom_.c_str());
  Out("    To                      : %s\n", emailTo_.c_str());
  Out("    Server                  : %s\n", emailServer_.c_str());
  Out("    On completion           : %s\n", YesNo(emailCompletion_));
  Out("    On failure              : %s\n", YesNo(emailFailure_));
  Out("    Every Nth task          : %d\n", emailProgress_);
  Out("\n");
  if (HasBlank(executable_) && executable_[0] != '"') {
    Out("  Executable to batch       : '%s'\n", executable_.c_str());
  } else {
    Out("  Executable to batch       : %s\n", executable_.c_str());
  }
  Out("  Parameters                : ");
  // Tokens behind the executable were never parsed, so they are shown as given, even those that
  // begin with "-".
  for (size_t i = exeIndex_ + 1; i < args_.size(); ++i) {
    if (i > exeIndex_ + 1) Out(" ");
    Out("%s", QuotedParameter(args_.at(i)).c_str());
  }
  Out("\n\n");
}

void TaskSubmitter::PrintEcho() {
  // These two messages take the stop token as their argument; the others are printed as plain
  // text.
  if (parseCode_ == kMsgMissingValue || parseCode_ == kMsgUnrecognizedOption) {
    Err(Message(parseCode_), stopToken_.c_str());
  } else {
    Err("%s", Message(parseCode_));
  }
  Err("\n");
  for (size_t i = 0; i < args_.size(); ++i) {
    // When parsing ran off the end, exeIndex_ equals the list size and no token is marked.
    if (i == exeIndex_) {
      Err(">>> %s <<< ", args_.at(i).c_str());
    } else {
      Err("%s ", args_.at(i).c_str());
    }
  }
  Err("\n\n");
}

// The first character of a name that a job or task name may not hold: the reserved file-name
// characters and control characters. 0 when there is none.
char InvalidNameChar(const std::string& name) {
  for (char c : name) {
    // The cast matters where char is signed: bytes of UTF-8 characters from 0x80 up would be
    // negative, compare below 0x20 and get names with accented letters refused.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return c;
    for (const char* p = kInvalidNameChars; *p != '\0'; ++p) {
      if (c == *p) return c;
    }
  }
  return 0;
}

bool IsValidJobName(const std::string& name, char& bad) {
  bad = InvalidNameChar(name);
  if (bad == 0 && (name == "." || name == "..")) bad = '.';
  return bad == 0;
}

// Parse errors come first, because options behind the stop position were not read. The job name is
// checked before PackAttachment uses it as the file name of the archive, where a "/" would lead to
// another folder.
bool TaskSubmitter::Validate() {
  if (!parseOk_) {
    PrintEcho();
    return false;
  }
  char bad = 0;
  if (!IsValidJobName(jobName_, bad)) {
    Err(Message(kMsgInvalidJobName), jobName_.c_str(), bad);
    return false;
  }
  if (!workPath_.empty()) {
    std::error_code error;
    // Changes the folder of the whole process: relative paths opened from here on start at
    // workPath_, whereas option files were already read from the starting folder. A relative
    // workPath_ would be resolved from the new folder if this ran twice.
    std::filesystem::current_path(workPath_, error);
    if (error) {
      Err(Message(kMsgWorkingFolder), workPath_.c_str());
      return false;
    }
  }
  if (exeIndex_ >= args_.size()) {
    Err("%s", Message(kMsgMissingExecutable));
    return false;
  }
  return true;
}

}  // namespace tasksubmit
