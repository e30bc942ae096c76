// The daemon-information stream, server identity matching, discovery messages and server lists.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ConduitDaemonInfo.h"
#include "ConduitMulticastProtocol.h"
#include "loggerBase/CoMsg.h"
#include "rcApi/rcAttrStream.h"

using Conduit::rcAttrStream;

namespace {

// Keeps the texts of the messages posted while it is the router.
class Capture : public Conduit::CoMsg::Router {
 public:
  // Makes itself the router for as long as it lives. The destructor sets none rather than the one
  // before, so two of them must not overlap; the tests below give each its own scope.
  Capture() { Conduit::CoMsg::setRouter(this); }
  ~Capture() override { Conduit::CoMsg::setRouter(nullptr); }
  void post(const Conduit::CoMsg& msg) const override { texts.push_back(msg.getText()); }
  // Mutable because post is const in the interface but has to store the text.
  mutable std::vector<std::string> texts;
};

ConduitDaemonInfo sample() {
  ConduitDaemonInfo d;
  d.setIP(0, "10.0.0.5");
  d.setIP(1, "10.0.1.5");
  d.setFrameIP(0, "10.0.2.5");
  d.setHostName("render1");
  d.setDisplayName("Render One");
  d.setOSType(2);
  d.setDatabase("NEVRA");
  d.setNodePort(7549);
  d.setFramePort(7550);
  d.setProduct("Q");
  d.setStorageId("S-1");
  return d;
}

}  // namespace

TEST(DaemonInfo, StreamIsWrittenFieldByFieldInItsOrder) {
  // Two names differ only in case: Hostname carries the first address, HostName the name of the
  // host. The system type 2 is written as the word Linux, and an empty text is still written, with
  // length 0.
  std::string want =
      "IP0 8 10.0.0.5IP1 8 10.0.1.5FrameIP0 8 10.0.2.5Hostname 8 10.0.0.5HostName 7 render1"
      "DisplayName 10 Render OneOSType 5 LinuxDatabase 5 NEVRANodePort 4 7549FramePort 4 7550"
      "VersionMajor 4 2015VersionMinor 1 0VersionMaint 1 0VersionBuild 4 5449Product 1 QVendor 0 "
      "ProductVersionMajor 1 0ProductVersionMinor 1 0ProductVersionMaint 1 0ProductVersionStr 0 "
      "ProductBuild 1 0StorageId 3 S-1HostUUID 0 ";
  ConduitDaemonInfo d = sample();
  EXPECT_EQ(want, d.toAttrStream().getStreamStr());
  ConduitDaemonInfo back = ConduitDaemonInfo::fromAttrStream(d.toAttrStream());
  EXPECT_TRUE(back == d);
  ConduitDaemonInfo def;
  // An object with nothing set must survive the round trip as well, so no default filled in while
  // reading may differ from a new object.
  EXPECT_TRUE(ConduitDaemonInfo::fromAttrStream(def.toAttrStream()) == def);
}

