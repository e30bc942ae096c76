// The web monitor served as users run it: lighttpd on a free loopback port with Basic
// authentication and mod_cgi runs farmview, which talks to a real manager (with one render
// server) on loopback. curl requests check the operations with their rights and queue-control
// answers, the state cookie and header injection; the Debian chromium (headless, driven by
// playwright-core from tests/node_modules) checks the frameset, the tabs, the about page and
// the login error, and saves screenshots in the test's folder.
//
// The administrators list comes from the manager's Conduit gateway. This farm's manager is
// the test host, which runs no gateway, and farmview.cfg names a gateway port where nothing
// listens (so the CGI never looks for one by discovery): the lookup fails closed, alice is no
// administrator here and the server operations are refused with the line on the web server's
// error log (the CGI standard error). gateway_admins_test reads a real gateway's list.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "clientapi/apifactory.h"
#include "datamodel/records/recordlists.h"
#include "datamodel/servers/servergroups.h"
#include "foundation/core/textcodec.h"
#include "tests/WebMonitor/formtoken.h"
#include "tests/hosts/quickfarm.h"

namespace {

using namespace farmkit;

struct RunResult {
  int exit = -1;
  std::string out;
};

// Runs argv to its end (at most the time the program takes) and returns standard output and
// error together.
RunResult capture(const std::vector<std::string>& argv, const fs::path& folder = ".") {
  int out[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    if (::chdir(folder.c_str()) != 0) ::_exit(127);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  RunResult r;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

bool installed(const char* path) { return ::access(path, X_OK) == 0; }

const char kWebSecret[] = "web-test-secret-5a1f0c";

std::string token(const std::string& user, const std::string& opcode, const std::string& value) {
  return webmon_test::FormToken(kWebSecret, user, opcode, value);
}

class WebMonitorServed : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!installed("/usr/sbin/lighttpd") || !installed("/usr/bin/curl")) GTEST_SKIP() << "lighttpd or curl missing";
    int conduitPort = 1;
    if (administrators_.empty()) {
      farm_ = std::make_unique<QuickFarm>(1);
      ASSERT_TRUE(farm_->Up(In(20000))) << farm_->Outputs();
    } else {
      // The manager service, whose gateway serves the administrators list on loopback.
      farm_ = std::make_unique<QuickFarm>(1, QUEUEWARDEN_PATH, gatewaycfg::TestConfig(administrators_));
      ASSERT_TRUE(farm_->Up(In(20000))) << farm_->Outputs();
      conduitPort = farm_->GatewayPort(In(20000));
      ASSERT_GT(conduitPort, 0) << farm_->Outputs();
      ASSERT_TRUE(farm_->WaitUntil(
          [&] {
            return farm_->ManagerLog().find("Conduit interface connected to the local manager") != std::string::npos;
          },
          In(10000)))
          << farm_->Outputs();
    }
    const fs::path root = farm_->Path() / "web";
    fs::create_directories(root / "cgi-bin");
    fs::create_directories(root / "open-bin");
    fs::copy(std::string(FC_SOURCE) + "/resources/web", root / "www", fs::copy_options::recursive);
    const std::string cfg = "<WebMonitor><Manager>127.0.0.1</Manager><Port>" + std::to_string(farm_->ManagerPort()) +
                            "</Port><ConduitPort>" + std::to_string(conduitPort) + "</ConduitPort><Secret>" + kWebSecret + "</Secret></WebMonitor>";
    for (const char* bin : {"cgi-bin", "open-bin"}) {
      fs::copy_file(FARMVIEW_PATH, root / bin / "farmview");
      WriteFile(root / bin / "farmview.cfg", cfg);
    }
    WriteFile(root / "users", "alice:pw\nbob:pw\ncarol:pw\n");
    port_ = FreePort();
    const std::string r = root.string();
    WriteFile(root / "lighttpd.conf",
              "server.modules = (\"mod_alias\", \"mod_cgi\", \"mod_auth\", \"mod_authn_file\")\n"
              "server.bind = \"127.0.0.1\"\nserver.port = " + std::to_string(port_) + "\n"
              "server.document-root = \"" + r + "/www\"\n"
              "server.errorlog = \"" + r + "/error.log\"\nserver.breakagelog = \"" + r + "/cgi-stderr.log\"\n"
              "mimetype.assign = (\".css\" => \"text/css\", \".gif\" => \"image/gif\", \".png\" => \"image/png\", "
              "\".html\" => \"text/html\")\n"
              "alias.url = (\"/cgi-bin/\" => \"" + r + "/cgi-bin/\", \"/open-bin/\" => \"" + r + "/open-bin/\")\n"
              "$HTTP[\"url\"] =~ \"^/(cgi|open)-bin/\" { cgi.assign = (\"\" => \"\") }\n"
              "auth.backend = \"plain\"\nauth.backend.plain.userfile = \"" + r + "/users\"\n"
              "auth.require = (\"/cgi-bin/\" => (\"method\" => \"basic\", \"realm\" => \"farm\", "
              "\"require\" => \"valid-user\"))\n");
    web_ = Program::Start("/usr/sbin/lighttpd", {"-D", "-f", (root / "lighttpd.conf").string()}, {});
    const auto deadline = In(10000);
    while (ConnectLoopback(port_) < 0) {
      ASSERT_LT(Clock::now(), deadline) << "lighttpd did not listen: " << ReadFile(root / "error.log");
      Program::ReadAny({web_.get()}, 20);
    }
    root_ = root;
    base_ = "http://127.0.0.1:" + std::to_string(port_);
  }

