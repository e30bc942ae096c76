// The I/O loop over socketpair handlers: which handlers are waited on, visited and dropped.
#include <algorithm>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "rcApi/rcAppContext.h"
#include "tcp/CoIoDescriptor.h"
#include "tcp/CoIoHandler.h"

using Conduit::CoIoDescriptor;
using Conduit::CoIoHandler;
using Conduit::rcAppContext;

namespace {

// One end of a socketpair as a handler; the test keeps the other end.
class PairHandler : public CoIoHandler {
 public:
  // The loop sees the first descriptor through desc_, and the test writes to or closes the second
  // one through other. By default the handler waits for reading and exceptions, not for writing.
  explicit PairHandler(int interest = READ | EXCEPTION) : CoIoHandler(interest) {
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    desc_ = std::make_unique<CoIoDescriptor>(fds[0]);
    other = fds[1];
  }
  ~PairHandler() override {
    // A negative value means the test has already closed this end itself.
    if (other >= 0) {
      ::close(other);
    }
  }
  // noDescriptor imitates a handler that has no descriptor object, while the pair itself stays
  // open.
  CoIoDescriptor* descriptor() override { return noDescriptor ? nullptr : desc_.get(); }
  const CoIoDescriptor* descriptor() const override { return noDescriptor ? nullptr : desc_.get(); }
  bool handleRead() override {
    ++reads;
    char buf[64];
    // Takes the poked byte out, so the socket is not readable again in the next pass.
    desc_->nonBlockingRead(buf, sizeof buf);
    if (onRead) {
      onRead();
    }
    // Read after onRead has run, so onRead must not delete its own handler. Returning false makes
    // the loop drop the handler.
    return readResult;
  }
  bool handleWrite() override {
    ++writes;
    return true;
  }
  bool handleException() override {
    ++exceptions;
    return true;
  }
  void poke() { (void)::write(other, "x", 1); }
  // Moves our end to a descriptor number of at least minFd.
  void moveAbove(int minFd) {
    // Gives the lowest free number from minFd upwards. The process's limit on open files has to
    // lie above it.
    const int high = ::fcntl(desc_->id(), F_DUPFD_CLOEXEC, minFd);
    desc_ = std::make_unique<CoIoDescriptor>(high);
  }
  CoIoDescriptor& desc() { return *desc_; }

  int other = -1;
  int reads = 0, writes = 0, exceptions = 0;
  bool readResult = true;
  bool noDescriptor = false;
  std::function<void()> onRead;

