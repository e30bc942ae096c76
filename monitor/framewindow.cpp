// The main window's construction (views, splitters, menus, tool bar, control bars), its
// command routing, the dialogs it opens and the view files it saves and applies.
#include "monitor/framewindow.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>

#include "foundation/core/wformat.h"
#include "foundation/system/files.h"
#include "foundation/system/syspath.h"
#include "monitor/viewfiles.h"

namespace monitor {

namespace {

// Builds the monitor's main window around the frame logic and routes what happens in it. Views are
// made and laid out in nested splitters, then menus, message handlers and the timer are installed
// before the frame starts. Commands go by id to the window, the lists or the frame. Connecting and
// loading run on other threads, which report back by posted messages, so their callbacks run in
// the message loop. Closing captures the layout while the window still exists and then saves the
// configuration.
constexpr int kCmdExit = 57665;
// The range is inclusive and without gaps: 32834 - 32829 + 1 = 6 ids, matching the six toggles in
// BuildMenus and the names in LanguageName.
constexpr int kCmdLanguageFirst = 32829;
constexpr int kCmdLanguageLast = 32834;
constexpr int kStrLanguageChanged = 61422;
constexpr int kStrLanguageFailed = 62434;
constexpr int kStrViewFilter = 162;
constexpr int kStrSaveViewTitle = 163;
constexpr int kStrLoadViewTitle = 164;
constexpr int kStrNoRecentViews = 165;
constexpr int kStrMenuSaveView = 62435;
constexpr int kStrMenuLoadView = 62436;
constexpr int kStrMenuHelp = 62437;
constexpr int kStrMenuRecentViews = 62438;
constexpr int kStrDocumentationFailed = 61423;
constexpr const wchar_t* kDocumentationAddress = L"https://www.quillstone.example/help/";

// Both the menu state handler and OnCommand use this list, so a new job command must be added here
// or it goes to the frame instead of the job list.
bool IsJobCommand(int id) {
  switch (id) {
    case kCmdActivate: case kCmdSuspend: case kCmdRestart: case kCmdPriority: case kCmdJobSettings:
    case kCmdDependencies: case kCmdClone: case kCmdJobReport: case kCmdArchive: case kCmdDelete:
      return true;
    default:
      return false;
  }
}

// The counterpart for the server list, with the same two users.
bool IsServerCommand(int id) {
  switch (id) {
    case kCmdServerProperties: case kCmdAssignServers: case kCmdRemoveServers: case kCmdRestartServers:
    case kCmdResetIndex: case kCmdDeleteServers: case kCmdServerSchedule: case kCmdRemoveFromGroup:
      return true;
    default:
      return false;
  }
}

// These names are keys for QueryLanguageAlias and StoreLanguage, not texts to display. The first
// id, 32829, has no case of its own and falls to English.
const wchar_t* LanguageName(int id) {
  switch (id) {
    case 32830: return L"Chinese";
    case 32831: return L"French";
    case 32832: return L"Japanese";
    case 32833: return L"Korean";
    case 32834: return L"German";
    default: return L"English";
  }
}

}  // namespace

// The application's settings, client objects and group collections are handed to the frame here,
// and exists is kept by reference, to be raised in Create and lowered in Close. The window is not
// shown before Create.
CMainFrameWindow::CMainFrameWindow(ui::App& app, CQueueMonitorApp& theApp, doZadCallBackImp* bridge,
                                   std::atomic<bool>& exists)
    : app_(app),
      theApp_(theApp),
      bridge_(bridge),
      exists_(exists),
      window_(app),
      frame_(*this, [&theApp](int id) { return theApp.String(id); }, theApp.settings, theApp.m_Api22, theApp.m_Cache,
             bridge, theApp.managerInfo, theApp.managerGroups) {}

CMainFrameWindow::~CMainFrameWindow() {
  app_.StopTimer(kTimerFrame);
  // The hooks given to the server views test this flag, so that they no longer reach for the tree
  // or refresh the list while members are being destroyed.
  tearingDown_ = true;
  loader_.reset();  // waits for a running load; its message then finds no handler
  app_.OnMessageParam(kMsgCacheLoaded, nullptr);
  if (connectThread_.joinable()) {
    // A cancelled try that has not ended yet is ended now.
    if (theApp_.m_Api != nullptr) theApp_.m_Api->CancelConnect();
    // A std::thread destroyed while joinable ends the process, so the thread has to be joined here
    // whatever became of its try.
    connectThread_.join();
  }
  app_.OnMessageParam(kMsgConnectEnded, nullptr);
  // Close makes the same two calls, so after a normal close they run a second time for choosers
  // already taken out.
  if (jobList_ != nullptr) theApp_.RemoveSerial(&jobList_->Pane().Chooser());
  if (serverList_ != nullptr) theApp_.RemoveSerial(&serverList_->Pane().Chooser());
}

void CMainFrameWindow::MakeJobViews() {
  if (theApp_.m_Api == nullptr || theApp_.m_Api22 == nullptr || theApp_.m_Api23 == nullptr ||
      theApp_.m_Cache == nullptr) {
    return;  // no client core: the frame never connects, the panes stay empty
  }
  const StringLookup strings = [this](int id) { return theApp_.String(id); };
  commandUi_ = std::make_unique<JobCommandDialogs>(&window_, *theApp_.m_Api, strings);
  commandUi_->settings = &theApp_.settings;
  commandUi_->fontPixels = theApp_.FontHeight();
  commandUi_->dependencies = [this](nrCJobInfo& job) {
    return RunDependencyDialog(Context(), *theApp_.m_Cache, job);
  };
  commandUi_->dependentsWarning = [this](int templateId) { return RunDependentsWarning(Context(), templateId); };
  commandUi_->priority = [this](int start, int& chosen) {
    // Priority 0 stands for critical. A start of 0 opens the dialog with critical set and 50 as
    // the number, so clearing critical and accepting gives 50; a start of 70 opens with 70 and
    // critical clear. On cancel, chosen is left as it was.
    bool critical = start == 0;
    int priority = critical ? 50 : start;
    if (!RunPriorityDialog(Context(), &priority, &critical)) return false;
    chosen = critical ? 0 : priority;
    return true;
  };

  wchar_t temp[kPathBufferChars] = {};
  std::wstring tempDir;
  if (theApp_.m_SystemPath != nullptr && theApp_.m_SystemPath->TempDir() != nullptr) {
    tempDir = theApp_.m_SystemPath->TempDir();
  }
  // The configured temporary directory comes first; the system's is asked for only when none is
  // configured.
  if (tempDir.empty() && gTempPath(temp)) tempDir = temp;
  logs_ = std::make_unique<CGJobLogCache>(tempDir);

  jobList_ = std::make_unique<CJobList>(window_, *theApp_.m_Cache, *theApp_.m_Api22, strings, theApp_.jobSortColumn,
                                        theApp_.jobSortAscending, *commandUi_,
                                        [this](int row) { frame_.ShowJob(row); });
  jobList_->filtered = [this] { frame_.SetStatusCountdown(1); };
  // Thousands of rows are filled a slice per turn of the loop, so that the window goes on
  // answering; the status counts and the trace follow the fill's end. Each slice waits on a
  // timer of a millisecond: a call queued for "as soon as the loop runs" was seen to wait
  // behind the window's other work for more than a second.
  jobList_->Model().SetContinuation([this](std::function<void()> next) { app_.Later(1, std::move(next)); },
                                    [this] {
                                      frame_.SetStatusCountdown(1);
                                      TraceListFilled();
                                    });
  theApp_.AddSerial(&jobList_->Pane().Chooser());
  jobList_->SetupColumns(&theApp_, theApp_.FindPath(kMonitorSettingsPath));
  // The plug-in descriptions come from the plug-ins the servers reported.
  const PluginDescription plugins = [this](const std::wstring& name, uint32_t version) {
    // Looked up at each call, because the servers' plug-in list can change after the views are
    // made. Name and version must both match; otherwise the description is empty.
    for (const tagPLUGLIST& p : frame_.ServerPlugins()) {
      if (p.name == name && static_cast<uint32_t>(p.version) == version) return p.description;
    }
    return std::wstring();
  };
  // The display's row callback holds this plain pointer, so the job list must outlive the display.
  CJobList* list = jobList_.get();
  jobDisplay_ = std::make_unique<CJobDisplay>(window_, *theApp_.m_Cache, *theApp_.m_Api23, *logs_, strings, *commandUi_,
                                              [list](int row) { return list->Model().JobAtRow(row); }, plugins);
  // Only the job views and the log cache are filled in; MakeServerViews makes a second SetViews
  // call with the server half. The views set here remain only if null pointers in that call leave
  // them alone.
  FrameViews views;
  views.jobList = jobList_.get();
  views.jobDisplay = jobDisplay_.get();
  views.logCache = logs_.get();
  frame_.SetViews(views);
  panes_.jobList = &jobList_->Root();
  panes_.jobDisplay = &jobDisplay_->Root();
  MakeServerViews();
}

// Takes handles and names from the cache at the moment of the call. A server that cannot be read
// is left out, so the result may be shorter than the count, and without a cache it is empty.
std::vector<GroupServer> CMainFrameWindow::CachedServers() {
  std::vector<GroupServer> servers;
  nrCMonitor* cache = theApp_.m_Cache;
  const int count = cache != nullptr ? cache->GetServerCount() : 0;
  for (int i = 0; i < count; ++i) {
    nrCServer server(nullptr);
    if (cache->GetServer(i, server)) servers.push_back(GroupServer{server.Handle(), server.Name()});
  }
  return servers;
}

// The tree and the server list depend on each other only through hooks that run later and look up
// the members then. That is why the tree can be built first, although its refresh hook ends in the
// list.
void CMainFrameWindow::MakeServerViews() {
  const StringLookup strings = [this](int id) { return theApp_.String(id); };
  const auto selectedJobs = [this] { return jobList_ != nullptr ? jobList_->SelectedJobs() : std::vector<uint32_t>{}; };
  const auto dialogs = [this] { return Context(); };
  const auto save = [this] { return theApp_.SaveServerGroups(); };

  ServerTreeHooks tree;
  tree.plugins = [this] {
    std::vector<std::wstring> texts;
    for (const tagPLUGLIST& p : frame_.ServerPlugins()) texts.push_back(p.description);
    return texts;
  };
  tree.selectedJobs = selectedJobs;
  tree.servers = [this] { return CachedServers(); };
  tree.dialogs = dialogs;
  tree.saveLocalGroups = save;
  tree.skipGroupReload = [this] { frame_.SkipNextGroupReload(); };
  tree.refreshServers = [this] {
    if (!tearingDown_) frame_.RefreshServerList();
  };
  serverTree_ = std::make_unique<CServerTree>(*theApp_.m_Cache, *theApp_.m_Api22, strings, theApp_.localGroups,
                                              theApp_.managerGroups, tree);

  ServerListHooks list;
  list.sources.selectedJobs = selectedJobs;
  list.sources.treeNode = [this] {
    // Zero is the answer while there is no tree or the window is going down.
    return serverTree_ != nullptr && !tearingDown_ ? serverTree_->SelectedItemData() : 0u;
  };
  list.sources.plugin = [this](int number, FARMCORE_DESCRIPTOR& out) {
    const std::vector<tagPLUGLIST>& plugins = frame_.ServerPlugins();
    // The number is a position in the servers' current plug-in list, not an id, so it is checked
    // on both sides before use.
    if (number < 0 || static_cast<size_t>(number) >= plugins.size()) return false;
    const tagPLUGLIST& p = plugins[static_cast<size_t>(number)];
    out.Version = p.version;
    std::wcsncpy(out.Name, p.name.c_str(), FARMCORE_DESCRIPTOR::kTextSize - 1);
    std::wcsncpy(out.Description, p.description.c_str(), FARMCORE_DESCRIPTOR::kTextSize - 1);
    return true;
  };
  list.sources.localGroups = &theApp_.localGroups;
  list.sources.managerGroups = &theApp_.managerGroups;
  list.dialogs = dialogs;
  list.saveLocalGroups = save;
  list.pluginNames = [this] {
    std::vector<std::wstring> names;
    for (const tagPLUGLIST& p : frame_.ServerPlugins()) names.push_back(p.name);
    return names;
  };
  serverList_ = std::make_unique<CServerList>(window_, *theApp_.m_Cache, *theApp_.m_Api22, strings,
                                              theApp_.serverSortColumn, theApp_.serverSortAscending, list);
  theApp_.AddSerial(&serverList_->Pane().Chooser());
  serverList_->SetupColumns(&theApp_, theApp_.FindPath(kMonitorSettingsPath));
  FrameViews views;
  views.serverList = serverList_.get();
  views.serverTree = serverTree_.get();
  frame_.SetViews(views);
  panes_.serverTree = &serverTree_->Root();
  panes_.serverList = &serverList_->Root();
}

// Built anew for each dialog, so the hooks are taken as they stand at that moment.
DialogContext CMainFrameWindow::Context() {
  return DialogContext{app_, &window_, [this](int id) { return theApp_.String(id); }, dialogHook_, listHook_};
}

void CMainFrameWindow::Create() {
  const MonitorSettings& s = theApp_.settings;
  // Job panes put in place before Create are kept; the views are made only when both are still
  // null.
  if (panes_.jobList == nullptr && panes_.jobDisplay == nullptr) MakeJobViews();
  if (panes_.jobList == nullptr) panes_.jobList = &jobListStandIn_;  // no client core: empty lists
  if (panes_.jobDisplay == nullptr) panes_.jobDisplay = &jobDisplayStandIn_;
  if (panes_.serverTree == nullptr) panes_.serverTree = &serverTreeStandIn_;
  if (panes_.serverList == nullptr) panes_.serverList = &serverListStandIn_;
  // Two side-by-side pairs, stacked: job list and job display above, server tree and server list
  // below.
  top_.Add(*panes_.jobList);
  top_.Add(*panes_.jobDisplay);
  lower_.Add(*panes_.serverTree);
  lower_.Add(*panes_.serverList);
  rows_.Add(top_);
  rows_.Add(lower_);
  window_.SetClient(rows_);
  window_.SetStatusPanes(2);
  BuildMenus();
  window_.Place(ui::Placement{s.WindowX, s.WindowY, s.WindowW, s.WindowH});
  // The stored sizes are the panes' own, measured in the splitters (not in the window).
  rows_.SetFirstSize(s.MainSplitter);
  // A stored size of 0 means none was saved, so 470 and 200 pixels serve as defaults.
  top_.SetFirstSize(s.JobSplitter != 0 ? s.JobSplitter : 470);
  lower_.SetFirstSize(s.ServerSplitter != 0 ? s.ServerSplitter : 200);
  // The request is only posted, so Close destroys the window from the message loop and not inside
  // the window's own close handler.
  window_.OnCloseRequest([this] { app_.Post(kMsgQuit); });
  // A menu open while a notice changes the jobs, the servers or the connection shows its
  // commands as they stand after it (a job suspended while the menu shows offers Activate).
  for (int m : {int(kMsgManagerDown), int(kMsgUpdate), int(kMsgPanic), int(kMsgConnectNow)}) {
    app_.OnMessage(m, [this, m] {
      // The handler may end with the window closed, for instance through a dialog it runs; the
      // menus are gone then, hence the test that follows.
      frame_.OnMessage(m, 0);
      if (!closed_) window_.RefreshOpenMenus();
    });
  }
  for (int m : {int(kMsgUpdateSpecific), int(kMsgQueueControl), int(kMsgQueryControl), int(kMsgGrantControl),
                int(kMsgDenyControl)}) {
    app_.OnMessageParam(m, [this, m](uint32_t id) {
      frame_.OnMessage(m, id);
      if (!closed_) window_.RefreshOpenMenus();
    });
  }
  app_.OnMessage(kMsgQuit, [this] { Close(); });
  window_.Show();
  exists_ = true;
  app_.StartTimer(kTimerFrame, 1000, [this] {
    frame_.OnTimer();
    window_.RefreshOpenMenus();  // a deferred rebuild or a load's end changes the commands too
  });
  // Submitting is offered as soon as one installed plug-in supports it. The lambda is called on
  // the spot, and the frame receives its bool.
  frame_.SetSubmitPossible([this] {
    for (const tagPLUGLIST& p : theApp_.plugins) {
      if (p.submit) return true;
    }
    return false;
  }());
  // Started in English for want of the chosen language's texts: the status bar keeps saying
  // so whenever it has nothing else to say.
  frame_.SetStandingNote(theApp_.LanguageNote());
  // Started last, when the message handlers, the timer and the menus it may need are all in place.
  frame_.Start();
}

void CMainFrameWindow::BuildMenus() {
  auto item = [this](int id) { return ui::MenuItem(id, theApp_.String(id)); };
  auto toggle = [this](int id) { return ui::MenuItem(id, theApp_.String(id), true); };
  const ui::MenuItem separator;
  std::vector<ui::MenuItem> recentItems;
  // Every possible slot is created now with an empty text; BuildRecentViewsMenu later fills the
  // used ones and hides the rest.
  for (int id = kCmdRecentViewFirst; id <= kCmdRecentViewLast; ++id) recentItems.emplace_back(id, L"");
  window_.SetMenus({
      {theApp_.String(62430),
       {item(kCmdConnect), item(kCmdDisconnect), separator, ui::MenuItem(kCmdSaveView, theApp_.String(kStrMenuSaveView)),
        ui::MenuItem(kCmdLoadView, theApp_.String(kStrMenuLoadView)),
        ui::MenuItem::Submenu(theApp_.String(kStrMenuRecentViews), recentItems), separator, item(kCmdExit)}},
      {theApp_.String(62431),
       {item(kCmdRefresh), toggle(kCmdAutoRefresh), toggle(kCmdAutoConnect), separator,
        ui::MenuItem(kJobChooserBarId, theApp_.String(kStrJobChooserBar), true),
        ui::MenuItem(kServerChooserBarId, theApp_.String(kStrServerChooserBar), true)}},
      {theApp_.String(62432),
       {item(kCmdRequestControl), item(kCmdClientList), item(kCmdManagerProperties), separator,
        item(kCmdJobArchive), item(kCmdSubmitJob), item(kCmdModuleReport), separator,
        item(kCmdActivate), item(kCmdSuspend), item(kCmdRestart), item(kCmdPriority), item(kCmdJobSettings),
        item(kCmdDependencies), item(kCmdClone), item(kCmdJobReport), item(kCmdArchive), item(kCmdDelete),
        separator, item(kCmdServerProperties), item(kCmdAssignServers), item(kCmdRemoveServers),
        item(kCmdRestartServers), item(kCmdResetIndex), item(kCmdDeleteServers), item(kCmdServerSchedule),
        item(kCmdRemoveFromGroup)}},
      {theApp_.String(62433),
       {toggle(32829), toggle(32830), toggle(32831), toggle(32832), toggle(32833), toggle(32834)}},
      {theApp_.String(kStrMenuHelp), {item(kCmdDocumentation), separator, item(kCmdAbout)}},
  });
  // The flat tool bar: the commands used most, named as in the menus.
  auto button = [this](int id) { return ui::Frame::ToolButton{id, TitleOfMenuText(theApp_.String(id)), L""}; };
  window_.SetToolBar({button(kCmdConnect), button(kCmdDisconnect), button(kCmdRefresh), ui::Frame::ToolButton{},
                      button(kCmdRequestControl), button(kCmdSubmitJob), button(kCmdJobArchive), ui::Frame::ToolButton{},
                      button(kCmdAbout)});
  window_.OnCommand([this](int id) { OnCommand(id); });
  // The groups are tested in turn and the first match answers. Ids that none of them claims are
  // left to the frame's own CommandState.
  window_.OnUpdateItem([this](int id, bool* checked, bool* enabled) {
    if (id >= kCmdRecentViewFirst && id <= kCmdRecentViewLast) {
      // Only the first slot rebuilds the submenu, so one pass over the items reads the recent
      // views once rather than once per slot.
      if (id == kCmdRecentViewFirst) BuildRecentViewsMenu();
      *checked = false;
      *enabled = !theApp_.settings.RecentViews.empty() && window_.ItemShown(id);
      return;
    }
    if (id >= kCmdLanguageFirst && id <= kCmdLanguageLast) {
      const wchar_t* alias = theApp_.m_SystemPath != nullptr ? theApp_.m_SystemPath->LanAlias() : nullptr;
      // A path configuration that names no language runs in English.
      const std::wstring code = alias != nullptr && alias[0] != L'\0' ? alias : L"ENG";
      // The id is turned into a name and the name into the short code the configuration stores, so
      // both sides of the comparison are codes.
      const std::wstring item = nrSPathImp::QueryLanguageAlias(LanguageName(id));
      *checked = item == code;
      // A language whose texts are not installed is offered greyed out.
      *enabled = theApp_.HasTexts(item);
      return;
    }
    if (id == kJobChooserBarId || id == kServerChooserBarId) {
      *checked = window_.ControlBarVisible(id);
      *enabled = true;
      return;
    }
    if (IsJobCommand(id)) {
      *checked = false;
      // While the lists load, the commands that read the cache wait for the load's end.
      *enabled = jobList_ != nullptr && frame_.IsConnected() && !frame_.Loading() && jobList_->CommandEnabled(id);
      return;
    }
    if (IsServerCommand(id)) {
      *checked = false;
      *enabled = serverList_ != nullptr && frame_.IsConnected() && !frame_.Loading() && serverList_->CommandEnabled(id);
      return;
    }
    frame_.CommandState(id, checked, enabled);
  });
  // The texts for now; RecentViews itself is tidied when the menu first opens.
  const std::wstring recent = theApp_.settings.RecentViews;
  BuildRecentViewsMenu();
  theApp_.settings.RecentViews = recent;
}

// Window, view and list commands are taken out first, then the frame may claim the id, and the
// rest opens dialogs here. A job or server command without a connection ends here silently and
// never reaches the frame.
void CMainFrameWindow::OnCommand(int id) {
  if (id == kJobChooserBarId || id == kServerChooserBarId) {
    window_.ShowControlBar(id, !window_.ControlBarVisible(id));
    return;
  }
  if (id == kCmdSaveView) {
    SaveView();
    return;
  }
  if (id == kCmdLoadView) {
    LoadView();
    return;
  }
  if (id >= kCmdRecentViewFirst && id <= kCmdRecentViewLast) {
    // The slot number is the entry's position: the third slot's id minus the first is 2, which
    // asks for entry 2. An unused slot gives an empty path and nothing happens.
    const std::wstring path = RecentViewEntry(theApp_.settings.RecentViews, id - kCmdRecentViewFirst);
    if (!path.empty()) ApplyViewFile(path);
    return;
  }
  if (IsJobCommand(id)) {
    if (jobList_ != nullptr && frame_.IsConnected()) jobList_->RunCommand(id);
    return;
  }
  if (IsServerCommand(id)) {
    if (serverList_ != nullptr && frame_.IsConnected()) serverList_->RunCommand(id);
    return;
  }
  if (frame_.OnCommand(id)) return;
  nrManagerApi22* api = theApp_.m_Api22;
  switch (id) {
    case kCmdAbout:
      RunAboutBox(Context(), theApp_);
      break;
    case kCmdDocumentation:
      OpenDocumentation();
      break;
    case kCmdExit:
      app_.Post(kMsgQuit);
      break;
    case kCmdClientList:
      if (frame_.IsConnected()) RunClientList(Context(), api);
      break;
    case kCmdManagerProperties:
      // The shared manager information is read afresh before the dialog opens; if the read fails,
      // no dialog appears.
      if (frame_.IsConnected() && api->GetManagerInfo(&theApp_.managerInfo)) {
        RunManagerProperties(Context(), theApp_.managerInfo, api);
      }
      break;
    case kCmdJobArchive:
      if (frame_.IsConnected()) RunJobArchive(Context(), api, archiveSort_);
      break;
    case kCmdSubmitJob:
      if (frame_.IsConnected()) {
        // The flag brackets the modal dialog, so the frame knows for its whole duration that a
        // submission is open.
        frame_.SetSubmitOpen(true);
        RunSubmitDialog(Context(), theApp_.m_PluginManager, theApp_.plugins, theApp_.managerGroups);
        frame_.SetSubmitOpen(false);
      }
      break;
    case kCmdModuleReport:
      if (frame_.IsConnected() && theApp_.m_Cache != nullptr) RunModuleReport(Context(), *theApp_.m_Cache);
      break;
    default:
      if (id >= kCmdLanguageFirst && id <= kCmdLanguageLast) OnLanguage(id);
      break;
  }
}

void CMainFrameWindow::OpenDocumentation() {
  // The installed README when there is one, else the project's documentation page.
  const wchar_t* root = theApp_.m_SystemPath != nullptr ? theApp_.m_SystemPath->RootDir() : nullptr;
  std::wstring address = kDocumentationAddress;
  if (root != nullptr && root[0] != L'\0') {
    std::wstring readme = root;
    if (readme.back() != L'/') readme += L'/';
    readme += L"README.md";
    if (gIsFile(readme.c_str())) address = L"file://" + readme;
  }
  if (!ui::OpenUrl(address)) {
    ui::MessageBox(&window_, theApp_.String(kStrDocumentationFailed), theApp_.String(kStrTitle), ui::BoxIcon::Warning,
                   ui::BoxButtons::Ok);
  }
}

// Only the stored choice is changed here; no loaded text is exchanged. On failure the file
// concerned and the reason go into the message.
void CMainFrameWindow::OnLanguage(int id) {
  std::wstring file, why;
  if (nrSPathImp::StoreLanguage(kPathKindClient, LanguageName(id), &file, &why)) {
    ShowMessage(theApp_.String(kStrLanguageChanged), FrameBox::Info);
  } else {
    ShowMessage(fc::WFormatChecked(theApp_.String(kStrLanguageFailed).c_str(), {file, why}), FrameBox::Error);
  }
}

void CMainFrameWindow::ShowMessage(const std::wstring& text, FrameBox kind) {
  ui::MessageBox(&window_, text, theApp_.String(kStrTitle), kind == FrameBox::Info ? ui::BoxIcon::Info : ui::BoxIcon::Error,
                 ui::BoxButtons::Ok);
}

bool CMainFrameWindow::RunConnectDialog(ConnectChoice& choice) {
  // The namespace is needed: inside the class the plain name finds this member, which takes other
  // arguments.
  return monitor::RunConnectDialog(Context(), theApp_.m_Api, choice);
}

bool CMainFrameWindow::RunControlRequest(const std::wstring& requester) {
  return RunControlRequestDialog(Context(), requester);
}

// Runs connect on its own thread and calls done later on the window's thread, with whether the try
// ended by itself and whether it connected. A number identifies each try, so that messages and
// timers of an older one can be told apart.
void CMainFrameWindow::StartConnecting(const std::wstring& text, std::function<bool()> connect,
                                       std::function<void()> cancel, std::function<void(bool, bool)> done) {
  // A try cancelled before has been told to end: its thread is done or about to be.
  if (connectThread_.joinable()) connectThread_.join();
  const uint32_t number = ++connectTry_;
  connectDone_ = std::move(done);
  connectResult_ = std::make_shared<std::atomic<bool>>(false);
  app_.OnMessageParam(kMsgConnectEnded, [this](uint32_t ended) {
    // The end of a cancelled try finishes no later try.
    if (ended != connectTry_ || !connectDone_) return;
    if (connectDialog_ != nullptr) {
      connectDialog_->Press(ui::kIdOk);  // its modal loop ends and finishes the try
    } else {
      FinishConnecting(true);
    }
  });
  connectThread_ = std::thread([this, number, result = connectResult_, connect = std::move(connect)] {
    bool ok = false;
    // An exception leaving a thread's function would end the process, so it counts as a failed
    // connection.
    try {
      ok = connect();
    } catch (...) {
      ok = false;
    }
    // The result is stored before the message is posted, so whoever handles the message finds it
    // ready.
    result->store(ok);
    app_.PostParam(kMsgConnectEnded, number);
  });
  // The note with its Cancel button comes only when the try lasts: a dialog mapped beside
  // the window that has just been mapped holds the window up while the display places and
  // paints both, longer than a quick log-in takes.
  app_.Later(kConnectingNoteDelayMs, [this, alive = std::weak_ptr<char>(alive_), number, text,
                                      cancel = std::move(cancel)] {
    // The expiry test must stay first: once the window object is gone, the remaining tests would
    // read destroyed members.
    if (alive.expired() || closed_ || number != connectTry_ || !connectDone_) return;  // ended already
    ui::Dialog dialog(&window_, theApp_.String(kStrTitle));
    dialog.AddLabel(kIdConnectingText, text);
    dialog.CancelOnly();
    if (dialogHook_) dialog.OnShown([this, &dialog] { dialogHook_(dialog); });
    connectDialog_ = &dialog;
    const bool ended = dialog.RunModal();
    // The dialog is local to this callback, so the pointer is cleared before anything else can use
    // it.
    connectDialog_ = nullptr;
    // On Cancel the connection is told to stop but is not waited for. Its thread stays joinable
    // until the next StartConnecting or the destructor joins it.
    if (!ended) cancel();
    FinishConnecting(ended);
  });
}

void CMainFrameWindow::FinishConnecting(bool ended) {
  // Moved out and emptied before the call, so that done may start another try without its new
  // callback being wiped, and a second call for the same try does nothing.
  std::function<void(bool, bool)> done = std::move(connectDone_);
  connectDone_ = nullptr;
  if (!done) return;
  bool connected = false;
  if (ended) {
    // The thread posted its message as its last step, so this wait is short. After a cancel the
    // join is skipped, since it could hold up the window.
    connectThread_.join();
    connected = connectResult_->load();
  }
  done(ended, connected);
}

// The loader and its message handler are made at the first load and reused. The loader's callback
// only posts the outcome, so done runs from the message loop.
void CMainFrameWindow::LoadInBackground(std::function<bool()> load, std::function<void(bool ok)> done) {
  if (loader_ == nullptr) {
    loader_ = std::make_unique<CacheLoader>([this](bool ok) { app_.PostParam(kMsgCacheLoaded, ok ? 1u : 0u); });
    app_.OnMessageParam(kMsgCacheLoaded, [this](uint32_t ok) {
      // Emptied before the call, because finish may start the next load, which stores its own
      // callback here.
      std::function<void(bool)> finish = std::move(loadDone_);
      loadDone_ = nullptr;
      if (finish && !closed_) finish(ok != 0);
      if (!closed_) window_.RefreshOpenMenus();
      TraceListFilled();
    });
  }
  // There is room for one callback only, so a caller must wait for the previous load's end before
  // starting another.
  loadDone_ = std::move(done);
  if (!loader_->Start(std::move(load))) {
    // Only one load at a time (the frame starts the next after the last one's end).
    std::function<void(bool)> finish = std::move(loadDone_);
    loadDone_ = nullptr;
    finish(false);
  }
}

void CMainFrameWindow::TraceListFilled() {
  // FC_MONITOR_TRACE=1: one line on the standard error when a load's rows are in the job
  // list and after each block of records (the benchmark times the window by them), with the
  // jobs still shown without their record, stamped on the monotonic clock.
  static const bool trace = [] {
    const char* value = std::getenv("FC_MONITOR_TRACE");
    return value != nullptr && std::strcmp(value, "1") == 0;
  }();
  if (!trace || jobList_ == nullptr) return;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Nanoseconds are cut to microseconds and padded to six digits: 12 s and 5000000 ns print as
  // 12.005000.
  std::fprintf(stderr, "monitor trace: job list filled with %d jobs, %d without their record, at %lld.%06ld\n",
               jobList_->ShownCount(), jobList_->Model().MissingRecords(), static_cast<long long>(now.tv_sec),
               now.tv_nsec / 1000);
  std::fflush(stderr);
}

void CMainFrameWindow::LocalTime(int* hour, int* minute, int* second) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // The _r form writes into the caller's structure; plain localtime shares one buffer between
  // threads.
  localtime_r(&now, &local);
  *hour = local.tm_hour;
  *minute = local.tm_min;
  *second = local.tm_sec;
}

