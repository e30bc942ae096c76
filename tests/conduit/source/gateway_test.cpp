// The gateway against a real manager core running in this process (the work lists are
// handed over in-process), served on a loopback node port and reached by the Conduit
// client library: browsing, creating and deleting nodes under the rights and queue-control
// rules, the configuration files, and the stop rules.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "ConduitBaseServerAPI.h"
#include "ConduitNodeHandle.h"
#include "ConduitNodeServerAPI.h"
#include "ConduitServerContext.h"
#include "ConduitServerHandle.h"
#include "clientapi/apifactory.h"
#include "datamodel/config/programcfg.h"
#include "foundation/logs/nrsyslog.h"
#include "datamodel/jobs/job.h"
#include "datamodel/records/recordlists.h"
#include "foundation/core/textcodec.h"
#include "foundation/system/syspath.h"
#include "manager/networkmanager.h"
#include "manager/themanager.h"
#include "osal/CoUser.h"
#include "src/conduit/source/gatewaytext.h"
#include "src/conduit/source/nodetree.h"
#include "src/conduit/source/nr_conduitServer.h"
#include "tests/conduit/source/gateway_fixture.h"
#include "tests/conduit/source/shared_core.h"

namespace {
using namespace gateway_test;
using farmkit::Clock;
namespace fs = std::filesystem;

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Submits a job of another user straight to the manager.
int submitAs(const wchar_t* name, const wchar_t* user) {
  nrManagerApi2010* api = nrCreateManagerApi2010();
  EXPECT_TRUE(api->Connect(ManagerCore::instance->port(), 0, 0, L"127.0.0.1", false));
  nrCJob2010 job;
  job.SetName(name);
  job.SetUser(user);
  job.SetPlugin(L"empty", 0);
  job.SetFlag(JOB_SUSPENDED | JOB_ALLSERVERS);
  const int handle = api->SubmitJob(job, nullptr);
  api->Disconnect(false);
  nrDestroyManagerApi2010(api);
  return handle;
}

// The texts of the manager's log lines that begin with a prefix, while it lives.
class LoggedText : public nrSysLogCB {
 public:
  explicit LoggedText(std::wstring prefix) : prefix_(std::move(prefix)) { log()->AddCallBack(this); }
  ~LoggedText() override { log()->RemoveCallBack(this); }
  LoggedText(const LoggedText&) = delete;
  LoggedText& operator=(const LoggedText&) = delete;
  void Log(uint32_t, const wchar_t* text) override {
    if (std::wstring(text).rfind(prefix_, 0) != 0) return;
    std::lock_guard<std::mutex> guard(mutex_);
    texts_.emplace_back(text);
  }
  void LogComplete() override {}
  std::vector<std::wstring> Texts() {
    std::lock_guard<std::mutex> guard(mutex_);
    return texts_;
  }

 private:
  static nrSysLog* log() { return dynamic_cast<TheNetworkManager*>(ManagerCore::instance->core())->Log(); }
  const std::wstring prefix_;
  std::mutex mutex_;
  std::vector<std::wstring> texts_;
};

}  // namespace

