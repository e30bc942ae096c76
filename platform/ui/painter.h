// Drawing of owner-drawn rows, free of any toolkit: the list control calls its RowSource
// for every visible row with a Painter that draws into the row's rectangle.
#pragma once

#include <cstdint>
#include <string>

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

}  // namespace ui
