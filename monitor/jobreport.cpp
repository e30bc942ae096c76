// The job report file's summary and task table, written as text.
#include "monitor/jobreport.h"

#include <ctime>

#include "foundation/core/textcodec.h"
#include "foundation/core/wformat.h"
#include "monitor/joblistmodel.h"

namespace monitor {

namespace {

// Builds a job's report as one string and turns it into the bytes of a file. JobReportText appends
// the summary lines, then a caption line and one line per completed task, with LocaleTime for the
// times and the cache for server names. It ends lines with LF alone, so ReportFileBytes has to run
// on the finished text to add the CRs and encode it.
constexpr int kStrReportTitle = 61345;
constexpr int kStrReportName = 61346;
constexpr int kStrReportUser = 61347;
constexpr int kStrReportComputer = 61348;
constexpr int kStrReportSubmitted = 61349;
constexpr int kStrReportStarted = 61350;
constexpr int kStrReportEnded = 61351;
// In the order of the fields array in JobReportText; a new column needs its place in both, and in
// the loop that counts to 5.
constexpr int kStrReportColumns[] = {61358, 61359, 61360, 61361, 61362};

std::wstring One(const StringLookup& strings, int id, const std::wstring& arg) {
  return fc::WFormatChecked(strings(id).c_str(), {arg});
}

}  // namespace

std::wstring LocaleTime(const tag_GTIME& t, const char* format) {
  if (t.year == 0) return L"";
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0: March 2024 becomes 124 and 2.
  tm.tm_year = t.year - 1900;
  tm.tm_mon = t.month - 1;
  tm.tm_mday = t.day;
  tm.tm_hour = t.hour;
  tm.tm_min = t.minute;
  tm.tm_sec = t.second;
  tm.tm_wday = t.dayOfWeek;
  char buffer[128];
  // strftime returns 0 when the result does not fit the buffer, which gives an empty text.
  const size_t n = std::strftime(buffer, sizeof buffer, format, &tm);
  return fc::Utf8ToWide(buffer, n);
}

std::wstring JobReportText(nrCJob& job, const ReportOptions& options, nrCMonitor& cache,
                           const StringLookup& strings) {
  std::wstring out;
  const tag_XmlJob& r = *job.Job();
  if (options.summary == 0) {
    // One line per text (the language file's texts hold no line ends), then an empty line.
    out += strings(kStrReportTitle) + L"\n";
    out += One(strings, kStrReportName, job.UnicodeName()) + L"\n";
    if (job.User()[0] != 0) out += One(strings, kStrReportUser, job.User()) + L"\n";
    if (job.Computer()[0] != 0) out += One(strings, kStrReportComputer, job.Computer()) + L"\n";
    if (r.Submitted.year != 0) out += One(strings, kStrReportSubmitted, LocaleTime(r.Submitted, "%x %X")) + L"\n";
    // The start and end lines are written even without a time, with a text in its place; user,
    // computer and submission lines are left out when unset.
    out += One(strings, kStrReportStarted,
               r.Started.year != 0 ? LocaleTime(r.Started, "%x %X") : strings(kStrWaiting)) + L"\n";
    out += One(strings, kStrReportEnded, r.Ended.year != 0 ? LocaleTime(r.Ended, "%x %X") : strings(kStrNotEnded)) +
           L"\n";
    out += L"\n";
  }
  // Without a task manager the report stops before the caption line.
  nrTaskManager* tasks = job.Tasks();
  if (tasks == nullptr) return out;
  const std::wstring q = options.quote ? L"\"" : L"";
  const std::wstring s = options.separator == 0 ? L"\t" : (options.separator == 1 ? L"," : L" ");
  std::wstring line;
  for (int id : kStrReportColumns) line += (line.empty() ? L"" : s) + q + strings(id) + q;
  out += line + L"\n";
  for (int i = 0; i < tasks->TaskCount(); ++i) {
    const tagJOBTASKS& t = (*tasks)[i];
    if (t.State != TASK_COMPLETE) continue;
    QSString::CStr server;
    // A failed lookup or a null name falls back to the text for unknown, so the row keeps its five
    // fields.
    std::wstring serverName = cache.GetServerNameByMac(t.Server, server) && server.Data() != nullptr
                                  ? server.Wstr()
                                  : strings(kStrUnknown);
    // Task 42 prints as 00042, and an Elapsed of 12345 as 12.345.
    const std::wstring fields[] = {
        LocaleTime(t.Assigned, "%x"), LocaleTime(t.Assigned, "%X"), fc::WFormat(L"%05d", static_cast<int>(t.hTask)),
        fc::WFormat(L"%.3f", static_cast<double>(static_cast<float>(t.Elapsed) / 1000.0f)), serverName};
    line.clear();
    for (size_t f = 0; f < 5; ++f) line += (f == 0 ? L"" : s) + q + fields[f] + q;
    out += line + L"\n";
  }
  return out;
}

std::string ReportFileBytes(const std::wstring& text) {
  std::wstring lines;
  lines.reserve(text.size() + text.size() / 32);
  for (wchar_t c : text) {
    // Expects LF alone; a CR already standing before it would be doubled.
    if (c == L'\n') lines += L'\r';
    lines += c;
  }
  return fc::WideToUtf8(lines);
}

}  // namespace monitor
