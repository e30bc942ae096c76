// The server list's records from the cache, their sort order and filter, and the rows
// they give the view.
#include "monitor/serverlistmodel.h"

#include <algorithm>
#include <optional>

#include "datamodel/jobs/job.h"
#include "monitor/heldjob.h"
#include "monitor/servertree.h"

namespace monitor {

// Turns copies of the cached servers into the rows of a list view. Records enter through
// TakeRecords, which carries the selection over, collects the filter values and sorts; ShowRows
// then applies the column filters and the tree node and appends the rows that remain. A row can
// also be refreshed in place, either from the cache or from data read beforehand on another
// thread. The full list owns the records, the visible list only points into it, and the row-to-MAC
// list has to match the view's rows index for index. The sort column and direction are references
// to the caller's variables, so a change here is seen there too.
ServerListModel::ServerListModel(nrCMonitor& cache, nrManagerApi22& api, GListColumns& columns, StringLookup strings,
                                 int& sortColumn, int& sortAscending, ServerRowsView& rows, ServerListSources sources)
    : cache_(cache),
      api_(api),
      columns_(columns),
      strings_(std::move(strings)),
      sortColumn_(sortColumn),
      sortAscending_(sortAscending),
      rows_(rows),
      sources_(std::move(sources)) {}

WeekHour ServerListModel::Now() const { return sources_.now ? sources_.now() : CurrentWeekHour(); }

// True only for exactly one selected job that the cache can still deliver; none or two give false.
// The handle is written before the cache is asked, so it counts only together with a true result.
bool ServerListModel::SelectedJob(nrCJobInfo& job, uint32_t& handle) const {
  if (!sources_.selectedJobs) return false;
  const std::vector<uint32_t> jobs = sources_.selectedJobs();
  if (jobs.size() != 1) return false;
  handle = jobs.front();
  return cache_.GetJobByHandle(handle, job);
}

// A list is kept only when the fetch succeeds; otherwise the record stays without one and the next
// call asks the manager again. Refreshing a single server keeps the list, while TakeRecords starts
// with new records that have none.
const nrCModuleInfoList* ServerListModel::Modules(ServerOrder& record) {
  if (record.modules == nullptr && record.server != nullptr) {
    auto list = std::make_unique<nrCModuleInfoList>();
    if (api_.GetServerModuleList(record.server->Handle(), *list)) record.modules = std::move(list);
  }
  return record.modules.get();
}

// The pointer stays good while the record is in the full list: Sort moves the owning pointers but
// not the records, whereas TakeRecords destroys the old ones.
ServerOrder* ServerListModel::Find(const tag_GMAC& mac) {
  for (auto& r : full_)
    if (r->server->Handle() == mac) return r.get();
  return nullptr;
}

// A result of -1 is normal for a server that the filter or the tree node keeps out of the rows,
// even though Find still returns it.
int ServerListModel::FindRow(const tag_GMAC& mac) const {
  const auto it = std::find(rowMacs_.begin(), rowMacs_.end(), mac);
  return it == rowMacs_.end() ? -1 : static_cast<int>(it - rowMacs_.begin());
}

tag_GMAC ServerListModel::Mac(int row) const {
  return row >= 0 && row < RowCount() ? rowMacs_[static_cast<size_t>(row)] : tag_GMAC{};
}

int ServerListModel::DisplayStateOf(const tag_GMAC& mac) {
  ServerOrder* record = Find(mac);
  if (record == nullptr) return 0;
  nrCJobInfo job;
  uint32_t handle = 0;
  const bool one = SelectedJob(job, handle);
  // The job's entry counts only when one single job is selected; otherwise the state comes from
  // the server alone.
  return ServerDisplayState(record->server->Server(), Now(), cache_, one ? job.GetServer(mac) : nullptr);
}

// Sorts copies of the server data and then puts the records in the same order. States are worked
// out without a job entry, so the order does not depend on which job is selected.
void ServerListModel::Sort(ServerJobFacts& facts) {
  const WeekHour now = Now();
  std::vector<ServerSortRow> rows;
  rows.reserve(full_.size());
  const bool byModule = sortColumn_ == kSrvColModule;
  for (auto& r : full_) {
    ServerSortRow row;
    row.record = *r->server->Server();
    row.state = ServerDisplayState(r->server->Server(), now, facts, nullptr);
    // Sorting by module needs every server's list, so missing ones are fetched here. For other
    // columns the lists already at hand are enough, and the manager is not asked.
    row.module = ServerModuleDescription(byModule ? Modules(*r) : r->modules.get());
    rows.push_back(std::move(row));
  }
  SortServerRows(rows, ServerComparator(facts, strings_, sortColumn_, sortAscending_));
  // The MACs are the cache's keys, so each sorted row names one record.
  std::vector<std::unique_ptr<ServerOrder>> sorted;
  sorted.reserve(full_.size());
  for (const ServerSortRow& row : rows) {
    for (auto& r : full_) {
      // A record that was already moved leaves a null pointer in its slot, so the null test must
      // come before the handle is read. With A, B, C sorted to C, A, B, the search for A finds
      // slot 0 while slot 2 is already empty.
      if (r != nullptr && r->server->Handle() == row.record.Handle) {
        sorted.push_back(std::move(r));
        break;
      }
    }
  }
  for (auto& r : full_)
    if (r != nullptr) sorted.push_back(std::move(r));  // never lose a record
  full_ = std::move(sorted);
}

void ServerListModel::SetSort(int column, int ascending) {
  if (column == sortColumn_ && ascending == sortAscending_) return;
  sortColumn_ = column;
  sortAscending_ = ascending;
  {
    // The block ends this hold before Fill takes its own.
    UpdateHold hold(api_);
    CacheJobFacts facts(cache_);
    Sort(facts);
  }
  // The records are already in the new order, so the rows are rebuilt from them without reading
  // the cache again.
  Fill(false);
}

// Gives the text that filters compare. Memory and disk use the bare number instead of the cell
// text, and the context is built without a selected job. CollectFilterValues and PassesFilter both
// come through here, so the offered values and the tested ones have the same form.
std::wstring ServerListModel::FilterText(int column, ServerOrder& record, int state, ServerJobFacts& facts) {
  const tag_nrServer& s = *record.server->Server();
  switch (column) {
    case kSrvColMemory: return std::to_wstring(s.SysInfo.TotalMemory);
    case kSrvColDisk: return std::to_wstring(s.SysInfo.WorkDiskSpace);
    case kSrvColModule: return std::wstring();
    default: break;
  }
  std::wstring text;
  ServerCellText(column, s, state, nullptr, ServerCellContext(facts, cache_, strings_, false, 0), text);
  return text;
}

void ServerListModel::CollectFilterValues(ServerOrder& record, int state, ServerJobFacts& facts) {
  for (int i = 0; i < columns_.Count(); ++i) {
    const RecordIndex index{i};
    const ListColumns* c = columns_.At(index);
    // The module column is left out, so collecting values never fetches a module list from the
    // manager.
    if (c == nullptr || !c->Shown() || !c->Filterable() || c->id == kSrvColModule) continue;
    columns_.AddOperand(index, FilterText(c->id, record, state, facts));
  }
}

// Every enabled filter has to match, and the first mismatch ends the test. Whether the column is
// shown plays no part here.
bool ServerListModel::PassesFilter(ServerOrder& record, int state, ServerJobFacts& facts) {
  if (!columns_.AnyFilterActive()) return true;
  for (int i = 0; i < columns_.Count(); ++i) {
    const RecordIndex index{i};
    const ListColumns* c = columns_.At(index);
    if (c == nullptr || !c->FilterEnabled || c->id == kSrvColModule) continue;
    if (!columns_.Matches(index, FilterText(c->id, record, state, facts))) return false;
  }
  return true;
}

// Cell i belongs to the i-th shown column. The module list is fetched only if that column is
// shown, so the first fill with it visible can cost one manager request for each row.
void ServerListModel::FillRow(int row, ServerOrder& record, int state, const ServerCellContext& context) {
  const std::vector<int> ids = rows_.ShownColumns();
  std::vector<std::wstring> cells(ids.size());
  const tag_nrServer& s = *record.server->Server();
  for (size_t i = 0; i < ids.size(); ++i) {
    const nrCModuleInfoList* modules = ids[i] == kSrvColModule ? Modules(record) : nullptr;
    ServerCellText(ids[i], s, state, modules, context, cells[i]);
  }
  rows_.SetCells(row, cells, ServerTextColour(state));
}

bool ServerListModel::RowShown(uint32_t node, ServerOrder& record, const tagQstJobServer* entry) const {
  // An empty collection stands in for a group source that is not set, since the test takes
  // references.
  static const nrCServerGroupCollection kNoGroups;
  FARMCORE_DESCRIPTOR plugin{};
  // The order of these tests matters: the source is asked for a descriptor only for a plug-in node
  // with a usable number and when the source exists. In other cases a null descriptor is passed
  // on.
  const bool hasPlugin = TreeNodeKindOf(node) == kNodePlugin && TreeNodeNumber(node) >= 0 && sources_.plugin &&
                         sources_.plugin(TreeNodeNumber(node), plugin);
  return ServerRowShown(node, *record.server, entry, hasPlugin ? &plugin : nullptr,
                        sources_.localGroups != nullptr ? *sources_.localGroups : kNoGroups,
                        sources_.managerGroups != nullptr ? *sources_.managerGroups : kNoGroups);
}

void ServerListModel::Fill(bool fetch) {
  // Taken before the first cache access, so that the job, the server count and the reads by index
  // all fall under one hold.
  UpdateHold hold(api_);
  CacheJobFacts facts(cache_);
  nrCJobInfo job;
  uint32_t jobHandle = 0;
  const bool oneJob = SelectedJob(job, jobHandle);
  if (fetch) {
    std::vector<std::unique_ptr<ServerOrder>> records;
    const int count = cache_.GetServerCount();
    for (int i = 0; i < count; ++i) {
      auto record = std::make_unique<ServerOrder>();
      record->server = std::make_unique<nrCServer>(nullptr);
      // A server that cannot be copied is left out and the rest still load; the index kept below
      // is the cache's, so it can differ from the position in the vector.
      if (!cache_.GetServer(i, *record->server)) continue;
      record->cacheIndex = i;
      records.push_back(std::move(record));
    }
    TakeRecords(std::move(records), facts);
  }
  ShowRows(facts, oneJob ? &job : nullptr, jobHandle);
}

// Must run while the old rows are still there, because the selection is looked up in them by MAC.
// A server that had no row comes back unselected.
void ServerListModel::TakeRecords(std::vector<std::unique_ptr<ServerOrder>> records, ServerJobFacts& facts) {
  const WeekHour now = Now();
  for (auto& record : records) {
    const int row = FindRow(record->server->Handle());
    record->selected = row >= 0 && rows_.RowSelected(row);
    CollectFilterValues(*record, ServerDisplayState(record->server->Server(), now, facts, nullptr), facts);
  }
  full_ = std::move(records);
  // The visible list points at records that the assignment above has just destroyed, so it is
  // emptied before anything can use it.
  visible_.clear();
  Sort(facts);
}

// Works in two steps: the column filters choose the visible list, then the tree node decides which
// of those get a row. With five servers, three passing the filters and two of these belonging to
// the node, the visible list has three entries and the view has rows 0 and 1.
void ServerListModel::ShowRows(ServerJobFacts& facts, nrCJobInfo* job, uint32_t jobHandle) {
  const WeekHour now = Now();
  const bool oneJob = job != nullptr;
  visible_.clear();
  for (auto& r : full_) {
    const tagQstJobServer* entry = oneJob ? job->GetServer(r->server->Handle()) : nullptr;
    if (PassesFilter(*r, ServerDisplayState(r->server->Server(), now, facts, entry), facts))
      visible_.push_back(r.get());
  }
  ClearRows();
  const uint32_t node = sources_.treeNode ? sources_.treeNode() : 0;
  std::vector<int> selectedRows;
  for (ServerOrder* r : visible_) {
    const tag_GMAC mac = r->server->Handle();
    const tagQstJobServer* entry = oneJob ? job->GetServer(mac) : nullptr;
    if (!RowShown(node, *r, entry)) continue;
    const int state = ServerDisplayState(r->server->Server(), now, facts, entry);
    const int row = rows_.AppendRow(ServerStateTextAndImage(state, entry).image);
    // Pushed right after AppendRow, and only for servers that got a row, so that the index
    // returned by the view is also the position in this list.
    rowMacs_.push_back(mac);
    FillRow(row, *r, state, ServerCellContext(facts, cache_, strings_, oneJob, jobHandle));
    if (r->selected) selectedRows.push_back(row);
  }
  // Selected only after all rows have been appended.
  for (int row : selectedRows) rows_.SelectRow(row);
}

// Refreshes one server in place under a hold. Every path that cannot finish ends in Fill(true),
// which is called outside the block so that the hold here is released first.
void ServerListModel::UpdateServer(const tag_GMAC& mac) {
  ServerOrder* record = Find(mac);
  if (record == nullptr) {
    Fill(true);
    return;
  }
  {
    UpdateHold hold(api_);
    const int i = cache_.FindServer(mac);
    // The copy goes into the record's existing object, so pointers to the record stay valid.
    if (i >= 0 && cache_.GetServer(i, *record->server)) {
      record->cacheIndex = i;
      const int row = FindRow(mac);
      if (row >= 0) {
        nrCJobInfo job;
        uint32_t jobHandle = 0;
        const bool oneJob = SelectedJob(job, jobHandle);
        const tagQstJobServer* entry = oneJob ? job.GetServer(mac) : nullptr;
        const int state = ServerDisplayState(record->server->Server(), Now(), cache_, entry);
        rows_.SetRowImage(row, ServerStateTextAndImage(state, entry).image);
        FillRow(row, *record, state, ServerCellContext(cache_, strings_, oneJob, jobHandle));
        return;
      }
    }
  }
  Fill(true);
}

namespace {

// What the rows show of jobs, as read with their servers.
class ReadJobFacts final : public ServerJobFacts {
 public:
  explicit ReadJobFacts(const ServerReads& reads) : reads_(reads) {}
  // Knows only the jobs that some read server was busy on; any other job counts as not listed.
  bool JobListed(uint32_t job) override {
    const ServerRead* read = WithJob(job);
    return read != nullptr && read->jobListed;
  }
  bool JobName(uint32_t job, std::wstring& name) override {
    const ServerRead* read = WithJob(job);
    if (read == nullptr || !read->hasJobName) return false;
    name = read->jobName;
    return true;
  }
  bool ServerError(uint32_t job, const tag_GMAC& server, std::wstring& text) override {
    // A job is present only when exactly one was selected, so front() is valid once the first test
    // has passed.
    if (reads_.job == nullptr || job != reads_.selectedJobs.front()) return false;
    for (const ServerRead& read : reads_.servers) {
      if (read.mac == server && read.hasError) {
        text = read.error;
        return true;
      }
    }
    return false;
  }

