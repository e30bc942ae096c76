// CMainFrame: the monitor's main frame as program logic, without a toolkit. It owns the
// connection to the manager (connect, disconnect, full refresh), turns the manager's
// notifications into changes of the views, runs the one-second tick that drives the status
// clock and the deferred rebuilds, handles queue control (asking for it, answering another
// client's request, showing the manager's control messages) and keeps the window title.
//
// The window around it (framewindow.h) implements FrameHost: title, status panes, message
// boxes, the connect and control-request dialogs, the wait cursor, posting message 1044 and
// the local time. Tests give a fake host, a fake interface and a fake cache, and call
// OnMessage and OnTimer themselves (injected ticks).
//
// Notifications reach the frame only as posted messages with a record id (the bridge,
// callbackbridge.h), so no view is touched from another thread: OnMessage runs on the
// user-interface thread and takes the record from the bridge there.
//
// User-interface thread only. The full refresh loads the cache through the host's
// LoadInBackground (a worker thread in the window) and rebuilds the views when the result
// comes back; meanwhile the frame leaves the cache alone (the load holds its lock): the
// notifications it takes are dropped, since the rebuild after the load shows what they
// changed, and a job chosen in the list is shown once the load is done. Other calls into
// the interface and the cache block the user-interface thread for their duration.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clientapi/monitor.h"
#include "datamodel/api/managerapi.h"
#include "datamodel/records/inforecords.h"
#include "datamodel/servers/servergroups.h"
#include "monitor/callbackbridge.h"
#include "monitor/frameviews.h"
#include "monitor/monitorapp.h"
#include "monitor/monitorsettings.h"

namespace monitor {

// Frame messages beyond the bridge's: connect now (the automatic connection).
inline constexpr int kMsgConnectNow = 1044;

// Command ids of the frame.
enum FrameCommand : int {
  kCmdConnect = 32776,
  kCmdDisconnect = 32781,
  kCmdRefresh = 32788,
  kCmdAutoRefresh = 32774,
  kCmdAutoConnect = 32814,
  kCmdRequestControl = 32789,
  kCmdClientList = 32785,
  kCmdManagerProperties = 32786,
  kCmdJobArchive = 32813,
  kCmdSubmitJob = 32810,
  kCmdModuleReport = 32820,
};

// Texts of the frame.
enum FrameText : int {
  kStrTitle = 132,
  kStrTitleUser = 136,
  kStrTitleOnUser = 137,
  kStrTitleOn = 138,
  kStrTitleEnd = 139,
  kStrJobsShown = 159,
  kStrJobsAll = 160,
  kStrReady = 57345,
  kStrConnectFailed = 61207,
  kStrControlLost = 61214,
  kStrDefaultPort = 61219,
  kStrException = 61222,
  kStrRefreshFailed = 61223,
  kStrManagerDown = 61232,
  kStrConnectionLost = 62440,
  kStrConnecting = 62441,
  kStrPanic = 61238,
  kStrControlDenied = 61240,
  kStrControlGranted = 61241,
  kStrNoControl = 61243,
  kStrAskingControl = 61254,
  kStrHaveControl = 61366,
  kStrReconnected = 61430,
};

inline constexpr uint16_t kDefaultManagerPort = 3234;
inline constexpr int kNoRow = -3;
// Jobs whose records the worker fetches at a time after a full load (about half a second
// of exchanges each).
inline constexpr int kRecordBlock = 500;

// The connect dialog's fields as the frame fills and reads them.
struct ConnectChoice {
  std::wstring managerName;
  std::wstring portText;
  bool autoSearch = false;
};

enum class FrameBox { Error, Info };

class FrameHost {
 public:
  virtual ~FrameHost() = default;
  virtual void SetTitle(const std::wstring& title) = 0;
  virtual void SetMessagePane(const std::wstring& text) = 0;
  virtual void SetClockPane(const std::wstring& text) = 0;
  virtual void ShowMessage(const std::wstring& text, FrameBox kind) = 0;
  // The connect dialog, modal; true after OK with the choice filled in.
  virtual bool RunConnectDialog(ConnectChoice& choice) = 0;
  // The control request dialog, modal, with the requester's text; true (OK, or its count-down
  // ran out) gives control away.
  virtual bool RunControlRequest(const std::wstring& requester) = 0;
  // Posts message 1044 to the frame.
  virtual void PostConnectNow() = 0;
  virtual void WaitCursor(bool on) = 0;
  // The local time of day for the clock pane.
  virtual void LocalTime(int* hour, int* minute, int* second) = 0;
  // Runs connect away from the user-interface thread while the window goes on answering;
  // a try that has not ended after a moment shows text with a Cancel button until it ends
  // (a quick log-in puts up no second window beside the one just shown). done follows on
  // the user-interface thread: (true, connect's result) once connect has ended, (false,
  // false) after Cancel, which calls cancel (the try then ends at once, its result unused).
  // A host without a message loop runs connect and done at once.
  virtual void StartConnecting(const std::wstring& text, std::function<bool()> connect, std::function<void()> cancel,
                               std::function<void(bool ended, bool connected)> done) {
    (void)text;
    (void)cancel;
    const bool connected = connect();
    done(true, connected);
  }
  // Runs load (the cache's full load) away from the user-interface thread and then done
  // with its result on that thread. A host without a message loop runs both at once.
  virtual void LoadInBackground(std::function<bool()> load, std::function<void(bool ok)> done) { done(load()); }
};

// The port of a port field: string 61219 (the default text) reads as 3234; any other text
// as a number (atoi), where 0, no digits or a value outside 1..65535 read as 3234.
uint16_t PortFromText(const std::wstring& text, const std::wstring& defaultText);
// The port field's text: the default text for 3234, otherwise the number.
std::wstring PortToText(uint16_t port, const std::wstring& defaultText);

// Servers to be read on the worker and the job selection to read them for; the worker fills
// reads.
struct ServerReadOrder {
  std::vector<tag_GMAC> macs;
  std::vector<uint32_t> selectedJobs;
  ServerReads reads;
};

// The manager's server groups as read on the worker.
struct ManagerGroupsRead {
  nrCServerGroupCollection groups;
  bool read = false;
};

// Every job's and every server's record, read on the worker under one hold of the
// notifications (api may be null: no hold).
void ReadLists(nrCMonitor& cache, nrManagerApi22* api, std::vector<JobOrder>& jobs, ServerReadOrder& servers);

class CMainFrame {
 public:
  using Strings = std::function<std::wstring(int id)>;
  // Everything the frame uses belongs to the caller and outlives the frame. api and cache
  // may be null (no client core): the frame then never connects.
  CMainFrame(FrameHost& host, Strings strings, MonitorSettings& settings, nrManagerApi22* api, nrCMonitor* cache,
             doZadCallBackImp* bridge, tag_QstManagerInfo& managerInfo, nrCServerGroupCollection& managerGroups);
  CMainFrame(const CMainFrame&) = delete;
  CMainFrame& operator=(const CMainFrame&) = delete;

