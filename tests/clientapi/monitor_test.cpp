// The monitor cache against a fake manager that answers from a small queue, with real
// notifications over UDP to the interface's listener.
#include <gtest/gtest.h>
#include <malloc.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clientapi/monitor.h"
#include "foundation/core/wformat.h"
#include "tests/clientapi/apitest.h"
#include "tests/clientapi/queuefake.h"

namespace {

using apitest::kUpdate;
using apitest::Notification;
using apitest::UpdateData;

const tag_GMAC kNode1 = apitest::Mac(0x02);
const tag_GMAC kNode2 = apitest::Mac(0x03);

// The program's callback: records the updates it gets, in order.
class UpdateRecorder : public doZadCallBack {
 public:
  std::function<void(uint32_t)> onUpdate;
  void UpdateSpecific(uint32_t type, wchar_t* text) override {
    if (onUpdate) onUpdate(type);
    std::lock_guard<std::mutex> g(m_);
    updates_.push_back(fc::WFormat(L"%u %s", type, text));
    cv_.notify_all();
  }
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, std::chrono::seconds(5), [&] { return updates_.size() >= n; });
  }
  size_t Count() {
    std::lock_guard<std::mutex> g(m_);
    return updates_.size();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::wstring> updates_;
};

std::string MacText(const tag_GMAC& mac) { return fc::WideToUtf8(gMacToCondensedText(mac)); }

class MonitorCache : public ::testing::Test {
 protected:
  void SetUp() override {
    queue.jobs = {{26, 1, L"Frames", 50, {kNode1}, {kNode1}}, {27, 3, L"Stills"}};
    queue.servers = {{kNode1, L"node1"}, {kNode2, L"node2"}};
    manager.Respond([this](const std::string& line) { return queue.Answer(line); });
    api.SetCallBack(&cache);
    ASSERT_TRUE(api.Connect(manager.Port(), 0, 0, L"127.0.0.1", true));
  }
  // The cache is the interface's callback and goes first: the listener lets go of it (and
  // of the program behind it) before either is destroyed, whatever a test left undelivered.
  void TearDown() override { api.SetCallBack(nullptr); }

  // Sends an update and waits until the program has it (the cache applied it first).
  void Notify(uint32_t type, const std::string& text) {
    const std::string packet = Notification(kUpdate, UpdateData(type, text));
    ASSERT_TRUE(apitest::SendDatagram(api.ListenerPort(), packet.data(), packet.size()));
    ASSERT_TRUE(program.WaitFor(++sent));
  }
  void Change(const std::function<void(queuefake::Queue&)>& f) {
    std::lock_guard<std::mutex> g(queue.m);
    f(queue);
  }
  // Lines the cache sent to the manager since the last call.
  std::vector<std::string> Asked() {
    auto lines = manager.Lines();
    manager.ClearLines();
    return lines;
  }

  queuefake::Queue queue;
  fake::FakeManager manager;
  nrManagerApiImp api;
  UpdateRecorder program;
  nrCMonitorImp cache{&api, nullptr, &program};
  size_t sent = 0;
};

TEST_F(MonitorCache, NotificationsBeforeTheFirstRefreshOnlyReachTheProgram) {
  Notify(9, "26");
  Notify(3, "");
  EXPECT_EQ(cache.GetJobCount(), 0);
  EXPECT_TRUE(Asked().empty());
}

TEST_F(MonitorCache, ACachedRecordIsReadWithoutAnExchangeAndOnlyOnceLoaded) {
  ASSERT_TRUE(cache.Refresh());
  Asked();
  tag_XmlJob record{};
  EXPECT_FALSE(cache.GetCachedJobRecord(0, &record));
  EXPECT_TRUE(Asked().empty());
  EXPECT_EQ(cache.LoadJobInfos(1), 1);
  EXPECT_EQ(Asked().size(), 1u);
  ASSERT_TRUE(cache.GetCachedJobRecord(0, &record));
  EXPECT_EQ(record.JobHandle, 26u);
  EXPECT_EQ(std::wstring(record.UnicodeName), L"Frames");
  EXPECT_FALSE(cache.GetCachedJobRecord(1, &record));
  EXPECT_FALSE(cache.GetCachedJobRecord(2, &record));
  EXPECT_TRUE(Asked().empty());
}

