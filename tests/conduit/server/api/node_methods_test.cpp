// The node methods served by a real node-port server on loopback, called through the client
// API (and, where the client would refuse or reshape the request, as raw request lines): the
// sorted children in both generations, error texts, empty-result encodings, the extended node
// type, frame ids and paths, the daemon-info queries and the debug lines.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "ConduitClientConnection.h"
#include "ConduitNodeClientAPI.h"
#include "ConduitOS.h"
#include "ConduitServerId.h"
#include "rcApi/rcAPI.h"
#include "rcApi/rcAttrStream.h"
#include "server_harness.h"

using conduit_test::CapturingRouter;
using conduit_test::ServerHarness;

namespace {

// "/" holds b, A and c; "/sort" holds aBc, a_b, ABC, ab and abc; "clip" has two frames, one id holding a
// comma; "bare" has nothing.
class FakeNodes : public ConduitNodeServerAPI {
 public:
  bool getRootNode(ConduitNodeId& root) override {
    root.setId("/");
    return true;
  }
  // A refusal leaves parent unset; the text given to refuse is what the caller reads as the error.
  bool getParentNode(const ConduitNodeId& node, ConduitNodeId& parent) override {
    if (std::string(node.id()) == "/") return refuse("The root has no parent");
    parent.setId("/");
    return true;
  }
  // Records the arguments as they arrive, so a test can tell a request refused earlier from one
  // that got here. The id is parent, slash, name, which for the parent "/" gives a double slash,
  // as in "//My clip".
  bool createNode(const ConduitNodeId& parent, const char* name, NodeType kind, int type,
                  const ConduitClipFormat& format, ConduitNodeId& made) override {
    created.push_back({parent.id(), name, kind, type, format.width()});
    made.setId((std::string(parent.id()) + "/" + name).c_str());
    return true;
  }
  bool renameNode(ConduitNodeId& node, const char* name) override {
    node.setId((std::string("/renamed/") + name).c_str());
    return true;
  }
  bool destroyNode(const ConduitNodeId& node) override {
    destroyed.push_back(node.id());
    return true;
  }
  // Hands the children out unsorted, so sorted replies prove that the ordering happens outside
  // this class. "bare" succeeds without touching the list, while an unknown id is refused: no
  // children and no such node are different results.
  bool getChildren(const ConduitNodeId& node, Children& children) override {
    const std::string id = node.id();
    if (id == "/") children = {{"idb", "b"}, {"idA", "A"}, {"idc", "c"}};
    else if (id == "/sort") children = {{"2", "aBc"}, {"1", "a_b"}, {"3", "ABC"}, {"4", "ab"}, {"5", "abc"}};
    else if (id != "bare") return refuse("No such node");
    return true;
  }
  // The kind depends on the node and the type is fixed, so the two numbers of a reply can be told
  // apart.
  bool getNodeType(const ConduitNodeId& node, NodeType& kind, int& type) override {
    kind = std::string(node.id()) == "clip" ? CLIP_NODE : NODE;
    type = 42;
    return true;
  }
  bool getNodeTypeStr(const ConduitNodeId&, std::string& type) override {
    type = "Job";
    return true;
  }
  bool getDisplayName(const ConduitNodeId& node, std::string& name) override {
    if (std::string(node.id()) == "missing") return refuse("No such node");
    name = std::string("name of ") + node.id();
    return true;
  }
  // Makes the ids new0, new1 and so on. A count of 0 is a success with no frames.
  bool allocateFrames(const ConduitNodeId&, int count, const ConduitClipFormat&,
                      std::vector<ConduitFrameId>& frames) override {
    for (int i = 0; i < count; ++i) frames.emplace_back(("new" + std::to_string(i)).c_str());
    return true;
  }
  // Nodes other than "clip" succeed with no frames. The comma in "x,y" is there to collide with
  // the separator of the comma-separated reply.
  bool getFrames(const ConduitNodeId& node, std::vector<ConduitFrameId>& frames) override {
    if (std::string(node.id()) == "clip") frames = {ConduitFrameId("f1"), ConduitFrameId("x,y")};
    return true;
  }
  // One path lies below the directory that the translation test maps and one lies outside it, so
  // both outcomes appear in a single reply.
  bool getFramePaths(const ConduitNodeId&, std::vector<std::string>& paths) override {
    paths = {"/mnt/proj/shot/f.0001", "/elsewhere/f.0002"};
    return true;
  }
  bool setFramePaths(const ConduitNodeId&, const std::vector<std::string>& paths, const ConduitClipFormat&) override {
    lastSetPaths = paths;
    return true;
  }
  bool getClipFormat(const ConduitNodeId&, ConduitClipFormat& format) override {
    // Frame rate comes before pixel ratio here but after it in the reply text, and the differing
    // values 25 and 1.5 would reveal a swap.
    format = ConduitClipFormat(720, 576, 24, 3, 1244160, 25.0f, 1.5f, ConduitClipFormat::PROGRESSIVE, "rgb", "tag",
                               "some meta data");
    return true;
  }
  bool getMetaData(const ConduitNodeId& node, const char* stream, const char* filter, int depth,
                   std::string& data) override {
    // Echoes all the arguments with a bar between them, so a value cut at a blank or put in the
    // wrong place shows in the result.
    data = std::string(node.id()) + "|" + stream + "|" + filter + "|" + std::to_string(depth);
    return true;
  }
  bool setMetaData(const ConduitNodeId&, const char* stream, const char* data) override {
    written[stream] = data;
    return true;
  }
  bool queryMetaDataSupport(const ConduitNodeId&, std::vector<std::string>& streams) override {
    streams = {"info", "xmlDetails"};
    return true;
  }
  bool displayNamesInUTF8() override { return true; }

