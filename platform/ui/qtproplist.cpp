// The Qt 6 back end of the property sheet control: a QListWidget whose rows a delegate
// draws (label cell and value cell with grid lines), with its editors as children of the
// list's viewport and the drop list as a child of the list's window (so that it may reach
// below the list).
#include <QApplication>
#include <QColorDialog>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QTimer>

#include <algorithm>
#include <optional>

#include "platform/ui/proplist.h"
#include "platform/ui/qtinternal.h"

namespace ui {

namespace {

constexpr int kButtonWidth = 17;
// A drop list with more values than this scrolls.
constexpr int kDropRowsMax = 5;

// Where the open file chooser started (FileChooserStart).
struct FileStart {
  QString folder, pattern, filter;
};
// Holds a value only while ChooseFile has its dialog open.
std::optional<FileStart> gFileStart;

// The drop lists' arrow button: face, a raised (pressed: sunken) edge and a black triangle
// pointing down, moved one pixel right and down while pressed.
class ComboButton : public QPushButton {
 public:
  explicit ComboButton(QWidget* parent) : QPushButton(parent) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    const QRect r = rect();
    const bool down = isDown();
    p.fillRect(r, ToQColor(sys::kButtonFace));
    const QColor light = ToQColor(down ? sys::kButtonShadow : sys::kButtonHighlight);
    const QColor dark = ToQColor(down ? sys::kButtonHighlight : sys::kButtonShadow);
    p.setPen(light);
    p.drawLine(r.left(), r.top(), r.right(), r.top());
    p.drawLine(r.left(), r.top(), r.left(), r.bottom());
    p.setPen(dark);
    p.drawLine(r.left(), r.bottom(), r.right(), r.bottom());
    p.drawLine(r.right(), r.top(), r.right(), r.bottom());
    const int d = down ? 1 : 0;
    const int left = r.left(), top = r.top(), right = r.right() + 1, bottom = r.bottom() + 1;
    // right and bottom were made one past the last pixel. For a button 17 wide and 16 high the
    // points are (3, 5), (13, 5) and (8, 11): 17 - (17 - 7) / 2 - 4 is 8, midway between the upper
    // two.
    const QPoint points[3] = {QPoint(left + 3 + d, top + 5 + d), QPoint(right - 4 + d, top + 5 + d),
                              QPoint(right - (right - left - 7) / 2 - 4 + d, bottom - 5 + d)};
    p.setPen(Qt::black);
    p.setBrush(Qt::black);
    p.drawPolygon(points, 3);
  }
};

// The delegate and the list refer to each other, so the delegate's methods are defined after the
// full list class.
class PropListWidget;

class RowDelegate : public QStyledItemDelegate {
 public:
  explicit RowDelegate(PropListWidget* list) : QStyledItemDelegate(nullptr), list_(list) {}
  void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override;

 private:
  PropListWidget* list_;
};

// The list asks its source for a row whenever it paints or opens an editor, and keeps only the
// labels itself. Selecting or clicking a row leads to ShowEditor, which places the editors for
// that row's kind and notes the row in editRow_. Results go back to the source through Leave,
// Picked and the Choose methods. editActive_ pairs the source's "focused" and "left" calls, so an
// edit box must be left before editRow_ moves on.
class PropListWidget : public QListWidget {
 public:
  PropListWidget() {
    setSelectionMode(QAbstractItemView::SingleSelection);
    setUniformItemSizes(true);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setFrameShape(QFrame::Box);
    delegate_ = new RowDelegate(this);
    // setItemDelegate does not take ownership, so the list is made the parent to have the delegate
    // deleted with it.
    delegate_->setParent(this);
    setItemDelegate(delegate_);
    // This runs before the editors exist, which is why SetPropertyFont tests edit_. The loop below
    // gives them the font.
    SetPropertyFont(PropertyFont{L"Arial", 14, 400, false});
    highlight = FromQColor(palette().color(QPalette::Highlight));
    highlightText = FromQColor(palette().color(QPalette::HighlightedText));
    ApplyBackground();

    edit_ = new QLineEdit(viewport());
    edit_->setFrame(false);
    edit_->installEventFilter(this);
    fontButton_ = new QPushButton(QStringLiteral("..."), viewport());
    fileButton_ = new QPushButton(QStringLiteral("..."), viewport());
    arrow_ = new ComboButton(viewport());
    drop_ = new QListWidget();
    drop_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    drop_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    drop_->setFrameShape(QFrame::Box);
    drop_->installEventFilter(this);
    for (QWidget* w : Editors()) {
      // Children of the viewport that are not hidden explicitly would appear together with the
      // list.
      w->hide();
      w->setFont(normal_);
    }
    ApplyEditColours();
    connect(this, &QListWidget::currentRowChanged, this, [this](int) { ShowEditor(); });
    connect(fontButton_, &QPushButton::clicked, this, [this] { ChooseFont(editRow_); });
    connect(fileButton_, &QPushButton::clicked, this, [this] { ChooseFile(editRow_); });
    connect(arrow_, &QPushButton::clicked, this, [this] { OpenDropList(); });
    connect(drop_, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) { Picked(drop_->row(item)); });
    connect(drop_, &QListWidget::itemActivated, this, [this](QListWidgetItem* item) { Picked(drop_->row(item)); });
  }
  ~PropListWidget() override {
    // Until it is first opened the drop list has no parent, and nobody else would delete it.
    // Afterwards the window owns it, and may already have deleted it, in which case the QPointer
    // reads null.
    if (drop_ != nullptr && drop_->parent() == nullptr) delete drop_.data();
  }

