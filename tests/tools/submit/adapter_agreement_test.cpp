// The submitter's cmdData as the command-job adapter reads it: wrapped in the job's details
// root as the manager stores it, the adapter gets the command line, every task row with its
// tab-separated columns and each parameter's name and value, and fills them in.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "adapters/command/command_job_context.h"
#include "adapters/command/command_line.h"
#include "tests/hosts/services/hostrun.h"
#include "tools/submit/job_documents.h"
#include "tools/submit/task_submitter.h"

namespace {

namespace fs = std::filesystem;

// The task command's words as a server runs them for the first task of a job submitted with
// `args`: the submitter's cmdData read by the adapter, filled in and split.
std::vector<std::string> RunWords(const fs::path& dir, const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  FILE* sink = std::tmpfile();
  tasksubmit::TaskSubmitter s;
  s.setStreams(sink, sink);
  const bool parsed = s.ParseCommandLine(static_cast<int>(argv.size()), argv.data()) && s.Validate() &&
                      s.LoadTaskList() && s.LoadJobParameters();
  std::fclose(sink);
  if (!parsed) return {"(not parsed)"};
  tasksubmit::JobXmlWriter writer(0);
  s.BuildCmdData(writer);
  hostrun::WriteFile(dir / "details.xml", "<JobDetails>\n" + writer.text() + "</JobDetails>\n");
  fc::taskrunner::CommandJobContext adapter;
  adapter.ParseOptions({"-o", "NewTask", "-j", (dir / "details.xml").string()});
  std::string line;
  if (!adapter.LoadParameters() || !adapter.FillIn(adapter.parameters().arguments, 0, &line)) return {"(no line)"};
  return fc::taskrunner::SplitCommandLine(line);
}

}  // namespace

TEST(SubmitAdapterAgreement, TheAdapterReadsWhatTheSubmitterWrites) {
  char pattern[] = "/tmp/tasksubmit_adapter_XXXXXX";
  ASSERT_NE(nullptr, ::mkdtemp(pattern));
  const fs::path dir = pattern;
  hostrun::WriteFile(dir / "tasks.txt", "a one\t10\nb two\t20\n");
  hostrun::WriteFile(dir / "params.txt", "quality\thigh & fine\nlayer\t<beauty>\n");
  const std::vector<std::string> args = {"tasksubmit", "-taskList", (dir / "tasks.txt").string(), "-jobParamFile",
                                         (dir / "params.txt").string(), "/bin/echo", "%tp1", "%jp2"};
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  FILE* sink = std::tmpfile();
  tasksubmit::TaskSubmitter s;
  s.setStreams(sink, sink);
  ASSERT_TRUE(s.ParseCommandLine(static_cast<int>(argv.size()), argv.data()));
  ASSERT_TRUE(s.Validate() && s.LoadTaskList() && s.LoadJobParameters());
  tasksubmit::JobXmlWriter writer(0);
  s.BuildCmdData(writer);
  hostrun::WriteFile(dir / "details.xml", "<JobDetails>\n" + writer.text() + "</JobDetails>\n");

  fc::taskrunner::CommandJobContext adapter;
  adapter.ParseOptions({"-o", "NewTask", "-j", (dir / "details.xml").string()});
  ASSERT_TRUE(adapter.LoadParameters());
  const fc::taskrunner::CommandJobParameters& read = adapter.parameters();
  EXPECT_EQ("/bin/echo  %tp1 %jp2", read.arguments);
  ASSERT_EQ(2u, read.taskLines.count());
  EXPECT_EQ("b two\t20", read.taskLines.at(1));
  ASSERT_EQ(2u, read.jobParamValues.count());
  EXPECT_EQ("layer", read.jobParamNames.at(1));
  EXPECT_EQ("high & fine", read.jobParamValues.at(0));
  std::string line;
  ASSERT_TRUE(adapter.FillIn(read.arguments, 1, &line));
  EXPECT_EQ("/bin/echo  b two <beauty>", line);
  std::fclose(sink);
  fs::remove_all(dir);
}

// The words typed after the executable reach the task as typed: blanks, double quotes,
// backslashes and a "%" that starts no fill-in token included; the tokens and "%%" are filled in.
TEST(SubmitAdapterAgreement, TheTaskRunsTheCommandAsTyped) {
  char pattern[] = "/tmp/tasksubmit_words_XXXXXX";
  ASSERT_NE(nullptr, ::mkdtemp(pattern));
  const fs::path dir = pattern;
  struct Case {
    std::vector<std::string> typed;
    std::vector<std::string> run;  // empty: as typed
  };
  const Case cases[] = {
      {{"/bin/sh", "-c", "echo \"a b\" 100%"}, {}},
      {{"/bin/sh", "-c", "echo \"a:%T b:%%T c:%tp1 d:100%\""}, {"/bin/sh", "-c", "echo \"a:%T b:%T c:1 d:100%\""}},
      {{"/opt/my tool/run", "", "a\"b", "\"", "\\\"x\\\"", "end\\", "two words\\\\", "tab\tline\nend"}, {}},
      {{"/bin/echo", "%", "%5", "50%off", "%3tn", "%%tn", "%jp1"}, {"/bin/echo", "%", "%5", "50%off", "001", "%tn", "Undefined"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"tasksubmit"};
    args.insert(args.end(), c.typed.begin(), c.typed.end());
    EXPECT_EQ(RunWords(dir, args), c.run.empty() ? c.typed : c.run) << c.typed.back();
  }
  fs::remove_all(dir);
}
