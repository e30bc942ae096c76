// The Qt 6 back end of the ui layer's owner-drawn controls: the canvas over QPainter, the
// memory drawing surface (a QImage), drawn controls, the stack, the flat splitter, the drag
// list, the drag feedback windows and pop-up menus. The report list is in qtreportlist.cpp.
//
// Every owner-drawn widget paints into an image of its size first and copies it to the
// screen in one step.
#include <QApplication>
#include <QCursor>
#include <QImage>
#include <QKeyEvent>
#include <QListWidget>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPolygon>
#include <QResizeEvent>
#include <QRegion>
#include <QSplitter>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>
#include <optional>

#include "platform/ui/qtinternal.h"
#include "platform/ui/ui.h"
#include "platform/ui/views.h"

namespace ui {

// ---- Canvas ----

QtCanvas::QtCanvas(QPainter& p) : p_(p) { p_.setRenderHint(QPainter::Antialiasing, false); }

void QtCanvas::Fill(const Rect& r, Rgb colour) { p_.fillRect(QRect(r.x, r.y, r.w, r.h), ToQColor(colour)); }

// Pen width 0 is a cosmetic pen, one pixel wide whatever the scale. Both end points are painted,
// which Frame3D counts on to close its corners.
void QtCanvas::Line(int x1, int y1, int x2, int y2, Rgb colour) {
  p_.setPen(QPen(ToQColor(colour), 0));
  p_.drawLine(x1, y1, x2, y2);
}

// The last column and row are x + w - 1 and y + h - 1: a 10 by 6 frame at 0,0 draws columns 0 and
// 9 and rows 0 and 5. The bottom and right lines come last, so the top-right and bottom-left
// corners take the bottomRight colour.
void QtCanvas::Frame3D(const Rect& r, Rgb topLeft, Rgb bottomRight) {
  if (r.w <= 0 || r.h <= 0) return;
  const int right = r.x + r.w - 1, bottom = r.y + r.h - 1;
  Line(r.x, r.y, right, r.y, topLeft);
  Line(r.x, r.y, r.x, bottom, topLeft);
  Line(r.x, bottom, right, bottom, bottomRight);
  Line(right, r.y, right, bottom, bottomRight);
}

// The outline has the fill's colour, so the edge pixels belong to the shape. The brush is put back
// to none at the end, or later outline drawing with the same painter would come out filled.
void QtCanvas::Polygon(const std::vector<std::pair<int, int>>& points, Rgb colour) {
  QPolygon poly;
  for (const auto& [x, y] : points) poly << QPoint(x, y);
  p_.setPen(QPen(ToQColor(colour), 0));
  p_.setBrush(ToQColor(colour));
  p_.drawPolygon(poly);
  p_.setBrush(Qt::NoBrush);
}

// Starts from the application font on each call, so an earlier size or weight does not carry over.
// A height of zero or less keeps the application's own size.
void QtCanvas::SetFont(int pixelHeight, bool bold) {
  QFont f = QApplication::font();
  if (pixelHeight > 0) f.setPixelSize(pixelHeight);
  f.setWeight(bold ? QFont::Bold : QFont::Normal);
  p_.setFont(f);
}

int QtCanvas::TextHeight() const { return p_.fontMetrics().height(); }

int QtCanvas::TextWidth(const std::wstring& text) const { return p_.fontMetrics().horizontalAdvance(ToQ(text)); }

// Measures and shortens with the font now set, so SetFont has to come before this call.
void QtCanvas::Text(const Rect& r, const std::wstring& text, Rgb colour, int flags) {
  QString t = ToQ(text);
  if ((flags & kTextEllipsis) != 0) t = p_.fontMetrics().elidedText(t, Qt::ElideRight, std::max(0, r.w));
  int align = Qt::TextSingleLine;
  // The low two bits hold one horizontal alignment value, not separate flags, so they are compared
  // as a whole. Whatever is neither right nor centre falls to the left.
  align |= (flags & 3) == kTextRight ? Qt::AlignRight : ((flags & 3) == kTextCentre ? Qt::AlignHCenter : Qt::AlignLeft);
  align |= (flags & kTextVCentre) != 0 ? Qt::AlignVCenter : Qt::AlignTop;
  p_.setPen(ToQColor(colour));
  p_.drawText(QRect(r.x, r.y, r.w, r.h), align, t);
}

void QtCanvas::Save() { p_.save(); }
void QtCanvas::Restore() { p_.restore(); }
// Intersecting means that a clip can narrow the area but not widen it. To get the wider area back,
// call Save before and Restore after.
void QtCanvas::Clip(const Rect& r) { p_.setClipRect(QRect(r.x, r.y, r.w, r.h), Qt::IntersectClip); }

// ---- Control ----

Control::Control() : impl_(std::make_unique<Impl>()) {}
Control::~Control() {
  // A control still without a parent window is ours to delete; otherwise its window
  // deletes it.
  if (impl_->widget != nullptr && impl_->widget->parent() == nullptr) delete impl_->widget.data();
}
// Queues a repaint and returns. Several calls before the event loop runs again lead to a single
// paint.
void Control::Refresh() {
  if (impl_->widget != nullptr) impl_->widget->update();
}
void Control::SetVisible(bool on) {
  if (impl_->widget != nullptr) impl_->widget->setVisible(on);
}
bool Control::IsVisible() const { return impl_->widget != nullptr && impl_->widget->isVisible(); }
// The origin is 0,0 because the rectangle is in the control's own coordinates, not its place in
// the parent. ToScreen turns such points into screen positions.
Rect Control::Bounds() const {
  if (impl_->widget == nullptr) return Rect{};
  return Rect{0, 0, impl_->widget->width(), impl_->widget->height()};
}

// With no widget the point passes through unchanged. Both output pointers are written without a
// check and must not be null.
void Control::ToScreen(int x, int y, int* screenX, int* screenY) const {
  const QPoint p = impl_->widget != nullptr ? impl_->widget->mapToGlobal(QPoint(x, y)) : QPoint(x, y);
  *screenX = p.x();
  *screenY = p.y();
}

// ---- Drawn control ----

namespace {

class DrawnWidget : public QWidget {
 public:
  explicit DrawnWidget(int height) {
    setFixedHeight(height);
    setAttribute(Qt::WA_OpaquePaintEvent);  // painting covers everything: no erasing
  }
  std::function<void(Canvas&, const Rect&)> paint;
  // Kept here and applied again in paintEvent, since each paint makes a new painter that knows
  // nothing of the last one's font.
  int fontPixels = 0;
  bool bold = false;

