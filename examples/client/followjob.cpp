// followjob: submits a command job of five tasks to a manager, follows it to its end through
// the manager's notifications and prints the progress.
//
//   followjob <manager address> <manager port> <task log folder>
//
// Exit code 0 when the job completed, 1 otherwise.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <map>
#include <mutex>
#include <string>

#include "clientapi/callback.h"
#include "clientapi/apifactory.h"
#include "datamodel/jobs/job.h"
#include "transport/updatetypes.h"

namespace {

constexpr int kTasks = 5;

// Hears the manager's notifications (on the interface's listener thread) and keeps, per
// job, how many tasks are done and whether the job is complete. Notifications may arrive
// before SubmitJob returns the job's handle: nothing is lost.
class Follower : public doZadCallBack {
 public:
  void UpdateSpecific(uint32_t type, wchar_t* text) override {
    unsigned handle = 0;
    int done = 0;
    const int read = std::swscanf(text, L"%u %d", &handle, &done);
    if (read < 1) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (type == kUpdateBlockComplete && read == 2) jobs_[handle].done = done;  // the count so far
    if (type == kUpdateJobCompleted) jobs_[handle].complete = true;            // every task is done
    changed_.notify_all();
  }
  void ManagerDown() override {
    std::lock_guard<std::mutex> lock(mutex_);
    down_ = true;
    changed_.notify_all();
  }

  // Prints each new count of the job until it is complete (true), the manager goes down or
  // a minute passes without news.
  bool Follow(uint32_t handle) {
    std::unique_lock<std::mutex> lock(mutex_);
    int printed = -1;
    for (;;) {
      const Job job = jobs_[handle];
      if (job.done != printed) {
        printed = job.done;
        std::printf("%d of %d tasks done\n", printed, kTasks);
        std::fflush(stdout);
      }
      if (job.complete || down_) return job.complete;
      auto news = [&] { return jobs_[handle].done != printed || jobs_[handle].complete || down_; };
      if (!changed_.wait_for(lock, std::chrono::minutes(1), news)) return false;
    }
  }

 private:
  struct Job {
    int done = 0;
    bool complete = false;
  };
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<uint32_t, Job> jobs_;
  bool down_ = false;
};

std::wstring Wide(const char* text) { return std::wstring(text, text + std::strlen(text)); }

// A command job for the render servers' command-job adapter: task i runs "echo task i".
bool BuildJob(nrCJob2010& job, const std::wstring& logFolder) {
  job.InitPluginData();  // gives the job its task table
  if (!job.SetName(L"Example job") || !job.SetPlugin(L"Command Line Tool", 300)) return false;
  job.SetUser(L"example");
  job.SetComputer(L"localhost");
  job.SetFlag(JOB_ALLSERVERS | JOB_LEAVEINQUEUE);
  if (!job.Save()) return false;  // the document's sections, JobDetails empty

  // The adapter's own data.
  TiXmlNode* command = job.AddItem(job.FindPath(L"/Job/JobDetails"), L"cmdData");
  job.AddItem(command, L"Arguments", L"{sh -c \"echo task %tp1\"}");
  job.AddItem(command, L"LogFolder", logFolder.c_str());
  job.AddValue(command, L"TaskNameIdx", -1);
  job.AddValue(command, L"TaskTimeout", 60);
  TiXmlNode* list = job.AddItem(command, L"TaskList");
  job.AddItem(command, L"JobParams");

  // One task per line of the task list, every one waiting.
  for (int i = 1; i <= kTasks; ++i) {
    job.AddItem(job.AddItem(list, L"Task"), L"Params", (L"{" + std::to_wstring(i) + L"}").c_str());
    tagJOBTASKS task{};
    task.hTask = static_cast<uint32_t>(i);
    job.Tasks()->AddTask(task);
  }
  return job.SaveTaskTable();
}

}  // namespace

int main(int argc, char** argv) {
  const char* usage = "usage: followjob <manager address> <manager port> <task log folder>\n";
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(usage, stdout);
    return 0;
  }
  if (argc != 4 || argv[1][0] == '-' || argv[2][0] == '-' || argv[3][0] == '-') {
    std::fputs(usage, stderr);
    return 1;
  }
  const std::wstring host = Wide(argv[1]);
  const auto port = static_cast<uint16_t>(std::atoi(argv[2]));

  Follower follower;
  nrManagerApi2010* api = nrCreateManagerApi2010();
  if (api == nullptr) return 1;
  api->SetCallBack(&follower);
  int result = 1;
  if (!api->Connect(port, 0, 0, host.c_str(), true)) {
    std::fprintf(stderr, "cannot connect: %ls (error %d)\n", api->GetResponseText(), static_cast<int>(api->GetError()));
  } else {
    nrCJob2010 job;
    const int handle = BuildJob(job, Wide(argv[3])) ? api->SubmitJob(job, nullptr) : -1;
    if (handle < 0) {
      std::fprintf(stderr, "submission failed: %ls\n", api->GetResponseText());
    } else {
      std::printf("submitted job %d\n", handle);
      const bool complete = follower.Follow(static_cast<uint32_t>(handle));

      // What the manager says about the job now.
      nrCJob2010 back;
      back.InitPluginData();
      if (complete && api->GetJob(static_cast<uint32_t>(handle), back)) {
        std::printf("job %d is complete: %s, %d of %d tasks done\n", handle, back.Complete() ? "yes" : "no",
                    back.Tasks()->CompletedCount(), back.Tasks()->TaskCount());
        result = back.Complete() ? 0 : 1;
      } else {
        std::fprintf(stderr, "the job did not complete\n");
      }
    }
    api->Disconnect(false);
  }
  nrDestroyManagerApi2010(api);
  return result;
}
