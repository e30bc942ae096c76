// The Qt 6 back end of the ui layer's report list: a QTableView over a model of its own, with
// an owner-drawn header (a QHeaderView subclass: header index = logical index, display
// position = visual index), row colours and marks, cell tips, and rows dragged between lists.
//
// The header paints into an image of its size first and copies it to the screen in one step,
// as every owner-drawn widget of the back end does (qtcontrols.cpp).
#include <QAbstractTableModel>
#include <QCoreApplication>
#include <QContextMenuEvent>
#include <QDrag>
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QFontMetrics>
#include <QHeaderView>
#include <QImage>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QStyledItemDelegate>
#include <QTableView>

#include <algorithm>
#include <memory>
#include <optional>

#include "platform/ui/qtinternal.h"
#include "platform/ui/ui.h"
#include "platform/ui/views.h"

namespace ui {

// ---- Report list ----

namespace {

// Format 1 aligns right and 2 centres; any other value, including the 0 a column starts with,
// aligns left. All three centre vertically.
Qt::Alignment AlignOf(int format) {
  switch (format) {
    case 1: return Qt::AlignRight | Qt::AlignVCenter;
    case 2: return Qt::AlignHCenter | Qt::AlignVCenter;
    default: return Qt::AlignLeft | Qt::AlignVCenter;
  }
}

// Offers left presses and releases to the handler before QHeaderView sees them, so a handler can
// take over a mouse gesture whole. What it declines runs the stock sorting clicks, resizing and
// moving of sections.
class FlatHeaderView : public QHeaderView {
 public:
  FlatHeaderView() : QHeaderView(Qt::Horizontal) {
    setSectionsMovable(true);
    setSectionsClickable(true);
    setHighlightSections(false);
    setStretchLastSection(false);
    setMinimumHeight(22);
    // QHeaderView emits this from its own press and release handling, so a press that HeaderPress
    // took gives no HeaderClicked. The handler is read at click time, so replacing it needs no new
    // connection.
    connect(this, &QHeaderView::sectionClicked, this, [this](int logical) {
      if (handler != nullptr) handler->HeaderClicked(logical);
    });
  }
  // Not owned: the header calls through it while painting and on mouse events, so it must outlive
  // the header or be reset to null first.
  HeaderHandler* handler = nullptr;

