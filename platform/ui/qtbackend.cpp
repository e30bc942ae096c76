// The Qt 6 Widgets back end of the ui layer, first part: the App, its messages and timers,
// the row list and the frame (message boxes, dialogs and the shell calls are in
// qtdialogs.cpp). Qt is included only by the back end's files: the qt*.cpp files of this
// folder and their shared qtinternal.h.
//
// Program messages travel as events of one custom type to a dispatcher object owned by
// the App (QCoreApplication::postEvent is safe from any thread). The idle hook runs when
// the event dispatcher is about to wait (the queue is empty). The row list is a scroll
// area that asks its RowSource to draw each visible row through a QPainter-backed Painter.
#include <QAbstractEventDispatcher>
#include <QAbstractScrollArea>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenuBar>
#include <QMessageBox>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QScreen>
#include <QScrollBar>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>
#include <QWindowStateChangeEvent>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>

#include <QAbstractItemView>
#include <QComboBox>
#include <QDockWidget>

#include "platform/ui/qtinternal.h"
#include "platform/ui/ui.h"

namespace ui {

namespace {

QString Q(const std::wstring& text) { return QString::fromStdWString(text); }
std::wstring W(const QString& text) { return text.toStdWString(); }

// The one event type that Dispatcher::event handles itself; any other type goes on to QObject. It
// has to lie in Qt's range for custom events, from QEvent::User up, so that it can't be mistaken
// for a built-in event.
const QEvent::Type kMessageEvent = static_cast<QEvent::Type>(QEvent::User + 1);

class MessageEvent : public QEvent {
 public:
  // The done promise is null for messages nobody waits for; SendFromThread passes one and it is
  // fulfilled once the handler has returned.
  MessageEvent(int message, std::shared_ptr<std::promise<void>> done, uint32_t param = 0)
      : QEvent(kMessageEvent), message(message), param(param), done(std::move(done)) {}
  int message;
  uint32_t param;
  std::shared_ptr<std::promise<void>> done;
};

// A small icon drawn here (the programs have no icon files).
QIcon ProgramIcon() {
  // A QPixmap needs a living QApplication, so this can't run before the App has made one. The
  // three lines drawn below lie at y = 9, 16 and 23 of the 32 pixel square.
  QPixmap pixmap(32, 32);
  pixmap.fill(QColor(40, 70, 120));
  QPainter p(&pixmap);
  p.setPen(QPen(QColor(230, 200, 80), 3));
  for (int i = 0; i < 3; ++i) p.drawLine(6, 9 + i * 7, 26, 9 + i * 7);
  return QIcon(pixmap);
}

}  // namespace

// ---- App ----

class Dispatcher : public QObject {
 public:
  // Both maps are read and written without a lock, so handlers are to be set on the user-interface
  // thread, where the events arrive too.
  std::map<int, std::function<void()>> handlers;
  std::map<int, std::function<void(uint32_t)>> paramHandlers;
  // A handler that takes a parameter wins over a plain one for the same message. An empty function
  // counts as no handler, and a message with neither is dropped silently.
  void Run(int message, uint32_t param = 0) {
    auto p = paramHandlers.find(message);
    if (p != paramHandlers.end() && p->second) {
      p->second(param);
      return;
    }
    auto it = handlers.find(message);
    if (it != handlers.end() && it->second) it->second();
  }
  bool event(QEvent* e) override {
    if (e->type() != kMessageEvent) return QObject::event(e);
    auto* m = static_cast<MessageEvent*>(e);
    Run(m->message, m->param);
    // The promise is fulfilled after Run, so a thread waiting in SendFromThread wakes when the
    // handler's work is done, not when the event is taken from the queue.
    if (m->done) m->done->set_value();
    return true;
  }
};

// The QApplication has to be made before the dispatcher and the timers and has to outlive them;
// the constructor and destructor of App spell that order out.
struct App::Impl {
  std::unique_ptr<QApplication> app;
  std::unique_ptr<Dispatcher> dispatcher;
  std::function<void()> idle;
  bool inIdle = false;
  std::map<int, std::unique_ptr<QTimer>> timers;
};

App::App(int& argc, char** argv, const std::string& name) : impl_(std::make_unique<Impl>()) {
  QApplication::setApplicationName(QString::fromStdString(name));
  impl_->app = std::make_unique<QApplication>(argc, argv);
  // The icon is a pixmap, so this line has to follow the creation of the QApplication.
  QApplication::setWindowIcon(ProgramIcon());
  // Without this, hiding or destroying the last window could end the event loop; here it runs on
  // until Quit is called, so a program can live on in the tray.
  QApplication::setQuitOnLastWindowClosed(false);
  impl_->dispatcher = std::make_unique<Dispatcher>();
  QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock,
                   impl_->dispatcher.get(), [this] {
                     // The idle handler may itself run an event loop, for instance by opening a
                     // dialog, and that loop signals aboutToBlock again. The inIdle flag keeps the
                     // handler from being entered a second time in that case.
                     if (!impl_->idle || impl_->inIdle) return;
                     impl_->inIdle = true;
                     impl_->idle();
                     impl_->inIdle = false;
                   });
}

