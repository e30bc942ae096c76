// Fifos and in-process message queues: capacity, order, a full ring that blocks instead of
// overwriting, message encoding and growth, proxies, dropped messages, and many threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "../capturing_router.h"
#include "ipc/CoFifo.h"
#include "ipc/CoIpc.h"

using namespace Conduit;

namespace {
// The numbers only travel as pointers and are never dereferenced. Zero would become nullptr, which
// tryDequeue also returns for an empty fifo, so items start at 1 or higher.
void* item(uintptr_t n) { return reinterpret_cast<void*>(n); }

// Polls until the condition holds, and gives up after ms so that a stuck thread shows as a failed
// check. The steady clock keeps the limit independent of changes to the system time.
template <typename Pred>
bool waitFor(Pred pred, int ms = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}
}  // namespace

// Capacity goes up to the next power of two, so 33 becomes 64 and 65 becomes 128. Sizes 1 and 64
// already fit and log nothing.
TEST(CobaseFifo, CapacityRounding) {
  const struct {
    unsigned size, capacity;
    bool message;
  } cases[] = {{1, 1, false}, {33, 64, true}, {64, 64, false}, {65, 128, true}};
  for (const auto& c : cases) {
    CapturingRouter log;
    CoFixedSizeFifo fifo(c.size);
    EXPECT_EQ(fifo.capacity(), c.capacity);
    EXPECT_EQ(log.contains("Rounding up the size of the fifo to: " + std::to_string(c.capacity)), c.message);
  }
  EXPECT_DEATH(CoFixedSizeFifo(0), "size > 0");
}

TEST(CobaseFifo, FixedSizeOrderAndDepth) {
  CoFixedSizeFifo fifo(4);
  EXPECT_EQ(fifo.tryDequeue(), nullptr);
  // Four items fill the ring exactly; a fifth would block this thread for good, since no one else
  // dequeues.
  for (uintptr_t i = 1; i <= 4; ++i) fifo.enqueue(item(i));
  EXPECT_EQ(fifo.depth(), 4);
  // Index 0 is the oldest item. Looking does not remove anything, as the later dequeues of all
  // four show.
  EXPECT_EQ(fifo.getItem(0), item(1));
  EXPECT_EQ(fifo.getItem(3), item(4));
  CapturingRouter log;
  fifo.dump(true);
  EXPECT_TRUE(log.contains("[depth = 4]"));
  EXPECT_TRUE(log.contains("Item 3: "));
  for (uintptr_t i = 1; i <= 4; ++i) EXPECT_EQ(fifo.dequeue(), item(i));
  EXPECT_EQ(fifo.depth(), 0);
  // Wrapping round the ring several times keeps the order.
  for (uintptr_t i = 0; i < 10; ++i) {
    // Two items per round for ten rounds make 20, five times the capacity of 4.
    fifo.enqueue(item(i + 100));
    fifo.enqueueFront(item(i + 200));  // joins the back
    EXPECT_EQ(fifo.dequeue(), item(i + 100));
    EXPECT_EQ(fifo.tryDequeue(), item(i + 200));
  }
}

TEST(CobaseFifo, FullRingBlocksTheProducerInsteadOfOverwriting) {
  CoFixedSizeFifo fifo(4);
  std::atomic<int> enqueued{0};
  std::thread producer([&] {
    for (uintptr_t i = 1; i <= 5; ++i) {
      fifo.enqueue(item(i));
      // The counter is stored after enqueue returns, so a value of 4 means the fifth call has not
      // completed.
      enqueued.store((int)i);
    }
  });
  ASSERT_TRUE(waitFor([&] { return enqueued.load() == 4; }));
  // The fifth item waits for a free slot.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(enqueued.load(), 4);
  EXPECT_EQ(fifo.depth(), 4);
  EXPECT_EQ(fifo.dequeue(), item(1));  // the oldest, not the fifth
  ASSERT_TRUE(waitFor([&] { return enqueued.load() == 5; }));
  producer.join();
  for (uintptr_t i = 2; i <= 5; ++i) EXPECT_EQ(fifo.dequeue(), item(i));
}

