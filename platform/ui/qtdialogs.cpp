// The Qt 6 Widgets back end of the ui layer, the modal part: message boxes, dialogs and
// the shell calls (opening a URL, the file and folder choosers). A test answers a message box
// or a file chooser in advance (AnswerMessageBox, AnswerFileChooser), so that no modal loop
// waits for a person. See qtbackend.cpp for the App and the frame.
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

// ---- Message box ----

int MessageBox(Frame* owner, const std::wstring& text, const std::wstring& caption, BoxIcon icon, BoxButtons buttons) {
  QWidget* parent = FrameWidget(owner);
  QMessageBox box(parent);
  box.setWindowTitle(ToQ(WithoutMnemonic(caption)));
  box.setText(ToQ(text));
  switch (icon) {
    case BoxIcon::Info: box.setIcon(QMessageBox::Information); break;
    case BoxIcon::Warning: box.setIcon(QMessageBox::Warning); break;
    case BoxIcon::Question: box.setIcon(QMessageBox::Question); break;
    case BoxIcon::Error: box.setIcon(QMessageBox::Critical); break;
  }
  if (buttons == BoxButtons::YesNo || buttons == BoxButtons::YesNoDefaultNo) {
    box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
    if (buttons == BoxButtons::YesNoDefaultNo) box.setDefaultButton(QMessageBox::No);
    // Whatever is not Yes counts as No, including closing the box with Escape.
    return box.exec() == QMessageBox::Yes ? kIdYes : kIdNo;
  }
  box.setStandardButtons(QMessageBox::Ok);
  box.exec();
  return kIdOk;
}

// Finds the box through the active modal widget, so it has to run while MessageBox waits in exec,
// for example from a timer. It returns false if another kind of window, or none, is modal.
bool AnswerMessageBox(int answer, std::wstring* caption, std::wstring* text) {
  auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
  if (box == nullptr) return false;
  if (caption != nullptr) *caption = FromQ(box->windowTitle());
  if (text != nullptr) *text = FromQ(box->text());
  const QMessageBox::StandardButton which =
      answer == kIdYes ? QMessageBox::Yes : answer == kIdNo ? QMessageBox::No : QMessageBox::Ok;
  if (QAbstractButton* button = box->button(which)) {
    button->click();
  } else {
    // The box lacks the requested button. Rejecting still ends the wait: a Yes/No box answered
    // with kIdOk makes MessageBox return kIdNo, and a plain one answered with kIdNo returns kIdOk.
    box->reject();
  }
  return true;
}

// ---- Dialog ----

struct Dialog::Impl {
  QDialog dialog;
  QFormLayout* form = nullptr;
  // The widgets in these maps belong to the dialog's widget tree; the maps just point to them.
  std::map<int, QWidget*> controls;   // by control id
  std::map<int, QWidget*> rows;       // the row widget to show or hide with a control
  std::map<int, std::vector<QRadioButton*>> radios;  // by the group's first id
  // 0 means that no group has been started, so a group's first id must not be 0.
  int currentGroup = 0;
  std::map<int, std::function<void()>> clicks;
  std::function<bool()> onOk;
  std::function<void()> onShown;
  QDialogButtonBox* buttons = nullptr;
  explicit Impl(QWidget* parent) : dialog(parent) {}

  void Click(int id) {
    auto it = clicks.find(id);
    if (it != clicks.end() && it->second) it->second();
  }
  // Registers a control under its id and adds its row. Without a label the widget spans both
  // columns, and the id gets no entry in labels. Callers may replace the entries afterwards, as
  // AddEdit does for an edit with arrows.
  void Add(int id, const std::wstring& label, QWidget* w) {
    controls[id] = w;
    if (label.empty()) {
      form->addRow(w);
      rows[id] = w;
    } else {
      auto* l = new QLabel(ToQ(label));
      form->addRow(l, w);
      rows[id] = w;
      labels[id] = l;
    }
  }
  // Has entries just for controls added with a label text, so Show can hide the label along with
  // its control.
  std::map<int, QLabel*> labels;
  std::map<int, std::pair<QToolButton*, QToolButton*>> spins;  // by spin id
};

