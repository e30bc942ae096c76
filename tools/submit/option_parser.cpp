// OptionParser: defaults, the command line with its option files, the summary and the
// validation of the options; and the run's console.
//
// Parsing walks the argument list from position 1. Each pass looks at one token: "@x" is
// rewritten to "-cmdFile:x" and looked at again; "-name:value" is split into two tokens;
// then the option is matched (case-insensitively) and its value taken from the next token.
// Parsing stops at the first token that is no option (the executable), at an unknown option
// (message 51) or at a missing value (message 3); the position it stopped at is the
// executable index, and Validate echoes the list with that token marked.
#include "tools/submit/option_parser.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>

#include "tools/submit/submit_messages.h"

namespace tasksubmit {

namespace {

// Folds the ASCII letters A to Z and leaves other bytes as they are, so the result doesn't depend
// on the locale and multi-byte characters stay whole.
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
  const char* start = text.c_str();
  char* end = nullptr;
  errno = 0;
  const long long parsed = std::strtoll(start, &end, 10);
  // strtoll leaves end at start when it found no number. Text behind the digits is ignored:
  // "12abc" gives 12.
  if (end == start) return false;
  // strtoll itself stops at the long long limits, so even a number too long for 64 bits ends in
  // one of these two clamps.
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

// An empty parameter is written as a pair of quotes, since it would otherwise vanish from the
// printed line. Other parameters follow the executable's rule.
std::string QuotedParameter(const std::string& parameter) {
  if (parameter.empty()) return "\"\"";
  return QuotedExecutable(parameter);
}

std::string QuotedExecutable(const std::string& executable) {
  // Text that already begins with a quote is taken as quoted and stays unchanged. HasBlank is
  // tested first, so executable[0] exists.
  if (HasBlank(executable) && executable[0] != '"') return "\"" + executable + "\"";
  return executable;
}

// Doubles each lone percent sign but keeps the placeholders %tp, %jp and %tn, with or without
// digits between the sign and the letters. So "50%" becomes "50%%" and "%d" becomes "%%d", while
// "%4tp" and an existing "%%" stay as they are.
std::string KeptPercents(const std::string& text) {
  std::string kept;
  for (size_t i = 0; i < text.size(); ++i) {
    kept += text[i];
    if (text[i] != '%') continue;
    if (i + 1 < text.size() && text[i + 1] == '%') {
      // Copies the second sign and steps over it, so that a pair isn't taken for a new lone sign.
      // "%%%" is one pair and one lone sign, and gives "%%%%".
      kept += text[++i];
      continue;
    }
    size_t token = i + 1;
    while (token < text.size() && std::isdigit(static_cast<unsigned char>(text[token]))) ++token;
    // For "%4tp" the scan above stops behind the 4 and kind is "tp". At the end of the text token
    // equals the size, where substr gives an empty string rather than throwing.
    const std::string kind = text.substr(token, 2);
    if (kind != "tp" && kind != "jp" && kind != "tn") kept += '%';
  }
  return kept;
}

// Writes one word for a command line: quotes around it when it is empty or holds white space, a
// backslash before each quote inside, and lone percent signs doubled. For example, say "50%"
// becomes "say \"50%%\"".
std::string CommandLineWord(const std::string& word) {
  const bool grouped = word.empty() || word.find_first_of(" \t\r\n") != std::string::npos;
  size_t end = word.size();
  while (end > 0 && word[end - 1] == '\\') --end;
  std::string body;
  for (char c : KeptPercents(word.substr(0, end))) {
    if (c == '"') body += '\\';
    body += c;
  }
  const std::string quote = grouped ? "\"" : "";
  return quote + body + quote + word.substr(end);
}

// The characters a job or task name may not contain.
const char kInvalidNameChars[] = "\\/:*?\"<>|";

// The first argument is a printf format. Text from the user or from a file goes in as an argument
// for %s, because a percent sign in it would otherwise be read as a conversion.
void Console::Out(const char* format, ...) const {
  va_list args;
  va_start(args, format);
  std::vfprintf(out, format, args);
  va_end(args);
}

void Console::Err(const char* format, ...) const {
  va_list args;
  va_start(args, format);
  std::vfprintf(err, format, args);
  va_end(args);
}

// Returns false only when the usage was printed. A parse error still returns true: it is kept in
// parseOk_ and parseCode_ until Validate reports it, so callers must go on to Validate before
// using the options.
bool OptionParser::Parse(int argc, const char* const* argv) {
  opts_.args.clear();
  // A null entry becomes an empty string, which keeps the list's positions equal to those of argv.
  for (int i = 0; i < argc; ++i) opts_.args.add(argv[i] != nullptr ? argv[i] : "");
  if (argc < 2) {
    help_ = true;
  } else {
    ParseLoop();
  }
  if (help_) {
    std::fputs(Usage().c_str(), console_.out);
    return false;
  }
  // After a parse error this is the token where parsing stopped. The default description has to
  // wait until here, as its wording depends on -attach and on the executable.
  if (opts_.exeIndex < opts_.args.size()) {
    opts_.executable = opts_.args.at(opts_.exeIndex);
    if (opts_.description.empty()) {
      // descriptionGiven_ isn't set for this text, which exempts it from the length check in
      // Validate.
      opts_.description = std::string(Message(opts_.attach ? kMsgCallingAttached : kMsgCalling)) + opts_.executable;
    }
  }
  return true;
}

namespace {

// The options of the command line by what they take (names in lower case; an option's name
// matches in any case). -?, the help options, -cmdFile and -port are read apart.
struct TextOption {
  const char* name;
  // A pointer to member ties an option's name to the field it fills, so one branch in ParseLoop
  // serves the whole table.
  std::string SubmitOptions::*field;  // the next token, cut to 999 characters
};
struct NumberOption {
  const char* name;
  int32_t SubmitOptions::*field;  // the next token as a number
};
struct FlagOption {
  const char* name;
  bool SubmitOptions::*field;  // set, no value
};
struct DaysOption {
  const char* name;
  bool SubmitOptions::*flag;
  int32_t SubmitOptions::*days;  // an optional day count (0 when none follows)
};

// Names in these tables must be in lower case: Find compares them exactly with the lowered token,
// and a capital letter here would make the option unreachable.
const TextOption kTextOptions[] = {
    {"-jobname", &SubmitOptions::jobName},       {"-description", &SubmitOptions::description},
    {"-priority", &SubmitOptions::priority},     {"-workpath", &SubmitOptions::workPath},
    {"-logpath", &SubmitOptions::logPath},       {"-showoutput", &SubmitOptions::outputs},
    {"-dependencies", &SubmitOptions::dependencies}, {"-manager", &SubmitOptions::manager},
    {"-servers", &SubmitOptions::servers},       {"-group", &SubmitOptions::group},
    {"-tasklist", &SubmitOptions::taskList},     {"-jobparamfile", &SubmitOptions::jobParamFile},
    {"-emailfrom", &SubmitOptions::emailFrom},   {"-emailto", &SubmitOptions::emailTo},
    {"-emailserver", &SubmitOptions::emailServer},
};
const NumberOption kNumberOptions[] = {
    {"-timeout", &SubmitOptions::timeout},         {"-servercount", &SubmitOptions::serverCount},
    {"-taskname", &SubmitOptions::taskNameIdx},    {"-numtasks", &SubmitOptions::numTasks},
    {"-tp_start", &SubmitOptions::tpStart},        {"-tp_jump", &SubmitOptions::tpJump},
    {"-emailprogress", &SubmitOptions::emailProgress},
};
const FlagOption kFlagOptions[] = {
    {"-attach", &SubmitOptions::attach},           {"-progress", &SubmitOptions::progress},
    {"-suspended", &SubmitOptions::suspended},     {"-leaveinqueue", &SubmitOptions::leaveInQueue},
    {"-dontblocktasks", &SubmitOptions::dontBlockTasks}, {"-blocktasks", &SubmitOptions::blockTasks},
    {"-userrights", &SubmitOptions::userRights},   {"-perserver", &SubmitOptions::perServer},
    {"-emailcompletion", &SubmitOptions::emailCompletion}, {"-emailfailure", &SubmitOptions::emailFailure},
};
const DaysOption kDaysOptions[] = {
    {"-archive", &SubmitOptions::archive, &SubmitOptions::archiveDays},
    {"-delete", &SubmitOptions::deleteWhenDone, &SubmitOptions::deleteDays},
};

// Expects a name already passed through Lower. Null means the name isn't in this table, and
// ParseLoop then tries the next one.
template <class Option, size_t N>
const Option* Find(const Option (&options)[N], const std::string& name) {
  for (const Option& o : options) {
    if (name == o.name) return &o;
  }
  return nullptr;
}

}  // namespace

// pos is the token being looked at. It moves forward only when an option has been taken
// completely, so after a failure it still points at the option to blame. Splits and option files
// change the list while it is walked, which is why its size is read afresh on each pass.
void OptionParser::ParseLoop() {
  size_t pos = 1;
  for (;;) {
    // Both flags are reset before the end test: running out of tokens then counts as a normal end
    // of parsing, whatever the previous option left in them.
    parseOk_ = true;
    optionMatched_ = false;
    if (pos >= opts_.args.size()) break;
    std::string token = opts_.args[pos];
    if (!token.empty() && token[0] == '@') {
      std::string rest = token.substr(1);
      // "@:x" is accepted as another spelling of "@x".
      if (!rest.empty() && rest[0] == ':') rest.erase(0, 1);
      opts_.args.replace(pos, CutToChars("-cmdFile:" + rest, kMaxValueChars));
      // pos stays where it is, so the rewritten token is split at its colon on the next pass.
      continue;
    }
    // Only the first colon splits, so "-emailServer:host:25" gives the value "host:25". A token
    // without a leading dash isn't split, which keeps an executable's path with a colon whole.
    const size_t colon = token.size() > 1 && token[0] == '-' ? token.find(':', 1) : std::string::npos;
    if (colon != std::string::npos) {
      const std::string value = token.substr(colon + 1);
      token = token.substr(0, colon);
      // The split is written back to the list: "-numTasks:5" at position 1 becomes "-numTasks" at
      // 1 and "5" at 2, and the token behind it moves to 3. With nothing after the colon no token
      // is added, and the value is looked for in the next token.
      opts_.args.replace(pos, token);
      if (!value.empty()) opts_.args.insert(pos + 1, value);
    }
    const std::string name = Lower(token);

    // The value of the option at pos: the next token, cut to 999 characters; a token that
    // begins with "-" (or none) is a missing value.
    auto takeText = [&](std::string& field) {
      // An empty token is accepted as a value; it is no missing one.
      if (pos + 1 >= opts_.args.size() || (!opts_.args[pos + 1].empty() && opts_.args[pos + 1][0] == '-')) {
        parseOk_ = false;
        return;
      }
      // The cut text also replaces the token in the list, so the echo shows the value that was
      // used.
      if (CharCount(opts_.args[pos + 1]) > kMaxValueChars) opts_.args[pos + 1] = CutToChars(opts_.args[pos + 1], kMaxValueChars);
      field = opts_.args[pos + 1];
      pos += 2;
    };
    // Scans into a local first, so a failure leaves the field at its earlier value.
    auto takeNumber = [&](int32_t& field) {
      int32_t value = 0;
      if (pos + 1 >= opts_.args.size() || (!opts_.args[pos + 1].empty() && opts_.args[pos + 1][0] == '-') ||
          !ScanNumber(opts_.args[pos + 1], value)) {
        parseOk_ = false;
        return;
      }
      field = value;
      pos += 2;
    };
    // -archive and -delete: an optional day count; a following non-number is not consumed.
    auto takeDays = [&](bool& flag, int32_t& days) {
      // The flag is set with or without a count. "-delete 3 app" takes 3 as the days; "-delete
      // app" leaves app to be the next token, which ends parsing as the executable.
      flag = true;
      int32_t value = 0;
      if (pos + 1 < opts_.args.size() && !(!opts_.args[pos + 1].empty() && opts_.args[pos + 1][0] == '-') &&
          ScanNumber(opts_.args[pos + 1], value)) {
        // A count of 0 is consumed but means the same as no count.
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
      // Help doesn't stop the parsing; Parse looks at help_ after the loop, so the usage is
      // printed even when a later token is wrong. Without helpOption_ the exit code is 1, with it
      // 0.
      setFlag(help_);
    } else if (IsHelpOption(token)) {
      helpOption_ = true;
      setFlag(help_);
    } else if (name == "-cmdfile") {
      std::string files;
      // Must be read before optionFiles is set below. Only the first list is opened; a later
      // -cmdFile, even one from inside an option file, just replaces the stored name. So a file
      // that names itself can't be read in an endless loop.
      const bool firstList = opts_.optionFiles.empty();
      takeText(files);
      if (parseOk_) {
        opts_.optionFiles = files;
        if (firstList) {
          // The files' tokens go right behind the value, so they are parsed next.
          parseOk_ = ReadOptionFiles(files, opts_.args, pos);
          // takeText has already moved past the value; going back two puts the stop position on
          // the -cmdFile token, which the echo then marks.
          if (!parseOk_) pos -= 2;
        }
      }
    } else if (name == "-port") {
      int32_t port = 0;
      takeNumber(port);
      // The number is scanned only to refuse text that doesn't start with one. The port is kept as
      // typed, and since pos has moved on by two, its token is now at pos - 1.
      if (parseOk_) opts_.port = opts_.args[pos - 1];
    } else if (const TextOption* o = Find(kTextOptions, name)) {
      takeText(opts_.*(o->field));
      // Comparing the member pointer picks out -description among the text options.
      if (parseOk_ && o->field == &SubmitOptions::description) descriptionGiven_ = true;
    } else if (const NumberOption* o = Find(kNumberOptions, name)) {
      takeNumber(opts_.*(o->field));
    } else if (const FlagOption* o = Find(kFlagOptions, name)) {
      setFlag(opts_.*(o->field));
    } else if (const DaysOption* o = Find(kDaysOptions, name)) {
      takeDays(opts_.*(o->flag), opts_.*(o->days));
    } else {
      optionMatched_ = false;
    }
    if (!parseOk_ || !optionMatched_) break;
  }

  stopToken_ = pos < opts_.args.size() ? opts_.args[pos] : std::string();
  // Equals the size of the list when the options ran out before an executable was found; Validate
  // refuses that case.
  opts_.exeIndex = pos;
  // A leading dash separates a mistyped option from the executable, which is the normal end of
  // parsing. An unreadable option file has optionMatched_ set and parseOk_ cleared, and so shares
  // the code of a missing value.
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
}

// Reads the files of a semicolon list and inserts their tokens at index, in the order of the
// files. If the first gives 3 tokens at index 3, the second starts at 6. An empty name, as after a
// trailing semicolon, fails like a file that can't be opened.
bool OptionParser::ReadOptionFiles(const std::string& files, StringList& args, size_t index) {
  console_.Out("\n");
  bool ok = true;
  size_t start = 0;
  size_t inserted = 0;
  for (;;) {
    const size_t semicolon = files.find(';', start);
    const std::string name = files.substr(start, semicolon == std::string::npos ? std::string::npos : semicolon - start);
    size_t count = 0;
    if (!ReadOptionFile(name, args, index + inserted, count)) {
      ok = false;
      // Tokens of the files read before the failure stay in the list and appear in the echo.
      break;
    }
    inserted += count;
    if (semicolon == std::string::npos) break;
    start = semicolon + 1;
  }
  console_.Out("\n");
  return ok;
}

bool OptionParser::ReadOptionFile(const std::string& name, StringList& args, size_t index, size_t& inserted) {
  inserted = 0;
  std::ifstream in;
  std::error_code error;
  // Folders are ruled out first because some platforms let a stream open one. The error_code
  // overload reports a failure without throwing.
  if (!name.empty() && !std::filesystem::is_directory(name, error)) in.open(name, std::ios::binary);
  if (name.empty() || !in.is_open()) {
    console_.Err(Message(kMsgOptionFileNotOpened), name.c_str());
    return false;
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string token;
  bool quoted = false;
  auto endToken = [&] {
    // Empty tokens are dropped, so a run of separators adds nothing and a bare pair of quotes in a
    // file gives no parameter.
    if (!token.empty()) {
      args.insert(index + inserted, token);
      ++inserted;
    }
    token.clear();
  };
  for (char c : text) {
    // Tabs and line ends close a token even between quotes; quotes protect only blanks. The quote
    // state isn't reset at a line end, so an open quote carries over to the next line.
    if (c == '\t' || c == '\n' || c == '\r') {
      endToken();
    } else if (c == ' ' && !quoted) {
      endToken();
    } else if (c == '"') {
      // The quotes themselves are dropped: -jobName "My job" gives the tokens -jobName and My job.
      quoted = !quoted;
    } else {
      token += c;
    }
  }
  // Takes the last token when the file doesn't end with a separator.
  endToken();
  console_.Out(Message(kMsgUsingOptionFile), name.c_str());
  return true;
}

void OptionParser::PrintSummary() {
  if (parseCode_ == kMsgUnrecognizedOption) return;
  console_.Out("\n");
  console_.Out("Submitting job:\n\n");
  console_.Out("  Job name                  : %s\n", opts_.jobName.c_str());
  console_.Out("  Job description           : %s\n", opts_.description.c_str());
  console_.Out("  Manager                   : %s\n", opts_.manager.c_str());
  console_.Out("  Port                      : %s\n", opts_.port.c_str());
  console_.Out("  Priority                  : %s\n", opts_.priority.c_str());
  console_.Out("  Submit suspended          : %s\n", YesNo(opts_.suspended));
  console_.Out("  Working path              : %s\n", opts_.workPath.c_str());
  if (!opts_.logPath.empty()) console_.Out("  Task log path             : %s\n", opts_.logPath.c_str());
  if (!opts_.group.empty()) {
    // When a group is given it is shown in place of the servers, even if both were set.
    console_.Out("  Group                     : %s\n", opts_.group.c_str());
  } else {
    console_.Out("  Servers                   : %s\n", opts_.servers.c_str());
  }
  if (opts_.serverCount != 0) console_.Out("  Server count limit        : %d\n", opts_.serverCount);
  console_.Out("  Outputs                   : %s\n", opts_.outputs.c_str());
  console_.Out("  Dependencies              : %s\n", opts_.dependencies.c_str());
  console_.Out("  Attach executable         : %s\n", YesNo(opts_.attach));
  if (!opts_.taskList.empty()) {
    console_.Out("  Task list file            : %s\n", opts_.taskList.c_str());
  } else {
    console_.Out("  Number of tasks           : %d\n", opts_.numTasks);
    console_.Out("  Fill in %%tp start         : %d\n", opts_.tpStart);
    console_.Out("  Fill in %%tp jump          : %d\n", opts_.tpJump);
  }
  console_.Out("  Task name column          : %d\n", opts_.taskNameIdx);
  console_.Out("  Job parameter file        : %s\n", opts_.jobParamFile.c_str());
  console_.Out("  Task timeout              : %d minutes\n", opts_.timeout);
  // The same order as the job document, so that the summary says what the job gets.
  if (opts_.leaveInQueue) {
    console_.Out("  Leave job in queue        : %s\n", YesNo(true));
  } else if (opts_.archiveDays > 0) {
    // Tested before the plain flag, because -archive with a count sets both: "-archive 3" has to
    // read as 3 days, not as archiving on completion. -delete below follows the same pattern.
    console_.Out("  Archive job after         : %d day(s)\n", opts_.archiveDays);
  } else if (opts_.archive) {
    console_.Out("  Archive job on completion : %s\n", YesNo(true));
  } else if (opts_.deleteDays > 0) {
    console_.Out("  Delete job after          : %d day(s)\n", opts_.deleteDays);
  } else if (opts_.deleteWhenDone) {
    console_.Out("  Delete job on completion  : %s\n", YesNo(true));
  }
  if (opts_.dontBlockTasks) {
    console_.Out("  Task blocking disabled\n");
  } else if (opts_.blockTasks) {
    console_.Out("  Force task blocking\n");
  }
  console_.Out("\n  Email alerts:\n");
  console_.Out("    From                    : %s\n", opts_.emailFrom.c_str());
  console_.Out("    To                      : %s\n", opts_.emailTo.c_str());
  console_.Out("    Server                  : %s\n", opts_.emailServer.c_str());
  console_.Out("    On completion           : %s\n", YesNo(opts_.emailCompletion));
  console_.Out("    On failure              : %s\n", YesNo(opts_.emailFailure));
  console_.Out("    Every Nth task          : %d\n", opts_.emailProgress);
  console_.Out("\n");
  if (HasBlank(opts_.executable) && opts_.executable[0] != '"') {
    console_.Out("  Executable to batch       : '%s'\n", opts_.executable.c_str());
  } else {
    console_.Out("  Executable to batch       : %s\n", opts_.executable.c_str());
  }
  console_.Out("  Parameters                : ");
  // Without an executable exeIndex is the size of the list, and the loop prints nothing.
  for (size_t i = opts_.exeIndex + 1; i < opts_.args.size(); ++i) {
    if (i > opts_.exeIndex + 1) console_.Out(" ");
    console_.Out("%s", QuotedParameter(opts_.args.at(i)).c_str());
  }
  console_.Out("\n\n");
}

void OptionParser::PrintEcho() {
  if (parseCode_ == kMsgMissingValue || parseCode_ == kMsgUnrecognizedOption) {
    // These two messages take the token where parsing stopped as their argument; the others are
    // printed as plain text.
    console_.Err(Message(parseCode_), stopToken_.c_str());
  } else {
    console_.Err("%s", Message(parseCode_));
  }
  console_.Err("\n");
  for (size_t i = 0; i < opts_.args.size(); ++i) {
    // No token is marked when parsing ran to the end of the list.
    if (i == opts_.exeIndex) {
      console_.Err(">>> %s <<< ", opts_.args.at(i).c_str());
    } else {
      console_.Err("%s ", opts_.args.at(i).c_str());
    }
  }
  console_.Err("\n\n");
  if (parseCode_ == kMsgUnrecognizedOption) std::fputs(Usage().c_str(), console_.err);
}

// The first character of a name that a job or task name may not hold: the reserved file-name
// characters and control characters. 0 when there is none.
char InvalidNameChar(const std::string& name) {
  for (char c : name) {
    // The cast matters where char is signed: bytes from 0x80 up, as in UTF-8 names, would be
    // negative there and be refused as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return c;
    for (const char* p = kInvalidNameChars; *p != '\0'; ++p) {
      if (c == *p) return c;
    }
  }
  return 0;
}

bool IsValidJobName(const std::string& name, char& bad) {
  bad = InvalidNameChar(name);
  // These two names hold no forbidden character but stand for folders, so the dot is reported as
  // the bad one. An empty name passes.
  if (bad == 0 && (name == "." || name == "..")) bad = '.';
  return bad == 0;
}

bool OptionParser::Validate() {
  // Comes first because after a parse error the options are only partly filled, and messages about
  // them would hide the real cause.
  if (!parseOk_) {
    PrintEcho();
    return false;
  }
  char bad = 0;
  if (!IsValidJobName(opts_.jobName, bad)) {
    console_.Err(Message(kMsgInvalidJobName), opts_.jobName.c_str(), bad);
    return false;
  }
  // A description the manager would cut is refused; the default one ("Calling: ...") is the
  // program's own and may be cut.
  if (descriptionGiven_ && CharCount(opts_.description) > kMaxDescriptionChars) {
    console_.Err(Message(kMsgDescriptionTooLong), static_cast<unsigned>(kMaxDescriptionChars));
    return false;
  }
  // A count the manager would refuse is refused here, before a table of that many rows is
  // made.
  if (opts_.taskList.empty() && opts_.numTasks > kMaxJobTasks) {
    console_.Err(Message(kMsgTooManyTasks), opts_.numTasks, kMaxJobTasks);
    std::fputs(Usage().c_str(), console_.err);
    return false;
  }
  if (!opts_.workPath.empty()) {
    std::error_code error;
    // The change lasts for the rest of the process, even if the check below fails. Option files
    // were opened during Parse, so their relative names refer to the folder the program was
    // started in.
    std::filesystem::current_path(opts_.workPath, error);
    if (error) {
      console_.Err(Message(kMsgWorkingFolder), opts_.workPath.c_str());
      return false;
    }
  }
  // "tasksubmit -progress" ends here: the list has 2 tokens and parsing stopped at position 2.
  if (opts_.exeIndex >= opts_.args.size()) {
    console_.Err("%s", Message(kMsgMissingExecutable));
    return false;
  }
  return true;
}

}  // namespace tasksubmit
