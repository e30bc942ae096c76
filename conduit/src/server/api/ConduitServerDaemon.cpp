// The daemon body. The start-up runs in a fixed order (command line, configuration, logging,
// identity, node-port server, base server, the implementation's start hook, resource strings,
// node methods, identity second half, frame server, path translation, discovery, network
// monitor) and the teardown undoes it from the last object made, also when a step throws.
// Every object of a run lives in one Run record on the caller's stack; the module keeps only
// what another thread must reach: the running base server (for a stop request) and the flags.
#include "ConduitServerDaemon.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "ConduitBaseClientAPI.h"
#include "ConduitBaseServerAPI.h"
#include "ConduitClient.h"
#include "ConduitClientConnection.h"
#include "ConduitDaemonIdentity.h"
#include "ConduitFrameServer.h"
#include "ConduitMulticastClient.h"
#include "ConduitMulticastServer.h"
#include "ConduitNodeServerAPI.h"
#include "ConduitServerContext.h"
#include "fileUtil/CoLocale.h"
#include "logger/CoAsyncLogger.h"
#include "loggerBase/CoMsg.h"
#include "osal/CoCheck.h"
#include "osal/CoException.h"
#include "osal/CoSignalHandler.h"

using Conduit::CoException;
using Conduit::CoMsg;
using Conduit::CoMsgBuilder;

#define D_DEBUG CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postDebug)
#define D_NOTICE CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postNotice)
#define D_WARN CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postWarning)
#define D_ERROR CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postError)
#define D_SHELL CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postShell)

namespace {

const char* const kOptions = "c:sD:R:L:hd";

std::atomic<bool> bodyRunning{false};
std::atomic<bool> stopRequested{false};
std::mutex baseMutex;
ConduitBaseServerAPI* runningBase = nullptr;  // guarded by baseMutex

const char* fileBaseName(const char* file) {
  const char* slash = file != nullptr ? std::strrchr(file, '/') : nullptr;
  return slash != nullptr ? slash + 1 : (file != nullptr ? file : "");
}

// The router of a host's log callback. It lives for the whole process: uninstall() makes the
// default router current again, clears the callback and waits until no thread is still inside
// it, so no line reaches the host after the daemon body returned.
class MsgRouter : public CoMsg::Router {
 public:
  static MsgRouter& get() {
    static MsgRouter* router = new MsgRouter;
    return *router;
  }
  void install(ConduitLogCallback callback) {
    callback_.store(callback);
    CoMsg::setRouter(this);
  }
  void uninstall() {
    if (CoMsg::router() == this) CoMsg::setRouter(nullptr);
    callback_.store(nullptr);
    while (inside_.load() != 0) std::this_thread::yield();
  }
  void post(const CoMsg& msg) const override {
    inside_.fetch_add(1);
    ConduitLogCallback callback = callback_.load();
    if (callback != nullptr) {
      callback(static_cast<ConduitServerAPI::Level>(msg.getLevel()), msg.getText().c_str(),
               fileBaseName(msg.getFile().c_str()), msg.getLine());
    } else {
      CoMsg::defaultRouter()->post(msg);
    }
    inside_.fetch_sub(1);
  }

