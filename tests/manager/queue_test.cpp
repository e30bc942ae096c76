// Queue order, task assignment (block sizing, the nearly-finished rule, server limits),
// retention, handles, dependencies and server-group preemption.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "datamodel/records/recordlists.h"
#include "manager/clients.h"
#include "foundation/system/fileops.h"
#include "manager/randomdraw.h"
#include "platform/clock/clock.h"
#include "tests/manager/jobfixture.h"

namespace {

constexpr int64_t kDayMs = 86400000;

class ManagerQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    tzset();
  }
  // Puts the server to work on the job, as the server link does after a transfer.
  void Working(TheServerManager* server, TheJobManager* job) {
    job->AddServerToJob(*server, false, true);
    server->Assignment().SetJob(job);
  }
  std::vector<std::wstring> QueueNames() {
    std::vector<std::wstring> names;
    for (TheJobManager* j : host_.jobs.Queue()) names.push_back(j->Name());
    return names;
  }

  fc::clock::ManualClock clock_;  // wall clock 2014-03-05 07:08:09 UTC
  fc::clock::ScopedClockSource use_{clock_};
  TempDir dir_;
  FakeHost host_{dir_};
};

TEST_F(ManagerQueueTest, OrderByWeightThenSubmissionDateAndTime) {
  nrCServerGroup half;
  ASSERT_TRUE(host_.groups.AddServerGroup(L"Half", half));
  half.SetWeight(0.5f);

  struct Case {
    const wchar_t* name;
    int32_t priority;
    tag_GTIME submitted;
    const wchar_t* group;
  } cases[] = {
      {L"today 0100", 50, MakeTime(2014, 3, 5, 1, 0), L""},
      {L"yesterday 2300", 50, MakeTime(2014, 3, 4, 23, 0), L""},
      {L"priority 30", 30, MakeTime(2014, 3, 1, 0, 0), L""},
      {L"grouped 50", 50, MakeTime(2014, 3, 5, 6, 0), L"Half"},  // weight 25
      {L"tie A", 60, MakeTime(2014, 3, 5, 2, 0), L""},
      {L"tie B", 60, MakeTime(2014, 3, 5, 2, 0), L""},
      {L"tie C", 60, MakeTime(2014, 3, 5, 2, 0), L""},
      {L"earlier month", 60, MakeTime(2014, 2, 28, 23, 59), L""},
  };
  for (const Case& c : cases) {
    JobDesc desc;
    desc.name = c.name;
    desc.priority = c.priority;
    desc.submitted = c.submitted;
    desc.group = c.group;
    ASSERT_NE(host_.AddJob(desc), nullptr);
  }
  const std::vector<std::wstring> expected = {L"grouped 50", L"priority 30",   L"yesterday 2300", L"today 0100",
                                              L"earlier month", L"tie A", L"tie B", L"tie C"};
  EXPECT_EQ(QueueNames(), expected);
  // A priority change re-sorts; jobs that compare equal keep their order.
  TheJobManager* c = host_.jobs.Queue().back();
  ASSERT_TRUE(host_.jobs.SetPriority(c->Handle(), 10));
  EXPECT_EQ(QueueNames().front(), L"tie C");
  // Back among its equals, it keeps the place it had: ties keep their previous order.
  ASSERT_TRUE(host_.jobs.SetPriority(c->Handle(), 60));
  EXPECT_EQ(QueueNames(), (std::vector<std::wstring>{L"grouped 50", L"priority 30", L"yesterday 2300",
                                                     L"today 0100", L"earlier month", L"tie C", L"tie A",
                                                     L"tie B"}));
  EXPECT_FALSE(host_.jobs.SetPriority(12345, 1));

  // A group's weight changes behind the queue's back (weight 100 now): the next job that
  // enters puts the whole queue in order, as a sort with the new job at its end would.
  half.SetWeight(2.0f);
  JobDesc late;
  late.name = L"late 60";
  late.priority = 60;
  late.submitted = MakeTime(2014, 3, 5, 2, 0);
  ASSERT_NE(host_.AddJob(late), nullptr);
  EXPECT_EQ(QueueNames(), (std::vector<std::wstring>{L"priority 30", L"yesterday 2300", L"today 0100",
                                                     L"earlier month", L"tie C", L"tie A", L"tie B",
                                                     L"late 60", L"grouped 50"}));
}