Dialog::Dialog(Frame* owner, const std::wstring& title)
    : owner_(owner),
      impl_(std::make_unique<Impl>(FrameWidget(owner))) {
  impl_->dialog.setWindowTitle(ToQ(WithoutMnemonic(title)));
  auto* outer = new QVBoxLayout(&impl_->dialog);
  impl_->form = new QFormLayout();
  outer->addLayout(impl_->form);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  impl_->buttons = buttons;
  outer->addWidget(buttons);
  // Both buttons go through Press instead of closing the dialog directly, so the OnOk handler can
  // refuse, and a Press from code takes the same path as the user's click.
  QObject::connect(buttons, &QDialogButtonBox::accepted, &impl_->dialog, [this] { Press(kIdOk); });
  QObject::connect(buttons, &QDialogButtonBox::rejected, &impl_->dialog, [this] { Press(kIdCancel); });
}

Dialog::~Dialog() = default;

void Dialog::SetTitle(const std::wstring& title) { impl_->dialog.setWindowTitle(ToQ(title)); }
std::wstring Dialog::Title() const { return FromQ(impl_->dialog.windowTitle()); }

// A maxChars of zero or less leaves Qt's own limit in place, and a spinId of 0 gives a plain edit
// without arrows.
void Dialog::AddEdit(int id, const std::wstring& label, int maxChars, int spinId, int spinMin, int spinMax) {
  auto* edit = new QLineEdit();
  if (maxChars > 0) edit->setMaxLength(maxChars);
  if (spinId == 0) {
    impl_->Add(id, label, edit);
    return;
  }
  // An edit with its spin arrows: the arrows step the number within the spin's range.
  auto* box = new QWidget();
  auto* row = new QHBoxLayout(box);
  row->setContentsMargins(0, 0, 0, 0);
  row->addWidget(edit, 1);
  auto* up = new QToolButton();
  up->setArrowType(Qt::UpArrow);
  auto* down = new QToolButton();
  down->setArrowType(Qt::DownArrow);
  row->addWidget(up);
  row->addWidget(down);
  // Captured by value, since the arrows are clicked long after this method has returned. With a
  // range of 1 to 10, up on "10" stays at 10, down on "50" gives 10, and an empty or non-numeric
  // text becomes 1.
  auto step = [edit, spinMin, spinMax](int delta) {
    bool ok = false;
    const int value = edit->text().toInt(&ok);
    edit->setText(QString::number(std::clamp(ok ? value + delta : spinMin, spinMin, spinMax)));
  };
  QObject::connect(up, &QToolButton::clicked, [step] { step(1); });
  QObject::connect(down, &QToolButton::clicked, [step] { step(-1); });
  impl_->Add(id, label, box);
  // Add registered the surrounding box. The id must lead to the edit itself, so that Text and
  // SetText find a QLineEdit, while rows keeps the box, so that Show hides the arrows too.
  impl_->controls[id] = edit;
  impl_->rows[id] = box;
  impl_->controls[spinId] = up;  // enabling the spin enables both arrows (see Enable)
  impl_->spins[spinId] = {up, down};
}

void Dialog::AddCheck(int id, const std::wstring& label) {
  auto* box = new QCheckBox(ToQ(label));
  // clicked comes from the user or from click(), not from setChecked, so SetCheck does not run the
  // handler.
  QObject::connect(box, &QCheckBox::clicked, &impl_->dialog, [this, id] { impl_->Click(id); });
  impl_->Add(id, L"", box);
}

// A group is known by the id of its first button; SetRadio and Radio expect that id. The first
// radio button of a dialog starts a group even without startsGroup.
void Dialog::AddRadio(int id, const std::wstring& label, bool startsGroup) {
  if (startsGroup || impl_->currentGroup == 0) impl_->currentGroup = id;
  auto* button = new QRadioButton(ToQ(label));
  // Qt would otherwise treat the radio buttons under one parent as a single group and let a choice
  // in one group clear another's.
  button->setAutoExclusive(false);
  impl_->radios[impl_->currentGroup].push_back(button);
  // A copy for the handler, because currentGroup moves on when the next group starts.
  const int group = impl_->currentGroup;
  QObject::connect(button, &QRadioButton::clicked, &impl_->dialog, [this, id, group, button] {
    // Does the exclusion by hand. A second click on a chosen button would switch it off, and this
    // loop switches it on again.
    for (QRadioButton* b : impl_->radios[group]) b->setChecked(b == button);
    impl_->Click(id);
  });
  impl_->Add(id, L"", button);
}

