// Drawing of owner-drawn rows, free of any toolkit: the list control calls its RowSource
// for every visible row with a Painter that draws into the row's rectangle.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ui {

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
};

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

class Painter {
 public:
  virtual ~Painter() = default;
  // Fills the rectangle with the control's background colour.
  virtual void FillBackground(const Rect& rect) = 0;
  // The control's normal text colour.
  virtual Rgb TextColour() const = 0;
  // One line of text starting at x, centred vertically in row, in that colour.
  virtual void DrawText(int x, const Rect& row, const std::wstring& text, Rgb colour) = 0;
};

// What an owner-drawn row list shows.
class RowSource {
 public:
  virtual ~RowSource() = default;
  virtual int RowCount() const = 0;
  // The width the rows need (the horizontal scroll range), in pixels.
  virtual int ContentWidth() const = 0;
  virtual void DrawRow(Painter& painter, int row, const Rect& rect) = 0;
};

// The fixed classic palette of the owner-drawn controls (the same pixels on every desktop).
namespace sys {
constexpr Rgb kButtonFace{212, 208, 200};
constexpr Rgb kButtonShadow{128, 128, 128};
constexpr Rgb kButtonHighlight{255, 255, 255};
constexpr Rgb kButtonText{0, 0, 0};
constexpr Rgb kWindow{255, 255, 255};
constexpr Rgb kWindowText{0, 0, 0};
constexpr int kSmallIcon = 16;
}  // namespace sys

// Text placement flags of Canvas::Text.
enum TextFlags : int {
  kTextLeft = 0,
  kTextRight = 1,
  kTextCentre = 2,
  kTextVCentre = 4,
  kTextEllipsis = 8,  // a text too wide ends with "..."
};

// Free drawing for owner-drawn controls, in the control's pixel coordinates. Lines include
// both end points; Frame3D draws a one-pixel frame: topLeft colour on the top and left
// edges, bottomRight on the bottom and right edges.
class Canvas {
 public:
  virtual ~Canvas() = default;
  virtual void Fill(const Rect& rect, Rgb colour) = 0;
  virtual void Line(int x1, int y1, int x2, int y2, Rgb colour) = 0;
  virtual void Frame3D(const Rect& rect, Rgb topLeft, Rgb bottomRight) = 0;
  // A closed polygon filled with the colour.
  virtual void Polygon(const std::vector<std::pair<int, int>>& points, Rgb colour) = 0;
  // The control's font at this pixel height (0: the toolkit's default), bold or not.
  virtual void SetFont(int pixelHeight, bool bold) = 0;
  virtual int TextHeight() const = 0;
  virtual int TextWidth(const std::wstring& text) const = 0;
  // One line of text in the rectangle, placed by TextFlags, clipped to it.
  virtual void Text(const Rect& rect, const std::wstring& text, Rgb colour, int flags) = 0;
  // Limits drawing to the rectangle until Restore; Save/Restore nest.
  virtual void Save() = 0;
  virtual void Restore() = 0;
  virtual void Clip(const Rect& rect) = 0;
};

// The columns of a report list, named by header index (the list column's own index;
// ColumnOrder maps display positions to header indexes). Formats: 0 left, 1 right,
// 2 centre. Each column carries a number of the program's (its data).
class ReportColumns {
 public:
  virtual ~ReportColumns() = default;
  virtual int ColumnCount() const = 0;
  // Inserts before header index at (clamped to the count); the new column's index.
  virtual int InsertColumn(int at, const std::wstring& text, int format, int width) = 0;
  virtual void DeleteColumn(int index) = 0;
  virtual std::wstring ColumnText(int index) const = 0;
  virtual int ColumnFormat(int index) const = 0;
  virtual void SetColumnFormat(int index, int format) = 0;
  virtual int ColumnWidth(int index) const = 0;
  virtual int64_t ColumnData(int index) const = 0;
  virtual void SetColumnData(int index, int64_t data) = 0;
  // One entry per column: the header index shown at each display position.
  virtual std::vector<int> ColumnOrder() const = 0;
  // The header item's rectangle in header coordinates.
  virtual Rect HeaderItemRect(int index) const = 0;
  virtual int HeaderHeight() const = 0;
};

}  // namespace ui
