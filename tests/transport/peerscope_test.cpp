// The farm's networks: CIDR texts, matching peers (loopback, own networks, further networks,
// IPv4 seen through IPv6), re-reading the interface list, pacing the refusal log.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "transport/netif.h"
#include "transport/peerscope.h"

namespace {

GInetAddress Peer(const wchar_t* text) {
  storage_addr bytes{};
  const bool v6 = std::wstring(text).find(L':') != std::wstring::npos;
  EXPECT_EQ(fcnet::inet_pton(v6 ? GAF_INET6 : GAF_INET, text, bytes.b), 0) << text;
  return GInetAddress(bytes, v6 ? GAF_INET6 : GAF_INET);
}

GNetwork Net(const wchar_t* text) {
  GNetwork n;
  EXPECT_TRUE(gParseNetwork(text, n)) << text;
  return n;
}

TEST(PeerScopeTest, NetworksContainTheirAddressesOnly) {
  struct Case {
    const wchar_t* network;
    const wchar_t* peer;
    bool inside;
  };
  const Case cases[] = {
      {L"192.168.1.0/24", L"192.168.1.11", true},
      {L"192.168.1.0/24", L"192.168.2.11", false},
      {L"192.168.1.77/24", L"192.168.1.1", true},  // host bits of the network are ignored
      {L"10.0.0.0/8", L"10.255.3.4", true},
      {L"10.0.0.0/8", L"11.0.0.1", false},
      {L"172.16.0.0/12", L"172.31.255.255", true},
      {L"172.16.0.0/12", L"172.32.0.0", false},
      {L"192.168.1.10/31", L"192.168.1.11", true},
      {L"192.168.1.10/31", L"192.168.1.12", false},
      {L"203.0.113.5", L"203.0.113.5", true},  // a bare address is one host
      {L"203.0.113.5", L"203.0.113.6", false},
      {L"0.0.0.0/0", L"198.51.100.1", true},
      {L"192.168.1.0/24", L"::ffff:192.168.1.11", true},  // IPv4 through an IPv6 socket
      {L"192.168.1.0/24", L"::ffff:192.168.2.11", false},
      {L"::ffff:192.168.1.0/120", L"192.168.1.11", true},
      {L"fd00:1::/64", L"fd00:1::5", true},
      {L"fd00:1::/64", L"fd00:2::5", false},
      {L"fd00:1::/64", L"192.168.1.11", false},  // families never match each other
      {L"0.0.0.0/0", L"fd00:1::5", false},
      {L"fe80::/10", L"fe80::1:2", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Net(c.network).Contains(Peer(c.peer)), c.inside) << c.network << " " << c.peer;
  }
}

TEST(PeerScopeTest, TextsThatAreNoNetworkAreRejected) {
  const wchar_t* bad[] = {L"", L"/24", L"192.168.1.0/", L"192.168.1.0/33", L"192.168.1.0/24x", L"192.168.1/24",
                          L"fd00::/129", L"fd00::1%eth0/64", L"host.example", L"10.0.0.0/-1", L"::ffff:10.0.0.0/95"};
  for (const wchar_t* text : bad) {
    GNetwork n;
    EXPECT_FALSE(gParseNetwork(text, n)) << text;
  }
  std::vector<std::string> rejected;
  const std::vector<GNetwork> list = gParseNetworkList(" 10.1.0.0/16,, fd00::/8\tnonsense ,192.0.2.9", &rejected);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_TRUE(list[0].Contains(Peer(L"10.1.9.9")));
  EXPECT_TRUE(list[1].Contains(Peer(L"fd12::1")));
  EXPECT_TRUE(list[2].Contains(Peer(L"192.0.2.9")));
  EXPECT_EQ(rejected, std::vector<std::string>{"nonsense"});
}

// A scope with its own networks, interface readings and clock in the test's hands.
struct ScopeFixture {
  std::vector<GNetwork> interfaces{Net(L"192.168.1.10/24"), Net(L"fd00:1::10/64")};
  int readings = 0;
  uint64_t now = 1000;
  GPeerScope scope;

