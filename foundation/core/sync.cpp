// Threads, locks, events and timers on the C++ standard primitives. Every wait that has a
// time limit measures it on the monotonic clock of platform/clock; with a replaced clock
// the wait blocks in short real slices and re-reads that clock, so a test ends it by
// moving the clock.
#include "foundation/core/sync.h"

#include <chrono>
#include <cstring>
#include <system_error>

#include "platform/clock/clock.h"
#include "platform/thread/threadname.h"

namespace {
std::atomic<uint32_t> g_nextThreadId{0};
// Set when a thread destroys its own SimpleThread object (from Run or Final), so that
// Execute does not touch the object afterwards.
thread_local const SimpleThread* t_destroyedSelf = nullptr;
constexpr uint32_t kInfinite = 0xFFFFFFFFu;
}  // namespace

uint32_t gCurrentThreadId() {
  thread_local uint32_t id = g_nextThreadId.fetch_add(1) + 1;
  return id;
}

// ---- SimpleThread ----

SimpleThread::SimpleThread() = default;

SimpleThread::~SimpleThread() {
  std::lock_guard<std::mutex> guard(join_mutex_);
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    t_destroyedSelf = this;
    thread_.detach();  // the thread is destroying its own object (from Final)
  } else {
    thread_.join();
  }
}

int SimpleThread::Start() {
  std::lock_guard<std::mutex> guard(join_mutex_);
  if (thread_.joinable() || active_.load()) return 0;  // a thread object is started once
  // Active from here on, so an owner that polls ThreadActive right after Start never
  // sees a thread that has not run yet as finished.
  active_.store(true);
  try {
    thread_ = std::thread(&SimpleThread::Execute, this);
  } catch (const std::system_error&) {
    active_.store(false);
    return 0;
  }
  return 1;
}

bool SimpleThread::ThreadActive() { return active_.load(); }

void SimpleThread::SetThreadName(const char* name) {
  std::lock_guard<std::mutex> guard(join_mutex_);
  std::memset(name_, 0, sizeof name_);
  if (name != nullptr) std::memcpy(name_, name, strnlen(name, sizeof name_ - 1));
}

void SimpleThread::Join() {
  // The thread itself returns at once: waiting for the lock another thread holds while it
  // joins this one would never end.
  if (thread_id_.load() == gCurrentThreadId()) return;
  std::lock_guard<std::mutex> guard(join_mutex_);
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void SimpleThread::Execute(SimpleThread* self) {
  self->thread_id_.store(gCurrentThreadId());
  fcplatform::SetCurrentThreadName(self->name_);
  self->active_.store(true);
  self->Run();
  self->Final();
  if (t_destroyedSelf == self) return;  // Final deleted the object
  // Nothing of the object is touched after this: its owner may destroy it now.
  self->active_.store(false);
}

// ---- SimpleLock ----

SimpleLock::SimpleLock() = default;
SimpleLock::~SimpleLock() = default;

void SimpleLock::Lock() {
  const uint32_t me = gCurrentThreadId();
  std::unique_lock<std::mutex> lk(mutex_);
  if (owner_ == me) {
    ++recursion_;
    return;
  }
  if (owner_ != 0) {
    ++waiters_;
    wake_.wait(lk, [this] { return owner_ == 0; });
    --waiters_;
  }
  owner_ = me;
  recursion_ = 0;
}

void SimpleLock::LockBehindWaiters() {
  const uint32_t me = gCurrentThreadId();
  std::unique_lock<std::mutex> lk(mutex_);
  if (owner_ == me) {
    ++recursion_;
    return;
  }
  // A release wakes one of these only when no Lock or TryLockFor waits (see Unlock).
  ++behind_;
  wakeBehind_.wait(lk, [this] { return owner_ == 0 && waiters_ == 0; });
  --behind_;
  owner_ = me;
  recursion_ = 0;
}

bool SimpleLock::TryLock() {
  const uint32_t me = gCurrentThreadId();
  std::lock_guard<std::mutex> lk(mutex_);
  if (owner_ == me) {
    ++recursion_;
    return true;
  }
  if (owner_ != 0) return false;
  owner_ = me;
  recursion_ = 0;
  return true;
}

bool SimpleLock::TryLockFor(uint32_t ms) {
  const uint32_t me = gCurrentThreadId();
  std::unique_lock<std::mutex> lk(mutex_);
  if (owner_ == me) {
    ++recursion_;
    return true;
  }
  if (owner_ != 0) {
    ++waiters_;
    const bool freed = wake_.wait_for(lk, std::chrono::milliseconds(ms), [this] { return owner_ == 0; });
    --waiters_;
    // Given up only while the lock is held: its release wakes whoever waits then.
    if (!freed) return false;
  }
  owner_ = me;
  recursion_ = 0;
  return true;
}

void SimpleLock::Unlock() {
  const uint32_t me = gCurrentThreadId();
  {
    std::lock_guard<std::mutex> lk(mutex_);
    if (owner_ == me) {
      if (recursion_ > 0) {
        --recursion_;
        return;
      }
      owner_ = 0;
      // Those waiting behind others go only when nobody else waits.
      if (waiters_ > 0) {
        wake_.notify_one();
      } else if (behind_ > 0) {
        wakeBehind_.notify_one();
      }
      return;
    }
  }
  throw this;
}

bool SimpleLock::IsOwnedByCaller() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return owner_ == gCurrentThreadId();
}

