// The windowed program's worker thread that runs the core's blocking loop.
#include "hosts/gui/coreworker.h"

#include <chrono>

#include "platform/thread/threadname.h"

namespace gui {

// Runs one body at a time on a thread, with active_ as the shared flag: Start sets it before the
// thread exists, the thread clears it last, and the waits poll it.
bool CoreWorker::Start(std::function<void()> body) {
  if (active_.load()) return false;
  // A finished thread stays joinable, and assigning over a joinable std::thread would terminate
  // the program.
  Join();
  active_ = true;
  thread_ = std::thread([this, body = std::move(body)] {
    fcplatform::SetCurrentThreadName(name_.c_str());
    body();
    active_ = false;
  });
  return true;
}

bool CoreWorker::WaitEnded(int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (active_.load()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void CoreWorker::CloseAndJoin(const std::function<void()>& close) {
  while (active_.load()) {
    close();
    WaitEnded(250);
  }
  Join();
}

void CoreWorker::Join() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace gui