TEST(DaemonInfo, ReadingFillsTheDocumentedDefaults) {
  // With the address under Hostname as the only entry, it stands in for the first address, the
  // frame address and both names, while the product texts get their fallbacks.
  ConduitDaemonInfo old = ConduitDaemonInfo::fromAttrStream(rcAttrStream("Hostname 7 1.2.3.4"));
  EXPECT_STREQ("1.2.3.4", old.getIP(0));
  EXPECT_STREQ("1.2.3.4", old.getFrameIP(0));
  EXPECT_STREQ("1.2.3.4", old.getHostName());
  EXPECT_STREQ("1.2.3.4", old.getDisplayName());
  EXPECT_STREQ("unknown", old.getProduct());
  EXPECT_STREQ("unknown", old.getVendor());
  EXPECT_STREQ("0.0.0", old.getProductVersionStr());
  EXPECT_EQ(0, old.getVersionMajor());
  // Slot 0 absent: the later slots are not read.
  ConduitDaemonInfo gap = ConduitDaemonInfo::fromAttrStream(rcAttrStream("IP1 3 a.bHostname 1 h"));
  // The first address comes from Hostname, and the a.b given for slot 1 is ignored.
  EXPECT_STREQ("h", gap.getIP(0));
  EXPECT_STREQ("", gap.getIP(1));
  // StorageId only from version 3 on.
  EXPECT_STREQ("", ConduitDaemonInfo::fromAttrStream(rcAttrStream("VersionMajor 1 2StorageId 1 S")).getStorageId());
  EXPECT_STREQ("S", ConduitDaemonInfo::fromAttrStream(rcAttrStream("VersionMajor 1 3StorageId 1 S")).getStorageId());
  // The version text is absent here and is built from the numbers, with the absent minor number as
  // 0.
  EXPECT_STREQ("2016.0.1", ConduitDaemonInfo::fromAttrStream(rcAttrStream(
                               "ProductVersionMajor 4 2016ProductVersionMaint 1 1")).getProductVersionStr());
  Capture capture;
  ConduitDaemonInfo d;
  // Slot 5 is out of range: the address is dropped with one message. Reading the slot gives an
  // empty text and posts nothing, as the count of messages shows.
  d.setIP(5, "10.9.9.9");
  EXPECT_STREQ("", d.getIP(5));
  ASSERT_EQ(1u, capture.texts.size());
  EXPECT_EQ("Exceding maximum number of IPs allowed, ignoring 10.9.9.9", capture.texts[0]);
}

TEST(DaemonInfo, SameServerRules) {
  ConduitDaemonInfo d = sample();
  // An address matches whether it is a node or a frame address. What follows the colon must match
  // the node port or the database name as well, and an id without that part matches on the address
  // alone.
  struct Case {
    ConduitServerId id;
    bool same;
  } cases[] = {
      {ConduitServerId("10.0.0.5:7549"), true},   {ConduitServerId("10.0.1.5:NEVRA"), true},
      {ConduitServerId("10.0.2.5"), true},        {ConduitServerId("10.0.0.5:7000"), false},
      {ConduitServerId("10.0.0.5:OTHER"), false}, {ConduitServerId("10.0.0.9:7549"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.same, d.isSameServer(c.id)) << c.id.getId();
  // An equal storage id decides by itself, although neither address nor port fits.
  ConduitServerId byStorage("10.0.0.9:1");
  byStorage.setStorageId("S-1");
  EXPECT_TRUE(d.isSameServer(byStorage));
  // All addresses and ports are equal, yet an id on just one side makes them different servers.
  ConduitDaemonInfo other = sample();
  other.setStorageId("");
  EXPECT_FALSE(d.isSameServer(other));  // only one has a storage id
  // Without storage ids a node address on one side may match a frame address on the other.
  ConduitDaemonInfo a, b;
  a.setIP(0, "10.0.0.7");
  b.setFrameIP(0, "10.0.0.7");
  EXPECT_TRUE(a.isSameServer(b));
  EXPECT_TRUE(ConduitDaemonInfo().isLocal());  // no address, no UUID
  ConduitDaemonInfo far;
  far.setIP(0, "192.0.2.1");
  EXPECT_FALSE(far.isLocal());
  // Only asks that the order tells the two apart, not which comes first.
  EXPECT_TRUE(sample() < far || far < sample());
}

TEST(DiscoveryMessages, WriteAndRejectTable) {
  EXPECT_EQ("Version 1 1Type 2 74Data 0 ", ConduitMulticastProtocol::writeMessage(74, rcAttrStream()));
  unsigned kind = 0;
  rcAttrStream data;
  // A higher version, here 2, is accepted, while 0 is rejected below. The data is a stream inside
  // the stream, cut out by its length of 5.
  ASSERT_TRUE(ConduitMulticastProtocol::readMessage("Version 1 2Type 2 71Data 5 a 1 x", kind, data));
  EXPECT_EQ(71u, kind);
  EXPECT_EQ("a 1 x", data.getStreamStr());
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"Type 2 71Data 0 ", "Request is lacking a version tag: Type 2 71Data 0 ."},
      {"Version 1 0Type 2 71Data 0 ", "Request's version is incompatible: 0"},
      {"Version 1 1Data 0 ", "Request is lacking a type tag: Version 1 1Data 0 ."},
      {"Version 1 1Type 1 0Data 0 ", "Unknown request type: 0."},
      {"Version 1 1Type 2 76Data 0 ", "Unknown request type: 76."},
      {"Version 1 1Type 2 73", "Request is lacking data: Version 1 1Type 2 73."},
  };
  for (const auto& c : cases) {
    Capture capture;
    EXPECT_FALSE(ConduitMulticastProtocol::readMessage(c.text, kind, data)) << c.text;
    // Only the last message is compared, so others may come before it.
    ASSERT_FALSE(capture.texts.empty()) << c.text;
    EXPECT_EQ(c.error, capture.texts.back());
  }
  EXPECT_STREQ("REMOVE_SERVER", ConduitMulticastProtocol::typeStr(73));
  EXPECT_STREQ("UNKNOWN", ConduitMulticastProtocol::typeStr(9));
}