// The queue keeps each job's key and places a new job by a binary search among them. Checked
// against the queue as it was kept before, taking every job's key at every change (the model
// below), over a random run of additions, priority changes, record changes, group weight
// changes, suspends, resumes and removals.
TEST_F(ManagerQueueTest, KeptKeysGiveTheOrderOfTakingEveryKeyAtEveryChange) {
  nrCServerGroup half;
  ASSERT_TRUE(host_.groups.AddServerGroup(L"Half", half));
  half.SetWeight(0.5f);
  nrCServerGroup twice;
  ASSERT_TRUE(host_.groups.AddServerGroup(L"Twice", twice));
  twice.SetWeight(2.0f);

  std::vector<TheJobManager*> model;
  auto modelSort = [&] { std::stable_sort(model.begin(), model.end(), TheJobList::CompareJobs); };
  auto modelEnqueue = [&](TheJobManager* job) {
    if (std::find(model.begin(), model.end(), job) != model.end()) {
      modelSort();
    } else if (std::is_sorted(model.begin(), model.end(), TheJobList::CompareJobs)) {
      model.insert(std::upper_bound(model.begin(), model.end(), job, TheJobList::CompareJobs), job);
    } else {
      model.push_back(job);
      modelSort();
    }
  };
  auto modelDequeue = [&](TheJobManager* job) {
    model.erase(std::remove(model.begin(), model.end(), job), model.end());
    modelSort();
  };

  // The collection as listings leave it: every listing sorts it stably in queue order.
  std::vector<TheJobManager*> listModel;
  auto listedHandles = [&] {
    JobListCopy copy;
    host_.jobs.CopyJobList(copy);
    std::vector<uint32_t> handles;
    for (const JobListCopy::Line& line : copy.lines) handles.push_back(line.handle);
    return handles;
  };
  auto modelHandles = [&] {
    std::stable_sort(listModel.begin(), listModel.end(), TheJobList::CompareJobs);
    std::vector<uint32_t> handles;
    for (TheJobManager* job : listModel) handles.push_back(job->Handle());
    return handles;
  };

  std::mt19937 draw(20140305);
  auto pick = [&](int n) { return static_cast<int>(draw() % static_cast<unsigned>(n)); };
  const int32_t priorities[] = {10, 30, 50, 50, 70};
  const wchar_t* groups[] = {L"", L"", L"Half", L"Twice", L"Missing"};
  std::vector<TheJobManager*> all;
  int made = 0;
  for (int step = 0; step < 400; ++step) {
    const int op = all.empty() ? 0 : pick(8);
    TheJobManager* some = all.empty() ? nullptr : all[static_cast<size_t>(pick(static_cast<int>(all.size())))];
    switch (op) {
      case 0:
      case 1: {
        JobDesc desc;
        desc.name = L"job " + std::to_wstring(made++);
        desc.priority = priorities[pick(5)];
        desc.submitted = MakeTime(2014, 3, 1 + pick(3), pick(3), 0);
        desc.group = groups[pick(5)];
        desc.tasks = 1;
        TheJobManager* job = host_.AddJob(desc);
        ASSERT_NE(job, nullptr);
        all.push_back(job);
        listModel.push_back(job);
        modelEnqueue(job);
        break;
      }
      case 2:
        ASSERT_TRUE(host_.jobs.SetPriority(some->Handle(), priorities[pick(5)]));
        modelSort();
        break;
      case 3:
        // Changed outside the list and reported: the next change of the queue sorts it.
        some->Job()->SetPriority(priorities[pick(5)]);
        some->Record()->Submitted = MakeTime(2014, 3, 1 + pick(3), pick(3), 0);
        host_.jobs.RecordChanged(some);
        break;
      case 4:
        (pick(2) == 0 ? half : twice).SetWeight(0.25f * static_cast<float>(1 + pick(12)));
        break;
      case 5:
        host_.jobs.Dequeue(some);
        modelDequeue(some);
        break;
      case 6:
        host_.jobs.Enqueue(some);
        modelEnqueue(some);
        break;
      case 7:
        model.erase(std::remove(model.begin(), model.end(), some), model.end());
        all.erase(std::remove(all.begin(), all.end(), some), all.end());
        listModel.erase(std::remove(listModel.begin(), listModel.end(), some), listModel.end());
        host_.jobs.RemoveJob(some->Handle());
        break;
    }
    ASSERT_EQ(host_.jobs.Queue(), model) << "after step " << step << ", operation " << op;
    // Listed now and then, so that several changes meet one listing.
    if (pick(3) == 0) {
      ASSERT_EQ(listedHandles(), modelHandles()) << "listed after step " << step << ", operation " << op;
    }
  }
}

// A listing copied in parts, the locks let go between them, lists the queue as one copy
// does: a job added, removed or moved between two parts starts the copy again, so that no job
// is listed twice or left out, and a queue that keeps changing is copied whole after two
// restarts. The gateway's work list is made in parts the same way.
TEST_F(ManagerQueueTest, AListingCopiedInPartsListsTheQueueAsOneCopyDoes) {
  std::vector<TheJobManager*> jobs;
  for (int i = 0; i < 10; ++i) {
    JobDesc desc;
    desc.name = L"part" + std::to_wstring(i);
    desc.submitted = MakeTime(2014, 3, 4, 9, i);
    jobs.push_back(host_.AddJob(desc));
    ASSERT_NE(jobs.back(), nullptr);
  }
  auto handles = [](const JobListCopy& copy) {
    std::vector<uint32_t> out;
    for (const JobListCopy::Line& line : copy.lines) out.push_back(line.handle);
    return out;
  };
  auto whole = [&] {
    JobListCopy copy;
    host_.jobs.CopyJobList(copy);
    return copy;
  };
  struct Case {
    const char* what;
    std::function<void()> between;  // after the first part
  };
  int added = 0;
  const Case cases[] = {
      {"nothing changes", [] {}},
      {"a job is added",
       [&] {
         JobDesc desc;
         desc.name = L"added" + std::to_wstring(added++);
         desc.submitted = MakeTime(2014, 3, 4, 8, 0);  // listed first
         ASSERT_NE(host_.AddJob(desc), nullptr);
       }},
      {"a job is removed", [&] { host_.jobs.RemoveJob(host_.jobs.Jobs()[1]->Handle()); }},
      {"a job moves", [&] { ASSERT_TRUE(host_.jobs.SetPriority(host_.jobs.Jobs().back()->Handle(), 1)); }},
  };
  auto workHandles = [](const nrCJobWList& list) {
    std::vector<uint32_t> out;
    for (const tag_QstJobWList& job : list) out.push_back(job.Handle);
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    JobListCopy parts;
    nrCJobWList work;
    TheJobList::WorkListProgress progress;
    EXPECT_FALSE(host_.jobs.CopyJobListPart(parts, 3));
    EXPECT_FALSE(host_.jobs.FillJobWorkListPart(work, progress, 3));
    c.between();
    int calls = 1;
    while (!host_.jobs.CopyJobListPart(parts, 3)) ++calls;
    int workCalls = 1;
    while (!host_.jobs.FillJobWorkListPart(work, progress, 3)) ++workCalls;
    const JobListCopy one = whole();
    EXPECT_EQ(handles(parts), handles(one));
    EXPECT_EQ(parts.texts, one.texts);
    EXPECT_LE(calls, 1 + static_cast<int>((one.lines.size() + 2) / 3));
    EXPECT_EQ(workHandles(work), handles(one));
    EXPECT_LE(workCalls, 1 + static_cast<int>((one.lines.size() + 2) / 3));
  }

  // Changes between every two parts: after two restarts the rest comes at once.
  JobListCopy parts;
  EXPECT_FALSE(host_.jobs.CopyJobListPart(parts, 2));
  ASSERT_TRUE(host_.jobs.SetPriority(host_.jobs.Jobs().back()->Handle(), 2));
  EXPECT_FALSE(host_.jobs.CopyJobListPart(parts, 2));  // begun again
  EXPECT_EQ(parts.lines.size(), 2u);
  ASSERT_TRUE(host_.jobs.SetPriority(host_.jobs.Jobs().back()->Handle(), 3));
  EXPECT_TRUE(host_.jobs.CopyJobListPart(parts, 2));  // the second restart takes the rest
  EXPECT_EQ(handles(parts), handles(whole()));
}

