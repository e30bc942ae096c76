// CoTask: the work a CoThread runs. The thread owns its task.
// attach and detach are called when the task is given to a thread and when that thread is
// destroyed; run does the work on the thread; stop asks a running task to return soon (a task
// that blocks overrides it to set its stop flag and wake its blocking call).
#pragma once

namespace Conduit {

class CoThread;

class CoTask {
 public:
  CoTask() = default;
  CoTask(const CoTask&) = delete;
  CoTask& operator=(const CoTask&) = delete;
  virtual ~CoTask() = default;
  virtual void attach(CoThread*) {}
  virtual void detach(CoThread*) {}
  virtual void run(CoThread* thread) = 0;
  virtual void stop(CoThread*) {}
};

}  // namespace Conduit
