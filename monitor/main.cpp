// monitor: the desktop queue monitor.
//
// Start-up, in this order: the application object (client core, configuration with the
// QueueMonitor settings, local server groups, plug-in list); the language texts
// "monitor_<LAN>.res" (missing: the program ends with 1 and no window); the command line
// over the settings; the window, titled with string 132, placed by the settings, showing
// the job list's pane (caption bar, owner-drawn list, column chooser bar). When start-up
// ends early the program exits with 1 without a message.
//
// The notification bridge posts the manager's notifications (1034..1043) while the window
// exists; until the main frame handles them, their records are taken and dropped.
//
// Exit (closing the window; SIGTERM or SIGINT): the placement is kept in the settings, the
// window destroyed and the configuration saved with every setting (command-line overrides
// included); exit code 0.
//
// Threads: the user-interface thread; the stop-signal thread (posts the quit message); the
// client core's notification thread (the bridge; posts only).
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "foundation/core/textcodec.h"
#include "monitor/callbackbridge.h"
#include "monitor/listpane.h"
#include "monitor/monitorapp.h"
#include "platform/service/stopcontrol.h"
#include "platform/ui/ui.h"

namespace {

using namespace monitor;

constexpr int kMsgQuit = 1050;
constexpr int kStrTitle = 132;
constexpr int kJobChooserBar = 102;

// The job list's columns (caption id, width, flags, alignment).
const std::vector<ColumnSpec> kJobColumns = {
    {61256, 140, 13, 0}, {61267, 50, 21, 2},  {61257, 50, 17, 2},  {61247, 70, 33, 0},
    {61258, 80, 9, 0},   {61259, 80, 9, 0},   {61260, 100, 8, 0},  {61261, 120, 8, 0},
    {61262, 100, 64, 0}, {61263, 100, 64, 0}, {61264, 100, 64, 0},
};

class MonitorWindow {
 public:
  MonitorWindow(ui::App& app, CQueueMonitorApp& theApp, std::atomic<bool>& exists)
      : app_(app), theApp_(theApp), exists_(exists), frame_(app) {}

  void Create() {
    const auto strings = [this](int id) { return theApp_.String(id); };
    jobs_ = std::make_unique<ListPane>(frame_, strings, [this](int message, int, int) {
      if (message == kMsgColumnsChanged || message == kMsgFilterChanged) {
        jobs_->SetCaption(jobs_->Chooser().Columns().FilterDescription([this](int id) { return theApp_.String(id); }));
      }
    });
    jobs_->Caption().Create(L"", kCaptionRaised);
    jobs_->Caption().SetProperties(4, 0, 0);
    jobs_->Caption().SetColors(ui::sys::kButtonFace, ui::sys::kButtonShadow, ui::sys::kWindow);
    frame_.SetClient(jobs_->Root());
    theApp_.AddSerial(&jobs_->Chooser());
    jobs_->SetupColumns(L"JobList", kJobColumns, kJobChooserBar, &theApp_, theApp_.FindPath(kMonitorSettingsPath));
    jobs_->SetCaption(jobs_->Chooser().Columns().FilterDescription(strings));
    frame_.SetTitle(theApp_.String(kStrTitle));
    frame_.SetStatusPanes(1);
    const MonitorSettings& s = theApp_.settings;
    frame_.Place(ui::Placement{s.WindowX, s.WindowY, s.WindowW, s.WindowH});
    frame_.OnCloseRequest([this] { app_.Post(kMsgQuit); });
    for (int m : {kMsgUpdateSpecific, kMsgQueueControl, kMsgQueryControl, kMsgGrantControl, kMsgDenyControl}) {
      app_.OnMessageParam(m, [this](uint32_t id) { bridgeRecords_ += bridge_ != nullptr && bridge_->TakeMessage(id, nullptr); });
    }
    app_.OnMessage(kMsgQuit, [this] { Close(); });
    frame_.Show();
    exists_ = true;
  }

  void SetBridge(doZadCallBackImp* bridge) { bridge_ = bridge; }

  void Close() {
    if (closed_) return;
    closed_ = true;
    const ui::Placement p = frame_.CurrentPlacement();
    if (!frame_.IsMinimized()) {
      MonitorSettings& s = theApp_.settings;
      s.WindowX = p.x, s.WindowY = p.y, s.WindowW = p.w, s.WindowH = p.h;
    }
    exists_ = false;
    frame_.Destroy();
    if (!theApp_.SaveConfiguration()) std::fputs("monitor: the configuration could not be saved\n", stderr);
    theApp_.RemoveSerial(&jobs_->Chooser());
    app_.Quit(0);
  }

 private:
  ui::App& app_;
  CQueueMonitorApp& theApp_;
  std::atomic<bool>& exists_;
  ui::Frame frame_;
  std::unique_ptr<ListPane> jobs_;
  doZadCallBackImp* bridge_ = nullptr;
  int bridgeRecords_ = 0;
  bool closed_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  fcplatform::StopControl::BlockStopSignals();
  ui::App app(argc, argv, "monitor");
  int screenW = 0, screenH = 0;
  ui::App::ScreenSize(&screenW, &screenH);

  std::atomic<bool> windowExists{false};
  doZadCallBackImp bridge([&app, &windowExists](int message, uint32_t id) {
    if (!windowExists.load()) return;
    if (id != 0) {
      app.PostParam(message, id);
    } else {
      app.Post(message);
    }
  });
  auto theApp = std::make_unique<CQueueMonitorApp>(screenW, screenH);
  if (!theApp->Initialize(&bridge)) return 1;
  if (!theApp->LoadLanguageLibrary()) {
    std::fputs("monitor: the language file of the installation could not be read\n", stderr);
    return 1;
  }
  std::vector<std::wstring> args;
  for (int i = 1; i < argc; ++i) args.push_back(fc::Utf8ToWide(argv[i]));
  ApplyCommandLine(theApp->settings, args);

  int code = 0;
  {
    MonitorWindow window(app, *theApp, windowExists);
    window.SetBridge(&bridge);
    window.Create();
    fcplatform::StopControl stop([&app] { app.Post(kMsgQuit); });
    stop.Start();
    code = app.Run();
    stop.RunEnded();
  }
  // The core (and its notification thread) goes before the bridge it calls.
  theApp.reset();
  return code;
}