 protected:
  // Sections are walked by display position and turned into logical indexes, since the handler and
  // the model know columns by logical index.
  void paintEvent(QPaintEvent*) override {
    QImage image(viewport()->size(), QImage::Format_RGB32);
    image.fill(ToQColor(sys::kButtonFace));
    {
      // The inner block ends this painter before the image is copied to the screen.
      QPainter p(&image);
      p.setFont(font());
      QtCanvas canvas(p);
      if (handler != nullptr) {
        for (int v = 0; v < count(); ++v) {
          const int logical = logicalIndex(v);
          if (isSectionHidden(logical)) continue;
          // The position already has the sideways scroll taken off, so a section scrolled partly
          // out has a negative left edge.
          const Rect r{sectionViewportPosition(logical), 0, sectionSize(logical), viewport()->height()};
          handler->DrawHeaderItem(canvas, logical, r, logical == pressed_);
        }
        // Called after the items and with the whole header area, so whatever it paints lands on
        // top of them.
        handler->DrawHeaderBackground(canvas, Rect{0, 0, viewport()->width(), viewport()->height()});
      } else {
        // Without a handler the header draws itself flat: each caption with a divider.
        const QColor shadow = ToQColor(sys::kButtonShadow);
        p.setPen(ToQColor(sys::kButtonText));
        for (int v = 0; v < count(); ++v) {
          const int logical = logicalIndex(v);
          if (isSectionHidden(logical)) continue;
          const QRect r(sectionViewportPosition(logical), 0, sectionSize(logical), viewport()->height());
          const QString caption = model() != nullptr ? model()->headerData(logical, Qt::Horizontal).toString() : QString();
          p.setPen(ToQColor(sys::kButtonText));
          // The caption sits 6 pixels in from the left and 4 from the right, which is the 10 taken
          // off for eliding: a section of 100 leaves 90 for text. The max keeps a section narrower
          // than 10 from asking for a negative width.
          p.drawText(r.adjusted(6, 0, -4, 0), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                     fontMetrics().elidedText(caption, Qt::ElideRight, std::max(0, r.width() - 10)));
          p.setPen(shadow);
          p.drawLine(r.right(), 2, r.right(), r.bottom() - 2);
        }
        p.setPen(shadow);
        p.drawLine(0, viewport()->height() - 1, viewport()->width(), viewport()->height() - 1);
      }
    }
    QPainter screen(viewport());
    screen.drawImage(0, 0, image);
  }
  void mousePressEvent(QMouseEvent* e) override {
    const QPoint at = e->position().toPoint();
    // A press the handler takes is withheld from QHeaderView, so no click, resize or section move
    // starts from it. swallowed_ remembers this for the moves and the release that follow.
    if (e->button() == Qt::LeftButton && handler != nullptr && handler->HeaderPress(at.x(), at.y())) {
      swallowed_ = true;
      return;
    }
    if (e->button() == Qt::LeftButton) pressed_ = logicalIndexAt(at);
    QHeaderView::mousePressEvent(e);
  }
  void mouseReleaseEvent(QMouseEvent* e) override {
    const QPoint at = e->position().toPoint();
    // Cleared before the handler is called, so a repaint from there on no longer draws the section
    // as pressed.
    pressed_ = -1;
    if (e->button() == Qt::LeftButton && handler != nullptr) {
      // HeaderRelease stands first in the expression so that it runs on each left release; behind
      // swallowed_, the short circuit would skip it for just those presses the handler took.
      const bool swallow = handler->HeaderRelease(at.x(), at.y()) || swallowed_;
      swallowed_ = false;
      if (swallow) {
        viewport()->update();
        return;
      }
    }
    QHeaderView::mouseReleaseEvent(e);
    viewport()->update();
  }
  void mouseMoveEvent(QMouseEvent* e) override {
    // QHeaderView did not see the press, so it is not shown the moves of that gesture either.
    if (swallowed_) return;
    QHeaderView::mouseMoveEvent(e);
  }
  void contextMenuEvent(QContextMenuEvent* e) override {
    if (handler != nullptr) handler->HeaderContextMenu(e->pos().x(), e->pos().y());
  }

 private:
  // Logical index of the section the left button went down on, or -1; it is what DrawHeaderItem
  // gets as its pressed state.
  int pressed_ = -1;
  // True from a press the handler took until the left release handed to the handler.
  bool swallowed_ = false;
};

// The report list's model: the columns' captions, formats and data, the cells given a text
// or an icon of their own (SetCell, SetCellMark), and for every other cell the text that
// the cell source answers when it is asked: by the view for the rows it paints, by the
// accessibility tree (what screen readers read) and by the list's type-ahead search. A
// list filled from a source stores nothing per row, so its fill costs only the row count.
class ReportModel : public QAbstractTableModel {
 public:
  struct Column {
    QString text;
    int format = 0;
    // Kept for the caller alone: the model stores it with the column and does not read it.
    qlonglong data = 0;
  };
  // A cell set on its own: its text (item: set by SetCell) wins over the source's.
  struct OwnCell {
    bool item = false;
    QString text;
    QIcon icon;
  };

  // In logical order; the order on screen lives in the header. Add and remove through InsertColumn
  // and RemoveColumn, which tell the views and keep the rows of own_ in step.
  std::vector<Column> columns;
  // SetRows keeps this exactly as long as the row count, and SetRowColour indexes it relying on
  // that.
  std::vector<std::optional<Rgb>> colours;  // a row's colour set by SetRowColour
  std::function<std::wstring(int, int)> cellSource;
  // Returns whether the row has a colour, and writes it through the pointer if so.
  std::function<bool(int, Rgb*)> rowColour;
  bool tips = false;  // cells answer their text as tool tip too (SetCellTips)