 private:
  std::unique_ptr<CoIoDescriptor> desc_;
};

// A zero timeout makes the loop look once without waiting.
timeval zero() { return timeval{0, 0}; }

TEST(IoLoop, HandlersWithoutASocketLeaveBeforeTheWait) {
  rcAppContext loop;
  PairHandler closed, missing, fine;
  closed.desc().close();
  missing.noDescriptor = true;
  loop.registerIOHandler(&closed);
  loop.registerIOHandler(&missing);
  loop.registerIOHandler(&fine);
  // Handlers without a usable socket get one handleException() call and are removed. They do not
  // add to the result, which stays 0.
  EXPECT_EQ(loop.callIOHandlers(false, zero()), 0);
  EXPECT_EQ(closed.exceptions, 1);
  EXPECT_EQ(missing.exceptions, 1);
  EXPECT_EQ(fine.exceptions, 0);
  EXPECT_EQ(loop.getNbHandlers(), 1);
  EXPECT_EQ(loop.callIOHandlers(false, zero()), 0);
  // Still one, because the handler was no longer registered in the second pass.
  EXPECT_EQ(closed.exceptions, 1);
}

TEST(IoLoop, ReadableHandlersAreCalledAndFalseDropsThem) {
  rcAppContext loop;
  PairHandler a, b, writer(CoIoHandler::WRITE);
  loop.registerIOHandler(&a);
  loop.registerIOHandler(&b);
  loop.registerIOHandler(&writer);
  b.readResult = false;
  a.poke();
  b.poke();
  // Two sockets have a byte to read, and the third can be written to at once because nothing fills
  // its send buffer.
  EXPECT_EQ(loop.callIOHandlers(false, 1), 3);
  EXPECT_EQ(a.reads, 1);
  EXPECT_EQ(b.reads, 1);
  EXPECT_EQ(writer.writes, 1);
  EXPECT_EQ(loop.getNbHandlers(), 2);  // b was dropped, not deleted
  // The byte stays unread, which shows that a dropped handler is not called even when its socket
  // is ready.
  b.poke();
  loop.callIOHandlers(false, zero());
  EXPECT_EQ(b.reads, 1);
  loop.unregisterIOHandler(&writer);
  loop.unregisterIOHandler(&writer);  // a second time changes nothing
  EXPECT_EQ(loop.getNbHandlers(), 1);
}

TEST(IoLoop, PeerCloseReadsAsReadable) {
  rcAppContext loop;
  PairHandler a;
  loop.registerIOHandler(&a);
  ::close(a.other);
  // Keeps the destructor from closing the same number again.
  a.other = -1;
  EXPECT_EQ(loop.callIOHandlers(false, 1), 1);
  // End of file arrives through handleRead(), so a handler learns there that its peer has gone.
  EXPECT_EQ(a.reads, 1);
}

TEST(IoLoop, ServesManyHandlersAndHighDescriptors) {
  rcAppContext loop;
  std::vector<std::unique_ptr<PairHandler>> handlers;
  for (int i = 0; i < 100; ++i) {
    handlers.push_back(std::make_unique<PairHandler>());
    loop.registerIOHandler(handlers.back().get());
  }
  // Descriptors above 1024 cannot go into a select set; they must be served all the same.
  handlers[98]->moveAbove(1500);
  handlers[99]->moveAbove(1600);
  ASSERT_GE(handlers[99]->desc().id(), 1600);
  for (auto& h : handlers) {
    h->poke();
  }
  // All hundred ready handlers are served in a single call, the two with high numbers among them.
  EXPECT_EQ(loop.callIOHandlers(false, 1), 100);
  EXPECT_TRUE(std::all_of(handlers.begin(), handlers.end(), [](const auto& h) { return h->reads == 1; }));
}

TEST(IoLoop, AHandlerRemovedDuringAPassIsNotVisited) {
  rcAppContext loop;
  auto first = std::make_unique<PairHandler>();
  PairHandler last;
  loop.registerIOHandler(first.get());
  loop.registerIOHandler(&last);
  PairHandler* doomed = first.get();
  // The last handler is visited first; it removes and deletes the first one.
  last.onRead = [&] {
    // Unregistering comes before the delete, so the loop is not left with a pointer to a freed
    // handler.
    loop.unregisterIOHandler(doomed);
    first.reset();
  };
  doomed->poke();
  last.poke();
  // Both sockets were ready when the wait ended, so the result is 2 although only one handler is
  // visited. A visit to the other would touch freed memory.
  EXPECT_EQ(loop.callIOHandlers(false, 1), 2);
  EXPECT_EQ(last.reads, 1);
  EXPECT_EQ(loop.getNbHandlers(), 1);
}

TEST(IoLoop, HandlersRegisteredDuringAPassJoinTheNextOne) {
  rcAppContext loop;
  PairHandler a, later;
  loop.registerIOHandler(&a);
  a.onRead = [&] { loop.registerIOHandler(&later); };
  // The byte is waiting before the handler is registered, so only the moment of registration keeps
  // it out of the first pass.
  later.poke();
  a.poke();
  EXPECT_EQ(loop.callIOHandlers(false, 1), 1);
  EXPECT_EQ(later.reads, 0);
  // Stops a from registering the other handler a second time.
  a.onRead = nullptr;
  EXPECT_EQ(loop.callIOHandlers(false, 1), 1);
  EXPECT_EQ(later.reads, 1);
}

// Every handler called in one pass sees that pass's number; the next pass has a greater one.
TEST(IoLoop, HandlersOfOnePassSeeOnePassNumber) {
  rcAppContext loop;
  // The number is zero until the first pass has run.
  EXPECT_EQ(loop.passNumber(), 0u);
  PairHandler a, b;
  std::vector<uint64_t> seen;
  a.onRead = [&] { seen.push_back(loop.passNumber()); };
  b.onRead = [&] { seen.push_back(loop.passNumber()); };
  loop.registerIOHandler(&a);
  loop.registerIOHandler(&b);
  a.poke();
  b.poke();
  ASSERT_EQ(loop.callIOHandlers(false, 1), 2);
  a.poke();
  ASSERT_EQ(loop.callIOHandlers(false, 1), 1);
  // The first pass adds two entries and the second adds one, from a alone.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_GT(seen[2], seen[1]);
}

TEST(IoLoop, AQuietPassReturnsZero) {
  rcAppContext loop;
  PairHandler a;
  loop.registerIOHandler(&a);
  EXPECT_EQ(loop.callIOHandlers(false, zero()), 0);
  // Waits up to 20 milliseconds, so running out of time gives 0 just as an immediate look does.
  EXPECT_EQ(loop.callIOHandlers(false, timeval{0, 20000}), 0);
  EXPECT_EQ(a.reads, 0);
}

}  // namespace