// Tears down in reverse order of dependence: the timers first so that no handler fires any more,
// then the events still queued for the dispatcher, then the dispatcher, and the QApplication last
// because the others are Qt objects that rely on it.
App::~App() {
  impl_->timers.clear();
  QCoreApplication::removePostedEvents(impl_->dispatcher.get());
  impl_->dispatcher.reset();
  impl_->app.reset();
}

// Returns the code that was handed to Quit.
int App::Run() { return QApplication::exec(); }
void App::Quit(int code) { QApplication::exit(code); }

// A second handler for the same message replaces the first.
void App::OnMessage(int message, std::function<void()> handler) { impl_->dispatcher->handlers[message] = std::move(handler); }

// The event queue takes ownership of the event and deletes it after delivery, hence the bare new.
void App::Post(int message) { QCoreApplication::postEvent(impl_->dispatcher.get(), new MessageEvent(message, nullptr)); }

void App::OnMessageParam(int message, std::function<void(uint32_t)> handler) {
  impl_->dispatcher->paramHandlers[message] = std::move(handler);
}

void App::PostParam(int message, uint32_t param) {
  QCoreApplication::postEvent(impl_->dispatcher.get(), new MessageEvent(message, nullptr, param));
}

// Runs the handler at once in the caller's thread, ahead of messages already queued and with
// parameter 0. As the handlers belong to the user-interface thread, other threads use Post or
// SendFromThread.
void App::Send(int message) { impl_->dispatcher->Run(message); }

// Queues the message and blocks until its handler has run or the time is up. It must not be called
// on the user-interface thread: that thread would be waiting for itself and could not deliver the
// event before the timeout. False means that the wait ended first, not that the message was
// withdrawn; it stays queued and its handler can still run later.
bool App::SendFromThread(int message, int timeoutMs) {
  // The promise is shared between this call and the event, so it is still alive when the
  // dispatcher fulfils it after this function has timed out and returned.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ran = done->get_future();
  QCoreApplication::postEvent(impl_->dispatcher.get(), new MessageEvent(message, done));
  return ran.wait_for(std::chrono::milliseconds(timeoutMs)) == std::future_status::ready;
}

void App::OnIdle(std::function<void()> handler) { impl_->idle = std::move(handler); }

// The timer repeats every periodMs until it is stopped. Starting an id that is in use replaces the
// earlier timer, which is deleted by the assignment into the map.
void App::StartTimer(int id, int periodMs, std::function<void()> handler) {
  auto timer = std::make_unique<QTimer>();
  timer->setInterval(periodMs);
  QObject::connect(timer.get(), &QTimer::timeout, [h = std::move(handler)] { h(); });
  timer->start();
  impl_->timers[id] = std::move(timer);
}

void App::StopTimer(int id) { impl_->timers.erase(id); }

void App::Later(int delayMs, std::function<void()> fn) {
  // The dispatcher is the context object: when it is destroyed, calls that are still pending are
  // dropped with it.
  QTimer::singleShot(delayMs, impl_->dispatcher.get(), [f = std::move(fn)] { f(); });
}

void App::ScreenSize(int* width, int* height) {
  const QScreen* screen = QGuiApplication::primaryScreen();
  // With no screen attached the size is given as 1024 x 768, so callers get usable numbers in
  // either case.
  const QRect r = screen != nullptr ? screen->geometry() : QRect(0, 0, 1024, 768);
  *width = r.width();
  *height = r.height();
}