  // Borrowed, and null until SetSource is called.
  PropertySource* source = nullptr;
  std::function<void(int, int)> onChange;
  Rgb text = sys::kWindowText, editText = sys::kWindowText, grid{0xC0, 0xC0, 0xC0}, background = sys::kWindow,
      editBackground = sys::kWindow, highlight, highlightText;
  GridPenStyle gridStyle = kGridSolid;

  std::vector<QWidget*> Editors() const { return {edit_, fontButton_, fileButton_, arrow_, drop_.data()}; }
  QWidget* Editor(int id) const {
    switch (id) {
      case kPropEditBox: return edit_;
      case kPropFontButton: return fontButton_;
      case kPropFileButton: return fileButton_;
      case kPropArrowButton: return arrow_;
      case kPropDropList: return drop_.data();
      default: return nullptr;
    }
  }
  QLineEdit* Edit() const { return edit_; }
  QListWidget* Drop() const { return drop_.data(); }
  const QFont& Normal() const { return normal_; }
  const QFont& Bold() const { return bold_; }
  int RowHeight() const { return rowHeight_; }
  int LabelColumn() const { return source != nullptr ? source->LabelColumnWidth() : 0; }

  // The normal font from its description (an empty face: the sans-serif family), the bold
  // one the same at weight 700.
  void SetPropertyFont(const PropertyFont& f) {
    normal_ = f.face.empty() ? QFont() : QFont(ToQ(f.face));
    if (f.face.empty()) normal_.setFamilies({QStringLiteral("sans-serif")});
    normal_.setStyleHint(QFont::SansSerif);
    normal_.setStyleStrategy(QFont::PreferAntialias);
    // A description without a height keeps the control's own 14 pixels.
    normal_.setPixelSize(f.height > 0 ? f.height : 14);
    // QFont takes weights from 1 to 1000, so a weight of 0 becomes 1.
    normal_.setWeight(static_cast<QFont::Weight>(std::clamp(f.weight, 1, 1000)));
    normal_.setItalic(f.italic);
    description_ = f;
    // Description() gives back the height in use: 14 for a description that had none.
    description_.height = normal_.pixelSize();
    bold_ = normal_;
    bold_.setWeight(QFont::Bold);
    setFont(normal_);
    rowHeight_ = QFontMetrics(normal_).height() + 2;
    if (edit_ != nullptr) {
      for (QWidget* w : Editors()) w->setFont(normal_);
    }
    // With uniform item sizes the view does not measure every row again, so a new row height needs
    // a fresh layout.
    doItemsLayout();
    viewport()->update();
  }
  const PropertyFont& Description() const { return description_; }
  QPen GridPen() const {
    Qt::PenStyle style = Qt::SolidLine;
    switch (gridStyle) {
      case kGridDash: style = Qt::DashLine; break;
      case kGridDot: style = Qt::DotLine; break;
      case kGridDashDot: style = Qt::DashDotLine; break;
      case kGridDashDotDot: style = Qt::DashDotDotLine; break;
      case kGridNone: style = Qt::NoPen; break;
      default: break;
    }
    QPen pen(ToQColor(grid), 1, style);
    // The default square cap would lengthen each dash at both ends and eat into the gaps.
    pen.setCapStyle(Qt::FlatCap);
    return pen;
  }
  // This colours the part of the viewport that no row covers; PaintRow fills the rows with the
  // same colour itself.
  void ApplyBackground() {
    QPalette pal = viewport()->palette();
    pal.setColor(QPalette::Base, ToQColor(background));
    viewport()->setPalette(pal);
    viewport()->setAutoFillBackground(true);
  }
  void ApplyEditColours() {
    QPalette pal = edit_->palette();
    pal.setColor(QPalette::Base, ToQColor(editBackground));
    pal.setColor(QPalette::Text, ToQColor(editText));
    edit_->setPalette(pal);
  }

