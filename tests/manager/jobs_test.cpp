// The job controller: job folder and files, names, completed blocks in the UTF-16LE job
// log, task status recovery, failed-server retries, archiving and the summary.
#include <gtest/gtest.h>

#include <cwchar>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "datamodel/plugins/pluginmanager.h"
#include "foundation/system/files.h"
#include "manager/clients.h"
#include "foundation/system/fileops.h"
#include "platform/clock/clock.h"
#include "tests/manager/jobfixture.h"

namespace {

// Wall clock 2014-03-05 07:08:09 UTC; the tests run with TZ=UTC so local time is the same.
class ManagerJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    tzset();
  }
  fc::clock::ManualClock clock_;
  fc::clock::ScopedClockSource use_{clock_};
  TempDir dir_;
  FakeHost host_{dir_};
};

bool Exists(const std::wstring& path) { return gIsFile(path.c_str()); }

TEST_F(ManagerJobTest, FolderAndFilesOfANewJob) {
  JobDesc desc;
  TheJobManager* job = host_.AddJob(desc, 0x00ABCDEFu);
  ASSERT_NE(job, nullptr);
  const std::wstring folder = dir_.WPath() + L"/Jobs/00ABCDEF Scene/";
  EXPECT_EQ(job->Folder(), folder);
  EXPECT_EQ(job->JobFilePath(), folder + L"Scene.xml");
  EXPECT_EQ(job->LogPath(), folder + L"Scene.log");
  EXPECT_EQ(job->ArchivePath(), folder + L"Scene.prz");
  EXPECT_EQ(job->TaskFilePath(), folder + L"Scene.tsk");
  EXPECT_EQ(job->Handle(), 0x00ABCDEFu);
  EXPECT_EQ(job->HandleText(), L"11259375");
  EXPECT_TRUE(Exists(folder));

  ASSERT_TRUE(job->Save(false));
  nrCJob stored;
  ASSERT_TRUE(stored.LoadJob(job->JobFilePath().c_str()));
  EXPECT_EQ(stored.Handle(), 0x00ABCDEFu);
  EXPECT_STREQ(stored.UnicodeName(), L"Scene");

  job->WriteTaskStatus();
  job->JobLog()->FlushForTests();
  bool bom = false;
  const std::wstring log = ReadJobLog(job->LogPath(), &bom);
  EXPECT_TRUE(bom);
  EXPECT_NE(log.find(L"INF STA BEGIN\r\n"), std::wstring::npos);
  EXPECT_NE(log.find(L"INF STA TS:00000004 00000000 00000000 0 00000000 "), std::wstring::npos);

  desc.flags |= JOB_ZIPARCHIVE;
  desc.name = L"Zipped";
  TheJobManager* zipped = host_.AddJob(desc);
  ASSERT_NE(zipped, nullptr);
  EXPECT_EQ(zipped->ArchivePath().substr(zipped->ArchivePath().size() - 11), L"/Zipped.zip");

  // The files keep the name and the archive kind the folder was made with.
  ASSERT_TRUE(job->Job()->SetName(L"Renamed"));
  job->Job()->ResetFlag(JOB_ZIPARCHIVE);
  zipped->Job()->ResetFlag(JOB_ZIPARCHIVE);
  host_.jobs.RecordChanged(job);
  host_.jobs.RecordChanged(zipped);
  EXPECT_EQ(job->JobFilePath(), folder + L"Scene.xml");
  EXPECT_EQ(job->LogPath(), folder + L"Scene.log");
  EXPECT_EQ(zipped->ArchivePath().substr(zipped->ArchivePath().size() - 11), L"/Zipped.zip");
}

// A registry that counts the instances it makes and takes back; it has no type "Unknown".
class CountingRegistry : public nrPluginManager {
 public:
  bool Init(nrSystemPath*) override { return true; }
  void SetServerType(int) override {}
  using nrPluginManager::CreateInstance;
  nrPlugin* CreateInstance(FARMCORE_DESCRIPTOR* descriptor) override {
    if (std::wcscmp(descriptor->Name, L"Unknown") == 0) return nullptr;
    auto* plugin = new nrPlugin();
    plugin->Load(this, descriptor);
    ++made;
    return plugin;
  }
  void DestroyInstance(nrPlugin* plugin) override {
    ++returned;
    delete plugin;
  }
  int made = 0;
  int returned = 0;
};

class RegistryHost : public FakeHost {
 public:
  RegistryHost(const TempDir& dir, nrPluginManager* registry) : FakeHost(dir), registry_(registry) {}
  nrPluginManager* Plugins() override { return registry_; }

 private:
  nrPluginManager* registry_;
};

TEST(ManagerJobPlugin, JobsOfATypeShareOneInstanceThatTheListGivesBackAfterThem) {
  TempDir dir;
  CountingRegistry registry;
  {
    RegistryHost host(dir, &registry);
    std::vector<TheJobManager*> jobs;
    for (const wchar_t* plugin : {L"CmdJob", L"CmdJob", L"Other", L"CmdJob", L"Unknown", L"Unknown"}) {
      JobDesc desc;
      desc.name = L"Job" + std::to_wstring(jobs.size());
      desc.plugin = plugin;
      jobs.push_back(host.AddJob(desc));
      ASSERT_NE(jobs.back(), nullptr);
      EXPECT_FALSE(jobs.back()->PluginMissing());
    }
    EXPECT_EQ(registry.made, 2);
    // A job that goes leaves the instance to the others of its type.
    host.jobs.RemoveJob(jobs[0]->Handle());
    EXPECT_EQ(registry.returned, 0);
    for (size_t i = 1; i < jobs.size(); ++i) {
      EXPECT_TRUE(jobs[i]->Save(false));
      nrCJob stored;
      ASSERT_TRUE(stored.LoadJob(jobs[i]->JobFilePath().c_str()));
      EXPECT_STREQ(stored.UnicodeName(), jobs[i]->Name());
    }
  }
  EXPECT_EQ(registry.returned, 2);
}

