// The web monitor's pages against a real manager with three render servers on loopback:
// the application object answers requests in this process (so the administrators come from
// the test seam), and the manager is asked afterwards what arrived. Covers the job list's
// paging and filters, the job details with a failing task, the job edit page with its
// checks, the server group rules and the server schedule edit, and the job list in French and
// Japanese.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "clientapi/apifactory.h"
#include "datamodel/jobs/job.h"
#include "datamodel/records/inforecords.h"
#include "datamodel/records/recordlists.h"
#include "datamodel/servers/server.h"
#include "datamodel/servers/servergroups.h"
#include "src/WebMonitor/md5digest.h"
#include "src/WebMonitor/monitorapp.h"
#include "src/WebMonitor/valuelists.h"
#include "tests/hosts/quickfarm.h"

using namespace webmon;
using namespace farmkit;

namespace {

const char kSecret[] = "pages-test-secret-0123456789abcdef";

class FixedAdmins : public AdministratorSource {
 public:
  bool readInfo(const std::string&, std::string& info, std::string&) override {
    info = "<info><administrators>alice</administrators></info>";
    return true;
  }
};

class PagesOnFarm : public ::testing::Test {
 protected:
  void SetUp() override {
    farm_ = std::make_unique<QuickFarm>(3);
    ASSERT_TRUE(farm_->Up(In(20000))) << farm_->Outputs();
    config_.manager = "127.0.0.1";
    config_.port = farm_->ManagerPort();
    config_.secret = kSecret;
  }
  uint32_t submit(const std::string& name, const std::string& user, const std::string& args = "{sh -c \"sleep 30\"}",
                  int tasks = 2, const std::string& description = "farm") {
    std::string document = JobDocument(name, tasks, (farm_->Path() / "tasklogs").string(), args);
    document.replace(document.find("<User>tester</User>"), 19, "<User>" + user + "</User>");
    document.replace(document.find("<Description>farm</Description>"), 31,
                     "<Description>" + description + "</Description>");
    const uint32_t job = farm_->Submit(document, In(10000));
    EXPECT_NE(job, 0u) << farm_->Outputs();
    // A stored job answers by its handle at once; the pages list it once the manager's main
    // loop has taken it into the queue.
    EXPECT_TRUE(farm_->WaitUntil(
        [&] {
          return withApi([&](nrManagerApi22& a) {
            nrCJobList list;
            if (!a.GetJobList(list)) return false;
            for (int i = 0; i < list.Count(); ++i) {
              if (list[i].Handle == job) return true;
            }
            return false;
          });
        },
        In(10000)));
    return job;
  }
  template <class F>
  bool withApi(F f) {
    nrManagerApi22* api = nrCreateManagerApi22();
    bool result = false;
    if (api->Connect(farm_->ManagerPort(), 0, 0, L"127.0.0.1", false)) {
      result = f(*api);
      api->Disconnect(false);
    }
    nrDestroyManagerApi22(api);
    return result;
  }
  // One request as user; the response.
  std::string run(const std::string& user, const std::string& query) {
    std::map<std::string, std::string> env{{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", query}, {"HTTP_HOST", "h"}};
    if (!user.empty()) env["REMOTE_USER"] = user;
    const EnvLookup lookup = [&env](const char* n) -> const char* {
      const auto it = env.find(n);
      return it == env.end() ? nullptr : it->second.c_str();
    };
    char* buf = nullptr;
    size_t size = 0;
    std::FILE* out = open_memstream(&buf, &size);
    {
      RequestVariables vars;
      std::string failure;
      EXPECT_TRUE(getcgivars(vars, lookup, stdin, failure));
      monitorApp app("farmview", lookup, out, config_, nrCreateManagerApi22(), std::make_unique<FixedAdmins>());
      app.run(vars);
    }
    std::fclose(out);
    std::string response(buf, size);
    std::free(buf);
    return response;
  }
  static std::string field(const std::string& page, const std::string& name) {
    const std::string marker = "name=\"" + name + "\" value=\"";
    const size_t at = page.find(marker);
    if (at == std::string::npos) return "";
    const size_t start = at + marker.size();
    return page.substr(start, page.find('"', start) - start);
  }
  static std::string token(const std::string& user, int code, const std::string& value) {
    return hmacMd5Hex(kSecret, user + "|" + opcodeName(code) + "|" + value);
  }
  static std::string hex(uint32_t h) { return formatHexNumber(h); }
  static std::string enc(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
      char b[4];
      std::snprintf(b, sizeof b, "%%%02X", c);
      out += std::isalnum(c) ? std::string(1, static_cast<char>(c)) : std::string(b);
    }
    return out;
  }

  void ListServers(std::string& key);
  void EditSchedule(const std::string& key, const tag_GMAC& mac, const fs::path& shots);
  void ResetAJob(const std::string& key, const tag_GMAC& mac);
  void EditGroups(const std::string& key, const tag_GMAC& mac, const fs::path& shots);
  static void RunGridScripts(const fs::path& shots);

  std::unique_ptr<QuickFarm> farm_;
  WebMonitorConfig config_;
};

size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

TEST_F(PagesOnFarm, JobListDetailsAndEdit) {
  // 45 jobs that stay suspended in the queue: owners bob, Bobby, ROBOT, Rob and carol.
  const char* owners[] = {"bob", "Bobby", "ROBOT", "Rob", "carol"};
  std::vector<uint32_t> jobs;
  for (int i = 0; i < 45; ++i) {
    const uint32_t h = submit("job" + std::to_string(i), owners[i % 5], "{sh -c \"sleep 30\"}", 1,
                              i == 44 ? "&lt;b&gt;bold&lt;/b&gt; &amp; more" : "farm");
    ASSERT_TRUE(withApi([&](nrManagerApi22& a) { return a.SetJobState(h, true); }));
    jobs.push_back(h);
  }
  const std::string page3 = run("carol", "GETALLJOBS=3");
  EXPECT_EQ(countOf(page3, "class=\"jobLink\""), 5u) << page3;
  EXPECT_NE(page3.find(">&lt;</a>"), std::string::npos);
  EXPECT_NE(page3.find("<span class=\"pageLink\">3</span>"), std::string::npos);
  EXPECT_EQ(page3.find("&gt;</a>"), std::string::npos);
  const std::string page1 = run("carol", "GETALLJOBS=0");  // clamped to the first page
  EXPECT_EQ(countOf(page1, "class=\"jobLink\""), 20u);
  EXPECT_NE(page1.find("<span class=\"pageLink\">1</span>"), std::string::npos);
  // Suspended: yellow badges, Activate offered; carol's own jobs offer Settings.
  EXPECT_NE(page1.find("background-color:yellow"), std::string::npos);
  EXPECT_NE(page1.find(">Activate</a>"), std::string::npos);
  EXPECT_EQ(countOf(page1, ">Settings</a>"), 4u) << page1;  // the newest 20 hold 4 of carol's

  const std::string filtered = run("carol", "GETALLJOBS=1&predicate=user&predparam=bo");
  EXPECT_EQ(countOf(filtered, "class=\"jobLink\""), 20u);  // bob, Bobby, ROBOT: 27 jobs, 20 shown
  EXPECT_EQ(filtered.find("<td>Rob</td>"), std::string::npos);
  EXPECT_EQ(filtered.find("<td>carol</td>"), std::string::npos);
  EXPECT_NE(run("carol", "GETALLJOBS=1&predicate=pending:completed").find("No jobs matched query"), std::string::npos);

  // Details: the description is text, not markup.
  const uint32_t mine = jobs[44];
  const std::string details = run("carol", "GETJOBDETAILS=" + hex(mine));
  EXPECT_NE(details.find("&lt;b&gt;bold&lt;/b&gt; &amp; more"), std::string::npos) << details;
  EXPECT_EQ(details.find("<b>bold</b>"), std::string::npos);
  EXPECT_EQ(details.find(">Ended:"), std::string::npos);  // not complete
  EXPECT_NE(details.find("class=\"taskInfo\""), std::string::npos);

  // The edit form: the owner's first visit lists the job's active servers on the right;
  // Remove moves one without sending anything.
  const std::string form = run("carol", "EDITJOBATTRIBUTES=" + hex(mine));
  const std::string md5 = field(form, "md5");
  ASSERT_EQ(md5.size(), 32u) << form;
  // The job lists the servers that took it up, active; the others are on the left.
  const std::string assigned = field(form, "jobServersAssignedList");
  const std::string others = field(form, "jobServersAvailableList");
  EXPECT_EQ(countOf(assigned, ":") + countOf(others, ":"), 3u) << assigned << " " << others;
  nrCJob listed;
  ASSERT_TRUE(withApi([&](nrManagerApi22& a) { return a.GetJob(mine, listed); }));
  for (const std::string& key : splitValueList(assigned, ':')) {
    tag_GMAC mac{};
    ASSERT_TRUE(parseServerKey(key, mac));
    ASSERT_NE(listed.GetServer(mac), nullptr) << key;
    EXPECT_TRUE(listed.GetServer(mac)->SrvActive);
  }
  const std::string all = assigned + others;
  const std::string first = all.substr(0, all.find(':'));
  // What was typed before Remove or Add comes back in the form, not the stored values.
  const std::string typed = "&md5=" + md5 + "&jobDescription=typed%20%3Cfirst%3E&jobPriority=90&jobUseAllServers=on" +
                            "&jobNotifyEnable=on&jobNotifyProgressNthTask=4&jobNotifyAlertEmailTo=ops%40example.org";
  const std::string moved =
      run("carol", "EDITJOBATTRIBUTES=" + hex(mine) + "&jobServersAssignedList=" + enc(all) +
                       "&jobServersAvailableList=&jobDependAssignedList=&jobDependAvailableList=" +
                       enc(field(form, "jobDependAvailableList")) + "&jobServersOpList=" + enc(first) +
                       "&removeJobServer=Remove" + typed);
  EXPECT_EQ(field(moved, "jobServersAvailableList"), first + ":");
  EXPECT_EQ(field(moved, "md5"), md5);  // nothing changed on the manager
  const std::string added = run("carol", "EDITJOBATTRIBUTES=" + hex(mine) + "&jobServersAssignedList=" + enc(all) +
                                             "&jobDependAvailableList=" + enc(field(form, "jobDependAvailableList")) +
                                             "&jobDependOpList=" + hex(jobs[0]) + "&addJobDepend=Add" + typed);
  EXPECT_EQ(field(added, "jobDependAssignedList"), hex(jobs[0]) + ":");
  for (const std::string& page : {moved, added}) {
    EXPECT_NE(page.find(">typed &lt;first&gt;</textarea>"), std::string::npos) << page;
    EXPECT_NE(page.find("<option selected>90</option>"), std::string::npos);
    EXPECT_NE(page.find("name=\"jobUseAllServers\" checked"), std::string::npos);
    EXPECT_NE(page.find("name=\"jobNotifyEnable\" checked"), std::string::npos);
    EXPECT_NE(page.find("name=\"jobNotifyProgressNthTask\" size=\"50\" class=\"tField\" value=\"4\""), std::string::npos);
    EXPECT_NE(page.find("name=\"jobNotifyAlertEmailTo\" size=\"50\" class=\"tField\" value=\"ops@example.org\""),
              std::string::npos);
  }
  const std::string available = all;  // the save assigns every server

  const std::string t = token("carol", OP_EDITJOBATTRIBUTES, hex(mine));
  const std::string base = "EDITJOBATTRIBUTES=" + hex(mine) + "&t=" + t + "&md5=" + md5 +
                           "&jobServersAssignedList=" + enc(available) + "&jobServersAvailableList=" +
                           "&jobDependAvailableList=" + enc(field(form, "jobDependAvailableList"));
  const std::string valid = "&jobPriority=7&jobNotifyProgressNthTask=1";
  nrCJob job;
  // A value the save cannot take refuses the whole save, names its field and answers 400: a
  // line break in an alert address, a dependency on the job itself, a priority or notice
  // interval that is missing or no number, a server limit that is no number, a server group
  // the manager does not have. A dependency on a job the queue does not hold names that job
  // and answers 409. Nothing of any of them reaches the job.
  const char* const kValue = "Status: 400 Bad Request\r\n";
  const char* const kConflict = "Status: 409 Conflict\r\n";
  const struct {
    std::string fields;
    const char* named;
    const char* status;
  } refusals[] = {
      {valid + "&jobDependAssignedList=&jobNotifyAlertEmailTo=a%40b%0D%0ABcc:%20c%40d", "Alert Email To", kValue},
      {valid + "&jobDependAssignedList=" + hex(mine) + "%3A", "Job Dependencies", kValue},
      {valid + "&jobDependAssignedList=" + hex(jobs[0]) + "%3A0BADBEEF%3A", "Job Dependencies: 0BADBEEF", kConflict},
      {"&jobPriority=abc&jobNotifyProgressNthTask=1", "Priority", kValue},
      {"&jobNotifyProgressNthTask=1", "Priority", kValue},
      {"&jobPriority=7abc&jobNotifyProgressNthTask=1", "Priority", kValue},
      {"&jobPriority=7&jobNotifyProgressNthTask=-1", "Notify Progress Every Nth Task", kValue},
      {"&jobPriority=7&jobNotifyProgressNthTask=", "Notify Progress Every Nth Task", kValue},
      {valid + "&jobServerLimit=abc", "Server Limit", kValue},
      {valid + "&jobServerLimit=2x", "Server Limit", kValue},
      {valid + "&jobServerLimit=-1", "Server Limit", kValue},
      {valid + "&jobServerGroup=no%20such%20group", "Server Group", kConflict},
  };
  for (const auto& r : refusals) {
    const std::string page = run("carol", base + r.fields + "&jobDescription=changed&save=Apply");
    EXPECT_NE(page.find(std::string("Error applying job properties. (") + r.named + ")"), std::string::npos)
        << r.fields << "\n" << page;
    EXPECT_EQ(page.rfind(r.status, 0), 0u) << r.fields << "\n" << page.substr(0, 200);
    // The form comes back with what was posted.
    EXPECT_NE(page.find(">changed</textarea>"), std::string::npos) << r.fields;
  }
  ASSERT_TRUE(withApi([&](nrManagerApi22& a) { return a.GetJob(mine, job); }));
  EXPECT_EQ(job.Priority(), 50);
  EXPECT_EQ(std::wstring(job.Description()), L"<b>bold</b> & more");
  EXPECT_EQ(job.Dependencies()->Count(), 0);
  EXPECT_LT(job.FindDependency(0x0BADBEEF), 0);
  // Another user's Apply is refused with 403, even with a token of their own; and that user
  // gets the form read-only, without Apply.
  const std::string byBob = run("bob", "EDITJOBATTRIBUTES=" + hex(mine) + "&t=" + token("bob", OP_EDITJOBATTRIBUTES, hex(mine)) +
                                           "&md5=" + md5 + "&jobPriority=9&save=Apply");
  EXPECT_NE(byBob.find("Error: Authentication needed"), std::string::npos) << byBob;
  EXPECT_EQ(byBob.rfind("Status: 403 Forbidden\r\n", 0), 0u) << byBob.substr(0, 200);
  const std::string bobsView = run("bob", "EDITJOBATTRIBUTES=" + hex(mine));
  EXPECT_EQ(bobsView.find("Status: "), std::string::npos);
  EXPECT_NE(bobsView.find("Error: Job settings are read-only"), std::string::npos) << bobsView;
  EXPECT_EQ(bobsView.find("name=\"save\""), std::string::npos);
  EXPECT_EQ(bobsView.find("name=\"saveRestart\""), std::string::npos);
  EXPECT_NE(bobsView.find("<select name=\"jobPriority\" class=\"tField\" tabindex=\"2\" disabled>"), std::string::npos);
  // The owner's form has them and no such note.
  EXPECT_EQ(form.find("read-only"), std::string::npos);
  EXPECT_NE(form.find("name=\"save\""), std::string::npos);

  // The owner's Apply: description with CR LF, priority, alerts, a dependency, a server.
  const std::string applied =
      run("carol", base + valid + "&jobDependAssignedList=" + hex(jobs[0]) + "%3A&jobDescription=one%0D%0Atwo" +
                       "&jobNotifyEnable=ON&jobNotifyAlertEmailTo=ops%40example.org&save=Apply");
  EXPECT_EQ(applied.find("<div class=\"status\">"), std::string::npos) << applied;
  EXPECT_NE(applied.find("class=\"taskInfo\""), std::string::npos);  // the details page follows
  nrCJob after;
  ASSERT_TRUE(withApi([&](nrManagerApi22& a) { return a.GetJob(mine, after); }));
  EXPECT_EQ(std::wstring(after.Description()), L"one\ntwo");
  EXPECT_EQ(after.Priority(), 7);
  EXPECT_EQ(std::wstring(after.Job()->Alerts.EmailTo), L"ops@example.org");
  EXPECT_EQ(after.Job()->Alerts.Enabled, 1);
  EXPECT_GE(after.FindDependency(jobs[0]), 0);
  for (const std::string& key : splitValueList(all, ':')) {
    tag_GMAC mac{};
    ASSERT_TRUE(parseServerKey(key, mac));
    EXPECT_TRUE(after.GetServer(mac) != nullptr && after.GetServer(mac)->SrvActive) << key;
  }
  // The same form sent again (a second session) finds the job changed.
  const std::string stale = run("carol", base + valid + "&jobDependAssignedList=&save=Apply");
  EXPECT_NE(stale.find("modified by another session"), std::string::npos) << stale;
  EXPECT_EQ(stale.rfind(kConflict, 0), 0u) << stale.substr(0, 200);
}

// The names the manager's job list carries, as the name filter and the edit page's
// dependency lists show them: a plain name, one whose "&" the list sends escaped (the rest of
// the list is parsed from there on), and one beyond ASCII that the manager keeps in its
// "UTF16_" form (which the filter finds too).
TEST_F(PagesOnFarm, NamesFromTheManagersJobList) {
  const uint32_t plain = submit("plain", "carol", "{sh -c \"sleep 30\"}", 1);
  const uint32_t amp = submit("shots &amp; cuts", "carol", "{sh -c \"sleep 30\"}", 1);
  const uint32_t wide = submit("Sz\xC3\xA8ne \xE6\x97\xA5\xE6\x9C\xAC", "carol", "{sh -c \"sleep 30\"}", 1);
  for (const uint32_t h : {plain, amp, wide}) {
    ASSERT_TRUE(withApi([&](nrManagerApi22& a) { return a.SetJobState(h, true); }));
  }
  const std::string shownWide = "Sz&#232;ne &#26085;&#26412;";
  const struct {
    const char* param;
    uint32_t kept;
    std::string shown;
  } cases[] = {
      {"%C3%A8ne", wide, shownWide},
      {"%E6%97%A5", wide, shownWide},
      {"UTF16_", wide, shownWide},
      {"%26%20cu", amp, "shots &amp; cuts"},
      {"lai", plain, "plain"},
  };
  for (const auto& c : cases) {
    const std::string page = run("carol", std::string("GETALLJOBS=1&predicate=jobName&predparam=") + c.param);
    EXPECT_EQ(countOf(page, "class=\"jobLink\""), 1u) << c.param << page;
    EXPECT_NE(page.find("GETJOBDETAILS=" + hex(c.kept) + "\" class=\"jobLink\" target=\"_self\">" + c.shown + "</a>"),
              std::string::npos)
        << c.param << page;
  }

  const std::string form = run("carol", "EDITJOBATTRIBUTES=" + hex(plain));
  // The manager lists its jobs by rising handle.
  std::vector<uint32_t> queued{plain, amp, wide};
  std::sort(queued.begin(), queued.end());
  EXPECT_EQ(field(form, "jobDependAvailableList"), hex(queued[0]) + ":" + hex(queued[1]) + ":" + hex(queued[2]) + ":");
  for (const auto& [h, shown] : {std::pair{amp, std::string("shots &amp; cuts")}, std::pair{wide, shownWide}}) {
    EXPECT_NE(form.find("<option value=\"" + hex(h) + "\">" + shown + "</option>"), std::string::npos) << form;
  }
}

TEST_F(PagesOnFarm, JobListInFrenchAndJapanese) {
  const uint32_t h = submit("render", "carol", "{sh -c \"sleep 30\"}", 1);
  ASSERT_TRUE(withApi([&](nrManagerApi22& a) { return a.SetJobState(h, true); }));
  const struct {
    const char* query;
    const char* headers;
    std::vector<std::string> columns;  // job name, status, tasks, owner, controls
    const char* activate;
  } cases[] = {
      {"LANG=FR&GETALLJOBS=1", "Content-Language: fr\r\nContent-Type: text/html; charset=ISO-8859-1\r\n\r\n",
       {"Nom du travail", "Statut", "T&acirc;ches", "Propri&eacute;taire", "Commandes"}, "Activer"},
      {"LANG=JP&GETALLJOBS=1", "Content-Language: jp\r\nContent-Type: text/html; charset=Shift-JIS\r\n\r\n",
       {"&#12472;&#12519;&#12502;&#21517;", "&#12473;&#12486;&#12540;&#12479;&#12473;", "&#12479;&#12473;&#12463;",
        "&#25152;&#26377;&#32773;", "&#25805;&#20316;"},
       "&#12450;&#12463;&#12486;&#12451;&#12502;&#21270;"},
  };
  for (const auto& c : cases) {
    const std::string page = run("carol", c.query);
    EXPECT_NE(page.find(c.headers), std::string::npos) << page;
    for (const std::string& column : c.columns) {
      EXPECT_NE(page.find(">" + column + "</td>"), std::string::npos) << c.query << " lacks " << column << "\n" << page;
    }
    EXPECT_NE(page.find(std::string(">") + c.activate + "</a>"), std::string::npos) << page;
    for (const char* english : {">Job Name</td>", ">Owner</td>", ">Tasks</td>", ">Activate</a>"}) {
      EXPECT_EQ(page.find(english), std::string::npos) << c.query << " shows " << english;
    }
  }
}

namespace {

// The steps of the servers' test: the server list and a server's details (key: the first
// server's key), its schedule edited, a job reset on it, the server groups edited, the
// schedule grid's scripts run in a browser.
void PagesOnFarm::ListServers(std::string& key) {
  // Servers: three rows, the grid on the details page, English hour labels. A server is
  // listed once its registration brought its record; its module list comes after that in
  // the same exchange, and the details page ends before the schedule without it: the wait
  // takes both.
  ASSERT_TRUE(farm_->WaitUntil([&] {
    return withApi([](nrManagerApi22& a) {
      nrCServerList l;
      if (!a.GetServerList(l) || l.Count() != 3) return false;
      for (int i = 0; i < l.Count(); ++i) {
        nrCModuleInfoList modules;
        if (!a.GetServerModuleList(l[i].Handle, modules) || modules.Count() == 0) return false;
      }
      return true;
    });
  }, In(20000)));
  const std::string list = run("bob", "GETALLSERVERS=1");
  EXPECT_EQ(countOf(list, "GETSERVERDETAILS="), 3u) << list;
  EXPECT_EQ(list.find(">Settings</a>"), std::string::npos);  // bob is no administrator
  const size_t link = list.find("GETSERVERDETAILS=");
  key = list.substr(link + 17, list.find('"', link) - link - 17);
  const std::string details = run("bob", "GETSERVERDETAILS=" + key);
  EXPECT_NE(details.find("summary=\"Weekly Schedule\""), std::string::npos) << details;
  EXPECT_NE(details.find(">12</button>"), std::string::npos);
  EXPECT_EQ(details.find(">24</button>"), std::string::npos);
  EXPECT_EQ(countOf(details, "disabled=\"disabled\""), 24u + 7u + 168u);
  EXPECT_NE(run("bob", "LANG=FR&GETSERVERDETAILS=" + key).find(">24</button>"), std::string::npos);
}

void PagesOnFarm::EditSchedule(const std::string& key, const tag_GMAC& mac, const fs::path& shots) {
  // Server edit: refused to bob; alice clears Sunday and keeps what she posts for the rest.
  EXPECT_NE(run("bob", "EDITSERVERATTRIBUTES=" + key).find("Error: Authentication needed"), std::string::npos);
  const std::string form = run("alice", "EDITSERVERATTRIBUTES=" + key);
  const std::string md5 = field(form, "md5");
  ASSERT_EQ(md5.size(), 32u) << form;
  WriteFile(shots / "server-edit.html", form.substr(form.find("\r\n\r\n") + 4));
  std::string boxes;
  for (int d = 1; d < 7; ++d) boxes += "&row" + std::to_string(d) + "_" + std::to_string(d + 3) + "=" + (d % 2 ? "ON" : "on");
  const std::string saved = run("alice", "EDITSERVERATTRIBUTES=" + key + "&t=" + token("alice", OP_EDITSERVERATTRIBUTES, key) +
                                             "&md5=" + md5 + boxes + "&save=Apply");
  EXPECT_EQ(saved.find("<div class=\"status\">"), std::string::npos) << saved;
  tag_QstSrvSchedule schedule{};
  ASSERT_TRUE(withApi([&](nrManagerApi22& a) { return a.GetServerSchedule(mac, &schedule); }));
  EXPECT_EQ(schedule.Days[0], 0u);
  for (int d = 1; d < 7; ++d) EXPECT_EQ(schedule.Days[d], 1u << (d + 3)) << d;
  // Outside its schedule now, the server reads "Unavailable" on its status colours.
  tag_GTIME now{};
  gGetLocalTime(&now);
  const bool availableNow = (schedule.Days[now.dayOfWeek] >> now.hour) & 1u;
  EXPECT_EQ(run("bob", "GETSERVERDETAILS=" + key).find(">Unavailable</td>") != std::string::npos, !availableNow);
  // Without the form's token nothing is applied.
  const std::string forged = run("alice", "EDITSERVERATTRIBUTES=" + key + "&md5=" + field(saved.empty() ? form : run("alice", "EDITSERVERATTRIBUTES=" + key), "md5") + "&row0_0=on&save=Apply");
  EXPECT_NE(forged.find("Error: Authentication needed"), std::string::npos);
}

void PagesOnFarm::ResetAJob(const std::string& key, const tag_GMAC& mac) {
  // Reset takes a job off the server and gives it back: the manager asks for queue control
  // for both, and the job keeps the server.
  const uint32_t assigned = submit("reset me", "alice");
  const auto serverEntry = [&](bool& active) {
    nrCJob job;
    if (!withApi([&](nrManagerApi22& a) { return a.GetJob(assigned, job); })) return false;
    const tagQstJobServer* entry = job.GetServer(mac);
    active = entry != nullptr && entry->SrvActive;
    return entry != nullptr;
  };
  bool active = false;
  if (!serverEntry(active) || !active) {
    ASSERT_TRUE(withApi([&](nrManagerApi22& a) {
      const bool done = a.RequestQueueControl(false) && a.LockQueueControl(true) && a.AddJobServer(assigned, mac);
      a.LockQueueControl(false);
      return done;
    }));
  }
  const std::string reset = run("alice", "EDITSERVERATTRIBUTES=" + key + "&t=" + token("alice", OP_EDITSERVERATTRIBUTES, key) +
                                             "&serverJobOpList=" + hex(assigned) + "&serverResetJob=Reset");
  EXPECT_EQ(reset.find("<div class=\"status\">"), std::string::npos) << reset;
  EXPECT_TRUE(serverEntry(active));
  EXPECT_TRUE(active);
}

void PagesOnFarm::EditGroups(const std::string& key, const tag_GMAC& mac, const fs::path& shots) {
  // Groups: create, create again, empty name, rename onto another, weight 0.5, delete.
  const std::string newToken = token("alice", OP_GETSERVERGROUP, "__NEWGROUP__");
  const auto create = [&](const std::string& name) {
    return run("alice", "GETSERVERGROUP=__NEWGROUP__&md5=" + std::string(kNewGroupDigest) + "&t=" + newToken + "&group=" + name + "&save=Add");
  };
  EXPECT_NE(create("").find("Name must be specified."), std::string::npos);
  const std::string made = create("render");
  EXPECT_NE(made.find("name=\"GETSERVERGROUP\" value=\"render\""), std::string::npos) << made;
  create("comp");
  EXPECT_NE(create("render").find("The group already exists; editing current group."), std::string::npos);
  // bob sees no buttons and his posts change nothing.
  const std::string asBob = run("bob", "GETSERVERGROUP=render");
  EXPECT_EQ(asBob.find("name=\"save\""), std::string::npos);
  EXPECT_EQ(run("bob", "GETSERVERGROUPS=1").find("deleteGroup"), std::string::npos);
  const std::string needed = "<p>Error: Authentication needed for requested operation.</p>";
  const std::string bobsSave = run("bob", "GETSERVERGROUP=render&t=" + token("bob", OP_GETSERVERGROUP, "render") +
                                              "&md5=" + field(asBob, "md5") + "&group=bobs&weight=high&save=Apply");
  EXPECT_NE(bobsSave.find(needed), std::string::npos) << bobsSave;
  const std::string bobsCreate = run("bob", "GETSERVERGROUP=__NEWGROUP__&md5=" + std::string(kNewGroupDigest) + "&t=" +
                                                token("bob", OP_GETSERVERGROUP, "__NEWGROUP__") + "&group=bobs&save=Add");
  EXPECT_NE(bobsCreate.find(needed), std::string::npos) << bobsCreate;
  // A group name is checked where it is taken: too long, a line break, bytes that are not
  // UTF-8 are refused with the field named; a name beyond ASCII is taken as written.
  const struct {
    std::string name;
    const char* refusal;  // null: taken
  } names[] = {
      {std::string(256, 'n'), "Cannot create group. (Group Name &gt; 255)"},
      {"night%0D%0Ashift", "Cannot create group. (Group Name: control character)"},
      {"night%FF", "Cannot create group. (Group Name: not UTF-8)"},
      {std::string(255, 'n'), nullptr},
      {"nuit%20d%C3%A9t%C3%A9", nullptr},
  };
  for (const auto& n : names) {
    const std::string page = create(n.name);
    if (n.refusal != nullptr) {
      EXPECT_NE(page.find(n.refusal), std::string::npos) << n.name << "\n" << page;
    } else {
      EXPECT_EQ(page.find("<div class=\"status\">"), std::string::npos) << n.name << "\n" << page;
    }
  }
  const std::string renderMd5 = field(run("alice", "GETSERVERGROUP=render"), "md5");
  const std::string badRename = run("alice", "GETSERVERGROUP=render&t=" + token("alice", OP_GETSERVERGROUP, "render") +
                                                 "&md5=" + renderMd5 + "&group=a%0Ab&weight=high&save=Apply");
  EXPECT_NE(badRename.find("Rename Group (Group Name: control character)"), std::string::npos) << badRename;
  {
    nrCServerGroupCollection stored;
    ASSERT_TRUE(withApi([&](nrManagerApi22& a) { return a.GetServerGroups(stored); }));
    EXPECT_FALSE(stored.HasServerGroup(L"bobs"));
    EXPECT_TRUE(stored.HasServerGroup(std::wstring(255, L'n').c_str()));
    EXPECT_TRUE(stored.HasServerGroup(L"nuit d\u00e9t\u00e9"));
    unsigned count = 0;
    nrCServerGroup* list = stored.GetServerGroups(count);
    for (unsigned i = 0; i < count; ++i) {
      const std::wstring name = list[i].GetGroupName();
      EXPECT_EQ(name.find_first_of(L"\r\n\uFFFD"), std::wstring::npos);
      EXPECT_LE(name.size(), 255u);
      if (name == L"render") {
        EXPECT_NE(list[i].GetWeight(), 2.0f);  // neither bob's save nor the bad rename
      }
    }
    if (list != nullptr) nrCServerGroupCollection::ReleaseServerGroups(list);
  }
  const std::string groupForm = run("alice", "GETSERVERGROUP=render");
  EXPECT_NE(groupForm.find("name=\"MGRPORT\""), std::string::npos);  // posts to the same manager
  const std::string gmd5 = field(groupForm, "md5");
  const std::string renamed = run("alice", "GETSERVERGROUP=render&t=" + token("alice", OP_GETSERVERGROUP, "render") + "&md5=" + gmd5 +
                                               "&group=comp&migrate=1&suspend=0&weight=0.5&gServersInList=" + enc(key + ":") +
                                               "&gServersAvailList=&save=Apply");
  EXPECT_NE(renamed.find("Cannot rename the group because the group already exists."), std::string::npos) << renamed;
  nrCServerGroupCollection groups;
  nrCServerGroup render;
  ASSERT_TRUE(withApi([&](nrManagerApi22& a) { return a.GetServerGroups(groups); }));
  ASSERT_TRUE(groups.GetServerGroup(L"render", render));
  EXPECT_FLOAT_EQ(render.GetWeight(), 0.5f);
  EXPECT_TRUE(render.CanMigrate());
  EXPECT_TRUE(render.HasServer(mac));
  const std::string again = run("alice", "GETSERVERGROUP=render");
  WriteFile(shots / "server-group.html", again.substr(again.find("\r\n\r\n") + 4));
  EXPECT_NE(again.find("<option value=\"0.5\" selected>0.5</option>"), std::string::npos) << again;
  // A stale digest: the form again, nothing applied.
  EXPECT_NE(run("alice", "GETSERVERGROUP=render&t=" + token("alice", OP_GETSERVERGROUP, "render") + "&md5=" + gmd5 +
                             "&group=other&save=Apply").find("modified by another session"), std::string::npos);
  const std::string removed = run("alice", "GETSERVERGROUP=comp&deleteGroup=Delete&t=" + token("alice", OP_GETSERVERGROUP, "comp"));
  EXPECT_EQ(removed.find("Cannot delete the group."), std::string::npos) << removed;
  nrCServerGroupCollection left;
  ASSERT_TRUE(withApi([&](nrManagerApi22& a) { return a.GetServerGroups(left); }));
  EXPECT_FALSE(left.HasServerGroup(L"comp"));
  EXPECT_TRUE(left.HasServerGroup(L"render"));
}

void PagesOnFarm::RunGridScripts(const fs::path& shots) {
  // The schedule grid's scripts in today's browser, and screenshots of both edit pages.
  if (::access("/usr/bin/chromium", X_OK) == 0 && ::access("/usr/bin/node", X_OK) == 0 &&
      fs::exists(std::string(FC_SOURCE) + "/tests/node_modules/playwright-core")) {
    const std::string command = "node " + std::string(FC_SOURCE) + "/tests/WebMonitor/grid.mjs " + shots.string() + " 2>&1";
    std::string out;
    std::FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buf[512];
    while (std::fgets(buf, sizeof buf, pipe) != nullptr) out += buf;
    EXPECT_EQ(::pclose(pipe), 0) << out;
    EXPECT_NE(out.find("ok grid"), std::string::npos) << out;
    EXPECT_NE(out.find("ok group page"), std::string::npos) << out;
  }
}

}  // namespace

TEST_F(PagesOnFarm, ServersScheduleAndGroups) {
  std::string key;
  ASSERT_NO_FATAL_FAILURE(ListServers(key));
  tag_GMAC mac{};
  ASSERT_TRUE(parseServerKey(key, mac));
  const fs::path shots = fs::path(BINARY_DIR) / "webmonitor-screenshots";
  fs::create_directories(shots);
  ASSERT_NO_FATAL_FAILURE(EditSchedule(key, mac, shots));
  ASSERT_NO_FATAL_FAILURE(ResetAJob(key, mac));
  ASSERT_NO_FATAL_FAILURE(EditGroups(key, mac, shots));
  ASSERT_NO_FATAL_FAILURE(RunGridScripts(shots));
}
