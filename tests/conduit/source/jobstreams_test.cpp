// A job's streams ("info", "state", "details", "xmlDetails", "tasks") and the job and
// archive lists, through the Conduit client library against the gateway of a manager core
// running in this process. Job names hold a non-ASCII and a non-BMP character.
#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <deque>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "clientapi/apifactory.h"
#include "datamodel/jobs/job.h"
#include "datamodel/jobs/jobrecord.h"
#include "foundation/logs/nrsyslog.h"
#include "manager/jobmanager.h"
#include "manager/themanager.h"
#include "joblimits/joblimits.h"
#include "src/conduit/source/nodetree.h"
#include "tests/common/base/rcApi/server_runner.h"
#include "tests/common/base/rcApi/test_server.h"
#include "tests/conduit/source/gateway_fixture.h"
#include "tests/conduit/source/shared_core.h"
#include "tests/conduit/source/utf8_locale.h"

namespace {
using namespace gateway_test;

// The golden documents the job submitter writes (its own tests pin them).
std::string golden(const char* name) {
  std::ifstream in(std::string(SUBMIT_GOLDEN_DIR) + "/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The document without its time lines (their values depend on the clock), which must have
// the specified forms.
std::string withoutTimes(const std::string& text) {
  std::istringstream in(text);
  std::string line, out;
  static const std::regex sec("<(submitted|start|end)TimeSec>[0-9]+</(submitted|start|end)TimeSec>");
  static const std::regex stamp("<(submitted|start|end)Time>\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d</\\w+>");
  while (std::getline(in, line)) {
    if (line.find("TimeSec>") != std::string::npos) {
      EXPECT_TRUE(std::regex_match(line, sec)) << line;
      continue;
    }
    if (line.find("Time>") != std::string::npos) {
      EXPECT_TRUE(std::regex_match(line, stamp)) << line;
      continue;
    }
    out += line + "\n";
  }
  return out;
}

// Creates a job node and answers its id.
std::string makeJob(Gateway& g, const char* name) {
  const std::string made = g.create("/jobs", name, "JOB");
  EXPECT_EQ(0u, made.rfind("ok ", 0)) << made;
  return made.size() > 3 ? made.substr(3) : std::string();
}

// Submits a job of another user straight to the manager.
std::string submitAs(const wchar_t* name, const wchar_t* user) {
  nrManagerApi2010* api = nrCreateManagerApi2010();
  EXPECT_TRUE(api->Connect(ManagerCore::instance->port(), 0, 0, L"127.0.0.1", false));
  nrCJob2010 job;
  job.SetName(name);
  job.SetUser(user);
  job.SetPlugin(L"other", 0);
  job.SetFlag(JOB_SUSPENDED | JOB_ALLSERVERS);
  const int handle = api->SubmitJob(job, nullptr);
  api->Disconnect(false);
  nrDestroyManagerApi2010(api);
  EXPECT_GE(handle, 0);
  return nrConduit::jobNodeId(static_cast<uint32_t>(handle));
}

// Deletes a job straight through the manager (another user's jobs are not ours to delete
// through the gateway).
void deleteDirect(const std::string& id) {
  nrManagerApi2010* api = nrCreateManagerApi2010();
  EXPECT_TRUE(api->Connect(ManagerCore::instance->port(), 0, 0, L"127.0.0.1", false));
  api->DeleteJob(nrConduit::jobHandleFromId(id.c_str()));
  api->Disconnect(false);
  nrDestroyManagerApi2010(api);
}

std::string field(const std::string& document, const std::string& name) {
  const size_t open = document.find("<" + name + ">");
  if (open == std::string::npos) return "(none)";
  const size_t from = open + name.size() + 2;
  return document.substr(from, document.find("</" + name + ">", from) - from);
}

}  // namespace

TEST(GatewayJobs, InfoOutAndInIsAppliedWholeOrNotAtAll) {
  nrConduit::jobFetchPolicy() = {20, 50};
  Gateway g("[Security]\nQuillstoneAdministrators=somebody-else\n");
  const std::string other = makeJob(g, "base");
  const std::wstring wide = L"sh\u00f6t \U0001F3AC";
  const std::string id = makeJob(g, fc::WideToUtf8(wide).c_str());
  ASSERT_FALSE(id.empty());

  const std::string document = "<info>\n<description>R&amp;D &lt;t&gt; \xC3\xA9</description>\n<priority>70</priority>\n"
                               "<numTasks>3</numTasks>\n<dependencies>" + other + "</dependencies>\n"
                               "<onJobCompletion>archive</onJobCompletion>\n<onJobCompletionDelay>5</onJobCompletionDelay>\n"
                               "<emailDest>ops@example.org</emailDest>\n<emailFrom></emailFrom>\n"
                               "<emailServer>mail</emailServer>\n<emailCompletion>1</emailCompletion>\n"
                               "<emailProgress>2</emailProgress>\n<serverCount>2</serverCount>\n"
                               "<pluginName>Command Line Tool</pluginName>\n<pluginVersion>300</pluginVersion>\n"
                               "</info>\n<priority>99</priority>\n";
  ASSERT_EQ("ok", g.write(id.c_str(), "info", document.c_str()));
  const std::string info = g.read(id.c_str(), "info");
  const std::string expected =
      "ok <info>\n<name>" + fc::WideToUtf8(wide) + "</name>\n<id>" + id +
      "</id>\n<description>R&amp;D &lt;t&gt; \xC3\xA9</description>\n<user>" + me() + "</user>\n<host>" +
      field(info, "host") + "</host>\n<pluginName>Command Line Tool</pluginName>\n<state>suspended</state>\n"
      "<priority>70</priority>\n<numTasks>3</numTasks>\n<numTasksCompleted>0</numTasksCompleted>\n"
      "<percentTasksCompleted>0</percentTasksCompleted>\n<serverGroup></serverGroup>\n"
      "<onJobCompletion>archive</onJobCompletion>\n<onJobCompletionDelay>5</onJobCompletionDelay>\n"
      "<emailDest>ops@example.org</emailDest>\n<emailFrom>" + me() + "@" + field(info, "host") +
      ".com</emailFrom>\n<emailServer>mail</emailServer>\n<emailCompletion>1</emailCompletion>\n"
      "<emailFailure>0</emailFailure>\n<emailProgress>2</emailProgress>\n<dependencies>base</dependencies>\n"
      "<servers></servers>\n<failedServers></failedServers>\n<lastError></lastError>\n<serverCount>2</serverCount>\n"
      "</info>\n";
  EXPECT_EQ(expected, withoutTimes(info));
  EXPECT_NE(std::string::npos, info.find("<submittedTimeSec>")) << info;

  // Refusals leave the manager's job exactly as it was, even after a valid element.
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {"<numTasks>" + std::to_string(joblimits::kMaxJobTasks + 1) + "</numTasks>", "Invalid number of tasks"},
      {"<numTasks>-1</numTasks>", "Invalid number of tasks"},
      {"<description>changed</description><dependencies>" + other + ",4000000</dependencies>",
       "Unknown job: '4000000'"},
      {"<description>changed</description><servers>nosuch</servers>", "Unknown server: 'nosuch'"},
      {"<serverGroup>nosuch</serverGroup>", "Unknown server group 'nosuch'"},
      {"<info><description>x</description>", "XML syntax error"},
  };
  for (const auto& r : refusals) EXPECT_EQ("error: " + r.second, g.write(id.c_str(), "info", r.first.c_str())) << r.first;
  EXPECT_EQ(info, g.read(id.c_str(), "info"));

  // Elements outside a top-level "info" count only when there is none; an empty "servers"
  // means every server; "emailDest" empty switches the mail off.
  ASSERT_EQ("ok", g.write(id.c_str(), "info",
                          "<priority>20</priority><servers></servers><emailDest></emailDest><numTasks>0</numTasks>"
                          "<onJobCompletion>leave</onJobCompletion>"));
  const std::string changed = g.read(id.c_str(), "info");
  EXPECT_EQ("20", field(changed, "priority"));
  EXPECT_EQ("0", field(changed, "numTasks"));
  EXPECT_EQ("leave", field(changed, "onJobCompletion"));
  EXPECT_EQ("(none)", field(changed, "emailDest"));
  EXPECT_EQ("(none)", field(changed, "onJobCompletionDelay"));

  // Another user's job: readable, not writable.
  const std::string foreign = submitAs(L"foreign", L"alice");
  EXPECT_EQ("alice", field(g.read(foreign.c_str(), "info"), "user"));
  for (const char* stream : {"info", "details", "xmlDetails", "state"}) {
    EXPECT_EQ("error: Permission denied", g.write(foreign.c_str(), stream, "<x/>")) << stream;
  }
  EXPECT_EQ("error: Unknown metadata stream", g.read(id.c_str(), "nosuch"));
  EXPECT_EQ("error: Unknown metadata stream", g.write(id.c_str(), "tasks", ""));
  for (const std::string& job : {id, other}) EXPECT_EQ("ok", g.destroy(job.c_str()));
  deleteDirect(foreign);
}

// How often the manager has logged a command text so far ("get joblist from ...").
int managerCommands(const wchar_t* text) {
  auto* manager = dynamic_cast<TheNetworkManager*>(ManagerCore::instance->core());
  if (manager == nullptr || manager->ManagerLog() == nullptr) return -1;
  manager->ManagerLog()->FlushForTests();
  std::deque<nrLogMessage> messages;
  manager->ManagerLog()->GetMessages(messages);
  int n = 0;
  for (const auto& m : messages) n += std::wstring(m.getMessage()).find(text) != std::wstring::npos ? 1 : 0;
  return n;
}

// Whether the manager's queue still holds the job of that node id.
bool managerHasJob(const std::string& id) {
  auto* manager = dynamic_cast<TheNetworkManager*>(ManagerCore::instance->core());
  if (manager == nullptr) return false;
  SimpleLockGuard guard(manager->QueueLock());
  return manager->Jobs().HasJob(nrConduit::jobHandleFromId(id.c_str()));
}

// A job's "info" names its dependencies by asking the manager for those jobs alone: reading
// it never lists the whole queue, with or without dependencies, and a dependency that has
// left the queue is no longer named.
TEST(GatewayJobs, InfoNamesDependenciesWithoutListingTheQueue) {
  nrConduit::jobFetchPolicy() = {20, 50};
  Gateway g("");
  const std::string base = makeJob(g, "dependency base");
  const std::string gone = makeJob(g, "dependency gone");
  const std::string id = makeJob(g, "dependent");
  // The dependencies of the job's info, read while the manager is watched for listings.
  auto dependencies = [&g, &id] {
    const int lists = managerCommands(L"get joblist from");
    EXPECT_GE(lists, 0);
    const std::string named = field(g.read(id.c_str(), "info"), "dependencies");
    EXPECT_EQ(lists, managerCommands(L"get joblist from")) << "the queue was listed";
    return named;
  };
  EXPECT_EQ("", dependencies());
  ASSERT_EQ("ok", g.write(id.c_str(), "info", ("<dependencies>" + base + "," + gone + "</dependencies>").c_str()));
  EXPECT_EQ("dependency base,dependency gone", dependencies());
  ASSERT_EQ("ok", g.destroy(gone.c_str()));
  // The manager acknowledges a deletion at once and takes the job out of its queue on its
  // main loop's next turn: the dependency is named until then.
  ASSERT_TRUE(eventually([&] { return !managerHasJob(gone); }));
  EXPECT_EQ("dependency base", dependencies());
  for (const std::string& job : {id, base}) EXPECT_EQ("ok", g.destroy(job.c_str()));
}

// A job's "info" takes the task table and the state from the job's document wherever the
// document decides them, and asks the manager for the server list only for a job that has
// servers: the document of each case is the one the manager's own answers give (state and
// task counts as "get jobstate" and the manager's table have them), and only a started job's
// state (active or idle) and the counts of a job without tasks are asked for.
TEST(GatewayJobs, InfoAsksTheManagerOnlyForWhatTheJobsDocumentLacks) {
  nrConduit::jobFetchPolicy() = {20, 50};
  Gateway g("");
  const std::string id = makeJob(g, "asked \xF0\x9F\x8E\xAC");
  const uint32_t handle = nrConduit::jobHandleFromId(id.c_str());
  auto* core = dynamic_cast<TheNetworkManager*>(ManagerCore::instance->core());
  ASSERT_NE(nullptr, core);
  // An acknowledged job enters the manager's queue on its main loop's next turn.
  ASSERT_TRUE(eventually([&] { return managerHasJob(id); }));
  // Changes the manager's own table and record, as a server's progress would (but with no
  // notice: the gateway's kept document is dropped by hand).
  auto inCore = [&](const std::function<void(TheJobManager&)>& change) {
    {
      SimpleLockGuard guard(core->QueueLock());
      TheJobManager* job = core->Jobs().FindJob(handle);
      ASSERT_NE(nullptr, job);
      change(*job);
    }
    g.gateway().jobInfos().dropAll();
  };
  auto completeTasks = [&](int count) {
    inCore([count](TheJobManager& job) {
      for (int i = 0; i < count; ++i) (*job.Tasks())[i].State = TASK_COMPLETE;
    });
  };
  struct Row {
    const char* what;
    std::function<void()> setUp;
    const char* state;
    const char* tasks;
    const char* completed;
    int stateAsks;
    int tableAsks;
  };
  const std::vector<Row> rows = {
      {"suspended", [&] { ASSERT_EQ("ok", g.write(id.c_str(), "info", "<numTasks>3</numTasks>")); }, "suspended", "3",
       "0", 0, 0},
      {"waiting", [&] { ASSERT_EQ("ok", g.write(id.c_str(), "state", "waiting")); }, "waiting", "3", "0", 0, 0},
      {"started, no server on it", [&] { completeTasks(1); }, "idle", "3", "1", 1, 0},
      {"without tasks", [&] { ASSERT_EQ("ok", g.write(id.c_str(), "info", "<numTasks>0</numTasks>")); }, "waiting",
       "0", "0", 1, 1},
      {"complete",
       [&] {
         ASSERT_EQ("ok", g.write(id.c_str(), "info", "<numTasks>2</numTasks>"));
         completeTasks(2);
         inCore([](TheJobManager& job) { job.Record()->Flags |= JOB_COMPLETE; });
       },
       "complete", "2", "2", 0, 0},
  };
  for (const Row& r : rows) {
    r.setUp();
    const int jobs = managerCommands(L"get job from");
    const int states = managerCommands(L"get jobstate from");
    const int tables = managerCommands(L"get taskmetadata from");
    const int servers = managerCommands(L"get srvlist from");
    const int logs = managerCommands(L"get joblog from");
    const std::string info = g.read(id.c_str(), "info");
    EXPECT_EQ(1, managerCommands(L"get job from") - jobs) << r.what;
    EXPECT_EQ(r.stateAsks, managerCommands(L"get jobstate from") - states) << r.what;
    EXPECT_EQ(r.tableAsks, managerCommands(L"get taskmetadata from") - tables) << r.what;
    EXPECT_EQ(0, managerCommands(L"get srvlist from") - servers) << r.what;
    EXPECT_EQ(1, managerCommands(L"get joblog from") - logs) << r.what;
    EXPECT_EQ(r.state, field(info, "state")) << r.what;
    EXPECT_EQ(r.tasks, field(info, "numTasks")) << r.what;
    EXPECT_EQ(r.completed, field(info, "numTasksCompleted")) << r.what;
    // The manager's own answer for the state, asked straight.
    EXPECT_EQ("ok " + field(info, "state"), g.read(id.c_str(), "state")) << r.what;
  }
  EXPECT_EQ("ok", g.destroy(id.c_str()));
}

// The exchange of the job submitter: a created suspended job gets the submitter's "info"
// document and its "cmdData" details, then "waiting"; its progress is read from "info".
TEST(GatewayJobs, TheSubmittersExchange) {
  nrConduit::jobFetchPolicy() = {20, 50};
  Gateway g("");
  const std::string id = makeJob(g, "echo \xE2\x98\x83");
  ASSERT_EQ("ok", g.write(id.c_str(), "info", golden("plain_job_info.xml").c_str()));
  const std::string cmd = golden("plain_job_cmddata.xml");
  ASSERT_EQ("ok", g.write(id.c_str(), "xmlDetails", cmd.c_str()));
  const std::string details = g.read(id.c_str(), "xmlDetails");
  // The core's XML printer: four-blank indent, empty elements closed in their start tag,
  // tabs as character references (which read back as tabs).
  EXPECT_EQ(
      "ok <JobDetails>\n    <cmdData>\n        <Arguments>{/bin/echo }</Arguments>\n"
      "        <WorkingFolder />\n        <LogFolder />\n        <Outputs />\n"
      "        <TaskNameIdx>-1</TaskNameIdx>\n        <TaskTimeout>60</TaskTimeout>\n        <TaskList>\n"
      "            <Task>\n                <Params>{10&#x09;14}</Params>\n            </Task>\n"
      "            <Task>\n                <Params>{15&#x09;19}</Params>\n            </Task>\n"
      "            <Task>\n                <Params>{20&#x09;24}</Params>\n            </Task>\n        </TaskList>\n"
      "        <JobParams />\n    </cmdData>\n</JobDetails>\n",
      details);
  // The document "xmlDetails" answers, written back as it is, leaves the details as they were.
  ASSERT_EQ("ok", g.write(id.c_str(), "xmlDetails", details.substr(3).c_str()));
  EXPECT_EQ(details, g.read(id.c_str(), "xmlDetails"));
  std::string info = g.read(id.c_str(), "info");
  EXPECT_EQ("3", field(info, "numTasks")) << info;  // the details write kept the tasks
  EXPECT_EQ("Calling: /bin/echo", field(info, "description"));
  EXPECT_EQ("leave", field(info, "onJobCompletion"));
  EXPECT_EQ("suspended", field(info, "state"));
  ASSERT_EQ("ok", g.write(id.c_str(), "state", "waiting"));
  info = g.read(id.c_str(), "info");
  EXPECT_EQ("waiting", field(info, "state")) << info;
  EXPECT_EQ("0", field(info, "numTasksCompleted"));
  EXPECT_EQ("ok waiting", g.read(id.c_str(), "state"));

  // A "details" text write replaces the details only: the description, tasks and the
  // rest of the job stay.
  ASSERT_EQ("ok", g.write(id.c_str(), "details", "plain <text> \xF0\x9F\x8E\xAC"));
  EXPECT_EQ("ok plain <text> \xF0\x9F\x8E\xAC", g.read(id.c_str(), "details"));
  info = g.read(id.c_str(), "info");
  EXPECT_EQ("3", field(info, "numTasks"));
  EXPECT_EQ("Calling: /bin/echo", field(info, "description"));
  EXPECT_EQ("waiting", field(info, "state")) << "an active job is resumed after its update";
  EXPECT_EQ("error: XML syntax error", g.write(id.c_str(), "xmlDetails", "<cmdData>"));
  EXPECT_EQ("ok plain <text> \xF0\x9F\x8E\xAC", g.read(id.c_str(), "details"));
  // Details that read alone but would nest the job's document deeper than any document may
  // nest: the manager refuses the job's document, and the job keeps its details as they were.
  std::string deep = "<JobDetails>";
  for (int i = 0; i < 255; ++i) deep += "<d>";
  deep += "x";
  for (int i = 0; i < 255; ++i) deep += "</d>";
  deep += "</JobDetails>";
  const std::string refused = g.write(id.c_str(), "xmlDetails", deep.c_str());
  EXPECT_EQ(0u, refused.rfind("error: ", 0)) << refused;
  // One level less is taken whole.
  const size_t inner = deep.find('x');
  const std::string fits = deep.substr(0, inner - 3) + "x" + deep.substr(inner + 5);
  ASSERT_EQ("ok", g.write(id.c_str(), "xmlDetails", fits.c_str()));
  EXPECT_NE(std::string::npos, g.read(id.c_str(), "xmlDetails").find("<d>x</d>"));
  ASSERT_EQ("ok", g.write(id.c_str(), "details", "plain <text> \xF0\x9F\x8E\xAC"));
  EXPECT_EQ("ok plain <text> \xF0\x9F\x8E\xAC", g.read(id.c_str(), "details"));

  // The task list: three waiting tasks with the manager's default names, no server or time.
  const std::string tasks = g.read(id.c_str(), "tasks");
  std::string expected = "ok <tasks>\n";
  for (int n = 1; n <= 3; ++n) {
    expected += "<task>\n<number>" + std::to_string(n) +
                "</number>\n<name>Task " + std::to_string(n) + " of 3</name>\n<startTime>0000-00-00 00:00:00.000</startTime>\n"
                "<elapsedTime>00:00:00.000</elapsedTime>\n<elapsedTimeMsec>0</elapsedTimeMsec>\n<server></server>\n"
                "<state>waiting</state>\n<lastError></lastError>\n</task>\n";
  }
  EXPECT_EQ(expected + "</tasks>\n", tasks);

  // Task names given in the document reach the manager with the job.
  ASSERT_EQ("ok", g.write(id.c_str(), "info", "<tasknameList>shot_a,sh\xC3\xB6t b,&lt;c&gt;</tasknameList>"));
  const std::string named = g.read(id.c_str(), "tasks");
  EXPECT_NE(std::string::npos, named.find("<number>1</number>\n<name>shot_a</name>")) << named;
  EXPECT_NE(std::string::npos, named.find("<number>2</number>\n<name>sh\xC3\xB6t b</name>")) << named;
  EXPECT_NE(std::string::npos, named.find("<number>3</number>\n<name>&lt;c&gt;</name>")) << named;
  EXPECT_EQ("ok", g.destroy(id.c_str()));
}

TEST(GatewayJobs, StateNamesAndTransitions) {
  nrConduit::jobFetchPolicy() = {20, 50};
  Gateway g("[Security]\nQuillstoneAdministrators=somebody-else\n");
  struct Row {
    bool startSuspended;
    const char* request;
    const char* after;
  };
  const std::vector<Row> rows = {
      {true, "waiting", "waiting"},       {true, "restarting", "waiting"}, {true, "suspended", "suspended"},
      {true, "nonsense", "suspended"},    {false, "waiting", "waiting"},   {false, "restarting", "waiting"},
      {false, "suspended", "suspended"},
  };
  for (const Row& r : rows) {
    const std::string id = makeJob(g, ("state \xF0\x9F\x8E\xAC " + std::to_string(&r - rows.data())).c_str());
    ASSERT_EQ("ok", g.write(id.c_str(), "info", "<numTasks>2</numTasks>"));
    if (!r.startSuspended) {
      ASSERT_EQ("ok", g.write(id.c_str(), "state", "waiting"));
    }
    EXPECT_EQ("ok", g.write(id.c_str(), "state", r.request)) << r.request;
    EXPECT_EQ(std::string("ok ") + r.after, g.read(id.c_str(), "state")) << r.request;
    EXPECT_EQ("ok", g.destroy(id.c_str()));
  }

  // Archived: the archive list shows it; "suspended" is ignored; "restarting" restores it.
  const std::string id = makeJob(g, "kept");
  ASSERT_EQ("ok", g.write(id.c_str(), "state", "archived"));
  EXPECT_TRUE(eventually([&] { return g.read("/archive", "").find("id=\"" + id + "\"") != std::string::npos; }));
  const std::string archive = g.read("/archive", "");
  EXPECT_TRUE(std::regex_search(
      archive, std::regex("<job id=\"" + id + "\" name=\"kept\" user=\"" + me() +
                          "\" description=\"\\*\" submittedTimeSec=\"[0-9]+\" submittedTime=\"[-0-9: ]+\" "
                          "pluginName=\"empty\"></job>\n")))
      << archive;
  EXPECT_EQ("ok", g.write(id.c_str(), "state", "suspended"));
  // Another user's archived job is not brought back by a caller who is not its owner.
  const std::string foreign = submitAs(L"foreign archived", L"alice");
  {
    nrManagerApi2010* api = nrCreateManagerApi2010();
    ASSERT_TRUE(api->Connect(ManagerCore::instance->port(), 0, 0, L"127.0.0.1", true));
    ASSERT_TRUE(api->RequestQueueControl(false));
    EXPECT_TRUE(eventually([&] { return api->ArchiveJob(nrConduit::jobHandleFromId(foreign.c_str())); }))
        << fc::WideToUtf8(api->GetResponseText());
    api->AnswerQueueControl(true);
    api->Disconnect(false);
    nrDestroyManagerApi2010(api);
  }
  EXPECT_TRUE(
      eventually([&] { return g.read("/archive", "").find("id=\"" + foreign + "\"") != std::string::npos; }));
  EXPECT_EQ("error: Permission denied", g.write(foreign.c_str(), "state", "restarting"));
  EXPECT_EQ("ok", g.write(foreign.c_str(), "state", "suspended"));
  EXPECT_EQ("ok", g.write(id.c_str(), "state", "restarting"));
  EXPECT_TRUE(eventually([&] { return g.read("/archive", "").find("id=\"" + id + "\"") == std::string::npos; }));
  EXPECT_EQ("ok", g.destroy(id.c_str()));
}

TEST(GatewayJobs, TheJobListAndItsFilter) {
  nrConduit::jobFetchPolicy() = {20, 50};
  Gateway g("");
  // Jobs of earlier tests may still be queued: the list is read for these three only, with
  // their order counted after the others.
  ConduitNodeHandle jobList(g.server(), "/jobs");
  ConduitStr before;
  ASSERT_TRUE(jobList.getMetaData("info", "", 0, before));
  int others = 0;
  for (size_t at = 0; (at = std::string(before.c_str()).find("<job ", at)) != std::string::npos; ++at) ++others;
  const std::string a = submitAs(L"fa", L"alice");
  const std::string b = submitAs(L"fb", L"bob");
  const std::string c = makeJob(g, "fc \xF0\x9F\x8E\xAC");
  ASSERT_EQ("ok", g.write(c.c_str(), "state", "waiting"));
  EXPECT_TRUE(eventually([&] { return g.read("/jobs", "").find("id=\"" + c + "\"") != std::string::npos; }));

  // The ids the filter lets through, with each one's order.
  auto listed = [&](const std::string& filter) {
    ConduitNodeHandle jobs(g.server(), "/jobs");
    ConduitStr data;
    if (!jobs.getMetaData("info", filter.c_str(), 0, data)) return std::string("error: ") + jobs.lastError();
    std::string out;
    const std::string text = data.c_str();
    static const std::regex entry("<job id=\"([0-9]+)\"[^>]* order=\"([0-9]+)\"");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), entry); it != std::sregex_iterator(); ++it) {
      const std::string id = (*it)[1].str();
      if (id != a && id != b && id != c) continue;
      out += id + "@" + std::to_string(std::stoi((*it)[2].str()) - others) + " ";
    }
    return out;
  };
  const std::string expectedAll = a + "@1 " + b + "@2 " + c + "@3 ";
  EXPECT_EQ(expectedAll, listed(""));
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"<?xml version=\"1.0\"?><f><Comparison><and user=\"bob\"/></Comparison></f>", expectedAll},
      {"<f><Comparison><or state=\"waiting\" user=\"alice\"/></Comparison></f>", a + "@1 " + c + "@3 "},
      {"<f><Comparison><AND state=\"waiting\" user=\"alice\"/></Comparison></f>", ""},
      {"<f><Comparison><not><and pluginName=\"other\"/></not></Comparison></f>", c + "@3 "},
      {"<f><Comparison><or><and user=\"bob\"/><nosuch/></or></Comparison></f>", b + "@2 "},
      {"<f><Comparison><and><nosuch/><or user=\"bob\"/></and></Comparison></f>", b + "@2 "},
      {"<f><Comparison><nosuch/></Comparison></f>", expectedAll},
      {"<f><Comparison><not/></Comparison></f>", expectedAll},
      {"<f><Comparison>", "error: XML syntax error"},
  };
  for (const auto& r : rows) EXPECT_EQ(r.second, listed(r.first)) << r.first;

  // One entry whole (times aside): attributes in their order, escaped.
  ConduitNodeHandle jobs(g.server(), "/jobs");
  ConduitStr data;
  ASSERT_TRUE(jobs.getMetaData("x", "<f><Comparison><and user=\"bob\"/></Comparison></f>", 0, data));
  EXPECT_TRUE(std::regex_match(std::string(data.c_str()),
                               std::regex("<info>\n(<job [^\n]*\n)*<job id=\"" + b +
                                          "\" name=\"fb\" user=\"bob\" host=\"[^\"]*\" description=\"\\*\" "
                                          "pluginName=\"other\" state=\"suspended\" priority=\"[0-9]+\" "
                                          "submittedTimeSec=\"[0-9]+\" submittedTime=\"[-0-9: ]+\" numTasks=\"0\" "
                                          "numTasksCompleted=\"0\" order=\"" + std::to_string(others + 2) + "\" nbFailedServers=\"0\" "
                                          "nbAssignedServers=\"0\"></job>\n(<job [^\n]*\n)*</info>\n")))
      << data.c_str();
  for (const std::string& id : {a, b, c}) deleteDirect(id);
}

