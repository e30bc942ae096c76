// CServerList on the ui layer, as the main frame's server list view: the server list's pane
// (caption, list with its flat header, column chooser) whose rows ServerListModel fills,
// the state marks and row colours, the clicks and the context menu, and the server
// commands on the selected rows (properties, assign to and remove from the selected jobs,
// restart on them, reset index, delete, weekly schedule, remove from the tree's group). The
// selected rows drag out as their servers' MACs (kServerDragFormat), for the tree's groups.
//
// The commands' manager calls are those of ServerCommands; the dialogs are those of
// serverdialogs.h and weekscheduledlg.h, run through the frame's dialog context.
//
// User-interface thread only.
#pragma once

#include <functional>
#include <vector>

#include "monitor/frameviews.h"
#include "monitor/listpane.h"
#include "monitor/monitordialogs.h"
#include "monitor/servercommands.h"
#include "monitor/serverlistmodel.h"
#include "platform/ui/views.h"

namespace monitor {

constexpr int kServerChooserBarId = 104;

// The server list's columns (caption id, width, flags, alignment).
const std::vector<ColumnSpec>& ServerListColumns();

// What the list asks of the frame.
struct ServerListHooks {
  ServerListSources sources;
  std::function<DialogContext()> dialogs;
  // Saves the local groups (lcsrvgroups.xml); false when the file could not be written.
  std::function<bool()> saveLocalGroups;
  // The names of the plug-ins the servers reported, in the plug-in collection's order.
  std::function<std::vector<std::wstring>()> pluginNames;
};

class CServerList : public ServerListView, public ServerRowsView {
 public:
  CServerList(ui::Frame& frame, nrCMonitor& cache, nrManagerApi22& api, StringLookup strings, int& sortColumn,
              int& sortAscending, ServerListHooks hooks);
  ~CServerList() override = default;
  CServerList(const CServerList&) = delete;
  CServerList& operator=(const CServerList&) = delete;

  void SetupColumns(nrXml* settings, TiXmlNode* node);
  // After a view file was loaded: the caption names the filters, the rows follow them.
  void ApplyFilter();
  ui::Control& Root() { return pane_.Root(); }
  ListPane& Pane() { return pane_; }
  ServerListModel& Model() { return model_; }

  // The MACs of the selected rows, in row order.
  std::vector<tag_GMAC> SelectedServers() const;
  bool CommandEnabled(int id) const;
  void RunCommand(int id);
  // A click as the list reports it (row -1: none).
  void Clicked(int row, ui::RowMouse kind);

  // The tab strip: a first tab for all servers, then one per plug-in the servers reported
  // (item data (index + 1) * 65536 + 5, as the tree's plug-in nodes); the chosen tab stays
  // chosen while it exists. Choosing a tab refills the list; the rows follow the tree.
  void CreateTabs();
  ui::TabBar& Tabs() { return tabs_; }
  const std::vector<uint32_t>& TabData() const { return tabData_; }

  // ServerListView (the main frame's view of the list)
  void Rebuild(bool reload) override;
  void UpdateServer(const tag_GMAC& server) override { model_.UpdateServer(server); }
  std::vector<uint32_t> SelectedJobs() const override { return model_.SelectedJobs(); }
  bool ShowServers(ServerReads reads) override { return model_.ShowServers(std::move(reads)); }
  bool RebuildFrom(ServerReads reads) override;
  void Clear() override { model_.ClearRows(); }

  // ServerRowsView
  void DeleteAllRows() override;
  int AppendRow(int image) override;
  bool RowSelected(int row) const override;
  void SelectRow(int row) override { pane_.List().SelectRow(row, true); }
  void SetRowImage(int row, int image) override;
  std::vector<int> ShownColumns() const override;
  void SetCells(int row, const std::vector<std::wstring>& cells, uint32_t colour) override;

 private:
  void ViewMessage(int message, int wParam, int lParam);
  void ContextMenu();
  void Properties();
  void Schedule();
  void RemoveFromGroup();

  nrCMonitor& cache_;
  nrManagerApi22& api_;
  StringLookup strings_;
  ServerListHooks hooks_;
  ListPane pane_;
  ServerListModel model_;
  ServerCommands commands_;
  ui::TabBar tabs_;
  std::vector<uint32_t> tabData_;
  std::vector<std::wstring> tabNames_;
  bool makingTabs_ = false;
  std::vector<int> images_;
};

}  // namespace monitor
