// monitor: the desktop queue monitor.
//
// Start-up, in this order: the application object (client core, configuration with the
// QueueMonitor settings, local server groups, plug-in list); the language texts
// "monitor_<LAN>.res" (missing: the program ends with 1 and no window); the command line
// over the settings; the window, titled with string 132, placed by the settings, showing
// the main frame (framewindow.h) with its panes, menus and status bar; with AutoConnect on
// it connects at once. When the configuration cannot be read the program says why in a
// message box (and on the standard error) and exits with 1; when start-up ends early
// otherwise it exits with 1 without a message.
//
// The notification bridge posts the manager's notifications (1034..1043) while the window
// exists; the main frame takes their records on the user-interface thread.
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
#include "hosts/commandline.h"
#include "hosts/startmessages.h"
#include "monitor/callbackbridge.h"
#include "monitor/framewindow.h"
#include "monitor/monitorapp.h"
#include "platform/service/stopcontrol.h"
#include "platform/ui/ui.h"

namespace {

using namespace monitor;

constexpr int kStrStartFailed = 62442;

// The box of a start that failed (the configuration could not be read): text 62442 and the
// errors reported, in the installation's language when its texts can be read, else in
// English from beside the library. Ended by OK, or by SIGTERM or SIGINT (the window's own
// stop handling does not exist yet).
void ShowStartFailure(ui::App& app, CQueueMonitorApp& theApp, const StartMessages& messages) {
  HostTexts english;
  const bool own = theApp.LoadLanguageLibrary();
  if (!own) english.LoadFromLibraryFolder(L"monitor_%s.res");
  auto text = [&](int id) { return own ? theApp.String(id) : english.Get(id); };
  app.OnMessage(kMsgQuit, [&app] { app.Quit(1); });
  fcplatform::StopControl stop([&app] { app.Post(kMsgQuit); });
  stop.Start();
  ui::MessageBox(nullptr, messages.FailureText(text(kStrStartFailed)), text(kStrTitle), ui::BoxIcon::Error,
                 ui::BoxButtons::Ok);
  stop.RunEnded();
}

}  // namespace

int main(int argc, char** argv) {
  const int answered = hostcmd::AnswerCommandLine(
      argc, argv, "maxywh", false,
      "usage: monitor [/m<manager>] [/a[1]] [/x<x>] [/y<y>] [/w<width>] [/h<height>]\n"
      "  The queue monitor. \"-\" may stand for \"/\"; a \":\" may follow the letter.\n"
      "  /m<manager>   connect to this manager (/m<manager>:<port> with its port)\n"
      "  /a            connect at start (/a1 also searches for managers)\n"
      "  /x /y /w /h   placement of the window\n"
      "  --help        this text\n");
  if (answered >= 0) return answered;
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
  {
    StartMessages messages;
    if (!theApp->Initialize(&bridge)) {
      ShowStartFailure(app, *theApp, messages);
      return 1;
    }
  }
  if (!theApp->LoadLanguageLibrary()) {
    std::fputs("monitor: the language file of the installation could not be read\n", stderr);
    return 1;
  }
  std::vector<std::wstring> args;
  for (int i = 1; i < argc; ++i) args.push_back(fc::Utf8ToWide(argv[i]));
  ApplyCommandLine(theApp->settings, args);

  int code = 0;
  {
    CMainFrameWindow window(app, *theApp, &bridge, windowExists);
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
