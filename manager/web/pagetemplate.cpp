// Page templates: tags, sections and the values of the manager and its jobs.
#include "manager/web/pagetemplate.h"

#include <algorithm>
#include <cwchar>

#include "datamodel/jobs/taskmanager.h"
#include "foundation/core/markup.h"
#include "foundation/core/sync.h"
#include "foundation/core/wformat.h"
#include "foundation/system/resmgr.h"
#include "manager/jobmanager.h"
#include "manager/joblist.h"
#include "manager/web/webhost.h"

namespace {

// Longest section name accepted, and the length to which Shown cuts a token name for an error
// message.
constexpr size_t kNameLimit = 255;

enum class Token {
  ManagerName,
  JobName,
  JobStatus,
  JobType,
  JobTaskStatus,
  JobHandle,
  JobDescription,
  JobTaskCount,
  JobTaskCompleted,
  JobUser,
  JobComputer,
  JobPriority,
  JobNothing,  // known names that give no value
};

struct TokenName {
  const wchar_t* name;
  Token token;
};

// Names match exactly, case included. A name missing here fails the whole template in
// ParseTemplate but only ends the current row in RenderSection; the JobNothing entries avoid both
// and yield empty text.
const TokenName kTokens[] = {
    {L"MANAGERNAME", Token::ManagerName},
    {L"JOBNAME", Token::JobName},
    {L"JOBSTATUS", Token::JobStatus},
    {L"JOBTYPE", Token::JobType},
    {L"JOBTASKSTATUS", Token::JobTaskStatus},
    {L"JOBHANDLE", Token::JobHandle},
    {L"JOBDESCRIPTION", Token::JobDescription},
    {L"JOBTASKCOUNT", Token::JobTaskCount},
    {L"JOBTASKCOMPLETED", Token::JobTaskCompleted},
    {L"JOBUSER", Token::JobUser},
    {L"JOBCOMPUTER", Token::JobComputer},
    {L"JOBPRIORITY", Token::JobPriority},
    {L"JOBSUBMISSIONDATE", Token::JobNothing},
    {L"JOBSTARTDATE", Token::JobNothing},
    {L"JOBENDDATE", Token::JobNothing},
    {L"JOBLASTUPDATED", Token::JobNothing},
    {L"JOBDEPENDENTCOUNT", Token::JobNothing},
};

const TokenName* FindToken(const std::wstring& name) {
  for (const TokenName& t : kTokens) {
    if (name == t.name) return &t;
  }
  return nullptr;
}

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n'; }

size_t SkipBlanks(const std::wstring& text, size_t at) {
  while (at < text.size() && IsBlank(text[at])) ++at;
  return at;
}

// The name at `at`, ending before a blank or one of the stop characters; `at` moves past it.
std::wstring ReadName(const std::wstring& text, size_t& at, wchar_t stop) {
  const size_t start = at;
  while (at < text.size() && !IsBlank(text[at]) && text[at] != stop) ++at;
  return text.substr(start, at - start);
}

int LineOf(const std::wstring& text, size_t at) {
  return 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), L'\n'));
}

std::wstring Shown(const std::wstring& name) {
  if (name.empty()) return L"?";
  return name.size() > kNameLimit ? name.substr(0, kNameLimit) : name;
}

}  // namespace

std::wstring HtmlEscape(const std::wstring& text) {
  std::wstring out;
  out.reserve(text.size());
  fc::AppendMarkupEscaped(out, text, fc::kHtmlMarkupOnly);
  return out;
}

// A selectedJob of 0xFFFFFFFF means no job is selected; job tokens outside a section then produce
// nothing.
PageTemplate::PageTemplate(WebPageHost& host, uint32_t selectedJob, bool html)
    : host_(host), selected_(selectedJob), html_(html) {}

