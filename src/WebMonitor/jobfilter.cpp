// Job filters and the page window (jobfilter.h).
#include "src/WebMonitor/jobfilter.h"

#include <cctype>
#include <cwctype>

#include "foundation/core/textcodec.h"
#include "src/WebMonitor/valuelists.h"

namespace webmon {

namespace {

std::string upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

}  // namespace

TextPredicate::TextPredicate(Field field, const std::string& pattern) : field_(field), pattern_(upper(pattern)) {}

const wchar_t* TextPredicate::fieldOf(const tag_XmlJob& job) const {
  switch (field_) {
    case User: return job.User;
    case JobName: return job.Name;
    case Application: return job.PlugName;
  }
  return L"";
}

bool TextPredicate::evaluate(const tag_XmlJob& job) {
  if (pattern_.empty()) return true;
  if (upper(fc::WideToUtf8(fieldOf(job))).find(pattern_) != std::string::npos) return true;
  return field_ == JobName && job.UnicodeName[0] != 0 &&
         upper(fc::WideToUtf8(job.UnicodeName)).find(pattern_) != std::string::npos;
}

int TextPredicate::compare(const tag_XmlJob& a, const tag_XmlJob& b) {
  const wchar_t* x = fieldOf(a);
  const wchar_t* y = fieldOf(b);
  for (;; ++x, ++y) {
    const wint_t cx = std::towlower(static_cast<wint_t>(*x));
    const wint_t cy = std::towlower(static_cast<wint_t>(*y));
    if (cx != cy) return cx < cy ? -1 : 1;
    if (cx == 0) return 0;
  }
}

bool StatePredicate::evaluate(const tag_XmlJob& job) {
  short state = -1;
  if (!states_ || !states_(job.JobHandle, state)) return false;
  return completed_ ? state == 0 : state != 0;
}

std::unique_ptr<Predicate<tag_XmlJob>> buildJobFilter(const std::string& kinds, const std::string& params,
                                                      nrManagerApi* api) {
  return buildJobFilter(kinds, params, [api](uint32_t handle, short& state) {
    return api != nullptr && api->GetJobState(handle, &state);
  });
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

std::unique_ptr<Predicate<tag_XmlJob>> buildJobFilter(const std::string& kinds, const std::string& params,
                                                      JobStateSource states) {
  if (kinds.empty()) return std::make_unique<NullPredicate<tag_XmlJob>>();
  const std::vector<std::string> kindList = splitValueList(kinds, ':');
  std::vector<std::string> paramList = splitValueList(params, ':');
  if (!paramList.empty() && paramList.size() != kindList.size()) paramList.clear();
  auto all = std::make_unique<NaryPredicate<tag_XmlJob>>();
  for (size_t i = 0; i < kindList.size(); ++i) {
    const std::string& kind = kindList[i];
    const std::string param = i < paramList.size() ? paramList[i] : "";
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

PageWindow pageWindow(int page, int kept) {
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
  if (first < 1) first = 1;
  return {first, last, total};
}

}  // namespace webmon
