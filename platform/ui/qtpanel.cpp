// The Qt 6 back end of panel dialogs and check-box trees (panel.h).
//
// The tree is a QTreeWidget whose items are user-checkable: when the user toggles a box,
// the toolkit has already changed it, so the change is undone at once and the program's
// handler is queued to run after the click, as the handler may open a modal question.
// Changes the program makes itself are told apart by a flag that is set around them.
#include <QCloseEvent>
#include <QDialog>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QMessageBox>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <map>

#include "platform/ui/panel.h"

namespace ui {

namespace {

QString Q(const std::wstring& text) { return QString::fromStdWString(text); }
std::wstring W(const QString& text) { return text.toStdWString(); }

// Tree icons are shown at this size, and AddImageFile scales a picture down or up to fit a square
// of it.
constexpr int kSmallIcon = 16;

}  // namespace

// ---- Check-box tree ----

class QtCheckTree : public CheckTree {
 public:
  QtCheckTree() : widget_(new QTreeWidget()) {
    widget_->setHeaderHidden(true);
    widget_->setColumnCount(1);
    widget_->setIconSize(QSize(kSmallIcon, kSmallIcon));
    // itemChanged also fires for a new text, icon or flag, so the handler first sorts out the
    // program's own changes. checked_ holds the state the program wants. If checked_[3] is false
    // and the user ticks item 3, the box reads Checked, is put back to Unchecked, and onCheck_(3)
    // is queued. The tick stays only if the handler then calls SetChecked(3, true).
    QObject::connect(widget_, &QTreeWidget::itemChanged, widget_, [this](QTreeWidgetItem* item, int) {
      if (programmatic_) return;
      const int handle = item->data(0, Qt::UserRole).toInt();
      auto it = checked_.find(handle);
      if (it == checked_.end()) return;
      const bool shown = item->checkState(0) == Qt::Checked;
      // A box that already shows the recorded state was changed in some other way, so there is no
      // click to report.
      if (shown == it->second) return;
      Quietly([&] { item->setCheckState(0, it->second ? Qt::Checked : Qt::Unchecked); });
      // With widget_ as the context object, the queued call is dropped if the tree widget is
      // destroyed first. The handle is captured, not the item pointer.
      QTimer::singleShot(0, widget_, [this, handle] {
        if (onCheck_) onCheck_(handle);
      });
    });
  }
  QTreeWidget* Widget() const { return widget_; }

  // A parent handle that is not in items_ gives a top-level item. Handles start at 1 and are not
  // reused, so 0 can stand for "no parent". A new item starts unchecked.
  int AddItem(int parent, const std::wstring& text, int image) override {
    QTreeWidgetItem* item = nullptr;
    auto p = items_.find(parent);
    const int handle = next_++;
    // Setting the text, data and check state of an item in the tree emits itemChanged, which must
    // not be taken for a click.
    Quietly([&] {
      item = p != items_.end() ? new QTreeWidgetItem(p->second) : new QTreeWidgetItem(widget_);
      item->setText(0, Q(text));
      item->setData(0, Qt::UserRole, handle);
      item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
      item->setCheckState(0, Qt::Unchecked);
    });
    items_[handle] = item;
    checked_[handle] = false;
    SetImage(handle, image);
    return handle;
  }
  std::wstring ItemText(int item) const override {
    QTreeWidgetItem* i = Find(item);
    return i != nullptr ? W(i->text(0)) : std::wstring();
  }
  void SetChecked(int item, bool on) override {
    QTreeWidgetItem* i = Find(item);
    if (i == nullptr) return;
    checked_[item] = on;
    Quietly([&] { i->setCheckState(0, on ? Qt::Checked : Qt::Unchecked); });
  }
  bool IsChecked(int item) const override {
    auto it = checked_.find(item);
    return it != checked_.end() && it->second;
  }
  void SetImage(int item, int image) override {
    QTreeWidgetItem* i = Find(item);
    if (i == nullptr) return;
    // The index is kept even when list_ has no such image, and Image() gives it back. With two
    // images loaded, index 2 shows no icon but still reads as 2. An image added later does not
    // reach the item until SetImage is called again.
    images_[item] = image;
    const bool known = image >= 0 && image < static_cast<int>(list_.size());
    Quietly([&] { i->setIcon(0, known ? list_[static_cast<size_t>(image)] : QIcon()); });
  }
  int Image(int item) const override {
    auto it = images_.find(item);
    return it != images_.end() ? it->second : -1;
  }
  void Expand(int item) override {
    if (QTreeWidgetItem* i = Find(item)) i->setExpanded(true);
  }
  void Select(int item) override {
    if (QTreeWidgetItem* i = Find(item)) widget_->setCurrentItem(i);
  }
  void ScrollToTop(int item) override {
    if (QTreeWidgetItem* i = Find(item)) widget_->scrollToItem(i, QAbstractItemView::PositionAtTop);
  }
  void Focus() override { widget_->setFocus(); }

