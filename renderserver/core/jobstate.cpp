// The job state machine of the render server: the job server's callbacks, the manager's
// requests, the time-outs and retries of the main loop, ending and dropping the job, and
// the results held while the manager is lost.
#include "renderserver/core/theserver.h"

#include <algorithm>

#include "datamodel/jobs/appinfo.h"
#include "foundation/system/resmgr.h"
#include "renderserver/core/adapterjobserver.h"

namespace {

// Resource messages of the job state machine.
constexpr int kMsgUnknownError = 1020;
constexpr int kMsgEndTimeout = 1172;
constexpr int kMsgAppTimeout = 1173;
constexpr int kMsgBlockAcknowledged = 1394;
constexpr int kMsgEndingJob = 1397;
constexpr int kMsgTask = 1398;
constexpr int kMsgTasks = 1399;
constexpr int kMsgCannotTakeBlock = 1400;
constexpr int kMsgDroppingJob = 1402;
constexpr int kMsgAppReady = 1403;
constexpr int kMsgAbortingJob = 1404;
constexpr int kMsgAppDown = 1405;
constexpr int kMsgAppNotStarted = 1406;
constexpr int kMsgBlockComplete = 1407;
constexpr int kMsgTaskComplete = 1408;
constexpr int kMsgTaskError = 1409;
constexpr int kMsgLoadError = 1410;
constexpr int kMsgBusyTimeout = 1411;
constexpr int kMsgErrorNotAcknowledged = 1413;
constexpr int kMsgLoadErrorReport = 1431;

// Application time-outs used without application information (and for zero values).
constexpr uint32_t kJobDefaultUpMs = 1200000;
constexpr uint32_t kJobDefaultDownMs = 10000;
constexpr uint32_t kJobDefaultBusyMs = 3600000000u;

}  // namespace

// ---- State access ----

int TheNetworkServer::JobState() {
  SimpleLockGuard hold(jobMachine_);
  return jobMachine_.State();
}

int TheNetworkServer::HeldKind() {
  SimpleLockGuard hold(jobMachine_);
  return heldKind_;
}

tagTASKBLOCK TheNetworkServer::CurrentBlock() {
  SimpleLockGuard hold(jobMachine_);
  return block_;
}

void TheNetworkServer::SetJobState(int state) { jobMachine_.SetState(static_cast<uint16_t>(state)); }

void TheNetworkServer::EnterReport(int state) {
  if (jobMachine_.State() != state) {
    const int32_t retries = m_TimeSettings.AckRetries;
    jobMachine_.SetTryCount(static_cast<uint16_t>(retries > 0 ? retries : 1));
  }
  SetJobState(state);
  jobMachine_.StartTimer();
}

uint32_t TheNetworkServer::AppTimeout(int which) {
  nrAppInfo* info = jobObject_ != nullptr ? jobObject_->AppInfo() : nullptr;
  uint32_t value = 0;
  switch (which) {
    case kJobLaunching:
      value = info != nullptr ? info->AppUpTimeout() : 0;
      return value != 0 ? value : kJobDefaultUpMs;
    case kJobEnding:
      value = info != nullptr ? info->AppDownTimeout() : 0;
      return value != 0 ? value : kJobDefaultDownMs;
    default:
      value = info != nullptr ? info->AppBusyTimeout() : 0;
      return std::max(value != 0 ? value : kJobDefaultBusyMs, kMinBusyTimeoutMs);
  }
}

// ---- Callbacks of the job server ----

void TheNetworkServer::AppReady() {
  if (handler_ != nullptr && handler_->LinkState() == ConnectionHandler::kLinkSession) {
    deferredReady_.store(true);
    return;
  }
  if (Log() != nullptr) Log()->LogRes(LOG_DEBUG, kMsgAppReady);
  {
    SimpleLockGuard hold(jobMachine_);
    SetJobState(kJobReady);
    if (handler_ != nullptr) handler_->SendDigit('3');
  }
  WakeMainLoop();
}

