// Our small windowing layer: what the windowed manager and render server and the queue
// monitor need from a desktop toolkit, with the toolkit kept out of sight. Nothing here
// includes a toolkit header; the one back end (Qt 6 Widgets: the qt*.cpp files of this folder
// and their qtinternal.h) is the only code that does. Program logic is written against these
// classes and the plain interfaces of painter.h, so it compiles and is tested without a
// display.
//
// Identifiers stay numeric as the programs know them: commands and menu items by command
// id, dialog controls by control id, window messages by number (from 1024), timers by id.
//
// Threads: every call runs on the user-interface thread (the thread that made the App),
// except App::Post and App::SendFromThread, which any thread may call; they queue the
// message to the user-interface thread and never touch a window themselves. Messages are
// delivered to the App (which lives longer than every window), not to a window, so a post
// that arrives after a window is gone does no harm.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/painter.h"

namespace ui {

// Standard command ids of dialog buttons and message box answers.
constexpr int kIdOk = 1;
constexpr int kIdCancel = 2;
constexpr int kIdYes = 6;
constexpr int kIdNo = 7;

class App {
 public:
  // Opens the display (QT_QPA_PLATFORM chooses the platform: offscreen in unit tests).
  App(int& argc, char** argv, const std::string& name);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Runs the message loop until Quit; the loop's result.
  int Run();
  void Quit(int code = 0);

  // The handler of a program message (1024 and above); one per number.
  void OnMessage(int message, std::function<void()> handler);
  // Any thread: queues the message to the user-interface thread.
  void Post(int message);
  // A message that carries a number (a record id): its handler receives the number.
  void OnMessageParam(int message, std::function<void(uint32_t param)> handler);
  // Any thread: queues the message with its number.
  void PostParam(int message, uint32_t param);
  // User-interface thread: runs the message's handler now.
  void Send(int message);
  // Any other thread: queues the message and waits until its handler has run (true) or
  // timeoutMs passed (false; the handler may still run later).
  bool SendFromThread(int message, int timeoutMs);

  // Called on the user-interface thread each time the message queue has been emptied.
  void OnIdle(std::function<void()> handler);
  // A repeating timer: handler every periodMs on the user-interface thread.
  void StartTimer(int id, int periodMs, std::function<void()> handler);
  void StopTimer(int id);
  // Runs fn on the user-interface thread after delayMs (0: once the loop runs).
  void Later(int delayMs, std::function<void()> fn);

  // Size of the primary screen in pixels.
  static void ScreenSize(int* width, int* height);

  struct Impl;
  Impl* impl() { return impl_.get(); }

 private:
  std::unique_ptr<Impl> impl_;
};

// A menu of a frame's menu bar, and its items. Only a toggle shows a check box (a switch,
// or one choice of several); other items are plain commands.
struct MenuItem {
  MenuItem() = default;
  MenuItem(int id, std::wstring text, bool toggle = false) : id(id), text(std::move(text)), toggle(toggle) {}
  // A submenu titled text.
  static MenuItem Submenu(std::wstring text, std::vector<MenuItem> items) {
    MenuItem m(0, std::move(text));
    m.items = std::move(items);
    return m;
  }

  int id = 0;             // command id; 0 is a separator (or a submenu)
  std::wstring text;
  bool toggle = false;
  std::vector<MenuItem> items;  // not empty: a submenu titled text
};

// A caption without its mnemonic marks: "Job &archive" reads "Job archive", "&&" reads "&".
// Window titles, message box captions and tool windows take their texts this way.
std::wstring WithoutMnemonic(const std::wstring& text);
struct MenuSpec {
  std::wstring title;
  std::vector<MenuItem> items;
};

// A list of fixed-height rows that its RowSource draws (an owner-drawn list box): no
// selection, scroll bars both ways; the source gives the rows, the content width and
// draws each visible row.
class RowList {
 public:
  virtual ~RowList() = default;
  virtual void SetSource(RowSource* source) = 0;
  // The font: the toolkit's fixed-pitch font at this pixel height; rows of that height.
  virtual void SetFontPixels(int height) = 0;
  virtual void SetRowHeight(int height) = 0;
  virtual int RowHeight() const = 0;
  // The font's line height (ascent, descent and leading): rows this high cut no descenders.
  virtual int LineHeight() const = 0;
  // Width of a text in the list's font, plus the list box's 3-pixel margin.
  virtual int TextWidth(const std::wstring& text) const = 0;
  // Makes that row the first visible one.
  virtual void SetTopIndex(int row) = 0;
  virtual int TopIndex() const = 0;
  // The rows, the content width or the drawing state changed: redraw all.
  virtual void Refresh() = 0;
  // Shows the wait cursor while a long recomputation runs (begin true, end false).
  virtual void WaitCursor(bool on) = 0;
};

struct Placement {
  int x = 0, y = 0, w = 0, h = 0;
};

// A child control of a frame's client area (Frame::SetClient), or of a splitter.
class Control {
 public:
  virtual ~Control();
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;
  // Redraws the control.
  void Refresh();
  void SetVisible(bool on);
  bool IsVisible() const;
  // The control's size in pixels.
  Rect Bounds() const;
  // A point of the control in screen coordinates.
  void ToScreen(int x, int y, int* screenX, int* screenY) const;

