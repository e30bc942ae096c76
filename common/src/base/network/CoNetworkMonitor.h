// CoNetworkMonitor: tells registered observers that the machine's IP addresses changed.
//
// A thread named "CoNetworkMonitor Thread" listens to the kernel's routing notifications
// (netlink: links going up or down, addresses added or removed) and, for each batch of
// notifications that arrives together, calls networkChanged() on every registered observer in
// registration order. It runs while the socket layer is started: the first CoNetwork::init
// starts it and the last CoNetwork::uninit stops it.
//
// A derived observer calls enable() at the end of its constructor and disable() at the start
// of its destructor (registration from the base class would let the monitor thread call an
// object whose derived part is not built yet, or already gone); the base destructor
// unregisters too, as a safety net. A copy of an observer is not registered. Observers are called on the monitor thread with the registry
// mutex held, so an observer destroyed on another thread waits until a running fan-out ends.
// Lock order: the registry mutex first, then an observer's own lock; code that holds such a
// lock must not create or destroy observers.
// Stopping wakes the thread and joins it; a fan-out in progress finishes first.
#pragma once

#include <functional>

namespace Conduit {
namespace CoNetworkMonitor {

class Observer {
 public:
  Observer() = default;
  // A copy is a separate object that nobody registered.
  Observer(const Observer&) {}
  Observer& operator=(const Observer&) { return *this; }
  virtual ~Observer();
  virtual void networkChanged() = 0;
  // Appends this observer to the registry (once).
  void enable();
  // Takes it out; waits for a fan-out in progress on another thread.
  void disable();

 private:
  bool registered_ = false;
};

void init();
void uninit();
void notifyObservers();
// True while the monitor thread runs (for tests and diagnostics).
bool isRunning();
// The number of monitor threads started since the process began (for tests).
int startCount();

}  // namespace CoNetworkMonitor
}  // namespace Conduit