// The gateway's work list gives each job's name and type name as its record holds them,
// whether they are read from the fields kept beside the job (ASCII that fits) or from the
// record (any other character, or too long to be kept), as the record's texts change.
TEST_F(ManagerQueueTest, TheWorkListGivesTheRecordsNameAndTypeNameHoweverTheyAreKept) {
  TheJobManager* job = host_.AddJob(JobDesc{});
  ASSERT_NE(job, nullptr);
  const struct {
    std::wstring name;
    std::wstring plug;
  } cases[] = {
      {L"plain", L"Command Line Tool"},
      {L"caf\u00e9 \u65e5\u672c", L"Command Line Tool"},
      {L"plain", L"Typ\u00e9"},
      {std::wstring(200, L'n'), L"Command Line Tool"},
      {std::wstring(kListTextSize - 1, L'x'), L"x"},
      {L"", L""},
  };
  for (const auto& c : cases) {
    std::wcscpy(job->Record()->Name, c.name.c_str());
    std::wcscpy(job->Record()->PlugName, c.plug.c_str());
    host_.jobs.RecordChanged(job);
    nrCJobWList work;
    host_.jobs.FillJobWorkList(work);
    ASSERT_EQ(work.size(), 1u);
    EXPECT_EQ(work[0].Name, c.name) << c.name.size();
    EXPECT_EQ(work[0].PlugName, c.plug) << c.name.size();
  }
}

// A work list the gateway gave back is filled again in place: each entry keeps the room of
// its texts, and the list then holds the jobs of now, each field as a new list gives it
// (nothing of an entry written before is carried over).
TEST_F(ManagerQueueTest, AWorkListFilledAgainKeepsItsTextsRoomAndHoldsTheJobsOfNow) {
  const std::wstring longName(60, L'n');
  for (const wchar_t* name : {L"first", L"second", L"third"}) {
    JobDesc desc;
    desc.name = longName + name;
    ASSERT_NE(host_.AddJob(desc), nullptr);
  }
  nrCJobWList work;
  host_.jobs.FillJobWorkList(work);
  ASSERT_EQ(work.size(), 3u);
  std::vector<const wchar_t*> rooms;
  for (tag_QstJobWList& e : work) {
    rooms.push_back(e.Name.data());
    // What a reader may have left in the entries, none of which a job has.
    e.FailedServers = 7;
    e.ActiveServers = 7;
    e.ClientHostUUID = L"left over";
    e.Description = L"left over";
  }
  host_.jobs.RemoveJob(host_.jobs.Jobs()[1]->Handle());
  host_.jobs.FillJobWorkList(work);
  nrCJobWList fresh;
  host_.jobs.FillJobWorkList(fresh);
  ASSERT_EQ(work.size(), fresh.size());
  ASSERT_EQ(work.size(), 2u);
  for (size_t i = 0; i < work.size(); ++i) {
    const tag_QstJobWList &a = work[i], &b = fresh[i];
    EXPECT_EQ(a.Handle, b.Handle);
    EXPECT_EQ(a.State, b.State);
    EXPECT_EQ(a.Name, b.Name);
    EXPECT_EQ(a.Description, b.Description);
    EXPECT_EQ(a.PlugName, b.PlugName);
    EXPECT_EQ(a.Priority, b.Priority);
    EXPECT_EQ(a.NumberTasks, b.NumberTasks);
    EXPECT_EQ(a.TasksCompleted, b.TasksCompleted);
    EXPECT_EQ(a.FailedServers, b.FailedServers);
    EXPECT_EQ(a.ActiveServers, b.ActiveServers);
    EXPECT_EQ(0, std::memcmp(&a.Submitted, &b.Submitted, sizeof a.Submitted));
    EXPECT_EQ(a.User, b.User);
    EXPECT_EQ(a.Computer, b.Computer);
    EXPECT_EQ(a.ClientHostUUID, b.ClientHostUUID);
    EXPECT_EQ(a.Name.data(), rooms[i]) << "entry " << i << " was made anew";
  }
}

// A listing reads each job's name and type name from the fields kept beside the job, not
// from its record kilobytes away: they hold a name as long as any job folder allows, with a
// common type name, as the record's texts change.
TEST_F(ManagerQueueTest, TheLongestNameAJobFolderAllowsIsListedFromTheFieldsKeptBesideTheJob) {
  TheJobManager* job = host_.AddJob(JobDesc{});
  ASSERT_NE(job, nullptr);
  // "<folder><handle> <name>/<name>.xml" within the path limit, the folder's own length aside.
  const std::wstring name((kJobPathLimit - 9 - 1 - 4) / 2, L'n');
  std::wcscpy(job->Record()->Name, name.c_str());
  std::wcscpy(job->Record()->PlugName, L"Command Line Tool");
  host_.jobs.RecordChanged(job);
  const TheJobManager::ListFields& listed = job->ListedFields();
  EXPECT_TRUE(listed.fitted);
  EXPECT_EQ(std::string(listed.texts, listed.nameBytes + listed.plugBytes),
            std::string(name.begin(), name.end()) + "Command Line Tool");
  JobListCopy copy;
  host_.jobs.CopyJobList(copy);
  EXPECT_EQ(copy.texts, std::string(name.begin(), name.end()) + "Command Line Tool");
}