  void Reload() {
    // Rows are removed or added at the end, so the rows that stay keep the selection. An editor
    // open on such a row is not refilled. takeItem hands the item over, hence the delete.
    const int rows = source != nullptr ? source->PropertyCount() : 0;
    while (count() > rows) delete takeItem(count() - 1);
    while (count() < rows) addItem(QString());
    // PaintRow does not read this text; the list's own keyboard search does.
    for (int row = 0; row < rows; ++row) item(row)->setText(ToQ(source->Property(row).label));
    viewport()->update();
  }

  // The value cell of a row in viewport coordinates.
  QRect ValueCell(int row) const {
    // The cell starts one pixel to the left and above, so that neighbours share a grid line. With
    // a label column of 100 and a row from (0, 20) to (299, 37), the cell runs from (99, 19) to
    // (300, 37), both corners included.
    const QRect r = visualItemRect(item(row));
    return QRect(QPoint(LabelColumn() - 1, r.top() - 1), QPoint(r.right() + 1, r.bottom()));
  }

  void PaintRow(QPainter& p, const QRect& rect, int row, bool selected) const {
    if (source == nullptr || row < 0 || row >= source->PropertyCount()) return;
    const PropertyRow prop = source->Property(row);
    const int column = LabelColumn();
    p.save();
    p.setPen(GridPen());
    // Value cell.
    const QRect value(QPoint(column - 1, rect.top() - 1), QPoint(rect.right() + 1, rect.bottom()));
    // Kind 3 shows its colour as the fill of the cell and has no text.
    p.setBrush(ToQColor(prop.kind == 3 ? prop.colour : background));
    // An outline drawn with a one-pixel pen covers one pixel more than the rectangle's width and
    // height, so both are reduced by one.
    p.drawRect(value.adjusted(0, 0, -1, -1));
    std::wstring shown;
    switch (prop.kind) {
      case 1:
      case 2:
      case 5:
      case 6:
      case 8: shown = prop.value; break;
      // A font with height 0 counts as not set and leaves the cell blank.
      case 4: shown = prop.font.height != 0 ? prop.font.face : std::wstring(); break;
      default: break;
    }
    p.setFont(normal_);
    p.setPen(ToQColor(text));
    p.drawText(QRect(value.left() + 6, rect.top(), std::max(0, value.width() - 6), rect.height()),
               Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, ToQ(shown));
    // Label cell.
    const QRect label(QPoint(-1, rect.top() - 1), QPoint(column - 1, rect.bottom()));
    p.setPen(GridPen());
    p.setBrush(ToQColor(selected ? highlight : background));
    p.drawRect(label.adjusted(0, 0, -1, -1));
    int align = Qt::AlignVCenter | Qt::TextSingleLine;
    // The bit 2 wins over the bit 1: a format of 3 aligns right, 1 centres and 0 aligns left.
    align |= (prop.labelFormat & 2) != 0 ? Qt::AlignRight : (prop.labelFormat & 1) != 0 ? Qt::AlignHCenter : Qt::AlignLeft;
    p.setFont(bold_);
    p.setPen(ToQColor(selected ? highlightText : text));
    // With a column of 100 the text may use x from 6 to 94. In a column narrower than 11 the width
    // is held at 0.
    p.drawText(QRect(6, rect.top(), std::max(0, column - 5 - 6), rect.height()), align, ToQ(prop.label));
    p.restore();
  }

  void HideEditors() {
    // The text is reported while editRow_ still names its row. editActive_ must be false before
    // the box is hidden, as hiding a focused box sends a focus-out event that would report it a
    // second time.
    if (editActive_ && edit_->isVisible()) Leave(false);
    editActive_ = false;
    for (QWidget* w : Editors()) w->hide();
  }

