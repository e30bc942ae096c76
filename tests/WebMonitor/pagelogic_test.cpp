// The page logic of the web monitor that needs no manager: job filters, the page window of
// the job list, and reading task errors out of a job log.
#include <gtest/gtest.h>

#include <cwchar>
#include <map>
#include <string>
#include <unordered_map>

#include "datamodel/jobs/jobrecord.h"
#include "src/WebMonitor/jobfilter.h"
#include "src/WebMonitor/tasklog.h"

using namespace webmon;

namespace {

// Answers job states from a table; a handle not in it cannot be read.
class StateTable : public nrManagerApi {
 public:
  std::map<uint32_t, short> states;
  const wchar_t* GetResponseText() override { return L""; }
  bool GetJobState(uint32_t h, short* s) override {
    const auto it = states.find(h);
    if (it == states.end()) return false;
    *s = it->second;
    return true;
  }
  bool SetJobPriority(uint32_t, uint32_t) override { return false; }
  bool AddJobDependency(uint32_t, uint32_t) override { return false; }
  bool RemoveJobDependency(uint32_t, uint32_t) override { return false; }
  bool AddJobServer(uint32_t, tag_GMAC) override { return false; }
  bool RemoveJobServer(uint32_t, tag_GMAC) override { return false; }
  bool SetJobFlags(uint32_t, uint32_t) override { return false; }
  bool SetJobDescription(uint32_t, const wchar_t*) override { return false; }
  bool SetJobAlerts(uint32_t, tag_NotifyData*) override { return false; }
};

tag_XmlJob job(uint32_t handle, const wchar_t* user, const wchar_t* name = L"n", const wchar_t* plugin = L"p") {
  tag_XmlJob j{};
  j.JobHandle = handle;
  std::wcsncpy(j.User, user, kJobTextSize - 1);
  std::wcsncpy(j.Name, name, kJobTextSize - 1);
  std::wcsncpy(j.PlugName, plugin, kJobTextSize - 1);
  return j;
}

}  // namespace

TEST(JobFilter, KindsParametersAndStates) {
  StateTable api;
  api.states = {{1, 0}, {2, 2}, {3, 3}};
  const tag_XmlJob bob = job(1, L"bob"), bobby = job(2, L"Bobby", L"render", L"Command Line Tool"),
                   robot = job(3, L"ROBOT"), rob = job(4, L"Rob");
  struct Case {
    const char* kinds;
    const char* params;
    bool pass[4];  // bob, Bobby, ROBOT, Rob
  } cases[] = {
      {"", "", {true, true, true, true}},
      {"user", "bo", {true, true, true, false}},
      {"user:app", "bob", {true, true, true, true}},     // one parameter for two kinds: dropped
      {"user:app", "bob:command", {false, true, false, false}},
      {"jobName", "REND", {false, true, false, false}},
      {"pending", "", {false, true, true, false}},       // Rob's state cannot be read: passes neither
      {"completed", "", {true, false, false, false}},
      {"pending:completed", "", {false, false, false, false}},
      {"Pending", "", {true, true, true, true}},         // kinds are case-sensitive
      {"date", "x", {true, true, true, true}},
  };
  for (const Case& c : cases) {
    auto filter = buildJobFilter(c.kinds, c.params, &api);
    const tag_XmlJob* jobs[] = {&bob, &bobby, &robot, &rob};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(filter->evaluate(*jobs[i]), c.pass[i]) << c.kinds << " " << c.params << " " << i;
  }
}

TEST(JobFilter, PageWindows) {
  struct Case {
    int page, kept, first, last, total;
  } cases[] = {{3, 45, 1, 3, 3}, {1, 45, 1, 3, 3}, {10, 400, 6, 14, 20}, {19, 400, 12, 20, 20},
               {1, 400, 1, 9, 20}, {1, 20, 1, 1, 1}, {7, 45, 1, 3, 3}};
  for (const Case& c : cases) {
    const PageWindow w = pageWindow(c.page, c.kept);
    EXPECT_EQ(w.first, c.first) << c.page << "/" << c.kept;
    EXPECT_EQ(w.last, c.last) << c.page << "/" << c.kept;
    EXPECT_EQ(w.total, c.total);
  }
}

// The owners of the gateway's job list document: each job line read alone, any other shape
// through the whole tree, references resolved, a handle written signed or unsigned.
TEST(JobFilter, OwnersOfTheGatewaysJobList) {
  using Owners = std::unordered_map<uint32_t, std::string>;
  const struct {
    const char* document;
    bool read;
    Owners owners;
  } cases[] = {
      {"<info>\n<job id=\"7\" name=\"a\" user=\"bob\" host=\"h\"></job>\n"
       "<job id=\"4294967295\" user=\"a&amp;b &quot;c&quot; &#233;\"></job>\n</info>\n",
       true, {{7u, "bob"}, {0xFFFFFFFFu, "a&b \"c\" \xC3\xA9"}}},
      {"<info><job id=\"-2\" user=\"x\"/><job id=\"8\" user=\"y\"/></info>", true, {{0xFFFFFFFEu, "x"}, {8u, "y"}}},
      // A job without a readable handle or owner is left out; the others count.
      {"<info>\n<job id=\"12abc\" user=\"x\"></job>\n<job id=\"9\"></job>\n<job id=\"3\" user=\"\"></job>\n</info>\n",
       true, {{3u, ""}}},
      {"<info>\n</info>\n", true, {}},
      {"<info/>", true, {}},
      {"", false, {}},
      {"<list><job id=\"1\" user=\"x\"/></list>", false, {}},
      {"<info>\n<job id=\"1\" user=\"x\"></job>\n", false, {}},
  };
  for (const auto& c : cases) {
    Owners owners{{99u, "stale"}};
    EXPECT_EQ(readJobOwners(c.document, owners), c.read) << c.document;
    if (c.read) {
      EXPECT_EQ(owners, c.owners) << c.document;
    }
  }
}

TEST(TaskLog, ErrorsGoToTheirOwnTask) {
  const std::string log =
      "2026/12/14 04:00:00 INF job started\n"
      "2026/12/14 04:00:01 ERR TS:00000005 SR:alpha ER:first <b>failure</b>\n"
      "2026/12/14 04:00:01 ERR END\n"
      "2026/12/14 04:00:02 ERR TS:-------- SR:alpha ER:job-level trouble\n"
      "2026/12/14 04:00:02 ERR END\n"
      "2026/12/14 04:00:03 ERR TS:00000005 SR:beta ER:second line one\n"
      "line two\n"
      "2026/12/14 04:00:03 ERR END\n"
      "2026/12/14 04:00:04 ERR TS:0000000X SR:beta ER:garbled\n"
      "2026/12/14 04:00:04 ERR END\n"
      "2026/12/14 04:00:05 ERR TS:00000002 SR:gamma ER:last without end";
  const auto errors = parseTaskErrors(log);
  ASSERT_EQ(errors.size(), 2u);
  ASSERT_EQ(errors.at(5).size(), 2u);
  EXPECT_EQ(errors.at(5)[0].server, "alpha");
  EXPECT_EQ(errors.at(5)[0].message, "first <b>failure</b>");
  EXPECT_EQ(errors.at(5)[1].server, "beta");
  EXPECT_EQ(errors.at(5)[1].message, "second line one\nline two");
  EXPECT_EQ(errors.at(2)[0].message, "last without end");
  EXPECT_EQ(errors.count(0), 0u);  // the job-level error is nobody's task error
  EXPECT_TRUE(parseTaskErrors("").empty());
}