// A listing takes again the place key of a job whose record was reported changed, and of no
// other: a record changed but not reported keeps its place until a server group changes,
// which takes every key again.
TEST_F(ManagerQueueTest, ListingTakesAgainOnlyTheKeysOfChangedJobs) {
  const wchar_t* names[] = {L"a", L"b", L"c", L"d"};
  std::vector<TheJobManager*> jobs;
  for (int i = 0; i < 4; ++i) {
    JobDesc desc;
    desc.name = names[i];
    desc.submitted = MakeTime(2014, 3, 4, 9, i);
    jobs.push_back(host_.AddJob(desc));
    ASSERT_NE(jobs.back(), nullptr);
  }
  auto listed = [&] {
    JobListCopy copy;
    host_.jobs.CopyJobList(copy);
    std::wstring order;
    for (const JobListCopy::Line& line : copy.lines) {
      for (int i = 0; i < 4; ++i) {
        if (jobs[static_cast<size_t>(i)]->Handle() == line.handle) order += names[i];
      }
    }
    return order;
  };
  EXPECT_EQ(listed(), L"abcd");
  // d and a change; only d is reported.
  jobs[3]->Job()->SetPriority(10);
  jobs[0]->Job()->SetPriority(90);
  host_.jobs.RecordChanged(jobs[3]);
  EXPECT_EQ(listed(), L"dabc");
  // b and c change one after the other, both reported, before one listing.
  jobs[1]->Job()->SetPriority(90);
  host_.jobs.RecordChanged(jobs[1]);
  jobs[2]->Job()->SetPriority(5);
  host_.jobs.RecordChanged(jobs[2]);
  EXPECT_EQ(listed(), L"cdab");
  // A server group's change takes every key again: a's priority shows now.
  jobs[0]->Job()->SetPriority(99);
  EXPECT_EQ(listed(), L"cdab");
  nrCServerGroup group;
  ASSERT_TRUE(host_.groups.AddServerGroup(L"Any", group));
  EXPECT_EQ(listed(), L"cdba");
}

// The duplicate-name check and the lookup by handle follow additions, renames (a job record
// replaced) and removals: names compare without case, and a name stays taken while any job
// has it.
TEST_F(ManagerQueueTest, NameAndHandleLookupsFollowRenamesAndRemovals) {
  JobDesc desc;
  desc.name = L"Alpha";
  TheJobManager* alpha = host_.AddJob(desc);
  desc.name = L"Beta";
  TheJobManager* beta = host_.AddJob(desc);
  desc.name = L"BETA";
  TheJobManager* beta2 = host_.AddJob(desc);
  ASSERT_TRUE(alpha != nullptr && beta != nullptr && beta2 != nullptr);
  EXPECT_TRUE(host_.jobs.HasJobNamed(L"aLPHA"));
  EXPECT_TRUE(host_.jobs.HasJobNamed(L"beta"));
  EXPECT_FALSE(host_.jobs.HasJobNamed(L"Alph"));
  EXPECT_FALSE(host_.jobs.HasJobNamed(L"Alphas"));
  EXPECT_FALSE(host_.jobs.HasJobNamed(nullptr));
  EXPECT_EQ(host_.jobs.FindJob(alpha->Handle()), alpha);

  ASSERT_TRUE(alpha->Job()->SetName(L"Gamma"));
  host_.jobs.RecordChanged(alpha);
  EXPECT_FALSE(host_.jobs.HasJobNamed(L"alpha"));
  EXPECT_TRUE(host_.jobs.HasJobNamed(L"GAMMA"));
  EXPECT_EQ(host_.jobs.FindJob(alpha->Handle()), alpha);

  const uint32_t betaHandle = beta->Handle();
  host_.jobs.RemoveJob(betaHandle);
  EXPECT_EQ(host_.jobs.FindJob(betaHandle), nullptr);
  EXPECT_TRUE(host_.jobs.HasJobNamed(L"Beta"));  // the other one
  host_.jobs.RemoveJob(beta2->Handle());
  EXPECT_FALSE(host_.jobs.HasJobNamed(L"Beta"));
  desc.name = L"beta";
  EXPECT_NE(host_.AddJob(desc), nullptr);
  EXPECT_TRUE(host_.jobs.HasJobNamed(L"Beta"));
  EXPECT_EQ(host_.jobs.Count(), 2);
}

// A job whose server "a" has completed tasks of the given time and keeps working on it.
struct SizingCase {
  uint32_t taskMs;
  int otherWorking;   // further servers working on the job
  int expectedBlock;
};

TEST_F(ManagerQueueTest, BlockSizeFollowsTheServersTaskTime) {
  const SizingCase cases[] = {
      {2000, 0, 30},    // max(1000/2000 + 1, 60000/2000)
      {500, 0, 59},     // 120 tasks a minute: the cap
      {60000, 0, 1},    // slower than one task a second overall and 30 s or more
      {30000, 0, 1},
      {30000, 40, 2},   // 41 servers finish more than one task a second: 41000/30000 + 1
      {100, 0, 59},
      {20000, 2, 3},    // max(3000/20000 + 1, 60000/20000)
  };
  uint8_t id = 1;
  int n = 0;
  for (const SizingCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.taskMs) + " ms, " + std::to_string(c.otherWorking) + " more");
    TheServerManager* a = host_.AddServer(L"a", id++);
    JobDesc desc;
    desc.name = L"Sizing " + std::to_wstring(n++);
    // The server's first task carried its switch to the job and took longer.
    desc.table.push_back(MakeTask(1, TASK_COMPLETE, c.taskMs + 1000, a->Handle(), true, 1));
    for (uint32_t t = 2; t <= 5; ++t) desc.table.push_back(MakeTask(t, TASK_COMPLETE, c.taskMs, a->Handle(), false, t));
    for (uint32_t t = 6; t <= 200; ++t) desc.table.push_back(MakeTask(t, TASK_WAITING));
    TheJobManager* job = host_.AddJob(desc);
    ASSERT_NE(job, nullptr);
    Working(a, job);
    for (int k = 0; k < c.otherWorking; ++k) Working(host_.AddServer(L"b", id++), job);
    // The first turn measures the switch cost and hands out one task.
    ASSERT_TRUE(job->AssignTasks(*a, a->Assignment()));
    EXPECT_EQ(a->Assignment().Block().count, 1);
    EXPECT_EQ(job->Job()->GetServer(a->Handle())->SrvContextSwitch, 1000u);
    job->ReturnBlock(*a, a->Assignment().Block());
    a->Assignment().ClearBlock();
    ASSERT_TRUE(job->AssignTasks(*a, a->Assignment()));
    EXPECT_EQ(a->Assignment().Block().count, c.expectedBlock);
  }
}

