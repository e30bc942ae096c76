// The adapter job server: the details file, the operation runs and the job thread.
#include "renderserver/core/adapterjobserver.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <fstream>
#include <mutex>
#include <string>

#include "datamodel/jobs/appinfo.h"
#include "foundation/core/globallog.h"
#include "foundation/core/textparse.h"
#include "foundation/launcher/launcher.h"
#include "foundation/system/files.h"
#include "foundation/xml/nrxml.h"
#include "renderserver/core/networkserver.h"
#include "renderserver/plugins/adapter.h"
#include "renderserver/plugins/adapterenv.h"

namespace {

// ExitCode() is unsigned, so -1 has to be compared in this form; EvaluateJob lets it pass like 0.
constexpr uint32_t kExitMinusOne = 0xFFFFFFFFu;
// How long an adapter asked to stop (SIGTERM) may take before its group is killed.
constexpr uint32_t kStopGraceMs = 3000;
// The application time-outs used when a job has no application information.
constexpr uint32_t kDefaultUpMs = 1200000;
// After gAdapterRunLimit this leaves an adapter 20000 ms for its ShutDown run.
constexpr uint32_t kDefaultDownMs = 30000;
// This is 1000 hours. The value is above the signed 32-bit maximum but below 4294967295, so it has
// to stay unsigned.
constexpr uint32_t kDefaultBusyMs = 3600000000u;

// The text without the line ends and blanks at its end.
std::wstring TrimEnd(const std::wstring& text) {
  // Walks back from the end, so blanks inside the text stay and a text of blanks alone becomes
  // empty.
  size_t n = text.size();
  while (n > 0 && std::iswspace(static_cast<wint_t>(text[n - 1]))) --n;
  return text.substr(0, n);
}

std::wstring Cut(const std::wstring& text, size_t chars) { return text.size() > chars ? text.substr(0, chars) : text; }

// The pointers borrow the strings of args: args must outlive the result and must not be changed
// while it is in use. The closing null pointer marks the end of the vector.
std::vector<const wchar_t*> ArgVector(const std::vector<std::wstring>& args) {
  std::vector<const wchar_t*> argv;
  for (const std::wstring& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  return argv;
}

// The adapter run record (gTakeOverAdapterRunRecord): the file and the runs in it.
std::mutex gRunRecordLock;
std::string gRunRecordFile;  // empty: no record kept
// Each entry is a process id with its start time in ticks. The id alone would not do, because the
// system hands ids out again; gTakeOverAdapterRunRecord compares both. Guarded by gRunRecordLock,
// like the file name.
std::vector<std::pair<pid_t, uint64_t>> gRecordedRuns;

// Rewrites the record (lock held). A plain write and rename: the record has to outlive
// the server's process, not the machine, whose processes go with it. A record that cannot
// be written is logged: a server started after this one is killed could not end the runs
// it leaves.
void WriteRunRecord() {
  if (gRunRecordFile.empty()) return;
  std::string text;
  for (const auto& [pid, ticks] : gRecordedRuns) text += std::to_string(pid) + " " + std::to_string(ticks) + "\n";
  // The new text goes to a file in the same folder and is then renamed over the record, so a
  // reader finds either the old record or the whole new one, never a half-written one.
  const std::string temp = gRunRecordFile + ".new";
  const char* failed = nullptr;
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    failed = "open";
  } else {
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (!written) failed = "write";
    if (::close(fd) != 0 && failed == nullptr) failed = "write";
    if (failed == nullptr && ::rename(temp.c_str(), gRunRecordFile.c_str()) != 0) failed = "rename";
  }
  if (failed == nullptr) return;
  const int error = errno;
  if (fd >= 0) ::unlink(temp.c_str());
  nrSysLogBase::GlobalLog(LOG_ERROR, L"The adapter run record %hs could not be written (%hs: %hs); should this server be killed, its next start cannot end the adapter runs it leaves.",
                          gRunRecordFile.c_str(), failed, std::strerror(error));
}

// An adapter run in the record while it is under way.
class RecordedRun {
 public:
  explicit RecordedRun(pid_t pid) : pid_(pid) {
    // A run that did not start has no process id. The object then records nothing, and Done has
    // nothing to remove.
    if (pid_ <= 0) return;
    const uint64_t ticks = gProcessStartTicks(pid_);
    std::lock_guard<std::mutex> hold(gRunRecordLock);
    gRecordedRuns.emplace_back(pid_, ticks);
    WriteRunRecord();
  }
  ~RecordedRun() { Done(); }
  RecordedRun(const RecordedRun&) = delete;
  RecordedRun& operator=(const RecordedRun&) = delete;
  // The run has ended.
  void Done() {
    // Done sets pid_ to 0, so a second call, or the destructor after an explicit Done, neither
    // touches the list nor rewrites the file.
    if (pid_ <= 0) return;
    std::lock_guard<std::mutex> hold(gRunRecordLock);
    for (auto it = gRecordedRuns.begin(); it != gRecordedRuns.end(); ++it) {
      if (it->first == pid_) {
        gRecordedRuns.erase(it);
        break;
      }
    }
    WriteRunRecord();
    pid_ = 0;
  }

