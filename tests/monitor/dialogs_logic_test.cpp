// The logic of the frame's dialogs: the job archive (order, batches and their failures),
// the manager search's failures, the manager properties and client list rows, the
// submission dialog's rules and plug-in host, the module report, and the dependency and
// priority dialogs.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "foundation/core/textcodec.h"
#include "foundation/system/resmgr.h"
#include "monitor/jobreport.h"
#include "foundation/system/syspath.h"
#include "monitor/connectdlg.h"
#include "monitor/managerprops.h"
#include "renderserver/plugins/pluginmanagerimp.h"
#include "monitor/jobarchive.h"
#include "monitor/jobdialogs.h"
#include "monitor/managerprops.h"
#include "monitor/submitreport.h"
#include "tests/monitor/fakeclient.h"
#include "tests/transport/testkit.h"
#include "transport/udp.h"

namespace {

using namespace monitor;
using fakeclient::Copy;

// The fourth field of tag_GTIME is the day of the month, so handle 1 is submitted on 2 January
// 2026 at 10:00. With endYear 0 the end time stays all zero, which the rows show as not ended.
tag_QstArchJobList Archived(uint32_t handle, const std::wstring& name, const std::wstring& user, int endYear = 0) {
  tag_QstArchJobList j{};
  j.Handle = handle;
  Copy(j.UnicodeName, name);
  Copy(j.Name, name);
  Copy(j.User, user);
  j.Submission = tag_GTIME{2026, 1, 0, static_cast<int32_t>(handle % 28 + 1), 10, 0, 0, 0};
  if (endYear != 0) j.EndJob = tag_GTIME{endYear, 2, 0, 3, 4, 5, 6, 0};
  return j;
}

// Reduces the archive to its handles in row order, so that one comparison checks both the sorting
// and which rows are left.
std::vector<uint32_t> Order(const JobArchive& archive) {
  std::vector<uint32_t> handles;
  for (const auto& j : archive.Jobs()) handles.push_back(j.Handle);
  return handles;
}

TEST(JobArchiveLogic, SortsByNameOrdinallyAndByUserThenNameAndKeepsTheSortAcrossOpenings) {
  fakeclient::FakeApi api;
  api.archive = {Archived(1, L"beta", L"zoe"), Archived(2, L"Alpha", L"amy"), Archived(3, L"alpha", L"zoe", 2026),
                 Archived(4, L"gamma", L"amy")};
  // The sort state lives outside the archive. SortBy changes it through the first archive, and a
  // later one built on the same object starts with it.
  ArchiveSortState sort;
  JobArchive archive(&api, sort);
  ASSERT_TRUE(archive.Fetch());
  EXPECT_EQ(Order(archive), (std::vector<uint32_t>{2, 3, 1, 4}));  // upper case first: code units
  EXPECT_FALSE(archive.SortBy(0, true));                           // same column and direction
  EXPECT_TRUE(archive.SortBy(0, false));
  // Descending is the exact reverse of 2, 3, 1, 4.
  EXPECT_EQ(Order(archive), (std::vector<uint32_t>{4, 1, 3, 2}));
  EXPECT_TRUE(archive.SortBy(1, true));
  EXPECT_EQ(Order(archive), (std::vector<uint32_t>{2, 4, 3, 1}));  // amy: Alpha, gamma; zoe: alpha, beta

  JobArchive reopened(&api, sort);
  ASSERT_TRUE(reopened.Fetch());
  EXPECT_EQ(Order(reopened), (std::vector<uint32_t>{2, 4, 3, 1}));
  // Row 2 is job 3, the only one with an end time, and column 5 shows that time. Row 0 is job 2,
  // which gets the placeholder passed in.
  EXPECT_EQ(reopened.RowTexts(2, L"-")[5], L"2026-02-03 04:05:06");
  EXPECT_EQ(reopened.RowTexts(0, L"-")[5], L"-");  // no end time

  // An empty text is equal to anything; so is an invalid date.
  EXPECT_EQ(CompareArchivedJobs(Archived(1, L"", L""), Archived(2, L"x", L""), 0), 0);
  // Column 4 compares the submission times. Month 13 makes this one invalid, so the two jobs
  // compare as equal although their names differ.
  tag_QstArchJobList bad = Archived(1, L"a", L"");
  bad.Submission.month = 13;
  EXPECT_EQ(CompareArchivedJobs(bad, Archived(2, L"b", L""), 4), 0);
}

TEST(JobArchiveLogic, RestoreRunsOneBatchAndAFailedRequestKeepsItsRow) {
  fakeclient::FakeApi api;
  api.archive = {Archived(1, L"a", L""), Archived(2, L"b", L""), Archived(3, L"c", L""), Archived(4, L"d", L"")};
  ArchiveSortState sort;
  JobArchive archive(&api, sort);
  ASSERT_TRUE(archive.Fetch());
  // A change needs both a true argument and queue control; the three checks show that neither is
  // enough alone.
  EXPECT_FALSE(archive.CanChange(true));  // no queue control
  api.control = true;
  EXPECT_TRUE(archive.CanChange(true));
  EXPECT_FALSE(archive.CanChange(false));

  // Forgets the calls made so far, so that the list below holds the batch alone.
  api.calls.clear();
  // The result is the number of failed requests. The batch takes queue control and holds updates
  // once around all its requests, then undoes both in reverse order.
  EXPECT_EQ(archive.Restore({1, 2, 3}), 0);
  EXPECT_EQ(api.calls, (std::vector<std::string>{"LockQueueControl true", "HoldUpdates", "RestoreArchivedJob 1",
                                                 "RestoreArchivedJob 2", "RestoreArchivedJob 3", "ReleaseUpdates",
                                                 "LockQueueControl false"}));
  // Restored rows leave the list at once, without another fetch.
  EXPECT_EQ(Order(archive), std::vector<uint32_t>{4});

  // A delete the manager refuses keeps its row.
  ASSERT_TRUE(archive.Fetch());
  // The fetch above brought all four rows back, since the fake's archive keeps its jobs. Only
  // requests for handle 2 fail from here on.
  api.failingHandles = {2};
  api.calls.clear();
  EXPECT_EQ(archive.Delete({2, 3}), 1);
  // Calls 0 to 2 are the lock, the hold and the refused delete of job 2. Job 3 is still requested
  // after it, so one failure does not end the batch.
  EXPECT_EQ(api.calls[3], "DeleteArchivedJob 3");
  EXPECT_EQ(Order(archive), (std::vector<uint32_t>{1, 2, 4}));

  api.archiveOk = false;
  EXPECT_FALSE(archive.Fetch());
}

TEST(ManagerSearchLogic, ATakenAnswerPortOrAFailingProbeIsReportedAndSearchStaysOff) {
  fakeclient::FakeApi api;
  // The answer port held by another listener (as a second monitor on this machine would).
  const uint16_t port = testkit::FreePort(SOCK_DGRAM);
  // Keeps the port bound until the end of the test, so the search cannot open its own listener
  // there.
  UDPSession2010 other(GInetAddress(static_cast<const wchar_t*>(nullptr)).Family(), port);
  ManagerSearch search(&api, port);
  std::wstring error;
  EXPECT_FALSE(search.Start(3234, &error));
  EXPECT_FALSE(search.Active());
  EXPECT_FALSE(error.empty());
  // A search that never started has nothing to poll, so Tick reports false.
  EXPECT_FALSE(search.Tick());

  // The interface throws while sending the probe.
  class Throwing : public fakeclient::FakeApi {
   public:
    // The thrown pointer refers to a local object of the test, so whoever catches it must not
    // delete it.
    void SearchManagers(uint16_t, UDPSession2010*) override { throw static_cast<doZad*>(this); }
  } throwing;
  ManagerSearch failing(&throwing, testkit::FreePort(SOCK_DGRAM));
  // Emptied so that the check below sees the text of this second failure and not the one left from
  // the first.
  error.clear();
  EXPECT_FALSE(failing.Start(3234, &error));
  EXPECT_FALSE(failing.Active());
  EXPECT_FALSE(error.empty());
}

TEST(ManagerPropertiesRows, ManagerPluginsCountersAndModules) {
  fakeclient::FakeApi api;
  tag_QstManagerInfo info{};
  Copy(info.SysInfo.ComputerName, L"farmhost");
  // One byte short of 2 GB: 2147483647 / 1048576 is just under 2048 and prints as 2048.00M with
  // two decimals.
  info.SysInfo.TotalMemory = 2u * 1024 * 1024 * 1024 - 1;
  info.SysInfo.TotalMemoryF = 0;  // falls back to the integer
  info.Jobs = 3;
  info.NetStatus.TcpRequests = 7;
  auto rows = ManagerPropertyRows(info, &api, fakeclient::Text);
  ASSERT_GE(rows.size(), 12u);
  // The fake's Text returns a text's number in angle brackets, so rows are checked by number and
  // not by wording. Headings stand at the left, and the entries below them are indented by six
  // spaces.
  EXPECT_EQ(rows[0].title, L"<61317>");
  EXPECT_EQ(rows[1].title, L"      <61275>");
  EXPECT_EQ(rows[1].value, L"farmhost");
  EXPECT_EQ(rows[3].value, L"2048.00M");
  EXPECT_EQ(rows[7].value, L"3");
  // A row with a blank title separates two sections.
  EXPECT_EQ(rows[10].title, L" ");
  // No plug-ins: the single row 61235.
  EXPECT_EQ(rows[12].title, L"      <61235>");
  EXPECT_EQ(rows[12].value, L" ");
  EXPECT_EQ(rows[15].title, L"      <61320>");
  EXPECT_EQ(rows[15].value, L"7");
  EXPECT_EQ(rows.back().title, L"<61397>");  // the module heading with no module

  api.modules = {fakeclient::Module(1, L"farmcore", L"/opt/lib/libfarmcore.so", 2016),
                 fakeclient::Module(4, L"Command Line Tool", L"/opt/adapters/cmd", 3)};
  api.modulesOk = true;
  rows = ManagerPropertyRows(info, &api, fakeclient::Text);
  std::vector<std::wstring> tail;
  // The last six rows are two modules of three rows each: a heading, the version and the path.
  // Type 1 takes its row titles from numbered texts, while type 4 puts the module's own name in
  // front of version and path.
  for (size_t i = rows.size() - 6; i < rows.size(); ++i) tail.push_back(rows[i].title + L"=" + rows[i].value);
  EXPECT_EQ(tail, (std::vector<std::wstring>{L"<61389>=", L"      <61398>=2016.1.0.0",
                                             L"      <61399>=/opt/lib/libfarmcore.so", L"<61260>=",
                                             L"      Command Line Tool version=3.1.0.0",
                                             L"      Command Line Tool path=/opt/adapters/cmd"}));
  // A failed module query drops the whole section, unlike a query that succeeds with no module,
  // which keeps the heading 61397.
  api.modulesOk = false;
  rows = ManagerPropertyRows(info, &api, fakeclient::Text);
  EXPECT_EQ(rows.back().title, L"      <61319>");  // no module section

  tag_QstClientInfo holder{};
  Copy(holder.SysInfo.ComputerName, L"ws1");
  // The client with this field set shows text 61215 in the third column, the other one 61244.
  holder.Controler = 1;
  tag_QstClientInfo other{};
  Copy(other.SysInfo.ComputerName, L"ws2");
  api.clients = {holder, other};
  const auto clients = ClientListRows(&api, fakeclient::Text);
  ASSERT_EQ(clients.size(), 2u);
  EXPECT_EQ(clients[0][2], L"<61215>");
  EXPECT_EQ(clients[1][2], L"<61244>");
  // A failed query gives an empty list, even though the fake still has two clients.
  api.clientsOk = false;
  EXPECT_TRUE(ClientListRows(&api, fakeclient::Text).empty());
}

TEST(SubmissionDialog, EnablingRules) {
  SubmitState state;
  auto enabled = SubmitEnabling(state);
  EXPECT_FALSE(enabled[kSubmitOpen]);
  EXPECT_FALSE(enabled[1]);
  EXPECT_TRUE(enabled[kSubmitPluginCombo]);
  EXPECT_TRUE(enabled[4023]);  // 1046 off
  // The selected entry's data is an index into the plug-in list, so 0 is a real choice. The prompt
  // entry carries -1 instead.
  state.selectedData = 0;
  enabled = SubmitEnabling(state);
  EXPECT_TRUE(enabled[kSubmitOpen]);
  EXPECT_FALSE(enabled[1]);  // 4028 still empty
  // Stands for control 4028 having text, which button 1 was still waiting for above.
  state.nameText = true;
  state.pluginOpen = true;
  // Each of these boxes switches other controls on or off. 1046, for one, turns 4023 off, which
  // was enabled while the box was clear.
  state.checks = {{4021, true}, {1046, true}, {4034, true}};
  enabled = SubmitEnabling(state);
  EXPECT_TRUE(enabled[1]);
  // While a plug-in is open the choice of plug-in is locked.
  EXPECT_FALSE(enabled[kSubmitPluginCombo]);
  EXPECT_TRUE(enabled[4022] && enabled[kSubmitSpinCount] && enabled[4039] && enabled[4041]);
  EXPECT_FALSE(enabled[4023] || enabled[kSubmitSpinPriority] || enabled[4027] || enabled[4026] || enabled[4032]);

  std::vector<tagPLUGLIST> plugins = {{300, L"A", L"no window", false}, {300, L"B", L"B jobs", true}};
  const auto entries = SubmitPluginEntries(plugins, L"choose");
  // The first plug-in offers no submission window and is left out, so the entries are the prompt
  // and B. B carries 1, its index in the full list, not its place among the entries that offer a
  // window.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].second, -1);
  EXPECT_EQ(entries[1], (std::pair<std::wstring, int64_t>{L"B jobs", 1}));
}

// A plug-in whose job offers a submission window that accepts.
struct SubmitCounts {
  // One counter object is shared by reference between the manager, its plug-ins and their jobs, so
  // it still holds the totals after those are destroyed.
  int created = 0, destroyed = 0, windows = 0;
  bool accept = true;
};
class WindowInfo : public nrAppInfo3 {
 public:
  explicit WindowInfo(SubmitCounts& c) : c_(c) {}
  bool SubmitJob(nrWindowHandle) override {
    ++c_.windows;
    return c_.accept;
  }

