// The work on one server: the work state machine stepped by the main loop, the job
// transfer on the server's worker thread, the server's answers and the recording of its
// errors.
//
// The worker only moves bytes: the job's file names are copied before it starts and its
// result is kept here until the main loop applies it under the queue lock, so the worker
// never touches a job controller (which the main loop may release or delete meanwhile).
#include <cstring>
#include <string>
#include <vector>

#include "datamodel/jobs/appinfo.h"
#include "foundation/core/textcodec.h"
#include "foundation/logs/nrsyslog.h"
#include "foundation/system/resmgr.h"
#include "manager/clients.h"
#include "manager/jobmanager.h"
#include "manager/mgrlog.h"
#include "manager/randomdraw.h"
#include "manager/serverlink.h"
#include "manager/servermanager.h"
#include "manager/themanager.h"
#include "transport/filetransfer.h"
#include "transport/packetdata.h"
#include "transport/socket.h"

namespace {

constexpr uint32_t kNoJobStopMs = 10000;
// How long a server registered by the start-up contact is left to report what it held.
constexpr uint32_t kStartUpReportMs = 5000;
constexpr uint32_t kAnswerWaitMs = 600000;
constexpr uint32_t kWorkExchangeWaitMs = 30000;
constexpr int kJobAnswerBytes = 264;

bool ValidJobHandle(uint32_t handle) { return handle != 0 && handle != kNoCurrentJob; }

// The ids of `reported` that are also in `held`.
tagTASKBLOCK Intersect(const tagTASKBLOCK& held, const int32_t count, const uint32_t* ids) {
  tagTASKBLOCK out{};
  out.count = 0;
  for (uint32_t& id : out.hTask) id = kNoCurrentTask;
  const int heldCount = held.count < 0 ? 0 : (held.count > kMaxBlockTasks ? kMaxBlockTasks : held.count);
  const int n = count < 0 ? 0 : (count > kMaxBlockTasks ? kMaxBlockTasks : count);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < heldCount; ++j) {
      if (held.hTask[j] == ids[i]) {
        out.hTask[out.count++] = ids[i];
        break;
      }
    }
  }
  return out;
}

}  // namespace

// ---- State helpers ----

uint16_t TheServerManager::WorkState() {
  std::lock_guard<std::mutex> guard(workMutex_);
  return work_.State();
}

void TheServerManager::SetWorkState(uint16_t state, uint32_t timerMs) {
  std::lock_guard<std::mutex> guard(workMutex_);
  work_.SetState(state);
  if (timerMs != 0) work_.Set(timerMs);
}

void TheServerManager::WaitForHeldReport() {
  // The back-off state: stepped to idle at its time-out, or by the report.
  SetWorkState(kWorkBackOff, kStartUpReportMs);
}

bool TheServerManager::ReportingAfterStart() {
  ServerConnection& link = Link();
  if (link.ContactPending()) return true;
  if (!link.StartUpContact()) return false;
  return link.TcpOperation() == kTcpRegister || WaitingForHeldReport();
}

bool TheServerManager::WaitingForHeldReport() {
  ServerConnection& link = Link();
  return link.StartUpContact() && link.TcpOperation() == kTcpNone && link.LinkState() == kLinkUp &&
         WorkState() == kWorkBackOff;
}

bool TheServerManager::WorkTimeout() {
  std::lock_guard<std::mutex> guard(workMutex_);
  return work_.IsTimeout();
}

uint16_t TheServerManager::WorkTry() {
  std::lock_guard<std::mutex> guard(workMutex_);
  return work_.Try();
}

void TheServerManager::Rest() {
  TheNetworkManager* m = Manager();
  SetWorkState(kWorkResting, m != nullptr ? m->m_MgrSettings.ServerCoolOffTime : 30000u);
}

void TheServerManager::SendStop() { Link().Send(GPacketCode::StopJob, nullptr, 0); }

void TheServerManager::WaitForStop() {
  TheJobManager* job = task_.Job();
  nrAppInfo* info = job != nullptr && job->Job() != nullptr ? job->Job()->AppInfo() : nullptr;
  std::lock_guard<std::mutex> guard(workMutex_);
  work_.SetState(kWorkStopping);
  work_.Set(info != nullptr ? info->AppDownTimeout() : kNoJobStopMs);
  work_.SetTryCount(3);
}

// ---- Stepping ----

bool TheServerManager::Step(bool workWaiting) {
  // A report not yet stored: no new block, no stop and no time-out until it is.
  if (ReportUnstored()) return false;
  TheNetworkManager* m = Manager();
  nrSysLog* log = m != nullptr ? m->Log() : nullptr;
  TheJobManager* job = task_.Job();
  switch (WorkState()) {
    case kWorkIdle:
      if (workWaiting && OfferToJobs()) return true;
      if (!workWaiting) return Unload();
      return false;
    case kWorkBusy:
    case kWorkStarting: {
      if (!WorkTimeout()) return false;
      const int kind = WorkState() == kWorkBusy ? 1 : 2;
      RecordError(kind, nullptr, false);
      SendStop();
      return true;
    }
    case kWorkBlockSent: {
      if (!WorkTimeout()) return false;
      if (WorkTry() != 0 && job != nullptr && task_.HasBlock()) {
        SetWorkState(kWorkBlockSent, m != nullptr ? static_cast<uint32_t>(m->m_TimeSettings.FastTimeout) : 4000u);
        Link().Send(GPacketCode::TaskBlock, &task_.Block(), sizeof(tagTASKBLOCK));
        return true;
      }
      RecordError(4, nullptr, false);
      return true;
    }
    case kWorkStopping: {
      if (!WorkTimeout()) return false;
      if (WorkTry() != 0) {
        if (log != nullptr) log->LogRes(LOG_WARNING, 1161);
        {
          std::lock_guard<std::mutex> guard(workMutex_);
          work_.StartTimer();
        }
        SendStop();
        return true;
      }
      RecordError(3, nullptr, false);
      return true;
    }
    case kWorkTransfer:
      // The worker has ended (the link is up again): its result is applied now.
      ApplyTransfer();
      return true;
    case kWorkBackOff:
      if (!WorkTimeout()) return false;
      if (log != nullptr) log->LogRes(LOG_DEBUG, 1162);
      restExpected_ = false;  // the rest of a long report did not come: its tasks run again
      SetWorkState(kWorkIdle, 0);
      return true;
    case kWorkResting:
      if (!WorkTimeout()) return false;
      SetWorkState(kWorkIdle, 0);
      if (log != nullptr) log->LogRes(LOG_INFO, 1163);
      if (m != nullptr) {
        m->NotifyClients(kUpdateServer, HandleStr());
        m->NotifyClients(kUpdateServerIdle, HandleStr());
      }
      return false;
    default:
      return false;
  }
}