 private:
  pid_t pid_;
};

}  // namespace

uint32_t gAdapterRunLimit(uint32_t timeoutMs, uint32_t fallbackMs) {
  // With a time-out of 1200000 the result is 1190000; 11001 gives 1001, and 11000 or less gives
  // 1000. The comparison comes before the subtraction, so a small time-out cannot wrap round to a
  // huge limit.
  const uint64_t t = timeoutMs != 0 ? timeoutMs : fallbackMs;
  return t > 11000 ? static_cast<uint32_t>(t - 10000) : 1000u;
}

std::vector<uint32_t> ParseProcessStarted(const wchar_t* output) {
  std::vector<uint32_t> ids;
  if (output == nullptr) return ids;
  static const wchar_t kTag[] = L"[ServerMessage]";
  static const wchar_t kStarted[] = L"ProcessStarted";
  static const wchar_t kId[] = L"processId=";
  const std::wstring text = output;
  // The search goes on one character after the last tag and not after its line, so a line that is
  // turned down does not hide a later tag, even one on the same line.
  for (size_t at = text.find(kTag); at != std::wstring::npos; at = text.find(kTag, at + 1)) {
    size_t rest = at + std::wcslen(kTag);
    size_t end = text.find_first_of(L"\r\n", rest);
    if (end == std::wstring::npos) end = text.size();
    if (end - rest >= 128) continue;
    const std::wstring line = text.substr(rest, end - rest);
    if (line.compare(0, std::wcslen(kStarted), kStarted) != 0) continue;
    size_t p = std::wcslen(kStarted);
    if (p < line.size() && line[p] == L' ') ++p;
    if (line.compare(p, std::wcslen(kId), kId) != 0) continue;
    p += std::wcslen(kId);
    uint64_t value = 0;
    size_t digits = 0;
    // The loop stops as soon as the value passes 32 bits, so the 64-bit sum cannot overflow
    // however many digits follow. For 99999999999 it stops at 9999999999, and the check below
    // drops the line.
    while (p < line.size() && line[p] >= L'0' && line[p] <= L'9' && value <= 0xFFFFFFFFu) {
      value = value * 10 + static_cast<uint64_t>(line[p] - L'0');
      ++p;
      ++digits;
    }
    if (digits == 0 || value > 0xFFFFFFFFu) continue;
    // The number must end at a blank or at the line's end, so "12x" is refused and not read as 12.
    if (p < line.size() && line[p] != L' ') continue;
    ids.push_back(static_cast<uint32_t>(value));
  }
  return ids;
}

std::vector<std::pair<uint32_t, uint32_t>> gTaskRuns(const tagTASKBLOCK& block) {
  std::vector<std::pair<uint32_t, uint32_t>> runs;
  // The count is held between 0 and kMaxBlockTasks, so a wrong count cannot lead the loop outside
  // hTask.
  const int count = block.count < 0 ? 0 : (block.count > kMaxBlockTasks ? kMaxBlockTasks : block.count);
  for (int i = 0; i < count; ++i) {
    const uint32_t task = block.hTask[i];
    // A task extends the last run when it equals first + count: 5, 6, 7, 9 gives (5, 3) and (9,
    // 1). The test for 0 covers the wrap of that sum: after 0xFFFFFFFF it is 0, and a task 0 there
    // must start a run of its own.
    if (!runs.empty() && runs.back().first + runs.back().second == task && task != 0) {
      ++runs.back().second;
    } else {
      runs.emplace_back(task, 1);
    }
  }
  return runs;
}