void TheNetworkServer::AppTaskCompleted() {
  const tagTASKBLOCK block = CurrentBlock();
  if (Log() != nullptr) {
    Log()->LogRes(LOG_INFO, kMsgBlockComplete, block.count);
    for (int i = 0; i < block.count && i < kMaxBlockTasks; ++i) Log()->LogRes(LOG_DEBUGEX, kMsgTaskComplete, block.hTask[i]);
  }
  {
    SimpleLockGuard hold(jobMachine_);
    if (managerLost_.load()) {
      heldKind_ = kHeldBlock;
      heldHandle_ = currentJobHandle_;
      heldBlock_ = block_;
      return;
    }
    EnterReport(kJobBlockDone);
    SendReport();
  }
  WakeMainLoop();
}

void TheNetworkServer::SendReport() {
  if (handler_ == nullptr) return;
  if (reportWithHandle_) {
    handler_->SendHeldComplete(currentJobHandle_, block_);
  } else {
    handler_->SendTaskComplete(block_);
  }
}

void TheNetworkServer::AppTaskError(const wchar_t* text) { ReportError(kHeldTaskError, kMsgTaskError, text); }

void TheNetworkServer::AppLoadError(const wchar_t* text) { ReportError(kHeldLoadError, kMsgLoadError, text); }

void TheNetworkServer::ReportError(int heldKind, int messageId, const wchar_t* text) {
  const wchar_t* message = text != nullptr ? text : L"";
  if (Log() != nullptr) Log()->LogRes(LOG_ERROR, messageId, message);
  {
    SimpleLockGuard hold(jobMachine_);
    if (managerLost_.load()) {
      heldKind_ = heldKind;
      heldHandle_ = currentJobHandle_;
      heldBlock_ = block_;
      heldText_ = message;
      return;
    }
    EnterReport(kJobError);
    if (handler_ != nullptr) handler_->SendTaskError(message);
  }
  WakeMainLoop();
}

void TheNetworkServer::AppDown() {
  {
    SimpleLockGuard hold(jobMachine_);
    const int state = jobMachine_.State();
    if (state == kJobLaunching || state == kJobBusy) {
      const std::wstring text = FormatRes(state == kJobLaunching ? kMsgAppNotStarted : kMsgUnknownError, {});
      EnterReport(kJobError);
      if (handler_ != nullptr) handler_->SendTaskError(text.c_str());
    } else {
      if (Log() != nullptr) Log()->LogRes(LOG_INFO, kMsgAppDown);
      SetJobState(kJobDrop);
      if (handler_ != nullptr) handler_->SendDigit('4');
    }
  }
  {
    std::lock_guard<std::mutex> hold(pathLock_);
    jobFile_ = L"";
  }
  WakeMainLoop();
}

void TheNetworkServer::ClearServerJob() {
  if (handler_ != nullptr) handler_->SendDigit('7');
}

void TheNetworkServer::PlugMessage(const tag_SIMPLEMESSAGE* message) {
  if (message != nullptr && handler_ != nullptr) handler_->SendPlugMessage(*message);
}

nrCSrvPlug* TheNetworkServer::SrvPlugHandler() {
  SimpleLockGuard hold(jobLock_);
  if (jobObject_ == nullptr || ServerObject() == nullptr) return nullptr;
  std::lock_guard<std::mutex> record(recordLock_);
  return ServerObject()->PlugHandler(jobObject_->PluginName(), jobObject_->PluginVersion());
}

const wchar_t* TheNetworkServer::JobFile() {
  std::lock_guard<std::mutex> hold(pathLock_);
  return jobFile_.Data();
}

const wchar_t* TheNetworkServer::ArchiveFile() {
  std::lock_guard<std::mutex> hold(pathLock_);
  return archiveFile_.Data();
}

void TheNetworkServer::SetPaths(const wchar_t* jobFile, const wchar_t* archiveFile) {
  std::lock_guard<std::mutex> hold(pathLock_);
  jobFile_ = jobFile;
  archiveFile_ = archiveFile;
}

// ---- The manager's requests ----

