// A client's edit of a job is written to disk after the queue lock is released and answered
// once it is there: other clients are answered meanwhile, the writes of one job keep their
// order, a write that fails is answered and logged as a failure, task status lines are on
// disk before the change that wrote them is answered, and so is a restart of a job.
#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include "foundation/logs/nrsyslog.h"
#include "foundation/archive/compress.h"
#include "foundation/system/files.h"
#include "tests/foundation/logs/held_writer.h"
#include "tests/manager/protocol/protocolfixture.h"

// Every fsync of this program goes through here: the flush of one folder can be made to
// fail (EIO), as a disk that cannot write it would (gFailingFolder: the folder's path as
// /proc names its descriptors, empty for none; its first gSparedFlushes flushes pass, the
// next gFailedFlushes fail, and later ones pass again). While gFlushed is set, the path of
// every flush is added to it.
std::mutex gFailingFolderLock;
std::string gFailingFolder;
int gSparedFlushes = 0;
int gFailedFlushes = 0;
std::vector<std::string>* gFlushed = nullptr;
extern "C" int fsync(int fd) {
  {
    std::lock_guard<std::mutex> hold(gFailingFolderLock);
    if (!gFailingFolder.empty() || gFlushed != nullptr) {
      char target[4096];
      const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
      if (gFlushed != nullptr && n > 0) gFlushed->emplace_back(target, static_cast<size_t>(n));
      if (n > 0 && std::string(target, static_cast<size_t>(n)) == gFailingFolder) {
        if (gSparedFlushes > 0) {
          --gSparedFlushes;
        } else if (gFailedFlushes > 0) {
          --gFailedFlushes;
          errno = EIO;
          return -1;
        }
      }
    }
  }
  return static_cast<int>(syscall(SYS_fsync, fd));
}

// Folders under gUnlistedPrefix cannot be listed (EACCES), as under a permission that the
// manager lost; with gJobFilesStay, job files (".xml") under it cannot be removed either.
std::string gUnlistedPrefix;  // guarded by gFailingFolderLock
bool gJobFilesStay = false;   // guarded by gFailingFolderLock
bool RefusedUnderPrefix(const char* path, bool jobFile) {
  std::lock_guard<std::mutex> hold(gFailingFolderLock);
  if (gUnlistedPrefix.empty() || std::string(path).rfind(gUnlistedPrefix, 0) != 0) return false;
  if (jobFile) {
    const std::string name = path;
    if (!gJobFilesStay || name.size() < 4 || name.compare(name.size() - 4, 4, ".xml") != 0) return false;
  }
  errno = EACCES;
  return true;
}
extern "C" DIR* opendir(const char* name) {
  if (RefusedUnderPrefix(name, false)) return nullptr;
  const int fd = ::open(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) ::close(fd);
  return dir;
}
extern "C" int unlink(const char* name) noexcept {
  if (RefusedUnderPrefix(name, true)) return -1;
  return ::unlinkat(AT_FDCWD, name, 0);
}