// ---- Row list ----

class QtPainter : public Painter {
 public:
  // Holds references to both arguments, so it lives no longer than the paint event that creates
  // it.
  QtPainter(QPainter& p, const QPalette& palette) : p_(p), palette_(palette) {}
  void FillBackground(const Rect& r) override { p_.fillRect(r.x, r.y, r.w, r.h, palette_.color(QPalette::Base)); }
  Rgb TextColour() const override {
    const QColor c = palette_.color(QPalette::Text);
    return Rgb{static_cast<uint8_t>(c.red()), static_cast<uint8_t>(c.green()), static_cast<uint8_t>(c.blue())};
  }
  void DrawText(int x, const Rect& row, const std::wstring& text, Rgb colour) override {
    p_.setPen(QColor(colour.r, colour.g, colour.b));
    // The rectangle is made about a million pixels wide (1 << 20) so that long text is not cut at
    // the row's width; the row's y and height serve to centre it vertically.
    p_.drawText(QRect(x, row.y, 1 << 20, row.h), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, Q(text));
  }

 private:
  QPainter& p_;
  const QPalette& palette_;
};

// The vertical scroll bar counts rows and the horizontal one counts pixels. The widget stores no
// rows: it asks the source for the count, the content width and the drawing each time, so Refresh
// has to be called when the source's content changes.
class RowListWidget : public QAbstractScrollArea, public RowList {
 public:
  RowListWidget() {
    setFrameShape(QFrame::StyledPanel);
    setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    setBackgroundRole(QPalette::Base);
    setAutoFillBackground(true);
  }
  // The source is kept as a plain pointer and is not owned. It has to outlive the list or be
  // replaced by null, which leaves an empty background.
  void SetSource(RowSource* source) override {
    source_ = source;
    Refresh();
  }
  // Changes the font but not the row height; a caller who wants the rows to fit sets that
  // separately, for instance from LineHeight.
  void SetFontPixels(int height) override {
    QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    f.setPixelSize(height);
    f.setWeight(QFont::Normal);
    setFont(f);
    Refresh();
  }
  void SetRowHeight(int height) override {
    // Zero or a negative height falls back to 16. The height must stay positive, since
    // UpdateScrollBars divides by it and the paint loop advances by it.
    rowHeight_ = height > 0 ? height : 16;
    Refresh();
  }
  int RowHeight() const override { return rowHeight_; }
  int LineHeight() const override { return QFontMetrics(font()).lineSpacing(); }
  int TextWidth(const std::wstring& text) const override {
    return QFontMetrics(font()).horizontalAdvance(Q(text)) + 3;
  }
  void SetTopIndex(int row) override {
    // The range is brought up to date first because setValue clamps to it. If rows were just
    // added, the old range would cut the new position short.
    UpdateScrollBars();
    verticalScrollBar()->setValue(row);
  }
  int TopIndex() const override { return verticalScrollBar()->value(); }
  void Refresh() override {
    UpdateScrollBars();
    viewport()->update();
  }
  void WaitCursor(bool on) override {
    if (on) {
      // Qt keeps the override cursors on a stack, so each call with true needs a matching call
      // with false before the normal cursor returns.
      QApplication::setOverrideCursor(Qt::WaitCursor);
    } else {
      QApplication::restoreOverrideCursor();
    }
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(viewport());
    p.fillRect(viewport()->rect(), palette().color(QPalette::Base));
    if (source_ == nullptr) return;
    p.setFont(font());
    QtPainter painter(p, palette());
    const int first = verticalScrollBar()->value();
    // Scrolling to the right moves the rows' left edge to a negative x. With a viewport of 200, a
    // content width of 500 and a scroll value of 30, left is -30 and width is 530, so the row's
    // rectangle runs from -30 to 500 and covers the whole viewport.
    const int left = -horizontalScrollBar()->value();
    const int width = std::max(viewport()->width(), source_->ContentWidth()) - left;
    const int count = source_->RowCount();
    // Starts at the top row at y = 0 and stops once y reaches the viewport's height, so a last row
    // that fits only in part is drawn too.
    for (int row = first, y = 0; row < count && y < viewport()->height(); ++row, y += rowHeight_) {
      source_->DrawRow(painter, row, Rect{left, y, width, rowHeight_});
    }
  }
  void resizeEvent(QResizeEvent*) override { UpdateScrollBars(); }

