// The server API: an implementation derived from ConduitServerAPI reached through the node
// server adapter on a loopback server (forwarding, defaults), the connection identity, the
// running and persistent configuration, and shutdown without a server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ConduitClientConnection.h"
#include "ConduitClipFormat.h"
#include "ConduitNodeClientAPI.h"
#include "ConduitServerAPI.h"
#include "rcApi/rcAPI.h"
#include "server_harness.h"

using conduit_test::CapturingRouter;
using conduit_test::ServerHarness;
using conduit_test::readFile;

namespace {

// Overrides only what it must; getFramePaths answers three paths.
class MinimalServer : public ConduitServerAPI {
 public:
  explicit MinimalServer(const char* config = nullptr) : ConduitServerAPI(config) {}
  void getServerInfo(ConduitServerInfo&) override {}
  void getRootNode(ConduitStr& root) override { root = "/"; }
  void getParentNode(const char*, ConduitStr& parent) override { parent = "/"; }
  // Answers "plain" where createClipNode answers "clip", so the reply alone tells which of the two
  // the adapter chose. The recorded call shows the type number it passed.
  void createNode(const char* parent, const char* name, int type, ConduitStr& made) override {
    calls.push_back("createNode " + std::string(parent) + " " + name + " " + std::to_string(type));
    made = "plain";
  }
  void createClipNode(const char* parent, const char* name, int type, const ConduitClipFormat& format,
                      ConduitStr& made) override {
    // The width is recorded to show that the format in the request was read and passed on.
    calls.push_back("createClipNode " + std::string(parent) + " " + name + " " + std::to_string(type) + " " +
                    std::to_string(format.width()));
    made = "clip";
  }
  void destroyNode(const char*) override {}
  void getChildren(const char*, ConduitStrList& ids, ConduitStrList& names) override {
    ids.push_back("id1");
    names.push_back("one");
  }
  void getNodeType(const char*, int& type) override { type = 5; }
  void getNodeTypeStr(const char*, ConduitStr& type) override { type = "T"; }
  // Texts starting with 'j' give 77 and others 0. An empty text gives 0 as well, since its first
  // character is the terminating NUL.
  void strToNodeType(const char* text, int& type) override { type = text[0] == 'j' ? 77 : 0; }
  // Only the id "clip" is a clip, which shows as the leading digit of the "GetNodeType" replies.
  bool isClipNode(const char* id) override { return std::string(id) == "clip"; }
  void getDisplayName(const char*, ConduitStr& name) override {
    name = getConnectionUserName();  // the identity of the connection being served
  }
  void getFramePaths(const char*, ConduitStrList& paths) override {
    for (const char* p : {"/a", "/b", "/c"}) paths.push_back(p);
  }
  void setFramePaths(const char*, const ConduitStrList&, const ConduitClipFormat&) override {}
  void getClipFormat(const char*, ConduitClipFormat&) override {}
  void getMetaData(const char* id, const char* stream, const char* filter, ConduitStr& data) override {
    // Joins the three arguments so that the reply shows exactly what the adapter passed.
    data = (std::string(id) + "|" + stream + "|" + filter).c_str();
  }
  void setMetaData(const char*, const char*, const char*) override {}
  void getAvailableMetaDataStreams(const char*, ConduitStrList& streams) override { streams.push_back("info"); }

  // Filled while requests are served; the test reads it only after their replies are back.
  std::vector<std::string> calls;
};

}  // namespace