TEST_F(MonitorCache, RefreshLoadsJobsAndServersAndUpdatesKeepThemCurrent) {
  ASSERT_TRUE(cache.Refresh());
  ASSERT_EQ(cache.GetJobCount(), 2);
  QSString::CStr name;
  ASSERT_TRUE(cache.GetJobName(1, name));
  EXPECT_EQ(name, L"Stills");
  EXPECT_EQ(cache.GetJobState(1), 3);
  EXPECT_EQ(cache.GetJobHandle(2), 0xFFFFFFFFu);
  EXPECT_EQ(cache.GetServerCount(), 2);
  ASSERT_TRUE(cache.GetServerNameByMac(kNode2, name));
  EXPECT_EQ(name, L"node2");
  Asked();

  tag_XmlJob record{};
  // A new job is added and the order follows the manager's.
  Change([](queuefake::Queue& q) { q.jobs.insert(q.jobs.begin(), {28, 1, L"Late"}); });
  Notify(9, "28");
  ASSERT_EQ(cache.GetJobCount(), 3);
  EXPECT_EQ(cache.GetJobHandle(0), 28u);
  // A priority change is applied locally and not sent back.
  Notify(15, "26 40");
  ASSERT_TRUE(cache.GetJobRecordByHandle(26, &record));
  EXPECT_EQ(record.JobPriority, 40);
  // Suspended, then resumed.
  Notify(14, "26 3");
  EXPECT_EQ(cache.GetJobStateByHandle(26), 3);
  ASSERT_TRUE(cache.GetJobRecordByHandle(26, &record));
  EXPECT_TRUE(record.Flags & JOB_SUSPENDED);
  Notify(14, "26 2");
  ASSERT_TRUE(cache.GetJobRecordByHandle(26, &record));
  EXPECT_FALSE(record.Flags & JOB_SUSPENDED);
  // Progress of a task block.
  Notify(22, "26 7 1500");
  ASSERT_TRUE(cache.GetJobRecordByHandle(26, &record));
  EXPECT_EQ(record.TasksCompleted, 7);
  EXPECT_EQ(cache.GetAverageTaskTimeByHandle(26), 1500);
  // Flags replaced.
  Notify(18, "26 00000108");
  ASSERT_TRUE(cache.GetJobRecordByHandle(26, &record));
  EXPECT_EQ(record.Flags, 0x108u);
  // A server starts on job 26 and leaves it.
  Notify(13, "26 " + MacText(kNode2));
  EXPECT_EQ(cache.GetServerStateByMac(kNode2), 2);
  EXPECT_EQ(cache.GetJobStateByHandle(26), 2);
  Notify(12, "26 " + MacText(kNode2));
  EXPECT_EQ(cache.GetServerStateByMac(kNode2), 1);
  EXPECT_EQ(cache.GetJobStateByHandle(26), 1);
  Notify(27, MacText(kNode2));
  EXPECT_EQ(cache.GetServerStateByMac(kNode2), 3);
  // A server's information arrives again: its entry is fetched anew.
  Change([](queuefake::Queue& q) { q.servers[1].name = L"node2b"; });
  Notify(25, MacText(kNode2));
  ASSERT_TRUE(cache.GetServerNameByMac(kNode2, name));
  EXPECT_EQ(name, L"node2b");
  Notify(28, MacText(kNode2));
  EXPECT_EQ(cache.FindServer(kNode2), -1);
  // Job 27 leaves the queue; the manager reorders the rest.
  Notify(8, "27");
  EXPECT_EQ(cache.FindJob(27), -1);
  Change([](queuefake::Queue& q) {
    q.jobs.erase(q.jobs.begin() + 2);
    std::swap(q.jobs[0], q.jobs[1]);
  });
  Notify(6, "");
  ASSERT_EQ(cache.GetJobCount(), 2);
  EXPECT_EQ(cache.GetJobHandle(0), 26u);

  for (const std::string& line : Asked()) {
    EXPECT_EQ(line.rfind("get ", 0), 0u) << "the cache only reads: " << line;
  }
}