void TheNetworkServer::NewTaskBlock(const tagTASKBLOCK& block) {
  nrSysLog* log = Log();
  if (block.count < 1 || block.count > kMaxBlockTasks) {
    // A block without tasks (or with more than a block can hold) is nothing to run: it is
    // refused at once and the job stays as it is, ready for the next block.
    log->Log(LOG_ERROR, L"A task block of %d tasks was refused: a block holds 1 to %d tasks.",
             static_cast<int>(block.count), kMaxBlockTasks);
    handler_->SendDigit('2');
    return;
  }
  if (block.count == 1) {
    log->LogRes(LOG_INFO, kMsgTask, block.hTask[0]);
  } else {
    log->LogRes(LOG_INFO, kMsgTasks, block.count);
  }
  {
    // A block the server is working on, or has just finished, is not started again. In
    // any other state a block with the same first task is new work (a task the manager
    // reset and hands out again) and runs.
    SimpleLockGuard hold(jobMachine_);
    const int state = jobMachine_.State();
    if ((state == kJobBusy || state == kJobBlockDone) && block.count >= 1 && block_.count >= 1 &&
        block.hTask[0] == block_.hTask[0]) {
      handler_->SendDigit('1');
      return;
    }
    if (state == kJobBlockDone) {
      // The block done waits for its answer (the manager may not have stored it yet): the
      // new block is not taken, which would put the report in hand aside; the report goes
      // again at once instead.
      log->Log(LOG_INFO, L"A task block waits: the manager has not yet acknowledged the block done.");
      SendReport();
      return;
    }
  }
  SimpleLockGuard job(jobLock_);
  nrCJobServer* server = jobServer_.load();
  if (server == nullptr) {
    handler_->SendDigit('2');
    return;
  }
  const int state = JobState();
  if (state == kJobReady && jobObject_ != nullptr) {
    const uint32_t busy = AppTimeout(kJobBusy);
    tagTASKBLOCK copy;
    {
      SimpleLockGuard hold(jobMachine_);
      SetJobState(kJobBusy);
      reportWithHandle_ = false;
      block_ = block;
      copy = block_;
      jobTimeoutMs_ = busy;
    }
    server->NewTask(&copy);
    {
      SimpleLockGuard hold(jobMachine_);
      jobTimer_.Set(busy);
    }
    handler_->SendDigit('1');
    log->Log(LOG_DEBUGEX, L"Busy (Timeout in %d minutes)", static_cast<int>(busy / 60000));
  } else if (state == kJobError || state == kJobEnding || state == kJobDrop || state == kJobLoadError) {
    // Busy with an error or the end of the job: the manager hears from the state machine.
  } else {
    log->LogRes(LOG_ERROR, kMsgCannotTakeBlock);
    handler_->SendDigit('2');
  }
}

void TheNetworkServer::BlockAcknowledged() {
  SimpleLockGuard hold(jobMachine_);
  if (jobMachine_.State() != kJobBlockDone) return;
  reportWithHandle_ = false;
  if (Log() != nullptr) Log()->LogRes(LOG_DEBUGEX, kMsgBlockAcknowledged);
  SetJobState(kJobReady);
}

void TheNetworkServer::ErrorAcknowledged() {
  if (JobState() == kJobError) EndJob();
}

void TheNetworkServer::StopJob() {
  stopTransfer_.store(1);
  if (jobServer_.load() != nullptr) {
    EndJob();
  } else if (handler_ != nullptr) {
    handler_->SendDigit('4');
  }
}

// ---- Ending and dropping ----

void TheNetworkServer::EndJob() {
  SimpleLockGuard job(jobLock_);
  nrCJobServer* server = jobServer_.load();
  if (server == nullptr) return;
  if (Log() != nullptr) Log()->LogRes(LOG_DEBUGEX, kMsgEndingJob);
  const uint32_t down = AppTimeout(kJobEnding);
  {
    SimpleLockGuard hold(jobMachine_);
    jobTimeoutMs_ = down;
    jobTimer_.Set(down);
    SetJobState(kJobEnding);
  }
  try {
    server->EndJob();
  } catch (...) {
    AbortJob();
  }
}

