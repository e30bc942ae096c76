// manager: the queue manager with its log window.
//
// Start-up, in this order: the language texts; the refusal when the manager service is
// installed (string 61217); the single-instance check (a running instance of this user is
// sent the bring-to-front message 1036 and this one ends); only then the manager core is
// created and initialised (a refused start never reads the configuration, opens the port
// or cleans the folders of the running manager); the log window. Message 1038 marks the
// list ready, starts the core's run on the worker thread and, one second later (a timer,
// so the window keeps working meanwhile), the queue's Conduit gateway.
//
// Exit (the Exit command or closing the window, after the question 61205 when ConfirmExit
// is set; SIGTERM or SIGINT without a question) posts 1037: the gateway is deleted, the
// core closed, the window destroyed; once the loop has ended the worker thread is joined,
// the configuration (with MgrGUISettings) saved and the core destroyed.
//
// When the core's run ends on a failure (its port taken), the worker posts 1039: the list
// is emptied, the gateway deleted, and a new core is created and initialised but not
// started; the window stays open until the user exits.
//
// Exit codes: 0 after a normal exit and when another instance was brought to the front; 1
// when the service is installed or the core could not be created, initialised or its
// language file loaded.
//
// Threads: the user-interface thread (every window, dialog, start, stop and restart); the
// worker thread (the core's run, then the post of 1039); the instance listener (posts
// 1036 and waits for it); the stop-signal thread (posts 1037); the core's threads (log
// lines, posting 1035).
#include <atomic>
#include <memory>
#include <string>

#include "foundation/core/sync.h"
#include "hosts/gui/coreworker.h"
#include "hosts/gui/dialogcontrols.h"
#include "hosts/gui/guiids.h"
#include "hosts/gui/guisettings.h"
#include "hosts/gui/logqueue.h"
#include "hosts/gui/logwindow.h"
#include "hosts/gui/startup.h"
#include "hosts/hostcore.h"
#include "hosts/manager-gui/managersettings.h"
#include "hosts/services/conduitgateway.h"
#include "manager/themanager.h"
#include "platform/service/stopcontrol.h"
#include "platform/ui/instances.h"
#include "platform/ui/ui.h"
#include "transport/socket.h"

namespace {

using namespace gui;

constexpr const char* kServiceName = "QUILLSTONE_MGR_200";
constexpr int kGatewayDelayMs = 1000;

class ManagerApp {
 public:
  explicit ManagerApp(ui::App& app, const HostTexts& texts)
      : app_(app), texts_(texts), settings_(Program::Manager, ScreenWidth(), ScreenHeight()), log_(settings_),
        configCallback_(settings_), worker_("manager-run") {}
  ~ManagerApp() { Shutdown(); }
  ManagerApp(const ManagerApp&) = delete;
  ManagerApp& operator=(const ManagerApp&) = delete;

  bool CreateManager();
  void CreateWindow();
  void Shutdown();

 private:
  static int ScreenWidth() {
    int w = 0, h = 0;
    ui::App::ScreenSize(&w, &h);
    return w;
  }
  static int ScreenHeight() {
    int w = 0, h = 0;
    ui::App::ScreenSize(&w, &h);
    return h;
  }
  void StartManager();
  bool StopManager();
  void RestartAfterFailure();
  void ExitRequest();
  void Quit();
  void SettingsDialog();
  CoreAccess Core();

