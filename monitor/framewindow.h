// The monitor's main window on the ui layer: the frame with its menus, tool bar commands and
// status bar (message pane and clock pane), the client area split in two rows (the job list
// beside the job display above, the server-group tree beside the server list below), the
// one-second timer 123, and the dialogs the frame's commands open. The logic is CMainFrame
// (mainframe.h); this class is its FrameHost.
//
// The four views plug in through FramePanes (the controls placed in the splitters) and
// FrameViews (what the frame asks of them). The window makes the job views itself: the job
// list (CJobList, its row clicks shown through CMainFrame::ShowJob), the job display
// (CJobDisplay) and the job-log cache (CGJobLogCache, files in the temporary folder). The
// job commands (Manager menu, the list's context menu) are enabled and run by the job list,
// their dialogs those of monitordialogs.h. The lower panes hold the server-group tree
// (CServerTree) and the server list (CServerList); the server commands (Manager menu, the
// list's context menu) are enabled and run by the server list. Without a client core plain
// empty lists stand in every pane, with the null views behind them.
//
// The File menu holds the view files: Save view (168) writes the layout to a file of the
// user's choice, Load view (169) applies one, and the recent views (170 to 174, rebuilt from
// RecentViews each time the menu opens) apply the file they name. A view that cannot be
// saved is reported.
//
// The cache's full load runs on a worker (CacheLoader), whose end is posted as message 1051.
//
// User-interface thread only; the bridge and the loader post their messages through the App.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "monitor/cacheloader.h"
#include "monitor/callbackbridge.h"
#include "monitor/jobarchive.h"
#include "monitor/jobcommanddialogs.h"
#include "monitor/jobdisplayview.h"
#include "monitor/joblistview.h"
#include "monitor/joblogcache.h"
#include "monitor/listpane.h"
#include "monitor/mainframe.h"
#include "monitor/monitorapp.h"
#include "monitor/monitordialogs.h"
#include "monitor/serverlistview.h"
#include "monitor/servertreeview.h"
#include "platform/ui/ui.h"

namespace monitor {

inline constexpr int kMsgQuit = 1050;
// The cache's load on the worker has ended; the parameter is 1 when it succeeded.
inline constexpr int kMsgCacheLoaded = 1051;
// A connection try on its thread has ended; the parameter is the try's number.
inline constexpr int kMsgConnectEnded = 1052;
// How long a connection try runs before its note with the Cancel button shows.
inline constexpr int kConnectingNoteDelayMs = 400;
// The text of the dialog that shows while a connection is tried.
inline constexpr int kIdConnectingText = 1000;
inline constexpr int kTimerFrame = 123;
inline constexpr int kCmdSaveView = 168;
inline constexpr int kCmdLoadView = 169;
inline constexpr int kCmdRecentViewFirst = 170;
inline constexpr int kCmdRecentViewLast = 174;
inline constexpr int kCmdAbout = 57664;
inline constexpr int kCmdDocumentation = 32828;

// The controls of the four panes; null: the window's own (the job views, or an empty list).
struct FramePanes {
  ui::Control* jobList = nullptr;
  ui::Control* jobDisplay = nullptr;
  ui::Control* serverTree = nullptr;
  ui::Control* serverList = nullptr;
};

class CMainFrameWindow : public FrameHost {
 public:
  // exists is set while the window exists (the bridge posts only then).
  CMainFrameWindow(ui::App& app, CQueueMonitorApp& theApp, doZadCallBackImp* bridge, std::atomic<bool>& exists);
  ~CMainFrameWindow() override;
  CMainFrameWindow(const CMainFrameWindow&) = delete;
  CMainFrameWindow& operator=(const CMainFrameWindow&) = delete;

  // Before Create: the views and their controls.
  void SetPanes(const FramePanes& panes) { panes_ = panes; }
  void SetViews(const FrameViews& views) { frame_.SetViews(views); }
  // Makes and shows the window, starts the timer and (AutoConnect on) posts 1044.
  void Create();
  // Closing: placement and splitter sizes into the settings, configuration saved, window
  // destroyed, the loop told to end.
  void Close();