TEST_F(ManagerQueueTest, BlocksCanBeSwitchedOffByManagerAndJob) {
  struct Case {
    bool dontBlock;
    uint32_t flags;
    int block;
  } cases[] = {{false, 0, 30},
               {true, 0, 1},
               {true, JOB_OVERRIDEBLOCKINGTASKS | JOB_ENABLEBLOCKINGTASKS, 30},
               {false, JOB_OVERRIDEBLOCKINGTASKS, 1}};
  uint8_t id = 1;
  int n = 0;
  for (const Case& c : cases) {
    host_.settings.DontBlockTasks = c.dontBlock;
    TheServerManager* a = host_.AddServer(L"a", id++);
    JobDesc desc;
    desc.name = L"Blocks " + std::to_wstring(n++);
    desc.flags |= c.flags;
    for (uint32_t t = 1; t <= 4; ++t) desc.table.push_back(MakeTask(t, TASK_COMPLETE, 2000, a->Handle(), false, t));
    for (uint32_t t = 5; t <= 100; ++t) desc.table.push_back(MakeTask(t, TASK_WAITING));
    TheJobManager* job = host_.AddJob(desc);
    Working(a, job);
    job->Job()->GetServer(a->Handle())->SrvContextSwitch = 150;  // switch cost known
    ASSERT_TRUE(job->AssignTasks(*a, a->Assignment()));
    EXPECT_EQ(a->Assignment().Block().count, c.block) << n;
  }
}

TEST_F(ManagerQueueTest, NearlyFinishedJobDoesNotTakeANewServer) {
  TheServerManager* a = host_.AddServer(L"a", 1);
  TheServerManager* b = host_.AddServer(L"b", 2);
  TheServerManager* c = host_.AddServer(L"c", 3);
  JobDesc desc;
  desc.table = {MakeTask(1, TASK_COMPLETE, 60000, a->Handle(), false, 1),
                MakeTask(2, TASK_COMPLETE, 60000, b->Handle(), false, 2),
                MakeTask(3, TASK_ASSIGNED, 0, a->Handle(), false, 3), MakeTask(4, TASK_WAITING)};
  TheJobManager* job = host_.AddJob(desc);
  Working(a, job);
  Working(b, job);
  // 1 task left, 1 assigned, 2 servers at 60 s: 60000 x 1 / 2 + 60000 = 90000 < 2 x 60000.
  EXPECT_FALSE(job->AssignTasks(*c, c->Assignment()));
  EXPECT_FALSE(job->AssignTasks(*c, c->Assignment()));
  EXPECT_TRUE(c->IsSkipped(job));
  const std::wstring log = host_.LogText();
  EXPECT_EQ(Occurrences(log, L"Skip assignment to server c."), 1u);
  EXPECT_EQ(Occurrences(log, L"1 tasks left, 2 servers already working on it. Job should complete in 90 seconds."), 1u);

  host_.settings.DisableContextSwitch = true;
  EXPECT_TRUE(job->AssignTasks(*c, c->Assignment()));
  EXPECT_EQ(c->Assignment().Job(), job);
  // Continuing on the job takes it off the server's skip list.
  job->ReturnBlock(*c, c->Assignment().Block());
  c->Assignment().ClearBlock();
  host_.settings.DisableContextSwitch = false;
  EXPECT_TRUE(job->AssignTasks(*c, c->Assignment()));
  EXPECT_FALSE(c->IsSkipped(job));
}

TEST_F(ManagerQueueTest, NearlyFinishedCheckDoesNotOverflow) {
  // One-hour tasks with 1194 left: 3600000 x 1194 passes 2^32, which must not wrap into a
  // small "remaining" time.
  TheServerManager* a = host_.AddServer(L"a", 1);
  TheServerManager* c = host_.AddServer(L"c", 2);
  JobDesc desc;
  desc.table.push_back(MakeTask(1, TASK_COMPLETE, 3600000, a->Handle(), false, 1));
  for (uint32_t t = 2; t <= 1195; ++t) desc.table.push_back(MakeTask(t, TASK_WAITING));
  TheJobManager* job = host_.AddJob(desc);
  Working(a, job);
  EXPECT_TRUE(job->AssignTasks(*c, c->Assignment()));
  // A job of priority 0 is never held back by the rule.
  JobDesc low = desc;
  low.name = L"Low";
  low.priority = 0;
  low.table = {MakeTask(1, TASK_COMPLETE, 60000, a->Handle(), false, 1), MakeTask(2, TASK_WAITING)};
  TheJobManager* lowJob = host_.AddJob(low);
  TheServerManager* d = host_.AddServer(L"d", 3);
  Working(host_.AddServer(L"e", 4), lowJob);
  EXPECT_TRUE(lowJob->AssignTasks(*d, d->Assignment()));
}

TEST_F(ManagerQueueTest, ServerLimitsAndNonConcurrentJobs) {
  struct Case {
    int32_t jobLimit;
    bool useManagerLimit;
    int32_t managerLimit;
    uint32_t flags;
    int working;
    bool accepted;
  } cases[] = {
      {2, true, 10, 0, 2, false},  // the job's own limit wins over the manager's
      {2, true, 10, 0, 1, true},
      {0, true, 2, 0, 2, false},
      {0, true, 2, 0, 1, true},
      {0, false, 2, 0, 5, true},
      {0, true, 0, 0, 5, true},    // a manager limit of 0 means none
      {0, false, 0, JOB_NONCONCURRENT, 1, false},
      {0, false, 0, JOB_NONCONCURRENT, 0, true},
  };
  uint8_t id = 1;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    host_.settings.UseServerLimit = c.useManagerLimit;
    host_.settings.ServerLimit = c.managerLimit;
    JobDesc desc;
    desc.name = L"Limits " + std::to_wstring(n++);
    desc.serverLimit = c.jobLimit;
    desc.flags |= c.flags;
    desc.tasks = 10;
    TheJobManager* job = host_.AddJob(desc);
    for (int k = 0; k < c.working; ++k) Working(host_.AddServer(L"w", id++), job);
    TheServerManager* fresh = host_.AddServer(L"new", id++);
    EXPECT_EQ(job->AssignTasks(*fresh, fresh->Assignment()), c.accepted);
  }
}