bool TheServerManager::EndSlotWait() {
  if (WorkState() != kWorkBackOff) return false;
  SetWorkState(kWorkIdle, 0);
  return true;
}

bool TheServerManager::OfferToJobs() {
  TheNetworkManager* m = Manager();
  if (m == nullptr || !IsAvailable()) return Unload();
  TheJobManager* old = task_.Job();
  const std::wstring oldText = old != nullptr ? old->HandleText() : std::wstring();
  if (!m->Jobs().AssignServer(*this, task_)) return Unload();
  heldReportExpected_ = false;  // a held result is taken only before the server has work
  restExpected_ = false;
  TheJobManager* now = task_.Job();
  if (now == old && old != nullptr) {
    SendBlock();
  } else if (ValidJobHandle(Server()->CurrentJob) && old != nullptr) {
    // Another job: the server unloads the old one first; the new one follows its '4'.
    m->NotifyClients(kUpdateServerLeftJob, (oldText + L" " + HandleStr()).c_str());
    WaitForStop();
    SendStop();
  } else {
    StartTransfer();
  }
  return true;
}

bool TheServerManager::Unload() {
  TheNetworkManager* m = Manager();
  if (!ValidJobHandle(Server()->CurrentJob) && task_.Job() == nullptr) return false;
  TheJobManager* job = task_.Job();
  const std::wstring jobText = job != nullptr ? job->HandleText() : fc::WFormat(L"%u", Server()->CurrentJob);
  if (m != nullptr) m->NotifyClients(kUpdateServerLeftJob, (jobText + L" " + HandleStr()).c_str());
  if (job != nullptr && task_.HasBlock()) job->ReturnBlock(*this, task_.Block());
  task_.Reset();
  Server()->CurrentJob = 0;
  Server()->CurrentTask = kNoCurrentTask;
  WaitForStop();
  SendStop();
  return true;
}

void TheServerManager::SendBlock() {
  TheNetworkManager* m = Manager();
  nrSysLog* log = m != nullptr ? m->Log() : nullptr;
  TheJobManager* job = task_.Job();
  if (job == nullptr) return;
  {
    // The state and timer are set before the block leaves: the answer may come at once.
    std::lock_guard<std::mutex> guard(workMutex_);
    work_.SetState(kWorkBlockSent);
    work_.Set(m != nullptr ? static_cast<uint32_t>(m->m_TimeSettings.FastTimeout) : 4000u);
    work_.SetTryCount(3);
  }
  Server()->CurrentJob = job->Handle();
  Server()->CurrentTask = task_.Block().hTask[0];
  runJob_ = job->Handle();
  runRestarts_ = job->Restarts();
  if (!Link().Send(GPacketCode::TaskBlock, &task_.Block(), sizeof(tagTASKBLOCK))) {
    job->StopOnServer(*this, false);
    task_.ClearBlock();
    SetWorkState(kWorkIdle, 0);
    return;
  }
  // Clients follow the server's work: its row in their server lists shows the job now.
  if (m != nullptr) m->NotifyClients(kUpdateJobSentToServer, (job->HandleText() + L" " + HandleStr()).c_str());
  if (log != nullptr) {
    if (task_.Block().count == 1) {
      log->LogRes(LOG_DEBUG, 1113, static_cast<int>(task_.Block().hTask[0]), Name());
    } else {
      log->LogRes(LOG_DEBUG, 1114, static_cast<int>(task_.Block().count), Name());
    }
  }
}

void TheServerManager::StartTransfer() {
  TheNetworkManager* m = Manager();
  nrSysLog* log = m != nullptr ? m->Log() : nullptr;
  TheJobManager* job = task_.Job();
  if (job == nullptr || m == nullptr) return;
  const int limit = m->m_MgrSettings.MaxConcurrentAssignments;
  const bool ownBusy = Link().TcpOperation() != kTcpNone;
  if (!ownBusy && Owner() != nullptr && Owner()->RunningExchanges() < limit) {
    if (log != nullptr) log->LogRes(LOG_DEBUG, 1111);
    {
      std::lock_guard<std::mutex> guard(workMutex_);
      work_.SetState(kWorkTransfer);
      transfer_ = TransferResult();
      readyEarly_ = false;
      transferJobFile_ = job->JobFilePath();
      transferArchive_ = job->ArchivePath();
      transferLabel_ = job->Name();
    }
    job->AboutToStart();
    Server()->CurrentJob = job->Handle();
    Server()->CurrentTask = kNoCurrentTask;
    if (!Link().StartWorker(kTcpSendJob)) {
      std::lock_guard<std::mutex> guard(workMutex_);
      transfer_.done = true;
      transfer_.linkDown = true;
      transfer_.message = FormatRes(1160, {0, Link().Address().Address()});
    }
    return;
  }
  if (ownBusy && log != nullptr) log->LogRes(LOG_WARNING, 1478);
  restExpected_ = false;
  SetWorkState(kWorkBackOff, 5000u + (gManagerDraw15() & 0x3FFFu));
  // Only the slots were taken: the server gets the next one that frees, in the order the
  // servers asked; its own busy exchange has no such end to wait for.
  if (!ownBusy && Owner() != nullptr) Owner()->WaitForSlot(*this);
  if (task_.HasBlock()) job->ReturnBlock(*this, task_.Block());
  task_.Reset();
  if (log != nullptr) log->LogRes(LOG_INFO, 1112);
}

