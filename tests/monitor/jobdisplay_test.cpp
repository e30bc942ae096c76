// The job display's content over a fake cache: duration texts, the summary's estimate,
// task rows and their sort chain, the application-details rows, the detail toggle and
// edit (validation, limits read afresh, the suspension bracket), and the opener checks.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <unistd.h>

#include "monitor/jobdisplaymodel.h"
#include "tests/monitor/fakecache.h"

using namespace monitor;
using namespace monitor_test;

namespace {

// Checks what the job display shows and what its edits send to the manager, with the cache, the
// manager and the user interface replaced by fakes. Row builders turn a job into label and value
// rows; the toggle and edit actions then address a detail by its row number, so both sides must
// count rows alike. An edit first opens the details menu, which loads the element's limits, and
// then applies the new text. The opener checks work on real files in a temporary directory, but
// nothing is launched.
TEST(JobDisplayTexts, ElapsedDurationAndEstimate) {
  // Below one minute the text is seconds with milliseconds; 60000 is the first value in clock
  // form. Hours keep counting past a day, so 360000000 ms gives 100:00:00.
  const std::pair<uint32_t, const wchar_t*> elapsed[] = {
      {0, L"0.000"}, {1500, L"1.500"}, {59999, L"59.999"}, {60000, L"00:01:00"}, {3723000, L"01:02:03"},
      {360000000, L"100:00:00"}};
  for (const auto& [ms, text] : elapsed) EXPECT_EQ(FormatElapsed(ms), text) << ms;
  const StringLookup strings = [](int id) -> std::wstring {
    return id == 61315 ? L"%D days %H:%M:%S" : IdText(id);
  };
  // Anything under a second becomes text 61316. The day format starts at exactly 86400000 ms, one
  // millisecond after 23:59:59.
  const std::pair<int64_t, const wchar_t*> durations[] = {
      {999, L"#61316"}, {1000, L"00:00:01"}, {420000, L"00:07:00"}, {86399999, L"23:59:59"},
      {86400000, L"1 days 00:00:00"}, {2160000000LL, L"25 days 00:00:00"}};
  for (const auto& [ms, text] : durations) EXPECT_EQ(FormatDuration(ms, strings), text) << ms;
  // Seven of ten tasks remain at 120000 ms each: 840000 ms, shared by two servers, is 420000.
  EXPECT_EQ(EstimatedTimeLeft(120000, 10, 3, 2), 420000);
  // One hour per task, 600 tasks left on one server: past 2^31 ms, still right.
  EXPECT_EQ(EstimatedTimeLeft(3600000, 600, 0, 1), 2160000000LL);
  // No servers gives 0 instead of a division by zero.
  EXPECT_EQ(EstimatedTimeLeft(3600000, 600, 0, 0), 0);
  EXPECT_EQ(OutputMenuText(std::wstring(128, L'a')), std::wstring(128, L'a'));
  // 128 characters still pass unchanged. At 200 the middle 78 are replaced by a five-character
  // gap, leaving 61 + 5 + 61 = 127.
  const std::wstring long200 = std::wstring(61, L'h') + std::wstring(78, L'm') + std::wstring(61, L't');
  EXPECT_EQ(OutputMenuText(long200), std::wstring(61, L'h') + L" ... " + std::wstring(61, L't'));
}

class JobDisplayTest : public ::testing::Test {
 protected:
  // Returns the object just added, which is the last one in the cache. The reference lets a test
  // change the job after it has been stored.
  nrCJob3& Job(uint32_t handle = 7, uint32_t flags = 0) {
    tag_XmlJob r = MakeRecord(handle, L"Shot");
    r.Flags |= flags;
    cache.Add(r, 2);
    return cache.Object(static_cast<int>(cache.jobs.size()) - 1);
  }
  // Adds an element with attributes below parent; returns it.
  TiXmlNode* Detail(nrCJob& job, TiXmlNode* parent, const wchar_t* name, const wchar_t* text,
                    std::vector<std::pair<const wchar_t*, const wchar_t*>> attributes) {
    TiXmlNode* e = job.AddItem(parent, name, text);
    for (const auto& [k, v] : attributes) job.SetAttribute(e, k, v);
    return e;
  }
  // Reuses the details element when there is one, so repeated calls add to the same parent.
  TiXmlNode* Details(nrCJob& job) {
    TiXmlNode* d = job.FindPath(L"/Job/JobDetails");
    return d != nullptr ? d : job.AddItem(job.FindPath(L"/Job"), L"JobDetails");
  }
  FakeCache cache;
  FakeApi api;
};

// One object plays all three roles, which is why the action tests pass ui three times. Messages
// from the different interfaces land in one list, in the order they came.
class RecordingUi : public JobCommandUi, public DisplayUi, public DocumentOpener {
 public:
  std::vector<std::wstring> messages, opened;
  bool openOk = true;
  bool Confirm(int) override { return true; }
  bool RetryOrCancel(int) override { return false; }
  void Error(int) override {}
  // Carries the same "error: " prefix as the text form of Error, so a test sees the wording but
  // not which of the two was called. Errors given by number are not recorded.
  void ErrorText(const std::wstring& text) override { messages.push_back(L"error: " + text); }
  bool DependentsWarning(int) override { return true; }
  bool AskPriority(int, int&) override { return false; }
  bool ReportDialog(ReportOptions&) override { return false; }
  void JobSettings(nrCJob&) override {}
  bool Dependencies(nrCJobInfo&) override { return false; }
  void Warning(const std::wstring& text) override { messages.push_back(L"warning: " + text); }
  void Error(const std::wstring& text) override { messages.push_back(L"error: " + text); }
  // The path is logged even when the open is set to fail.
  bool Open(const std::wstring& path) override {
    opened.push_back(path);
    return openOk;
  }
};

TEST_F(JobDisplayTest, SummaryRows) {
  nrCJob3& job = Job(7, JOB_OVERRIDEBLOCKINGTASKS | JOB_ALLSERVERS);
  tag_XmlJob& r = *job.Job();
  // Together with the 120000 ms average passed below, these counts give the 00:07:00 estimate: (10
  // - 3) * 120000 / 2.
  r.NumberTasks = 10;
  r.TasksCompleted = 3;
  r.ServerEntryCount = 2;
  r.Alerts.Enabled = 1;
  r.Alerts.Flags = 2;
  r.Alerts.NthTask = 5;
  job.SrvLimitCount = 4;
  r.Description[0] = 0;
  // Only text 61292 carries a %d, to show that the alert's task number 5 is filled in.
  const StringLookup strings = [](int id) -> std::wstring { return id == 61292 ? L"every %d" : IdText(id); };
  const auto rows = SummaryRows(job, 120000, strings, [](const std::wstring& n, uint32_t) { return n + L" plug-in"; });
  // Looking rows up by label keeps the test independent of their order. Rows with the same label
  // would overwrite each other, the last one winning.
  std::map<std::wstring, std::wstring> byLabel;
  for (const DisplayRow& row : rows) byLabel[row.label] = row.value;
  EXPECT_TRUE(rows[0].heading);
  EXPECT_EQ(rows[0].label, L"#61277");
  EXPECT_EQ(byLabel[L"      #61226"], L"00000007");
  EXPECT_EQ(byLabel[L"      #61280"], L"CmdJob plug-in");
  EXPECT_EQ(byLabel[L"      #61313"], L"00:02:00");
  EXPECT_EQ(byLabel[L"      #61314"], L"00:07:00");
  EXPECT_EQ(byLabel[L"      #134"], L"#61287");
  EXPECT_EQ(byLabel[L"      #61364"], L"#61286");
  EXPECT_EQ(byLabel[L"      #61370"], L"4");
  EXPECT_EQ(byLabel[L"      #61289"], L"every 5");
  EXPECT_EQ(byLabel[L"      #61296"], L"#61287");
  // count is used because operator[] would itself insert the missing label.
  EXPECT_EQ(byLabel.count(L"      #61261"), 0u);  // no description
  // An ended job shows no estimate; a version 222 job no server limit.
  r.Ended = tag_GTIME{2026, 12, 1, 14, 10, 0, 0, 0};
  r.Version = JOB_VERSION_222;
  byLabel.clear();
  // Without a name lookup the plug-in row falls back to the bare name, CmdJob.
  for (const DisplayRow& row : SummaryRows(job, 120000, strings, nullptr)) byLabel[row.label] = row.value;
  EXPECT_EQ(byLabel.count(L"      #61314"), 0u);
  EXPECT_EQ(byLabel[L"      #61370"], L"#61276");
  EXPECT_EQ(byLabel[L"      #61419"], L"#61276");
  EXPECT_EQ(byLabel[L"      #61280"], L"CmdJob");
}

TEST_F(JobDisplayTest, TaskRowsAndSortChain) {
  nrCJob3& job = Job();
  tagJOBTASKS t{};
  t.hTask = 1;
  t.State = TASK_COMPLETE;
  t.Elapsed = 61000;
  t.Server.b[0] = 0xAA;
  t.Assigned = tag_GTIME{2026, 12, 1, 14, 9, 0, 0, 0};
  job.Tasks()->AddTask(t);
  // Starts from a blank record so that the server and the time of task 1 don't carry over.
  t = tagJOBTASKS{};
  t.hTask = 2;
  t.State = TASK_WAITING;
  // For a waiting task this field is a failure count and goes to cell 2; for the completed task
  // above, the same field is a time and goes to cell 3.
  t.Elapsed = 2;  // failures so far
  job.Tasks()->AddTask(t);
  const auto rows = TaskRows(job, cache, IdText);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].cells[1], L"#61210");
  EXPECT_EQ(rows[0].cells[2], L"");
  EXPECT_EQ(rows[0].cells[3], L"00:01:01");
  EXPECT_EQ(rows[0].cells[4], L"node-a");
  EXPECT_EQ(rows[0].cells[5], L"2026-12-14 09:00:00");
  EXPECT_EQ(rows[1].cells[1], L"#61253");
  EXPECT_EQ(rows[1].cells[2], L"2");
  EXPECT_EQ(rows[1].cells[4], L"");
  EXPECT_LT(CompareTaskRows(rows[0], rows[1], 0), 0);
  // The comparison uses numbers, not the cell texts: the empty cell of task 1 counts as 0.
  EXPECT_LT(CompareTaskRows(rows[0], rows[1], 2), 0);  // value 0 against 2
  // Copies of one row tie on state and server, so only the task number is left to decide.
  TaskRow a = rows[0], b = rows[0];
  b.task = 9;
  EXPECT_LT(CompareTaskRows(a, b, 1), 0);  // state, then server, then number
  // Only the first value differs, so it settles the order once the chosen column is equal.
  LogError e1{3, L"n", L"x", L""}, e2{1, L"n", L"x", L""};
  EXPECT_GT(CompareErrorRows(e1, e2, 1), 0);
}