 private:
  std::atomic<ConduitLogCallback> callback_{nullptr};
  mutable std::atomic<int> inside_{0};
};

std::string programDirectory(int argc, char** argv) {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::path cwd = fs::current_path(error);
  if (argc < 1 || argv == nullptr || argv[0] == nullptr) return cwd.string();
  const fs::path program(argv[0]);
  const fs::path folder = program.parent_path();
  return (program.is_absolute() ? folder : cwd / folder).lexically_normal().string();
}

bool isRegularFile(const std::string& path) {
  std::error_code error;
  return !path.empty() && std::filesystem::is_regular_file(path, error);
}

std::string configString(const char* section, const char* key, const char* defaultValue) {
  ConduitStr value;
  ConduitServerAPI::getConfigValue(section, key, value, defaultValue);
  return value.c_str();
}

int sendShutdownRequest(int nodePort) {
  try {
    ConduitServerId id(nodePort, "localhost");
    ConduitClientConnection connection(id);
    ConduitBaseClientAPI client(&connection);
    if (!client.shutdown()) {
      D_SHELL("Server is not running.");
      return 0;
    }
    if (!client.ping(2000)) {
      D_SHELL("Server has been shut down.");
      return 0;
    }
    D_SHELL("Conduit shutdown unsuccessful.");
    return 1;
  } catch (...) {
    D_SHELL("Conduit shutdown unsuccessful.");
    return 1;
  }
}

void usage(const char* program) {
  std::string text = std::string("Usage: ") + program +
                     "\n  [-s] (shutdown server)\n  [-c <config file>]\n  [-R <resource strings file>]\n  [-D "
                     "<resource strings dump file>]\n  [-L <language (*ENG, FRA, DEU, CHS, JPN)>]\n  [-d] (daemonize)\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// The objects of one run, torn down from the last made.
struct Run {
  std::unique_ptr<ConduitServerContext> context;
  std::unique_ptr<ConduitBaseServerAPI> base;
  std::unique_ptr<ConduitFrameServer> frameServer;
  bool discovery = false;
  std::unique_ptr<ConduitNetworkMonitor> monitor;

  void publishBase(ConduitBaseServerAPI* b) {
    std::lock_guard<std::mutex> guard(baseMutex);
    runningBase = b;
  }
  void stopServices() {
    monitor.reset();
    if (frameServer) frameServer->stop();
    if (discovery) {
      ConduitMulticastClient::destroyInstance();
      discovery = false;
    }
  }
  // The base is destroyed under the lock a stop request holds, so a request that finds
  // it (as the running base or as the process's base instance) never reaches a base being
  // destroyed.
  void destroyRest() {
    // The request worker may still run a method that reads the base and the frame server:
    // it ends before they go.
    if (context) context->stopWorker();
    frameServer.reset();
    {
      std::lock_guard<std::mutex> guard(baseMutex);
      runningBase = nullptr;
      base.reset();
    }
    context.reset();
  }
  ~Run() {
    stopServices();
    destroyRest();
  }
};

}  // namespace

bool ConduitServerDaemonRequestStop(bool wake) {
  stopRequested = true;
  std::lock_guard<std::mutex> guard(baseMutex);
  if (runningBase != nullptr) return runningBase->shutdown(wake);
  // A base server that a host runs by itself, outside the daemon body.
  if (ConduitBaseServerAPI* base = ConduitBaseServerAPI::instance()) return base->shutdown(wake);
  return bodyRunning.load();
}

void ConduitServerDaemonClearStop() { stopRequested = false; }

bool ConduitServerDaemonStopRequested() { return stopRequested.load(); }

namespace ConduitDaemonOptions {

const char* optarg = nullptr;
int optind = 1;
namespace {
int position = 0;  // letter within the current argument; 0 = at its start
}

void reset() {
  optarg = nullptr;
  optind = 1;
  position = 0;
}

int getopt(int argc, char** argv, const char* options) {
  optarg = nullptr;
  if (position == 0) {
    if (optind >= argc || argv[optind] == nullptr) return -1;
    const char* word = argv[optind];
    if (word[0] != '-' && word[0] != '/') return -1;
    if (word[1] == '\0' || std::strcmp(word, "--") == 0) {
      ++optind;
      return -1;
    }
    position = 1;
  }
  const char* word = argv[optind];
  const int letter = static_cast<unsigned char>(word[position]);
  ++position;
  const bool lastLetter = word[position] == '\0';
  const char* spec = letter != ':' ? std::strchr(options, letter) : nullptr;
  auto nextWord = [&] {
    ++optind;
    position = 0;
  };
  if (spec == nullptr) {
    if (lastLetter) nextWord();
    return '?';
  }
  if (spec[1] != ':') {
    if (lastLetter) nextWord();
    return letter;
  }
  if (!lastLetter) {
    optarg = word + position;
    nextWord();
    return letter;
  }
  nextWord();
  if (optind >= argc || argv[optind] == nullptr) return '?';
  optarg = argv[optind];
  ++optind;
  return letter;
}

}  // namespace ConduitDaemonOptions

namespace {

// What the command line and the configuration decide for one run.
struct DaemonSettings {
  std::string programDir;
  std::string configFile;
  bool configRead = false;  // "-c" named a file that was loaded
  // "-processSocketAsConnection <socket> <daemon list file>": serve one accepted connection.
  bool singleConnection = false;
  int childSocket = 0;
  std::string daemonListFile;
  bool shutdownMode = false;  // "-s" or "--Shutdown": ask the running daemon to stop
  std::string resourceFile, dumpFile, language;
};

// The program's folder and the configuration path (the implementation's path, or
// cfg/conduitd.cfg beside the program).
void daemonLocateConfiguration(int argc, char** argv, const char* configPath, DaemonSettings& settings) {
  settings.programDir = programDirectory(argc, argv);
  settings.configFile = (std::filesystem::path(settings.programDir) / "cfg" / "conduitd.cfg").string();
  if (configPath != nullptr && *configPath != '\0') settings.configFile = configPath;
}

// The special forms. The single-connection form's three last words leave argc.
// Answers whether the options are to be parsed.
bool daemonReadSpecialForms(int& argc, char** argv, DaemonSettings& settings) {
  if (argc > 2 && std::strcmp(argv[argc - 3], "-processSocketAsConnection") == 0) {
    settings.childSocket = std::atoi(argv[argc - 2]);
    settings.daemonListFile = argv[argc - 1];
    if (settings.daemonListFile == "none") settings.daemonListFile.clear();
    argc -= 3;
    settings.singleConnection = true;
  }
  if (argc == 2 && std::strcmp(argv[1], "--Shutdown") == 0) {
    settings.shutdownMode = true;
    return false;
  }
  return argc >= 1;
}

// The options, the daemon's and the implementation's. False when the daemon is to
// end at once with exit code 1 (a reserved letter taken by the implementation, or "-h").
bool daemonReadOptions(int argc, char** argv, ConduitGetOpt* optionHook, DaemonSettings& settings) {
  std::string options = kOptions;
  if (optionHook != nullptr) {
    const char* extra = optionHook->getOptString();
    for (const char* p = extra != nullptr ? extra : ""; *p != '\0'; ++p) {
      if (*p != ':' && std::strchr(kOptions, *p) != nullptr) {
        D_ERROR("Server implementation used reserved command line switch '%c'.", *p);
        return false;
      }
    }
    options += extra != nullptr ? extra : "";
  }
  ConduitDaemonOptions::reset();
  for (int c; (c = ConduitDaemonOptions::getopt(argc, argv, options.c_str())) != -1;) {
    const char* arg = ConduitDaemonOptions::optarg;
    switch (c) {
      case 's':
        settings.shutdownMode = true;
        break;
      case 'c':
        settings.configFile = arg;
        if (isRegularFile(settings.configFile)) {
          ConduitServerAPI::loadConfiguration(settings.configFile.c_str());
          settings.configRead = true;
        } else {
          D_WARN("-%c option is used but specified path leads to no config file.", 'c');
        }
        break;
      case 'R':
        settings.resourceFile = arg;
        break;
      case 'D':
        settings.dumpFile = arg;
        break;
      case 'L':
        settings.language = arg;
        break;
      case 'd':
        break;
      case 'h':
        usage(argv[0]);
        return false;
      default:
        if (optionHook != nullptr) optionHook->getOpt(c, arg);
        break;
    }
  }
  return true;
}

// CONDUITD_CONFIG replaces the path; the file is read unless "-c" read one already.
void daemonLoadConfiguration(DaemonSettings& settings) {
  const char* envConfig = std::getenv("CONDUITD_CONFIG");
  if (envConfig != nullptr && *envConfig != '\0') settings.configFile = envConfig;
  if (!settings.configRead) ConduitServerAPI::loadConfiguration(settings.configFile.c_str());
}

// The level filter from the configuration.
void daemonSetLogLevel() {
  const std::string level = configString("Logger", "Level", "");
  if (level.empty()) {
    CoMsg::setDefaultFilterLevel(CoMsg::NOTICE_LEVEL);
  } else if (CoMsg::stringToLevel(level.c_str()) == CoMsg::NO_LEVEL) {
    D_ERROR("Invalid logger level detected in config file: '%s'", level.c_str());
  } else {
    CoMsg::setFilterLevel(CoMsg::stringToLevel(level.c_str()));
  }
}

// Without a host's log callback: log files through the asynchronous
// logger, in CONDUITD_LOG, else the configured folder, else log/ beside the program.
std::unique_ptr<Conduit::CoAsyncLogger> daemonStartLogFiles(int argc, char** argv, const DaemonSettings& settings) {
  int maxSize = 50, maxFiles = 50;
  ConduitServerAPI::getConfigValue("Logger", "MaxLogFileSizeInMB", maxSize, 50);
  ConduitServerAPI::getConfigValue("Logger", "MaxNumLogFiles", maxFiles, 50);
  const char* envLog = std::getenv("CONDUITD_LOG");
  const std::string defaultDir = (std::filesystem::path(settings.programDir) / "log").string();
  const std::string logDir = (envLog != nullptr && *envLog != '\0')
                                 ? std::string(envLog)
                                 : configString("Logger", "LogDir", defaultDir.c_str());
  const std::string defaultName = argc >= 1 && argv != nullptr ? fileBaseName(argv[0]) : "conduitd";
  const std::string logName = configString("Logger", "LogFilename", defaultName.c_str());
  std::error_code error;
  std::filesystem::create_directories(logDir, error);
  auto logger = std::make_unique<Conduit::CoAsyncLogger>(logName.c_str(), logDir.c_str(), maxFiles, maxSize,
                                                         CoMsg::NO_LEVEL);
  logger->start();
  return logger;
}

// The daemon's identity; answers the configured first node port.
int daemonReadIdentity(ConduitDaemonInfo& info, bool singleConnection) {
  ConduitDaemonIdentity::refreshInterfaces();
  ConduitDaemonIdentity::readDisplayName(info);
  ConduitDaemonIdentity::readHostName(info);
  ConduitDaemonIdentity::selectMetadataInterfaces(info);
  ConduitDaemonIdentity::selectDataInterfaces(info);
  int configuredNodePort = 0;
  ConduitDaemonIdentity::setPorts(info, singleConnection, configuredNodePort);
  return configuredNodePort;
}

// The node-port server and the base server over it.
void daemonStartBaseServer(Run& run, ConduitDaemonInfo& info, bool singleConnection, int configuredNodePort) {
  run.context = std::make_unique<ConduitServerContext>(info.getNodePort(), info.getNodePortLast());
  run.base = std::make_unique<ConduitBaseServerAPI>(info, *run.context);
  run.publishBase(run.base.get());
  if (singleConnection) run.base->updateDaemonInfo([&](ConduitDaemonInfo& i) { i.setNodePort(configuredNodePort); });
}

// The resource strings ("-R", else the configured file beside the configuration)
// in the language of "-L", else the configured one; a file that cannot be read is ignored.
void daemonLoadResourceStrings(DaemonSettings& settings) {
  if (settings.resourceFile.empty()) {
    settings.resourceFile = configString("Localization", "ResourceFilePath", "");
    if (!settings.resourceFile.empty() && std::filesystem::path(settings.resourceFile).is_relative()) {
      settings.resourceFile =
          (std::filesystem::path(settings.configFile).parent_path() / settings.resourceFile).string();
    }
  }
  if (settings.language.empty()) settings.language = configString("Localization", "Language", "ENG");
  try {
    if (!settings.resourceFile.empty()) {
      Conduit::CoLocale::load(settings.resourceFile.c_str(), settings.language.c_str());
    }
  } catch (...) {
  }
  if (!settings.dumpFile.empty()) Conduit::CoLocale::dump(settings.dumpFile.c_str());
}

// The node methods on the node port, then the second half of the identity.
ConduitNodeServerAPI& daemonRegisterNodeServer(Run& run) {
  ConduitNodeServerAPI* nodeServer = ConduitNodeServerAPI::instance();
  CO_CHECK(nodeServer != nullptr && "nodeServer");
  nodeServer->registerMethods(*run.context);
  ConduitDaemonInfo described = run.base->daemonInfo();
  ConduitDaemonIdentity::completeIdentity(described);
  run.base->updateDaemonInfo([&](ConduitDaemonInfo& i) { i = described; });
  return *nodeServer;
}

// The frame server and, unless connections were to be served in processes of
// their own, the path translation service and the frame port. False when the frame server
// did not start.
bool daemonStartFrameServices(Run& run, ConduitNodeServerAPI& nodeServer, const DaemonSettings& settings) {
  int readAheads = 0;
  ConduitServerAPI::getConfigValue("Server", "NumReadAheadThreads", readAheads, 0);
  run.frameServer = std::make_unique<ConduitFrameServer>(readAheads, run.base->daemonInfo());
  if (!settings.singleConnection && nodeServer.forkOnConnection()) {
    D_WARN("Serving each connection in a process of its own is not supported here; connections are served in "
           "this process");
    run.base->updateDaemonInfo([](ConduitDaemonInfo& i) { i.setFramePort(0); });
    return true;
  }
  const std::string defaultDb =
      (std::filesystem::path(settings.programDir) / "cfg" / "conduit_path_translation_db.xml").string();
  ConduitBaseServerAPI::startPathTranslationService(configString("PathTranslation", "FilePath", defaultDb.c_str()));
  run.frameServer->start();
  if (!run.frameServer->running()) return false;
  const int framePort = run.frameServer->port();
  run.base->updateDaemonInfo([framePort](ConduitDaemonInfo& i) { i.setFramePort(framePort); });
  return true;
}

// Discovery and the network monitor, then the node and base requests on this
// thread until a stop is asked. The single-connection form serves its one connection and
// ends the process here.
void daemonServe(Run& run, ConduitNodeServerAPI& nodeServer, const DaemonSettings& settings) {
  ConduitDaemonInfo current = run.base->daemonInfo();
  run.discovery = ConduitStartDiscoveryServer(current, settings.childSocket, settings.daemonListFile.c_str());
  run.monitor = std::make_unique<ConduitNetworkMonitor>();
  nodeServer.initialized();
  D_NOTICE("Waiting for remote connections on %s", current.getDisplayName());
  D_NOTICE("Conduit node port %d, frame port %d.", current.getNodePort(), current.getFramePort());
  if (settings.singleConnection) {
    D_DEBUG("Calling serverContext.handleSocket(%i)", settings.childSocket);
    run.context->handleSocket(settings.childSocket);
  }
  if (stopRequested.load()) run.base->shutdown(false);
  run.base->run();
  if (settings.singleConnection) {
    std::fflush(nullptr);
    std::_Exit(0);
  }
  run.monitor.reset();
}

// One run of the daemon, from its start to its teardown. Answers the exit
// code; throws when a step fails (Run then tears down what was made, and the
// implementation's stop hook is not called).
int daemonRun(Run& run, ConduitDaemonInfo& info, int& argc, char**& argv, DaemonSettings& settings,
              int configuredNodePort, bool (*initCallback)(int&, char**&, bool), void (*uninitCallback)()) {
  D_NOTICE("Starting Conduit Server daemon version %s [%s%s].", "2015.pr34", "5449", "");
  D_NOTICE("Conduit config file: %s%s.", settings.configFile.c_str(),
           isRegularFile(settings.configFile) ? "" : " (not present)");
  daemonStartBaseServer(run, info, settings.singleConnection, configuredNodePort);
  if (!initCallback(argc, argv, settings.singleConnection)) {
    CoException(__LINE__, __FILE__).fire("Server plug-in initialization failed.", nullptr);
  }
  daemonLoadResourceStrings(settings);
  ConduitNodeServerAPI& nodeServer = daemonRegisterNodeServer(run);
  int exitCode = 0;
  if (daemonStartFrameServices(run, nodeServer, settings)) {
    daemonServe(run, nodeServer, settings);
  } else {
    exitCode = 1;
  }
  run.stopServices();
  uninitCallback();
  run.destroyRest();
  return exitCode;
}

// The router of a host's log callback is current while the body runs.
struct RouterGuard {
  bool installed = false;
  ~RouterGuard() {
    if (installed) MsgRouter::get().uninstall();
  }
};

}  // namespace

int ConduitServerDaemonMain(bool (*initCallback)(int&, char**&, bool), void (*uninitCallback)(), int argc,
                            char** argv, ConduitGetOpt* optionHook, const char* configPath,
                            ConduitLogCallback logCallback) {
  bool expected = false;
  CO_CHECK(bodyRunning.compare_exchange_strong(expected, true) && "one daemon body per process");
  struct BodyFlag {
    ~BodyFlag() {
      stopRequested = false;
      bodyRunning = false;
    }
  } bodyFlag;

  // Broken pipes are write errors, never signals.
  static Conduit::CoSignalHandler_SIGPIPE pipeGuard(nullptr);

  DaemonSettings settings;
  daemonLocateConfiguration(argc, argv, configPath, settings);
  if (daemonReadSpecialForms(argc, argv, settings) && !daemonReadOptions(argc, argv, optionHook, settings)) return 1;
  if (!ConduitClientInit()) {
    D_ERROR("Unable to initialize network services.");
    return 1;
  }
  daemonLoadConfiguration(settings);
  daemonSetLogLevel();
  std::unique_ptr<Conduit::CoAsyncLogger> logger;
  RouterGuard routerGuard;
  if (logCallback != nullptr) {
    MsgRouter::get().install(logCallback);
    routerGuard.installed = true;
  } else {
    logger = daemonStartLogFiles(argc, argv, settings);
  }

  int exitCode = 0;
  ConduitDaemonInfo info;
  {
    Run run;
    try {
      const int configuredNodePort = daemonReadIdentity(info, settings.singleConnection);
      exitCode = settings.shutdownMode
                     ? sendShutdownRequest(configuredNodePort)
                     : daemonRun(run, info, argc, argv, settings, configuredNodePort, initCallback, uninitCallback);
    } catch (const CoException& e) {
      CoMsgBuilder<0>(e.fileName(), e.lineNumber(), CoMsg::postNotice)("%s", e.expertData());
      D_ERROR("%s", e.what());
      exitCode = 1;
    } catch (const std::exception& e) {
      D_ERROR("%s", e.what());
      exitCode = 1;
    } catch (...) {
      D_ERROR("Unknown exception caught.");
      exitCode = 1;
    }
    // After a failure the implementation's stop hook is not called; Run tears down the rest.
  }

  ConduitClientUninit();
  if (exitCode == 0) {
    D_NOTICE("Server shutdown successfully");
  } else {
    D_ERROR("Server shutdown with error '%d'", exitCode);
  }
  if (logger) logger->finish();
  logger.reset();
  return exitCode;
}