  struct Created {
    std::string parent, name;
    NodeType kind;
    int type, width;
  };
  std::vector<Created> created;
  std::vector<std::string> destroyed, lastSetPaths;
  std::map<std::string, std::string> written;

 private:
  // Stores the text and returns false, so a method can set its error and fail in one return
  // statement.
  bool refuse(const char* text) {
    setLastError(text);
    return false;
  }
};

// Gives each test two ways to the same server: api goes through the client library, raw sends the
// request text as written. Both run against nodes, whose records show what reached the
// implementation.
class NodeMethods : public ::testing::Test {
 protected:
  // The server comes before the connections because its port is known only once it exists.
  void SetUp() override {
    ASSERT_TRUE(ConduitClientInit());
    server = std::make_unique<ServerHarness>(&nodes);
    connection = std::make_unique<ConduitClientConnection>(ConduitServerId(server->port(), "127.0.0.1"));
    api = std::make_unique<ConduitNodeClientAPI>(connection.get());
    ASSERT_TRUE(raw.connect("127.0.0.1", server->port(), 5000)) << raw.lastError();
  }
  // Takes things down in reverse: api holds a pointer to the connection, and both clients go
  // before the server. The client library is shut down last.
  void TearDown() override {
    raw.disconnect();
    api.reset();
    connection.reset();
    server.reset();
    ConduitClientUninit();
  }
  // One raw request; the reply text (or the error text, with ok false).
  std::string call(const char* method, const std::string& value, bool* ok = nullptr) {
    std::string reply;
    const bool done = raw.call(0, method, value.c_str(), true, reply, 5000);
    if (ok != nullptr) *ok = done;
    // The text of a failed call may be in the reply or only in the connection's last error, so the
    // reply is used first and the other when it is empty.
    return done ? reply : (reply.empty() ? raw.lastError() : reply);
  }

  // Declared before the server, which keeps its address, so it is also destroyed after it.
  FakeNodes nodes;
  std::unique_ptr<ServerHarness> server;
  std::unique_ptr<ConduitClientConnection> connection;
  std::unique_ptr<ConduitNodeClientAPI> api;
  Conduit::rcAPI raw;
};

}  // namespace

