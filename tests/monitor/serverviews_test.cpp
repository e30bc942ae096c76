// The server list's rules (display state, look, comparator, schedule hand-over) and the
// weekly schedule grid, over a fake cache.
#include <gtest/gtest.h>

#include <cwchar>

#include "monitor/serverstate.h"
#include "monitor/weekschedule.h"
#include "tests/monitor/fakecache.h"

namespace {

using monitor::ServerComparator;
using monitor::ServerSortRow;
using monitor::WeekHour;
using monitor::WeekScheduleGrid;

// A server with status 1 and each day's mask set to all hours, so that a test sees no
// out-of-schedule state unless it clears an hour itself.
tag_nrServer Server(const wchar_t* name, uint32_t status = 1) {
  tag_nrServer s{};
  std::wcsncpy(s.SysInfo.ComputerName, name, 255);
  for (auto& d : s.Schedule.Days) d = kScheduleAllHours;
  s.CurStatus = status;
  return s;
}

using monitor_test::Strings;

TEST(ServerDisplayState, FollowsScheduleStatusCacheAndSelectedJob) {
  monitor_test::FakeCache cache;
  cache.Add(monitor_test::MakeRecord(7, L"cached"));
  // Day 1 is Monday, counting from Sunday as 0; the hour is the bit number in that day's mask.
  const WeekHour monday10{1, 10};
  tagQstJobServer failedActive{};
  failedActive.SrvActive = true;
  failedActive.SrvRTFailed = true;
  tagQstJobServer failedInactive = failedActive;
  failedInactive.SrvActive = false;

  EXPECT_EQ(monitor::ServerDisplayState(nullptr, monday10, cache, nullptr), 0);

  // The failed entry counts only while its SrvActive is set, and it turns status 1 into 3 but
  // leaves 0 and 4 alone. Status 2 becomes 6 when the cache lacks the job: 7 was added above, 99
  // was not. A status such as 9 passes through unchanged.
  struct Case {
    uint32_t status, job;
    const tagQstJobServer* entry;
    int state;
  } cases[] = {
      {0, 0, &failedActive, 0},    // absent stays absent even when failed on the job
      {1, 0, nullptr, 1},
      {2, 7, nullptr, 2},
      {2, 99, &failedActive, 6},   // busy on a job the cache does not hold
      {4, 0, &failedActive, 4},
      {1, 0, &failedActive, 3},    // failed on the single selected job
      {2, 7, &failedInactive, 2},  // failed but no longer assigned
      {9, 0, nullptr, 9},
  };
  for (const Case& c : cases) {
    tag_nrServer s = Server(L"a", c.status);
    s.CurrentJob = c.job;
    EXPECT_EQ(monitor::ServerDisplayState(&s, monday10, cache, c.entry), c.state) << c.status << " " << c.job;
  }
  // Outside the schedule wins over any status: Monday 10:00 cleared.
  tag_nrServer off = Server(L"a", 2);
  // By its status this server would be in state 6, as job 99 is not cached; the cleared bit 10
  // turns that into 5. One hour later bit 11 is still set, and 6 comes through again.
  off.CurrentJob = 99;
  off.Schedule.Days[1] &= ~(1u << 10);
  EXPECT_EQ(monitor::ServerDisplayState(&off, monday10, cache, nullptr), 5);
  EXPECT_EQ(monitor::ServerDisplayState(&off, WeekHour{1, 11}, cache, nullptr), 6);
}

TEST(ServerDisplayState, TextImageAndColourPerState) {
  struct Case {
    int state, text, image;
    uint32_t colour;
  } cases[] = {
      {0, 61204, 0, 0x5C5C5C}, {1, 61227, 1, 0x5C0000}, {2, 61206, 2, 0x008000}, {3, 61225, 3, 0x0000C0},
      {4, 61204, 0, 0x5C5C5C}, {5, 61363, 0, 0x5C5C5C}, {6, 61225, 3, 0x0000C0}, {7, 61250, 0, 0x5C0000},
  };
  tagQstJobServer active{};
  active.SrvActive = true;
  tagQstJobServer inactive{};
  for (const Case& c : cases) {
    const auto plain = monitor::ServerStateTextAndImage(c.state, nullptr);
    EXPECT_EQ(plain.textId, c.text) << c.state;
    EXPECT_EQ(plain.image, c.image) << c.state;
    // An active entry moves the image four on, so state 3 goes from image 3 to 7. An inactive
    // entry gives the same image as none.
    EXPECT_EQ(monitor::ServerStateTextAndImage(c.state, &active).image, c.image + 4) << c.state;
    EXPECT_EQ(monitor::ServerStateTextAndImage(c.state, &inactive).image, c.image) << c.state;
    EXPECT_EQ(monitor::ServerTextColour(c.state), c.colour) << c.state;
  }
}

// A cache that knows one server error on job 7, as the server sent it: two lines, each with
// its line end (the cell shows one line).
class ErrorCache : public monitor_test::FakeCache {
 public:
  bool GetJobServerErrorByHandle(uint32_t handle, tag_GMAC, QSString::CStr& text) override {
    if (handle != 7) return false;
    text = L"frame 12\r\nfailed\r\n";
    return true;
  }
};

TEST(ServerCells, TextsPerColumnAndState) {
  ErrorCache cache;
  cache.Add(monitor_test::MakeRecord(7, L"shot"));
  const monitor::StringLookup strings = Strings;
  tag_nrServer s = Server(L"node1", 2);
  s.CurrentJob = 7;
  s.SysInfo.NumCpus = 16;
  // Memory is in bytes, so this gives 512.00M; the disk space below is in kilobytes, so 2048 gives
  // 2.00M.
  s.SysInfo.TotalMemory = 512u << 20;
  s.SysInfo.WorkDiskSpace = 2048;
  s.PerfIndex = 1.2345f;
  std::wcscpy(s.SysInfo.IPAddress, L"127.0.0.1");
  nrCModuleInfoList modules;
  tag_nrModuleInfo plugin{}, own{};
  // The type 4 module is added first, so column 61261 has to pick the entry of type 2 and cannot
  // just take the first one.
  plugin.Type = 4;
  std::wcscpy(plugin.Description, L"a plug-in");
  own.Type = 2;
  std::wcscpy(own.Description, L"render server 3");
  modules.Add(&plugin, 1);
  modules.Add(&own, 1);

  monitor::ServerCellContext one{cache, strings, true, 7};
  monitor::ServerCellContext none{cache, strings, false, 0};
  // The state passed in decides, not the record: CurrentJob stays 7, yet state 1 shows s61235 in
  // column 61218. Column 61230 has texts of its own for states 0 and 6. In the error text the line
  // end between the two lines becomes one space and the last one is dropped.
  struct Case {
    int column, state;
    const monitor::ServerCellContext* context;
    const wchar_t* text;
  } cases[] = {
      {61245, 2, &one, L"node1"},       {61248, 2, &one, L"s61206"},   {61218, 2, &one, L"shot"},
      {61218, 1, &one, L"s61235"},      {61217, 2, &one, L"16"},       {61230, 2, &one, L"frame 12 failed"},
      {61230, 2, &none, L"s61235"},     {61230, 0, &one, L"s61276"},   {61230, 6, &one, L"s61403"},
      {61251, 2, &one, L"s61250"},      {61233, 2, &one, L"512.00M"},  {61255, 2, &one, L"2.00M"},
      {61228, 2, &one, L"1.23"},        {61229, 2, &one, L"127.0.0.1"}, {61261, 2, &one, L"render server 3"},
  };
  for (const Case& c : cases) {
    std::wstring text = L"old";
    ASSERT_TRUE(monitor::ServerCellText(c.column, s, c.state, &modules, *c.context, text)) << c.column;
    EXPECT_EQ(text, c.text) << c.column << " state " << c.state;
  }
  std::wstring text = L"kept";
  // An unknown column returns false and leaves the caller's text; a known one without a module
  // list returns true with an empty text.
  EXPECT_FALSE(monitor::ServerCellText(12345, s, 1, &modules, one, text));
  EXPECT_EQ(text, L"kept");
  ASSERT_TRUE(monitor::ServerCellText(61261, s, 1, nullptr, one, text));
  EXPECT_EQ(text, L"");
}

TEST(ServerComparator, ParsesAddressesAndMemory) {
  EXPECT_EQ(monitor::ParseIpv4(L"10.0.0.1"), 0x0A000001u);
  EXPECT_EQ(monitor::ParseIpv4(L"192.168.0.1"), 0xC0A80001u);
  // 0xFFFFFFFF is the answer for text that is no address. The last entry fails although its first
  // part has the value 1, as it is written with four digits.
  for (const wchar_t* bad : {L"", L"1.2.3", L"1.2.3.4.5", L"256.1.1.1", L"1.2.3.x", L"1..2.3", L"0001.1.1.1"})
    EXPECT_EQ(monitor::ParseIpv4(bad), 0xFFFFFFFFu) << bad;
  tag_GSYSINFO info{};
  info.TotalMemory = 3u << 20 | 5;
  EXPECT_EQ(monitor::MemoryMegabytes(info), 3u);
  // Once TotalMemoryF is set it takes the place of TotalMemory, hence 8 and not 3; the 100 bytes
  // over are cut off.
  info.TotalMemoryF = 8.0f * 1048576.0f + 100.0f;
  EXPECT_EQ(monitor::MemoryMegabytes(info), 8u);
}

TEST(ServerComparator, OrdersByColumnBothDirections) {
  monitor_test::FakeCache cache;
  ServerSortRow a, b;
  // The names put a behind b, so where a column ties, the fall-back to the name shows as a result
  // above 0 in ascending order.
  a.record = Server(L"zeta");
  b.record = Server(L"alpha");
  // Addresses compare as numbers: 9.0.0.1 before 10.0.0.1, against their text order.
  std::wcscpy(a.record.SysInfo.IPAddress, L"9.0.0.1");
  std::wcscpy(b.record.SysInfo.IPAddress, L"10.0.0.1");
  // The last argument is the direction, 1 ascending and 0 descending.
  EXPECT_LT(ServerComparator(cache, Strings, monitor::kSrvColIp, 1).Compare(a, b), 0);
  EXPECT_GT(ServerComparator(cache, Strings, monitor::kSrvColIp, 0).Compare(a, b), 0);
  // Equal addresses have no tie-break.
  std::wcscpy(b.record.SysInfo.IPAddress, L"9.0.0.1");
  EXPECT_EQ(ServerComparator(cache, Strings, monitor::kSrvColIp, 1).Compare(a, b), 0);

  // Empty user name: compared by name alone.
  std::wcscpy(a.record.SysInfo.User, L"aaa");
  EXPECT_GT(ServerComparator(cache, Strings, monitor::kSrvColUser, 1).Compare(a, b), 0);
  std::wcscpy(b.record.SysInfo.User, L"bbb");
  EXPECT_LT(ServerComparator(cache, Strings, monitor::kSrvColUser, 1).Compare(a, b), 0);

  // Memory in whole megabytes: a few bytes more tie and fall back to the name.
  a.record.SysInfo.TotalMemory = (64u << 20) + 10;
  b.record.SysInfo.TotalMemory = 64u << 20;
  EXPECT_GT(ServerComparator(cache, Strings, monitor::kSrvColMemory, 1).Compare(a, b), 0);
  b.record.SysInfo.TotalMemoryF = 128.0f * 1048576.0f;
  EXPECT_LT(ServerComparator(cache, Strings, monitor::kSrvColMemory, 1).Compare(a, b), 0);

  // Performance to four decimals; the state by its text; the name by code units.
  a.record.PerfIndex = 1.00001f;
  b.record.PerfIndex = 1.0f;
  EXPECT_GT(ServerComparator(cache, Strings, monitor::kSrvColPerf, 1).Compare(a, b), 0);  // tie, name
  a.record.PerfIndex = 1.5f;
  EXPECT_GT(ServerComparator(cache, Strings, monitor::kSrvColPerf, 1).Compare(a, b), 0);
  a.state = 1;  // "s61227"
  b.state = 2;  // "s61206"
  // By number state 1 would come first; by text s61227 comes after s61206.
  EXPECT_GT(ServerComparator(cache, Strings, monitor::kSrvColState, 1).Compare(a, b), 0);
  std::wcscpy(b.record.SysInfo.ComputerName, L"Zeta");  // upper case sorts first
  // Column -1 sorts by name: Z is 0x5A and z is 0x7A, so zeta comes after Zeta.
  EXPECT_GT(ServerComparator(cache, Strings, -1, 1).Compare(a, b), 0);
  EXPECT_LT(ServerComparator(cache, Strings, -1, 0).Compare(a, b), 0);
}

TEST(ServerComparator, JobColumnUsesCacheNamesAndSortingSurvivesEmptyTexts) {
  monitor_test::FakeCache cache;
  cache.Add(monitor_test::MakeRecord(1, L"beta"));
  cache.Add(monitor_test::MakeRecord(2, L"alpha"));
  std::vector<ServerSortRow> rows(4);
  rows[0].record = Server(L"d");
  rows[0].record.CurrentJob = 1;
  rows[1].record = Server(L"c");
  rows[1].record.CurrentJob = 2;
  rows[2].record = Server(L"b");
  rows[2].record.CurrentJob = 55;  // not cached: the "none" text
  rows[3].record = Server(L"");
  // The rows mix a job that is not cached with an empty name; what is checked here is that all
  // four are still there, not their places.
  monitor::SortServerRows(rows, ServerComparator(cache, Strings, monitor::kSrvColJob, 1));
  ASSERT_EQ(rows.size(), 4u);
  // Non-transitive orders never lose or duplicate rows.
  std::vector<ServerSortRow> many(200);
  for (size_t i = 0; i < many.size(); ++i)
    many[i].record = Server(i % 3 == 0 ? L"" : (i % 2 ? L"x" : L"y"));
  monitor::SortServerRows(many, ServerComparator(cache, Strings, -1, 1));
  EXPECT_EQ(many.size(), 200u);
  std::vector<ServerSortRow> three(3);
  three[0].record = Server(L"c");
  three[0].record.CurrentJob = 1;  // beta
  three[1].record = Server(L"b");
  three[1].record.CurrentJob = 2;  // alpha
  three[2].record = Server(L"a");
  three[2].record.CurrentJob = 1;  // beta, ties to name "a"
  // The expected order is b, a, c: alpha comes before beta, and the two beta rows are then ordered
  // by name.
  monitor::SortServerRows(three, ServerComparator(cache, Strings, monitor::kSrvColJob, 1));
  EXPECT_STREQ(three[0].record.SysInfo.ComputerName, L"b");
  EXPECT_STREQ(three[1].record.SysInfo.ComputerName, L"a");
  EXPECT_STREQ(three[2].record.SysInfo.ComputerName, L"c");
}

TEST(ScheduleCommand, KeepsEachServersOwnPriorities) {
  tag_QstSrvSchedule edited{};
  for (int d = 0; d < 7; ++d) edited.Days[d] = 0x000F00u + static_cast<uint32_t>(d);
  edited.AttPriority = 1;
  edited.UnaPriority = 2;
  tag_QstSrvSchedule other{};
  other.AttPriority = 70;
  other.UnaPriority = 30;
  // Only the seven masks are taken over; the priorities 1 and 2 of edited must not replace 70 and
  // 30.
  monitor::ApplyScheduleMasks(other, edited);
  for (int d = 0; d < 7; ++d) EXPECT_EQ(other.Days[d], edited.Days[d]);
  EXPECT_EQ(other.AttPriority, 70);
  EXPECT_EQ(other.UnaPriority, 30);
}

// A 240 x 144 frame at (10, 20) in the dialog: cell area 236 x 140.
WeekScheduleGrid Grid(const tag_QstSrvSchedule& s) {
  WeekScheduleGrid g;
  g.SetGeometry(10, 20, 240, 144);
  g.Load(s);
  return g;
}

TEST(WeekScheduleGrid, GeometryAndHitTest) {
  tag_QstSrvSchedule s{};
  WeekScheduleGrid g = Grid(s);
  // The divisions are whole-number ones: the row pitch is 140 / 7 = 20, the bar 140 / 21 is cut to
  // 6 and the column pitch 213 / 24 to 8. The leading 2 is the inset of the cell area in the
  // frame.
  EXPECT_EQ(g.RowTop(1), 2 + 21);      // (144-4)/7 + 1
  EXPECT_EQ(g.BarHeight(), 6);         // 140/21
  EXPECT_EQ(g.ColumnLeft(1), 2 + 9);   // (240-27)/24 + 1
  EXPECT_EQ(g.ColumnWidth(), 8);
  EXPECT_EQ(g.SeparatorY(1), 2 + 20 - 2);
  EXPECT_EQ(g.SeparatorY(6), 2 + 120);
  // HitTest takes off the origin (10, 20) and then scales by 24 / 238 and 7 / 142. The divisors
  // are two more than the cell area, so that its far edge still falls in the last cell: 236 * 24 /
  // 238 is 23 and 140 * 7 / 142 is 6, whereas dividing by 236 would give hour 24.
  struct Case {
    int x, y;
    bool in;
    int day, hour;
  } cases[] = {
      {10, 20, true, 0, 0},
      {10 + 236, 20 + 140, true, 6, 23},  // far edges belong to the last cell
      {9, 20, false, 0, 0},
      {10 + 237, 20, false, 0, 0},
      {10, 20 + 141, false, 0, 0},
      {10 + 119, 20 + 71, true, 3, 12},   // 119*24/238 = 12, 71*7/142 = 3
      {10 + 118, 20 + 60, true, 2, 11},
  };
  for (const Case& c : cases) {
    int d = -1, h = -1;
    ASSERT_EQ(g.HitTest(c.x, c.y, d, h), c.in) << c.x << "," << c.y;
    if (!c.in) continue;
    EXPECT_EQ(d, c.day) << c.x << "," << c.y;
    EXPECT_EQ(h, c.hour) << c.x << "," << c.y;
  }
}

TEST(WeekScheduleGrid, DragSelectsRectangleAndMarksPassPriorities) {
  tag_QstSrvSchedule s{};
  for (auto& d : s.Days) d = kScheduleAllHours;
  s.AttPriority = 40;
  s.UnaPriority = 60;
  WeekScheduleGrid g = Grid(s);
  EXPECT_FALSE(g.MarkButtonsEnabled());
  // OK without changes gives the masks back.
  tag_QstSrvSchedule out = s;
  g.Store(out);
  for (int d = 0; d < 7; ++d) EXPECT_EQ(out.Days[d], kScheduleAllHours);

  // Saturday 23:00 dragged up to Sunday 0:00 selects the whole grid.
  g.MouseDown(10 + 236, 20 + 140);
  EXPECT_TRUE(g.Dragging());
  EXPECT_TRUE(g.MarkButtonsEnabled());
  g.MouseMove(10, 20);
  g.MouseUp();
  int selected = 0;
  for (int d = 0; d < 7; ++d)
    for (int h = 0; h < 24; ++h) selected += g.Selected(d, h);
  EXPECT_EQ(selected, 168);

  // Monday's 2:00-4:00 made unavailable; the buttons go off again.
  g.SelectDay(1);
  // The drag replaces the whole Monday selected above: offset 20 gives hour 20 * 24 / 238 = 2,
  // offset 40 gives 4, and 25 * 7 / 142 gives day 1.
  g.MouseDown(10 + 2 * 10, 20 + 25);  // Monday 2:00
  g.MouseMove(10 + 4 * 10, 20 + 25);  // Monday 4:00
  EXPECT_TRUE(g.Selected(1, 2) && g.Selected(1, 3) && g.Selected(1, 4));
  EXPECT_FALSE(g.Selected(1, 5) || g.Selected(0, 3) || g.Selected(1, 1));
  g.MarkSelected(false);
  EXPECT_FALSE(g.MarkButtonsEnabled());
  // SelectHour takes the hour on all days, so bit 23 goes from Sunday's mask too.
  g.SelectHour(23);
  g.MarkSelected(false);
  g.Store(out);
  // 0x80001C is bit 23 from the hour column plus bits 2, 3 and 4 (0x1C) from the drag.
  EXPECT_EQ(out.Days[1], kScheduleAllHours & ~0x80001Cu);
  EXPECT_EQ(out.Days[0], kScheduleAllHours & ~0x800000u);
  EXPECT_EQ(out.AttPriority, 40);
  EXPECT_EQ(out.UnaPriority, 60);
}

}  // namespace