  // A curl request as user (empty: none); the whole response with its headers.
  std::string get(const std::string& user, const std::string& query, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv{"curl", "-s", "-i", "--max-time", "20"};
    if (!user.empty()) argv.insert(argv.end(), {"-u", user + ":pw"});
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(base_ + "/cgi-bin/farmview" + (query.empty() ? "" : "?" + query));
    return capture(argv).out;
  }
  short jobState(uint32_t handle) {
    nrManagerApi22* api = nrCreateManagerApi22();
    short state = -1;
    if (api->Connect(farm_->ManagerPort(), 0, 0, L"127.0.0.1", false)) {
      if (!api->GetJobState(handle, &state)) state = -1;
      api->Disconnect(false);
    }
    nrDestroyManagerApi22(api);
    return state;
  }
  // Whether the manager lists the job (its main loop has taken it into the queue); a stored
  // job answers by its handle before that.
  bool listed(uint32_t handle) {
    nrManagerApi22* api = nrCreateManagerApi22();
    bool found = false;
    if (api->Connect(farm_->ManagerPort(), 0, 0, L"127.0.0.1", false)) {
      nrCJobList list;
      if (api->GetJobList(list)) {
        for (int i = 0; i < list.Count(); ++i) found = found || list[i].Handle == handle;
      }
      api->Disconnect(false);
    }
    nrDestroyManagerApi22(api);
    return found;
  }
  std::string hex(uint32_t h) {
    char b[16];
    std::snprintf(b, sizeof b, "%08X", h);
    return b;
  }

  // The gateway's administrators; empty: the test host's manager, without a gateway.
  std::string administrators_;
  std::unique_ptr<QuickFarm> farm_;
  std::unique_ptr<Program> web_;
  uint16_t port_ = 0;
  fs::path root_;
  std::string base_;
};

// The same, with the manager service's gateway naming alice its administrator; bob is a
// plain user.
class WebMonitorWithAdministrator : public WebMonitorServed {
 protected:
  WebMonitorWithAdministrator() { administrators_ = "alice"; }

  uint32_t submitAs(const std::string& user, const std::string& name, int tasks, const std::string& command) {
    std::string document = JobDocument(name, tasks, (farm_->Path() / "tasklogs").string(), command);
    document.replace(document.find("<User>tester</User>"), 19, "<User>" + user + "</User>");
    const uint32_t job = farm_->Submit(document, In(10000));
    EXPECT_NE(job, 0u) << farm_->Outputs();
    EXPECT_TRUE(farm_->WaitUntil([&] { return listed(job); }, In(10000))) << farm_->Outputs();
    return job;
  }
  std::string operate(const std::string& user, const std::string& opcode, uint32_t job) {
    return get(user, opcode + "=" + hex(job) + "&t=" + token(user, opcode, hex(job)));
  }
};

}  // namespace