  int AddImageFile(const std::wstring& path, int index) override {
    QImageReader reader(Q(path));
    // The reader already stands at the first image, so index 0 needs no jump, which some formats
    // do not support.
    if (index > 0 && !reader.jumpToImage(index)) return -1;
    const QImage image = reader.read();
    if (image.isNull()) return -1;
    // The aspect ratio is kept, so a 32 by 16 picture becomes 16 by 8. The result is the position
    // in list_ that SetImage takes.
    return Add(QIcon(QPixmap::fromImage(image.scaled(kSmallIcon, kSmallIcon, Qt::KeepAspectRatio, Qt::SmoothTransformation))));
  }
  int AddImageXpm(const char* const* xpm) override {
    const QPixmap pixmap(xpm);
    if (pixmap.isNull()) return -1;
    return Add(QIcon(pixmap));
  }
  void OnCheckClick(std::function<void(int)> handler) override { onCheck_ = std::move(handler); }

 private:
  template <class F>
  void Quietly(F f) {
    // The earlier value is put back rather than false, so a call nested in another would not end
    // the outer one's quiet state too soon.
    const bool was = programmatic_;
    programmatic_ = true;
    f();
    programmatic_ = was;
  }
  QTreeWidgetItem* Find(int item) const {
    auto it = items_.find(item);
    return it != items_.end() ? it->second : nullptr;
  }
  int Add(const QIcon& icon) {
    list_.push_back(icon);
    return static_cast<int>(list_.size()) - 1;
  }

  QTreeWidget* widget_;  // owned by the dialog's layout
  // Borrowed pointers: the tree widget owns its items. No method here removes an item, so an entry
  // stays good for as long as the widget lives.
  std::map<int, QTreeWidgetItem*> items_;
  // The state that counts. IsChecked answers from here, not from the widget, which for a moment
  // shows the user's click.
  std::map<int, bool> checked_;
  std::map<int, int> images_;
  std::vector<QIcon> list_;
  std::function<void(int)> onCheck_;
  bool programmatic_ = false;
  int next_ = 1;
};

// ---- Panel dialog ----

class PanelWindow : public QDialog {
 public:
  std::function<void()> onCancel;

 protected:
  // The window does not close by itself: the event is refused and the cancel handler decides. The
  // modal loop ends through PanelDialog::End.
  void closeEvent(QCloseEvent* e) override {
    e->ignore();
    if (onCancel) onCancel();
  }
  // QDialog calls this for the Escape key. The base version is left out on purpose, as it would
  // close the dialog before the handler could decide.
  void reject() override {
    if (onCancel) onCancel();
  }
};

// Members are destroyed in reverse order, so the timers and trees go before the window. The window
// then deletes the child widgets, to which controls holds only borrowed pointers.
struct PanelDialog::Impl {
  PanelWindow window;
  QVBoxLayout* body = nullptr;
  QHBoxLayout* buttons = nullptr;
  std::map<int, QWidget*> controls;
  std::map<int, std::unique_ptr<QtCheckTree>> trees;
  std::map<int, std::unique_ptr<QTimer>> timers;
  std::function<void(int)> onCommand;
  std::function<void(int)> onTimer;
  std::function<void()> onShown;

