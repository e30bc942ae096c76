// WorkListTable: the lists that 'get jobwlist' and 'get srvwlist' build for a gateway in
// the manager's own process.
//
// The job list is an nrCJobWList that the manager fills (TheJobList::FillJobWorkList).
// Over the wire those commands answer "251 4" and four bytes. A list is kept only for a
// client on this machine (a loopback peer): the four bytes are then a token of this table
// (32-bit, little-endian, never 0), which code in the same process exchanges for the list
// with Claim*. A peer on another machine gets four zero bytes and nothing is kept. The
// table holds at most kCapacity lists (the oldest goes first) and drops a list that nobody
// claimed within kLifetimeMs, so no client can make the manager hold memory for long.
//
// A job list that the gateway has done with comes back (GiveBackJobs) and the next
// 'get jobwlist' fills it again in place (TakeSpareJobs): its entries keep the room of their
// texts, so that a listing of a hundred thousand jobs does not make and free five texts per
// job each time. One such list is kept, however long no listing comes: it is as long as the
// queue (as the job list's copy that the manager keeps), and a list made anew touches all
// its memory for the first time, which at a hundred thousand jobs took a listing several
// times as long as one filled in place. The manager gives one when it has loaded its stored
// jobs (TheNetworkManager::FillWorkListAhead).
//
// Thread-safe: one lock guards the table.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "datamodel/records/recordlists.h"
#include "foundation/core/timetext.h"

// One server of a server work list.
struct ServerWorkRecord {
  tag_GMAC Handle{};
  uint32_t State = 0;  // as in 'get srvlist'
  std::wstring Name;
  uint32_t CurrentJob = 0;
  float PerfIndex = 0.0f;
  std::wstring Description;  // of the server's render module
  std::wstring PlugNames;    // joined with ","
};

using JobWorkList = std::unique_ptr<nrCJobWList>;
using ServerWorkList = std::vector<ServerWorkRecord>;

class WorkListTable {
 public:
  static constexpr size_t kCapacity = 32;
  static constexpr uint64_t kLifetimeMs = 60000;

  // The process's table.
  static WorkListTable& Instance();

  WorkListTable() = default;
  WorkListTable(const WorkListTable&) = delete;
  WorkListTable& operator=(const WorkListTable&) = delete;

  // Keeps the list and returns its token.
  uint32_t PutJobs(JobWorkList list);
  uint32_t PutServers(ServerWorkList list);
  // Hands the list over and forgets it; nothing (a null job list) for an unknown, claimed
  // or expired token or a token of the other kind.
  JobWorkList ClaimJobs(uint32_t token);
  std::optional<ServerWorkList> ClaimServers(uint32_t token);
  size_t Count();
  // Keeps a list that was claimed and read, for the next job list to be filled into (the
  // one kept before is dropped); TakeSpareJobs hands it over (null when there is none).
  void GiveBackJobs(JobWorkList list);
  JobWorkList TakeSpareJobs();

 private:
  struct Entry {
    uint32_t token;
    uint64_t made;
    bool servers;
    JobWorkList jobs;
    ServerWorkList serverList;
  };
  uint32_t Put(Entry entry);
  // Drops expired entries; caller holds the lock.
  void Expire(uint64_t now);

  std::mutex mutex_;
  std::deque<Entry> entries_;
  uint32_t next_ = 0;
  JobWorkList spare_;
};
