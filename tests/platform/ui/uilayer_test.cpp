// The ui layer on Qt's offscreen platform: messages posted from other threads run on the
// user-interface thread, the idle hook, frames with menus and panes (item texts changed at
// run time), the file choosers, dialogs driven by control id with their validation, and
// rows dragged from one report list onto another.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>
#include <thread>

#include <QAbstractItemView>
#include <QAccessible>
#include <QAccessibleInterface>
#include <QItemSelectionModel>
#include <QScrollBar>

#include "platform/ui/qtinternal.h"
#include "platform/ui/ui.h"
#include "platform/ui/views.h"
#include "tests/platform/ui/chooseranswer.h"
#include "tests/platform/ui/offscreenapp.h"

namespace {

// The text for a failure message (the captions here are ASCII).
std::string AsciiOf(const std::wstring& text) { return std::string(text.begin(), text.end()); }

// The program's one Qt application (its sources share it).
using ui_test::TheApp;

TEST(UiApp, MessagesFromOtherThreadsRunOnTheUserInterfaceThread) {
  ui::App& app = TheApp();
  const std::thread::id uiThread = std::this_thread::get_id();
  std::atomic<int> posted{0};
  std::thread::id ranOn;
  app.OnMessage(1100, [&] {
    ranOn = std::this_thread::get_id();
    ++posted;
  });
  // Posted last by the worker, so both 1100 messages have been handled by the time the loop ends.
  app.OnMessage(1101, [&] { app.Quit(0); });
  bool waited = false;
  std::thread worker([&] {
    app.Post(1100);
    // The worker blocks here until the user-interface thread has run the handler, which needs the
    // loop below to be running.
    waited = app.SendFromThread(1100, 10000);  // returns once the handler has run
    app.Post(1101);
  });
  EXPECT_EQ(app.Run(), 0);
  // Joining before Run would hang up the thread that has to answer the worker's send.
  worker.join();
  EXPECT_TRUE(waited);
  EXPECT_EQ(posted.load(), 2);
  EXPECT_EQ(ranOn, uiThread);
  // Unknown messages and a send on the user-interface thread.
  app.Post(1234);
  // No loop is running now, yet the count goes from 2 to 3: on the user-interface thread Send
  // calls the handler directly. The unknown message before it has no handler and changes nothing.
  app.Send(1100);
  EXPECT_EQ(posted.load(), 3);
}

TEST(UiApp, IdleAndTimers) {
  ui::App& app = TheApp();
  int idle = 0, ticks = 0;
  app.OnIdle([&] { ++idle; });
  app.StartTimer(7, 10, [&] {
    if (++ticks == 3) {
      // The application is shared with the other tests, and this callback refers to locals of this
      // one, so the timer must not outlive the test.
      app.StopTimer(7);
      app.Quit(0);
    }
  });
  app.Run();
  // Takes the hook away again, because it counts into a local variable and later tests run the
  // same application's loop.
  app.OnIdle(nullptr);
  EXPECT_EQ(ticks, 3);
  // How often the loop falls idle depends on timing, so only its having happened is checked.
  EXPECT_GT(idle, 0);
}

TEST(UiFrame, MenusPanesAndPlacement) {
  ui::App& app = TheApp();
  ui::Frame frame(app);
  frame.SetTitle(L"Title");
  EXPECT_EQ(frame.Title(), L"Title");
  frame.SetMenus({{L"&File", {{100, L"One"}, {0, L""}, {101, L"Two"}}}});
  std::vector<int> commands;
  frame.OnCommand([&](int id) { commands.push_back(id); });
  // The hook is asked for the state of an item by its id: 100 comes out checked and enabled, 101
  // unchecked and disabled.
  frame.OnUpdateItem([](int id, bool* checked, bool* enabled) {
    *checked = id == 100;
    *enabled = id != 101;
  });
  // Command asks the update hook before it runs an item, so of these two calls only 100 reaches
  // the handler.
  frame.Command(100);
  frame.Command(101);  // disabled
  EXPECT_EQ(commands, std::vector<int>{100});
  // Both start as false, so a true can only have come from the hook.
  bool checked = false, enabled = false;
  frame.ItemState(100, &checked, &enabled);
  EXPECT_TRUE(checked && enabled);
  frame.SetStatusPanes(3);
  // With three panes the last index is 2. Reading a pane that does not exist, such as 5, gives an
  // empty text.
  frame.SetPaneText(2, L" 01:02:03 ");
  EXPECT_EQ(frame.PaneText(2), L" 01:02:03 ");
  EXPECT_EQ(frame.PaneText(5), L"");
  frame.Place({10, 20, 640, 480});
  frame.Show();
  EXPECT_TRUE(frame.IsVisible());
  const ui::Placement p = frame.CurrentPlacement();
  // Only the size is compared, not the position at which the frame was placed.
  EXPECT_EQ(p.w, 640);
  EXPECT_EQ(p.h, 480);
  int destroyed = 0;
  frame.OnDestroy([&] { ++destroyed; });
  frame.Destroy();
  frame.Destroy();
  // The second Destroy finds the frame already gone and does not call the handler again.
  EXPECT_EQ(destroyed, 1);
}

TEST(UiFrame, SubmenusTogglesAndCaptionsWithoutMnemonics) {
  ui::App& app = TheApp();
  ui::Frame frame(app);
  // The submenu has a caption but no id of its own; its items are reached by their ids just like
  // those of the top menu. The third value of an item, true for 120, makes it checkable.
  frame.SetMenus({{L"&File",
                   {{100, L"&Open"},
                    ui::MenuItem::Submenu(L"&Recent", {{110, L"first"}, {111, L"second"}}),
                    {120, L"&Wrap", true}}}});
  std::vector<int> commands;
  frame.OnCommand([&](int id) { commands.push_back(id); });
  frame.Command(111);  // an item of the submenu runs as any other
  EXPECT_EQ(commands, std::vector<int>{111});
  EXPECT_EQ(frame.ItemText(110), L"first");
  EXPECT_TRUE(frame.ItemCheckable(120));
  EXPECT_FALSE(frame.ItemCheckable(100));
  EXPECT_FALSE(frame.ItemCheckable(110));

  // A single & marks the next letter and is dropped, a double one stands for a real &, and one at
  // the very end is dropped too: "Fish && chips" is shown as "Fish & chips".
  const std::vector<std::pair<std::wstring, std::wstring>> captions = {
      {L"Job &archive", L"Job archive"}, {L"C&lient list", L"Client list"}, {L"Fish && chips", L"Fish & chips"},
      {L"plain", L"plain"},             {L"end&", L"end"},                 {L"", L""}};
  for (const auto& [text, shown] : captions) EXPECT_EQ(ui::WithoutMnemonic(text), shown) << AsciiOf(text);
  frame.Destroy();
}

TEST(UiDialog, ControlsByIdAndValidationOnOk) {
  ui::App& app = TheApp();
  (void)app;
  ui::Dialog dialog(nullptr, L"Settings");
  // The 6 is the most characters the edit takes, and 11 is the id of a second control that belongs
  // to it, which is enabled and disabled apart from the edit.
  dialog.AddEdit(10, L"Port", 6, 11, 1024, 9999);
  dialog.AddEdit(12, L"Name", 5);
  dialog.AddCheck(13, L"Search");
  // The button added with true begins the group. Radio and SetRadio take the id of that first
  // button and count from 0, so pressing 22 makes Radio(20) give 2.
  dialog.AddRadio(20, L"a", true);
  dialog.AddRadio(21, L"b", false);
  dialog.AddRadio(22, L"c", false);
  dialog.AddLabel(30, L"label");
  dialog.AddButton(31, L"Do");
  int clicks = 0, oks = 0;
  dialog.OnClick(31, [&] { ++clicks; });
  // The handler runs after the box has changed, so Checked already gives the new state: the first
  // press enables the edit, the second disables it.
  dialog.OnClick(13, [&] { dialog.Enable(12, dialog.Checked(13)); });
  // The result decides whether the dialog may close. With 9999 in the edit it is false and the
  // dialog stays open; with 4000 it is true.
  dialog.OnOk([&] {
    ++oks;
    int port = 0;
    return dialog.Int(10, &port) && port == 4000;
  });
  dialog.SetInt(10, 9999);
  dialog.SetText(12, L"toolongname");
  dialog.SetRadio(20, 1);
  // RunModal does not return until the dialog closes, so all that is done to the open dialog has
  // to happen in this handler.
  dialog.OnShown([&] {
    EXPECT_EQ(dialog.Text(12), L"toolo");  // the edit keeps at most 5 characters
    EXPECT_EQ(dialog.Radio(20), 1);
    dialog.Press(22);
    EXPECT_EQ(dialog.Radio(20), 2);
    dialog.Press(31);
    dialog.Press(13);
    EXPECT_TRUE(dialog.Checked(13));
    EXPECT_TRUE(dialog.IsEnabled(12));
    dialog.Press(13);
    EXPECT_FALSE(dialog.IsEnabled(12));
    dialog.Enable(11, false);
    EXPECT_FALSE(dialog.IsEnabled(11));
    dialog.Show(30, false);
    EXPECT_FALSE(dialog.IsShown(30));
    dialog.Press(ui::kIdOk);  // refused: the dialog stays open
    dialog.SetText(10, L"x1");
    int v = 0;
    // Text that is not a number makes Int return false, so a caller must check the result before
    // using the value.
    EXPECT_FALSE(dialog.Int(10, &v));
    dialog.SetText(10, L"4000");
    dialog.Press(ui::kIdOk);
  });
  EXPECT_TRUE(dialog.RunModal());
  // The refused OK ran the check as well as the accepted one.
  EXPECT_EQ(oks, 2);
  EXPECT_EQ(clicks, 1);

  ui::Dialog cancelled(nullptr, L"Other");
  // Cancel ends the run with false, and this dialog needs no OK handler for it.
  cancelled.OnShown([&] { cancelled.Press(ui::kIdCancel); });
  EXPECT_FALSE(cancelled.RunModal());
}

}  // namespace

