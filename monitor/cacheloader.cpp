// The monitor's cache load on a worker thread (cacheloader.h).
#include "monitor/cacheloader.h"

#include <atomic>

#include "foundation/core/sync.h"

namespace monitor {

class CacheLoader::Worker : public SimpleThread {
 public:
  Worker(std::function<bool()> load, const std::function<void(bool)>& finished)
      : load_(std::move(load)), finished_(finished) {
    SetThreadName("monitor-load");
  }
  ~Worker() override { Join(); }
  void Run() override {
    bool ok = false;
    try {
      ok = load_();
    } catch (...) {
      ok = false;
    }
    // Done before the hook: a Start that follows the hook's message joins this thread,
    // which has nothing left to do but return.
    done_ = true;
    if (finished_) finished_(ok);
  }
  bool Done() const { return done_.load(); }

 private:
  std::function<bool()> load_;
  const std::function<void(bool)>& finished_;
  std::atomic<bool> done_{false};
};

CacheLoader::CacheLoader(std::function<void(bool)> finished) : finished_(std::move(finished)) {}

CacheLoader::~CacheLoader() { worker_.reset(); }

bool CacheLoader::Start(std::function<bool()> load) {
  if (Running()) return false;
  worker_.reset();  // the previous load has ended: its thread is joined
  worker_ = std::make_unique<Worker>(std::move(load), finished_);
  if (worker_->Start() == 0) {
    worker_.reset();
    return false;
  }
  return true;
}

bool CacheLoader::Running() const { return worker_ != nullptr && !worker_->Done(); }

}  // namespace monitor