 private:
  void UpdateScrollBars() {
    const int count = source_ != nullptr ? source_->RowCount() : 0;
    // Counts whole rows only and gives at least 1, even for a viewport lower than one row. For
    // example, a height of 170 with rows of 16 shows 10 rows; with 25 rows the range is 0 to 15,
    // and at 15 the last row, 24, is the tenth one shown.
    const int visible = std::max(1, viewport()->height() / rowHeight_);
    verticalScrollBar()->setRange(0, std::max(0, count - visible));
    verticalScrollBar()->setPageStep(visible);
    const int content = source_ != nullptr ? source_->ContentWidth() : 0;
    horizontalScrollBar()->setRange(0, std::max(0, content - viewport()->width()));
    horizontalScrollBar()->setPageStep(viewport()->width());
  }

  RowSource* source_ = nullptr;
  int rowHeight_ = 16;
};

// ---- Frame ----

class FrameWindow : public QMainWindow {
 public:
  std::function<void()> onClose;
  std::function<void()> onMinimized;

 protected:
  void closeEvent(QCloseEvent* e) override {
    // The close is refused in every case and just reported. The window goes away when the handler
    // decides so, by hiding the frame or calling Frame::Destroy.
    e->ignore();
    if (onClose) onClose();
  }
  void changeEvent(QEvent* e) override {
    QMainWindow::changeEvent(e);
    if (e->type() == QEvent::WindowStateChange && isMinimized() && onMinimized) {
      // After the toolkit's own handling of the change.
      QTimer::singleShot(0, this, [this] {
        // Asked again because the window may have been restored, or the handler removed, between
        // the state change and this delayed call.
        if (isMinimized() && onMinimized) onMinimized();
      });
    }
  }
};

struct ControlBar {
  QDockWidget* dock = nullptr;
  QPoint offset;
  bool placed = false;  // shown once: it keeps the place the user gives it
};

// The widgets held here as plain pointers belong to Qt's parent tree under the window and die with
// it; the tray icon has no parent and is owned here.
struct Frame::Impl {
  App& app;
  // A QPointer turns null by itself when Qt deletes the window, which lets the destructor test
  // whether there is still something to delete.
  QPointer<FrameWindow> window;
  RowListWidget* list = nullptr;
  std::vector<QLabel*> panes;
  QToolBar* toolBar = nullptr;
  std::vector<std::pair<int, QAction*>> toolActions;
  QTimer* toolTimer = nullptr;
  std::function<void(int)> onCommand;
  std::function<void(int, bool*, bool*)> onUpdate;
  std::function<void()> onDestroy;
  std::map<int, QAction*> actions;
  std::map<int, ControlBar> bars;
  std::unique_ptr<QSystemTrayIcon> tray;
  explicit Impl(App& a) : app(a) {}
  // Tool buttons are not checkable, so the check mark that ItemState reports is ignored and just
  // the enable state is applied. Every entry must hold a real action.
  void UpdateToolBar(Frame& frame) {
    for (auto& [id, action] : toolActions) {
      bool checked = false, enabled = true;
      frame.ItemState(id, &checked, &enabled);
      action->setEnabled(enabled);
    }
  }
};

Frame::Frame(App& app) : impl_(std::make_unique<Impl>(app)) {
  impl_->window = new FrameWindow();
  impl_->list = new RowListWidget();
  impl_->window->setCentralWidget(impl_->list);
  impl_->window->setWindowIcon(ProgramIcon());
}

Frame::~Frame() {
  impl_->tray.reset();
  // Null after Destroy, which has already handed the window to deleteLater; deleting here covers a
  // frame that was not destroyed first. The row list and the bars go with the window.
  if (impl_->window) delete impl_->window.data();
}

void Frame::SetTitle(const std::wstring& title) { impl_->window->setWindowTitle(Q(title)); }
std::wstring Frame::Title() const { return W(impl_->window->windowTitle()); }

// Drops the ampersands that mark access keys and turns a doubled one into a single character:
// "&Open" becomes "Open", "Cut && Paste" becomes "Cut & Paste". A lone ampersand at the end is
// dropped as well.
std::wstring WithoutMnemonic(const std::wstring& text) {
  std::wstring out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != L'&') {
      out += text[i];
    } else if (i + 1 < text.size() && text[i + 1] == L'&') {
      out += L'&';
      ++i;
    }
  }
  return out;
}