TEST_F(ManagerQueueTest, OfferGoesToTheFirstJobThatCanTakeTheServer) {
  TheServerManager* s = host_.AddServer(L"s", 1);
  JobDesc done;
  done.name = L"Done";
  done.priority = 1;
  done.table = {MakeTask(1, TASK_COMPLETE, 1000)};
  host_.AddJob(done);
  JobDesc waiting;
  waiting.name = L"Waiting";
  waiting.priority = 2;
  TheJobManager* blocker = host_.AddJob(waiting);
  JobDesc dependent;
  dependent.name = L"Dependent";
  dependent.priority = 3;
  dependent.flags |= JOB_HASDEPENDENCIES;
  TheJobManager* dep = host_.AddJob(dependent);
  dep->Job()->AddDependency(blocker->Handle());
  JobDesc later;
  later.name = L"Later";
  later.priority = 4;
  host_.AddJob(later);

  EXPECT_EQ(QueueNames(), (std::vector<std::wstring>{L"Waiting", L"Dependent", L"Later"}));
  ASSERT_TRUE(host_.jobs.AssignServer(*s, s->Assignment()));
  EXPECT_EQ(s->Assignment().Job(), blocker);
  EXPECT_TRUE(host_.jobs.IsBlockedByDependency(dep));
  // A dependency on a job that is not in the list does not block.
  JobDesc free;
  free.name = L"Free";
  TheJobManager* f = host_.AddJob(free);
  f->Job()->AddDependency(0x7FFF0000u);
  EXPECT_FALSE(host_.jobs.IsBlockedByDependency(f));
  // Without the dependency flag the first check warns once and lets the job pass.
  JobDesc unflagged;
  unflagged.name = L"Unflagged";
  TheJobManager* u = host_.AddJob(unflagged);
  u->Job()->AddDependency(blocker->Handle());
  EXPECT_FALSE(host_.jobs.IsBlockedByDependency(u));
  EXPECT_TRUE(host_.jobs.IsBlockedByDependency(u));
  EXPECT_EQ(Occurrences(host_.LogText(), L"Job Unflagged waits for other jobs"), 1u);

  host_.jobs.RemoveDependencyEverywhere(blocker->Handle());
  EXPECT_TRUE(host_.Notified(kUpdateJobDependencies, dep->HandleText()));
  EXPECT_TRUE(host_.Notified(kUpdateJob, u->HandleText()));
  EXPECT_FALSE(host_.jobs.IsBlockedByDependency(dep));
}

// Offers on a mixed queue: suspended jobs, jobs complete by their tasks (a suspended one too:
// the completion check comes first), a job blocked by a dependency, a suspended job with an
// unflagged dependency (warned, as any check of it warns), a job with every task out, then
// the jobs that take the servers, in queue order.
TEST_F(ManagerQueueTest, OffersOnAMixedQueueGoToTheJobsThatCanTakeThemInOrder) {
  struct Entry {
    const wchar_t* name;
    uint32_t flags;
    std::vector<tagJOBTASKS> table;
    bool dependsOnActive;
  };
  const std::vector<tagJOBTASKS> waiting = {MakeTask(1, TASK_WAITING), MakeTask(2, TASK_WAITING)};
  const std::vector<tagJOBTASKS> done = {MakeTask(1, TASK_COMPLETE, 1000), MakeTask(2, TASK_COMPLETE, 1000)};
  const Entry entries[] = {
      {L"Suspended", JOB_SUSPENDED, waiting, false},
      {L"SuspendedDone", JOB_SUSPENDED, done, false},
      {L"Done", 0, done, false},
      {L"Dependent", JOB_HASDEPENDENCIES, waiting, true},
      {L"SuspendedUnflagged", JOB_SUSPENDED, waiting, true},
      {L"AllOut", 0, {MakeTask(1, TASK_ASSIGNED, 0, MakeMac(9))}, false},
      {L"Active", 0, waiting, false},
      {L"Later", 0, waiting, false},
  };
  std::map<std::wstring, TheJobManager*> jobs;
  int priority = 1;
  for (const Entry& e : entries) {
    JobDesc desc;
    desc.name = e.name;
    desc.priority = priority++;
    desc.flags |= e.flags;
    desc.table = e.table;
    jobs[e.name] = host_.AddJob(desc);
    ASSERT_NE(jobs[e.name], nullptr);
  }
  for (const Entry& e : entries) {
    if (e.dependsOnActive) jobs[e.name]->Job()->AddDependency(jobs[L"Active"]->Handle());
  }
  auto offer = [&](const wchar_t* name, uint8_t id) -> std::wstring {
    TheServerManager* s = host_.AddServer(name, id);
    if (!host_.jobs.AssignServer(*s, s->Assignment())) return L"(none)";
    return s->Assignment().Job() != nullptr ? s->Assignment().Job()->Name() : L"(no job)";
  };

  EXPECT_EQ(offer(L"s1", 1), L"Active");
  EXPECT_TRUE(jobs[L"SuspendedDone"]->Record()->Flags & JOB_COMPLETE);
  EXPECT_TRUE(jobs[L"Done"]->Record()->Flags & JOB_COMPLETE);
  EXPECT_EQ(Occurrences(host_.LogText(), L"Job SuspendedUnflagged waits for other jobs"), 1u);
  EXPECT_EQ(offer(L"s2", 2), L"Active");
  jobs[L"Active"]->Job()->SetFlag(JOB_SUSPENDED);
  EXPECT_EQ(offer(L"s3", 3), L"Later");
  jobs[L"Suspended"]->Job()->ResetFlag(JOB_SUSPENDED);
  EXPECT_EQ(offer(L"s4", 4), L"Suspended");
  EXPECT_FALSE(jobs[L"Dependent"]->Record()->Flags & JOB_COMPLETE);
  EXPECT_EQ(Occurrences(host_.LogText(), L"Job SuspendedUnflagged waits for other jobs"), 1u);
}

