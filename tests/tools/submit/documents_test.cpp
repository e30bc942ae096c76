// The submitter's inputs and job documents in-process: the job's "info" document and cmdData
// against golden files byte for byte, CR LF task and parameter files, the generated task
// table, and the attachment archive in its private folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "joblimits/joblimits.h"
#include "tests/hosts/services/hostrun.h"
#include "tools/submit/job_documents.h"
#include "tools/submit/task_submitter.h"

namespace {

namespace fs = std::filesystem;
using tasksubmit::JobXmlWriter;
using tasksubmit::TaskSubmitter;

class SubmitDocuments : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tasksubmit_docs_XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(pattern));
    dir_ = pattern;
    start_ = fs::current_path();
    sink_ = std::tmpfile();
    ASSERT_NE(nullptr, sink_);
  }
  void TearDown() override {
    std::fclose(sink_);
    fs::current_path(start_);  // -workPath changes the process's folder
    fs::remove_all(dir_);
  }
  // Runs the steps up to the documents; false when one fails.
  bool Prepare(TaskSubmitter& s, std::vector<std::string> args) {
    args.insert(args.begin(), "tasksubmit");
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    s.setStreams(sink_, sink_);
    return s.ParseCommandLine(static_cast<int>(argv.size()), argv.data()) && s.Validate() && s.LoadTaskList() &&
           s.LoadJobParameters() && s.PackAttachment();
  }
  std::string Info(const TaskSubmitter& s, const std::string& server = std::string()) {
    JobXmlWriter w(0);
    s.BuildJobInfo(w, server);
    return w.text();
  }
  std::string CmdData(const TaskSubmitter& s) {
    JobXmlWriter w(0);
    s.BuildCmdData(w);
    return w.text();
  }
  // The golden document (with @DIR@ for the test's folder); TASKSUBMIT_WRITE_GOLDEN=1 writes it
  // from the actual text instead.
  std::string Golden(const std::string& name, const std::string& actual) {
    const fs::path path = fs::path(GOLDEN_DIR) / name;
    const char* write = std::getenv("TASKSUBMIT_WRITE_GOLDEN");
    if (write != nullptr && std::string(write) == "1") {
      std::string text = actual;
      const size_t at = text.find(dir_.string());
      if (at != std::string::npos) text.replace(at, dir_.string().size(), "@DIR@");
      hostrun::WriteFile(path, text);
    }
    return ReplaceDir(hostrun::ReadFile(path));
  }
  std::string Path(const std::string& name) { return (dir_ / name).string(); }
  std::string ReplaceDir(std::string text) {
    const size_t at = text.find("@DIR@");
    if (at != std::string::npos) text.replace(at, 5, dir_.string());
    return text;
  }

  fs::path dir_;
  fs::path start_;
  FILE* sink_ = nullptr;
};

TEST_F(SubmitDocuments, AFullJobMatchesTheGoldenDocuments) {
  hostrun::WriteFile(dir_ / "tasks.txt", "shot_a\t1\t10\nshot_b\t11\t20\nshot_c\t21\t30\n");
  hostrun::WriteFile(dir_ / "params.txt", "quality\thigh & <fast>\nscene\t\"main\"\n");
  TaskSubmitter s;
  ASSERT_TRUE(Prepare(s, {"-jobName", "nightly", "-description", "R&D <test> 'one'", "-priority", "70",
                          "-servers", "alpha,beta", "-archive", "5", "-userRights", "-blockTasks",
                          "-emailTo", "ops@example.org", "-emailCompletion", "-emailProgress", "2",
                          "-dependencies", "12,13", "-serverCount", "2", "-timeout", "15", "-workPath",
                          dir_.string(), "-logPath", "/var/log/jobs", "-showOutput", "out.txt", "-taskList",
                          "tasks.txt", "-taskName", "1", "-jobParamFile", "params.txt",
                          "/opt/my tools/render", "-x", "", "two words", "\"quoted already\""}));
  EXPECT_EQ(Golden("full_job_info.xml", Info(s)), Info(s));
  EXPECT_EQ(Golden("full_job_cmddata.xml", CmdData(s)), CmdData(s));
}

TEST_F(SubmitDocuments, PlainJobWritesOnlyTheElementsThatAlwaysApply) {
  TaskSubmitter s;
  ASSERT_TRUE(Prepare(s, {"-numTasks", "3", "-tp_start", "10", "-tp_jump", "5", "-leaveInQueue", "-archive",
                          "/bin/echo"}));
  EXPECT_EQ(Golden("plain_job_info.xml", Info(s)), Info(s));
  EXPECT_EQ(Golden("plain_job_cmddata.xml", CmdData(s)), CmdData(s));
  // One job per server names its server alone.
  const std::string perServer = Info(s, "alpha");
  EXPECT_NE(std::string::npos, perServer.find("<numTasks>3</numTasks>\n<servers>alpha</servers>\n"));
}

TEST_F(SubmitDocuments, WindowsLineEndsGiveTheSameRowsAndParameters) {
  hostrun::WriteFile(dir_ / "lf_tasks.txt", "a\t1\nb\t2\n");
  hostrun::WriteFile(dir_ / "lf_params.txt", "n\tv\nm\tw\n");
  hostrun::WriteFile(dir_ / "crlf_tasks.txt", "a\t1\r\nb\t2\r\n\r\n");
  hostrun::WriteFile(dir_ / "cr_params.txt", "n\tv\rm\tw\r");
  TaskSubmitter lf, crlf;
  ASSERT_TRUE(Prepare(lf, {"-taskList", Path("lf_tasks.txt"), "-jobParamFile", Path("lf_params.txt"), "x"}));
  ASSERT_TRUE(Prepare(crlf, {"-taskList", Path("crlf_tasks.txt"), "-jobParamFile", Path("cr_params.txt"), "x"}));
  EXPECT_EQ(CmdData(lf), CmdData(crlf));
  ASSERT_EQ(2u, crlf.taskRows().size());
  EXPECT_EQ("b\t2", crlf.taskRows().at(1));
  EXPECT_EQ("w", crlf.paramValues().at(1));
}