namespace {

struct TwoJobs {
  uint32_t edited = 0;
  uint32_t other = 0;
  std::string file;  // the edited job's job file
};

// A job file as the manager stores it (see AJobFileHoldsTheseBytes).
const char kPinnedJobFile[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>\r\n"
    "<Job>\r\n"
    "    <!--quillstone Job Description File-->\r\n"
    "    <JobInfo>\r\n"
    "        <Version>2010</Version>\r\n"
    "        <JobHandle>(handle)</JobHandle>\r\n"
    "        <Name>Pinned</Name>\r\n"
    "        <Description>*</Description>\r\n"
    "        <JobPriority>50</JobPriority>\r\n"
    "        <User>*</User>\r\n"
    "        <Computer>*</Computer>\r\n"
    "        <LastUpdated>(now)</LastUpdated>\r\n"
    "        <Submitted>2014/03/04-09:30:00:0000-00</Submitted>\r\n"
    "        <Started>0000/00/00-00:00:00:0000-00</Started>\r\n"
    "        <Ended>0000/00/00-00:00:00:0000-00</Ended>\r\n"
    "        <NumberTasks>3</NumberTasks>\r\n"
    "        <TasksCompleted>0</TasksCompleted>\r\n"
    "        <Encoding>utf-8</Encoding>\r\n"
    "        <!--Version 2016 Data-->\r\n"
    "        <SrvLimitCount>0</SrvLimitCount>\r\n"
    "        <ArchiveAfterDays>No</ArchiveAfterDays>\r\n"
    "        <DeleteAfterDays>No</DeleteAfterDays>\r\n"
    "        <DeleteDays>0</DeleteDays>\r\n"
    "        <ArchiveDays>0</ArchiveDays>\r\n"
    "        <AssignedSrvGrp></AssignedSrvGrp>\r\n"
    "        <ConduitClientHostUUID></ConduitClientHostUUID>\r\n"
    "    </JobInfo>\r\n"
    "    <JobFlags>\r\n"
    "        <Active>Yes</Active>\r\n"
    "        <Complete>No</Complete>\r\n"
    "        <NonConcurrent>No</NonConcurrent>\r\n"
    "        <NonStoppable>No</NonStoppable>\r\n"
    "        <IgnoreJobShare>No</IgnoreJobShare>\r\n"
    "        <JobHasDependencies>No</JobHasDependencies>\r\n"
    "        <ZipArchive>No</ZipArchive>\r\n"
    "        <LeaveInQueue>No</LeaveInQueue>\r\n"
    "        <ArchiveWhenDone>No</ArchiveWhenDone>\r\n"
    "        <DeleteWhenDone>No</DeleteWhenDone>\r\n"
    "        <OverrideBlockingTasks>No</OverrideBlockingTasks>\r\n"
    "        <EnableBlockingTasks>No</EnableBlockingTasks>\r\n"
    "    </JobFlags>\r\n"
    "    <Archive />\r\n"
    "    <Plugin>\r\n"
    "        <PlugName>CmdJob</PlugName>\r\n"
    "        <PlugVersion>300</PlugVersion>\r\n"
    "    </Plugin>\r\n"
    "    <Alerts>\r\n"
    "        <Enabled>0</Enabled>\r\n"
    "        <Failure>No</Failure>\r\n"
    "        <Progress>No</Progress>\r\n"
    "        <Completion>No</Completion>\r\n"
    "        <NthTask>0</NthTask>\r\n"
    "        <SendEmail>No</SendEmail>\r\n"
    "        <IncludeSummary>No</IncludeSummary>\r\n"
    "        <EmailFrom></EmailFrom>\r\n"
    "        <EmailTo></EmailTo>\r\n"
    "        <EmailServer></EmailServer>\r\n"
    "    </Alerts>\r\n"
    "    <Servers All=\"Yes\" />\r\n"
    "    <DependsOn />\r\n"
    "    <!--Task Specific Data-->\r\n"
    "    <JobDetails />\r\n"
    "    <JobTasks>\r\n"
    "        <!--hTask State Elapsed ContextSwitch AppSpecific Assigned Server-->\r\n"
    "        <Tasks>&#x0A;"
    "00000001 00000000 00000000 0 00000000 2014/03/04-10:00:00:0000-00 0000000000000000&#x0A;"
    "00000002 00000000 00000000 0 00000000 2014/03/04-10:00:00:0000-00 0000000000000000&#x0A;"
    "00000003 00000000 00000000 0 00000000 2014/03/04-10:00:00:0000-00 0000000000000000&#x0A;"
    "</Tasks>\r\n"
    "    </JobTasks>\r\n"
    "</Job>\r\n";

class JobStoreTest : public ProtocolTest {
 protected:
  TwoJobs SubmitTwo(ScriptClient& c) {
    TwoJobs jobs;
    JobDesc spec;
    spec.name = L"Edited";
    jobs.edited = Submit(c, spec);
    spec.name = L"Other";
    jobs.other = Submit(c, spec);
    SimpleLockGuard guard(manager_->QueueLock());
    jobs.file = fc::WideToUtf8(manager_->Jobs().FindJob(jobs.edited)->JobFilePath());
    return jobs;
  }

  // A job of four tasks whose first two are done, in its job log and (as a listing leaves
  // the job's document, its task table put in, and a later edit saves) in its job file.
  uint32_t SubmitWithTwoDone(ScriptClient& c, const wchar_t* name, std::wstring& file) {
    JobDesc spec;
    spec.name = name;
    const uint32_t h = Submit(c, spec);
    SimpleLockGuard guard(manager_->QueueLock());
    TheJobManager* job = manager_->Jobs().FindJob(h);
    if (job == nullptr) return 0;
    for (int i : {0, 1}) {
      (*job->Tasks())[i].State = TASK_COMPLETE;
      (*job->Tasks())[i].Elapsed = 100;
    }
    job->WriteTaskStatus();
    if (!job->FlushJobLog() || !job->Job()->SaveTaskTable() || !job->Save(false)) return 0;
    file = job->JobFilePath();
    return h;
  }
};

// Holds the writes of one job file at the write hook, the first `count` of them, each until
// it is released; the others go through.
class HeldWrites {
 public:
  HeldWrites(std::string path, int count) : path_(std::move(path)), count_(count) {
    TheJobManager::SetJobFileWriteHookForTests([this](const std::wstring& p) { Hold(fc::WideToUtf8(p)); });
  }
  ~HeldWrites() {
    ReleaseAll();
    TheJobManager::SetJobFileWriteHookForTests(nullptr);
  }
  HeldWrites(const HeldWrites&) = delete;
  HeldWrites& operator=(const HeldWrites&) = delete;

  // Whether n writes have come to the hook (a bound for a write that never comes).
  bool WaitHeld(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return held_ >= n; });
  }
  // Lets the oldest write still held go on.
  void ReleaseNext() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++released_;
    changed_.notify_all();
  }
  void ReleaseAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = count_;
    changed_.notify_all();
  }

 private:
  void Hold(const std::string& path) {
    if (path != path_) return;
    std::unique_lock<std::mutex> lock(mutex_);
    if (held_ >= count_) return;
    const int mine = held_++;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_ > mine; });
  }

  const std::string path_;
  const int count_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int held_ = 0;
  int released_ = 0;
};

std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The manager log's lines, as its callbacks see them.
class LogLines : public nrSysLogCB {
 public:
  void Log(uint32_t, const wchar_t* text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.emplace_back(text);
  }
  void LogComplete() override {}
  bool Has(const std::wstring& part) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::wstring& line : lines_) {
      if (line.find(part) != std::wstring::npos) return true;
    }
    return false;
  }

 private:
  std::mutex mutex_;
  std::vector<std::wstring> lines_;
};