  void ShowEditor() {
    // This must come before editRow_ changes, or the old row's text would be reported for the new
    // row.
    HideEditors();
    const int row = currentRow();
    editRow_ = row;
    if (source == nullptr || row < 0 || row >= source->PropertyCount()) return;
    const PropertyRow prop = source->Property(row);
    const QRect r = ValueCell(row).adjusted(1, 1, -1, -1);
    // For a cell whose inside ends at x = 299, the button covers 283 to 299.
    const QRect button(r.right() - kButtonWidth + 1, r.top(), kButtonWidth, r.height());
    // Kind 1 gets an edit box, 4 and 5 a button, and 8 an arrow, with an edit box beside it if the
    // row is editable. Kinds 2 and 3 have no editor in place and answer to a double click.
    switch (prop.kind) {
      case 1: ShowEdit(QRect(r.left() + 1, r.top(), r.width() - 1, r.height()), prop.value); break;
      case 4: PlaceShow(fontButton_, button); break;
      case 5: PlaceShow(fileButton_, button); break;
      case 8:
        PlaceShow(arrow_, button);
        if (prop.editable) ShowEdit(QRect(r.left(), r.top(), r.width() - kButtonWidth, r.height()), prop.value);
        OpenDropList();
        break;
      default: break;
    }
  }

  void OpenDropList() {
    const int row = editRow_;
    if (source == nullptr || row < 0 || row >= source->PropertyCount()) return;
    const PropertyRow prop = source->Property(row);
    if (prop.kind != 8) return;
    QWidget* top = window();
    // The list may be put into a window after it was built, so the window is looked up on each
    // opening. setParent also hides the drop list; it is shown at the end.
    if (drop_->parent() != top) drop_->setParent(top);
    const QRect cell = ValueCell(row).adjusted(1, 1, -1, -1);
    // The drop list is placed in window coordinates just below the cell. One pixel to the left and
    // two more in width bring its frame onto the cell's grid lines.
    const QPoint at = viewport()->mapTo(top, QPoint(cell.left() - 1, cell.bottom() + 1));
    const int rows = std::min(static_cast<int>(prop.values.size()), kDropRowsMax);
    drop_->clear();
    for (const std::wstring& v : prop.values) drop_->addItem(ToQ(v));
    const int frame = drop_->frameWidth() * 2;
    // Eight values at 18 pixels a row with a one-pixel frame give 5 * 18 + 2 = 92 pixels. An empty
    // list has no row to measure, and its height comes down to the frame.
    const int itemHeight = drop_->count() > 0 ? std::max(drop_->sizeHintForRow(0), 1) : rowHeight_;
    drop_->setGeometry(at.x(), at.y(), cell.width() + 2, rows * itemHeight + frame);
    // A selected index outside the values leaves no row chosen.
    if (prop.selected >= 0 && prop.selected < drop_->count()) {
      drop_->setCurrentRow(prop.selected);
      drop_->scrollToItem(drop_->item(prop.selected), QAbstractItemView::PositionAtTop);
    }
    drop_->raise();
    drop_->show();
  }

  void Picked(int index) {
    const int row = editRow_;
    if (source == nullptr || row < 0 || index < 0) return;
    // The source is told first, because the row is read again below to get its new value.
    source->PropertyPicked(row, index);
    drop_->hide();
    const PropertyRow prop = source->Property(row);
    if (prop.editable) {
      edit_->setText(ToQ(prop.value));
    } else {
      viewport()->update();
    }
    // If the edit box had the focus, this move makes eventFilter report it as left, with toArrow
    // true.
    arrow_->setFocus();
  }

  void Leave(bool toArrow) {
    // Cleared before the source is called, so a focus change during that call does not report the
    // text again.
    editActive_ = false;
    if (source == nullptr || editRow_ < 0) return;
    source->PropertyEditLeft(editRow_, FromQ(edit_->text()), toArrow);
    viewport()->update();
  }