// A plain user suspends, activates and restarts only his own jobs and is offered the links
// only there; the administrator may on every job.
TEST_F(WebMonitorWithAdministrator, APlainUserChangesTheStateOfHisOwnJobsOnly) {
  const char kRefused[] = "Error: Authentication needed for requested operation.";
  // root's job completes on the one render server; carol's then runs there and bob's waits.
  const uint32_t roots = submitAs("root", "finished", 1, "{sh -c \"exit 0\"}");
  ASSERT_TRUE(farm_->WaitUntil([&] { return jobState(roots) == 0; }, In(30000))) << farm_->Outputs();
  const uint32_t carols = submitAs("carol", "running", 2, "{sh -c \"sleep 30\"}");
  ASSERT_TRUE(farm_->WaitUntil([&] { return jobState(carols) == 2; }, In(30000))) << farm_->Outputs();
  const uint32_t bobs = submitAs("bob", "waiting", 1, "{sh -c \"sleep 30\"}");
  const short bobsState = jobState(bobs);
  ASSERT_TRUE(bobsState == 1 || bobsState == 4) << bobsState;

  const auto offers = [&](const std::string& page, const char* opcode, uint32_t job) {
    return page.find(std::string(opcode) + "=" + hex(job)) != std::string::npos;
  };
  for (const std::string& page : {get("bob", "GETALLJOBS=1"), get("bob", "GETJOBDETAILS=" + hex(carols)),
                                  get("bob", "GETJOBDETAILS=" + hex(roots))}) {
    for (const char* opcode : {"JOB_SUSPEND", "JOB_ACTIVATE", "JOB_RESTART"}) {
      EXPECT_FALSE(offers(page, opcode, carols) || offers(page, opcode, roots)) << opcode << "\n" << page;
    }
  }
  const std::string bobsList = get("bob", "GETALLJOBS=1");
  EXPECT_TRUE(offers(bobsList, "JOB_SUSPEND", bobs) && offers(bobsList, "JOB_RESTART", bobs)) << bobsList;
  const std::string alicesList = get("alice", "GETALLJOBS=1");
  EXPECT_TRUE(offers(alicesList, "JOB_SUSPEND", carols) && offers(alicesList, "JOB_RESTART", roots)) << alicesList;

  // bob's requests on the others' jobs, with valid tokens, change nothing; his own job he
  // suspends and activates, and the administrator acts on every job. In order:
  const struct {
    const char* user;
    const char* opcode;
    uint32_t job;
    bool allowed;
    short state;  // the job's state after the step (allowed activations and restarts: not it)
  } steps[] = {
      {"bob", "JOB_SUSPEND", carols, false, 2},   {"bob", "JOB_RESTART", roots, false, 0},
      {"alice", "JOB_SUSPEND", carols, true, 3},  {"bob", "JOB_ACTIVATE", carols, false, 3},
      {"bob", "JOB_SUSPEND", bobs, true, 3},      {"bob", "JOB_ACTIVATE", bobs, true, 3},
      {"alice", "JOB_ACTIVATE", carols, true, 3}, {"alice", "JOB_RESTART", roots, true, 0},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.user) + " " + step.opcode + " " + hex(step.job));
    const std::string answer = operate(step.user, step.opcode, step.job);
    EXPECT_EQ(answer.find(kRefused) == std::string::npos, step.allowed);
    // A refusal of rights is answered 403 through the web server, with the page.
    EXPECT_EQ(answer.rfind(step.allowed ? "HTTP/1.1 200" : "HTTP/1.1 403", 0), 0u) << answer.substr(0, 200);
    const bool leaves = step.allowed && std::string(step.opcode) != "JOB_SUSPEND";
    EXPECT_TRUE(farm_->WaitUntil([&] { return (jobState(step.job) == step.state) != leaves; }, In(10000)))
        << jobState(step.job);
    if (std::string(step.opcode) == "JOB_SUSPEND" && step.job == carols && step.allowed) {
      // Suspended, carol's job offers bob no Activate.
      const std::string details = get("bob", "GETJOBDETAILS=" + hex(carols));
      EXPECT_NE(details.find("Suspended"), std::string::npos);
      EXPECT_FALSE(offers(details, "JOB_ACTIVATE", carols)) << details;
    }
  }
}