// Listings that reach the gateway together are served in one pass of its loop and share one
// job list of the manager; a change the gateway makes between two of them drops the list,
// and a listing in a later pass asks the manager again.
TEST(GatewayJobs, ListingsOfOnePassShareOneJobList) {
  Gateway g("");
  const std::string id = makeJob(g, "one pass");
  ASSERT_FALSE(id.empty());
  // The manager lists a new job on its next turn.
  ASSERT_TRUE(eventually(
      [&] {
        for (const std::string& entry : g.children("/jobs")) {
          if (entry.rfind(id + "=", 0) == 0) return true;
        }
        return false;
      }));
  conduit_test::RawClient client(nodePort.load());
  ASSERT_TRUE(client.ok());
  const std::string list = conduit_test::requestLine(true, 0, "GetChildren", "/jobs");
  const uint64_t before = g.gateway().jobListFetches();
  // One write: the login and three listings arrive together.
  ASSERT_TRUE(client.send(conduit_test::loginLine() + list + list + list));
  ASSERT_EQ("ok \n", client.readLine());
  const std::string first = client.readLine();
  EXPECT_EQ(0u, first.rfind("ok ", 0)) << first;
  EXPECT_NE(std::string::npos, first.find(id)) << first;
  EXPECT_EQ(first, client.readLine());
  EXPECT_EQ(first, client.readLine());
  EXPECT_EQ(before + 1, g.gateway().jobListFetches());

  // A deletion between two listings of one write: the second listing asks again.
  ASSERT_TRUE(client.send(list + conduit_test::requestLine(true, 0, "DestroyNode", id) + list));
  EXPECT_EQ(first, client.readLine());
  EXPECT_EQ("ok \n", client.readLine());
  EXPECT_EQ(0u, client.readLine().rfind("ok ", 0));
  EXPECT_EQ(before + 3, g.gateway().jobListFetches());

  // A later pass does not take an earlier pass's list.
  ASSERT_TRUE(client.send(list));
  EXPECT_EQ(0u, client.readLine().rfind("ok ", 0));
  EXPECT_EQ(before + 4, g.gateway().jobListFetches());
}