void TheServerManager::SendJob(GSocket& socket) {
  TheNetworkManager* m = Manager();
  nrSysLog* log = m != nullptr ? m->Log() : nullptr;
  std::wstring jobFile;
  std::wstring archive;
  std::wstring label;
  {
    std::lock_guard<std::mutex> guard(workMutex_);
    jobFile = transferJobFile_;
    archive = transferArchive_;
    label = transferLabel_;
  }
  const int blockSize = m != nullptr && m->m_GeneralSettings.MaxBlockSize > 0
                            ? static_cast<int>(m->m_GeneralSettings.MaxBlockSize)
                            : 128000;
  TransferResult result;
  const std::wstring address = Link().Address().Address();
  try {
    if (!socket.WaitAck(kWorkExchangeWaitMs)) throw static_cast<int>(GSOCK_TIMEOUT);
    socket.Write(GPacket(gPacketCommand(GPacketCode::SendJob), nullptr, nullptr, 0));
    if (log != nullptr) log->LogRes(LOG_INFO, 1155, label.c_str(), Name());
    if (!socket.WaitAck(kWorkExchangeWaitMs)) throw static_cast<int>(GSOCK_TIMEOUT);
    const int sent = gSendFile(&socket, jobFile.c_str(), blockSize);
    if (sent != 0) {
      QSString::CStr text;
      gFileTransferError(sent, jobFile.c_str(), text);
      result.message = text.Data() != nullptr ? text.Data() : L"";
    } else {
      uint8_t answer[kJobAnswerBytes] = {};
      socket.ReadWait(answer, kJobAnswerBytes, kAnswerWaitMs);
      const uint32_t flags = static_cast<uint32_t>(answer[0]) | (static_cast<uint32_t>(answer[1]) << 8) |
                             (static_cast<uint32_t>(answer[2]) << 16) | (static_cast<uint32_t>(answer[3]) << 24);
      if ((flags & 0x01u) == 0) {
        int archived = 0;
        if (flags & 0x02u) archived = gSendFile(&socket, archive.c_str(), blockSize);
        if (archived != 0) {
          QSString::CStr text;
          gFileTransferError(archived, archive.c_str(), text);
          result.message = text.Data() != nullptr ? text.Data() : L"";
        } else {
          result.ok = true;
        }
      } else {
        const char* reason = reinterpret_cast<const char*>(answer + 8);
        const std::wstring text = fc::Utf8ToWide(reason, strnlen(reason, 256));
        if (!text.empty()) {
          result.message = text;
        } else if (flags & 0x04u) {
          result.message = FormatRes(1156, {});
        } else if (flags & 0x08u) {
          result.message = FormatRes(1157, {});
        } else if (flags & 0x10u) {
          result.message = FormatRes(1005, {});
        } else if (flags & 0x20u) {
          result.message = FormatRes(1158, {});
        } else {
          result.message = FormatRes(1020, {});
        }
        result.rejected = (flags & 0x80u) != 0;
      }
    }
  } catch (int code) {
    result.linkDown = true;
    result.message = FormatRes(1160, {code, address.c_str()});
  }
  if (Link().StopRequested() && !result.ok) result.quiet = true;
  if (result.linkDown && !result.quiet) Link().SetLinkState(kLinkDown);
  result.done = true;
  std::lock_guard<std::mutex> guard(workMutex_);
  transfer_ = result;
}

void TheServerManager::ApplyTransfer() {
  TheNetworkManager* m = Manager();
  nrSysLog* log = m != nullptr ? m->Log() : nullptr;
  TransferResult result;
  {
    std::lock_guard<std::mutex> guard(workMutex_);
    result = transfer_;
    transfer_ = TransferResult();
  }
  TheJobManager* job = task_.Job();
  bool ready = false;
  {
    std::lock_guard<std::mutex> guard(workMutex_);
    ready = readyEarly_;
    readyEarly_ = false;
  }
  if (result.ok && job != nullptr) {
    if (log != nullptr) log->LogRes(LOG_DEBUG, 1159);
    Link().RestartTimer();
    SetWorkState(kWorkStarting, job->AppUpTimeout());
    if (ready) SendBlock();
    return;
  }
  if (result.quiet || job == nullptr) {
    // Stopped meanwhile, or the job left the queue: nothing to record.
    if (job != nullptr && task_.HasBlock()) job->ReturnBlock(*this, task_.Block());
    task_.Reset();
    Server()->CurrentJob = 0;
    SetWorkState(kWorkIdle, 0);
    return;
  }
  const std::wstring message = OneLine(result.message.empty() ? FormatRes(1020, {}) : result.message);
  const std::wstring jobText = job->HandleText();
  job->StopOnServer(*this, false);
  SetLastError(job->Handle(), message.c_str());
  if (log != nullptr) log->Log(LOG_ERROR, L"%s", message.c_str());
  if (result.rejected && log != nullptr)
    log->Log(LOG_WARNING, L"Render server %s rejected job %s.", Name(), job->Name());
  task_.Reset();
  Server()->CurrentJob = 0;
  Rest();
  if (m != nullptr) {
    m->NotifyClients(kUpdateJobSentToServer, (jobText + L" " + HandleStr()).c_str());
    m->NotifyClients(kUpdateJob, jobText.c_str());
    m->NotifyClients(kUpdateServer, HandleStr());
  }
}