void Dialog::AddLabel(int id, const std::wstring& text) { impl_->Add(id, L"", new QLabel(ToQ(text))); }

void Dialog::AddDrawnArea(int id, int width, int height, std::function<void(Canvas&, const Rect&)> paint,
                          std::function<void(int kind, int x, int y)> mouse) {
  impl_->Add(id, L"", MakeDrawnArea(width, height, std::move(paint), std::move(mouse)));
}

void Dialog::Refresh(int id) {
  auto it = impl_->controls.find(id);
  if (it != impl_->controls.end()) it->second->update();
}

// The position is relative to the dialog. It is meaningful once the layout has run, which happens
// at the latest when the dialog is shown.
Rect Dialog::AreaPosition(int id) const {
  auto it = impl_->controls.find(id);
  if (it == impl_->controls.end()) return Rect{};
  const QPoint at = it->second->mapTo(&impl_->dialog, QPoint(0, 0));
  return Rect{at.x(), at.y(), it->second->width(), it->second->height()};
}

void Dialog::AddButton(int id, const std::wstring& text) {
  auto* button = new QPushButton(ToQ(text));
  QObject::connect(button, &QPushButton::clicked, &impl_->dialog, [this, id] { impl_->Click(id); });
  impl_->Add(id, L"", button);
}

// The widget becomes part of the dialog's tree, so Control's destructor no longer deletes it. It
// spans the row and grows with the dialog in both directions.
void Dialog::AddControl(int id, Control& control) {
  QWidget* w = control.impl()->widget;
  w->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  impl_->form->addRow(w);
  impl_->controls[id] = w;
  impl_->rows[id] = w;
}

void Dialog::AddAddress(int id, const std::wstring& label) {
  auto* edit = new QLineEdit();
  // Up to three digits for each of the four parts. The mask checks the form and not the range, so
  // 999 is accepted, and an untouched field reads back as "..." and not as an empty text.
  edit->setInputMask(QStringLiteral("000.000.000.000;_"));
  impl_->Add(id, label, edit);
}

void Dialog::SetText(int id, const std::wstring& text) {
  // The count check avoids operator[] adding a null entry for an unknown id. A null widget fails
  // the casts below, so nothing happens.
  QWidget* w = impl_->controls.count(id) != 0 ? impl_->controls[id] : nullptr;
  if (auto* e = qobject_cast<QLineEdit*>(w)) e->setText(ToQ(text));
  if (auto* l = qobject_cast<QLabel*>(w)) l->setText(ToQ(text));
  // A list that is not editable has no text of its own to set; use SetComboSelection for it.
  if (auto* c = qobject_cast<QComboBox*>(w); c != nullptr && c->isEditable()) c->setEditText(ToQ(text));
}

void Dialog::AddCombo(int id, const std::wstring& label, bool editable) {
  auto* combo = new QComboBox();
  combo->setEditable(editable);
  // Without this, pressing Enter in an editable combo would add the typed text to the list.
  combo->setInsertPolicy(QComboBox::NoInsert);
  impl_->Add(id, label, combo);
}

namespace {
// Null both for an unknown id and for a control of another kind, which lets the combo methods
// ignore either.
QComboBox* ComboOf(const std::map<int, QWidget*>& controls, int id) {
  auto it = controls.find(id);
  return it != controls.end() ? qobject_cast<QComboBox*>(it->second) : nullptr;
}
}  // namespace

void Dialog::SetComboItems(int id, const std::vector<std::wstring>& items) {
  QComboBox* c = ComboOf(impl_->controls, id);
  if (c == nullptr) return;
  // Both clear and the first addItem change the edit field, so the user's text is saved here and
  // put back after the refill. A list that is not editable ends up with its first item selected.
  const QString edit = c->currentText();
  c->clear();
  for (const std::wstring& item : items) c->addItem(ToQ(item));
  if (c->isEditable()) c->setEditText(edit);
}

std::vector<std::wstring> Dialog::ComboItems(int id) const {
  std::vector<std::wstring> items;
  if (QComboBox* c = ComboOf(impl_->controls, id)) {
    for (int i = 0; i < c->count(); ++i) items.push_back(FromQ(c->itemText(i)));
  }
  return items;
}

// An index of -1 clears the selection.
void Dialog::SetComboSelection(int id, int index) {
  if (QComboBox* c = ComboOf(impl_->controls, id)) c->setCurrentIndex(index);
}