// A job's folder copied as it stands (the manager killed at this moment), then loaded the
// way a manager that starts afresh loads it, on a root of its own.
class Reloaded {
 public:
  // Copies the folder of the job at that job file path.
  explicit Reloaded(const std::wstring& jobFile) {
    const std::string file = fc::WideToUtf8(jobFile);
    const size_t slash = file.rfind('/');
    const std::string folder = file.substr(0, slash);
    const std::string target = root_.Path() + "/Jobs/" + folder.substr(folder.rfind('/') + 1);
    std::filesystem::copy(folder, target);
    file_ = fc::Utf8ToWide(target + file.substr(slash));
  }
  // The job as the start recovers it; owned by the reloading host's list.
  TheJobManager* Load() {
    TheJobManager* job = host_.jobs.LoadJob(file_.c_str());
    if (job != nullptr) host_.jobs.AddJob(job);
    return job;
  }
  FakeHost& Host() { return host_; }
  // The copied job file and job log.
  std::string JobFile() const { return fc::WideToUtf8(file_); }
  std::string LogFile() const { return JobFile().substr(0, JobFile().size() - 4) + ".log"; }

 private:
  TempDir root_;
  FakeHost host_{root_};
  std::wstring file_;
};

// While it lives, the flushes of this file or folder fail: all of them, or the `failed`
// ones after the first `spared`.
class FailingFlush {
 public:
  explicit FailingFlush(const std::string& path, int spared = 0, int failed = INT_MAX) {
    std::lock_guard<std::mutex> hold(gFailingFolderLock);
    gFailingFolder = std::filesystem::canonical(path).string();
    gSparedFlushes = spared;
    gFailedFlushes = failed;
  }
  ~FailingFlush() {
    std::lock_guard<std::mutex> hold(gFailingFolderLock);
    gFailingFolder.clear();
  }
  FailingFlush(const FailingFlush&) = delete;
  FailingFlush& operator=(const FailingFlush&) = delete;
};

// The same for the folder of this job file.
class FailingFolderFlush : public FailingFlush {
 public:
  explicit FailingFolderFlush(const std::wstring& jobFile, int spared = 0, int failed = INT_MAX)
      : FailingFlush(std::filesystem::path(fc::WideToUtf8(jobFile)).parent_path().string(), spared, failed) {}
};

// While it lives, the folders under this one cannot be listed, and with jobFilesStay no
// job file under it can be removed.
class UnlistedFolders {
 public:
  UnlistedFolders(const std::wstring& folder, bool jobFilesStay) {
    std::lock_guard<std::mutex> hold(gFailingFolderLock);
    gUnlistedPrefix = fc::WideToUtf8(folder);
    gJobFilesStay = jobFilesStay;
  }
  ~UnlistedFolders() {
    std::lock_guard<std::mutex> hold(gFailingFolderLock);
    gUnlistedPrefix.clear();
    gJobFilesStay = false;
  }
  UnlistedFolders(const UnlistedFolders&) = delete;
  UnlistedFolders& operator=(const UnlistedFolders&) = delete;
};

// The job files under this folder, as the next start finds them.
std::vector<std::string> JobFilesUnder(const std::wstring& folder) {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(fc::WideToUtf8(folder))) {
    if (entry.path().extension() == ".xml") files.push_back(entry.path().string());
  }
  return files;
}

void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The states of a job's tasks, in table order.
std::vector<int32_t> States(TheJobManager& job) {
  std::vector<int32_t> states;
  for (int i = 0; i < job.Tasks()->TaskCount(); ++i) states.push_back((*job.Tasks())[i].State);
  return states;
}

}  // namespace

// A submitted job is stored with three flushes of the queue folder's tree: its job file, its
// folder (the job file's entry and those made in it before) and the queue folder (the job
// folder's entry). (The job folder was flushed twice, with nothing made in it between.) The
// queue folder's flush is under way by the time the job file is written: it runs while the
// job is prepared (it waited for the job file and its folder before).
TEST_F(JobStoreTest, ASubmittedJobIsStoredWithThreeFlushes) {
  auto c = LoggedIn();
  const std::string queue = std::filesystem::canonical(fc::WideToUtf8(manager_->JobFolder())).string();
  std::vector<std::string> flushed;
  const auto flushedOfTheQueue = [&] {
    std::lock_guard<std::mutex> hold(gFailingFolderLock);
    std::vector<std::string> of;
    for (const std::string& path : flushed) {
      if (path.compare(0, queue.size(), queue) == 0) of.push_back(path);
    }
    return of;
  };
  {
    std::lock_guard<std::mutex> hold(gFailingFolderLock);
    gFlushed = &flushed;
  }
  // At the job file's write: whether the queue folder's flush came (waited for, as it runs
  // on a thread of its own).
  std::optional<bool> queueFlushedFirst;
  TheJobManager::SetJobFileWriteHookForTests([&](const std::wstring&) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool seen = false;
    while (!seen && std::chrono::steady_clock::now() < until) {
      const std::vector<std::string> of = flushedOfTheQueue();
      seen = std::find(of.begin(), of.end(), queue) != of.end();
      if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!queueFlushedFirst) queueFlushedFirst = seen;
  });
  JobDesc spec;
  spec.name = L"Flushed";
  const uint32_t handle = Submit(*c, spec);
  TheJobManager::SetJobFileWriteHookForTests(nullptr);
  const std::vector<std::string> ofTheQueue = flushedOfTheQueue();
  {
    std::lock_guard<std::mutex> hold(gFailingFolderLock);
    gFlushed = nullptr;
  }
  ASSERT_NE(handle, 0u);
  std::string folder;
  {
    SimpleLockGuard guard(manager_->QueueLock());
    folder = std::filesystem::canonical(fc::WideToUtf8(manager_->Jobs().FindJob(handle)->Folder())).string();
  }
  ASSERT_EQ(ofTheQueue.size(), 3u) << ::testing::PrintToString(ofTheQueue);
  EXPECT_EQ(ofTheQueue[0], queue);
  // The job file is flushed as the temporary file it is written to before it is renamed.
  EXPECT_EQ(ofTheQueue[1].compare(0, folder.size() + 1, folder + "/"), 0) << ofTheQueue[1];
  EXPECT_EQ(ofTheQueue[2], folder);
  EXPECT_EQ(queueFlushedFirst, std::optional<bool>(true));
}