  // The edit box takes the focus (as the user's click would).
  void FocusEdit() {
    if (!editActive_) {
      if (source != nullptr) source->PropertyEditFocused(FromQ(edit_->text()));
      // Set before setFocus, so that the focus-in event does not announce the same text a second
      // time.
      editActive_ = true;
    }
    edit_->setFocus();
  }
  // The focus leaves the editors for the list.
  void FocusSelf() {
    // The text is reported before the focus moves, and eventFilter then finds editActive_ false
    // and stays silent. An edit box that was shown but not focused is reported too.
    if (editActive_ && edit_->isVisible()) Leave(QApplication::focusWidget() == arrow_);
    setFocus();
  }

  void ChooseColour(int row) {
    if (source == nullptr || row < 0 || row >= source->PropertyCount()) return;
    QColorDialog dialog(ToQColor(source->Property(row).colour), parentWidget());
    dialog.setOption(QColorDialog::DontUseNativeDialog);
    // exec() runs its own event loop, and AnswerColourChooser can answer the dialog from within
    // it.
    if (dialog.exec() != QDialog::Accepted) return;
    source->PropertyColourChosen(row, FromQColor(dialog.selectedColor()));
    viewport()->update();
  }

  void ChooseFont(int row) {
    if (source == nullptr || row < 0 || row >= source->PropertyCount()) return;
    fontButton_->setFocus();
    const PropertyFont f = source->Property(row).font;
    // A row without a face or a height starts from the list's own font.
    QFont start(f.face.empty() ? normal_.family() : ToQ(f.face));
    start.setPixelSize(f.height > 0 ? f.height : normal_.pixelSize());
    start.setWeight(static_cast<QFont::Weight>(std::clamp(f.weight, 1, 1000)));
    start.setItalic(f.italic);
    QFontDialog dialog(start, parentWidget());
    dialog.setOption(QFontDialog::DontUseNativeDialog);
    if (dialog.exec() != QDialog::Accepted) return;
    const QFont chosen = dialog.selectedFont();
    PropertyFont out;
    out.face = FromQ(chosen.family());
    // pixelSize() is -1 for a font that was set in points, and QFontInfo then gives the size in
    // pixels.
    out.height = chosen.pixelSize() > 0 ? chosen.pixelSize() : QFontInfo(chosen).pixelSize();
    out.weight = chosen.weight();
    out.italic = chosen.italic();
    source->PropertyFontChosen(row, out);
    viewport()->update();
  }

  void ChooseFile(int row) {
    if (source == nullptr || row < 0 || row >= source->PropertyCount()) return;
    const PropertyRow prop = source->Property(row);
    // values[0] is the current path and values[1] the dialog's name filter, so both must be
    // present.
    if (prop.kind != 5 || prop.values.size() < 2) return;
    fileButton_->setFocus();
    const QFileInfo path(ToQ(prop.values[0]));
    // A path that is a folder is opened itself; for /data/a.txt the chooser starts in /data.
    const QString folder = path.isDir() ? path.absoluteFilePath() : path.absolutePath();
    const QString pattern = ToQ(prop.filePattern);
    QFileDialog dialog(parentWidget(), QString(), folder, ToQ(prop.values[1]));
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.selectFile(pattern);
    gFileStart = FileStart{folder, pattern, ToQ(prop.values[1])};
    // Throws away a name left over from earlier, so that only one given while this dialog is open
    // can count.
    TakeAnsweredFile();
    const bool accepted = dialog.exec() == QDialog::Accepted;
    gFileStart.reset();
    // Taken even if the dialog was cancelled, so that the name does not stay behind. A given name
    // goes before the dialog's own selection.
    const std::optional<QString> answered = TakeAnsweredFile();
    if (!accepted) return;
    const QString chosen = answered ? *answered : (dialog.selectedFiles().isEmpty() ? QString() : dialog.selectedFiles().first());
    if (chosen.isEmpty()) return;
    source->PropertyFileChosen(row, FromQ(QFileInfo(chosen).absoluteFilePath()));
    viewport()->update();
  }

