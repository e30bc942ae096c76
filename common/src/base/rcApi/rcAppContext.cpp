// rcAppContext: the I/O loop that polls the registered handlers and runs their callbacks.
#include "rcApi/rcAppContext.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <poll.h>

#include "osal/CoCheck.h"
#include "tcp/CoIoDescriptor.h"
#include "tcp/CoIoHandler.h"

namespace Conduit {

// Runs poll-based passes over the registered handlers. One pass drops handlers whose descriptor is
// missing or invalid, polls the rest for what they want, and calls back those with events, the
// last registered first. A handler leaves when its read or write callback answers false, or after
// an exception callback. Callbacks may unregister handlers during a pass: these go into removed_,
// and the dispatch looks there before it touches a handler again. Passes are numbered, and a
// thread can override the number it sees.
rcAppContext::rcAppContext() : inPass_(false) {}

rcAppContext::~rcAppContext() = default;

void rcAppContext::registerIOHandler(CoIoHandler* handler) {
  CO_CHECK(handler != nullptr);
  handlers_.push_back(handler);
}

void rcAppContext::unregisterIOHandler(CoIoHandler* handler) {
  auto it = std::find(handlers_.begin(), handlers_.end(), handler);
  if (it != handlers_.end()) {
    handlers_.erase(it);
  }
  // The entry is later compared by address alone, so the handler may be destroyed after this call.
  if (inPass_) {
    removed_.push_back(handler);
  }
}

bool rcAppContext::removedThisPass(const CoIoHandler* handler) const {
  return std::find(removed_.begin(), removed_.end(), handler) != removed_.end();
}

namespace {
thread_local const rcAppContext* tPassContext = nullptr;
thread_local uint64_t tPass = 0;
}  // namespace

uint64_t rcAppContext::passNumber() const {
  // The override holds only for this context on the calling thread; otherwise the shared counter
  // answers.
  if (tPassContext == this) return tPass;
  return passes_.load(std::memory_order_relaxed);
}

void rcAppContext::setThreadPass(const rcAppContext* context, uint64_t pass) {
  tPassContext = context;
  tPass = pass;
}

int rcAppContext::callIOHandlers(bool block, int timeoutSeconds) {
  struct timeval tv;
  tv.tv_sec = timeoutSeconds;
  tv.tv_usec = 0;
  return callIOHandlers(block, tv);
}

int rcAppContext::waitForEvents(struct pollfd* fds, size_t count, int timeoutMs) {
  return ::poll(fds, count, timeoutMs);
}

int rcAppContext::callIOHandlers(bool block, struct timeval timeout) {
  visiting_.clear();
  polled_.clear();
  removed_.clear();
  inPass_ = true;

  // Step 1: drop the handlers without a socket, collect the others.
  for (size_t i = 0; i < handlers_.size();) {
    CoIoHandler* h = handlers_[i];
    CoIoDescriptor* d = h->descriptor();
    if (d == nullptr || !d->isValid()) {
      // Erased without moving i, as the next handler slides into this place.
      handlers_.erase(handlers_.begin() + static_cast<std::ptrdiff_t>(i));
      removed_.push_back(h);
      h->handleException();
      continue;
    }
    short events = 0;
    if (h->interest() & CoIoHandler::READ) {
      events |= POLLIN;
    }
    if (h->interest() & CoIoHandler::WRITE) {
      events |= POLLOUT;
    }
    if (h->interest() & CoIoHandler::EXCEPTION) {
      events |= POLLPRI;
    }
    visiting_.push_back(h);
    polled_.push_back(pollfd{d->id(), events, 0});
    ++i;
  }

  // Step 2: wait.
  int waitMs = -1;
  if (!block) {
    // Rounds microseconds up, so that 1 waits 1 ms instead of turning into a poll without a wait.
    const long long ms = static_cast<long long>(timeout.tv_sec) * 1000 + (timeout.tv_usec + 999) / 1000;
    waitMs = ms < 0 ? 0 : ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
  }
  const int ownLimit = maxWaitMs();
  // A negative value on either side means no limit; otherwise the shorter wait wins: -1 and 50
  // give 50, 20 and 50 give 20.
  if (ownLimit >= 0 && (waitMs < 0 || ownLimit < waitMs)) {
    waitMs = ownLimit;
  }
  const int ready = waitForEvents(polled_.data(), polled_.size(), waitMs);
  // Counted after the wait and before the dispatch, so the callbacks below already see the new
  // number.
  passes_.fetch_add(1, std::memory_order_relaxed);

  // Step 3: dispatch, from the last to the first.
  if (ready > 0) {
    for (size_t i = visiting_.size(); i-- > 0;) {
      CoIoHandler* h = visiting_[i];
      // Comes first because h may no longer exist once a callback has unregistered it.
      if (removedThisPass(h)) {
        continue;
      }
      CoIoDescriptor* d = h->descriptor();
      if (d == nullptr || !d->isValid()) {
        h->handleException();
        unregisterIOHandler(h);
        continue;
      }
      const short revents = polled_[i].revents;
      if (revents == 0) {
        continue;
      }
      const int interest = h->interest();
      // A closed or failed socket reads as readable (the read then sees the end or the error),
      // as select reports it; POLLNVAL is an exception condition.
      const bool readable = (interest & CoIoHandler::READ) && (revents & (POLLIN | POLLHUP | POLLERR));
      const bool writable = (interest & CoIoHandler::WRITE) && (revents & (POLLOUT | POLLHUP | POLLERR));
      const bool exception =
          (revents & POLLNVAL) || ((interest & CoIoHandler::EXCEPTION) && (revents & POLLPRI)) ||
          ((interest & CoIoHandler::EXCEPTION) && !(interest & (CoIoHandler::READ | CoIoHandler::WRITE)) &&
           (revents & (POLLERR | POLLHUP)));
      if (readable && !h->handleRead()) {
        unregisterIOHandler(h);
        continue;
      }
      // handleRead may have unregistered h, hence the second look in removed_.
      if (writable && !removedThisPass(h) && !h->handleWrite()) {
        unregisterIOHandler(h);
        continue;
      }
      if (exception && !removedThisPass(h)) {
        h->handleException();
        unregisterIOHandler(h);
      }
    }
  }
  inPass_ = false;
  removed_.clear();
  // inPass_ is already false here, so an unregister from afterPass is not recorded in removed_.
  afterPass();
  return ready;
}

}  // namespace Conduit