// A submitted job's file, byte for byte, as stored and as stored again after an edit (its
// document kept packed between the two): the file form, four blanks a level, an element with
// one text on one line, CR LF line ends. The handle and the time stamped at each store are
// the run's own.
TEST_F(JobStoreTest, AJobFileHoldsTheseBytes) {
  auto c = LoggedIn();
  JobDesc spec;
  spec.name = L"Pinned";
  spec.tasks = 3;
  const uint32_t handle = Submit(*c, spec);
  ASSERT_NE(handle, 0u);
  std::string path;
  {
    SimpleLockGuard guard(manager_->QueueLock());
    path = fc::WideToUtf8(manager_->Jobs().FindJob(handle)->JobFilePath());
  }
  const auto ownValuesOut = [&](std::string bytes) {
    const std::regex stamped("<LastUpdated>\\d{4}/\\d\\d/\\d\\d-\\d\\d:\\d\\d:\\d\\d:\\d{4}-\\d\\d</LastUpdated>");
    bytes = std::regex_replace(bytes, stamped, "<LastUpdated>(now)</LastUpdated>");
    const std::string ownHandle = "<JobHandle>" + std::to_string(handle) + "</JobHandle>";
    const size_t at = bytes.find(ownHandle);
    if (at != std::string::npos) bytes.replace(at, ownHandle.size(), "<JobHandle>(handle)</JobHandle>");
    return bytes;
  };
  const std::string expected = kPinnedJobFile;
  EXPECT_EQ(ownValuesOut(FileBytes(path)), expected);
  EXPECT_EQ(c->Command("new controller yes").substr(0, 3), "201");
  EXPECT_EQ(c->Command("set jobpriority " + std::to_string(handle) + " 70"), "200 OK");
  std::string edited = expected;
  const std::string priority = "<JobPriority>50</JobPriority>";
  ASSERT_NE(edited.find(priority), std::string::npos);
  edited.replace(edited.find(priority), priority.size(), "<JobPriority>70</JobPriority>");
  EXPECT_EQ(ownValuesOut(FileBytes(path)), edited);
}

// A restart answered and the manager killed at once: the next start finds every task
// waiting, although the job file's task table and the job log held tasks 1 and 2 done; and
// a task done after that start is still done after the next kill. Both stores of the
// restart count: the job file's task table brings it back when the new job log lost its
// status block (its write torn), and the job log's block when the job file is the one from
// before the restart.
TEST_F(JobStoreTest, ARestartIsStoredBeforeItIsAnswered) {
  auto c = LoggedIn();
  std::wstring file;
  const uint32_t h = SubmitWithTwoDone(*c, L"Again", file);
  ASSERT_NE(h, 0u);
  // A restart that cannot be stored is refused and leaves the job as it was.
  {
    const std::string path = fc::WideToUtf8(file);
    ASSERT_EQ(::rename(path.c_str(), (path + ".kept").c_str()), 0);
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
    std::ofstream(path + "/entry") << "x";  // a folder where the file goes: its rename fails
    EXPECT_EQ(c->Command("new jobstate " + std::to_string(h)), "500 The job file could not be written.");
    ::unlink((path + "/entry").c_str());
    ::rmdir(path.c_str());
    ASSERT_EQ(::rename((path + ".kept").c_str(), path.c_str()), 0);
    SimpleLockGuard guard(manager_->QueueLock());
    TheJobManager* job = manager_->Jobs().FindJob(h);
    EXPECT_EQ(States(*job), (std::vector<int32_t>{TASK_COMPLETE, TASK_COMPLETE, TASK_WAITING, TASK_WAITING}));
    EXPECT_EQ((*job->Tasks())[1].Elapsed, 100u);
  }
  const std::string before = FileBytes(fc::WideToUtf8(file));
  std::optional<Reloaded> first;
  std::optional<Reloaded> fileAlone;
  std::optional<Reloaded> logAlone;
  {
    // Nothing reaches the files after the answer but what the answer waited for.
    HeldLogWriter writer;
    ASSERT_TRUE(writer.Held());
    ASSERT_EQ(c->Command("new jobstate " + std::to_string(h)), "200 OK");
    first.emplace(file);
    fileAlone.emplace(file);
    logAlone.emplace(file);
  }
  TheJobManager* job = first->Load();
  ASSERT_NE(job, nullptr);
  EXPECT_EQ(States(*job), (std::vector<int32_t>{TASK_WAITING, TASK_WAITING, TASK_WAITING, TASK_WAITING}));
  EXPECT_EQ(job->Record()->TasksCompleted, 0);
  EXPECT_EQ(job->Record()->Flags & JOB_COMPLETE, 0u);
  {
    const std::string log = FileBytes(fileAlone->LogFile());
    const size_t second = log.find(fc::WideToUtf16LE(L"STA TS:00000002"));
    EXPECT_NE(second, std::string::npos) << "the job log holds no status block";
    if (second != std::string::npos) WriteBytes(fileAlone->LogFile(), log.substr(0, second + 9));
    WriteBytes(logAlone->JobFile(), before);
  }
  for (Reloaded* alone : {&*fileAlone, &*logAlone}) {
    SCOPED_TRACE(alone == &*fileAlone ? "the job file with a torn job log" : "the job log with the job file of before");
    TheJobManager* restarted = alone->Load();
    ASSERT_NE(restarted, nullptr);
    EXPECT_EQ(States(*restarted), (std::vector<int32_t>{TASK_WAITING, TASK_WAITING, TASK_WAITING, TASK_WAITING}));
    EXPECT_EQ(restarted->Record()->TasksCompleted, 0);
  }

  // The started manager has task 1 done, then it is killed too.
  TheServerManager* server = first->Host().AddServer(L"srv", 1);
  ASSERT_TRUE(job->AssignTasks(*server, server->Assignment()));
  job->BlockComplete(*server, server->Assignment().Block());
  ASSERT_TRUE(job->FlushJobLog());
  Reloaded second(job->JobFilePath());
  TheJobManager* again = second.Load();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(States(*again), (std::vector<int32_t>{TASK_COMPLETE, TASK_WAITING, TASK_WAITING, TASK_WAITING}));
  EXPECT_EQ(again->Record()->TasksCompleted, 1);
}

