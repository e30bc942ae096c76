// The monitor's controls on Qt's offscreen platform: the report list's three index spaces
// under real header moves, the chooser and header on it with a saved layout, the caption
// bar painted into a memory drawing surface, and the column filter dialog by control id.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "monitor/columnfilterdlg.h"
#include "monitor/listpane.h"
#include "tests/platform/ui/offscreenapp.h"

namespace {

using namespace monitor;

using ui_test::TheApp;

// Turns a text id into "S" plus its digits, so an expected caption such as S61260 names its column
// id without a language file.
std::wstring PaneStrings(int id) { return L"S" + std::to_wstring(id); }

// The first field is the column id that ColumnData() reports. The first six entries have an odd
// third field and are the six the default layout shows; the other five have an even one and start
// in the chooser, in table order.
const std::vector<ColumnSpec> kColumns = {
    {61256, 140, 13, 0}, {61267, 50, 21, 2},  {61257, 50, 17, 2},  {61247, 70, 33, 0},
    {61258, 80, 9, 0},   {61259, 80, 9, 0},   {61260, 100, 8, 0},  {61261, 120, 8, 0},
    {61262, 100, 64, 0}, {61263, 100, 64, 0}, {61264, 100, 64, 0},
};

// Three numberings meet here: ColumnOrder() maps a display position to a header index, and
// ColumnData() maps a header index to a column id. Header indexes survive a move, so a check on
// what the user sees has to go through ColumnOrder() first.
TEST(ReportListOffscreen, HeaderMovesKeepIndexesAndSaveWalksDisplayOrder) {
  ui::Frame frame(TheApp());
  std::vector<std::tuple<int, int, int>> messages;
  ListPane pane(frame, PaneStrings, [&](int m, int w, int l) { messages.emplace_back(m, w, l); });
  frame.SetClient(pane.Root());
  pane.SetupColumns(L"JobList", kColumns, 102, nullptr, nullptr);
  frame.Place(ui::Placement{0, 0, 900, 400});
  frame.Show();
  ui::ReportList& list = pane.List();
  ASSERT_EQ(list.ColumnCount(), 6);  // the columns of the default layout
  EXPECT_EQ(pane.ChooserBox().Items(),
            (std::vector<std::wstring>{L"S61260", L"S61261", L"S61262", L"S61263", L"S61264"}));

  // The user drags the first header to the end: header indexes stay, display order changes.
  list.MoveColumn(0, 5);
  // The display order is now 1, 2, 3, 4, 5, 0: header 0 stands last on screen and still carries id
  // 61256.
  EXPECT_EQ(list.ColumnOrder().back(), 0);
  EXPECT_EQ(list.ColumnData(0), 61256);
  const ui::Rect moved = list.HeaderItemRect(0);
  EXPECT_GT(moved.x, list.HeaderItemRect(1).x);
  // A click on it sorts by its record id.
  pane.HeaderClicked(0);
  // Stops the test on an empty list, where back() would be undefined.
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), std::make_tuple(static_cast<int>(kMsgSort), 61256, 1));

  // Drag the chooser's column in after the first displayed column.
  ASSERT_TRUE(pane.BeginDrag(0));
  int sx = 0, sy = 0;
  // After the move the first displayed column is header 1. The drop point, 3 pixels inside its
  // right edge, is in its right half, so the new column goes behind it, to display position 1.
  const ui::Rect first = list.HeaderItemRect(list.ColumnOrder()[0]);
  list.HeaderPointToScreen(first.x + first.w - 3, 5, &sx, &sy);
  pane.Dragging(sx, sy);
  pane.EndDrag(true);
  ASSERT_EQ(list.ColumnCount(), 7);
  EXPECT_EQ(list.ColumnData(list.ColumnOrder()[1]), 61260);
  EXPECT_EQ(pane.ChooserBox().Items().size(), 4u);
  // Over the left half of the first column the drop is refused.
  ASSERT_TRUE(pane.BeginDrag(0));
  list.HeaderPointToScreen(2, 5, &sx, &sy);
  pane.Dragging(sx, sy);
  pane.EndDrag(true);
  EXPECT_EQ(list.ColumnCount(), 7);

  // The saved layout goes into an in-memory document, from which a second pane then builds its
  // columns.
  nrXml doc;
  ASSERT_TRUE(doc.Parse("<QueueMonitorView/>"));
  TiXmlNode* root = doc.FindPath(L"/QueueMonitorView");
  ASSERT_TRUE(pane.Chooser().Save(doc, root));
  std::vector<int64_t> ids;
  // Collects ids in display order instead of header indexes, because the reloaded list may number
  // its headers differently while showing the same sequence.
  for (int h : list.ColumnOrder()) ids.push_back(list.ColumnData(h));

  ui::Frame frame2(TheApp());
  ListPane pane2(frame2, PaneStrings, [](int, int, int) {});
  frame2.SetClient(pane2.Root());
  pane2.SetupColumns(L"JobList", kColumns, 102, &doc, root);
  std::vector<int64_t> loaded;
  for (int h : pane2.List().ColumnOrder()) loaded.push_back(pane2.List().ColumnData(h));
  EXPECT_EQ(loaded, ids);
  frame2.Destroy();
  frame.Destroy();
}