  // Replaces the views (null members keep the null view).
  void SetViews(const FrameViews& views);
  // After the window exists: views set up, title string 132, and message 1044 posted when
  // AutoConnect is on.
  void Start();

  // A posted message (1034..1044) with its record id (0 when none).
  void OnMessage(int message, uint32_t id);
  // The one-second tick (timer 123).
  void OnTimer();
  // Commands of the frame that need no dialog of the window; false for others.
  bool OnCommand(int id);
  // The check mark and enable state of a command as the menu shows it.
  void CommandState(int id, bool* checked, bool* enabled);

  // The connect dialog (or, with AutoConnect, the stored manager) and the connection. While
  // the manager is down after a connection, the interface logs in again by itself: Connect
  // then always asks, and a cancelled dialog or the same manager chosen again leaves that
  // reconnection going (a refused connection would end it).
  void Connect();
  void Disconnect();
  // The manager went down (a restart): the views empty, the programming interface stays
  // set to log in again by itself, and the message pane says why.
  void ConnectionLost();
  // The programming interface logged in again by itself (update type 3): the manager
  // information, queue control if nobody holds it, the title and the whole queue, as after
  // Connect, and the message pane says so.
  void Reconnected();
  void RefreshAll();
  void RequestControl();
  void AnswerControlRequest(const std::wstring& requester);
  void UpdateTitle();
  void OnUpdateSpecific(uint32_t type, const std::wstring& text);
  void ReloadServerGroups();
  bool CollectAllServerPlugins();
  bool CollectServerPlugins(const tag_GMAC& server);
  bool CollectServerPluginsAt(int index);
  // The job list shows a row (-1: none): the job display follows, the server list is
  // redrawn from the cache.
  void ShowJob(int row);
  void RefreshServerList();
  // The status message pane's idle text.
  std::wstring IdleText() const;
  // A note that stays in the message pane: the idle text shows it in place of "Ready" and
  // after the job counts (the chosen language's texts are missing, say).
  void SetStandingNote(const std::wstring& note) { standingNote_ = note; }

  // True while the full refresh's load runs.
  // A load runs, or a connection try: the views hold no manager's jobs yet.
  bool Loading() const { return loading_ || connecting_; }
  bool IsConnected() const;
  bool HasControl() const;
  // The server list and the group tree set this after uploading the groups themselves.
  void SkipNextGroupReload() { skipGroupReload_ = true; }
  // Plug-ins seen on any server (version, name, description), gathered from the cache.
  const std::vector<tagPLUGLIST>& ServerPlugins() const { return serverPlugins_; }
  // Whether a submission dialog is open (the window tells).
  void SetSubmitOpen(bool open) { submitOpen_ = open; }
  void SetSubmitPossible(bool possible) { submitPossible_ = possible; }
  // The message pane returns to the idle text after ticks timer ticks.
  void SetStatusCountdown(int ticks) { statusCountdown_ = ticks; }