// ---- AdapterJobServer ----

AdapterJobServer::AdapterJobServer(NetworkServer* server, nrCJob* job, const std::wstring& adapterPath)
    : nrCJobServer(server, job), adapter_(adapterPath) {
  SetThreadName("srv-job");
  block_.count = 0;
  for (uint32_t& t : block_.hTask) t = 0x0FFFFFFFu;
  const wchar_t* jobFile = server != nullptr ? server->JobFile() : nullptr;
  details_ = std::wstring(jobFile != nullptr ? jobFile : L"") + L".details";
  uint32_t up = kDefaultUpMs;
  uint32_t down = kDefaultDownMs;
  uint32_t busy = kDefaultBusyMs;
  if (job != nullptr) {
    jobName_ = job->Name();
    user_ = job->User();
    const tag_XmlJob* record = job->Job();
    encoding_ = record->Encoding;
    archiveSize_ = record->ArchiveSize;
    plugVersion_ = record->PlugVersion;
    if (nrAppInfo* info = job->AppInfo()) {
      up = info->AppUpTimeout();
      down = info->AppDownTimeout();
      busy = info->AppBusyTimeout();
    }
  }
  launchLimit_ = gAdapterRunLimit(up, kDefaultUpMs);
  taskLimit_ = gAdapterRunLimit(busy, kDefaultBusyMs);
  downLimit_ = gAdapterRunLimit(down, kDefaultDownMs);
  // A failure does not stop the construction; it is logged and kept for DetailsWritten(). The call
  // needs details_, which is set above.
  detailsWritten_ = WriteDetails();
}

AdapterJobServer::~AdapterJobServer() {
  // The thread goes first: while it runs it can still add to held_, and a process added after
  // KillHeld would be missed.
  StopThread();
  KillHeld();
}

bool AdapterJobServer::WriteDetails() {
  if (m_Job == nullptr) return false;
  nrXml details;
  details.createBasic();
  TiXmlNode* root = details.AddItem(details.GetDocument(), L"details");
  if (root == nullptr) return false;
  // A job without this node still gets a file, with an empty root element, and that counts as
  // written.
  if (TiXmlNode* source = m_Job->FindPath(L"/Job/JobDetails")) {
    for (TiXmlNode* child = source->FirstChild(); child != nullptr; child = child->NextSibling()) {
      details.AddChild(root, child);
    }
  }
  // The file form with CR LF line ends, as the server's XML files are written.
  std::string printed;
  nrXmlAppendFileForm(*details.GetDocument(), printed);
  std::string bytes;
  bytes.reserve(printed.size() + printed.size() / 16);
  for (const char c : printed) {
    if (c == '\n') bytes += '\r';
    bytes += c;
  }
  // The details are this job's input to the adapter and nothing else: the work folder is
  // emptied before every job the server receives, and a job lost with the server is sent
  // again. So the file is written in place and not forced to disk, which would hold up the
  // job's start for a flush of the file and of its folder.
  const std::string path = gNativePath(details_.c_str());
  // With O_NOFOLLOW the open fails if the path itself is a symbolic link, so the details are not
  // written through it to some other file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  bool written = fd >= 0;
  for (size_t at = 0; written && at < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    // A write cut short by a signal is tried again, and a partial write goes on from at; any other
    // error, or a write of no bytes, ends the loop as a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      written = false;
    } else {
      at += static_cast<size_t>(n);
    }
  }
  if (fd >= 0 && ::close(fd) != 0) written = false;
  if (!written) {
    nrSysLogBase::GlobalLog(LOG_ERROR, L"The job details %s could not be written.", details_.c_str());
    // A partial file is removed so that no adapter run reads cut-off details. If the open failed
    // there is nothing of ours to remove.
    if (fd >= 0) ::unlink(path.c_str());
  }
  return written;
}

// Builds the part the operations share, with the adapter's path as the first element. Callers
// append their own options after it, so the order here is also the order on the command line.
std::vector<std::wstring> AdapterJobServer::Arguments(const wchar_t* operation, bool withDetails) const {
  std::vector<std::wstring> args = {adapter_, L"-o", operation, L"-l", nrSysLogBase::GlobalLevelName()};
  if (withDetails) {
    args.push_back(L"-j");
    args.push_back(details_);
  }
  return args;
}

