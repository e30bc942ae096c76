// The property list's model and the job settings dialog's model: which items a row
// accepts, what the user's actions change, the rows of a job by record version, and what
// OK writes into the job and sends to the manager.
#include <gtest/gtest.h>

#include "monitor/jobsettingsmodel.h"
#include "tests/monitor/fakecache.h"

using namespace monitor;
using namespace monitor_test;

namespace {

// Stands in for the window around the model: labels measure 7 units a character, and each change
// the model reports is kept as a (row, kind) pair. The second lambda holds this, so a Posted has
// to stay where it was built; a copy's list would report into the original's messages.
struct Posted {
  std::vector<std::pair<int, int>> messages;
  CGPropListModel list{[](const std::wstring& label) { return static_cast<int>(label.size()) * 7; },
                       [this](int row, int kind) { messages.emplace_back(row, kind); }};
};

TEST(PropList, ItemsAcceptedAndRefused) {
  Posted p;
  CGPropListModel& list = p.list;
  // A choice takes exactly two values separated by "!", so one part and three parts are both
  // refused.
  EXPECT_FALSE(list.AddItem(L"one part", 0, kPropChoice, L"Yes", 0, 2, false, false));
  EXPECT_FALSE(list.AddItem(L"three parts", 0, kPropChoice, L"a!b!c", 0, 2, false, false));
  // The start index counts from 0: with the two values "a" and "b" only 0 and 1 exist, and 2 is
  // refused.
  EXPECT_FALSE(list.AddItem(L"beyond", 0, kPropDropList, L"a!b", 2, 2, false, false));
  EXPECT_FALSE(list.AddItem(L"kind 9", 0, 9, L"", 0, 0, false, false));
  // A refused item leaves nothing behind, neither a row nor a wider label column.
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.LabelColumnWidth(), 0);
  ASSERT_TRUE(list.AddItem(L"ab", 1, kPropChoice, L"Yes!No", 1, 2, false, false));
  // The column is the widest label plus a margin of 10: "ab" measures 2 * 7 = 14, which gives 24.
  EXPECT_EQ(list.LabelColumnWidth(), 24);
  ASSERT_TRUE(list.AddItem(L"a wider label", 2, kPropText, L"x!y", 0, 2, false, false));
  EXPECT_EQ(list.LabelColumnWidth(), 13 * 7 + 10);
  ASSERT_TRUE(list.AddItem(L"s", 3, kPropDropList, L"e!a!g!b!f!c!d", 0, 2, true, true));
  ASSERT_TRUE(list.AddPlaceholderItem(L"p", 4, L"#61324"));
  ASSERT_TRUE(list.AddColourItem(L"c", 5, 0x00FF00, 0));
  EXPECT_EQ(list.LabelColumnWidth(), 13 * 7 + 10);  // narrower labels leave it

  // Starts as the opposite of the expected answer, so the check shows that GetBool wrote it: index
  // 1 of "Yes!No" reads as false.
  bool b = true;
  std::wstring text;
  EXPECT_TRUE(list.GetBool(0, b));
  EXPECT_FALSE(b);
  EXPECT_TRUE(list.GetText(1, text));
  EXPECT_EQ(text, L"x!y");  // a text keeps its "!"
  // The getters check the row's kind as well as its number: row 1 exists but holds a text, while
  // row 9 does not exist.
  EXPECT_FALSE(list.GetBool(1, b));
  EXPECT_FALSE(list.GetText(9, text));
  EXPECT_EQ(list.GetSelected(9), -1);
  // The start index 0 applies to the sorted values: it selects "a", although "e" came first in the
  // string.
  EXPECT_EQ(list.ValueText(2), L"a");  // sorted
  // Seven values, yet the drop-down opens with five rows.
  EXPECT_EQ(list.DropRows(2), 5);
  EXPECT_EQ(list.ValueText(3), L"#61324");
  uint32_t colour = 0;
  EXPECT_TRUE(list.GetColour(4, colour));
  EXPECT_EQ(colour, 0x00FF00u);
  // Filling the list does not count as a change; Modified waits for an action of the user.
  EXPECT_FALSE(list.Modified());
}