void TheServerManager::ReleaseOnLinkDown() {
  TheNetworkManager* m = Manager();
  nrSysLog* log = m != nullptr ? m->Log() : nullptr;
  TheJobManager* job = task_.Job();
  if (job == nullptr) {
    if (WorkState() != kWorkIdle && Link().TcpOperation() == kTcpNone) SetWorkState(kWorkIdle, 0);
    return;
  }
  if (Link().TcpOperation() != kTcpNone) return;  // the worker ends first
  if (log != nullptr) log->LogRes(LOG_DEBUG, 1110);
  if (task_.HasBlock() && job->Tasks() != nullptr) job->Tasks()->DeadServer(Handle());
  KeepUnstoredTasks();
  const std::wstring jobText = job->HandleText();
  task_.Reset();
  {
    std::lock_guard<std::mutex> guard(workMutex_);
    work_.SetState(kWorkIdle);
    transfer_ = TransferResult();
  }
  Server()->CurrentJob = 0;
  if (m != nullptr) {
    m->NotifyClients(kUpdateJob, jobText.c_str());
    m->NotifyClients(kUpdateServer, HandleStr());
    m->NotifyClients(kUpdateServerLeftJob, (jobText + L" " + HandleStr()).c_str());
    m->NotifyClients(kUpdateServerDown, HandleStr());
  }
}

// ---- Packets ----

void TheServerManager::HandleWorkPacket(const GInboundPacket& packet) {
  switch (static_cast<GPacketCode>(packet.Command() - kPacketCommandBase)) {
    case GPacketCode::Digit:
      switch (gReadDigit(packet)) {
        case '1':
          OnBlockAccepted();
          break;
        case '2':
          RecordError(7, nullptr, false);
          break;
        case '3':
          OnServerReady();
          break;
        case '4':
          OnJobEnded();
          break;
        case '7':
          OnJobWithdrawn();
          break;
        default:
          break;
      }
      break;
    case GPacketCode::TaskComplete:
      OnTaskComplete(packet);
      break;
    case GPacketCode::TaskError: {
      const std::wstring text = gReadPacketText(packet);
      RecordError(5, text.c_str(), false);
      break;
    }
    case GPacketCode::NetworkStatus:
      OnNetworkStatus(packet);
      break;
    case GPacketCode::PlugMessage:
      OnPlugMessage(packet);
      break;
    case GPacketCode::DeferredTaskError:
      OnDeferredTaskError(packet);
      break;
    case GPacketCode::DeferredTaskComplete:
      OnDeferredTaskComplete(packet);
      break;
    case GPacketCode::TaskBlock:
      OnBlockInHand(packet);
      break;
    default:
      break;
  }
}

nrSysLog* TheServerManager::WorkLog() {
  TheNetworkManager* m = Manager();
  return m != nullptr ? m->Log() : nullptr;
}

void TheServerManager::OnBlockAccepted() {
  if (WorkState() != kWorkBlockSent) return;
  nrSysLog* log = WorkLog();
  TheJobManager* job = task_.Job();
  if (job != nullptr && task_.HasBlock()) {
    nrAppInfo* info = job->Job() != nullptr ? job->Job()->AppInfo() : nullptr;
    const uint32_t busy = info != nullptr ? info->AppBusyTimeout() : 3600000u;
    if (log != nullptr) log->Log(LOG_DEBUGEX, L"%s busy (Timeout in %d minutes)", Name(), static_cast<int>(busy / 60000u));
    SetWorkState(kWorkBusy, busy);
  } else {
    if (log != nullptr) log->LogRes(LOG_WARNING, job != nullptr ? 1186 : 1187);
    SetWorkState(kWorkIdle, 0);
  }
}

void TheServerManager::OnServerReady() {
  nrSysLog* log = WorkLog();
  if (task_.Job() == nullptr) {
    if (log != nullptr) log->LogRes(LOG_WARNING, 1189);
    WaitForStop();
    SendStop();
    return;
  }
  if (log != nullptr) log->LogRes(LOG_DEBUG, 1188);
  const uint16_t state = WorkState();
  if (state == kWorkTransfer) {
    // The server may report ready before the worker has finished: the block goes out as
    // soon as the transfer's result is applied.
    bool done = false;
    {
      std::lock_guard<std::mutex> guard(workMutex_);
      done = transfer_.done;
      readyEarly_ = true;
    }
    if (done && Link().TcpOperation() == kTcpNone) ApplyTransfer();
  } else if (state == kWorkStarting) {
    SendBlock();
  }
}

void TheServerManager::OnJobEnded() {
  TheNetworkManager* m = Manager();
  nrSysLog* log = WorkLog();
  TheJobManager* job = task_.Job();
  const uint16_t state = WorkState();
  if (log != nullptr) log->LogRes(LOG_DEBUG, 1190);
  Server()->CurrentJob = 0;
  if (state == kWorkStopping) {
    if (job != nullptr) {
      StartTransfer();
    } else {
      SetWorkState(kWorkIdle, 0);
      if (m != nullptr) {
        m->NotifyClients(kUpdateServer, HandleStr());
        m->NotifyClients(kUpdateServerIdle, HandleStr());
      }
    }
  } else if (state >= kWorkBusy && state <= kWorkBlockSent) {
    if (job != nullptr) {
      job->StopOnServer(*this, false);
      task_.Reset();
      Rest();
    } else {
      SetWorkState(kWorkIdle, 0);
    }
  }
}

void TheServerManager::OnJobWithdrawn() {
  TheNetworkManager* m = Manager();
  TheJobManager* job = task_.Job();
  if (job != nullptr) {
    const std::wstring jobText = job->HandleText();
    if (task_.HasBlock()) job->ReturnBlock(*this, task_.Block());
    KeepUnstoredTasks();
    DeleteLastError(job->Handle());
    task_.Reset();
    if (Link().LinkState() == kLinkUp) {
      WaitForStop();
      SendStop();
    }
    if (m != nullptr) {
      m->NotifyClients(kUpdateJob, jobText.c_str());
      m->NotifyClients(kUpdateJobRestarted, jobText.c_str());
    }
  }
  SetWithdrawn(true);
}

