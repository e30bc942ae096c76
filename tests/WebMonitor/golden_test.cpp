// The bytes of the web monitor's pages, against a manager interface that answers from fixed
// records: every page of a fixed set is compared byte for byte with its file in golden/, so a
// change in how the pages are written shows as a difference here. The files hold the whole
// response (cookies and headers included).
//
// A deliberate change of a page rewrites the files: run the test with
// FARMVIEW_WRITE_GOLDEN=1 and look at the difference before committing it.
#include <gtest/gtest.h>
#include <tinyxml.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "datamodel/jobs/job.h"
#include "datamodel/records/recordlists.h"
#include "datamodel/servers/server.h"
#include "datamodel/servers/servergroups.h"
#include "foundation/system/libentry.h"
#include "platform/clock/clock.h"
#include "src/WebMonitor/administrators.h"
#include "src/WebMonitor/md5digest.h"
#include "src/WebMonitor/monitorapp.h"
#include "src/WebMonitor/uistrings.h"
#include "src/WebMonitor/uitexts.h"
#include "src/WebMonitor/valuelists.h"
#include "tests/WebMonitor/formtoken.h"
#include "tests/WebMonitor/refusingmanager.h"

using namespace webmon;
namespace fs = std::filesystem;

namespace {

using webmon_test::FormToken;

constexpr uint32_t kJobA = 0x1A2B3C01;   // carol's, two tasks, one failed
constexpr uint32_t kJobB = 0x1A2B3C02;   // bob's, suspended
constexpr uint32_t kJobC = 0x1A2B3C03;   // alice's, complete, non-ASCII name
constexpr uint32_t kArchived = 0x0BADF00D;

tag_GTIME at(int year, int month, int day, int hour, int minute, int second) {
  tag_GTIME t{};
  t.year = year;
  t.month = month;
  t.day = day;
  t.hour = hour;
  t.minute = minute;
  t.second = second;
  return t;
}

tag_GMAC macOf(uint8_t last) {
  tag_GMAC mac{};
  const uint8_t bytes[8] = {0x02, 0x11, 0x22, 0x33, 0x44, last, 0, 0};
  for (int i = 0; i < 8; ++i) mac.b[i] = bytes[i];
  return mac;
}

struct FixedJob {
  uint32_t handle;
  short state;
  std::unique_ptr<nrCJob> job;
};

// What a page asked of the manager: whole-queue job lists and single jobs' information.
struct Reads {
  int jobLists = 0;
  int handleLists = 0;
  int jobInfos = 0;
  // Set before the page: the lists name the jobs in falling handle order.
  bool fallingHandles = false;
};

// Answers the read calls of the pages from fixed records; every change is refused.
class FixedManager : public webmon_test::RefusingManager {
 public:
  explicit FixedManager(bool reachable, Reads* reads = nullptr) : reachable_(reachable), reads_(reads) {
    addJob(kJobA, 2, L"shot_010 comp", L"carol", L"Renders <the> \"first\" shot & more", 40, 2, 1,
           at(2024, 3, 5, 9, 7, 1), at(2024, 3, 5, 9, 8, 0), {0, 0});
    addJob(kJobB, 3, L"lighting pass", L"bob", L"farm", 50, 3, 0, at(2024, 3, 4, 23, 59, 59), at(0, 0, 0, 0, 0, 0),
           {0, 0});
    addJob(kJobC, 0, L"Sz\u00e9ne \u65e5\u672c", L"alice", L"done", 0, 1, 1, at(2024, 2, 29, 0, 30, 0),
           at(2024, 2, 29, 12, 0, 5), {1, 1});
    addServer(1, L"nodeb", 2, kJobA);
    addServer(2, L"nodea", 1, 0);
    addServer(3, L"nodec", 0, 0);
  }
  const wchar_t* GetResponseText() override { return L"refused"; }
  bool Connect(uint16_t, int, int, const wchar_t*, bool) override { return connected_ = reachable_; }
  void Disconnect(bool) override { connected_ = false; }
  bool IsConnected() override { return connected_; }
  bool RequestQueueControl(bool) override { return false; }
  bool LockQueueControl(bool) override { return false; }