TEST_F(SubmitDocuments, TaskRowsKeepLeadingTabsAndCountColumnsAsTheyEnd) {
  // A row whose first column is empty counts one column fewer than its tabs suggest: as the
  // first row it sets the count for the others.
  hostrun::WriteFile(dir_ / "tasks.txt", "\ta\tb\nc\td\n");
  TaskSubmitter s;
  ASSERT_TRUE(Prepare(s, {"-taskList", Path("tasks.txt"), "x"}));
  ASSERT_EQ(2u, s.taskRows().size());
  EXPECT_EQ("\ta\tb", s.taskRows().at(0));
}

TEST_F(SubmitDocuments, TheAttachmentIsPackedInAPrivateFolderUnderItsBareName) {
  hostrun::WriteFile(dir_ / "tool", "#!/bin/sh\necho tool\n");
  ::setenv("TMPDIR", dir_.c_str(), 1);
  std::string folder;
  {
    TaskSubmitter first, second;
    ASSERT_TRUE(Prepare(first, {"-jobName", "nightly", "-workPath", dir_.string(), "-attach", "./tool"}));
    ASSERT_TRUE(Prepare(second, {"-jobName", "nightly", "-attach", Path("tool")}));
    EXPECT_EQ("tool", first.executable());
    EXPECT_EQ("tool", second.executable());
    const fs::path zip = first.attachmentPath();
    EXPECT_EQ("nightly.zip", zip.filename());
    EXPECT_EQ(dir_, zip.parent_path().parent_path());
    EXPECT_NE(first.attachmentPath(), second.attachmentPath());  // two runs never share one archive
    struct stat info {};
    ASSERT_EQ(0, ::stat(zip.parent_path().c_str(), &info));
    EXPECT_EQ(0700u, info.st_mode & 0777u);
    folder = zip.parent_path().string();
    hostrun::Child list("/usr/bin/unzip", {"-Z1", zip.string()}, {}, dir_, "unzip");
    ASSERT_TRUE(list.Wait(10000));
    EXPECT_EQ("tool\n", list.Out());
    EXPECT_NE(std::string::npos, Info(first).find("<archived>1</archived>"));
    EXPECT_NE(std::string::npos, CmdData(first).find("<Arguments>{tool }</Arguments>"));
  }
  EXPECT_FALSE(fs::exists(folder));  // removed with the run
  ::unsetenv("TMPDIR");
}

}  // namespace

namespace {

// A task list is refused before anything is sent when it has more tasks than one job, or when
// its rows, as the job's document holds them, make the document larger than the manager reads:
// a list at that size exactly is taken. Half the most tasks, so that the rows use the bytes the
// other half leaves: '&' rows, five bytes each as printed.
TEST_F(SubmitDocuments, ATaskListIsTakenUpToTheLargestJobTheManagerReads) {
  const uint64_t tasks = joblimits::kMaxJobTasks / 2;
  const uint64_t rowBytes = joblimits::kMaxJobDocumentBytes - joblimits::CommandJobDocumentBytes(tasks, 0);
  auto list = [&](uint64_t extraBytes) {
    const uint64_t perRow = rowBytes / tasks;
    const std::string row = std::string(perRow / 5, '&') + std::string(perRow % 5, 'a');
    std::string text;
    for (uint64_t i = 0; i + 1 < tasks; ++i) text += row + "\n";
    text += row + std::string(rowBytes - perRow * tasks + extraBytes, 'a') + "\n";
    return text;
  };
  auto rows = [](uint32_t n) {
    std::string text;
    for (uint32_t i = 0; i < n; ++i) text += "x\n";
    return text;
  };
  struct Case {
    std::string name, text;
    bool taken;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"at_the_limit", list(0), true, ""},
      {"one_byte_over", list(1), false,
       "Task file error : The task rows make a job document of " + std::to_string(joblimits::kMaxJobDocumentBytes + 1) +
           " bytes; the manager reads at most " + std::to_string(joblimits::kMaxJobDocumentBytes) + " (" +
           std::to_string(joblimits::kMaxJobTasks) + " tasks with rows of " +
           std::to_string(joblimits::kTaskRowAllowanceBytes) + " bytes)\n"},
      {"most_tasks", rows(joblimits::kMaxJobTasks), true, ""},
      {"one_task_too_many", rows(joblimits::kMaxJobTasks + 1), false,
       "Task file error : The file has more than " + std::to_string(joblimits::kMaxJobTasks) +
           " tasks, the most of one job\n"},
  };
  for (const Case& c : cases) {
    hostrun::WriteFile(dir_ / (c.name + ".txt"), c.text);
    std::rewind(sink_);
    ASSERT_EQ(0, ::ftruncate(::fileno(sink_), 0));
    TaskSubmitter s;
    EXPECT_EQ(c.taken, Prepare(s, {"-taskList", Path(c.name + ".txt"), "x"})) << c.name;
    std::fflush(sink_);
    std::rewind(sink_);
    std::string out;
    for (int ch = std::fgetc(sink_); ch != EOF; ch = std::fgetc(sink_)) out += static_cast<char>(ch);
    if (!c.taken) {
      EXPECT_NE(std::string::npos, out.find(c.error)) << c.name << ": " << out.substr(0, 2000);
    }
  }
}

}  // namespace
