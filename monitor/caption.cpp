// The caption bar's painting and its text cut to fit with "...".
#include "monitor/caption.h"

namespace monitor {

namespace {

// Both edges move in, so the size loses twice by: {0, 0, 100, 20} by 1 gives {1, 1, 98, 18}. A
// small rectangle can come out with a negative size, so DrawBackground tests it before filling.
ui::Rect Shrink(const ui::Rect& r, int by) { return ui::Rect{r.x + by, r.y + by, r.w - 2 * by, r.h - 2 * by}; }

}  // namespace

ui::Rect CGCaption::DrawBackground(ui::Canvas& canvas, const ui::Rect& rect) {
  canvas.Fill(rect, background_);
  ui::Rect r = rect;
  bool framed = false;
  // Sunken is tested first and wins when both bits are set. It draws two nested frames with
  // swapped colours, and r stays on the second one.
  if ((style_ & kCaptionSunken) != 0) {
    canvas.Frame3D(r, ui::sys::kButtonShadow, ui::sys::kButtonHighlight);
    r = Shrink(r, 1);
    canvas.Frame3D(r, ui::sys::kButtonHighlight, ui::sys::kButtonShadow);
    framed = true;
  } else if ((style_ & kCaptionRaised) != 0) {
    canvas.Frame3D(r, ui::sys::kButtonHighlight, ui::sys::kButtonShadow);
    framed = true;
  }
  // A frame width replaces this one-pixel step rather than adding to it. A raised 100 by 20 bar
  // has an inner area of 98 by 18 with width 0, and of 94 by 14 with width 3.
  if (framed && frameWidth_ == 0) r = Shrink(r, 1);
  r = Shrink(r, frameWidth_);
  if (r.w > 0 && r.h > 0) canvas.Fill(r, inner_);
  return r;
}

void CGCaption::DrawText(ui::Canvas& canvas, const ui::Rect& rect) {
  if (text_.empty()) return;
  ui::Rect r = rect;
  r.x += 10;
  // The text stops short of the icon's width and the frame width: with x 0, w 200, a 16 wide icon
  // and frame width 2, right is 182 and 172 remain for the text.
  const int right = rect.x + rect.w - (hasIcon_ ? iconW_ : 0) - frameWidth_;
  r.w = right - r.x;
  if (r.w <= 0) return;
  canvas.Text(r, text_, textColour_, ui::kTextVCentre | ui::kTextEllipsis);
}

std::optional<ui::Rect> CGCaption::IconRect(const ui::Rect& rect) const {
  if (!hasIcon_) return std::nullopt;
  int x = rect.x + rect.w - frameWidth_ - iconW_ - 2;
  if (x < frameWidth_) x = frameWidth_;
  const int y = rect.y + (rect.h - iconH_) / 2;
  if (x + iconW_ > rect.x + rect.w - frameWidth_) return std::nullopt;
  return ui::Rect{x, y, iconW_, iconH_};
}

void CGCaption::Paint(ui::Canvas& canvas, const ui::Rect& rect) {
  // The background covers the whole rectangle, so it has to come first. The returned inner area is
  // not needed, as DrawText and IconRect allow for the frame width themselves.
  DrawBackground(canvas, rect);
  DrawText(canvas, rect);
  if (auto icon = IconRect(rect)) {
    // The monitor's small icon: a framed square in the highlight colours.
    canvas.Fill(*icon, ui::Rgb{40, 70, 120});
    canvas.Frame3D(*icon, ui::sys::kButtonHighlight, ui::sys::kButtonShadow);
  }
}

std::optional<ui::Rgb> MemDCFill(uint32_t colour, ui::Rgb targetBackground) {
  if (colour == 0xFFFFFFFFu) return std::nullopt;
  if (colour == 0) return targetBackground;
  // The lowest byte is red: 0x00FF8040 gives red 0x40, green 0x80, blue 0xFF. Black cannot be
  // asked for, because 0 was already taken to mean the target's background.
  return ui::Rgb{static_cast<uint8_t>(colour & 0xFF), static_cast<uint8_t>((colour >> 8) & 0xFF),
                 static_cast<uint8_t>((colour >> 16) & 0xFF)};
}

}  // namespace monitor
