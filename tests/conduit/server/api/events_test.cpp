// Node events: clients register through the base methods, and the server pushes "NodeEvent"
// to a stub event monitor (a remote-call server whose objects are the client's connection
// numbers). A listener whose monitor cannot be reached is dropped after repeated failures.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ConduitBaseClientAPI.h"
#include "ConduitClientConnection.h"
#include "ConduitEventMonitor.h"
#include "ConduitServerId.h"
#include "rcApi/rcAttrStream.h"
#include "rcApi/rcMethod.h"
#include "rcApi/rcServerContext.h"
#include "server_harness.h"

using conduit_test::CapturingRouter;
using conduit_test::eventually;
using conduit_test::kEventually;
using conduit_test::ServerHarness;

namespace {

// The tests subscribe to nodes on a loopback server, call notifyClients on it directly and look at
// what arrives. An event travels as a remote call to a monitor: either StubMonitor, which records
// it on its own loop thread, or the real client monitor, which passes it to a handler. Arrival may
// lag behind the notification, so results are awaited before they are compared. The server's
// listener count shows when a monitor is taken on or dropped.
struct Received {
  int connection;
  std::string value;
};

// A client event monitor: objects 7 and 8 receive NodeEvent calls.
class StubMonitor {
 public:
  // The method and both objects are registered before the loop thread starts, so no call can meet
  // a half-built monitor.
  StubMonitor() : context_(-1, -1) {
    static const Conduit::rcParam::Info params[] = {{&Conduit::rcParamString::TYPE, "stream"}, {nullptr, nullptr}};
    context_.registerMethod(
        Conduit::rcMethod(context_, "NodeEvent", &StubMonitor::nodeEvent, Conduit::rcParamVoid::TYPE, params));
    for (auto& slot : slots_) slot.owner = this;
    slots_[0].connection = 7;
    slots_[1].connection = 8;
    // The object number equals the slot's connection number, so a call on object 8 is recorded as
    // connection 8.
    context_.registerObject(7, &slots_[0]);
    context_.registerObject(8, &slots_[1]);
    loop_ = std::thread([this] {
      while (!stop_) context_.callIOHandlers(false, 0);
    });
  }
  // The thread must be joined before the members go, since it uses context_ and stop_, and
  // destroying a joinable std::thread ends the process.
  ~StubMonitor() {
    stop_ = true;
    loop_.join();
  }
  int port() const { return context_.getPort(); }
  // Returns a copy taken under the lock, so a test can inspect it while the loop thread goes on
  // adding.
  std::vector<Received> received() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return received_;
  }

 private:
  struct Slot {
    StubMonitor* owner = nullptr;
    int connection = 0;
  };
  // Static, so it has no monitor of its own: object is the Slot pointer given to registerObject,
  // and its owner leads back to the monitor whose list is filled.
  static bool nodeEvent(void* object, const Conduit::rcMethod&, const Conduit::rcParam::Array& p, Conduit::rcParam&) {
    auto* slot = static_cast<Slot*>(object);
    std::lock_guard<std::mutex> guard(slot->owner->mutex_);
    slot->owner->received_.push_back({slot->connection, p[0]->stringValue()});
    return true;
  }

  Conduit::rcServerContext context_;
  Slot slots_[2];
  mutable std::mutex mutex_;
  std::vector<Received> received_;
  std::atomic<bool> stop_{false};
  std::thread loop_;
};

class NodeEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ConduitClientInit());
    server = std::make_unique<ServerHarness>(nullptr);
    connection = std::make_unique<ConduitClientConnection>(ConduitServerId(server->port(), "127.0.0.1"));
    api = std::make_unique<ConduitBaseClientAPI>(connection.get());
  }
  // Reverse order of setup: api holds a pointer to connection, which in turn talks to the server.
  void TearDown() override {
    api.reset();
    connection.reset();
    server.reset();
    ConduitClientUninit();
  }
  std::unique_ptr<ServerHarness> server;
  std::unique_ptr<ConduitClientConnection> connection;
  std::unique_ptr<ConduitBaseClientAPI> api;
};

}  // namespace