// Every refusal says its cause and changes nothing: the manager's reason for a refused
// server operation, a plain user's group change, a manager that farmview.cfg does not allow,
// and a request that cannot be read, with its HTTP status.
TEST_F(WebMonitorWithAdministrator, RefusalsSayTheirCause) {
  const auto operate = [&](const std::string& user, const std::string& opcode, const std::string& key) {
    return get(user, opcode + "=" + key + "&t=" + token(user, opcode, key));
  };
  std::string servers;
  ASSERT_TRUE(farm_->WaitUntil(
      [&] { return (servers = get("alice", "GETALLSERVERS=1")).find("GETSERVERDETAILS=") != std::string::npos; },
      In(20000)))
      << servers;
  const size_t link = servers.find("GETSERVERDETAILS=");
  const std::string key = servers.substr(link + 17, servers.find_first_of("\"&", link) - link - 17);
  const struct {
    std::string opcode;
    std::string key;
    std::string says;
  } refused[] = {
      {"RESETINDEX", "1_2", "Error resetting server performance index. No such render server."},
      {"DELSERVER", "1_2", "Unable to delete server. No such render server."},
      {"DELSERVER", key, "Unable to delete server. Render server "},
  };
  for (const auto& r : refused) {
    const std::string page = operate("alice", r.opcode, r.key);
    EXPECT_NE(page.find("<div class=\"status\"><p>" + r.says), std::string::npos) << r.opcode << " " << r.key << "\n" << page;
    // What the manager refused conflicts with the queue as it is: 409, with the page.
    EXPECT_EQ(page.rfind("HTTP/1.1 409", 0), 0u) << page.substr(0, 200);
  }
  EXPECT_NE(get("alice", "GETALLSERVERS=1").find("GETSERVERDETAILS=" + key), std::string::npos);
  // The index of a known server is reset without a word.
  const std::string reset = operate("alice", "RESETINDEX", key);
  EXPECT_EQ(reset.find("<div class=\"status\">"), std::string::npos);
  EXPECT_EQ(reset.rfind("HTTP/1.1 200", 0), 0u) << reset.substr(0, 200);

  // bob's group create is refused on the page with 403; nothing is created.
  const std::string created =
      get("bob", "GETSERVERGROUP=__NEWGROUP__&group=bobs&save=Add&md5=__NEWGROUPMD__&t=" +
                     token("bob", "GETSERVERGROUP", "__NEWGROUP__"));
  EXPECT_NE(created.find("Error: Authentication needed for requested operation."), std::string::npos) << created;
  EXPECT_EQ(created.rfind("HTTP/1.1 403", 0), 0u) << created.substr(0, 200);
  EXPECT_EQ(get("alice", "GETSERVERGROUPS=1").find(">bobs</a>"), std::string::npos);

  // A manager that farmview.cfg does not allow is not contacted, and the page says why.
  const std::string other = get("alice", "GETALLJOBS=1&MGR=127.0.0.1&MGRPORT=1");
  EXPECT_NE(other.find("The manager 127.0.0.1, port 1, is not one that farmview.cfg allows."), std::string::npos)
      << other;

  // Requests that cannot be read: their HTTP status and the reason.
  const std::string form = "Content-Type: application/x-www-form-urlencoded";
  const fs::path big = root_ / "big-body";
  WriteFile(big, "GETALLJOBS=1&pad=" + std::string(2 * 1024 * 1024, 'p'));
  const struct {
    std::vector<std::string> options;
    const char* status;
    const char* says;
  } requests[] = {
      {{"-X", "PUT", "--data-binary", "GETALLJOBS=1", "-H", form}, "405", "Unsupported REQUEST_METHOD"},
      {{"--data-binary", "GETALLJOBS=1", "-H", "Content-Type: text/plain"}, "415", "Unsupported Content-Type"},
      {{"-F", "GETALLJOBS=1"}, "415", "Unsupported Content-Type"},
      {{"--data-binary", "@" + big.string(), "-H", form, "-H", "Expect:"}, "413", "is over the limit of 1048576 bytes"},
  };
  for (const auto& r : requests) {
    const std::string answer = get("alice", "", r.options);
    EXPECT_EQ(answer.rfind(std::string("HTTP/1.1 ") + r.status, 0), 0u) << r.options[1] << "\n" << answer.substr(0, 300);
    EXPECT_NE(answer.find(r.says), std::string::npos) << answer.substr(0, 300);
  }
}

