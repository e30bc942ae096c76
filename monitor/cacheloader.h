// CacheLoader: runs the monitor's full load of the cache (nrCMonitor::Refresh, which asks the
// manager for every job and server) on a worker thread of its own, so the window keeps
// answering input while the manager sends thousands of jobs.
//
// The worker never touches a view: when the load ends it calls the finished hook with the
// result, on the worker thread, and that hook only queues the result to the
// user-interface thread (the window posts a message); the views are rebuilt there. One load
// runs at a time. The destructor waits for a running load to end.
//
// Threads: Start and the destructor on the user-interface thread; the load and the finished
// hook on the worker ("monitor-load").
#pragma once

#include <functional>
#include <memory>

namespace monitor {

class CacheLoader {
 public:
  explicit CacheLoader(std::function<void(bool ok)> finished);
  ~CacheLoader();
  CacheLoader(const CacheLoader&) = delete;
  CacheLoader& operator=(const CacheLoader&) = delete;

  // Starts load on the worker; false (nothing started) while an earlier load still runs.
  // A load that throws counts as failed.
  bool Start(std::function<bool()> load);
  // True from Start until the load has ended (the finished hook is then being called).
  bool Running() const;

 private:
  class Worker;
  std::function<void(bool)> finished_;
  std::unique_ptr<Worker> worker_;
};

}  // namespace monitor