int SimpleLock::WaitingThreads() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return waiters_ + behind_;
}

SimpleLockGuard::SimpleLockGuard(SimpleLock& lock, bool alreadyLocked) : lock_(lock) {
  if (!alreadyLocked) lock_.Lock();
}

SimpleLockGuard::SimpleLockGuard(SimpleLock& lock, BehindWaiters) : lock_(lock) { lock_.LockBehindWaiters(); }

SimpleLockGuard::~SimpleLockGuard() {
  try {
    lock_.Unlock();
  } catch (SimpleLock*) {
    // Told "already locked" about a lock the thread did not hold: nothing to release.
  }
}

// ---- InterThreadLock ----

InterThreadLock::InterThreadLock() = default;
InterThreadLock::~InterThreadLock() = default;

void InterThreadLock::Lock() {
  std::unique_lock<std::mutex> lk(mutex_);
  wake_.wait(lk, [this] { return available_; });
  available_ = false;
}

void InterThreadLock::Unlock() {
  std::lock_guard<std::mutex> lk(mutex_);
  available_ = true;
  wake_.notify_one();
}

bool InterThreadLock::TryLock() {
  std::lock_guard<std::mutex> lk(mutex_);
  if (!available_) return false;
  available_ = false;
  return true;
}

InterThreadLockGuard::InterThreadLockGuard(InterThreadLock& lock, bool alreadyLocked) : lock_(lock) {
  if (!alreadyLocked) lock_.Lock();
}

InterThreadLockGuard::~InterThreadLockGuard() { lock_.Unlock(); }

// ---- gEvent ----

gEvent::gEvent(bool initiallySet) : set_(initiallySet) {}
gEvent::~gEvent() = default;

void gEvent::set() {
  std::lock_guard<std::mutex> lk(mutex_);
  set_ = true;
  wake_.notify_all();
}

void gEvent::reset() {
  std::lock_guard<std::mutex> lk(mutex_);
  set_ = false;
}

void gEvent::wait() const {
  std::unique_lock<std::mutex> lk(mutex_);
  wake_.wait(lk, [this] { return set_; });
}

bool gEvent::timedWait(uint32_t ms) const {
  if (ms == kInfinite) {
    wait();
    return true;
  }
  std::unique_lock<std::mutex> lk(mutex_);
  if (set_) return true;
  if (ms == 0) return false;
  const uint64_t deadline = fc::clock::MonotonicMs() + ms;
  while (!set_) {
    const uint64_t now = fc::clock::MonotonicMs();
    if (now >= deadline) return false;
    wake_.wait_for(lk, std::chrono::milliseconds(fc::clock::RealWaitSliceMs(deadline - now)));
  }
  return true;
}

bool gEvent::isSet() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return set_;
}

// ---- Timer ----

Timer::Timer(uint32_t timeoutMs) : timeout_(timeoutMs) { StartTimer(); }

void Timer::Set(uint32_t timeoutMs) {
  timeout_ = timeoutMs;
  StartTimer();
}

void Timer::StartTimer() { start_ = fc::clock::MonotonicMs(); }

uint32_t Timer::Elapsed() const {
  const uint64_t now = fc::clock::MonotonicMs();
  if (now <= start_) return 0;
  const uint64_t d = now - start_;
  return d >= kInfinite ? kInfinite : static_cast<uint32_t>(d);
}

bool Timer::IsTimeout() const { return Elapsed() > timeout_; }

// ---- MachineState ----

MachineState::MachineState() : Timer(2000) {}
MachineState::~MachineState() = default;

uint16_t MachineState::Try() { return tries_--; }