 private:
  // A server read busy on that job: it carries what was read of the job.
  const ServerRead* WithJob(uint32_t job) const {
    // Entries whose server could not be read keep a current job of 0; the index test stops them
    // from answering for job 0.
    for (const ServerRead& read : reads_.servers)
      if (read.cacheIndex >= 0 && read.currentJob == job) return &read;
    return nullptr;
  }

  // Held by reference, so the reads must outlive this object. Moving the servers out of them does
  // no harm, as the answers come from the plain fields.
  const ServerReads& reads_;
};

}  // namespace

// Returns one entry for each requested MAC, in the same order. A server that cannot be read keeps
// its MAC, an index of -1 and a null server, which lets ShowServers notice it and Reload skip it.
ServerReads ReadServers(nrCMonitor& cache, nrManagerApi22* api, const std::vector<tag_GMAC>& macs,
                        const std::vector<uint32_t>& selectedJobs) {
  std::optional<UpdateHold> hold;
  if (api != nullptr) hold.emplace(*api);
  ServerReads reads;
  reads.selectedJobs = selectedJobs;
  if (selectedJobs.size() == 1) {
    reads.job = std::make_unique<nrCJobInfo>();
    // A failed read drops the job object, so that a non-null job always means usable data.
    if (!cache.GetJobByHandle(selectedJobs.front(), *reads.job)) reads.job.reset();
  }
  for (const tag_GMAC& mac : macs) {
    ServerRead& read = reads.servers.emplace_back();
    read.mac = mac;
    auto server = std::make_unique<nrCServer>(nullptr);
    const int i = cache.FindServer(mac);
    // The handle is compared as well, because without a hold the index could belong to a different
    // server by the time it is read.
    if (i < 0 || !cache.GetServer(i, *server) || server->Handle() != mac) continue;
    read.cacheIndex = i;
    const uint32_t job = server->Server()->CurrentJob;
    read.currentJob = job;
    read.jobListed = cache.FindJob(job) >= 0;
    CacheJobFacts facts(cache);
    read.hasJobName = facts.JobName(job, read.jobName);
    read.hasError = reads.job != nullptr && facts.ServerError(selectedJobs.front(), mac, read.error);
    read.server = std::move(server);
  }
  return reads;
}

std::vector<uint32_t> ServerListModel::SelectedJobs() const {
  return sources_.selectedJobs ? sources_.selectedJobs() : std::vector<uint32_t>{};
}

ServerReads ReadAllServers(nrCMonitor& cache, nrManagerApi22* api, const std::vector<uint32_t>& selectedJobs) {
  std::optional<UpdateHold> hold;
  if (api != nullptr) hold.emplace(*api);
  std::vector<tag_GMAC> macs;
  const int count = cache.GetServerCount();
  for (int i = 0; i < count; ++i) macs.push_back(cache.GetServerMac(i));
  // The hold taken above already covers the listing and the reads, so none is passed on.
  return ReadServers(cache, nullptr, macs, selectedJobs);
}

bool ServerListModel::Reload(ServerReads reads) {
  // Job entries and error texts belong to the selection at reading time; with a different one now,
  // the reads are refused before anything changes.
  if (SelectedJobs() != reads.selectedJobs) return false;
  ReadJobFacts facts(reads);
  std::vector<std::unique_ptr<ServerOrder>> records;
  for (ServerRead& read : reads.servers) {
    if (read.server == nullptr) continue;
    auto record = std::make_unique<ServerOrder>();
    record->server = std::move(read.server);
    record->cacheIndex = read.cacheIndex;
    records.push_back(std::move(record));
  }
  TakeRecords(std::move(records), facts);
  ShowRows(facts, reads.job.get(), reads.job != nullptr ? reads.selectedJobs.front() : 0);
  return true;
}

// Updates the rows it can and only notes the others, so several missing servers still cost a
// single refill at the end. That refill reads the cache, unlike the rest of this method.
bool ServerListModel::ShowServers(ServerReads reads) {
  if (SelectedJobs() != reads.selectedJobs) return false;
  bool fill = false;
  ReadJobFacts facts(reads);
  for (ServerRead& read : reads.servers) {
    ServerOrder* record = Find(read.mac);
    const int row = FindRow(read.mac);
    if (record == nullptr || read.server == nullptr || row < 0) {
      fill = true;
      continue;
    }
    // Only the server object is replaced; the record keeps its module list and its selected flag.
    record->server = std::move(read.server);
    record->cacheIndex = read.cacheIndex;
    const bool oneJob = reads.job != nullptr;
    const tagQstJobServer* entry = oneJob ? reads.job->GetServer(read.mac) : nullptr;
    const int state = ServerDisplayState(record->server->Server(), Now(), facts, entry);
    rows_.SetRowImage(row, ServerStateTextAndImage(state, entry).image);
    FillRow(row, *record, state,
            ServerCellContext(facts, cache_, strings_, oneJob, oneJob ? reads.selectedJobs.front() : 0));
  }
  if (fill) Fill(true);
  return true;
}

// Both are emptied together, since row numbers are looked up in the MAC list.
void ServerListModel::ClearRows() {
  rows_.DeleteAllRows();
  rowMacs_.clear();
}

}  // namespace monitor