  explicit ScopeFixture(std::vector<GNetwork> extra)
      : scope(std::move(extra),
              [this](std::vector<GNetwork>& out) {
                ++readings;
                out = interfaces;
                return true;
              },
              [this] { return now; }, [](unsigned index) { return index == kLoopbackIndex; }) {}
  static constexpr unsigned kLoopbackIndex = 1;
};

TEST(PeerScopeTest, AdmitsLoopbackOwnAndFurtherNetworksOnly) {
  ScopeFixture f({Net(L"10.20.0.0/16")});
  struct Case {
    const wchar_t* peer;
    bool admitted;
  };
  const Case cases[] = {
      {L"127.0.0.1", true},       {L"127.5.6.7", true},         {L"::1", true},
      {L"::ffff:127.0.0.1", true}, {L"192.168.1.11", true},      {L"::ffff:192.168.1.200", true},
      {L"fd00:1::99", true},      {L"10.20.3.4", true},         {L"10.21.3.4", false},
      {L"192.168.2.11", false},   {L"::ffff:172.31.5.2", false}, {L"fd00:2::1", false},
      {L"0.0.0.0", false},        {L"0.0.0.1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(f.scope.Admits(Peer(c.peer)), c.admitted) << c.peer;
    // A datagram is admitted as a connection is, whichever interface it came in on.
    EXPECT_EQ(f.scope.AdmitsDatagram(Peer(c.peer), 2), c.admitted) << c.peer;
  }
}

// 0.0.0.0 is the source of a multicast search of this machine when it has loopback alone, and
// of a broadcast that any host on the link can send: only a datagram that came in on loopback
// is taken from it, never a connection.
TEST(PeerScopeTest, TheZeroSourceIsAdmittedOnlyForADatagramOnLoopback) {
  ScopeFixture f({Net(L"0.0.0.0/32")});
  struct Case {
    const wchar_t* peer;
    unsigned arrival;
    bool admitted;
  };
  const Case cases[] = {
      {L"0.0.0.0", ScopeFixture::kLoopbackIndex, true}, {L"::ffff:0.0.0.0", ScopeFixture::kLoopbackIndex, true},
      {L"0.0.0.0", 2, false},                             {L"0.0.0.0", 0, false},  // arrival not told
      {L"::ffff:0.0.0.0", 2, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(f.scope.AdmitsDatagram(Peer(c.peer), c.arrival), c.admitted) << c.peer << " on " << c.arrival;
  }
  // A setting that names 0.0.0.0 opens neither a connection nor another interface to it.
  EXPECT_FALSE(f.scope.Admits(Peer(L"0.0.0.0")));
}

TEST(PeerScopeTest, AnAddressTakenLaterJoinsOnceTheInterfacesAreReadAgain) {
  ScopeFixture f({});
  EXPECT_EQ(f.readings, 1);
  f.interfaces.push_back(Net(L"172.31.5.1/24"));
  // Within the re-read pause the list is not read for every stranger (a flood reads it once).
  EXPECT_FALSE(f.scope.Admits(Peer(L"172.31.5.2")));
  EXPECT_FALSE(f.scope.Admits(Peer(L"172.31.5.3")));
  EXPECT_EQ(f.readings, 1);
  f.now += GPeerScope::kInterfaceRereadMs;
  EXPECT_TRUE(f.scope.Admits(Peer(L"172.31.5.2")));
  EXPECT_EQ(f.readings, 2);
  // A farm peer never costs a reading.
  f.now += GPeerScope::kInterfaceRereadMs;
  EXPECT_TRUE(f.scope.Admits(Peer(L"192.168.1.11")));
  EXPECT_EQ(f.readings, 2);
}

TEST(PeerScopeTest, ARefusedAddressIsLoggedOnceAMinute) {
  ScopeFixture f({});
  const GInetAddress a = Peer(L"172.31.5.2");
  const GInetAddress b = Peer(L"172.31.5.3");
  EXPECT_TRUE(f.scope.RefusalToLog(a));
  EXPECT_FALSE(f.scope.RefusalToLog(a));
  EXPECT_TRUE(f.scope.RefusalToLog(b));  // each address has its own minute
  f.now += GPeerScope::kRefusalLogPeriodMs - 1;
  EXPECT_FALSE(f.scope.RefusalToLog(a));
  f.now += 1;
  EXPECT_TRUE(f.scope.RefusalToLog(a));
  EXPECT_FALSE(f.scope.RefusalToLog(a));
}

TEST(PeerScopeTest, TheRefusalTableStaysBoundedUnderAFloodOfAddresses) {
  ScopeFixture f({});
  for (size_t i = 0; i < GPeerScope::kRememberedRefusals + 10; ++i) {
    storage_addr bytes{};
    bytes.b[0] = 100;
    bytes.b[1] = static_cast<uint8_t>(i >> 16);
    bytes.b[2] = static_cast<uint8_t>(i >> 8);
    bytes.b[3] = static_cast<uint8_t>(i);
    EXPECT_TRUE(f.scope.RefusalToLog(GInetAddress(bytes, GAF_INET)));
  }
  // Still paced for an address seen after the table was emptied.
  storage_addr last{};
  last.b[0] = 100;
  last.b[2] = static_cast<uint8_t>((GPeerScope::kRememberedRefusals + 9) >> 8);
  last.b[3] = static_cast<uint8_t>(GPeerScope::kRememberedRefusals + 9);
  EXPECT_FALSE(f.scope.RefusalToLog(GInetAddress(last, GAF_INET)));
}

// The listeners of a process ask one scope from their own threads (the manager's accept and
// UDP threads, the gateway's loops), re-reading the interfaces and pacing the log meanwhile.
TEST(PeerScopeTest, ListenerThreadsShareOneScope) {
  std::atomic<uint64_t> now{1000};
  GPeerScope scope({Net(L"10.20.0.0/16")},
                   [](std::vector<GNetwork>& out) {
                     out = {Net(L"192.168.1.10/24")};
                     return true;
                   },
                   [&now] { return now.fetch_add(GPeerScope::kInterfaceRereadMs / 4); });
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        storage_addr stranger{};
        stranger.b[0] = 172;
        stranger.b[1] = 31;
        stranger.b[2] = static_cast<uint8_t>(t);
        stranger.b[3] = static_cast<uint8_t>(i);
        if (scope.Admits(GInetAddress(stranger, GAF_INET))) ++wrong;
        scope.RefusalToLog(GInetAddress(stranger, GAF_INET));
        if (!scope.Admits(Peer(L"192.168.1.20")) || !scope.Admits(Peer(L"10.20.1.1"))) ++wrong;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Runs check in a child process with the variable set (the settings are read once per
// process); true when the child found what it expected.
bool InChildWith(const char* name, const char* value, const std::function<bool()>& check) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv(name, value, 1);
    ::_exit(check() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(PeerScopeTest, TheSettingsAreReadFromTheEnvironment) {
  EXPECT_TRUE(InChildWith(kAllowedNetworksEnv, "10.1.0.0/16, bogus 203.0.113.9", [] {
    GPeerScope& scope = gFarmPeerScope();
    return scope.Admits(Peer(L"10.1.2.3")) && scope.Admits(Peer(L"203.0.113.9")) && !scope.Admits(Peer(L"10.2.0.1")) &&
           !scope.Admits(Peer(L"203.0.113.10")) && scope.Admits(Peer(L"127.0.0.1"));
  }));
  EXPECT_TRUE(InChildWith(kListenAddressEnv, "192.0.2.7", [] {
    GInetAddress listen;
    return gListenAddress(listen) && listen == Peer(L"192.0.2.7");
  }));
  // A mistyped address opens nothing beyond this machine.
  EXPECT_TRUE(InChildWith(kListenAddressEnv, "192.0.2.777", [] {
    GInetAddress listen;
    return gListenAddress(listen) && listen == Peer(L"127.0.0.1");
  }));
  EXPECT_TRUE(InChildWith(kListenAddressEnv, "", [] {
    GInetAddress listen;
    return !gListenAddress(listen);
  }));
}

TEST(PeerScopeTest, TheInterfaceListGivesEachAddressItsNetmask) {
  std::vector<GInterfaceAddress> all;
  ASSERT_TRUE(gListInterfaceAddresses(all));
  bool loopback = false;
  for (const GInterfaceAddress& a : all) {
    if (a.address.Family() == GAF_INET && a.address.Storage().b[0] == 127) {
      loopback = true;
      EXPECT_EQ(a.prefix, 8) << a.name;
    }
  }
  if (!loopback) GTEST_SKIP() << "no IPv4 loopback address listed here";
}

}  // namespace
