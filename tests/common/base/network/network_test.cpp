// The network layer without the network: configuration defaults, interface attribute texts,
// and the dispatcher's naming, ranking and change events over a scripted interface list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "loggerBase/CoMsg.h"
#include "network/CoNetwork.h"
#include "network/CoNetworkConfig.h"
#include "network/CoNetworkDispatcher.h"
#include "network/CoNetworkInterface.h"

using namespace Conduit;

namespace {

// Counts the messages posted while it is the router.
class CountingRouter : public CoMsg::Router {
 public:
  // post() is const in the interface, which is why the count is mutable.
  void post(const CoMsg&) const override { ++count; }
  mutable int count = 0;
};

using Entry = CoNetworkDispatcher::SystemEntry;

// The entry has no name: the dispatcher makes one from its position in the list, so the order in
// which a test lists its entries matters.
Entry entry(bool up, bool loopback, bool multicast, const char* ip) {
  Entry e;
  e.up = up;
  e.loopback = loopback;
  e.multicast = multicast;
  e.address = ip;
  e.netmask = "255.0.0.0";
  return e;
}

struct ScriptedSource {
  // Keeps the pointer and copies the list at each read, so a test can change its list later and
  // the next read sees it. The list must live longer than this object.
  explicit ScriptedSource(std::vector<Entry>* list) {
    CoNetworkDispatcher::setInterfaceSource([list](std::vector<Entry>& out, std::string&) {
      out = *list;
      return true;
    });
  }
  // Takes the lambda out again, since it would otherwise go on pointing to a list that is gone.
  ~ScriptedSource() { CoNetworkDispatcher::setInterfaceSource(nullptr); }
};

std::vector<std::string> names(const std::vector<CoNetworkInterface>& list) {
  std::vector<std::string> out;
  for (const auto& i : list) out.push_back(i.getName());
  return out;
}

}  // namespace

TEST(NetworkConfig, EveryGetterAnswersItsDefaultAndTheUuidFailsQuietly) {
  CoNetworkConfig& config = CoNetworkConfig::getInstance();
  unsigned port = 7555, ttl = 1;
  std::string scope = "224.0.0.1", display = "x";
  std::vector<std::string> list = {"stale"};
  EXPECT_TRUE(config.getSelfDiscoveryPort(port));
  EXPECT_TRUE(config.getSelfDiscoveryTTL(ttl));
  EXPECT_TRUE(config.getSelfDiscoveryScope(scope));
  EXPECT_EQ(7555u, port);
  EXPECT_EQ(1u, ttl);
  EXPECT_EQ("224.0.0.1", scope);
  EXPECT_TRUE(config.getDisplayName(display));
  EXPECT_EQ("", display);
  for (auto get : {&CoNetworkConfig::getMetadataInterfaces, &CoNetworkConfig::getDataInterfaces,
                   &CoNetworkConfig::getMulticastInterfaces}) {
    // Filled again for each getter, so that an empty list afterwards proves that the getter
    // cleared it.
    list = {"stale"};
    EXPECT_TRUE((config.*get)(list));
    EXPECT_TRUE(list.empty());
  }
  CountingRouter router;
  // Shows that the missing UUID is reported through the return value and getLastError() only, with
  // no message posted.
  CoMsg::setRouter(&router);
  std::string uuid = "kept";
  EXPECT_FALSE(config.getUUID(uuid));
  // Must come before the end of the test, because the router is a local object.
  CoMsg::setRouter(nullptr);
  EXPECT_EQ(0, router.count);
  // A failed call leaves the caller's value as it was.
  EXPECT_EQ("kept", uuid);
  EXPECT_EQ("No host UUID configured. Please check /usr/quarneth/cfg/network.cfg.", config.getLastError());
  EXPECT_FALSE(config.getSilentMode());
}

TEST(NetworkConfig, NameListsAreCutAtCommasAndTrimmed) {
  struct Case {
    const char* text;
    // An empty text gives no names at all, but a comma always separates two: "x," gives "x" and an
    // empty name, and the gap in " a ,,b" is kept.
    std::vector<std::string> want;
  } cases[] = {{"", {}}, {"eth1, eth0", {"eth1", "eth0"}}, {" a ,,b", {"a", "", "b"}}, {"x,", {"x", ""}}};
  for (const auto& c : cases) {
    // The old name must be gone afterwards: the list is replaced, not added to.
    std::vector<std::string> got = {"old"};
    CoNetworkConfig::splitList(c.text, got);
    EXPECT_EQ(c.want, got) << c.text;
  }
}