// Copies plain text through and replaces each tag as it is met. Output is appended to out, which
// is not cleared first, so after a false return it still holds what was rendered before the bad
// tag.
bool PageTemplate::ParseTemplate(const std::wstring& text, std::wstring& out) {
  error_.clear();
  size_t at = 0;
  for (;;) {
    const size_t tag = text.find(L"<QS", at);
    if (tag == std::wstring::npos) break;
    out.append(text, at, tag - at);
    const wchar_t kind = tag + 3 < text.size() ? text[tag + 3] : L'\0';
    const int line = LineOf(text, tag);
    if (kind == L'S') {
      // For "<QSS JOB_LIST>" at offset 0 the name starts at 5, the '>' is at 13 and the body
      // starts at 14.
      size_t p = SkipBlanks(text, tag + 4);
      const std::wstring name = ReadName(text, p, L'>');
      // A missing or overlong name, a missing '>' and a missing end tag all end up as npos in
      // close, so one check below reports them all.
      const size_t open = name.empty() || name.size() > kNameLimit ? std::wstring::npos : text.find(L'>', p);
      // The first end tag closes the section, so sections cannot nest.
      const size_t close = open == std::wstring::npos ? std::wstring::npos : text.find(L"</QSS>", open + 1);
      if (close == std::wstring::npos) {
        error_ = fc::WFormat(L"Bad Section Tag in line %d\r\n", line);
        return false;
      }
      if (name != L"JOB_LIST") {
        error_ = fc::WFormat(L"Bad Section Tag in line %d: %s\r\n", line, name.c_str());
        return false;
      }
      RenderSection(text.substr(open + 1, close - open - 1), out);
      at = close + 6;
    } else if (kind == L'T') {
      if (text.compare(tag, 5, L"<QST>") != 0) {
        error_ = fc::WFormat(L"Bad Token Tag in line %d\r\n", line);
        return false;
      }
      size_t p = SkipBlanks(text, tag + 5);
      const std::wstring name = ReadName(text, p, L'<');
      // Anything between the name and the end tag is skipped without an error.
      const size_t close = text.find(L"</QST>", p);
      if (name.empty() || close == std::wstring::npos) {
        error_ = fc::WFormat(L"Bad Token Tag in line %d\r\n", line);
        return false;
      }
      // Looked up before the selection is considered, so a misspelt name is reported even when no
      // job is selected.
      const TokenName* token = FindToken(name);
      if (token == nullptr) {
        error_ = fc::WFormat(L"Bad Token Tag in line %d: %s\r\n", line, Shown(name).c_str());
        return false;
      }
      // The manager's name needs neither a job nor the queue lock.
      if (token->token == Token::ManagerName) {
        RenderToken(name, nullptr, out);
      } else if (selected_ != 0xFFFFFFFFu) {
        // The lock must outlast RenderToken, which reads the job found under it. It is released
        // after each token, so two tokens of one page may show the job at different moments.
        SimpleLockGuard lock(host_.QueueLock());
        RenderToken(name, host_.JobList().FindJob(selected_), out);
      }
      at = close + 6;
    } else {
      return false;
    }
  }
  out.append(text, at, std::wstring::npos);
  return true;
}

// Repeats the body once per job: "<li><QSR>JOBNAME</QSR></li>" with jobs A and B gives
// "<li>A</li><li>B</li>", and an empty list gives nothing.
void PageTemplate::RenderSection(const std::wstring& body, std::wstring& out) {
  // Held for the whole walk, so the list and its jobs stay put under the loop; a long list keeps
  // other users of the queue waiting that long.
  SimpleLockGuard lock(host_.QueueLock());
  for (TheJobManager* job : host_.JobList().Jobs()) {
    size_t at = 0;
    for (;;) {
      const size_t tag = body.find(L"<QSR>", at);
      if (tag == std::wstring::npos) {
        out.append(body, at, std::wstring::npos);
        break;
      }
      out.append(body, at, tag - at);
      size_t p = SkipBlanks(body, tag + 5);
      const std::wstring name = ReadName(body, p, L'<');
      const size_t close = body.find(L"</QSR>", p);
      // Text before the tag is already written; the rest of the body is dropped for this job, and
      // the next job starts again at the top.
      if (close == std::wstring::npos || !RenderToken(name, job, out)) break;  // the row ends here
      at = close + 6;
    }
  }
}

// Returns false only for an unknown name. A known name without a value, as with a null job,
// appends nothing and still returns true, so the row continues.
bool PageTemplate::RenderToken(const std::wstring& token, TheJobManager* job, std::wstring& out) {
  const TokenName* known = FindToken(token);
  if (known == nullptr) return false;
  std::wstring value;
  if (known->token == Token::ManagerName) {
    value = host_.ManagerName();
  } else if (job != nullptr && job->Record() != nullptr) {
    const tag_XmlJob& r = *job->Record();
    nrTaskManager* tasks = job->Tasks();
    switch (known->token) {
      case Token::JobName:
        value = r.Name;
        break;
      case Token::JobStatus: {
        const int state = job->JobState();
        // States 0 to 4 select the string resources 1459 to 1463, so state 2 reads 1461; another
        // state leaves the value empty.
        if (state >= 0 && state <= 4) value = FormatRes(1459 + state, {});
        break;
      }
      case Token::JobType:
        value = r.PlugName;
        break;
      case Token::JobTaskStatus:
        // Padded to at least four digits: 3 of 120 tasks shows as "0003 - 0120".
        if (tasks != nullptr) value = fc::WFormat(L"%04d - %04d", tasks->CompletedCount(), tasks->TaskCount());
        break;
      case Token::JobHandle:
        value = fc::WFormat(L"0x%08X", job->Handle());
        break;
      case Token::JobDescription:
        value = r.Description;
        break;
      case Token::JobTaskCount:
        if (tasks != nullptr) value = fc::WFormat(L"%d", tasks->TaskCount());
        break;
      case Token::JobTaskCompleted:
        if (tasks != nullptr) value = fc::WFormat(L"%d", tasks->CompletedCount());
        break;
      case Token::JobUser:
        value = r.User;
        break;
      case Token::JobComputer:
        value = r.Computer;
        break;
      case Token::JobPriority:
        // Priority 0 is shown as a word, other values as plain numbers.
        value = r.JobPriority == 0 ? std::wstring(L"Critical") : fc::WFormat(L"%d", r.JobPriority);
        break;
      default:
        break;
    }
  }
  // Only the inserted value is escaped, never the template's own markup, so a job named "a<b"
  // cannot open a tag in the page.
  out += html_ ? HtmlEscape(value) : value;
  return true;
}
