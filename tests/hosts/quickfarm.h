// A farm on loopback with short timers, for the failure cases: a manager and one or more
// render servers, each with its own root, ports and identity (farmkit.h gives the pieces).
// The manager pings a quiet server after a second and gives it up after three unanswered
// pings half a second apart; the servers keep their default timers. The manager can be
// killed and started again on the same root and ports.
//
// The manager is the test host, or, when a service program is named, the manager service
// as systemd starts it (no arguments, $INVOCATION_ID set, its root in $NW_ROOT_PATH), which
// also runs the queue's Conduit gateway. Either way the manager root's Network/conduit.cfg
// is written first: the text given, by default discovery off and free node and frame ports
// (gatewaycfg.h).
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/hosts/farmkit.h"
#include "tests/hosts/gatewaycfg.h"

namespace farmkit {

// Settings of the manager that make failures and retries quick.
inline constexpr char kQuickManager[] =
    "<RetryFailedServers>1</RetryFailedServers><RetryCount>3</RetryCount>"
    "<TimeBetweenRetries>200</TimeBetweenRetries><ServerCoolOffTime>200</ServerCoolOffTime>"
    "<TaskErrorLimit>2</TaskErrorLimit><UseTaskErrorLimit>Yes</UseTaskErrorLimit>";

// A manager and one or more render servers, each with its own root, ports and identity;
// the manager pings a quiet server after a second and gives it up after three unanswered
// pings half a second apart.
class QuickFarm {
 public:
  // managerSettings: more environment of the manager ("QS_IDLE_TIMEOUT=1").
  explicit QuickFarm(int servers, const std::string& managerService = "",
                     const std::string& gatewayConfig = gatewaycfg::TestConfig(),
                     const std::vector<std::string>& managerSettings = {})
      : managerService_(managerService) {
    managerPort_ = FreePort();
    std::vector<uint16_t> used{managerPort_};
    const std::string logs =
        "<LogCfg><LogError>1</LogError><LogWarning>1</LogWarning><LogInfo>1</LogInfo><LogDebug>1</LogDebug>"
        "<LogDebugex>0</LogDebugex><LogMaxFileSize>0</LogMaxFileSize></LogCfg>";
    auto general = [&](uint16_t serverPort) {
      return "<GeneralCfg><ManagerPort>" + std::to_string(managerPort_) + "</ManagerPort><ServerPort>" +
             std::to_string(serverPort) +
             "</ServerPort><MaxBlockSize>128000</MaxBlockSize><NetworkMask>255.255.255.0</NetworkMask></GeneralCfg>" +
             logs;
    };
    MakeRoot(ManagerRoot(), general(managerPort_) +
                                "<TimerCfg><AckTimeout>1000</AckTimeout><AckRetries>3</AckRetries>"
                                "<FastTimeout>500</FastTimeout></TimerCfg>",
             std::string("<ManagerSettings><ManagerMAC>02FA000000010000</ManagerMAC>") + kQuickManager +
                 "</ManagerSettings>");
    const char* source = std::getenv("FC_SOURCE_DIR");
    const std::string resources = "NW_RES_PATH=" + std::string(source != nullptr ? source : ".") + "/resources";
    auto environment = [&](const fs::path& root, const std::string& mac) {
      return std::vector<std::string>{resources, "FC_HOST_MAC=" + mac,
                                      "FC_REGISTRY_MACHINE_ROOT=" + (root / "registry").string(),
                                      "FC_REGISTRY_USER_ROOT=" + (root / "registry-user").string()};
    };
    fs::create_directories(ManagerRoot() / "Network");
    WriteFile(ManagerRoot() / "Network" / "conduit.cfg", gatewayConfig);
    managerEnvironment_ = environment(ManagerRoot(), "02FA000000010000");
    managerEnvironment_.insert(managerEnvironment_.end(), managerSettings.begin(), managerSettings.end());
    if (!managerService_.empty()) {
      // The service finds its texts and the gateway's samples under its root, as in an
      // installation.
      const fs::path resourceDir = fs::path(source != nullptr ? source : ".") / "resources";
      fs::create_directories(ManagerRoot() / "lan");
      fs::copy(resourceDir / "lan/ENG", ManagerRoot() / "lan/ENG", fs::copy_options::recursive);
      fs::copy(resourceDir / "cfg", ManagerRoot() / "cfg", fs::copy_options::recursive);
      managerEnvironment_.push_back("NW_ROOT_PATH=" + ManagerRoot().string() + "/");
      managerEnvironment_.push_back("INVOCATION_ID=0123456789abcdef0123456789abcdef");
    }
    StartManager();
    for (int i = 0; i < servers; ++i) {
      uint16_t port = FreePort();
      while (std::find(used.begin(), used.end(), port) != used.end()) port = FreePort();
      used.push_back(port);
      serverPorts_.push_back(port);
      char mac[32];
      std::snprintf(mac, sizeof mac, "02FA0000%04X0000", static_cast<unsigned>(0x10 + i) & 0xFFFFu);
      const fs::path root = folder_.Path() / ("server" + std::to_string(i));
      MakeRoot(root, general(port),
               "<ServerSettings><ManagerName>127.0.0.1</ManagerName><AutoSearch>0</AutoSearch>"
               "<ServerName>127.0.0.1</ServerName><ServerMAC>" + std::string(mac) +
                   "</ServerMAC><Description>farm test</Description></ServerSettings>");
      serverRoots_.push_back(root.string());
      serverEnvironments_.push_back(environment(root, mac));
      servers_.push_back(std::make_unique<Program>(SERVERHOST_PATH, root.string(), serverEnvironments_.back()));
    }
  }