  struct Impl;
  Impl* impl() { return impl_.get(); }

 protected:
  Control();
  std::unique_ptr<Impl> impl_;
};

// An owner-drawn control of a fixed height (a caption bar): its handler paints it into a
// memory surface that reaches the screen in one copy, so it never flickers.
class DrawnControl : public Control {
 public:
  explicit DrawnControl(int height);
  void OnPaint(std::function<void(Canvas& canvas, const Rect& rect)> handler);
  // The font the canvas starts with: pixel height (0: the toolkit's default) and weight.
  void SetFont(int pixelHeight, bool bold);
};

// Controls one above the other; a stretching one takes the height left.
class Stack : public Control {
 public:
  Stack();
  void Add(Control& control, bool stretch);
  // Puts the control at that place from the top (0 first).
  void Insert(int position, Control& control, bool stretch);
};

// Splitter of two or more controls, its bars drawn flat in the button colours.
class Splitter : public Control {
 public:
  explicit Splitter(bool vertical);
  // Takes the control into the next pane (the control must outlive the splitter).
  void Add(Control& control);
  void SetSizes(const std::vector<int>& sizes);
  // The first pane gets size pixels, the others the rest; a splitter not yet on screen
  // takes it once it has its extent.
  void SetFirstSize(int size);
  std::vector<int> Sizes() const;
};

// The owner-drawn header of a report list asks its handler to draw and to judge clicks.
class HeaderHandler {
 public:
  virtual ~HeaderHandler() = default;
  virtual void DrawHeaderItem(Canvas& canvas, int index, const Rect& rect, bool pressed) = 0;
  // After the items: the flat frame and dividers over the whole header.
  virtual void DrawHeaderBackground(Canvas& canvas, const Rect& rect) = 0;
  // Left button down and up in header coordinates; true swallows the click (no sorting,
  // no column drag).
  virtual bool HeaderPress(int x, int y) = 0;
  virtual bool HeaderRelease(int x, int y) = 0;
  // A left click on an item that was not swallowed.
  virtual void HeaderClicked(int index) = 0;
  virtual void HeaderContextMenu(int x, int y) = 0;
};

// A report list: columns (ReportColumns; the user may reorder them by dragging their
// headers), rows of cell texts with a text colour per row, multi-selection, full-row
// selection and grid lines, and an owner-drawn flat header.
class ReportList : public Control, public ReportColumns {
 public:
  ReportList();
  int ColumnCount() const override;
  int InsertColumn(int at, const std::wstring& text, int format, int width) override;
  void DeleteColumn(int index) override;
  std::wstring ColumnText(int index) const override;
  int ColumnFormat(int index) const override;
  void SetColumnFormat(int index, int format) override;
  int ColumnWidth(int index) const override;
  void SetColumnWidth(int index, int width);
  int64_t ColumnData(int index) const override;
  void SetColumnData(int index, int64_t data) override;
  std::vector<int> ColumnOrder() const override;
  Rect HeaderItemRect(int index) const override;
  int HeaderHeight() const override;
  // Width of a text in the cells' font and in the header's font, in pixels.
  int TextWidth(const std::wstring& text) const;
  int HeaderTextWidth(const std::wstring& text) const;
  // Moves the column at display position from to display position to (as a header drag).
  void MoveColumn(int from, int to);

  void SetRowCount(int rows);
  int RowCount() const;
  void SetCell(int row, int column, const std::wstring& text);
  std::wstring Cell(int row, int column) const;
  void SetRowColour(int row, Rgb colour);
  // Cells without a text of their own (SetCell) take theirs from source(row, column) when
  // they are drawn or read (Cell): a long list then costs per row only what shows.
  // RefreshRows redraws them after the source's data changed.
  void SetCellSource(std::function<std::wstring(int row, int column)> source);
  void RefreshRows();
  void SelectRow(int row, bool on);
  std::vector<int> SelectedRows() const;