TEST_F(MonitorCache, ServersJoiningFailingAndLeavingAJob) {
  ASSERT_TRUE(cache.Refresh());
  const std::string job27 = "27 " + MacText(kNode2);
  EXPECT_EQ(cache.GetFailedServerCountByHandle(27), 0);
  Notify(20, job27);  // added to the job's servers
  tag_nrServer server{};
  ASSERT_TRUE(cache.GetServerRecordByMac(kNode2, &server));
  EXPECT_EQ(server.CurrentJob, 27u);
  Notify(21, job27);  // failed there
  EXPECT_EQ(cache.GetJobStateByHandle(27), 4);
  EXPECT_EQ(cache.GetFailedServerCountByHandle(27), 1);
  Notify(19, job27);  // removed from the job
  EXPECT_EQ(cache.GetFailedServerCountByHandle(27), 0);
  Notify(11, "27");  // complete
  EXPECT_EQ(cache.GetJobStateByHandle(27), 0);
  for (const std::string& line : Asked()) {
    EXPECT_EQ(line.rfind("get ", 0), 0u) << "the cache only reads: " << line;
  }
}

TEST_F(MonitorCache, AJobObjectKeepsNotificationsHeldUntilReleased) {
  ASSERT_TRUE(cache.Refresh());
  const int i = cache.FindJob(26);
  auto* job = dynamic_cast<nrCJob*>(cache.GetJobObject(i));
  ASSERT_NE(job, nullptr);
  ASSERT_NE(job->Tasks(), nullptr);
  EXPECT_EQ(job->Tasks()->TaskCount(), 3);
  ASSERT_EQ(job->Tasks()->TaskNamesCount(), 3);
  EXPECT_STREQ(job->Tasks()->GetTaskNames()[2].name, L"frame 30");
  EXPECT_EQ(cache.GetAverageTaskTime(i), 1200);
  EXPECT_TRUE(api.UpdatesHeld());

  // A notification meanwhile is received but not applied.
  const std::string packet = Notification(kUpdate, UpdateData(15, "26 77"));
  ASSERT_TRUE(apitest::SendDatagram(api.ListenerPort(), packet.data(), packet.size()));
  ASSERT_TRUE(api.WaitForNotifications(1, 5000));
  EXPECT_EQ(job->Priority(), 50);
  EXPECT_EQ(program.Count(), 0u);

  // A fresh object comes from the cache without asking the manager, and holds again.
  Asked();
  EXPECT_EQ(cache.GetJobObject(i), job);
  EXPECT_TRUE(Asked().empty());
  cache.ReleaseUpdates();
  EXPECT_TRUE(api.UpdatesHeld());
  EXPECT_EQ(program.Count(), 0u);
  cache.ReleaseUpdates();
  EXPECT_FALSE(api.UpdatesHeld());
  EXPECT_EQ(program.Count(), 1u);
  EXPECT_EQ(job->Priority(), 77);
}

TEST_F(MonitorCache, AFailedJobObjectReleasesTheHold) {
  ASSERT_TRUE(cache.Refresh());
  Change([](queuefake::Queue& q) { q.jobs.erase(q.jobs.begin()); });
  EXPECT_EQ(cache.GetJobObjectByHandle(26), nullptr);
  EXPECT_FALSE(api.UpdatesHeld());
  EXPECT_EQ(cache.GetJobObject(5), nullptr);
  EXPECT_FALSE(api.UpdatesHeld());
}

TEST_F(MonitorCache, ServerStatesFollowTheScheduleAndTheCachedJobs) {
  Change([](queuefake::Queue& q) {
    q.servers[0].status = 2;
    q.servers[0].currentJob = 99;  // a job the cache does not hold
    q.servers[1].offSchedule = true;
  });
  ASSERT_TRUE(cache.Refresh());
  EXPECT_EQ(cache.GetServerStateByMac(kNode1), 3);
  EXPECT_EQ(cache.GetServerStateByMac(kNode2), 4);
  EXPECT_EQ(cache.GetServerState(7), 0);
}

