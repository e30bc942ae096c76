// Server and node handles against the scripted server: one login for two handles, version
// gates, cached lists and their index errors, walking the tree by display name, node creation
// updating the cached children, and frame reads with read-aheads through the frame client.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ConduitClient.h"
#include "ConduitNodeHandle.h"
#include "ConduitServerHandle.h"
#include "frame_server.h"
#include "rcApi/rcAttrStream.h"
#include "scripted_server.h"

using conduit_test::FakeFrameServer;
using conduit_test::ScriptedServer;

namespace {

// Set by SetUp() and read by daemonInfo() at each call, so a description built before SetUp()
// would name port 0.
int nodePort = 0;  // the scripted server's port, which its description names

// Builds the text of a "GetDaemonInfo" reply. The version numbers decide which request forms the
// client uses, and framePort is given only by the test that reads frames.
std::string daemonInfo(int major, int minor, int maint, int build, int framePort = 0) {
  ConduitDaemonInfo d;
  d.setNodePort(nodePort);
  d.setIP(0, "127.0.0.1");
  d.setFrameIP(0, "127.0.0.1");
  d.setDisplayName("Quillstone");
  d.setHostName("render1");
  d.setFramePort(framePort);
  d.setVersion(major, minor, maint, build);
  return d.toAttrStream().getStreamStr();
}

// Builds a "GetChildrenEx" reply as a stream of streams: each child becomes its own stream with
// "Id" and "Displ", stored as a string under c0, c1 and so on in list order.
std::string childrenEx(const std::vector<std::pair<std::string, std::string>>& list) {
  Conduit::rcAttrStream out;
  int i = 0;
  for (auto& c : list) {
    Conduit::rcAttrStream child;
    child.addStringValue("Id", c.first.c_str());
    child.addStringValue("Displ", c.second.c_str());
    out.addStringValue(("c" + std::to_string(i++)).c_str(), child.getStream());
  }
  return out.getStreamStr();
}

// The server is a member, so it is up before SetUp() and goes away only after TearDown() has shut
// the client library down.
class Handles : public ::testing::Test {
 protected:
  void SetUp() override {
    nodePort = server.port();
    ASSERT_TRUE(ConduitClientInit());
  }
  void TearDown() override { ConduitClientUninit(); }
  ConduitServerId id() const { return ConduitServerId(server.port(), "127.0.0.1"); }
  ScriptedServer server;
};

}  // namespace

TEST_F(Handles, TwoHandlesShareOneLoginAndTheTreeIsWalkedByDisplayName) {
  server.reply("GetDaemonInfo", daemonInfo(2015, 0, 0, 5449));
  server.reply("GetRootNode", "root");
  // Replies are keyed by the parent's id, so each step of the walk gets its own list: "root" leads
  // to id-jobs, and id-jobs leads to id-job1.
  server.replyFor("GetChildrenEx", "root", childrenEx({{"id-jobs", "jobs"}, {"id-tmp", "tmp"}}));
  server.replyFor("GetChildrenEx", "id-jobs", childrenEx({{"id-job0", "job0"}, {"id-job1", "job1"}}));
  server.reply("GetMetaData", "<job/>");
  server.reply("CreateNodeEx", "id-new");
  ConduitServerHandle first(id()), second(id());
  ConduitNodeHandle node;
  // The doubled slash makes an empty path part, which the walk has to skip.
  ASSERT_TRUE(ConduitResolveDisplayPath(first, "/jobs//job1", node)) << first.lastError();
  EXPECT_STREQ("id-job1", node.getNodeId().id());
  ConduitNodeHandle root;
  ASSERT_TRUE(second.getRootNode(root));
  // Both handles carry an equal server id and both have sent requests by now, so a count of one
  // shows that they share a connection.
  EXPECT_EQ(1, server.logins());
  ASSERT_TRUE(ConduitResolveDisplayPath(first, "/", root));
  EXPECT_STREQ("root", root.getNodeId().id());
  // The failed lookup must leave node on id-job1, since the metadata calls below go on using it.
  EXPECT_FALSE(ConduitResolveDisplayPath(first, "/jobs/job9", node));
  ConduitStr xml;
  ASSERT_TRUE(node.getMetaData("XML", nullptr, 0, xml));
  EXPECT_STREQ("<job/>", xml.c_str());
  ASSERT_TRUE(node.setMetaData("XML", "<job a=\"1\"/>"));
  EXPECT_EQ("id-job1 XML \"<job a=\\\"1\\\"/>\"", server.last().value);
  // A new child is counted without asking again.
  ConduitNodeHandle jobs(first, "id-jobs"), created;
  int n = 0;
  ASSERT_TRUE(jobs.getNumChildren(n));
  // The script still answers id-jobs with two children, so a fresh fetch after the creation would
  // give 2. Getting 3 with no further request shows that the cached list was extended.
  size_t asked = server.requests("GetChildrenEx").size();
  ASSERT_TRUE(jobs.createNode("new", "folder", created));
  EXPECT_STREQ("id-new", created.getNodeId().id());
  ASSERT_TRUE(jobs.getNumChildren(n));
  EXPECT_EQ(3, n);
  EXPECT_EQ(asked, server.requests("GetChildrenEx").size());
  ConduitNodeHandle child;
  // Three children have the indexes 0 to 2, so 3 is the first one out of range.
  EXPECT_FALSE(jobs.getChild(3, child));
  EXPECT_STREQ("Child node index out of range", jobs.lastError());
}