  // The selection changed (a click, a key, or SelectRow).
  void OnSelectionChanged(std::function<void()> handler);
  void SetHeaderHandler(HeaderHandler* handler);
  void RefreshHeader();
  // A header point in screen coordinates, in header coordinates; false when it is not
  // over the header.
  bool HeaderPointFromScreen(int screenX, int screenY, int* x, int* y) const;
  // The screen position of a header point.
  void HeaderPointToScreen(int x, int y, int* screenX, int* screenY) const;
};

// A list box of captions that are dragged out of it (the column chooser): the handler
// hears the drag's start, moves (screen coordinates) and end.
class DragList : public Control {
 public:
  DragList();
  void SetItems(const std::vector<std::wstring>& items);
  std::vector<std::wstring> Items() const;
  // The item's rectangle in the control's coordinates.
  Rect ItemRect(int item) const;
  // begin(item) false refuses the drag; dragging(screen x, y); dropped(true) or cancelled.
  void OnDrag(std::function<bool(int item)> begin, std::function<void(int x, int y)> dragging,
              std::function<void(bool dropped)> end);
};

// A small top-most window without focus that follows a drag: the dragged column's caption
// (DragCaption) or the red drop marker with its two arrows (DropMarker), centred on x.
class DragFeedback {
 public:
  DragFeedback();
  ~DragFeedback();
  DragFeedback(const DragFeedback&) = delete;
  DragFeedback& operator=(const DragFeedback&) = delete;
  void ShowCaption(const std::wstring& caption, int width, int height, int centreX, int centreY);
  // The marker: 12 pixels wide, height tall, red, shaped as a down arrow at the top and an
  // up arrow at the bottom; centred on (centreX, centreY).
  void ShowMarker(int height, int centreX, int centreY);
  void Hide();
  bool IsShown() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A memory drawing surface: an image of its own that a Canvas draws into, read back
// pixel by pixel or saved as PNG.
class Surface {
 public:
  // Filled with fill unless none is given.
  Surface(int width, int height, const Rgb* fill);
  ~Surface();
  Surface(const Surface&) = delete;
  Surface& operator=(const Surface&) = delete;
  Canvas& Draw();
  Rgb Pixel(int x, int y) const;
  bool SavePng(const std::string& path) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A pop-up menu at the mouse position: the chosen command, 0 when none. state gives each
// item's check mark and enable state before the menu shows.
int PopupMenu(const std::vector<MenuItem>& items, const std::function<void(int id, bool* checked, bool* enabled)>& state);

// A top-level window with a menu bar, one client row list and a status bar.
class Frame {
 public:
  explicit Frame(App& app);
  ~Frame();
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;

  void SetTitle(const std::wstring& title);
  std::wstring Title() const;
  void SetMenus(const std::vector<MenuSpec>& menus);
  // Whether the item shows a check box (a toggle).
  bool ItemCheckable(int id) const;
  // A flat tool bar at the window's top: a button per command (id 0: a separator), with its
  // tip as tool tip; a button runs its command and is enabled as its menu item would be.
  struct ToolButton {
    int id = 0;
    std::wstring text;
    std::wstring tip;
  };
  void SetToolBar(const std::vector<ToolButton>& buttons);
  // The buttons' command ids in order (0 for separators), and whether one is enabled now.
  std::vector<int> ToolBarIds() const;
  bool ToolButtonEnabled(int id) const;
  // A menu item was chosen.
  void OnCommand(std::function<void(int id)> handler);
  // Asked before a menu opens, for each item: its check mark and enable state.
  void OnUpdateItem(std::function<void(int id, bool* checked, bool* enabled)> handler);
  // Runs a command as if its menu item was chosen (disabled items do nothing).
  void Command(int id);
  // The item's state as the menu would show it now.
  void ItemState(int id, bool* checked, bool* enabled);
  // A menu item's text and whether it is in its menu, changed at run time (the update
  // handler may call them; the menu shows the change when it opens).
  void SetItemText(int id, const std::wstring& text);
  std::wstring ItemText(int id) const;
  void ShowItem(int id, bool on);
  bool ItemShown(int id) const;
  // The items of a menu that is open now ask again for their check marks and enable states
  // (what they depend on changed while it shows).
  void RefreshOpenMenus();
  // Whether the item shows enabled in its menu now (as last asked, not asking again).
  bool ItemShownEnabled(int id) const;
  // Opens the menu bar's menu at that position without waiting for it (tests; a menu opened
  // so asks its items as one the user opens); CloseMenus closes every open menu of the frame.
  bool OpenMenu(int position);
  void CloseMenus();
  // The status bar's panes: the first stretches, the others fit their text.
  void SetStatusPanes(int count);
  void SetPaneText(int pane, const std::wstring& text);
  std::wstring PaneText(int pane) const;