TEST_F(MonitorCache, ServerErrorsAreFetchedOnceThenServedFromTheCache) {
  ASSERT_TRUE(cache.Refresh());
  EXPECT_EQ(cache.LoadJobInfos(), 2);  // the jobs' information, which the error lookup reads
  Asked();
  QSString::CStr text;
  EXPECT_TRUE(cache.GetJobServerErrorByHandle(26, kNode1, text));
  EXPECT_EQ(text, L"Out of memory");
  EXPECT_EQ(Asked(), std::vector<std::string>{"get jobsrverrorlst 26\r\n"});
  EXPECT_TRUE(cache.GetJobServerErrorByHandle(26, kNode1, text));
  EXPECT_EQ(text, L"Out of memory");
  EXPECT_TRUE(Asked().empty());
  // A server that did not fail on the job has no message.
  EXPECT_FALSE(cache.GetJobServerErrorByHandle(26, kNode2, text));
  EXPECT_EQ(text, L"");
}

// Refresh takes the whole job list in one exchange, whatever the number of jobs: names and
// states come with it, and no job's information is asked for. A record is fetched when it is
// first used; LoadJobInfos fetches the others once.
TEST_F(MonitorCache, RefreshTakesTheJobListInOneExchange) {
  Change([](queuefake::Queue& q) {
    for (uint32_t h = 100; h < 130; ++h) q.jobs.push_back({h, 1, L"Job " + std::to_wstring(h)});
  });
  Asked();
  ASSERT_TRUE(cache.Refresh());
  auto count = [](const std::vector<std::string>& lines, const std::string& start) {
    int n = 0;
    for (const std::string& line : lines) n += line.rfind(start, 0) == 0 ? 1 : 0;
    return n;
  };
  std::vector<std::string> asked = Asked();
  EXPECT_EQ(count(asked, "get joblist"), 1);
  EXPECT_EQ(count(asked, "get jobinfo"), 0);
  EXPECT_EQ(count(asked, "get jobstate"), 0);
  ASSERT_EQ(cache.GetJobCount(), 32);
  QSString::CStr name;
  ASSERT_TRUE(cache.GetJobName(31, name));
  EXPECT_EQ(name, L"Job 129");
  EXPECT_EQ(cache.GetJobState(1), 3);

  tag_XmlJob record{};
  ASSERT_TRUE(cache.GetJobRecordByHandle(26, &record));
  EXPECT_EQ(record.JobPriority, 50);
  EXPECT_EQ(count(Asked(), "get jobinfo 26"), 1);
  EXPECT_EQ(cache.LoadJobInfos(), 31);
  asked = Asked();
  EXPECT_EQ(count(asked, "get jobinfo"), 31);
  EXPECT_EQ(count(asked, "get jobinfo 26"), 0);
  EXPECT_EQ(cache.LoadJobInfos(), 0);
  EXPECT_TRUE(Asked().empty());
  ASSERT_TRUE(cache.GetJobRecordByHandle(129, &record));
  EXPECT_TRUE(Asked().empty());
}

// A program that shows one job loads that job alone: no job list is read, the job's slots and
// its full object answer, the servers are listed; a job the manager does not have is not kept,
// and a later Refresh reads the whole queue again.
TEST_F(MonitorCache, RefreshJobReadsThatJobAlone) {
  Change([](queuefake::Queue& q) {
    for (uint32_t h = 100; h < 130; ++h) q.jobs.push_back({h, 1, L"Job " + std::to_wstring(h)});
  });
  Asked();
  ASSERT_TRUE(cache.RefreshJob(26));
  for (const std::string& line : Asked()) {
    EXPECT_NE(line.rfind("get joblist", 0), 0u) << line;
    EXPECT_NE(line.rfind("get jobhlist", 0), 0u) << line;
  }
  ASSERT_EQ(cache.GetJobCount(), 1);
  QSString::CStr name;
  ASSERT_TRUE(cache.GetJobNameByHandle(26, name));
  EXPECT_EQ(name, L"Frames");
  EXPECT_EQ(cache.GetJobStateByHandle(26), 1);
  EXPECT_EQ(cache.GetServerCount(), 2);
  EXPECT_NE(cache.GetServerStateByMac(kNode1), 0);
  nrXml* object = cache.GetJobObjectByHandle(26);
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(dynamic_cast<nrCJob*>(object)->Job()->JobHandle, 26u);
  cache.ReleaseUpdates();
  EXPECT_FALSE(cache.GetJobNameByHandle(27, name));

  ASSERT_TRUE(cache.RefreshJob(0x7777));
  EXPECT_EQ(cache.GetJobCount(), 0);
  EXPECT_EQ(cache.GetServerCount(), 2);
  ASSERT_TRUE(cache.Refresh());
  EXPECT_EQ(cache.GetJobCount(), 32);
}

