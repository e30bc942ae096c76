// The client facade: what Initialize makes, the cache between the interface and the
// program's callback, and the goodbye a connected facade says when it is destroyed.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include "clientapi/client.h"
#include "tests/clientapi/apitest.h"
#include "tests/clientapi/queuefake.h"

namespace {

// The facade's tests run in an installation under a temporary root, with the project's
// resource strings.
class ClientFacade : public ::testing::Test {
 public:
  // The array must be writable because mkdtemp replaces the X characters in place. Both variables
  // are set before the paths are read from the environment, since the facades built later rely on
  // those paths.
  static void SetUpTestSuite() {
    char dir[] = "/tmp/fc_client_XXXXXX";
    root_ = ::mkdtemp(dir);
    ::setenv("NW_ROOT_PATH", root_.c_str(), 1);
    const char* source = std::getenv("FC_SOURCE_DIR");
    ::setenv("NW_RES_PATH", (std::string(source != nullptr ? source : ".") + "/resources").c_str(), 1);
    nrReadPathEnvironment();
  }
  static void TearDownTestSuite() { std::system(("rm -rf '" + root_ + "'").c_str()); }
  static std::string root_;
};
std::string ClientFacade::root_;

// Stands for the program behind the facade. The update callback stores what it saw under the
// mutex, and the test thread waits for it there.
class FacadeProgram : public doZadCallBack {
 public:
  // Set by the test before it connects, so no notification can arrive while it is being written.
  nrCMonitor* cache = nullptr;
  void UpdateSpecific(uint32_t type, wchar_t*) override {
    std::lock_guard<std::mutex> g(m_);
    seenType_ = type;
    // The count is taken inside the callback, because a later reading could not tell whether the
    // cache was updated before or after the program was called.
    jobsWhenCalled_ = cache != nullptr ? cache->GetJobCount() : -1;
    cv_.notify_all();
  }
  int WaitJobsWhenCalled() {
    std::unique_lock<std::mutex> g(m_);
    // Type 0 means that no call has come yet. After five seconds without one the result is still
    // -2, which differs from the -1 of a call without a cache.
    cv_.wait_for(g, std::chrono::seconds(5), [&] { return seenType_ != 0; });
    return jobsWhenCalled_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  uint32_t seenType_ = 0;
  int jobsWhenCalled_ = -2;
};

TEST_F(ClientFacade, InitializeMakesOneInterfaceAndTheCacheAsItsCallback) {
  FacadeProgram program;
  nrCClient23 client;
  ASSERT_TRUE(client.Initialize(&program));
  ASSERT_NE(client.m_Api23, nullptr);
  // The three pointers must lead to one object, seen at different interface levels.
  EXPECT_EQ(static_cast<nrManagerApi*>(client.m_Api23), client.m_Api);
  EXPECT_EQ(static_cast<nrManagerApi22*>(client.m_Api23), client.m_Api22);
  EXPECT_NE(client.m_Cache, nullptr);
  EXPECT_EQ(client.m_Cache22, nullptr);
  EXPECT_NE(client.m_SystemPath, nullptr);
  EXPECT_NE(client.m_PluginManager, nullptr);
  EXPECT_EQ(fc::WideToUtf8(client.m_DataFile.Data()), ClientFacade::root_ + "/Network/quillstone.xml");
  EXPECT_STREQ(client.ConfigPath(), client.m_DataFile.Data());
}

TEST_F(ClientFacade, TheProgramHearsOfAnUpdateAfterTheCacheAppliedIt) {
  queuefake::Queue queue;
  queue.jobs = {{26, 1, L"Frames"}, {27, 1, L"Stills"}};
  fake::FakeManager manager;
  manager.Respond([&queue](const std::string& line) { return queue.Answer(line); });
  // Declared outside the inner block so that it outlives the client that calls it back.
  FacadeProgram program;
  {
    nrCClient23 client;
    ASSERT_TRUE(client.Initialize(&program));
    program.cache = client.m_Cache;
    ASSERT_TRUE(client.m_Api->Connect(manager.Port(), 0, 0, L"127.0.0.1", true));
    ASSERT_TRUE(client.m_Cache->Refresh());
    ASSERT_EQ(client.m_Cache->GetJobCount(), 2);
    auto* api = dynamic_cast<nrManagerApiImp*>(client.m_Api);
    ASSERT_NE(api, nullptr);
    // The update of type 8 names job 27, and the count drops from 2 to 1. The fake queue still
    // holds both jobs, so the change can come only from the notification and not from reading the
    // list again.
    const std::string packet = apitest::Notification(0x47757311, apitest::UpdateData(8, "27"));
    ASSERT_TRUE(apitest::SendDatagram(api->ListenerPort(), packet.data(), packet.size()));
    EXPECT_EQ(program.WaitJobsWhenCalled(), 1);
  }
  // The connected facade said goodbye when it was destroyed.
  EXPECT_TRUE(manager.WaitLine("exit\r\n"));
}

TEST_F(ClientFacade, LowerLevelsStillWork) {
  FacadeProgram program;
  nrCClient22 client22;
  ASSERT_TRUE(client22.Initialize(&program));
  EXPECT_EQ(static_cast<nrManagerApi*>(client22.m_Api22), client22.m_Api);
  EXPECT_NE(client22.m_Cache22, nullptr);
  nrCClient client;
  ASSERT_TRUE(client.Initialize(&program));
  EXPECT_NE(client.m_Api, nullptr);
  // Initialize prepares the interface but does not open a connection.
  EXPECT_FALSE(client.m_Api->IsConnected());
}

}  // namespace
