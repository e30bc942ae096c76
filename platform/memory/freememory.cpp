// Freed memory given back (see freememory.h).
#include "platform/memory/freememory.h"

#include <malloc.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/thread/threadname.h"

namespace fcplatform {

namespace {

std::mutex gHookLock;
std::function<void()> gHook;  // guarded by gHookLock

}  // namespace

void ReturnFreeMemory() {
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> guard(gHookLock);
    hook = gHook;
  }
  if (hook) hook();
  ::malloc_trim(0);
}

uint64_t HeldFreeMemory() { return static_cast<uint64_t>(::mallinfo2().fordblks); }

namespace {

// The thread that gives freed memory back, started at the first ask and kept for the
// process's life (it is never destroyed, so that no ask can come after its end).
class Returner {
 public:
  static Returner& Instance() {
    static Returner* returner = new Returner();
    return *returner;
  }

  void Ask(uint64_t heldAbove) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      heldAbove_ = asked_ ? std::min(heldAbove_, heldAbove) : heldAbove;
      asked_ = true;
    }
    wake_.notify_one();
  }

  uint64_t Returns() {
    std::lock_guard<std::mutex> guard(mutex_);
    return returns_;
  }

 private:
  Returner() { std::thread([this] { Run(); }).detach(); }

  void Run() {
    SetCurrentThreadName(kFreeMemoryThreadName);
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return asked_; });
      asked_ = false;
      const uint64_t heldAbove = heldAbove_;
      lock.unlock();
      const bool give = HeldFreeMemory() > heldAbove;
      if (give) ReturnFreeMemory();
      lock.lock();
      returns_ += give;
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  bool asked_ = false;          // guarded by mutex_
  uint64_t heldAbove_ = 0;      // guarded by mutex_
  uint64_t returns_ = 0;        // guarded by mutex_
};

}  // namespace

void ReturnFreeMemoryLater(uint64_t heldAbove) { Returner::Instance().Ask(heldAbove); }

void SetFreeMemoryReturnHookForTests(std::function<void()> hook) {
  std::lock_guard<std::mutex> guard(gHookLock);
  gHook = std::move(hook);
}

uint64_t FreeMemoryReturnsForTests() { return Returner::Instance().Returns(); }

}  // namespace fcplatform
