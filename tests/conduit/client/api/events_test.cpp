// The event monitor: a server pushes NodeEvent calls back to the client's event port; the
// handlers run on the monitor thread; foreign senders and object 0 are refused; a reconnect
// registers the watched nodes again.
#include <gtest/gtest.h>
#include <dirent.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ConduitBaseClientAPI.h"
#include "ConduitClient.h"
#include "ConduitEventMonitor.h"
#include "rcApi/rcAPI.h"
#include "rcApi/rcAttrStream.h"
#include "rcApi/rcParam.h"
#include "scripted_server.h"

using conduit_test::ScriptedServer;

namespace {

struct Recorder : ConduitNodeEvent::Handler {
  explicit Recorder(const char* n) : name(n) {}
  void handleEvent(const ConduitNodeEvent& e) override {
    char thread[32] = {0};
    pthread_getname_np(pthread_self(), thread, sizeof(thread));
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(name + ":" + e.getNodeId().id() + ":" + e.getType().c_str() + "@" + thread);
    ConduitStr value;
    if (e.getDetails().getString("k", value)) calls.back() += std::string(" k=") + value.c_str();
  }
  std::vector<std::string> get() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }
  std::string name;
  std::mutex mutex;
  std::vector<std::string> calls;
};

std::string eventValue(const char* node, const char* type, const char* details) {
  Conduit::rcAttrStream s;
  if (node != nullptr) s.addStringValue("NodeId", node);
  if (type != nullptr) s.addStringValue("Type", type);
  if (details != nullptr) s.addStringValue("Details", details);
  return Conduit::rcParamStringToEscapedString(s.getStream()).getEscapedString();
}

// Delivers one event the way a server does; returns the reply (the error text on failure).
bool deliver(int port, int object, const std::string& value, std::string& reply) {
  Conduit::rcAPI api;
  if (!api.connect("127.0.0.1", port, 5000)) {
    reply = api.lastError();
    return false;
  }
  return api.call(object, "NodeEvent", value.c_str(), true, reply, 5000);
}

int registeredPort(ScriptedServer& server) {
  int port = 0;
  Conduit::rcAttrStream(server.requests("RegisterEvents").back().value).getIntValue("Port", port);
  return port;
}

}  // namespace

class EventMonitor : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(ConduitClientInit()); }
  void TearDown() override { ConduitClientUninit(); }
};

TEST_F(EventMonitor, APushedEventReachesTheHandlersOnTheMonitorThread) {
  ScriptedServer server;
  ConduitClientConnection connection(ConduitServerId(server.port(), "127.0.0.1"));
  ConduitBaseClientAPI base(&connection);
  ConduitEventMonitor::Connection events(&base);
  Recorder first("first"), second("second");
  ConduitNodeId node("job/1");
  ASSERT_TRUE(events.registerHandler(node, &first)) << events.getLastError();
  ASSERT_TRUE(events.registerHandler(node, &second));
  EXPECT_EQ(1u, server.requests("RegisterEvents").size());
  int port = registeredPort(server);
  std::string expected = "Port " + std::to_string(std::to_string(port).size()) + " " + std::to_string(port) +
                         "Connection " + std::to_string(std::to_string(events.id()).size()) + " " +
                         std::to_string(events.id()) + "Subject 5 job/1";
  EXPECT_EQ(expected, server.requests("RegisterEvents")[0].value);
  ConduitDictionary details;
  details.setString("k", "v");
  std::string reply;
  ASSERT_TRUE(deliver(port, events.id(), eventValue("job/1", "changed", details.getStream()), reply)) << reply;
  auto calls = first.get();
  ASSERT_EQ(1u, calls.size());
  EXPECT_EQ(0u, calls[0].find("first:job/1:changed@Conduit Event"));
  EXPECT_NE(std::string::npos, calls[0].find("k=v"));
  EXPECT_EQ(1u, second.get().size());
  // Malformed events and object 0 get error replies; nobody is called.
  EXPECT_FALSE(deliver(port, events.id(), eventValue("job/1", nullptr, ""), reply));
  EXPECT_EQ("Missing 'Type' parameter", reply);
  EXPECT_FALSE(deliver(port, 0, eventValue("job/1", "changed", ""), reply));
  EXPECT_EQ("Invalid Object: 0", reply);
  EXPECT_TRUE(deliver(port, events.id(), eventValue("other", "changed", ""), reply));  // nobody watches it
  EXPECT_EQ(1u, first.get().size());
  // Removing one handler sends nothing; removing the last unregisters the node.
  server.clear();
  ASSERT_TRUE(events.unregisterHandler(node, &first));
  EXPECT_TRUE(server.requests("UnregisterEvents").empty());
  ASSERT_TRUE(events.unregisterHandler(node, &second));
  ASSERT_EQ(1u, server.requests("UnregisterEvents").size());
  EXPECT_NE(std::string::npos, server.requests("UnregisterEvents")[0].value.find("Subject 5 job/1"));
  EXPECT_FALSE(events.unregisterHandler(node, &second));
}

