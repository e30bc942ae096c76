// The gateway's one manager session when the manager closes it (as a restart of the
// manager would; the manager just closes the connection), and the gateway's next requests
// must still be answered on a new session with notifications, each command sent once. With the manager down a request
// answers an error, and so does the next one, without hanging.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "clientapi/apifactory.h"
#include "datamodel/records/inforecords.h"
#include "datamodel/records/recordlists.h"
#include "manager/themanager.h"
#include "src/conduit/source/managersession.h"
#include "tests/conduit/source/gateway_fixture.h"
#include "tests/conduit/source/shared_core.h"

namespace {
using namespace gateway_test;

TheNetworkManager& manager() { return *dynamic_cast<TheNetworkManager*>(ManagerCore::instance->core()); }

// The notification ports of the manager's clients, asked on a session of its own that ends
// before this returns (so that only the gateway's session stays open).
std::vector<int> notificationPorts() {
  std::vector<int> ports;
  nrManagerApi2010* api = nrCreateManagerApi2010();
  EXPECT_TRUE(api->Connect(ManagerCore::instance->port(), 0, 0, L"127.0.0.1", false));
  nrCClientList list;
  EXPECT_TRUE(api->GetClientList(list));
  for (int i = 0; i < list.ListCount(); ++i) {
    if (list[i].UdpPort != 0) ports.push_back(list[i].UdpPort);
  }
  api->Disconnect(false);
  nrDestroyManagerApi2010(api);
  EXPECT_TRUE(eventually([] { return manager().OpenConnections() == 1; }));
  return ports;
}

// Closes the gateway's session (the only one open) from the manager's side.
void closeGatewaySession() {
  ASSERT_EQ(1u, manager().OpenConnections());
  ASSERT_EQ(manager().CloseWaitingSessions(), 1);
  ASSERT_TRUE(eventually([] { return manager().OpenConnections() == 0; }));
}

// Keeps the lines of the manager's log that hold a text.
class LinesWith : public nrSysLogCB {
 public:
  explicit LinesWith(std::wstring text) : text_(std::move(text)) {}
  void Log(uint32_t level, const wchar_t* line) override {
    if (std::wstring(line).find(text_) == std::wstring::npos) return;
    std::lock_guard<std::mutex> guard(mutex_);
    levels_.push_back(level);
  }
  void LogComplete() override {}
  std::vector<uint32_t> Levels() {
    std::lock_guard<std::mutex> guard(mutex_);
    return levels_;
  }

 private:
  const std::wstring text_;
  std::mutex mutex_;
  std::vector<uint32_t> levels_;
};

}  // namespace

// The gateway starts with the manager and may try its session before the manager listens:
// only the last of its tries logs the failure as an error, the others as debug lines.
TEST(GatewaySession, OnlyTheLastFailedTryIsAnError) {
  const int closed = farmkit::FreePort();
  LinesWith tries(L"Unable to connect to 127.0.0.1 port " + std::to_wstring(closed) + L":");
  LinesWith gaveUp(L"Unable to make a client connection to the local manager");
  manager().Log()->AddCallBack(&tries);
  manager().Log()->AddCallBack(&gaveUp);
  EXPECT_EQ(nullptr, nrConduit::openManagerSession(closed, nullptr, 3, 10));
  EXPECT_TRUE(eventually([&] { return !gaveUp.Levels().empty(); }));
  manager().Log()->RemoveCallBack(&tries);
  manager().Log()->RemoveCallBack(&gaveUp);
  EXPECT_EQ((std::vector<uint32_t>{LOG_DEBUG, LOG_DEBUG, LOG_ERROR}), tries.Levels());
  EXPECT_EQ((std::vector<uint32_t>{LOG_ERROR}), gaveUp.Levels());
}

TEST(GatewaySession, ClosedByTheManagerTheNextRequestsOpenANewOne) {
  nrConduit::jobFetchPolicy() = {3, 20};
  Gateway g("[Security]\nQuillstoneAdministrators=" + me() + "\n");
  ASSERT_TRUE(eventually([] { return manager().OpenConnections() == 1; }));
  const std::vector<int> ports = notificationPorts();
  ASSERT_EQ(1u, ports.size());

  // Twice: a session opened again is kept open again.
  for (int round = 1; round <= 2; ++round) {
    closeGatewaySession();
    // A change first: it is made once.
    const std::string made = g.create("/jobs", ("shot " + std::to_string(round)).c_str(), "JOB");
    ASSERT_EQ(0u, made.rfind("ok ", 0)) << made;
    EXPECT_TRUE(eventually([&] { return g.children("/jobs").size() == static_cast<size_t>(round); }))
        << ::testing::PrintToString(g.children("/jobs"));
    EXPECT_EQ(1u, manager().OpenConnections());
    // The new session takes the manager's notifications on the same port.
    EXPECT_EQ(ports, notificationPorts());
  }

  // A read as the first request after a close.
  closeGatewaySession();
  EXPECT_EQ(2u, g.children("/jobs").size());
  EXPECT_EQ(1u, manager().OpenConnections());
}

// Last: it stops the program's manager.
TEST(GatewaySession, ManagerDownAnswersAnError) {
  Gateway g("[Security]\nQuillstoneAdministrators=" + me() + "\n");
  ASSERT_TRUE(eventually([] { return manager().OpenConnections() == 1; }));
  {
    // Served while the manager runs (whatever jobs the tests before left in its queue).
    ConduitNodeHandle node(g.server(), "/jobs");
    int n = -1;
    EXPECT_TRUE(node.getNumChildren(n)) << node.lastError();
    EXPECT_GE(n, 0);
  }
  ManagerCore::instance->stopManager();
  for (int i = 0; i < 2; ++i) {
    ConduitNodeHandle node(g.server(), "/jobs");
    int n = 0;
    EXPECT_FALSE(node.getNumChildren(n));
    EXPECT_EQ("Not connected to a manager. Connection refused.", std::string(node.lastError())) << i;
  }
}
