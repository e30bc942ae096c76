// The service hosts: `queuewarden` runs the queue manager as a service, `nodewarden` the
// render server. One source, compiled twice: FC_HOST_MANAGER selects the manager build,
// otherwise it is the server build.
//
// From a console (no $INVOCATION_ID), the first argument chooses the work:
//   -i, /i, -I, /I [account]   install the service: write and enable its systemd unit
//   -r, /r, -R, /R             remove the service: stop it when it runs, delete its unit
//   --help, -h                 print the usage on standard output and exit with 0
//   nothing                    print the usage and exit with 1
//   anything else              print the usage on standard error and exit with 1
// The whole argument is matched: "-restart" or "-info" is not an option of ours, and a
// command that the service manager acts on is never guessed from a letter. Install and
// remove exit with 0, or with 1 after printing the system's text for a failure.
//
// Install registers the installation folder (the folder of libfarmcore.so) in the machine's
// key store, sets up the installation's folders, and has the unit run the service under an
// unprivileged account: the one named after -i, or the product's system account
// ("quillstone"), created when missing. The network folder (configuration, logs, jobs) is
// given to that account. The render server runs every submitted command with these rights.
// Install refuses, saying why, what the service could not reach once systemd starts it: the
// manager's unit hides the home folders (a program, library or root in one), and the account
// must be let through every folder on the way to the program, the library and the folders.
// Those checks, the account named and a unit already there are looked at before anything is
// written, so that a refused install leaves no account, key store value or folder behind.
//
// Started by systemd ($INVOCATION_ID set, and no arguments: the unit runs the program
// without any), the program takes its service form in the foreground: it creates and initialises the
// core, starts the queue's Conduit gateway (manager build) and runs the core on the main
// thread. It tells systemd READY=1 and logs that the service has started once it serves: the
// render server at once, the manager when its gateway's ports listen (or the gateway gave up). SIGTERM, taken on
// a thread of its own, is the stop control: it tells systemd STOPPING=1, deletes the
// gateway and closes the core. The main thread destroys the core only once the core's
// run has returned to it, so the object is never released under the running thread.
// Exit codes: 0 after a stop; 1 when the core could not be created or initialised, when
// its run ended without a stop (its port was taken, it failed), or when the manager's close
// could not store the jobs, the settings or the server records (logged, so that systemd shows
// the stop as failed); 255 when the stop control could not be set up.
//
// The console form does not initialise the core: initialising opens the manager's port,
// clears the temporary folder and reloads the queue, which belong to the service that may
// be running on the machine at that moment (and would make `-r` fail while it runs). The
// texts come from the same language file in both forms. Only install sets the
// installation's folders up (and records them in the key store); the usage and remove find
// the texts by reading what is there, and write nothing.
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/core/globallog.h"
#include "foundation/core/textcodec.h"
#include "foundation/core/wformat.h"
#include "foundation/logs/nrsyslog.h"
#include "foundation/system/dynalib.h"
#include "foundation/system/files.h"
#include "foundation/system/resmgr.h"
#include "foundation/system/syspath.h"
#include "platform/service/filelimit.h"
#include "platform/registry/regstore.h"
#include "platform/service/notify.h"
#include "platform/service/serviceaccount.h"
#include "platform/service/stopcontrol.h"
#include "platform/service/unitfile.h"

#include "hosts/hostcore.h"
#include "hosts/hosttexts.h"
#if defined(FC_HOST_MANAGER)
#include "hosts/services/conduitgateway.h"
#endif

