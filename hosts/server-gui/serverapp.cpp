// server: a render server with its log window.
//
//   server [-a] [-f n] [-h n] [-k] [-m name] [-w n] [-x n] [-y n]
//
// Start-up, in this order: the language texts; the refusal when the render-server service
// is installed (string 61217); with -k, the message 1047 to every running instance of this
// user in turn (each tells its manager that it drops its job, then closes), 50 ms apart,
// and the end; otherwise the single-instance check (a running instance is sent the
// bring-to-front message 1046 and this one ends). Only then the render-server core is
// created and initialised, the switches applied over the configuration it read, and the
// log window made. Message 1048 marks the list ready and starts the core's run on the
// worker thread. While idle, the title follows the server's current job file (1049).
//
// Exit (the Exit command or closing the window, after the question 61205 when ConfirmExit
// is set; SIGTERM or SIGINT without a question; 1047 from an instance started with -k):
// the manager is told that the server drops its job, the window is destroyed; once the
// loop has ended the core is closed, the worker joined, the configuration (with
// SrvGUISettings and the switches' values) saved and the core destroyed.
//
// Exit codes: 0 after a normal exit, with -k, and when another instance was brought to
// the front; 1 when the service is installed or the core could not be created,
// initialised or its language file loaded.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "hosts/gui/coreworker.h"
#include "hosts/gui/dialogcontrols.h"
#include "hosts/gui/guiids.h"
#include "hosts/gui/guisettings.h"
#include "hosts/gui/logqueue.h"
#include "hosts/gui/logwindow.h"
#include "hosts/gui/startup.h"
#include "hosts/hostcore.h"
#include "hosts/server-gui/serversettings.h"
#include "platform/service/stopcontrol.h"
#include "platform/ui/instances.h"
#include "platform/ui/ui.h"

namespace {

using namespace gui;

constexpr const char* kServiceName = "QUILLSTONE_SRV_200";
constexpr int kCloseOthersPauseMs = 50;
constexpr int kSendTimeoutMs = 10000;

class ServerApp {
 public:
  ServerApp(ui::App& app, const HostTexts& texts)
      : app_(app), texts_(texts), settings_(Program::Server, 0, 0), log_(settings_), configCallback_(settings_),
        worker_("server-run") {}
  ~ServerApp() { Shutdown(); }
  ServerApp(const ServerApp&) = delete;
  ServerApp& operator=(const ServerApp&) = delete;

  bool CreateServer();
  void ApplySwitches(const std::vector<std::string>& args) { ApplyServerSwitches(args, *core_, settings_); }
  void CreateWindow();
  void Shutdown();