TEST(ManagerJobName, GivenNameIsChecked) {
  struct Case {
    const wchar_t* name;
    bool ok;
  } cases[] = {
      {L"Scene", true},        {L"Shot 12 v2", true},  {L"\u00dcber \u540d\u524d", true},
      {L"a:b", false},         {L"a/b", false},        {L"a\\b", false},
      {L"a*b", false},         {L"a?b", false},        {L"a\"b", false},
      {L"a<b>", false},        {L"a|b", false},        {L"tab\tname", false},
      {L"", false},            {L"..", false},         {L".", false},
      {L" lead", false},       {L"trail ", false},     {L"trail.", false},
      {L".hidden", false},     {L"\u540d\u524d/../../x", false},
  };
  for (const Case& c : cases) {
    wchar_t bad = 0;
    EXPECT_EQ(CheckJobName(c.name, &bad), c.ok) << fc::WideToUtf8(c.name);
  }
  wchar_t bad = 0;
  EXPECT_FALSE(CheckJobName(L"x:y", &bad));
  EXPECT_EQ(bad, L':');
}

// A character reference to U+0000 in the name of a job description is refused with the
// reason, as other control characters are, instead of cutting the name short there.
TEST_F(ManagerJobTest, ANulCharacterInTheNameIsRefusedWithTheReason) {
  for (const char* reference : {"&#0;", "&#x0;", "&#00;"}) {
    SCOPED_TRACE(reference);
    JobDesc desc;
    desc.name = L"tQQx";
    std::unique_ptr<nrCJob2010> made = MakeJobDocument(desc);
    CSimpleStream text;
    ASSERT_GT(made->WriteBuffer(text), 0);
    std::string document = fc::WideToUtf8(text.Buffer());
    const size_t at = document.find("tQQx");
    ASSERT_NE(at, std::string::npos);
    document.replace(at, 4, std::string("t") + reference + "x");
    nrCJob2010 given;
    ASSERT_TRUE(given.Parse(document.c_str()));
    ASSERT_TRUE(given.Load());
    EXPECT_EQ(host_.jobs.CreateJob(given), nullptr);
  }
  const std::wstring log = host_.LogText();
  EXPECT_EQ(Occurrences(log, L"The character '\u2400' is not allowed in the job name t\u2400x."), 3u)
      << fc::WideToUtf8(log);
  EXPECT_FALSE(FolderHasEntries(dir_.WPath() + L"/Jobs/"));
}

// A refused name is logged as the refusal's reply shows it: a line break in it cannot write
// a free-standing log line, nor an escape reach the terminal of whoever reads the log.
TEST_F(ManagerJobTest, ARefusedNameIsLoggedOnOneLine) {
  JobDesc desc;
  desc.name = L"a\n201 9999 forged\x1b[2J";
  std::unique_ptr<nrCJob2010> doc = MakeJobDocument(desc);
  EXPECT_EQ(host_.jobs.CreateJob(*doc), nullptr);
  const std::wstring log = host_.LogText();
  EXPECT_EQ(Occurrences(log, L"The character '?' is not allowed in the job name a?201 9999 forged?[2J.\n"), 1u)
      << fc::WideToUtf8(log);
  EXPECT_EQ(Occurrences(log, L"\n201 9999 forged"), 0u) << fc::WideToUtf8(log);
  EXPECT_EQ(log.find(L'\x1b'), std::wstring::npos);
}

TEST_F(ManagerJobTest, RefusedJobsLeaveNothingBehind) {
  struct Case {
    std::wstring name;
    std::wstring plugin;
  } cases[] = {{L"a:b", L"CmdJob"},
               {L"\u540d\u524d\\..\\..\\x", L"CmdJob"},
               {L"\u540d\u524d/../x", L"CmdJob"},
               {L"Scene", L""},
               {std::wstring(240, L'n'), L"CmdJob"}};
  for (const Case& c : cases) {
    JobDesc desc;
    desc.name = c.name;
    desc.plugin = c.plugin;
    SCOPED_TRACE(fc::WideToUtf8(c.name) + "/" + fc::WideToUtf8(c.plugin));
    std::unique_ptr<nrCJob2010> doc = MakeJobDocument(desc);
    EXPECT_EQ(host_.jobs.CreateJob(*doc), nullptr) << fc::WideToUtf8(c.name);
  }
  const std::wstring log = host_.LogText();
  EXPECT_EQ(Occurrences(log, L"is not allowed in the job name"), 3u) << fc::WideToUtf8(log);
  EXPECT_EQ(Occurrences(log, L"The job Scene names no job type."), 1u);
  EXPECT_FALSE(FolderHasEntries(dir_.WPath() + L"/Jobs/"));
  // Nothing outside the job folder either (the test root holds its two folders and the log).
  EXPECT_EQ(ListFiles(dir_.WPath()), std::vector<std::wstring>{L"manager.log"});
  EXPECT_FALSE(FolderHasEntries(dir_.WPath() + L"/Archive/"));
}

TEST_F(ManagerJobTest, CompletedBlockWritesProgressLinesAndFigures) {
  TheServerManager* server = host_.AddServer(L"srv", 1);
  TheJobManager* job = host_.AddJob(JobDesc{});
  ASSERT_NE(job, nullptr);
  ASSERT_TRUE(job->AssignTasks(*server, server->Assignment()));
  ASSERT_EQ(server->Assignment().Block().count, 1);
  EXPECT_EQ(server->Assignment().Block().hTask[0], 1u);
  EXPECT_TRUE(host_.Notified(kUpdateJobStarted, job->HandleText()));
  clock_.AdvanceMs(2000);
  job->BlockComplete(*server, server->Assignment().Block());

  job->JobLog()->FlushForTests();
  const std::wstring log = ReadJobLog(job->LogPath());
  EXPECT_NE(log.find(L" PRG TS:00000001 TM:00002000 SR:srv\r\n"), std::wstring::npos) << fc::WideToUtf8(log);
  EXPECT_TRUE(host_.Notified(kUpdateBlockComplete, job->HandleText() + L" 1 0"));
  const tagQstJobServer* e = job->Job()->GetServer(server->Handle());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->SrvTaskTotal, 1);
  EXPECT_FLOAT_EQ(e->SrvTaskTime, 2000.0f / 3600000.0f);
  EXPECT_FLOAT_EQ(e->SrvAvgTaskSeconds, 2.0f);
  EXPECT_FLOAT_EQ(server->Server()->PerfIndex, 1.0f);
  EXPECT_EQ(server->Server()->TotalTasks, 1u);
  EXPECT_EQ(job->Tasks()->CompletedCount(), 1);
}