 private:
  SubmitCounts& c_;
};
class WindowJob : public nrCJob {
 public:
  explicit WindowJob(SubmitCounts& c) : info_(c) {}
  nrAppInfo* AppInfo() override { return &info_; }

 private:
  WindowInfo info_;
};
class WindowPlugin : public nrPlugin {
 public:
  explicit WindowPlugin(SubmitCounts& c) : c_(c) {}
  // Each call makes a new job, which has to be given back through DestroyGeneralJob to be freed.
  nrCJob* GeneralJob() override { return new WindowJob(c_); }
  void DestroyGeneralJob(nrCJob* job) override { delete job; }

 private:
  SubmitCounts& c_;
};
class WindowPlugins : public nrPluginManager {
 public:
  explicit WindowPlugins(SubmitCounts& c) : c_(c) {}
  bool Init(nrSystemPath*) override { return true; }
  void SetServerType(int) override {}
  nrPlugin* CreateInstance(FARMCORE_DESCRIPTOR*) override {
    ++c_.created;
    return new WindowPlugin(c_);
  }
  // Counts the release before deleting, so created and destroyed can be compared for leaks.
  void DestroyInstance(nrPlugin* p) override {
    ++c_.destroyed;
    delete p;
  }

 private:
  SubmitCounts& c_;
};

TEST(SubmissionDialog, TheOpenButtonCreatesThePluginOnceAndShowsItsWindowEachTime) {
  SubmitCounts counts;
  WindowPlugins manager(counts);
  std::vector<tagPLUGLIST> plugins = {{300, L"B", L"B jobs", true}};
  {
    SubmitPluginHost host(&manager, plugins);
    // Neither the prompt's -1 nor an index past the end creates a plug-in, as the count of one
    // below confirms.
    EXPECT_FALSE(host.OpenPlugin(-1, nullptr));
    EXPECT_FALSE(host.OpenPlugin(5, nullptr));
    EXPECT_TRUE(host.OpenPlugin(0, nullptr));
    // The second press reuses the open plug-in: one instance is created, but its window is shown
    // twice.
    EXPECT_TRUE(host.OpenPlugin(0, nullptr));
    EXPECT_EQ(counts.created, 1);
    EXPECT_EQ(counts.windows, 2);
  }
  EXPECT_EQ(counts.destroyed, 1);  // released with the dialog

  // Assigned in place because the manager holds a reference to this object; a new variable would
  // not receive its counts.
  counts = SubmitCounts{};
  counts.accept = false;
  SubmitPluginHost refused(&manager, plugins);
  EXPECT_FALSE(refused.OpenPlugin(0, nullptr));
  // The host still exists here, so the release comes from the refusal and not from the host's
  // destructor.
  EXPECT_EQ(counts.destroyed, 1);  // a refused window releases the plug-in at once
}

TEST(ModuleReport, OneGroupPerModuleWithALinePerHost) {
  fakeclient::FakeCache cache;
  using fakeclient::Module;
  // The manager's type 1 module and the servers' type 2 modules end up in one group, and the type
  // 4 modules named Cmd in another. A group starts with the manager's line, followed by one line
  // for each server that answered.
  cache.managerModules = {Module(1, L"", L"/opt/lib/libfarmcore.so", 2016), Module(4, L"Cmd", L"/a/cmd", 3)};
  cache.serverModules = {{Module(2, L"node1", L"/opt/bin/server", 2016), Module(4, L"Cmd", L"/b/cmd", 3)},
                         {},  // cannot be fetched: left out
                         {Module(2, L"node3", L"/opt/bin/server", 2016), Module(4, L"Cmd", L"/c/cmd", 4)}};
  ReportChoice choice;
  // Header 1 leaves the heading line out and 0 writes it. Separator 0 is a tab, 1 a comma and 2 a
  // space.
  choice.header = 1;
  // Quoting applies to the path column only; the host names stay bare.
  choice.quote = true;
  choice.separator = 1;
  const std::wstring text = ModuleReportText(cache, choice, fakeclient::Text);
  EXPECT_EQ(text,
            L"<61389>,<61389>,\"/opt/lib/libfarmcore.so\",2016.1.0.0\n"
            L"<61245>,node1,\"/opt/bin/server\",2016.1.0.0\n"
            L"<61245>,node3,\"/opt/bin/server\",2016.1.0.0\n\n\n"
            L"<61389>,<61389>,\"/a/cmd\",3.1.0.0\n"
            L"<61245>,node1,\"/b/cmd\",3.1.0.0\n"
            L"<61245>,node3,\"/c/cmd\",4.1.0.0\n\n\n");
  choice.header = 0;
  choice.quote = false;
  choice.separator = 0;
  // Searching backwards from position 0 can match only at the start, so this checks what the text
  // begins with.
  EXPECT_EQ(ModuleReportText(cache, choice, fakeclient::Text).rfind(L"<61402>\n<61389>\t<61389>\t/opt/", 0), 0u);

  // The process id keeps test runs at the same time from writing to one file.
  const std::filesystem::path file = std::filesystem::temp_directory_path() / ("modreport" + std::to_string(::getpid()));
  ASSERT_TRUE(WriteTextFile(file.wstring(), L"a\xe9\nb\n"));
  std::ifstream in(file, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  // The file is written as UTF-8 with CR LF line ends: the character E9 becomes the bytes C3 A9,
  // and each line feed gets a carriage return in front.
  EXPECT_EQ(bytes.str(), "a\xc3\xa9\r\nb\r\n");
  std::filesystem::remove(file);
  EXPECT_FALSE(WriteTextFile(L"/nonexistent-folder/report.txt", L"x"));
}

TEST(DependencyDialog, RefusesTheJobItselfAndDedupesByHandle) {
  // Job 10 depends on 11 and on 99, which is no longer cached.
  DependencyEditor editor(10, {{L"shot", 10}, {L"Render", 11}, {L"render", 12}, {L"comp", 13}}, {11, 99});
  // Handle 99 has no job in the list and is dropped at once, which leaves only 11.
  ASSERT_EQ(editor.Chosen().size(), 1u);
  // Add takes positions in the job list, not handles, and returns how many jobs were really added.
  // Position 0 is job 10, the one being edited.
  EXPECT_EQ(editor.Add({0}), 0);     // itself
  EXPECT_EQ(editor.Add({1, 2}), 1);  // 11 is listed; 12 differs only in case and is added
  // Of the four jobs, 10 is the edited one and 11 and 12 are already chosen, so only 13 is new.
  EXPECT_EQ(editor.AddAll(), 1);     // 13
  EXPECT_EQ(editor.Handles(), (std::vector<uint32_t>{11, 12, 13}));
  editor.Remove(0);
  EXPECT_EQ(editor.Handles(), (std::vector<uint32_t>{12, 13}));

  nrCJob job;
  job.AddDependency(11);
  job.AddDependency(99);
  // Apply replaces the job's whole list: 11 and 99 go, and 12 and 13 take their place.
  editor.Apply(job);
  ASSERT_EQ(job.Dependencies()->Count(), 2);
  EXPECT_EQ((*job.Dependencies())[0], 12u);
  editor.RemoveAll();
  editor.Apply(job);
  EXPECT_EQ(job.Dependencies()->Count(), 0);

  fakeclient::FakeCache cache;
  cache.jobs = {{L"a", 1}, {L"b", 2}};
  nrCJob cached;
  cached.AddDependency(2);
  cached.AddDependency(7);
  const DependencyEditor fromCache = DependencyEditor::FromCache(cache, cached);
  EXPECT_EQ(fromCache.Jobs().size(), 2u);
  // The cached job depends on 2 and 7, but the cache has no job 7, so only 2 is kept.
  EXPECT_EQ(fromCache.Handles(), std::vector<uint32_t>{2});
}

TEST(PriorityDialog, AcceptsZeroToHundredAndCriticalSendsZero) {
  // Each case is the critical flag, the typed text, whether it is accepted and the priority sent.
  // Spaces around the number are allowed, trailing letters are not, and a critical job ignores the
  // text altogether.
  const std::vector<std::tuple<bool, std::wstring, bool, int>> cases = {
      {false, L"0", true, 0},   {false, L"100", true, 100}, {false, L" 55 ", true, 55}, {false, L"101", false, 0},
      {false, L"-1", false, 0}, {false, L"", false, 0},     {false, L"5x", false, 0},   {true, L"77", true, 0},
      {true, L"junk", true, 0}};
  for (const auto& [critical, text, accepted, priority] : cases) {
    // No accepted case gives -9, so a result that was never written would show.
    int value = -9;
    EXPECT_EQ(PriorityAccepted(critical, text, &value), accepted) << fc::WideToUtf8(text);
    if (accepted) {
      EXPECT_EQ(value, priority);
    }
  }
}

// The header line is joined and quoted as the lines are, in every separator.
TEST(ModuleReport, TheHeaderFollowsTheChosenSeparatorAndQuoting) {
  // With no modules in the cache the report is the header line alone.
  fakeclient::FakeCache cache;
  const auto strings = [](int id) {
    // The header text separates its columns by tabs. The report has to split it there and join it
    // again, or the comma and space cases would still contain tabs.
    return id == kStrModuleReportHeader ? std::wstring(L"Host type\tHost\tModule path\tVersion") : fakeclient::Text(id);
  };
  const struct {
    int separator;
    bool quote;
    const wchar_t* header;
  } cases[] = {
      {0, false, L"Host type\tHost\tModule path\tVersion"}, {0, true, L"Host type\tHost\t\"Module path\"\tVersion"},
      {1, false, L"Host type,Host,Module path,Version"},     {1, true, L"Host type,Host,\"Module path\",Version"},
      {2, false, L"Host type Host Module path Version"},     {2, true, L"Host type Host \"Module path\" Version"},
  };
  for (const auto& c : cases) {
    ReportChoice choice;
    choice.header = 0;
    choice.separator = c.separator;
    choice.quote = c.quote;
    EXPECT_EQ(ModuleReportText(cache, choice, strings), std::wstring(c.header) + L"\n") << c.separator << c.quote;
  }
}

// The English texts: the module report starts with its own column headings, not with the
// job report's title, and the report questions ask whether to try again.
TEST(ModuleReportTexts, TheHeaderIsTheReportsOwnAndTheQuestionsAskToRetry) {
  // The source folder comes from the environment, with the current folder as the fallback when the
  // variable is not set.
  const char* root = std::getenv("FC_SOURCE_DIR");
  nrResourceMgr texts;
  ASSERT_TRUE(texts.Init(
      fc::Utf8ToWide(std::string(root != nullptr ? root : ".") + "/resources/lan/ENG/monitor_ENG.res").c_str(), 0));
  const std::wstring header = texts.GetString(kStrModuleReportHeader);
  // 61345 is the job report's title, which must not appear as this report's heading.
  EXPECT_NE(header, texts.GetString(61345));
  EXPECT_NE(header.find(L"Module path"), std::wstring::npos) << fc::WideToUtf8(header);
  for (int id : {kStrReportNoPath, kStrReportCannotCreate}) {
    EXPECT_NE(std::wstring(texts.GetString(id)).find(L"Try again?"), std::wstring::npos) << id;
  }
}

// Every language file gives each text number once (the loader keeps the first entry, so a
// second one is never read), and the numbers that several places share read the one text
// that suits them all.
TEST(ResourceTexts, EachNumberHasOneTextAndSharedNumbersReadTheirText) {
  const char* root = std::getenv("FC_SOURCE_DIR");
  const std::filesystem::path lan = std::filesystem::path(root != nullptr ? root : ".") / "resources/lan";
  int files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(lan)) {
    if (entry.path().extension() != ".res") continue;
    ++files;
    std::ifstream in(entry.path());
    std::map<long, std::string> seen;
    for (std::string line; std::getline(in, line);) {
      const size_t eq = line.find('=');
      const size_t comment = line.find("//");
      // An entry is a text, an equals sign and its number. Lines without the sign are skipped, and
      // so are lines where a comment starts before it; a comment after the number does no harm.
      if (eq == std::string::npos || (comment != std::string::npos && comment < eq)) continue;
      // Reads the digits after the first equals sign and stops at the first other character, so
      // Name=100 gives 100. A line with no number there counts as 0.
      const long id = std::strtol(line.c_str() + eq + 1, nullptr, 10);
      // On a repeated number emplace keeps the earlier line and returns its position, so the
      // message can show both lines.
      const auto [at, added] = seen.emplace(id, line);
      EXPECT_TRUE(added) << entry.path().filename().string() << ": " << id << " twice:\n" << at->second << "\n"
                         << line;
    }
  }
  // Without this, a folder with no language files would pass unnoticed.
  EXPECT_GT(files, 0);

  nrResourceMgr texts;
  ASSERT_TRUE(texts.Init((lan / "ENG/monitor_ENG.res").wstring().c_str(), 0));
  auto text = [&](int id) { return fc::WideToUtf8(texts.GetString(id)); };
  // The property lists' columns (job summary and details, manager and server properties).
  EXPECT_EQ(text(monitor::kPropertyColumns[0]), "Name");
  EXPECT_EQ(text(monitor::kPropertyColumns[1]), "Value");
  // The client list's columns; its third shows whether the client holds queue control.
  std::vector<std::string> clientColumns;
  for (int id : monitor::kClientColumns) clientColumns.push_back(text(id));
  EXPECT_EQ(clientColumns, (std::vector<std::string>{"Computer", "User", "State", "Address", "Platform"}));
  // A render server's module heading, the task, log and server lists' server column.
  EXPECT_EQ(text(monitor::ModuleTypeText(2)), "Server");
  // An archived or listed job that has not ended.
  EXPECT_EQ(text(kStrArchiveNoEnd), "Not ended");
}

// The About box with a command-job adapter in the installation's Adapters folder: the
// adapters' module, which is no library, adds no nameless rows.
TEST(AboutBoxRows, AnAdapterFolderAddsNoNamelessModule) {
  // mkdtemp writes the final name over the X characters, so this must be a writable array, and the
  // path can only be taken from it after the call.
  char pattern[] = "/tmp/fc_about_XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path root = pattern;
  std::filesystem::create_directories(root / "Adapters");
  {
    // The inner block closes the script before anything runs it; a file still open for writing
    // cannot be executed on Linux.
    std::ofstream script(root / "Adapters" / "taskrunner");
    script << "#!/bin/sh\nexit 255\n";
  }
  // Gives the owner the execute permission, which a newly written file does not have.
  std::filesystem::permissions(root / "Adapters" / "taskrunner", std::filesystem::perms::owner_all);
  ::setenv("NW_ROOT_PATH", root.c_str(), 1);
  // Has to come after NW_ROOT_PATH is set and before the path object is created, so that the paths
  // lead to the temporary folder.
  nrReadPathEnvironment();
  nrSystemPath* paths = nrCreateSystemPath();
  ASSERT_TRUE(paths->Init(kPathKindClient, 0));
  nrPlugMgrImp plugins;
  ASSERT_TRUE(plugins.Init(paths));
  // Makes sure the adapter folder was found as a plug-in. Otherwise the comparison of row counts
  // below would hold without testing anything.
  ASSERT_EQ(plugins.Count(), 1);
  tag_nrModuleInfo library{};
  const std::vector<PropertyRow> rows = AboutRows(fakeclient::Text, L"/opt/farm/", library, L"/opt/farm/libfarmcore.so", &plugins);
  // As many rows as without any plug-in: the program, the library and the headings.
  EXPECT_EQ(rows.size(), AboutRows(fakeclient::Text, L"/opt/farm/", library, L"/opt/farm/libfarmcore.so", nullptr).size());
  nrDestroySystemPath(paths);
  ::unsetenv("NW_ROOT_PATH");
  std::filesystem::remove_all(root);
}

}  // namespace