// -1 stands for no selection as well as for an id that is not a combo.
int Dialog::ComboSelection(int id) const {
  QComboBox* c = ComboOf(impl_->controls, id);
  return c != nullptr ? c->currentIndex() : -1;
}

// Applies to the drop-down list alone, which may become wider than the closed field.
void Dialog::SetComboDropWidth(int id, int width) {
  if (QComboBox* c = ComboOf(impl_->controls, id)) c->view()->setMinimumWidth(width);
}

int Dialog::TextWidth(const std::wstring& text) const {
  return QFontMetrics(impl_->dialog.font()).horizontalAdvance(ToQ(text));
}

// An estimate from the average character: at 7 pixels each, 20 characters give 140. The frame and
// margins are not added.
void Dialog::SetMinimumChars(int id, int chars) {
  auto it = impl_->controls.find(id);
  if (it != impl_->controls.end()) it->second->setMinimumWidth(QFontMetrics(it->second->font()).averageCharWidth() * chars);
}

int Dialog::ControlWidth(int id) const {
  auto it = impl_->controls.find(id);
  return it != impl_->controls.end() ? it->second->width() : 0;
}

// Reads an edit, label, combo or button caption. Unlike SetText it covers buttons, check boxes and
// radio buttons too; an unknown id gives an empty text.
std::wstring Dialog::Text(int id) const {
  auto it = impl_->controls.find(id);
  if (it == impl_->controls.end()) return {};
  if (auto* e = qobject_cast<QLineEdit*>(it->second)) return FromQ(e->text());
  if (auto* l = qobject_cast<QLabel*>(it->second)) return FromQ(l->text());
  if (auto* c = qobject_cast<QComboBox*>(it->second)) return FromQ(c->currentText());
  if (auto* b = qobject_cast<QAbstractButton*>(it->second)) return FromQ(b->text());
  return {};
}

void Dialog::SetInt(int id, int value) { SetText(id, std::to_wstring(value)); }

// Blanks around the number are allowed. "12 " gives 12, while an empty text or "1.5" fails and
// leaves *value as it was, so a caller can preset a default.
bool Dialog::Int(int id, int* value) const {
  bool ok = false;
  const int v = ToQ(Text(id)).trimmed().toInt(&ok, 10);
  if (ok) *value = v;
  return ok;
}

// Works on radio buttons too but does not clear the others of the group; SetRadio does that.
void Dialog::SetCheck(int id, bool on) {
  auto it = impl_->controls.find(id);
  if (it == impl_->controls.end()) return;
  if (auto* b = qobject_cast<QAbstractButton*>(it->second)) b->setChecked(on);
}

bool Dialog::Checked(int id) const {
  auto it = impl_->controls.find(id);
  if (it == impl_->controls.end()) return false;
  auto* b = qobject_cast<QAbstractButton*>(it->second);
  return b != nullptr && b->isChecked();
}

// The position counts from 0 in the order the buttons were added. One outside the group, such as
// -1, leaves no button chosen. The click handlers do not run.
void Dialog::SetRadio(int firstId, int position) {
  auto& group = impl_->radios[firstId];
  for (size_t i = 0; i < group.size(); ++i) group[i]->setChecked(static_cast<int>(i) == position);
}

int Dialog::Radio(int firstId) const {
  auto it = impl_->radios.find(firstId);
  if (it == impl_->radios.end()) return -1;
  for (size_t i = 0; i < it->second.size(); ++i) {
    if (it->second[i]->isChecked()) return static_cast<int>(i);
  }
  return -1;
}

// A spin id switches its two arrows and leaves the edit alone, which has its own id. Disabling the
// pair therefore takes two calls.
void Dialog::Enable(int id, bool on) {
  auto spin = impl_->spins.find(id);
  if (spin != impl_->spins.end()) {
    spin->second.first->setEnabled(on);
    spin->second.second->setEnabled(on);
    return;
  }
  auto it = impl_->controls.find(id);
  if (it != impl_->controls.end()) it->second->setEnabled(on);
}

// Works on the row widget, so an edit disappears together with its arrows. A spin id has no row
// and is ignored.
void Dialog::Show(int id, bool on) {
  auto it = impl_->rows.find(id);
  if (it == impl_->rows.end()) return;
  it->second->setVisible(on);
  auto label = impl_->labels.find(id);
  if (label != impl_->labels.end()) label->second->setVisible(on);
}