  int rowCount(const QModelIndex& parent = QModelIndex()) const override { return parent.isValid() ? 0 : rows_; }
  int columnCount(const QModelIndex& parent = QModelIndex()) const override {
    return parent.isValid() ? 0 : static_cast<int>(columns.size());
  }
  Qt::ItemFlags flags(const QModelIndex& index) const override {
    // The invalid index stands for the empty area beside the rows, which takes drops as well.
    if (!index.isValid()) return Qt::ItemIsDropEnabled;
    return Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemIsDragEnabled | Qt::ItemIsDropEnabled;
  }
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
    if (orientation != Qt::Horizontal || section < 0 || section >= columnCount()) return QVariant();
    if (role == Qt::DisplayRole) return columns[static_cast<size_t>(section)].text;
    return QVariant();
  }
  QVariant data(const QModelIndex& index, int role) const override {
    const int row = index.row(), column = index.column();
    if (!index.isValid() || row >= rows_ || column >= columnCount()) return QVariant();
    const OwnCell* own = Own(row, column);
    switch (role) {
      // With tips on this falls through to the display text, so a tip and its cell come from the
      // same lookup.
      case Qt::ToolTipRole:
        if (!tips) return QVariant();
        [[fallthrough]];
      case Qt::DisplayRole:
        // The flag decides, not the text: a cell set to an empty string stays empty and does not
        // fall back to the source.
        if (own != nullptr && own->item) return own->text;
        if (cellSource) return ToQ(cellSource(row, column));
        return QVariant();
      case Qt::TextAlignmentRole:
        return QVariant::fromValue(AlignOf(columns[static_cast<size_t>(column)].format));
      case Qt::DecorationRole:
        if (own != nullptr && !own->icon.isNull()) return own->icon;
        return QVariant();
      case Qt::ForegroundRole: {
        Rgb colour{};
        // rowColour goes first, but not for cells with a text of their own. If column 2 was set by
        // SetCell, it skips rowColour and takes the SetRowColour colour, if there is one, while
        // the row's other cells ask rowColour. A false answer also falls back to the SetRowColour
        // colour.
        if ((own == nullptr || !own->item) && rowColour && rowColour(row, &colour)) return QBrush(ToQColor(colour));
        if (static_cast<size_t>(row) < colours.size()) {
          if (const auto& c = colours[static_cast<size_t>(row)]) return QBrush(ToQColor(*c));
        }
        return QVariant();
      }
      default:
        return QVariant();
    }
  }

  // Signals only the difference, so the rows that stay keep their selection. From 10 rows, 15
  // inserts rows 10 to 14, and 4 removes rows 4 to 9. The same count signals nothing, so changed
  // contents need ChangedAll. rows_ must change between the begin and end calls, as Qt's model
  // contract demands.
  void SetRows(int rows) {
    rows = std::max(rows, 0);
    if (rows > rows_) {
      beginInsertRows(QModelIndex(), rows_, rows - 1);
      rows_ = rows;
      colours.resize(static_cast<size_t>(rows));
      endInsertRows();
    } else if (rows < rows_) {
      beginRemoveRows(QModelIndex(), rows, rows_ - 1);
      rows_ = rows;
      colours.resize(static_cast<size_t>(rows));
      // own_ may be shorter than the row count, so it is trimmed but not grown here. Trimming also
      // means that rows added again later start without the old texts and icons.
      if (own_.size() > static_cast<size_t>(rows)) own_.resize(static_cast<size_t>(rows));
      endRemoveRows();
    }
  }
  // The position must lie between 0 and the column count; ReportList::InsertColumn clamps it
  // beforehand.
  void InsertColumn(int at, Column column) {
    beginInsertColumns(QModelIndex(), at, at);
    columns.insert(columns.begin() + at, std::move(column));
    for (auto& cells : own_) {
      // A row of own_ is either empty or as wide as the columns. Inserting a blank cell keeps that
      // true and moves the later cells along with their columns; empty rows stay empty and cost
      // nothing.
      if (!cells.empty()) cells.insert(cells.begin() + at, OwnCell{});
    }
    endInsertColumns();
  }
  void RemoveColumn(int at) {
    beginRemoveColumns(QModelIndex(), at, at);
    columns.erase(columns.begin() + at);
    for (auto& cells : own_) {
      // Without this, the texts and icons to the right of the removed column would show one column
      // off.
      if (!cells.empty()) cells.erase(cells.begin() + at);
    }
    endRemoveColumns();
  }
  // Null when nothing in the row was set. A non-null record may still be blank, because MakeOwn
  // creates the whole row at once; callers must test item or the icon. The pointer holds until
  // own_ is next resized.
  const OwnCell* Own(int row, int column) const {
    if (static_cast<size_t>(row) >= own_.size()) return nullptr;
    const std::vector<OwnCell>& cells = own_[static_cast<size_t>(row)];
    return static_cast<size_t>(column) < cells.size() ? &cells[static_cast<size_t>(column)] : nullptr;
  }
  // The cell's own record, made when missing; Changed tells the views once it is filled.
  OwnCell& MakeOwn(int row, int column) {
    // Grows only as far as the row needed: setting row 7 in an empty store makes 8 entries, 7 of
    // them empty. The caller has checked row and column with ReportTable::Inside.
    if (own_.size() <= static_cast<size_t>(row)) own_.resize(static_cast<size_t>(row) + 1);
    std::vector<OwnCell>& cells = own_[static_cast<size_t>(row)];
    if (cells.size() < columns.size()) cells.resize(columns.size());
    return cells[static_cast<size_t>(column)];
  }
  void Changed(int row, int column) { emit dataChanged(index(row, column), index(row, column)); }
  void ChangedAll() {
    // With no rows or no columns there is no valid corner index to report, so nothing is emitted.
    if (rows_ > 0 && !columns.empty()) emit dataChanged(index(0, 0), index(rows_ - 1, columnCount() - 1));
  }

