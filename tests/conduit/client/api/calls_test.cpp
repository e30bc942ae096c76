// The client entry, shared connections and the node and base calls against a scripted server
// on loopback: the exact request values, reply parsing (hostile replies included), one login
// per server, time-outs with reconnection, and the text conversions.
#include <gtest/gtest.h>

#include <clocale>
#include <functional>
#include <cstdlib>
#include <string>
#include <vector>

#include "ConduitBaseClientAPI.h"
#include "ConduitClient.h"
#include "ConduitClientConnection.h"
#include "ConduitNodeClientAPI.h"
#include "osal/CoException.h"
#include "rcApi/rcAttrStream.h"
#include "scripted_server.h"

using conduit_test::ScriptedServer;

namespace {

// Starts the client library anew for each test and stops it afterwards. The server is a member, so
// it exists before SetUp and is destroyed only after TearDown, and the library is stopped while
// the server is still there.
class ClientCalls : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(ConduitClientInit()); }
  void TearDown() override { ConduitClientUninit(); }
  // The port is asked from the running server, so tests do not depend on a fixed number.
  ConduitServerId id() const { return ConduitServerId(server.port(), "127.0.0.1"); }
  ScriptedServer server;
};

}  // namespace

TEST_F(ClientCalls, NodeRequestsAreWrittenByteForByte) {
  ConduitClientConnection connection(id());
  ConduitNodeClientAPI api(&connection);
  // The two floats change places on the way: 25.0f comes before 1.5f here, but the requests carry
  // "1.5 25". The last argument holds a blank, a quote and a backslash, so it must arrive quoted,
  // with a backslash before each of the latter two.
  ConduitClipFormat format(8, 8, 32, 4, 256, 25.0f, 1.5f, ConduitClipFormat::PROGRESSIVE, "rgba", "none", "a \"b\\");
  // The ids show when quoting sets in: "n 1" has a blank and is sent in quotes, while n"2 has a
  // quote but no blank and is sent as it is.
  ConduitNodeId node("n 1"), plain("n\"2"), parent("p");
  ConduitNodeId out;
  std::string text;
  std::vector<ConduitFrameId> frames;
  std::vector<std::string> paths;
  // An empty value means that only the method and the object are compared; the requests of the two
  // calls that send longer streams are taken apart after the loop. Note the two kinds of empty
  // argument: a null one in getMetaData leaves just two blanks in a row, an empty one in
  // setMetaData is written as "".
  struct Case {
    std::function<bool()> run;
    const char* method;
    std::string value;
  } cases[] = {
      {[&] { return api.getMetaData(node, "XML", nullptr, 2, text); }, "GetMetaData", "\"n 1\" XML  2"},
      {[&] { return api.getMetaData(plain, "XML", "a b", 1, text); }, "GetMetaData", "n\"2 XML \"a b\" 1"},
      {[&] { return api.setMetaData(plain, "BLOB", ""); }, "SetMetaData", "n\"2 BLOB \"\""},
      {[&] { return api.allocateFrames(parent, 3, format, frames); }, "AllocateFrames",
       "p 3 8 8 32 4 256 1.5 25 rgba 4 none \"a \\\"b\\\\\""},
      {[&] { return api.createNode(parent, "My clip", ConduitNodeInterface::CLIP_NODE, "", format, out); },
       "CreateNode", "p \"My clip\" 1  8 8 32 4 256 1.5 25 rgba 4 none \"a \\\"b\\\\\""},
      {[&] { return api.setFramePathsEx(parent, {"a", "b c"}, format); }, "SetFramePathsEx", ""},
      {[&] { return api.createNodeEx(parent, "x", ConduitNodeInterface::NODE, "", format, out); }, "CreateNodeEx",
       ""},
      {[&] { return api.getParentNode(node, out); }, "GetParentNode", "Node 3 n 1"},
      {[&] { return api.getDisplayNameEx(node, text); }, "GetDisplayNameEx", "n 1"},
      {[&] { return api.getFramesEx(ConduitNodeId("a,b"), frames); }, "GetFramesEx", "Node 3 a,b"},
      {[&] { return api.getFramePathsEx(ConduitNodeId("p"), paths); }, "GetFramePathsEx", ""},
  };
  // This reply is an empty list with its count. The next test shows that an entirely empty reply
  // to GetFramesEx is refused, so the call would fail without this line.
  server.reply("GetFramesEx", "0 ");
  server.reply("GetFramePathsEx", "0 ");
  for (auto& c : cases) {
    // Forgets earlier requests, so that last() can only return what this call has sent.
    server.clear();
    ASSERT_TRUE(c.run()) << c.method << ": " << api.lastError();
    auto r = server.last();
    EXPECT_EQ(c.method, r.method);
    EXPECT_EQ(0, r.object);
    if (!c.value.empty()) {
      EXPECT_EQ(c.value, r.value) << c.method;
    }
  }
  server.clear();
  ASSERT_TRUE(api.setFramePathsEx(parent, {"a", "b c"}, format));
  std::string list;
  ASSERT_TRUE(Conduit::rcAttrStream(server.last().value).getStringValue("Paths", list));
  // The list is a count followed by length, blank and text for each item: 2 items, "1 a" and "3 b
  // c". Because the length is given, an item may contain blanks and nothing stands between items.
  EXPECT_EQ("2 1 a3 b c", list);
  ASSERT_TRUE(api.setFramePathsEx(parent, {}, format));
  ASSERT_TRUE(Conduit::rcAttrStream(server.last().value).getStringValue("Paths", list));
  EXPECT_EQ("0 ", list);
  ASSERT_TRUE(api.createNodeEx(parent, "x", ConduitNodeInterface::NODE, "", format, out));
  std::string ignored;
  // An empty extended type is left out of the stream altogether, not sent as an empty value.
  EXPECT_FALSE(Conduit::rcAttrStream(server.last().value).getStringValue("ExType", ignored));
  // A node id with a comma is refused before sending by the positional calls.
  server.clear();
  EXPECT_FALSE(api.getFrames(ConduitNodeId("a,b"), frames));
  EXPECT_EQ("Invalid node id: 'a,b'.", api.lastError());
  // The refusal happens on the client: no request reached the server. The Ex form took the same id
  // in the table above, since it sends the id with its length.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ClientCalls, RepliesAreParsedAndHostileOnesRefused) {
  ConduitClientConnection connection(id());
  ConduitNodeClientAPI api(&connection);
  ConduitNodeId node("n");
  // Ids and names alternate, so five tokens make two pairs and the unpaired "c" at the end is
  // dropped.
  server.reply("GetChildren", "a,A,b,B,c");
  ConduitNodeInterface::Children children;
  ASSERT_TRUE(api.getChildren(node, children));
  ASSERT_EQ(2u, children.size());
  EXPECT_EQ("b", children[1].first);
  EXPECT_EQ("B", children[1].second);
  server.reply("GetClipFormat", "8 8 32 4 256 1 25 rgb 4 none x y");
  ConduitClipFormat f;
  ASSERT_TRUE(api.getClipFormat(node, f));
  // Everything after the last fixed field belongs to the metadata, blanks included.
  EXPECT_STREQ("x y", f.metaData());
  EXPECT_EQ(256, f.frameBufferSize());
  server.reply("GetClipFormat", "8 8");
  EXPECT_FALSE(api.getClipFormat(node, f));
  EXPECT_STREQ("x y", f.metaData());  // unchanged
  // One entry is in the list beforehand to tell appending from replacing: "old" is followed by f1,
  // an empty id and f3, which makes four with the empty one at index 2.
  std::vector<ConduitFrameId> frames = {ConduitFrameId("old")};
  server.reply("AllocateFrames", "f1,,f3");
  ASSERT_TRUE(api.allocateFrames(node, 3, f, frames));
  ASSERT_EQ(4u, frames.size());  // appended
  EXPECT_STREQ("", frames[2].id());
  // The reply "2 2 f13 f 2" reads as two items, f1 with length 2 and "f 2" with length 3. A length
  // beyond the end, as in "1 5 ab", is accepted with what is there, whereas negative or far too
  // large counts, negative lengths and an empty reply are refused.
  struct ExCase {
    const char* reply;
    bool ok;
    size_t items;
  } exCases[] = {{"0 ", true, 0},  {"2 2 f13 f 2", true, 2},   {"1 5 ab", true, 1}, {"2 1 a0 ", false, 0},
                 {"-3 1 a", false, 0}, {"2147483647 1 a", false, 0}, {"1 -4 abcd", false, 0}, {"", false, 0}};
  for (const auto& c : exCases) {
    server.reply("GetFramesEx", c.reply);
    // The count below is that of a single reply, so frames from the row before must be gone.
    frames.clear();
    EXPECT_EQ(c.ok, api.getFramesEx(node, frames)) << c.reply;
    if (c.ok) {
      EXPECT_EQ(c.items, frames.size()) << c.reply;
    } else {
      EXPECT_EQ("Invalid frame list", api.lastError());
    }
  }
  server.reply("GetChildrenEx", "c0 13 Id 1 xDispl 1 Xc1 8 Id 1 y");
  EXPECT_FALSE(api.getChildrenEx(node, children));
  EXPECT_EQ("Invalid children list", api.lastError());
  server.reply("GetNbReadAheads", "junk");
  // Starts at a value other than 0, so the check proves that the call wrote the result: text that
  // is no number succeeds and gives 0.
  int n = 9;
  ASSERT_TRUE(api.getNbReadAheads(node, n));
  EXPECT_EQ(0, n);
  // The last argument makes the server answer with a failure, and the text of that answer becomes
  // the last error.
  server.reply("DestroyNode", "no such node", false);
  EXPECT_FALSE(api.destroyNode(node));
  EXPECT_EQ("no such node", api.lastError());
}