TEST_F(Handles, VersionGatesPickTheRequestForm) {
  struct Case {
    int build;
    const char* children;
  } cases[] = {{5133, "GetChildren"}, {5134, "GetChildrenEx"}};
  // The two builds sit on either side of the gate: 5133 still sends the older request and 5134 the
  // newer one. Neither is scripted, and the server's default "ok" with an empty value must count
  // as a successful answer.
  for (const auto& c : cases) {
    server.reply("GetDaemonInfo", daemonInfo(2012, 0, 0, c.build));
    server.clear();
    // The previous case's handle is out of scope here, so its connection is unused. Without this
    // release the next handle could go on with the version learned from the earlier description.
    ConduitClientReleaseUnusedConnections(true);
    ConduitServerHandle handle(id());
    ConduitNodeHandle node(handle, "n");
    int n;
    ASSERT_TRUE(node.getNumChildren(n)) << handle.lastError();
    EXPECT_EQ(1u, server.requests(c.children).size()) << c.build;
  }
  server.reply("GetDaemonInfo", daemonInfo(2, 4, 0, 0));
  ConduitClientReleaseUnusedConnections(true);
  ConduitServerHandle old(id());
  ConduitNodeHandle node(old, "n");
  EXPECT_FALSE(node.setMetaData("XML", "x"));
  EXPECT_STREQ("Functionality not supported on remote Conduit server.", old.lastError());
  // A well-formed clip format is scripted so that the version, not the format, is what makes the
  // link fail.
  server.reply("GetClipFormat", "1 1 24 3 1 1 30 rgb 0 none ");
  ConduitStr path;
  EXPECT_FALSE(node.linkToFrames(&path, 1));
  EXPECT_STREQ("Server does not support linking to existing media files.", old.lastError());
}

TEST_F(Handles, TranslationListsAreFetchedOnceWithIndexErrors) {
  server.reply("GetDaemonInfo", daemonInfo(2015, 0, 0, 1));
  // The text is name, length, value: a value of one character, "0", so the list is empty and index
  // 0 is already out of range.
  server.reply("GetHostTranslations", "numHostTranslations 1 0");
  ConduitServerHandle handle(id());
  ConduitServerHandle::HostTranslation t;
  EXPECT_FALSE(handle.getHostTranslation(-1, t));
  EXPECT_STREQ("Host Translation index out of range", handle.lastError());
  EXPECT_FALSE(handle.getHostTranslation(0, t));
  EXPECT_EQ(1u, server.requests("GetHostTranslations").size());
  // Starts with a text so that the empty answer is seen to replace it.
  ConduitStr translated("old");
  server.reply("TranslatePaths", "");
  ASSERT_TRUE(handle.translatePath(ConduitStr("/a"), translated, nullptr, nullptr, ConduitOS::LINUX, ConduitOS::LINUX));
  EXPECT_STREQ("", translated.c_str());
  // The two null hosts are filled in from the server's description, first its display name and
  // then its host name.
  EXPECT_EQ("\"Quillstone\" 2 \"render1\" 2 \"/a\"", server.last().value);
}

TEST_F(Handles, AServerNobodyAnswersLeavesTheConnectFailure) {
  // Relies on nothing listening on port 1 of the loopback address.
  ConduitServerHandle handle(ConduitServerId(1, "127.0.0.1"));
  ConduitNodeHandle root;
  EXPECT_FALSE(handle.getRootNode(root));
  EXPECT_STREQ("Connection refused", handle.lastError());
  EXPECT_FALSE(handle.isConnected());
}

TEST_F(Handles, FrameReadsSendReadAheadsFirst) {
  FakeFrameServer frames;
  server.reply("GetDaemonInfo", daemonInfo(2015, 0, 0, 1, frames.port()));
  // A count of 8, then each id after its length: "2 f0", "2 f1" and so on up to "2 f7", with no
  // space between an id and the next length.
  server.reply("GetFramesEx", "8 2 f02 f12 f22 f32 f42 f52 f62 f7");
  server.reply("GetNbReadAheads", "2");
  ConduitServerHandle handle(id());
  ConduitNodeHandle clip(handle, "clip");
  std::vector<char> buffer(64);
  ASSERT_TRUE(clip.readFrame(5, nullptr, 0, buffer.data(), 64, 1)) << handle.lastError();
  auto r = frames.requests();
  ASSERT_EQ(3u, r.size());
  // With two read-aheads, reading frame 5 first announces f5 and f6, starting at the frame itself,
  // and only then reads f5.
  EXPECT_EQ("ReadAheadRedirect f5 64", r[0]);  // an extended server
  EXPECT_EQ("ReadAheadRedirect f6 64", r[1]);
  EXPECT_EQ("ReadFrame f5 64", r[2]);
  ASSERT_TRUE(clip.readFrame(0, buffer.data(), 64, false));
  EXPECT_EQ(4u, frames.requests().size());  // frame 0 never reads ahead
  // Eight ids give the indexes 0 to 7, so 8 must be refused.
  EXPECT_FALSE(clip.readFrame(8, buffer.data(), 64, true));
  EXPECT_STREQ("Frame index out of range", handle.lastError());
}