 protected:
  void paintEvent(QPaintEvent*) override {
    QImage image(size(), QImage::Format_RGB32);
    // A new QImage has undefined contents, and the handler may leave parts unpainted or not be
    // set, so the background is laid down first.
    image.fill(ToQColor(sys::kButtonFace));
    {
      // The inner scope ends this painter before the image is copied to the screen. The canvas
      // refers to the painter and is destroyed before it.
      QPainter p(&image);
      QtCanvas canvas(p);
      canvas.SetFont(fontPixels, bold);
      if (paint) paint(canvas, Rect{0, 0, width(), height()});
    }
    QPainter screen(this);
    screen.drawImage(0, 0, image);
  }
};

// The dialog counterpart of DrawnWidget: fixed in both directions, with its handlers given at
// construction, and it reports the left mouse button to its owner.
class DrawnArea : public QWidget {
 public:
  DrawnArea(int width, int height, std::function<void(Canvas&, const Rect&)> paint,
            std::function<void(int, int, int)> mouse)
      : paint_(std::move(paint)), mouse_(std::move(mouse)) {
    setFixedSize(width, height);
    setAttribute(Qt::WA_OpaquePaintEvent);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QImage image(size(), QImage::Format_RGB32);
    image.fill(ToQColor(sys::kButtonFace));
    {
      QPainter p(&image);
      QtCanvas canvas(p);
      if (paint_) paint_(canvas, Rect{0, 0, width(), height()});
    }
    QPainter screen(this);
    screen.drawImage(0, 0, image);
  }
  // The kinds are 0 for press, 1 for move and 2 for release. Press and release ask which button
  // caused the event. A move has no such button, so it looks at the buttons held down instead.
  void mousePressEvent(QMouseEvent* e) override { Report(e, 0, e->button() == Qt::LeftButton); }
  void mouseMoveEvent(QMouseEvent* e) override { Report(e, 1, (e->buttons() & Qt::LeftButton) != 0); }
  void mouseReleaseEvent(QMouseEvent* e) override { Report(e, 2, e->button() == Qt::LeftButton); }