namespace {

using namespace hostcore;

#if defined(FC_HOST_MANAGER)
constexpr const char* kServiceName = "QUILLSTONE_MGR_200";
constexpr int kPathKind = kPathKindManager;
// The language file the manager core opens for its service program.
constexpr const wchar_t* kTextFile = L"queuewarden_%s.res";
constexpr const char* kCreateFailed = "Error creating manager instance";
constexpr const char* kInitFailed = "Error initializing manager";
// The manager writes only its network folder.
constexpr fcplatform::Confinement kConfinement = fcplatform::Confinement::kOwnFolderOnly;
#else
constexpr const char* kServiceName = "QUILLSTONE_SRV_200";
// The render server runs users' commands: it keeps what they may need.
constexpr fcplatform::Confinement kConfinement = fcplatform::Confinement::kRunsUserCommands;
constexpr int kPathKind = kPathKindServer;
// The language file the render-server core opens for its service program.
constexpr const wchar_t* kTextFile = L"nodewarden_%s.res";
constexpr const char* kCreateFailed = "Error creating server instance";
constexpr const char* kInitFailed = "Error initializing server";
#endif

constexpr const char* kVersion = "2016";

// Numbers of the host's texts in its language file.
enum HostText {
  kTextNeedsPlatform = 1,
  kTextTitle = 2,
  kTextUsage = 3,
  kTextInstallOption = 4,
  kTextRemoveOption = 5,
  kTextInstalled = 6,
  kTextRemoved = 7,
  kTextNoControl = 10,
  kTextNoStatus = 11,
  kTextStarted = 12,
};

// Messages logged while no log file is open (before the core's log exists, and in the
// console form): errors and warnings go to the standard error, the rest is dropped so
// that the console's own lines stay readable.
class EarlyLog : public nrSysLogCB {
 public:
  void Log(uint32_t level, const wchar_t* text) override {
    if ((level & (LOG_ERROR | LOG_WARNING)) == 0) return;
    const std::string line = fc::WideToUtf8(nrSysLogBase::LevelTag(level)) + ": " +
                             fc::WideToUtf8(text != nullptr ? text : L"") + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  void LogComplete() override {}
  uint32_t Levels() const override { return LOG_ERROR | LOG_WARNING; }
};

// The core's last errors, kept so that a service that fails (a start that fails, a run that
// ends by itself because another manager holds the port) prints them on standard error
// (the journal, or the console of a person trying the service form): the reason is then
// seen where the failure is, and not only in the UTF-16 log. A service that runs and stops
// cleanly prints nothing.
class ErrorKeeper : public nrSysLogCB {
 public:
  void Log(uint32_t level, const wchar_t* text) override {
    if ((level & LOG_ERROR) == 0) return;
    std::lock_guard<std::mutex> hold(lock_);
    if (kept_.size() == kMostKept) kept_.pop_front();
    kept_.emplace_back(text != nullptr ? text : L"");
  }
  void LogComplete() override {}
  uint32_t Levels() const override { return LOG_ERROR; }
  // Called once the core (and with it its log) is gone.
  void Print() {
    std::lock_guard<std::mutex> hold(lock_);
    for (const std::wstring& text : kept_) early_.Log(LOG_ERROR, text.c_str());
    kept_.clear();
  }

