// Job filters and the page window (jobfilter.h).
#include "src/WebMonitor/jobfilter.h"

#include <tinyxml.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cwctype>

#include "foundation/core/markup.h"
#include "foundation/core/textcodec.h"
#include "foundation/xml/depthparse.h"
#include "foundation/xml/plainparse.h"
#include "src/WebMonitor/valuelists.h"

namespace webmon {

namespace {

// Folds ASCII letters only. In UTF-8 the bytes of other characters are 0x80 or above, so they pass
// unchanged and an accented letter matches only in its own case.
std::string upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

}  // namespace

// The pattern is folded once here, so evaluate folds only the job's text.
TextPredicate::TextPredicate(Field field, const std::string& pattern) : field_(field), pattern_(upper(pattern)) {}

const wchar_t* TextPredicate::fieldOf(const tag_XmlJob& job) const {
  switch (field_) {
    case User: return job.User;
    case JobName: return job.Name;
    case Application: return job.PlugName;
  }
  return L"";
}

// A substring test that ignores ASCII case. An empty pattern accepts each job.
bool TextPredicate::evaluate(const tag_XmlJob& job) {
  if (pattern_.empty()) return true;
  if (upper(fc::WideToUtf8(fieldOf(job))).find(pattern_) != std::string::npos) return true;
  // A job name has a second chance: when Name does not match, a non-empty UnicodeName is searched
  // too.
  return field_ == JobName && job.UnicodeName[0] != 0 &&
         upper(fc::WideToUtf8(job.UnicodeName)).find(pattern_) != std::string::npos;
}

// Orders by the chosen field, folding with towlower, which follows the C locale, unlike the ASCII
// folding in evaluate. UnicodeName plays no part in the order.
int TextPredicate::compare(const tag_XmlJob& a, const tag_XmlJob& b) {
  const wchar_t* x = fieldOf(a);
  const wchar_t* y = fieldOf(b);
  for (;; ++x, ++y) {
    const wint_t cx = std::towlower(static_cast<wint_t>(*x));
    const wint_t cy = std::towlower(static_cast<wint_t>(*y));
    // The terminator takes part in the comparison, so a prefix sorts first: "ab" against "abc"
    // compares 0 with 'c' and gives -1.
    if (cx != cy) return cx < cy ? -1 : 1;
    if (cx == 0) return 0;
  }
}

bool StatePredicate::evaluate(const tag_XmlJob& job) {
  short state = -1;
  // A job whose state can't be read fails both the pending and the completed test.
  if (!states_ || !states_(job.JobHandle, state)) return false;
  return completed_ ? state == 0 : state != 0;
}

std::unique_ptr<Predicate<tag_XmlJob>> buildJobFilter(const std::string& kinds, const std::string& params,
                                                      nrManagerApi* api) {
  // The lambda keeps the bare pointer, so api must outlive the returned filter. With a null api
  // each state read fails and the state tests reject the job.
  return buildJobFilter(kinds, params, [api](uint32_t handle, short& state) {
    return api != nullptr && api->GetJobState(handle, &state);
  });
}

namespace {

// The job element's handle and owner into owners; a job without a readable id or user is
// left out.
void takeJobOwner(const TiXmlElement& job, std::unordered_map<uint32_t, std::string>& owners) {
  const char* id = job.Attribute("id");
  const char* user = job.Attribute("user");
  if (id == nullptr || user == nullptr) return;
  // The handle in decimal, written signed or unsigned.
  char* end = nullptr;
  // strtoll sets errno on overflow but doesn't reset it on success, so an old ERANGE would reject
  // a good id.
  errno = 0;
  const long long number = std::strtoll(id, &end, 10);
  if (end == id || *end != '\0' || errno == ERANGE || number < INT32_MIN || number > UINT32_MAX) return;
  // The cast brings both spellings to one key: -1 and 4294967295 are the same handle. A repeated
  // handle keeps the last user.
  owners[static_cast<uint32_t>(number)] = user;
}

// The gateway writes the root's tags and each job on a line of its own: each job line is
// parsed alone, so that a list of 100,000 jobs is never held as one tree. False when the
// document has another shape.
bool readJobOwnersByLine(const std::string& document, std::unordered_map<uint32_t, std::string>& owners) {
  bool opened = false;
  bool closed = false;
  TiXmlDocument line;
  std::string text;  // one line, its buffer used again for the next
  for (size_t at = 0; at < document.size();) {
    size_t end = document.find('\n', at);
    if (end == std::string::npos) end = document.size();
    const size_t first = document.find_first_not_of(" \t", at);
    // Skips the indent. A blank line gives from == end and so an empty text.
    const size_t from = first == std::string::npos || first > end ? end : first;
    text.assign(document, from, end - from);
    at = end + 1;
    if (text.empty()) continue;
    // Blank lines may follow the closing tag, anything else there refuses the document.
    if (closed) return false;
    if (!opened) {
      if (text == "<info/>") {
        opened = closed = true;
      } else if (text == "<info>") {
        opened = true;
      } else {
        return false;
      }
      continue;
    }
    if (text == "</info>") {
      closed = true;
      continue;
    }
    // The one document object serves all lines; without the clear, the last line's job would still
    // be its first child.
    line.Clear();
    if (text.compare(0, 5, "<job ") != 0 || nrParsePlainXml(text.c_str(), line) == nullptr) return false;
    const TiXmlElement* job = line.FirstChildElement("job");
    // The line must hold exactly one job element and nothing beside it.
    if (job == nullptr || job->NextSibling() != nullptr || line.FirstChild() != job) return false;
    takeJobOwner(*job, owners);
  }
  // A list cut off before its closing tag is refused, even if each job line was good.
  return closed;
}

}  // namespace

// Tries the line reader first and parses the whole document as one tree only when the shape
// differs. On false, owners is empty; true with empty owners means that no job had a readable id
// and user.
bool readJobOwners(const std::string& document, std::unordered_map<uint32_t, std::string>& owners) {
  owners.clear();
  if (readJobOwnersByLine(document, owners)) return true;
  owners.clear();
  nrDepthLimitedXmlDocument doc;
  doc.Parse(document.c_str(), nullptr, TIXML_ENCODING_UTF8);
  if (doc.Error()) return false;
  const TiXmlElement* root = doc.FirstChildElement("info");
  if (root == nullptr) return false;
  for (const TiXmlElement* job = root->FirstChildElement("job"); job != nullptr; job = job->NextSiblingElement("job")) {
    takeJobOwner(*job, owners);
  }
  return true;
}

bool filterReadsOwner(const std::string& kinds) {
  for (const std::string& kind : splitValueList(kinds, ':')) {
    if (kind == "user") return true;
  }
  return false;
}

bool filterReadsNames(const std::string& kinds) {
  for (const std::string& kind : splitValueList(kinds, ':')) {
    if (kind == "jobName" || kind == "app") return true;
  }
  return false;
}

namespace {

enum class Tests { All, Owners, AllButOwners };

// Pairs the kinds and params by position and adds one test per known kind that the tests argument
// lets through. An unknown kind adds no test.
std::unique_ptr<Predicate<tag_XmlJob>> buildFilter(const std::string& kinds, const std::string& params,
                                                   JobStateSource states, Tests tests) {
  if (kinds.empty()) return std::make_unique<NullPredicate<tag_XmlJob>>();
  const std::vector<std::string> kindList = splitValueList(kinds, ':');
  std::vector<std::string> paramList = splitValueList(params, ':');
  // With unequal counts the pairing is unclear, so all params are dropped: two kinds with three
  // params leave the text tests with empty patterns, which accept each job.
  if (!paramList.empty() && paramList.size() != kindList.size()) paramList.clear();
  auto all = std::make_unique<NaryPredicate<tag_XmlJob>>();
  for (size_t i = 0; i < kindList.size(); ++i) {
    const std::string& kind = kindList[i];
    const std::string param = i < paramList.size() ? paramList[i] : "";
    // The skip comes after the param is picked by index, so kinds left out don't shift the
    // pairing.
    if ((tests == Tests::Owners && kind != "user") || (tests == Tests::AllButOwners && kind == "user")) continue;
    if (kind == "user") {
      all->append(std::make_unique<TextPredicate>(TextPredicate::User, param));
    } else if (kind == "jobName") {
      all->append(std::make_unique<TextPredicate>(TextPredicate::JobName, param));
    } else if (kind == "app") {
      all->append(std::make_unique<TextPredicate>(TextPredicate::Application, param));
    } else if (kind == "pending") {
      all->append(std::make_unique<StatePredicate>(states, false));
    } else if (kind == "completed") {
      all->append(std::make_unique<StatePredicate>(states, true));
    }
  }
  return all;
}

}  // namespace

std::unique_ptr<Predicate<tag_XmlJob>> buildJobFilter(const std::string& kinds, const std::string& params,
                                                      JobStateSource states) {
  return buildFilter(kinds, params, std::move(states), Tests::All);
}

// No state source is needed, since kinds other than user are skipped before a state test could be
// built.
std::unique_ptr<Predicate<tag_XmlJob>> buildOwnerFilter(const std::string& kinds, const std::string& params) {
  return buildFilter(kinds, params, nullptr, Tests::Owners);
}

// The counterpart of buildOwnerFilter: given the same kinds and params, the two split the tests
// between them without overlap.
std::unique_ptr<Predicate<tag_XmlJob>> buildFilterButOwners(const std::string& kinds, const std::string& params,
                                                            JobStateSource states) {
  return buildFilter(kinds, params, std::move(states), Tests::AllButOwners);
}

std::string jobsOfOtherOwners(const std::vector<std::string>& owners) {
  // An "or" child per owner (an element carries an attribute once), all under one "not".
  std::string named;
  for (const std::string& owner : owners) {
    // XML 1.0 can't carry most control characters, so such an owner is not named and the
    // comparison doesn't exclude that owner's jobs.
    if (std::any_of(owner.begin(), owner.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; })) continue;
    named += "<or user=\"";
    fc::AppendMarkupEscaped(named, owner, fc::MarkupForm{});
    named += "\"/>";
  }
  // No owner left to name gives an empty string instead of a comparison with an empty "or".
  if (named.empty()) return {};
  return "<jobs><Comparison><not><or>" + named + "</or></not></Comparison></jobs>";
}

// A window of up to nine pages around page, moved inward at either end to keep its width. With 20
// pages, page 2 starts as -2 to 6 and becomes 1 to 9; page 19 starts as 15 to 23 and becomes 12 to
// 20.
PageWindow pageWindow(int page, int kept) {
  // Rounds up, so a single job past a full page adds a page.
  const int total = (kept + kJobsPerPage - 1) / kJobsPerPage;
  int first = page - 4;
  int last = page + 4;
  if (first < 1) {
    last += 1 - first;
    first = 1;
  }
  if (last > total) {
    first -= last - total;
    last = total;
  }
  // With fewer than nine pages the shift goes below 1: page 2 of 5 gives -3 to 5, cut to 1 to 5.
  // With no jobs the result is first 1 and last 0, an empty range.
  if (first < 1) first = 1;
  return {first, last, total};
}

}  // namespace webmon