namespace {

// Builds a menu recursively. An item with sub-items becomes a submenu and its own id is not used;
// id 0 makes a separator; the rest become actions entered in the map by id. If an id occurs twice,
// both actions run the command, but the map, and with it the state and text calls, knows the later
// one.
void AddMenuItems(QMenu* menu, const std::vector<MenuItem>& items, QWidget* window, std::map<int, QAction*>& actions,
                  const std::function<void(int)>& run, const std::function<void(QMenu*)>& watch) {
  // Called for each submenu too through the recursion, so every level refreshes its own items just
  // before it opens.
  watch(menu);
  for (const MenuItem& item : items) {
    if (!item.items.empty()) {
      AddMenuItems(menu->addMenu(Q(item.text)), item.items, window, actions, run, watch);
      continue;
    }
    if (item.id == 0) {
      menu->addSeparator();
      continue;
    }
    QAction* action = menu->addAction(Q(item.text));
    action->setCheckable(item.toggle);
    const int id = item.id;
    QObject::connect(action, &QAction::triggered, window, [run, id] { run(id); });
    actions[id] = action;
  }
}

// Each item of the menu asks the frame for its check mark and enable state.
void AskMenuItems(Frame& frame, const std::map<int, QAction*>& actions, QMenu* menu) {
  // The map goes from id to action, so each action's id is found by searching it. Separators and
  // submenu titles are not in the map and keep their state.
  for (QAction* action : menu->actions()) {
    for (const auto& [id, a] : actions) {
      if (a != action) continue;
      bool checked = false, enabled = true;
      frame.ItemState(id, &checked, &enabled);
      if (action->isCheckable()) action->setChecked(checked);
      action->setEnabled(enabled);
    }
  }
}

}  // namespace

void Frame::SetMenus(const std::vector<MenuSpec>& menus) {
  QMenuBar* bar = impl_->window->menuBar();
  bar->clear();
  // The map is emptied along with the bar so that lookups by id reach the new menus' actions.
  impl_->actions.clear();
  const auto run = [this](int id) {
    // The menu path calls the handler without asking for the item's state again, because
    // AskMenuItems set it when the menu opened. Tool buttons go through Command, which does ask.
    if (impl_->onCommand) impl_->onCommand(id);
  };
  // Before a menu opens, each of its items asks for its check mark and enable state.
  const auto watch = [this](QMenu* menu) {
    QObject::connect(menu, &QMenu::aboutToShow, impl_->window, [this, menu] { AskMenuItems(*this, impl_->actions, menu); });
  };
  for (const MenuSpec& spec : menus) AddMenuItems(bar->addMenu(Q(spec.title)), spec.items, impl_->window, impl_->actions, run, watch);
}

bool Frame::ItemCheckable(int id) const {
  auto it = impl_->actions.find(id);
  return it != impl_->actions.end() && it->second->isCheckable();
}

void Frame::SetToolBar(const std::vector<ToolButton>& buttons) {
  // The bar, its style and its timer are made on the first call; later calls just swap the
  // buttons.
  if (impl_->toolBar == nullptr) {
    impl_->toolBar = impl_->window->addToolBar(QStringLiteral("tools"));
    impl_->toolBar->setObjectName(QStringLiteral("toolbar"));
    impl_->toolBar->setMovable(false);
    impl_->toolBar->setFloatable(false);
    impl_->toolBar->setToolButtonStyle(Qt::ToolButtonTextOnly);
    // Flat buttons that raise under the mouse, as a flat tool bar's do.
    impl_->toolBar->setStyleSheet(QStringLiteral("QToolButton { border: 1px solid transparent; padding: 2px 6px; }"
                                                 "QToolButton:hover { border: 1px outset palette(mid); }"
                                                 "QToolButton:pressed { border: 1px inset palette(mid); }"));
    // The buttons follow their commands' enable state, as the menus do when they open.
    impl_->toolTimer = new QTimer(impl_->window);
    impl_->toolTimer->setInterval(250);
    QObject::connect(impl_->toolTimer, &QTimer::timeout, impl_->window, [this] { impl_->UpdateToolBar(*this); });
    impl_->toolTimer->start();
  }
  impl_->toolBar->clear();
  impl_->toolActions.clear();
  for (const ToolButton& b : buttons) {
    if (b.id == 0) {
      impl_->toolBar->addSeparator();
      // The null entry is a placeholder for the separator and is removed again after the loop.
      impl_->toolActions.emplace_back(0, nullptr);
      continue;
    }
    QAction* action = impl_->toolBar->addAction(Q(WithoutMnemonic(b.text)));
    action->setToolTip(Q(b.tip.empty() ? WithoutMnemonic(b.text) : b.tip));
    const int id = b.id;
    QObject::connect(action, &QAction::triggered, impl_->window, [this, id] { Command(id); });
    impl_->toolActions.emplace_back(id, action);
  }
  // Has to come before UpdateToolBar, which dereferences each entry's action.
  std::erase_if(impl_->toolActions, [](const auto& a) { return a.second == nullptr; });
  impl_->UpdateToolBar(*this);
}

