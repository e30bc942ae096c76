// The job list's owner filter on a queue of hundreds of jobs: what it asks of the manager (the
// jobs' information, one job at a time) and of the queue's Conduit gateway (its "/jobs"
// document, through the gateway's own filter code), and that whichever way the owners were
// read the page is the one that reading every job's information gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "datamodel/jobs/job.h"
#include "datamodel/records/recordlists.h"
#include "src/WebMonitor/administrators.h"
#include "src/WebMonitor/jobfilter.h"
#include "src/WebMonitor/monitorapp.h"
#include "src/WebMonitor/valuelists.h"
#include "src/conduit/source/jobdocuments.h"
#include "tests/WebMonitor/refusingmanager.h"

using namespace webmon;

namespace owner_filter_test {

constexpr uint32_t kFirstHandle = 0x20000000;

// A queue of jobs with these owners, oldest first; job i has the handle kFirstHandle + i and
// is complete when i is a multiple of 3, else waiting. Counts the information reads.
class QueueManager : public webmon_test::RefusingManager {
 public:
  explicit QueueManager(const std::vector<std::wstring>& owners, int* infoReads) : infoReads_(infoReads) {
    for (size_t i = 0; i < owners.size(); ++i) {
      auto job = std::make_unique<nrCJob>();
      job->InitPluginData();
      job->SetName((L"shot " + std::to_wstring(i)).c_str());
      job->SetPlugin(L"Command Line Tool", 300);
      job->SetUser(owners[i].c_str());
      job->SetHandle(kFirstHandle + static_cast<uint32_t>(i));
      // A fixed time, so that two queues built a second apart show the same rows.
      job->Job()->Submitted = tag_GTIME{};
      job->Job()->Submitted.year = 2024;
      job->Job()->Submitted.month = 3;
      job->Job()->Submitted.day = 5;
      job->Save();
      jobs_.emplace(kFirstHandle + static_cast<uint32_t>(i), std::move(job));
    }
  }
  static short stateOf(uint32_t handle) { return (handle - kFirstHandle) % 3 == 0 ? 0 : 1; }

  const wchar_t* GetResponseText() override { return L"refused"; }
  bool Connect(uint16_t, int, int, const wchar_t*, bool) override { return connected_ = true; }
  void Disconnect(bool) override { connected_ = false; }
  bool IsConnected() override { return connected_; }
  bool GetJobHandleList(nrCJobhList& list) override {
    list.Reset();
    for (const auto& [handle, job] : jobs_) {
      tag_QstJobhList e{};
      e.Handle = handle;
      e.State = static_cast<uint16_t>(stateOf(handle));
      list.Add(&e, 1);
    }
    return true;
  }
  bool GetJobState(uint32_t handle, short* state) override {
    if (jobs_.count(handle) == 0) return false;
    *state = stateOf(handle);
    return true;
  }
  bool GetJobInfo(uint32_t handle, nrXml& info) override {
    ++*infoReads_;
    const auto it = jobs_.find(handle);
    if (it == jobs_.end()) return false;
    info.Copy(*it->second);
    return info.Load();
  }
  // The gateway's work list of this queue.
  std::shared_ptr<const nrCJobWList> workList() const {
    auto list = std::make_shared<nrCJobWList>();
    for (const auto& [handle, job] : jobs_) {
      tag_QstJobWList e;
      e.Handle = handle;
      e.State = stateOf(handle);
      e.Name = job->Job()->Name;
      e.User = job->Job()->User;
      e.PlugName = job->Job()->PlugName;
      list->push_back(e);
    }
    return list;
  }

 private:
  int* infoReads_;
  bool connected_ = false;
  std::map<uint32_t, std::unique_ptr<nrCJob>> jobs_;
};

// The gateway: its job list document for each filter asked, written by the gateway's code;
// none at all when unreachable.
class Gateway : public AdministratorSource {
 public:
  Gateway(const QueueManager& queue, bool reachable, std::vector<std::string>* filters)
      : queue_(queue), reachable_(reachable), filters_(filters) {}
  bool readInfo(const std::string&, std::string&, std::string& error) override {
    error = "no administrators";
    return false;
  }
  bool readJobList(const std::string&, const std::string& filter, std::string& jobs, std::string& error) override {
    if (!reachable_) {
      error = "unreachable";
      return false;
    }
    filters_->push_back(filter);
    jobs = nrConduit::writeJobList([this] { return queue_.workList(); }, filter.c_str());
    return true;
  }