  bool GetJobHandleList(nrCJobhList& list) override {
    if (reads_ != nullptr) ++reads_->handleLists;
    list.Reset();
    for (const FixedJob& j : listed()) {
      tag_QstJobhList e{};
      e.Handle = j.handle;
      e.State = static_cast<uint16_t>(j.state);
      list.Add(&e, 1);
    }
    return true;
  }
  bool GetJobList(nrCJobList& list) override {
    if (reads_ != nullptr) ++reads_->jobLists;
    list.Reset();
    for (const FixedJob& j : listed()) {
      tag_QstJobList e{};
      e.Handle = j.handle;
      e.State = static_cast<uint16_t>(j.state);
      e.Name = std::wstring(j.job->Job()->Name).substr(0, kListTextSize - 1);
      e.PlugName = std::wstring(j.job->Job()->PlugName).substr(0, kListTextSize - 1);
      e.PlugVersion = j.job->Job()->PlugVersion;
      list.Add(&e, 1);
    }
    return true;
  }
  bool GetJobState(uint32_t handle, short* state) override {
    const FixedJob* j = find(handle);
    if (j == nullptr) return false;
    *state = j->state;
    return true;
  }
  bool GetJobInfo(uint32_t handle, nrXml& info) override {
    if (reads_ != nullptr) ++reads_->jobInfos;
    return GetJob(handle, info);
  }
  bool GetJob(uint32_t handle, nrXml& doc) override {
    const FixedJob* j = find(handle);
    if (j == nullptr) return false;
    doc.Copy(*j->job);
    return doc.Load();
  }
  bool GetJobLog(QSString::CStr& text, uint32_t handle) override {
    if (handle != kJobA) return false;
    text = L"2024/03/05 09:07:30 ERR TS:00000002 SR:nodeb ER:exit code 3 <stderr>\r\n"
           L"2024/03/05 09:07:30 ERR END\r\n";
    return true;
  }
  bool GetServerList(nrCServerList& list) override {
    list.Reset();
    for (const auto& s : servers_) {
      tag_QstSrvList e{};
      e.Handle = s->Handle();
      e.State = s->Server()->CurStatus;
      std::wcsncpy(e.Name, s->Name(), kListTextSize - 1);
      list.Add(&e, 1);
    }
    return true;
  }
  bool GetServer(tag_GMAC mac, nrXml& object) override {
    for (const auto& s : servers_) {
      if (std::memcmp(s->Handle().b, mac.b, sizeof mac.b) == 0) {
        object.Copy(*s);
        return object.Load();
      }
    }
    return false;
  }
  bool GetServers(nrCServerCollection& servers) override {
    servers.Init(50);
    for (const auto& s : servers_) {
      auto* copy = new nrCServer(static_cast<nrPluginManager*>(nullptr));
      GetServer(s->Handle(), *copy);
      servers.Add(&copy, 1);
    }
    return true;
  }
  bool GetServerModuleList(tag_GMAC mac, nrCModuleInfoList& list) override {
    list.Reset();
    const struct {
      uint32_t type;
      const wchar_t* name;
      const wchar_t* path;
    } modules[] = {{2, L"Render Server", L"/opt/farm/bin/serverhost"}, {1, L"Shared Core", L""}, {4, L"Skipped", L""}};
    for (const auto& m : modules) {
      tag_nrModuleInfo e{};
      e.Type = m.type;
      e.VersionMajor = 2016;
      e.VersionBuild = 1727;
      e.ServerHandle = mac;
      std::wcsncpy(e.Name, m.name, 255);
      std::wcsncpy(e.ModulePath, m.path, 255);
      list.Add(&e, 1);
    }
    return true;
  }
  bool GetServerGroups(nrCServerGroupCollection& groups) override {
    nrCServerGroup render;
    groups.AddServerGroup(L"render", render);
    render.AddServer(macOf(1), L"");
    render.AddServer(macOf(3), L"");
    render.SetWeight(2.0f);
    render.SetMigrate(true);
    nrCServerGroup comp;
    groups.AddServerGroup(L"comp <fx>", comp);
    comp.SetWeight(0.5f);
    comp.SetSuspendExisting(true);
    return true;
  }
  bool GetArchivedJobList(nrCArchJobList& list) override {
    list.Reset();
    tag_QstArchJobList e{};
    e.Handle = kArchived;
    std::wcscpy(e.UnicodeName, L"old \u00e9t\u00e9");
    std::wcscpy(e.Name, L"old job");
    std::wcscpy(e.User, L"carol");
    std::wcscpy(e.Description, L"archived <safely>");
    std::wcscpy(e.PlugName, L"Command Line Tool");
    e.PlugVersion = 300;
    e.Submission = at(2023, 12, 24, 18, 0, 0);
    e.EndJob = at(2023, 12, 25, 6, 15, 30);
    list.Add(&e, 1);
    return true;
  }