// An offer reads no dependency list of a suspended job whose check cannot warn (its dependency
// flag is set, or it was warned), and asks no suspended job to take the server. A suspended
// job without the flag is still checked: the check may warn it, which uses up its one pass.
TEST_F(ManagerQueueTest, AnOfferAsksNoSuspendedJobAndReadsOnlyDependenciesThatMayWarn) {
  constexpr int kEach = 30;
  JobDesc active;
  active.name = L"Active";
  active.priority = 9;
  TheJobManager* target = host_.AddJob(active);
  ASSERT_NE(target, nullptr);
  for (int i = 0; i < 2 * kEach; ++i) {
    JobDesc desc;
    desc.name = L"Idle" + std::to_wstring(i);
    desc.priority = 1;
    desc.flags |= JOB_SUSPENDED | (i < kEach ? JOB_HASDEPENDENCIES : 0u);
    TheJobManager* job = host_.AddJob(desc);
    ASSERT_NE(job, nullptr);
    if (i < kEach) job->Job()->AddDependency(target->Handle());
  }
  TheServerManager* s = host_.AddServer(L"s", 1);
  const TheJobList::OfferWork before = host_.jobs.OfferWorkDone();
  ASSERT_TRUE(host_.jobs.AssignServer(*s, s->Assignment()));
  EXPECT_EQ(s->Assignment().Job(), target);
  EXPECT_EQ(host_.jobs.OfferWorkDone().assignChecks - before.assignChecks, 1u);
  EXPECT_EQ(host_.jobs.OfferWorkDone().dependencyChecks - before.dependencyChecks, static_cast<uint64_t>(kEach) + 1);
}

TEST_F(ManagerQueueTest, NewHandlesAvoidArchivedAndReservedHandles) {
  gManagerSeedRandom(1234);
  const uint32_t first = host_.jobs.NewHandle();
  const uint32_t second = host_.jobs.NewHandle();
  for (uint32_t h : {first, second}) {
    EXPECT_NE(h, 0u);
    EXPECT_LT(h, 0x80000000u);
  }
  // The same draws with the first handle archived.
  gManagerSeedRandom(1234);
  tag_QstArchJobList archived{};
  archived.Handle = first;
  host_.archive.Add(&archived, 1);
  EXPECT_NE(host_.jobs.NewHandle(), first);
  // The same draws with the first handle reserved for a submission under way.
  host_.archive.Reset();
  gManagerSeedRandom(1234);
  EXPECT_EQ(host_.jobs.ReserveHandle(), first);
  gManagerSeedRandom(1234);
  EXPECT_NE(host_.jobs.NewHandle(), first);
  host_.jobs.ReleaseHandle(first);
  gManagerSeedRandom(1234);
  EXPECT_EQ(host_.jobs.NewHandle(), first);
}

// Retention: a complete job that ended some time ago, under the manager's and the job's
// own settings.
struct RetentionCase {
  const char* what;
  uint32_t handling;
  uint32_t archiveDays;
  uint32_t deleteDays;
  int64_t endedAgoMs;
  uint32_t flags;
  uint32_t ownArchive;
  uint32_t ownDelete;
  int action;  // 0 keep, 1 delete, 2 archive
};

TEST_F(ManagerQueueTest, RetentionCountsWholeDays) {
  const RetentionCase cases[] = {
      {"archive after 3 days, ended 2 days ago", 4, 3, 7, 2 * kDayMs + 3600000, 0, 0, 0, 0},
      {"archive after 3 days, ended 3 days ago", 4, 3, 7, 3 * kDayMs, 0, 0, 0, 2},
      {"archive after 3 days, ended a day short", 4, 3, 7, 3 * kDayMs - 1000, 0, 0, 0, 0},
      {"delete after 31 days, ended 40 days ago", 2, 4, 31, 40 * kDayMs, 0, 0, 0, 1},
      {"archive after 2 days, ended a month and 2 days ago", 4, 2, 7, 33 * kDayMs, 0, 0, 0, 2},
      {"delete at once", 1, 4, 7, 0, 0, 0, 0, 1},
      {"archive at once", 3, 4, 7, 0, 0, 0, 0, 2},
      {"keep", 0, 4, 7, 400 * kDayMs, 0, 0, 0, 0},
      {"left in the queue", 1, 4, 7, 400 * kDayMs, JOB_LEAVEINQUEUE, 0, 0, 0},
      {"job deletes when done", 3, 4, 7, 0, JOB_DELETEWHENDONE, 0, 0, 1},
      {"job archives when done", 1, 4, 7, 0, JOB_ARCHIVEWHENDONE, 0, 0, 2},
      {"job's own days not reached keep it", 1, 4, 7, kDayMs, JOB_DELETEAFTERDAYS, 0, 5, 0},
      {"job's own delete days reached", 0, 4, 7, 5 * kDayMs, JOB_DELETEAFTERDAYS, 0, 5, 1},
      {"job's own archive days reached", 0, 4, 7, 6 * kDayMs, JOB_ARCHIVEAFTERDAYS, 6, 0, 2},
  };
  int n = 0;
  for (const RetentionCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    FakeHost host(dir);
    host.settings.DefJobHandling = c.handling;
    host.settings.ArchiveDays = c.archiveDays;
    host.settings.DeleteDays = c.deleteDays;
    JobDesc desc;
    desc.name = L"Done " + std::to_wstring(n++);
    desc.table = {MakeTask(1, TASK_COMPLETE, 1000)};
    desc.flags = c.flags;
    desc.archiveDays = c.ownArchive;
    desc.deleteDays = c.ownDelete;
    desc.ended = gLocalTimeFromWallMs(clock_.WallMs() - c.endedAgoMs);
    TheJobManager* job = host.AddJob(desc);
    ASSERT_NE(job, nullptr);
    ASSERT_TRUE(job->Record()->Flags & JOB_COMPLETE);
    EXPECT_EQ(host.jobs.Update(), c.action != 0);
    EXPECT_EQ(host.removals, c.action != 0 ? std::vector<uint32_t>{job->Handle()} : std::vector<uint32_t>{});
    const bool archived = FolderHasEntries(dir.WPath() + L"/Archive/");
    EXPECT_EQ(archived, c.action == 2);
    if (c.action == 1) {
      EXPECT_NE(host.LogText().find(L"deleted after its retention time"), std::wstring::npos);
    }
  }
}

TEST_F(ManagerQueueTest, RetentionRemovesOneJobPerPass) {
  host_.settings.DefJobHandling = 1;
  for (int i = 0; i < 2; ++i) {
    JobDesc desc;
    desc.name = L"Done " + std::to_wstring(i);
    desc.table = {MakeTask(1, TASK_COMPLETE, 1000)};
    host_.AddJob(desc);
  }
  EXPECT_TRUE(host_.jobs.Update());
  EXPECT_EQ(host_.removals.size(), 1u);
  host_.jobs.RemoveJob(host_.removals[0]);
  EXPECT_TRUE(host_.jobs.Update());
  EXPECT_EQ(host_.removals.size(), 2u);
  EXPECT_NE(host_.removals[0], host_.removals[1]);
}

