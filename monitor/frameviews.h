// What the main frame asks of the views it lays out: the job list, the job display, the
// server list, the server-group tree and the job-log cache. The views themselves live in
// their own classes and plug into the frame through these interfaces; until a view exists
// the frame holds the null form below, which does nothing and holds no jobs.
//
// User-interface thread only: the frame calls these from its message handlers and timer.
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/core/timetext.h"
#include "monitor/joblistmodel.h"
#include "monitor/serverlistmodel.h"

namespace monitor {

inline constexpr uint32_t kNoJob = 0xFFFFFFFFu;

// What JobDisplayView::Show takes besides a row of the job list.
inline constexpr int kShowNoJob = -1;         // clears the display
inline constexpr int kShowRefresh = -2;       // the shown job again, from the cache
inline constexpr int kShowTabChanged = -3;    // the shown job on the tab just chosen

class JobListView {
 public:
  virtual ~JobListView() = default;
  // Rebuilds the rows from the cache; with reload, first reloads the job collection.
  virtual void Rebuild(bool reload) = 0;
  // Rebuild(true) from jobs read off the window's thread (ReadJobOrders).
  virtual void Reload(std::vector<JobOrder> jobs) {
    (void)jobs;
    Rebuild(true);
  }
  virtual void AddJob(uint32_t handle) = 0;
  // The same for jobs read off the window's thread (ReadJobOrdersOf): a job the cache did
  // not list, or the list holds already, is left out.
  virtual void AddJobs(const std::vector<JobOrder>& jobs) {
    for (const JobOrder& job : jobs) AddJob(job.job.JobHandle);
  }
  virtual void UpdateJob(uint32_t handle) = 0;
  // Changed jobs read off the window's thread (ReadJobOrdersOf); a rebuild they need is
  // made once.
  virtual void UpdateJobs(const std::vector<JobOrder>& jobs) {
    for (const JobOrder& job : jobs) UpdateJob(job.job.JobHandle);
  }
  // The cache has gained records of listed jobs; last: no more are coming.
  virtual void RecordsArrived(bool last) { (void)last; }
  // The jobs listed without their record, for ReadArrivedRecords off the window's thread.
  virtual std::vector<JobPlace> JobsWithoutRecord() const { return {}; }
  // RecordsArrived from the records read off the window's thread (ReadArrivedRecords).
  virtual void RecordsRead(bool last, const std::vector<JobOrder>& arrived) {
    (void)arrived;
    RecordsArrived(last);
  }
  // Reloads the collection from the (now empty) cache and deletes every row.
  virtual void Clear() = 0;
  // The handle of the job put into the job display, kNoJob when none.
  virtual uint32_t DisplayedJob() const = 0;
  virtual int JobCount() const = 0;
  virtual int ShownCount() const = 0;
};

class JobDisplayView {
 public:
  virtual ~JobDisplayView() = default;
  // A row of the job list, or kShowNoJob or kShowRefresh.
  virtual void Show(int row) = 0;
};

class ServerListView {
 public:
  virtual ~ServerListView() = default;
  virtual void Rebuild(bool reload) = 0;
  virtual void UpdateServer(const tag_GMAC& server) = 0;
  // The job selection the rows show servers for: what ReadServers reads them with.
  virtual std::vector<uint32_t> SelectedJobs() const { return {}; }
  // Servers read off the window's thread (ReadServers); false when the selection changed
  // meanwhile and they are to be read again.
  virtual bool ShowServers(ServerReads reads) {
    for (const ServerRead& read : reads.servers) UpdateServer(read.mac);
    return true;
  }
  // Rebuild(true) from every server read off the window's thread (ReadAllServers); false
  // when the selection changed meanwhile (nothing done).
  virtual bool RebuildFrom(ServerReads reads) {
    (void)reads;
    Rebuild(true);
    return true;
  }
  virtual void Clear() = 0;
};

class ServerTreeView {
 public:
  virtual ~ServerTreeView() = default;
  // Refills the tree from the manager and local group collections.
  virtual void Refill() = 0;
};

class JobLogCache {
 public:
  virtual ~JobLogCache() = default;
  // Removes the job's entry and deletes its file when it exists.
  virtual void RemoveJob(uint32_t handle) = 0;
  // Removes every entry, deleting each entry's file.
  virtual void RemoveAll() = 0;
};

// The views a frame starts with: nothing shown, nothing held.
class NullViews : public JobListView, public JobDisplayView, public ServerListView, public ServerTreeView,
                  public JobLogCache {
 public:
  void Rebuild(bool) override {}
  void AddJob(uint32_t) override {}
  void UpdateJob(uint32_t) override {}
  void Clear() override {}
  uint32_t DisplayedJob() const override { return kNoJob; }
  int JobCount() const override { return 0; }
  int ShownCount() const override { return 0; }
  void Show(int) override {}
  void UpdateServer(const tag_GMAC&) override {}
  void Refill() override {}
  void RemoveJob(uint32_t) override {}
  void RemoveAll() override {}
};

// The frame's view pointers; each may be replaced by a real view (the frame never owns them).
struct FrameViews {
  JobListView* jobList = nullptr;
  JobDisplayView* jobDisplay = nullptr;
  ServerListView* serverList = nullptr;
  ServerTreeView* serverTree = nullptr;
  JobLogCache* logCache = nullptr;
};

}  // namespace monitor
