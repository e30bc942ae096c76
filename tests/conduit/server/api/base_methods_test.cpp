// The base methods on a loopback server: liveness, version, daemon info and list, the
// registration errors, and Shutdown ending the loop after its reply.
#include <gtest/gtest.h>

#include <string>

#include "ConduitBaseClientAPI.h"
#include "ConduitClientConnection.h"
#include "ConduitMulticastProtocol.h"
#include "ConduitServerId.h"
#include "rcApi/rcAPI.h"
#include "rcApi/rcAttrStream.h"
#include "server_harness.h"
#include "tcp/CoIoTcpDescriptor.h"

using conduit_test::ServerHarness;

namespace {

// A fixture test gets a fresh server on loopback and a raw remote-call connection to it, so
// replies can be compared as exact text; some tests add the typed client API or a bare socket.
// Setup needs the harness first because its port is what raw connects to, and teardown goes the
// other way. The last test builds the server object directly, without the harness.
class BaseMethods : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ConduitClientInit());
    server = std::make_unique<ServerHarness>(nullptr);
    ASSERT_TRUE(raw.connect("127.0.0.1", server->port(), 5000)) << raw.lastError();
  }
  void TearDown() override {
    raw.disconnect();
    server.reset();
    // IdentityQueries installs a source that captures a local by reference, and this setting is
    // static: left in place, a later test's GetDaemonList would read a dead object.
    ConduitBaseServerAPI::setDaemonListSource(nullptr);
    ConduitClientUninit();
  }
  // Folds the outcome into one string: the reply on success, otherwise the error text left in the
  // reply, or the connection's own error if that is empty. Pass ok where the text alone cannot
  // tell success from failure.
  std::string call(const char* method, const std::string& value, bool* ok = nullptr) {
    std::string reply;
    const bool done = raw.call(0, method, value.c_str(), true, reply, 5000);
    if (ok != nullptr) *ok = done;
    return done ? reply : (reply.empty() ? raw.lastError() : reply);
  }
  std::unique_ptr<ServerHarness> server;
  Conduit::rcAPI raw;
};

// A null argument leaves its attribute out, while an empty string is still sent as an empty value;
// for Subject the first is an error and the second is accepted.
std::string registration(const char* subject, const char* port, const char* connection) {
  Conduit::rcAttrStream s;
  if (subject) s.addStringValue("Subject", subject);
  if (port) s.addStringValue("Port", port);
  if (connection) s.addStringValue("Connection", connection);
  return s.getStreamStr();
}

}  // namespace

TEST_F(BaseMethods, IdentityQueries) {
  ConduitClientConnection connection(ConduitServerId(server->port(), "127.0.0.1"));
  ConduitBaseClientAPI api(&connection);
  EXPECT_TRUE(api.ping(5000)) << api.lastError();
  int major = 0, minor = -1;
  ASSERT_TRUE(api.queryVersion(major, minor)) << api.lastError();
  EXPECT_EQ(2015, major);
  EXPECT_EQ(0, minor);
  EXPECT_EQ("2015 0", call("QueryVersion", ""));

  // The daemon info carries the port actually listened on, whatever database is asked for.
  const std::string info = call("GetDaemonInfo", "");
  EXPECT_EQ(info, call("GetDaemonInfo", "SomeOtherDatabase"));
  const ConduitDaemonInfo read = ConduitDaemonInfo::fromAttrStream(Conduit::rcAttrStream(info));
  EXPECT_EQ(server->port(), read.getNodePort());
  EXPECT_STREQ("uuid-db", read.getStorageId());

  std::string empty;
  ConduitMulticastProtocol::writeServerList({}, empty);
  EXPECT_EQ(empty, call("GetDaemonList", ""));
  ConduitDaemonInfo other;
  other.setHostName("render7");
  // The server's own record is not added to what the source supplies: the reply must equal a list
  // holding just this one entry.
  ConduitBaseServerAPI::setDaemonListSource([&](std::vector<ConduitDaemonInfo>& list) { list.push_back(other); });
  std::string one;
  ConduitMulticastProtocol::writeServerList({other}, one);
  EXPECT_EQ(one, call("GetDaemonList", ""));
}