// The retention pass after a change looks at the jobs that changed, not at the whole queue:
// a job that completes is removed at the next pass, a job enqueued again leaves the queue
// order, and the completed jobs kept for their days are looked at again once the walk over
// every job is due (a day later here, archived then). The queue lists what it holds after
// each change.
TEST_F(ManagerQueueTest, RetentionLooksAtTheJobsThatChangedAndAtEveryJobOnceAWhile) {
  host_.settings.DefJobHandling = 4;  // archive after days
  host_.settings.ArchiveDays = 1;
  constexpr int kWaiting = 300;
  std::vector<TheJobManager*> waiting;
  for (int i = 0; i < kWaiting; ++i) {
    JobDesc desc;
    desc.name = L"Waiting " + std::to_wstring(i);
    desc.tasks = 2;
    waiting.push_back(host_.AddJob(desc));
    ASSERT_NE(waiting.back(), nullptr);
  }
  JobDesc kept;
  kept.name = L"Kept";
  kept.table = {MakeTask(1, TASK_COMPLETE, 1000)};
  kept.ended = gLocalTimeFromWallMs(clock_.WallMs() - 3600000);
  TheJobManager* keptJob = host_.AddJob(kept);
  ASSERT_NE(keptJob, nullptr);
  // The first pass looks at every job: each was added.
  EXPECT_FALSE(host_.jobs.Update());
  const uint64_t first = host_.jobs.RetentionLooks();
  EXPECT_GE(first, static_cast<uint64_t>(kWaiting + 1));
  for (int i = 0; i < 50; ++i) EXPECT_FALSE(host_.jobs.Update());
  EXPECT_EQ(host_.jobs.RetentionLooks(), first) << "passes with nothing changed";

  // One job completes and deletes itself when done: the next pass removes it, looking at
  // that job alone.
  TheJobManager* done = waiting[kWaiting / 2];
  done->Job()->SetFlag(JOB_DELETEWHENDONE);
  for (int t = 0; t < done->Tasks()->TaskCount(); ++t) (*done->Tasks())[t].State = TASK_COMPLETE;
  ASSERT_TRUE(done->CheckComplete());
  EXPECT_TRUE(host_.jobs.Update());
  EXPECT_EQ(host_.removals, std::vector<uint32_t>{done->Handle()});
  EXPECT_LE(host_.jobs.RetentionLooks(), first + 2);
  const uint32_t removed = done->Handle();
  host_.jobs.RemoveJob(removed);
  EXPECT_FALSE(host_.jobs.Update());
  std::vector<uint32_t> listed;
  for (TheJobManager* job : host_.jobs.Jobs()) listed.push_back(job->Handle());
  EXPECT_EQ(listed.size(), static_cast<size_t>(kWaiting));
  EXPECT_EQ(std::count(listed.begin(), listed.end(), removed), 0);
  EXPECT_TRUE(host_.jobs.HasJob(keptJob->Handle()));

  // A job dequeued and enqueued again is unqueued by the next pass (logged), alone.
  TheJobManager* again = waiting[7];
  host_.jobs.Dequeue(again);
  host_.jobs.Enqueue(again);
  ASSERT_TRUE(again->Queued());
  const uint64_t before = host_.jobs.RetentionLooks();
  EXPECT_FALSE(host_.jobs.Update());
  EXPECT_FALSE(again->Queued());
  EXPECT_LE(host_.jobs.RetentionLooks(), before + 2);

  // A day on, the kept job's days are reached: the walk over every job archives it.
  clock_.AdvanceMs(24 * 3600000);
  EXPECT_TRUE(host_.jobs.Update());
  EXPECT_EQ(host_.removals.back(), keptJob->Handle());
  EXPECT_TRUE(FolderHasEntries(dir_.WPath() + L"/Archive/"));
}

// Server-group preemption compares weight(group job) >= weight(running job): a group job
// takes a member server from a job of the same or a lower weight number, that is from a job
// of the same or a HIGHER importance, and leaves jobs with a higher weight number alone.
TEST_F(ManagerQueueTest, GroupJobPreemptionComparesWeightsAsWritten) {
  struct Case {
    int32_t groupPriority;
    int32_t runningPriority;
    const wchar_t* runningGroup;
    bool taken;
  } cases[] = {
      {50, 30, L"", true},        // the less important group job takes the server
      {30, 30, L"", true},
      {10, 30, L"", false},       // the more important group job does not
      {50, 30, L"Render", false},  // same group
      {50, 30, L"Other", false},   // the other group holds the server too
      {50, 30, L"Lonely", true},   // a group that does not hold it
      {50, 30, L"Gone", false},    // a group that does not exist
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    TempDir dir;
    FakeHost host(dir);
    TheServerManager* server = host.AddServer(L"node1", 1);
    nrCServerGroup g;
    host.groups.AddServerGroup(L"Render", g);
    g.AddServer(server->Handle(), L"node1");
    g.SetSuspendExisting(true);
    nrCServerGroup other;
    host.groups.AddServerGroup(L"Other", other);
    other.AddServer(server->Handle(), L"node1");
    nrCServerGroup lonely;
    host.groups.AddServerGroup(L"Lonely", lonely);

    JobDesc running;
    running.name = L"Running";
    running.priority = c.runningPriority;
    running.group = c.runningGroup;
    TheJobManager* m = host.AddJob(running);
    Working(server, m);
    JobDesc grouped;
    grouped.name = L"Grouped";
    grouped.priority = c.groupPriority;
    grouped.group = L"Render";
    grouped.flags = 0;
    TheJobManager* j = host.AddJob(grouped);
    const std::wstring pair = L" " + std::wstring(server->HandleStr());
    EXPECT_EQ(host.Notified(kUpdateServerFailedOnJob, m->HandleText() + pair), c.taken);
    EXPECT_EQ(host.Notified(kUpdateServerAddedToJob, j->HandleText() + pair), c.taken);
    EXPECT_EQ(j->Job()->GetServer(server->Handle()) != nullptr, c.taken);
    if (c.taken) {
      EXPECT_FALSE(m->Job()->GetServer(server->Handle())->SrvRTFailed);  // released again
    }
    ++n;
  }
}

}  // namespace