TEST_F(ClientCalls, BaseRequests) {
  ConduitClientConnection connection(id());
  ConduitBaseClientAPI api(&connection);
  ConduitStrList paths, out;
  paths.push_back("/a");
  paths.push_back("/b");
  server.reply("TranslatePaths", "/x,,/z");
  ASSERT_TRUE(api.translatePaths(paths, out, "h1", "h2", ConduitOS::WINNT, ConduitOS::LINUX));
  // Source host and system come first, then those of the destination: WINNT is sent as 3 and LINUX
  // as 2. The paths are quoted one by one and joined by commas.
  EXPECT_EQ("\"h1\" 3 \"h2\" 2 \"/a\",\"/b\"", server.last().value);
  ASSERT_EQ(3u, out.size());
  // The empty token between the two commas keeps its place, so results stay in line with their
  // positions.
  EXPECT_STREQ("", out[1]);
  EXPECT_FALSE(api.translatePaths(paths, out, "", "h2", ConduitOS::WINNT, ConduitOS::LINUX));
  EXPECT_EQ("Invalid source host name given", api.lastError());
  ASSERT_TRUE(api.registerEvents(4000, 2, ConduitNodeId("n1")));
  // Each field is name, length and value with nothing after the value, which is why "4000" runs
  // straight into "Connection".
  EXPECT_EQ("Port 4 4000Connection 1 2Subject 2 n1", server.last().value);
  // Reads as numGroups with value 2, then entry "0" of length 3, "g,3", and entry "1" of length 7,
  // "g,x,a,b". The members begin at the third token, so the first group has none.
  server.reply("GetTranslationGroups", "numGroups 1 20 3 g,31 7 g,x,a,b");
  std::vector<ConduitTranslationGroup> groups;
  ASSERT_TRUE(api.getTranslationGroups(groups));
  ASSERT_EQ(2u, groups.size());
  EXPECT_EQ(3, groups[0].osType);
  EXPECT_TRUE(groups[0].members.empty());
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), groups[1].members);
  Conduit::rcAttrStream entry, table;
  entry.addStringValue("srcHost", "a");
  entry.addStringValue("dstPath", "/d");
  // The announced count is two billion, but the stream has just two entries, this count and "0".
  // The result is limited to 2, so the count cannot drive the size of the list.
  table.addIntValue("numHostTranslations", 2000000000);
  table.addStringValue("0", entry.getStream());
  server.reply("GetHostTranslations", table.getStreamStr());
  std::vector<ConduitHostTranslation> hosts;
  ASSERT_TRUE(api.getHostTranslations(hosts));
  ASSERT_EQ(2u, hosts.size());  // no more records than the stream has entries
  EXPECT_EQ("a", hosts[0].srcHost);
  EXPECT_EQ("/d", hosts[0].dstPath);
  server.reply("QueryVersion", "2015 3");
  int major = 0, minor = 0;
  ASSERT_TRUE(api.queryVersion(major, minor));
  EXPECT_EQ(2015, major);
  EXPECT_EQ(3, minor);
}