TEST(ServerAPI, TheAdapterForwardsToTheImplementation) {
  ASSERT_TRUE(ConduitClientInit());
  {
    // Declared before the server and so destroyed after it: the implementation outlives the
    // requests that reach it.
    MinimalServer impl;
    EXPECT_STREQ("unknown", impl.getConnectionUserName());  // no server runs yet
    // With no server running there is nothing to stop, so the result is false; the same call at
    // the end, with the server up, returns true.
    EXPECT_FALSE(impl.shutdown(true));
    ServerHarness server(ConduitNodeServerAPI::instance());
    Conduit::rcAPI raw;
    ASSERT_TRUE(raw.connect("127.0.0.1", server.port(), 5000));
    // Puts "error: " before the reply of a failed call, so that one comparison checks both the
    // outcome and the text.
    auto call = [&](const char* method, const std::string& value) {
      std::string reply;
      const bool ok = raw.call(0, method, value.c_str(), true, reply, 5000);
      return (ok ? "" : "error: ") + reply;
    };
    // Starts with a space because it is appended to the other request arguments; 640 is the width
    // that the implementation records.
    const std::string format = " 640 480 24 3 1 1 25 rgb 4 t m";
    // The number after the name selects the kind: 1 goes to createClipNode, while 0 and 2 below go
    // to createNode. The text after it goes through strToNodeType, so "jobs" arrives as 77 and
    // "abc" as 0.
    EXPECT_EQ("clip", call("CreateNode", "/ c 1 jobs" + format));
    EXPECT_EQ("plain", call("CreateNode", "/ p 0 abc" + format));  // refused texts still pass
    EXPECT_EQ("plain", call("CreateNode", "/ q 2 jobs" + format));
    EXPECT_EQ((std::vector<std::string>{"createClipNode / c 77 640", "createNode / p 0", "createNode / q 77"}),
              impl.calls);
    // createNode with an empty type: the client sends no ExType, the server takes it as empty
    // and the implementation names the type.
    {
      // The calls above write their requests by hand. This one goes through the client classes, to
      // check what they send for an empty type.
      ConduitClientConnection connection(ConduitServerId(server.port(), "127.0.0.1"));
      ConduitNodeClientAPI api(&connection);
      ConduitNodeId made;
      ASSERT_TRUE(api.createNodeEx(ConduitNodeId("/"), "e", ConduitNodeInterface::NODE, "", ConduitClipFormat(), made))
          << api.lastError();
      EXPECT_STREQ("plain", made.id());
      EXPECT_EQ("createNode / e 0", impl.calls.back());
    }
    // The first number says whether the node is a clip and the second is its type, which is 5 for
    // both ids.
    EXPECT_EQ("1 5", call("GetNodeType", "clip"));
    EXPECT_EQ("0 5", call("GetNodeType", "x"));
    EXPECT_EQ("id1,one", call("GetChildren", "/"));
    // The count 3 comes from the three paths of getFramePaths, and each 0 is the length of an
    // empty id.
    EXPECT_EQ("3 0 0 0 ", call("GetFramesEx", "Node 1 x"));  // three empty frame ids
    // MinimalServer does not override this operation, so the base class's refusal must come back
    // to the client as an error.
    EXPECT_EQ("error: Not implemented", call("AllocateFrames", "x 2" + format));
    // The trailing 9 is not among the arguments that the implementation gets.
    EXPECT_EQ("x|info|f", call("GetMetaData", "x info f 9"));
    // This and the empty stream id below are defaults of the base class, as the implementation
    // overrides neither.
    EXPECT_EQ("2", call("GetNbReadAheads", "x"));
    EXPECT_EQ("", call("GetStreamId", "x"));
    EXPECT_EQ("info", call("QueryMetaDataSupport", "x"));
    // USER may be unset where the tests run. Then it is only checked that the connection has some
    // identity.
    const char* user = std::getenv("USER");
    const std::string name = call("GetDisplayName", "x");
    EXPECT_NE("unknown", name);
    if (user != nullptr) {
      EXPECT_EQ(user, name);
    }
    EXPECT_TRUE(impl.shutdown(true));
  }
  // Comes after the inner block, so the connections, the server and the implementation are already
  // gone.
  ConduitClientUninit();
}

