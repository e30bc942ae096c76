// A render server's display state and its texts for the server list.
#include "monitor/serverstate.h"

#include <algorithm>
#include <cstdio>

#include "monitor/joblogcache.h"
#include "monitor/monitortext.h"

namespace monitor {

namespace {

// Texts compare only when both are non-empty.
int CompareServerTexts(const wchar_t* a, const wchar_t* b) {
  // Zero for an empty side lets the caller's name tie-break decide. It also means "B" equals ""
  // and "" equals "A" while "A" still sorts before "B".
  if (a[0] == L'\0' || b[0] == L'\0') return 0;
  return CompareUtf16(a, b);
}

// Compares instead of subtracting, because the unsigned values passed in, such as ParseIpv4
// results, would wrap: 1 - 2 is a huge positive number.
template <typename T>
int CompareNumbers(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

}  // namespace

std::wstring MacText(const tag_GMAC& mac) {
  // The dollar sign has a lower code unit than digits and letters, so in an ascending sort by MAC
  // the null ones come ahead of texts starting with either.
  if (gIsMacNull(&mac)) return L"$$$$$$$$$$$$";
  wchar_t text[64] = {};
  gMac2StringCondensed(&mac, text);
  return text;
}

WeekHour CurrentWeekHour() {
  tag_GTIME now;
  gGetLocalTime(&now);
  return WeekHour{now.dayOfWeek, now.hour};
}

bool InSchedule(const tag_QstSrvSchedule& schedule, WeekHour at) {
  // The range check must come first, since day indexes the mask array and hour is a shift count.
  // An hour outside the week counts as out of schedule.
  if (at.day < 0 || at.day > 6 || at.hour < 0 || at.hour > 23) return false;
  // Bit h of a day's mask stands for hour h: a mask of 0x300 has bits 8 and 9 set, so hours 8 and
  // 9 are in the schedule and hour 10 is not.
  return (schedule.Days[at.day] >> at.hour & 1u) != 0;
}

bool CacheJobFacts::JobName(uint32_t job, std::wstring& name) {
  QSString::CStr text;
  // A null text counts as no name even when the lookup succeeds; on false the caller's string is
  // left as it was.
  if (!cache_.GetJobNameByHandle(job, text) || text.Data() == nullptr) return false;
  name = text.Data();
  return true;
}

bool CacheJobFacts::ServerError(uint32_t job, const tag_GMAC& server, std::wstring& text) {
  QSString::CStr error;
  if (!cache_.GetJobServerErrorByHandle(job, server, error) || error.Data() == nullptr) return false;
  text = error.Data();
  return true;
}

int ServerDisplayState(const tag_nrServer* server, WeekHour now, ServerJobFacts& jobs,
                       const tagQstJobServer* selectedJobEntry) {
  if (server == nullptr) return 0;
  // The schedule outranks the stored status and the job entry, so even a busy server reads as 5
  // outside its hours.
  if (!InSchedule(server->Schedule, now)) return 5;
  const int s = static_cast<int>(server->CurStatus);
  // Tested before the job entry, so a busy server whose job is not listed stays 6 even if it also
  // failed on the selected job.
  if (s == 2 && !jobs.JobListed(server->CurrentJob)) return 6;
  // Absent and suspended servers return here, so an old failure cannot mark them: with an active,
  // failed entry, status 0 stays 0 while status 1 becomes 3.
  if (s == 0 || s == 4) return s;
  if (selectedJobEntry != nullptr && selectedJobEntry->SrvActive && selectedJobEntry->SrvRTFailed) return 3;
  return s;
}

ServerStateLook ServerStateTextAndImage(int state, const tagQstJobServer* selectedJobEntry) {
  ServerStateLook look;
  switch (state) {
    case 0: look = {kStrSrvAbsent, 0}; break;
    case 1: look = {kStrSrvIdle, 1}; break;
    case 2: look = {kStrSrvBusy, 2}; break;
    case 3: look = {kStrSrvError, 3}; break;
    case 4: look = {kStrSrvAbsent, 0}; break;
    case 5: look = {kStrSrvOutOfSchedule, 0}; break;
    case 6: look = {kStrSrvError, 3}; break;
    default: look = {kStrSrvUnknown, 0}; break;
  }
  // The second set of four images marks activity on the selected job: a busy server there gets 2 +
  // 4 = 6. That is an image index, not display state 6.
  if (selectedJobEntry != nullptr && selectedJobEntry->SrvActive) look.image += 4;
  return look;
}

std::wstring ServerModuleDescription(const nrCModuleInfoList* modules) {
  if (modules == nullptr) return {};
  for (int i = 0; i < modules->Count(); ++i)
    if ((*modules)[i].Type == 2) return (*modules)[i].Description;
  return {};
}

bool ServerCellText(int column, const tag_nrServer& s, int state, const nrCModuleInfoList* modules,
                    const ServerCellContext& c, std::wstring& text) {
  wchar_t number[64];
  switch (column) {
    case kSrvColName: text = s.SysInfo.ComputerName; return true;
    // Only the text id is needed, and the job entry affects only the image, so null is passed.
    case kSrvColState: text = c.strings(ServerStateTextAndImage(state, nullptr).textId); return true;
    case kSrvColJob:
      // The job is named only in display state 2. States 5 and 6 show the None text even when the
      // record says busy.
      if (state != 2 || !c.jobs.JobName(s.CurrentJob, text)) text = c.strings(kStrSrvNone);
      return true;
    case kSrvColCpus: text = std::to_wstring(s.SysInfo.NumCpus); return true;
    case kSrvColJobError: {
      if (state == 0) {
        text = c.strings(kStrSrvAbsentError);
      } else if (state == 6) {
        text = c.strings(kStrSrvUncachedJob);
      } else {
        std::wstring error;
        // The error is looked up only with a single selected job; without one, or without a
        // message, the cell shows the None text.
        text = c.hasSelectedJob && c.jobs.ServerError(c.selectedJob, s.Handle, error) ? OneLine(error.c_str())
                                                                                       : c.strings(kStrSrvNone);
      }
      return true;
    }
    case kSrvColUser: text = s.SysInfo.User[0] != L'\0' ? std::wstring(s.SysInfo.User) : c.strings(kStrSrvUnknown); return true;
    case kSrvColMemory:
      text = s.SysInfo.TotalMemoryF > 0 ? FormatKiloMega(s.SysInfo.TotalMemoryF, false)
                                        : FormatKiloMega(s.SysInfo.TotalMemory, false);
      return true;
    case kSrvColPlatform: text = s.SysInfo.Platform; return true;
    case kSrvColDisk: text = FormatKiloMega(s.SysInfo.WorkDiskSpace, true); return true;
    case kSrvColPerf:
      std::swprintf(number, 64, L"%.2f", static_cast<double>(s.PerfIndex));
      text = number;
      return true;
    case kSrvColMac: text = MacText(s.Handle); return true;
    case kSrvColIp: text = s.SysInfo.IPAddress; return true;
    case kSrvColModule: text = ServerModuleDescription(modules); return true;
    default: return false;
  }
}

uint32_t ServerTextColour(int state) {
  switch (state) {
    case 0: case 4: case 5: return kColourSrvGrey;
    case 2: return kColourSrvBusy;
    case 3: case 6: return kColourSrvFailed;
    default: return kColourSrvText;
  }
}

uint32_t ParseIpv4(const std::wstring& text) {
  uint32_t value = 0;
  size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= text.size() || text[i] != L'.') return 0xFFFFFFFFu;
      ++i;
    }
    uint32_t byte = 0;
    size_t digits = 0;
    // Reading stops after a fourth digit, which is enough for the check below to refuse "1234" and
    // keeps the sum from overflowing on long digit runs.
    while (i < text.size() && text[i] >= L'0' && text[i] <= L'9' && digits < 4) {
      byte = byte * 10 + static_cast<uint32_t>(text[i] - L'0');
      ++i;
      ++digits;
    }
    if (digits == 0 || digits > 3 || byte > 255) return 0xFFFFFFFFu;
    value = value << 8 | byte;
  }
  // Text left after the fourth part makes it no address. The failure value is the largest 32-bit
  // number, so such rows sort last when ascending.
  return i == text.size() ? value : 0xFFFFFFFFu;
}