bool Dialog::IsEnabled(int id) const {
  auto spin = impl_->spins.find(id);
  // One arrow speaks for both, since Enable sets them together.
  if (spin != impl_->spins.end()) return spin->second.first->isEnabled();
  auto it = impl_->controls.find(id);
  return it != impl_->controls.end() && it->second->isEnabled();
}

bool Dialog::IsShown(int id) const {
  auto it = impl_->rows.find(id);
  // isHidden rather than isVisible: before the dialog is on the screen its controls count as not
  // visible, even those nobody has hidden.
  return it != impl_->rows.end() && !it->second->isHidden();
}

// The handler is looked up when the click happens, so it may be set before or after the control is
// added. A second call replaces the first.
void Dialog::OnClick(int id, std::function<void()> handler) { impl_->clicks[id] = std::move(handler); }
void Dialog::OnOk(std::function<bool()> handler) { impl_->onOk = std::move(handler); }
void Dialog::OnShown(std::function<void()> handler) { impl_->onShown = std::move(handler); }

// OK and Cancel are handled before the control lookup, so a control sharing one of those ids
// cannot be reached here. Other ids go through click(), which does nothing on a disabled button.
void Dialog::Press(int id) {
  if (id == kIdOk) {
    // The handler validates and stores the input; returning false keeps the dialog open. Without a
    // handler OK closes at once.
    if (!impl_->onOk || impl_->onOk()) impl_->dialog.accept();
    return;
  }
  if (id == kIdCancel) {
    impl_->dialog.reject();
    return;
  }
  auto it = impl_->controls.find(id);
  if (it == impl_->controls.end()) return;
  if (auto* b = qobject_cast<QAbstractButton*>(it->second)) b->click();
}

void Dialog::Resize(int width, int height) { impl_->dialog.resize(width, height); }

// removeButton just takes the button out of the box and leaves it alive, hence the delete. The
// button is null on a second call, which then has no effect. HasCancel returns false from here on.
void Dialog::OkOnly() {
  if (QPushButton* cancel = impl_->buttons->button(QDialogButtonBox::Cancel)) {
    impl_->buttons->removeButton(cancel);
    delete cancel;
  }
}

void Dialog::CancelOnly() {
  if (QPushButton* ok = impl_->buttons->button(QDialogButtonBox::Ok)) {
    impl_->buttons->removeButton(ok);
    delete ok;
  }
}

// With a margin of 10 this gives 10 at the left, top and right, 20 below the buttons and 40
// between form and buttons. The form's own margins go to zero so that they do not add to these.
void Dialog::FillLayout(int margin) {
  if (QLayout* outer = impl_->dialog.layout()) {
    outer->setContentsMargins(margin, margin, margin, margin * 2);
    outer->setSpacing(margin * 4);
  }
  impl_->form->setContentsMargins(0, 0, 0, 0);
  impl_->buttons->setCenterButtons(true);
}

void Dialog::Place(const Placement& p) {
  // The lower limits keep a placement with zero or tiny sizes from producing an unusable window.
  impl_->dialog.resize(std::max(p.w, 100), std::max(p.h, 80));
  impl_->dialog.move(p.x, p.y);
}

// The position includes the window frame and the size does not. move and resize take them in the
// same sense, so Place restores what this returns.
Placement Dialog::CurrentPlacement() const {
  const QPoint at = impl_->dialog.pos();
  const QSize size = impl_->dialog.size();
  return Placement{at.x(), at.y(), size.width(), size.height()};
}

bool Dialog::Grab(const std::string& path) const {
  // grab is not const in QWidget, hence the cast. The result is false if the file cannot be
  // written.
  return const_cast<QDialog&>(impl_->dialog).grab().save(QString::fromStdString(path), "PNG");
}


bool Dialog::HasCancel() const { return impl_->buttons->button(QDialogButtonBox::Cancel) != nullptr; }

bool Dialog::RunModal() {
  // exec blocks, so the handler is queued beforehand. The dialog's event loop runs it after
  // showing the window, when the controls have their real sizes.
  if (impl_->onShown) QTimer::singleShot(0, &impl_->dialog, [this] { impl_->onShown(); });
  return impl_->dialog.exec() == QDialog::Accepted;
}

// ---- Shell ----

