// The asynchronous logger; see CoAsyncLogger.h.
//
// Threads: posting threads (any) and the thread "Logger". They meet at the queue
// "ASYNC_LOGGER_QUEUE"; a queued message owns a heap copy of the posted CoMsg, which the logger
// thread writes and deletes. Lock order: the file writer's mutex, then the queue's own locks.
// A poster counts itself in inFlight_ before it looks at running_, so finish() can wait for
// every poster that saw the thread running to finish queuing before it drains the queue.
#include "logger/CoAsyncLogger.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "ipc/CoFifo.h"
#include "ipc/CoIpc.h"
#include "logger/CoMsgLogger.h"
#include "osal/CoCheck.h"
#include "osal/CoTime.h"
#include "threads/CoThread.h"
#include "threads/CoThreadMgr.h"

namespace Conduit {

namespace {

const char kQueueName[] = "ASYNC_LOGGER_QUEUE";
enum { MSG_POST_LOG_ENTRY = 3, MSG_WAKEUP = 4, MSG_VERIFY_LOG_SIZE = 5 };

void pause5ms() { CoTime::sleepMs(5); }

}  // namespace

class CoAsyncLogger::Impl {
public:
  // Both a message router and a sender on the logger queue. Never freed (see the header).
  class Router : public CoMsg::Router, public CoIpc::Proxy {
  public:
    Router() : CoIpc::Proxy(kQueueName) {}

    void post(const CoMsg& msg) const override {
      inFlight_.fetch_add(1);
      Impl* impl = impl_.load();
      if (!impl) {
        CoMsg::Router::post(msg);
      } else if (!impl->running_.load()) {
        impl->logger_.writeMsg(msg);
      } else {
        auto* message = new CoIpc::Message(MSG_POST_LOG_ENTRY);
        message->putPtr(new CoMsg(msg));
        const_cast<Router*>(this)->sendMessage(message);
      }
      inFlight_.fetch_sub(1);
    }

    void attach(Impl* impl) { impl_.store(impl); }
    // Forgets the implementation once no post uses it any more.
    void detach() {
      impl_.store(nullptr);
      waitIdle();
    }
    void waitIdle() const {
      while (inFlight_.load() != 0) std::this_thread::yield();
    }

  private:
    std::atomic<Impl*> impl_{nullptr};
    mutable std::atomic<int> inFlight_{0};
  };

  class Handler : public CoIpc::Object {
  public:
    explicit Handler(Impl& impl) : CoIpc::Object(kQueueName), impl_(impl) {}
    bool handleMessage(CoIpc::Message& in) override {
      switch (in.getMessageId()) {
        case MSG_WAKEUP:
          return true;
        case MSG_VERIFY_LOG_SIZE:
          impl_.logger_.verifyLogSize();
          return true;
        case CoIpc::MSG_PROXY_ADDED:
        case CoIpc::MSG_PROXY_REMOVED:
          return CoIpc::Object::handleMessage(in);
        default: {
          CO_CHECK(in.getMessageId() == MSG_POST_LOG_ENTRY);
          std::unique_ptr<CoMsg> msg(static_cast<CoMsg*>(in.getPtr()));
          CO_CHECK(msg != 0);
          impl_.logger_.writeMsg(*msg);
          return true;
        }
      }
    }
    bool processOne() { return processOneNetMessage(true); }
    void drain() { processAllNetMessages(false); }
    bool idle() const { return !messagesPending(); }

  private:
    Impl& impl_;
  };

  Impl(const char* name, const char* dir, int fileLimit, int sizeLimitMB, CoMsg::Level echoLevel)
      : control_(kQueueName), handler_(*this), logger_(name, dir, fileLimit, sizeLimitMB, echoLevel, true) {}

  static Router& router() {
    static Router* r = new Router();
    return *r;
  }

