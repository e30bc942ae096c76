// The gateway object: configuration files, start and stop of its thread, the configuration
// keys it reads and sets, its identity and the log bridge. The node tree is in nodetree.cpp.
#include "src/conduit/source/nr_conduitServer.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>

#include "ConduitBaseServerAPI.h"
#include "ConduitMulticastServer.h"
#include "ConduitServerDaemon.h"
#include "foundation/core/globallog.h"
#include "manager/jobmanager.h"
#include "manager/joblist.h"
#include "manager/themanager.h"
#include "platform/thread/threadname.h"
#include "datamodel/jobs/job.h"
#include "src/conduit/source/gatewaytext.h"
#include "src/conduit/source/jobdocuments.h"
#include "tcp/CoIoTcpServerDescriptor.h"
#include "tcp/CoIoTcpServerHandler.h"
#include "transport/peerscope.h"

QSConduitServerImp* theQsConduitServer = nullptr;

namespace nrConduit {

namespace {
namespace fs = std::filesystem;


// Copies the sample to the target unless the target exists.
void prepareFile(const std::wstring& target, const std::wstring& sample) {
  std::error_code error;
  if (fs::exists(fs::path(target), error)) return;
  if (!fs::exists(fs::path(sample), error)) {
    logToManager(LOG_WARNING, format(msg::ConfigFileNotFound(), toUtf8(sample).c_str()));
    return;
  }
  if (!fs::copy_file(fs::path(sample), fs::path(target), fs::copy_options::skip_existing, error) || error) {
    logToManager(LOG_ERROR, format(msg::ConfigFileCreateFailed(), toUtf8(target).c_str()));
  }
}

std::wstring joinFolder(const std::wstring& folder, const wchar_t* name) {
  if (!folder.empty() && folder.back() == L'/') return folder + name;
  return folder + L"/" + name;
}

// The node and frame ports take user names as claims: only the farm's networks reach them,
// as they reach the manager's own ports.
bool farmPeer(const sockaddr_storage& record) {
  return gAdmitFarmPeer(GInetAddress(record), false, L"the Conduit gateway's ports",
                        [](const std::wstring& line) { nrSysLogBase::GlobalLogText(LOG_WARNING, line.c_str()); });
}

// The discovery port answers searches with the gateway's addresses and records the servers
// it hears of: a datagram from outside the farm's networks is dropped unanswered.
bool farmDiscoveryPeer(const sockaddr_storage& record, unsigned arrivalInterface) {
  return gAdmitFarmPeer(
      GInetAddress(record), true, L"the Conduit gateway's discovery port",
      [](const std::wstring& line) { nrSysLogBase::GlobalLogText(LOG_WARNING, line.c_str()); }, arrivalInterface);
}

// The gateway's listeners follow the manager's: the farm's networks only, on the address
// QS_LISTEN_ADDRESS names when it is set.
void scopeListeners() {
  Conduit::CoIoTcpServerHandler::setPeerFilter(&farmPeer);
  ConduitMulticastServer::setPeerFilter(&farmDiscoveryPeer);
  GInetAddress listen;
  if (gListenAddress(listen)) Conduit::CoIoTcpServerDescriptor::setListenAddress(listen.ToSockaddr());
}
}  // namespace

std::wstring prepareConfigFiles(const std::wstring& netDir, const std::wstring& rootDir) {
  const std::wstring config = joinFolder(netDir, L"conduit.cfg");
  prepareFile(config, joinFolder(rootDir, L"cfg/conduit.cfg.sample"));
  prepareFile(joinFolder(netDir, L"conduit.res"), joinFolder(rootDir, L"cfg/conduit.res"));
  return config;
}

uint32_t managerLogLevel(int conduitLevel) {
  switch (conduitLevel) {
    case ConduitServerAPI::USER:
    case ConduitServerAPI::NOTICE: return LOG_INFO;
    case ConduitServerAPI::WARNING: return LOG_WARNING;
    case ConduitServerAPI::DEBUG: return LOG_DEBUG;
    default: return LOG_ERROR;
  }
}

void logCallback(ConduitServerAPI::Level level, const char* text, const char* file, int line) {
  // Whether lines carry their source place is decided once for the life of the process.
  static const bool verbose = std::getenv("ZT_MSG_VERBOSE") != nullptr;
  std::wstring line_text;
  if (verbose) {
    line_text = toWide(file) + L":" + std::to_wstring(line) + L" " + toWide(text);
  } else {
    line_text = toWide(text);
  }
  nrSysLogBase::GlobalLogText(managerLogLevel(level), line_text.c_str());
}

}  // namespace nrConduit