 protected:
  void mousePressEvent(QMouseEvent* e) override {
    // The old row's text is reported before the base class changes the selection.
    HideEditors();
    QListWidget::mousePressEvent(e);
    // A click on the row that is already current sends no currentRowChanged, so the editor is
    // opened here. On a new row ShowEditor therefore runs twice, and the source may be told that
    // an unchanged text was focused and left.
    ShowEditor();
  }
  void mouseDoubleClickEvent(QMouseEvent* e) override {
    QListWidget::mouseDoubleClickEvent(e);
    const QModelIndex index = indexAt(e->position().toPoint());
    if (source == nullptr || !index.isValid()) return;
    const int row = index.row();
    switch (source->Property(row).kind) {
      case 2:
        // The flag is true only when the row is the current one and the point lies in its value
        // cell.
        source->PropertyDoubleClick(row, row == currentRow() && ValueCell(row).contains(e->position().toPoint()));
        viewport()->update();
        break;
      case 3: ChooseColour(row); break;
      case 4: ChooseFont(row); break;
      case 5: ChooseFile(row); break;
      default: break;
    }
  }
  void scrollContentsBy(int dx, int dy) override {
    // The editors were placed for the old scroll position, so a vertical scroll closes them and
    // reports a text being edited. A horizontal one leaves them open.
    if (dy != 0) HideEditors();
    QListWidget::scrollContentsBy(dx, dy);
  }
  bool eventFilter(QObject* watched, QEvent* e) override {
    if (watched == edit_ && e->type() == QEvent::FocusIn && !editActive_) {
      if (source != nullptr) source->PropertyEditFocused(FromQ(edit_->text()));
      editActive_ = true;
    } else if (watched == edit_ && e->type() == QEvent::FocusOut && editActive_) {
      // Qt records the new focus widget before it sends the focus-out event, so this tells whether
      // the focus went to the arrow button.
      Leave(QApplication::focusWidget() == arrow_);
    } else if (watched == drop_ && e->type() == QEvent::FocusOut) {
      drop_->hide();
    }
    // Events are only watched here; the editors still receive them.
    return QListWidget::eventFilter(watched, e);
  }

 private:
  void ShowEdit(const QRect& r, const std::wstring& value) {
    edit_->setGeometry(r);
    edit_->setText(ToQ(value));
    edit_->show();
    // The text the edit box starts with is the one a later change is compared with.
    if (source != nullptr) source->PropertyEditFocused(value);
    // The box counts as active although it has not taken the focus, so hiding it reports its text
    // even if the user never clicked into it.
    editActive_ = true;
  }
  static void PlaceShow(QWidget* w, const QRect& r) {
    w->setGeometry(r);
    w->show();
    w->raise();
  }

  RowDelegate* delegate_ = nullptr;
  QFont normal_, bold_;
  PropertyFont description_;
  int rowHeight_ = 18;
  QLineEdit* edit_ = nullptr;
  QPushButton* fontButton_ = nullptr;
  QPushButton* fileButton_ = nullptr;
  ComboButton* arrow_ = nullptr;
  // A QPointer, because the window that owns the list once it was opened may delete it first.
  QPointer<QListWidget> drop_;
  // The row the editors stand for, or -1; it follows the current row in ShowEditor.
  int editRow_ = -1;
  // True between telling the source that an edit text was focused and telling it that the text was
  // left.
  bool editActive_ = false;
};

void RowDelegate::paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  list_->PaintRow(*p, option.rect, index.row(), (option.state & QStyle::State_Selected) != 0);
}

QSize RowDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const {
  // The width of 0 asks for no room of its own and leaves the row's width to the view.
  return QSize(0, list_->RowHeight());
}

}  // namespace

namespace {
// The cast is unchecked and relies on the PropertyList constructor, which stores a PropListWidget.
// It gives null once the widget is gone.
PropListWidget* ListOf(const Control::Impl& impl) { return static_cast<PropListWidget*>(impl.widget.data()); }
}  // namespace


PropertyList::PropertyList() { impl_->widget = new PropListWidget(); }