  static void threadBody(void* arg) {
    Impl* self = static_cast<Impl*>(arg);
    CO_CHECK(!self->running_.load());
    self->running_.store(true);
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postDebug)("Logger thread started.");
    self->logger_.setMultiThreaded(false);
    self->stopRequested_.store(false);
    for (;;) {
      if (self->stopRequested_.load() && self->handler_.idle()) break;
      self->handler_.processOne();
      if (self->pauseRequested_.load()) {
        self->paused_.enqueue(self);
        self->resume_.dequeue();
      }
    }
    self->logger_.setMultiThreaded(true);
    CoMsg::setRouter(nullptr);
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postDebug)("Logger thread going down.");
    self->running_.store(false);
  }

  void sendControl(int id) { control_.sendMessage(new CoIpc::Message(id)); }

  std::atomic<bool> stopRequested_{false};
  std::atomic<bool> pauseRequested_{false};
  CoFifoLock paused_;
  CoFifoLock resume_;
  CoIpc::Proxy control_;
  Handler handler_;
  std::atomic<bool> running_{false};
  CoThread* thread_ = nullptr;
  CoMsgLogger logger_;
};

namespace {
std::atomic<CoAsyncLogger::Impl*> instance_{nullptr};
}

CoAsyncLogger::CoAsyncLogger(const char* name, const char* dir, int fileLimit, int sizeLimitMB,
                             CoMsg::Level echoLevel) {
  CO_CHECK(!instance_.load());
  impl_ = new Impl(name, dir, fileLimit, sizeLimitMB, echoLevel);
  impl_->logger_.openLogFile(true);
  Impl::router().attach(impl_);
  CoMsg::setRouter(&Impl::router());
  instance_.store(impl_);
}

CoAsyncLogger::~CoAsyncLogger() {
  finish();
  if (CoMsg::router() == &Impl::router()) CoMsg::setRouter(nullptr);
  Impl::router().detach();
  instance_.store(nullptr);
  delete impl_;
}

CoThread* CoAsyncLogger::start() {
  if (!impl_->thread_) impl_->thread_ = &CoThreadMgr::getInstance().createThread("Logger", Impl::threadBody, impl_, true);
  waitReady();
  return impl_->thread_;
}

void CoAsyncLogger::waitReady() {
  while (!impl_->running_.load()) pause5ms();
}

void CoAsyncLogger::stop() {
  Impl* impl = instance_.load();
  if (!impl) return;
  impl->stopRequested_.store(true);
  impl->sendControl(MSG_WAKEUP);
}

void CoAsyncLogger::flush() {
  Impl* impl = instance_.load();
  if (!impl) return;
  while (impl->running_.load() && !impl->handler_.idle()) pause5ms();
}

void CoAsyncLogger::finish() {
  if (impl_->thread_) {
    stop();
    impl_->thread_->join();
    delete impl_->thread_;
    impl_->thread_ = nullptr;
  }
  // Posters that saw the thread running finish queuing; then what they queued is written.
  Impl::router().waitIdle();
  impl_->handler_.drain();
}

void CoAsyncLogger::setEchoToShellLevel(CoMsg::Level level) {
  if (Impl* impl = instance_.load()) impl->logger_.setEchoToShellLevel(level);
}

void CoAsyncLogger::setParentHood() { impl_->logger_.setParentHood(); }

void CoAsyncLogger::preFork() {
  if (!impl_->running_.load()) return;
  impl_->sendControl(MSG_VERIFY_LOG_SIZE);
  impl_->pauseRequested_.store(true);
  impl_->sendControl(MSG_WAKEUP);
  impl_->paused_.dequeue();
  impl_->pauseRequested_.store(false);
}

void CoAsyncLogger::postFork(bool child) {
  if (!impl_->thread_) return;
  if (!child) {
    impl_->resume_.enqueue(impl_);
    return;
  }
  // The child has no logger thread: its object is forgotten, never joined.
  impl_->running_.store(false);
  impl_->thread_ = nullptr;
  impl_->logger_.restartInChild();
  start();
}

}  // namespace Conduit