 private:
  const FixedJob* find(uint32_t handle) const {
    for (const FixedJob& j : jobs_) {
      if (j.handle == handle) return &j;
    }
    return nullptr;
  }
  void addJob(uint32_t handle, short state, const wchar_t* name, const wchar_t* user, const wchar_t* description,
              int priority, int tasks, int done, tag_GTIME submitted, tag_GTIME started, std::vector<int> serverUse) {
    auto job = std::make_unique<nrCJob>();
    job->InitPluginData();
    job->SetName(name);
    job->SetPlugin(L"Command Line Tool", 300);
    job->SetUser(user);
    job->SetComputer(L"ws-07");
    job->SetDescription(description);
    job->SetPriority(priority);
    job->SetFlag(JOB_ALLSERVERS);
    job->SetHandle(handle);
    tag_XmlJob& r = *job->Job();
    r.Submitted = submitted;
    r.Started = started;
    r.LastUpdated = started;
    if (state == 0) r.Ended = started;
    for (int i = 1; i <= tasks; ++i) {
      tagJOBTASKS task{};
      task.hTask = static_cast<uint32_t>(i);
      task.State = i <= done ? 2 : (i == 2 && handle == kJobA ? 3 : 0);
      task.Elapsed = i <= done ? 65432 : 0;
      if (task.State != 0) task.Server = macOf(static_cast<uint8_t>(i == 2 ? 9 : 1));
      job->Tasks()->AddTask(task);
    }
    r.NumberTasks = tasks;
    r.TasksCompleted = done;
    job->Save();
    // Save stamps the time of saving: the fixed time replaces it, so the pages do not change.
    TiXmlNode* info = job->FindPath(L"/Job/JobInfo");
    info->RemoveChild(info->FirstChild("LastUpdated"));
    job->AddValue(info, L"LastUpdated", started);
    job->Tasks()->SaveTaskState(job->ResetPath(L"/Job/JobTasks"), *job);
    (void)serverUse;
    jobs_.push_back({handle, state, std::move(job)});
  }
  void addServer(uint8_t last, const wchar_t* name, uint32_t status, uint32_t currentJob) {
    auto server = std::make_unique<nrCServer>(static_cast<nrPluginManager*>(nullptr));
    server->SetHandle(macOf(last));
    tag_nrServer& r = *server->Server();
    std::wcscpy(r.SysInfo.ComputerName, name);
    std::wcscpy(r.SysInfo.User, L"render");
    std::wcscpy(r.SysInfo.IPAddress, L"10.0.0.1");
    std::wcscpy(r.SysInfo.Platform, L"Linux 6.1.0");
    r.SysInfo.NumCpus = 16;
    r.SysInfo.TotalMemory = 0xFFFFFFFF;
    r.SysInfo.TotalMemoryF = 68719476736.0f;
    r.SysInfo.WorkDiskSpace = 123456789;
    r.PerfIndex = 1.5f;
    r.CurStatus = status;
    r.CurrentJob = currentJob;
    if (last == 3) r.Schedule.Days[2] = 0x00FF00FF;  // a weekday with hours off; still a full Sunday
    server->Save();
    servers_.push_back(std::move(server));
  }