std::vector<int> Frame::ToolBarIds() const {
  std::vector<int> ids;
  if (impl_->toolBar == nullptr) return ids;
  for (QAction* action : impl_->toolBar->actions()) {
    int id = 0;
    // An action without an entry in toolActions is a separator and keeps the id 0, so the result
    // mirrors the order given to SetToolBar, separators included.
    for (const auto& [i, a] : impl_->toolActions) id = a == action ? i : id;
    ids.push_back(id);
  }
  return ids;
}

bool Frame::ToolButtonEnabled(int id) const {
  // The timer refreshes the buttons every 250 ms, so the state could be stale by that much; asking
  // first gives the current answer. The const_cast is needed because ItemState is not const.
  impl_->UpdateToolBar(*const_cast<Frame*>(this));
  for (const auto& [i, a] : impl_->toolActions) {
    if (i == id) return a->isEnabled();
  }
  return false;
}

void Frame::OnCommand(std::function<void(int)> handler) { impl_->onCommand = std::move(handler); }
void Frame::OnUpdateItem(std::function<void(int, bool*, bool*)> handler) { impl_->onUpdate = std::move(handler); }

// The defaults, unchecked and enabled, are set before the handler runs, so they hold when there is
// no handler or when it leaves a value alone.
void Frame::ItemState(int id, bool* checked, bool* enabled) {
  *checked = false;
  *enabled = true;
  if (impl_->onUpdate) impl_->onUpdate(id, checked, enabled);
}

void Frame::SetItemText(int id, const std::wstring& text) {
  auto it = impl_->actions.find(id);
  if (it != impl_->actions.end()) it->second->setText(Q(text));
}

// The text comes back as it was set, with its ampersands; an unknown id gives an empty string.
std::wstring Frame::ItemText(int id) const {
  auto it = impl_->actions.find(id);
  return it != impl_->actions.end() ? W(it->second->text()) : std::wstring();
}

void Frame::ShowItem(int id, bool on) {
  auto it = impl_->actions.find(id);
  if (it != impl_->actions.end()) it->second->setVisible(on);
}

// Tells whether the item is marked visible in its menu, not whether that menu is open.
bool Frame::ItemShown(int id) const {
  auto it = impl_->actions.find(id);
  return it != impl_->actions.end() && it->second->isVisible();
}

void Frame::RefreshOpenMenus() {
  // The search covers children at all depths, so submenus that are open are refreshed as well.
  for (QMenu* menu : impl_->window->menuBar()->findChildren<QMenu*>()) {
    if (menu->isVisible()) AskMenuItems(*this, impl_->actions, menu);
  }
}

// Gives the enable state as it was last applied, by opening the menu or by RefreshOpenMenus; it
// doesn't ask the update handler itself.
bool Frame::ItemShownEnabled(int id) const {
  auto it = impl_->actions.find(id);
  return it != impl_->actions.end() && it->second->isEnabled();
}

bool Frame::OpenMenu(int position) {
  const QList<QAction*> menus = impl_->window->menuBar()->actions();
  if (position < 0 || position >= menus.size() || menus[position]->menu() == nullptr) return false;
  QMenu* menu = menus[position]->menu();
  // Unlike exec, popup returns at once and leaves the menu open. It emits aboutToShow on the way,
  // so the items have their current state when this function returns.
  menu->popup(impl_->window->mapToGlobal(impl_->window->menuBar()->actionGeometry(menus[position]).bottomLeft()));
  return menu->isVisible();
}