void TheServerManager::OnTaskComplete(const GInboundPacket& packet) {
  if (unstored_.active) {
    // The server repeats the report it has not been answered for: answered with it, once
    // stored.
    AnswerOnceStored('5', unstored_.job);
    return;
  }
  TheJobManager* job = task_.Job();
  const uint32_t reported = job != nullptr ? job->Handle() : 0;
  if (job != nullptr && task_.HasBlock()) {
    int32_t count = 0;
    uint32_t ids[kMaxBlockTasks] = {};
    gReadTaskBlock(packet.DataBytes(), count, ids);
    // Only the tasks this server holds count as done.
    const tagTASKBLOCK done = Intersect(task_.Block(), count, ids);
    if (done.count > 0) {
      StageCompletion(*job, done);
      AnswerOnceStored('5', reported);
      return;
    }
    const uint16_t state = WorkState();
    if (state == kWorkBlockSent || state == kWorkBusy) {
      // None of the block in hand: a report answered before, sent again because its answer
      // did not arrive. Answered again; the block in hand stays.
      AnswerOnceStored('5', reported);
      return;
    }
  }
  task_.ClearBlock();
  SetWorkState(kWorkIdle, 0);
  AnswerOnceStored('5', reported);
}

void TheServerManager::StageCompletion(TheJobManager& job, const tagTASKBLOCK& done) {
  TheNetworkManager* m = Manager();
  nrSysLog* jobLog = job.JobLog();
  nrTaskManager* tasks = job.Tasks();
  if (m == nullptr || jobLog == nullptr || tasks == nullptr) {
    // Nothing to store it in: done at once.
    job.BlockComplete(*this, done);
    SetChanged(true);
    task_.ClearBlock();
    SetWorkState(kWorkIdle, 0);
    return;
  }
  if (unstored_.active && unstored_.job != job.Handle()) return;  // one report at a time
  if (!unstored_.active) {
    unstored_.active = true;
    unstored_.job = job.Handle();
    unstored_.block.count = 0;
    for (uint32_t& id : unstored_.block.hTask) id = kNoCurrentTask;
  }
  tagTASKBLOCK& kept = unstored_.block;
  const int count = done.count < 0 ? 0 : (done.count > kMaxBlockTasks ? kMaxBlockTasks : done.count);
  std::vector<uint32_t> added;
  for (int i = 0; i < count; ++i) {
    bool listed = false;
    for (int j = 0; j < kept.count && !listed; ++j) listed = kept.hTask[j] == done.hTask[i];
    if (!listed && kept.count < kMaxBlockTasks) {
      kept.hTask[kept.count++] = done.hTask[i];
      added.push_back(done.hTask[i]);
    }
  }
  if (added.empty()) return;
  // The lines carry the time each task took, shared out over the tasks as the completion
  // will share it.
  const std::wstring serverName = OneLine(Name());
  std::vector<std::wstring> lines;
  for (uint32_t id : added) {
    const int index = tasks->FindTask(id);
    uint32_t ms = 0;
    if (index >= 0 && (*tasks)[index].State == TASK_ASSIGNED) {
      ms = gElapsed(&(*tasks)[index].Assigned) / static_cast<uint32_t>(count);
    }
    lines.push_back(TheJobManager::CompletedTaskLine(id, ms, serverName));
  }
  jobLog->QueueLines(LOG_PROGRESS, lines);
  m->StoreBeforeAnswer(job);
}

void TheServerManager::KeepUnstoredTasks() {
  // Done as far as the server knows, and about to be stored as done: handed to another
  // server meanwhile, they would be rendered twice.
  if (!unstored_.active) return;
  TheNetworkManager* m = Manager();
  TheJobManager* job = m != nullptr ? m->Jobs().FindJob(unstored_.job) : nullptr;
  if (job == nullptr || job->Tasks() == nullptr) return;
  tagTASKBLOCK claimed{};
  job->Tasks()->ClaimReported(Handle(), unstored_.block, claimed);
}

void TheServerManager::ApplyStoredReport(uint32_t jobHandle, bool count) {
  if (!unstored_.active || unstored_.job != jobHandle) return;
  const tagTASKBLOCK block = unstored_.block;
  unstored_ = UnstoredReport();
  TheNetworkManager* m = Manager();
  TheJobManager* job = m != nullptr && count ? m->Jobs().FindJob(jobHandle) : nullptr;
  if (job != nullptr && job->Tasks() != nullptr) {
    // The tasks still this server's, or back to waiting meanwhile (the server went down):
    // the log on disk has them done.
    tagTASKBLOCK claimed{};
    job->Tasks()->ClaimReported(Handle(), block, claimed);
    if (claimed.count > 0) job->BlockComplete(*this, claimed, true);
    SetChanged(true);
  }
  const uint16_t state = WorkState();
  if (restExpected_ && state == kWorkBackOff) {
    // Only part of a long report is in: the tasks stored leave the block, the rest stays
    // with the server, which waits for the next part (or the back-off's end). The server
    // sent the parts together: the wait starts again, as storing may have taken longer.
    if (job != nullptr && task_.Job() == job) RemoveFromBlock(block);
    SetWorkState(kWorkBackOff, RestWaitMs());
    return;
  }
  if (job != nullptr && task_.Job() == job) task_.ClearBlock();
  if (state == kWorkBusy || state == kWorkBlockSent || state == kWorkBackOff) SetWorkState(kWorkIdle, 0);
}

uint32_t TheServerManager::RestWaitMs() {
  TheNetworkManager* m = Manager();
  return m != nullptr && m->m_TimeSettings.FastTimeout > 0 ? static_cast<uint32_t>(m->m_TimeSettings.FastTimeout)
                                                           : 4000u;
}

void TheServerManager::RemoveFromBlock(const tagTASKBLOCK& done) {
  tagTASKBLOCK& block = task_.Block();
  const int count = done.count < 0 ? 0 : (done.count > kMaxBlockTasks ? kMaxBlockTasks : done.count);
  int kept = 0;
  for (int i = 0; i < block.count && i < kMaxBlockTasks; ++i) {
    bool gone = false;
    for (int j = 0; j < count && !gone; ++j) gone = done.hTask[j] == block.hTask[i];
    if (!gone) block.hTask[kept++] = block.hTask[i];
  }
  for (int i = kept; i < kMaxBlockTasks; ++i) block.hTask[i] = kNoCurrentTask;
  block.count = kept;
}