TEST_F(JobDisplayTest, DetailRowsIndentAndValues) {
  nrCJob3& job = Job();
  TiXmlNode* d = Details(job);
  TiXmlNode* group = Detail(job, d, L"Render", L"", {{L"displayable", L"Yes"}});
  // Not displayable, so it gets no row, but its child is still shown and still counts it as a
  // level.
  TiXmlNode* inner = Detail(job, group, L"Hidden", L"", {});
  Detail(job, inner, L"Deep", L"v", {{L"displayable", L"1"}});
  // The indent attribute replaces the depth and isn't added to it: 2 * 8 = 16 spaces, where a sum
  // with depth 1 would give 24.
  Detail(job, group, L"Indented", L"w", {{L"displayable", L"Yes"}, {L"indent", L"2"}, {L"displayname", L"Shown"}});
  Detail(job, d, L"Flag", L"Yes",
         {{L"displayable", L"Yes"}, {L"type", L"2"}, {L"yesstring", L"On"}, {L"nostring", L"Off"}});
  // displayvalue is shown in place of the element's text.
  Detail(job, d, L"Size", L"12", {{L"displayable", L"Yes"}, {L"displayvalue", L"12 MB"}});
  const auto rows = DetailRows(job);
  // Six elements were added; Hidden is the one without a row.
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].label, L"Render");
  EXPECT_EQ(rows[1].label, std::wstring(16, L' ') + L"Deep");   // depth 2
  EXPECT_EQ(rows[2].label, std::wstring(16, L' ') + L"Shown");  // indent 2 at depth 1
  EXPECT_EQ(rows[3].value, L"On");
  EXPECT_EQ(rows[4].value, L"12 MB");
  // Uses the row numbers of DetailRows, skipping Hidden as well; counting elements instead would
  // land on another node. A number past the last row gives null.
  EXPECT_EQ(FindDetailsNode(job, 3)->Value(), std::string("Flag"));
  EXPECT_EQ(FindDetailsNode(job, 5), nullptr);
}

