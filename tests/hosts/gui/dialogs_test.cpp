// The settings dialogs' rules (manager, log and server settings) and the server's command
// line, on a table of controls in place of a window.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "datamodel/config/programcfg.h"
#include "hosts/gui/controls.h"
#include "hosts/gui/guiids.h"
#include "hosts/gui/logsettings.h"
#include "hosts/manager-gui/managersettings.h"
#include "hosts/server-gui/serversettings.h"

namespace {

using namespace gui;

// Stands in for a dialog window by keeping control states in maps and sets keyed by control id.
// The dialog tests fill such a table from a configuration, change single controls, run the
// enabling, validating or storing rules on it, and then read the table or the configuration back.
// Validation comes before storing, because it is the step that reports input which cannot be
// stored. The command line and title tests at the end need no table and call their functions
// directly.
class TableControls : public Controls {
 public:
  void SetText(int id, const std::wstring& text) override { text_[id] = text; }
  std::wstring Text(int id) const override {
    auto it = text_.find(id);
    // An id that was never written reads as empty text, which Int() then reports as no number.
    return it != text_.end() ? it->second : L"";
  }
  // Numbers share the map with texts, so a value set here reads back through Text(), and a text
  // typed by a test can be read by Int().
  void SetInt(int id, int value) override { text_[id] = std::to_wstring(value); }
  bool Int(int id, int* value) const override {
    const std::wstring t = Text(id);
    if (t.empty()) return false;
    size_t used = 0;
    try {
      const long v = std::stol(t, &used);
      // stol stops at the first character that is no digit: "12ab" gives 12 with 2 of 4 characters
      // used, so it is refused. The range check matters where long has 64 bits.
      if (used != t.size() || v < INT32_MIN || v > INT32_MAX) return false;
      *value = static_cast<int>(v);
      return true;
    } catch (...) {
      // stol throws for a text without digits, such as "many", and for a number too large for
      // long. On each failure *value stays as it was.
      return false;
    }
  }
  void SetCheck(int id, bool on) override { check_[id] = on; }
  bool Checked(int id) const override { return check_.count(id) != 0 && check_.at(id); }
  void SetRadio(int firstId, int position) override { radio_[firstId] = position; }
  // A group is known by the id of its first button; -1 means that no position was set.
  int Radio(int firstId) const override { return radio_.count(firstId) != 0 ? radio_.at(firstId) : -1; }
  void Enable(int id, bool on) override {
    if (on) {
      disabled_.erase(id);
    } else {
      disabled_.insert(id);
    }
  }
  void Show(int id, bool on) override {
    if (on) {
      hidden_.erase(id);
    } else {
      hidden_.insert(id);
    }
  }
  // Only disabled ids are recorded, so a control no rule has touched counts as enabled. Shown()
  // works the same way.
  bool Enabled(int id) const { return disabled_.count(id) == 0; }
  bool Shown(int id) const { return hidden_.count(id) == 0; }