void AdapterJobServer::StartRun(Launcher& run, const std::vector<std::wstring>& args, uint32_t limit) {
  const std::vector<const wchar_t*> argv = ArgVector(args);
  // The false lets the run go on in the background while the job thread waits in steps and pings.
  // EvaluateJob, Ping and ShutDown pass true and read the exit code straight after the call.
  run.Execute(argv.data(), false, limit);
  gLogAdapterLines(LOG_DEBUGEX, run.CommandText().Data());
}

// There are two ways to refuse. A run that fails the exit-code rule gives its failure text and
// leaves rejected_ false; a run that passes the rule with a code other than 0 and -1 is the
// adapter's own refusal, takes its reason from the error output and sets rejected_. The answer
// gets at most 255 characters, while the log line of the first case has the whole text.
bool AdapterJobServer::EvaluateJob(tag_NEWJOBRESPONSE& answer) {
  Launcher run(true, true);
  const std::vector<std::wstring> args = Arguments(L"EvaluateJob", true);
  const std::vector<const wchar_t*> argv = ArgVector(args);
  run.Execute(argv.data(), true, gAdapterLimits().JobEval);
  gLogAdapterLines(LOG_DEBUGEX, run.CommandText().Data());
  gLogAdapterLines(gAdapterDetailLevel(), run.OutputText().Data());
  std::wstring failure;
  if (!CheckAdapterExitCode(run, 1, &failure)) {
    failure = TrimEnd(failure);
    answer.SetReason(Cut(failure, 255).c_str());
    nrSysLogBase::GlobalLog(LOG_INFO, L"Server cannot handle the job %s: %s", jobName_.c_str(), failure.c_str());
    return false;
  }
  const uint32_t code = run.ExitCode();
  if (code == 0 || code == kExitMinusOne) return true;
  rejected_.store(true);
  const std::wstring reason = L"Adapter rejected job " + jobName_ + L": " + TrimEnd(run.ErrorText().Data());
  answer.SetReason(Cut(reason, 255).c_str());
  return false;
}

void AdapterJobServer::LaunchApp() {
  wake_.TryLock();  // the thread's first wait for a task block then blocks
  {
    std::lock_guard<std::mutex> hold(blockLock_);
    // An empty slot makes sure the thread does not take up an old block: when it wakes with count
    // 0, it leaves its loop.
    block_.count = 0;
  }
  const wchar_t* archive = m_Server != nullptr ? m_Server->ArchiveFile() : nullptr;
  // Set before Start, because the job thread reads archive_ without a lock.
  archive_ = archive != nullptr ? archive : L"";
  started_.store(true);
  if (Start() == 0) {
    nrSysLogBase::GlobalLog(LOG_ERROR, L"The job thread of %s could not be started.", adapter_.c_str());
    // LaunchApp returns nothing, so a thread that cannot start is reported in the same way as an
    // adapter that fails to load.
    if (m_Server != nullptr) m_Server->AppLoadError(L"The job thread could not be started.");
  }
}

void AdapterJobServer::NewTask(tagTASKBLOCK* block) {
  // A block without tasks must not reach the slot, since Run takes a count of 0 or less as the end
  // of the job.
  if (m_Job == nullptr || block == nullptr || block->count < 1) return;
  {
    std::lock_guard<std::mutex> hold(blockLock_);
    // There is one slot and no queue: a block that arrives before the thread has taken the last
    // one replaces it.
    block_ = *block;
  }
  wake_.Unlock();
}

// Returns without waiting. The flag is set before the wake-up, so a thread waiting for a block
// sees it when it wakes; a thread waiting for an adapter run sees it through the flag handed to
// Wait.
void AdapterJobServer::EndJob() {
  end_.store(true);
  wake_.Unlock();
}

// The end flag comes first, so the job thread can begin to stop its run while the adapter's
// ShutDown operation runs on the caller's thread. A failure of that operation is only logged,
// because the thread and the held processes must be ended in either case.
void AdapterJobServer::ShutDown() {
  end_.store(true);
  wake_.Unlock();
  Launcher run(true, true);
  const std::vector<std::wstring> args = Arguments(L"ShutDown", false);
  const std::vector<const wchar_t*> argv = ArgVector(args);
  run.Execute(argv.data(), true, downLimit_);
  gLogAdapterLines(LOG_DEBUGEX, run.CommandText().Data());
  gLogAdapterLines(gAdapterDetailLevel(), run.OutputText().Data());
  std::wstring failure;
  if (!CheckAdapterExitCode(run, 0, &failure)) {
    nrSysLogBase::GlobalLog(LOG_ERROR, L"%s", TrimEnd(failure).c_str());
  }
  StopThread();
  KillHeld();
}

