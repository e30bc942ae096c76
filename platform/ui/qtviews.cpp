// The Qt back end of views.h: an event filter on a report table's viewport for the
// clicks, item icons for the marks, and a QTabBar.
#include <QDesktopServices>
#include <QUrl>
#include <QContextMenuEvent>
#include <QEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QTabBar>
#include <QTableView>

#include <map>

#include "platform/ui/qtinternal.h"
#include "platform/ui/views.h"

namespace ui {

namespace {

// Passes left and right button releases and left double clicks on to one handler. The table is the
// filter's parent, so the filter is deleted with it.
class RowMouseFilter : public QObject {
 public:
  RowMouseFilter(QTableView* table, std::function<void(int, RowMouse, int, int)> handler)
      : QObject(table), table_(table), handler_(std::move(handler)) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    const QEvent::Type type = event->type();
    if (type != QEvent::MouseButtonRelease && type != QEvent::MouseButtonDblClick) return false;
    auto* mouse = static_cast<QMouseEvent*>(event);
    const QPoint at = mouse->position().toPoint();
    const QPoint screen = mouse->globalPosition().toPoint();
    // The filter sits on the viewport, so the event's position is already in the coordinates rowAt
    // expects.
    const int row = table_->rowAt(at.y());
    // Qt ends a double click with a second release, so the handler hears Click, DoubleClick, then
    // Click again.
    if (type == QEvent::MouseButtonDblClick && mouse->button() == Qt::LeftButton) {
      handler_(row, RowMouse::DoubleClick, screen.x(), screen.y());
    } else if (type == QEvent::MouseButtonRelease && mouse->button() == Qt::LeftButton) {
      handler_(row, RowMouse::Click, screen.x(), screen.y());
    } else if (type == QEvent::MouseButtonRelease && mouse->button() == Qt::RightButton) {
      handler_(row, RowMouse::RightClick, screen.x(), screen.y());
    }
    (void)watched;
    // False lets the table and any other filter handle the event too.
    return false;
  }

 private:
  QTableView* table_;
  std::function<void(int, RowMouse, int, int)> handler_;
};

// Null when the widget is gone or is not a QTableView.
QTableView* TableOf(ReportList& list) { return qobject_cast<QTableView*>(list.impl()->widget.data()); }

}  // namespace

void OnRowMouse(ReportList& list, std::function<void(int row, RowMouse kind, int screenX, int screenY)> handler) {
  QTableView* table = TableOf(list);
  if (table == nullptr) return;
  // Each call adds a filter, so handlers set earlier keep running beside the new one.
  table->viewport()->installEventFilter(new RowMouseFilter(table, std::move(handler)));
}

void SetCellMark(ReportList& list, int row, int column, const Rgb* fill, bool ring) {
  SetCellIcon(list, row, column, fill == nullptr ? QIcon() : MarkIcon(*fill, ring));
}

QIcon MarkIcon(Rgb fill, bool ring) {
  // One icon per colour and ring state, kept until the program ends; the map has no lock.
  static std::map<uint32_t, QIcon> made;
  // Bits 0 to 23 hold the colour, bit 24 the ring: pure red (255, 0, 0) with a ring gives
  // 0x1FF0000.
  const uint32_t key = (uint32_t{fill.r} << 16) | (uint32_t{fill.g} << 8) | fill.b | (ring ? 1u << 24 : 0u);
  const auto found = made.find(key);
  if (found != made.end()) return found->second;
  QPixmap pixmap(12, 12);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QColor(60, 60, 60));
  p.setBrush(QColor(fill.r, fill.g, fill.b));
  // The half-pixel offsets keep the 1-pixel outline inside the pixmap: 0.5 to 11.5 plus half a pen
  // covers 0 to 12. With a ring the disc covers 2 to 10, leaving a 1-pixel gap inside the outer
  // circle.
  p.drawEllipse(ring ? QRectF(2.5, 2.5, 7, 7) : QRectF(0.5, 0.5, 11, 11));
  if (ring) {
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QRectF(0.5, 0.5, 11, 11));
  }
  p.end();
  return made.emplace(key, QIcon(pixmap)).first->second;
}

bool OpenLocalPath(const std::wstring& path) {
  return QDesktopServices::openUrl(QUrl::fromLocalFile(ToQ(path)));
}

TabBar::TabBar() {
  auto* bar = new QTabBar();
  bar->setExpanding(false);
  bar->setDrawBase(true);
  impl_->widget = bar;
}

// The unchecked casts here and below rely on the constructor having stored a QTabBar.
void TabBar::AddTab(const std::wstring& text) { static_cast<QTabBar*>(impl_->widget.data())->addTab(ToQ(text)); }
void TabBar::Clear() {
  auto* bar = static_cast<QTabBar*>(impl_->widget.data());
  // Removing the current tab would otherwise emit currentChanged and run the OnChange handlers.
  const QSignalBlocker quiet(bar);
  while (bar->count() > 0) bar->removeTab(bar->count() - 1);
}

int TabBar::Current() const { return static_cast<QTabBar*>(impl_->widget.data())->currentIndex(); }
void TabBar::SetCurrent(int tab) { static_cast<QTabBar*>(impl_->widget.data())->setCurrentIndex(tab); }
int TabBar::Count() const { return static_cast<QTabBar*>(impl_->widget.data())->count(); }

void TabBar::OnChange(std::function<void(int oldTab)> changing, std::function<void(int newTab)> changed) {
  auto* bar = static_cast<QTabBar*>(impl_->widget.data());
  // currentChanged carries only the new index, so the previous one is remembered here, starting at
  // -1 on an empty bar. Going from tab 0 to 2 calls changing(0), then changed(2).
  auto last = std::make_shared<int>(bar->currentIndex());
  QObject::connect(bar, &QTabBar::currentChanged, bar, [last, changing, changed](int tab) {
    // The bar has already switched, so Current() gives the new tab even inside changing.
    if (changing) changing(*last);
    *last = tab;
    if (changed) changed(tab);
  });
}

}  // namespace ui