void TheServerManager::AnswerOnceStored(char digit, uint32_t job) {
  // Acknowledged once stored: the completions just taken are in the job log, and on disk
  // when the manager sends the answer (a report of a job whose store failed waits).
  if (TheNetworkManager* m = Manager()) {
    m->AnswerOnceStored(Handle(), digit, job);
  } else {
    Link().SendDigit(digit);
  }
}

void TheServerManager::OnNetworkStatus(const GInboundPacket& packet) {
  if (nrSysLog* log = WorkLog()) log->LogRes(LOG_DEBUGEX, 1191);
  GNetworkStatusBlock status;
  gReadNetworkStatus(packet, status);
  tag_QstNetStatus& net = Server()->NetStatus;
  net.DroppedPackets = status.dropped;
  net.BadPackets = status.bad;
  net.TcpRequests = status.tcpRequests;
  net.UdpRequests = status.udpRequests;
  net.BootTime = status.bootTime;
  SetChanged(true);
}

void TheServerManager::OnPlugMessage(const GInboundPacket& packet) {
  TheJobManager* job = task_.Job();
  if (job == nullptr || job->PluginJobManager() == nullptr) return;
  tag_SIMPLEMESSAGE message{};
  std::memcpy(message.Data, packet.DataBytes(), sizeof message.Data);
  job->PluginJobManager()->PlugMessage(&message);
}

void TheServerManager::OnDeferredTaskError(const GInboundPacket& packet) {
  GDeferredReport report;
  if (!gReadDeferredReport(packet, report)) return;
  TheJobManager* job = task_.Job();
  if (job == nullptr || job->Handle() != report.jobHandle) {
    Link().SendDigit('6');
    return;
  }
  // The held report names the block; only tasks this server holds are taken.
  const tagTASKBLOCK held = task_.Block();
  const tagTASKBLOCK block = Intersect(held, static_cast<int32_t>(report.tasks.size()), report.tasks.data());
  task_.Block() = block;
  RecordError(5, report.error.c_str(), true);
}

void TheServerManager::OnDeferredTaskComplete(const GInboundPacket& packet) {
  GDeferredReport report;
  if (!gReadDeferredReport(packet, report)) {
    Link().SendDigit('5');
    return;
  }
  TakeDeferredReport(report);
  AnswerOnceStored('5', report.jobHandle);
}

void TheServerManager::OnBlockInHand(const GInboundPacket& packet) {
  GDeferredReport report;
  if (!gReadBlockInHand(packet, report)) return;
  TheNetworkManager* m = Manager();
  nrSysLog* log = m != nullptr ? m->Log() : nullptr;
  if (report.tasks.empty()) {
    // The server holds nothing: the wait for its report after this manager's start ends.
    if (Link().StartUpContact() && heldReportExpected_ && task_.Job() == nullptr && !task_.HasBlock() &&
        WorkState() == kWorkBackOff) {
      if (log != nullptr) log->Log(LOG_DEBUG, L"%s holds no work from before this manager started.", Name());
      SetWorkState(kWorkIdle, 0);
    }
    return;
  }
  TheJobManager* named = m != nullptr ? m->Jobs().FindJob(report.jobHandle) : nullptr;
  TheJobManager* job = task_.Job();
  const uint16_t state = WorkState();
  // Taken only between the registration and the first work given to the server; a block
  // too long for one packet goes on in the next, while the server counts as busy with it.
  const bool first = job == nullptr && !task_.HasBlock() && (state == kWorkIdle || state == kWorkBackOff);
  const bool rest = job != nullptr && job == named && state == kWorkBusy;
  // A block of a job that was deleted, suspended or restarted since the run began is not
  // the job's: the server, holding nothing else of this manager's, stops it, as it would
  // have been stopped had this manager known of it.
  const wchar_t* refusal = nullptr;
  if (!heldReportExpected_ || !(first || rest)) {
    refusal = L"the server has other work";
  } else if (named == nullptr || named->Tasks() == nullptr) {
    refusal = L"the job is not in the queue";
  } else if (named->Record() != nullptr && (named->Record()->Flags & JOB_SUSPENDED)) {
    refusal = L"the job is suspended";
  } else if (!RunIsCurrent(*named)) {
    refusal = L"the job was restarted after they began";
  }
  if (refusal != nullptr) {
    const bool stop = first && heldReportExpected_;
    if (log != nullptr) {
      log->Log(stop ? LOG_INFO : LOG_DEBUG, L"%s is rendering %d tasks of job %d; they were not taken: %s.", Name(),
               static_cast<int>(report.tasks.size()), static_cast<int>(report.jobHandle), refusal);
    }
    if (stop) StopBlockNotTaken();
    return;
  }
  tagTASKBLOCK reported{};
  reported.count = 0;
  for (uint32_t id : report.tasks) {
    if (reported.count < kMaxBlockTasks) reported.hTask[reported.count++] = id;
  }
  // Tasks still waiting (or already this server's) become this server's; a task handed to
  // another server meanwhile stays with that one.
  tagTASKBLOCK claimed{};
  named->Tasks()->ClaimReported(Handle(), reported, claimed);
  if (claimed.count == 0) {
    if (log != nullptr) {
      log->Log(LOG_INFO, L"%s is rendering %d tasks of job %s that are done or with other servers.", Name(),
               static_cast<int>(reported.count), named->Name());
    }
    return;
  }
  if (first) {
    task_.ClearBlock();
    task_.SetJob(named);
    runJob_ = named->Handle();
    runRestarts_ = named->Restarts();
    // The server works for the job as one given the block would: on the job's list of
    // servers, which every stop, restart and deletion of the job walks.
    if (named->Job() != nullptr && named->Job()->GetServer(Handle()) == nullptr) named->AddServerToJob(*this, true, true);
  }
  tagTASKBLOCK& block = task_.Block();
  for (int i = 0; i < claimed.count; ++i) {
    bool listed = false;
    for (int j = 0; j < block.count && !listed; ++j) listed = block.hTask[j] == claimed.hTask[i];
    if (!listed && block.count < kMaxBlockTasks) block.hTask[block.count++] = claimed.hTask[i];
  }
  Server()->CurrentJob = named->Handle();
  Server()->CurrentTask = block.hTask[0];
  nrAppInfo* info = named->Job() != nullptr ? named->Job()->AppInfo() : nullptr;
  SetWorkState(kWorkBusy, info != nullptr ? info->AppBusyTimeout() : 3600000u);
  if (log != nullptr) {
    log->Log(LOG_INFO, L"%s is still rendering %d tasks of job %s: they stay with it.", Name(),
             static_cast<int>(claimed.count), named->Name());
  }
  if (m != nullptr) {
    m->NotifyClients(kUpdateJob, named->HandleText().c_str());
    m->NotifyClients(kUpdateServer, HandleStr());
  }
}