using nrConduit::Exception;
using nrConduit::toUtf8;
using nrConduit::toWide;

namespace nrConduit {

// What the gateway's thread shares with the gateway's destructor; it outlives both.
struct GatewayThread {
  std::mutex mutex;
  std::condition_variable endedSignal;
  std::atomic<bool> stop{false};
  bool serving = false;  // guarded by mutex; never set after stop
  bool ended = false;    // guarded by mutex
  std::atomic<nrManagerApi2010*> session{nullptr};
  QSConduitServerImp::ServingHook servingHook;  // guarded by mutex; emptied once called
  // The jobs' "info" documents and the session's callback that drops them: here, because
  // the session (and its listener) may outlive the gateway object with a thread left behind.
  JobInfoCache jobInfos;
  JobNotices notices{jobInfos};
};

namespace {
// Calls the serving hook once, unless a stop came first. Under the lock the destructor
// takes to set the stop, so the hook never runs once the gateway's owner has asked it to stop.
void reportServing(GatewayThread& state) {
  std::lock_guard<std::mutex> guard(state.mutex);
  if (state.stop.load() || !state.servingHook) return;
  QSConduitServerImp::ServingHook hook = std::move(state.servingHook);
  state.servingHook = nullptr;
  hook();
}

// Set once a stop gave up waiting for a gateway thread stuck in its manager connection.
std::atomic<bool>& threadLeftBehind() {
  static std::atomic<bool> left{false};
  return left;
}

// FC_TEST_GATEWAY_DELAY_MS (a number of milliseconds, at most a minute): a test's hook that
// holds the gateway's start back, so that a test can show what a client sees before the
// gateway serves. The wait ends at once on a stop.
void holdBackForTest(const GatewayThread& state) {
  const char* text = std::getenv("FC_TEST_GATEWAY_DELAY_MS");
  if (text == nullptr || *text == '\0') return;
  char* end = nullptr;
  const long ms = std::strtol(text, &end, 10);
  if (*end != '\0' || ms <= 0) return;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::min(ms, 60000L));
  while (!state.stop.load() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The body of the gateway's thread. It uses only the shared state and its own copies.
void runGateway(std::shared_ptr<GatewayThread> state, int port, std::wstring jobDir,
                QSConduitServerImp::DaemonRunner daemon) {
  fcplatform::SetCurrentThreadName("conduitgw");
  holdBackForTest(*state);
  // No transfer runs yet: whatever a cut one left is garbage.
  sweepTransferLeftovers(jobDir);
  nrSysLogBase::GlobalLog(LOG_DEBUG, L"QS Conduit Server Connecting to QS port %d", port);
  nrManagerApi2010* session = openManagerSession(port, [&] { return state->stop.load(); });
  if (session != nullptr) {
    session->SetCallBack(&state->notices);
    state->session = session;
    bool serve = false;
    {
      std::lock_guard<std::mutex> guard(state->mutex);
      serve = !state->stop.load();
      state->serving = serve;
    }
    if (serve) {
      nrSysLogBase::GlobalLogText(LOG_DEBUG, L"QS Conduit Server entering main loop...");
      if (daemon) daemon(&logCallback);
    }
    nrSysLogBase::GlobalLogText(LOG_DEBUG, L"QS Conduit Server disconnecting...");
    state->session = nullptr;
    closeManagerSession(session);
  }
  // A gateway that never served (or whose daemon ended without reaching its loop) has
  // given up: its owner need wait no longer.
  reportServing(*state);
  std::lock_guard<std::mutex> guard(state->mutex);
  state->ended = true;
  state->endedSignal.notify_all();
}
}  // namespace

}  // namespace nrConduit

QSConduitServerImp::QSConduitServerImp(nrConduit::ManagerFacts facts, const std::string& configPath,
                                       DaemonRunner daemon, ServingHook serving)
    : ConduitServerAPI(configPath.c_str()),
      facts_(std::move(facts)),
      daemon_(std::move(daemon)),
      thread_(std::make_shared<nrConduit::GatewayThread>()) {
  thread_->servingHook = std::move(serving);
  if (facts_.listenToNotices) {
    thread_->notices.setHeardInProcess(true);
    noticeListener_ = std::make_shared<const nrConduit::ManagerFacts::NoticeListener>(
        [state = thread_](uint32_t type, const wchar_t* text) { state->jobInfos.notice(type, text); });
    facts_.listenToNotices(noticeListener_);
  }
  runner_ = std::thread(nrConduit::runGateway, thread_, facts_.port, facts_.jobDir, daemon_);
}

QSConduitServerImp::~QSConduitServerImp() {
  noticeListener_.reset();
  bool serving = false;
  {
    std::lock_guard<std::mutex> guard(thread_->mutex);
    thread_->stop = true;
    serving = thread_->serving;
  }
  const auto started = std::chrono::steady_clock::now();
  bool warned = false;
  // The first request wakes the daemon's loop; repeats (for a daemon that was only starting)
  // set the stop flag again without waking connections that a stopping loop no longer takes.
  if (serving) shutdown(true);
  auto lastRequest = started;
  for (;;) {
    if (serving && std::chrono::steady_clock::now() - lastRequest > std::chrono::milliseconds(500)) {
      shutdown(false);
      lastRequest = std::chrono::steady_clock::now();
    }
    {
      std::unique_lock<std::mutex> lock(thread_->mutex);
      if (thread_->endedSignal.wait_for(lock, std::chrono::milliseconds(20), [&] { return thread_->ended; })) break;
    }
    const auto waited = std::chrono::steady_clock::now() - started;
    if (!serving && waited > std::chrono::milliseconds(kAbandonMs)) {
      nrSysLogBase::GlobalLogText(
          LOG_WARNING, L"The Conduit gateway's connection to the manager does not answer; the gateway stops without it.");
      runner_.detach();
      nrConduit::threadLeftBehind().store(true);
      return;
    }
    if (serving && !warned && waited > std::chrono::milliseconds(kStopWarnMs)) {
      warned = true;
      nrSysLogBase::GlobalLogText(LOG_WARNING, L"The Conduit gateway is still stopping; waiting for its thread.");
    }
  }
  runner_.join();
  // A stop request that reached no running daemon (it had just returned) must not end the
  // daemon of a later gateway of this process.
  if (serving) ConduitServerDaemonClearStop();
}

bool QSConduitServerImp::connected() const { return thread_->session.load() != nullptr; }

bool QSConduitServerImp::threadEnded() const {
  std::lock_guard<std::mutex> guard(thread_->mutex);
  return thread_->ended;
}

void QSConduitServerImp::initialize(int, char**) {
  ConduitStr text;
  const bool configured = getConfigValue("Security", "QuillstoneAdministrators", text, "root");
  rights_ = nrConduit::Rights(nrConduit::UserList::fromText(text.c_str()), configured);
  if (!configured) {
    nrSysLogBase::GlobalLogText(LOG_WARNING,
                                L"No Conduit administrators are configured (Security, QuillstoneAdministrators): "
                                L"\"root\" counts as administrator only for connections from this machine.");
  } else if (rights_.administrators().names().empty()) {
    nrSysLogBase::GlobalLogText(LOG_WARNING,
                                L"The Conduit administrators (Security, QuillstoneAdministrators) name nobody: no "
                                L"Conduit user is an administrator.");
  } else {
    std::string names;
    for (const std::string& name : rights_.administrators().names()) names += (names.empty() ? "" : ", ") + name;
    nrSysLogBase::GlobalLog(LOG_INFO, L"Conduit administrators (Security, QuillstoneAdministrators): %s.",
                            toWide(names.c_str()).c_str());
  }
  setConfigValue("Server", "NumReadAheadThreads", "1", false, nullptr);
  ConduitStr value;
  if (!getConfigValue("PathTranslation", "FilePath", value, "")) {
    setConfigValue("PathTranslation", "FilePath", "", false, nullptr);
  }
  if (!getConfigValue("Server", "MulticastAllInterfaces", value, "")) {
    setConfigValue("Server", "MulticastAllInterfaces", "false", false, nullptr);
  }
  if (!getConfigValue("Localization", "Language", value, "")) {
    setConfigValue("Localization", "Language", toUtf8(facts_.language).c_str(), false, nullptr);
  }
}

void QSConduitServerImp::initialized() { nrConduit::reportServing(*thread_); }

void QSConduitServerImp::getServerInfo(ConduitServerInfo& info) {
  ConduitDaemonInfo d = info.getDaemonInfo();
  d.setProduct("Quillstone");
  d.setVendor("Meridane");
  d.setProductVersion(2016, 0, 0, 1727);
  d.setProductVersionStr("2016");
  d.setDatabase("Quillstone");
  if (d.getHostUUID()[0] == '\0') {
    char mac[17];
    for (int i = 0; i < 8; ++i) std::snprintf(mac + 2 * i, 3, "%02X", facts_.mac.b[i]);
    d.setStorageId((std::string(mac) + "-Quillstone").c_str());
  }
  info = d;
}

nrManagerApi2010& QSConduitServerImp::session() {
  nrManagerApi2010* s = thread_->session.load();
  if (s == nullptr) throw Exception(ConduitServiceUnavailableText());
  return *s;
}

nrConduit::JobInfoCache& QSConduitServerImp::jobInfos() { return thread_->jobInfos; }

std::string QSConduitServerImp::jobInfo(const char* id) {
  const uint32_t handle = nrConduit::jobHandleFromId(id);
  nrConduit::JobInfoCache& cache = jobInfos();
  nrConduit::JobInfoCache::Info info;
  if (!cache.find(handle, info)) {
    const uint64_t ticket = cache.begin(handle);
    nrCJob2010 job;
    nrConduit::loadJob(session(), id, job);
    info.owner = toUtf8(job.User());
    info.name = nrConduit::shownJobName(job.Name());
    info.text = nrConduit::writeJobInfo(session(), job);
    nrJobDepend& depends = *job.Dependencies();
    for (int i = 0; i < depends.Count(); ++i) info.depends.push_back(depends[i]);
    cache.keep(handle, ticket, info);
  }
  // A session that may write the job may push its attachment from its address.
  if (rights_.isOwnerOrAdministrator(caller(), info.owner)) grantPush(handle);
  return info.text;
}

std::shared_ptr<const nrCJobWList> QSConduitServerImp::jobList() {
  return jobList_.get(requestPass(), [this] { return nrConduit::takeJobWList(session()); });
}

nrConduit::Caller QSConduitServerImp::caller() const {
  nrConduit::Caller c;
  c.user = getConnectionUserName();
  c.host = getConnectionHostName();
  c.uuid = getConnectionHostUUID();
  c.ip = getConnectionIpAddr();
  return c;
}

void QSConduitServerImp::logChange(const char* what, const char* id) const {
  const nrConduit::Caller c = caller();
  nrSysLogBase::GlobalLogText(
      LOG_INFO, toWide(nrConduit::format("Conduit %s of \"%s\" by \"%s\" from %s", what, id != nullptr ? id : "",
                                         c.user.c_str(), c.ip.c_str()))
                    .c_str());
}

namespace nrConduit {

ManagerFacts factsOf(NetworkManager* manager) {
  ManagerFacts facts;
  facts.port = static_cast<uint16_t>(manager->m_GeneralSettings.ManagerPort);
  if (nrSystemPath* paths = manager->SystemPath()) {
    facts.netDir = paths->NetDir() != nullptr ? paths->NetDir() : L"";
    facts.rootDir = paths->RootDir() != nullptr ? paths->RootDir() : L"";
    facts.language = paths->LanAlias() != nullptr ? paths->LanAlias() : L"";
  }
  facts.mac = manager->m_MgrSettings.ManagerMAC;
  facts.privateTempDir = facts.netDir + (facts.netDir.empty() || facts.netDir.back() == L'/' ? L"" : L"/") +
                         L"ConduitTemp";
  if (nrSystemPath* paths = manager->SystemPath()) facts.jobDir = paths->JobDir() != nullptr ? paths->JobDir() : L"";
  if (auto* core = dynamic_cast<TheNetworkManager*>(manager)) {
    facts.jobFiles = [core](uint32_t handle, ManagerFacts::JobFiles& files) {
      SimpleLockGuard guard(core->QueueLock());
      // A job just submitted may still wait in the manager's change queue: it has its
      // folder and archive already.
      TheJobManager* job = core->JobOrPending(handle);
      if (job == nullptr) return false;
      files.archive = job->ArchivePath();
      files.sent = job->Started();
      return true;
    };
    facts.listenToNotices = [core](std::weak_ptr<const ManagerFacts::NoticeListener> listener) {
      core->SetNoticeListener(std::move(listener));
    };
  }
  return facts;
}

QSConduitServerImp* startGateway(NetworkManager* manager, QSConduitServerImp::DaemonRunner daemon,
                                 QSConduitServerImp::ServingHook serving) {
  assert(theQsConduitServer == nullptr && "theQsConduitServer == 0");
  if (theQsConduitServer != nullptr || manager == nullptr) return theQsConduitServer;
  scopeListeners();
  ManagerFacts facts = factsOf(manager);
  const std::wstring config = prepareConfigFiles(facts.netDir, facts.rootDir);
  theQsConduitServer =
      new QSConduitServerImp(std::move(facts), toUtf8(config), std::move(daemon), std::move(serving));
  return theQsConduitServer;
}

bool gatewayThreadLeftBehind() { return threadLeftBehind().load(); }

void stopGateway() {
  QSConduitServerImp* gateway = theQsConduitServer;
  theQsConduitServer = nullptr;
  delete gateway;
}

}  // namespace nrConduit