void AdapterJobServer::StopThread() {
  end_.store(true);
  wake_.Unlock();
  Join();
}

size_t AdapterJobServer::HeldProcessCount() {
  std::lock_guard<std::mutex> hold(heldLock_);
  return held_.size();
}

// Both bounds have one tick of slack for rounding: with startTicks 1000 and endTicks 1500, a
// process started at 999 to 1501 is accepted. An endTicks of 0 leaves the upper end open.
void AdapterJobServer::HoldReported(Launcher& run, uint64_t startTicks, uint64_t endTicks) {
  for (uint32_t id : ParseProcessStarted(run.OutputText().Data())) {
    auto process = std::make_unique<Launcher>(false, false);
    // Attaching comes before the start time is read, so the process that passes the check is the
    // one already held.
    if (!process->Attach(id)) continue;  // already gone
    // A process that started outside the run is not the one the adapter named (its id
    // was used again after that one ended): leave it alone.
    const uint64_t started = gProcessStartTicks(static_cast<pid_t>(id));
    if (started == 0 || started + 1 < startTicks || (endTicks != 0 && started > endTicks + 1)) {
      nrSysLogBase::GlobalLog(LOG_DEBUG, L"Process %u named by the adapter is not one of its own; ignored.", id);
      continue;
    }
    std::lock_guard<std::mutex> hold(heldLock_);
    held_.push_back(std::move(process));
  }
}

// The run's output must have been collected, since the ids are read from it; the callers run
// StopRun first. KillHeld then ends everything held, including processes reported by earlier runs
// of this job.
void AdapterJobServer::KillReported(Launcher& run, uint64_t startTicks) {
  HoldReported(run, startTicks, gUptimeTicks());
  KillHeld();
}

void AdapterJobServer::KillHeld() {
  std::vector<std::unique_ptr<Launcher>> held;
  {
    std::lock_guard<std::mutex> hold(heldLock_);
    // The list is moved out under the lock and ended outside it, so HeldProcessCount need not wait
    // for the terminations, and a second call finds nothing left to end.
    held.swap(held_);
  }
  for (auto& process : held) {
    // A wait of 0 ms only asks whether the process has ended, so one that is already gone is not
    // terminated.
    if (!process->Wait(0, nullptr)) process->Terminate();
  }
}

void AdapterJobServer::StopRun(Launcher& run) {
  const pid_t pid = run.ProcessId();
  if (pid > 0) {
    run.AskToEnd();
    if (!run.Wait(kStopGraceMs, nullptr)) run.Terminate();
  }
  run.CollectOutput();
}

// The order matters: StopRun collects the output, KillReported takes the ids from it, and AppDown
// comes last, so the server hears of the end once the processes have been dealt with. The callers
// return straight after this, as AppDown has been sent.
void AdapterJobServer::Interrupt(Launcher& run, const wchar_t* what, uint64_t startTicks) {
  nrSysLogBase::GlobalLog(LOG_DEBUGEX, L"%s", what);
  StopRun(run);
  gLogAdapterLines(gAdapterDetailLevel(), run.OutputText().Data());
  gLogAdapterLines(gAdapterDetailLevel(), run.ErrorText().Data());
  KillReported(run, startTicks);
  m_Server->AppDown();
}

// Runs on the job thread and blocks it, for up to the ping limit, so the time between two pings is
// the interval plus the length of the ping itself. On false, failure holds the trimmed text that
// the caller reports.
bool AdapterJobServer::Ping(const wchar_t* operation, uint32_t elapsed, const std::wstring* first,
                            const std::wstring* count, std::wstring* failure) {
  Launcher ping(true, true);
  std::vector<std::wstring> args = Arguments(operation, true);
  args.push_back(L"-e");
  args.push_back(std::to_wstring(elapsed));
  if (first != nullptr && count != nullptr) {
    args.push_back(L"-s");
    args.push_back(*first);
    args.push_back(L"-n");
    args.push_back(*count);
  }
  const std::vector<const wchar_t*> argv = ArgVector(args);
  ping.Execute(argv.data(), true, gAdapterLimits().Ping);
  gLogAdapterLines(LOG_DEBUGEX, ping.CommandText().Data());
  gLogAdapterLines(gAdapterDetailLevel(), ping.OutputText().Data());
  if (CheckAdapterExitCode(ping, 0, failure)) return true;
  *failure = TrimEnd(*failure);
  return false;
}