TEST(CobaseFifo, ManyProducersAndConsumersLoseNothing) {
  CoFixedSizeFifo fifo(8);
  // The ring of 8 is far smaller than the 20000 items, so producers and consumers have to wait for
  // each other. Each consumer takes 20000 / 4 = 5000, which matches the total exactly and leaves
  // no thread blocked at the join.
  const int producers = 4, consumers = 4, perProducer = 5000;
  std::vector<std::thread> threads;
  std::vector<std::vector<uintptr_t>> got(consumers);
  for (int p = 0; p < producers; ++p)
    threads.emplace_back([&, p] {
      // Values run from 1 to 20000 without overlap: producer 1, for example, starts at 5001.
      for (int i = 0; i < perProducer; ++i) fifo.enqueue(item((uintptr_t)(p * perProducer + i + 1)));
    });
  for (int c = 0; c < consumers; ++c)
    threads.emplace_back([&, c] {
      for (int i = 0; i < producers * perProducer / consumers; ++i)
        got[c].push_back(reinterpret_cast<uintptr_t>(fifo.dequeue()));
    });
  for (auto& t : threads) t.join();
  std::set<uintptr_t> all;
  for (auto& v : got) all.insert(v.begin(), v.end());
  // Exactly 20000 items were taken, so 20000 distinct values rule out both losses and duplicates.
  EXPECT_EQ(all.size(), (size_t)(producers * perProducer));
  EXPECT_EQ(*all.begin(), 1u);
}

TEST(CobaseFifo, FifoLockHandsOverOneItem) {
  CoFifoLock fifo;
  EXPECT_EQ(fifo.tryDequeue(), nullptr);
  // A null item still releases one dequeue, which returns nullptr without blocking, yet it does
  // not count towards the depth.
  fifo.enqueue(nullptr);
  EXPECT_EQ(fifo.depth(), 0);
  EXPECT_EQ(fifo.dequeue(), nullptr);
  fifo.enqueue(item(7));
  EXPECT_EQ(fifo.depth(), 1);
  std::thread consumer([&] { EXPECT_EQ(fifo.dequeue(), item(7)); });
  consumer.join();
  EXPECT_EQ(fifo.depth(), 0);
  // There is one slot, and a second item before the first is taken trips an assertion; this class
  // does not wait as the ring does.
  EXPECT_DEATH(
      {
        CoFifoLock twice;
        twice.enqueue(item(1));
        twice.enqueue(item(2));
      },
      "item_.load\\(\\) == nullptr");
}

TEST(CobaseIpcMessage, EncodingAndGrowth) {
  CoIpc::Message m(9);
  m.putString("abc");
  EXPECT_EQ(m.offset(), 7);  // length word and three letters
  int dummy = 0;
  m.putPtr(&dummy);
  EXPECT_EQ(m.offset(), 7 + (int)sizeof(void*));
  m.putBool(true);
  m.putChar('z');
  m.putInt(-42);
  m.putFloat(2.5f);
  // With eight-byte pointers 25 bytes are used so far, so the buffer has not grown.
  EXPECT_EQ(m.capacity(), 128);
  char big[200];
  for (int i = 0; i < 200; ++i) big[i] = (char)i;
  m.putData(big, 200);
  EXPECT_EQ(m.capacity(), 256);  // 225 bytes
  // Writing and reading share one offset, so it goes back to the start here. The reads must then
  // follow the order of the writes, since values carry no type.
  m.rewind();
  std::string s = "x";
  // read appends to the string it is given and does not replace the text.
  m.read(s);
  EXPECT_EQ(s, "xabc");
  EXPECT_EQ(m.getPtr(), &dummy);  // the full pointer width survives
  EXPECT_TRUE(m.getBool());
  EXPECT_EQ(m.getChar(), 'z');
  EXPECT_EQ(m.getInt(), -42);
  EXPECT_EQ(m.getFloat(), 2.5f);
  char back[200];
  m.getData(back, 200);
  EXPECT_EQ(std::memcmp(big, back, 200), 0);

  CoIpc::Message grown(1);
  grown.putData(big, 200);
  EXPECT_EQ(grown.capacity(), 256);
  CoIpc::Message exact(1);
  // Two blocks of 128 fill 256 bytes to the last one, and an exact fit must not trigger another
  // doubling.
  exact.putData(big, 128);
  exact.putData(big, 128);
  EXPECT_EQ(exact.capacity(), 256);

  EXPECT_DEATH(
      {
        CoIpc::Message m2(1);
        m2.putData(big, 126);
        m2.getData(big, 126);
        m2.getInt();
      },
      "size \\+ offset_");
}

namespace {
// The using declarations make the processing calls public, so a test can run the receiver on its
// own thread and decide when messages are handled.
class Receiver : public CoIpc::Object {
public:
  explicit Receiver(const char* name) : Object(name) {}
  int proxies() const { return getNumberOfProxies(); }
  using Base::processAllNetMessages;
  using Base::processNetMessagesUntilStop;
  using Base::processOneNetMessage;
  std::vector<int> seen;
  // Returning true marks a message as handled. Id 10 records a number and id 11 ends
  // processNetMessagesUntilStop. Everything else must reach Object::handleMessage, which keeps the
  // count of proxies.
  bool handleMessage(CoIpc::Message& m) override {
    if (m.getMessageId() == 10) {
      seen.push_back(m.getInt());
      return true;
    }
    if (m.getMessageId() == 11) {
      stopProcessMessages();
      return true;
    }
    return Object::handleMessage(m);
  }
};

class Sender : public CoIpc::Proxy {
public:
  // Base is a virtual base, so the most derived class has to initialise it; this is how the proxy
  // gets its own name.
  Sender(const char* own, const char* object) : Base(own), Proxy(object) {}
};
}  // namespace

