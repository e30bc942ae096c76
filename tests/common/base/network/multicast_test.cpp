// Multicast sockets and the change monitor, each test inside a private network namespace of
// its own (see private_net.h); skipped where namespaces are not allowed.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "network/CoMulticast.h"
#include "network/CoNetwork.h"
#include "network/CoNetworkDispatcher.h"
#include "network/CoNetworkMonitor.h"
#include "osal/CoException.h"
#include "private_net.h"

using namespace Conduit;

namespace {

// Records the observers' calls in order and lets the test wait for them.
struct Journal {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> calls;
  // Called on the notifying thread while the test thread waits or reads, hence the lock.
  void add(const std::string& who) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(who);
    changed.notify_all();
  }
  // n counts all calls since the journal was made, not new ones, so it returns at once if they are
  // already there. False means that the time ran out first.
  bool waitFor(size_t n, int ms = 10000) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return calls.size() >= n; });
  }
};

struct NamedObserver : CoNetworkMonitor::Observer {
  // enable() comes last, when journal and name are set, because a change may be reported from
  // another thread as soon as the observer is registered.
  NamedObserver(Journal& j, const char* n) : journal(j), name(n) { enable(); }
  NamedObserver(const NamedObserver& other) : CoNetworkMonitor::Observer(other), journal(other.journal), name(other.name) {}
  // Has to happen here and not only in the base class: by then name would be destroyed, and a late
  // call would still use it.
  ~NamedObserver() override { disable(); }
  void networkChanged() override { journal.add(name); }
  Journal& journal;
  std::string name;
};

}  // namespace

TEST(NetworkMonitor, StartsOnceAndTellsObserversInCreationOrder) {
  ENTER_PRIVATE_NETWORK();
  Journal journal;
  NamedObserver first(journal, "first");
  // The count is compared with this starting value, since earlier tests in the same process may
  // have started the monitor too.
  int starts = CoNetworkMonitor::startCount();
  ASSERT_TRUE(CoNetwork::init());
  ASSERT_TRUE(CoNetwork::init());
  EXPECT_EQ(starts + 1, CoNetworkMonitor::startCount());
  NamedObserver second(journal, "second");
  NamedObserver copy(first);  // copies are not registered
  std::string why;
  // The thread may not listen yet: add addresses until a change is seen.
  for (int i = 2; i < 50; ++i) {
    std::string label = "lo:" + std::to_string(i);
    std::string addr = "10.9.0." + std::to_string(i);
    ASSERT_TRUE(conduit_test::setLoopbackAddress(label.c_str(), addr.c_str(), why)) << why;
    if (journal.waitFor(2, 200)) break;
  }
  ASSERT_TRUE(journal.waitFor(2));
  {
    std::lock_guard<std::mutex> lock(journal.mutex);
    EXPECT_EQ("first", journal.calls[0]);
    EXPECT_EQ("second", journal.calls[1]);
  }
  // init() was called twice, so the first uninit() must leave the monitor running and only the
  // second stops it.
  ASSERT_TRUE(CoNetwork::uninit());
  EXPECT_TRUE(CoNetworkMonitor::isRunning());
  EXPECT_TRUE(CoNetwork::isInitialized());
  ASSERT_TRUE(CoNetwork::uninit());
  EXPECT_FALSE(CoNetworkMonitor::isRunning());
  EXPECT_FALSE(CoNetwork::isInitialized());
}

TEST(NetworkMonitor, AMonitoredDispatcherSeesANewAddress) {
  ENTER_PRIVATE_NETWORK();
  // Declared first and so destroyed last: the network stays initialized until the dispatcher is
  // gone.
  CoNetwork::Guard network;
  struct Recorder : CoNetworkDispatcher::Observer {
    explicit Recorder(Journal& j) : journal(j) {}
    void interfaceChanged(int event, const CoNetworkInterface* i) override {
      journal.add(std::to_string(event) + ":" + i->getIP());
    }
    Journal& journal;
  };
  Journal journal;
  Recorder recorder(journal);
  CoNetworkDispatcher dispatcher(CoNetworkDispatcher::MONITOR);
  dispatcher.addObserver(&recorder);
  ASSERT_TRUE(dispatcher.refresh(true));
  ASSERT_TRUE(journal.waitFor(1));  // the loopback interface appeared
  std::string why;
  bool seen = false;
  for (int i = 60; i < 100 && !seen; ++i) {
    std::string addr = "10.9.1." + std::to_string(i);
    ASSERT_TRUE(conduit_test::setLoopbackAddress(("lo:" + std::to_string(i)).c_str(), addr.c_str(), why)) << why;
    // The result is ignored, because the search below decides whether the right event has come.
    journal.waitFor(2, 200);
    std::lock_guard<std::mutex> lock(journal.mutex);
    // rfind from position 0 is a prefix test: any new address of the 10.9.1 range will do,
    // whichever round produced it.
    for (const auto& c : journal.calls) seen = seen || c.rfind("0:10.9.1.", 0) == 0;
  }
  EXPECT_TRUE(seen);
  dispatcher.removeObserver(&recorder);
}

