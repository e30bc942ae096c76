// Test fixtures of the command protocol: a manager object on a temporary installation
// root and its sessions served on a loopback port by CommandSession, for scripted clients
// (scriptclient.h) that speak the protocol over real TCP connections.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/core/textcodec.h"
#include "foundation/system/files.h"
#include "foundation/system/syspath.h"
#include "manager/protocol/commandsession.h"
#include "manager/protocol/managerhost.h"
#include "manager/themanager.h"
#include "tests/manager/jobfixture.h"
#include "tests/manager/logcapture.h"
#include "tests/manager/managerroot.h"
#include "tests/manager/scriptclient.h"
#include "tests/manager/udpprobe.h"
#include "tests/testports.h"
#include "transport/socket.h"

// The whole content of a file (empty when it cannot be read).
inline std::string ReadWholeFile(const std::wstring& path) {
  std::ifstream in(gNativePath(path.c_str()), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The protocol's host over the test's manager, with the job operations that the manager
// object does not have yet replaced by recorders, a short mode detection, and the main
// loop's turn at the change queue taken by the session that waits for it.
class TestHost : public ManagerProtocolHost {
 public:
  explicit TestHost(TheNetworkManager& m) : ManagerProtocolHost(m) {}
  uint32_t ModeDetectionMs() override { return detectionMs; }
  DocumentBudget& Documents() override { return documents; }
  uint32_t DocumentWaitMs() override { return documentWaitMs; }
  int32_t CloneJob(TheJobManager& source) override {
    cloned = static_cast<int32_t>(source.Handle());
    return cloneResult;
  }
  bool ArchiveJob(uint32_t handle) override {
    archived = handle;
    archivedWasListed = Manager().Jobs().FindJob(handle) != nullptr;  // the queue lock is held
    return true;
  }
  // No main loop runs here: the session's thread takes its turn at the change queue.
  bool ApplyQueued(GChanges* change) override {
    auto outcome = std::make_shared<ChangeOutcome>();
    change->Outcome = outcome;
    Manager().PushChange(change);
    Manager().ProcessChanges();
    return outcome->Stored();
  }
  void StopManager() override {
    ManagerProtocolHost::StopManager();
    stopped = true;
  }

  std::atomic<uint32_t> detectionMs{300};
  // The test's own budget of inflated documents (the process's would carry over between
  // tests), and its wait.
  DocumentBudget documents;
  std::atomic<uint32_t> documentWaitMs{30000};
  std::atomic<int32_t> cloned{-1};
  std::atomic<int32_t> cloneResult{777};
  std::atomic<uint32_t> archived{0};
  std::atomic<bool> archivedWasListed{false};
  std::atomic<bool> stopped{false};
};

// A manager on a temporary root whose connections on a loopback port are served by
// CommandSession, one thread per connection.
class ProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LoadResourceStrings();
    // Not a port of the ephemeral range: released and bound again by the manager a moment
    // later, such a port can be taken meanwhile by any socket of a test running beside this one.
    const uint16_t udpPort = testports::FreePort();
    ASSERT_NE(udpPort, 0);
    ManagerRootSettings root(udpPort);
    root.maxBlockSize = 4096;
    UseManagerRoot(dir_.Path(), root);
    manager_ = std::make_unique<TheNetworkManager>();
    // A failed Init says why in the manager's log: its errors go into the failure message.
    const bool initialised = manager_->Init(dir_.WPath().c_str(), nullptr, &initErrors_);
    if (!initialised && manager_->Log() != nullptr) manager_->Log()->Flush();
    ASSERT_TRUE(initialised) << initErrors_.Text();
    host_ = std::make_unique<TestHost>(*manager_);

    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener_, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }

  void TearDown() override {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    {
      std::lock_guard<std::mutex> guard(mutex_);
      for (GSocket* s : sockets_) s->Cancel();
    }
    for (std::thread& t : sessions_) t.join();
    ::close(listener_);
    host_.reset();
    manager_.reset();
    ClearManagerRoot();
  }

  void AcceptLoop() {
    while (!stop_) {
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      const int fd = ::accept4(listener_, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard<std::mutex> guard(mutex_);
      auto socket = std::make_shared<GSocket>(fd);
      sockets_.push_back(socket.get());
      sessions_.emplace_back([this, socket, from] {
        CommandSession session(*socket, *host_, GInetAddress(from));
        session.Serve();
        std::lock_guard<std::mutex> g(mutex_);
        sockets_.erase(std::find(sockets_.begin(), sockets_.end(), socket.get()));
      });
    }
  }

  // Closes every session's connection from the manager's side, as a restart does.
  void CloseSessions() {
    std::lock_guard<std::mutex> guard(mutex_);
    for (GSocket* s : sockets_) s->Cancel();
  }

  // A render server with the address MakeMac(id), known to the manager (its link down).
  TheServerManager& AddServer(uint8_t id) {
    auto* server = new TheServerManager(nullptr);
    server->SetHandle(MakeMac(id));
    SimpleLockGuard queue(manager_->QueueLock());
    SimpleLockGuard servers(manager_->ServerLock());
    manager_->Servers().AddServer(server);
    return *server;
  }

  // A client connected and logged in.
  std::unique_ptr<ScriptClient> LoggedIn() {
    auto c = std::make_unique<ScriptClient>(port_);
    EXPECT_TRUE(c->Connected());
    c->Login();
    return c;
  }

  // A job document as the clients send it (UTF-8 XML bytes).
  static std::string JobBody(const JobDesc& spec) {
    std::unique_ptr<nrCJob2010> doc = MakeJobDocument(spec);
    CSimpleStream stream;
    stream.Init(4096);
    doc->WriteBuffer(stream);
    return fc::WideToUtf8(std::wstring(stream.Buffer(), stream.Length()));
  }

  // A command job's document as a client prints it (the Conduit gateway sends it so): the job
  // desc describes, with `entries` Task entries in its details, each with the row given as XML text.
  static std::string CommandJobBody(const JobDesc& desc, const std::string& rowText, int entries) {
    std::string list = "<cmdData><TaskList>";
    for (int i = 0; i < entries; ++i) list += "<Task><Params>{" + rowText + "}</Params></Task>";
    list += "</TaskList></cmdData>";
    std::string body = JobBody(desc);
    const size_t at = body.find("<JobDetails />");
    EXPECT_NE(at, std::string::npos) << body.substr(0, 2000);
    if (at != std::string::npos) body.replace(at, std::strlen("<JobDetails />"), "<JobDetails>" + list + "</JobDetails>");
    nrXml document;
    EXPECT_TRUE(document.Parse(body.c_str()));
    CSimpleStream stream;
    stream.Init(4096);
    EXPECT_GT(document.WriteBuffer(stream), 0);
    return fc::WideToUtf8(std::wstring(stream.Buffer(), stream.Length()));
  }

  // Puts count jobs into the queue in place, without a submission each, whose names and
  // types fill the record and print escaped in the job list (6 bytes a character): a few
  // thousand make the list longer than a plain data reply may be.
  void QueueJobsOfLongTexts(size_t count) {
    const std::wstring text(kJobTextSize - 1, L'"');
    SimpleLockGuard guard(manager_->QueueLock());
    for (size_t made = 0; made < count; ++made) {
      JobDesc spec;
      spec.name = L"Long " + std::to_wstring(made);
      std::unique_ptr<nrCJob2010> doc = MakeJobDocument(spec);
      TheJobManager* job = manager_->Jobs().CreateJob(*doc);
      ASSERT_NE(job, nullptr);
      manager_->Jobs().AddJob(job);
      std::wcscpy(job->Record()->Name, text.c_str());
      std::wcscpy(job->Record()->PlugName, text.c_str());
      manager_->Jobs().RecordChanged(job);
    }
  }

  // Submits a job and applies the queued change, as the main loop would; its handle.
  uint32_t Submit(ScriptClient& c, const JobDesc& spec) {
    const std::string body = JobBody(spec);
    const std::string reply = c.Upload("new job " + std::to_string(body.size()), body);
    EXPECT_EQ(reply.rfind("201 ", 0), 0u) << reply;
    manager_->ProcessChanges();
    return reply.rfind("201 ", 0) == 0 ? static_cast<uint32_t>(std::stoul(reply.substr(4))) : 0;
  }

  TempDir dir_;
  LevelLines initErrors_{LOG_ERROR};  // the manager's log calls it until the manager is gone
  std::unique_ptr<TheNetworkManager> manager_;
  std::unique_ptr<TestHost> host_;
  uint16_t port_ = 0;

 private:
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<GSocket*> sockets_;
  std::vector<std::thread> sessions_;
};

// The suite of the command tests (commands_test.cpp, commands_list_test.cpp and
// commands_store_test.cpp): the protocol fixture under the name their results carry.
using CommandsTest = ProtocolTest;

// Update notifications (type, text) received on a UDP port, in order, until none arrives
// for ms.
inline std::vector<std::pair<uint32_t, std::string>> Updates(UdpReceiver& r, int ms = 300) {
  std::vector<std::pair<uint32_t, std::string>> out;
  while (auto packet = r.Receive(ms)) {
    if (packet->size() < 16 || ReadLE32(*packet, 0) != 0x47757311u) continue;
    const uint8_t* d = packet->data() + 16;
    const uint32_t type = static_cast<uint32_t>(d[0]) << 24 | static_cast<uint32_t>(d[1]) << 16 |
                          static_cast<uint32_t>(d[2]) << 8 | d[3];
    out.emplace_back(type, std::string(reinterpret_cast<const char*>(d + 4)));
  }
  return out;
}
