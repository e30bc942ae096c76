// The column model: the filter matcher, the description, and the chooser's layout rules
// and its save and load with reordered columns.
#include <gtest/gtest.h>

#include "monitor/fieldchooser.h"
#include "monitor/monitortext.h"
#include "tests/monitor/fakecolumns.h"

namespace {

using namespace monitor;

std::wstring Strings(int id) {
  switch (id) {
    case kOpEqual: return L"equals";
    case kOpGreater: return L"is greater than";
    case kOpContains: return L"contains";
    case kStrNoFilter: return L"(no filter)";
    case kStrEmptyOperand: return L"(empty)";
    case kStrFilterAnd: return L"and";
    default: return L"col" + std::to_wstring(id);
  }
}

TEST(ColumnFilters, MatchesTable) {
  struct Case {
    int flags, op;
    const wchar_t* operand;
    const wchar_t* value;
    bool passes;
  };
  const Case cases[] = {
      {kColNumberFilter, kOpGreater, L"5", L"10", true},
      {kColNumberFilter, kOpGreater, L"5", L"5", false},
      {kColNumberFilter, kOpGreaterEqual, L"5", L"5.0 MB", true},
      {kColNumberFilter, kOpLess, L"1e3", L"999", true},
      {kColNumberFilter, kOpEqual, L"x", L"", true},  // no number reads 0
      {kColNumberFilter, kOpContains, L"1", L"1", true},  // not a numeric operator: passes
      {kColTextFilter, kOpGreater, L"5", L"10", false},
      {kColTextFilter, kOpLess, L"5", L"10", true},
      {kColTextFilter, kOpEqual, L"Abc", L"abc", false},
      {kColTextFilter, kOpNotEqual, L"Abc", L"abc", true},
      {kColTextFilter, kOpBeginsWith, L"", L"anything", true},
      {kColTextFilter, kOpBeginsWith, L"ren", L"render", true},
      {kColTextFilter, kOpNotBeginsWith, L"ren", L"render", false},
      {kColTextFilter, kOpContains, L"nde", L"render", true},
      {kColTextFilter, kOpNotContains, L"nde", L"render", false},
      {kColEqualFilter, kOpEqual, L"Idle", L"Idle", true},
      {kColEqualFilter, kOpGreater, L"a", L"b", true},  // beyond 147: passes
      {kColDateFilter, kOpEqual, L"2026-12-14", L"2026-12-14 10:00:00", true},
      {kColDateFilter, kOpGreater, L"2026-12-14", L"2026-12-15", true},
      {kColDateFilter, kOpGreater, L"2026-12-14", L"2026-12-14", false},
      {kColDateFilter, kOpLessEqual, L"12/14/2026", L"2026-12-14", true},
      {kColDateFilter, kOpLess, L"2026-12-14", L"not a date", true},
      {kColDateFilter, kOpLess, L"2026-02-30", L"2020-01-01", true},  // impossible date passes
      {kColDateFilter | kColEqualFilter, kOpNotEqual, L"2026-12-14", L"2026-12-13", true},
  };
  for (const Case& c : cases) {
    GListColumns list;
    auto r = std::make_unique<ListColumns>();
    r->flags = c.flags | kColShown;
    r->FilterEnabled = true;
    r->CurOperator = c.op;
    r->CurOperand = c.operand;
    const RecordIndex i = list.Add(std::move(r));
    EXPECT_EQ(list.Matches(i, c.value), c.passes) << c.flags << " " << c.op << " " << c.operand << " ? " << c.value;
    // Off or not shown: every row passes.
    list.At(i)->flags &= ~kColShown;
    EXPECT_TRUE(list.Matches(i, c.value));
  }
  GListColumns none;
  EXPECT_TRUE(none.Matches(RecordIndex{3}, L"x"));
  // What the job views print reads back as the same day.
  const tag_GTIME t{2026, 12, 1, 14, 23, 59, 0, 0};
  EXPECT_EQ(ParseFilterDate(FormatQueueTime(t)), ParseFilterDate(L"2026-12-14"));
  EXPECT_EQ(*ParseFilterDate(L"1970-01-02"), 1.0);
}

TEST(ColumnFilters, DescriptionOperandsAndClearing) {
  CGFieldChooser chooser(Strings, nullptr);
  FakeColumns list;
  const RecordIndex name = chooser.AddColumn(300, 100, kColDefault | kColTextFilter, 0);
  const RecordIndex size = chooser.AddColumn(301, 60, kColDefault | kColNumberFilter, 1);
  chooser.AddColumn(302, 60, kColDefault, 0);
  chooser.Init(L"JobList", &list, nullptr, nullptr);
  GListColumns& cols = chooser.Columns();
  EXPECT_EQ(cols.FilterableCount(), 2);
  EXPECT_EQ(cols.FilterDescription(Strings), L"(no filter)");
  cols.At(name)->FilterEnabled = true;
  cols.At(name)->CurOperator = kOpContains;
  cols.At(size)->FilterEnabled = true;
  cols.At(size)->CurOperator = kOpGreater;
  cols.At(size)->CurOperand = L"5";
  EXPECT_EQ(cols.FilterDescription(Strings), L"col300 contains (empty) and col301 is greater than 5");
  EXPECT_EQ(cols.OperatorName(size, Strings), L"is greater than");
  EXPECT_EQ(cols.AddOperand(name, L"b"), 0);
  EXPECT_EQ(cols.AddOperand(name, L"a"), 1);
  EXPECT_EQ(cols.AddOperand(name, L"b"), 0);
  EXPECT_EQ(cols.FindOperand(name, L"B"), -1);
  EXPECT_EQ(cols.AddOperand(RecordIndex{9}, L"b"), -1);
  EXPECT_EQ(chooser.FilteredIndexById(301), size);
  // Removing a filtered column lifts its filter until it is shown again.
  chooser.RemoveColumnAt(HeaderIndex{1});
  EXPECT_EQ(chooser.FilteredIndexById(301), RecordIndex{});
  EXPECT_TRUE(cols.Matches(size, L"1"));
  cols.ClearFilters();
  EXPECT_FALSE(cols.AnyFilterActive());
  EXPECT_EQ(cols.FilterDescription(Strings), L"(no filter)");
}

class Chooser : public ::testing::Test {
 protected:
  void SetUp() override {
    // 11 columns; the first locked, five in the default layout, three filterable.
    chooser_.AddColumn(300, 120, kColDefault | kColLocked | kColTextFilter, 0);
    for (int i = 1; i < 11; ++i) {
      const int flags = (i < 5 ? kColDefault : 0) | (i == 2 ? kColNumberFilter : 0) | (i == 6 ? kColDateFilter : 0);
      chooser_.AddColumn(300 + i, 50 + i, flags, i % 3);
    }
  }
  std::vector<int> Ids() const {
    std::vector<int> ids;
    for (int h : list_.ColumnOrder()) ids.push_back(static_cast<int>(list_.ColumnData(h)));
    return ids;
  }
  int changed_ = 0;
  CGFieldChooser chooser_{Strings, [this](int m, int, int) { changed_ += m == kMsgColumnsChanged; }};
  FakeColumns list_;
};

TEST_F(Chooser, DefaultLayoutInsertRemoveAndDrops) {
  chooser_.Init(L"JobList", &list_, nullptr, nullptr);
  EXPECT_EQ(Ids(), (std::vector<int>{300, 301, 302, 303, 304}));
  EXPECT_EQ(chooser_.ChooserItems().size(), 6u);
  EXPECT_EQ(chooser_.ChooserItems()[0], RecordIndex{5});
  EXPECT_GT(changed_, 0);
  // A locked column cannot be removed.
  chooser_.RemoveColumnAt(HeaderIndex{0});
  EXPECT_EQ(chooser_.ShownCount(), 5);
  chooser_.RemoveColumnAt(HeaderIndex{2});
  EXPECT_EQ(Ids(), (std::vector<int>{300, 301, 303, 304}));
  // Drop from the chooser: in front of the first column refused, else inserted there.
  ASSERT_TRUE(chooser_.BeginDrag(0));  // record 2 (the removed one) is first now
  EXPECT_EQ(chooser_.DraggedRecord(), RecordIndex{2});
  chooser_.Dragging(0);
  EXPECT_FALSE(chooser_.Dropped());
  EXPECT_FALSE(chooser_.IsDragging());
  ASSERT_TRUE(chooser_.BeginDrag(0));
  chooser_.Dragging(1);
  EXPECT_TRUE(chooser_.Dropped());
  EXPECT_EQ(Ids(), (std::vector<int>{300, 302, 301, 303, 304}));
  EXPECT_FALSE(chooser_.BeginDrag(99));
  // Into an empty list the column goes first, whatever the position.
  chooser_.RemoveAllColumns();
  chooser_.RefreshChooser(false);
  ASSERT_TRUE(chooser_.BeginDrag(3));
  chooser_.Dragging(-1);
  EXPECT_TRUE(chooser_.Dropped());
  EXPECT_EQ(Ids(), (std::vector<int>{303}));
}

TEST_F(Chooser, SaveAndLoadWithReorderedColumnsAndFilters) {
  chooser_.Init(L"JobList", &list_, nullptr, nullptr);
  chooser_.InsertColumn(RecordIndex{6}, 5);  // the date column, shown last
  list_.Move(0, 3);                          // the user drags the locked column to the middle
  list_.Move(4, 0);                          // and another one to the front
  list_.SetColumnFormat(2, 2);
  ListColumns* date = chooser_.Record(RecordIndex{6});
  date->FilterEnabled = true;
  date->CurOperator = kOpLess;
  date->CurOperand = L"2026-12-24";
  const std::vector<int> ids = Ids();

  nrXml doc;
  ASSERT_TRUE(doc.Parse("<QueueMonitorView/>"));
  TiXmlNode* root = doc.FindPath(L"/QueueMonitorView");
  ASSERT_TRUE(chooser_.Save(doc, root));
  QSString::CStr xml;
  ASSERT_TRUE(doc.WriteBranchContent(xml, root));

  // A second chooser with the same registered columns loads the layout and the filters.
  CGFieldChooser other(Strings, nullptr);
  for (int i = 0; i < 11; ++i) {
    other.AddColumn(300 + i, 10, chooser_.Record(RecordIndex{i})->flags & ~kColShown, 0);
  }
  FakeColumns list2;
  other.Init(L"JobList", &list2, &doc, root);  // without filters
  std::vector<int> loaded;
  for (int h : list2.ColumnOrder()) loaded.push_back(static_cast<int>(list2.ColumnData(h)));
  EXPECT_EQ(loaded, ids);
  EXPECT_FALSE(other.Record(RecordIndex{6})->FilterEnabled);
  for (size_t p = 0; p < ids.size(); ++p) {
    EXPECT_EQ(list2.ColumnWidth(list2.order[p]), list_.ColumnWidth(list_.order[p]));
    EXPECT_EQ(list2.ColumnFormat(list2.order[p]), list_.ColumnFormat(list_.order[p]));
  }
  ASSERT_TRUE(other.Load(doc, root, true));
  EXPECT_TRUE(other.Record(RecordIndex{6})->FilterEnabled);
  EXPECT_EQ(other.Record(RecordIndex{6})->CurOperator, kOpLess);
  EXPECT_EQ(other.Record(RecordIndex{6})->CurOperand, L"2026-12-24");

  // A layout that names no known column (another language) falls back to the default.
  nrXml foreign;
  ASSERT_TRUE(foreign.Parse(
      "<QueueMonitorView><ColumnInfo_JobList><Column><Header>Nom</Header><Format>0</Format><Width>9</Width>"
      "</Column></ColumnInfo_JobList></QueueMonitorView>"));
  FakeColumns list3;
  other.Init(L"JobList", &list3, &foreign, foreign.FindPath(L"/QueueMonitorView"));
  EXPECT_EQ(list3.ColumnCount(), 5);
  // Another list's name finds nothing and changes nothing.
  other.Init(L"SrvList", &list3, &doc, root);
  EXPECT_EQ(list3.ColumnCount(), 5);
}

}  // namespace