TEST(ManagerJobLogLine, CompletedTaskLineIsWhatItsFormatWrites) {
  // "TS:%08d TM:%08d SR:%s", written by hand: numbers of more than eight digits and those
  // past the signed range are written as the format writes them.
  struct Case {
    uint32_t id, ms;
    const wchar_t* line;
  } cases[] = {
      {1, 2000, L"TS:00000001 TM:00002000 SR:srv"},
      {0, 0, L"TS:00000000 TM:00000000 SR:srv"},
      {123456789, 99999999, L"TS:123456789 TM:99999999 SR:srv"},
      {0xFFFFFFFFu, 0x80000000u, L"TS:-0000001 TM:-2147483648 SR:srv"},
  };
  for (const Case& c : cases) EXPECT_EQ(TheJobManager::CompletedTaskLine(c.id, c.ms, L"srv"), c.line);
}

TEST_F(ManagerJobTest, JobCompletesWhenItsLastTaskIsDone) {
  TheServerManager* server = host_.AddServer(L"srv", 1);
  JobDesc desc;
  desc.tasks = 1;
  TheJobManager* job = host_.AddJob(desc);
  ASSERT_TRUE(job->AssignTasks(*server, server->Assignment()));
  clock_.AdvanceMs(1000);
  job->BlockComplete(*server, server->Assignment().Block());
  EXPECT_TRUE(job->Record()->Flags & JOB_COMPLETE);
  EXPECT_EQ(job->Record()->Ended.year, 2014);
  EXPECT_EQ(job->JobState(), 0);
  EXPECT_TRUE(host_.Notified(kUpdateJobCompleted, job->HandleText()));
  EXPECT_EQ(host_.mails, std::vector<int>{4});
  EXPECT_FALSE(job->AssignTasks(*server, server->Assignment()));
}

TEST_F(ManagerJobTest, TaskStatusIsRecoveredFromTheJobLogAfterARestart) {
  std::wstring file;
  uint32_t handle = 0;
  {
    FakeHost before(dir_);
    TheServerManager* a = before.AddServer(L"a", 1);
    TheServerManager* b = before.AddServer(L"b", 2);
    JobDesc desc;
    desc.tasks = 5;
    TheJobManager* job = before.AddJob(desc);
    ASSERT_TRUE(job->AssignTasks(*a, a->Assignment()));  // task 1 to a
    clock_.AdvanceMs(3000);
    job->BlockComplete(*a, a->Assignment().Block());
    a->Assignment().ClearBlock();
    ASSERT_TRUE(job->AssignTasks(*b, b->Assignment()));  // task 2 to b, still running
    job->WriteTaskStatus();
    ASSERT_TRUE(job->Save(false));
    file = job->JobFilePath();
    handle = job->Handle();
  }  // the manager stops: controllers go, their logs are written out
  TheJobManager* job = host_.jobs.LoadJob(file.c_str());
  ASSERT_NE(job, nullptr);
  EXPECT_EQ(job->Handle(), handle);
  nrTaskManager* tasks = job->Tasks();
  ASSERT_EQ(tasks->TaskCount(), 5);
  EXPECT_EQ((*tasks)[0].State, TASK_COMPLETE);
  EXPECT_EQ((*tasks)[0].Elapsed, 3000u);
  EXPECT_EQ((*tasks)[1].State, TASK_WAITING);  // assigned tasks go back to waiting
  EXPECT_EQ(tasks->CompletedCount(), 1);
  EXPECT_EQ(job->Record()->TasksCompleted, 1);
  EXPECT_EQ(job->Record()->NumberTasks, 5);
  delete job;
}

// Job-log lines with their 20-character time stamp.
std::wstring Line(const std::wstring& rest) { return L"2014/03/05 07:08:09 " + rest + L"\r\n"; }

TEST_F(ManagerJobTest, RecoveryUsesTheLastCompleteStatusBlock) {
  TheJobManager* job = host_.AddJob(JobDesc{});
  const std::wstring srv = L"0200000000010000";
  const std::wstring at = L"2014/03/05-07:00:00:0000-03";
  auto task = [&](int id, int state, int ms) {
    wchar_t b[128];
    swprintf(b, 128, L"INF STA TS:%08X %08X %08X 0 00000000 %ls %ls", id, state, ms, at.c_str(), srv.c_str());
    return Line(b);
  };
  std::wstring text;
  text += Line(L"INF Job started.");
  text += Line(L"PRG TS:00000004 TM:00000500 SR:srv");  // dropped by the restart below
  text += Line(L"INF Job started.");
  text += Line(L"INF STA BEGIN") + task(1, 2, 1000) + task(2, 1, 0) + task(3, 0, 0) + task(4, 0, 0) +
          Line(L"INF STA END:4");
  text += Line(L"PRG TS:00000003 TM:00000700 SR:srv");
  // A completion a server reported after a restart of the manager has no time: the task is
  // complete all the same, also on the next start.
  text += Line(L"PRG TS:00000004 TM:00000000 SR:srv");
  // A block cut short (the manager stopped while writing it) is not used.
  text += Line(L"INF STA BEGIN") + task(1, 0, 0);
  text += L"short line\r\n";
  job->ReadTaskStatus(text.c_str(), text.size());
  nrTaskManager* t = job->Tasks();
  EXPECT_EQ((*t)[0].State, TASK_COMPLETE);
  EXPECT_EQ((*t)[1].State, TASK_WAITING);
  EXPECT_EQ((*t)[2].State, TASK_COMPLETE);  // from the progress line after the block
  EXPECT_EQ((*t)[2].Elapsed, 700u);
  EXPECT_EQ((*t)[3].State, TASK_COMPLETE);
  EXPECT_EQ(job->Record()->Flags, 4u);
  EXPECT_EQ(job->Record()->TasksCompleted, 3);
}