 private:
  // Qt keeps sending moves to the widget where the button went down, so the coordinates can be
  // negative or lie beyond the widget's size during a drag. Handlers must cope with that.
  void Report(QMouseEvent* e, int kind, bool left) {
    if (!left || !mouse_) return;
    const QPoint at = e->position().toPoint();
    mouse_(kind, at.x(), at.y());
  }
  std::function<void(Canvas&, const Rect&)> paint_;
  std::function<void(int, int, int)> mouse_;
};

}  // namespace

// The widget is returned without a parent. The caller has to put it into a layout or own it
// otherwise.
QWidget* MakeDrawnArea(int width, int height, std::function<void(Canvas&, const Rect&)> paint,
                       std::function<void(int kind, int x, int y)> mouse) {
  return new DrawnArea(width, height, std::move(paint), std::move(mouse));
}

DrawnControl::DrawnControl(int height) { impl_->widget = new DrawnWidget(height); }

// The cast holds because the constructor puts a DrawnWidget into impl_->widget. A new handler
// replaces the former one and triggers a repaint.
void DrawnControl::OnPaint(std::function<void(Canvas&, const Rect&)> handler) {
  static_cast<DrawnWidget*>(impl_->widget.data())->paint = std::move(handler);
  Refresh();
}

void DrawnControl::SetFont(int pixelHeight, bool bold) {
  auto* w = static_cast<DrawnWidget*>(impl_->widget.data());
  w->fontPixels = pixelHeight;
  w->bold = bold;
  Refresh();
}

// ---- Stack ----

Stack::Stack() {
  auto* w = new QWidget();
  auto* layout = new QVBoxLayout(w);
  // No margins and no spacing, so the stacked controls touch each other and the edges.
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  impl_->widget = w;
}

// The layout makes the control's widget a child of the stack's widget, so from here on Control's
// destructor leaves it to the parent. A stretch of 1 takes a share of the spare height. A negative
// position appends.
void Stack::Insert(int position, Control& control, bool stretch) {
  static_cast<QVBoxLayout*>(impl_->widget->layout())->insertWidget(position, control.impl()->widget, stretch ? 1 : 0);
}

void Stack::Add(Control& control, bool stretch) {
  static_cast<QVBoxLayout*>(impl_->widget->layout())->addWidget(control.impl()->widget, stretch ? 1 : 0);
}

// ---- Splitter ----

namespace {

// Bars and boxes drawn flat: button face, with no grip.
class FlatHandle : public QSplitterHandle {
 public:
  FlatHandle(Qt::Orientation o, QSplitter* parent) : QSplitterHandle(o, parent) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), ToQColor(sys::kButtonFace));
  }
};

class FlatSplitter : public QSplitter {
 public:
  explicit FlatSplitter(Qt::Orientation o) : QSplitter(o) {
    setHandleWidth(4);
    // Without this the user could drag a pane shut completely.
    setChildrenCollapsible(false);
    // A bar the user moved wins over a size still waiting for the next resize.
    QObject::connect(this, &QSplitter::splitterMoved, this, [this] { pendingFirst_ = -1; });
  }

  // The first pane's size, the others sharing the rest. Until the splitter has its own
  // extent the size waits: sizes set earlier are scaled by Qt to the extent it gets, so a
  // stored size would shrink by the frame's menus and bars on every start. On screen it
  // applies at once and again at the next resize, which a window resized with it brings.
  void SetFirst(int size) {
    pendingFirst_ = size;
    // True keeps the size waiting after it is applied, so that a resize arriving right after this
    // call applies it once more.
    if (isVisible() && Extent() > 0) ApplyFirst(true);
  }

 protected:
  QSplitterHandle* createHandle() override { return new FlatHandle(orientation(), this); }
  void resizeEvent(QResizeEvent* event) override {
    // The base class spreads the new extent over the panes first. ApplyFirst then reads those
    // sizes as the proportions for the other panes.
    QSplitter::resizeEvent(event);
    if (pendingFirst_ >= 0 && Extent() > 0) ApplyFirst(false);
  }