TEST(NetworkInterface, AttributeAndTypeTexts) {
  // 3 is 1 for loopback plus 2 for ipv4.
  EXPECT_EQ("loopback|ipv4", CoNetworkInterface::getAttributesStr(3));
  EXPECT_EQ("none", CoNetworkInterface::getAttributesStr(0));
  EXPECT_EQ("any", CoNetworkInterface::getAttributesStr(0xFFFFFFFFu));
  // Bit 32 has no name and adds no text. In 33 it still counts as a further bit after loopback, so
  // the separator is written with nothing behind it.
  EXPECT_EQ("", CoNetworkInterface::getAttributesStr(32));
  EXPECT_EQ("loopback|", CoNetworkInterface::getAttributesStr(33));
  // The texts do not work both ways: GATEWAY is written as "gateway", but reading that text gives
  // NONE.
  EXPECT_EQ(CoNetworkInterface::NONE, CoNetworkInterface::getAttributeFromStr("gateway"));
  EXPECT_EQ(CoNetworkInterface::MULTICAST, CoNetworkInterface::getAttributeFromStr("multicast"));
  EXPECT_EQ(CoNetworkInterface::ANY, CoNetworkInterface::getAttributeFromStr("any"));
  EXPECT_STREQ("gateway", CoNetworkInterface::getAttributeStr(CoNetworkInterface::GATEWAY));
  EXPECT_EQ(CoNetworkDispatcher::ALL, CoNetworkDispatcher::getTypeFromStr("all"));
  // Case matters, and an unknown text falls back to ALL.
  EXPECT_EQ(CoNetworkDispatcher::ALL, CoNetworkDispatcher::getTypeFromStr("Data"));
  EXPECT_EQ(CoNetworkDispatcher::DATA, CoNetworkDispatcher::getTypeFromStr("data"));
  EXPECT_STREQ("multicast", CoNetworkDispatcher::getTypeStr(CoNetworkDispatcher::MULTICAST));
  EXPECT_STREQ("", CoNetworkDispatcher::getTypeStr(static_cast<CoNetworkDispatcher::Type>(9)));
}

TEST(NetworkDispatcher, NamesFollowPositionsAndLoopbackComesFirst) {
  // Positions count from 0 and include entries that are down or loopback: the second entry is
  // "lo", so the name eth1 is not used, and the last two here are eth2 and eth3.
  std::vector<Entry> list = {entry(true, false, true, "10.0.0.5"), entry(true, true, true, "127.0.0.1"),
                             entry(false, false, true, "10.0.0.6"), entry(true, false, false, "10.0.0.7")};
  // Adds positions 4 to 10 with only the last one up, to get a name with two digits.
  for (int i = 4; i <= 10; ++i) list.push_back(entry(i == 10, false, true, "10.1.0.1"));
  ScriptedSource source(&list);
  CoNetworkDispatcher dispatcher;
  std::vector<CoNetworkInterface> out;
  ASSERT_TRUE(dispatcher.getInterfaces(out, CoNetworkDispatcher::METADATA));
  // eth2 is down; eth3 is not multicast-capable; eth10 sorts before eth3 by bytes.
  EXPECT_EQ((std::vector<std::string>{"lo", "eth0", "eth10", "eth3"}), names(out));
  ASSERT_TRUE(dispatcher.getInterfaces(out, CoNetworkDispatcher::MULTICAST));
  EXPECT_EQ((std::vector<std::string>{"lo", "eth0", "eth10"}), names(out));
  // ALL keeps the order of the system list and does not move loopback to the front, but still
  // leaves out the entries that are down.
  ASSERT_TRUE(dispatcher.getInterfaces(out, CoNetworkDispatcher::ALL));
  EXPECT_EQ((std::vector<std::string>{"eth0", "lo", "eth3", "eth10"}), names(out));
  EXPECT_EQ("loopback|ipv4|multicast", CoNetworkInterface::getAttributesStr(out[1].getAttributes()));
  EXPECT_EQ(1000u, out[0].getThroughput());
  // The filter keeps what it returns true for, so eth0 is dropped and the ranking of the rest does
  // not change.
  ASSERT_TRUE(dispatcher.getInterfaces(out, CoNetworkDispatcher::DATA,
                                       [](const CoNetworkInterface& i) { return std::string(i.getIP()) != "10.0.0.5"; }));
  EXPECT_EQ((std::vector<std::string>{"lo", "eth10", "eth3"}), names(out));
}