  const fs::path& Path() const { return folder_.Path(); }
  fs::path ManagerRoot() const { return folder_.Path() / "manager"; }
  uint16_t ManagerPort() const { return managerPort_; }
  Program& Manager() { return *manager_; }
  Program& Server(int i) { return *servers_[static_cast<size_t>(i)]; }

  // Every program of the farm, so that none of them blocks on a full output pipe.
  std::vector<Program*> All() {
    std::vector<Program*> all;
    if (manager_) all.push_back(manager_.get());  // none between KillManager and StartManagerAgain
    for (auto& s : servers_) all.push_back(s.get());
    return all;
  }
  // Reads the farm's output until done() holds (true) or the deadline passes; done() is
  // tried again whenever a program writes, and at least every 100 ms.
  bool WaitUntil(const std::function<bool()>& done, Clock::time_point deadline) {
    while (!done()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      Program::ReadAny(All(), static_cast<int>(std::min<int64_t>(left, 100)));
    }
    return true;
  }
  bool WaitFor(Program& program, const std::string& text, Clock::time_point deadline) {
    return WaitUntil([&] { return program.Output().find(text) != std::string::npos; }, deadline);
  }
  // All programs started and listening.
  bool Up(Clock::time_point deadline) {
    if (!managerService_.empty()) {
      // The service writes its log into its root only: it is up when its port answers.
      const bool up = WaitUntil(
          [&] {
            const int fd = ConnectLoopback(managerPort_);
            if (fd >= 0) ::close(fd);
            return fd >= 0;
          },
          deadline);
      if (!up) return false;
    } else if (!WaitFor(*manager_, "Manager listening on port " + std::to_string(managerPort_), deadline) ||
               !WaitFor(*manager_, kManagerAccepts, deadline)) {
      return false;
    }
    for (size_t i = 0; i < servers_.size(); ++i) {
      if (!WaitFor(*servers_[i], "TCP server started listening on port: " + std::to_string(serverPorts_[i]), deadline))
        return false;
    }
    return true;
  }
  // Submits a job through the text protocol; its handle, 0 when it was refused.
  uint32_t Submit(const std::string& document, Clock::time_point deadline) {
    session_ = SubmitJob(managerPort_, document, deadline);
    const size_t created = session_.rfind("201 ");
    return created == std::string::npos ? 0 : static_cast<uint32_t>(std::stoul(session_.substr(created + 4)));
  }
  // The job's folder in the manager's root.
  fs::path JobFolder(uint32_t handle, const std::string& name) const {
    char folder[16];
    std::snprintf(folder, sizeof folder, "%08X ", handle);
    return ManagerRoot() / "Network" / "Jobs" / (folder + name);
  }
  // The job's log (written as UTF-16LE) as plain text.
  std::string JobLog(uint32_t handle, const std::string& name) const {
    const std::string bytes = ReadFile(JobFolder(handle, name) / (name + ".log"));
    std::string text;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
      if (bytes[i + 1] == 0 && bytes[i] != 0) text += bytes[i];
    }
    return text;
  }
  // The text of the manager's log file (written as UTF-16LE).
  std::string ManagerLog() const {
    const std::string bytes = ReadFile(ManagerRoot() / "Network" / "quillstone.log");
    std::string text;
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) text += bytes[i + 1] == 0 ? bytes[i] : '?';
    return text;
  }
  // The node port of the manager's Conduit gateway once it listens (manager service only).
  int GatewayPort(Clock::time_point deadline) {
    int port = 0;
    WaitUntil([&] { return (port = gatewaycfg::GatewayNodePort(ManagerLog())) > 0; }, deadline);
    return port;
  }
  // Output of every program, for failure messages.
  std::string Outputs() {
    // What is still in the pipes comes first.
    WaitUntil([] { return false; }, In(200));
    std::string all = "last submission:\n" + session_ + earlier_ + "\nmanager:\n" + manager_->Output();
    if (!managerService_.empty()) all += "\nmanager log:\n" + ManagerLog();
    for (size_t i = 0; i < servers_.size(); ++i) all += "\nserver " + std::to_string(i) + ":\n" + servers_[i]->Output();
    return all;
  }
  // Kills a server at once (it has no chance to say goodbye).
  bool KillServer(int i) {
    killed_.push_back(i);
    return ::kill(Server(i).Pid(), SIGKILL) == 0;
  }
  // Kills a server at once and starts it again on the same root and TCP port; its UDP port
  // is a new one, as for any new process. extra: more environment of the new process.
  void RestartServer(int i, const std::vector<std::string>& extra = {}) {
    WaitUntil([] { return false; }, In(100));
    earlier_ += "\nkilled server " + std::to_string(i) + ":\n" + Server(i).Output();
    const size_t at = static_cast<size_t>(i);
    servers_[at].reset();  // SIGKILL, then reaped
    std::vector<std::string> environment = serverEnvironments_[at];
    environment.insert(environment.end(), extra.begin(), extra.end());
    servers_[at] = std::make_unique<Program>(SERVERHOST_PATH, serverRoots_[at], environment);
  }
  // Kills the manager at once (kill -9) and starts it again on the same root and ports;
  // the output of the killed one is kept for Outputs.
  void RestartManager() {
    KillManager();
    StartManager();
  }
  // The two halves of RestartManager, for a test that looks at the farm in between.
  void KillManager() {
    WaitUntil([] { return false; }, In(100));
    earlier_ += "\nkilled manager:\n" + manager_->Output();
    manager_.reset();  // SIGKILL, then reaped
  }
  void StartManagerAgain() { StartManager(); }
  // Stops the servers still running, then the manager (which saves its jobs); true when all
  // ended cleanly. Each is waited for far longer than a stop takes on a loaded machine: only
  // a program that does not end runs into it.
  bool Stop() {
    constexpr int kStopMs = 120000;
    bool clean = true;
    for (size_t i = 0; i < servers_.size(); ++i) {
      if (std::find(killed_.begin(), killed_.end(), static_cast<int>(i)) == killed_.end())
        clean = servers_[i]->Stop(kStopMs, manager_.get()) == 0 && clean;
    }
    return manager_->Stop(kStopMs) == 0 && clean;
  }

 private:
  void StartManager() {
    if (managerService_.empty()) {
      manager_ = std::make_unique<Program>(MANAGERHOST_PATH, ManagerRoot().string(), managerEnvironment_);
    } else {
      manager_ = Program::Start(managerService_, {}, managerEnvironment_);
    }
  }

  std::string managerService_;
  FarmFolder folder_;
  uint16_t managerPort_ = 0;
  std::vector<uint16_t> serverPorts_;
  std::unique_ptr<Program> manager_;
  std::vector<std::unique_ptr<Program>> servers_;
  std::vector<std::string> serverRoots_;
  std::vector<std::vector<std::string>> serverEnvironments_;
  std::vector<int> killed_;
  std::string session_;
  std::vector<std::string> managerEnvironment_;
  std::string earlier_;
};

}  // namespace farmkit
