// The submitter's cmdData as the command-job adapter reads it: wrapped in the job's details
// root as the manager stores it, the adapter gets the command line, every task row with its
// tab-separated columns and each parameter's name and value, and fills them in.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "adapters/command/command_job_context.h"
#include "tests/hosts/services/hostrun.h"
#include "tools/submit/job_documents.h"
#include "tools/submit/task_submitter.h"

namespace fs = std::filesystem;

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