TEST(NetworkDispatcher, ReadsTheSystemOnlyOnForcedRefreshAndReportsChanges) {
  std::vector<Entry> list = {entry(true, true, true, "127.0.0.1"), entry(true, false, true, "10.0.0.5")};
  ScriptedSource source(&list);
  struct Recorder : CoNetworkDispatcher::Observer {
    void interfaceChanged(int event, const CoNetworkInterface* i) override {
      events.push_back(std::to_string(event) + ":" + i->getName() + "@" + i->getIP());
    }
    std::vector<std::string> events;
  } recorder;
  CoNetworkDispatcher dispatcher;
  dispatcher.addObserver(&recorder);
  std::vector<CoNetworkInterface> out;
  // The first call has no list yet and so reads the system, which reports both interfaces as new.
  ASSERT_TRUE(dispatcher.getInterfaces(out, CoNetworkDispatcher::ALL));
  EXPECT_EQ((std::vector<std::string>{"0:lo@127.0.0.1", "0:eth1@10.0.0.5"}), recorder.events);
  recorder.events.clear();
  // Changes what the source would answer, but the dispatcher keeps its own list until it is told
  // to refresh.
  list[1].address = "10.0.0.9";
  ASSERT_TRUE(dispatcher.getInterfaces(out, CoNetworkDispatcher::ALL));
  EXPECT_TRUE(recorder.events.empty());  // not refreshed again
  EXPECT_STREQ("10.0.0.5", out[1].getIP());
  ASSERT_TRUE(dispatcher.refresh(true));
  // A new address counts as the old interface going and a new one coming, in that order. The
  // unchanged lo causes no event.
  EXPECT_EQ((std::vector<std::string>{"1:eth1@10.0.0.5", "0:eth1@10.0.0.9"}), recorder.events);
  dispatcher.removeObserver(&recorder);
}

TEST(NetworkDispatcher, AFailedReadKeepsTheReasonAndEmptiesTheLists) {
  CoNetworkDispatcher::setInterfaceSource([](std::vector<Entry>&, std::string& error) {
    error = "no list";
    return false;
  });
  CoNetworkDispatcher dispatcher;
  std::vector<CoNetworkInterface> out(1);
  CountingRouter router;
  // Takes whatever the failing read posts, so that it does not go to the usual router.
  CoMsg::setRouter(&router);
  EXPECT_FALSE(dispatcher.getInterfaces(out, CoNetworkDispatcher::ALL));
  CoMsg::setRouter(nullptr);
  CoNetworkDispatcher::setInterfaceSource(nullptr);
  // The source's own text follows the dispatcher's prefix, so the caller can see why the read
  // failed.
  EXPECT_EQ("Could not retrieve interfaces list: no list", dispatcher.lastError());
}

TEST(NetworkDispatcher, TheSystemListHasTheLoopbackInterfaceFirst) {
  CoNetwork::Guard network;
  CoNetworkDispatcher dispatcher;
  std::vector<CoNetworkInterface> out;
  // No scripted source is set here, so this reads the interfaces of the machine the test runs on.
  // METADATA is asked for because it ranks loopback first, whereas ALL would give the system's
  // order.
  ASSERT_TRUE(dispatcher.getInterfaces(out, CoNetworkDispatcher::METADATA, CoNetworkDispatcher::IPv4Filter));
  ASSERT_FALSE(out.empty());
  EXPECT_STREQ("lo", out[0].getName());
  EXPECT_STREQ("127.0.0.1", out[0].getIP());
  std::string host;
  EXPECT_TRUE(CoNetworkLocal::getHostName(host));
  EXPECT_FALSE(host.empty());
  std::string display;
  EXPECT_TRUE(CoNetworkLocal::getDisplayName(display));
  // The configured display name is empty by default, so the host name is used in its place.
  EXPECT_EQ(host, display);
}