void PropertyList::SetSource(PropertySource* source) {
  // The source is kept as a plain pointer and asked again on every paint, so it must outlive its
  // use by the list.
  ListOf(*impl_)->source = source;
  Reload();
}
void PropertyList::Reload() { ListOf(*impl_)->Reload(); }
int PropertyList::LabelWidth(const std::wstring& label) const {
  // Measured in the bold font because PaintRow draws labels in it. The 6-pixel indent is not
  // included.
  return QFontMetrics(ListOf(*impl_)->Bold()).horizontalAdvance(ToQ(label));
}
void PropertyList::SetFont(const PropertyFont& font) { ListOf(*impl_)->SetPropertyFont(font); }
PropertyFont PropertyList::Font() const { return ListOf(*impl_)->Description(); }
int PropertyList::RowHeight() const { return ListOf(*impl_)->RowHeight(); }
void PropertyList::SetTextColour(Rgb colour) {
  ListOf(*impl_)->text = colour;
  ListOf(*impl_)->viewport()->update();
}
void PropertyList::SetEditTextColour(Rgb colour) {
  ListOf(*impl_)->editText = colour;
  ListOf(*impl_)->ApplyEditColours();
}
void PropertyList::SetGridColour(Rgb colour, GridPenStyle style) {
  ListOf(*impl_)->grid = colour;
  ListOf(*impl_)->gridStyle = style;
  ListOf(*impl_)->viewport()->update();
}
void PropertyList::SetBackgroundColour(Rgb colour) {
  ListOf(*impl_)->background = colour;
  // Changing the viewport's palette repaints it, so no update() is needed as in the setters for
  // the text and grid.
  ListOf(*impl_)->ApplyBackground();
}
void PropertyList::SetEditBackgroundColour(Rgb colour) {
  ListOf(*impl_)->editBackground = colour;
  ListOf(*impl_)->ApplyEditColours();
}
void PropertyList::SetHighlightColour(Rgb colour) {
  ListOf(*impl_)->highlight = colour;
  ListOf(*impl_)->viewport()->update();
}

void PropertyList::OnChange(std::function<void(int row, int kind)> handler) { ListOf(*impl_)->onChange = std::move(handler); }
void PropertyList::PostChange(int row, int kind) {
  PropListWidget* list = ListOf(*impl_);
  // The handler runs on a later turn of the event loop, after the caller's work is done. Several
  // posts are not merged, and those still waiting are dropped if the list is destroyed.
  QTimer::singleShot(0, list, [list, row, kind] {
    if (list->onChange) list->onChange(row, kind);
  });
}

int PropertyList::SelectedRow() const { return ListOf(*impl_)->currentRow(); }
void PropertyList::ShowEditor() { ListOf(*impl_)->ShowEditor(); }
void PropertyList::HideEditors() { ListOf(*impl_)->HideEditors(); }

namespace {
void SendMouse(QWidget* target, QEvent::Type type, const QPoint& at) {
  // The buttons are those held after the event, so a release reports none.
  const Qt::MouseButtons buttons = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
  QMouseEvent e(type, QPointF(at), QPointF(target->mapToGlobal(at)), Qt::LeftButton, buttons, Qt::NoModifier);
  // sendEvent delivers at once, so the effects are in place when the caller goes on.
  QApplication::sendEvent(target, &e);
}
QPoint RowPoint(PropListWidget* list, int row, bool onValue) {
  const QRect r = list->visualItemRect(list->item(row));
  // The row must exist; the callers check it. With a label column of 100 the point is at x = 108
  // in the value cell or x = 3 in the label cell, halfway down the row.
  return QPoint(onValue ? list->LabelColumn() + 8 : 3, r.center().y());
}
}  // namespace

void PropertyList::Click(int row, bool onValue) {
  PropListWidget* list = ListOf(*impl_);
  if (row < 0 || row >= list->count()) return;
  const QPoint at = RowPoint(list, row, onValue);
  SendMouse(list->viewport(), QEvent::MouseButtonPress, at);
  SendMouse(list->viewport(), QEvent::MouseButtonRelease, at);
}

void PropertyList::DoubleClick(int row, bool onValue) {
  PropListWidget* list = ListOf(*impl_);
  if (row < 0 || row >= list->count()) return;
  const QPoint at = RowPoint(list, row, onValue);
  // Press, release, double click, release is the order Qt sends for a real double click. On a row
  // that opens a chooser, the double click does not return until the chooser closes, so its answer
  // must already be queued.
  SendMouse(list->viewport(), QEvent::MouseButtonPress, at);
  SendMouse(list->viewport(), QEvent::MouseButtonRelease, at);
  SendMouse(list->viewport(), QEvent::MouseButtonDblClick, at);
  SendMouse(list->viewport(), QEvent::MouseButtonRelease, at);
}

void PropertyList::Type(const std::wstring& text) {
  PropListWidget* list = ListOf(*impl_);
  if (!list->Edit()->isVisible()) return;
  // The focus comes first, so that the source is given the old text as the starting one. The new
  // text reaches the source when the box is left.
  list->FocusEdit();
  list->Edit()->setText(ToQ(text));
}

