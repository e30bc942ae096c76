// The gateway object: configuration files, start and stop of its thread, the configuration
// keys it reads and sets, its identity and the log bridge. The node tree is in nodetree.cpp.
#include "src/conduit/source/nr_conduitServer.h"

#include <cassert>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>

#include "ConduitBaseServerAPI.h"
#include "foundation/core/globallog.h"
#include "manager/jobmanager.h"
#include "manager/joblist.h"
#include "manager/themanager.h"
#include "src/conduit/source/gatewaytext.h"

QSConduitServerImp* theQsConduitServer = nullptr;

namespace nrConduit {

namespace {
namespace fs = std::filesystem;

void logManager(uint32_t level, const std::string& text) {
  nrSysLogBase::GlobalLogText(level, toWide(text).c_str());
}

// Copies the sample to the target unless the target exists.
void prepareFile(const std::wstring& target, const std::wstring& sample) {
  std::error_code error;
  if (fs::exists(fs::path(target), error)) return;
  if (!fs::exists(fs::path(sample), error)) {
    logManager(LOG_WARNING, format(msg::ConfigFileNotFound(), toUtf8(sample).c_str()));
    return;
  }
  if (!fs::copy_file(fs::path(sample), fs::path(target), fs::copy_options::skip_existing, error) || error) {
    logManager(LOG_ERROR, format(msg::ConfigFileCreateFailed(), toUtf8(target).c_str()));
  }
}

std::wstring joinFolder(const std::wstring& folder, const wchar_t* name) {
  if (!folder.empty() && folder.back() == L'/') return folder + name;
  return folder + L"/" + name;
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

QSConduitServerImp::QSConduitServerImp(nrConduit::ManagerFacts facts, const std::string& configPath,
                                       DaemonRunner daemon)
    : ConduitServerAPI(configPath.c_str()), facts_(std::move(facts)), daemon_(std::move(daemon)) {
  SetThreadName("conduitgw");
  Start();
}

QSConduitServerImp::~QSConduitServerImp() {
  stopping_ = true;
  const auto started = std::chrono::steady_clock::now();
  bool warned = false;
  for (;;) {
    shutdown(true);
    if (!ThreadActive()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!warned && std::chrono::steady_clock::now() - started > std::chrono::milliseconds(kStopWarnMs)) {
      warned = true;
      nrSysLogBase::GlobalLogText(LOG_WARNING, L"The Conduit gateway is still stopping; waiting for its thread.");
    }
  }
  Join();
}

void QSConduitServerImp::Run() {
  nrSysLogBase::GlobalLog(LOG_DEBUG, L"QS Conduit Server Connecting to QS port %d", facts_.port);
  nrManagerApi2010* session =
      nrConduit::openManagerSession(facts_.port, [this] { return stopping_.load(); });
  if (session == nullptr) return;
  session_ = session;
  if (!stopping_.load()) {
    nrSysLogBase::GlobalLogText(LOG_DEBUG, L"QS Conduit Server entering main loop...");
    if (daemon_) daemon_(&nrConduit::logCallback);
  }
  nrSysLogBase::GlobalLogText(LOG_DEBUG, L"QS Conduit Server disconnecting...");
  session_ = nullptr;
  nrConduit::closeManagerSession(session);
}

void QSConduitServerImp::initialize(int, char**) {
  ConduitStr text;
  const bool configured = getConfigValue("Security", "QuillstoneAdministrators", text, "root");
  rights_ = nrConduit::Rights(nrConduit::UserList::fromText(text.c_str()), configured);
  if (!configured) {
    nrSysLogBase::GlobalLogText(LOG_WARNING,
                                L"No Conduit administrators are configured (Security, QuillstoneAdministrators): "
                                L"\"root\" counts as administrator only for connections from this machine.");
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
  nrManagerApi2010* s = session_.load();
  if (s == nullptr) throw Exception(ConduitServiceUnavailableText());
  return *s;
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
  if (auto* core = dynamic_cast<TheNetworkManager*>(manager)) {
    facts.archivePath = [core](uint32_t handle, std::wstring& path) {
      SimpleLockGuard guard(core->QueueLock());
      TheJobManager* job = core->Jobs().FindJob(handle);
      if (job == nullptr) return false;
      path = job->ArchivePath();
      return true;
    };
  }
  return facts;
}

QSConduitServerImp* startGateway(NetworkManager* manager, QSConduitServerImp::DaemonRunner daemon) {
  assert(theQsConduitServer == nullptr && "theQsConduitServer == 0");
  if (theQsConduitServer != nullptr || manager == nullptr) return theQsConduitServer;
  ManagerFacts facts = factsOf(manager);
  const std::wstring config = prepareConfigFiles(facts.netDir, facts.rootDir);
  theQsConduitServer = new QSConduitServerImp(std::move(facts), toUtf8(config), std::move(daemon));
  return theQsConduitServer;
}

void stopGateway() {
  QSConduitServerImp* gateway = theQsConduitServer;
  theQsConduitServer = nullptr;
  delete gateway;
}

}  // namespace nrConduit
