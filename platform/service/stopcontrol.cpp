// The stop control thread: sigwait on the blocked stop signals, then the stop function
// until the run has returned.
#include "platform/service/stopcontrol.h"

#include <pthread.h>
#include <signal.h>

#include <chrono>

#include "platform/thread/threadname.h"

namespace fcplatform {
namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

bool StopControl::BlockStopSignals() {
  const sigset_t set = StopSignals();
  return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}

StopControl::StopControl(std::function<void()> stop) : stop_(std::move(stop)) {}

StopControl::~StopControl() { RunEnded(); }

bool StopControl::Start() {
  if (thread_.joinable()) return false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    ended_ = false;
    waiting_ = true;
  }
  try {
    thread_ = std::thread([this] {
      SetCurrentThreadName("svc-stop");
      Body();
    });
  } catch (const std::system_error&) {
    std::lock_guard<std::mutex> hold(lock_);
    waiting_ = false;
    return false;
  }
  return true;
}

bool StopControl::RunEnded() {
  if (!thread_.joinable()) return stopRequested_.load();
  bool inSigwait = false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    ended_ = true;
    inSigwait = waiting_;
  }
  wake_.notify_all();
  // A signal of our own, directed at the control thread, ends its sigwait; it sees the
  // run ended and leaves without calling the stop function.
  if (inSigwait) pthread_kill(thread_.native_handle(), SIGTERM);
  thread_.join();
  return stopRequested_.load();
}

void StopControl::Body() {
  const sigset_t set = StopSignals();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    std::lock_guard<std::mutex> hold(lock_);
    if (ended_) return;
    if (sig == SIGTERM || sig == SIGINT) {
      waiting_ = false;
      stopRequested_.store(true);
      break;
    }
  }
  std::unique_lock<std::mutex> hold(lock_);
  while (!ended_) {
    hold.unlock();
    stop_();
    hold.lock();
    wake_.wait_for(hold, std::chrono::milliseconds(250), [this] { return ended_; });
  }
}

}  // namespace fcplatform