// Copies the window's placement and the first pane of each splitter into the live settings. It
// must run before the window is destroyed.
void CMainFrameWindow::CaptureLayout() {
  MonitorSettings& s = theApp_.settings;
  // A minimised window keeps the placement captured before, so that the next start does not take
  // over the icon's geometry.
  if (!window_.IsMinimized()) {
    const ui::Placement p = window_.CurrentPlacement();
    s.WindowX = p.x, s.WindowY = p.y, s.WindowW = p.w, s.WindowH = p.h;
  }
  const auto rows = rows_.Sizes();
  const auto top = top_.Sizes();
  const auto lower = lower_.Sizes();
  if (!rows.empty()) s.MainSplitter = rows[0];
  if (!top.empty()) s.JobSplitter = top[0];
  if (!lower.empty()) s.ServerSplitter = lower[0];
}

std::wstring CMainFrameWindow::ViewFolder() {
  const wchar_t* net = theApp_.m_SystemPath != nullptr ? theApp_.m_SystemPath->NetDir() : nullptr;
  return RecentViewFolder(theApp_.settings.RecentViews, net != nullptr ? net : L"");
}

void CMainFrameWindow::SaveView() {
  const std::wstring path = ui::ChooseSaveFile(&window_, theApp_.String(kStrSaveViewTitle), ViewFolder(),
                                               theApp_.String(kStrViewFilter), L"view");
  if (path.empty()) return;
  // Captured first, so the file records the sizes on screen and not those of the last load or
  // save.
  CaptureLayout();
  std::wstring error;
  if (!SaveViewFile(path, theApp_.settings, theApp_.Serials(), error)) ShowMessage(error, FrameBox::Error);
}