bool TheServerManager::RunIsCurrent(const TheJobManager& job) const {
  // Restarts are counted from this manager's start: a run from before it began before them.
  const uint32_t given = runJob_ == job.Handle() ? runRestarts_ : 0;
  return job.Restarts() == given;
}

void TheServerManager::StopBlockNotTaken() {
  heldReportExpected_ = false;  // what it reports of that run from now on is not taken either
  restExpected_ = false;
  Server()->CurrentJob = 0;
  Server()->CurrentTask = kNoCurrentTask;
  WaitForStop();
  SendStop();
}

void TheServerManager::TakeDeferredReport(const GDeferredReport& report) {
  TheNetworkManager* m = Manager();
  nrSysLog* log = m != nullptr ? m->Log() : nullptr;
  TheJobManager* job = task_.Job();
  const uint16_t state = WorkState();
  TheJobManager* named = m != nullptr ? m->Jobs().FindJob(report.jobHandle) : nullptr;
  // A held block too long for one packet comes in several, all full but the last. After a
  // full one the server waits in back-off for the rest, which it sends at once (a quick
  // answer's time-out at most): given work meanwhile, the rest of its report would be
  // passed over as stale after its acknowledgement, and those tasks would run again.
  const bool more = report.tasks.size() >= static_cast<size_t>(kDeferredCompleteMaxTasks);
  const uint32_t restMs = RestWaitMs();
  tagTASKBLOCK reported{};
  reported.count = 0;
  for (uint32_t id : report.tasks) {
    if (reported.count < kMaxBlockTasks) reported.hTask[reported.count++] = id;
  }
  if (unstored_.active) {
    // A report kept until stored, sent again (or its rest): what it adds is kept with it.
    if (named != nullptr && named->Handle() == unstored_.job && named->Tasks() != nullptr) {
      tagTASKBLOCK claimed{};
      named->Tasks()->ClaimReported(Handle(), reported, claimed);
      if (claimed.count > 0) StageCompletion(*named, claimed);
      restExpected_ = more;
    }
    return;
  }
  // The block in hand, reported in its held form; its next part may come after the part
  // before it was stored and answered, while the server waits for it in back-off.
  const bool inHand = state == kWorkBusy || state == kWorkBlockSent || (state == kWorkBackOff && restExpected_);
  if (job != nullptr && named == job && task_.HasBlock() && inHand) {
    const tagTASKBLOCK done =
        Intersect(task_.Block(), static_cast<int32_t>(report.tasks.size()), report.tasks.data());
    heldReportExpected_ = true;  // a block too long for one packet goes on in the next
    restExpected_ = more;
    if (done.count > 0) {
      StageCompletion(*job, done);
      if (more) SetWorkState(kWorkBackOff, restMs);
      return;
    }
    task_.ClearBlock();
    if (more) {
      SetWorkState(kWorkBackOff, restMs);
    } else {
      SetWorkState(kWorkIdle, 0);
    }
  } else if (named != nullptr && (job == nullptr || job == named) && !task_.HasBlock() && heldReportExpected_) {
    // The result the server held while it could not reach this manager, or from before
    // this manager started, reported right after its registration, before it is given
    // work: the tasks still assigned to it, or back to waiting, are done. Tasks given to
    // another server since stay with it.
    // They stay this server's until they are stored, then count as done.
    // A run that began before the job's last restart is not the restarted job's.
    tagTASKBLOCK claimed{};
    const bool current = RunIsCurrent(*named);
    if (current && named->Tasks() != nullptr) named->Tasks()->ClaimReported(Handle(), reported, claimed);
    restExpected_ = more;
    if (log != nullptr && current) {
      log->Log(LOG_INFO, L"%s reported %d tasks of job %s done while this manager could not hear it; %d of them are taken.",
               Name(), static_cast<int>(reported.count), named->Name(), static_cast<int>(claimed.count));
    } else if (log != nullptr) {
      log->Log(LOG_INFO, L"%s reported %d tasks of job %s done in a run that began before the job was restarted; none of them is taken.",
               Name(), static_cast<int>(reported.count), named->Name());
    }
    if (claimed.count > 0) {
      task_.SetJob(named);
      task_.Block() = claimed;
      Server()->CurrentJob = named->Handle();
      StageCompletion(*named, claimed);
      if (more) SetWorkState(kWorkBackOff, restMs);
      return;
    }
    // A server that was waiting to report after the start of this manager may work now,
    // or once the rest of its report is in.
    if (state == kWorkBackOff) {
      if (more) {
        SetWorkState(kWorkBackOff, restMs);
      } else {
        SetWorkState(kWorkIdle, 0);
      }
    }
  } else if (job == nullptr && state != kWorkBackOff) {
    SetWorkState(kWorkIdle, 0);
  }
}

