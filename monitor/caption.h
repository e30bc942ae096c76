// CGCaption: the flat title bar above the monitor's lists (background, optional 3-D
// frame, inner area, one line of text ending with "..." when too long, optional small
// icon at the right), drawn through ui::Canvas. CGMemDC's fill rule for the drawing
// surface the controls paint into: colour 0 takes the target's background colour, -1
// leaves the surface unfilled.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/ui/painter.h"

namespace monitor {

enum CaptionStyle : int { kCaptionSunken = 1, kCaptionRaised = 2 };

class CGCaption {
 public:
  void Create(const std::wstring& text, int styleFlags) {
    style_ = styleFlags;
    text_ = text;
  }
  void SetColors(ui::Rgb background, ui::Rgb inner, ui::Rgb text) {
    background_ = background;
    inner_ = inner;
    textColour_ = text;
  }
  void SetText(const std::wstring& text) { text_ = text; }
  // Non-zero arguments replace the stored values (frame width, icon size).
  void SetProperties(int frameWidth, int iconWidth, int iconHeight) {
    if (frameWidth != 0) frameWidth_ = frameWidth;
    if (iconWidth != 0) iconW_ = iconWidth < ui::sys::kSmallIcon ? iconWidth : ui::sys::kSmallIcon;
    if (iconHeight != 0) iconH_ = iconHeight < ui::sys::kSmallIcon ? iconHeight : ui::sys::kSmallIcon;
  }
  void SetHasIcon(bool on) { hasIcon_ = on; }
  const std::wstring& Text() const { return text_; }

  // Background, text, icon: the whole caption.
  void Paint(ui::Canvas& canvas, const ui::Rect& rect);
  // Returns the inner area (the rectangle after the frames and the frame width).
  ui::Rect DrawBackground(ui::Canvas& canvas, const ui::Rect& rect);
  void DrawText(ui::Canvas& canvas, const ui::Rect& rect);
  // Where the icon goes in rect; none when it does not fit.
  std::optional<ui::Rect> IconRect(const ui::Rect& rect) const;

 private:
  std::wstring text_;
  ui::Rgb background_ = ui::sys::kButtonFace;
  ui::Rgb inner_ = ui::sys::kButtonFace;
  ui::Rgb textColour_ = ui::sys::kButtonText;
  int frameWidth_ = 0;
  int iconW_ = ui::sys::kSmallIcon, iconH_ = ui::sys::kSmallIcon;
  bool hasIcon_ = false;
  int style_ = 0;
};

// The colour a drawing surface is filled with: nothing for -1 (0xFFFFFFFF), the target's
// background for 0, else the COLORREF (0x00BBGGRR) given.
std::optional<ui::Rgb> MemDCFill(uint32_t colour, ui::Rgb targetBackground);

}  // namespace monitor