void CMainFrameWindow::LoadView() {
  const std::wstring path = ui::ChooseOpenFile(&window_, theApp_.String(kStrLoadViewTitle), ViewFolder(),
                                               theApp_.String(kStrViewFilter), L"view");
  if (!path.empty()) ApplyViewFile(path);
}

// The file is read into the live settings, so what it brings is also what Close later saves unless
// the layout changes again. A file that cannot be loaded returns false before the window or
// splitters are touched.
bool CMainFrameWindow::ApplyViewFile(const std::wstring& path) {
  const bool loaded = LoadViewFile(path, theApp_.settings, [this](nrXml& document, TiXmlNode* root) {
    // The choosers read their columns from the same document while it is still open, inside the
    // loader's callback.
    if (jobList_ != nullptr) jobList_->Pane().Chooser().Load(document, root, true);
    if (serverList_ != nullptr) serverList_->Pane().Chooser().Load(document, root, true);
  });
  if (!loaded) return false;
  const MonitorSettings& s = theApp_.settings;
  ui::Placement p = window_.CurrentPlacement();
  if (s.WindowW > 0 && s.WindowH > 0) {
    p.w = s.WindowW;
    p.h = s.WindowH;
    window_.Place(p);  // the stored size where the window stands
  }
  rows_.SetFirstSize(s.MainSplitter);
  // A size of 0 leaves the pane as it stands, whereas Create replaces it with a default.
  if (s.JobSplitter != 0) top_.SetFirstSize(s.JobSplitter);
  if (s.ServerSplitter != 0) lower_.SetFirstSize(s.ServerSplitter);
  if (jobList_ != nullptr) {
    // The loaded columns may carry other filters, so the caption is rewritten and the rows are
    // filtered anew.
    jobList_->Pane().SetCaption(jobList_->Pane().Chooser().Columns().FilterDescription(
        [this](int id) { return theApp_.String(id); }));
    jobList_->Model().Refresh(false);
  }
  if (serverList_ != nullptr) serverList_->ApplyFilter();
  return true;
}