 private:
  std::wstring S(int id) const { return strings_(id); }
  // Takes the record of a message; false when it is gone.
  bool Take(uint32_t id, tag_MgrMessages* record);
  void ShowControlMessage(int textId, uint32_t id);
  void ShowError(int textId) { host_.ShowMessage(S(textId), FrameBox::Error); }
  // The full refresh once the cache's load has ended (generation: the load's; a load that
  // a disconnection overtook changes nothing).
  // The rest of Connect once the try has ended (not after Cancel).
  void ConnectEnded(const std::wstring& name, uint16_t port, bool autoSearch, bool connected);
  void FinishRefresh(uint32_t generation, bool ok, std::vector<JobOrder> jobs, ServerReads servers,
                     ManagerGroupsRead& groups);
  // The manager's server groups read with a load (unless a reload is to be skipped).
  void TakeServerGroups(ManagerGroupsRead& read);
  // The jobs' records after the load, a block at a time on the worker (LoadRecords starts
  // the next block unless one runs; RecordsLoaded hears that block's end).
  void LoadRecords();
  void RecordsLoaded(uint32_t generation, bool more, const std::vector<JobPlace>& waiting,
                     const std::vector<JobOrder>& arrived);
  // A notice changed a job: its row follows once its record is fetched on the worker
  // (FetchChangedJobs starts a batch unless a load or a batch runs; ChangedJobsFetched
  // shows the batch's jobs and starts the next).
  void JobChanged(uint32_t handle);
  // A notice changed a server: its row follows with the next batch or block of records,
  // read on the worker.
  void ServerChanged(const tag_GMAC& server);
  // The servers named since the last read, and the selection to read them for; emptied.
  std::shared_ptr<ServerReadOrder> TakeChangedServers();
  // Shows servers read on the worker; those read for a selection that has changed since
  // are named again.
  void ShowReadServers(ServerReads reads);
  // The deferred rebuild of the lists: the job list's records are read on the worker
  // (ListsRead shows them), after whatever the worker runs now.
  void RebuildLists();
  void ListsRead(uint32_t generation, std::vector<JobOrder> jobs, ServerReads servers);
  // The server list from every server read on the worker (see ServerListView::RebuildFrom).
  void ReloadServers(ServerReads servers);
  // Whether a worker's result of load generation `generation` is to be shown: not when a
  // refresh was asked for meanwhile (it runs now) or the connection changed since.
  bool WorkerResultStands(uint32_t generation);
  // Starts a rebuild asked for while the worker was busy; true when it did.
  bool RebuildIfWanted();
  void FetchChangedJobs();
  void ChangedJobsFetched(uint32_t generation, const std::vector<uint32_t>& handles,
                          const std::vector<uint32_t>& entered, const std::vector<JobOrder>& jobs,
                          ServerReads servers);

  FrameHost& host_;
  Strings strings_;
  MonitorSettings& settings_;
  nrManagerApi22* api_;
  nrCMonitor* cache_;
  doZadCallBackImp* bridge_;
  tag_QstManagerInfo& managerInfo_;
  nrCServerGroupCollection& managerGroups_;
  NullViews nullViews_;
  FrameViews views_;
  std::vector<tagPLUGLIST> serverPlugins_;
  bool skipGroupReload_ = false;
  int refreshCountdown_ = 0;
  int statusCountdown_ = 0;
  std::wstring standingNote_;
  bool submitOpen_ = false;
  bool submitPossible_ = false;
  bool loading_ = false;
  bool loadingRecords_ = false;
  bool infoWanted_ = false;  // the next block of records fetches the manager's information too
  bool refreshAgain_ = false;  // a refresh asked for while a load ran
  bool connecting_ = false;    // a connection try runs (StartConnecting)
  bool fetchingChanged_ = false;  // a batch of changed jobs is fetched on the worker
  bool recordsWanted_ = false;    // records to load once the batch has ended
  bool rebuilding_ = false;       // the deferred rebuild reads the job list on the worker
  bool rebuildWanted_ = false;    // a deferred rebuild waits for the worker
  std::vector<uint32_t> changedJobs_;  // jobs changed by notices since the batch began
  std::vector<uint32_t> enteredJobs_;  // those of them that entered the queue (listed with the batch)
  std::vector<tag_GMAC> changedServers_;  // servers those notices named, shown with the batch
  int pendingRow_ = kNoRow;    // a row chosen during the load
  uint32_t loadGeneration_ = 0;
  bool managerDown_ = false;  // lost after a connection: the interface logs in again by itself
  bool connectionLost_ = false;  // the next manager-down notice is a lost connection, no shutdown
};

}  // namespace monitor