TEST(ReportListOffscreen, HeaderPaintsThroughTheHandlerAndFilterBoxClickOpensTheDialog) {
  ui::Frame frame(TheApp());
  int filterChanged = 0;
  // The comparison adds 1 for a filter change and 0 for any other message, so sorting or layout
  // messages cannot disturb the count.
  ListPane pane(frame, PaneStrings, [&](int m, int, int) { filterChanged += m == kMsgFilterChanged; });
  frame.SetClient(pane.Root());
  pane.SetupColumns(L"JobList", kColumns, 102, nullptr, nullptr);
  frame.Place(ui::Placement{0, 0, 900, 300});
  frame.Show();
  // Swap in a dialog that answers OK at once after turning the filter on.
  pane.Ctrl().Header().SetFilterDialog([&](HeaderIndex index) {
    CColumnFilterDlg dialog(pane.Chooser(), index, PaneStrings);
    // The callback plays the user: it works the controls and presses OK itself, so the modal call
    // returns with nobody at the screen.
    return dialog.DoModal(&frame, [](ui::Dialog& d) {
      // The operator stays disabled until the filter is switched on, so the order of these presses
      // matters.
      EXPECT_FALSE(d.IsEnabled(kIdcOperator));
      d.Press(kIdcFilterOn);
      EXPECT_TRUE(d.IsEnabled(kIdcOperator));
      EXPECT_TRUE(d.IsEnabled(kIdcOperand));
      d.SetComboSelection(kIdcOperator, 2);
      d.SetText(kIdcOperand, L"5");
      d.Press(ui::kIdOk);
    });
  });
  // The priority column (number filter) at header index 2.
  const ui::Rect r = pane.List().HeaderItemRect(2);
  const int m = CGFlatHeader::kMargin;
  // Aims inside the filter box, two and a half margins left of the column's right edge. The
  // division is in integers: a margin of 5 would give 12, not 12.5.
  const int x = r.x + r.w - 5 * m / 2 + 1, y = m + 1;
  EXPECT_TRUE(pane.HeaderPress(x, y));
  EXPECT_TRUE(pane.HeaderRelease(x, y));
  EXPECT_EQ(filterChanged, 1);
  const ListColumns* priority = pane.Chooser().RecordAt(HeaderIndex{2});
  EXPECT_TRUE(priority->FilterEnabled);
  EXPECT_EQ(priority->CurOperator, kOpGreater);
  EXPECT_EQ(priority->CurOperand, L"5");
  // 10 passes "greater than 5" only when compared as numbers; as text, "10" sorts before "5".
  EXPECT_TRUE(pane.Chooser().Columns().Matches(pane.Chooser().RecordIndexAt(HeaderIndex{2}), L"10"));

  // Painting the header: the filter box of the filtered column is green on screen.
  ui::Surface surface(900, 30, &ui::sys::kWindow);
  // The item is drawn at the surface's origin, not at its place in the header, so the box below is
  // computed from the same rectangle.
  pane.DrawHeaderItem(surface.Draw(), 2, ui::Rect{0, 0, r.w, 22}, false);
  const ui::Rect box = CGFlatHeader::FilterBoxRect(ui::Rect{0, 0, r.w, 22});
  EXPECT_EQ(surface.Pixel(box.x + 3, box.y + 3), kFilterGreen);
  EXPECT_EQ(surface.Pixel(box.x, box.y), ui::sys::kButtonHighlight);
  frame.Destroy();
}