TEST(Gateway, BrowsesCreatesAndDeletesNodes) {
  nrConduit::jobFetchPolicy() = {3, 20};
  Gateway g("[Security]\nQuillstoneAdministrators=" + me() + "\n");
  ConduitNodeHandle root;
  ASSERT_TRUE(g.server().getRootNode(root)) << g.server().lastError();
  EXPECT_STREQ("/", root.getNodeId().id());
  EXPECT_EQ((std::vector<std::string>{"/archive=Archive", "/jobs=Jobs", "/servergroups=Server Groups",
                                      "/servers=Servers"}),
            g.children("/"));
  EXPECT_TRUE(g.children("/servers").empty());
  EXPECT_TRUE(g.children("/archive").empty());

  // A job node: a suspended job of the connection's user with the dummy archive.
  const std::string made = g.create("/jobs", "shot", "JOB");
  ASSERT_EQ(0u, made.rfind("ok ", 0)) << made;
  const std::string shot = made.substr(3);
  // The manager's loop queues an acknowledged job a moment later.
  EXPECT_TRUE(eventually([&] { return contains(g.children("/jobs"), shot + "=shot"); }));
  ConduitNodeHandle job(g.server(), shot.c_str());
  ConduitStr type;
  EXPECT_TRUE(job.getNodeTypeStr(type));
  EXPECT_STREQ("JOB", type.c_str());
  const std::string attachment = g.gateway().streamIdToFilePath(shot.c_str()).c_str();
  EXPECT_EQ(nrConduit::dummyJobArchive(), farmkit::ReadFile(attachment)) << attachment;
  EXPECT_NE(std::string::npos, attachment.find(" shot/shot.zip")) << attachment;
  EXPECT_TRUE(fs::is_empty(ManagerCore::instance->netDir() / "ConduitTemp"));  // the temporary file is gone
  // A job has no children; a node the manager does not know answers its error instead.
  EXPECT_TRUE(g.children(shot.c_str()).empty());
  const std::vector<std::pair<std::string, std::string>> unknownNodes = {
      {"4000000", "Unknown job: '4000000'"}, {"zz", "Server not found"}, {"/servergroups/none", "Unknown server group"}};
  for (const auto& [id, error] : unknownNodes) {
    ConduitNodeHandle node(g.server(), id.c_str());
    int n = -1;
    EXPECT_FALSE(node.getNumChildren(n)) << id;
    EXPECT_EQ(error, node.lastError()) << id;
  }

  // The same name, in other case, becomes "<name>_1".
  const std::string second = g.create("/jobs", "Shot", "JOB");
  ASSERT_EQ(0u, second.rfind("ok ", 0)) << second;
  EXPECT_TRUE(eventually([&] { return contains(g.children("/jobs"), second.substr(3) + "=Shot_1"); }));

  // A name beyond ASCII, as any client of the manager may use it.
  const std::string wide = "\xC3\x9C" "n" "\xC3\xAF" "c" "\xC3\xB6" "d" "\xC3\xA9" " \xE5\x90\x8D\xE5\x89\x8D";  // Ünïcödé 名前
  const std::string third = g.create("/jobs", wide.c_str(), "JOB");
  ASSERT_EQ(0u, third.rfind("ok ", 0)) << third;
  EXPECT_TRUE(eventually([&] { return contains(g.children("/jobs"), third.substr(3) + "=" + wide); }))
      << ::testing::PrintToString(g.children("/jobs"));
  EXPECT_EQ("ok", g.destroy(third.substr(3).c_str()));

  // A clash is judged as the manager judges it, on the names as given without regard to case
  // (the lists hold such names escaped, where case tells them apart).
  const int taken = submitAs(L"Ab\u540D", L"me"), takenToo = submitAs(L"Ab\u540D_1", L"me");
  ASSERT_GE(taken, 0);
  ASSERT_GE(takenToo, 0);
  EXPECT_TRUE(eventually([&] { return contains(g.children("/jobs"), std::to_string(takenToo) + "=Ab\xE5\x90\x8D_1"); }));
  const std::string clash = g.create("/jobs", "ab\xE5\x90\x8D", "JOB");
  ASSERT_EQ(0u, clash.rfind("ok ", 0)) << clash;
  EXPECT_TRUE(eventually([&] { return contains(g.children("/jobs"), clash.substr(3) + "=ab\xE5\x90\x8D_2"); }))
      << ::testing::PrintToString(g.children("/jobs"));
  for (const std::string& id : {clash.substr(3), std::to_string(taken), std::to_string(takenToo)})
    EXPECT_EQ("ok", g.destroy(id.c_str()));

  // A group node.
  EXPECT_EQ("ok /servergroups/night", g.create("/servergroups", "night", "SERVERGROUP"));
  EXPECT_EQ((std::vector<std::string>{"/servergroups/night=night"}), g.children("/servergroups"));
  EXPECT_EQ("Server Group night already exists", g.create("/servergroups", "night", "SERVERGROUP"));
  EXPECT_EQ("ok <info>\n<name>night</name>\n<servers></servers>\n</info>\n", g.read("/servergroups/night", "info"));
  EXPECT_EQ("ok", g.destroy("/servergroups/night"));
  EXPECT_TRUE(g.children("/servergroups").empty());

  // Refusals.
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {g.create("/servers", "x", "SERVER"), "Parent does not accept new child nodes"},
      {g.create("/servergroups", "x", "JOB"), "Only 'JOB' nodes can be created"},
      {g.create("/jobs", "", "JOB"), "Jobs must have a name"},
      {g.create("/jobs", "x", "NOSUCH"), "Unknown node type"},
      {g.destroy("/servers"), "This node cannot be destroyed"},
      {g.destroy("zz"), "Server not found"},
      {g.destroy("/servergroups/none"), "Unknown server group"},
  };
  for (const auto& r : refusals) EXPECT_EQ(r.second, r.first);
  const std::vector<std::pair<std::string, std::string>> streamRefusals = {
      {g.read("/servergroups", "info"), "Node does not have metadata"},
      {g.read("/", "other"), "Unknown metadata stream"},
      {g.write("/servers", "info", "<info/>"), "Node does not accept metadata"},
      {g.write("/jobs", "info", "<info/>"), "Node does not accept metadata"},
  };
  for (const auto& r : streamRefusals) EXPECT_EQ("error: " + r.second, r.first);

  EXPECT_EQ("ok", g.destroy(shot.c_str()));
  EXPECT_EQ("ok", g.destroy(second.substr(3).c_str()));
  EXPECT_TRUE(eventually([&] { return !contains(g.children("/jobs"), shot + "=shot"); }));
}

