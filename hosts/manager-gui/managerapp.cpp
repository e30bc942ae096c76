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
// When the core's run ends on a failure, the worker posts 1039: the list is emptied, the
// gateway deleted, and a new core is created and initialised but not started; the window
// stays open until the user exits.
//
// Exit codes: 0 after a normal exit and when another instance was brought to the front; 1
// when the service is installed or the core could not be created, initialised or its
// language file loaded (after a message box that says why: text 61426 and the errors).
//
// Threads: the user-interface thread (every window, dialog, start, stop and restart); the
// worker thread (the core's run, then the post of 1039); the instance listener (sends
// 1036 to the user-interface thread and waits for it); the stop-signal thread (posts
// 1037); the core's threads (log lines, posting 1035).
#include <string>

#include "foundation/core/sync.h"
#include "hosts/commandline.h"
#include "hosts/gui/dialogcontrols.h"
#include "hosts/gui/guihost.h"
#include "hosts/manager-gui/managersettings.h"
#include "hosts/services/conduitgateway.h"
#include "manager/themanager.h"
#include "transport/socket.h"

namespace {

using namespace gui;

constexpr const char* kServiceName = "QUILLSTONE_MGR_200";
constexpr int kGatewayDelayMs = 1000;

class ManagerApp : public GuiHost {
 public:
  ManagerApp(ui::App& app, const HostTexts& texts)
      : GuiHost(app, texts, Program::Manager, kManagerMessages, kPathKindManager, "manager-run") {}
  ~ManagerApp() override {
    DeleteGateway();
    Shutdown();
  }

 protected:
  void AddMessages() override {
    app_.OnMessage(kMsgManagerRestart, [this] { RestartAfterFailure(); });
    app_.OnMessage(kMsgManagerIdleTrim, [this] { window_->TrimLogList(); });
    app_.OnIdle([this] {
      if (WindowExists()) app_.Send(kMsgManagerIdleTrim);
    });
  }
  void OnStart() override;
  void OnQuit() override;
  void SettingsDialog() override;
  CoreAccess Core() override;

 private:
  // A pending gateway start belongs to one start of the core; this forgets it.
  void DeleteGateway() {
    ++gatewayGeneration_;
    nrDestroyConduitServer();
  }
  void RestartAfterFailure();

  int gatewayGeneration_ = 0;
  bool quitting_ = false;
};

CoreAccess ManagerApp::Core() {
  CoreAccess access = GuiHost::Core();
  auto* manager = dynamic_cast<TheNetworkManager*>(core_);
  // The manager's own change of its settings takes the queue lock; so do the dialogs.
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

void ManagerApp::OnStart() {
  if (core_ == nullptr) return;
  hostcore::Core* core = core_;
  worker_.Start([this, core] {
    const bool failed = core->StartManager();
    if (failed && WindowExists()) app_.Post(kMsgManagerRestart);
  });
  const int generation = ++gatewayGeneration_;
  app_.Later(kGatewayDelayMs, [this, generation] {
    if (generation == gatewayGeneration_ && core_ != nullptr && !quitting_) nrCreateConduitServer(core_);
  });
}

void ManagerApp::OnQuit() {
  if (quitting_) return;
  quitting_ = true;
  DeleteGateway();
  if (worker_.Active() && core_ != nullptr) hostcore::CloseCore(core_);
  CloseWindow();
}

void ManagerApp::RestartAfterFailure() {
  if (quitting_) return;
  gTotalRecv(true);
  gTotalSent(true);
  window_->ClearList();
  DeleteGateway();
  if (core_ == nullptr) return;
  worker_.Join();  // the run has returned: it posted this message as its last act
  hostcore::DestroyCore(core_);
  core_ = nullptr;
  // A new core that fails to initialise stays until exit, as at start-up; it never runs.
  CreateCore();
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
    // Drive letters mapped to network shares have no meaning here: the folder stays as chosen.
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
  const CoreAccess core = Core();
  core.guarded([&] {
    std::wstring mail;
    portChanged = StoreManagerSettings(controls, *core_, settings_, &mail);
    nrXmlManagerCfg::SetDefaultMailServer(mail.c_str());
  });
  if (portChanged && worker_.Active()) Inform(kStrPortsChanged);
  core.guarded([&] { core_->SaveConfiguration(); });
}

}  // namespace

int main(int argc, char** argv) {
  const int answered = hostcmd::AnswerCommandLine(
      argc, argv, "", true,
      "usage: manager\n"
      "  The queue manager with its log window. It takes no arguments; it refuses to start while\n"
      "  its service (QUILLSTONE_MGR_200) is installed.\n");
  if (answered >= 0) return answered;
  // Before any thread exists, so that only the stop thread takes SIGTERM and SIGINT.
  fcplatform::StopControl::BlockStopSignals();
  ui::App app(argc, argv, "manager");
  auto stop = StartStopSignals(app, kManagerMessages.quit);

  HostTexts texts;
  LoadProgramTexts(texts, kPathKindManager, L"manager_%s.res");
  if (RefusedForService(kServiceName, texts)) return 1;

  ui::Instances instances("manager");
  const bool claimed = instances.Claim(kManagerMessages.bringToFront, 5000, [&app](uint32_t message) {
    if (message == static_cast<uint32_t>(kManagerMessages.bringToFront)) {
      app.SendFromThread(kManagerMessages.bringToFront, 5000);
    }
  });
  if (!claimed) return 0;

  ManagerApp manager(app, texts);
  if (!manager.CreateCore()) return 1;
  manager.CreateWindow();
  return RunToEnd(app, *stop, instances, manager);
}