 private:
  int Extent() const { return orientation() == Qt::Vertical ? height() : width(); }
  // Example with three panes, extent 408 and handles of 4: room is 408 - 8 = 400. With 100 wanted
  // and the others at 150 and 50, rest is 200 and they get 300 * 150 / 200 = 225 and 300 * 50 /
  // 200 = 75.
  void ApplyFirst(bool keepWaiting) {
    const int panes = count();
    // Returns before the waiting size is cleared, so a size set before the second pane is added is
    // not lost.
    if (panes < 2) return;
    const int room = Extent() - handleWidth() * (panes - 1);
    // The upper bound is kept at zero or more because std::clamp needs low <= high, and room is
    // negative when the splitter is narrower than its handles.
    const int first = std::clamp(pendingFirst_, 0, std::max(0, room));
    QList<int> sizes = this->sizes();
    int rest = 0;
    for (int i = 1; i < panes; ++i) rest += sizes[i];
    QList<int> wanted{first};
    for (int i = 1; i < panes; ++i) {
      // The others keep their proportions among themselves.
      wanted.append(rest > 0 ? (room - first) * sizes[i] / rest : (room - first) / (panes - 1));
    }
    if (!keepWaiting) pendingFirst_ = -1;
    setSizes(wanted);
  }

  // -1 means that no size is waiting; zero is a valid size.
  int pendingFirst_ = -1;
};

}  // namespace

// Vertical here means panes one above the other, not a vertical bar.
Splitter::Splitter(bool vertical) { impl_->widget = new FlatSplitter(vertical ? Qt::Vertical : Qt::Horizontal); }

void Splitter::Add(Control& control) {
  static_cast<QSplitter*>(impl_->widget.data())->addWidget(control.impl()->widget);
}

// Hands the sizes straight to Qt. A size still waiting from SetFirstSize is not cancelled and
// takes effect at the next resize.
void Splitter::SetSizes(const std::vector<int>& sizes) {
  static_cast<QSplitter*>(impl_->widget.data())->setSizes(QList<int>(sizes.begin(), sizes.end()));
}

void Splitter::SetFirstSize(int size) { static_cast<FlatSplitter*>(impl_->widget.data())->SetFirst(size); }

// A hidden pane is reported as 0.
std::vector<int> Splitter::Sizes() const {
  const QList<int> sizes = static_cast<QSplitter*>(impl_->widget.data())->sizes();
  return std::vector<int>(sizes.begin(), sizes.end());
}

// ---- Drag list ----

namespace {

// A drag starts as a remembered press. Once the pointer has moved far enough, begin may accept it;
// dragging then gets the screen positions, and Stop reports the end, with true for a drop and
// false for Escape.
class DragListWidget : public QListWidget {
 public:
  std::function<bool(int)> begin;
  std::function<void(int, int)> dragging;
  std::function<void(bool)> end;

 protected:
  void mousePressEvent(QMouseEvent* e) override {
    // The base class goes first so that the usual selection of the pressed item still happens.
    QListWidget::mousePressEvent(e);
    if (e->button() != Qt::LeftButton) return;
    press_ = e->position().toPoint();
    // A press below the last item gives row -1, and mouseMoveEvent then starts no drag.
    item_ = indexAt(press_).row();
  }
  void mouseMoveEvent(QMouseEvent* e) override {
    // Screen coordinates, because the pointer may leave the list and the feedback windows are
    // placed on the screen.
    const QPoint global = e->globalPosition().toPoint();
    // The distance is horizontal plus vertical: with a threshold of 10, 6 across and 4 down is
    // enough. Smaller movements stay an ordinary click.
    if (!dragging_ && item_ >= 0 && (e->buttons() & Qt::LeftButton) != 0 &&
        (e->position().toPoint() - press_).manhattanLength() >= QApplication::startDragDistance()) {
      // If begin is missing or refuses, dragging_ stays false and the move goes on to the list.
      // item_ is kept, so the next move asks again.
      dragging_ = begin && begin(item_);
      if (dragging_) QApplication::setOverrideCursor(Qt::ClosedHandCursor);
    }
    if (dragging_) {
      if (dragging) dragging(global.x(), global.y());
      // The base class does not see moves during a drag, or it would change the selection under
      // the pointer.
      return;
    }
    QListWidget::mouseMoveEvent(e);
  }
  void mouseReleaseEvent(QMouseEvent* e) override {
    item_ = -1;
    if (dragging_) {
      Stop(true);
      return;
    }
    QListWidget::mouseReleaseEvent(e);
  }
  void keyPressEvent(QKeyEvent* e) override {
    if (dragging_ && e->key() == Qt::Key_Escape) {
      Stop(false);
      return;
    }
    QListWidget::keyPressEvent(e);
  }