TEST(Gateway, TheManagerDocument) {
  Gateway g("[Security]\nQuillstoneAdministrators=" + me() + ",a<b\n");
  const std::string before = g.read("/", "info");
  EXPECT_EQ(0u, before.find("ok <info>\n<administrators>" + me() + ",a&lt;b</administrators>\n<config>\n<retryCount>"))
      << before;
  EXPECT_NE(std::string::npos, before.find("</logLevel>\n</config>\n</info>\n")) << before;

  EXPECT_EQ("ok", g.write("/", "info",
                          "<config><logLevel>info</logLevel><onJobCompletion>archive</onJobCompletion>"
                          "<archiveDays>5</archiveDays><mailServer>mail.example</mailServer></config>"));
  nrManagerApi2010* api = nrCreateManagerApi2010();
  ASSERT_TRUE(api->Connect(ManagerCore::instance->port(), 0, 0, L"127.0.0.1", false));
  tagManagerSettings settings{};
  LogSettings logs{};
  ASSERT_TRUE(api->GetManagerSettings(&settings));
  ASSERT_TRUE(api->GetManagerLogSettings(&logs));
  EXPECT_EQ(4u, settings.DefJobHandling);
  EXPECT_EQ(5u, settings.ArchiveDays);
  EXPECT_EQ((std::vector<int>{1, 1, 1, 0, 0}),
            (std::vector<int>{logs.LogError, logs.LogWarning, logs.LogInfo, logs.LogDebug, logs.LogDebugex}));
  const std::string after = g.read("/", "info");
  EXPECT_NE(std::string::npos, after.find("<onJobCompletion>archive</onJobCompletion>\n<archiveDays>5</archiveDays>"))
      << after;
  EXPECT_NE(std::string::npos, after.find("<mailServer>mail.example</mailServer>\n<logLevel>info</logLevel>"))
      << after;

  // Refused documents change nothing.
  EXPECT_EQ("error: XML syntax error", g.write("/", "info", "<info><config><logLevel>debug</logLevel></config></info>"));
  EXPECT_EQ("error: Unknown log level: loud. Can't change log level",
            g.write("/", "info", "<config><archiveDays>9</archiveDays><logLevel>loud</logLevel></config>"));
  EXPECT_EQ("error: Unknown job completion operation: keep. Can't change",
            g.write("/", "info", "<config><onJobCompletion>keep</onJobCompletion></config>"));
  ASSERT_TRUE(api->GetManagerSettings(&settings));
  EXPECT_EQ(5u, settings.ArchiveDays);
  EXPECT_EQ(after, g.read("/", "info"));
  api->Disconnect(false);
  nrDestroyManagerApi2010(api);
}