// A restart whose job file cannot be flushed to disk (its folder's flush fails once the
// new file has taken the old one's place) is refused, and the job file is as it was: a
// start after a kill finds the job as the refusal left it, suspended with two tasks done.
TEST_F(JobStoreTest, ARefusedRestartLeavesTheJobFileAsItWas) {
  auto c = LoggedIn();
  ASSERT_EQ(c->Command("new controller yes"), "201 OK");
  std::wstring file;
  const uint32_t h = SubmitWithTwoDone(*c, L"Refused", file);
  ASSERT_NE(h, 0u);
  ASSERT_EQ(c->Command("set jobstate " + std::to_string(h) + " 1"), "200 OK");
  const std::string before = FileBytes(fc::WideToUtf8(file));
  {
    FailingFolderFlush failing(file);
    EXPECT_EQ(c->Command("new jobstate " + std::to_string(h)), "500 The job file could not be written.");
  }
  EXPECT_TRUE(FileBytes(fc::WideToUtf8(file)) == before) << "the job file holds the refused restart";
  {
    SimpleLockGuard guard(manager_->QueueLock());
    TheJobManager* job = manager_->Jobs().FindJob(h);
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(States(*job), (std::vector<int32_t>{TASK_COMPLETE, TASK_COMPLETE, TASK_WAITING, TASK_WAITING}));
    EXPECT_NE(job->Record()->Flags & JOB_SUSPENDED, 0u);
  }
  Reloaded killed(file);
  TheJobManager* job = killed.Load();
  ASSERT_NE(job, nullptr);
  EXPECT_EQ(States(*job), (std::vector<int32_t>{TASK_COMPLETE, TASK_COMPLETE, TASK_WAITING, TASK_WAITING}));
  EXPECT_EQ(job->Record()->TasksCompleted, 2);
  EXPECT_NE(job->Record()->Flags & JOB_SUSPENDED, 0u);
}

// Once its job file holds the restart, a restart stands: when the job file's second write
// (the counts as the restart left them) cannot be flushed, the restart is still answered as
// done, which is what a start after a kill finds.
TEST_F(JobStoreTest, AStoredRestartIsAnsweredAsDoneWhenTheJobFileCannotBeWrittenAgain) {
  auto c = LoggedIn();
  ASSERT_EQ(c->Command("new controller yes"), "201 OK");
  std::wstring file;
  const uint32_t h = SubmitWithTwoDone(*c, L"Stands", file);
  ASSERT_NE(h, 0u);
  {
    FailingFolderFlush failing(file, 1, 1);
    EXPECT_EQ(c->Command("new jobstate " + std::to_string(h)), "200 OK");
  }
  Reloaded killed(file);
  TheJobManager* job = killed.Load();
  ASSERT_NE(job, nullptr);
  EXPECT_EQ(States(*job), (std::vector<int32_t>{TASK_WAITING, TASK_WAITING, TASK_WAITING, TASK_WAITING}));
  EXPECT_EQ(job->Record()->TasksCompleted, 0);
}

// A job log that cannot be flushed once the job file holds the change does not undo it:
// a restart (alone or with an edit of the job) and a suspension stand, and are answered as
// done, which is what the next start finds.
TEST_F(JobStoreTest, AChangeTheJobFileHoldsIsAnsweredAsDoneWhenOnlyTheJobLogCannotBeFlushed) {
  auto c = LoggedIn();
  ASSERT_EQ(c->Command("new controller yes"), "201 OK");
  const struct {
    std::string command;  // the handle follows, or for an upload the document's size
    std::string suffix;
    bool upload;  // the job's document goes along, as the client read it
    std::string reply;
    std::vector<int32_t> states;
    bool suspended;
  } cases[] = {
      {"new jobstate ", "", false, "200 OK", {TASK_WAITING, TASK_WAITING, TASK_WAITING, TASK_WAITING}, false},
      {"set job ", " 1", true, "201 OK", {TASK_WAITING, TASK_WAITING, TASK_WAITING, TASK_WAITING}, false},
      {"set jobstate ", " 1", false, "200 OK", {TASK_COMPLETE, TASK_COMPLETE, TASK_WAITING, TASK_WAITING}, true},
  };
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.command);
    std::wstring file;
    const uint32_t h = SubmitWithTwoDone(*c, (L"Logged " + std::to_wstring(++n)).c_str(), file);
    ASSERT_NE(h, 0u);
    std::string log;
    {
      SimpleLockGuard guard(manager_->QueueLock());
      log = fc::WideToUtf8(manager_->Jobs().FindJob(h)->LogPath());
    }
    std::optional<std::string> doc;
    if (k.upload) {
      doc = c->Data("get job " + std::to_string(h));
      ASSERT_TRUE(doc.has_value());
    }
    {
      FailingFlush failing(log);
      EXPECT_EQ(k.upload ? c->Upload(k.command + std::to_string(doc->size()) + k.suffix, *doc)
                         : c->Command(k.command + std::to_string(h) + k.suffix),
                k.reply);
    }
    {
      SimpleLockGuard guard(manager_->QueueLock());
      TheJobManager* job = manager_->Jobs().FindJob(h);
      ASSERT_NE(job, nullptr);
      EXPECT_EQ(States(*job), k.states);
      EXPECT_EQ((job->Record()->Flags & JOB_SUSPENDED) != 0, k.suspended);
    }
    Reloaded killed(file);
    TheJobManager* job = killed.Load();
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(States(*job), k.states);
    EXPECT_EQ((job->Record()->Flags & JOB_SUSPENDED) != 0, k.suspended);
  }
}