 private:
  int rows_ = 0;
  std::vector<std::vector<OwnCell>> own_;  // per row, empty until a cell of the row is set
};

// The delegate points to the table and the table's constructor makes the delegate, so the
// delegate's bodies follow the table's definition.
class ReportTable;

// Adds the row marks (SetRowMarks) to the first column on screen.
class SourceDelegate : public QStyledItemDelegate {
 public:
  explicit SourceDelegate(ReportTable* table);

 protected:
  void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;

 private:
  ReportTable* table_;
};

class ReportTable : public QTableView {
 public:
  ReportTable() {
    cells = new ReportModel();
    // setModel does not take ownership, so the parent is what deletes the model with the table.
    cells->setParent(this);
    setModel(cells);
    setItemDelegate(new SourceDelegate(this));
    header = new FlatHeaderView();
    setHorizontalHeader(header);
    verticalHeader()->hide();
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setShowGrid(true);
    setWordWrap(false);
    // Sideways by pixels: scrolled by columns, a column wider than the list (the server
    // tree's one column in its narrow pane) would leave no scroll range at all.
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    // Row height follows the font: a font 16 pixels high gives rows of 20.
    verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 4);
  }
  ReportModel* cells;  // the model, owned by the table
  FlatHeaderView* header;
  // Returns whether the row has a mark, and writes its fill and ring through the pointers.
  std::function<bool(int, Rgb*, bool*)> rowMark;

  // Rows dragged out (SetRowDragSource) and drops taken (SetRowDropTarget).
  QString dragFormat;
  // Gets the selected rows in ascending order and returns the bytes to carry; unset, no drag
  // starts.
  std::function<std::string(const std::vector<int>&)> dragPayload;
  QString dropFormat;
  // Optional: when unset, a drop is taken at each position. It is asked with -1 for a point that
  // is on no row.
  std::function<bool(int)> dropAccepts;
  // Being set is what makes the table take drops at all; both the enter and the move handling test
  // it.
  std::function<void(int, const std::string&)> dropped;

