// A watching client as the monitor builds it (the client interface with notifications and
// the monitor cache over it) against the real manager with its accept loop on loopback,
// an idle time of 20 s on an injected clock and a connection limit of 8: it stays
// registered and in control past the idle time and past a flood of idle connections, a job
// submitted then shows in its cache, and after a restart of the manager it logs in again by
// itself and shows the queue again.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clientapi/managerapiimp.h"
#include "clientapi/monitor.h"
#include "datamodel/records/recordlists.h"
#include "foundation/core/wformat.h"
#include "foundation/system/syspath.h"
#include "manager/themanager.h"
#include "platform/clock/clock.h"
#include "tests/manager/jobfixture.h"
#include "tests/manager/managerroot.h"
#include "tests/testports.h"

namespace {

// The watching program: the connection's events and the updates, in order.
class EventRecorder : public doZadCallBack {
 public:
  void UpdateSpecific(uint32_t type, wchar_t* text) override { Add(fc::WFormat(L"%u %s", type, text)); }
  void ManagerDown() override { Add(L"down"); }
  void QueueControl(wchar_t* text) override { Add(fc::WFormat(L"control lost to %s", text)); }
  bool Saw(const std::string& event) {
    std::lock_guard<std::mutex> g(m_);
    return std::find(events_.begin(), events_.end(), event) != events_.end();
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> g(m_);
    return events_;
  }

 private:
  void Add(const std::wstring& text) {
    std::lock_guard<std::mutex> g(m_);
    events_.push_back(fc::WideToUtf8(text));
  }
  std::mutex m_;
  std::vector<std::string> events_;
};

// Real time: these wait for threads and sockets, never for a protocol time-out.
bool Eventually(const std::function<bool()>& done, int ms = 120000) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A connection that sends nothing, from the given loopback address.
int Idle(const char* from, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &local.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  return fd;
}

bool Shut(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

class LongLivedClient : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = testports::FreePort();
    ASSERT_NE(port_, 0);
    UseManagerRoot(dir_.Path(), ManagerRootSettings(port_));
    StartManager();
  }
  void TearDown() override {
    if (watcher_ != nullptr) watcher_->Disconnect(false);
    cache_.reset();
    if (watcher_ != nullptr) nrDestroyManagerApi2010(watcher_);
    watcher_ = nullptr;
    if (checker_ != nullptr) {
      checker_->Disconnect(false);
      nrDestroyManagerApi2010(checker_);
    }
    StopManager();
    ClearManagerRoot();
  }
  void StartManager() {
    manager_ = std::make_unique<TheNetworkManager>();
    ASSERT_TRUE(manager_->Init(dir_.WPath().c_str(), nullptr, nullptr));
    manager_->SetStartDelay(0);
    manager_->SetConnectionLimit(8);
    manager_->SetIdleTimeoutMs(20000);
    TheNetworkManager* m = manager_.get();
    run_ = std::async(std::launch::async, [m] { return m->StartManager(); });
  }
  void StopManager() {
    if (manager_ == nullptr) return;
    manager_->CloseManager(true);
    if (run_.valid()) run_.wait();
    manager_.reset();
  }
  // Stops the manager and starts a new one on the same root and port. In this one process
  // the manager and the clients share the resource texts, which a manager's destruction frees
  // and the next one's initialisation loads: meanwhile the watcher's attempts to log in
  // again wait in its reopen handler (they use the texts), and go on once the new manager
  // is there.
  void RestartManager() {
    manager_->CloseManager(true);
    if (run_.valid()) run_.wait();
    {
      std::lock_guard<std::mutex> g(gateMutex_);
      gateClosed_ = true;
    }
    const int parked = parked_.load();
    EXPECT_TRUE(Eventually([&] { return parked_.load() > parked; }));
    manager_.reset();
    StartManager();
    {
      std::lock_guard<std::mutex> g(gateMutex_);
      gateClosed_ = false;
    }
    gateOpen_.notify_all();
  }
  // The watcher's reopen handler: counts the attempt and waits while the gate is closed.
  void ReopenAttempted() {
    std::unique_lock<std::mutex> g(gateMutex_);
    if (!gateClosed_) return;
    ++parked_;
    gateOpen_.wait(g, [this] { return !gateClosed_; });
  }
  // Whether the manager's client list (asked by a client from 127.0.0.2 that logs in again
  // by itself) holds the port.
  bool Registered(uint16_t udpPort) {
    if (checker_ == nullptr) {
      checker_ = nrCreateManagerApi2010();
      if (!checker_->Connect(port_, 0, 0, L"127.0.0.2", false)) return false;
    }
    nrCClientList list;
    // The checker is an unregistered idle client: the manager may have closed it (its idle
    // time, or a place made for the flood) before its API noticed; a call that finds the
    // connection closed is asked once more, on the connection opened again.
    if (!checker_->GetClientList(list) && !checker_->GetClientList(list)) return false;
    for (int i = 0; i < list.ListCount(); ++i) {
      if (list[i].UdpPort == udpPort) return true;
    }
    return false;
  }