TEST(PropList, UserActions) {
  Posted p;
  CGPropListModel& list = p.list;
  list.AddItem(L"flag", 0, kPropChoice, L"Yes!No", 0, 2, false, false);
  list.AddItem(L"list", 1, kPropDropList, L"beta!Delta", 0, 2, true, true);
  list.AddItem(L"text", 2, kPropText, L"old", 0, 2, false, false);
  list.AddItem(L"file", 3, kPropFile, L"/srv/a!Images|*.png", 0, 2, false, false);

  EXPECT_FALSE(list.DoubleClick(0, false));  // outside the value cell
  // A double click on a choice's value cell flips it to the other value and reports it at once,
  // without an edit step.
  EXPECT_TRUE(list.DoubleClick(0, true));
  EXPECT_EQ(list.ValueText(0), L"No");
  EXPECT_TRUE(list.Modified());
  EXPECT_EQ(p.messages, (std::vector<std::pair<int, int>>{{0, kPropChoice}}));

  // A typed value is added and placed by case-insensitive order.
  list.EditFocused(L"beta");
  // In plain character order "Charlie" and "Delta" would both precede "beta", since capitals sort
  // first; ignoring case puts "Charlie" between them.
  list.EditLeft(1, L"Charlie", false);
  std::vector<std::wstring> choices;
  list.GetChoices(1, choices);
  EXPECT_EQ(choices, (std::vector<std::wstring>{L"beta", L"Charlie", L"Delta"}));
  std::wstring value;
  // The typed value also becomes the selected one, at its sorted index 1 and not at the end.
  EXPECT_EQ(list.GetSelected(1, &value), 1);
  EXPECT_EQ(value, L"Charlie");
  list.EditLeft(1, L"zulu", true);  // focus went to the arrow button: nothing
  EXPECT_EQ(list.Item(1)->values.size(), 3u);
  list.PickChoice(1, 2);
  EXPECT_EQ(list.ValueText(1), L"Delta");

  // The earlier steps have already posted messages, so the check compares against the count at
  // this point.
  const size_t before = p.messages.size();
  list.EditFocused(L"old");
  list.EditLeft(2, L"old", false);  // unchanged: no message
  EXPECT_EQ(p.messages.size(), before);
  list.EditLeft(2, L"new", false);
  EXPECT_EQ(list.ValueText(2), L"new");
  EXPECT_EQ(p.messages.back(), (std::pair<int, int>{2, kPropText}));

  // The item's string held a path and a file filter separated by "!"; the value shown is the path
  // alone.
  list.ChooseFile(3, L"/srv/b.png");
  EXPECT_EQ(list.ValueText(3), L"/srv/b.png");
  // The pattern comes from the path's extension; a path without one falls back to all files.
  EXPECT_EQ(CGPropListModel::FilePattern(L"/srv/render/out"), L"*.*");
  EXPECT_EQ(CGPropListModel::FilePattern(L"/srv/a.exr"), L"*.exr");
}

TEST(JobSettings, LeadingIntegers) {
  const std::pair<const wchar_t*, int32_t> cases[] = {
      {L"12abc", 12}, {L"  -7", -7}, {L"x", 0}, {L"", 0}, {L"+3", 3}, {L"99999999999", INT32_MAX}};
  // Parsing stops at the first character that is no digit, gives 0 without digits and clamps at
  // INT32_MAX instead of wrapping. The six texts differ in length, so the length printed on a
  // failure tells which case it was.
  for (const auto& [text, value] : cases) EXPECT_EQ(LeadingInt(text), value) << std::wstring(text).size();
}