 private:
  void ExitRequest();
  void DropJobAndClose();
  void UpdateTitle();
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
  std::unique_ptr<JobTitle> title_;
  bool closing_ = false;
};

bool ServerApp::CreateServer() {
  if (core_ != nullptr) return false;
  core_ = hostcore::CreateCore();
  if (core_ == nullptr) return false;
  const std::wstring folder = ProgramFolder();
  if (!core_->Init(folder.c_str(), &configCallback_, &log_)) return false;
  return core_->LoadResourceDll(true) != nullptr;
}

CoreAccess ServerApp::Core() {
  CoreAccess access;
  if (core_ == nullptr) return access;
  access.config = core_;
  access.log = core_->Log();
  return access;
}

void ServerApp::CreateWindow() {
  log_.SetNotifier([this] {
    if (windowExists_.load()) app_.Post(kServerMessages.flush);
  });
  app_.OnMessage(kServerMessages.flush, [this] { window_->FlushLogLines(); });
  app_.OnMessage(kServerMessages.bringToFront, [this] { window_->BringToFront(false); });
  app_.OnMessage(kServerMessages.quit, [this] { DropJobAndClose(); });
  app_.OnMessage(kServerMessages.start, [this] {
    window_->SetListReady();
    hostcore::Core* core = core_;
    worker_.Start([core] { hostcore::RunCore(core); });
    window_->FlushLogLines();
  });
  app_.OnMessage(kMsgServerTitle, [this] { UpdateTitle(); });
  app_.OnIdle([this] {
    if (windowExists_.load()) app_.Send(kMsgServerTitle);
  });

  LogWindowHooks hooks;
  hooks.settingsDialog = [this] { SettingsDialog(); };
  hooks.exitRequest = [this] { ExitRequest(); };
  hooks.core = [this] { return Core(); };
  window_ = std::make_unique<LogWindow>(app_, settings_, log_, texts_, kServerMessages, kPathKindServer, hooks);
  window_->Create();
  windowExists_ = true;
  window_->Show();
}

void ServerApp::UpdateTitle() {
  if (core_ == nullptr || closing_) return;
  if (title_ == nullptr) title_ = std::make_unique<JobTitle>(texts_.Get(kStrTitle));
  std::wstring title;
  if (title_->Update(core_->JobFile(), &title)) window_->Frame().SetTitle(title);
}

void ServerApp::ExitRequest() {
  if (settings_.ConfirmExit.load() != 0 &&
      ui::MessageBox(&window_->Frame(), texts_.Get(kStrExitQuestion), texts_.Get(kStrExitCaption),
                     ui::BoxIcon::Question, ui::BoxButtons::YesNo) != ui::kIdYes) {
    return;
  }
  app_.Post(kServerMessages.quit);
}

void ServerApp::DropJobAndClose() {
  if (closing_) return;
  closing_ = true;
  if (core_ != nullptr) core_->ClearServerJob();
  windowExists_ = false;
  window_->Destroy();
  app_.Quit(0);
}

void ServerApp::SettingsDialog() {
  if (core_ == nullptr) return;
  ui::Dialog dialog(&window_->Frame(), texts_.Get(kStrDialogServerSettings));
  auto label = [this](int id) { return texts_.Get(kStrServerControls + id); };
  dialog.AddEdit(kSsManagerPort, label(kSsManagerPort), 6, kSsManagerPortSpin, 1024, 9999);
  dialog.AddEdit(kSsServerPort, label(kSsServerPort), 6, kSsServerPortSpin, 1024, 9999);
  dialog.AddCheck(kSsAutoSearch, label(kSsAutoSearch));
  dialog.AddLabel(kSsManagerLabel, L"");
  dialog.AddEdit(kSsManagerName, L"", 123);
  dialog.AddAddress(kSsAddress, L"");
  dialog.AddEdit(kSsServerName, label(kSsServerName), 123);
  dialog.AddEdit(kSsDescription, label(kSsDescription), 255);
  DialogControls controls(dialog);
  FillServerSettings(controls, *core_);
  const std::wstring byName = texts_.Get(kStrManagerByName);
  const std::wstring bySearch = texts_.Get(kStrManagerBySearch);
  ApplyServerSearchRule(controls, byName, bySearch);
  dialog.OnClick(kSsAutoSearch, [&] { ApplyServerSearchRule(controls, byName, bySearch); });
  dialog.OnOk([&] {
    if (Refusal r = ValidateServerSettings(controls)) {
      LogWindow::ShowRefusal(dialog, texts_, r);
      return false;
    }
    return true;
  });
  if (!dialog.RunModal() || core_ == nullptr) return;
  if (worker_.Active()) {
    ui::MessageBox(&window_->Frame(), texts_.Get(kStrPortsChanged), texts_.Get(kStrTitle), ui::BoxIcon::Info,
                   ui::BoxButtons::Ok);
  }
  StoreServerSettings(controls, *core_, settings_);
  core_->SaveConfiguration();
}

void ServerApp::Shutdown() {
  windowExists_ = false;
  // The core is closed and its run has returned before the object goes.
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
  fcplatform::StopControl::BlockStopSignals();
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  ui::App app(argc, argv, "server");

  // SIGTERM and SIGINT close the program; before the window exists they end any dialog
  // and the loop at once.
  app.OnMessage(kServerMessages.quit, [&app] { app.Quit(1); });
  fcplatform::StopControl stop([&app] { app.Post(kServerMessages.quit); });
  stop.Start();

  HostTexts texts;
  LoadProgramTexts(texts, kPathKindServer, L"server_%s.res");
  if (RefusedForService(kServiceName, texts)) return 1;

  ui::Instances instances("server");
  if (HasCloseSwitch(args)) {
    instances.SendToAll(kServerMessages.quit, kCloseOthersPauseMs, kSendTimeoutMs);
    return 0;
  }
  const bool claimed = instances.Claim(kServerMessages.bringToFront, 5000, [&app](uint32_t message) {
    if (message == static_cast<uint32_t>(kServerMessages.bringToFront) ||
        message == static_cast<uint32_t>(kServerMessages.quit)) {
      app.SendFromThread(static_cast<int>(message), kSendTimeoutMs);
    }
  });
  if (!claimed) return 0;

  ServerApp server(app, texts);
  if (!server.CreateServer()) return 1;
  server.ApplySwitches(args);
  server.CreateWindow();

  const int code = app.Run();
  stop.RunEnded();
  instances.Stop();
  server.Shutdown();
  return code;
}