// Task errors come from the job's log: the manager's "ERR TS:" entries are added to the log
// file the manager keeps for the job (in its own encoding) and read back through the
// gateway, in the "tasks" document per task and as the job's last error in "info".
TEST(GatewayJobs, TaskErrorsFromTheJobLog) {
  nrConduit::jobFetchPolicy() = {20, 50};
  Gateway g("");
  const std::string id = makeJob(g, "errors \xF0\x9F\x8E\xAC");
  ASSERT_EQ("ok", g.write(id.c_str(), "info", "<numTasks>3</numTasks>"));
  auto* core = dynamic_cast<TheNetworkManager*>(ManagerCore::instance->core());
  ASSERT_NE(nullptr, core);
  std::wstring path;
  {
    SimpleLockGuard guard(core->QueueLock());
    TheJobManager* job = core->Jobs().FindJob(nrConduit::jobHandleFromId(id.c_str()));
    ASSERT_NE(nullptr, job);
    path = job->LogPath();
    // The manager's own entries are written by its log writer: once flushed, the file
    // exists with its encoding and nothing the manager queued lands after the test's lines.
    ASSERT_NE(nullptr, job->JobLog());
    job->JobLog()->Flush();
  }
  ASSERT_FALSE(path.empty());
  const std::string file = fc::WideToUtf8(path);
  std::string bytes;
  {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    bytes = s.str();
  }
  const bool utf16 = bytes.size() >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xFE';
  const std::wstring pre = L"2026-12-14 09:05:07 ";
  const std::wstring lines = pre + L"ERR TS:00000002 SR:srv ER:boom <&>\n" + pre + L"ERR END\n" + pre +
                             L"ERR TS:00000002 SR:srv ER:boom again \u00e9\n" + pre + L"ERR END\n" + pre +
                             L"INF nothing more to say here at all\n";
  std::string added;
  if (utf16) {
    for (wchar_t c : lines) {
      added += static_cast<char>(c & 0xFF);
      added += static_cast<char>((c >> 8) & 0xFF);
    }
  } else {
    added = fc::WideToUtf8(lines);
  }
  {
    std::ofstream out(file, std::ios::binary | std::ios::app);
    out << added;
  }
  const std::string tasks = g.read(id.c_str(), "tasks");
  EXPECT_NE(std::string::npos, tasks.find("<number>2</number>")) << tasks;
  EXPECT_NE(std::string::npos,
            tasks.find("<lastError>srv boom &lt;&amp;&gt;\nsrv boom again \xC3\xA9\n</lastError>\n</task>\n<task>\n"
                       "<number>3</number>"))
      << tasks;
  EXPECT_EQ(2u, [&] {
    size_t n = 0;
    for (size_t at = 0; (at = tasks.find("<lastError></lastError>", at)) != std::string::npos; ++at) ++n;
    return n;
  }());
  EXPECT_EQ("srv boom again \xC3\xA9\n", field(g.read(id.c_str(), "info"), "lastError"));
  EXPECT_EQ("ok", g.destroy(id.c_str()));
}