TEST_F(NodeMethods, ChildrenAreSortedByDisplayNameInBothGenerations) {
  // The reply alternates id and name. A comes before b, so capitals do not count in the order; by
  // byte value b, A, c would need no ignoring of case, but "ABC" and "abc" in the next check
  // would.
  EXPECT_EQ("idA,A,idb,b,idc,c", call("GetChildren", "/"));
  // '_' (0x5F) sorts before 'b', a name before the longer names it begins, and names equal
  // but for their capitals keep the order they were given in.
  EXPECT_EQ("1,a_b,4,ab,2,aBc,3,ABC,5,abc", call("GetChildren", "/sort"));
  EXPECT_EQ("", call("GetChildren", "bare"));
  EXPECT_EQ("", call("GetChildrenEx", "bare"));

  // Builds the expected reply by nesting: each child is a stream of its own, stored in the outer
  // one under its position in sorted order.
  Conduit::rcAttrStream first, second, third, all;
  first.addStringValue("Id", "idA");
  first.addStringValue("Displ", "A");
  second.addStringValue("Id", "idb");
  second.addStringValue("Displ", "b");
  third.addStringValue("Id", "idc");
  third.addStringValue("Displ", "c");
  all.addStringValue("0", first.getStream());
  all.addStringValue("1", second.getStream());
  all.addStringValue("2", third.getStream());
  EXPECT_EQ(all.getStreamStr(), call("GetChildrenEx", "/"));
  // Each entry is key, length, value, with nothing between a value and the next key. "Id 3 idA"
  // has 8 characters and "Displ 1 A" has 9, hence the 17, and with "0 17 " in front the first
  // child takes 22.
  EXPECT_EQ("0 17 Id 3 idADispl 1 A", call("GetChildrenEx", "/").substr(0, 22));

  ConduitNodeInterface::Children children;
  ASSERT_TRUE(api->getChildrenEx(ConduitNodeId("/"), children)) << api->lastError();
  ASSERT_EQ(3u, children.size());
  EXPECT_EQ("idA", children[0].first);
  EXPECT_EQ("A", children[0].second);
  EXPECT_FALSE(api->getChildren(ConduitNodeId("nowhere"), children));
  EXPECT_EQ("No such node", api->lastError());
}