  RowList& List();
  // Replaces the client area (the row list) by this control, which must outlive the frame.
  void SetClient(Control& control);
  // A floating tool window of the frame (a control bar) holding that control, by id. It
  // starts hidden; the first time it shows it stands offsetX, offsetY from the frame's
  // top-left corner.
  void AddControlBar(int id, const std::wstring& title, Control& control, int offsetX = 0, int offsetY = 0);
  void ShowControlBar(int id, bool on);
  bool ControlBarVisible(int id) const;
  bool ControlBarFloating(int id) const;
  std::wstring ControlBarTitle(int id) const;
  // Its outer top-left corner in screen coordinates.
  void ControlBarPosition(int id, int* x, int* y) const;
  // Saves a picture of the window as PNG (a diagnostic).
  bool Grab(const std::string& path) const;

  // Position of the window's outer top-left corner, and its size without the window
  // manager's decorations (which only the running desktop knows), so that a placement
  // read back and placed again is the same.
  void Place(const Placement& p);
  Placement CurrentPlacement() const;
  void Show();
  void Hide();
  void Minimize();
  // Back from hidden or minimised to its normal size.
  void Restore();
  // Raises the window and gives it the focus.
  void Activate();
  bool IsVisible() const;
  bool IsMinimized() const;
  // The toolkit's id of the window (the X11 window number), 0 when it has none.
  uint64_t NativeId() const;

  // The user asked to close the window (title bar, window manager); the handler decides.
  void OnCloseRequest(std::function<void()> handler);
  // The window was minimised.
  void OnMinimized(std::function<void()> handler);
  // Destroys the window (the handler given to OnDestroy runs first).
  void Destroy();
  void OnDestroy(std::function<void()> handler);

  // The icon in the desktop's notification area (a tray owner must exist: TrayAvailable).
  // Click: a left press on the icon.
  bool TrayAvailable() const;
  void ShowTrayIcon(const std::wstring& tooltip, std::function<void()> onClick);
  void HideTrayIcon();

  struct Impl;
  Impl* impl() { return impl_.get(); }

 private:
  std::unique_ptr<Impl> impl_;
};

// Answer of a message box: kIdOk, kIdYes or kIdNo.
enum class BoxIcon { Info, Warning, Question, Error };
// YesNoDefaultNo: Enter answers No.
enum class BoxButtons { Ok, YesNo, YesNoDefaultNo };
int MessageBox(Frame* owner, const std::wstring& text, const std::wstring& caption, BoxIcon icon,
               BoxButtons buttons);

// Answers the message box that is open now (tests) with kIdOk, kIdYes or kIdNo, and tells
// its caption and text; false when none is open.
bool AnswerMessageBox(int answer, std::wstring* caption, std::wstring* text = nullptr);

// A modal dialog whose controls are named by numeric id. Controls are laid out in the
// order they are added, each with its label; an edit may have a spin control (its own id)
// whose arrows step within a range; radio buttons added one after another form a group
// named by the first one's id.
class Dialog {
 public:
  Dialog(Frame* owner, const std::wstring& title);
  ~Dialog();
  Dialog(const Dialog&) = delete;
  Dialog& operator=(const Dialog&) = delete;

