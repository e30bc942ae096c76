// The job report file: an optional summary of the job (name, user, computer, times) and a
// table of its completed tasks (start date, start time, task number, seconds, server),
// fields joined by a tab, a comma or a blank and optionally quoted.
//
// The file is UTF-8 with CR LF line ends, as the monitor's other text files. The summary
// lines are the language file's formats with one argument each; they are filled through
// the checked formatter, so a format that does not take a text prints as it stands.
#pragma once

#include <string>

#include "clientapi/monitor.h"
#include "datamodel/jobs/job.h"
#include "monitor/listcolumns.h"

namespace monitor {

// The question asked when a report's file name is empty (job report and module report).
inline constexpr int kStrReportNoPath = 61343;

struct ReportOptions {
  std::wstring path;
  int summary = 0;    // 0 writes the summary
  bool quote = false;
  int separator = 0;  // 0 tab, 1 comma, any other one blank
};

// The report's text (lines ending in "\n"); each summary text is a line of its own.
std::wstring JobReportText(nrCJob& job, const ReportOptions& options, nrCMonitor& cache,
                           const StringLookup& strings);
// A time as the user's locale writes it ("%x", "%X" or both); empty for an unset time.
std::wstring LocaleTime(const tag_GTIME& time, const char* format);
// The file's bytes: the text in UTF-8 with CR LF line ends.
std::string ReportFileBytes(const std::wstring& text);

}  // namespace monitor