  bool Inside(int row, int column) const {
    return row >= 0 && row < cells->rowCount() && column >= 0 && column < cells->columnCount();
  }
  std::vector<int> SelectedRowList() const {
    std::vector<int> rows;
    for (const QModelIndex& index : selectionModel()->selectedRows()) rows.push_back(index.row());
    // The selection model lists rows by its selection ranges, not in row order, so they are sorted
    // for the payload.
    std::sort(rows.begin(), rows.end());
    return rows;
  }
  // The caller owns the result: startDrag hands it to QDrag, DropSelectedRows holds it itself.
  // Null when there is no payload function or no selected row.
  QMimeData* DragData() const {
    const std::vector<int> rows = SelectedRowList();
    if (!dragPayload || rows.empty()) return nullptr;
    const std::string bytes = dragPayload(rows);
    auto* data = new QMimeData();
    // The length is passed along, so a payload with zero bytes in it arrives whole.
    data->setData(dragFormat, QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())));
    return data;
  }
  // The row under a viewport point, when a drop of data there is taken; nullopt otherwise.
  std::optional<int> DropRow(const QMimeData* data, const QPoint& at) const {
    if (!dropped || data == nullptr || !data->hasFormat(dropFormat)) return std::nullopt;
    // rowAt answers -1 where there is no row. That is still a possible drop position, which is why
    // a refusal is nullopt and not -1.
    const int row = rowAt(at.y());
    if (dropAccepts && !dropAccepts(row)) return std::nullopt;
    return row;
  }

 protected:
  // Replaces the base version, which could remove the dragged rows after a move; here only a copy
  // is offered and the source list stays as it is.
  void startDrag(Qt::DropActions) override {
    QMimeData* data = DragData();
    if (data == nullptr) return;
    auto* drag = new QDrag(this);
    drag->setMimeData(data);
    drag->exec(Qt::CopyAction);
  }
  void dragEnterEvent(QDragEnterEvent* event) override {
    // Checks the format but not the row: Qt sends no moves to a widget that ignored the enter, so
    // a refused row at the edge would block the whole list.
    if (dropped && event->mimeData()->hasFormat(dropFormat)) {
      event->acceptProposedAction();
    } else {
      event->ignore();
    }
  }
  void dragMoveEvent(QDragMoveEvent* event) override {
    // Asked anew for each move, so the drag can be refused over one row and accepted over the
    // next.
    if (DropRow(event->mimeData(), event->position().toPoint())) {
      event->setDropAction(Qt::CopyAction);
      event->accept();
    } else {
      event->ignore();
    }
  }
  void dropEvent(QDropEvent* event) override {
    // The row is worked out again from the drop point, so dropAccepts has its say at the moment of
    // the drop too.
    const std::optional<int> row = DropRow(event->mimeData(), event->position().toPoint());
    if (!row) {
      event->ignore();
      return;
    }
    event->setDropAction(Qt::CopyAction);
    event->accept();
    const QByteArray bytes = event->mimeData()->data(dropFormat);
    dropped(*row, std::string(bytes.constData(), static_cast<size_t>(bytes.size())));
  }
};

// The cast is unchecked: it holds for an Impl whose widget the ReportList constructor made, and
// the widget must still exist.
ReportTable* Table(Control::Impl* impl) { return static_cast<ReportTable*>(impl->widget.data()); }

SourceDelegate::SourceDelegate(ReportTable* table) : QStyledItemDelegate(table), table_(table) {}

void SourceDelegate::initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const {
  // The base fills the option from the model first; the mark then replaces an icon set by
  // SetCellIcon in the same cell.
  QStyledItemDelegate::initStyleOption(option, index);
  const int row = index.row(), column = index.column();
  const ReportModel::OwnCell* own = table_->cells->Own(row, column);
  // A cell with its own text shows no mark, just as it skips rowColour.
  if (own != nullptr && own->item) return;
  Rgb fill{};
  bool ring = false;
  // Testing the display position makes the mark stay at the left edge when columns are moved. It
  // also spares the callback for the other columns.
  if (table_->rowMark && table_->header->visualIndex(column) == 0 && table_->rowMark(row, &fill, &ring)) {
    option->icon = MarkIcon(fill, ring);
    // The base sets this flag only when the model gave a decoration; without it the style would
    // leave the mark out.
    option->features |= QStyleOptionViewItem::HasDecoration;
    option->decorationSize = QSize(12, 12);
  }
}

}  // namespace

ReportList::ReportList() { impl_->widget = new ReportTable(); }