TEST_F(WebMonitorServed, OperationsRightsAndInjectionOverCurl) {
  std::string document = JobDocument("webjob", 2, (farm_->Path() / "tasklogs").string(), "{sh -c \"sleep 20\"}");
  document.replace(document.find("<User>tester</User>"), 19, "<User>carol</User>");
  const uint32_t job = farm_->Submit(document, In(10000));
  ASSERT_NE(job, 0u) << farm_->Outputs();
  const std::string h = hex(job);
  // The manager takes a new job into its queue on its main loop, just after answering.
  ASSERT_TRUE(farm_->WaitUntil([&] { return listed(job); }, In(10000))) << farm_->Outputs();

  // The main page as alice; without credentials lighttpd refuses.
  const std::string main = get("alice", "");
  EXPECT_NE(main.find("Content-Language: en\r\nContent-Type: text/html; charset=iso-8859-1\r\n"), std::string::npos);
  EXPECT_NE(main.find("<span id=\"about\""), std::string::npos) << main;
  EXPECT_NE(get("", "").find("401"), std::string::npos);
  const std::string css = capture({"curl", "-s", "-i", base_ + "/quillstone/css/cStyles.css"}).out;
  EXPECT_NE(css.find("Content-Type: text/css"), std::string::npos) << css;

  // The owner suspends the job; the page returns to the job list.
  const std::string suspend = get("carol", "JOB_SUSPEND=" + h + "&t=" + token("carol", "JOB_SUSPEND", h));
  EXPECT_NE(suspend.find("Set-Cookie: CONTEXT-OP=GETALLJOBS"), std::string::npos) << suspend;
  EXPECT_EQ(suspend.find("<div class=\"status\">"), std::string::npos) << suspend;
  EXPECT_EQ(jobState(job), 3);

  // Without the token of its own link, the same request changes nothing.
  const std::string forged = get("carol", "JOB_ACTIVATE=" + h);
  EXPECT_NE(forged.find("Error: Authentication needed for requested operation."), std::string::npos);
  EXPECT_EQ(jobState(job), 3);
  const std::string foreign = get("carol", "JOB_ACTIVATE=" + h + "&t=" + token("carol", "JOB_ACTIVATE", h),
                                  {"-H", "Origin: http://elsewhere.example"});
  EXPECT_NE(foreign.find("Error: Authentication needed"), std::string::npos);
  EXPECT_EQ(jobState(job), 3);

  // A third user may not delete it.
  const std::string byBob = get("bob", "JOB_DELETE=" + h + "&t=" + token("bob", "JOB_DELETE", h));
  EXPECT_NE(byBob.find("Error: Authentication needed for requested operation."), std::string::npos) << byBob;
  EXPECT_EQ(jobState(job), 3);

  // While another client holds queue control, the owner's delete is refused and the job stays.
  nrManagerApi22* holder = nrCreateManagerApi22();
  ASSERT_TRUE(holder->Connect(farm_->ManagerPort(), 0, 0, L"127.0.0.1", false));
  ASSERT_TRUE(holder->RequestQueueControl(false));
  ASSERT_TRUE(holder->LockQueueControl(true));
  const std::string held = get("carol", "JOB_DELETE=" + h + "&t=" + token("carol", "JOB_DELETE", h));
  EXPECT_NE(held.find("Error: Queue control needed for requested operation."), std::string::npos) << held;
  EXPECT_EQ(jobState(job), 3);
  holder->LockQueueControl(false);
  holder->Disconnect(false);
  nrDestroyManagerApi22(holder);

  // Server operations need an administrator; no gateway answers with the list here.
  const std::string del = get("alice", "DELSERVER=1_2&t=" + token("alice", "DELSERVER", "1_2"));
  EXPECT_NE(del.find("Error: Authentication needed for requested operation."), std::string::npos) << del;
  EXPECT_NE(ReadFile(root_ / "cgi-stderr.log").find("Unable to get CD administrator list on 127.0.0.1: "),
            std::string::npos)
      << ReadFile(root_ / "cgi-stderr.log");

  // CR LF posted in a form body stays inside one encoded cookie.
  const std::string injected = get("alice", "", {"--data-binary", "GETSERVERGROUP=g%0D%0ASet-Cookie:+evil%3D1",
                                                  "-H", "Content-Type: application/x-www-form-urlencoded"});
  EXPECT_NE(injected.find("Set-Cookie: CONTEXT-VALUE=g%0D%0ASet-Cookie:%20evil=1"), std::string::npos) << injected;
  EXPECT_EQ(injected.substr(0, injected.find("\r\n\r\n")).find("\nSet-Cookie: evil"), std::string::npos);

  // The owner deletes it once nobody else holds control.
  const std::string deleted = get("carol", "JOB_DELETE=" + h + "&t=" + token("carol", "JOB_DELETE", h));
  EXPECT_EQ(deleted.find("<div class=\"status\">"), std::string::npos) << deleted;
  EXPECT_EQ(jobState(job), -1);
}