// A deletion is refused only when the job stays, on disk too: a job file removed from a
// folder that could not be flushed is written again. Where that fails as well, or once
// the job file's removal is on disk, the deletion stands and is answered as done.
TEST_F(JobStoreTest, ADeletionIsAnsweredAsTheNextStartFindsTheJob) {
  auto c = LoggedIn();
  ASSERT_EQ(c->Command("new controller yes"), "201 OK");
  const struct {
    const char* what;
    bool queueFolder;  // the queue folder's flushes fail, else the job folder's
    int failed;        // how many of them
    std::string reply;
  } cases[] = {
      {"the job folder's flush fails once", false, 1, "500 The job could not be deleted."},
      {"the job folder cannot be flushed", false, INT_MAX, "200 OK"},
      {"the queue folder cannot be flushed", true, INT_MAX, "200 OK"},
  };
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    JobDesc spec;
    spec.name = L"Deleted " + std::to_wstring(++n);
    const uint32_t h = Submit(*c, spec);
    ASSERT_NE(h, 0u);
    std::wstring file;
    {
      SimpleLockGuard guard(manager_->QueueLock());
      file = manager_->Jobs().FindJob(h)->JobFilePath();
    }
    {
      std::optional<FailingFlush> queue;
      std::optional<FailingFolderFlush> folder;
      if (k.queueFolder) {
        queue.emplace(fc::WideToUtf8(manager_->JobFolder()), 0, k.failed);
      } else {
        folder.emplace(file, 0, k.failed);
      }
      EXPECT_EQ(c->Command("del job " + std::to_string(h)), k.reply);
    }
    const bool stays = k.reply.rfind("500 ", 0) == 0;
    EXPECT_EQ(c->Command("get jobstate " + std::to_string(h)).rfind("404 ", 0) != 0, stays);
    EXPECT_EQ(gIsFile(file.c_str()), stays);
    if (stays) {
      Reloaded killed(file);
      TheJobManager* job = killed.Load();
      ASSERT_NE(job, nullptr);
      EXPECT_EQ(std::wstring(job->Name()), spec.name);
      EXPECT_EQ(c->Command("del job " + std::to_string(h)), "200 OK");
    }
  }
}

// A submission that cannot be stored is refused and leaves no job file behind, although
// the job folder cannot be listed; a job file that cannot be removed either brings the
// job back at the next start, so the submission then stands and is answered as done.
TEST_F(JobStoreTest, ARefusedSubmissionLeavesNoJobFileBehind) {
  auto c = LoggedIn();
  const std::wstring queue = manager_->JobFolder();
  int n = 0;
  for (const bool jobFileStays : {false, true}) {
    SCOPED_TRACE(jobFileStays ? "the job file cannot be removed" : "the job folder cannot be listed");
    JobDesc spec;
    spec.name = L"Refused " + std::to_wstring(++n);
    const std::string body = JobBody(spec);
    const std::vector<std::string> before = JobFilesUnder(queue);
    std::string reply;
    {
      FailingFlush failing(fc::WideToUtf8(queue));
      UnlistedFolders unlisted(queue, jobFileStays);
      reply = c->Upload("new job " + std::to_string(body.size()), body);
    }
    manager_->ProcessChanges();
    std::vector<std::string> left;
    for (const std::string& f : JobFilesUnder(queue)) {
      if (std::find(before.begin(), before.end(), f) == before.end()) left.push_back(f);
    }
    if (!jobFileStays) {
      EXPECT_EQ(reply.rfind("500 ", 0), 0u) << reply;
      EXPECT_TRUE(left.empty()) << left.front();
      continue;
    }
    ASSERT_EQ(reply.rfind("201 ", 0), 0u) << reply;
    EXPECT_EQ(left.size(), 1u);
    const std::string h = reply.substr(4);
    EXPECT_EQ(c->Command("get jobstate " + h).rfind("200 ", 0), 0u);
    SimpleLockGuard guard(manager_->QueueLock());
    TheJobManager* job = manager_->Jobs().FindJob(static_cast<uint32_t>(std::stoul(h)));
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(fc::WideToUtf8(job->JobFilePath()), left.empty() ? "" : left.front());
  }
}

