// The worker thread of a windowed program (MainThread): runs the core's blocking run once
// per Start, on a named thread. Active from Start until the run has returned. Join waits
// for the thread; the application joins before it destroys the core, so the core is never
// released under the running thread.
//
// Threads: Start, Join and the destructor on the user-interface thread; Active from any.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace gui {

class CoreWorker {
 public:
  explicit CoreWorker(std::string name) : name_(std::move(name)) {}
  ~CoreWorker() { Join(); }
  CoreWorker(const CoreWorker&) = delete;
  CoreWorker& operator=(const CoreWorker&) = delete;

  // Runs body on the thread; false when a run is still active.
  bool Start(std::function<void()> body);
  bool Active() const { return active_.load(); }
  // Waits until the run has returned or ms have passed; true when it has returned.
  bool WaitEnded(int ms);
  void Join();
  // Until the run has returned: calls close, then waits a little, and again (a close
  // that comes before the core's run has begun is not seen by the core), then joins.
  void CloseAndJoin(const std::function<void()>& close);

 private:
  std::string name_;
  std::thread thread_;
  std::atomic<bool> active_{false};
};

}  // namespace gui
