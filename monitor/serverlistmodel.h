// The server list's rows without its window (CServerList's fill): the full list of every
// server copied from the monitor cache, kept in sort order; the visible list, the servers
// that pass the column filters; the rows, restricted to the group tree's selected node;
// the row-to-server list (row i shows the server of Mac(i)); and the selection, taken from
// the rows at each fill that re-reads the cache and put back at every fill.
//
// A fill and a single-server update hold the manager interface's notification delivery
// for their whole run (released on every path). The servers that notices changed, and every
// server after a load or a rebuild, are read off the window's thread instead (ReadServers,
// ReadAllServers, under the hold there, with what their rows show of jobs) and shown from
// what was read (ShowServers, Reload), so that the window neither waits for the notices
// being applied nor applies the held ones itself. An updated row keeps its
// place: it is neither re-sorted nor re-filtered until the next fill; any failure of an
// update (server not listed, gone from the cache, not copied, no row) becomes a fill that
// re-reads the cache. A server's module list is fetched from the manager when a shown column
// first needs it and kept with the server; a failed fetch is tried again at the next fill.
//
// The rows live in a ServerRowsView (the list control, or a test's recording double).
//
// User-interface thread only, but for ReadServers, which runs on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "clientapi/monitor.h"
#include "datamodel/api/managerapi.h"
#include "datamodel/records/recordlists.h"
#include "datamodel/servers/server.h"
#include "datamodel/servers/servergroups.h"
#include "monitor/listcolumns.h"
#include "monitor/serverstate.h"

namespace monitor {

// What the rows are shown in.
class ServerRowsView {
 public:
  virtual ~ServerRowsView() = default;
  virtual void DeleteAllRows() = 0;
  // Appends a row with that state image; its index.
  virtual int AppendRow(int image) = 0;
  virtual bool RowSelected(int row) const = 0;
  virtual void SelectRow(int row) = 0;
  virtual void SetRowImage(int row, int image) = 0;
  // The column string ids in header order.
  virtual std::vector<int> ShownColumns() const = 0;
  // The cells in header order and the row's text colour (COLORREF).
  virtual void SetCells(int row, const std::vector<std::wstring>& cells, uint32_t colour) = 0;
};

// What the list reads from around it.
struct ServerListSources {
  // The job list's selected jobs, in its order.
  std::function<std::vector<uint32_t>()> selectedJobs;
  // Item data of the group tree's selected node, 0 when none.
  std::function<uint32_t()> treeNode;
  // The plug-in of that number in the plug-in collection; false when there is none.
  std::function<bool(int number, FARMCORE_DESCRIPTOR& out)> plugin;
  nrCServerGroupCollection* localGroups = nullptr;
  nrCServerGroupCollection* managerGroups = nullptr;
  // The hour of the week now (local time); CurrentWeekHour when not set.
  std::function<WeekHour()> now;
};

// One server of the full list.
struct ServerOrder {
  std::unique_ptr<nrCServer> server;
  std::unique_ptr<nrCModuleInfoList> modules;  // null: not fetched, or the fetch failed
  int cacheIndex = -1;
  bool selected = false;
};

// One server as read off the window's thread, with what its row shows of jobs.
struct ServerRead {
  tag_GMAC mac{};
  int cacheIndex = -1;
  std::unique_ptr<nrCServer> server;  // null: the cache does not hold it (or it was not copied)
  uint32_t currentJob = 0;            // the server's current job as read
  bool jobListed = false;             // the cache holds the server's current job
  bool hasJobName = false;
  std::wstring jobName;               // its current job's name
  bool hasError = false;
  std::wstring error;                 // its message on the selected job, when it failed there
};

// The servers read for the selection of that time.
struct ServerReads {
  std::vector<uint32_t> selectedJobs;
  std::unique_ptr<nrCJobInfo> job;  // exactly one selected job's information, when it was read
  std::vector<ServerRead> servers;
};

// Reads those servers and, for exactly one selected job, that job from the cache, holding
// the notifications while it reads (api may be null: no hold).
ServerReads ReadServers(nrCMonitor& cache, nrManagerApi22* api, const std::vector<tag_GMAC>& macs,
                        const std::vector<uint32_t>& selectedJobs);
// The same for every server the cache holds, in its order.
ServerReads ReadAllServers(nrCMonitor& cache, nrManagerApi22* api, const std::vector<uint32_t>& selectedJobs);

class ServerListModel {
 public:
  // sortColumn / sortAscending: the application's sort state (-1: by name; non-zero:
  // ascending), read and stored by SetSort.
  ServerListModel(nrCMonitor& cache, nrManagerApi22& api, GListColumns& columns, StringLookup strings,
                  int& sortColumn, int& sortAscending, ServerRowsView& rows, ServerListSources sources);
  ServerListModel(const ServerListModel&) = delete;
  ServerListModel& operator=(const ServerListModel&) = delete;