namespace ui_more {

using ui_test::AnswerWhenOpen;

TEST(UiFrame, MenuItemTextAndPresenceChangeAtRunTime) {
  ui::App& app = TheApp();
  ui::Frame frame(app);
  frame.SetMenus({{L"&File", {{100, L"One"}, {101, L"Two"}}}});
  // The hook may change the menu while it is being asked about an item: it renames 100, hides 101
  // and disables 100 in one call. For other ids it returns early and leaves the given state as it
  // is.
  frame.OnUpdateItem([&](int id, bool*, bool* enabled) {
    if (id != 100) return;
    frame.SetItemText(100, L"Changed");
    frame.ShowItem(101, false);
    *enabled = false;
  });
  // Nobody has asked for a state yet, so the hook has not run and the first texts still stand.
  EXPECT_EQ(frame.ItemText(100), L"One");
  EXPECT_TRUE(frame.ItemShown(101));
  bool checked = false, enabled = true;
  // This call runs the hook. As enabled starts as true, the false below must come from it.
  frame.ItemState(100, &checked, &enabled);
  EXPECT_FALSE(enabled);
  EXPECT_EQ(frame.ItemText(100), L"Changed");
  EXPECT_FALSE(frame.ItemShown(101));
  frame.ShowItem(101, true);
  EXPECT_TRUE(frame.ItemShown(101));
  // An unknown id is no error: it has an empty text and counts as not shown.
  EXPECT_EQ(frame.ItemText(999), L"");
  EXPECT_FALSE(frame.ItemShown(999));
}

TEST(UiFrame, FileChoosersAddTheSuffixAndCancelToEmpty) {
  ui::App& app = TheApp();
  ui::Frame frame(app);
  frame.Show();
  // mkdtemp writes the real name over the X's, so this must be a writable array; afterwards it
  // holds the folder's path.
  char tmpl[] = "/tmp/uichooserXXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::wstring wdir(dir.begin(), dir.end());
  EXPECT_FALSE(ui::AnswerFileChooser(L"/nowhere"));  // none open

  // The answer has to be arranged before the chooser opens, because the Choose call blocks in its
  // own modal loop. The application's timers go on running there and deliver the answer.
  AnswerWhenOpen(app, wdir + L"/first");
  // The answer has no suffix, so the one passed last is added: first becomes first.view.
  EXPECT_EQ(ui::ChooseSaveFile(&frame, L"Save", wdir, L"View files (*.view)", L"view"), wdir + L"/first.view");

  // An empty answer cancels the chooser. The result is then empty and not the path that was
  // proposed.
  AnswerWhenOpen(app, L"");
  EXPECT_EQ(ui::ChooseSaveFile(&frame, L"Save", wdir + L"/first.view", L"View files (*.view)", L"view"), L"");

  // The open chooser takes only a file that exists.
  FILE* f = std::fopen((dir + "/there.view").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  AnswerWhenOpen(app, wdir + L"/there.view");
  EXPECT_EQ(ui::ChooseOpenFile(&frame, L"Open", wdir, L"View files (*.view)", L"view"), wdir + L"/there.view");
  std::remove((dir + "/there.view").c_str());
  ::rmdir(tmpl);
}

TEST(UiReportList, SelectedRowsDropOnAcceptedRowsOnly) {
  TheApp();
  ui::ReportList source, target;
  // Both lists have the same three rows, so a row number is valid in either of them.
  for (ui::ReportList* list : {&source, &target}) {
    list->InsertColumn(0, L"Name", 0, 80);
    list->SetRowCount(3);
    for (int row = 0; row < 3; ++row) list->SetCell(row, 0, L"row");
  }
  source.SelectRow(0, true);
  source.SelectRow(2, true);
  // The callback turns the selected rows into the payload, here one digit per row: rows 0 and 2
  // become "02".
  ui::SetRowDragSource(source, "application/x-test-rows", [](const std::vector<int>& rows) {
    std::string s;
    for (int r : rows) s += static_cast<char>('0' + r);
    return s;
  });
  std::vector<std::pair<int, std::string>> drops;
  // The first callback says which rows take a drop, the second receives the row and the payload.
  // Only row 1 accepts.
  ui::SetRowDropTarget(target, "application/x-test-rows", [](int row) { return row == 1; },
                       [&](int row, const std::string& payload) { drops.emplace_back(row, payload); });
  EXPECT_FALSE(ui::DropSelectedRows(source, target, 0));  // refused row
  EXPECT_TRUE(ui::DropSelectedRows(source, target, 1));
  ASSERT_EQ(drops.size(), 1u);
  EXPECT_EQ(drops[0], std::make_pair(1, std::string("02")));

  // Another format, or nothing selected, drops nothing.
  ui::ReportList other;
  other.InsertColumn(0, L"Name", 0, 80);
  other.SetRowCount(1);
  other.SetCell(0, 0, L"row");
  other.SelectRow(0, true);
  // The row is selected and row 1 would accept it, but the target was set up for another format.
  ui::SetRowDragSource(other, "application/x-other", [](const std::vector<int>&) { return std::string("x"); });
  EXPECT_FALSE(ui::DropSelectedRows(other, target, 1));
  source.SelectRow(0, false);
  source.SelectRow(2, false);
  EXPECT_FALSE(ui::DropSelectedRows(source, target, 1));
  // The drops that returned false did not reach the target's handler either.
  EXPECT_EQ(drops.size(), 1u);
}

TEST(UiReportList, CellsFromASourceAreReadAndSelectedWithoutItems) {
  TheApp();
  ui::ReportList list;
  list.InsertColumn(0, L"Name", 0, 80);
  list.InsertColumn(1, L"State", 0, 80);
  list.SetRowCount(3);
  // Counts the calls of the source, to show which reads are answered without it.
  int asked = 0;
  list.SetCellSource([&asked](int row, int column) {
    ++asked;
    return L"r" + std::to_wstring(row) + L"c" + std::to_wstring(column);
  });
  // A text set on the cell itself wins over the source, which is not asked for this cell. That
  // leaves two calls below, for cells 0,0 and 2,1.
  list.SetCell(1, 1, L"own");
  EXPECT_EQ(list.Cell(0, 0), L"r0c0");
  EXPECT_EQ(list.Cell(2, 1), L"r2c1");
  EXPECT_EQ(list.Cell(1, 1), L"own");
  EXPECT_EQ(list.Cell(3, 0), L"");  // no such row: the source is not asked
  EXPECT_EQ(asked, 2);
  // Rows without items are selected and deselected whole.
  list.SelectRow(2, true);
  list.SelectRow(0, true);
  // The rows come back in ascending order, although row 2 was selected first.
  EXPECT_EQ(list.SelectedRows(), (std::vector<int>{0, 2}));
  list.SelectRow(2, false);
  EXPECT_EQ(list.SelectedRows(), (std::vector<int>{0}));
}

// What assistive technology and the type-ahead search read: every cell's text, from the cell
// source where the cell has none of its own, through the accessibility tree of the list.
TEST(UiReportList, CellsFromASourceAreReadByTheAccessibilityTreeAndTheTypeAheadSearch) {
  TheApp();
  ui::ReportList list;
  list.InsertColumn(0, L"Name", 0, 80);
  list.InsertColumn(1, L"State", 1, 80);
  list.SetRowCount(3);
  const std::vector<std::vector<std::wstring>> rows = {
      {L"Szene Größe ÄÖÜ 3", L"Idle"}, {L"レンダー", L"own"}, {L"beach shot", L"Done"}};
  list.SetCellSource([&rows](int row, int column) { return rows[row][column]; });
  // The table above holds the same text for this cell, so one table of expected texts serves for
  // cells with and without a text of their own.
  list.SetCell(1, 1, L"own");
  // The report list wraps a Qt item view; the cast gives null if the widget is of another kind.
  auto* view = qobject_cast<QAbstractItemView*>(list.impl()->widget.data());
  ASSERT_NE(view, nullptr);
  view->resize(200, 120);
  view->show();
  QAccessibleInterface* table = QAccessible::queryAccessibleInterface(view);
  ASSERT_NE(table, nullptr);
  ASSERT_NE(table->tableInterface(), nullptr);
  EXPECT_EQ(table->tableInterface()->rowCount(), 3);
  for (int row = 0; row < 3; ++row) {
    for (int column = 0; column < 2; ++column) {
      QAccessibleInterface* cell = table->tableInterface()->cellAt(row, column);
      ASSERT_NE(cell, nullptr) << row << "," << column;
      EXPECT_EQ(ui::FromQ(cell->text(QAccessible::Name)), rows[row][column]) << row << "," << column;
      // The model must give the same text as the accessibility tree, because the view's keyboard
      // search matches against the display text of its model.
      EXPECT_EQ(ui::FromQ(view->model()->data(view->model()->index(row, column), Qt::DisplayRole).toString()),
                rows[row][column]);
    }
  }
  // Typing the start of a name selects its row.
  view->setFocus();
  view->keyboardSearch(QStringLiteral("bea"));
  // Of the names in the first column only "beach shot" starts with "bea". Its text comes from the
  // source alone, so the search works for cells that have no item.
  EXPECT_EQ(list.SelectedRows(), (std::vector<int>{2}));
  view->hide();
}

// One column wider than the list (the server tree's in its narrow pane) can be scrolled to.
TEST(UiReportList, AColumnWiderThanTheListCanBeScrolledTo) {
  TheApp();
  ui::ReportList list;
  // The column is twice as wide as the 200 pixels the view gets below.
  list.InsertColumn(0, L"Server group", 0, 400);
  list.SetRowCount(2);
  list.SetCell(1, 0, L"        Command Job Adapter v2016");
  auto* view = qobject_cast<QAbstractItemView*>(list.impl()->widget.data());
  ASSERT_NE(view, nullptr);
  view->resize(200, 150);
  view->show();
  // Lets Qt carry out the pending layout, which sets the range of the scroll bar.
  QCoreApplication::processEvents();
  // The end of the column can be reached only if the range covers what does not fit: with a
  // viewport 190 pixels wide, at least 210. The width is read from the viewport because frame and
  // scroll bars take their share of the 200.
  EXPECT_GE(view->horizontalScrollBar()->maximum(), 400 - view->viewport()->width());
  view->hide();
}

}  // namespace ui_more