void TheNetworkServer::AbortJob() {
  if (Log() != nullptr) Log()->LogRes(LOG_DEBUG, kMsgAbortingJob);
  SimpleLockGuard hold(jobMachine_);
  SetJobState(kJobDrop);
  if (handler_ != nullptr) handler_->SendDigit('4');
}

bool TheNetworkServer::ReceivingElsewhere() const {
  const uint32_t receiving = receivingThread_.load();
  return receiving != 0 && receiving != gCurrentThreadId();
}

void TheNetworkServer::DropJob(bool shutdown) {
  if (ReceivingElsewhere()) return;
  if (!jobLock_.TryLock()) return;
  DropJobLocked(shutdown);
  jobLock_.Unlock();
}

void TheNetworkServer::DropJobLocked(bool shutdown) {
  nrPlugin* plugin = plugin_;
  nrCJobServer* server = jobServer_.load();
  if (plugin != nullptr) {
    if (server != nullptr) {
      if (shutdown) {
        try {
          server->ShutDown();
        } catch (...) {
        }
      }
      // The job server's thread ends before the job server and its job are deleted.
      if (auto* adapter = dynamic_cast<AdapterJobServer*>(server)) adapter->StopThread();
      jobServer_.store(nullptr);
      try {
        plugin->DestroyJobServer(server);
      } catch (...) {
      }
    }
    try {
      if (PluginManager() != nullptr) PluginManager()->DestroyInstance(plugin);
    } catch (...) {
    }
  }
  plugin_ = nullptr;
  jobServer_.store(nullptr);
  jobObject_ = nullptr;
  {
    SimpleLockGuard hold(jobMachine_);
    SetJobState(kJobNone);
    reportWithHandle_ = false;
    block_.count = 0;
    for (uint32_t& t : block_.hTask) t = 0x0FFFFFFFu;
  }
  if (Log() != nullptr) Log()->LogRes(LOG_DEBUG, kMsgDroppingJob);
}

// ---- Results held while the manager was lost ----

void TheNetworkServer::SetManagerLost(int warningId) {
  managerLost_.store(true);
  if (Log() != nullptr) Log()->LogRes(LOG_WARNING, warningId);
}

void TheNetworkServer::ManagerRegisteredAgain() {
  SimpleLockGuard hold(jobMachine_);
  const int state = jobMachine_.State();
  reportWithHandle_ = state == kJobBusy || state == kJobBlockDone;
  if (reportWithHandle_ && Log() != nullptr) {
    Log()->Log(LOG_INFO, L"The manager registered this server again: the result of the block in hand goes out with its job.");
  }
}

void TheNetworkServer::ManagerRegistered() {
  SimpleLockGuard hold(jobMachine_);
  blockInHandDue_ = true;
}

void TheNetworkServer::SendHeldResult() {
  bool sent = false;  // one report per session end
  {
    SimpleLockGuard hold(jobMachine_);
    const bool blockInHand = blockInHandDue_;
    blockInHandDue_ = false;
    const int state = jobMachine_.State();
    if (managerLost_.load()) {
      if (heldKind_ == kHeldBlock) {
        EnterReport(kJobBlockDone);
        reportWithHandle_ = true;  // its repeats too: this manager may not know the block
        if (handler_ != nullptr) handler_->SendHeldComplete(heldHandle_, heldBlock_);
      } else if (heldKind_ == kHeldTaskError || heldKind_ == kHeldLoadError) {
        EnterReport(kJobError);
        if (handler_ != nullptr) handler_->SendHeldError(heldHandle_, heldBlock_, heldText_.c_str());
      }
      sent = heldKind_ != kHeldNone;
      heldKind_ = kHeldNone;
      managerLost_.store(false);
    }
    if (!sent && state == kJobBlockDone && (blockInHand || reportWithHandle_)) {
      // After a registration, a completed block that waits for its acknowledgement is
      // reported again at once, in the held form: the manager that registered this server
      // (one that started again, or that had lost it) may know nothing of the block.
      EnterReport(kJobBlockDone);
      reportWithHandle_ = true;
      if (handler_ != nullptr) handler_->SendHeldComplete(currentJobHandle_, block_);
      sent = true;
    }
    // The block still rendering stays with this server: the manager that registered it
    // learns which tasks it runs, so that it neither hands them out again nor sends a job.
    if (!sent && blockInHand && state == kJobBusy && block_.count > 0 && handler_ != nullptr) {
      if (Log() != nullptr) {
        Log()->Log(LOG_INFO, L"The manager is told of the %d tasks of job %d being rendered.",
                   static_cast<int>(block_.count), static_cast<int>(currentJobHandle_));
      }
      handler_->SendBlockInHand(currentJobHandle_, block_);
      sent = true;
    } else if (!sent && blockInHand && state != kJobBlockDone && handler_ != nullptr) {
      // Nothing in hand: said as a block of no tasks, so that a manager that has just
      // started gives this server work at once instead of waiting for a report.
      handler_->SendBlockInHand(0, tagTASKBLOCK{});
    }
  }
  WakeMainLoop();
}