 private:
  // The flag is cleared before the callback, so a handler that runs an event loop does not meet a
  // drag still in progress. Override cursors form a stack in Qt, and this restore matches the one
  // set when begin accepted.
  void Stop(bool dropped) {
    dragging_ = false;
    QApplication::restoreOverrideCursor();
    if (end) end(dropped);
  }
  QPoint press_;
  int item_ = -1;
  bool dragging_ = false;
};

}  // namespace

DragList::DragList() { impl_->widget = new DragListWidget(); }

void DragList::SetItems(const std::vector<std::wstring>& items) {
  auto* w = static_cast<DragListWidget*>(impl_->widget.data());
  w->clear();
  for (const std::wstring& text : items) w->addItem(ToQ(text));
}

std::vector<std::wstring> DragList::Items() const {
  const auto* w = static_cast<DragListWidget*>(impl_->widget.data());
  std::vector<std::wstring> items;
  for (int i = 0; i < w->count(); ++i) items.push_back(FromQ(w->item(i)->text()));
  return items;
}

// visualItemRect works in viewport coordinates, and mapTo adds the list's frame: with a frame of
// 1, an item at 0,0 comes out at 1,1. The result suits ToScreen. An item scrolled out of view
// gives a position outside the control, and an index out of range an empty rectangle.
Rect DragList::ItemRect(int item) const {
  const auto* w = static_cast<DragListWidget*>(impl_->widget.data());
  if (item < 0 || item >= w->count()) return Rect{};
  const QRect r = w->visualItemRect(w->item(item));
  const QPoint at = w->viewport()->mapTo(w, r.topLeft());
  return Rect{at.x(), at.y(), r.width(), r.height()};
}

// begin receives the row and decides whether a drag starts. Without it there are no drags, and the
// other two are not called.
void DragList::OnDrag(std::function<bool(int)> begin, std::function<void(int, int)> dragging,
                      std::function<void(bool)> end) {
  auto* w = static_cast<DragListWidget*>(impl_->widget.data());
  w->begin = std::move(begin);
  w->dragging = std::move(dragging);
  w->end = std::move(end);
}

// ---- Drag feedback ----

namespace {

// Takes neither focus nor mouse input, since it sits under the pointer while the drag's owner
// still needs the mouse moves and the Escape key.
class FeedbackWindow : public QWidget {
 public:
  FeedbackWindow()
      : QWidget(nullptr, Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                             Qt::WindowDoesNotAcceptFocus | Qt::WindowTransparentForInput) {
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setEnabled(false);
  }
  std::wstring caption;
  bool marker = false;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    if (marker) {
      // A plain red rectangle: the arrow shapes come from the mask that ShowMarker sets.
      p.fillRect(rect(), QColor(255, 0, 0));
      return;
    }
    p.fillRect(rect(), ToQColor(sys::kButtonFace));
    QtCanvas canvas(p);
    canvas.Frame3D(Rect{0, 0, width(), height()}, sys::kButtonHighlight, sys::kButtonShadow);
    canvas.Text(Rect{4, 0, width() - 8, height()}, caption, sys::kButtonText, kTextVCentre | kTextEllipsis);
  }
};

}  // namespace

struct DragFeedback::Impl {
  // Created hidden along with the DragFeedback, so the QApplication has to exist by then. The same
  // window serves as caption and as marker.
  std::unique_ptr<FeedbackWindow> window = std::make_unique<FeedbackWindow>();
};

DragFeedback::DragFeedback() : impl_(std::make_unique<Impl>()) {}
DragFeedback::~DragFeedback() = default;