  // Rebuilds every row; fetch: the full list is first read again from the cache.
  void Fill(bool fetch);
  // One server's object and row from the cache (see the header comment for failures).
  void UpdateServer(const tag_GMAC& mac);
  // The servers' objects and rows from what was read of them, reading nothing from the cache
  // nor holding anything; false, with nothing changed, when the job selection is no longer
  // the one they were read for (the caller reads them again). A server the list does not
  // hold, or one without a row, becomes a fill that re-reads the cache, as in UpdateServer.
  bool ShowServers(ServerReads reads);
  // Fill(true) from every server read of the cache (ReadAllServers), reading nothing from the
  // cache nor holding anything; false, with nothing changed, when the job selection is no
  // longer the one they were read for.
  bool Reload(ServerReads reads);
  // The job list's selected jobs, in its order.
  std::vector<uint32_t> SelectedJobs() const;
  // Empties the rows and the row-to-server list; the full list stays until the next fetch.
  void ClearRows();
  // A sort request of the header: stored and applied when it differs from the stored one.
  void SetSort(int column, int ascending);

  // The server of a row (all-zero MAC outside the rows).
  tag_GMAC Mac(int row) const;
  int RowCount() const { return static_cast<int>(rowMacs_.size()); }
  int FindRow(const tag_GMAC& mac) const;
  // The full list's record of the server, null when it has none.
  ServerOrder* Find(const tag_GMAC& mac);
  int ServerCount() const { return static_cast<int>(full_.size()); }
  // The server's display state now; 0 when the full list does not hold it.
  int DisplayStateOf(const tag_GMAC& mac);
  // The record's module list, fetched from the manager when it has none yet.
  const nrCModuleInfoList* Modules(ServerOrder& record);

 private:
  // The single selected job, read from the cache; false when there is not exactly one.
  bool SelectedJob(nrCJobInfo& job, uint32_t& handle) const;
  WeekHour Now() const;
  void Sort(ServerJobFacts& facts);
  bool PassesFilter(ServerOrder& record, int state, ServerJobFacts& facts);
  void CollectFilterValues(ServerOrder& record, int state, ServerJobFacts& facts);
  std::wstring FilterText(int column, ServerOrder& record, int state, ServerJobFacts& facts);
  // The full list from these records: selection from the rows, filter values, sort order.
  void TakeRecords(std::vector<std::unique_ptr<ServerOrder>> records, ServerJobFacts& facts);
  // The visible list and the rows from the full list; job: the single selected job, or null.
  void ShowRows(ServerJobFacts& facts, nrCJobInfo* job, uint32_t jobHandle);
  void FillRow(int row, ServerOrder& record, int state, const ServerCellContext& context);
  bool RowShown(uint32_t node, ServerOrder& record, const tagQstJobServer* entry) const;

  nrCMonitor& cache_;
  nrManagerApi22& api_;
  GListColumns& columns_;
  StringLookup strings_;
  int& sortColumn_;
  int& sortAscending_;
  ServerRowsView& rows_;
  ServerListSources sources_;
  std::vector<std::unique_ptr<ServerOrder>> full_;
  std::vector<ServerOrder*> visible_;
  std::vector<tag_GMAC> rowMacs_;
};

}  // namespace monitor