TEST(ReportListOffscreen, FilterDialogOffersTheOperatorsOfTheColumnKindAndCancelKeepsTheRecord) {
  // Qt needs its application object before the first widget is built.
  TheApp();
  struct Case {
    int flags;
    size_t operators;
  };
  for (const Case& c : {Case{kColTextFilter, 10}, Case{kColNumberFilter, 6}, Case{kColEqualFilter | kColDateFilter, 2}}) {
    ListColumns record;
    record.caption = L"Col";
    record.flags = c.flags | kColShown;
    record.CurOperator = kOpNotContains;  // beyond a short list: its last entry
    record.operands = {L"a", L"bb"};
    ui::Dialog d(nullptr, L"t");
    d.AddLabel(kIdcCaption, L"");
    d.AddRadio(kIdcNoFilter, L"off", true);
    d.AddRadio(kIdcFilterOn, L"on", false);
    d.AddCombo(kIdcOperator, L"op", false);
    d.AddCombo(kIdcOperand, L"value", true);
    CColumnFilterDlg::InitDialog(d, record, PaneStrings);
    EXPECT_EQ(d.ComboItems(kIdcOperator).size(), c.operators);
    // The expected selection is the last entry of each list: 9 of ten, 5 of six and 1 of two.
    EXPECT_EQ(d.ComboSelection(kIdcOperator), static_cast<int>(c.operators) - 1);
    EXPECT_EQ(d.ComboItems(kIdcOperand), record.operands);
    EXPECT_EQ(d.Text(kIdcCaption), L"Col");
  }
  ui::Frame frame(TheApp());
  CGFieldChooser chooser(PaneStrings, nullptr);
  ui::ReportList list;
  chooser.AddColumn(1, 50, kColDefault | kColTextFilter, 0);
  chooser.Init(L"L", &list, nullptr, nullptr);
  CColumnFilterDlg dialog(chooser, HeaderIndex{0}, PaneStrings);
  // The filter is switched on before Cancel, so a dialog that wrote to the record at once would be
  // caught by the check that follows.
  EXPECT_FALSE(dialog.DoModal(&frame, [](ui::Dialog& d) {
    d.Press(kIdcFilterOn);
    d.Press(ui::kIdCancel);
  }));
  EXPECT_FALSE(chooser.Record(RecordIndex{0})->FilterEnabled);
  // The list has a single column, so index 5 has no record. No callback is passed: DoModal has to
  // return false by itself, as nothing here would answer an open dialog.
  CColumnFilterDlg none(chooser, HeaderIndex{5}, PaneStrings);
  EXPECT_FALSE(none.DoModal(&frame));
}