// The memory the C library hands out (its arenas and its mapped blocks).
size_t HeldMemory() {
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

// A long queue's cache holds each job's entry and the list's bytes of its name, not a wide
// copy of it (four bytes a character), and lets go of everything else the reading took.
TEST_F(MonitorCache, ALongQueueIsHeldAtTheLengthOfItsNames) {
  constexpr int kJobs = 8000;
  const auto name = [](int i) { return L"list" + std::to_wstring(100000 + i) + L"-" + std::wstring(80, L'n'); };
  Change([&](queuefake::Queue& q) {
    q.jobs.clear();
    for (int i = 0; i < kJobs; ++i) q.jobs.push_back({static_cast<uint32_t>(1000 + i), 1, name(i)});
  });
  // The list is long: a sanitizer build on a busy machine may take longer than the
  // interface's usual wait to send and read it. The wait guards nothing here.
  api.SetWaitLimit(240000);
  // What the manager's answer leaves behind (its lines, the fake's buffers) is there before
  // the count starts: a first cache reads the same list.
  {
    nrCMonitorImp first(&api, nullptr, nullptr);
    ASSERT_TRUE(first.Refresh());
  }
  const size_t before = HeldMemory();
  nrCMonitorImp cache2(&api, nullptr, nullptr);
  ASSERT_TRUE(cache2.Refresh());
  short state = 0;
  EXPECT_TRUE(api.GetJobState(1000, &state));  // the fake has let go of its answer
  const size_t after = HeldMemory();
  const size_t held = after > before ? after - before : 0;
  ASSERT_EQ(cache2.GetJobCount(), kJobs + 0);
  QSString::CStr shown;
  ASSERT_TRUE(cache2.GetJobName(kJobs - 1, shown));
  EXPECT_EQ(std::wstring(shown.Data()), name(kJobs - 1));
  // Each entry: its record with a block header and rounding, its place in the list, the
  // name's bytes and zero; the blocks of names, the last at most as large as those before it
  // and at least 64 KiB, partly filled.
  constexpr size_t kBlockHeader = 2 * sizeof(size_t) + 16;
  const size_t nameBytes = name(0).size() + 1;
  const size_t expected =
      kJobs * (sizeof(JOBDATA) + kBlockHeader + sizeof(JOBDATA*)) + 2 * kJobs * nameBytes + 64 * 1024;
  EXPECT_LE(held, expected);
}

// A program refreshes on a thread of its own: while the manager has not answered, the cache
// goes on answering from what it holds, and the new list replaces it once it has arrived.
TEST_F(MonitorCache, ARefreshOnAnotherThreadLeavesTheCacheReadable) {
  ASSERT_TRUE(cache.Refresh());
  std::mutex m;
  std::condition_variable cv;
  bool answer = false;
  manager.Respond([&](const std::string& line) {
    if (line.rfind("get joblist", 0) == 0) {
      std::unique_lock<std::mutex> g(m);
      cv.wait_for(g, std::chrono::seconds(10), [&] { return answer; });
    }
    return queue.Answer(line);
  });
  Change([](queuefake::Queue& q) { q.jobs.insert(q.jobs.begin(), {28, 1, L"Late"}); });
  Asked();
  std::thread refresher([&] { EXPECT_TRUE(cache.Refresh()); });
  ASSERT_TRUE(manager.WaitLine("get joblist compressed\r\n"));
  auto reading = std::async(std::launch::async, [&] { return cache.GetJobCount(); });
  const bool answered = reading.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  {
    std::lock_guard<std::mutex> g(m);
    answer = true;
  }
  cv.notify_all();
  refresher.join();
  EXPECT_TRUE(answered) << "the cache was locked while the manager had not answered";
  // The reader saw a whole list, the old one or the new one, never a half-made one.
  const int seen = reading.get();
  EXPECT_TRUE(seen == 2 || seen == 3) << seen;
  ASSERT_EQ(cache.GetJobCount(), 3);
  EXPECT_EQ(cache.GetJobHandle(0), 28u);
}

}  // namespace