TEST(ServerAPI, ConfigurationValuesRunningAndPersistent) {
  // An array and not a literal pointer, because mkdtemp writes the chosen name over the X
  // characters.
  char dir[] = "/tmp/conduit_config_XXXXXX";
  ASSERT_NE(nullptr, ::mkdtemp(dir));
  const std::string path = std::string(dir) + "/conduitd.cfg";
  const std::string original = "# the node port\n[Server]\nNodePort=7549\n";
  // The temporary stream closes at the end of this statement, so the text is in the file before
  // the server API reads it.
  std::ofstream(path) << original;
  {
    // The static calls below work on the configuration loaded by this object.
    MinimalServer impl(path.c_str());
    int port = 0;
    // The last argument is the default. It is ignored when the entry exists, while a missing one
    // returns false and hands the default out, as below.
    EXPECT_TRUE(ConduitServerAPI::getConfigValue("Server", "NodePort", port, 1));
    EXPECT_EQ(7549, port);
    ConduitStr text;
    EXPECT_FALSE(ConduitServerAPI::getConfigValue("Server", "Missing", text, "fallback"));
    EXPECT_STREQ("fallback", text.c_str());

    EXPECT_TRUE(ConduitServerAPI::setConfigValue("Server", "NodePort", "8000", false, nullptr));
    EXPECT_TRUE(ConduitServerAPI::getConfigValue("Server", "NodePort", port, 1));
    EXPECT_EQ(8000, port);
    EXPECT_EQ(original, readFile(path));  // not persistent: the file is untouched

    // Written to the file as well. The earlier NodePort change was for the running server only, so
    // this write must not carry the 8000 along.
    EXPECT_TRUE(ConduitServerAPI::setConfigValue("Server", "Database", "Farm", true, "# the database\n"));
    const std::string written = readFile(path);
    EXPECT_NE(std::string::npos, written.find("# the node port"));
    EXPECT_NE(std::string::npos, written.find("NodePort=7549"));  // the running value stays out
    // If the comment were missing, its position would be npos, the largest value, and the order
    // check below would fail too.
    const size_t comment = written.find("# the database"), entry = written.find("Database=Farm");
    ASSERT_NE(std::string::npos, entry) << written;
    EXPECT_LT(comment, entry) << written;  // the comment goes just before its entry

    // Set up before the failing write so that its log message is caught.
    CapturingRouter router;
    // The file goes first because rmdir removes only an empty folder. Nothing is left to tidy up
    // after the test.
    std::remove(path.c_str());
    ASSERT_EQ(0, ::rmdir(dir));  // the file's folder is gone: the write must fail
    EXPECT_FALSE(ConduitServerAPI::setConfigValue("Server", "Database", "Other", true, nullptr));
    EXPECT_TRUE(router.contains("Failed writing persistent config file: "));
    ConduitStr database;
    EXPECT_TRUE(ConduitServerAPI::getConfigValue("Server", "Database", database, ""));
    EXPECT_STREQ("Other", database.c_str());  // the running value is set all the same
  }
}

TEST(ServerAPI, ARequestAfterTheImplementationIsGoneIsAnsweredUnavailable) {
  ASSERT_TRUE(ConduitClientInit());
  {
    ServerHarness server(ConduitNodeServerAPI::instance());  // the adapter, with no implementation
    Conduit::rcAPI raw;
    ASSERT_TRUE(raw.connect("127.0.0.1", server.port(), 5000));
    std::string reply;
    // A request that needs the implementation must fail with a plain answer, rather than crash or
    // leave the client waiting until its timeout.
    EXPECT_FALSE(raw.call(0, "GetRootNode", "", true, reply, 5000));
    EXPECT_EQ("Service unavailable", reply);
    EXPECT_TRUE(raw.call(0, "Ping", "", true, reply, 5000)) << reply;  // the server carries on
  }
  ConduitClientUninit();
}

TEST(ServerAPI, LocalizedStringKeepsItsDefaultText) {
  // The first text is the key and the second the default, which text() returns here, where no
  // translation has been set.
  static const ConduitServerAPI::LocalizedString message("TestServer:Hello", "Hello");
  EXPECT_STREQ("Hello", message.text());
}