  fc::clock::ManualClock clock_;
  fc::clock::ScopedClockSource scope_{clock_};
  TempDir dir_;
  uint16_t port_ = 0;
  std::unique_ptr<TheNetworkManager> manager_;
  std::future<bool> run_;
  std::mutex gateMutex_;
  std::condition_variable gateOpen_;
  bool gateClosed_ = false;     // guarded by gateMutex_
  std::atomic<int> parked_{0};  // attempts that waited at the closed gate
  EventRecorder program_;
  nrManagerApi2010* watcher_ = nullptr;
  nrManagerApi2010* checker_ = nullptr;
  std::unique_ptr<nrCMonitorImp> cache_;
};

TEST_F(LongLivedClient, AWatchingClientKeepsItsPlaceAndItsQueueThroughIdleTimeFloodAndRestart) {
  watcher_ = nrCreateManagerApi2010();
  auto& api = *dynamic_cast<nrManagerApiImp*>(watcher_);
  api.SetKeepPeriod(50);
  api.SetReopenWhenClosed([this](bool) { ReopenAttempted(); });
  cache_ = std::make_unique<nrCMonitorImp>(watcher_, nullptr, &program_);
  watcher_->SetCallBack(cache_.get());
  ASSERT_TRUE(Eventually([&] { return watcher_->Connect(port_, 0, 0, L"127.0.0.1", true); }));
  ASSERT_TRUE(watcher_->RequestQueueControl(false));
  ASSERT_TRUE(watcher_->HasQueueControl());
  ASSERT_TRUE(cache_->Refresh());
  const uint16_t udpPort = api.ListenerPort();
  ASSERT_TRUE(Registered(udpPort));

  // 50 s of the clock without a command: an unregistered idle client is closed, the
  // watching one stays registered and in control.
  const int plain = Idle("127.0.0.3", port_);
  ASSERT_EQ(::send(plain, "new login\r\n", 11, MSG_NOSIGNAL), 11);
  {
    pollfd p{plain, POLLIN, 0};
    char reply[64];
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    ASSERT_GT(::recv(plain, reply, sizeof reply, 0), 0);
  }
  // The clock moves a second at a time, each step given a moment of real time (a wait for
  // the plain client's end), until 50 s have passed and the plain client was closed.
  uint64_t advanced = 0;
  while ((advanced < 50000 || !Shut(plain)) && advanced < 600000) {
    clock_.AdvanceMs(1000);
    advanced += 1000;
    pollfd p{plain, POLLRDHUP, 0};
    ::poll(&p, 1, 10);
  }
  EXPECT_TRUE(Shut(plain));
  ::close(plain);
  EXPECT_TRUE(Registered(udpPort));
  EXPECT_TRUE(watcher_->HasQueueControl());

  // 12 idle connections past the limit of 8, from the watcher's own address and another.
  std::vector<int> flood;
  for (int i = 0; i < 8 + 12; ++i) flood.push_back(Idle(i % 2 == 0 ? "127.0.0.1" : "127.0.0.4", port_));
  EXPECT_TRUE(Eventually([&] {
    int shut = 0;
    for (int fd : flood) shut += Shut(fd) ? 1 : 0;
    // The limit holds the watcher and at most 7 of the flood (at most 3 of them from the
    // watcher's address, whose share of 4 the watcher counts in): 6 while the checker, an
    // idle client of its own, keeps its place, 7 once it has given way to the flood.
    return shut >= 20 - 7;
  }));
  EXPECT_TRUE(Registered(udpPort));
  EXPECT_TRUE(watcher_->HasQueueControl());
  EXPECT_TRUE(program_.Events().empty()) << ::testing::PrintToString(program_.Events());

  // A job submitted now shows in the watcher's cache.
  JobDesc spec;
  spec.name = L"Watched shot";
  std::unique_ptr<nrCJob2010> doc = MakeJobDocument(spec);
  ASSERT_GE(watcher_->SubmitJob(*doc, nullptr), 0) << fc::WideToUtf8(watcher_->GetResponseText());
  EXPECT_TRUE(Eventually([&] { return cache_->GetJobCount() == 1; }));
  for (int fd : flood) ::close(fd);

  // A restart: the manager goes down and comes back on the same port; the watcher logs in
  // again by itself, registers its port again and its cache shows the queue again.
  RestartManager();
  EXPECT_TRUE(program_.Saw("down"));
  EXPECT_TRUE(Eventually([&] { return program_.Saw("3 "); })) << ::testing::PrintToString(program_.Events());
  EXPECT_TRUE(watcher_->IsConnected());
  EXPECT_TRUE(Registered(udpPort));
  EXPECT_TRUE(Eventually([&] { return cache_->GetJobCount() == 1; }));
}

}  // namespace
