// Command-line tokens, the verb and noun tables and the readings of arguments.
#include "manager/protocol/cmdparser.h"

#include <cwctype>

namespace {

// The position of each word is its MgrVerb value, and kVerbUnknown (7) doubles as the length
// LookupVerb scans, so table and enum must change together.
const wchar_t* const kVerbs[] = {L"get", L"set", L"new", L"del", L"kill", L"help", L"exit"};

// Indexed by MgrNoun value. The empty text holds slot 42, kNounUnknown, so that the nouns after it
// keep their ids.
const wchar_t* const kNouns[kNounCount] = {
    L"compress",   L"prompt",      L"data",          L"status",      L"login",       L"updates",
    L"mgrinfo",    L"clientinfo",  L"clientcount",   L"clientlist",  L"controller",  L"job",
    L"zjob",       L"joblog",      L"jobsummary",    L"archive",     L"jobcount",    L"jobstate",
    L"jobdepend",  L"jobpriority", L"joblist",       L"jobserver",   L"jobdescr",    L"jobflags",
    L"jobalerts",  L"jobclone",    L"server",        L"jobsrverror", L"srvschedule", L"srvcount",
    L"srvstate",   L"srvlist",     L"pluglist",      L"srvgroups",   L"srvindex",    L"srvmilist",
    L"mgrmilist",  L"jobinfo",     L"jobhlist",      L"jobsrverrorlst", L"jobarchive", L"resettask",
    L"",           L"jobwlist",    L"jobsrvcount",   L"mgrcfginfo",  L"mgrlogcfginfo", L"taskmetadata",
    L"taskname",   L"serverdescr", L"jobarchiveex",  L"srvwlist",
};

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t'; }

std::wstring Lower(std::wstring text) {
  for (wchar_t& c : text) {
    // Only ASCII letters change, whatever the locale; the table words need no more.
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  }
  return text;
}

// The next word from pos (blanks skipped first); pos moves past it.
std::wstring NextWord(const std::wstring& line, size_t& pos) {
  while (pos < line.size() && IsBlank(line[pos])) ++pos;
  const size_t start = pos;
  while (pos < line.size() && !IsBlank(line[pos])) ++pos;
  std::wstring word = line.substr(start, pos - start);
  // Cut only after pos has passed the whole word, so the excess is dropped instead of turning up
  // as the next token.
  if (word.size() > kMaxTokenLength) word.resize(kMaxTokenLength);
  return word;
}

}  // namespace

int LookupVerb(const std::wstring& word) {
  for (int i = 0; i < kVerbUnknown; ++i) {
    if (word == kVerbs[i]) return i;
  }
  return kVerbUnknown;
}

int LookupNoun(const std::wstring& word) {
  if (word.empty()) return kNounUnknown;
  for (int i = 0; i < kNounCount; ++i) {
    if (word == kNouns[i]) return i;
  }
  return kNounUnknown;
}

const wchar_t* NounText(int id) { return id >= 0 && id < kNounCount ? kNouns[id] : L""; }

int32_t LeadingInt(const std::wstring& text) {
  size_t i = 0;
  while (i < text.size() && std::iswspace(static_cast<wint_t>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == L'-' || text[i] == L'+')) negative = text[i++] == L'-';
  uint32_t value = 0;
  for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
    // Unsigned arithmetic wraps modulo 2^32 where signed overflow would be undefined: "4294967297"
    // gives 1.
    value = value * 10u + static_cast<uint32_t>(text[i] - L'0');
  }
  return static_cast<int32_t>(negative ? 0u - value : value);
}

uint32_t LeadingUnsigned(const std::wstring& text) { return static_cast<uint32_t>(LeadingInt(text)); }

bool YesNoValue(const std::wstring& text) {
  const std::wstring t = Lower(text);
  // Only the beginning counts: "Yes", "10" and "online" are true, while "true", "off" and an empty
  // text are false.
  return t.rfind(L"on", 0) == 0 || (!t.empty() && (t[0] == L'1' || t[0] == L'y'));
}

void MgrCmdParser::Parse(const std::wstring& line) {
  line_ = line;
  size_t pos = 0;
  // The four calls share pos and must stay in line order. Past the end NextWord gives an empty
  // word, so a short line also clears the tokens of the previous one.
  verb_ = Lower(NextWord(line_, pos));
  noun_ = Lower(NextWord(line_, pos));
  arg1_ = Lower(NextWord(line_, pos));
  arg2_ = NextWord(line_, pos);
  verbId_ = LookupVerb(verb_);
  nounId_ = LookupNoun(noun_);
}

// Walks line_ again instead of using the tokens, so the text keeps its case, inner blanks and full
// length: with words 3, "set jobdescr 7 My  Text" gives "My  Text".
bool MgrCmdParser::RestAfterWords(int words, std::wstring& out) const {
  size_t pos = 0;
  for (int i = 0; i < words; ++i) NextWord(line_, pos);
  while (pos < line_.size() && IsBlank(line_[pos])) ++pos;
  // Here out keeps its old value.
  if (pos >= line_.size()) return false;
  out = line_.substr(pos);
  return true;
}