 private:
  const QueueManager& queue_;
  bool reachable_;
  std::vector<std::string>* filters_;
};

struct Asked {
  std::string page;
  int infoReads = 0;
  std::vector<std::string> filters;  // the gateway's, in order
};

Asked jobListPage(const std::vector<std::wstring>& owners, const std::string& query, bool gateway) {
  Asked asked;
  std::map<std::string, std::string> env{{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", query}, {"REMOTE_USER", "carol"}};
  const EnvLookup lookup = [&env](const char* n) -> const char* {
    const auto it = env.find(n);
    return it == env.end() ? nullptr : it->second.c_str();
  };
  WebMonitorConfig config;
  config.manager = "127.0.0.1";
  config.port = 3234;
  config.secret = "owner-filter-secret-0123456789abcdef";
  char* buf = nullptr;
  size_t size = 0;
  std::FILE* out = open_memstream(&buf, &size);
  {
    auto* manager = new QueueManager(owners, &asked.infoReads);
    RequestVariables vars;
    std::string failure;
    EXPECT_TRUE(getcgivars(vars, lookup, stdin, failure));
    monitorApp app("farmview", lookup, out, config, manager,
                   std::make_unique<Gateway>(*manager, gateway, &asked.filters));
    app.run(vars);
  }
  std::fclose(out);
  asked.page.assign(buf, size);
  std::free(buf);
  return asked;
}

// The handles of the page's rows, in order.
std::vector<uint32_t> rowsOf(const std::string& page) {
  std::vector<uint32_t> rows;
  const std::string marker = "GETJOBDETAILS=";
  for (size_t at = page.find(marker); at != std::string::npos; at = page.find(marker, at + 1)) {
    const uint32_t handle = static_cast<uint32_t>(std::stoul(page.substr(at + marker.size(), 8), nullptr, 16));
    if (rows.empty() || rows.back() != handle) rows.push_back(handle);
  }
  return rows;
}

}  // namespace owner_filter_test

using namespace owner_filter_test;

// 600 jobs: every tenth carol's, the rest bob's. A filter most jobs pass is decided by the
// newest jobs' information alone; one most jobs fail reads a few and asks the gateway for the
// jobs of every other owner than those seen failing. The page is the one that reading every
// job's information gives (the gateway unreachable), and its rows are the jobs that pass.
TEST(OwnerFilter, AsksTheGatewayOnlyForTheJobsOfOwnersNotSeenFailing) {
  std::vector<std::wstring> owners;
  for (int i = 0; i < 600; ++i) owners.push_back(i % 10 == 0 ? L"carol" : L"bob");
  const std::string bobOut = "<jobs><Comparison><not><or><or user=\"bob\"/></or></not></Comparison></jobs>";
  const std::string carolOut = "<jobs><Comparison><not><or><or user=\"carol\"/></or></not></Comparison></jobs>";
  const struct {
    const char* query;
    const char* pattern;  // what the owners of the rows hold, upper-cased
    int page;             // the page shown
    std::vector<std::string> filters;
  } cases[] = {
      // bob's 540 jobs, nine pages linked: the 161 newest of his decide the page.
      {"GETALLJOBS=1&predicate=user&predparam=bO", "BO", 1, {}},
      // Not complete and bob's: only the jobs not complete are read.
      {"GETALLJOBS=2&predicate=user:pending&predparam=b:x", "B", 2, {}},
      // carol's 60 jobs: 32 read, then the document without bob's.
      {"GETALLJOBS=2&predicate=user&predparam=carol", "CAROL", 2, {bobOut}},
      // Nobody's: 32 read, then an empty document.
      {"GETALLJOBS=1&predicate=user&predparam=dave", "DAVE", 1,
       {"<jobs><Comparison><not><or><or user=\"bob\"/><or user=\"carol\"/></or></not></Comparison></jobs>"}},
      // Far past bob's last page (27): the walk would be long, the document leaves out carol's.
      {"GETALLJOBS=200&predicate=user&predparam=b", "B", 27, {carolOut}},
  };
  for (const auto& c : cases) {
    const Asked asked = jobListPage(owners, c.query, true);
    EXPECT_EQ(asked.filters, c.filters) << c.query;
    const Asked everyJobRead = jobListPage(owners, c.query, false);
    EXPECT_EQ(asked.page, everyJobRead.page) << c.query;

    // The rows: the jobs that pass, newest first, the chosen page of 20.
    std::vector<uint32_t> passing;
    size_t walk = 0;  // the jobs not complete (where that counts) until 161 pass
    for (size_t i = owners.size(); i-- > 0;) {
      std::string owner(owners[i].begin(), owners[i].end());
      for (char& ch : owner) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      const uint32_t handle = kFirstHandle + static_cast<uint32_t>(i);
      const bool statePasses = std::string(c.query).find("pending") == std::string::npos ||
                               QueueManager::stateOf(handle) != 0;
      if (statePasses && passing.size() < 161) ++walk;
      if (owner.find(c.pattern) != std::string::npos && statePasses) passing.push_back(handle);
    }
    // The information read: the walk's and the rows' (20 at most).
    EXPECT_LE(asked.infoReads, static_cast<int>(c.filters.empty() ? walk + 20 : 32 + 20)) << c.query;
    const size_t from = std::min(passing.size(), static_cast<size_t>(20 * (c.page - 1)));
    const size_t to = std::min(passing.size(), from + 20);
    EXPECT_EQ(rowsOf(asked.page), std::vector<uint32_t>(passing.begin() + from, passing.begin() + to)) << c.query;
    if (passing.empty()) {
      EXPECT_NE(asked.page.find("No jobs matched"), std::string::npos) << c.query;
    }
  }
}

// The gateway leaves out exactly the owners named, whatever characters they hold; one that an
// attribute cannot carry (a control byte) is not named, and its jobs stay listed.
TEST(OwnerFilter, TheGatewayLeavesOutTheOwnersNamed) {
  std::vector<std::wstring> owners = {L"a&\"b<c>'", L"x\x01y", L"d\u00e9j\u00e0", L"plain", L"plainer"};
  int reads = 0;
  const QueueManager queue(owners, &reads);
  EXPECT_EQ(jobsOfOtherOwners({}), "");
  const std::string filter = jobsOfOtherOwners({"a&\"b<c>'", "x\x01y", "d\xc3\xa9j\xc3\xa0", "plain"});
  std::unordered_map<uint32_t, std::string> listed;
  ASSERT_TRUE(readJobOwners(nrConduit::writeJobList([&] { return queue.workList(); }, filter.c_str()), listed))
      << filter;
  EXPECT_EQ(listed, (std::unordered_map<uint32_t, std::string>{{kFirstHandle + 1, "x\x01y"},
                                                                {kFirstHandle + 4, "plainer"}}))
      << filter;
}
