// The stop control of a service: SIGTERM, which systemd sends to stop the service and to
// every service when the machine shuts down, taken on a thread of its own. SIGINT is
// taken the same way, so that a service run in the foreground stops on Ctrl-C.
//
// The signals are blocked in every thread (BlockStopSignals in main, before any other
// thread exists; threads inherit the mask) and the control thread takes them with
// sigwait, so no signal handler runs and the stop work runs on an ordinary thread.
//
// When a stop signal arrives, the control thread calls the stop function; then, until the
// service's run has returned (RunEnded), it calls it again every 250 ms, because a core
// may lose a stop that came before its run had begun. The stop function must therefore
// be safe to call again.
//
// Thread safety: Start and RunEnded are called by the thread that owns the object (the
// one that runs the service); StopRequested may be read from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

namespace fcplatform {

class StopControl {
 public:
  // Blocks SIGTERM and SIGINT in the calling thread; false when the mask cannot be set.
  static bool BlockStopSignals();

  explicit StopControl(std::function<void()> stop);
  ~StopControl();  // as RunEnded when it was not called
  StopControl(const StopControl&) = delete;
  StopControl& operator=(const StopControl&) = delete;

  // Starts the control thread; false when it cannot be started.
  bool Start();
  // The service's run has returned: ends the control thread and joins it. True when a
  // stop signal had arrived.
  bool RunEnded();
  bool StopRequested() const { return stopRequested_.load(); }

 private:
  void Body();

  std::function<void()> stop_;
  std::thread thread_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool ended_ = false;
  bool waiting_ = false;  // the thread is in (or about to enter) sigwait
  std::atomic<bool> stopRequested_{false};
};

}  // namespace fcplatform