namespace {
// The callback is registered as a plain function without any object, so it counts into a variable
// of the namespace.
int disconnects = 0;
void onDisconnect(const ConduitServerId&) { ++disconnects; }
}  // namespace

TEST_F(ClientCalls, HandlesShareOneLoginAndATimeOutReconnects) {
  ConduitClientConnection::Shared a, b;
  ConduitServerId sid = id();
  a.connect(&sid);
  b.connect(&sid);
  ASSERT_NE(nullptr, a.get());
  // Both handles were given the same server id and therefore hold one connection, which is why the
  // two calls below need only one login.
  EXPECT_TRUE(b.isSame(a.get()));
  std::string reply;
  a.get()->call("Ping", "", true, reply, 5000);
  b.get()->call("Ping", "", true, reply, 5000);
  EXPECT_EQ(1, server.logins());
  struct Counter : ConduitClientConnection::ConnectCallback {
    void connected() override { ++count; }
    int count = 0;
  } callback;
  // Added after the first login, so it counts only the reconnection further down.
  a.get()->addConnectCallback(&callback);
  ConduitRegisterDisconnectCallBack(onDisconnect);
  server.hang("Slow");
  // The server leaves this request unanswered, so the call runs into its limit of 300 and throws.
  // The connection is then given up: the disconnect callback has run once and isConnected is
  // false.
  EXPECT_THROW(a.get()->call("Slow", "", true, reply, 300), Conduit::CoException);
  EXPECT_EQ(1, disconnects);
  EXPECT_FALSE(a.get()->isConnected());
  // Nobody connects again by hand; the next call on the same handle logs in anew, which makes two
  // logins and one connect callback.
  a.get()->call("Ping", "", true, reply, 5000);
  EXPECT_EQ(2, server.logins());
  EXPECT_EQ(1, callback.count);
  // The callback is a local declared after the handles and is destroyed before them, so it must be
  // taken off the connection first.
  a.get()->removeConnectCallback(&callback);
  ConduitRegisterDisconnectCallBack(nullptr);
  ConduitServerId nobody(0, "127.0.0.2");
  ConduitClientConnection::Shared c;
  // Connecting with an id without a port does not throw; the failure appears at the first call.
  c.connect(&nobody);
  try {
    c.get()->call("Ping", "", true, reply, 1000);
    FAIL() << "an id without a port cannot connect";
  } catch (const Conduit::CoException& e) {
    EXPECT_STREQ("Connection refused", e.what());
  }
}