// Without administrators configured the default "root" counts only for connections from this
// machine: the document says so (scope="local") and names it only to a reader from here, so
// that a reader who acts for others (the web monitor) applies the same rule.
TEST(Gateway, TheDefaultAdministratorIsNamedOnlyToThisMachine) {
  Gateway g("");
  const std::string local = g.read("/", "info");
  EXPECT_EQ(0u, local.find("ok <info>\n<administrators scope=\"local\">root</administrators>\n<config>\n"))
      << local;

  nrManagerApi2010* api = nrCreateManagerApi2010();
  ASSERT_TRUE(api->Connect(ManagerCore::instance->port(), 0, 0, L"127.0.0.1", false));
  const nrConduit::Caller remote{"root", "elsewhere", "u", "192.0.2.7"};
  const nrConduit::Caller here{"root", "here", "u", "127.0.0.1"};
  const struct {
    nrConduit::Rights rights;
    const nrConduit::Caller& reader;
    const char* element;
  } rows[] = {
      {nrConduit::Rights(nrConduit::UserList::fromText("root"), false), remote,
       "<administrators scope=\"local\"></administrators>\n"},
      {nrConduit::Rights(nrConduit::UserList::fromText("root"), false), here,
       "<administrators scope=\"local\">root</administrators>\n"},
      // A configured list counts for every connection: unchanged, and the same for everyone.
      {nrConduit::Rights(nrConduit::UserList::fromText("alice,root"), true), remote,
       "<administrators>alice,root</administrators>\n"},
      {nrConduit::Rights(nrConduit::UserList::fromText("alice,root"), true), here,
       "<administrators>alice,root</administrators>\n"},
  };
  for (const auto& r : rows) {
    const std::string text = nrConduit::writeManagerInfo(*api, r.rights, r.reader);
    EXPECT_EQ(std::string("<info>\n") + r.element + "<config>\n", text.substr(0, 7 + std::strlen(r.element) + 9))
        << text;
  }
  api->Disconnect(false);
  nrDestroyManagerApi2010(api);
}

// The administrators as the file names them, blanks around the names and all, and the list
// the gateway took is logged as it starts.
TEST(Gateway, TheAdministratorsAreTakenWithoutBlanksAndLogged) {
  LoggedText logged(L"Conduit administrators (Security, QuillstoneAdministrators): ");
  Gateway g("[Security]\nQuillstoneAdministrators= alice , " + me() + "\n");
  EXPECT_TRUE(g.gateway().rights().configured());
  EXPECT_EQ((std::vector<std::string>{"alice", me()}), g.gateway().rights().administrators().names());
  EXPECT_TRUE(eventually([&] { return !logged.Texts().empty(); }));
  EXPECT_EQ((std::vector<std::wstring>{L"Conduit administrators (Security, QuillstoneAdministrators): alice, " +
                                       nrConduit::toWide(me()) + L"."}),
            logged.Texts());
  // The caller, named after a blank, is an administrator: queue-wide settings are changed.
  EXPECT_EQ("ok", g.write("/", "info", "<config><logLevel>info</logLevel></config>"));
}