TEST(Multicast, APairSendsAndReceivesOnTheGroup) {
  ENTER_PRIVATE_NETWORK();
  CoMulticast listener(7555, "224.0.0.1", nullptr);
  listener.setTTL(1);
  listener.bind(false);
  // Must come before the send, as a datagram sent to a group is not kept for those who join later.
  listener.join();
  CoMulticast second(7555, "224.0.0.1", nullptr);
  second.bind(false);  // the group port is shared
  CoMulticast sender(7555, "224.0.0.1", "127.0.0.1");
  sender.setTTL(1);
  // Sender and listener are on the same machine, so the sender's datagrams have to be looped back
  // to it.
  sender.setLoopback(true);
  EXPECT_TRUE(sender.willLoopback());
  // True searches for a free port from 49152 upwards instead of taking the group port, which gives
  // the sender a port of its own for replies.
  sender.bind(true);
  unsigned senderPort = sender.getBoundPort();
  EXPECT_GE(senderPort, 49152u);
  const char message[] = "Version 1 1Type 2 74Data 0 ";
  // The size leaves out the terminating zero of the array.
  sender.send(message, sizeof(message) - 1, nullptr, 0);
  char buf[256];
  unsigned size = sizeof(buf);
  sockaddr_storage from;
  listener.receive(buf, size, from);
  EXPECT_EQ(std::string(message), std::string(buf, size));
  std::string ip;
  unsigned port = 0;
  CoMulticast::addrToIPAndPort(from, ip, port);
  EXPECT_EQ("127.0.0.1", ip);
  EXPECT_EQ(senderPort, port);
  // A reply to the sender's address reaches the sender's own port.
  listener.send("pong", 4, from);
  // receive() takes the room in the buffer and puts the length received in its place, so the full
  // size must be set again before each call.
  size = sizeof(buf);
  sender.receive(buf, size, from);
  EXPECT_EQ("pong", std::string(buf, size));
  listener.drop();
}

TEST(Multicast, SearchingBindSkipsATakenPortAndTtlIsOneByte) {
  ENTER_PRIVATE_NETWORK();
  int taken = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(49152);
  // The address is left at zero, which means all local addresses, so port 49152 is taken whichever
  // one the search tries.
  ASSERT_EQ(0, ::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
  CoMulticast m(7555, "224.0.0.1", nullptr);
  m.bind(true);
  EXPECT_EQ(49153u, m.getBoundPort());
  // Only the low byte is kept: 257 - 256 = 1.
  m.setTTL(257);
  EXPECT_EQ(1, m.getTTL());
  ::close(taken);
}

TEST(Multicast, FailuresThrowWithTheOperationInTheExpertData) {
  ENTER_PRIVATE_NETWORK();
  try {
    CoMulticast m(7555, "", nullptr);
    FAIL() << "an empty scope must throw";
  } catch (const CoException& e) {
    EXPECT_STREQ("Empty scope", e.expertData());
  }
  CoMulticast m(7555, "224.0.0.1", nullptr);
  // Shows that this port can be bound here, so the failure below comes from the address alone.
  ASSERT_NO_THROW(m.bind(false));
  try {
    CoMulticast other(7555, "224.0.0.1", "10.255.255.254");  // not an address of this machine
    other.bind(false);
    FAIL() << "binding a foreign address must throw";
  } catch (const CoException& e) {
    EXPECT_STREQ("Unable to bind to 10.255.255.254,7555", e.expertData());
  }
}
