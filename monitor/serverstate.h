// The server list's rules without its window: the display state of a render server (from
// its record, the hour of the week, the monitor cache and the selected job's entry for it),
// the state's text, row image and text colour, the sort comparator of the server rows, and
// the schedule hand-over of the schedule command.
//
// Display states: 0 absent, 1 idle, 2 busy, 3 error or failed on the selected job,
// 4 suspended, 5 outside its weekly schedule, 6 busy on a job the cache does not hold;
// anything else is unknown.
//
// Sorting: texts compare by UTF-16 code units and only when both are non-empty (an empty
// text compares equal and falls through to the name where the column has that tie-break),
// so the order is not transitive; SortServerRows uses a merge sort, which stays inside the
// list whatever the comparator answers.
//
// User-interface thread only, but for CacheJobFacts, which reads the cache on any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "clientapi/monitor.h"
#include "datamodel/jobs/jobrecord.h"
#include "datamodel/records/recordlists.h"
#include "datamodel/servers/server.h"
#include "monitor/listcolumns.h"

namespace monitor {

// Column string ids of the server list, in their initial order.
enum ServerColumn : int {
  kSrvColName = 61245,
  kSrvColState = 61248,
  kSrvColJob = 61218,
  kSrvColCpus = 61217,
  kSrvColJobError = 61230,
  kSrvColMemory = 61233,
  kSrvColUser = 61251,
  kSrvColPlatform = 61239,
  kSrvColDisk = 61255,
  kSrvColPerf = 61228,
  kSrvColMac = 61226,
  kSrvColIp = 61229,
  kSrvColModule = 61261,
};

// Strings of the server rows.
constexpr int kStrSrvAbsent = 61204;
constexpr int kStrSrvIdle = 61227;
constexpr int kStrSrvBusy = 61206;
constexpr int kStrSrvError = 61225;
constexpr int kStrSrvOutOfSchedule = 61363;
constexpr int kStrSrvUnknown = 61250;
constexpr int kStrSrvNone = 61235;
constexpr int kStrSrvUncachedJob = 61403;
constexpr int kStrSrvAbsentError = 61276;

// Row text colours (COLORREF, 0x00BBGGRR): the monitor's shared list colours.
constexpr uint32_t kColourSrvText = 0x5C0000;
constexpr uint32_t kColourSrvGrey = 0x5C5C5C;
constexpr uint32_t kColourSrvBusy = 0x008000;
constexpr uint32_t kColourSrvFailed = 0x0000C0;

// An hour of the week: day 0 is Sunday, hour 0..23, local time.
struct WeekHour {
  int day = 0;
  int hour = 0;
};
WeekHour CurrentWeekHour();
bool InSchedule(const tag_QstSrvSchedule& schedule, WeekHour at);

// What a server's state and cells read about jobs: from the monitor cache itself
// (CacheJobFacts), or from what was read of it beforehand off the window's thread.
class ServerJobFacts {
 public:
  virtual ~ServerJobFacts() = default;
  // Whether the cache holds the job.
  virtual bool JobListed(uint32_t job) = 0;
  // The job's name; false when the cache has none.
  virtual bool JobName(uint32_t job, std::wstring& name) = 0;
  // The message the server left on the job when it failed there; false when there is none.
  virtual bool ServerError(uint32_t job, const tag_GMAC& server, std::wstring& text) = 0;
};

class CacheJobFacts final : public ServerJobFacts {
 public:
  explicit CacheJobFacts(nrCMonitor& cache) : cache_(cache) {}
  bool JobListed(uint32_t job) override { return cache_.FindJob(job) >= 0; }
  bool JobName(uint32_t job, std::wstring& name) override;
  bool ServerError(uint32_t job, const tag_GMAC& server, std::wstring& text) override;

