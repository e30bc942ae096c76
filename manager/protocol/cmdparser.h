// MgrCmdParser: one command line of the manager's text protocol, split into its verb,
// noun and first two arguments, with the tables of verbs and nouns the protocol knows.
//
// A line is "verb noun argument1 argument2 ..." with words separated by blanks (space or
// tab). The verb, the noun and the first argument are lower-cased; the second argument
// keeps its case. Further words are not tokenised: the commands that take free text cut it
// from the line (RestAfterWords). Each token holds at most 1023 characters; a longer word
// is cut there.
//
// The object is not locked; each session owns one.
#pragma once

#include <cstdint>
#include <string>

enum MgrVerb : int {
  kVerbGet = 0,
  kVerbSet = 1,
  kVerbNew = 2,
  kVerbDel = 3,
  kVerbKill = 4,
  kVerbHelp = 5,
  kVerbExit = 6,
  kVerbUnknown = 7,
};

enum MgrNoun : int {
  kNounCompress = 0,
  kNounPrompt = 1,
  kNounData = 2,
  kNounStatus = 3,
  kNounLogin = 4,
  kNounUpdates = 5,
  kNounMgrInfo = 6,
  kNounClientInfo = 7,
  kNounClientCount = 8,
  kNounClientList = 9,
  kNounController = 10,
  kNounJob = 11,
  kNounZJob = 12,
  kNounJobLog = 13,
  kNounJobSummary = 14,
  kNounArchive = 15,
  kNounJobCount = 16,
  kNounJobState = 17,
  kNounJobDepend = 18,
  kNounJobPriority = 19,
  kNounJobList = 20,
  kNounJobServer = 21,
  kNounJobDescr = 22,
  kNounJobFlags = 23,
  kNounJobAlerts = 24,
  kNounJobClone = 25,
  kNounServer = 26,
  kNounJobSrvError = 27,
  kNounSrvSchedule = 28,
  kNounSrvCount = 29,
  kNounSrvState = 30,
  kNounSrvList = 31,
  kNounPlugList = 32,
  kNounSrvGroups = 33,
  kNounSrvIndex = 34,
  kNounSrvMiList = 35,
  kNounMgrMiList = 36,
  kNounJobInfo = 37,
  kNounJobHList = 38,
  kNounJobSrvErrorLst = 39,
  kNounJobArchive = 40,
  kNounResetTask = 41,
  kNounUnknown = 42,
  kNounJobWList = 43,
  kNounJobSrvCount = 44,
  kNounMgrCfgInfo = 45,
  kNounMgrLogCfgInfo = 46,
  kNounTaskMetadata = 47,
  kNounTaskName = 48,
  kNounServerDescr = 49,
  kNounJobArchiveEx = 50,
  kNounSrvWList = 51,
};

inline constexpr int kNounCount = 52;
inline constexpr size_t kMaxTokenLength = 1023;

// The id of a verb (kVerbUnknown for an empty or unknown word) and of a noun (kNounUnknown).
int LookupVerb(const std::wstring& word);
int LookupNoun(const std::wstring& word);
// The noun's text ("" for ids outside the table and for the unknown noun).
const wchar_t* NounText(int id);

// The integer at the start of a text: leading blanks, an optional sign, decimal digits;
// 0 when there are none. Values beyond 32 bits keep their low 32 bits.
int32_t LeadingInt(const std::wstring& text);
// The unsigned number at the start of a text ("%u": "-1" gives 0xFFFFFFFF).
uint32_t LeadingUnsigned(const std::wstring& text);
// The yes/no value of an argument: true when it begins with "on", '1' or 'y' (any case).
bool YesNoValue(const std::wstring& text);

class MgrCmdParser {
 public:
  MgrCmdParser() = default;

  // Replaces the line and its tokens.
  void Parse(const std::wstring& line);

  const std::wstring& Line() const { return line_; }
  const std::wstring& Verb() const { return verb_; }
  const std::wstring& Noun() const { return noun_; }
  const std::wstring& Arg1() const { return arg1_; }
  const std::wstring& Arg2() const { return arg2_; }
  int VerbId() const { return verbId_; }
  int NounId() const { return nounId_; }
  int32_t Arg1Int() const { return LeadingInt(arg1_); }
  bool Arg1YesNo() const { return YesNoValue(arg1_); }

  // The rest of the line after its first `words` words and the blanks that follow them;
  // false when nothing follows.
  bool RestAfterWords(int words, std::wstring& out) const;

 private:
  std::wstring line_;
  std::wstring verb_;
  std::wstring noun_;
  std::wstring arg1_;
  std::wstring arg2_;
  int verbId_ = kVerbUnknown;
  int nounId_ = kNounUnknown;
};