TEST_F(WebMonitorServed, ChromiumShowsFramesetTabsAboutAndLoginError) {
  const std::string driver = std::string(FC_SOURCE) + "/tests/node_modules/playwright-core";
  if (!installed("/usr/bin/chromium") || !installed("/usr/bin/node") || !fs::exists(driver)) {
    GTEST_SKIP() << "chromium, node or tests/node_modules/playwright-core missing (scripts/install-deps)";
  }
  const fs::path shots = fs::path(BINARY_DIR) / "webmonitor-screenshots";
  fs::create_directories(shots);
  const RunResult run = capture({"node", std::string(FC_SOURCE) + "/tests/WebMonitor/browser.mjs", base_, shots.string()});
  EXPECT_EQ(run.exit, 0) << run.out << ReadFile(root_ / "cgi-stderr.log");
  for (const char* check : {"ok frameset", "ok tab click", "ok about", "ok login"}) {
    EXPECT_NE(run.out.find(check), std::string::npos) << run.out;
  }
  EXPECT_TRUE(fs::exists(shots / "frameset.png"));
}

TEST_F(WebMonitorServed, ChromiumShowsThePages) {
  const std::string driver = std::string(FC_SOURCE) + "/tests/node_modules/playwright-core";
  if (!installed("/usr/bin/chromium") || !installed("/usr/bin/node") || !fs::exists(driver)) {
    GTEST_SKIP() << "chromium, node or tests/node_modules/playwright-core missing (scripts/install-deps)";
  }
  // A log folder that cannot be made (its parent is a file) fails the task; its name holds
  // markup, which the task's error message repeats. Submitted first, it takes the farm's one
  // render server before the described job's long tasks could.
  const fs::path notAFolder = farm_->Path() / "plainfile";
  std::ofstream(notAFolder) << "a file, not a folder\n";
  std::string bad = JobDocument("failing", 1, (notAFolder / "&lt;script&gt;x").string(), "{sh -c \"exit 3\"}");
  const uint32_t failing = farm_->Submit(bad, In(10000));
  ASSERT_NE(failing, 0u) << farm_->Outputs();
  std::string document = JobDocument("described", 2, (farm_->Path() / "tasklogs").string(), "{sh -c \"sleep 30\"}");
  document.replace(document.find("<User>tester</User>"), 19, "<User>carol</User>");
  document.replace(document.find("<Description>farm</Description>"), 31,
                   "<Description>&lt;b&gt;bold&lt;/b&gt; &amp; &lt;i&gt;more&lt;/i&gt;</Description>");
  const uint32_t job = farm_->Submit(document, In(10000));
  ASSERT_NE(job, 0u) << farm_->Outputs();
  ASSERT_TRUE(farm_->WaitUntil([&] { return listed(job); }, In(10000)));
  // A name beyond ASCII, which the manager keeps in its "UTF16_" form: the list shows it as written.
  const uint32_t named = farm_->Submit(JobDocument("Sz\xC3\xA8ne \xE6\x97\xA5\xE6\x9C\xAC", 1,
                                                   (farm_->Path() / "tasklogs").string(), "{sh -c \"sleep 30\"}"),
                                       In(10000));
  ASSERT_NE(named, 0u) << farm_->Outputs();
  ASSERT_TRUE(farm_->WaitUntil([&] { return listed(named); }, In(10000)));
  // Suspended, the described job stays in the queue unchanged while the browser edits it.
  ASSERT_TRUE(get("carol", "JOB_SUSPEND=" + hex(job) + "&t=" + token("carol", "JOB_SUSPEND", hex(job))).find("200 OK") !=
              std::string::npos);
  ASSERT_TRUE(farm_->WaitUntil([&] { return get("carol", "GETJOBDETAILS=" + hex(failing)).find("jobMessages") != std::string::npos; },
                               In(30000)))
      << get("carol", "GETJOBDETAILS=" + hex(failing));
  const fs::path shots = fs::path(BINARY_DIR) / "webmonitor-screenshots";
  fs::create_directories(shots);
  const RunResult run = capture({"node", std::string(FC_SOURCE) + "/tests/WebMonitor/pages.mjs", base_, shots.string(),
                                 hex(job), hex(failing)});
  EXPECT_EQ(run.exit, 0) << run.out << ReadFile(root_ / "cgi-stderr.log");
  for (const char* check : {"ok job list", "ok job list translated", "ok filter", "ok details escaping", "ok task table", "ok job edit", "ok job edit read-only", "ok servers",
                            "ok groups and archives"}) {
    EXPECT_NE(run.out.find(check), std::string::npos) << run.out;
  }
  EXPECT_TRUE(fs::exists(shots / "server-details.png"));
}