void PropertyList::PressEditor(int id) {
  // The edit box, the drop list and an unknown id are not push buttons and give null. A press on
  // the font or file button returns only after its chooser closes.
  if (auto* b = qobject_cast<QPushButton*>(ListOf(*impl_)->Editor(id)); b != nullptr && b->isVisible()) b->click();
}

void PropertyList::PickDropRow(int index) {
  PropListWidget* list = ListOf(*impl_);
  if (!list->Drop()->isVisible() || index < 0 || index >= list->Drop()->count()) return;
  list->Drop()->setCurrentRow(index);
  list->Picked(index);
}

void PropertyList::FocusList() { ListOf(*impl_)->FocusSelf(); }

bool PropertyList::EditorShown(int id) const {
  const QWidget* w = ListOf(*impl_)->Editor(id);
  // isHidden() reflects what was asked of the editor itself, whether or not the list's window is
  // on the screen.
  return w != nullptr && !w->isHidden();
}

Rect PropertyList::EditorRect(int id) const {
  const PropListWidget* list = ListOf(*impl_);
  const QWidget* w = list->Editor(id);
  if (w == nullptr) return Rect{};
  QRect g = w->geometry();
  // Results are in viewport coordinates. Once opened, the drop list is a child of the window, so
  // its place is mapped back.
  if (w->parentWidget() != list->viewport() && w->parentWidget() != nullptr)
    g.moveTopLeft(list->viewport()->mapFrom(w->parentWidget(), g.topLeft()));
  return Rect{g.x(), g.y(), g.width(), g.height()};
}

std::wstring PropertyList::EditorText() const { return FromQ(ListOf(*impl_)->Edit()->text()); }

std::vector<std::wstring> PropertyList::DropRows() const {
  std::vector<std::wstring> rows;
  // Hiding the drop list does not empty it, so these are the rows of its last opening.
  const QListWidget* drop = ListOf(*impl_)->Drop();
  for (int i = 0; i < drop->count(); ++i) rows.push_back(FromQ(drop->item(i)->text()));
  return rows;
}

Rect PropertyList::RowRect(int row) const {
  const PropListWidget* list = ListOf(*impl_);
  if (row < 0 || row >= list->count()) return Rect{};
  const QRect r = list->visualItemRect(list->item(row));
  return Rect{r.x(), r.y(), r.width(), r.height()};
}

Rgb PropertyList::Pixel(int x, int y) const {
  // The picture includes editors shown inside the viewport, but not the drop list, which belongs
  // to the window. A point outside it gives a default Rgb.
  const QImage image = ListOf(*impl_)->viewport()->grab().toImage();
  if (!image.rect().contains(x, y)) return Rgb{};
  return FromQColor(image.pixelColor(x, y));
}

bool AnswerColourChooser(const Rgb* colour) {
  // ChooseColour is blocked in exec() while its dialog is open, so this must be called from within
  // that loop, from a timer for example. A null colour cancels the dialog.
  auto* dialog = qobject_cast<QColorDialog*>(QApplication::activeModalWidget());
  if (dialog == nullptr) return false;
  if (colour == nullptr) {
    dialog->reject();
  } else {
    dialog->setCurrentColor(ToQColor(*colour));
    dialog->accept();
  }
  return true;
}

bool AnswerFontChooser(const PropertyFont* font) {
  // As with the colour chooser, false means that the active modal window is not a font dialog and
  // nothing was done.
  auto* dialog = qobject_cast<QFontDialog*>(QApplication::activeModalWidget());
  if (dialog == nullptr) return false;
  if (font == nullptr) {
    dialog->reject();
  } else {
    QFont f(ToQ(font->face));
    f.setPixelSize(font->height);
    f.setWeight(static_cast<QFont::Weight>(std::clamp(font->weight, 1, 1000)));
    f.setItalic(font->italic);
    dialog->setCurrentFont(f);
    dialog->accept();
  }
  return true;
}

bool FileChooserStart(std::wstring* folder, std::wstring* pattern, std::wstring* filter) {
  // The values are those ChooseFile noted when it opened the dialog, not what the user has since
  // browsed to. On false the three outputs are left untouched; on true they are written without a
  // null check.
  if (qobject_cast<QFileDialog*>(QApplication::activeModalWidget()) == nullptr || !gFileStart) return false;
  *folder = FromQ(gFileStart->folder);
  *pattern = FromQ(gFileStart->pattern);
  *filter = FromQ(gFileStart->filter);
  return true;
}

}  // namespace ui
