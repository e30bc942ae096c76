// The task table's text forms: the task-state text (exact bytes, round trip, cut and damaged
// texts), completed-task lines, the task-name text and the ".tsk" file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "datamodel/jobs/taskmanager.h"
#include "foundation/core/globallog.h"
#include "foundation/xml/nrxml.h"

namespace {

const tag_GMAC kServer = {{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x00, 0x00}};

// Two tasks, all fields set; the exact text a table of them writes.
const wchar_t kTwoTasks[] =
    L"\n"
    L"00000001 00000002 000007D0 1 FFFFFFFF 2014/03/05-07:08:09:0010-03 001A2B3C4D5E0000\n"
    L"0000002A 00000001 00000000 0 0000007B 2014/12/31-23:59:58:0999-03 0000000000000000\n";

void FillTwo(nrTaskManager& table) {
  tagJOBTASKS a{};
  a.hTask = 1;
  a.State = TASK_COMPLETE;
  a.Elapsed = 2000;
  a.ContextSwitch = true;
  a.AppSpecific = -1;
  a.Assigned = tag_GTIME{2014, 3, 3, 5, 7, 8, 9, 10};
  a.Server = kServer;
  tagJOBTASKS b{};
  b.hTask = 42;
  b.State = TASK_ASSIGNED;
  b.AppSpecific = 123;
  b.Assigned = tag_GTIME{2014, 12, 3, 31, 23, 59, 58, 999};
  table.AddTask(a);
  table.AddTask(b);
}

std::wstring StateText(nrTaskManager& table) {
  CSimpleStream stream;
  EXPECT_TRUE(table.SaveTaskState(stream));
  return stream.Buffer() != nullptr ? std::wstring(stream.Buffer()) : std::wstring();
}

bool SameTask(const tagJOBTASKS& a, const tagJOBTASKS& b) {
  return a.hTask == b.hTask && a.State == b.State && a.Elapsed == b.Elapsed && a.ContextSwitch == b.ContextSwitch &&
         a.AppSpecific == b.AppSpecific && std::memcmp(&a.Assigned, &b.Assigned, sizeof(tag_GTIME)) == 0 &&
         a.Server == b.Server;
}

class RecordingLog : public nrSysLogCB {
 public:
  void Log(uint32_t level, const wchar_t* text) override {
    if (level == LOG_ERROR) errors.push_back(text);
  }
  void LogComplete() override {}
  std::vector<std::wstring> errors;
};

TEST(TaskStateText, ExactTextAndRoundTrip) {
  nrTaskManager table;
  FillTwo(table);
  EXPECT_EQ(StateText(table), kTwoTasks);

  nrTaskManager back;
  ASSERT_TRUE(back.UpdateState(kTwoTasks));
  ASSERT_EQ(back.TaskCount(), 2);
  EXPECT_TRUE(SameTask(back[0], table[0]));
  EXPECT_TRUE(SameTask(back[1], table[1]));
  EXPECT_EQ(StateText(back), kTwoTasks);
  EXPECT_EQ(back.AssignedCount(), 1);  // states are taken as written
  EXPECT_EQ(back.CompletedCount(), 1);

  nrTaskManager empty;
  EXPECT_EQ(StateText(empty), L"");
}

// A table of thousands of tasks lives in memory of its own kind (shared huge-page regions):
// read with damaged lines among its own (made at the line count, then cut to the tasks),
// written back, read again smaller, grown and emptied, it holds exactly its tasks.
TEST(TaskStateText, LargeTableReadWrittenReloadedAndGrown) {
  constexpr int kTasks = 10000;
  std::wstring good = L"\n";
  std::wstring damaged;
  for (int i = 1; i <= kTasks; ++i) {
    tagJOBTASKS t{};
    t.hTask = static_cast<uint32_t>(i);
    t.State = i % 2 == 0 ? TASK_COMPLETE : TASK_WAITING;
    t.Elapsed = static_cast<uint32_t>(3 * i);
    t.AppSpecific = -i;
    t.Server = kServer;
    std::wstring line;
    nrTaskManager::AppendStateLine(line, t);
    good += line + L"\n";
    damaged += line + L"\n";
    if (i % 10 == 0) damaged += L"not a task\n";
  }
  nrTaskManager table;
  ASSERT_TRUE(table.UpdateState(damaged.c_str()));
  ASSERT_EQ(table.TaskCount(), kTasks);
  EXPECT_EQ(StateText(table), good);
  EXPECT_EQ(table.CompletedCount(), kTasks / 2);

  const std::wstring half = good.substr(0, good.find(L'\n', good.size() / 2) + 1);
  ASSERT_TRUE(table.UpdateState(half.c_str()));
  EXPECT_EQ(StateText(table), half);
  const int count = table.TaskCount();
  tagJOBTASKS extra{};
  extra.hTask = static_cast<uint32_t>(count + 1);
  ASSERT_TRUE(table.AddTask(extra));
  ASSERT_EQ(table.TaskCount(), count + 1);
  EXPECT_EQ(table[count].State, TASK_WAITING);
  EXPECT_EQ(table[count - 1].hTask, static_cast<uint32_t>(count));
  EXPECT_EQ(table[count - 1].AppSpecific, -count);
  table.Delete(1);
  ASSERT_EQ(table.TaskCount(), count);
  EXPECT_EQ(table[0].hTask, 2u);
  table.DeleteAll();
  EXPECT_EQ(table.TaskCount(), 0);
}

TEST(TaskStateText, CutTextKeepsOnlyWholeLines) {
  const std::wstring full = kTwoTasks;
  const size_t firstLineEnd = full.find(L'\n', 1) + 1;
  for (size_t n = 0; n <= full.size(); ++n) {
    // The cut text sits in a buffer of exactly its size, so a reader that runs past the
    // terminator leaves it.
    std::vector<wchar_t> cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
    cut.push_back(0);
    nrTaskManager table;
    ASSERT_TRUE(table.UpdateState(cut.data()));
    const int expected = n < firstLineEnd - 1 ? 0 : (n < full.size() - 1 ? 1 : 2);
    EXPECT_EQ(table.TaskCount(), expected) << "cut at " << n;
  }
}

TEST(TaskStateText, DamagedAndForeignLines) {
  struct Case {
    const wchar_t* text;
    int tasks;
    uint32_t firstId;
  };
  const Case cases[] = {
      // Lower case ends a hexadecimal number: "0000001f" reads as 1.
      {L"0000001f 00000002 00000000 0 00000000 2014/03/05-07:08:09:0010-03 001A2B3C4D5E0000\n", 1, 1},
      // CR LF line ends and blank lines between the lines.
      {L"\r\n00000003 00000000 00000000 0 00000000 2014/03/05-07:08:09:0010-03 0000000000000000\r\n\r\n"
       L"00000004 00000000 00000000 0 00000000 2014/03/05-07:08:09:0010-03 0000000000000000\r\n",
       2, 3},
      // A line without its server is dropped; the next line still reads.
      {L"00000005 00000000 00000000 0 00000000 2014/03/05-07:08:09:0010-03\n"
       L"00000006 00000000 00000000 0 00000000 2014/03/05-07:08:09:0010-03 0000000000000000\n",
       1, 6},
      // A time without its separators is dropped.
      {L"00000007 00000000 00000000 0 00000000 20140305 0000000000000000\n", 0, 0},
      // Lines of blanks, blanks before and after a line, and a last line without its line feed.
      {L" \t\n  \r\n\t 00000003 00000000 00000000 0 00000000 2014/03/05-07:08:09:0010-03 0000000000000000 \n \t \n"
       L"00000004 00000000 00000000 0 00000000 2014/03/05-07:08:09:0010-03 0000000000000000",
       2, 3},
      {L" \n\t\r\n ", 0, 0},
      {L"", 0, 0},
  };
  for (const Case& c : cases) {
    nrTaskManager table;
    ASSERT_TRUE(table.UpdateState(c.text));
    ASSERT_EQ(table.TaskCount(), c.tasks) << std::wstring(c.text).size();
    if (c.tasks > 0) {
      EXPECT_EQ(table[0].hTask, c.firstId);
    }
  }
  nrTaskManager table;
  EXPECT_TRUE(table.UpdateState(nullptr));
  EXPECT_EQ(table.TaskCount(), 0);
}

// The table in a job document is read from the element's UTF-8 text: every line reads as
// the same line of wide text does, a server field of non-ASCII characters counted in
// characters, not bytes.
TEST(TaskStateText, DocumentTextReadsAsWideText) {
  const wchar_t* const texts[] = {
      L"0000001f 00000002 00000000 0 00000000 2014/03/05-07:08:09:0010-03 001A2B3C4D5E0000\n",
      L"\r\n00000003 00000000 0000000A 1 00000000 2014/03/05-07:08:09:0010-03 0000000000000000\r\n\r\n"
      L"00000004 00000003 00000000 0 00000000 2014/03/05-07:08:09:0010-03 0000000000000000\r\n",
      L"00000005 00000000 00000000 0 00000000 2014/03/05-07:08:09:0010-03\n"
      L"00000006 00000000 00000000 0 00000000 2014/03/05-07:08:09:0010-03 0000000000000000",
      // Sixteen characters of which two are not ASCII: whole. Fifteen (more than sixteen
      // bytes): cut, dropped.
      L"00000008 00000000 00000000 0 00000000 2014/03/05-07:08:09:0010-03 \u00c4\u00d600000000000000\n"
      L"00000009 00000000 00000000 0 00000000 2014/03/05-07:08:09:0010-03 \u00c4\u00d6\u2713000000000000\n",
      L"0000000A 00000000 00000000 0 00000000 2014/03/\u00e905-07:08:09:0010-03 0000000000000000\n",
  };
  for (const wchar_t* text : texts) {
    nrTaskManager wide;
    ASSERT_TRUE(wide.UpdateState(text));
    nrXml xml;
    TiXmlNode* element = xml.ResetPath(L"/Job/JobTasks");
    ASSERT_NE(xml.AddItem(element, L"Tasks", text), nullptr);
    nrTaskManager fromDocument;
    ASSERT_TRUE(fromDocument.LoadTaskState(xml.FindPath(L"/Job/JobTasks"), xml));
    ASSERT_EQ(fromDocument.TaskCount(), wide.TaskCount()) << std::wstring(text).size();
    for (int i = 0; i < wide.TaskCount(); ++i) EXPECT_TRUE(SameTask(fromDocument[i], wide[i])) << i;
  }
}

// Reads the line as a table's wide text and as a job document's text; check is called with
// the one entry each reads.
template <class Check>
void ReadLineBothWays(const std::wstring& line, Check check) {
  const std::wstring text = line + L"\n";
  nrTaskManager wide;
  ASSERT_TRUE(wide.UpdateState(text.c_str()));
  nrXml xml;
  ASSERT_NE(xml.AddItem(xml.ResetPath(L"/Job/JobTasks"), L"Tasks", text.c_str()), nullptr);
  nrTaskManager fromDocument;
  ASSERT_TRUE(fromDocument.LoadTaskState(xml.FindPath(L"/Job/JobTasks"), xml));
  for (nrTaskManager* table : {&wide, &fromDocument}) {
    ASSERT_EQ(table->TaskCount(), 1) << line;
    check((*table)[0]);
  }
}

// A line as the table writes it and lines that differ from that form in one place each: every
// one reads to the entry the field rules give (a lower-case digit ends a number, blanks
// between fields are passed over, the server's first sixteen digits count), from wide text
// and from the document's UTF-8 text alike.
TEST(TaskStateText, LinesOffTheirWrittenFormReadByTheFieldRules) {
  tagJOBTASKS written{};
  written.hTask = 42;
  written.State = TASK_ASSIGNED;
  written.Elapsed = 0x7D0;
  written.ContextSwitch = true;
  written.AppSpecific = 123;
  written.Assigned = tag_GTIME{2014, 12, 3, 31, 23, 59, 58, 999};
  written.Server = kServer;
  auto with = [&written](auto change) {
    tagJOBTASKS t = written;
    change(t);
    return t;
  };
  struct Case {
    const wchar_t* line;
    tagJOBTASKS expected;
  };
  const Case cases[] = {
      {L"0000002A 00000001 000007D0 1 0000007B 2014/12/31-23:59:58:0999-03 001A2B3C4D5E0000", written},
      {L"0000002A 00000001 000007D0 1 0000007B 2014/12/31-23:59:58:0999-03 001a2b3c4d5e0000", written},
      {L"0000002A 00000001 000007D0 1 0000007B 2014/12/31-23:59:58:0999-03 001A2B3C4D5E0000\r", written},
      {L"0000002A 00000001 000007D0 1 0000007B 2014/12/31-23:59:58:0999-03 001A2B3C4D5E0000FF", written},
      {L"0000002A 00000001 000007D0 1 0000007B 2014/12/31-23:59:58:0999-03 001A2B3C4D5E0000 more", written},
      {L"0000002A  00000001 000007D0 1 0000007B 2014/12/31-23:59:58:0999-03 001A2B3C4D5E0000", written},
      {L"0000002a 00000001 000007D0 1 0000007B 2014/12/31-23:59:58:0999-03 001A2B3C4D5E0000",
       with([](tagJOBTASKS& t) { t.hTask = 2; })},
      {L"0000002A 00000001 000007d0 2 0000007B 2014/12/31-23:59:58:0999-03 001A2B3C4D5E0000",
       with([](tagJOBTASKS& t) { t.Elapsed = 7; })},
      {L"0000002A 00000001 000007D0 0 FFFFFFFF 2014/12/31-23:59:58:0999-03 001A2B3C4D5E0000",
       with([](tagJOBTASKS& t) {
         t.ContextSwitch = false;
         t.AppSpecific = -1;
       })},
      {L"0000002A 00000001 000007D0 1 0000007B 12014/12/31-23:59:58:0999-03 001A2B3C4D5E0000",
       with([](tagJOBTASKS& t) { t.Assigned.year = 12014; })},
      {L"0000002A 00000001 000007D0 1 0000007B 2014/12/31-23:59:58:0999--1 001A2B3C4D5E0000",
       with([](tagJOBTASKS& t) { t.Assigned.dayOfWeek = -1; })},
      {L"0000002A 00000001 000007D0 1 0000007B 2014/12/31-23:59:58:0999 001A2B3C4D5E0000",
       with([](tagJOBTASKS& t) { t.Assigned.dayOfWeek = 0; })},
      {L"0000002A 00000001 000007D0 1 0000007B 2014/12/31-23:59:58:0999-03 001A2B3C4D5E00G1",
       with([](tagJOBTASKS& t) { t.Server.b[7] = 0x01; })},
      {L"0000002A 00000001 000007D0 1 0000007B 2014/12/31-23:59:58:0999-03 F01A2B3C4D5E0000",
       with([](tagJOBTASKS& t) { t.Server.b[0] = 0xF0; })},
      // Characters beyond Latin-1 whose low byte is a digit's are no digits.
      {L"0000002\u0141 00000001 000007D0 1 0000007B 2014/12/31-23:59:58:0999-03 001A2B3C4D5E0000",
       with([](tagJOBTASKS& t) { t.hTask = 2; })},
      {L"0000002A 00000001 000007D0 1 0000007B \u0130014/12/31-23:59:58:0999-03 001A2B3C4D5E0000",
       with([](tagJOBTASKS& t) { t.Assigned.year = 0; })},
  };
  for (const Case& c : cases) {
    ReadLineBothWays(c.line, [&c](const tagJOBTASKS& read) { EXPECT_TRUE(SameTask(read, c.expected)) << c.line; });
  }
}

// A waiting task's line (all fields zero but the number, as in every new job's table) and
// lines that differ from it in one digit anywhere after the number: each reads to the entry
// that writes the same line again.
TEST(TaskStateText, WaitingLinesAndLinesOneDigitOffReadToWhatWritesThem) {
  const std::wstring waiting = L"0000002A 00000000 00000000 0 00000000 0000/00/00-00:00:00:0000-00 0000000000000000";
  std::vector<std::wstring> lines = {waiting};
  for (size_t at = 9; at < waiting.size(); ++at) {
    if (waiting[at] != L'0') continue;
    std::wstring line = waiting;
    line[at] = L'1';
    lines.push_back(line);
  }
  for (const std::wstring& line : lines) {
    ReadLineBothWays(line, [&line](const tagJOBTASKS& read) {
      std::wstring written;
      nrTaskManager::AppendStateLine(written, read);
      EXPECT_EQ(written, line);
    });
  }
}

// A line is taken whole at a written line's length only where no line feed comes before: a
// one-character line, then a task's line whose line feed stands where a written line would
// end, are two lines, the second one read.
TEST(TaskStateText, ALineEndsAtItsFirstLineFeedWhereverTheNext) {
  const std::wstring task = L"00000006 00000000 00000000 0 00000000 12014/03/05-07:08:09:0010 0000000000000000";
  ASSERT_EQ(task.size(), 80u);  // with "x" and its line feed before it: 82 characters to its own
  ReadLineBothWays(L"x\n" + task, [](const tagJOBTASKS& read) {
    EXPECT_EQ(read.hTask, 6u);
    EXPECT_EQ(read.Assigned.year, 12014);
  });
}

TEST(TaskStateText, InTheJobDescription) {
  nrXml xml;
  TiXmlNode* tasksNode = xml.ResetPath(L"/Job/JobTasks");
  nrTaskManager table;
  FillTwo(table);
  ASSERT_TRUE(table.SaveTaskState(tasksNode, xml));
  CSimpleStream printed;
  xml.WriteBuffer(printed);
  const std::wstring text = printed.Buffer();
  EXPECT_NE(text.find(L"<!--hTask State Elapsed ContextSwitch AppSpecific Assigned Server-->"), std::wstring::npos);

  nrTaskManager back;
  ASSERT_TRUE(back.LoadTaskState(xml.FindPath(L"/Job/JobTasks"), xml));
  ASSERT_EQ(back.TaskCount(), 2);
  EXPECT_TRUE(SameTask(back[1], table[1]));

  // An element without Tasks empties the table; a missing element does too, and fails.
  TiXmlNode* bare = xml.ResetPath(L"/Job/Other");
  EXPECT_TRUE(back.LoadTaskState(bare, xml));
  EXPECT_EQ(back.TaskCount(), 0);
  FillTwo(back);
  EXPECT_FALSE(back.LoadTaskState(nullptr, xml));
  EXPECT_EQ(back.TaskCount(), 0);

  nrTaskManager empty;
  TiXmlNode* none = xml.ResetPath(L"/Job/Empty");
  EXPECT_TRUE(empty.SaveTaskState(none, xml));
  EXPECT_EQ(xml.GetFirstChild(none), nullptr);
}

TEST(TaskStateText, RecoverCompletedTasks) {
  nrTaskManager table;
  for (uint32_t id = 1; id <= 5; ++id) {
    tagJOBTASKS t{};
    t.hTask = id;
    table.AddTask(t);
  }
  table[3].Elapsed = 2;  // task 4 waits after two failures: Elapsed counts them
  // As the manager finds them after "PRG TS:" in the job log.
  const wchar_t* progress =
      L"00000001 TM:00002000 SR:render1\n"
      L"  00000002 TM:00003000 SR:render2\r\n"
      L"00000004 TM:00005000 SR:render1\n"   // completed after its failures
      L"00000009 TM:00001000 SR:render1\n"   // unknown task
      L"00000003 TM:00000000 SR:render1\n"   // reported late: no time known, complete all the same
      L"00000001 TM:00009000 SR:render2\n"   // complete already: keeps its time
      L"00000005 TM:00004000 SR";            // cut before its second ':'
  EXPECT_EQ(table.RecoverState(progress), 4);
  EXPECT_EQ(table[0].State, TASK_COMPLETE);
  EXPECT_EQ(table[0].Elapsed, 2000u);
  EXPECT_EQ(table[1].Elapsed, 3000u);
  EXPECT_EQ(table[2].State, TASK_COMPLETE);
  EXPECT_EQ(table[2].Elapsed, 0u);
  EXPECT_EQ(table[3].Elapsed, 5000u);
  EXPECT_EQ(table[3].State, TASK_COMPLETE);
  EXPECT_EQ(table[4].State, TASK_WAITING);
  EXPECT_EQ(table.CompletedCount(), 4);
}

TEST(TaskNames, TextFormAndLimits) {
  nrTaskManager table;
  ASSERT_TRUE(table.LoadTaskNames(L"a,,c"));
  ASSERT_EQ(table.TaskNamesCount(), 3);
  EXPECT_STREQ(table.GetTaskNames()[1].name, L"");
  EXPECT_EQ(table.GetTaskNames()[2].index, 3);

  CSimpleStream none;
  table.SaveTaskNames(none);  // no tasks: nothing written, names or not
  EXPECT_EQ(none.Length(), 0u);

  tagJOBTASKS t{};
  t.hTask = 1;
  table.AddTask(t);
  CSimpleStream names;
  ASSERT_TRUE(table.SaveTaskNames(names));
  EXPECT_STREQ(names.Buffer(), L"a,,c");

  nrTaskManager other;
  const std::wstring longName(200, L'x');
  ASSERT_TRUE(other.LoadTaskNames((L"one,two" + std::wstring(L",") + longName).c_str()));
  ASSERT_EQ(other.TaskNamesCount(), 3);  // a comma inside a name splits it
  EXPECT_EQ(std::wcslen(other.GetTaskNames()[2].name), 127u);
  EXPECT_TRUE(other.LoadTaskNames(L""));
  EXPECT_EQ(other.TaskNamesCount(), 3);
  EXPECT_FALSE(other.LoadTaskNames(nullptr));
}

class TaskFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("taskfile-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    QS_SetDefaultLoggerCB(&log);
  }
  void TearDown() override {
    QS_SetDefaultLoggerCB(nullptr);
    std::filesystem::remove_all(dir);
  }
  std::filesystem::path dir;
  RecordingLog log;
};

