// The flat header's rules (sort clicks, filter box, hot divider, context menu states) and
// the caption bar's frame, drawn into a small software canvas.
#include <gtest/gtest.h>

#include "monitor/caption.h"
#include "monitor/flatheader.h"
#include "tests/monitor/fakecolumns.h"

namespace {

using namespace monitor;

// Pixels in memory; text is recorded, not drawn.
struct PixelCanvas : ui::Canvas {
  PixelCanvas(int w, int h) : w(w), h(h), px(static_cast<size_t>(w * h), ui::Rgb{1, 2, 3}) {}
  void Set(int x, int y, ui::Rgb c) {
    if (x >= 0 && y >= 0 && x < w && y < h) px[static_cast<size_t>(y * w + x)] = c;
  }
  ui::Rgb At(int x, int y) const { return px[static_cast<size_t>(y * w + x)]; }
  void Fill(const ui::Rect& r, ui::Rgb c) override {
    for (int y = r.y; y < r.y + r.h; ++y)
      for (int x = r.x; x < r.x + r.w; ++x) Set(x, y, c);
  }
  void Line(int x1, int y1, int x2, int y2, ui::Rgb c) override {
    const int n = std::max(std::abs(x2 - x1), std::abs(y2 - y1));
    for (int i = 0; i <= n; ++i) Set(x1 + (n ? (x2 - x1) * i / n : 0), y1 + (n ? (y2 - y1) * i / n : 0), c);
  }
  void Frame3D(const ui::Rect& r, ui::Rgb tl, ui::Rgb br) override {
    Line(r.x, r.y, r.x + r.w - 1, r.y, tl);
    Line(r.x, r.y, r.x, r.y + r.h - 1, tl);
    Line(r.x, r.y + r.h - 1, r.x + r.w - 1, r.y + r.h - 1, br);
    Line(r.x + r.w - 1, r.y, r.x + r.w - 1, r.y + r.h - 1, br);
  }
  void Polygon(const std::vector<std::pair<int, int>>&, ui::Rgb) override {}
  void SetFont(int, bool) override {}
  int TextHeight() const override { return 12; }
  int TextWidth(const std::wstring& t) const override { return static_cast<int>(t.size()) * 7; }
  void Text(const ui::Rect& r, const std::wstring& t, ui::Rgb c, int) override { texts.push_back({r, t, c}); }
  void Save() override {}
  void Restore() override {}
  void Clip(const ui::Rect&) override {}
  struct Drawn {
    ui::Rect rect;
    std::wstring text;
    ui::Rgb colour;
  };
  int w, h;
  std::vector<ui::Rgb> px;
  std::vector<Drawn> texts;
};

std::wstring Caption(int id) { return L"C" + std::to_wstring(id); }

class Header : public ::testing::Test {
 protected:
  void SetUp() override {
    chooser_.AddColumn(300, 100, kColDefault | kColLocked, 0);
    chooser_.AddColumn(301, 100, kColDefault | kColTextFilter, 1);
    chooser_.AddColumn(302, 80, kColDefault, 0);
    chooser_.Init(L"JobList", &columns_, nullptr, nullptr);
    list_.SetFieldChooser(&chooser_);
    list_.Header().SetMenu(134, 0, 59500);
    list_.Header().SetFilterDialog([this](HeaderIndex i) {
      dialogs_.push_back(i.value);
      return true;
    });
  }
  FakeColumns columns_;
  CGFieldChooser chooser_{Caption, nullptr};
  std::vector<std::tuple<int, int, int>> sent_;
  std::vector<int> dialogs_;
  CGListCtrl list_{&columns_, [this](int m, int w, int l) { sent_.emplace_back(m, w, l); }};
};

TEST_F(Header, ClicksSortAscendingThenDescendingAndSendRecordIds) {
  columns_.Move(0, 2);  // display: 301 302 300; header indexes stay
  list_.OnHeaderClick(HeaderIndex{1}, 0);
  list_.OnHeaderClick(HeaderIndex{1}, 0);
  list_.OnHeaderClick(HeaderIndex{0}, 0);
  ASSERT_EQ(sent_.size(), 3u);
  EXPECT_EQ(sent_[0], std::make_tuple(static_cast<int>(kMsgSort), 301, 1));
  EXPECT_EQ(sent_[1], std::make_tuple(static_cast<int>(kMsgSort), 301, 0));
  EXPECT_EQ(sent_[2], std::make_tuple(static_cast<int>(kMsgSort), 300, 1));
  EXPECT_EQ(list_.Header().GetSortColumn(), HeaderIndex{0});
  EXPECT_EQ(list_.Header().GetSortAscending(), 1);

  // The menu's sort commands: the column already sorted that way does nothing.
  CGFlatHeader& h = list_.Header();
  const ui::Rect item0 = columns_.HeaderItemRect(0);
  ASSERT_TRUE(h.OnRButtonDown(item0.x + 5, 10));
  EXPECT_TRUE(h.ItemState(kCmdSortAscending).checked);
  EXPECT_FALSE(h.ItemState(kCmdRemoveColumn).enabled);  // locked
  EXPECT_TRUE(h.ItemState(kCmdAlignLeft).checked);
  h.Command(kCmdSortAscending);
  EXPECT_EQ(sent_.size(), 3u);
  h.Command(kCmdSortDescending);
  ASSERT_EQ(sent_.size(), 4u);
  EXPECT_EQ(sent_[3], std::make_tuple(static_cast<int>(kMsgSort), 300, 0));
  h.Command(kCmdRemoveColumn);  // disabled: the locked column stays
  EXPECT_EQ(columns_.ColumnCount(), 3);
  h.Command(kCmdAlignCentre);
  EXPECT_EQ(columns_.ColumnFormat(0), 2);
  // A list without sort headers disables both sort items.
  h.SetSortHeaders(false);
  EXPECT_FALSE(h.ItemState(kCmdSortAscending).enabled);
  EXPECT_FALSE(h.ItemState(kCmdSortDescending).enabled);
  // Menu disabled or no item under the point: no menu.
  EXPECT_FALSE(h.OnRButtonDown(5000, 10));
  h.EnableMenu(false);
  EXPECT_FALSE(h.OnRButtonDown(item0.x + 5, 10));
}

TEST_F(Header, FilterBoxHitOpensTheDialogAndSends1126NeverASort) {
  CGFlatHeader& h = list_.Header();
  const ui::Rect r = columns_.HeaderItemRect(1);  // the filterable column
  const int m = CGFlatHeader::kMargin;
  const int d = r.x + r.w - 5 * m / 2 - 1;
  struct Hit {
    int x, y;
    bool hit;
  };
  for (const Hit& c : {Hit{d, m - 1, true}, Hit{d + m + 2, 2 * m + 1, true}, Hit{d - 1, m, false},
                       Hit{d + m + 3, m, false}, Hit{d, m - 2, false}, Hit{d, 2 * m + 2, false}}) {
    EXPECT_EQ(h.FilterBoxHitTest(c.x, c.y).value, c.hit ? 1 : -1) << c.x << "," << c.y;
  }
  // The same place in an unfilterable column is no hit.
  const ui::Rect r2 = columns_.HeaderItemRect(2);
  EXPECT_EQ(h.FilterBoxHitTest(r2.x + r2.w - 5 * m / 2, m).value, -1);

  EXPECT_TRUE(h.OnLButtonDown(d + 1, m));
  EXPECT_TRUE(h.MouseDown());
  EXPECT_TRUE(h.OnLButtonUp(d + 1, m));
  EXPECT_EQ(dialogs_, std::vector<int>{1});
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(std::get<0>(sent_[0]), kMsgFilterChanged);
  // Elsewhere the click goes on to the default handling.
  EXPECT_FALSE(h.OnLButtonDown(r.x + 3, m));
  EXPECT_FALSE(h.OnLButtonUp(r.x + 3, m));
}

TEST_F(Header, HotDividerRefusesTheFrontAndMarksEdges) {
  CGFlatHeader& h = list_.Header();
  bool shown = true;
  int x = -1;
  EXPECT_EQ(h.SetHotDivider(10, 10, &shown, &x), 0);  // left half of the first item
  EXPECT_FALSE(shown);
  EXPECT_EQ(h.SetHotDivider(60, 10, &shown, &x), 1);  // right half of the first
  EXPECT_TRUE(shown);
  EXPECT_EQ(x, 100);
  EXPECT_EQ(h.SetHotDivider(270, 10, &shown, &x), 3);  // right half of the last
  EXPECT_EQ(x, 280);
  EXPECT_EQ(h.SetHotDivider(900, 10, &shown, &x), -1);
  EXPECT_FALSE(shown);
  columns_.Move(2, 0);  // display positions change, the marker follows them
  EXPECT_EQ(h.SetHotDivider(10, 10, &shown, &x), 0);
  EXPECT_EQ(h.SetHotDivider(110, 10, &shown, &x), 1);
  EXPECT_EQ(x, 80);
}

TEST_F(Header, DrawItemColoursAndFilterBox) {
  CGFlatHeader& h = list_.Header();
  chooser_.Record(RecordIndex{1})->FilterEnabled = true;
  h.SetSortColumn(HeaderIndex{2}, 1);
  PixelCanvas canvas(300, 20);
  for (int i = 0; i < 3; ++i) h.DrawItem(canvas, HeaderIndex{i}, columns_.HeaderItemRect(i), false);
  ASSERT_EQ(canvas.texts.size(), 3u);
  EXPECT_EQ(canvas.texts[0].text, L"C300");
  EXPECT_EQ(canvas.texts[0].colour, ui::sys::kButtonText);
  EXPECT_EQ(canvas.texts[1].colour, kFilterGreen);
  EXPECT_EQ(canvas.texts[2].colour, kSortBlue);
  // The sort column gives up 3m on the right, the filter box 5m/2-3 more; text inset by m.
  EXPECT_EQ(canvas.texts[2].rect.w, 80 - 3 * 6 - 2 * 6);
  EXPECT_EQ(canvas.texts[1].rect.w, 100 - (5 * 6 / 2 - 3) - 2 * 6);
  const ui::Rect box = CGFlatHeader::FilterBoxRect(columns_.HeaderItemRect(1));
  EXPECT_EQ(canvas.At(box.x, box.y), ui::sys::kButtonHighlight);
  EXPECT_EQ(canvas.At(box.x + box.w - 1, box.y + box.h - 1), ui::sys::kButtonShadow);
  EXPECT_EQ(canvas.At(box.x + 3, box.y + 3), kFilterGreen);
}

TEST(CaptionBar, RaisedFrameWidthFourLeavesThreePixelsOfBackground) {
  CGCaption caption;
  caption.Create(L"Jobs", kCaptionRaised);
  const ui::Rgb bg{200, 0, 0}, inner{0, 0, 200};
  caption.SetColors(bg, inner, ui::Rgb{});
  caption.SetProperties(4, 0, 0);
  PixelCanvas canvas(60, 24);
  const ui::Rect inside = caption.DrawBackground(canvas, ui::Rect{0, 0, 60, 24});
  EXPECT_EQ(inside.x, 4);
  EXPECT_EQ(inside.y, 4);
  EXPECT_EQ(canvas.At(0, 10), ui::sys::kButtonHighlight);
  EXPECT_EQ(canvas.At(59, 10), ui::sys::kButtonShadow);
  for (int x = 1; x <= 3; ++x) EXPECT_EQ(canvas.At(x, 10), bg) << x;
  EXPECT_EQ(canvas.At(4, 10), inner);
  EXPECT_EQ(canvas.At(55, 19), inner);
  EXPECT_EQ(canvas.At(56, 19), bg);

  // Sunken with frame width 0: two frames, then the inner area from 3 pixels in.
  CGCaption sunken;
  sunken.Create(L"x", kCaptionSunken);
  sunken.SetColors(bg, inner, ui::Rgb{});
  PixelCanvas c2(20, 20);
  EXPECT_EQ(sunken.DrawBackground(c2, ui::Rect{0, 0, 20, 20}).x, 2);
  EXPECT_EQ(c2.At(0, 5), ui::sys::kButtonShadow);
  EXPECT_EQ(c2.At(1, 5), ui::sys::kButtonHighlight);

  // The text ends before the icon and the frame; an icon that does not fit is not drawn.
  caption.SetHasIcon(true);
  caption.DrawText(canvas, ui::Rect{0, 0, 60, 24});
  ASSERT_EQ(canvas.texts.size(), 1u);
  EXPECT_EQ(canvas.texts[0].rect.x, 10);
  EXPECT_EQ(canvas.texts[0].rect.w, 60 - 16 - 4 - 10);
  EXPECT_TRUE(caption.IconRect(ui::Rect{0, 0, 60, 24}).has_value());
  EXPECT_FALSE(caption.IconRect(ui::Rect{0, 0, 10, 24}).has_value());
}

TEST(MemoryDrawingSurface, FillRule) {
  const ui::Rgb target{9, 8, 7};
  EXPECT_EQ(MemDCFill(0, target), target);  // black cannot be asked for
  EXPECT_FALSE(MemDCFill(0xFFFFFFFFu, target).has_value());
  EXPECT_EQ(MemDCFill(0x5C0000u, target), (ui::Rgb{0, 0, 0x5C}));
}

}  // namespace
