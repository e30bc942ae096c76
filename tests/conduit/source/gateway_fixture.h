// A manager core running in the test process on a temporary root (so the manager's work
// lists reach the gateway in-process), and the gateway helpers of the gateway tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ConduitBaseServerAPI.h"
#include "ConduitServerDaemon.h"
#include "ConduitNodeHandle.h"
#include "ConduitNodeServerAPI.h"
#include "ConduitServerContext.h"
#include "ConduitServerHandle.h"
#include "foundation/core/textcodec.h"
#include "foundation/system/syspath.h"
#include "manager/networkmanager.h"
#include "manager/themanager.h"
#include "osal/CoUser.h"
#include "src/conduit/source/nr_conduitServer.h"
#include "tests/hosts/farmkit.h"

namespace gateway_test {

using farmkit::Clock;
using farmkit::FarmFolder;
namespace fs = std::filesystem;

// The node port of the daemon body below while it runs.
inline std::atomic<int> nodePort{0};

// A daemon body for the tests: the node-port server, base server and node methods on a free
// loopback port, served until a stop.
inline int loopbackDaemon(QSConduitServerImp::LogCallback) {
  ConduitDaemonInfo info;
  info.setVersion(2015, 0, 0, 5449);
  ConduitServerContext context(-1, -1);
  ConduitNodeServerAPI::instance()->registerMethods(context);
  ConduitBaseServerAPI base(info, context);
  int argc = 0;
  char** argv = nullptr;
  if (!ConduitServerAPI::initServerPlugIn(argc, argv, false)) return 1;
  nodePort = context.getPort();
  // A stop asked for before the base existed woke no loop: it is kept, and ends this one.
  if (ConduitServerDaemonStopRequested()) base.shutdown(false);
  base.run();
  nodePort = 0;
  ConduitServerAPI::uninitServerPlugIn();
  return 0;
}

// How long a test waits for what must happen (the manager lists a job, a session opens):
// far past the slowest honest run (a sanitizer build on two busy cores), so that only a
// gateway or manager that never gets there runs into it.
inline constexpr int kEventuallyMs = 120000;

inline bool eventually(const std::function<bool()>& cond, int ms = kEventuallyMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  while (!cond()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

inline std::string me() {
  std::string name;
  Conduit::CoUser::getEffectiveUser(name);
  return name;
}

// One manager core for the whole program, on a temporary root.
class ManagerCore : public ::testing::Environment {
 public:
  static ManagerCore* instance;
  // Called at the start of SetUp (a test program that must enter a private network first).
  std::function<void()> before;
  // The pause before the manager's loop takes submitted jobs into its list: until then they
  // wait in its change queue.
  uint32_t startDelayMs = 0;
  void SetUp() override {
    instance = this;
    if (before) before();
    folder_ = std::make_unique<FarmFolder>();
    root_ = folder_->Path() / "manager";
    port_ = farmkit::FreePort();
    fs::create_directories(root_ / "Network");
    fs::create_directories(root_ / "cfg");
    farmkit::WriteFile(
        root_ / "Network" / "quillstone.xml",
        "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<SystemConfiguration>\n<GeneralCfg><ManagerPort>" +
            std::to_string(port_) + "</ManagerPort><ServerPort>" + std::to_string(farmkit::FreePort()) +
            "</ServerPort><MaxBlockSize>128000</MaxBlockSize><NetworkMask>255.255.255.0</NetworkMask></GeneralCfg>\n"
            "<LogCfg><LogError>1</LogError><LogWarning>1</LogWarning><LogInfo>1</LogInfo><LogDebug>1</LogDebug>"
            "<LogDebugex>1</LogDebugex><LogMaxFileSize>0</LogMaxFileSize></LogCfg>\n"
            "<AppDetails><ManagerSettings><ManagerMAC>02FA0000000100AB</ManagerMAC></ManagerSettings></AppDetails>\n"
            "</SystemConfiguration>\n");
    const std::string rootText = root_.string() + "/";
    ::setenv("NW_ROOT_PATH", rootText.c_str(), 1);
    ::setenv("FC_REGISTRY_MACHINE_ROOT", (root_ / "registry").c_str(), 1);
    ::setenv("FC_REGISTRY_USER_ROOT", (root_ / "registry-user").c_str(), 1);
    const char* source = std::getenv("FC_SOURCE_DIR");
    ::setenv("NW_RES_PATH", (std::string(source != nullptr ? source : ".") + "/resources").c_str(), 1);
    nrReadPathEnvironment();
    core_ = nrCreateNetworkManager();
    ASSERT_NE(nullptr, core_);
    ASSERT_TRUE(core_->Init(fc::Utf8ToWide(rootText).c_str(), nullptr, nullptr));
    // The first turn of the manager's loop (which queues submitted jobs) comes at once unless
    // the test program asks for a pause.
    if (auto* manager = dynamic_cast<TheNetworkManager*>(core_)) manager->SetStartDelay(startDelayMs);
    runner_ = std::thread([this] { core_->StartManager(); });
    ASSERT_TRUE(eventually([this] { return accepts(); }));
    ASSERT_TRUE(ConduitClientInit());
  }
  void TearDown() override {
    ConduitClientUninit();
    stopManager();
    folder_.reset();
  }
  // Stops and destroys the manager core (a test of a manager that went down; the program's
  // last test, as no core is left for those after it).
  void stopManager() {
    if (core_ != nullptr) {
      core_->CloseManager(true);
      if (runner_.joinable()) runner_.join();
      nrDestroyNetworkManager(core_);
      core_ = nullptr;
    }
  }
  bool accepts() const {
    const int fd = farmkit::ConnectLoopback(port_);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  }
  NetworkManagerImp* core() { return core_; }
  uint16_t port() const { return port_; }
  fs::path netDir() const { return root_ / "Network"; }
  fs::path root() const { return root_; }

 private:
  std::unique_ptr<FarmFolder> folder_;
  fs::path root_;
  uint16_t port_ = 0;
  NetworkManagerImp* core_ = nullptr;
  std::thread runner_;
};
inline ManagerCore* ManagerCore::instance = nullptr;

// The gateway of the manager with the given conduit.cfg text, started and serving.
class Gateway {
 public:
  // With the loopback daemon above, or another daemon body serving on port.
  explicit Gateway(const std::string& config, QSConduitServerImp::DaemonRunner daemon = &loopbackDaemon,
                   int port = 0) {
    farmkit::WriteFile(ManagerCore::instance->netDir() / "conduit.cfg", config);
    gateway_ = nrConduit::startGateway(ManagerCore::instance->core(), std::move(daemon));
    if (port == 0) {
      EXPECT_TRUE(eventually([] { return nodePort.load() != 0; }));
      port = nodePort.load();
    }
    server_ = std::make_unique<ConduitServerHandle>(ConduitServerId(port, "127.0.0.1"));
  }
  ~Gateway() {
    server_.reset();
    ConduitClientReleaseUnusedConnections(true);
    nrConduit::stopGateway();
  }
  ConduitServerHandle& server() { return *server_; }
  QSConduitServerImp& gateway() { return *gateway_; }

  // The children of a node as "id=name" entries, sorted by the server.
  std::vector<std::string> children(const char* id) {
    ConduitNodeHandle node(*server_, id);
    int n = 0;
    EXPECT_TRUE(node.getNumChildren(n)) << id << ": " << node.lastError();
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
      ConduitNodeHandle child;
      EXPECT_TRUE(node.getChild(i, child));
      ConduitStr name;
      child.getDisplayName(name);
      out.push_back(std::string(child.getNodeId().id()) + "=" + name.c_str());
    }
    return out;
  }
  // "ok <new id>" or the error text.
  std::string create(const char* parent, const char* name, const char* type) {
    ConduitNodeHandle node(*server_, parent), made;
    if (!node.createNode(name, type, made)) return node.lastError();
    return std::string("ok ") + made.getNodeId().id();
  }
  // "ok <text>" or "error: <text>".
  std::string read(const char* id, const char* stream) {
    ConduitNodeHandle node(*server_, id);
    ConduitStr data;
    if (!node.getMetaData(stream, "", 0, data)) return std::string("error: ") + node.lastError();
    return std::string("ok ") + data.c_str();
  }
  std::string write(const char* id, const char* stream, const char* text) {
    ConduitNodeHandle node(*server_, id);
    return node.setMetaData(stream, text) ? "ok" : std::string("error: ") + node.lastError();
  }
  std::string destroy(const char* id) {
    ConduitNodeHandle node(*server_, id);
    return node.destroyNode() ? "ok" : node.lastError();
  }

 private:
  QSConduitServerImp* gateway_ = nullptr;
  std::unique_ptr<ConduitServerHandle> server_;
};

}  // namespace gateway_test