uint32_t MemoryMegabytes(const tag_GSYSINFO& info) {
  // Both branches drop the fraction, so servers within the same megabyte compare equal and are
  // ordered by name.
  if (info.TotalMemoryF > 0) return static_cast<uint32_t>(info.TotalMemoryF / 1048576.0f);
  return info.TotalMemory >> 20;
}

std::wstring ServerComparator::JobName(const tag_nrServer& s) const {
  std::wstring name;
  if (jobs_->JobName(s.CurrentJob, name)) return name;
  // The None text stands in for a missing name, so these rows sort together under that word
  // instead of comparing equal to everything as an empty text would.
  return strings_(kStrSrvNone);
}

int ServerComparator::CompareAscending(const ServerSortRow& a, const ServerSortRow& b) const {
  const tag_nrServer& x = a.record;
  const tag_nrServer& y = b.record;
  int r = 0;
  bool tieByName = true;
  switch (column_) {
    case kSrvColCpus: r = CompareNumbers(x.SysInfo.NumCpus, y.SysInfo.NumCpus); break;
    case kSrvColJob: r = CompareServerTexts(JobName(x).c_str(), JobName(y).c_str()); break;
    case kSrvColMac:
      r = CompareServerTexts(MacText(x.Handle).c_str(), MacText(y.Handle).c_str());
      tieByName = false;
      break;
    case kSrvColPerf:
      // Scaling and truncating compares four decimals: 1.23456 and 1.23458 both give 12345 and
      // fall to the name tie-break.
      r = CompareNumbers(static_cast<int64_t>(x.PerfIndex * 10000.0), static_cast<int64_t>(y.PerfIndex * 10000.0));
      break;
    case kSrvColIp:
      r = CompareNumbers(ParseIpv4(x.SysInfo.IPAddress), ParseIpv4(y.SysInfo.IPAddress));
      tieByName = false;
      break;
    case kSrvColMemory: r = CompareNumbers(MemoryMegabytes(x.SysInfo), MemoryMegabytes(y.SysInfo)); break;
    case kSrvColPlatform: r = CompareServerTexts(x.SysInfo.Platform, y.SysInfo.Platform); break;
    case kSrvColState:
      r = CompareServerTexts(strings_(ServerStateTextAndImage(a.state, nullptr).textId).c_str(),
                       strings_(ServerStateTextAndImage(b.state, nullptr).textId).c_str());
      break;
    case kSrvColUser: r = CompareServerTexts(x.SysInfo.User, y.SysInfo.User); break;
    case kSrvColDisk: r = CompareNumbers(x.SysInfo.WorkDiskSpace, y.SysInfo.WorkDiskSpace); break;
    case kSrvColModule:
      // A space replaces an empty description, because CompareServerTexts would call an empty one
      // equal to any other. Servers without a module thus sort ahead of descriptions that begin
      // with a letter.
      r = CompareServerTexts(a.module.empty() ? L" " : a.module.c_str(), b.module.empty() ? L" " : b.module.c_str());
      tieByName = false;
      break;
    default:
      // Covers the name column, -1 for no column, and the job error column, which has no case of
      // its own and so sorts by name.
      return CompareServerTexts(x.SysInfo.ComputerName, y.SysInfo.ComputerName);
  }
  if (r == 0 && tieByName) r = CompareServerTexts(x.SysInfo.ComputerName, y.SysInfo.ComputerName);
  return r;
}

int ServerComparator::Compare(const ServerSortRow& a, const ServerSortRow& b) const {
  const int r = CompareAscending(a, b);
  // The whole result is negated, tie-break included, so names within a tie also run backwards when
  // descending.
  return ascending_ ? r : -r;
}

void SortServerRows(std::vector<ServerSortRow>& rows, const ServerComparator& comparator) {
  // Only a negative result places a row earlier, so rows that compare equal keep their incoming
  // order in either direction.
  std::stable_sort(rows.begin(), rows.end(),
                   [&](const ServerSortRow& a, const ServerSortRow& b) { return comparator.Compare(a, b) < 0; });
}

void ApplyScheduleMasks(tag_QstSrvSchedule& server, const tag_QstSrvSchedule& edited) {
  for (int d = 0; d < 7; ++d) server.Days[d] = edited.Days[d];
}

}  // namespace monitor
