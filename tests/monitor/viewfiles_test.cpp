// View files and the recent-views list, on real files in a temporary folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "monitor/viewfiles.h"

namespace {

namespace fs = std::filesystem;
using monitor::MonitorSettings;

// Binary mode keeps the bytes as they are on disk, so two reads can be compared exactly. A file
// that cannot be opened gives an empty string.
std::string Bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A serial object that writes one element, or fails.
class Serial : public monitor::CGSerial {
 public:
  // Flipped between two saves, so one object can first succeed and then fail.
  bool fail = false;
  bool Save(nrXml& document, TiXmlNode* parent) override {
    return !fail && document.AddValue(parent, L"ColumnInfo_Test", 7) != nullptr;
  }
};

class ViewFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running at the same time apart; tests of one process
    // reuse the name and rely on TearDown to empty it.
    dir_ = fs::temp_directory_path() / ("views-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST(RecentViews, ListMaintenance) {
  EXPECT_EQ(monitor::RecentViewsWith(L"/b.view;", L"/a.view"), L"/a.view;/b.view;");
  const std::wstring longPath(600, L'x');
  // The limit counts characters of the whole list, not entries, and a path too long for it is cut
  // rather than refused.
  EXPECT_EQ(monitor::RecentViewsWith(L"", longPath).size(), monitor::kRecentViewsMax);

  std::wstring list = L"/a;/b;/a;;/c;/d;/e;/f;/g;";
  std::wstring removed = list;
  // Only the first match goes: the second /a and the empty entry after it stay.
  EXPECT_TRUE(monitor::RemoveRecentView(removed, L"/a"));
  EXPECT_EQ(removed, L"/b;/a;;/c;/d;/e;/f;/g;");
  EXPECT_FALSE(monitor::RemoveRecentView(removed, L"/x"));
  EXPECT_EQ(monitor::RecentViewEntry(list, 1), L"/b");
  EXPECT_EQ(monitor::RecentViewEntry(list, 40), L"");
  // The first entry alone decides. An empty one gives the fallback, even though /a follows it.
  EXPECT_EQ(monitor::RecentViewFolder(list, L"/net"), L"/a");
  EXPECT_EQ(monitor::RecentViewFolder(L";/a;", L"/net"), L"/net");

  // Duplicates and empty entries go; at most five stay.
  const auto items = monitor::BuildRecentViews(list);
  // Traced: /a and /b are kept, the second /a and the empty entry skipped, then /c, /d and /e fill
  // the five places, so /f and /g fall off.
  EXPECT_EQ(items, (std::vector<std::wstring>{L"/a", L"/b", L"/c", L"/d", L"/e"}));
  // The call also rewrites its argument, so the stored list and the returned items agree.
  EXPECT_EQ(list, L"/a;/b;/c;/d;/e;");
  std::wstring empty;
  EXPECT_TRUE(monitor::BuildRecentViews(empty).empty());
}

TEST_F(ViewFiles, SaveAndLoadRoundTripResizeAndRecentList) {
  const fs::path file = dir_ / "layout.view";
  MonitorSettings s;
  s.MainSplitter = 321;
  s.WindowX = 5;
  s.WindowY = 6;
  s.WindowW = 1500;
  s.WindowH = 900;
  s.JobSplitter = 0;
  s.ShowLogTime = false;
  s.RecentViews = L"/old.view;";
  Serial serial;
  std::wstring error;
  ASSERT_TRUE(monitor::SaveViewFile(file.wstring(), s, {&serial}, error)) << std::string(error.begin(), error.end());
  EXPECT_EQ(s.RecentViews, file.wstring() + L";/old.view;");
  const std::string bytes = Bytes(file);
  EXPECT_NE(bytes.find("<QueueMonitorView>"), std::string::npos);
  EXPECT_NE(bytes.find("<MainSplitter>321</MainSplitter>"), std::string::npos);
  EXPECT_NE(bytes.find("<ColumnInfo_Test>7</ColumnInfo_Test>"), std::string::npos);

  MonitorSettings now;
  now.JobSplitter = 250;  // a 0 in the view keeps the current width
  now.RecentViews = L"/other.view;";
  // Starts false, so a load that never runs the callback fails the test too.
  bool columns = false;
  ASSERT_TRUE(monitor::LoadViewFile(file.wstring(), now, [&](nrXml& doc, TiXmlNode* root) {
    int v = 0;
    columns = doc.GetValue(root, L"ColumnInfo_Test", &v) && v == 7;
  }));
  EXPECT_TRUE(columns);
  EXPECT_EQ(now.MainSplitter, 321);
  EXPECT_EQ(now.WindowW, 1500);
  EXPECT_EQ(now.WindowH, 900);
  EXPECT_FALSE(now.ShowLogTime);
  // The list in use is extended, not replaced: /old.view, listed when the view was saved, does not
  // come back.
  EXPECT_EQ(now.RecentViews, file.wstring() + L";/other.view;");
}

TEST_F(ViewFiles, MissingOrForeignFileLeavesTheRecentList) {
  const fs::path foreign = dir_ / "foreign.view";
  // The temporary stream closes at the end of the statement, so the file is complete before it is
  // loaded. Its root element differs, so its 5 must not replace the 77 below.
  std::ofstream(foreign) << "<Other><MainSplitter>5</MainSplitter></Other>";
  for (const fs::path& p : {dir_ / "gone.view", foreign}) {
    MonitorSettings s;
    s.MainSplitter = 77;
    // The path stands between two others, so its removal has to leave both neighbours intact.
    s.RecentViews = L"/a;" + p.wstring() + L";/b;";
    EXPECT_FALSE(monitor::LoadViewFile(p.wstring(), s, nullptr));
    EXPECT_EQ(s.RecentViews, L"/a;/b;");
    EXPECT_EQ(s.MainSplitter, 77);
  }
}

TEST_F(ViewFiles, FailedSaveIsReportedAndKeepsFileAndList) {
  const fs::path file = dir_ / "kept.view";
  MonitorSettings s;
  s.RecentViews = L"/old.view;";
  Serial serial;
  std::wstring error;
  ASSERT_TRUE(monitor::SaveViewFile(file.wstring(), s, {&serial}, error));
  const std::string before = Bytes(file);
  const std::wstring listBefore = s.RecentViews;

  serial.fail = true;
  // A changed value makes any write by the failing save show up in the byte comparison.
  s.MainSplitter = 999;
  EXPECT_FALSE(monitor::SaveViewFile(file.wstring(), s, {&serial}, error));
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(Bytes(file), before);
  EXPECT_EQ(s.RecentViews, listBefore);

  // The failure above left its text here; without clearing it, the next check would pass on the
  // old message.
  error.clear();
  const fs::path nowhere = dir_ / "no-such-folder" / "x.view";
  EXPECT_FALSE(monitor::SaveViewFile(nowhere.wstring(), s, {}, error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(fs::exists(nowhere));
  EXPECT_EQ(s.RecentViews, listBefore);
}

}  // namespace
