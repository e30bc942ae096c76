// AdapterJobServer: the render-server side of a job whose type is an adapter program.
//
// The job server writes the job's details beside the job file ("<job file>.details": root
// "details" holding the content of /Job/JobDetails) and runs the adapter once per
// operation, always from an argument vector (never through a shell), each run in its own
// process group:
//   EvaluateJob  -o EvaluateJob -l <level> -j <details>                  (on the caller's thread)
//   LaunchApp    -o LaunchApp -l <level> -j <details> [-a <archive>] [-u <user>]
//   PingLaunch   -o PingLaunch -l <level> -j <details> -e <elapsed ms>    (while LaunchApp runs)
//   NewTask      -o NewTask -l <level> -j <details> -s <first> -n <count> [-a ..] [-u ..] [-d <encoding>]
//   PingTask     -o PingTask -l <level> -j <details> -e <elapsed> -s <first> -n <count>
//   ShutDown     -o ShutDown -l <level>
// -a is given when the job has an archive, -u when its plug-in version is 400 or more,
// -d when it names an encoding. A task block is run as runs of consecutive task numbers
// (5, 6, 7, 9: "-s 5 -n 3", then "-s 9 -n 1").
//
// Results come back through the NetworkServer callbacks, from the job thread that
// LaunchApp starts: AppReady, AppLoadError, AppTaskCompleted, AppTaskError, AppDown. The
// exit-code rule is CheckAdapterExitCode (renderserver/plugins/adapter.h); an exit code
// of 255 reads as -1.
//
// Every "[ServerMessage]ProcessStarted processId=<n>" line of a run names a process the
// adapter started for the job; each one that is still running and started during that
// run is held (by a process descriptor, so a reused process id is never hit) and ended
// when the job shuts down. A run that must stop early is asked with SIGTERM first (the
// adapter then ends its own task processes) and killed with its group after a grace time.
//
// Lifetime: ShutDown and the destructor end the job thread (end flag, wake-up) and join
// it, so the object is never destroyed under its thread. NewTask and EndJob only copy the
// block or set the flag and wake the thread; they may be called from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "datamodel/plugins/pluginmanager.h"
#include "foundation/core/sync.h"
#include "renderserver/core/jobresponse.h"

class Launcher;
class NetworkServer;

// The limit of a run that must end before the server's own job timer of timeoutMs: the
// time-out less 10000 ms, at least 1000 ms; a time-out of 0 stands for fallbackMs.
uint32_t gAdapterRunLimit(uint32_t timeoutMs, uint32_t fallbackMs);

// The process ids named by "[ServerMessage]ProcessStarted processId=<n>" lines of an
// adapter's output, in order of appearance. The rest of the line after "[ServerMessage]"
// must be shorter than 128 characters and read "ProcessStarted", one optional blank,
// "processId=" and a decimal number that ends at a blank or the end of the line.
std::vector<uint32_t> ParseProcessStarted(const wchar_t* output);

// The consecutive runs of a task block: (first, count) pairs in block order.
std::vector<std::pair<uint32_t, uint32_t>> gTaskRuns(const tagTASKBLOCK& block);

// The record of the adapter runs under way (LaunchApp, NewTask): one line "<pid> <start
// ticks>" each, in the given file, rewritten as runs start and end. A server started after
// a crash calls this first: every process the file names that is still the same process
// (same start time) is killed with its process group, so nothing its previous run left
// goes on working; a number now used by another process is left alone. The file then
// records this run's adapters. Returns how many processes were ended.
int gTakeOverAdapterRunRecord(const std::wstring& file);

class AdapterJobServer : public nrCJobServer, public SimpleThread {
 public:
  // The job (owned by the plug-in that destroys this object) must be loaded; the details
  // file is written here, next to server->JobFile().
  AdapterJobServer(NetworkServer* server, nrCJob* job, const std::wstring& adapterPath);
  ~AdapterJobServer() override;

  bool EvaluateJob(tag_NEWJOBRESPONSE& answer) override;
  void LaunchApp() override;
  void NewTask(tagTASKBLOCK* block) override;
  void EndJob() override;
  void ShutDown() override;
  bool IsRejected() override { return rejected_.load(); }

  void Run() override;

  // Ends the job thread (end flag, wake-up) and waits for it. Safe to call more than once.
  void StopThread();
  // Waits at most ms until no adapter run of the job is under way, its report sent: true at
  // once when the job thread waits for a block, has ended or never started.
  bool WaitIdle(uint32_t ms);

  const std::wstring& DetailsFile() const { return details_; }
  bool DetailsWritten() const { return detailsWritten_; }
  // Processes reported by the adapter that are held (for tests and logs).
  size_t HeldProcessCount();

 private:
  std::vector<std::wstring> Arguments(const wchar_t* operation, bool withDetails) const;
  void StartRun(Launcher& run, const std::vector<std::wstring>& args, uint32_t limit);
  // Runs a ping of the operation; true when the adapter's answer passes the exit-code rule.
  bool Ping(const wchar_t* operation, uint32_t elapsed, const std::wstring* first, const std::wstring* count,
            std::wstring* failure);
  // Takes the process ids the run's output names and holds those that qualify.
  void HoldReported(Launcher& run, uint64_t startTicks, uint64_t endTicks);
  // Ends the run early: SIGTERM to its group, a grace time, then SIGKILL to the group.
  void StopRun(Launcher& run);
  // The job ends while the run is under way: the run and what it reported are stopped, the
  // server hears AppDown.
  void Interrupt(Launcher& run, const wchar_t* what, uint64_t startTicks);
  // Ends the reported processes of a run that is being abandoned.
  void KillReported(Launcher& run, uint64_t startTicks);
  void KillHeld();
  bool WriteDetails();

  std::wstring adapter_;
  std::wstring details_;
  bool detailsWritten_ = false;
  // Copies of the job's values, so the job thread never touches the job object.
  std::wstring jobName_;
  std::wstring user_;
  std::wstring encoding_;
  uint32_t archiveSize_ = 0;
  uint32_t plugVersion_ = 0;
  std::wstring archive_;  // set by LaunchApp from the server
  uint32_t launchLimit_ = 0;
  uint32_t taskLimit_ = 0;
  uint32_t downLimit_ = 0;

  std::atomic<bool> end_{false};
  std::atomic<bool> rejected_{false};
  std::atomic<bool> started_{false};
  InterThreadLock wake_;
  std::mutex blockLock_;
  tagTASKBLOCK block_{};  // guarded by blockLock_

  // Whether the job thread is in an adapter run or its report (set and cleared by the job
  // thread only); WaitIdle waits on idleChanged_.
  void SetBusy(bool busy);
  std::mutex idleLock_;
  std::condition_variable idleChanged_;
  bool busy_ = false;  // guarded by idleLock_

  std::mutex heldLock_;
  std::vector<std::unique_ptr<Launcher>> held_;  // guarded by heldLock_
};
