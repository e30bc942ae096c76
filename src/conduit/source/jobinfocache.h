// JobInfoCache: each job's "info" document as the gateway last wrote it, kept until the
// job changes.
//
// Writing a job's "info" costs several manager exchanges (the job, its log, for a started
// job its state, the names of its dependencies and servers), and a client that lists the
// queue reads every job's "info" again at every listing. The manager announces each change
// of a job, in its own process as it makes the change and to the gateway's session
// (JobNotices below); a kept document is dropped on the notice of its job, of a job it
// depends on (whose name it shows), on a notice that changes more than one job (the job
// list to reload, a server deleted, a type the gateway does not know), when the manager
// goes down or its notices stop, and when the gateway itself changes the queue. A change
// that no notice announces (the session's datagrams may be lost, and a manager core may
// hand no notices over in its process) is seen once the document is kMaxAgeMs old: no
// document is served after that. The age is counted from the start of the document's
// writing and outlasts a listing of a few thousand jobs on a busy machine, so that the next
// listing reads the documents the last one wrote.
//
// A document being written when its job's notice arrives is not kept (the writer holds a
// ticket that the drop voids), so a notice never loses against a slow reader.
//
// Threads: notices arrive on the threads of the manager that make them and on the session's
// listener thread, reads on the node port's threads; one lock guards the table and is never
// held during a manager exchange (a notice may come while the manager holds its queue lock).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "clientapi/callback.h"
#include "src/conduit/source/managersession.h"

namespace nrConduit {

class JobInfoCache {
 public:
  using Clock = PushGrants::Clock;  // monotonic milliseconds
  static constexpr uint64_t kMaxAgeMs = 10000;

  struct Info {
    std::string text;               // the "info" document
    std::string owner;              // the job's user (for the push rights of a reader)
    std::string name;               // the job's node name
    std::vector<uint32_t> depends;  // the jobs whose names it shows
  };

  JobInfoCache();
  void setClock(Clock clock);
  // The kept document of the job, unless it is older than kMaxAgeMs.
  bool find(uint32_t handle, Info& info);
  // A document of the job is about to be written: the ticket to keep it with.
  uint64_t begin(uint32_t handle);
  // Keeps the document, unless the job changed since begin gave the ticket.
  void keep(uint32_t handle, uint64_t ticket, Info info);
  void drop(uint32_t handle);
  void dropAll();
  // A manager notice (the update type and its text, see transport/updatetypes.h).
  void notice(uint32_t type, const wchar_t* text);
  // The documents kept (written, not yet dropped or found aged).
  size_t size();

  // Drops every document when it goes out of scope: around a change the gateway makes (on
  // every path out: a failed change may have changed part of the queue).
  class Change {
   public:
    explicit Change(JobInfoCache& cache) : cache_(cache) {}
    ~Change() { cache_.dropAll(); }
    Change(const Change&) = delete;
    Change& operator=(const Change&) = delete;

   private:
    JobInfoCache& cache_;
  };

 private:
  struct Entry {
    Info info;
    uint64_t ticket = 0;
    uint64_t since = 0;  // when its writing began
    bool written = false;
  };
  void dropLocked(uint32_t handle);

  std::mutex mutex_;
  Clock clock_;                        // guarded by mutex_
  std::map<uint32_t, Entry> entries_;  // guarded by mutex_
  // The jobs whose kept document names other jobs. Guarded by mutex_.
  std::map<uint32_t, std::vector<uint32_t>> dependents_;
  uint64_t tickets_ = 0;    // guarded by mutex_
  uint64_t nextPrune_ = 0;  // guarded by mutex_
};

// The gateway session's callback: hands the manager's notices to the cache, unless the
// manager hands them over in its process already (setHeardInProcess): each datagram then
// repeats a notice heard before, and one that came late would drop a document written after
// the change.
class JobNotices final : public doZadCallBack {
 public:
  explicit JobNotices(JobInfoCache& cache) : cache_(cache) {}
  ~JobNotices() = default;
  JobNotices(const JobNotices&) = delete;
  JobNotices& operator=(const JobNotices&) = delete;
  void setHeardInProcess(bool heard) { heardInProcess_ = heard; }
  void ManagerDown() override {
    if (!heardInProcess_) cache_.dropAll();
  }
  void UpdateSpecific(uint32_t type, wchar_t* text) override {
    if (!heardInProcess_) cache_.notice(type, text);
  }
  void Panic() override {
    if (!heardInProcess_) cache_.dropAll();
  }

 private:
  JobInfoCache& cache_;
  std::atomic<bool> heardInProcess_{false};
};

}  // namespace nrConduit