TEST_F(BaseMethods, RegistrationErrors) {
  // The first case lacks all three attributes yet expects the Subject error, so the order of the
  // checks is pinned too.
  const struct {
    std::string value;
    const char* error;
  } cases[] = {
      {registration(nullptr, nullptr, nullptr), "Missing or invalid 'Subject'"},
      {registration("/", nullptr, "1"), "Missing or invalid 'Port'"},
      {registration("/", "4000", nullptr), "Missing or invalid 'Connection'"},
  };
  for (const auto& c : cases) {
    bool ok = true;
    EXPECT_EQ(c.error, call("RegisterEvents", c.value, &ok));
    EXPECT_FALSE(ok);
    EXPECT_EQ(c.error, call("UnregisterEvents", c.value, &ok));
  }
  EXPECT_EQ("", call("RegisterEvents", registration("/", "4000", "1")));
  EXPECT_EQ("Event already registered", call("RegisterEvents", registration("/", "4000", "1")));
  // Port 4000 has a listener here but no subscription to /jobs, which is an error; an empty
  // subject names no particular subscription and succeeds even for an unknown port.
  EXPECT_EQ("Event not registered", call("UnregisterEvents", registration("/jobs", "4000", "1")));
  EXPECT_EQ("", call("UnregisterEvents", registration("/", "4000", "1")));
  EXPECT_EQ("", call("UnregisterEvents", registration("", "4001", "1")));  // never registered: fine
  EXPECT_EQ(0u, server->context().listenerCount());
}

TEST_F(BaseMethods, TranslationWithoutServiceIsUnavailable) {
  for (const char* method : {"TranslatePaths", "GetTranslationGroups", "GetHostTranslations", "GetOsTypeTranslations"}) {
    EXPECT_EQ("Service unavailable", call(method, "a 2 b 3 /x")) << method;
  }
}

TEST_F(BaseMethods, ShutdownFromThisMachineEndsTheLoopAfterItsReply) {
  ConduitClientConnection connection(ConduitServerId(server->port(), "127.0.0.1"));
  ConduitBaseClientAPI api(&connection);
  ASSERT_TRUE(api.shutdown()) << api.lastError();
  // The reply goes out before the loop ends, so the loop may still be running when shutdown()
  // returns.
  EXPECT_TRUE(server->waitStopped(std::chrono::seconds(5)));
}

TEST_F(BaseMethods, ShutdownBeforeLoginIsRefusedAndNotCarriedOut) {
  Conduit::CoIoTcpDescriptor socket("127.0.0.1", server->port(), 0, 0, 5);
  const std::string line = "sync 0 Shutdown \n";
  ASSERT_EQ(static_cast<int>(line.size()), socket.blockingWrite(line.data(), static_cast<unsigned>(line.size())));
  std::string reply;
  // Reading byte by byte stops exactly at the newline; a closed or timed-out socket ends the loop
  // too.
  char c = 0;
  while (socket.blockingRead(&c, 1) == 1 && c != '\n') reply += c;
  EXPECT_EQ(0u, reply.rfind("error", 0)) << reply;
  EXPECT_EQ("", call("Ping", ""));  // the logged-in connection is still served
  EXPECT_FALSE(server->base().shutdownRequested());
}

// The inner scope destroys base while context, which it was given, still exists; the instance
// pointer must be cleared by then.
TEST(BaseServerLifetime, TheInstanceLivesWithTheObject) {
  ConduitDaemonInfo info;
  ConduitServerContext context(-1, -1);  // any free port
  {
    ConduitBaseServerAPI base(info, context);
    EXPECT_EQ(&base, ConduitBaseServerAPI::instance());
    EXPECT_EQ(context.getPort(), base.daemonInfo().getNodePort());
  }
  EXPECT_EQ(nullptr, ConduitBaseServerAPI::instance());
}