TEST(Gateway, RightsAndQueueControl) {
  nrConduit::jobFetchPolicy() = {3, 20};
  Gateway g("[Security]\nQuillstoneAdministrators=somebody-else\n");
  const int foreign = submitAs(L"foreign", L"alice");
  ASSERT_GE(foreign, 0);
  const std::string foreignId = nrConduit::jobNodeId(static_cast<uint32_t>(foreign));
  EXPECT_EQ("Permission denied", g.destroy(foreignId.c_str()));
  EXPECT_EQ("Permission denied", g.create("/servergroups", "night", "SERVERGROUP"));
  // Queue-wide settings are an administrator's.
  EXPECT_EQ("error: Permission denied", g.write("/", "info", "<config><logLevel>debug</logLevel></config>"));

  const std::string made = g.create("/jobs", "mine", "JOB");
  ASSERT_EQ(0u, made.rfind("ok ", 0)) << made;

  // A holder that takes no notifications cannot be asked: the gateway takes control from it
  // at once, makes its change, and gives control back, so that it is free for anyone after.
  const std::string other = g.create("/jobs", "taken over", "JOB");
  ASSERT_EQ(0u, other.rfind("ok ", 0)) << other;
  EXPECT_TRUE(eventually([&] { return contains(g.children("/jobs"), other.substr(3) + "=taken over"); }));
  nrManagerApi2010* deaf = nrCreateManagerApi2010();
  ASSERT_TRUE(deaf->Connect(ManagerCore::instance->port(), 0, 0, L"127.0.0.1", false));
  ASSERT_TRUE(deaf->RequestQueueControl(false));
  EXPECT_EQ("ok", g.destroy(other.substr(3).c_str()));
  nrManagerApi2010* next = nrCreateManagerApi2010();
  ASSERT_TRUE(next->Connect(ManagerCore::instance->port(), 0, 0, L"127.0.0.1", true));
  EXPECT_TRUE(next->RequestQueueControl(false)) << "control was left held";
  next->AnswerQueueControl(true);
  for (nrManagerApi2010* api : {deaf, next}) {
    api->Disconnect(false);
    nrDestroyManagerApi2010(api);
  }

  // Another client holds queue control and takes notifications: the gateway asks for it
  // and refuses for now.
  nrManagerApi2010* holder = nrCreateManagerApi2010();
  ASSERT_TRUE(holder->Connect(ManagerCore::instance->port(), 0, 0, L"127.0.0.1", true));
  ASSERT_TRUE(holder->RequestQueueControl(false));
  EXPECT_EQ("Control pending. Requesting control, please try again in a minute", g.destroy(made.substr(3).c_str()));
  holder->AnswerQueueControl(true);
  holder->Disconnect(false);
  nrDestroyManagerApi2010(holder);

  EXPECT_EQ("ok", g.destroy(made.substr(3).c_str()));  // the owner may
  EXPECT_EQ(std::string("Invalid node ID"), g.destroy(""));
}