TEST_F(TaskFile, WritesAndReadsUtf8) {
  const std::wstring path = dir.wstring() + L"/Grüße.tsk";
  nrTaskManager table;
  EXPECT_FALSE(table.SaveTaskFile());  // no task file remembered yet
  ASSERT_EQ(log.errors.size(), 1u);
  EXPECT_EQ(log.errors[0], L"Unable to process task entries to .");

  EXPECT_TRUE(table.LoadTaskFile(path.c_str()));  // missing: no error, nothing loaded
  EXPECT_EQ(table.TaskNamesCount(), 0);
  EXPECT_EQ(table.TaskFile(), path);

  tagJOBTASKS t{};
  t.hTask = 1;
  table.AddTask(t);
  table.LoadTaskNames(L"Grüße,b");
  ASSERT_TRUE(table.SaveTaskFile());
  std::ifstream in(dir.string() + "/Gr\xC3\xBC\xC3\x9F" "e.tsk", std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  EXPECT_EQ(bytes.str(), "Gr\xC3\xBC\xC3\x9F" "e,b");

  nrTaskManager back;
  ASSERT_TRUE(back.LoadTaskFile(path.c_str()));
  ASSERT_EQ(back.TaskNamesCount(), 2);
  EXPECT_STREQ(back.GetTaskNames()[0].name, L"Grüße");
  EXPECT_EQ(log.errors.size(), 1u);
}

TEST_F(TaskFile, UnreadableFileIsLogged) {
  // A folder in place of the file exists but cannot be read as one.
  const std::wstring path = (dir / L"folder.tsk").wstring();
  std::filesystem::create_directories(std::filesystem::path(path));
  nrTaskManager table;
  EXPECT_FALSE(table.LoadTaskFile(path.c_str()));
  ASSERT_EQ(log.errors.size(), 1u);
  EXPECT_EQ(log.errors[0], L"Unable to process task entries from " + path + L".");
}

}  // namespace
