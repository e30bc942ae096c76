// Who gives way to a newcomer at the manager's connection limit, with the real accept loop
// on loopback: connections that never completed a command go first, then half-line ones,
// then unregistered idle ones; a registered client never; one address holds at most half
// the limit, so another address is served while one host floods; and giving way never
// shuts a session whose command has begun.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/system/syspath.h"
#include "manager/protocol/managerhost.h"
#include "manager/session.h"
#include "manager/themanager.h"
#include "tests/manager/jobfixture.h"
#include "tests/manager/managerroot.h"
#include "tests/manager/scriptclient.h"
#include "tests/manager/udpprobe.h"
#include "tests/testports.h"

namespace {

// How long a test waits for what the manager must do (close a connection, take one).
constexpr int kAdmissionWaitMs = kScriptClientWaitMs;

bool Eventually(const std::function<bool()>& done, int ms = kAdmissionWaitMs) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A manager whose accept loop can be held before it takes the next connection, so that a
// test lets connections pile up in the listening queue as a flood does on a busy machine.
class GatedManager : public TheNetworkManager {
 public:
  void Hold() { held_ = true; }
  void Release() { held_ = false; }
  // Whether the accept loop waits at the gate now.
  bool Waiting() const { return waiting_; }

 protected:
  int AcceptConnection(TCPServer& listener, sockaddr_storage* from) override {
    while (held_ && !Stopping()) {
      waiting_ = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    waiting_ = false;
    return TheNetworkManager::AcceptConnection(listener, from);
  }

 private:
  std::atomic<bool> held_{false};
  std::atomic<bool> waiting_{false};
};

class AdmissionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = testports::FreePort();
    ASSERT_NE(port_, 0);
    UseManagerRoot(dir_.Path(), ManagerRootSettings(port_));
    manager_ = std::make_unique<GatedManager>();
    ASSERT_TRUE(manager_->Init(dir_.WPath().c_str(), nullptr, nullptr));
    manager_->SetStartDelay(0);
  }
  void Start(uint32_t limit) {
    manager_->SetConnectionLimit(limit);
    run_ = std::async(std::launch::async, [this] { return manager_->StartManager(); });
    // Accepting once a connection is served.
    ASSERT_TRUE(Eventually([this] {
      ScriptClient probe(port_, "127.0.0.1");
      return probe.Connected() && probe.Command("new login").rfind("200 ", 0) == 0;
    }));
    ASSERT_TRUE(Eventually([this] { return manager_->OpenConnections() == 0; }));
  }
  void TearDown() override {
    SessionMark::SetCommandHook(nullptr);
    if (manager_ != nullptr) {
      manager_->CloseManager(true);
      if (run_.valid()) run_.wait();
      manager_.reset();
    }
    ClearManagerRoot();
  }
  // Whether the client is still served (a command answered).
  static bool Served(ScriptClient& c) { return c.Command("get jobcount") == "200 0"; }
  // A connection that completed no command, once the manager's session runs for it.
  std::unique_ptr<ScriptClient> Silent(const char* from) {
    const uint32_t before = manager_->OpenConnections();
    auto c = std::make_unique<ScriptClient>(port_, from);
    EXPECT_TRUE(c->Connected());
    EXPECT_TRUE(Eventually([&] { return manager_->OpenConnections() > before || c->Closed(0); }));
    return c;
  }

  TempDir dir_;
  uint16_t port_ = 0;
  std::unique_ptr<GatedManager> manager_;
  std::future<bool> run_;
};

TEST_F(AdmissionTest, AtTheLimitTheAbusersGiveWayFirstAndARegisteredClientNever) {
  Start(4);
  UdpReceiver udp;
  // Four connections from four addresses (each below its share of 2).
  ScriptClient registered(port_, "127.0.0.2");
  registered.Login();
  registered.Register(udp.Port());
  ScriptClient idle(port_, "127.0.0.3");
  idle.Login();
  ScriptClient half(port_, "127.0.0.4");
  half.Login();
  half.Send("get job");
  std::unique_ptr<ScriptClient> never = Silent("127.0.0.5");
  ASSERT_EQ(manager_->OpenConnections(), 4u);

  // Each newcomer logs in and registers, so it is not the next to go itself.
  std::vector<std::unique_ptr<ScriptClient>> newcomers;
  auto newcomer = [&](const char* from) {
    newcomers.push_back(std::make_unique<ScriptClient>(port_, from));
    return newcomers.back().get();
  };
  ScriptClient* first = newcomer("127.0.0.6");
  EXPECT_TRUE(never->Closed(kAdmissionWaitMs)) << "the connection that never completed a command goes first";
  first->Login();
  first->Register(udp.Port());
  ScriptClient* second = newcomer("127.0.0.7");
  EXPECT_TRUE(half.Closed(kAdmissionWaitMs)) << "then the half line";
  second->Login();
  second->Register(udp.Port());
  ScriptClient* third = newcomer("127.0.0.8");
  EXPECT_TRUE(idle.Closed(kAdmissionWaitMs)) << "then the unregistered idle one";
  third->Login();
  third->Register(udp.Port());

  // Only registered clients left: the next newcomer is refused, and they all stay.
  ScriptClient* refused = newcomer("127.0.0.9");
  EXPECT_TRUE(refused->Closed(kAdmissionWaitMs));
  EXPECT_TRUE(Served(registered));
  EXPECT_TRUE(Served(*first));
  EXPECT_TRUE(Served(*second));
  EXPECT_TRUE(Served(*third));
  EXPECT_EQ(manager_->Clients().RegisteredIds().size(), 4u);
}