  CMainFrame& Logic() { return frame_; }
  ui::Frame& Window() { return window_; }
  // The job views (null before Create).
  CJobList* JobList() { return jobList_.get(); }
  CJobDisplay* JobDisplay() { return jobDisplay_.get(); }
  // The server views (null before Create).
  CServerList* ServerList() { return serverList_.get(); }
  CServerTree* ServerTree() { return serverTree_.get(); }
  // The current placement and splitter sizes into the settings.
  void CaptureLayout();
  // Loads the view file and applies it: the window takes the view's size where it stands,
  // the splitters their sizes (a job or server pane width of 0 keeps the current one), the
  // lists their columns and filters. False (the file leaves the recent views, nothing else
  // changes) when the file is missing or holds no view.
  bool ApplyViewFile(const std::wstring& path);
  // Dialog tests reach each dialog through this hook once it is shown.
  void SetDialogHook(std::function<void(ui::Dialog&)> hook, std::function<void(int, ui::ReportList&)> lists = nullptr) {
    dialogHook_ = std::move(hook);
    listHook_ = std::move(lists);
  }

  // FrameHost
  void SetTitle(const std::wstring& title) override { window_.SetTitle(title); }
  void SetMessagePane(const std::wstring& text) override { window_.SetPaneText(0, text); }
  void SetClockPane(const std::wstring& text) override { window_.SetPaneText(1, text); }
  void ShowMessage(const std::wstring& text, FrameBox kind) override;
  bool RunConnectDialog(ConnectChoice& choice) override;
  bool RunControlRequest(const std::wstring& requester) override;
  void PostConnectNow() override { app_.Post(kMsgConnectNow); }
  void WaitCursor(bool on) override { window_.List().WaitCursor(on); }
  void LocalTime(int* hour, int* minute, int* second) override;
  // The load on the loader's worker; its result comes back as message 1051.
  void LoadInBackground(std::function<bool()> load, std::function<void(bool ok)> done) override;
  void StartConnecting(const std::wstring& text, std::function<bool()> connect, std::function<void()> cancel,
                       std::function<void(bool ended, bool connected)> done) override;

 private:
  // The trace line of a finished load (FC_MONITOR_TRACE=1).
  void TraceListFilled();
  void MakeJobViews();
  void MakeServerViews();
  std::vector<GroupServer> CachedServers();
  void BuildMenus();
  void OnCommand(int id);
  void OnLanguage(int id);
  // The documentation with the desktop's opener; message 61423 when that fails.
  void OpenDocumentation();
  void SaveView();
  void LoadView();
  // The update of the recent views' items: their texts from RecentViews (which keeps its
  // first five distinct entries), an empty list shown as one disabled item.
  void BuildRecentViewsMenu();
  std::wstring ViewFolder();
  DialogContext Context();

  ui::App& app_;
  CQueueMonitorApp& theApp_;
  doZadCallBackImp* bridge_;
  std::atomic<bool>& exists_;
  ui::Frame window_;
  CMainFrame frame_;
  FramePanes panes_;
  std::unique_ptr<JobCommandDialogs> commandUi_;
  std::unique_ptr<CGJobLogCache> logs_;
  std::unique_ptr<CJobList> jobList_;
  std::unique_ptr<CJobDisplay> jobDisplay_;
  std::unique_ptr<CServerList> serverList_;
  std::unique_ptr<CServerTree> serverTree_;  // after the list: it goes first
  ui::ReportList jobListStandIn_, jobDisplayStandIn_, serverTreeStandIn_, serverListStandIn_;
  ui::Splitter rows_{true};
  ui::Splitter top_{false};
  ui::Splitter lower_{false};
  ArchiveSortState archiveSort_;
  std::function<void(ui::Dialog&)> dialogHook_;
  std::function<void(int, ui::ReportList&)> listHook_;
  std::function<void(bool)> loadDone_;  // the running load's continuation
  std::unique_ptr<CacheLoader> loader_;
  // The thread of the last connection try (a cancelled one may still be ending: joined at the
  // next try or when the window goes), the number of the try that runs and its dialog.
  std::thread connectThread_;
  uint32_t connectTry_ = 0;
  ui::Dialog* connectDialog_ = nullptr;
  // The running try's continuation and result (set by its thread before its end is posted).
  std::function<void(bool, bool)> connectDone_;
  std::shared_ptr<std::atomic<bool>> connectResult_;
  // Hands the running try's end to its continuation (once).
  void FinishConnecting(bool ended);
  // Expires with the window: a delayed step of the user-interface thread finds it gone.
  std::shared_ptr<char> alive_ = std::make_shared<char>();
  bool closed_ = false;
  bool tearingDown_ = false;
};

}  // namespace monitor