TEST_F(NodeMethods, ErrorTextsAndEmptyResults) {
  ConduitClipFormat badScan;
  // A cast is needed to get a scan format outside the named ones. The older call names the fault,
  // while the extended one reports the request as a whole as invalid.
  badScan.setScanFormat(static_cast<ConduitClipFormat::ScanFormat>(5));
  ConduitNodeId made;
  EXPECT_FALSE(api->createNode(ConduitNodeId("/"), "n", ConduitNodeInterface::NODE, "1", badScan, made));
  EXPECT_EQ("Invalid scan format", api->lastError());
  EXPECT_FALSE(api->createNodeEx(ConduitNodeId("/"), "n", ConduitNodeInterface::NODE, "1", badScan, made));
  EXPECT_EQ("Invalid or missing parameters in request", api->lastError());
  // The client leaves ExType out when it is empty; the server reads that as the empty text,
  // which a server without its own type names refuses as a type, not as a malformed request.
  EXPECT_FALSE(api->createNodeEx(ConduitNodeId("/"), "n", ConduitNodeInterface::NODE, "", ConduitClipFormat(), made));
  EXPECT_EQ("Invalid node type", api->lastError());
  // All three requests were refused before the implementation was called.
  EXPECT_TRUE(nodes.created.empty());

  std::vector<ConduitFrameId> frames;
  // The plain reply separates ids by commas, so the id "x,y" cannot be carried and the whole call
  // fails. The extended form puts a length before each id and needs no reserved character.
  EXPECT_FALSE(api->getFrames(ConduitNodeId("clip"), frames));
  EXPECT_EQ("Illegal character in frame path", api->lastError());
  ASSERT_TRUE(api->getFramesEx(ConduitNodeId("clip"), frames)) << api->lastError();
  ASSERT_EQ(2u, frames.size());
  EXPECT_STREQ("x,y", frames[1].id());
  // Read as a count of 2, then "2 f1", then "3 x,y"; the 1 and the 3 that seem to form 13 belong
  // to different fields.
  EXPECT_EQ("2 2 f13 x,y", call("GetFramesEx", "Node 4 clip"));
  // An empty list is still written as its count and a blank, not as an empty reply.
  EXPECT_EQ("0 ", call("GetFramesEx", "Node 4 bare"));
  // The length of the format text is computed because the stream needs the exact number of
  // characters after Fmt.
  EXPECT_EQ("0 ", call("AllocateFramesEx", "Node 4 bareNumFrames 1 0Fmt " +
                                               std::to_string(ConduitClipFormatStream(ConduitClipFormat()).size()) +
                                               " " + ConduitClipFormatStream(ConduitClipFormat())));
  bool ok = true;
  // The key is misspelled, so the required Node is missing. The flag starts as true so that the
  // check after it proves the failure was reported.
  EXPECT_EQ("Invalid or missing parameters in request", call("GetFramesEx", "Nod 4 clip", &ok));
  EXPECT_FALSE(ok);

  // Starts out filled, so a call that left the argument alone would be noticed.
  ConduitStr streamId("x");
  ASSERT_TRUE(api->getStreamId(ConduitNodeId("clip"), streamId));
  EXPECT_STREQ("", streamId.c_str());
  EXPECT_EQ("", call("GetStreamId", "clip"));
  EXPECT_EQ("2", call("GetNbReadAheads", "clip"));
  // FakeNodes defines none of the values in this and the next three checks; they belong to the
  // server that the harness sets up.
  EXPECT_EQ("7 3", call("QueryNodePlugInVersion", ""));
  EXPECT_EQ("Farm", call("QueryNodePlugInVendor", ""));
  EXPECT_EQ("Queue", call("QueryNodePlugInProduct", ""));
  EXPECT_EQ("uuid-db", call("GetStorageId", ""));
  EXPECT_EQ("The root has no parent", call("GetParentNode", "Node 1 /"));
  EXPECT_EQ("No such node", call("GetDisplayName", "missing"));
}

TEST_F(NodeMethods, ExtendedNodeTypeAndCreation) {
  ConduitNodeId made;
  ConduitClipFormat format;
  format.setWidth(640);
  // The type travels as text and its leading digits count: "12abc" arrives as 12. Text with no
  // leading digit, as in the call with "abc", is refused.
  ASSERT_TRUE(api->createNode(ConduitNodeId("/"), "My clip", ConduitNodeInterface::CLIP_NODE, "12abc", format, made))
      << api->lastError();
  EXPECT_STREQ("//My clip", made.id());
  EXPECT_FALSE(api->createNode(ConduitNodeId("/"), "x", ConduitNodeInterface::NODE, "abc", format, made));
  EXPECT_EQ("Invalid node type", api->lastError());
  ASSERT_TRUE(api->createNodeEx(ConduitNodeId("/jobs"), "job", ConduitNodeInterface::NODE, "7", format, made));
  EXPECT_STREQ("/jobs/job", made.id());
  // The refused "abc" request left no record, so index 1 is the extended call with type 7.
  ASSERT_EQ(2u, nodes.created.size());
  EXPECT_EQ(12, nodes.created[0].type);
  EXPECT_EQ(ConduitNodeInterface::CLIP_NODE, nodes.created[0].kind);
  EXPECT_EQ(640, nodes.created[0].width);
  EXPECT_EQ("My clip", nodes.created[0].name);
  EXPECT_EQ(7, nodes.created[1].type);

  ConduitNodeId renamed("n");
  // The node is passed by reference, and the id that the server returns replaces the old "n".
  ASSERT_TRUE(api->renameNode(renamed, "new name")) << api->lastError();
  EXPECT_STREQ("/renamed/new name", renamed.id());
  ASSERT_TRUE(api->destroyNode(ConduitNodeId("gone one")));
  EXPECT_EQ(std::vector<std::string>{"gone one"}, nodes.destroyed);
}