TEST(DiscoveryMessages, ServerListsKeepWhatIsPresent) {
  ConduitDaemonInfo a = sample(), b = sample();
  b.setDatabase("OTHER");
  b.setNodePort(0);
  std::string text;
  ConduitMulticastProtocol::writeServerList({a, b}, text);
  // Each entry is "name length value", one after the other.
  const std::string first = a.toAttrStream().getStreamStr(), second = b.toAttrStream().getStreamStr();
  EXPECT_EQ(text, "Count 1 2Node0 " + std::to_string(first.size()) + " " + first + "Node1 " +
                      std::to_string(second.size()) + " " + second);
  std::vector<ConduitDaemonInfo> list;
  ConduitMulticastProtocol::readServerList(text, list, nullptr);
  ASSERT_EQ(2u, list.size());
  // The entry was written with node port 0 and reads back as 7549, so a port of 0 is replaced by
  // that default.
  EXPECT_EQ(7549, list[1].getNodePort());
  list.clear();
  // The third argument keeps only servers of that database, so the one with OTHER is left out.
  ConduitMulticastProtocol::readServerList(text, list, "NEVRA");
  ASSERT_EQ(1u, list.size());
  rcAttrStream gap;
  // Announces three nodes but holds only 0 and 2. The missing one is reported by its index and
  // skipped, and reading goes on to Node2.
  gap.addIntValue("Count", 3);
  gap.addStringValue("Node0", a.toAttrStream().getStream());
  gap.addStringValue("Node2", a.toAttrStream().getStream());
  list.clear();
  {
    Capture capture;
    ConduitMulticastProtocol::readServerList(gap.getStreamStr(), list, nullptr);
    EXPECT_EQ(2u, list.size());
    ASSERT_EQ(1u, capture.texts.size());
    EXPECT_EQ("Stream is missing node 1 of 3.", capture.texts[0]);
  }
  // A hostile count: one message, no long loop.
  rcAttrStream huge;
  huge.addIntValue("Count", 2147483647);
  huge.addStringValue("Node0", a.toAttrStream().getStream());
  list.clear();
  Capture capture;
  ConduitMulticastProtocol::readServerList(huge.getStreamStr(), list, nullptr);
  EXPECT_EQ(1u, list.size());
  // Two messages in all for a count of 2147483647 with a single node present, so the absent nodes
  // are not reported one by one.
  EXPECT_EQ(2u, capture.texts.size());
  list.clear();
  // A negative count gives an empty list.
  ConduitMulticastProtocol::readServerList("Count 2 -5", list, nullptr);
  EXPECT_TRUE(list.empty());
}