  void Command(int id) {
    if (onCommand) onCommand(id);
  }
  QWidget* Control(int id) const {
    auto it = controls.find(id);
    return it != controls.end() ? it->second : nullptr;
  }
};

PanelDialog::PanelDialog() : impl_(std::make_unique<Impl>()) {
  auto* outer = new QVBoxLayout(&impl_->window);
  impl_->body = new QVBoxLayout();
  outer->addLayout(impl_->body, 1);
  impl_->buttons = new QHBoxLayout();
  // The stretch comes before any button, so buttons added later line up at the right edge.
  impl_->buttons->addStretch(1);
  outer->addLayout(impl_->buttons);
  // The close box and Escape thus arrive as the same command as a button with the id kIdCancel.
  impl_->window.onCancel = [this] { impl_->Command(kIdCancel); };
}

// Timers and the cancel hook call back through impl_, so both are cut off before its members are
// taken down.
PanelDialog::~PanelDialog() {
  impl_->timers.clear();
  impl_->window.onCancel = nullptr;
}

void PanelDialog::AddTree(int id) {
  auto tree = std::make_unique<QtCheckTree>();
  // Adding the widget to the layout gives it to the window. The stretch factor of 1 lets the tree
  // take the height that text lines and progress bars leave over.
  impl_->body->addWidget(tree->Widget(), 1);
  impl_->controls[id] = tree->Widget();
  impl_->trees[id] = std::move(tree);
}

void PanelDialog::AddTextLine(int id) {
  auto* label = new QLabel();
  // Without this, QLabel guesses the format and would render a text that looks like markup.
  label->setTextFormat(Qt::PlainText);
  impl_->body->addWidget(label);
  impl_->controls[id] = label;
}

void PanelDialog::AddProgress(int id) {
  auto* bar = new QProgressBar();
  bar->setRange(0, 100);
  bar->setValue(0);
  impl_->body->addWidget(bar);
  impl_->controls[id] = bar;
}

void PanelDialog::AddButton(int id, const std::wstring& caption) {
  auto* button = new QPushButton(Q(caption));
  // In a QDialog a push button is an auto-default one unless told otherwise, and Enter would then
  // press it.
  button->setAutoDefault(false);
  QObject::connect(button, &QPushButton::clicked, &impl_->window, [this, id] { impl_->Command(id); });
  impl_->buttons->addWidget(button);
  impl_->controls[id] = button;
}

void PanelDialog::SetSize(int width, int height) {
  impl_->window.resize(width, height);
  const QScreen* screen = QGuiApplication::primaryScreen();
  if (screen != nullptr) {
    // The available area leaves out task bars and the like. In an area of 1920 by 1040 at the
    // origin, a 400 by 300 window goes to (760, 370).
    const QRect r = screen->availableGeometry();
    impl_->window.move(r.x() + (r.width() - width) / 2, r.y() + (r.height() - height) / 2);
  }
}

void PanelDialog::OnCommand(std::function<void(int)> handler) { impl_->onCommand = std::move(handler); }
void PanelDialog::OnTimer(std::function<void(int)> handler) { impl_->onTimer = std::move(handler); }
void PanelDialog::OnShown(std::function<void()> handler) { impl_->onShown = std::move(handler); }

// Cancel goes straight to the command handler, so it works without such a button, as closing the
// window does. Other ids need a button, and click() does nothing while that button is disabled.
void PanelDialog::Press(int id) {
  if (id == kIdCancel) {
    impl_->Command(kIdCancel);
    return;
  }
  if (auto* b = qobject_cast<QPushButton*>(impl_->Control(id))) b->click();
}

int PanelDialog::RunModal() {
  // exec() does not return until the dialog ends, so the handler is queued to run once the modal
  // loop turns. It must be set before RunModal, or nothing is queued.
  if (impl_->onShown) QTimer::singleShot(0, &impl_->window, [this] { impl_->onShown(); });
  return impl_->window.exec();
}

void PanelDialog::SetTitle(const std::wstring& title) { impl_->window.setWindowTitle(Q(title)); }

void PanelDialog::SetIconXpm(const char* const* xpm) {
  const QPixmap pixmap(xpm);
  if (!pixmap.isNull()) impl_->window.setWindowIcon(QIcon(pixmap));
}

void PanelDialog::SetText(int id, const std::wstring& text) {
  QWidget* w = impl_->Control(id);
  // qobject_cast gives null for a null pointer or another kind of widget, so an unknown id, a tree
  // or a progress bar is passed over.
  if (auto* l = qobject_cast<QLabel*>(w)) l->setText(Q(text));
  if (auto* b = qobject_cast<QPushButton*>(w)) b->setText(Q(text));
}

std::wstring PanelDialog::Text(int id) const {
  QWidget* w = impl_->Control(id);
  if (auto* l = qobject_cast<QLabel*>(w)) return W(l->text());
  if (auto* b = qobject_cast<QPushButton*>(w)) return W(b->text());
  return {};
}

void PanelDialog::Enable(int id, bool on) {
  if (QWidget* w = impl_->Control(id)) w->setEnabled(on);
}

bool PanelDialog::IsEnabled(int id) const {
  QWidget* w = impl_->Control(id);
  return w != nullptr && w->isEnabled();
}

void PanelDialog::Show(int id, bool on) {
  if (QWidget* w = impl_->Control(id)) w->setVisible(on);
}

bool PanelDialog::IsShown(int id) const {
  QWidget* w = impl_->Control(id);
  // isHidden() tells whether the control itself was hidden. isVisible() would be false for every
  // control until the window is on the screen.
  return w != nullptr && !w->isHidden();
}

void PanelDialog::SetProgress(int id, int position) {
  // The bar ignores a value outside 0 to 100: after 40, a position of 120 leaves it at 40.
  if (auto* bar = qobject_cast<QProgressBar*>(impl_->Control(id))) bar->setValue(position);
}

int PanelDialog::Progress(int id) const {
  auto* bar = qobject_cast<QProgressBar*>(impl_->Control(id));
  return bar != nullptr ? bar->value() : 0;
}

// The id must come from AddTree; for any other, at() throws std::out_of_range.
CheckTree& PanelDialog::Tree(int id) { return *impl_->trees.at(id); }

void PanelDialog::StartTimer(int id, int periodMs) {
  auto timer = std::make_unique<QTimer>();
  timer->setInterval(periodMs);
  QObject::connect(timer.get(), &QTimer::timeout, &impl_->window, [this, id] {
    if (impl_->onTimer) impl_->onTimer(id);
  });
  timer->start();
  // Starting an id that is already running deletes the old timer here, so the period begins anew.
  impl_->timers[id] = std::move(timer);
}

void PanelDialog::StopTimer(int id) { impl_->timers.erase(id); }

int PanelDialog::Confirm(const std::wstring& text, const std::wstring& caption) {
  QMessageBox box(&impl_->window);
  box.setWindowTitle(Q(caption));
  box.setText(Q(text));
  box.setIcon(QMessageBox::Warning);
  box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
  // Escape and the box's close button count as Cancel too. The box runs its own event loop, so the
  // panel's timers go on firing while it is open.
  return box.exec() == QMessageBox::Cancel ? kIdCancel : kIdOk;
}

// done() does not pass through the overridden reject(), so ending the dialog does not send another
// cancel command. RunModal returns the code.
void PanelDialog::End(int code) { impl_->window.done(code); }

}  // namespace ui
