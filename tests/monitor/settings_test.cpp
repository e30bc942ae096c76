// The monitor's settings node, its defaults and the command line, and its text helpers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <cstdlib>

#include "foundation/system/syspath.h"
#include "monitor/monitorapp.h"
#include "monitor/monitorsettings.h"
#include "monitor/monitortext.h"

namespace {

using namespace monitor;

// A switch starts with / or -, its letter is lower case, and one colon before the value is
// dropped. An empty value changes nothing, so /w keeps 3, while a value that is no number is
// stored as 0, as /wabc shows.
TEST(MonitorCommandLine, SwitchTable) {
  struct Case {
    std::vector<std::wstring> args;
    std::wstring name;
    // Width and height stand before x and y, so a row that leaves the placement alone reads 3, 4,
    // 1, 2.
    int connect, search, w, h, x, y;
  };
  // Start: stored name "stored", search on, placement 1,2,3,4.
  const Case cases[] = {
      {{L"/mserver1"}, L"server1", 1, 0, 3, 4, 1, 2},
      {{L"/m:server1"}, L"server1", 1, 0, 3, 4, 1, 2},
      {{L"-mserver1"}, L"server1", 1, 0, 3, 4, 1, 2},
      {{L"/m"}, L"stored", 0, 1, 3, 4, 1, 2},
      {{L"/Mx"}, L"stored", 0, 1, 3, 4, 1, 2},
      {{L"mserver1"}, L"stored", 0, 1, 3, 4, 1, 2},
      {{L"/w800", L"/h:600"}, L"stored", 0, 1, 800, 600, 1, 2},
      {{L"/wabc"}, L"stored", 0, 1, 0, 4, 1, 2},
      {{L"/w", L"/h:"}, L"stored", 0, 1, 3, 4, 1, 2},
      {{L"/x10", L"-y:20"}, L"stored", 0, 1, 3, 4, 10, 20},
  };
  for (const Case& c : cases) {
    MonitorSettings s;
    s.ManagerName = L"stored";
    // The search starts switched on so that the /m rows can show it being turned off when a name
    // is given.
    s.AutoSearch = 1;
    s.WindowX = 1, s.WindowY = 2, s.WindowW = 3, s.WindowH = 4;
    ApplyCommandLine(s, c.args);
    const std::wstring label = c.args[0];
    EXPECT_EQ(s.ManagerName, c.name) << label;
    EXPECT_EQ(s.AutoConnect, c.connect) << label;
    EXPECT_EQ(s.AutoSearch, c.search) << label;
    EXPECT_EQ(s.WindowW, c.w) << label;
    EXPECT_EQ(s.WindowH, c.h) << label;
    EXPECT_EQ(s.WindowX, c.x) << label;
    EXPECT_EQ(s.WindowY, c.y) << label;
  }
  // /a turns automatic connection on; with any value also the search.
  for (const auto& [arg, search] : std::vector<std::pair<std::wstring, int>>{{L"/a", 0}, {L"/a1", 1}, {L"/a:x", 1}}) {
    MonitorSettings s;
    ApplyCommandLine(s, {arg});
    EXPECT_EQ(s.AutoConnect, 1) << arg;
    EXPECT_EQ(s.AutoSearch, search) << arg;
  }
  MonitorSettings s;
  // The limit counts the name alone, without the switch: 300 letters are cut to 255.
  ApplyCommandLine(s, {L"/m" + std::wstring(300, L'n')});
  EXPECT_EQ(s.ManagerName.size(), 255u);
}

// /m<address>:<port> names the manager's port too; what is no port stays part of the name.
TEST(MonitorCommandLine, ManagerWithItsPort) {
  // A port counts only from 1 to 65535 and in digits alone; otherwise the colon and what follows
  // stay in the name. Brackets part an IPv6 address from its port and are removed. Without them
  // fd00::10 stays whole, though its end could be read as port 10.
  const struct {
    const wchar_t* arg;
    const wchar_t* name;
    unsigned short port;
  } cases[] = {
      {L"/m192.168.1.10:4000", L"192.168.1.10", 4000},
      {L"/m:farm:65535", L"farm", 65535},
      {L"/m[fd00::10]:3300", L"fd00::10", 3300},
      {L"/mfd00::10", L"fd00::10", 1234},  // an IPv6 address alone
      {L"/mfarm:0", L"farm:0", 1234},
      {L"/mfarm:65536", L"farm:65536", 1234},
      {L"/mfarm:", L"farm:", 1234},
      {L"/mfarm:12a", L"farm:12a", 1234},
  };
  for (const auto& c : cases) {
    MonitorSettings s;
    // No row names 1234 as a port, so finding it afterwards means the stored port was left alone.
    s.Port = 1234;
    ApplyCommandLine(s, {c.arg});
    EXPECT_EQ(s.ManagerName, c.name) << c.arg;
    EXPECT_EQ(s.Port, c.port) << c.arg;
    // A refused port does not stop the connection: the name was still given.
    EXPECT_EQ(s.AutoConnect, 1) << c.arg;
  }
}

TEST(MonitorSettings, DefaultsFollowTheScreenAndJobWindowArithmetic) {
  MonitorSettings s;
  // The window is the screen less 100 each way. The job window takes a third of its width, 1180 /
  // 3 = 393 in whole numbers, and half its height, 924 / 2 = 462, and is centred in it.
  SetMonitorDefaults(s, 1280, 1024);
  EXPECT_EQ(s.ManagerName, L"localhost");
  EXPECT_EQ(s.Port, 3234);
  EXPECT_EQ(s.WindowW, 1180);
  EXPECT_EQ(s.WindowH, 924);
  EXPECT_EQ(s.JobSettingsWindowW, 393);
  EXPECT_EQ(s.JobSettingsWindowX, (1180 - 393) / 2);
  EXPECT_EQ(s.JobSettingsWindowH, 462);
  EXPECT_EQ(s.JobSettingsWindowY, (924 - 462) / 2);
}

// A further object saved along with the settings; it writes one element under the parent it is
// handed, which shows where that parent lies.
struct Marker : CGSerial {
  bool Save(nrXml& document, TiXmlNode* parent) override { return document.AddValue(parent, L"Marker", 1) != nullptr; }
};

TEST(MonitorSettings, RoundTripAndOutOfRangeFlags) {
  nrXml doc;
  ASSERT_TRUE(doc.Parse(
      "<SystemConfiguration><AppDetails><QueueMonitor><AutoRefresh>7</AutoRefresh><AutoConnect>7</AutoConnect>"
      "<AutoSearch>-1</AutoSearch><Port>4000</Port></QueueMonitor></AppDetails></SystemConfiguration>"));
  MonitorSettings s;
  // Values the node lacks come from the defaults for this screen, hence the width 1000 - 100 = 900
  // below.
  ASSERT_TRUE(LoadMonitorSettings(doc, s, 1000, 800));
  // Refresh and search are brought to 1 from any other nonzero value, here 7 and -1, but the
  // connect value is kept as read and must survive saving too.
  EXPECT_EQ(s.AutoRefresh, 1);
  EXPECT_EQ(s.AutoConnect, 7);
  EXPECT_EQ(s.AutoSearch, 1);
  EXPECT_EQ(s.Port, 4000);
  EXPECT_EQ(s.ManagerName, L"localhost");
  EXPECT_EQ(s.WindowW, 900);

  s.ManagerName = L"farm-ü";
  s.RecentViews = L"/a.xml;/b ö.xml;";
  s.ShowLogTime = false;
  s.WindowX = -20;
  s.JobSplitter = 333;
  Marker marker;
  // The document already holds a settings node, so saving has to replace its old values, such as
  // the search and port read above.
  ASSERT_TRUE(SaveMonitorSettings(doc, s, {&marker}));
  nrXml reread;
  QSString::CStr text;
  ASSERT_TRUE(doc.WriteBranchContent(text, doc.FindPath(L"/SystemConfiguration")));
  MonitorSettings back;
  ASSERT_TRUE(LoadMonitorSettings(doc, back, 1000, 800));
  EXPECT_EQ(back.ManagerName, L"farm-ü");
  EXPECT_EQ(back.RecentViews, s.RecentViews);
  EXPECT_FALSE(back.ShowLogTime);
  EXPECT_EQ(back.WindowX, -20);
  EXPECT_EQ(back.JobSplitter, 333);
  EXPECT_EQ(back.AutoConnect, 7);
  EXPECT_NE(doc.FindElement(doc.FindPath(kMonitorSettingsPath), L"Marker"), nullptr);

  // No node: defaults, and true.
  nrXml empty;
  ASSERT_TRUE(empty.Parse("<SystemConfiguration/>"));
  MonitorSettings d;
  // A port unlike the default proves that loading without a node overwrites what the structure
  // held.
  d.Port = 1;
  EXPECT_TRUE(LoadMonitorSettings(empty, d, 1000, 800));
  EXPECT_EQ(d.Port, 3234);
}

// The flag tells that the number is already in kilo; otherwise it is divided by 1024 first. From
// 1024 kilo on the text changes to mega. Whole numbers lose the remainder in that first division,
// so 2047 gives 1.00k, while the float 512 gives 0.50k.
TEST(MonitorText, KiloMegaTable) {
  EXPECT_EQ(FormatKiloMega(1536u, true), L"1.50M");
  EXPECT_EQ(FormatKiloMega(1023u, true), L"1023.00k");
  EXPECT_EQ(FormatKiloMega(1024u * 1536u, false), L"1.50M");
  EXPECT_EQ(FormatKiloMega(2047u, false), L"1.00k");
  EXPECT_EQ(FormatKiloMega(1023.5f, true), L"1023.50k");
  EXPECT_EQ(FormatKiloMega(2048.0f, true), L"2.00M");
  EXPECT_EQ(FormatKiloMega(512.0f, false), L"0.50k");
}

TEST(MonitorText, QueueTimesAndTheirDateFilterReading) {
  struct Case {
    // The third field is the weekday, between month and day; it does not reach the text, and a
    // wrong one is accepted.
    tag_GTIME t;
    const wchar_t* time;
    const wchar_t* date;
  };
  const Case cases[] = {
      {{2026, 12, 1, 14, 9, 5, 7, 0}, L"2026-12-14 09:05:07", L"2026-12-14"},
      {{2024, 2, 4, 29, 23, 59, 59, 999}, L"2024-02-29 23:59:59", L"2024-02-29"},
      {{2023, 2, 0, 29, 0, 0, 0, 0}, L"Invalid date", L"Invalid date"},
      {{0, 0, 0, 0, 0, 0, 0, 0}, L"Invalid date", L"Invalid date"},
      {{2026 + 65536, 1, 0, 2, 3, 4, 5, 0}, L"2026-01-02 03:04:05", L"2026-01-02"},  // 16-bit fields
      {{2026, 1, 0, 2, 24, 0, 0, 0}, L"Invalid date", L"Invalid date"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatQueueTime(c.t), c.time);
    // An impossible hour spoils the date text as well, as the row with hour 24 shows.
    EXPECT_EQ(FormatQueueDate(c.t), c.date);
  }
}

TEST(MonitorText, Utf16OrderPutsSupplementaryCharactersBelowTheUpperBmp) {
  // Text is compared unit by unit, not as numbers: '1' sorts before '5'.
  EXPECT_LT(CompareUtf16(L"10", L"5"), 0);
  EXPECT_EQ(CompareUtf16(L"abc", L"abc"), 0);
  EXPECT_LT(CompareUtf16(L"ab", L"abc"), 0);
  // U+1F600 is D83D DE00 in UTF-16: below U+FF21 there, above it as a code point.
  EXPECT_LT(CompareUtf16(L"\U0001F600", L"\uFF21"), 0);
  EXPECT_GT(CompareUtf16(L"\uFF21", L"\U0001F600"), 0);
  // Both share the first unit D83D, so the second decides: DE00 against DE01.
  EXPECT_LT(CompareUtf16(L"\U0001F600", L"\U0001F601"), 0);
}

TEST(MonitorText, LogStrRoundTripsNonAsciiWithCrLfOnDisk) {
  // The process number keeps test runs at the same time from sharing one file.
  const auto path = std::filesystem::temp_directory_path() / ("logstr-" + std::to_string(::getpid()) + ".txt");
  CGLogStr out;
  EXPECT_FALSE(out.SaveFile(path.wstring()));  // empty text
  out.text = L"Zeile ä\nline 2 \U0001F600\n";
  ASSERT_TRUE(out.SaveFile(path.wstring()));
  // Binary mode, so that the line ends are seen as they lie on disk.
  std::ifstream raw(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(raw)), std::istreambuf_iterator<char>());
  // The file is UTF-8 without a byte order mark, and each \n is written as \r\n.
  EXPECT_EQ(bytes, "Zeile \xC3\xA4\r\nline 2 \xF0\x9F\x98\x80\r\n");
  CGLogStr in;
  // Earlier text must be replaced by the load, not added to.
  in.text = L"old";
  ASSERT_TRUE(in.LoadFile(path.wstring()));
  // Equal only because loading turns \r\n back into \n.
  EXPECT_EQ(in.text, out.text);
  std::filesystem::remove(path);
  // With the file gone, a failed load also empties the text instead of leaving the last one.
  EXPECT_FALSE(in.LoadFile(path.wstring()));
  EXPECT_TRUE(in.text.empty());
}

}  // namespace