bool OpenUrl(const std::wstring& url) { return QDesktopServices::openUrl(QUrl(ToQ(url))); }

// This overload belongs to a dialog and takes no suffix. Cancelling gives an empty name.
std::wstring ChooseSaveFile(Dialog* owner, const std::wstring& title, const std::wstring& start,
                            const std::wstring& filter) {
  QWidget* parent = owner != nullptr ? &owner->impl()->dialog : nullptr;
  return FromQ(QFileDialog::getSaveFileName(parent, ToQ(title), ToQ(start), ToQ(filter)));
}

namespace {

// The name a test gave the open chooser (AnswerFileChooser).
std::optional<QString> gAnswered;

// Shared by the open and save choosers of a frame. The QFileDialog runs as the active modal
// widget, where AnswerFileChooser finds it. An empty result means that the user cancelled.
std::wstring ChooseFile(Frame* owner, bool save, const std::wstring& title, const std::wstring& start,
                        const std::wstring& filter, const std::wstring& suffix) {
  QWidget* parent = FrameWidget(owner);
  QFileDialog dialog(parent, ToQ(title), QString(), ToQ(filter));
  dialog.setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
  // Saving accepts a name that does not exist yet, while opening demands an existing file.
  dialog.setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
  dialog.setDefaultSuffix(ToQ(suffix));
  const QFileInfo info(ToQ(start));
  // A folder is opened as it is. Otherwise "/data/report.txt" opens /data with report.txt filled
  // in, whether or not the file exists. With an empty start Qt chooses the folder.
  if (!start.empty()) {
    if (info.isDir()) {
      dialog.setDirectory(info.absoluteFilePath());
    } else {
      dialog.setDirectory(info.absolutePath());
      dialog.selectFile(info.fileName());
    }
  }
  // Drops an answer left over from earlier, which would otherwise replace the choice made in this
  // dialog.
  gAnswered.reset();
  const bool accepted = dialog.exec() == QDialog::Accepted;
  if (accepted && gAnswered) {
    QString name = *gAnswered;
    gAnswered.reset();
    // An answered name bypasses the dialog's default suffix, so it is added here: with suffix
    // "txt", "report" becomes "report.txt" and "report.csv" stays.
    if (!suffix.empty() && QFileInfo(name).suffix().isEmpty()) name += QLatin1Char('.') + ToQ(suffix);
    return FromQ(name);
  }
  if (!accepted || dialog.selectedFiles().isEmpty()) return std::wstring();
  return FromQ(dialog.selectedFiles().first());
}

}  // namespace

std::wstring ChooseOpenFile(Frame* owner, const std::wstring& title, const std::wstring& start,
                            const std::wstring& filter, const std::wstring& suffix) {
  return ChooseFile(owner, false, title, start, filter, suffix);
}

std::wstring ChooseSaveFile(Frame* owner, const std::wstring& title, const std::wstring& start,
                            const std::wstring& filter, const std::wstring& suffix) {
  return ChooseFile(owner, true, title, start, filter, suffix);
}

// Reading also clears the answer, so it serves one chooser and no more.
std::optional<QString> TakeAnsweredFile() {
  std::optional<QString> name = gAnswered;
  gAnswered.reset();
  return name;
}

// Has to run while a chooser is open, as it looks for the active modal widget. An empty path
// stands for Cancel.
bool AnswerFileChooser(const std::wstring& path) {
  auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
  if (dialog == nullptr) return false;
  if (path.empty()) {
    dialog->reject();
  } else {
    // The name is handed over directly: the chooser's folder model loads in the background
    // and its own questions (a missing file, overwriting) would open boxes nobody answers.
    gAnswered = ToQ(path);
    // done is protected in QFileDialog but public in QDialog, hence the cast. Unlike accept, it
    // closes the dialog without checking the selected names.
    static_cast<QDialog*>(dialog)->done(QDialog::Accepted);
  }
  return true;
}

// The chooser lists folders and no files. Cancelling gives an empty name.
std::wstring ChooseFolder(Dialog* owner, const std::wstring& title, const std::wstring& start) {
  QWidget* parent = owner != nullptr ? &owner->impl()->dialog : nullptr;
  return FromQ(QFileDialog::getExistingDirectory(parent, ToQ(title), ToQ(start), QFileDialog::ShowDirsOnly));
}

}  // namespace ui