TEST_F(NodeEvents, TwoConnectionsOnOneNodeGetTwoCalls) {
  StubMonitor monitor;
  ASSERT_TRUE(api->registerEvents(monitor.port(), 7, ConduitNodeId("/jobs"))) << api->lastError();
  ASSERT_TRUE(api->registerEvents(monitor.port(), 8, ConduitNodeId("/jobs"))) << api->lastError();
  ASSERT_TRUE(api->registerEvents(monitor.port(), 8, ConduitNodeId("/servers"))) << api->lastError();
  EXPECT_EQ(1u, server->context().listenerCount());  // one monitor, one listener

  // Sent before the /jobs event, so that a wrong delivery would probably show among the calls
  // counted below.
  server->base().notifyClients(ConduitNodeEvent(ConduitNodeId("/other"), "changed", ConduitDictionary("")));
  ConduitDictionary details("State 7 running");
  server->base().notifyClients(ConduitNodeEvent(ConduitNodeId("/jobs"), "changed", details));
  ASSERT_TRUE(eventually([&] { return monitor.received().size() >= 2; }, kEventually));
  const auto got = monitor.received();
  ASSERT_EQ(2u, got.size());  // nothing for "/other"
  EXPECT_EQ(7, got[0].connection);
  EXPECT_EQ(8, got[1].connection);
  // Each attribute is its name, the length of its value and the value, with nothing between one
  // and the next: "/jobs" has 5 characters and "changed" 7. Details holds a dictionary in the same
  // form, and "State 7 running" makes 15.
  EXPECT_EQ("NodeId 5 /jobsType 7 changedDetails 15 State 7 running", got[0].value);
  EXPECT_EQ(got[0].value, got[1].value);

  // An empty subject drops every subscription of a connection; the last one removes the listener.
  ASSERT_TRUE(api->unregisterEvents(monitor.port(), 8, ConduitNodeId(""))) << api->lastError();
  // Connection 8 has lost both /jobs and /servers, but 7 still holds /jobs on the same monitor, so
  // the listener stays.
  EXPECT_EQ(1u, server->context().listenerCount());
  ASSERT_TRUE(api->unregisterEvents(monitor.port(), 7, ConduitNodeId(""))) << api->lastError();
  EXPECT_EQ(0u, server->context().listenerCount());
}

TEST_F(NodeEvents, AnUnreachableMonitorIsDroppedAfterRepeatedFailures) {
  int deadPort = 0;
  {
    // Starting and destroying a monitor yields a port number that was really in use and is now
    // closed.
    StubMonitor gone;
    deadPort = gone.port();
  }  // nothing listens there any more
  CapturingRouter router;
  ASSERT_TRUE(api->registerEvents(deadPort, 3, ConduitNodeId("/"))) << api->lastError();
  const ConduitNodeEvent event(ConduitNodeId("/"), "changed", ConduitDictionary(""));
  // The count is checked before each notification, so the listener must survive kMaxFailures - 1
  // failures and be gone after the last. This also needs notifyClients to have counted a failure
  // by the time it returns.
  for (int i = 0; i < ConduitServerContext::kMaxFailures; ++i) {
    EXPECT_EQ(1u, server->context().listenerCount());
    server->base().notifyClients(event);
  }
  EXPECT_EQ(0u, server->context().listenerCount());
  EXPECT_TRUE(router.contains("Could not connect to 127.0.0.1:" + std::to_string(deadPort)));
  // Registrations keep working, and the monitor can register again.
  EXPECT_TRUE(api->registerEvents(deadPort, 3, ConduitNodeId("/"))) << api->lastError();
}

TEST_F(NodeEvents, TheClientEventMonitorReceivesPushedEvents) {
  // Declared outside the inner block so that it outlives the monitor connection that is given its
  // address; the mutex lets the test poll while an event is being handled.
  struct Recorder : ConduitNodeEvent::Handler {
    void handleEvent(const ConduitNodeEvent& e) override {
      std::lock_guard<std::mutex> guard(mutex);
      ConduitStr state;
      e.getDetails().getString("State", state);
      calls.push_back(std::string(e.getNodeId().id()) + ":" + e.getType().c_str() + ":" + state.c_str());
    }
    std::vector<std::string> get() {
      std::lock_guard<std::mutex> guard(mutex);
      return calls;
    }
    std::mutex mutex;
    std::vector<std::string> calls;
  } recorder;
  {
    ConduitEventMonitor::Connection events(api.get());
    ASSERT_TRUE(events.registerHandler(ConduitNodeId("/jobs/12"), &recorder)) << events.getLastError();
    EXPECT_EQ(1u, server->context().listenerCount());
    ConduitDictionary details;
    details.setString("State", "done");
    server->base().notifyClients(ConduitNodeEvent(ConduitNodeId("/jobs/12"), "changed", details));
    ASSERT_TRUE(eventually([&] { return !recorder.get().empty(); }, kEventually));
    // Comparing the whole list also proves that the event was handled once, not repeated.
    EXPECT_EQ(std::vector<std::string>{"/jobs/12:changed:done"}, recorder.get());
    ASSERT_TRUE(events.unregisterHandler(ConduitNodeId("/jobs/12"), &recorder)) << events.getLastError();
  }
  EXPECT_EQ(0u, server->context().listenerCount());
}