  void SetTitle(const std::wstring& title);
  std::wstring Title() const;
  void AddEdit(int id, const std::wstring& label, int maxChars, int spinId = 0, int spinMin = 0, int spinMax = 0);
  void AddCheck(int id, const std::wstring& label);
  void AddRadio(int id, const std::wstring& label, bool startsGroup);
  void AddLabel(int id, const std::wstring& text);
  void AddButton(int id, const std::wstring& text);
  // An address field (IPv4 text).
  void AddAddress(int id, const std::wstring& label);
  // A control of the ui layer (a report list, say) as a row of the dialog that takes the
  // height left; the control must outlive the dialog. Show and Enable reach it by id.
  void AddControl(int id, Control& control);
  // A combo box; an editable one has an edit part (Text and SetText reach it).
  void AddCombo(int id, const std::wstring& label, bool editable);
  void SetComboItems(int id, const std::vector<std::wstring>& items);
  std::vector<std::wstring> ComboItems(int id) const;
  void SetComboSelection(int id, int index);
  int ComboSelection(int id) const;
  // The drop-down list's width in pixels (at least the box's width).
  void SetComboDropWidth(int id, int width);
  // Width of a text in the dialog's font.
  int TextWidth(const std::wstring& text) const;
  // The control is at least that many average characters wide; its width now in pixels.
  void SetMinimumChars(int id, int chars);
  int ControlWidth(int id) const;
  // An owner-drawn area of a fixed size; paint draws it (in its own pixel coordinates) and
  // mouse hears the left button: kind 0 pressed, 1 moved while pressed, 2 released.
  // Refresh(id) redraws it; AreaPosition gives its top-left corner in the dialog.
  void AddDrawnArea(int id, int width, int height, std::function<void(Canvas&, const Rect&)> paint,
                    std::function<void(int kind, int x, int y)> mouse);
  void Refresh(int id);
  Rect AreaPosition(int id) const;

  void SetText(int id, const std::wstring& text);
  // An edit's, label's or combo box's text, or a button's label.
  std::wstring Text(int id) const;
  void SetInt(int id, int value);
  // The edit's text as a decimal integer; false when it is not one.
  bool Int(int id, int* value) const;
  void SetCheck(int id, bool on);
  bool Checked(int id) const;
  // Selects the button at position in the group named by its first id; -1 none.
  void SetRadio(int firstId, int position);
  int Radio(int firstId) const;
  void Enable(int id, bool on);
  void Show(int id, bool on);
  bool IsEnabled(int id) const;
  bool IsShown(int id) const;

  // A button, check box or radio button was clicked.
  void OnClick(int id, std::function<void()> handler);
  // Runs when OK is pressed; false keeps the dialog open (the handler shows why).
  void OnOk(std::function<bool()> handler);
  // Runs once the dialog is shown (tests use it to drive the dialog).
  void OnShown(std::function<void()> handler);
  // Presses a button by id (kIdOk and kIdCancel included), as the user would.
  void Press(int id);
  // A dialog that only informs: OK alone, without Cancel.
  void OkOnly();
  // A dialog that only waits for something: Cancel alone, without OK (Press(kIdOk) still
  // closes it as accepted).
  void CancelOnly();
  // A dialog filled by one control (AddControl): the control margin pixels from the edges,
  // the buttons centred under it.
  void FillLayout(int margin);
  bool HasCancel() const;
  // The dialog's outer top-left corner and size: set before it shows, read while it shows
  // or after it closed.
  void Place(const Placement& p);
  Placement CurrentPlacement() const;
  // The dialog's size in pixels before it is shown (it fits its controls when not set).
  void Resize(int width, int height);
  // Saves a picture of the dialog as PNG (a diagnostic).
  bool Grab(const std::string& path) const;
  // Modal run: true after OK, false after Cancel or closing.
  bool RunModal();
  Frame* Owner() const { return owner_; }

  struct Impl;
  Impl* impl() { return impl_.get(); }

 private:
  Frame* owner_;
  std::unique_ptr<Impl> impl_;
};

// Shell services.
// Opens a document address with the desktop's handler (xdg-open); false when it failed.
bool OpenUrl(const std::wstring& url);
// The desktop's save-file chooser (asks before overwriting); empty when cancelled. filter
// as "Text files (*.txt)".
std::wstring ChooseSaveFile(Dialog* owner, const std::wstring& title, const std::wstring& start,
                            const std::wstring& filter);
// The file choosers of a frame, both with the initial folder or file start, a filter as
// "View files (*.view)" and a suffix added to a name typed without one: the open chooser
// takes an existing file; the save chooser asks before overwriting. Empty when cancelled.
std::wstring ChooseOpenFile(Frame* owner, const std::wstring& title, const std::wstring& start,
                            const std::wstring& filter, const std::wstring& suffix);
std::wstring ChooseSaveFile(Frame* owner, const std::wstring& title, const std::wstring& start,
                            const std::wstring& filter, const std::wstring& suffix);
// Answers the file chooser that is open now (tests): path chosen and confirmed, without the
// chooser's own questions (missing file, overwrite), or (empty path) cancelled. False when
// no chooser is open.
bool AnswerFileChooser(const std::wstring& path);
// The desktop's folder chooser; empty when cancelled.
std::wstring ChooseFolder(Dialog* owner, const std::wstring& title, const std::wstring& start);

}  // namespace ui