void CMainFrameWindow::BuildRecentViewsMenu() {
  const std::vector<std::wstring> entries = BuildRecentViews(theApp_.settings.RecentViews);
  // The first slot is never hidden: with no entries it carries the text saying so. With two
  // entries the first two slots hold them and the later ones disappear.
  window_.SetItemText(kCmdRecentViewFirst, entries.empty() ? theApp_.String(kStrNoRecentViews) : entries[0]);
  for (int id = kCmdRecentViewFirst + 1; id <= kCmdRecentViewLast; ++id) {
    const size_t i = static_cast<size_t>(id - kCmdRecentViewFirst);
    window_.ShowItem(id, i < entries.size());
    window_.SetItemText(id, i < entries.size() ? entries[i] : std::wstring());
  }
}

void CMainFrameWindow::Close() {
  // Several quit messages can be queued, from the close button and the Exit command; only the
  // first one does the work.
  if (closed_) return;
  closed_ = true;
  tearingDown_ = true;
  app_.StopTimer(kTimerFrame);
  // Read while the window still exists, and before SaveConfiguration, which is to store these
  // values.
  CaptureLayout();
  exists_ = false;
  window_.Destroy();
  if (!theApp_.SaveConfiguration()) std::fputs("monitor: the configuration could not be saved\n", stderr);
  // The choosers are taken out only after the save, so they are still registered while the
  // configuration is written.
  if (jobList_ != nullptr) theApp_.RemoveSerial(&jobList_->Pane().Chooser());
  if (serverList_ != nullptr) theApp_.RemoveSerial(&serverList_->Pane().Chooser());
  app_.Quit(0);
}

}  // namespace monitor