// A flood from the registered client's own host, 12 connections past a limit of 8, of each
// kind of abuser: the registered client keeps its place and its registration, and a client
// from another address is served at once.
TEST_F(AdmissionTest, OneHostsFloodTakesOnlyItsShareAndNeverARegisteredPlace) {
  Start(8);
  UdpReceiver udp;
  ScriptClient monitor(port_, "127.0.0.1");
  monitor.Login();
  monitor.Register(udp.Port());
  struct Case {
    const char* what;
    const char* sends;  // what each flooding connection sends
  };
  const Case cases[] = {{"idle connections", ""}, {"half-line connections", "get jo"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::unique_ptr<ScriptClient>> flood;
    for (int i = 0; i < 8 + 12; ++i) {
      flood.push_back(std::make_unique<ScriptClient>(port_, "127.0.0.1"));
      ASSERT_TRUE(flood.back()->Connected());
      if (c.sends[0] != 0) flood.back()->Send(c.sends);
    }
    // The host holds its share (4 of 8), its registered client among them: all but 3 of
    // the flood are shut.
    auto shut = [&] {
      int n = 0;
      for (auto& f : flood) n += f->Shut() ? 1 : 0;
      return n;
    };
    EXPECT_TRUE(Eventually([&] { return shut() == 20 - 3; })) << shut();
    EXPECT_EQ(manager_->AddressShare(), 4u);
    const auto start = std::chrono::steady_clock::now();
    ScriptClient other(port_, "127.0.0.2");
    other.Login();
    EXPECT_TRUE(Served(other));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_TRUE(Served(monitor));
    const std::string list = monitor.Data("get clientlist").value_or("");
    EXPECT_NE(list.find(std::to_string(udp.Port())), std::string::npos) << list;
  }
}

// A connection that gives way while its first bytes are still being looked at (half a line,
// no line end yet) lets go of its descriptor at once: its session never waits out the time
// the manager gives a connection's first bytes (2 s), so a flood of such connections never
// piles up descriptors of connections that have already given way.
TEST_F(AdmissionTest, AConnectionThatGivesWayBeforeItsFirstLineEndsAtOnce) {
  constexpr auto kDetectionTime = std::chrono::milliseconds(2000);
  Start(2);  // one connection per address
  const auto connected = std::chrono::steady_clock::now();
  ScriptClient half(port_, "127.0.0.2");
  half.Send("get jo");
  ASSERT_TRUE(Eventually([&] { return manager_->OpenConnections() == 1; }));
  ScriptClient newcomer(port_, "127.0.0.2");
  ASSERT_TRUE(half.Closed(kAdmissionWaitMs)) << "the half line gives way to the newcomer";
  newcomer.Login();
  // The newcomer's session runs; the one that gave way has ended.
  ASSERT_TRUE(Eventually([&] { return manager_->OpenConnections() == 1; }));
  EXPECT_LT(std::chrono::steady_clock::now() - connected, kDetectionTime);
}

// A burst of connections that each close at once (2000 from one host) leaves the next client
// served promptly. Each departed connection used to cost a session of its own (a thread
// started and ended), started by the accept loop ahead of the next client: fifteen times and
// more what the burst itself took to make. Now a connection whose peer has left costs a look
// and a close, about what making it cost the client, so the next client waits a few times
// the burst at most, even when the accept loop got no turn during the burst and finds all of
// it waiting (and a second for the login and the command on a busy machine).
TEST_F(AdmissionTest, ABurstOfConnectAndCloseLeavesTheNextClientServed) {
  constexpr int kBurst = 2000;
  Start(256);
  const auto burst = std::chrono::steady_clock::now();
  for (int i = 0; i < kBurst; ++i) {
    ScriptClient brief(port_, "127.0.0.1");
    ASSERT_TRUE(brief.Connected()) << i;
  }
  const auto burstTook = std::chrono::steady_clock::now() - burst;
  const auto start = std::chrono::steady_clock::now();
  ScriptClient next(port_, "127.0.0.2");
  next.Login();
  EXPECT_TRUE(Served(next));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_LT(waited, 4 * burstTook + std::chrono::seconds(1))
      << "the burst took " << std::chrono::duration_cast<std::chrono::milliseconds>(burstTook).count()
      << " ms, the next client waited " << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()
      << " ms";
}

// A flood from one machine that waits in the listening queue (here held there by the test,
// on a busy machine by the flood's own pace) costs sessions for its address's share only:
// of the connections the accept loop finds waiting together, the older ones beyond the
// share are closed without a session, since the newer ones take their places anyway. Every
// one used to get a session (a thread) that made an older one give way, one after the
// other, while a client from another address waited behind them all (4200 idle connections
// held other clients for up to 7 s). The other client's connection, last in the queue, is
// served, and the flood keeps its share.
TEST_F(AdmissionTest, AFloodWaitingInTheQueueCostsSessionsForItsShareOnly) {
  constexpr int kFlood = 40;
  Start(8);  // four connections per address
  manager_->Hold();
  // The accept loop comes round to the gate after the connection it waits for now.
  ScriptClient trigger(port_, "127.0.0.2");
  trigger.Login();
  ASSERT_TRUE(Eventually([&] { return manager_->Waiting(); }));
  const int sessionsBefore = manager_->SessionCount();
  std::vector<std::unique_ptr<ScriptClient>> flood;
  for (int i = 0; i < kFlood; ++i) {
    flood.push_back(std::make_unique<ScriptClient>(port_, "127.0.0.3"));
    ASSERT_TRUE(flood.back()->Connected());
  }
  ScriptClient other(port_, "127.0.0.4");
  ASSERT_TRUE(other.Connected());
  manager_->Release();
  other.Login();
  EXPECT_TRUE(Served(other));
  auto shut = [&] {
    int n = 0;
    for (auto& f : flood) n += f->Shut() ? 1 : 0;
    return n;
  };
  const int share = static_cast<int>(manager_->AddressShare());
  EXPECT_TRUE(Eventually([&] { return shut() == kFlood - share; })) << shut();
  // Sessions were made for the share of the flood and the other client, no more.
  EXPECT_LE(manager_->SessionCount() - sessionsBefore, share + 1);
  // The newest of the flood are the ones kept.
  for (int i = kFlood - share; i < kFlood; ++i) EXPECT_FALSE(flood[i]->Shut()) << i;
  EXPECT_TRUE(Served(trigger));
}

// The interleaving of a give-way and a command start, forced by the session's hook: a
// give-way that lands after the line ended but before the command began ends the session
// without running the command; one that lands once the command has begun does not shut
// it, and the command is answered.
TheNetworkManager* gManager = nullptr;
std::atomic<int> gHookPhase{-1};  // which call gives way: 0 before the start, 1 after; -1 none
std::atomic<int> gGaveWay{-1};

void GiveWayDuringStart(SessionMark&, bool started) {
  if (gHookPhase.load() != (started ? 1 : 0)) return;
  gHookPhase.store(-1);
  // Once the command has begun, MakeRoomForClient passes the session over before asking it
  // (a busy rank); every waiting session is then asked to give way itself, as a newcomer's
  // give-way that chose it a moment earlier would.
  const bool gaveWay = gManager->MakeRoomForClient(L"a test") || (started && gManager->CloseWaitingSessions() > 0);
  gGaveWay.store(gaveWay ? 1 : 0);
}

TEST_F(AdmissionTest, AGiveWayNeverShutsACommandThatHasBegun) {
  Start(8);
  gManager = manager_.get();
  SessionMark::SetCommandHook(&GiveWayDuringStart);
  struct Case {
    const char* what;
    int phase;
    bool gaveWay;
  };
  const Case cases[] = {{"a give-way before the command begins", 0, true},
                        {"a give-way once the command has begun", 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptClient client(port_, "127.0.0.2");
    client.Login();
    const uint32_t commands = ManagerProtocolHost::CommandCount();
    gGaveWay.store(-1);
    gHookPhase.store(c.phase);
    client.Send("get jobcount\r\n");
    const std::optional<std::string> reply = client.ReadLine();
    EXPECT_TRUE(Eventually([] { return gGaveWay.load() != -1; }));
    EXPECT_EQ(gGaveWay.load(), c.gaveWay ? 1 : 0);
    if (c.gaveWay) {
      // Ended without running it: no reply, and the command never started.
      EXPECT_FALSE(reply.has_value()) << *reply;
      EXPECT_TRUE(client.Closed(kAdmissionWaitMs));
      EXPECT_EQ(ManagerProtocolHost::CommandCount(), commands);
    } else {
      EXPECT_EQ(reply, "200 0");
      EXPECT_TRUE(Served(client));
    }
  }
}

}  // namespace
