// What the Qt back end's files share: the toolkit widget behind a ui::Control, the canvas over
// a QPainter, and the text and colour conversions. Included only by the back end (the
// platform/ui/qt*.cpp files).
#pragma once

#include <QColor>
#include <QIcon>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/ui/painter.h"
#include "platform/ui/ui.h"

class QPainter;

namespace ui {

struct Control::Impl {
  QPointer<QWidget> widget;
};

// An owner-drawn widget of a fixed size with left-button mouse reports (Dialog::AddDrawnArea).
QWidget* MakeDrawnArea(int width, int height, std::function<void(Canvas&, const Rect&)> paint,
                       std::function<void(int kind, int x, int y)> mouse);

// The name a test gave the open file chooser (AnswerFileChooser), taken once.
std::optional<QString> TakeAnsweredFile();

// The frame's main window, the parent of its message boxes, dialogs and choosers; null for
// no frame or one whose window is gone.
QWidget* FrameWidget(Frame* frame);

// A report list cell's icon; its text stays as it was (views.h SetCellMark).
void SetCellIcon(ReportList& list, int row, int column, const QIcon& icon);

// The 12-pixel state mark (views.h SetCellMark), one icon per look, made once.
QIcon MarkIcon(Rgb fill, bool ring);

// The Canvas that every owner-drawn widget and the memory surface paint through, drawing with
// a painter that the caller owns and keeps open while the canvas lives.
class QtCanvas : public Canvas {
 public:
  explicit QtCanvas(QPainter& p);
  void Fill(const Rect& r, Rgb colour) override;
  void Line(int x1, int y1, int x2, int y2, Rgb colour) override;
  void Frame3D(const Rect& r, Rgb topLeft, Rgb bottomRight) override;
  void Polygon(const std::vector<std::pair<int, int>>& points, Rgb colour) override;
  void SetFont(int pixelHeight, bool bold) override;
  int TextHeight() const override;
  int TextWidth(const std::wstring& text) const override;
  void Text(const Rect& r, const std::wstring& text, Rgb colour, int flags) override;
  void Save() override;
  void Restore() override;
  void Clip(const Rect& r) override;

 private:
  QPainter& p_;
};

inline QColor ToQColor(Rgb c) { return QColor(c.r, c.g, c.b); }
inline Rgb FromQColor(const QColor& c) {
  return Rgb{static_cast<uint8_t>(c.red()), static_cast<uint8_t>(c.green()), static_cast<uint8_t>(c.blue())};
}

inline QString ToQ(const std::wstring& text) { return QString::fromStdWString(text); }
inline std::wstring FromQ(const QString& text) { return text.toStdWString(); }

}  // namespace ui