TEST_F(NodeMethods, TypesNamesFormatsAndMetadata) {
  // The first number is the kind, 1 for a clip node and 0 for a plain one; the second is the
  // implementation's type.
  EXPECT_EQ("1 42", call("GetNodeType", "clip"));
  EXPECT_EQ("0 42", call("GetNodeType", "/"));
  EXPECT_EQ("Job", call("GetNodeTypeStr", "/"));
  // The older method parses its argument and removes the quotes, while the extended one takes the
  // whole value as the id, quotes included.
  EXPECT_EQ("name of a b", call("GetDisplayName", "\"a b\""));
  EXPECT_EQ("name of \"a b\"", call("GetDisplayNameEx", "\"a b\""));
  // The metadata stands last in the reply, which lets it contain blanks without quoting.
  EXPECT_EQ("720 576 24 3 1244160 1.5 25 rgb 4 tag some meta data", call("GetClipFormat", "clip"));
  ConduitClipFormat format;
  ASSERT_TRUE(api->getClipFormat(ConduitNodeId("clip"), format)) << api->lastError();
  EXPECT_FLOAT_EQ(1.5f, format.pixelRatio());
  EXPECT_FLOAT_EQ(25.0f, format.frameRate());
  EXPECT_STREQ("some meta data", format.metaData());

  std::string data;
  // Blanks in both the node id and the filter check that the client marks where each argument
  // ends.
  ASSERT_TRUE(api->getMetaData(ConduitNodeId("n 1"), "info", "a b", 3, data)) << api->lastError();
  EXPECT_EQ("n 1|info|a b|3", data);
  ASSERT_TRUE(api->setMetaData(ConduitNodeId("n"), "info", "<x a=\"1\"/>")) << api->lastError();
  EXPECT_EQ("<x a=\"1\"/>", nodes.written["info"]);
  EXPECT_EQ("info,xmlDetails", call("QueryMetaDataSupport", "n"));
}

TEST_F(NodeMethods, FramePathsNeedTheTranslationService) {
  // This harness runs no translation service.
  std::vector<std::string> paths;
  EXPECT_FALSE(api->getFramePaths(ConduitNodeId("clip"), paths));
  EXPECT_EQ("Service unavailable", api->lastError());
  // The request is well formed, so the refusal comes from the absent service; the check below
  // shows that no paths were passed on.
  EXPECT_EQ("Service unavailable", call("SetFramePaths", "clip a,,b host 2 x 1 1 24 3 1 1 30 f 0 t m"));
  EXPECT_TRUE(nodes.lastSetPaths.empty());
}

TEST_F(NodeMethods, DebugLinesNameTheConnection) {
  // Created after SetUp has connected. It must be in place before the call, since both lines are
  // logged while the request is served.
  CapturingRouter router;  // at debug level
  EXPECT_EQ("/", call("GetRootNode", ""));
  // The match begins at the closing bracket because the connection's description before it differs
  // from run to run.
  EXPECT_TRUE(router.contains("]. Calling getRootNode()."));
  EXPECT_TRUE(router.contains("]. Finished getRootNode(): /."));
  EXPECT_TRUE(router.contains("Connection ["));
}