// ---- The main loop's step of the job ----

void TheNetworkServer::TimeoutReport(int textId) {
  uint32_t timeout = 0;
  {
    SimpleLockGuard hold(jobMachine_);
    timeout = jobTimeoutMs_;
  }
  const std::wstring text = FormatRes(textId, {static_cast<int>(timeout / 60000)});
  if (Log() != nullptr) Log()->Log(LOG_ERROR, L"%s", text.c_str());
  if (handler_ != nullptr) handler_->SendTaskError(text.c_str());
  AbortJob();
}

void TheNetworkServer::StepJob() {
  if (jobServer_.load() == nullptr) return;
  if (deferredReady_.load() && handler_->LinkState() != ConnectionHandler::kLinkSession) {
    deferredReady_.store(false);
    AppReady();
    return;
  }
  enum class Action { None, Timeout1, Timeout3, Resend4, Resend5, Fail5, Timeout7, Drop, Load9 };
  Action action = Action::None;
  uint32_t timeout = 0;
  {
    SimpleLockGuard hold(jobMachine_);
    switch (jobMachine_.State()) {
      case kJobLaunching:
        if (jobTimer_.IsTimeout()) action = Action::Timeout1;
        break;
      case kJobBusy:
        if (jobTimer_.IsTimeout()) action = Action::Timeout3;
        break;
      case kJobBlockDone:
        // Repeated until answered, however long: the manager answers once it has stored
        // the completion, and a report given up would have the tasks rendered again.
        if (jobMachine_.IsTimeout()) action = Action::Resend4;
        break;
      case kJobError:
        if (jobMachine_.IsTimeout()) {
          if (jobMachine_.Try() != 0) {
            jobMachine_.StartTimer();
            action = Action::Resend5;
          } else {
            action = Action::Fail5;
          }
        }
        break;
      case kJobEnding:
        if (jobTimer_.IsTimeout()) {
          action = Action::Timeout7;
          timeout = jobTimeoutMs_;
        }
        break;
      case kJobDrop:
        action = Action::Drop;
        break;
      case kJobLoadError:
        if (jobMachine_.IsTimeout()) action = Action::Load9;
        break;
      default:
        break;
    }
  }
  switch (action) {
    case Action::Timeout1:
      TimeoutReport(kMsgAppTimeout);
      break;
    case Action::Timeout3:
      TimeoutReport(kMsgBusyTimeout);
      break;
    case Action::Resend4: {
      AppTaskCompleted();
      SimpleLockGuard hold(jobMachine_);
      jobMachine_.StartTimer();
      break;
    }
    case Action::Resend5:
      handler_->SendTaskError(nullptr);
      break;
    case Action::Fail5:
      Log()->LogRes(LOG_ERROR, kMsgErrorNotAcknowledged);
      EndJob();
      break;
    case Action::Timeout7:
      Log()->LogRes(LOG_ERROR, kMsgEndTimeout, static_cast<int>(timeout / 60000));
      AbortJob();
      break;
    case Action::Drop:
      DropJob(true);
      break;
    case Action::Load9:
      AppLoadError(FormatRes(kMsgLoadErrorReport, {}).c_str());
      DropJob(false);
      break;
    case Action::None:
      break;
  }
}