 private:
  nrCMonitor& cache_;
};

// server null: 0. selectedJobEntry: the single selected job's entry for this server, null
// when there is none (or not exactly one selected job).
int ServerDisplayState(const tag_nrServer* server, WeekHour now, ServerJobFacts& jobs,
                       const tagQstJobServer* selectedJobEntry);
inline int ServerDisplayState(const tag_nrServer* server, WeekHour now, nrCMonitor& cache,
                              const tagQstJobServer* selectedJobEntry) {
  CacheJobFacts jobs(cache);
  return ServerDisplayState(server, now, jobs, selectedJobEntry);
}

// The cell text of a server row in the column of that string id; false for a column that
// is none of the server list's (the cell keeps its text). selectedJob: the handle of the
// single selected job, or none. modules: the server's module list, null when it has none.
struct ServerCellContext {
  ServerCellContext(nrCMonitor& cache, const StringLookup& strings, bool hasSelectedJob = false,
                    uint32_t selectedJob = 0)
      : own(cache), jobs(own), strings(strings), hasSelectedJob(hasSelectedJob), selectedJob(selectedJob) {}
  ServerCellContext(ServerJobFacts& facts, nrCMonitor& cache, const StringLookup& strings, bool hasSelectedJob,
                    uint32_t selectedJob)
      : own(cache), jobs(facts), strings(strings), hasSelectedJob(hasSelectedJob), selectedJob(selectedJob) {}
  ServerCellContext(const ServerCellContext&) = delete;
  ServerCellContext& operator=(const ServerCellContext&) = delete;

  CacheJobFacts own;
  ServerJobFacts& jobs;
  const StringLookup& strings;
  bool hasSelectedJob = false;
  uint32_t selectedJob = 0;
};
bool ServerCellText(int column, const tag_nrServer& server, int state, const nrCModuleInfoList* modules,
                    const ServerCellContext& context, std::wstring& text);
// The description of the server's own program module (the first of type 2), or empty.
std::wstring ServerModuleDescription(const nrCModuleInfoList* modules);

struct ServerStateLook {
  int textId = kStrSrvUnknown;
  int image = 0;  // 0..3, plus 4 when the server is active on the selected job
};
ServerStateLook ServerStateTextAndImage(int state, const tagQstJobServer* selectedJobEntry);
uint32_t ServerTextColour(int state);

// The dotted IPv4 text as an unsigned number, first byte highest; 0xFFFFFFFF when the text
// is no address of four decimal bytes.
uint32_t ParseIpv4(const std::wstring& text);
// The MAC text of the list's MAC column (the server's handle text).
std::wstring MacText(const tag_GMAC& mac);
// Memory in whole megabytes (the float total when it is set, else the 32-bit one).
uint32_t MemoryMegabytes(const tag_GSYSINFO& info);

// One server as the sort sees it.
struct ServerSortRow {
  tag_nrServer record{};
  int state = 0;            // display state
  std::wstring module;      // description of the server's own module, empty when none
};

class ServerComparator {
 public:
  // column: a column's string id, or -1 (by name); ascending: non-zero.
  ServerComparator(nrCMonitor& cache, StringLookup strings, int column, int ascending)
      : own_(std::make_shared<CacheJobFacts>(cache)),
        jobs_(own_.get()),
        strings_(std::move(strings)),
        column_(column),
        ascending_(ascending != 0) {}
  ServerComparator(ServerJobFacts& jobs, StringLookup strings, int column, int ascending)
      : jobs_(&jobs), strings_(std::move(strings)), column_(column), ascending_(ascending != 0) {}
  // <0, 0 or >0 in display order.
  int Compare(const ServerSortRow& a, const ServerSortRow& b) const;

 private:
  int CompareAscending(const ServerSortRow& a, const ServerSortRow& b) const;
  std::wstring JobName(const tag_nrServer& s) const;

  std::shared_ptr<CacheJobFacts> own_;
  ServerJobFacts* jobs_;
  StringLookup strings_;
  int column_;
  bool ascending_;
};

void SortServerRows(std::vector<ServerSortRow>& rows, const ServerComparator& comparator);

// The schedule command's hand-over to one server: the seven hour masks of the edited
// schedule replace the server's, its own two priorities stay.
void ApplyScheduleMasks(tag_QstSrvSchedule& server, const tag_QstSrvSchedule& edited);

}  // namespace monitor