// The position is the centre: 120 by 20 at 300,200 puts the top left corner at 240,190.
void DragFeedback::ShowCaption(const std::wstring& caption, int width, int height, int centreX, int centreY) {
  FeedbackWindow* w = impl_->window.get();
  w->marker = false;
  w->caption = caption;
  // A mask left by ShowMarker would cut the caption down to the two arrows.
  w->clearMask();
  w->setGeometry(centreX - width / 2, centreY - height / 2, width, height);
  w->show();
  // show does nothing on a window that is already visible, so a changed caption needs its own
  // repaint.
  w->update();
}

// Two arrows pointing at each other, with nothing between them. With height 40 at 100,50 the
// window starts at 94,30; the upper arrow's tip is at 6,10 and the lower one's at 6,30 inside it.
void DragFeedback::ShowMarker(int height, int centreX, int centreY) {
  constexpr int kWidth = 12, kArrow = 10;
  FeedbackWindow* w = impl_->window.get();
  w->marker = true;
  w->setGeometry(centreX - kWidth / 2, centreY - height / 2, kWidth, height);
  QPolygon down, up;
  down << QPoint(0, 0) << QPoint(kWidth, 0) << QPoint(kWidth / 2, kArrow);
  up << QPoint(kWidth / 2, height - kArrow) << QPoint(kWidth, height) << QPoint(0, height);
  w->setMask(QRegion(down) + QRegion(up));
  w->show();
  w->update();
}

void DragFeedback::Hide() { impl_->window->hide(); }
bool DragFeedback::IsShown() const { return impl_->window->isVisible(); }

// ---- Surface ----

struct Surface::Impl {
  QImage image;
  std::unique_ptr<QPainter> painter;
  std::unique_ptr<QtCanvas> canvas;
  // The canvas refers to the painter and the painter to the image, so they are released in that
  // order. Calling it with no painter open does nothing.
  void End() {
    canvas.reset();
    if (painter) painter->end();
    painter.reset();
  }
};

Surface::Surface(int width, int height, const Rgb* fill) : impl_(std::make_unique<Impl>()) {
  // At least 1 by 1, because a QImage without area is null and cannot be painted on.
  impl_->image = QImage(std::max(width, 1), std::max(height, 1), QImage::Format_RGB32);
  impl_->image.fill(fill != nullptr ? ToQColor(*fill) : QColor(0, 0, 0));
}

Surface::~Surface() { impl_->End(); }

// Opens the painter on first use and keeps it, so font and clip last from one call to the next.
// Pixel and SavePng close it, after which a reference obtained earlier is dangling: call Draw
// again.
Canvas& Surface::Draw() {
  if (!impl_->painter) {
    impl_->painter = std::make_unique<QPainter>(&impl_->image);
    impl_->painter->setFont(QApplication::font());
    impl_->canvas = std::make_unique<QtCanvas>(*impl_->painter);
  }
  return *impl_->canvas;
}

// Ends the painting before reading the image, so the next Draw starts with a fresh painter state.
// The point must lie inside the image.
Rgb Surface::Pixel(int x, int y) const {
  impl_->End();
  return FromQColor(impl_->image.pixelColor(x, y));
}

bool Surface::SavePng(const std::string& path) const {
  impl_->End();
  return impl_->image.save(QString::fromStdString(path), "PNG");
}

// ---- Pop-up menu ----

int PopupMenu(const std::vector<MenuItem>& items, const std::function<void(int, bool*, bool*)>& state) {
  QMenu menu;
  for (const MenuItem& item : items) {
    // Id 0 marks a separator. As 0 is also the result for a menu closed without a choice, no real
    // item may use it.
    if (item.id == 0) {
      menu.addSeparator();
      continue;
    }
    QAction* action = menu.addAction(ToQ(item.text));
    action->setData(item.id);
    bool checked = false, enabled = true;
    // The defaults, unchecked and enabled, stand when there is no callback or it leaves a value
    // alone.
    if (state) state(item.id, &checked, &enabled);
    action->setCheckable(checked);
    action->setChecked(checked);
    action->setEnabled(enabled);
  }
  // Opens at the pointer and blocks until the menu closes. The result is null if the user
  // dismisses it.
  const QAction* chosen = menu.exec(QCursor::pos());
  return chosen != nullptr ? chosen->data().toInt() : 0;
}

}  // namespace ui