class JobSettingsTest : public ::testing::Test {
 protected:
  // Adds job 7 and returns the cache's first object. A second call in the same test would add
  // another record but still return the first.
  nrCJob3& Job(uint32_t version, uint32_t flags = 0) {
    tag_XmlJob r = MakeRecord(7, L"Shot", version);
    r.Flags |= flags;
    cache.Add(r, 2);
    nrCJob3& job = cache.Object(0);
    job.Job()->Version = version;
    return job;
  }
  // The row whose label is the string id.
  int Row(const CGPropListModel& list, int id) {
    for (int i = 0; i < list.Count(); ++i)
      if (list.Item(i)->label == IdText(id)) return i;
    // Tests use -1 to show that a row is absent; those that go on to edit a row need it to be
    // found.
    return -1;
  }
  FakeCache cache;
  FakeApi api;
  Posted p;
};

// Keeps only the errors given as text. Error(int) is dropped, so an empty errors list says nothing
// about errors reported by id.
class NoUi : public JobCommandUi {
 public:
  std::vector<std::wstring> errors;
  bool Confirm(int) override { return true; }
  bool RetryOrCancel(int) override { return false; }
  void Error(int) override {}
  void ErrorText(const std::wstring& t) override { errors.push_back(t); }
  bool DependentsWarning(int) override { return true; }
  bool AskPriority(int, int&) override { return false; }
  bool ReportDialog(ReportOptions&) override { return false; }
  void JobSettings(nrCJob&) override {}
  bool Dependencies(nrCJobInfo&) override { return false; }
};

TEST_F(JobSettingsTest, RowsByRecordVersion) {
  for (uint32_t version : {JOB_VERSION_222, JOB_VERSION_230, JOB_VERSION_300}) {
    // Each version gets its own cache and list, so Object(0) and the rows found belong to the
    // version under test.
    FakeCache c;
    c.Add(MakeRecord(7, L"Shot", version));
    nrCJob3& job = c.Object(0);
    job.Job()->Version = version;
    Posted q;
    JobSettingsModel model(job, IdText);
    model.Fill(q.list);
    // The limit row exists from 230 on and the group row from 300 on, so a 222 record shows
    // neither.
    EXPECT_EQ(Row(q.list, kSetServerLimit) >= 0, version >= JOB_VERSION_230) << version;
    EXPECT_EQ(Row(q.list, kSetServerGroup) >= 0, version >= JOB_VERSION_300) << version;
    EXPECT_EQ(q.list.Item(0)->kind, kPropReadOnly);
    EXPECT_EQ(q.list.Item(0)->labelFormat, 0);
    EXPECT_EQ(q.list.Item(1)->labelFormat, 2);
    EXPECT_EQ(q.list.ValueText(Row(q.list, kSetNthTask)), L"1");
    EXPECT_EQ(q.list.ValueText(Row(q.list, kSetAllServers)), L"#61287");
  }
}

// The read-only "Job name" row shows the name as given, umlauts included, not its stored
// ASCII-safe form.
TEST_F(JobSettingsTest, TheNameRowShowsTheNameAsGiven) {
  nrCJob3& job = Job(JOB_VERSION_300);
  ASSERT_TRUE(job.SetName(L"Szene Größe ÄÖÜ 3"));
  // Guards the test itself: if both forms were equal, a row showing the stored name would pass
  // too.
  ASSERT_NE(std::wstring(job.Name()), L"Szene Größe ÄÖÜ 3");  // the stored form differs
  JobSettingsModel model(job, IdText);
  model.Fill(p.list);
  EXPECT_EQ(p.list.ValueText(Row(p.list, kSetName)), L"Szene Größe ÄÖÜ 3");
}

TEST_F(JobSettingsTest, OkWithoutChangeSendsNothing) {
  nrCJob3& job = Job(JOB_VERSION_300);
  JobSettingsModel model(job, IdText);
  model.Fill(p.list);
  NoUi ui;
  // Commit returns false when the user changed nothing, and then makes no call to the manager.
  EXPECT_FALSE(model.Commit(p.list, api, ui));
  EXPECT_TRUE(api.calls.empty());
  EXPECT_EQ(JobSettingsModel::ChangedTitle(L"Job settings"), L"Job settings*");
  // The mark is added once, however many changes follow.
  EXPECT_EQ(JobSettingsModel::ChangedTitle(L"Job settings*"), L"Job settings*");
}

