// CoThread: one library thread's record and its leaving the thread manager.
#include "threads/CoThread.h"

#include "threads/CoThreadMgr.h"

namespace Conduit {

CoThread::CoThread(std::unique_ptr<CoTask> task, const char* name, ThreadType type, PolicyType policy,
                   PriorityType priority, int cpu)
    : task_(std::move(task)),
      name_(name != nullptr ? name : ""),
      cpu_(cpu),
      priority_(priority),
      policy_(policy),
      type_(type) {}

CoThread::~CoThread() = default;

void CoThread::leaveManager() {
  if (listed_.load()) CoThreadMgr::getInstance().unregisterThread(this);
}

}  // namespace Conduit
