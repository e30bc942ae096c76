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
// initialised or its language file loaded (after a message box that says why: text 61426
// and the errors).
#include <memory>
#include <string>
#include <vector>

#include "hosts/commandline.h"
#include "hosts/gui/dialogcontrols.h"
#include "hosts/gui/guihost.h"
#include "hosts/server-gui/serversettings.h"

namespace {

using namespace gui;

constexpr const char* kServiceName = "QUILLSTONE_SRV_200";
constexpr int kCloseOthersPauseMs = 50;
constexpr int kSendTimeoutMs = 10000;

class ServerApp : public GuiHost {
 public:
  ServerApp(ui::App& app, const HostTexts& texts)
      : GuiHost(app, texts, Program::Server, kServerMessages, kPathKindServer, "server-run") {}
  ~ServerApp() override { Shutdown(); }

  void ApplySwitches(const std::vector<std::string>& args) { ApplyServerSwitches(args, *core_, settings_); }

 protected:
  void AddMessages() override {
    app_.OnMessage(kMsgServerTitle, [this] { UpdateTitle(); });
    app_.OnIdle([this] {
      if (WindowExists()) app_.Send(kMsgServerTitle);
    });
  }
  void OnStart() override {
    hostcore::Core* core = core_;
    worker_.Start([core] { hostcore::RunCore(core); });
  }
  // The manager learns that this server drops its job; then the window goes.
  void OnQuit() override {
    if (closing_) return;
    closing_ = true;
    if (core_ != nullptr) core_->ClearServerJob();
    CloseWindow();
  }
  void SettingsDialog() override;

 private:
  void UpdateTitle() {
    if (core_ == nullptr || closing_) return;
    if (title_ == nullptr) title_ = std::make_unique<JobTitle>(texts_.Get(kStrTitle));
    std::wstring title;
    if (title_->Update(core_->JobFile(), &title)) window_->Frame().SetTitle(title);
  }

  std::unique_ptr<JobTitle> title_;
  bool closing_ = false;
};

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
  if (worker_.Active()) Inform(kStrPortsChanged);
  StoreServerSettings(controls, *core_, settings_);
  core_->SaveConfiguration();
}

}  // namespace

int main(int argc, char** argv) {
  const int answered = hostcmd::AnswerCommandLine(
      argc, argv, "afhwxykm", false,
      "usage: server [-a] [-m:<manager>] [-f:<0..4>] [-x:<x>] [-y:<y>] [-w:<width>] [-h:<height>] [-k]\n"
      "  A render server with its log window.\n"
      "  -a            search for the manager\n"
      "  -m:<manager>  report to this manager (no search)\n"
      "  -f:<0..4>     font size of the log window\n"
      "  -x: -y: -w: -h:  placement of the window\n"
      "  -k            close every running server\n"
      "  --help        this text\n");
  if (answered >= 0) return answered;
  // Before any thread exists, so that only the stop thread takes SIGTERM and SIGINT.
  fcplatform::StopControl::BlockStopSignals();
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  ui::App app(argc, argv, "server");
  auto stop = StartStopSignals(app, kServerMessages.quit);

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
  if (!server.CreateCore()) return 1;
  server.ApplySwitches(args);
  server.CreateWindow();
  return RunToEnd(app, *stop, instances, server);
}