void Frame::CloseMenus() {
  for (QMenu* menu : impl_->window->menuBar()->findChildren<QMenu*>()) menu->hide();
}

// Asks for the state at the moment of the call, so a command that has since become disabled is
// ignored even if its button still looks enabled.
void Frame::Command(int id) {
  bool checked = false, enabled = true;
  ItemState(id, &checked, &enabled);
  if (enabled && impl_->onCommand) impl_->onCommand(id);
}

void Frame::SetStatusPanes(int count) {
  QStatusBar* bar = impl_->window->statusBar();
  for (int i = 0; i < count; ++i) {
    auto* label = new QLabel();
    if (i == 0) {
      // Pane 0 takes the free width through its stretch of 1. The others are permanent widgets at
      // the right end, as wide as their text needs.
      bar->addWidget(label, 1);
    } else {
      label->setFrameShape(QFrame::Panel);
      label->setFrameShadow(QFrame::Sunken);
      bar->addPermanentWidget(label);
    }
    impl_->panes.push_back(label);
  }
}

void Frame::SetPaneText(int pane, const std::wstring& text) {
  if (pane >= 0 && pane < static_cast<int>(impl_->panes.size())) impl_->panes[static_cast<size_t>(pane)]->setText(Q(text));
}

std::wstring Frame::PaneText(int pane) const {
  if (pane < 0 || pane >= static_cast<int>(impl_->panes.size())) return {};
  return W(impl_->panes[static_cast<size_t>(pane)]->text());
}

RowList& Frame::List() { return *impl_->list; }

void Frame::SetClient(Control& control) {
  QWidget* widget = control.impl()->widget;
  // A control without a widget leaves the frame as it was.
  if (widget == nullptr) return;
  // The row list stays (owned) but out of sight; the control belongs to the window now.
  impl_->window->takeCentralWidget();
  // setCentralWidget would delete the widget it replaces, so the list was taken out first. Taking
  // it out leaves it without an owner; giving it back to the window keeps the pointer behind
  // List() valid and has it deleted with the window.
  impl_->list->setParent(impl_->window);
  impl_->list->hide();
  impl_->window->setCentralWidget(widget);
}

void Frame::AddControlBar(int id, const std::wstring& title, Control& control, int offsetX, int offsetY) {
  auto* dock = new QDockWidget(Q(WithoutMnemonic(title)), impl_->window);
  dock->setObjectName(QStringLiteral("bar_%1").arg(id));
  dock->setWidget(control.impl()->widget);
  // The bar floats; it never docks on the frame's sides.
  dock->setAllowedAreas(Qt::NoDockWidgetArea);
  dock->setFeatures(QDockWidget::DockWidgetClosable | QDockWidget::DockWidgetMovable | QDockWidget::DockWidgetFloatable);
  // Qt wants a dock area here even for a bar that is to float; setFloating then lifts it out, and
  // it stays hidden until ShowControlBar.
  impl_->window->addDockWidget(Qt::LeftDockWidgetArea, dock);
  dock->setFloating(true);
  dock->resize(160, 240);
  dock->hide();
  impl_->bars[id] = ControlBar{dock, QPoint(offsetX, offsetY), false};
}

void Frame::ShowControlBar(int id, bool on) {
  auto it = impl_->bars.find(id);
  if (it == impl_->bars.end()) return;
  ControlBar& bar = it->second;
  // The first showing places the bar relative to the frame's position at that time: a frame at
  // (100, 50) and an offset of (20, 30) give (120, 80). Later showings leave the position alone.
  if (on && !bar.placed) {
    bar.placed = true;
    bar.dock->move(impl_->window->pos() + bar.offset);
  }
  bar.dock->setVisible(on);
}

bool Frame::ControlBarVisible(int id) const {
  auto it = impl_->bars.find(id);
  return it != impl_->bars.end() && it->second.dock->isVisible();
}

bool Frame::ControlBarFloating(int id) const {
  auto it = impl_->bars.find(id);
  return it != impl_->bars.end() && it->second.dock->isFloating();
}

std::wstring Frame::ControlBarTitle(int id) const {
  auto it = impl_->bars.find(id);
  return it != impl_->bars.end() ? W(it->second.dock->windowTitle()) : std::wstring();
}