void AdapterJobServer::SetBusy(bool busy) {
  std::lock_guard<std::mutex> guard(idleLock_);
  busy_ = busy;
  idleChanged_.notify_all();
}

bool AdapterJobServer::WaitIdle(uint32_t ms) {
  std::unique_lock<std::mutex> guard(idleLock_);
  // Testing busy_ under the lock covers both a change made before the wait began and a wake-up
  // without one. If the time runs out while a run is still under way, the result is false.
  return idleChanged_.wait_for(guard, std::chrono::milliseconds(ms), [this] { return !busy_; });
}

// Launches the application, then serves task blocks until the job ends. The calls on server that
// report launch, task and end results are made here or in Interrupt, on this thread, so they come
// in order. A failed launch ends the thread after AppLoadError; a failed task does not end it.
void AdapterJobServer::Run() {
  const uint32_t interval = gAdapterLimits().PingInterval != 0 ? gAdapterLimits().PingInterval : 5000;
  NetworkServer* server = m_Server;
  SetBusy(true);
  // However the thread ends, nothing of it is under way any more.
  struct IdleAtEnd {
    // Declared before the launchers and run records of this method and so destroyed after them:
    // WaitIdle cannot report idle on a return while one of them still exists.
    AdapterJobServer* self;
    ~IdleAtEnd() { self->SetBusy(false); }
  } idleAtEnd{this};

  // Launch the application and wait for it, pinging while it runs.
  Launcher launch(true, true);
  std::vector<std::wstring> args = Arguments(L"LaunchApp", true);
  if (archiveSize_ != 0) {
    args.push_back(L"-a");
    args.push_back(archive_);
  }
  if (plugVersion_ >= 400) {
    args.push_back(L"-u");
    args.push_back(user_);
  }
  StartRun(launch, args, launchLimit_);
  RecordedRun launchRecord(launch.ProcessId());
  // Taken while the run is under way, as the lower bound for the processes its output may name;
  // HoldReported turns down anything older.
  uint64_t startTicks = gProcessStartTicks(launch.ProcessId());
  while (!launch.Wait(interval, &end_)) {
    // Wait gives false both when the interval is over and when the end flag is set. The flag is
    // tested first, so a job that is ending is stopped and not pinged again.
    if (end_.load()) {
      Interrupt(launch, L"Launch interrupted", startTicks);
      return;
    }
    std::wstring failure;
    if (!Ping(L"PingLaunch", launch.Elapsed(), nullptr, nullptr, &failure)) {
      StopRun(launch);
      KillReported(launch, startTicks);
      gLogAdapterLines(gAdapterDetailLevel(), launch.OutputText().Data());
      server->AppLoadError(failure.c_str());
      return;
    }
  }
  // launchRecord lives until Run returns, so the entry is taken out here; otherwise the id of a
  // finished process would stay in the record for the rest of the job.
  launchRecord.Done();
  launch.CollectOutput();
  // Done before the exit code is checked, so that processes left by a launch that failed are held
  // too and ended at shutdown.
  HoldReported(launch, startTicks, gUptimeTicks());
  gLogAdapterLines(gAdapterDetailLevel(), launch.OutputText().Data());
  {
    std::wstring failure;
    if (!CheckAdapterExitCode(launch, 0, &failure)) {
      server->AppLoadError(TrimEnd(failure).c_str());
      return;
    }
  }
  server->AppReady();

  // Task blocks, until the job ends.
  for (;;) {
    // Reached after AppReady or after the report on a block, so a caller of WaitIdle that gets
    // true knows the last report has been sent.
    SetBusy(false);
    wake_.Lock();
    SetBusy(true);
    tagTASKBLOCK block;
    {
      std::lock_guard<std::mutex> hold(blockLock_);
      block = block_;
      // Clearing the slot keeps a block from being run twice: a later wake-up without a new block
      // finds 0 and ends the loop.
      block_.count = 0;
    }
    if (end_.load() || block.count <= 0) break;
    bool failed = false;
    // The runs of a block go one after another, and the first failure drops the rest. For 5, 6, 7,
    // 9 the adapter runs twice, but the server hears a single AppTaskCompleted, after the second
    // run.
    for (const auto& r : gTaskRuns(block)) {
      const std::wstring first = std::to_wstring(r.first);
      const std::wstring count = std::to_wstring(r.second);
      nrSysLogBase::GlobalLog(LOG_DEBUGEX, L"NewTask %s(%s)", first.c_str(), count.c_str());
      Launcher task(true, true);
      std::vector<std::wstring> taskArgs = Arguments(L"NewTask", true);
      taskArgs.insert(taskArgs.end(), {L"-s", first, L"-n", count});
      if (archiveSize_ != 0) taskArgs.insert(taskArgs.end(), {L"-a", archive_});
      if (plugVersion_ >= 400) taskArgs.insert(taskArgs.end(), {L"-u", user_});
      if (!encoding_.empty()) taskArgs.insert(taskArgs.end(), {L"-d", encoding_});
      StartRun(task, taskArgs, taskLimit_);
      // Lives for one pass of the loop, so every way out of it takes the entry from the record.
      RecordedRun taskRecord(task.ProcessId());
      startTicks = gProcessStartTicks(task.ProcessId());
      while (!task.Wait(interval, &end_)) {
        if (end_.load()) {
          Interrupt(task, L"Tasks interrupted", startTicks);
          return;
        }
        const uint32_t elapsed = task.Elapsed();
        nrSysLogBase::GlobalLog(LOG_DEBUGEX, L"PingTask (%s)", std::to_wstring(elapsed).c_str());
        std::wstring failure;
        if (!Ping(L"PingTask", elapsed, &first, &count, &failure)) {
          StopRun(task);
          KillReported(task, startTicks);
          gLogAdapterLines(gAdapterDetailLevel(), task.OutputText().Data());
          server->AppTaskError(failure.c_str());
          failed = true;
          break;
        }
      }
      // The failed ping has already stopped the run and reported the error; going on to the
      // exit-code check could report a second error for the same block.
      if (failed) break;
      task.CollectOutput();
      gLogAdapterLines(gAdapterDetailLevel(), task.OutputText().Data());
      HoldReported(task, startTicks, gUptimeTicks());
      std::wstring failure;
      if (!CheckAdapterExitCode(task, 0, &failure)) {
        server->AppTaskError(TrimEnd(failure).c_str());
        failed = true;
        break;
      }
    }
    // After a failure the thread goes back to waiting, so the server can send another block
    // without a new launch.
    if (!failed) server->AppTaskCompleted();
  }
  server->AppDown();
}