TEST(UiOffscreen, NumberedPostsFromAnotherThreadReachTheirHandlerWithTheirNumber) {
  ui::App& app = TheApp();
  std::vector<uint32_t> got;
  app.OnMessageParam(1036, [&](uint32_t id) {
    got.push_back(id);
    if (got.size() == 3) app.Quit(0);
  });
  std::thread poster([&] {
    for (uint32_t id : {1001u, 1002u, 1003u}) app.PostParam(1036, id);
  });
  // The poster has finished before Run() starts, so the three posts must wait in the queue, in
  // order, until the loop takes them.
  poster.join();
  app.Later(5000, [&] { app.Quit(1); });  // a deadline, not a wait
  // Run() returns the code given to Quit: 0 from the third message, 1 from the deadline.
  EXPECT_EQ(app.Run(), 0);
  EXPECT_EQ(got, (std::vector<uint32_t>{1001, 1002, 1003}));
}

TEST(UiOffscreen, FlatSplitterKeepsItsPaneSizes) {
  ui::Frame frame(TheApp());
  ui::Splitter splitter(true);
  ui::DrawnControl top(24), bottom(24);
  ui::Stack lower;
  ui::ReportList list;
  lower.Add(bottom, false);
  lower.Add(list, true);
  splitter.Add(top);
  splitter.Add(lower);
  frame.SetClient(splitter);
  frame.Place(ui::Placement{0, 0, 400, 400});
  frame.Show();
  // The sizes add up to 324 in a frame 400 high, so only the upper pane's 24 is checked exactly,
  // not the lower pane's share.
  splitter.SetSizes({24, 300});
  const std::vector<int> sizes = splitter.Sizes();
  ASSERT_EQ(sizes.size(), 2u);
  EXPECT_EQ(sizes[0], 24);
  frame.Destroy();
}

TEST(CaptionOffscreen, RaisedFrameWidthFourOnTheRealCanvas) {
  TheApp();
  CGCaption caption;
  caption.Create(L"A long caption text that cannot fit", kCaptionRaised);
  caption.SetProperties(4, 0, 0);
  const ui::Rgb ink{0, 0, 92};
  caption.SetColors(ui::sys::kButtonFace, ui::sys::kButtonShadow, ink);
  ui::Surface surface(120, 24, nullptr);  // unfilled: the caption covers every pixel
  caption.Paint(surface.Draw(), ui::Rect{0, 0, 120, 24});
  // A raised frame has a light line on the left and top and a dark one on the right and bottom,
  // each at the outermost pixel: 119 and 23 are the last column and row of 120 by 24.
  EXPECT_EQ(surface.Pixel(0, 12), ui::sys::kButtonHighlight);
  EXPECT_EQ(surface.Pixel(5, 0), ui::sys::kButtonHighlight);
  EXPECT_EQ(surface.Pixel(119, 12), ui::sys::kButtonShadow);
  EXPECT_EQ(surface.Pixel(5, 23), ui::sys::kButtonShadow);
  for (int x = 1; x <= 3; ++x) EXPECT_EQ(surface.Pixel(x, 12), ui::sys::kButtonFace) << x;
  EXPECT_EQ(surface.Pixel(4, 12), ui::sys::kButtonShadow);   // inner area
  // With a frame of 4 the inner area ends at x = 120 - 4 - 1 = 115 and y = 24 - 4 - 1 = 19. It has
  // the same colour as the dark outer line, so the face-coloured pixel at 116 is what proves the
  // frame lies between them.
  EXPECT_EQ(surface.Pixel(115, 19), ui::sys::kButtonShadow);
  EXPECT_EQ(surface.Pixel(116, 19), ui::sys::kButtonFace);
  // Text pixels appear, and only right of the 10-pixel indent.
  bool text = false;
  for (int x = 0; x < 120; ++x) {
    for (int y = 4; y < 20; ++y) {
      // Only pixels of the exact ink colour count; smoothed glyph edges are blends and are passed
      // over.
      if (surface.Pixel(x, y) == ink) {
        EXPECT_GE(x, 10);
        text = true;
      }
    }
  }
  // Without this a caption that drew no text would pass, since the indent check runs only on ink
  // pixels.
  EXPECT_TRUE(text);
}

}  // namespace