TEST_F(JobDisplayTest, ToggleAndEditDetails) {
  // The elements below become rows 0 to 4 in this order, and the calls further down use those
  // numbers.
  nrCJob3& active = Job(7);
  TiXmlNode* d = Details(active);
  Detail(active, d, L"Flag", L"No",
         {{L"displayable", L"Yes"}, {L"editable", L"Yes"}, {L"type", L"2"}, {L"yesstring", L"On"}, {L"nostring", L"Off"}});
  Detail(active, d, L"Empty", L"", {{L"displayable", L"Yes"}, {L"editable", L"Yes"}, {L"type", L"2"}});
  Detail(active, d, L"Name", L"abc", {{L"displayable", L"Yes"}, {L"editable", L"Yes"}, {L"length", L"4"}});
  Detail(active, d, L"Count", L"3",
         {{L"displayable", L"Yes"}, {L"editable", L"Yes"}, {L"type", L"1"}, {L"min", L"1"}, {L"max", L"10"}});
  Detail(active, d, L"Other", L"5", {{L"displayable", L"Yes"}, {L"editable", L"Yes"}, {L"type", L"1"}});
  RecordingUi ui;
  JobDisplayActions actions(cache, api, ui, ui, ui, IdText);

  // The stored text changes from No to Yes, but the result is the text to display, here the
  // yesstring.
  EXPECT_EQ(actions.ToggleDetail(7, 0), std::optional<std::wstring>(L"On"));
  // The job was running, so it is suspended for the update and resumed afterwards.
  EXPECT_EQ(api.calls, (std::vector<std::string>{"state 7 1", "update 0", "state 7 0"}));
  EXPECT_EQ(DetailRows(active)[0].value, L"On");
  api.calls.clear();
  EXPECT_EQ(actions.ToggleDetail(7, 1), std::nullopt);  // empty text: nothing
  EXPECT_TRUE(api.calls.empty());

  // Limits come from each element, defaults where it has none.
  ASSERT_TRUE(actions.DetailsMenu(7, 2));
  // DetailsMenu has loaded the limits of row 2. It has to run before each edit of another row, or
  // the previous limits would be in force.
  EXPECT_EQ(actions.Detail().maxLength, 4);
  // Five characters against a limit of 4: the edit is refused with a message, and four are
  // accepted.
  EXPECT_FALSE(actions.ApplyDetailEdit(7, 2, L"abcde"));
  EXPECT_EQ(ui.messages.back(), L"error: Invalid input string, the maximum string length is 4");
  EXPECT_TRUE(actions.ApplyDetailEdit(7, 2, L"abcd"));
  EXPECT_EQ(DetailRows(active)[2].value, L"abcd");
  ASSERT_TRUE(actions.DetailsMenu(7, 3));
  EXPECT_FALSE(actions.ApplyDetailEdit(7, 3, L"11"));
  EXPECT_EQ(ui.messages.back(), L"error: Invalid integer value, the value should range from 1 to 10");
  // A number followed by other characters is refused as a whole, not read as 4.
  EXPECT_FALSE(actions.ApplyDetailEdit(7, 3, L"4x"));
  EXPECT_EQ(ui.messages.back(), L"error: Invalid imput number.");
  ASSERT_TRUE(actions.DetailsMenu(7, 4));
  // Neither the 1 to 10 range of row 3 nor the length 4 of row 2 may survive into an element that
  // sets no limits.
  EXPECT_EQ(actions.Detail().minimum, -32768);
  EXPECT_EQ(actions.Detail().maximum, 32767);
  EXPECT_TRUE(actions.ApplyDetailEdit(7, 4, L"-200"));
  EXPECT_EQ(actions.Detail().maxLength, 16380);

  // A refused update is reported with the manager's text.
  api.updateOk = false;
  // The result is true because the input was valid; the manager's refusal is seen only in the
  // message.
  EXPECT_TRUE(actions.ApplyDetailEdit(7, 4, L"9"));
  EXPECT_EQ(ui.messages.back(), L"error: refused by the manager");
  EXPECT_EQ(cache.holds, 0);
  EXPECT_EQ(api.holds, 0);
}