// A full disk cut a line of the completion block off, and the block written again joined
// it: the lines of two blocks ran together and a 6-task job came back with 11 tasks. A torn
// line is never read as data, a block that held one (or has another count of tasks than
// the job) is not used, and the tasks come from the block before with the progress lines.
TEST_F(ManagerJobTest, TornLinesAreNotReadAndABlockNeverGivesMoreTasksThanTheJobHas) {
  JobDesc desc;
  desc.tasks = 6;
  const std::wstring srv = L"0200000000010000";
  const std::wstring at = L"2014/03/05-07:00:00:0000-03";
  auto task = [&](int id, int state, int ms) {
    wchar_t b[128];
    swprintf(b, 128, L"INF STA TS:%08X %08X %08X 0 00000000 %ls %ls", id, state, ms, at.c_str(), srv.c_str());
    return Line(b);
  };
  auto block = [&](int state, int flags) {
    std::wstring b = Line(L"INF STA BEGIN");
    for (int id = 1; id <= 6; ++id) b += task(id, state, state == 2 ? 100 * id : 0);
    return b + Line(L"INF STA END:" + std::to_wstring(flags));
  };
  // Cut off n characters before its end (its line end included), the next line joined.
  auto torn = [](const std::wstring& line, size_t cut) { return line.substr(0, line.size() - 2 - cut); };
  std::wstring started = Line(L"INF Job started.") + block(0, 4);
  std::wstring progress;
  for (int id = 1; id <= 5; ++id) progress += Line(L"PRG TS:0000000" + std::to_wstring(id) + L" TM:00000" + std::to_wstring(id) + L"00 SR:srv");
  // The completion block has the job complete (0x14): taken with a table that is complete.
  const std::wstring completed = block(2, 0x14);
  const struct {
    const char* name;
    std::wstring log;
    int completedTasks;
    uint32_t flags;
  } cases[] = {
      // The whole log: the last block counts.
      {"whole", started + progress + completed, 6, 0x14u},
      // The completion block's fourth line cut inside the server's digits, then the block
      // again: "STA BEGIN" joined to the torn line, 3 + 1 + 6 lines up to the end.
      {"torn state line", started + progress + Line(L"INF STA BEGIN") + task(1, 2, 100) + task(2, 2, 200) +
                              task(3, 2, 300) + torn(task(4, 2, 400), 5) + completed,
       5, 4u},
      // A progress line cut inside its time, the next line (a block's start) joined: neither
      // is read, and the block that lost its start is not used.
      {"torn progress line", started + progress + torn(Line(L"PRG TS:00000006 TM:00000600 SR:srv"), 12) + completed,
       5, 4u},
      // The end line cut inside its flags.
      {"torn end line", started + progress + completed.substr(0, completed.size() - 2) + L"7" + completed, 5, 4u},
      // Lines that are all whole but too many for the job.
      {"seven tasks", started + progress + Line(L"INF STA BEGIN") + task(7, 2, 700) + completed.substr(Line(L"INF STA BEGIN").size()),
       5, 4u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TheJobManager* job = host_.AddJob(desc);
    job->ReadTaskStatus(c.log.c_str(), c.log.size());
    EXPECT_EQ(job->Tasks()->TaskCount(), 6);
    EXPECT_EQ(job->Record()->NumberTasks, 6);
    EXPECT_EQ(job->Record()->TasksCompleted, c.completedTasks);
    EXPECT_EQ((*job->Tasks())[4].State, TASK_COMPLETE);
    EXPECT_EQ((*job->Tasks())[4].Elapsed, 500u);
    EXPECT_EQ(job->Record()->Flags, c.flags);
  }
}

// Completions in the job log are not lost for want of a whole status block: a block cut
// off (the manager stopped while writing it) ends at the first line that is not its own,
// and without any whole block the completions are applied to the table the job file gave.
TEST_F(ManagerJobTest, CompletionsAfterACutBlockOrWithoutABlockAreRecovered) {
  JobDesc desc;
  desc.tasks = 6;
  const std::wstring at = L"2014/03/05-07:00:00:0000-03";
  auto task = [&](int id, int state, int ms) {
    wchar_t b[128];
    swprintf(b, 128, L"INF STA TS:%08X %08X %08X 0 00000000 %ls 0200000000010000", id, state, ms, at.c_str());
    return Line(b);
  };
  auto block = [&](int count) {
    std::wstring b = Line(L"INF STA BEGIN");
    for (int id = 1; id <= count; ++id) b += task(id, 0, 0);
    return b;
  };
  const std::wstring whole = block(6) + Line(L"INF STA END:4");
  auto done = [](int from, int to) {
    std::wstring lines;
    for (int id = from; id <= to; ++id) lines += Line(fc::WFormat(L"PRG TS:%08d TM:%08d SR:srv", id, 100 * id));
    return lines;
  };
  const std::wstring started = Line(L"INF Job started.");
  const struct {
    const char* name;
    std::wstring log;
  } cases[] = {
      {"no block", started + done(1, 6)},
      {"the first block cut off", started + block(2) + done(1, 6)},
      {"cut inside a line", started + block(2) + task(3, 0, 0).substr(0, 40) + L"\r\n" + done(1, 6)},
      {"cut after a whole block", started + whole + done(1, 3) + block(4) + done(4, 6)},
      {"cut before a short line", started + whole + done(1, 3) + block(1) + L"2014/03/05\r\n" + done(4, 6)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TheJobManager* job = host_.AddJob(desc);
    job->ReadTaskStatus(c.log.c_str(), c.log.size());
    EXPECT_EQ(job->Record()->TasksCompleted, 6);
    for (int i = 0; i < 6; ++i) {
      EXPECT_EQ((*job->Tasks())[i].State, TASK_COMPLETE) << i;
      EXPECT_EQ((*job->Tasks())[i].Elapsed, 100u * static_cast<uint32_t>(i + 1)) << i;
    }
  }
}

// The bytes of a hexadecimal fixture file of tests/manager/fixtures (lines starting with #
// are comments).
std::string FixtureBytes(const std::string& name) {
  const char* root = std::getenv("FC_SOURCE_DIR");
  std::ifstream in(std::string(root != nullptr ? root : ".") + "/tests/manager/fixtures/" + name);
  std::string bytes;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    for (size_t i = 0; i + 1 < line.size(); i += 2) bytes += static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

// A job log whose last write was torn (or whose end was lost at a line's end) holds an
// older status block than the job file: the job was resumed and completed after it. The
// job file's completions and flags stand, the log's older block is set aside and that is
// logged; the completion the log has (task 1) is kept with it.
TEST_F(ManagerJobTest, ATornJobLogDoesNotOverrideANewerJobFile) {
  const std::string torn = FixtureBytes("torn-job-log.hex");
  ASSERT_EQ(torn.size(), 2299u);
  const std::string suspended = "INF STA END:12\r\n";
  const size_t blockEnd = torn.find(fc::WideToUtf16LE(fc::Utf8ToWide(suspended)));
  ASSERT_NE(blockEnd, std::string::npos);
  const struct {
    const char* name;
    std::string log;
  } cases[] = {
      {"torn inside a character", torn},
      {"cut after the suspension's block", torn.substr(0, blockEnd + 2 * suspended.size())},
  };
  JobDesc desc;
  desc.flags = JOB_ALLSERVERS | JOB_COMPLETE;
  desc.table = {MakeTask(1, TASK_COMPLETE, 3000, MakeMac(1)), MakeTask(2, TASK_COMPLETE, 2000, MakeMac(1)),
                MakeTask(3, TASK_COMPLETE, 1000, MakeMac(1))};
  size_t loaded = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::wstring file;
    {
      FakeHost before(dir_);
      TheJobManager* job = before.AddJob(desc);
      ASSERT_TRUE(job->Save(false));
      file = job->JobFilePath();
      std::ofstream(fc::WideToUtf8(job->LogPath()), std::ios::binary) << c.log;
    }
    TheJobManager* job = host_.jobs.LoadJob(file.c_str());
    ASSERT_NE(job, nullptr);
    nrTaskManager* tasks = job->Tasks();
    ASSERT_EQ(tasks->TaskCount(), 3);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ((*tasks)[i].State, TASK_COMPLETE) << i;
      EXPECT_EQ((*tasks)[i].Elapsed, 3000u - 1000u * static_cast<uint32_t>(i)) << i;
    }
    EXPECT_EQ(job->Record()->TasksCompleted, 3);
    EXPECT_EQ(job->Record()->Flags, JOB_ALLSERVERS | JOB_COMPLETE);
    EXPECT_EQ(job->JobState(), 0);
    ++loaded;
    const std::wstring log = host_.LogText();
    EXPECT_EQ(Occurrences(log, L"2 tasks that the job file has complete stay complete"), loaded) << fc::WideToUtf8(log);
    EXPECT_EQ(Occurrences(log, L"holds the flags 0000000C; the job file's flags 00000014 stand"), loaded);
    delete job;
  }
}

// A job log is not undone by a crash (completions are flushed before they are answered),
// but it may be damaged or an older copy put back. The job file says the job is complete
// (its task table is the one the job was queued with; its count of tasks done is all of
// them): that stands whatever cut of the log a start finds, at a line's end or inside a
// line (inside a character too), and no task is run again.
TEST_F(ManagerJobTest, AJobFileThatSaysCompleteKeepsEveryTaskCompleteWithAnyCutOfItsLog) {
  constexpr int kTasks = 4;
  std::wstring file;
  std::string log;
  {
    FakeHost before(dir_);
    TheServerManager* a = before.AddServer(L"a", 1);
    JobDesc desc;
    desc.tasks = kTasks;
    TheJobManager* job = before.AddJob(desc);
    for (int turn = 0; turn < kTasks && job->AssignTasks(*a, a->Assignment()); ++turn) {
      clock_.AdvanceMs(1000);
      job->BlockComplete(*a, a->Assignment().Block());
      a->Assignment().ClearBlock();
    }
    ASSERT_TRUE(job->CheckComplete());
    ASSERT_TRUE(job->Save(false));
    ASSERT_TRUE(job->FlushJobLog());
    file = job->JobFilePath();
    std::ifstream in(fc::WideToUtf8(job->LogPath()), std::ios::binary);
    log.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Every line's end and the middle of every line (an odd byte: inside a UTF-16 unit).
  std::vector<size_t> cuts;
  for (size_t from = 0, end; (end = log.find(std::string("\n\0", 2), from)) != std::string::npos; from = end + 2) {
    cuts.push_back((from + (end - from) / 2) | 1);
    cuts.push_back(end + 2);
  }
  ASSERT_GT(cuts.size(), 10u);
  const std::wstring logPath = fc::Utf8ToWide(fc::WideToUtf8(file).substr(0, fc::WideToUtf8(file).size() - 4) + ".log");
  for (size_t cut : cuts) {
    SCOPED_TRACE("log cut after byte " + std::to_string(cut));
    std::ofstream(fc::WideToUtf8(logPath), std::ios::binary | std::ios::trunc) << log.substr(0, cut);
    TheJobManager* job = host_.jobs.LoadJob(file.c_str());
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(job->Tasks()->CompletedCount(), kTasks);
    EXPECT_EQ(job->Record()->TasksCompleted, kTasks);
    EXPECT_NE(job->Record()->Flags & JOB_COMPLETE, 0u);
    delete job;
  }
}

// A running job whose file has tasks 1 and 2 complete, and a job log that lost lines after
// its last whole status block (all tasks waiting): what the log lost may be newer than the
// job file, and its block older, so the job file's completions stand.
TEST_F(ManagerJobTest, ATornLogKeepsTheCompletionsOfARunningJobsFile) {
  const std::wstring at = L"2014/03/05-07:00:00:0000-03";
  auto task = [&](int id, int state) {
    return Line(fc::WFormat(L"INF STA TS:%08X %08X 00000000 0 00000000 %ls 0200000000010000", id, state, at.c_str()));
  };
  std::wstring waiting = Line(L"INF Job started.") + Line(L"INF STA BEGIN");
  for (int id = 1; id <= 4; ++id) waiting += task(id, TASK_WAITING);
  waiting += Line(L"INF STA END:4");
  const std::wstring progress = Line(L"PRG TS:00000001 TM:00001000 SR:a");
  const struct {
    const char* name;
    std::wstring log;
  } cases[] = {
      {"a completion line cut off", waiting + progress.substr(0, 40)},
      {"a block cut off", waiting + Line(L"INF STA BEGIN") + task(1, TASK_COMPLETE)},
      {"a block's end line torn", waiting + Line(L"INF STA BEGIN") + task(1, TASK_COMPLETE) + task(2, TASK_COMPLETE) +
                                      task(3, TASK_WAITING) + task(4, TASK_WAITING) + Line(L"INF STA END:").substr(0, 30)},
  };
  JobDesc desc;
  desc.tasks = 4;
  desc.table = {MakeTask(1, TASK_COMPLETE, 1000, MakeMac(1)), MakeTask(2, TASK_COMPLETE, 2000, MakeMac(1)),
                MakeTask(3, TASK_WAITING, 0, tag_GMAC{}), MakeTask(4, TASK_WAITING, 0, tag_GMAC{})};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TheJobManager* job = host_.AddJob(desc);
    job->ReadTaskStatus(c.log.c_str(), c.log.size());
    nrTaskManager& tasks = *job->Tasks();
    EXPECT_EQ(tasks[0].State, TASK_COMPLETE);
    EXPECT_EQ(tasks[0].Elapsed, 1000u);
    EXPECT_EQ(tasks[1].State, TASK_COMPLETE);
    EXPECT_EQ(tasks[1].Elapsed, 2000u);
    EXPECT_EQ(tasks[2].State, TASK_WAITING);
    EXPECT_EQ(tasks[3].State, TASK_WAITING);
    EXPECT_EQ(job->Record()->TasksCompleted, 2);
    EXPECT_EQ(job->Record()->Flags & JOB_COMPLETE, 0u);
  }
}

// A bit flipped on the disk in a task id of the job log's last status block (10000004 for
// 4), or an id turned into another of the job's: the line is set aside and logged, no task
// is invented, and the task the block leaves out keeps the job file's state, made complete
// by its completion line.
TEST_F(ManagerJobTest, ATaskIdTheJobDoesNotHaveIsSetAsideFromTheStatusBlock) {
  const std::wstring at = L"2014/03/05-07:00:00:0000-03";
  auto task = [&](uint32_t id, int state) {
    return Line(fc::WFormat(L"INF STA TS:%08X %08X 000003E8 0 00000000 %ls 0200000000010000", id, state, at.c_str()));
  };
  const std::wstring done4 = Line(L"PRG TS:00000004 TM:00001000 SR:a");
  const struct {
    const char* name;
    uint32_t fourth;     // the id the block's fourth line names
    bool completed;      // the log holds task 4's completion line
    const wchar_t* logged;
  } cases[] = {
      {"a flipped high bit", 0x10000004u, true, L"(10000004)"},
      {"another task's id", 3u, true, L"(00000003)"},
      {"no completion line", 0x10000004u, false, L"(10000004)"},
  };
  JobDesc desc;
  desc.tasks = 5;
  size_t logged = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::wstring log = Line(L"INF Job started.");
    if (c.completed) log += done4;
    log += Line(L"INF STA BEGIN") + task(1, TASK_COMPLETE) + task(2, TASK_COMPLETE) + task(3, TASK_COMPLETE) +
           task(c.fourth, TASK_COMPLETE) + task(5, TASK_WAITING) + Line(L"INF STA END:4");
    TheJobManager* job = host_.AddJob(desc);
    job->ReadTaskStatus(log.c_str(), log.size());
    nrTaskManager& tasks = *job->Tasks();
    ASSERT_EQ(tasks.TaskCount(), 5);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(tasks[i].hTask, static_cast<uint32_t>(i + 1)) << i;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(tasks[i].State, TASK_COMPLETE) << i;
    EXPECT_EQ(tasks[3].State, c.completed ? TASK_COMPLETE : TASK_WAITING);
    EXPECT_EQ(tasks[4].State, TASK_WAITING);
    EXPECT_EQ(job->Record()->TasksCompleted, c.completed ? 4 : 3);
    ++logged;
    const std::wstring text = host_.LogText();
    EXPECT_GE(Occurrences(text, L"names tasks that are not the job's or named twice " + std::wstring(c.logged)), 1u)
        << fc::WideToUtf8(text);
    EXPECT_EQ(Occurrences(text, L"names tasks that are not the job's"), logged);
  }
}