// An unknown id gives (0, 0), which can't be told apart from a bar that really is there.
void Frame::ControlBarPosition(int id, int* x, int* y) const {
  auto it = impl_->bars.find(id);
  const QPoint at = it != impl_->bars.end() ? it->second.dock->pos() : QPoint();
  *x = at.x();
  *y = at.y();
}

bool Frame::Grab(const std::string& path) const {
  // The picture is written as PNG whatever the path's extension; false means that it could not be
  // saved.
  return impl_->window->grab().save(QString::fromStdString(path), "PNG");
}

void Frame::Place(const Placement& p) {
  // Very small or negative sizes are raised to 100 x 80, so a bad stored placement can't leave a
  // window too small to use. The position is taken as it is.
  impl_->window->resize(std::max(p.w, 100), std::max(p.h, 80));
  impl_->window->move(p.x, p.y);
}

Placement Frame::CurrentPlacement() const {
  // Reads pos and size, the counterparts of the move and resize in Place, so that a placement read
  // here can be given back to it.
  const QPoint at = impl_->window->pos();
  const QSize size = impl_->window->size();
  return Placement{at.x(), at.y(), size.width(), size.height()};
}

void Frame::Show() { impl_->window->show(); }
void Frame::Hide() { impl_->window->hide(); }
void Frame::Minimize() { impl_->window->showMinimized(); }
void Frame::Restore() {
  impl_->window->setWindowState(impl_->window->windowState() & ~Qt::WindowMinimized);
  // Also shows a window that was hidden, and ends a maximised state.
  impl_->window->showNormal();
}
void Frame::Activate() {
  impl_->window->raise();
  impl_->window->activateWindow();
}
bool Frame::IsVisible() const { return impl_->window->isVisible(); }
bool Frame::IsMinimized() const { return impl_->window->isMinimized(); }
// Zero while the window is hidden. Calling winId on a window that has no native handle yet would
// create one, so visibility is tested first.
uint64_t Frame::NativeId() const { return impl_->window->isVisible() ? impl_->window->winId() : 0; }

void Frame::OnCloseRequest(std::function<void()> handler) { impl_->window->onClose = std::move(handler); }
void Frame::OnMinimized(std::function<void()> handler) { impl_->window->onMinimized = std::move(handler); }
void Frame::OnDestroy(std::function<void()> handler) { impl_->onDestroy = std::move(handler); }

// Takes the window down for good; a second call does nothing. The setters and queries that use the
// window dereference it, so they are not to be called afterwards.
void Frame::Destroy() {
  if (!impl_->window) return;
  // Runs while the window still exists, so the handler can still read its placement or texts.
  if (impl_->onDestroy) impl_->onDestroy();
  impl_->tray.reset();
  // Both handlers are cleared before the window is hidden, so events that reach it between now and
  // its deletion no longer call into the program.
  impl_->window->onClose = nullptr;
  impl_->window->onMinimized = nullptr;
  impl_->window->hide();
  // The deletion is left to the event loop because this may be running inside one of the window's
  // own event handlers, such as a close request.
  impl_->window->deleteLater();
  impl_->window = nullptr;
}

bool Frame::TrayAvailable() const { return QSystemTrayIcon::isSystemTrayAvailable(); }

void Frame::ShowTrayIcon(const std::wstring& tooltip, std::function<void()> onClick) {
  // An icon that is already shown is replaced and deleted.
  impl_->tray = std::make_unique<QSystemTrayIcon>(ProgramIcon());
  impl_->tray->setToolTip(Q(tooltip));
  QObject::connect(impl_->tray.get(), &QSystemTrayIcon::activated,
                   [click = std::move(onClick)](QSystemTrayIcon::ActivationReason reason) {
                     // Trigger is the plain click; a double-click, middle click or context request
                     // is ignored.
                     if (reason == QSystemTrayIcon::Trigger && click) click();
                   });
  impl_->tray->show();
}

void Frame::HideTrayIcon() { impl_->tray.reset(); }

// Null for a null frame and for one whose window was destroyed, so the result can be passed on as
// a dialog's parent, where Qt takes null as no parent.
QWidget* FrameWidget(Frame* frame) {
  return frame != nullptr && frame->impl()->window ? frame->impl()->window.data() : nullptr;
}

}  // namespace ui