// A name beyond ASCII, which the manager stores in its escaped ASCII-safe form, reads as it
// was given in every place that names the job: its node, its "info", the job list, and the
// archive list; also after the job has gone to the manager again with the submitter's document.
TEST(GatewayJobs, AJobIsNamedAsGivenEverywhere) {
  nrConduit::jobFetchPolicy() = {20, 50};
  Gateway g("");
  const std::string given = "Caf\xC3\xA9 \xE6\x9D\xB1\xE4\xBA\xAC";
  const std::string id = makeJob(g, given.c_str());
  ASSERT_FALSE(id.empty());
  const auto listedName = [&](const char* list) {
    const std::string text = g.read(list, "info");
    const std::regex entry("<job id=\"" + id + "\" name=\"([^\"]*)\"");
    std::smatch m;
    return std::regex_search(text, m, entry) ? m[1].str() : "(not listed) " + text;
  };
  const auto named = [&] {
    EXPECT_TRUE(eventually([&] { return g.read("/jobs", "info").find("id=\"" + id + "\"") != std::string::npos; }));
    const std::vector<std::string> children = g.children("/jobs");
    EXPECT_NE(children.end(), std::find(children.begin(), children.end(), id + "=" + given));
    EXPECT_EQ(given, field(g.read(id.c_str(), "info"), "name"));
    EXPECT_EQ(given, listedName("/jobs"));
    // A filter on the name takes the name as listed.
    ConduitNodeHandle jobs(g.server(), "/jobs");
    ConduitStr data;
    const std::string filter = "<f><Comparison><and name=\"" + given + "\"/></Comparison></f>";
    ASSERT_TRUE(jobs.getMetaData("info", filter.c_str(), 0, data));
    EXPECT_NE(std::string::npos, std::string(data.c_str()).find("id=\"" + id + "\"")) << data.c_str();
  };
  named();
  ASSERT_EQ("ok", g.write(id.c_str(), "info", golden("plain_job_info.xml").c_str()));
  ASSERT_EQ("ok", g.write(id.c_str(), "state", "waiting"));
  named();
  ASSERT_EQ("ok", g.write(id.c_str(), "state", "archived"));
  EXPECT_TRUE(eventually([&] { return listedName("/archive") == given; })) << listedName("/archive");
}

