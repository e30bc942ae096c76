// What the Qt back end's files share: the toolkit widget behind a ui::Control and the text
// conversions. Included only by the back end (qtbackend.cpp, qtcontrols.cpp).
#pragma once

#include <QIcon>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

#include "platform/ui/ui.h"

namespace ui {

struct Control::Impl {
  QPointer<QWidget> widget;
};

// An owner-drawn widget of a fixed size with left-button mouse reports (Dialog::AddDrawnArea).
QWidget* MakeDrawnArea(int width, int height, std::function<void(Canvas&, const Rect&)> paint,
                       std::function<void(int kind, int x, int y)> mouse);

// The name a test gave the open file chooser (AnswerFileChooser), taken once.
std::optional<QString> TakeAnsweredFile();

// A report list cell's icon; its text stays as it was (views.h SetCellMark).
void SetCellIcon(ReportList& list, int row, int column, const QIcon& icon);

// The 12-pixel state mark (views.h SetCellMark), one icon per look, made once.
QIcon MarkIcon(Rgb fill, bool ring);

inline QString ToQ(const std::wstring& text) { return QString::fromStdWString(text); }
inline std::wstring FromQ(const QString& text) { return text.toStdWString(); }

}  // namespace ui