TEST_F(EventMonitor, EventsFromAnotherServerAreRefused) {
  ScriptedServer server("127.0.0.2");  // events below come from 127.0.0.1
  ScriptedServer local;
  ConduitClientConnection toRemote(ConduitServerId(server.port(), "127.0.0.2"));
  ConduitClientConnection toLocal(ConduitServerId(local.port(), "127.0.0.1"));
  ConduitBaseClientAPI remoteBase(&toRemote), localBase(&toLocal);
  ConduitEventMonitor::Connection remoteEvents(&remoteBase);
  Recorder handler("h");
  ASSERT_TRUE(remoteEvents.registerHandler(ConduitNodeId("n"), &handler));
  int port = registeredPort(server);
  std::string reply;
  // No connected server at 127.0.0.1 yet: the login itself is refused.
  EXPECT_FALSE(deliver(port, remoteEvents.id(), eventValue("n", "changed", ""), reply));
  // Connected to a server at 127.0.0.1, that server still cannot speak for the other one.
  ConduitEventMonitor::Connection localEvents(&localBase);
  ASSERT_TRUE(localBase.ping(5000));
  EXPECT_FALSE(deliver(port, remoteEvents.id(), eventValue("n", "changed", ""), reply));
  EXPECT_TRUE(handler.get().empty());
}

TEST_F(EventMonitor, AReconnectRegistersTheWatchedNodesAgain) {
  ScriptedServer server;
  ConduitClientConnection connection(ConduitServerId(server.port(), "127.0.0.1"));
  ConduitBaseClientAPI base(&connection);
  ConduitEventMonitor::Connection events(&base);
  Recorder handler("h");
  ASSERT_TRUE(events.registerHandler(ConduitNodeId("a"), &handler));
  ASSERT_TRUE(events.registerHandler(ConduitNodeId("b"), &handler));
  server.clear();
  server.dropClients();
  connection.forcedDisconnect();
  ASSERT_TRUE(base.ping(5000));
  auto again = server.requests("RegisterEvents");
  ASSERT_EQ(2u, again.size());
  EXPECT_NE(std::string::npos, again[0].value.find("Subject 1 a"));
  EXPECT_NE(std::string::npos, again[1].value.find("Subject 1 b"));
  EXPECT_EQ(1u, server.requests("UnregisterEvents").size());
  EXPECT_EQ(2, server.logins());
}

// A connection that never asked for events goes without a word (its unregistering would reach
// for the server again, connecting anew when the link is down); one that asked takes every
// registration back as it goes.
TEST_F(EventMonitor, OnlyAConnectionThatAskedForEventsUnregistersAsItGoes) {
  ScriptedServer server;
  ConduitClientConnection connection(ConduitServerId(server.port(), "127.0.0.1"));
  ConduitBaseClientAPI base(&connection);
  { ConduitEventMonitor::Connection quiet(&base); }
  EXPECT_TRUE(server.requests("UnregisterEvents").empty());
  EXPECT_EQ(0, server.logins());
  Recorder handler("h");
  {
    ConduitEventMonitor::Connection asking(&base);
    ASSERT_TRUE(asking.registerHandler(ConduitNodeId("a"), &handler));
    server.clear();
  }
  const auto gone = server.requests("UnregisterEvents");
  ASSERT_EQ(1u, gone.size());
  EXPECT_NE(std::string::npos, gone[0].value.find("Subject 0 ")) << gone[0].value;
}

namespace {

// The monitor thread's id, found by its name; 0 while it has none.
pid_t MonitorThread() {
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  pid_t found = 0;
  while (dirent* d = ::readdir(tasks)) {
    if (d->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + d->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name) && name.rfind("Conduit Event", 0) == 0) found = static_cast<pid_t>(std::stol(d->d_name));
  }
  ::closedir(tasks);
  return found;
}

// Whether the thread sits in a poll() call.
bool InPoll(pid_t thread) {
  std::ifstream syscall("/proc/self/task/" + std::to_string(thread) + "/syscall");
  long number = -1;
  return (syscall >> number) && (number == SYS_poll || number == SYS_ppoll);
}

}  // namespace

// The monitor's loop waits for input without its mutex: a connection registers and
// unregisters while the loop goes on waiting (each taking of the mutex waited for the loop's
// wait to end before, up to 100 ms for each), and stop() wakes the waiting loop. The loop's
// wait has no limit of its own, so while nothing arrives it ends only for a stop: the
// connections made and removed must not end a single wait.
TEST_F(EventMonitor, RegistrationsAndStopDoNotWaitForInput) {
  ScriptedServer server;
  ConduitClientConnection connection(ConduitServerId(server.port(), "127.0.0.1"));
  ConduitBaseClientAPI base(&connection);
  ConduitEventMonitor& monitor = ConduitEventMonitor::getInstance();
  // The loop is at rest first: in its wait, with no pass ended meanwhile (anything left over
  // from an earlier test has been seen to).
  pid_t thread = 0;  // named by itself once it runs
  uint64_t before = 0;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    before = monitor.passNumber();
    if (thread == 0) thread = MonitorThread();
    if (thread != 0 && InPoll(thread) && monitor.passNumber() == before) break;
    ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the monitor's loop never came to wait";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (int i = 0; i < 21; ++i) {
    ConduitEventMonitor::Connection events(&base);
  }
  EXPECT_EQ(monitor.passNumber(), before) << "waits ended while 21 connections were made and removed";
  EXPECT_TRUE(InPoll(thread));
  // The stop returns (a wait without limit ends only when woken) and ends the waiting pass.
  ConduitClientUninit();
  EXPECT_EQ(monitor.passNumber(), before + 1);
  ASSERT_TRUE(ConduitClientInit());
}