TEST(CobaseIpc, ProxiesAnnounceThemselves) {
  CapturingRouter log;
  Receiver receiver("cobase_test_object");
  EXPECT_FALSE(receiver.messagesPending());
  {
    Sender a("cobase_test_proxy_a", "cobase_test_object");
    Sender b("cobase_test_proxy_b", "cobase_test_object");
    // Constructing a proxy only queues its announcement. The count changes when the receiver
    // processes the queue, and the same holds for removal after the block.
    receiver.processAllNetMessages(false);
    EXPECT_EQ(receiver.proxies(), 2);
    EXPECT_TRUE(log.contains("Proxy cobase_test_proxy_a added"));
  }
  receiver.processAllNetMessages(false);
  EXPECT_EQ(receiver.proxies(), 0);
  EXPECT_TRUE(log.contains("Proxy cobase_test_proxy_b removed"));
  EXPECT_FALSE(receiver.processOneNetMessage(false));

  CoIpc::Message* stray = new CoIpc::Message(CoIpc::MSG_PROXY_REMOVED);
  stray->putString("nobody");
  // The queue takes over the message, so nothing is deleted here.
  CoIpc::Manager::getMessageQueue("cobase_test_object")->addMessage(stray);
  receiver.processAllNetMessages(false);
  EXPECT_TRUE(log.contains("Proxy nobody not removed"));
  EXPECT_EQ(CoIpc::Manager::getMessageQueue("cobase_test_object"),
            CoIpc::Manager::getMessageQueue("cobase_test_object"));
}

TEST(CobaseIpc, UnhandledMessageIsReportedAndDeleted) {
  char path[] = "/tmp/cobase_shell_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  FILE* shell = fdopen(fd, "w+");
  // The warning goes to the shell stream, which is pointed at a temporary file so the test can
  // read it back.
  CoMsg::setShellStream(shell);
  Receiver receiver("cobase_test_dropped");
  CoIpc::Manager::getMessageQueue("cobase_test_dropped")->addMessage(new CoIpc::Message(77));
  EXPECT_FALSE(receiver.processOneNetMessage(true));
  // The stream is restored before the file is closed; otherwise later output would go to a closed
  // file.
  CoMsg::setShellStream(stdout);
  fflush(shell);
  rewind(shell);
  char line[128] = {};
  ASSERT_NE(fgets(line, sizeof line, shell), nullptr);
  EXPECT_STREQ(line, "WARNING: Message dropped: id = 77\n");
  fclose(shell);
  std::remove(path);
}

TEST(CobaseIpc, QueueBetweenThreadsUntilStop) {
  Receiver receiver("cobase_test_threads");
  const int senders = 8, each = 500;
  std::vector<std::thread> threads;
  for (int s = 0; s < senders; ++s)
    threads.emplace_back([s] {
      CoIpc::Proxy proxy("cobase_test_threads");
      for (int i = 0; i < each; ++i) {
        auto* m = new CoIpc::Message(10);
        m->putInt(s * each + i);
        proxy.sendMessage(m);
      }
    });
  // Every thread asking at once for one new name gets the same queue.
  std::vector<CoIpc::MessageQueue*> found(8);
  std::vector<std::thread> lookups;
  for (int i = 0; i < 8; ++i)
    lookups.emplace_back([i, &found] { found[i] = CoIpc::Manager::getMessageQueue("cobase_test_race"); });
  for (auto& t : lookups) t.join();
  for (auto* q : found) EXPECT_EQ(q, found[0]);

  // All senders finish before the stop message is added, so id 11 lies behind their 4000 numbers.
  // The queue has to hold them all until then, because nothing is read before the next call.
  for (auto& t : threads) t.join();
  CoIpc::Manager::getMessageQueue("cobase_test_threads")->addMessage(new CoIpc::Message(11));
  EXPECT_FALSE(receiver.processNetMessagesUntilStop());
  std::set<int> all(receiver.seen.begin(), receiver.seen.end());
  // Sender s uses the values from s * 500 to s * 500 + 499, so 4000 distinct numbers mean that
  // each one arrived.
  EXPECT_EQ(all.size(), (size_t)(senders * each));
}