// A running job whose completions are in its job log alone: a log that is there but cannot
// be read leaves the job out (logged), rather than taking it with every task waiting, which
// would run the finished tasks again; once the log can be read the job loads with them. A
// job without a log loads with its job file's table.
TEST_F(ManagerJobTest, AJobLogThatCannotBeReadLeavesTheJobOutRatherThanUndoingItsCompletions) {
  std::wstring file;
  std::wstring logPath;
  std::string log;
  {
    FakeHost before(dir_);
    TheServerManager* a = before.AddServer(L"a", 1);
    JobDesc desc;
    desc.tasks = 4;
    TheJobManager* job = before.AddJob(desc);
    ASSERT_TRUE(job->Save(false));  // the job file's table: every task waiting
    ASSERT_TRUE(job->AssignTasks(*a, a->Assignment()));
    job->BlockComplete(*a, a->Assignment().Block());
    ASSERT_TRUE(job->FlushJobLog());
    ASSERT_GT(job->Tasks()->CompletedCount(), 0);
    file = job->JobFilePath();
    logPath = job->LogPath();
    std::ifstream in(fc::WideToUtf8(logPath), std::ios::binary);
    log.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const std::string logFile = fc::WideToUtf8(logPath);
  ASSERT_FALSE(log.empty());

  // A log that cannot be read: the path holds something that open takes and read refuses.
  std::filesystem::rename(logFile, logFile + ".kept");
  std::filesystem::create_directory(logFile);
  EXPECT_EQ(host_.jobs.LoadJob(file.c_str()), nullptr);
  EXPECT_EQ(Occurrences(host_.LogText(), L"could not be read"), 1u) << fc::WideToUtf8(host_.LogText());

  std::filesystem::remove(logFile);
  std::filesystem::rename(logFile + ".kept", logFile);
  TheJobManager* job = host_.jobs.LoadJob(file.c_str());
  ASSERT_NE(job, nullptr);
  const int done = job->Tasks()->CompletedCount();
  EXPECT_GT(done, 0);
  EXPECT_EQ(job->Record()->TasksCompleted, done);
  delete job;

  std::filesystem::remove(logFile);
  job = host_.jobs.LoadJob(file.c_str());
  ASSERT_NE(job, nullptr);
  EXPECT_EQ(job->Tasks()->CompletedCount(), 0);
  delete job;
}

TEST(ManagerJobLogTail, StartsAtAnEvenOffset) {
  TempDir dir;
  const std::wstring path = dir.WPath() + L"/log";
  std::ofstream(fc::WideToUtf8(path), std::ios::binary) << std::string("\xFF\xFE" "a\0b\0c\0d\0", 10);
  std::string bytes;
  bool fromStart = true;
  bool bom = false;
  ASSERT_TRUE(ReadFileTail(path, 7, bytes, fromStart, bom));
  EXPECT_FALSE(fromStart);
  EXPECT_TRUE(bom);
  EXPECT_EQ(bytes, std::string("b\0c\0d\0", 6));
  ASSERT_TRUE(ReadFileTail(path, 64, bytes, fromStart, bom));
  EXPECT_TRUE(fromStart);
  EXPECT_EQ(bytes.size(), 10u);
}

TEST_F(ManagerJobTest, FailedServerIsRetriedAfterItsWaitAtMostRetryCountTimes) {
  host_.settings.RetryFailedServers = 1;
  host_.settings.RetryCount = 3;
  host_.settings.TimeBetweenRetries = 30000;
  TheServerManager* server = host_.AddServer(L"srv", 1);
  TheJobManager* job = host_.AddJob(JobDesc{});
  ASSERT_TRUE(job->ServerAllowed(*server));  // all servers: the entry is made
  for (int attempt = 1; attempt <= 3; ++attempt) {
    job->StopOnServer(*server, false);
    EXPECT_TRUE(host_.Notified(kUpdateServerFailedOnJob, job->HandleText() + L" " + server->HandleStr()));
    EXPECT_FALSE(job->ServerAllowed(*server)) << attempt;
    clock_.AdvanceMs(30000);
    EXPECT_FALSE(job->ServerAllowed(*server)) << attempt;  // not yet more than 30 s
    clock_.AdvanceMs(1);
    EXPECT_TRUE(job->ServerAllowed(*server)) << attempt;
    EXPECT_EQ(job->Job()->GetServer(server->Handle())->SrvRetryCount, attempt);
  }
  job->StopOnServer(*server, false);
  clock_.AdvanceMs(3600000);
  EXPECT_FALSE(job->ServerAllowed(*server));
  EXPECT_EQ(host_.mails, (std::vector<int>{1, 1, 1, 1}));

  // Completed blocks clear the mark, except on a job that cannot be stopped.
  job->ReleaseServer(*server);
  JobDesc fixed;
  fixed.name = L"Fixed";
  fixed.flags |= JOB_NONSTOPPABLE;
  TheJobManager* nonstop = host_.AddJob(fixed);
  for (TheJobManager* j : {job, nonstop}) {
    server->Assignment().Reset();
    ASSERT_TRUE(j->ServerAllowed(*server));
    j->StopOnServer(*server, false);
    tagQstJobServer* e = j->Job()->GetServer(server->Handle());
    e->SrvRTFailed = false;  // a retry is under way
    ASSERT_TRUE(j->AssignTasks(*server, server->Assignment()));
    e->SrvRTFailed = true;
    j->BlockComplete(*server, server->Assignment().Block());
    EXPECT_EQ(e->SrvRTFailed, j == nonstop);
  }

  // A server that refused a transfer for good is never retried.
  JobDesc other;
  other.name = L"Other";
  TheJobManager* refused = host_.AddJob(other);
  ASSERT_TRUE(refused->ServerAllowed(*server));
  refused->SetNoRetries(true);
  refused->StopOnServer(*server, false);
  clock_.AdvanceMs(60000);
  EXPECT_FALSE(refused->ServerAllowed(*server));
}

TEST_F(ManagerJobTest, ArchiveMovesEveryFileIntoAFolderNamedLikeTheJobFolder) {
  JobDesc desc;
  desc.name = L"\u540d\u524d shot";
  TheJobManager* job = host_.AddJob(desc, 0x0000BEEFu);
  ASSERT_TRUE(job->Save(false));
  std::ofstream(fc::WideToUtf8(job->ArchivePath())) << "archive";
  std::ofstream(fc::WideToUtf8(job->TaskFilePath())) << "a,b";
  job->WriteTaskStatus();
  ASSERT_TRUE(job->Archive());
  const std::wstring target = dir_.WPath() + L"/Archive/0000BEEF \u540d\u524d shot/";
  EXPECT_EQ(ListFiles(target), (std::vector<std::wstring>{L"\u540d\u524d shot.log", L"\u540d\u524d shot.prz",
                                                          L"\u540d\u524d shot.tsk", L"\u540d\u524d shot.xml"}));
  EXPECT_TRUE(ListFiles(job->Folder()).empty());
  EXPECT_NE(ReadJobLog(target + L"\u540d\u524d shot.log").find(L"INF STA END:"), std::wstring::npos);
}

// A queued job makes its log at its first line; once its files went to the archive, or
// back after a refused archive, lines go where the files are.
TEST_F(ManagerJobTest, TheJobLogIsMadeAtItsFirstLineAndEndsWithTheFiles) {
  TheJobManager* job = host_.AddJob(JobDesc{}, 0x00000043u);
  ASSERT_TRUE(job->Save(false));
  EXPECT_FALSE(job->JobLogMade());
  EXPECT_FALSE(Exists(job->LogPath()));
  job->WriteTaskStatus();
  EXPECT_TRUE(job->JobLogMade());
  ASSERT_TRUE(job->FlushJobLog());
  EXPECT_NE(ReadJobLog(job->LogPath()).find(L"INF STA BEGIN"), std::wstring::npos);

  ASSERT_TRUE(job->Archive());
  EXPECT_EQ(job->JobLog(), nullptr);
  job->WriteTaskStatus();
  EXPECT_TRUE(ListFiles(job->Folder()).empty());

  // Refused: the files stay, and so does the log.
  TheJobManager* kept = host_.AddJob(JobDesc{}, 0x00000044u);
  ASSERT_TRUE(kept->Save(false));
  ASSERT_TRUE(MakeFolder(dir_.WPath() + L"/Archive/00000044 Scene/"));
  std::ofstream(fc::WideToUtf8(dir_.WPath() + L"/Archive/00000044 Scene/Scene.xml")) << "older";
  EXPECT_FALSE(kept->Archive());
  kept->WriteTaskStatus();
  ASSERT_TRUE(kept->FlushJobLog());
  EXPECT_NE(ReadJobLog(kept->LogPath()).find(L"INF STA BEGIN"), std::wstring::npos);
}

TEST_F(ManagerJobTest, ArchiveRefusesToReplaceArchivedFiles) {
  TheJobManager* job = host_.AddJob(JobDesc{}, 0x00000042u);
  ASSERT_TRUE(job->Save(false));
  const std::wstring target = dir_.WPath() + L"/Archive/00000042 Scene/";
  ASSERT_TRUE(MakeFolder(target));
  std::ofstream(fc::WideToUtf8(target + L"Scene.xml")) << "an older archive";
  EXPECT_FALSE(job->Archive());
  EXPECT_TRUE(job->ArchiveFailed());
  EXPECT_TRUE(gIsFile(job->JobFilePath().c_str()));
  EXPECT_EQ(ListFiles(target), std::vector<std::wstring>{L"Scene.xml"});
  std::ifstream kept(fc::WideToUtf8(target + L"Scene.xml"));
  std::string content;
  std::getline(kept, content);
  EXPECT_EQ(content, "an older archive");
}

TEST_F(ManagerJobTest, SummaryListsServersAndTheLogOfTheJob) {
  TheServerManager* server = host_.AddServer(L"srv", 1);
  TheServerManager* other = host_.AddServer(L"other", 2);
  TheJobManager* job = host_.AddJob(JobDesc{});
  ASSERT_TRUE(job->AssignTasks(*server, server->Assignment()));
  clock_.AdvanceMs(3725000);  // 1 h 2 min 5 s
  job->BlockComplete(*server, server->Assignment().Block());
  ASSERT_TRUE(job->ServerAllowed(*other));
  other->SetLastError(job->Handle(), L"the renderer crashed");
  job->JobLog()->Queue(LOG_ERROR, L"TS:00000002 SR:other ER:crashed badly");
  // Entries the log writer holds in the middle of a pass are neither pending nor in the
  // file yet; the summary is read after the writer is done.
  job->JobLog()->FlushForTests();
  CSimpleStream out;
  ASSERT_TRUE(out.Init(256));
  ASSERT_TRUE(job->AppendSummary(out));
  const std::wstring text = out.Buffer();
  EXPECT_EQ(text.find(L"Render servers:\n\nsrv\t\tno errors\nother\t\tthe renderer crashed\n\nLog:\n\n"), 0u)
      << fc::WideToUtf8(text);
  EXPECT_NE(text.find(L" Task 1 rendered by srv in 3725 seconds (01:02:05)\n"), std::wstring::npos);
  EXPECT_NE(text.find(L" other failed on task 2: crashed badly\n"), std::wstring::npos);
  EXPECT_NE(text.find(L" Job started.\n"), std::wstring::npos);
}

}  // namespace