 private:
  static constexpr size_t kMostKept = 20;
  std::mutex lock_;
  std::deque<std::wstring> kept_;
  EarlyLog early_;
};

void PrintLine(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The full path of this program, or empty.
std::string ModulePath() {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return {};
  return std::string(buffer, static_cast<size_t>(n));
}

// "<text 2> version 2016": the service's display title.
std::wstring Title(const HostTexts& texts) {
  return fc::WFormat(L"%s version %hs", texts.Get(kTextTitle).c_str(), kVersion);
}

void PrintUsage(const HostTexts& texts, const char* program, FILE* stream = stdout) {
  const std::string text = fc::WideToUtf8(Title(texts)) + "\n" + texts.Utf8(kTextUsage) + "\n  " + program + " " +
                           texts.Utf8(kTextInstallOption) + "\n  " + program + " " + texts.Utf8(kTextRemoveOption) +
                           "\n";
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// Registers the folder of libfarmcore.so as the installation folder (InstallDir of the
// product key in the machine's key store): the programs then take the path configuration
// beside the library as theirs. Written by -i, not by the installation of the files, so that
// installing writes nothing outside its folder.
void RegisterInstallFolder() {
  std::wstring library;
  if (!gGetModuleFileName(reinterpret_cast<const void*>(&nrCreateSystemPath), library)) return;
  const size_t slash = library.find_last_of(L'/');
  if (slash == std::wstring::npos) return;
  fcplatform::RegKey key;
  if (key.Create(fcplatform::RegRoot::LocalMachine, "Software\\Meridane\\quillstone\\2016.0")) {
    key.SetString("InstallDir", fc::WideToUtf8(library.substr(0, slash + 1)));
  }
}

int Failed(int err) {
  PrintLine(fcplatform::SystemErrorText(err));
  return 1;
}

// The full path of libfarmcore.so, or empty.
std::string LibraryPath() {
  std::wstring library;
  if (!gGetModuleFileName(reinterpret_cast<const void*>(&nrCreateSystemPath), library)) return {};
  return fc::WideToUtf8(library);
}

// What the service must reach once systemd starts it: its program, the library, the root (its
// language files, adapters and samples) and the network folder.
struct Place {
  const char* what;
  std::string path;
  int mode;
};

constexpr const char* kInstallAdvice =
    "Install the files below /opt (cmake --install build --prefix /opt/quillstone) and run -i from there.";

// Why the unit would not let the service see every place, or "": a unit that hides the home
// folders hides whatever lies in one.
std::string UnitHidesPlace(const std::vector<Place>& places) {
  if (!fcplatform::HidesHomeFolders(kConfinement)) return {};
  for (const Place& place : places) {
    const std::string home = fcplatform::HomeFolderHolding(place.path);
    if (home.empty()) continue;
    return "The service could not reach " + std::string(place.what) + " " + place.path + ": its unit hides " + home +
           " from it, as every home folder (ProtectHome=yes). " + kInstallAdvice;
  }
  return {};
}

// Why the account would not be let through every folder on the way to every place, or "".
std::string AccountMissesPlace(const std::vector<Place>& places, const std::string& user) {
  for (const Place& place : places) {
    const int err = fcplatform::AccountCanReach(user, place.path, place.mode);
    if (err == 0) continue;
    return "The account " + user + " that runs the service could not reach " + place.what + " " + place.path + ": " +
           fcplatform::SystemErrorText(err) + ". " + kInstallAdvice;
  }
  return {};
}

// The path itself when it exists, else the nearest folder above it that does: where a folder
// still to be made will hang.
std::string ExistingFolderOnTheWay(std::string path) {
  while (!path.empty() && ::access(path.c_str(), F_OK) != 0) {
    while (!path.empty() && path.back() == '/') path.pop_back();
    const size_t slash = path.find_last_of('/');
    path = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  }
  return path;
}

// The places the service must reach: its program, the library, the root and the network
// folder (or, before it is made, the folder it will be made in).
std::vector<Place> PlacesToReach(const std::string& rootFolder, const std::string& networkFolder) {
  std::vector<Place> places{{"its program", ModulePath(), X_OK}};
  const std::string library = LibraryPath();
  if (!library.empty()) places.push_back({"the library", library, R_OK});
  if (!rootFolder.empty()) places.push_back({"the root folder", rootFolder, R_OK | X_OK});
  const std::string network = ExistingFolderOnTheWay(networkFolder);
  if (!network.empty()) places.push_back({"the network folder", network, X_OK});
  return places;
}

// The root and network folder that -i will set up, found without setting anything up: the
// root NW_ROOT_PATH names, else the folder of libfarmcore.so, with its Network folder.
void PlannedFolders(std::string& root, std::string& network) {
  const char* named = std::getenv("NW_ROOT_PATH");
  if (named != nullptr && *named != '\0') {
    root = named;
  } else {
    root = LibraryPath();
    root = root.substr(0, root.find_last_of('/') + 1);
  }
  if (!root.empty() && root.back() != '/') root += '/';
  network = root.empty() ? std::string() : root + "Network/";
}

// Why -i must not go ahead, or "": checked before it changes anything (the key store, the
// folders, the account, the unit), so that a refused install leaves the machine as it was.
// account: the one given after -i, or empty for the product's own (which may not exist yet).
std::string InstallRefusal(const std::string& account) {
  if (fcplatform::IsServiceInstalled(kServiceName)) {
    return "The service is installed already (" + fcplatform::UnitFilePath(kServiceName) + "); remove it first with -r.";
  }
  if (!account.empty()) {
    // Asked without creating: a named account must exist.
    const int err = fcplatform::EnsureServiceAccount(account, false, {});
    if (err == ENOENT) {
      return "The account " + account + " does not exist; create it first or install without an account name.";
    }
    if (err != 0) return fcplatform::SystemErrorText(err);
  }
  std::string root;
  std::string network;
  PlannedFolders(root, network);
  const std::vector<Place> places = PlacesToReach(root, network);
  std::string why = UnitHidesPlace(places);
  if (why.empty()) why = AccountMissesPlace(places, account.empty() ? fcplatform::kDefaultServiceAccount : account);
  return why;
}

// account: the one given after -i, or empty for the product's own (created when missing).
// rootFolder: the installation's root. networkFolder: the folder the service writes, given
// to the account. The same checks as InstallRefusal run again on the folders as set up.
int InstallService(const HostTexts& texts, const std::string& account, const std::string& rootFolder,
                   const std::string& networkFolder) {
  PrintLine(texts.Utf8(kTextTitle));
  if (ModulePath().empty()) return Failed(errno);
  if (networkFolder.empty()) return Failed(ENOENT);
  const std::vector<Place> places = PlacesToReach(rootFolder, networkFolder);
  const std::string user = account.empty() ? fcplatform::kDefaultServiceAccount : account;
  std::string why = UnitHidesPlace(places);
  if (!why.empty()) {
    PrintLine(why);
    return 1;
  }
  int err = fcplatform::EnsureServiceAccount(user, account.empty(), networkFolder);
  if (err == ENOENT && !account.empty()) {
    PrintLine("The account " + account + " does not exist; create it first or install without an account name.");
    return 1;
  }
  if (err == 0) why = AccountMissesPlace(places, user);
  if (!why.empty()) {
    PrintLine(why);
    return 1;
  }
  if (err == 0) err = fcplatform::GiveTreeToAccount(networkFolder, user);
  if (err != 0) return Failed(err);
  fcplatform::UnitSpec spec{kServiceName, fc::WideToUtf8(Title(texts).substr(0, 100)), ModulePath(), user,
                            kConfinement, networkFolder};
  err = fcplatform::InstallServiceUnit(spec, fcplatform::DetectServiceManager());
  if (err == EEXIST) {
    PrintLine("The service is installed already (" + fcplatform::UnitFilePath(kServiceName) +
              "); remove it first with -r.");
    return 1;
  }
  if (err != 0) return Failed(err);
  PrintLine(texts.Utf8(kTextInstalled));
  return 0;
}

int RemoveService(const HostTexts& texts) {
  bool dots = false;
  const int err = fcplatform::RemoveServiceUnit(kServiceName, fcplatform::DetectServiceManager(), [&] {
    std::fputc('.', stdout);
    std::fflush(stdout);
    dots = true;
  });
  if (dots) std::fputc('\n', stdout);
  if (err != 0) return Failed(err);
  PrintLine(texts.Utf8(kTextRemoved));
  return 0;
}

// Tells systemd a state; a failure is logged with text 11 and the service carries on.
void ReportState(Core* core, const HostTexts& texts, const char* state) {
  if (fcplatform::NotifyServiceManager(state) < 0 && core->Log() != nullptr) {
    core->Log()->Queue(LOG_ERROR, texts.Get(kTextNoStatus).c_str());
  }
}

// The service form: runs the core on this thread until the stop control ends it, then
// destroys it.
int RunService(Core* core, const HostTexts& texts) {
  bool firstStop = true;
  // READY=1 may come from the gateway's thread while a stop reports STOPPING=1: one lock
  // orders them, and no READY=1 follows a STOPPING=1.
  std::mutex stateLock;
  bool stopping = false;
  auto reportReady = [&] {
    std::lock_guard<std::mutex> guard(stateLock);
    if (stopping) return;
    ReportState(core, texts, "READY=1");
    if (core->Log() != nullptr) core->Log()->Queue(LOG_INFO, texts.Get(kTextStarted).c_str());
  };
  auto reportStopping = [&] {
    std::lock_guard<std::mutex> guard(stateLock);
    stopping = true;
    ReportState(core, texts, "STOPPING=1");
  };
#if defined(FC_HOST_MANAGER)
  // The gateway is made on this thread and removed on the control thread or, after a run
  // that ended without a stop, here: under one lock, and never made once a stop removed it
  // (a stop can come between the control's start and the gateway's).
  std::mutex gatewayLock;
  bool gatewayEnded = false;
  auto endGateway = [&] {
    std::lock_guard<std::mutex> guard(gatewayLock);
    if (gatewayEnded) return;
    gatewayEnded = true;
    nrDestroyConduitServer();
  };
#endif
  fcplatform::StopControl control([&] {
    // On the control thread. The first stop reports the stop and removes the gateway;
    // every call closes the core, which ignores a close once it is closing.
    if (firstStop) {
      firstStop = false;
      reportStopping();
#if defined(FC_HOST_MANAGER)
      endGateway();
#endif
    }
    CloseCore(core);
  });
  if (!control.Start()) {
    if (core->Log() != nullptr) core->Log()->Queue(LOG_ERROR, texts.Get(kTextNoControl).c_str());
    DestroyCore(core);
    return -1;
  }

#if defined(FC_HOST_MANAGER)
  // The manager is ready once its gateway's ports listen (or the gateway gave up, which it
  // logs): clients such as tasksubmit reach the queue through the gateway, and one started
  // on READY=1 must find it serving. The gateway's session needs the core's run, below.
  {
    std::lock_guard<std::mutex> guard(gatewayLock);
    if (!gatewayEnded) nrCreateConduitServer(core, reportReady);
  }
#else
  reportReady();
#endif
  RunCore(core);

  const bool stopped = control.RunEnded();
  // A stop asked for through the core itself (the manager's kill by the queue-control
  // holder) is a stop like the service manager's.
  const bool commanded = !stopped && StoppedByCommand(core);
  if (commanded) {
    reportStopping();
    if (core->Log() != nullptr) core->Log()->Log(LOG_INFO, L"The service stops: a client with queue control asked for it.");
  } else if (!stopped && core->Log() != nullptr) {
    core->Log()->Log(LOG_ERROR, L"The service's core ended without a stop request; the service ends with exit code 1.");
  }
#if defined(FC_HOST_MANAGER)
  endGateway();
#endif
  // The control thread has ended, so its close has returned. A core that no stop closed (a
  // kill by command, a run that ended by itself) is closed here, so that whether its state
  // was stored is known before it goes.
  CloseCore(core);
  const bool stored = StateStored(core);
  if (!stored && core->Log() != nullptr) {
    core->Log()->Log(LOG_ERROR, L"The service's state could not be stored as it stopped; the service ends with exit code 1.");
  }
  // The run has returned: nothing runs inside the core any longer.
  DestroyCore(core);
  return (stopped || commanded) && stored ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // The unit runs the program without arguments. A command line given under systemd (an
  // installer run by a unit inherits $INVOCATION_ID) is a console command all the same.
  const bool serviceForm = fcplatform::StartedByServiceManager() && argc <= 1;
  // Before any thread exists, so that every thread inherits the mask and only the stop
  // control thread takes the stop signals.
  if (serviceForm && !fcplatform::StopControl::BlockStopSignals()) return -1;
  // Before any descriptor is taken: the unit's limit, or the system's usual soft limit of
  // 1024 open files, raised to the hard limit.
  const long openFiles = serviceForm ? fcplatform::RaiseOpenFileLimit() : 0;
  static EarlyLog earlyLog;
  QS_SetDefaultLoggerCB(&earlyLog);

  Core* core = CreateCore();
  if (core == nullptr) {
    PrintLine(kCreateFailed);
    return 1;
  }

  if (serviceForm) {
    const std::wstring module = fc::Utf8ToWide(ModulePath());
    // Static: the core's log keeps the callback until the process ends.
    static ErrorKeeper errors;
    if (!core->Init(module.c_str(), nullptr, &errors)) {
      DestroyCore(core);  // its log hands what is pending to the keeper first
      errors.Print();
      PrintLine(kInitFailed);
      return 1;
    }
    core->LoadResourceDll(false);
    HostTexts texts;
    texts.Load(core->SystemPath(), kTextFile);
    if (core->Log() != nullptr) {
      if (openFiles < 0) {
        core->Log()->Log(LOG_WARNING, L"The limit of open files could not be raised: %s.",
                         fc::Utf8ToWide(fcplatform::SystemErrorText(static_cast<int>(-openFiles))).c_str());
      } else {
        core->Log()->Log(LOG_DEBUG, L"Open files allowed: %ld.", openFiles);
      }
    }
    const int code = RunService(core, texts);
    if (code != 0) errors.Print();
#if defined(FC_HOST_MANAGER)
    // The core is gone and its logs are closed; a gateway thread left behind may still run.
    if (nrConduitServerLeftBehind()) {
      std::fflush(nullptr);
      std::_Exit(code);
    }
#endif
    return code;
  }

  // Console form: the installation's paths for the texts, no core initialisation.
  const std::string first = argc > 1 ? argv[1] : "";
  auto isOption = [&first](char letter) {
    return first.size() == 2 && (first[0] == '-' || first[0] == '/') &&
           (first[1] == letter || first[1] == letter - 'a' + 'A');
  };
  const bool help = first == "--help" || first == "-h";
  const bool install = isOption('i');
  const bool remove = isOption('r');
  const std::string account = install && argc > 2 ? argv[2] : "";
  if (install) {
    // Refused before anything is written: the title from the texts as they are, and why.
    const std::string why = InstallRefusal(account);
    if (!why.empty()) {
      HostTexts texts;
      nrSystemPath* paths = nrCreateSystemPath();
      texts.LoadWithoutSetUp(paths, kTextFile);
      PrintLine(texts.Utf8(kTextTitle));
      PrintLine(why);
      texts = HostTexts();
      if (paths != nullptr) nrDestroySystemPath(paths);
      DestroyCore(core);
      return 1;
    }
    RegisterInstallFolder();  // before the paths read the configuration
  }
  HostTexts texts;
  nrSystemPath* paths = nrCreateSystemPath();
  if (install && paths != nullptr && paths->Init(kPathKind, 0)) {
    texts.Load(paths, kTextFile);
  } else if (install) {
    texts.LoadFromLibraryFolder(kTextFile);
  } else {
    texts.LoadWithoutSetUp(paths, kTextFile);
  }

  int code = 1;
  const char* program = argc > 0 ? argv[0] : "";
  if (help) {
    PrintUsage(texts, program);
    code = 0;
  } else if (install) {
    const std::string network = paths != nullptr && paths->NetDir() != nullptr ? fc::WideToUtf8(paths->NetDir()) : "";
    const std::string root = paths != nullptr && paths->RootDir() != nullptr ? fc::WideToUtf8(paths->RootDir()) : "";
    code = InstallService(texts, account, root, network);
  } else if (remove) {
    code = RemoveService(texts);
  } else if (first.empty()) {
    PrintUsage(texts, program);
  } else {
    PrintUsage(texts, program, stderr);
  }
  texts = HostTexts();
  if (paths != nullptr) nrDestroySystemPath(paths);
  DestroyCore(core);
  return code;
}