void TheServerManager::ServerGoingDown() {
  TheNetworkManager* m = Manager();
  nrSysLog* log = m != nullptr ? m->Log() : nullptr;
  if (Link().TcpOperation() != kTcpNone) {
    if (log != nullptr) log->LogRes(LOG_DEBUG, 1184);
    // The worker is ended rather than waited for: the server is going away.
    Link().RequestStop();
    Link().Cancel();
  }
  Link().SetLinkState(kLinkDown);
  RecordError(6, nullptr, false);
}

// ---- Errors ----

void TheServerManager::RecordError(int kind, const wchar_t* text, bool reset) {
  TheNetworkManager* m = Manager();
  nrSysLog* log = m != nullptr ? m->Log() : nullptr;
  TheJobManager* job = task_.Job();
  nrAppInfo* info = job != nullptr && job->Job() != nullptr ? job->Job()->AppInfo() : nullptr;
  std::wstring message;
  int logLevel = LOG_ERROR;
  int logId = 0;
  switch (kind) {
    case 1:
      logId = 1164;
      message = FormatRes(1165, {});
      break;
    case 2:
      logId = 1167;
      message = FormatRes(1173, {static_cast<int>((job != nullptr ? job->AppUpTimeout() : 0) / 60000u)});
      break;
    case 3:
      logId = 1166;
      message = FormatRes(1172, {static_cast<int>((info != nullptr ? info->AppDownTimeout() : kNoJobStopMs) / 60000u)});
      break;
    case 4:
      logId = 1168;
      message = FormatRes(1174, {});
      break;
    case 5:
      logId = 1171;
      logLevel = LOG_WARNING;
      message = text != nullptr && text[0] != 0 ? std::wstring(text) : FormatRes(1020, {});
      break;
    case 6:
      logId = 1169;
      logLevel = LOG_WARNING;
      message = FormatRes(1175, {});
      break;
    default:
      logId = 1170;
      logLevel = LOG_WARNING;
      message = FormatRes(1176, {});
      break;
  }
  message = OneLine(message);
  const std::wstring serverName = OneLine(Name());
  if (log != nullptr) log->LogRes(logLevel, logId, Name());

  if (job != nullptr && m != nullptr && m->Jobs().FindJob(job->Handle()) == job) {
    if (log != nullptr) {
      const wchar_t* app = job->Job() != nullptr ? job->Job()->PluginName() : L"";
      log->LogRes(LOG_ERROR, 1178, job->Name(), app, Name());
    }
    nrSysLog* jobLog = job->JobLog();
    nrTaskManager* tasks = job->Tasks();
    const int limit = m != nullptr ? m->m_MgrSettings.TaskErrorLimit : 0;
    const bool useLimit = m != nullptr && m->m_MgrSettings.UseTaskErrorLimit != 0;
    // The failure counts of the block's tasks; the record's figure of a waiting task shows
    // the count (returning the block to waiting clears it, so it is written back after).
    const tagTASKBLOCK block = task_.Block();
    const int blockCount = block.count < 0 ? 0 : (block.count > kMaxBlockTasks ? kMaxBlockTasks : block.count);
    std::vector<uint32_t> failures(static_cast<size_t>(blockCount), 0);
    if (blockCount > 0 && tasks != nullptr) {
      for (int i = 0; i < blockCount; ++i) {
        const int index = tasks->FindTask(block.hTask[i]);
        if (index >= 0 && (*tasks)[index].State == TASK_ASSIGNED) failures[i] = job->CountTaskFailure(block.hTask[i]);
        if (jobLog != nullptr) {
          jobLog->Log(LOG_ERROR, L"TS:%08d SR:%s ER:%s", static_cast<int>(block.hTask[i]), serverName.c_str(),
                      message.c_str());
          jobLog->Log(LOG_ERROR, L"%s", L"END\n");
        }
      }
    } else {
      if (log != nullptr) log->LogRes(LOG_DEBUG, 1180);
      if (jobLog != nullptr) {
        jobLog->Log(LOG_ERROR, L"TS:-------- SR:%s ER:%s", serverName.c_str(), message.c_str());
        jobLog->Log(LOG_ERROR, L"%s", L"END\n");
      }
    }
    SetLastError(job->Handle(), message.c_str());
    if (log != nullptr) log->LogRes(LOG_ERROR, 1181, message.c_str());
    if (kind == 5 || kind == 6 || reset) Link().SendDigit('6');
    job->StopOnServer(*this, kind == 6);
    KeepUnstoredTasks();
    if (blockCount > 0 && tasks != nullptr) {
      for (int i = 0; i < blockCount; ++i) {
        const int index = tasks->FindTask(block.hTask[i]);
        if (index < 0 || failures[i] == 0) continue;
        if (log != nullptr) log->LogRes(LOG_DEBUG, 1179);
        tagJOBTASKS& t = (*tasks)[index];
        if (t.State != TASK_WAITING) continue;
        t.Elapsed = failures[i];
        if (useLimit && limit > 0 && t.Elapsed >= static_cast<uint32_t>(limit)) t.State = TASK_EXCLUDED;
      }
      job->WriteTaskStatus();
    }
  } else {
    if (log != nullptr) log->LogRes(LOG_DEBUG, 1177);
    if (kind == 5 || reset) Link().SendDigit('6');
  }
  if (job != nullptr) {
    Rest();
    task_.Reset();
    Server()->CurrentJob = 0;
  } else if (WorkState() != kWorkResting) {
    // Nothing to rest from (the job left meanwhile): the time-out that led here must not
    // fire again on every pass, nor may the idle server be told to unload once more.
    SetWorkState(kWorkIdle, 0);
    Server()->CurrentJob = 0;
  }
  if (m != nullptr) {
    m->NotifyClients(kUpdateServer, HandleStr());
    m->NotifyClients(kind == 6 ? kUpdateServerDown : kUpdateServerError, HandleStr());
  }
}