TEST(NodeServerInstance, WithoutNodeServerRequestsAreUnavailable) {
  ASSERT_TRUE(ConduitClientInit());
  {
    ServerHarness server(nullptr);
    {
      // registerMethods stores the methods in the server's context, which outlives this object.
      // The inner scope ends the object first, so the later request meets a registered method
      // whose node server is gone.
      FakeNodes nodes;
      nodes.registerMethods(server.context());
    }  // the node server is gone, its methods stay registered
    Conduit::rcAPI raw;
    ASSERT_TRUE(raw.connect("127.0.0.1", server.port(), 5000));
    std::string reply;
    EXPECT_FALSE(raw.call(0, "GetRootNode", "", true, reply, 5000));
    EXPECT_EQ("Service unavailable", reply.empty() ? raw.lastError() : reply);
    ASSERT_TRUE(raw.call(0, "GetStorageId", "", true, reply, 5000)) << reply;  // daemon info needs no node server
    EXPECT_EQ("uuid-db", reply);
  }
  ConduitClientUninit();
}

TEST(NodeFramePaths, TranslatedForAndFromTheClient) {
  ASSERT_TRUE(ConduitClientInit());
  // A writable array, because mkdtemp puts the chosen name in place of the X characters.
  char dir[] = "/tmp/conduit_framepaths_XXXXXX";
  ASSERT_NE(nullptr, ::mkdtemp(dir));
  const std::string db = std::string(dir) + "/db.xml";
  // The map's source side has to name this machine, since the server looks up its own paths under
  // its own host name.
  const std::string host = ConduitOS::getHostName().c_str();
  // The temporary stream closes the file at the end of the statement, before the harness is given
  // its path.
  std::ofstream(db) << "<t><map src_host=\"" << host
                    << "\" src_path=\"/mnt/proj\" dst_host=\"ws\" dst_path=\"P:\\proj\"/></t>";
  {
    // Declared before the server so that it is destroyed after it.
    FakeNodes nodes;
    ServerHarness server(&nodes, db);
    Conduit::rcAPI raw;
    ASSERT_TRUE(raw.connect("127.0.0.1", server.port(), 5000));
    auto call = [&](const char* method, const std::string& value) {
      std::string reply;
      const bool ok = raw.call(0, method, value.c_str(), true, reply, 5000);
      // The prefix makes a failed call differ from the expected text even where the reply itself
      // is empty.
      return (ok ? "" : "error: ") + reply;
    };
    // Towards a Windows client: the mapped path is translated, the other one comes back as it was.
    EXPECT_EQ("P:\\proj\\shot\\f.0001,/elsewhere/f.0002", call("GetFramePaths", "clip ws 3 x"));
    // A count of 2, then each path behind its length: 19 characters for the translated path and 17
    // for the other. The digits "000117" are the end of "f.0001" followed by that 17.
    EXPECT_EQ("2 19 P:\\proj\\shot\\f.000117 /elsewhere/f.0002", call("GetFramePathsEx",
              "Parent 4 clipHostName 2 wsOSType 1 3"));
    // From the client: "a,,b" gives three paths, the middle one empty; the empty text none.
    const std::string format = " 1 1 24 3 1 1 30 f 0 t m";
    EXPECT_EQ("", call("SetFramePaths", "clip P:\\proj\\a,,b ws 3 x" + format));
    // "P:\proj\a" lies below the mapped directory and becomes "/mnt/proj/a". "b" matches no
    // mapping and is passed on unchanged, and the empty middle entry keeps its position.
    EXPECT_EQ((std::vector<std::string>{"/mnt/proj/a", "", "b"}), nodes.lastSetPaths);
    EXPECT_EQ("", call("SetFramePaths", "clip \"\" ws 3 x" + format));
    // The previous call left three paths here, so an empty list proves that the implementation was
    // called again with none.
    EXPECT_TRUE(nodes.lastSetPaths.empty());
  }
  // The file goes first because rmdir removes only an empty directory. The server that was given
  // the file is already gone with the scope above.
  std::remove(db.c_str());
  ::rmdir(dir);
  ConduitClientUninit();
}