// While one client's edit is being written, another client lists the queue and edits
// another job; the edit is answered only once its job file holds it.
// An edit of a job that restarts it (`set job` with its restart flag) is stored as the
// restart leaves the job before it is answered, whatever task table the client sent along.
TEST_F(JobStoreTest, AnEditThatRestartsTheJobIsStoredBeforeItIsAnswered) {
  auto c = LoggedIn();
  std::wstring file;
  const uint32_t h = SubmitWithTwoDone(*c, L"Edited again", file);
  ASSERT_NE(h, 0u);
  // The client sends the document it read, tasks 1 and 2 done in its table.
  const std::optional<std::string> doc = c->Data("get job " + std::to_string(h));
  ASSERT_TRUE(doc.has_value());
  ASSERT_NE(doc->find("Complete"), std::string::npos) << *doc;
  std::optional<Reloaded> killed;
  {
    HeldLogWriter writer;
    ASSERT_TRUE(writer.Held());
    ASSERT_EQ(c->Upload("set job " + std::to_string(doc->size()) + " 1", *doc), "201 OK");
    killed.emplace(file);
  }
  TheJobManager* job = killed->Load();
  ASSERT_NE(job, nullptr);
  EXPECT_EQ(States(*job), (std::vector<int32_t>{TASK_WAITING, TASK_WAITING, TASK_WAITING, TASK_WAITING}));
  EXPECT_EQ(job->Record()->TasksCompleted, 0);
}

TEST_F(JobStoreTest, AnEditIsAnsweredOnceStoredWhileOtherClientsAreServed) {
  auto a = LoggedIn();
  auto b = LoggedIn();
  ASSERT_EQ(a->Command("new controller yes"), "201 OK");
  const TwoJobs jobs = SubmitTwo(*a);
  const std::string job = std::to_string(jobs.edited);
  AddServer(7);
  const std::string mac = fc::WideToUtf8(gMacToCondensedText(MakeMac(7)));
  const struct {
    std::string command;
    std::string stored;  // what the job file holds once it is written ("" when only changed)
  } cases[] = {
      {"set jobpriority " + job + " 7", "<JobPriority>7</JobPriority>"},
      {"set jobdescr " + job + " changed", "<Description>changed</Description>"},
      {"set jobflags " + job + " 268", ""},
      {"set jobstate " + job + " 0", ""},
      {"set jobsrvcount " + job + " 3", ""},
      {"new jobdepend " + job + " " + std::to_string(jobs.other), ""},
      {"del jobdepend " + job + " " + std::to_string(jobs.other), ""},
      {"new jobserver " + job + " " + mac, ""},
      {"del jobserver " + job + " " + mac, ""},
  };
  int count = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.command);
    const std::string before = FileBytes(jobs.file);
    HeldWrites held(jobs.file, 1);
    a->Line(k.command);
    ASSERT_TRUE(held.WaitHeld(1));
    // The queue lock is free while the write is held.
    EXPECT_TRUE(b->Data("get joblist").has_value());
    EXPECT_EQ(b->Command("set jobdescr " + std::to_string(jobs.other) + " other " + std::to_string(++count)), "200 OK");
    EXPECT_TRUE(a->Silent(0));
    EXPECT_EQ(FileBytes(jobs.file), before);
    held.ReleaseNext();
    EXPECT_EQ(a->ReadLine().value_or("<no reply>"), "200 OK");
    const std::string after = FileBytes(jobs.file);
    EXPECT_NE(after, before);
    if (!k.stored.empty()) {
      EXPECT_NE(after.find(k.stored), std::string::npos);
    }
  }
}

// Two clients edit one job: the later edit's bytes reach the file first, and the earlier
// edit's older bytes, written after them, do not replace them.
TEST_F(JobStoreTest, TwoEditsOfOneJobEndInTheFileInTheirOrder) {
  auto a = LoggedIn();
  auto b = LoggedIn();
  const TwoJobs jobs = SubmitTwo(*a);
  const std::string job = std::to_string(jobs.edited);
  HeldWrites held(jobs.file, 1);
  a->Line("set jobdescr " + job + " earlier");
  ASSERT_TRUE(held.WaitHeld(1));
  EXPECT_EQ(b->Command("set jobdescr " + job + " later"), "200 OK");
  EXPECT_NE(FileBytes(jobs.file).find("<Description>later</Description>"), std::string::npos);
  held.ReleaseNext();
  EXPECT_EQ(a->ReadLine().value_or("<no reply>"), "200 OK");
  EXPECT_NE(FileBytes(jobs.file).find("<Description>later</Description>"), std::string::npos);
  SimpleLockGuard guard(manager_->QueueLock());
  EXPECT_STREQ(manager_->Jobs().FindJob(jobs.edited)->Job()->Description(), L"later");
}

// A write that fails is answered as a failure and logged. The edit is undone when no later
// edit was taken; when one was, it stays (undoing it would take the later one's state
// too) and the later edit's file holds it: memory and file agree.
TEST_F(JobStoreTest, AFailedWriteIsAnsweredAndLoggedAndKeepsALaterEdit) {
  LogLines lines;
  struct Listening {
    nrSysLog& log;
    LogLines& lines;
    ~Listening() { log.RemoveCallBack(&lines); }
  } listening{*manager_->Log(), lines};
  manager_->Log()->AddCallBack(&lines);
  auto a = LoggedIn();
  auto b = LoggedIn();
  const TwoJobs jobs = SubmitTwo(*a);
  const std::string job = std::to_string(jobs.edited);
  const auto description = [&] {
    SimpleLockGuard guard(manager_->QueueLock());
    return std::wstring(manager_->Jobs().FindJob(jobs.edited)->Job()->Description());
  };
  const std::wstring first = description();
  const auto blockFile = [&] {
    // A folder where the file goes: the write's rename fails.
    EXPECT_EQ(::rename(jobs.file.c_str(), (jobs.file + ".kept").c_str()), 0);
    EXPECT_EQ(::mkdir(jobs.file.c_str(), 0755), 0);
    std::ofstream(jobs.file + "/entry") << "x";
  };
  const auto unblockFile = [&] {
    ::unlink((jobs.file + "/entry").c_str());
    ::rmdir(jobs.file.c_str());
    ::rename((jobs.file + ".kept").c_str(), jobs.file.c_str());
  };

  // Alone: refused, logged, undone.
  blockFile();
  EXPECT_EQ(a->Command("set jobdescr " + job + " refused"), "500 The job file could not be written.");
  unblockFile();
  EXPECT_EQ(description(), first);
  manager_->Log()->FlushForTests();
  EXPECT_TRUE(lines.Has(L"could not be written")) << "the failure is in the manager's log";

  // Followed by a later edit taken before the failure: the later one is kept.
  {
    HeldWrites held(jobs.file, 2);
    a->Line("set jobdescr " + job + " failed");
    ASSERT_TRUE(held.WaitHeld(1));
    b->Line("set jobdescr " + job + " kept");
    ASSERT_TRUE(held.WaitHeld(2));
    blockFile();
    held.ReleaseNext();
    EXPECT_EQ(a->ReadLine().value_or("<no reply>"), "500 The job file could not be written.");
    unblockFile();
    held.ReleaseNext();
    EXPECT_EQ(b->ReadLine().value_or("<no reply>"), "200 OK");
  }
  EXPECT_EQ(description(), L"kept");
  EXPECT_NE(FileBytes(jobs.file).find("<Description>kept</Description>"), std::string::npos);
}