 private:
  std::map<int, std::wstring> text_;
  std::map<int, bool> check_;
  std::map<int, int> radio_;
  std::set<int> disabled_, hidden_;
};

// The object is shared between tests, but each call sets the fields below again, so a test's
// changes to them do not reach the next caller. A field not listed here would keep its changed
// value.
nrXmlManagerCfg& ManagerConfig() {
  static nrXmlManagerCfg cfg;
  cfg.m_GeneralSettings.ManagerPort = 3234;
  cfg.m_GeneralSettings.ServerPort = 3233;
  tagManagerSettings& s = cfg.m_MgrSettings;
  s.RetryFailedServers = 1;
  s.RetryCount = 3;
  // In milliseconds; the dialog shows 60000 as 60 seconds.
  s.TimeBetweenRetries = 60000;
  s.MaxConcurrentAssignments = 4;
  s.EnableJobPath = 0;
  s.DefJobHandling = 3;
  s.DeleteDays = 7;
  s.ArchiveDays = 9;
  s.UseServerLimit = 1;
  s.ServerLimit = 5;
  s.UseTaskErrorLimit = 0;
  s.TaskErrorLimit = 10;
  return cfg;
}

TEST(ManagerSettingsDialog, FillsFromTheRunningManager) {
  nrXmlManagerCfg& cfg = ManagerConfig();
  TableControls c;
  FillManagerSettings(c, cfg, L"mail.example", false);
  EXPECT_EQ(c.Text(kMsManagerPort), L"3234");
  EXPECT_EQ(c.Text(kMsRetrySeconds), L"60");
  EXPECT_EQ(c.Radio(kMsHandlingKeep), 3);
  EXPECT_TRUE(c.Checked(kMsUseServerLimit));
  EXPECT_EQ(c.Text(kMsMailServer), L"mail.example");
  // A port above 32767 shows as itself, so the dialog can be confirmed unchanged.
  cfg.m_GeneralSettings.ServerPort = static_cast<int16_t>(40000);
  TableControls high;
  FillManagerSettings(high, cfg, L"", false);
  // The cast to 16 signed bits stores 40000 - 65536 = -25536, so the port has to be read back as
  // unsigned to show 40000.
  EXPECT_EQ(high.Text(kMsServerPort), L"40000");
  EXPECT_FALSE(ValidateManagerSettings(high));
  cfg.m_GeneralSettings.ServerPort = 3233;
  TableControls first;
  // The configuration still says 3 here, so the 0 expected below can come only from the last
  // argument, which marks the first dialog.
  FillManagerSettings(first, cfg, L"", true);
  EXPECT_EQ(first.Radio(kMsHandlingKeep), 0);  // the first dialog starts at "keep"
}

TEST(ManagerSettingsDialog, EnableRules) {
  TableControls c;
  FillManagerSettings(c, ManagerConfig(), L"", false);
  ApplyManagerEnableRules(c);
  EXPECT_TRUE(c.Enabled(kMsRetryCount));
  EXPECT_FALSE(c.Enabled(kMsWin32Path));
  EXPECT_FALSE(c.Enabled(kMsBrowse));
  EXPECT_FALSE(c.Enabled(kMsDeleteDays));
  EXPECT_FALSE(c.Enabled(kMsArchiveDays));  // position 3 archives at once
  EXPECT_TRUE(c.Enabled(kMsServerLimit));
  EXPECT_FALSE(c.Enabled(kMsTaskErrorLimit));
  c.SetRadio(kMsHandlingKeep, 2);
  c.SetCheck(kMsRetry, false);
  c.SetCheck(kMsJobPath, true);
  // Setting a control only changes the table, so the rules must run again. This second pass also
  // proves that they enable what the first pass disabled, such as the browse button.
  ApplyManagerEnableRules(c);
  EXPECT_TRUE(c.Enabled(kMsDeleteDays));
  EXPECT_TRUE(c.Enabled(kMsDeleteDaysSpin));
  EXPECT_FALSE(c.Enabled(kMsRetrySeconds));
  EXPECT_TRUE(c.Enabled(kMsBrowse));
  c.SetRadio(kMsHandlingKeep, 4);
  ApplyManagerEnableRules(c);
  EXPECT_FALSE(c.Enabled(kMsDeleteDays));
  EXPECT_TRUE(c.Enabled(kMsArchiveDays));
}

// The cases sit on both sides of the limits: port 65535 passes and 65536 does not, a mail server
// of 255 characters passes and one of 256 does not. A retry count of 0 is accepted here because
// storing raises it to 1.
TEST(ManagerSettingsDialog, RefusesWhatCannotBeStored) {
  struct Case {
    int control;
    std::wstring value;
    int refusal;  // 0: accepted
  } cases[] = {
      {kMsManagerPort, L"0", kStrPortRange},       {kMsManagerPort, L"70000", kStrPortRange},
      {kMsServerPort, L"65536", kStrPortRange},    {kMsServerPort, L"65535", 0},
      {kMsManagerPort, L"1", 0},                   {kMsManagerPort, L"12ab", kStrInvalidNumber},
      {kMsDeleteDays, L"0", kStrRange},            {kMsArchiveDays, L"10000", kStrRange},
      {kMsServerLimit, L"9999", 0},                {kMsTaskErrorLimit, L"", kStrInvalidNumber},
      {kMsRetryCount, L"0", 0},                    {kMsRetrySeconds, L"-3", 0},
      {kMsRetrySeconds, L"5000000", kStrRange},    {kMsWin32Path, std::wstring(251, L'x'), kStrTooLong},
      {kMsMailServer, std::wstring(255, L'x'), 0}, {kMsMailServer, std::wstring(256, L'x'), kStrTooLong},
  };
  for (const Case& k : cases) {
    TableControls c;
    // A newly filled table for each case leaves the changed control as the only possible cause of
    // a refusal.
    FillManagerSettings(c, ManagerConfig(), L"", false);
    c.SetText(k.control, k.value);
    const Refusal r = ValidateManagerSettings(c);
    EXPECT_EQ(r.stringId, k.refusal) << k.control;
    if (k.refusal != 0) {
      EXPECT_EQ(r.control, k.control);
    }
  }
}

TEST(ManagerSettingsDialog, StoresWithItsFloors) {
  nrXmlManagerCfg cfg;
  // The ports equal those the dialog is filled with, so the first store finds no port change.
  cfg.m_GeneralSettings.ManagerPort = 3234;
  cfg.m_GeneralSettings.ServerPort = 3233;
  TableControls c;
  FillManagerSettings(c, ManagerConfig(), L"", true);
  c.SetText(kMsRetryCount, L"0");
  c.SetText(kMsRetrySeconds, L"0");
  c.SetRadio(kMsHandlingKeep, 4);
  c.SetText(kMsMailServer, L"smtp.local");
  GuiSettings gui(Program::Manager, 0, 0);
  std::wstring mail;
  // The result tells only whether a port changed: it is false although the retry values and the
  // job handling differ.
  EXPECT_FALSE(StoreManagerSettings(c, cfg, gui, &mail));
  EXPECT_EQ(cfg.m_MgrSettings.RetryCount, 1);
  // 0 seconds is raised to 1 second and stored as 1000 milliseconds.
  EXPECT_EQ(cfg.m_MgrSettings.TimeBetweenRetries, 1000u);
  EXPECT_EQ(cfg.m_MgrSettings.DefJobHandling, 4u);
  EXPECT_EQ(gui.FirstTime, 0);
  EXPECT_EQ(mail, L"smtp.local");

  c.SetText(kMsServerPort, L"65535");
  c.SetText(kMsRetrySeconds, L"90");
  EXPECT_TRUE(StoreManagerSettings(c, cfg, gui, &mail));  // a port changed
  // In the signed 16-bit field 65535 is held as -1, hence the cast before comparing.
  EXPECT_EQ(static_cast<uint16_t>(cfg.m_GeneralSettings.ServerPort), 65535);
  EXPECT_EQ(cfg.m_MgrSettings.TimeBetweenRetries, 90000u);
  EXPECT_FALSE(StoreManagerSettings(c, cfg, gui, &mail));  // the same again: no change
}

TEST(LogSettingsDialog, ShowsAndStoresTheListSizePerProgram) {
  LogSettings file{1, 0, 1, 0, 0, 0};
  GuiSettings manager(Program::Manager, 0, 0);
  TableControls c;
  FillLogSettings(c, manager, file);
  // The manager's stored size is 128 more than the one shown: 2176 appears as 2048, and storing
  // adds the 128 again. The server's size is shown and stored unchanged.
  EXPECT_EQ(c.Text(kLogListSize), L"2048");
  EXPECT_TRUE(c.Checked(kLogFileError));
  EXPECT_FALSE(c.Checked(kLogFileWarning));
  EXPECT_TRUE(c.Checked(kLogScrWarning));
  c.SetCheck(kLogScrWarning, false);
  c.SetCheck(kLogFileDebugex, true);
  ASSERT_FALSE(ValidateLogSettings(c));
  StoreLogSettings(c, manager, file);
  EXPECT_EQ(manager.LogScrSize, 2176);
  EXPECT_EQ(manager.LogWarningScr, 0);
  EXPECT_EQ(file.LogDebugex, 1);

  GuiSettings server(Program::Server, 0, 0);
  TableControls s;
  FillLogSettings(s, server, file);
  EXPECT_EQ(s.Text(kLogListSize), L"2048");
  s.SetText(kLogListSize, L"50");  // not range-checked here
  ASSERT_FALSE(ValidateLogSettings(s));
  StoreLogSettings(s, server, file);
  EXPECT_EQ(server.LogScrSize, 50);
  s.SetText(kLogListSize, L"many");
  EXPECT_EQ(ValidateLogSettings(s).stringId, kStrInvalidNumber);
}

// Asking with debug off does not use up the notice; the first call with it on does.
TEST(LogSettingsDialog, DebugNoticeOnlyOnce) {
  DebugNotice notice;
  EXPECT_FALSE(notice.ShouldShow(false));
  EXPECT_TRUE(notice.ShouldShow(true));
  EXPECT_FALSE(notice.ShouldShow(true));
}

TEST(ServerSettingsDialog, SearchRuleAndStore) {
  nrXmlServerCfg cfg;
  cfg.m_GeneralSettings.ServerPort = 3233;
  cfg.m_GeneralSettings.ManagerPort = 3234;
  wcscpy(cfg.m_SrvSettings.ManagerName, L"farm-manager");
  cfg.m_SrvSettings.AutoSearch = 1;
  cfg.m_GeneralSettings.ServerPort = static_cast<int16_t>(50000);
  TableControls c;
  FillServerSettings(c, cfg);
  EXPECT_EQ(c.Text(kSsServerPort), L"50000");
  ApplyServerSearchRule(c, L"by name", L"by search");
  EXPECT_TRUE(c.Shown(kSsAddress));
  EXPECT_FALSE(c.Shown(kSsManagerName));
  EXPECT_EQ(c.Text(kSsManagerLabel), L"by search");
  c.SetCheck(kSsAutoSearch, false);
  ApplyServerSearchRule(c, L"by name", L"by search");
  EXPECT_FALSE(c.Shown(kSsAddress));
  EXPECT_TRUE(c.Enabled(kSsManagerName));
  EXPECT_EQ(c.Text(kSsManagerLabel), L"by name");

  c.SetText(kSsManagerPort, L"70000");
  EXPECT_EQ(ValidateServerSettings(c).stringId, kStrPortRange);
  c.SetText(kSsManagerPort, L"4000");
  // Validation lets both long texts through; storing cuts the name from 200 to 123 characters and
  // the description from 300 to 255.
  c.SetText(kSsManagerName, std::wstring(200, L'm'));
  c.SetText(kSsDescription, std::wstring(300, L'd'));
  ASSERT_FALSE(ValidateServerSettings(c));
  GuiSettings gui(Program::Server, 0, 0);
  StoreServerSettings(c, cfg, gui);
  EXPECT_EQ(cfg.m_GeneralSettings.ManagerPort, 4000);
  EXPECT_EQ(std::wstring(cfg.m_SrvSettings.ManagerName).size(), 123u);
  EXPECT_EQ(std::wstring(cfg.m_SrvSettings.Description).size(), 255u);
  EXPECT_EQ(cfg.m_SrvSettings.AutoSearch, 0);
  EXPECT_EQ(gui.FirstTime, 0);
}

// A switch starts with "-" or "/", and the colon before its value is optional. Naming a manager
// turns the search off, and a later -a turns it on again. Font 7 is ignored, "-fx" reads as 0, a
// switch without its value changes nothing, "12abc" gives 12, and the capital -F has no effect.
TEST(ServerCommandLine, SwitchesOverrideTheConfiguration) {
  struct Case {
    std::vector<std::string> args;
    int font, w, x;
    std::wstring manager;
    int autoSearch;
    bool close;
  } cases[] = {
      {{"-m:10.1.2.3", "-f:4"}, 4, 0, 0, L"10.1.2.3", 0, false},
      {{"/m10.1.2.3", "-a"}, 2, 0, 0, L"10.1.2.3", 1, false},
      {{"-f7"}, 2, 0, 0, L"old", 1, false},
      {{"-fx"}, 0, 0, 0, L"old", 1, false},
      {{"-f:", "-m", "-w:"}, 2, 0, 0, L"old", 1, false},
      {{"-w640", "-x:12abc", "-F3", "plain", "-k"}, 2, 640, 12, L"old", 1, true},
  };
  for (const Case& c : cases) {
    nrXmlServerCfg cfg;
    wcscpy(cfg.m_SrvSettings.ManagerName, L"old");
    // Starts at 1 so that a manager switch clearing it can be seen.
    cfg.m_SrvSettings.AutoSearch = 1;
    GuiSettings gui(Program::Server, 0, 0);
    const ServerSwitches s = ApplyServerSwitches(c.args, cfg, gui);
    EXPECT_EQ(gui.FontSize, c.font) << c.args[0];
    EXPECT_EQ(gui.WindowW, c.w) << c.args[0];
    EXPECT_EQ(gui.WindowX, c.x) << c.args[0];
    EXPECT_EQ(std::wstring(cfg.m_SrvSettings.ManagerName), c.manager) << c.args[0];
    EXPECT_EQ(cfg.m_SrvSettings.AutoSearch, c.autoSearch) << c.args[0];
    EXPECT_EQ(s.closeOthers, c.close);
    EXPECT_EQ(HasCloseSwitch(c.args), c.close);
  }
}

// Update returns true only when the title has to change. Both kinds of slash end the folder part,
// and only the last extension is removed, so "scene.v2.xml" becomes "scene.v2". An empty path
// after a job brings back the bare program name.
TEST(ServerTitle, FollowsTheJobFileOnlyWhenItChanges) {
  JobTitle t(L"Server");
  std::wstring title = L"unchanged";
  EXPECT_FALSE(t.Update(nullptr, &title));
  EXPECT_FALSE(t.Update(L"", &title));  // nothing shown yet, nothing changed
  EXPECT_TRUE(t.Update(L"/work/ServerJob/scene.v2.xml", &title));
  EXPECT_EQ(title, L"Server - scene.v2");
  EXPECT_FALSE(t.Update(L"/work/ServerJob/scene.v2.xml", &title));
  EXPECT_TRUE(t.Update(L"C:\\jobs\\shot", &title));
  EXPECT_EQ(title, L"Server - shot");
  EXPECT_TRUE(t.Update(L"", &title));
  EXPECT_EQ(title, L"Server");
}

}  // namespace