// A name the manager refuses: the client reads the manager's reason.
TEST(GatewayJobs, ARefusedNameGivesTheManagersReason) {
  Gateway g("");
  EXPECT_EQ("The job shot <1> could not be created. The character '<' is not allowed in the job name shot <1>.",
            g.create("/jobs", "shot <1>", "JOB"));
}

// A job's "info" is read once from the manager and then served as it was kept, until the
// manager announces a change of the job (made here by another client), the gateway changes
// the queue, or the document reaches its age (a change no notice announced): each change is
// seen at the next read, with no wait for a notice to travel.
TEST(GatewayJobs, AnUnchangedJobsInfoIsKeptUntilTheJobChanges) {
  nrConduit::jobFetchPolicy() = {20, 50};
  Gateway g("");
  std::atomic<uint64_t> now{1000};
  nrConduit::JobInfoCache& cache = g.gateway().jobInfos();
  cache.setClock([&now] { return now.load(); });
  const std::string id = makeJob(g, "kept");
  const uint32_t handle = nrConduit::jobHandleFromId(id.c_str());
  ASSERT_EQ("ok", g.write(id.c_str(), "info", "<numTasks>3</numTasks><priority>50</priority>"));
  nrManagerApi2010* other = nrCreateManagerApi2010();
  ASSERT_TRUE(other->Connect(ManagerCore::instance->port(), 0, 0, L"127.0.0.1", false));

  // Reads the info twice: the second read makes no manager exchange.
  auto readKept = [&](const char* what) {
    const std::string first = g.read(id.c_str(), "info");
    const int jobs = managerCommands(L"get job from");
    const int logs = managerCommands(L"get joblog from");
    const int states = managerCommands(L"get jobstate from");
    EXPECT_EQ(first, g.read(id.c_str(), "info")) << what;
    EXPECT_EQ(jobs, managerCommands(L"get job from")) << what;
    EXPECT_EQ(logs, managerCommands(L"get joblog from")) << what;
    EXPECT_EQ(states, managerCommands(L"get jobstate from")) << what;
    EXPECT_EQ(1u, cache.size()) << what;
    return first;
  };
  // The manager has removed a deleted job (its main loop does so after the answer).
  auto removed = [&] { return eventually([&] { return cache.size() == 0; }); };

  EXPECT_EQ("50", field(readKept("first"), "priority"));
  // The other client's changes, under queue control.
  auto byOther = [&](const std::function<bool()>& change) {
    nrConduit::ControlGuard control(*other);
    return change() ? std::string("ok") : fc::WideToUtf8(other->GetResponseText());
  };
  // Several changes, each read at once: a notice that reached the gateway after the change's
  // answer would leave one of them unseen.
  for (int priority = 70; priority < 80; ++priority) {
    ASSERT_EQ("ok", byOther([&] { return other->SetJobPriority(handle, priority); }));
    EXPECT_EQ(std::to_string(priority), field(readKept("priority"), "priority"));
  }

  ASSERT_EQ("ok", byOther([&] { return other->SetJobState(handle, false); }));
  EXPECT_EQ("waiting", field(readKept("state"), "state"));

  // A change behind the manager's notices (the table changed in the core, as no server
  // would): kept until the document's age, then seen.
  auto* core = dynamic_cast<TheNetworkManager*>(ManagerCore::instance->core());
  ASSERT_NE(nullptr, core);
  {
    SimpleLockGuard guard(core->QueueLock());
    (*core->Jobs().FindJob(handle)->Tasks())[0].State = TASK_COMPLETE;
  }
  EXPECT_EQ("0", field(g.read(id.c_str(), "info"), "numTasksCompleted"));
  now += nrConduit::JobInfoCache::kMaxAgeMs - 1;
  EXPECT_EQ("0", field(g.read(id.c_str(), "info"), "numTasksCompleted"));
  now += 1;
  EXPECT_EQ("1", field(readKept("aged"), "numTasksCompleted"));

  // The gateway's own change is seen at once.
  ASSERT_EQ("ok", g.write(id.c_str(), "info", "<priority>60</priority>"));
  EXPECT_EQ("60", field(readKept("own change"), "priority"));

  // A job another client deleted is no node any more.
  ASSERT_EQ("ok", byOther([&] { return other->DeleteJob(handle); }));
  ASSERT_TRUE(removed()) << "deletion";
  EXPECT_EQ(0u, g.read(id.c_str(), "info").rfind("error: ", 0));
  other->Disconnect(true);
  nrDestroyManagerApi2010(other);
}