// Servers are found by handle through the collection's handle table, which follows servers
// leaving, servers added and a handle that changes, and keeps the first server of a handle.
TEST(ManagerServerCollection, FindsServersByHandleThroughEveryChange) {
  TheServerCollection servers;
  auto add = [&servers](uint8_t id) {
    auto* s = new TheServerManager(nullptr);
    s->SetHandle(MakeMac(id));
    EXPECT_TRUE(servers.AddServer(s));
    return s;
  };
  std::vector<TheServerManager*> made;
  for (uint8_t id = 1; id <= 6; ++id) made.push_back(add(id));
  for (uint8_t id = 1; id <= 6; ++id) EXPECT_EQ(servers.FindServer(MakeMac(id)), made[id - 1u]) << int{id};
  servers.RemoveServer(made[1]);  // the later servers move up one place
  EXPECT_EQ(servers.FindServer(MakeMac(2)), nullptr);
  for (uint8_t id = 3; id <= 6; ++id) EXPECT_EQ(servers.FindServer(MakeMac(id)), made[id - 1u]) << int{id};
  made[3]->SetHandle(MakeMac(40));
  EXPECT_EQ(servers.FindServer(MakeMac(4)), nullptr);
  EXPECT_EQ(servers.FindServer(MakeMac(40)), made[3]);
  TheServerManager* again = add(2);
  TheServerManager* twin = add(3);  // a second server with handle 3: the first stays the one found
  EXPECT_EQ(servers.FindServer(MakeMac(2)), again);
  EXPECT_EQ(servers.FindServer(MakeMac(3)), made[2]);
  EXPECT_EQ(servers.IndexOf(MakeMac(3)), 1);
  EXPECT_NE(twin, made[2]);
  EXPECT_EQ(servers.FindServer(MakeMac(99)), nullptr);
}