  ui::App& app_;
  const HostTexts& texts_;
  GuiSettings settings_;
  LogCB log_;
  GuiSettingsCallback configCallback_;
  hostcore::Core* core_ = nullptr;
  CoreWorker worker_;
  std::atomic<bool> windowExists_{false};
  std::unique_ptr<LogWindow> window_;
  int gatewayGeneration_ = 0;  // a pending gateway start belongs to one start of the core
  bool quitting_ = false;
};

bool ManagerApp::CreateManager() {
  if (core_ != nullptr) return false;
  core_ = hostcore::CreateCore();
  if (core_ == nullptr) return false;
  const std::wstring folder = ProgramFolder();
  if (!core_->Init(folder.c_str(), &configCallback_, &log_)) return false;
  return core_->LoadResourceDll(true) != nullptr;
}

CoreAccess ManagerApp::Core() {
  CoreAccess access;
  if (core_ == nullptr) return access;
  access.config = core_;
  access.log = core_->Log();
  auto* manager = dynamic_cast<TheNetworkManager*>(core_);
  access.guarded = [manager](const std::function<void()>& fn) {
    if (manager == nullptr) {
      fn();
      return;
    }
    SimpleLockGuard hold(manager->QueueLock());
    fn();
  };
  return access;
}

void ManagerApp::CreateWindow() {
  log_.SetNotifier([this] {
    if (windowExists_.load()) app_.Post(kManagerMessages.flush);
  });
  app_.OnMessage(kManagerMessages.flush, [this] { window_->FlushLogLines(); });
  app_.OnMessage(kManagerMessages.bringToFront, [this] { window_->BringToFront(true); });
  app_.OnMessage(kManagerMessages.quit, [this] { Quit(); });
  app_.OnMessage(kManagerMessages.start, [this] {
    window_->SetListReady();
    StartManager();
    window_->FlushLogLines();
  });
  app_.OnMessage(kMsgManagerRestart, [this] { RestartAfterFailure(); });
  app_.OnMessage(kMsgManagerIdleTrim, [this] { window_->TrimLogList(); });
  app_.OnIdle([this] {
    if (windowExists_.load()) app_.Send(kMsgManagerIdleTrim);
  });

  LogWindowHooks hooks;
  hooks.settingsDialog = [this] { SettingsDialog(); };
  hooks.exitRequest = [this] { ExitRequest(); };
  hooks.core = [this] { return Core(); };
  window_ = std::make_unique<LogWindow>(app_, settings_, log_, texts_, kManagerMessages, kPathKindManager, hooks);
  window_->Create();
  windowExists_ = true;
  window_->Show();
}

void ManagerApp::StartManager() {
  if (core_ == nullptr) return;
  hostcore::Core* core = core_;
  worker_.Start([this, core] {
    const bool failed = core->StartManager();
    if (failed && windowExists_.load()) app_.Post(kMsgManagerRestart);
  });
  const int generation = ++gatewayGeneration_;
  app_.Later(kGatewayDelayMs, [this, generation] {
    if (generation == gatewayGeneration_ && core_ != nullptr && !quitting_) nrCreateConduitServer(core_);
  });
}

bool ManagerApp::StopManager() {
  ++gatewayGeneration_;
  nrDestroyConduitServer();
  if (!worker_.Active() || core_ == nullptr) return false;
  hostcore::CloseCore(core_);
  return true;
}

void ManagerApp::RestartAfterFailure() {
  if (quitting_) return;
  gTotalRecv(true);
  gTotalSent(true);
  window_->ClearList();
  ++gatewayGeneration_;
  nrDestroyConduitServer();
  if (core_ == nullptr) return;
  worker_.Join();  // the run has returned: it posted this message as its last act
  hostcore::DestroyCore(core_);
  core_ = nullptr;
  // A new core that fails to initialise stays until exit, as at start-up; it never runs.
  CreateManager();
}

void ManagerApp::ExitRequest() {
  if (settings_.ConfirmExit.load() != 0 &&
      ui::MessageBox(&window_->Frame(), texts_.Get(kStrExitQuestion), texts_.Get(kStrExitCaption),
                     ui::BoxIcon::Question, ui::BoxButtons::YesNo) != ui::kIdYes) {
    return;
  }
  app_.Post(kManagerMessages.quit);
}

void ManagerApp::Quit() {
  if (quitting_) return;
  quitting_ = true;
  StopManager();
  windowExists_ = false;
  window_->Destroy();
  app_.Quit(0);
}

void ManagerApp::SettingsDialog() {
  if (core_ == nullptr) return;
  ui::Dialog dialog(&window_->Frame(), texts_.Get(kStrDialogManagerSettings));
  auto label = [this](int id) { return texts_.Get(kStrManagerControls + id); };
  dialog.AddEdit(kMsManagerPort, label(kMsManagerPort), 6, kMsManagerPortSpin, 1024, 9999);
  dialog.AddEdit(kMsServerPort, label(kMsServerPort), 6, kMsServerPortSpin, 1024, 9999);
  dialog.AddEdit(kMsConcurrent, label(kMsConcurrent), 11, kMsConcurrentSpin, 1, 1024);
  dialog.AddCheck(kMsRetry, label(kMsRetry));
  dialog.AddEdit(kMsRetryCount, label(kMsRetryCount), 11, kMsRetryCountSpin, 1, 1024);
  dialog.AddEdit(kMsRetrySeconds, label(kMsRetrySeconds), 11, kMsRetrySecondsSpin, 1, 3600);
  dialog.AddCheck(kMsJobPath, label(kMsJobPath));
  dialog.AddEdit(kMsWin32Path, label(kMsWin32Path), 250);
  dialog.AddButton(kMsBrowse, label(kMsBrowse));
  dialog.AddEdit(kMsUnixPath, label(kMsUnixPath), 250);
  bool first = true;
  for (int id : kMsHandlingGroup) {
    dialog.AddRadio(id, label(id), first);
    first = false;
  }
  dialog.AddEdit(kMsDeleteDays, label(kMsDeleteDays), 11, kMsDeleteDaysSpin, 1, 9999);
  dialog.AddEdit(kMsArchiveDays, label(kMsArchiveDays), 11, kMsArchiveDaysSpin, 1, 9999);
  dialog.AddCheck(kMsUseServerLimit, label(kMsUseServerLimit));
  dialog.AddEdit(kMsServerLimit, label(kMsServerLimit), 11, kMsServerLimitSpin, 1, 9999);
  dialog.AddCheck(kMsUseTaskErrorLimit, label(kMsUseTaskErrorLimit));
  dialog.AddEdit(kMsTaskErrorLimit, label(kMsTaskErrorLimit), 11, kMsTaskErrorLimitSpin, 1, 9999);
  dialog.AddEdit(kMsMailServer, label(kMsMailServer), 255);

  DialogControls controls(dialog);
  FillManagerSettings(controls, *core_, nrXmlManagerCfg::GetDefaultMailServer(), settings_.FirstTime.load() != 0);
  ApplyManagerEnableRules(controls);
  for (int id : {kMsJobPath, kMsRetry, kMsUseServerLimit, kMsUseTaskErrorLimit, kMsHandlingKeep, kMsHandlingDelete,
                 kMsHandlingDeleteDays, kMsHandlingArchive, kMsHandlingArchiveDays}) {
    dialog.OnClick(id, [&controls] { ApplyManagerEnableRules(controls); });
  }
  dialog.OnClick(kMsBrowse, [&] {
    const std::wstring folder = ui::ChooseFolder(&dialog, texts_.Get(kStrBrowseTitle), dialog.Text(kMsWin32Path));
    // Network drive letters have no meaning here: the chosen folder is used as it stands.
    if (!folder.empty()) dialog.SetText(kMsWin32Path, folder);
  });
  dialog.OnOk([&] {
    if (Refusal r = ValidateManagerSettings(controls)) {
      LogWindow::ShowRefusal(dialog, texts_, r);
      return false;
    }
    return true;
  });
  if (!dialog.RunModal() || core_ == nullptr) return;
  bool portChanged = false;
  Core().guarded([&] {
    std::wstring mail;
    portChanged = StoreManagerSettings(controls, *core_, settings_, &mail);
    nrXmlManagerCfg::SetDefaultMailServer(mail.c_str());
  });
  if (portChanged && worker_.Active()) {
    ui::MessageBox(&window_->Frame(), texts_.Get(kStrPortsChanged), texts_.Get(kStrTitle), ui::BoxIcon::Info,
                   ui::BoxButtons::Ok);
  }
  Core().guarded([&] { core_->SaveConfiguration(); });
}

void ManagerApp::Shutdown() {
  ++gatewayGeneration_;
  nrDestroyConduitServer();
  windowExists_ = false;
  if (core_ != nullptr) {
    hostcore::Core* core = core_;
    worker_.CloseAndJoin([core] { hostcore::CloseCore(core); });
  }
  if (core_ != nullptr) {
    core_->SaveConfiguration();
    hostcore::DestroyCore(core_);
    core_ = nullptr;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists, so that only the stop thread takes SIGTERM and SIGINT.
  fcplatform::StopControl::BlockStopSignals();
  ui::App app(argc, argv, "manager");

  // SIGTERM and SIGINT close the program; before the window exists they end any dialog
  // and the loop at once.
  app.OnMessage(kManagerMessages.quit, [&app] { app.Quit(1); });
  fcplatform::StopControl stop([&app] { app.Post(kManagerMessages.quit); });
  stop.Start();

  HostTexts texts;
  LoadProgramTexts(texts, kPathKindManager, L"manager_%s.res");
  if (RefusedForService(kServiceName, texts)) return 1;

  ui::Instances instances("manager");
  const bool claimed = instances.Claim(kManagerMessages.bringToFront, 5000, [&app](uint32_t message) {
    if (message == static_cast<uint32_t>(kManagerMessages.bringToFront)) app.SendFromThread(kManagerMessages.bringToFront, 5000);
  });
  if (!claimed) return 0;

  ManagerApp manager(app, texts);
  if (!manager.CreateManager()) return 1;
  manager.CreateWindow();

  const int code = app.Run();
  stop.RunEnded();
  instances.Stop();
  manager.Shutdown();
  return code;
}
