// The daemon body inside a test process: serverLoop with a log callback (and no callback
// once it returned), a stop asked before the loop runs, a failing start hook, and mainLoop's
// persistent configuration writes going to the file that was read.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ConduitBaseClientAPI.h"
#include "ConduitBaseServerAPI.h"
#include "ConduitClient.h"
#include "ConduitClientConnection.h"
#include "ConduitServerAPI.h"
#include "loggerBase/CoMsg.h"
#include "server_harness.h"

namespace {

// Runs a ConduitServerAPI subclass inside the test process and judges it by return codes, hook
// counts, captured log lines and the files it leaves. The log callback appends to one vector that
// the tests share under a mutex, because a loop on another thread may log while the test searches.
// Where a loop has to be observed while it runs, it gets a thread of its own: the test waits for a
// log line or for the base server instance, asks for the shutdown, joins, and then checks the
// final state.
struct Line {
  ConduitServerAPI::Level level;
  std::string text, file;
  int line;
};
std::mutex linesMutex;
std::vector<Line> lines;

void logCallback(ConduitServerAPI::Level level, const char* text, const char* file, int line) {
  std::lock_guard<std::mutex> guard(linesMutex);
  lines.push_back({level, text, file, line});
}
size_t lineCount() {
  std::lock_guard<std::mutex> guard(linesMutex);
  return lines.size();
}
// Copies the first matching line out while the lock is held, since another thread may append and
// move the vector's elements as soon as it is released.
bool logged(const std::string& part, Line* found = nullptr) {
  std::lock_guard<std::mutex> guard(linesMutex);
  for (const auto& l : lines)
    if (l.text.find(part) != std::string::npos) {
      if (found != nullptr) *found = l;
      return true;
    }
  return false;
}
template <class F>
bool waitFor(F condition, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Checks once more after the deadline, so a condition that came true during the last sleep still
  // counts.
  return condition();
}

using conduit_test::readFile;

// A configuration on free ports with discovery silent, in a file of this process's own (the
// same test may run in another process at the same time).
std::string writeConfig(const std::string& name, const std::string& extra = "") {
  const std::string path = ::testing::TempDir() + std::to_string(::getpid()) + "-" + name;
  // The stream is a temporary, so the file is flushed and closed before the path is returned. The
  // extra text lands after the [PathTranslation] section and so has to open a section of its own,
  // as the [Logger] text of the first test does.
  std::ofstream(path) << "# daemon test\n[Server]\nNodePort = -1\nFramePort = -1\nBroadcast = false\n"
                         "MulticastPort = 0\n[PathTranslation]\nFilePath =\n"
                      << extra;
  return path;
}

// The node hooks do nothing or give fixed answers. What the tests steer is initialize, through
// failStart and persistentKey; the key is a plain string read on the loop's thread, so it has to
// be set before that thread starts.
class TestServer : public ConduitServerAPI {
 public:
  explicit TestServer(const char* config) : ConduitServerAPI(config) {}
  std::atomic<bool> failStart{false};
  std::atomic<int> uninitialized{0};
  std::string persistentKey;
  void initialize(int, char**) override {
    if (failStart) throw std::runtime_error("no start");
    // The true asks for a persistent write: with the key "Persisted" the configuration file gains
    // the line Persisted=written.
    if (!persistentKey.empty()) setConfigValue("Test", persistentKey.c_str(), "written", true, nullptr);
  }
  void uninitialize() override { ++uninitialized; }
  void getServerInfo(ConduitServerInfo& info) override {
    // Works on a copy and assigns it back, so the daemon fields already filled in are carried over
    // along with the new storage id.
    ConduitDaemonInfo d = info.getDaemonInfo();
    d.setStorageId("test-storage");
    info = d;
  }
  void getRootNode(ConduitStr& r) override { r = "/"; }
  void getParentNode(const char*, ConduitStr& p) override { p = "/"; }
  void createNode(const char*, const char*, int, ConduitStr&) override {}
  void createClipNode(const char*, const char*, int, const ConduitClipFormat&, ConduitStr&) override {}
  void destroyNode(const char*) override {}
  void getChildren(const char*, ConduitStrList&, ConduitStrList&) override {}
  void getNodeType(const char*, int& t) override { t = 0; }
  void getNodeTypeStr(const char*, ConduitStr& t) override { t = ""; }
  void strToNodeType(const char*, int& t) override { t = 0; }
  bool isClipNode(const char*) override { return false; }
  void getDisplayName(const char*, ConduitStr& n) override { n = ""; }
  void setFramePaths(const char*, const ConduitStrList&, const ConduitClipFormat&) override {}
  void getClipFormat(const char*, ConduitClipFormat&) override {}
  void getMetaData(const char*, const char*, const char*, ConduitStr&) override {}
  void setMetaData(const char*, const char*, const char*) override {}
  void getAvailableMetaDataStreams(const char*, ConduitStrList&) override {}
};

TEST(ServerLoop, LogsThroughTheCallbackServesAndStops) {
  {
    std::lock_guard<std::mutex> guard(linesMutex);
    // Lines left by an earlier test in the same process would satisfy the searches below at once.
    lines.clear();
  }
  TestServer server(writeConfig("loop.cfg", "[Logger]\nLevel = debug\n").c_str());
  // Starts at a value the test does not expect, so a 0 at the end must come from serverLoop.
  std::atomic<int> result{-1};
  std::thread loop([&] { result = server.serverLoop(logCallback); });
  ASSERT_TRUE(waitFor([] { return logged("Waiting for remote connections on"); }));
  Line line;
  ASSERT_TRUE(logged("Starting Conduit Server daemon version 2015.pr34 [5449]", &line));
  EXPECT_EQ(line.level, ConduitServerAPI::NOTICE);
  EXPECT_EQ(line.file, "ConduitServerDaemon.cpp");
  EXPECT_GT(line.line, 0);
  EXPECT_TRUE(logged("Calling readFrame") || logged("Frame Server Handler listening on TCP port"));

  // A client asks for the description over the node port.
  ConduitBaseServerAPI* base = ConduitBaseServerAPI::instance();
  ASSERT_NE(base, nullptr);
  const ConduitDaemonInfo published = base->daemonInfo();
  // The configuration asks for port -1, so the real number has to come from the published info.
  // 49152 is where the dynamic port range begins.
  EXPECT_GE(published.getNodePort(), 49152);
  EXPECT_GE(published.getFramePort(), 49152);
  EXPECT_STREQ(published.getStorageId(), "test-storage");
  {
    ConduitClientInit();
    ConduitClientConnection connection(ConduitServerId(published.getNodePort(), "127.0.0.1"));
    ConduitBaseClientAPI client(&connection);
    EXPECT_TRUE(client.ping(2000));
    ConduitDaemonInfo* info = nullptr;
    ASSERT_TRUE(client.getDaemonInfo(info));
    EXPECT_STREQ(info->getStorageId(), "test-storage");
    ConduitClientUninit();
  }

  // True because a loop is running; the same call made before a loop starts gives false, as the
  // next test shows.
  EXPECT_TRUE(server.shutdown(true));
  loop.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(server.uninitialized.load(), 1);
  EXPECT_TRUE(logged("Server shutdown successfully"));

  // Once serverLoop returned, lines of any thread go elsewhere and never reach the callback.
  const size_t before = lineCount();
  std::thread late([] { Conduit::CoMsgBuilder<0>(__FILE__, __LINE__, Conduit::CoMsg::postError)("late line"); });
  // Without the join, equal counts could just mean that the line had not been posted yet.
  late.join();
  EXPECT_EQ(lineCount(), before);
}

TEST(ServerLoop, AStopAskedBeforeTheLoopEndsItAtOnce) {
  TestServer server(writeConfig("early.cfg").c_str());
  EXPECT_FALSE(server.shutdown(true));  // nothing runs yet; the request is kept
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(server.serverLoop(logCallback), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(server.uninitialized.load(), 1);
}

TEST(ServerLoop, AFailingStartHookEndsWithExitCodeOne) {
  {
    std::lock_guard<std::mutex> guard(linesMutex);
    lines.clear();
  }
  TestServer server(writeConfig("fail.cfg").c_str());
  server.failStart = true;
  EXPECT_EQ(server.serverLoop(logCallback), 1);
  EXPECT_TRUE(logged("Server plug-in initialization failed."));
  EXPECT_TRUE(logged("Server shutdown with error '1'"));
  // A start hook that threw is not paired with uninitialize, while the early stop above still
  // counts one call.
  EXPECT_EQ(server.uninitialized.load(), 0);
  EXPECT_EQ(ConduitBaseServerAPI::instance(), nullptr);
}

TEST(MainLoop, PersistentWritesGoToTheFileThatWasRead) {
  const std::string a = writeConfig("a.cfg");
  const std::string b = writeConfig("b.cfg");
  const std::string logDir = ::testing::TempDir() + std::to_string(::getpid()) + "-mainloop-log";
  ::setenv("CONDUITD_CONFIG", b.c_str(), 1);
  ::setenv("CONDUITD_LOG", logDir.c_str(), 1);
  // No file is named here, so mainLoop has to choose between a, given by -c, and b, given by the
  // environment; the persistent write must follow that choice.
  TestServer server(nullptr);
  server.persistentKey = "Persisted";
  std::string program = "conduitd-test", c = "-c";
  // The closing null is not part of the count of 3. The pointers lead into local strings, which
  // stay alive until the loop's thread has been joined.
  std::vector<char*> argv = {&program[0], &c[0], const_cast<char*>(a.c_str()), nullptr};
  std::atomic<int> result{-1};
  std::thread loop([&] { result = server.mainLoop(3, argv.data()); });
  ASSERT_TRUE(waitFor([] { return ConduitBaseServerAPI::instance() != nullptr; }));
  // initialize writes on the loop's thread, so the file is polled until the key shows up before
  // the stop is requested.
  ASSERT_TRUE(waitFor([&a] { return readFile(a).find("Persisted") != std::string::npos; }));
  server.shutdown(true);
  loop.join();
  ::unsetenv("CONDUITD_CONFIG");
  ::unsetenv("CONDUITD_LOG");
  EXPECT_EQ(result.load(), 0);
  const std::string written = readFile(a);
  EXPECT_NE(written.find("# daemon test"), std::string::npos);  // comments kept
  EXPECT_NE(written.find("Persisted=written"), std::string::npos);
  EXPECT_EQ(readFile(b).find("Persisted"), std::string::npos);
  // The log file is named after argv[0]: "conduitd-test" gives conduitd-test.log in the folder
  // from CONDUITD_LOG.
  EXPECT_NE(readFile(logDir + "/conduitd-test.log").find("Server shutdown successfully"), std::string::npos);
}

}  // namespace