// The frameset, the job list, the archive list and the about page at 1280 pixels in each
// language: a running job of 1250 tasks with every control of its owner, an archived job of
// the same owner, and a job whose name and owner hold no blank.
TEST_F(WebMonitorServed, ChromiumFitsTheListsInto1280PixelsInEveryLanguage) {
  const std::string driver = std::string(FC_SOURCE) + "/tests/node_modules/playwright-core";
  if (!installed("/usr/bin/chromium") || !installed("/usr/bin/node") || !fs::exists(driver)) {
    GTEST_SKIP() << "chromium, node or tests/node_modules/playwright-core missing (scripts/install-deps)";
  }
  const auto carols = [&](const std::string& name, int tasks) {
    std::string document = JobDocument(name, tasks, (farm_->Path() / "tasklogs").string(), "{sh -c \"sleep 30\"}");
    document.replace(document.find("<User>tester</User>"), 19, "<User>carol</User>");
    const uint32_t job = farm_->Submit(document, In(10000));
    EXPECT_NE(job, 0u) << farm_->Outputs();
    EXPECT_TRUE(farm_->WaitUntil([&] { return listed(job); }, In(10000)));
    return job;
  };
  const uint32_t archived = carols("finished shot", 1);
  const std::string a = hex(archived);
  get("carol", "JOB_SUSPEND=" + a + "&t=" + token("carol", "JOB_SUSPEND", a));
  get("carol", "JOB_ARCHIVE=" + a + "&t=" + token("carol", "JOB_ARCHIVE", a));
  ASSERT_TRUE(farm_->WaitUntil([&] { return get("carol", "GETARCHIVEJOBS=1").find("finished shot") != std::string::npos; },
                               In(10000)));
  const uint32_t running = carols("lighting pass", 1250);
  ASSERT_TRUE(farm_->WaitUntil([&] { return jobState(running) == 2; }, In(30000))) << farm_->Outputs();
  // A job name and an owner without blanks, each longer than a line of the list can hold.
  std::string unbroken = JobDocument("compositing_pass_for_sequence_0420_shot_0815_with_every_layer_and_the_final_grade_v12",
                                     1, (farm_->Path() / "tasklogs").string(), "{sh -c \"sleep 30\"}");
  unbroken.replace(unbroken.find("<User>tester</User>"), 19,
                   "<User>render_wrangler_of_the_night_shift_in_the_compositing_department_04</User>");
  const uint32_t longNamed = farm_->Submit(unbroken, In(10000));
  ASSERT_NE(longNamed, 0u) << farm_->Outputs();
  ASSERT_TRUE(farm_->WaitUntil([&] { return listed(longNamed); }, In(10000)));

  const fs::path shots = fs::path(BINARY_DIR) / "webmonitor-screenshots";
  fs::create_directories(shots);
  const RunResult run = capture({"node", std::string(FC_SOURCE) + "/tests/WebMonitor/layout.mjs", base_, shots.string()});
  EXPECT_EQ(run.exit, 0) << run.out << ReadFile(root_ / "cgi-stderr.log");
  for (const char* lang : {"ok EN", "ok FR", "ok ZH", "ok JP", "ok KO", "ok DE"}) {
    EXPECT_NE(run.out.find(lang), std::string::npos) << run.out;
  }
}