  // The jobs in the order the lists name them.
  std::vector<std::reference_wrapper<const FixedJob>> listed() const {
    std::vector<std::reference_wrapper<const FixedJob>> order(jobs_.begin(), jobs_.end());
    if (reads_ != nullptr && reads_->fallingHandles) std::reverse(order.begin(), order.end());
    return order;
  }

  bool reachable_;
  Reads* reads_;
  bool connected_ = false;
  std::vector<FixedJob> jobs_;
  std::vector<std::unique_ptr<nrCServer>> servers_;
};

class GoldenAdmins : public AdministratorSource {
 public:
  bool readInfo(const std::string&, std::string& info, std::string&) override {
    info = "<info><administrators>alice</administrators></info>";
    return true;
  }
};

const char kGoldenSecret[] = "golden-secret-0123456789abcdef0123";

struct Page {
  const char* name;   // the file in golden/, without ".html"
  const char* user;   // REMOTE_USER; null: none
  std::string query;  // GET query string
  bool reachable = true;
  const char* cookie = nullptr;
};

// reads (when given) counts the page's reads; admins replaces the fixture's administrators.
std::string answer(const Page& page, Reads* reads = nullptr, std::unique_ptr<AdministratorSource> admins = nullptr) {
  std::map<std::string, std::string> env{{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", page.query}, {"HTTP_HOST", "h"}};
  if (page.user != nullptr) env["REMOTE_USER"] = page.user;
  if (page.cookie != nullptr) env["HTTP_COOKIE"] = page.cookie;
  const EnvLookup lookup = [&env](const char* n) -> const char* {
    const auto it = env.find(n);
    return it == env.end() ? nullptr : it->second.c_str();
  };
  WebMonitorConfig config;
  config.manager = "127.0.0.1";
  config.port = 3234;
  config.secret = kGoldenSecret;
  char* buf = nullptr;
  size_t size = 0;
  std::FILE* out = open_memstream(&buf, &size);
  {
    RequestVariables vars;
    std::string failure;
    EXPECT_TRUE(getcgivars(vars, lookup, stdin, failure));
    monitorApp app("farmview", lookup, out, config, new FixedManager(page.reachable, reads),
                   admins ? std::move(admins) : std::make_unique<GoldenAdmins>());
    app.run(vars);
  }
  std::fclose(out);
  std::string response(buf, size);
  std::free(buf);
  return response;
}

std::vector<Page> goldenPages() {
  const std::string a = formatHexNumber(kJobA);
  const std::string b = formatHexNumber(kJobB);
  const std::string key = formatServerKey(macOf(1));
  const std::string longText(256, 'x');
  // The edit form's digest of job A, which a save must post back.
  const std::string form = answer({"job-edit", "carol", "EDITJOBATTRIBUTES=" + a});
  const std::string marker = "name=\"md5\" value=\"";
  const size_t at = form.find(marker) + marker.size();
  const std::string md5 = form.substr(at, 32);
  return {
      {"frameset", "alice", ""},
      {"login-error", nullptr, ""},
      {"about", "alice", "SHOWABOUTINFO=1"},
      {"search-jobs", "alice", "SEARCHPANE=jobs", true, "PREDICATE=user; PREDICATE-PARAMS=b%22o"},
      {"search-servers", "alice", "SEARCHPANE=servers"},
      {"job-list-admin", "alice", "GETALLJOBS=1"},
      {"job-list-owner", "bob", "GETALLJOBS=1"},
      {"job-list-french", "carol", "LANG=FR&GETALLJOBS=1"},
      {"job-list-filtered", "carol", "GETALLJOBS=1&predicate=user&predparam=o"},
      {"job-list-pending", "carol", "GETALLJOBS=1&predicate=pending&predparam="},
      {"job-list-name", "carol", "GETALLJOBS=1&predicate=jobName&predparam=%C3%A9"},
      {"job-list-none", "carol", "GETALLJOBS=1&predicate=jobName&predparam=nomatch"},
      {"job-details", "carol", "GETJOBDETAILS=" + a},
      {"job-details-missing", "carol", "GETJOBDETAILS=ABC"},
      {"job-edit", "carol", "EDITJOBATTRIBUTES=" + a},
      {"job-edit-long-description", "carol",
       "EDITJOBATTRIBUTES=" + a + "&t=" + FormToken(kGoldenSecret, "carol", "EDITJOBATTRIBUTES", a) +
           "&md5=" + md5 + "&jobPriority=40&jobNotifyProgressNthTask=1&jobDescription=" + longText + "&save=Apply"},
      {"job-delete-refused", "bob", "JOB_DELETE=" + b},
      {"archives", "carol", "GETARCHIVEJOBS=1"},
      {"server-list-admin", "alice", "GETALLSERVERS=1"},
      {"server-list-user", "bob", "GETALLSERVERS=1"},
      {"server-details", "bob", "GETSERVERDETAILS=" + key},
      {"server-details-german", "bob", "LANG=DE&GETSERVERDETAILS=" + key},
      {"server-edit", "alice", "EDITSERVERATTRIBUTES=" + key},
      {"server-edit-refused", "bob", "EDITSERVERATTRIBUTES=" + key},
      {"server-groups-admin", "alice", "GETSERVERGROUPS=1"},
      {"server-groups-user", "bob", "GETSERVERGROUPS=1"},
      {"server-group-admin", "alice", "GETSERVERGROUP=render"},
      {"server-group-user", "bob", "GETSERVERGROUP=render"},
      {"server-group-create-without-token", "alice", "GETSERVERGROUP=__NEWGROUP__&group=new&save=Add"},
      {"server-group-delete-without-token", "alice", "GETSERVERGROUP=render&deleteGroup=Delete"},
      {"manager-unreachable", "alice", "GETALLJOBS=1", false},
  };
}

fs::path goldenFolder() { return fs::path(FC_SOURCE) / "tests" / "WebMonitor" / "golden"; }

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

TEST(GoldenPages, EveryPageKeepsItsBytes) {
  // A server's state word follows its weekly schedule at the current hour: the pages are
  // written on a Sunday noon, an hour every fixture server works.
  fc::clock::ManualClock clock(1'000'000, 1'704'628'800'000);  // Sunday 2024-01-07 12:00 UTC
  fc::clock::ScopedClockSource use(clock);
  const bool write = std::getenv("FARMVIEW_WRITE_GOLDEN") != nullptr;
  for (const Page& page : goldenPages()) {
    const std::string response = answer(page);
    const fs::path file = goldenFolder() / (std::string(page.name) + ".html");
    if (write) {
      fs::create_directories(file.parent_path());
      std::ofstream(file, std::ios::binary) << response;
      continue;
    }
    ASSERT_TRUE(fs::exists(file)) << file;
    const std::string expected = readFile(file);
    if (response == expected) continue;
    size_t at = 0;
    while (at < response.size() && at < expected.size() && response[at] == expected[at]) ++at;
    const size_t from = at < 80 ? 0 : at - 80;
    ADD_FAILURE() << page.name << ": first difference at byte " << at << "\n  expected: ..."
                  << expected.substr(from, 200) << "\n  written:  ..." << response.substr(from, 200);
  }
}

namespace {

size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

// A name with non-ASCII characters is stored as "UTF16_..."; every list shows it as written,
// and the name filter finds it by what the user typed.
TEST(WhatTheUserSees, NamesReadAsWritten) {
  const std::string shown = "Sz&#233;ne &#26085;&#26412;";
  for (const char* query : {"GETALLJOBS=1", "GETALLJOBS=1&predicate=jobName&predparam=%C3%A9",
                            "GETALLJOBS=1&predicate=jobName&predparam=UTF16_"}) {
    const std::string page = answer({"", "alice", query});
    EXPECT_NE(page.find(">" + shown + "</a>"), std::string::npos) << query << "\n" << page;
    EXPECT_EQ(page.find(">UTF16_"), std::string::npos) << query;
  }
  const std::string details = answer({"", "alice", "GETJOBDETAILS=" + formatHexNumber(kJobC)});
  EXPECT_NE(details.find(">" + shown + "</a>"), std::string::npos) << details;
  const std::string archives = answer({"", "carol", "GETARCHIVEJOBS=1"});
  EXPECT_NE(archives.find("<td class=\"name\">old &#233;t&#233;</td>"), std::string::npos) << archives;
}

// A description longer than the record's 255 characters is refused with its limit named,
// and nothing is sent; one of 255 passes the checks (here the manager then refuses control).
TEST(WhatTheUserSees, DescriptionOverItsLimitIsRefused) {
  const std::string a = formatHexNumber(kJobA);
  const std::string form = answer({"", "carol", "EDITJOBATTRIBUTES=" + a});
  const std::string marker = "name=\"md5\" value=\"";
  const std::string md5 = form.substr(form.find(marker) + marker.size(), 32);
  const auto save = [&](const std::string& description) {
    return answer({"", "carol",
                   "EDITJOBATTRIBUTES=" + a + "&t=" + FormToken(kGoldenSecret, "carol", "EDITJOBATTRIBUTES", a) +
                       "&md5=" + md5 + "&jobPriority=40&jobNotifyProgressNthTask=1&jobDescription=" + description +
                       "&save=Apply"});
  };
  const std::string refused = save(std::string(256, 'x'));
  EXPECT_NE(refused.find("<p>Error applying job properties. (Description &gt; 255)</p>"), std::string::npos) << refused;
  // 255 characters, one of them two bytes of UTF-8: the limit counts characters.
  const std::string accepted = save("%C3%A9" + std::string(254, 'x'));
  EXPECT_EQ(accepted.find("(Description"), std::string::npos);
  EXPECT_NE(accepted.find("<p>Error: Queue control needed for requested operation.</p>"), std::string::npos) << accepted;
}

// Creating or deleting a group, or saving one, without this program's token is refused with
// "Authentication needed"; with the token the request reaches the manager.
TEST(WhatTheUserSees, GroupChangesWithoutTokenSayAuthenticationNeeded) {
  const std::string needed = "<p>Error: Authentication needed for requested operation.</p>";
  const struct {
    std::string query;
    bool refused;
  } cases[] = {
      {"GETSERVERGROUP=__NEWGROUP__&group=new&save=Add", true},
      {"GETSERVERGROUP=__NEWGROUP__&group=new&save=Add&t=" + FormToken(kGoldenSecret, "alice", "GETSERVERGROUP", "x"),
       true},
      {"GETSERVERGROUP=render&deleteGroup=Delete", true},
      {"GETSERVERGROUP=render&save=Apply&group=render", true},
      {"GETSERVERGROUP=__NEWGROUP__&group=new&save=Add&t=" +
           FormToken(kGoldenSecret, "alice", "GETSERVERGROUP", "__NEWGROUP__"),
       false},
      {"GETSERVERGROUP=render&deleteGroup=Delete&t=" + FormToken(kGoldenSecret, "alice", "GETSERVERGROUP", "render"),
       false},
  };
  for (const auto& c : cases) {
    const std::string page = answer({"", "alice", c.query});
    EXPECT_EQ(page.find(needed) != std::string::npos, c.refused) << c.query << "\n" << page;
    // The fixed manager refuses queue control: a request that passed the checks says so.
    if (!c.refused) {
      EXPECT_NE(page.find("Error: Queue control needed"), std::string::npos) << c.query;
    }
  }
}

// A group name that cannot be taken is refused with the field and the reason in the page's
// language; the forms take names as long as the check does.
TEST(WhatTheUserSees, AGroupNameIsRefusedInThePagesLanguage) {
  const std::string create = "GETSERVERGROUP=__NEWGROUP__&md5=" + std::string(kNewGroupDigest) +
                             "&t=" + FormToken(kGoldenSecret, "alice", "GETSERVERGROUP", "__NEWGROUP__") + "&save=Add";
  const struct {
    std::string name;
    int reason;  // 0: the length
  } names[] = {{"night%0D%0Ashift", txt::kControlCharacter}, {"night%FF", txt::kNotUtf8}, {std::string(256, 'n'), 0}};
  for (const char* code : {"EN", "FR", "DE", "JP", "ZH", "KO"}) {
    const int language = parseLanguageCode(code);
    for (const auto& n : names) {
      const std::string page = answer({"", "alice", std::string("LANG=") + code + "&" + create + "&group=" + n.name});
      const std::string why = n.reason == 0 ? std::string(" &gt; 255") : std::string(": ") + lookupUiString(language, n.reason);
      const std::string refusal = std::string(lookupUiString(language, txt::kCreateGroupFailed)) + " (" +
                                  lookupUiString(language, txt::kGroupName) + why + ")";
      EXPECT_NE(page.find(refusal), std::string::npos) << code << " " << n.name << "\n" << page;
      if (language != 1) {
        EXPECT_EQ(page.find("control character"), std::string::npos) << code;
        EXPECT_EQ(page.find("not UTF-8"), std::string::npos) << code;
      }
    }
  }
  EXPECT_NE(answer({"", "alice", "GETSERVERGROUPS=1"}).find("maxlength=\"255\""), std::string::npos);
  EXPECT_NE(answer({"", "alice", "GETSERVERGROUP=render"}).find("maxlength=\"255\""), std::string::npos);
}

// A page number past the last page (an old link, a number typed in) shows the last page, whose
// jobs are listed.
TEST(WhatTheUserSees, APagePastTheLastShowsTheLast) {
  for (const char* page : {"2", "1000000", "1000000000"}) {
    const std::string list = answer({"", "alice", std::string("GETALLJOBS=") + page});
    for (uint32_t job : {kJobA, kJobB, kJobC}) {
      EXPECT_NE(list.find("GETJOBDETAILS=" + formatHexNumber(job)), std::string::npos) << page << "\n" << list;
    }
  }
}

TEST(WhatTheUserSees, LoginErrorPageClosesItsTable) {
  const std::string page = answer({"", nullptr, ""});
  EXPECT_NE(page.find("Login procedure could not be completed"), std::string::npos);
  EXPECT_EQ(countOf(page, "<table"), countOf(page, "</table>")) << page;
}

// The pages of one job read that job, not the queue: the details page no job list at all, the
// edit page the one list its dependency lists name jobs from; a server's current job is read
// by itself. Each page still shows its own job (the golden pages hold their bytes).
TEST(WhatTheUserSees, PagesOfOneJobReadThatJob) {
  const struct {
    std::string query;
    int jobLists;
    const char* shown;      // a text of the page's job
    const char* notShown;   // a text of another job
  } cases[] = {
      {"GETJOBDETAILS=" + formatHexNumber(kJobB), 0, "lighting pass", "shot_010 comp"},
      {"GETJOBDETAILS=" + formatHexNumber(kJobA), 0, "shot_010 comp", "lighting pass"},
      {"GETJOBDETAILS=ABC", 0, "Error loading job handle", "lighting pass"},
      {"EDITJOBATTRIBUTES=" + formatHexNumber(kJobA), 1, "shot_010 comp", nullptr},
      {"GETALLSERVERS=1", 0, "shot_010 comp", "lighting pass"},
  };
  for (const auto& c : cases) {
    Reads reads;
    const std::string page = answer({"", "alice", c.query}, &reads);
    EXPECT_EQ(reads.jobLists, c.jobLists) << c.query;
    EXPECT_NE(page.find(c.shown), std::string::npos) << c.query << "\n" << page;
    if (c.notShown != nullptr) {
      EXPECT_EQ(page.find(c.notShown), std::string::npos) << c.query;
    }
  }
}

// A list page reads the queue once: the job list when its filter reads names (the list carries
// the handles and states too), else the handle list. The edit page finds every job's name in
// the job list whatever the order the manager lists them in.
TEST(WhatTheUserSees, PagesReadTheQueueOnce) {
  const std::string b = formatHexNumber(kJobB);
  const std::string a = formatHexNumber(kJobA);
  const struct {
    const char* query;
    int handleLists;
    int jobLists;
    const std::string* shown;
    const std::string* notShown;
  } cases[] = {
      {"GETALLJOBS=1", 1, 0, &b, nullptr},
      {"GETALLJOBS=1&predicate=jobName&predparam=LIGHT", 0, 1, &b, &a},
      {"GETALLJOBS=1&predicate=app&predparam=", 0, 1, &a, nullptr},
      {"GETALLJOBS=1&predicate=jobName:pending&predparam=o:x", 0, 1, &a, &b},
      {"GETALLJOBS=1&predicate=pending&predparam=", 1, 0, &b, nullptr},
  };
  for (const auto& c : cases) {
    Reads reads;
    const std::string page = answer({"", "alice", c.query}, &reads);
    EXPECT_EQ(reads.handleLists, c.handleLists) << c.query;
    EXPECT_EQ(reads.jobLists, c.jobLists) << c.query;
    EXPECT_NE(page.find("GETJOBDETAILS=" + *c.shown), std::string::npos) << c.query << "\n" << page;
    if (c.notShown != nullptr) {
      EXPECT_EQ(page.find("GETJOBDETAILS=" + *c.notShown), std::string::npos) << c.query;
    }
  }
  const std::string query = "EDITJOBATTRIBUTES=" + formatHexNumber(kJobA);
  Reads rising;
  Reads falling;
  falling.fallingHandles = true;
  const std::string page = answer({"", "alice", query}, &rising);
  EXPECT_NE(page.find("<option value=\"" + b + "\">lighting pass</option>"), std::string::npos) << page;
  EXPECT_EQ(answer({"", "alice", query}, &falling), page);
}

namespace {

// The gateway's job list document as the fixture's administrators source gives it.
class JobListAdmins : public GoldenAdmins {
 public:
  explicit JobListAdmins(std::string document) : document_(std::move(document)) {}
  bool readJobList(const std::string&, const std::string&, std::string& jobs, std::string&) override {
    jobs = document_;
    return true;
  }

 private:
  std::string document_;
};

}  // namespace

// The owner filter of a short queue reads each job's information and not the gateway's
// document, whatever that would say (here: bob's every job); the rows are the same with or
// without a gateway.
TEST(WhatTheUserSees, TheOwnerFilterOfAShortQueueReadsTheJobs) {
  const std::string a = std::to_string(kJobA);
  const std::string b = std::to_string(kJobB);
  const std::string c = std::to_string(kJobC);
  const std::string bobsEvery = "<info>\n<job id=\"" + a + "\" user=\"bob\"></job>\n<job id=\"" + b +
                                "\" user=\"bob\"></job>\n<job id=\"" + c + "\" user=\"bob\"></job>\n</info>\n";
  std::string first;
  for (const bool gateway : {true, false}) {
    Reads reads;
    std::unique_ptr<AdministratorSource> admins;
    if (gateway) admins = std::make_unique<JobListAdmins>(bobsEvery);
    const std::string page = answer({"", "carol", "GETALLJOBS=1&predicate=user&predparam=o"}, &reads, std::move(admins));
    EXPECT_EQ(reads.jobInfos, 3 + 2) << gateway;  // the filter's reads and the two rows'
    // carol's and bob's jobs, newest first; alice's (no "O") is left out.
    const size_t bobs = page.find("GETJOBDETAILS=" + formatHexNumber(kJobB));
    const size_t carols = page.find("GETJOBDETAILS=" + formatHexNumber(kJobA));
    EXPECT_NE(bobs, std::string::npos) << gateway << "\n" << page;
    EXPECT_NE(carols, std::string::npos) << gateway;
    EXPECT_LT(bobs, carols) << gateway;
    EXPECT_EQ(page.find("GETJOBDETAILS=" + formatHexNumber(kJobC)), std::string::npos) << gateway;
    if (first.empty()) first = page;
    EXPECT_EQ(page, first);
  }
}