TEST_F(JobSettingsTest, OkWritesValuesAndSendsInsideTheBracket) {
  nrCJob3& job = Job(JOB_VERSION_300);
  JobSettingsModel model(job, IdText);
  model.Fill(p.list);
  // Edits a row as the user would: the edit starts with the text now shown and ends with the new
  // one. Starting from the current text matters, because leaving with the same text counts as no
  // change.
  auto edit = [&](int id, const std::wstring& text) {
    const int row = Row(p.list, id);
    p.list.EditFocused(p.list.ValueText(row));
    p.list.EditLeft(row, text, false);
  };
  // Four texts with different fates: "0" is raised to 1, "12abc" is stored as 12, 300 characters
  // are cut to 255 with an error shown, and the address is stored as typed.
  edit(kSetNthTask, L"0");
  edit(kSetServerLimit, L"12abc");
  edit(kSetDescription, std::wstring(300, L'd'));
  edit(kSetMailTo, L"lead@example.org");
  p.list.DoubleClick(Row(p.list, kSetAllServers), true);
  p.list.DoubleClick(Row(p.list, kSetUpdateFlag), true);
  p.list.DoubleClick(Row(p.list, kSetAlertsEnabled), true);
  NoUi ui;
  EXPECT_TRUE(model.Commit(p.list, api, ui));
  // A reference to the job's own record, so it also shows what the second Commit below writes.
  const tag_XmlJob& r = *job.Job();
  EXPECT_EQ(r.Alerts.NthTask, 1);
  EXPECT_EQ(job.SrvLimitCount, 12);
  EXPECT_EQ(std::wstring(r.Description), std::wstring(255, L'd'));
  EXPECT_STREQ(r.Alerts.EmailTo, L"lead@example.org");
  EXPECT_NE(r.Flags & JOB_ALLSERVERS, 0u);
  EXPECT_EQ(r.Alerts.Enabled, 1);
  EXPECT_EQ(ui.errors, (std::vector<std::wstring>{L"#61326: the text was cut to the length the job can hold."}));
  // A running job is suspended, updated and resumed, in that order. The 1 after "update" goes with
  // the update flag row switched on above; the suspended job's test leaves that row alone and gets
  // 0.
  EXPECT_EQ(api.calls, (std::vector<std::string>{"state 7 1", "update 1", "state 7 0"}));
  // The nth-task text without leading digits stores 1 too.
  edit(kSetNthTask, L"x");
  api.calls.clear();
  model.Commit(p.list, api, ui);
  EXPECT_EQ(r.Alerts.NthTask, 1);
}

TEST_F(JobSettingsTest, SuspendedJobStaysSuspendedAndRefusalIsShown) {
  // The job is suspended from the start, so no state calls surround the update; a resume
  // afterwards would start a job the user had stopped.
  nrCJob3& job = Job(JOB_VERSION_230, JOB_SUSPENDED);
  CopyJobTextCut(job.Job()->PlugName, kJobTextSize, L"PrismRender");
  JobSettingsModel model(job, IdText);
  model.Fill(p.list);
  p.list.DoubleClick(Row(p.list, kSetEnableBlocking), true);
  api.updateOk = false;
  NoUi ui;
  // Commit returns true although the manager refuses the update: the result tells that there were
  // changes to send, not that they were accepted.
  EXPECT_TRUE(model.Commit(p.list, api, ui));
  EXPECT_EQ(api.calls, (std::vector<std::string>{"update 0", "metadata"}));
  EXPECT_EQ(ui.errors, (std::vector<std::wstring>{L"refused by the manager"}));
  // The refusal does not roll back the local record, which keeps the new flag.
  EXPECT_NE(job.Job()->Flags & JOB_ENABLEBLOCKINGTASKS, 0u);
}

}  // namespace