// A description of 250 characters without a blank (the edit form takes 255) and a group name
// of 80 keep the job details page and the groups page within 1280 pixels in each language, and
// the labels of the job's properties on one line each (CJK labels may break anywhere).
TEST_F(WebMonitorServed, ChromiumBreaksLongWordsOfTheDetailsAndGroupsPages) {
  const std::string driver = std::string(FC_SOURCE) + "/tests/node_modules/playwright-core";
  if (!installed("/usr/bin/chromium") || !installed("/usr/bin/node") || !fs::exists(driver)) {
    GTEST_SKIP() << "chromium, node or tests/node_modules/playwright-core missing (scripts/install-deps)";
  }
  std::string document = JobDocument("long description", 1, (farm_->Path() / "tasklogs").string(), "{sh -c \"exit 0\"}");
  document.replace(document.find("<User>tester</User>"), 19, "<User>carol</User>");
  std::string description;
  while (description.size() < 250) description += "final_grade_v12_";
  description.resize(250);
  document.replace(document.find("<Description>farm</Description>"), 31, "<Description>" + description + "</Description>");
  const uint32_t job = farm_->Submit(document, In(10000));
  ASSERT_NE(job, 0u) << farm_->Outputs();
  ASSERT_TRUE(farm_->WaitUntil([&] { return listed(job); }, In(10000)));
  const std::wstring group = L"lighting_and_compositing_nodes_of_the_second_floor_with_the_new_graphics_card_04";
  ASSERT_EQ(group.size(), 80u);
  nrManagerApi22* api = nrCreateManagerApi22();
  bool made = false;
  if (api->Connect(farm_->ManagerPort(), 0, 0, L"127.0.0.1", false)) {
    nrCServerGroupCollection groups;
    nrCServerGroup added;
    made = api->GetServerGroups(groups) && groups.AddServerGroup(group.c_str(), added) &&
           api->RequestQueueControl(false) && api->SetServerGroups(groups);
    api->Disconnect(false);
  }
  nrDestroyManagerApi22(api);
  ASSERT_TRUE(made);
  ASSERT_NE(get("carol", "GETSERVERGROUPS=1").find(fc::WideToUtf8(group)), std::string::npos);

  const fs::path shots = fs::path(BINARY_DIR) / "webmonitor-screenshots";
  fs::create_directories(shots);
  const RunResult run = capture({"node", std::string(FC_SOURCE) + "/tests/WebMonitor/widths.mjs", base_, shots.string(), hex(job)});
  EXPECT_EQ(run.exit, 0) << run.out << ReadFile(root_ / "cgi-stderr.log");
  for (const char* lang : {"ok EN", "ok FR", "ok ZH", "ok JP", "ok KO", "ok DE"}) {
    EXPECT_NE(run.out.find(lang), std::string::npos) << run.out;
  }
}