// A job removed while its edit's write is held: the write does not bring its file back.
TEST_F(JobStoreTest, AJobRemovedWhileItsEditIsWrittenStaysRemoved) {
  auto a = LoggedIn();
  auto b = LoggedIn();
  ASSERT_EQ(b->Command("new controller yes"), "201 OK");
  const TwoJobs jobs = SubmitTwo(*a);
  const std::string job = std::to_string(jobs.edited);
  HeldWrites held(jobs.file, 1);
  a->Line("set jobdescr " + job + " late");
  ASSERT_TRUE(held.WaitHeld(1));
  EXPECT_EQ(b->Command("del job " + job), "200 OK");
  held.ReleaseNext();
  EXPECT_EQ(a->ReadLine().value_or("<no reply>"), "200 OK");
  EXPECT_FALSE(gIsFile(fc::Utf8ToWide(jobs.file).c_str()));
}

// The task status lines that a change writes into the job log are in its file when the
// change is answered, even while the log writer is busy elsewhere.
TEST_F(JobStoreTest, TaskStatusLinesAreInTheJobLogWhenTheChangeIsAnswered) {
  auto c = LoggedIn();
  ASSERT_EQ(c->Command("new controller yes"), "201 OK");
  JobDesc spec;
  spec.name = L"Logged";
  const uint32_t h = Submit(*c, spec);
  const std::string job = std::to_string(h);
  std::string log;
  {
    SimpleLockGuard guard(manager_->QueueLock());
    TheJobManager* j = manager_->Jobs().FindJob(h);
    ASSERT_TRUE(j->FlushJobLog());
    log = fc::WideToUtf8(j->LogPath());
  }
  // The log writer thread is held in a callback of another log.
  HeldLogWriter writer;
  ASSERT_TRUE(writer.Held());
  const std::string endLine = fc::WideToUtf16LE(L"STA END:");
  const auto blocks = [&] {
    const std::string bytes = FileBytes(log);
    size_t n = 0;
    for (size_t at = bytes.find(endLine); at != std::string::npos; at = bytes.find(endLine, at + 1)) ++n;
    return n;
  };
  const size_t before = blocks();
  g_Comp comp;
  ASSERT_TRUE(comp.Compress("x", 2));
  const std::string metadata(comp.Data(), comp.Length());
  const struct {
    std::string command;
    std::string body;  // an upload's
    std::string reply;
  } cases[] = {
      {"set resettask " + job + " 1", "", "200 OK"},
      {"set taskmetadata " + std::to_string(metadata.size()) + " " + job, metadata, "201 OK"},
      {"set jobstate " + job + " 1", "", "200 OK"},
      {"set jobstate " + job + " 0", "", "200 OK"},
  };
  size_t expected = before;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.command);
    EXPECT_EQ(k.body.empty() ? c->Command(k.command) : c->Upload(k.command, k.body), k.reply);
    EXPECT_EQ(blocks(), ++expected);
  }
}

// A job archived while its edit's write is held: the archive holds the edit, and the write
// that comes after does not bring the file back into the queue folder.
TEST_F(JobStoreTest, AJobArchivedWhileItsEditIsWrittenTakesTheEditAlong) {
  auto a = LoggedIn();
  const TwoJobs jobs = SubmitTwo(*a);
  const std::string job = std::to_string(jobs.edited);
  std::wstring name;
  {
    SimpleLockGuard guard(manager_->QueueLock());
    name = manager_->Jobs().FindJob(jobs.edited)->Name();
  }
  HeldWrites held(jobs.file, 1);
  a->Line("set jobdescr " + job + " archived");
  ASSERT_TRUE(held.WaitHeld(1));
  {
    SimpleLockGuard guard(manager_->QueueLock());
    ASSERT_TRUE(manager_->ArchiveJob(jobs.edited));
  }
  held.ReleaseNext();
  EXPECT_EQ(a->ReadLine().value_or("<no reply>"), "200 OK");
  EXPECT_FALSE(gIsFile(fc::Utf8ToWide(jobs.file).c_str()));
  const std::string archived = fc::WideToUtf8(manager_->ArchiveFolder() + fc::WFormat(L"%08X ", jobs.edited) + name +
                                              L"/" + name + L".xml");
  EXPECT_NE(FileBytes(archived).find("<Description>archived</Description>"), std::string::npos) << archived;
}