TEST(Gateway, ConfigurationFilesAndIdentity) {
  const fs::path net = ManagerCore::instance->netDir();
  fs::remove(net / "conduit.cfg");
  fs::remove(net / "conduit.res");
  farmkit::WriteFile(ManagerCore::instance->root() / "cfg" / "conduit.cfg.sample", "[Server]\nNodePort=0\n");
  farmkit::WriteFile(ManagerCore::instance->root() / "cfg" / "conduit.res", "resources\n");
  nrConduit::prepareConfigFiles(fc::Utf8ToWide(net.string()), fc::Utf8ToWide(ManagerCore::instance->root().string()));
  EXPECT_EQ("[Server]\nNodePort=0\n", farmkit::ReadFile(net / "conduit.cfg"));
  EXPECT_EQ("resources\n", farmkit::ReadFile(net / "conduit.res"));
  farmkit::WriteFile(net / "conduit.cfg", "edited\n");
  nrConduit::prepareConfigFiles(fc::Utf8ToWide(net.string()), fc::Utf8ToWide(ManagerCore::instance->root().string()));
  EXPECT_EQ("edited\n", farmkit::ReadFile(net / "conduit.cfg"));  // never replaced

  // Without administrators configured, "root" is the default and the keys are set.
  Gateway g("");
  EXPECT_FALSE(g.gateway().rights().configured());
  EXPECT_TRUE(g.gateway().rights().administrators().contains("root"));
  ConduitStr value;
  EXPECT_TRUE(ConduitServerAPI::getConfigValue("Server", "NumReadAheadThreads", value, ""));
  EXPECT_STREQ("1", value.c_str());
  EXPECT_TRUE(ConduitServerAPI::getConfigValue("Localization", "Language", value, ""));
  EXPECT_EQ(nrConduit::toUtf8(nrConduit::factsOf(ManagerCore::instance->core()).language), value.c_str());
  ConduitServerInfo info;
  g.gateway().getServerInfo(info);
  EXPECT_STREQ("Quillstone", info.getProduct());
  EXPECT_STREQ("Meridane", info.getVendor());
  EXPECT_EQ(2016, info.getProductVersionMajor());
  EXPECT_EQ(1727, info.getProductBuild());
  EXPECT_STREQ("Quillstone", info.getDatabase());
  EXPECT_STREQ("02FA0000000100AB-Quillstone", info.getStorageId());
}

TEST(Gateway, StopsPromptlyWhateverItIsDoing) {
  // Stopped while it connects to a manager that is not there, and while serving.
  const uint16_t nothing = farmkit::FreePort();
  for (int afterMs : {0, 50, 400}) {
    nrConduit::ManagerFacts facts;
    facts.port = nothing;
    auto* g = new QSConduitServerImp(facts, "", &loopbackDaemon);
    std::this_thread::sleep_for(std::chrono::milliseconds(afterMs));
    const auto start = Clock::now();
    delete g;
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000)) << afterMs;
  }
  {
    // A foreign listener holds the port and never answers: the stop does not wait for it.
    const int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(0, ::bind(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a));
    ASSERT_EQ(0, ::listen(tcp, 4));
    ::getsockname(tcp, reinterpret_cast<sockaddr*>(&a), &len);
    nrConduit::ManagerFacts facts;
    facts.port = ntohs(a.sin_port);
    auto* g = new QSConduitServerImp(facts, "", &loopbackDaemon);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto start = Clock::now();
    delete g;
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(QSConduitServerImp::kAbandonMs + 1000));
    ::close(tcp);
  }
  {
    // A manager that never answers: ten attempts, then the thread ends without serving, and
    // its owner hears once that it gave up (the service host then reports ready).
    nrConduit::ManagerFacts facts;
    facts.port = nothing;
    std::atomic<int> gaveUp{0};
    QSConduitServerImp g(facts, "", &loopbackDaemon, [&] { ++gaveUp; });
    EXPECT_TRUE(eventually([&] { return g.threadEnded(); }));
    EXPECT_FALSE(g.connected());
    EXPECT_EQ(gaveUp.load(), 1);
  }
  {
    // Stopped while it connects: the hook is not called, then or later.
    nrConduit::ManagerFacts facts;
    facts.port = nothing;
    std::atomic<int> called{0};
    delete new QSConduitServerImp(facts, "", &loopbackDaemon, [&] { ++called; });
    EXPECT_EQ(called.load(), 0);
  }
  for (int afterMs : {0, 50, 1000}) {
    nrConduit::ManagerFacts facts = nrConduit::factsOf(ManagerCore::instance->core());
    auto* g = new QSConduitServerImp(facts, "", &loopbackDaemon);
    if (afterMs == 1000) {
      EXPECT_TRUE(eventually([] { return nodePort.load() != 0; }));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(afterMs));
    }
    const auto start = Clock::now();
    delete g;
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000)) << afterMs;
    EXPECT_EQ(0, nodePort.load());
  }
}
