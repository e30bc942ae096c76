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

  // 1. Broken pipes are write errors, never signals.
  static Conduit::CoSignalHandler_SIGPIPE pipeGuard(nullptr);

  // 2. Program directory and configuration path.
  const std::string programDir = programDirectory(argc, argv);
  std::string configFile = (std::filesystem::path(programDir) / "cfg" / "conduitd.cfg").string();
  if (configPath != nullptr && *configPath != '\0') configFile = configPath;

  // 3. Special forms.
  bool singleConnection = false;
  int childSocket = 0;
  std::string daemonListFile;
  if (argc > 2 && std::strcmp(argv[argc - 3], "-processSocketAsConnection") == 0) {
    childSocket = std::atoi(argv[argc - 2]);
    daemonListFile = argv[argc - 1];
    if (daemonListFile == "none") daemonListFile.clear();
    argc -= 3;
    singleConnection = true;
  }
  bool shutdownMode = false;
  bool parseOptions = argc >= 1;
  if (argc == 2 && std::strcmp(argv[1], "--Shutdown") == 0) {
    shutdownMode = true;
    parseOptions = false;
  }

  // 4. Options.
  std::string resourceFile, dumpFile, language;
  bool configRead = false;
  if (parseOptions) {
    std::string options = kOptions;
    if (optionHook != nullptr) {
      const char* extra = optionHook->getOptString();
      for (const char* p = extra != nullptr ? extra : ""; *p != '\0'; ++p) {
        if (*p != ':' && std::strchr(kOptions, *p) != nullptr) {
          D_ERROR("Server implementation used reserved command line switch '%c'.", *p);
          return 1;
        }
      }
      options += extra != nullptr ? extra : "";
    }
    ConduitDaemonOptions::reset();
    for (int c; (c = ConduitDaemonOptions::getopt(argc, argv, options.c_str())) != -1;) {
      const char* arg = ConduitDaemonOptions::optarg;
      switch (c) {
        case 's':
          shutdownMode = true;
          break;
        case 'c':
          configFile = arg;
          if (isRegularFile(configFile)) {
            ConduitServerAPI::loadConfiguration(configFile.c_str());
            configRead = true;
          } else {
            D_WARN("-%c option is used but specified path leads to no config file.", 'c');
          }
          break;
        case 'R':
          resourceFile = arg;
          break;
        case 'D':
          dumpFile = arg;
          break;
        case 'L':
          language = arg;
          break;
        case 'd':
          break;
        case 'h':
          usage(argv[0]);
          return 1;
        default:
          if (optionHook != nullptr) optionHook->getOpt(c, arg);
          break;
      }
    }
  }

  // 5. The client library.
  if (!ConduitClientInit()) {
    D_ERROR("Unable to initialize network services.");
    return 1;
  }

  // 6. Configuration file.
  const char* envConfig = std::getenv("CONDUITD_CONFIG");
  if (envConfig != nullptr && *envConfig != '\0') configFile = envConfig;
  if (!configRead) ConduitServerAPI::loadConfiguration(configFile.c_str());

  // 7. Logging.
  int maxSize = 50, maxFiles = 50;
  ConduitServerAPI::getConfigValue("Logger", "MaxLogFileSizeInMB", maxSize, 50);
  ConduitServerAPI::getConfigValue("Logger", "MaxNumLogFiles", maxFiles, 50);
  const std::string level = configString("Logger", "Level", "");
  if (level.empty()) {
    CoMsg::setDefaultFilterLevel(CoMsg::NOTICE_LEVEL);
  } else if (CoMsg::stringToLevel(level.c_str()) == CoMsg::NO_LEVEL) {
    D_ERROR("Invalid logger level detected in config file: '%s'", level.c_str());
  } else {
    CoMsg::setFilterLevel(CoMsg::stringToLevel(level.c_str()));
  }
  std::unique_ptr<Conduit::CoAsyncLogger> logger;
  struct RouterGuard {
    bool installed = false;
    ~RouterGuard() {
      if (installed) MsgRouter::get().uninstall();
    }
  } routerGuard;
  if (logCallback != nullptr) {
    MsgRouter::get().install(logCallback);
    routerGuard.installed = true;
  } else {
    const char* envLog = std::getenv("CONDUITD_LOG");
    std::string logDir = (envLog != nullptr && *envLog != '\0')
                             ? std::string(envLog)
                             : configString("Logger", "LogDir", (std::filesystem::path(programDir) / "log").c_str());
    std::string defaultName = argc >= 1 && argv != nullptr ? fileBaseName(argv[0]) : "conduitd";
    const std::string logName = configString("Logger", "LogFilename", defaultName.c_str());
    std::error_code error;
    std::filesystem::create_directories(logDir, error);
    logger = std::make_unique<Conduit::CoAsyncLogger>(logName.c_str(), logDir.c_str(), maxFiles, maxSize,
                                                      CoMsg::NO_LEVEL);
    logger->start();
  }

  int exitCode = 0;
  ConduitDaemonInfo info;
  {
    Run run;
    try {
      // 8. Identity.
      ConduitDaemonIdentity::refreshInterfaces();
      ConduitDaemonIdentity::readDisplayName(info);
      ConduitDaemonIdentity::readHostName(info);
      ConduitDaemonIdentity::selectMetadataInterfaces(info);
      ConduitDaemonIdentity::selectDataInterfaces(info);
      int configuredNodePort = 0;
      ConduitDaemonIdentity::setPorts(info, singleConnection, configuredNodePort);

      if (shutdownMode) {
        // 9.
        exitCode = sendShutdownRequest(configuredNodePort);
      } else {
        // 10.
        D_NOTICE("Starting Conduit Server daemon version %s [%s%s].", "2015.pr34", "5449", "");
        D_NOTICE("Conduit config file: %s%s.", configFile.c_str(), isRegularFile(configFile) ? "" : " (not present)");
        // 11, 12.
        run.context = std::make_unique<ConduitServerContext>(info.getNodePort(), info.getNodePortLast());
        run.base = std::make_unique<ConduitBaseServerAPI>(info, *run.context);
        run.publishBase(run.base.get());
        if (singleConnection) run.base->updateDaemonInfo([&](ConduitDaemonInfo& i) { i.setNodePort(configuredNodePort); });
        // 13.
        if (!initCallback(argc, argv, singleConnection))
          CoException(__LINE__, __FILE__).fire("Server plug-in initialization failed.", nullptr);
        // 14.
        if (resourceFile.empty()) {
          resourceFile = configString("Localization", "ResourceFilePath", "");
          if (!resourceFile.empty() && std::filesystem::path(resourceFile).is_relative())
            resourceFile = (std::filesystem::path(configFile).parent_path() / resourceFile).string();
        }
        if (language.empty()) language = configString("Localization", "Language", "ENG");
        try {
          if (!resourceFile.empty()) Conduit::CoLocale::load(resourceFile.c_str(), language.c_str());
        } catch (...) {
        }
        if (!dumpFile.empty()) Conduit::CoLocale::dump(dumpFile.c_str());
        // 15.
        ConduitNodeServerAPI* nodeServer = ConduitNodeServerAPI::instance();
        CO_CHECK(nodeServer != nullptr && "nodeServer");
        nodeServer->registerMethods(*run.context);
        // 16.
        ConduitDaemonInfo described = run.base->daemonInfo();
        ConduitDaemonIdentity::completeIdentity(described);
        run.base->updateDaemonInfo([&](ConduitDaemonInfo& i) { i = described; });
        // 17.
        int readAheads = 0;
        ConduitServerAPI::getConfigValue("Server", "NumReadAheadThreads", readAheads, 0);
        run.frameServer = std::make_unique<ConduitFrameServer>(readAheads, run.base->daemonInfo());
        // 18, 19.
        bool running = true;
        if (!singleConnection && nodeServer->forkOnConnection()) {
          D_WARN("Serving each connection in a process of its own is not supported here; connections are served in "
                 "this process");
          run.base->updateDaemonInfo([](ConduitDaemonInfo& i) { i.setFramePort(0); });
        } else {
          const std::string translationDb = configString(
              "PathTranslation", "FilePath",
              (std::filesystem::path(programDir) / "cfg" / "conduit_path_translation_db.xml").c_str());
          ConduitBaseServerAPI::startPathTranslationService(translationDb);
          run.frameServer->start();
          running = run.frameServer->running();
          if (running) {
            const int framePort = run.frameServer->port();
            run.base->updateDaemonInfo([framePort](ConduitDaemonInfo& i) { i.setFramePort(framePort); });
          }
        }
        if (running) {
          // 20.
          ConduitDaemonInfo current = run.base->daemonInfo();
          run.discovery = ConduitStartDiscoveryServer(current, childSocket, daemonListFile.c_str());
          run.monitor = std::make_unique<ConduitNetworkMonitor>();
          nodeServer->initialized();
          D_NOTICE("Waiting for remote connections on %s", current.getDisplayName());
          D_NOTICE("Conduit node port %d, frame port %d.", current.getNodePort(), current.getFramePort());
          if (singleConnection) {
            D_DEBUG("Calling serverContext.handleSocket(%i)", childSocket);
            run.context->handleSocket(childSocket);
          }
          if (stopRequested.load()) run.base->shutdown(false);
          run.base->run();
          if (singleConnection) {
            std::fflush(nullptr);
            std::_Exit(exitCode);
          }
          run.monitor.reset();
        } else {
          // 21.
          exitCode = 1;
        }
        // 22, 23.
        run.stopServices();
        // 24.
        uninitCallback();
        // 25.
        run.destroyRest();
      }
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

  // 26.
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