TEST_F(JobDisplayTest, SuspendedJobStaysSuspendedOnToggle) {
  nrCJob3& job = Job(8, JOB_SUSPENDED);
  Detail(job, Details(job), L"Flag", L"Yes", {{L"displayable", L"Yes"}, {L"editable", L"Yes"}, {L"type", L"2"}});
  RecordingUi ui;
  JobDisplayActions actions(cache, api, ui, ui, ui, IdText);
  // No suspend or resume is sent, since resuming would wake a job the user had suspended. Without
  // a nostring the raw text No is returned.
  EXPECT_EQ(actions.ToggleDetail(8, 0), std::optional<std::wstring>(L"No"));
  EXPECT_EQ(api.calls, (std::vector<std::string>{"update 0"}));
}

TEST(JobDisplayOpen, OnlyExistingDocumentsAndFolders) {
  // The process id keeps runs at the same time in separate directories.
  const auto dir = std::filesystem::temp_directory_path() / ("jobopen_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto doc = dir / "frame.png";
  const auto script = dir / "run.sh";
  // The temporary stream closes at the end of the statement, so the file is complete before it is
  // used.
  std::ofstream(doc) << "x";
  std::ofstream(script) << "#!/bin/sh\n";
  // The script exists just as the document does; being executable is what gets it refused.
  std::filesystem::permissions(script, std::filesystem::perms::owner_exec, std::filesystem::perm_options::add);
  RecordingUi ui;
  EXPECT_TRUE(OpenJobPath(doc.wstring(), false, ui, ui));
  EXPECT_FALSE(OpenJobPath(script.wstring(), false, ui, ui));
  EXPECT_FALSE(OpenJobPath(L"rm -rf ~; echo", true, ui, ui));
  EXPECT_EQ(ui.messages.back(), L"warning: There is no association able to handle the given output: rm -rf ~; echo");
  // Neither the script nor the command text reached the opener.
  EXPECT_EQ(ui.opened, (std::vector<std::wstring>{doc.wstring()}));
  ui.openOk = false;
  EXPECT_FALSE(OpenJobPath(doc.wstring(), false, ui, ui));
  EXPECT_EQ(ui.messages.back(), L"warning: Error trying to open the given file: " + doc.wstring());
  ui.openOk = true;
  ui.opened.clear();
  // For a file the containing folder is opened, passed with its trailing slash.
  EXPECT_TRUE(ExploreJobPath(doc.wstring(), ui, ui));
  EXPECT_EQ(ui.opened, (std::vector<std::wstring>{dir.wstring() + L"/"}));
  // A bare file name has no folder part and is called not valid. A path with a folder that doesn't
  // exist gets the other message, which names only the folder.
  EXPECT_FALSE(ExploreJobPath(L"frame.png", ui, ui));
  EXPECT_EQ(ui.messages.back(), L"warning: The specified path frame.png is not valid.");
  EXPECT_FALSE(ExploreJobPath(L"/no/such/place/x.png", ui, ui));
  EXPECT_EQ(ui.messages.back(), L"warning: The specified path /no/such/place/ was not found.");
  // Reached even after a failed check, because the EXPECT macros let the test go on.
  std::filesystem::remove_all(dir);
}

}  // namespace