int gTakeOverAdapterRunRecord(const std::wstring& file) {
  std::lock_guard<std::mutex> hold(gRunRecordLock);
  gRunRecordFile = gNativePath(file.c_str());
  gRecordedRuns.clear();
  int ended = 0;
  std::ifstream in(gRunRecordFile);
  long long pid = 0;
  unsigned long long ticks = 0;
  // Reading stops at the first entry that is not two numbers; entries before it have been dealt
  // with by then.
  while (in >> pid >> ticks) {
    // An id of 1 must never get as far as the group kill below, since kill with -1 signals every
    // process it may reach. A start time of 0 identifies nothing, so such an entry is skipped.
    if (pid <= 1 || pid == getpid() || ticks == 0) continue;
    // Held by a process descriptor while it is checked, so that the number cannot pass to
    // another process before the signal.
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (fd < 0) continue;
    if (gProcessStartTicks(static_cast<pid_t>(pid)) == ticks) {
      // The group is killed only if the process leads it; otherwise the negative id would not name
      // the group the process is in. The signal through the descriptor then covers the process
      // itself in both cases.
      if (getpgid(static_cast<pid_t>(pid)) == static_cast<pid_t>(pid)) ::kill(-static_cast<pid_t>(pid), SIGKILL);
      syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
      // Counts recorded processes, not the further members of their groups.
      ++ended;
    }
    ::close(fd);
  }
  in.close();
  ::unlink(gRunRecordFile.c_str());
  return ended;
}