// Does not use the fixture, because the variable has to be set before the library is initialised.
TEST(ClientEntry, SharedConnectionSlotsAndIdleTimeComeFromOneVariable) {
  ::setenv("CONDUIT_SHARED_CONNECTIONS", "1", 1);
  ASSERT_TRUE(ConduitClientInit());
  ScriptedServer one, two;
  ConduitServerId first(one.port(), "127.0.0.1"), second(two.port(), "127.0.0.1");
  {
    // The handles live in a block of their own: at its end a lets go of the first server, and only
    // then can the single slot pass to the second.
    ConduitClientConnection::Shared a, b;
    a.connect(&first);
    EXPECT_THROW(b.connect(&second), Conduit::CoException);  // the one slot is held
  }
  ConduitClientConnection::Shared c;
  c.connect(&second);  // the unreferenced entry gives way
  EXPECT_NE(nullptr, c.get());
  c.connect(nullptr);
  ConduitClientUninit();
  ::unsetenv("CONDUIT_SHARED_CONNECTIONS");
  ConduitClientConnection::Shared d;
  EXPECT_THROW(d.connect(&first), Conduit::CoException);  // the library is stopped
}

TEST(ClientText, ConversionsKeepWholeCodePoints) {
  const char* saved = std::setlocale(LC_ALL, nullptr);
  // Copies the name at once, as a later setlocale may overwrite the string it returned.
  std::string keep = saved != nullptr ? saved : "C";
  // Eight bytes for four characters, of 1, 2, 4 and 1 bytes. A conversion going through 16-bit
  // units would need a surrogate pair for the third.
  std::string text = "a\xC3\xA9\xF0\x9F\x98\x80z";  // a, e-acute, a character beyond U+FFFF, z
  ASSERT_NE(nullptr, std::setlocale(LC_ALL, "C.utf8"));
  std::string same = text;
  ConduitUtf8ToLocale(same);
  EXPECT_EQ(text, same);
  EXPECT_EQ(text, ConduitLocaleToUtf8(text.c_str()));
  // The C locale, in which a program runs until it picks another: its narrow text is this
  // system's UTF-8, so a name such as a job name beyond ASCII travels unchanged.
  std::setlocale(LC_ALL, "C");
  std::string inC = text;
  ConduitUtf8ToLocale(inC);
  EXPECT_EQ(text, inC);
  EXPECT_EQ(text, ConduitLocaleToUtf8(text.c_str()));
  // The locale belongs to the whole process, so it is put back for the tests that follow.
  std::setlocale(LC_ALL, keep.c_str());
}

TEST(ClientText, TokenizerKeepsEmptyTokens) {
  struct Case {
    const char* text;
    std::vector<std::string> tokens;
  } cases[] = {{"a,b", {"a", "b"}}, {"a,", {"a", ""}}, {"", {}}, {"a,,b", {"a", "", "b"}}, {",", {"", ""}}};
  for (const auto& c : cases) {
    // The tokenizer takes a writable buffer, so it gets a copy and not the literal.
    std::string buffer = c.text;
    ConduitTokenizer t(&buffer[0], ',');
    std::vector<std::string> got;
    // Only a null pointer ends the loop; an empty token is a pointer to "" and is kept. Thus ","
    // gives two tokens and an empty text none. push_back copies each token before next() moves on.
    for (const char* s = t.next(); s != nullptr; s = t.next()) got.push_back(s);
    EXPECT_EQ(c.tokens, got) << c.text;
    EXPECT_EQ(c.text, buffer);  // separators restored
  }
}