void SetRowDragSource(ReportList& list, const std::string& format,
                      std::function<std::string(const std::vector<int>& rows)> payload) {
  ReportTable* t = Table(list.impl());
  t->dragFormat = QString::fromStdString(format);
  t->dragPayload = std::move(payload);
  t->setDragEnabled(true);
  // DragOnly also switches off accepting drops. A list that both gives and takes rows must
  // therefore call this before SetRowDropTarget.
  t->setDragDropMode(QAbstractItemView::DragOnly);
}

void SetRowDropTarget(ReportList& list, const std::string& format, std::function<bool(int row)> accepts,
                      std::function<void(int row, const std::string& payload)> dropped) {
  ReportTable* t = Table(list.impl());
  t->dropFormat = QString::fromStdString(format);
  t->dropAccepts = std::move(accepts);
  t->dropped = std::move(dropped);
  t->setAcceptDrops(true);
  t->viewport()->setAcceptDrops(true);
  t->setDropIndicatorShown(false);
}

// Performs a drop without the mouse by sending the target the enter, move and drop events of a
// real drag, so format, row check and callback run the same way. Returns false when nothing is
// selected or one of the steps is refused.
bool DropSelectedRows(ReportList& source, ReportList& target, int row) {
  // The events only borrow the data, so it is held here until the last one has been handled.
  std::unique_ptr<QMimeData> data(Table(source.impl())->DragData());
  if (!data) return false;
  ReportTable* t = Table(target.impl());
  QRect r = t->visualRect(t->model()->index(row, 0));
  // A negative row, or one past the end, has no cell to aim at, so the point goes near the bottom
  // left corner: in a viewport 200 high, x 1 and y 198. That counts as below the rows when they
  // leave this strip free.
  if (row < 0 || !r.isValid()) r = QRect(1, t->viewport()->height() - 2, 1, 1);
  const QPointF at = r.center();
  QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, data.get(), Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(t->viewport(), &enter);
  if (!enter.isAccepted()) return false;
  QDragMoveEvent move(at.toPoint(), Qt::CopyAction, data.get(), Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(t->viewport(), &move);
  if (!move.isAccepted()) return false;
  QDropEvent drop(at, Qt::CopyAction, data.get(), Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(t->viewport(), &drop);
  return drop.isAccepted();
}

int ReportList::ColumnCount() const { return Table(impl_.get())->cells->columnCount(); }

int ReportList::InsertColumn(int at, const std::wstring& text, int format, int width) {
  ReportTable* t = Table(impl_.get());
  // With 3 columns, -1 becomes 0 and 99 becomes 3; the return value is the index really used.
  at = std::clamp(at, 0, t->cells->columnCount());
  t->cells->InsertColumn(at, ReportModel::Column{ToQ(text), format, 0});
  t->setColumnWidth(at, width);
  // The new column shows at the display position of its index.
  const int visual = t->header->visualIndex(at);
  // moveSection takes display positions. Once columns have been moved, index and position can
  // differ, and the new section is then brought to the position equal to its index.
  if (visual != at && at < t->cells->columnCount()) t->header->moveSection(visual, at);
  return at;
}

void ReportList::DeleteColumn(int index) {
  ReportTable* t = Table(impl_.get());
  // An index out of range is ignored. Later columns move down by one index, so indexes kept by a
  // caller must be adjusted.
  if (index >= 0 && index < t->cells->columnCount()) t->cells->RemoveColumn(index);
}

namespace {

ReportModel::Column* ColumnAt(Control::Impl* impl, int index) {
  ReportModel* m = Table(impl)->cells;
  // Null for an index out of range, which the getters turn into an empty text or 0. The pointer is
  // valid until a column is inserted or removed.
  return index >= 0 && index < m->columnCount() ? &m->columns[static_cast<size_t>(index)] : nullptr;
}

}  // namespace

std::wstring ReportList::ColumnText(int index) const {
  const ReportModel::Column* c = ColumnAt(impl_.get(), index);
  return c != nullptr ? FromQ(c->text) : std::wstring();
}

int ReportList::ColumnFormat(int index) const {
  const ReportModel::Column* c = ColumnAt(impl_.get(), index);
  return c != nullptr ? c->format : 0;
}

void ReportList::SetColumnFormat(int index, int format) {
  ReportModel::Column* c = ColumnAt(impl_.get(), index);
  if (c == nullptr) return;
  c->format = format;
  // A repaint is enough, because the view asks for the alignment again with each cell it paints.
  Table(impl_.get())->viewport()->update();
}

int ReportList::ColumnWidth(int index) const { return Table(impl_.get())->columnWidth(index); }
void ReportList::SetColumnWidth(int index, int width) { Table(impl_.get())->setColumnWidth(index, width); }

int64_t ReportList::ColumnData(int index) const {
  const ReportModel::Column* c = ColumnAt(impl_.get(), index);
  return c != nullptr ? c->data : 0;
}

void ReportList::SetColumnData(int index, int64_t data) {
  if (ReportModel::Column* c = ColumnAt(impl_.get(), index)) c->data = data;
}

std::vector<int> ReportList::ColumnOrder() const {
  const ReportTable* t = Table(impl_.get());
  std::vector<int> order;
  // The entry at v is the logical index shown at position v: moving the first of three columns to
  // the end gives 1, 2, 0.
  for (int v = 0; v < t->cells->columnCount(); ++v) order.push_back(t->header->logicalIndex(v));
  return order;
}

Rect ReportList::HeaderItemRect(int index) const {
  const ReportTable* t = Table(impl_.get());
  // In the coordinates of the header's viewport, so the left edge shifts when the list is scrolled
  // sideways.
  return Rect{t->header->sectionViewportPosition(index), 0, t->header->sectionSize(index), t->header->height()};
}

int ReportList::HeaderHeight() const { return Table(impl_.get())->header->height(); }

// Both arguments are display positions, not column indexes. With the order 1, 2, 0, moving from 2
// to 0 restores 0, 1, 2.
void ReportList::MoveColumn(int from, int to) { Table(impl_.get())->header->moveSection(from, to); }

void ReportList::SetRowCount(int rows) { Table(impl_.get())->cells->SetRows(rows); }

int ReportList::RowCount() const { return Table(impl_.get())->cells->rowCount(); }

int ReportList::TextWidth(const std::wstring& text) const {
  // The bare text in the list's font; the cell's margins, an icon or a mark are not included.
  return QFontMetrics(Table(impl_.get())->font()).horizontalAdvance(ToQ(text));
}

int ReportList::HeaderTextWidth(const std::wstring& text) const {
  return QFontMetrics(Table(impl_.get())->header->font()).horizontalAdvance(ToQ(text));
}

// The text hides the source's answer until the row or column is removed, and takes the cell out of
// rowColour and the row marks. Cells outside the current row and column count are ignored, so set
// the row count first.
void ReportList::SetCell(int row, int column, const std::wstring& text) {
  ReportTable* t = Table(impl_.get());
  if (!t->Inside(row, column)) return;
  ReportModel::OwnCell& cell = t->cells->MakeOwn(row, column);
  cell.item = true;
  cell.text = ToQ(text);
  t->cells->Changed(row, column);
}

std::wstring ReportList::Cell(int row, int column) const {
  const ReportTable* t = Table(impl_.get());
  if (!t->Inside(row, column)) return std::wstring();
  // Reads through the model as painting does, so a cell without its own text calls the source.
  return FromQ(t->cells->data(t->cells->index(row, column), Qt::DisplayRole).toString());
}

// Does not change the row count, which SetRowCount sets. The source is kept and asked again
// whenever a text is needed, so what it captures must live as long as it is installed.
void ReportList::SetCellSource(std::function<std::wstring(int row, int column)> source) {
  ReportTable* t = Table(impl_.get());
  t->cells->cellSource = std::move(source);
  t->cells->ChangedAll();
}

// Needed when the source would answer differently but the row count stays the same, since
// SetRowCount then signals nothing.
void ReportList::RefreshRows() { Table(impl_.get())->cells->ChangedAll(); }

void SetRowColours(ReportList& list, std::function<bool(int row, Rgb* colour)> colour) {
  ReportTable* t = Table(list.impl());
  t->cells->rowColour = std::move(colour);
  t->viewport()->update();
}

void SetRowMarks(ReportList& list, std::function<bool(int row, Rgb* fill, bool* ring)> mark) {
  ReportTable* t = Table(list.impl());
  t->rowMark = std::move(mark);
  t->viewport()->update();
}

// No repaint follows, as the model reads the flag when a tip is asked for.
void SetCellTips(ReportList& list, bool on) { Table(list.impl())->cells->tips = on; }

std::wstring CellTip(ReportList& list, int row, int column) {
  ReportTable* t = Table(list.impl());
  if (!t->Inside(row, column)) return std::wstring();
  // Empty while tips are off, even for a cell that shows text.
  return FromQ(t->cells->data(t->cells->index(row, column), Qt::ToolTipRole).toString());
}

void SetCellIcon(ReportList& list, int row, int column, const QIcon& icon) {
  ReportTable* t = Table(list.impl());
  if (!t->Inside(row, column)) return;
  t->cells->MakeOwn(row, column).icon = icon;  // the text stays the cell's own or the source's
  t->cells->Changed(row, column);
}

void ReportList::SetRowColour(int row, Rgb colour) {
  ReportTable* t = Table(impl_.get());
  if (row < 0 || row >= t->cells->rowCount()) return;
  // In range because SetRows resizes colours together with the row count.
  t->cells->colours[static_cast<size_t>(row)] = colour;
  t->viewport()->update();
}

void ReportList::SelectRow(int row, bool on) {
  // Through the selection model: a row whose cells have no items is selected too.
  ReportTable* t = Table(impl_.get());
  // Without a column there is no index to select through, so a list without columns cannot have
  // selected rows.
  if (row < 0 || row >= t->cells->rowCount() || t->cells->columnCount() == 0) return;
  // Adds to or takes from the current selection without clearing it: selecting row 2 and then row
  // 5 leaves both selected.
  t->selectionModel()->select(t->model()->index(row, 0), (on ? QItemSelectionModel::Select : QItemSelectionModel::Deselect) |
                                                             QItemSelectionModel::Rows);
}

std::vector<int> ReportList::SelectedRows() const {
  std::vector<int> rows;
  for (const QModelIndex& i : Table(impl_.get())->selectionModel()->selectedRows()) rows.push_back(i.row());
  std::sort(rows.begin(), rows.end());
  return rows;
}

void ReportList::OnSelectionChanged(std::function<void()> handler) {
  ReportTable* table = Table(impl_.get());
  // Each call adds a connection beside the earlier ones. The table as context object ends them
  // with it, and changes made by SelectRow are reported as well as the user's.
  QObject::connect(table->selectionModel(), &QItemSelectionModel::selectionChanged, table,
                   [handler = std::move(handler)] {
                     if (handler) handler();
                   });
}

void ReportList::SetHeaderHandler(HeaderHandler* handler) {
  if (impl_->widget == nullptr) return;  // gone with its window
  Table(impl_.get())->header->handler = handler;
  RefreshHeader();
}

void ReportList::RefreshHeader() {
  // Tolerates a widget already destroyed; update only schedules the paint, so several calls in a
  // row can merge into one.
  if (impl_->widget != nullptr) Table(impl_.get())->header->viewport()->update();
}

bool ReportList::HeaderPointFromScreen(int screenX, int screenY, int* x, int* y) const {
  const FlatHeaderView* h = Table(impl_.get())->header;
  // The local point is written out even when the result is false; true means the header is visible
  // and the point lies inside it.
  const QPoint local = h->viewport()->mapFromGlobal(QPoint(screenX, screenY));
  *x = local.x();
  *y = local.y();
  return h->isVisible() && h->viewport()->rect().contains(local);
}

void ReportList::HeaderPointToScreen(int x, int y, int* screenX, int* screenY) const {
  const QPoint global = Table(impl_.get())->header->viewport()->mapToGlobal(QPoint(x, y));
  *screenX = global.x();
  *screenY = global.y();
}

}  // namespace ui
