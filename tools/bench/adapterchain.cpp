// adapterchain: the first task's bound, the adapter's own chain run without manager and server.
//
//   adapterchain ADAPTER JOBFILE WORKFOLDER LEVEL RUNS
//
// Prepares the job folder as the render server does for a job it receives: the job file is
// loaded by the same code, copied into WORKFOLDER as "<job name>.xml", and the adapter job
// server built from it writes "<job file>.details" beside it. Then, RUNS times, it runs the
// adapter's chain of a job's first task the way the job server runs it (the same Launcher,
// the same argument vectors): EvaluateJob, LaunchApp, then NewTask for task 1, each waited
// for, the adapter starting the task's command itself. Each run prints
// "run START_NS END_NS" (the real-time clock before EvaluateJob starts and after NewTask
// ended), so that the caller can set the command's own time stamp against START_NS.
//
// It judges nothing; exit code 1 when the job does not load or a run fails.
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "datamodel/jobs/job.h"
#include "foundation/core/textcodec.h"
#include "foundation/launcher/launcher.h"
#include "renderserver/core/adapterjobserver.h"
#include "renderserver/core/networkserver.h"
#include "renderserver/core/theserver.h"
#include "renderserver/plugins/adapter.h"
#include "renderserver/plugins/adapterenv.h"

namespace {

// The render server as the job server sees it while the folder is prepared: the job file's path.
class FolderServer : public NetworkServerImp {
 public:
  explicit FolderServer(std::wstring jobFile) : jobFile_(std::move(jobFile)) {}
  bool Init(const wchar_t*, nrXmlCfgCB*, nrSysLogCB*) override { return false; }
  void* LoadResourceDll(bool) override { return nullptr; }
  const wchar_t* JobFile() override { return jobFile_.c_str(); }
  const wchar_t* ArchiveFile() override { return L""; }

 private:
  std::wstring jobFile_;
};

int64_t RealNs() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Runs one operation as the job server does and waits for it; false (said on stderr) when
// the exit-code rule fails it.
bool Run(const std::vector<std::wstring>& args, uint32_t expected, uint32_t limit) {
  std::vector<const wchar_t*> argv;
  for (const std::wstring& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  Launcher run(true, true);
  run.Execute(argv.data(), true, limit);
  std::wstring failure;
  if (!CheckAdapterExitCode(run, expected, &failure)) {
    std::fprintf(stderr, "adapterchain: %s failed: %s\n", fc::WideToUtf8(args[2]).c_str(),
                 fc::WideToUtf8(failure).c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 || std::atoi(argv[5]) <= 0) {
    std::fprintf(stderr, "usage: adapterchain ADAPTER JOBFILE WORKFOLDER LEVEL RUNS\n");
    return 1;
  }
  const std::wstring adapter = fc::Utf8ToWide(argv[1]);
  const std::wstring level = fc::Utf8ToWide(argv[4]);
  const int runs = std::atoi(argv[5]);

  // The job as the server's reception loads it.
  nrCJob job;
  const bool opened = job.OpenRead(fc::Utf8ToWide(argv[2]).c_str());
  job.Close();
  if (!opened || !job.Load() || !gIsSafeJobName(job.Name())) {
    std::fprintf(stderr, "adapterchain: the job file %s does not load\n", argv[2]);
    return 1;
  }
  std::wstring work = fc::Utf8ToWide(argv[3]);
  if (!work.empty() && work.back() != L'/') work += L'/';
  const std::wstring jobFile = work + job.Name() + L".xml";
  std::error_code error;
  std::filesystem::copy_file(argv[2], fc::WideToUtf8(jobFile), std::filesystem::copy_options::overwrite_existing,
                             error);
  if (error) {
    std::fprintf(stderr, "adapterchain: cannot copy the job file: %s\n", error.message().c_str());
    return 1;
  }
  AdapterPlugin plugin(adapter);
  FolderServer server(jobFile);
  std::unique_ptr<AdapterJob> adapterJob(plugin.LoadAdapterJob(job));
  if (!adapterJob) {
    std::fprintf(stderr, "adapterchain: the adapter job does not load\n");
    return 1;
  }
  std::wstring details;
  std::wstring encoding;
  {
    AdapterJobServer prepared(&server, adapterJob.get(), adapter);
    if (!prepared.DetailsWritten()) {
      std::fprintf(stderr, "adapterchain: the details file was not written\n");
      return 1;
    }
    details = prepared.DetailsFile();
    encoding = adapterJob->Job()->Encoding;
  }

  // The argument vectors of the job server (renderserver/core/adapterjobserver.h) for a job
  // without archive, of plug-in version below 400.
  const std::vector<std::wstring> evaluate = {adapter, L"-o", L"EvaluateJob", L"-l", level, L"-j", details};
  const std::vector<std::wstring> launch = {adapter, L"-o", L"LaunchApp", L"-l", level, L"-j", details};
  std::vector<std::wstring> task = {adapter, L"-o", L"NewTask", L"-l", level, L"-j", details,
                                    L"-s", L"1", L"-n", L"1"};
  if (!encoding.empty()) task.insert(task.end(), {L"-d", encoding});
  const AdapterLimits& limits = gAdapterLimits();
  for (int i = 0; i < runs; ++i) {
    const int64_t start = RealNs();
    if (!Run(evaluate, 1, limits.JobEval) || !Run(launch, 0, gAdapterRunLimit(limits.Launch, 0)) ||
        !Run(task, 0, gAdapterRunLimit(limits.Task, 0))) {
      return 1;
    }
    std::printf("run %lld %lld\n", static_cast<long long>(start), static_cast<long long>(RealNs()));
    std::fflush(stdout);
  }
  return 0;
}
