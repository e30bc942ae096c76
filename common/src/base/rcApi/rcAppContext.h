// rcAppContext: the I/O loop of the Conduit servers.
//
// The context keeps a list of I/O handlers (CoIoHandler) in registration order; it does not
// own them. One call of callIOHandlers is one pass:
//   1. every handler without a descriptor or with socket -1 gets handleException and leaves
//      the list; the others are waited on with poll() (no limit on their number or on
//      descriptor values) for the events their interest flags name;
//   2. when something is ready, the handlers listed before the wait are visited from the last
//      to the first: readable -> handleRead, writable -> handleWrite (a false result drops the
//      handler), exception condition -> handleException, and the handler is dropped whatever
//      that returns; a handler whose socket became -1 gets handleException and is dropped.
// Dropping never deletes: the owner deletes its handlers. Handlers may register new handlers
// from their callbacks (they take part from the next pass) and unregister others: a handler
// removed during a pass is not visited again in that pass, so an owner may delete it at once.
// A derived context that keeps time-outs of its own names the longest wait it allows
// (maxWaitMs) and does its timed work in afterPass, which ends every pass.
// The result is what the wait returned: the number of ready sockets, 0 when the time ran out,
// negative when the wait itself failed (an interrupted wait included).
//
// Each wait that returns starts a new pass number (passNumber): every callback of one pass
// sees the same number, so work done once in a pass can serve every request read in it. Work
// another thread does for a request (rcServerContext's worker) sees the number of the pass in
// which the request was read.
//
// No thread of its own: the owner calls callIOHandlers repeatedly on one thread, and every
// call on the context comes from that thread. The wait of step 2 is waitForEvents, which an
// owner may replace (to release its own lock while nothing is ready, or to add a wake-up).
#pragma once

#include <sys/time.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

struct pollfd;

namespace Conduit {

class CoIoHandler;

class rcAppContext {
 public:
  rcAppContext();
  virtual ~rcAppContext();

  rcAppContext(const rcAppContext&) = delete;
  rcAppContext& operator=(const rcAppContext&) = delete;

  void registerIOHandler(CoIoHandler* handler);
  // Removes the first occurrence of handler, if any; the handler is not deleted.
  void unregisterIOHandler(CoIoHandler* handler);
  int getNbHandlers() const { return static_cast<int>(handlers_.size()); }
  // The number of the pass under way (or the last one): raised each time a wait returns; 0
  // before the first. Readable from any thread.
  uint64_t passNumber() const;

  int callIOHandlers(bool block, struct timeval timeout);
  int callIOHandlers(bool block, int timeoutSeconds);

 protected:
  // The longest wait of a pass in milliseconds; negative for no limit of the context's own.
  virtual int maxWaitMs() const { return -1; }
  // Called at the end of every pass, on the loop's thread.
  virtual void afterPass() {}
  // The wait of a pass: poll() on the count entries, at most timeoutMs (-1: no limit); the
  // number of ready entries, 0 when the time ran out, negative when the wait failed.
  virtual int waitForEvents(struct pollfd* fds, size_t count, int timeoutMs);
  // On the calling thread, passNumber of this context answers pass until cleared (nullptr).
  static void setThreadPass(const rcAppContext* context, uint64_t pass);

 private:
  bool removedThisPass(const CoIoHandler* handler) const;

  std::vector<CoIoHandler*> handlers_;
  // State of the pass in progress, kept between passes to avoid allocating.
  std::vector<CoIoHandler*> visiting_;
  std::vector<struct pollfd> polled_;
  std::vector<const CoIoHandler*> removed_;
  bool inPass_;
  std::atomic<uint64_t> passes_{0};
};

}  // namespace Conduit
