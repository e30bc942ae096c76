// The work on one server: the work state machine stepped by the main loop, the job
// transfer on the server's worker thread, the server's answers and the recording of its
// errors. The reports of finished work, kept until stored and then answered, are in
// serverreports.cpp.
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

// Steps one server through receiving a job, working on task blocks, being stopped and resting
// after a failure. Step reads the work state and acts on expired timers, while HandleWorkPacket
// moves the same state on the server's answers. The usual path for a new job is OfferToJobs,
// StartTransfer, SendJob on the worker, ApplyTransfer, then SendBlock once the server has reported
// ready. RecordError gathers the failures of that path and sends the server to rest. The work
// state and the transfer fields are guarded by workMutex_, which is not recursive, so it is held
// for short scopes and released before a helper that locks it again is called.
constexpr uint32_t kNoJobStopMs = 10000;
// Ten minutes for the server's answer to the job file, far longer than the 30 seconds allowed for
// each acknowledgement before it.
constexpr uint32_t kAnswerWaitMs = 600000;
constexpr uint32_t kWorkExchangeWaitMs = 30000;
// Four bytes of flags, four that SendJob does not read, then up to 256 bytes of reason text: 8 +
// 256 = 264.
constexpr int kJobAnswerBytes = 264;

// Two values stand for no job: kNoCurrentJob, and the 0 that this code writes whenever it takes a
// job off the server.
bool ValidJobHandle(uint32_t handle) { return handle != 0 && handle != kNoCurrentJob; }

// Writes a failure into the job's log as the clients read it back: the task ("--------" for
// the job as a whole), the server and the message, then an END entry that closes the text.
void LogJobError(nrSysLog* jobLog, const std::wstring& task, const std::wstring& server, const std::wstring& message) {
  if (jobLog == nullptr) return;
  jobLog->Log(LOG_ERROR, L"TS:%s SR:%s ER:%s", task.c_str(), server.c_str(), message.c_str());
  jobLog->Log(LOG_ERROR, L"%s", L"END\n");
}

}  // namespace

// ---- State helpers ----

uint16_t TheServerManager::WorkState() {
  std::lock_guard<std::mutex> guard(workMutex_);
  return work_.State();
}

// State and timer change under one lock, so no other thread sees the new state with the old timer.
// A timerMs of 0 leaves the timer untouched; it does not ask for an immediate time-out.
void TheServerManager::SetWorkState(uint16_t state, uint32_t timerMs) {
  std::lock_guard<std::mutex> guard(workMutex_);
  work_.SetState(state);
  if (timerMs != 0) work_.Set(timerMs);
}

bool TheServerManager::WorkTimeout() {
  std::lock_guard<std::mutex> guard(workMutex_);
  return work_.IsTimeout();
}

// Callers take a nonzero result as leave to send again and 0 as the end of the attempts that
// SendBlock or WaitForStop granted.
uint16_t TheServerManager::WorkTry() {
  std::lock_guard<std::mutex> guard(workMutex_);
  return work_.Try();
}

// Step leaves this state when the timer runs out and tells the clients that the server is idle
// again. Without a manager the rest lasts 30 seconds.
void TheServerManager::Rest() {
  TheNetworkManager* m = Manager();
  SetWorkState(kWorkResting, m != nullptr ? m->m_MgrSettings.ServerCoolOffTime : 30000u);
}

// The result of the send is not looked at: in kWorkStopping, Step repeats the stop when no '4'
// arrives in time. Where a '4' is awaited, call WaitForStop first, so that the answer finds the
// state already set.
void TheServerManager::SendStop() { Link().Send(GPacketCode::StopJob, nullptr, 0); }

// The wait is the down time-out of the application whose job is in task_, or 10 seconds when there
// is no job or no application info. A caller that resets task_ beforehand therefore gets the short
// wait.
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
      // AssignServer decides whether there is a block for this server; with no work waiting at
      // all, a server that still holds a job is told to unload it.
      if (workWaiting && OfferToJobs()) return true;
      if (!workWaiting) return Unload();
      return false;
    case kWorkBusy:
    case kWorkStarting: {
      if (!WorkTimeout()) return false;
      // Kind 1 is a block that took too long, kind 2 an application that did not report ready in
      // time.
      const int kind = WorkState() == kWorkBusy ? 1 : 2;
      RecordError(kind, nullptr, false);
      // RecordError sends the server nothing for these two kinds, so the stop has to go out here.
      SendStop();
      return true;
    }
    case kWorkBlockSent: {
      if (!WorkTimeout()) return false;
      // An unanswered block is sent again while attempts remain and the block is still held; after
      // that the failure is recorded as kind 4.
      if (WorkTry() != 0 && job != nullptr && task_.HasBlock()) {
        // The timer is set anew before the block leaves, or the next pass would find it expired
        // and use up another attempt at once.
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
          // Restarted before the stop is repeated, so that each attempt gets its own wait.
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
      // Unlike the back-off, which ends silently, the end of a rest is announced to the clients.
      // The false result leaves the offering of work to a later step, which then finds the server
      // idle.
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

// Cuts short the wait begun in StartTransfer. The result is false, and nothing changes, when the
// server has left the back-off meanwhile.
bool TheServerManager::EndSlotWait() {
  if (WorkState() != kWorkBackOff) return false;
  SetWorkState(kWorkIdle, 0);
  return true;
}

// AssignServer fills task_ in place, and the job found there before and after the call decides
// what follows: the same job gets its next block at once, another job first needs the loaded one
// stopped, and a server without a job starts with the transfer.
bool TheServerManager::OfferToJobs() {
  TheNetworkManager* m = Manager();
  if (m == nullptr || !IsAvailable()) return Unload();
  TheJobManager* old = task_.Job();
  // Taken before AssignServer, which may put another job into task_; the notice below must name
  // the one the server leaves.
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
    // task_ already holds the new job here. OnJobEnded finds it in kWorkStopping and starts its
    // transfer when the '4' comes.
    WaitForStop();
    SendStop();
  } else {
    StartTransfer();
  }
  return true;
}

// Returns false when neither the server record nor task_ names a job. Both are cleared below, so a
// server is told to unload once and not on every idle pass.
bool TheServerManager::Unload() {
  TheNetworkManager* m = Manager();
  if (!ValidJobHandle(Server()->CurrentJob) && task_.Job() == nullptr) return false;
  TheJobManager* job = task_.Job();
  // With no job controller left, the handle the server record still carries names the job for the
  // clients.
  const std::wstring jobText = job != nullptr ? job->HandleText() : fc::WFormat(L"%u", Server()->CurrentJob);
  if (m != nullptr) m->NotifyClients(kUpdateServerLeftJob, (jobText + L" " + HandleStr()).c_str());
  // The block goes back before task_ is reset, because the reset drops it and its tasks would stay
  // assigned to a server that has stopped.
  if (job != nullptr && task_.HasBlock()) job->ReturnBlock(*this, task_.Block());
  task_.Reset();
  Server()->CurrentJob = 0;
  Server()->CurrentTask = kNoCurrentTask;
  WaitForStop();
  SendStop();
  return true;
}

// Each block starts with three attempts, which Step uses up when no '1' arrives within the fast
// time-out. Without a job nothing is sent and the state stays as it was.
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
  // The send failed, so no answer can come: the job takes its tasks back and the state returns to
  // idle, which also keeps the block's timer from being acted on.
  if (!Link().Send(GPacketCode::TaskBlock, &task_.Block(), sizeof(tagTASKBLOCK))) {
    job->StopOnServer(*this, false);
    task_.ClearBlock();
    SetWorkState(kWorkIdle, 0);
    return;
  }
  // Clients follow the server's work: its row in their server lists shows the job now.
  if (m != nullptr) m->NotifyClients(kUpdateJobSentToServer, (job->HandleText() + L" " + HandleStr()).c_str());
  if (log != nullptr) {
    // A single task is logged by its number, a larger block by how many tasks it has.
    if (task_.Block().count == 1) {
      log->LogRes(LOG_DEBUG, 1113, static_cast<int>(task_.Block().hTask[0]), Name());
    } else {
      log->LogRes(LOG_DEBUG, 1114, static_cast<int>(task_.Block().count), Name());
    }
  }
}

// Either starts the worker or backs off. In the second case the block is returned and task_
// emptied, so the tasks do not wait for this server and the job is chosen afresh later.
void TheServerManager::StartTransfer() {
  TheNetworkManager* m = Manager();
  nrSysLog* log = m != nullptr ? m->Log() : nullptr;
  TheJobManager* job = task_.Job();
  if (job == nullptr || m == nullptr) return;
  // Counts job transfers of all the owner's servers. With a limit of 4, a server starts while 3
  // are running and backs off when 4 are.
  const int limit = m->m_MgrSettings.MaxConcurrentAssignments;
  const bool ownBusy = Link().TcpOperation() != kTcpNone;
  // Registrations have slots of their own: servers being registered never hold up a job.
  if (!ownBusy && Owner() != nullptr && Owner()->RunningExchanges(kTcpSendJob) < limit) {
    if (log != nullptr) log->LogRes(LOG_DEBUG, 1111);
    {
      std::lock_guard<std::mutex> guard(workMutex_);
      // State, empty result and copied names must all stand before StartWorker: SendJob reads the
      // names at once, and an early '3' is remembered in readyEarly_ only while the state is
      // kWorkTransfer.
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
      // No worker will deliver a result, so one is made up here in the form of a lost link, and
      // ApplyTransfer handles it like any other failed transfer.
      transfer_.done = true;
      transfer_.linkDown = true;
      transfer_.message = FormatRes(1160, {0, Link().Address().Address()});
    }
    return;
  }
  if (ownBusy && log != nullptr) log->LogRes(LOG_WARNING, 1478);
  restExpected_ = false;
  // The mask leaves 0 to 16383, so the wait is between 5000 and 21383 ms; servers turned away
  // together do not all ask again at the same moment.
  SetWorkState(kWorkBackOff, 5000u + (gManagerDraw15() & 0x3FFFu));
  // Only the slots were taken: the server gets the next one that frees, in the order the
  // servers asked; its own busy exchange has no such end to wait for.
  if (!ownBusy && Owner() != nullptr) Owner()->WaitForSlot(*this);
  if (task_.HasBlock()) job->ReturnBlock(*this, task_.Block());
  task_.Reset();
  if (log != nullptr) log->LogRes(LOG_INFO, 1112);
}

// The order is fixed by the exchange: acknowledgement, SendJob command, acknowledgement, job file,
// the server's answer and, if that asks for it, the archive. Every outcome ends up in one
// TransferResult; ok is set only after the last file needed has gone out.
void TheServerManager::SendJob(GSocket& socket) {
  TheNetworkManager* m = Manager();
  nrSysLog* log = m != nullptr ? m->Log() : nullptr;
  std::wstring jobFile;
  std::wstring archive;
  std::wstring label;
  {
    // The names are copied out so that the lock is free during the transfer, which can take
    // minutes; the main loop needs it for every look at the work state.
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
    // Time-outs are thrown as int to reach the same handler as the int errors raised inside the
    // socket calls.
    if (!socket.WaitAck(kWorkExchangeWaitMs)) throw static_cast<int>(GSOCK_TIMEOUT);
    socket.Write(GPacket(gPacketCommand(GPacketCode::SendJob), nullptr, nullptr, 0));
    if (log != nullptr) log->LogRes(LOG_INFO, 1155, label.c_str(), Name());
    if (!socket.WaitAck(kWorkExchangeWaitMs)) throw static_cast<int>(GSOCK_TIMEOUT);
    const int sent = gSendFile(&socket, jobFile.c_str(), blockSize);
    // A failed file send ends the exchange with a message but without linkDown; the server's
    // answer is then not waited for.
    if (sent != 0) {
      QSString::CStr text;
      gFileTransferError(sent, jobFile.c_str(), text);
      result.message = text.Data() != nullptr ? text.Data() : L"";
    } else {
      uint8_t answer[kJobAnswerBytes] = {};
      socket.ReadWait(answer, kJobAnswerBytes, kAnswerWaitMs);
      // The flags come lowest byte first. Bytes 81 00 00 00 give 0x81: bit 0 says the job was
      // refused, bit 7 that it was rejected. Bytes 02 00 00 00 mean accepted, with the archive
      // wanted.
      const uint32_t flags = static_cast<uint32_t>(answer[0]) | (static_cast<uint32_t>(answer[1]) << 8) |
                             (static_cast<uint32_t>(answer[2]) << 16) | (static_cast<uint32_t>(answer[3]) << 24);
      if ((flags & 0x01u) == 0) {
        int archived = 0;
        // When the server does not ask for the archive, archived stays 0 and the transfer counts
        // as complete.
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
        // The text may fill all its 256 bytes without a closing zero, hence the bounded length.
        const std::wstring text = fc::Utf8ToWide(reason, strnlen(reason, 256));
        // The server's own words come first; otherwise the lowest reason bit set picks the
        // message. Flags 0x19 carry both 0x08 and 0x10 and give message 1157. With no known bit
        // the general message 1020 is used.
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
        // Adds the warning in ApplyTransfer; the server rests after a refusal with or without it.
        result.rejected = (flags & 0x80u) != 0;
      }
    }
  } catch (int code) {
    result.linkDown = true;
    result.message = FormatRes(1160, {code, address.c_str()});
  }
  // A transfer cut off by a requested stop is not an error, while one that finished just before
  // the stop still counts. This must precede the next line, which would otherwise mark the link
  // down for a deliberate stop.
  if (Link().StopRequested() && !result.ok) result.quiet = true;
  if (result.linkDown && !result.quiet) Link().SetLinkState(kLinkDown);
  result.done = true;
  std::lock_guard<std::mutex> guard(workMutex_);
  // The result is published in one piece under the lock, so a reader that sees done set also sees
  // the message and flags that belong to it.
  transfer_ = result;
}

// Called by Step, or by OnServerReady when the '3' finds the worker already finished. Success
// leads to kWorkStarting, a quiet end to idle, and any other failure to a rest.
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
    // Used up here, so that an early '3' for this transfer cannot release a block after a later
    // one.
    readyEarly_ = false;
  }
  if (result.ok && job != nullptr) {
    if (log != nullptr) log->LogRes(LOG_DEBUG, 1159);
    Link().RestartTimer();
    SetWorkState(kWorkStarting, job->AppUpTimeout());
    // Comes after the change to kWorkStarting, because SendBlock sets kWorkBlockSent, which must
    // be the state that remains.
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
  // A failure without a text still gets message 1020, so the job's log and the last error are
  // never blank.
  const std::wstring message = OneLine(result.message.empty() ? FormatRes(1020, {}) : result.message);
  const std::wstring jobText = job->HandleText();
  job->StopOnServer(*this, false);
  SetLastError(job->Handle(), message.c_str());
  if (log != nullptr) log->Log(LOG_ERROR, L"%s", message.c_str());
  // The job's own log says why the server did not take it (no adapter for its type, no disk
  // space, a refusal of the adapter), as it says why a task failed there: clients that follow
  // the job read its errors from that log only.
  if (m != nullptr && m->Jobs().FindJob(job->Handle()) == job)
    LogJobError(job->JobLog(), L"--------", OneLine(Name()), message);
  if (result.rejected && log != nullptr)
    log->Log(LOG_WARNING, L"Render server %s rejected job %s.", Name(), job->Name());
  task_.Reset();
  Server()->CurrentJob = 0;
  // The cool-off keeps a server that has just failed from being offered the next job straight
  // away.
  Rest();
  if (m != nullptr) {
    m->NotifyClients(kUpdateJobSentToServer, (jobText + L" " + HandleStr()).c_str());
    m->NotifyClients(kUpdateJob, jobText.c_str());
    m->NotifyClients(kUpdateServer, HandleStr());
  }
}

// Gives the tasks back and goes to idle without a rest. task_ is empty afterwards, so a repeated
// call takes the first branch and sends the clients no second notice.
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
  // Done while task_ still holds the job, since the reset below ends the link between the two.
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
  // Commands travel as the code plus kPacketCommandBase. Codes and digits not listed here are
  // ignored.
  switch (static_cast<GPacketCode>(packet.Command() - kPacketCommandBase)) {
    case GPacketCode::Digit:
      switch (gReadDigit(packet)) {
        case '1':
          OnBlockAccepted();
          break;
        case '2':
          // Kind 7 has no case of its own in RecordError and takes the default branch there.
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
  // A '1' that arrives late, after a time-out or a stop has changed the state, must not make the
  // server busy again.
  if (WorkState() != kWorkBlockSent) return;
  nrSysLog* log = WorkLog();
  TheJobManager* job = task_.Job();
  if (job != nullptr && task_.HasBlock()) {
    nrAppInfo* info = job->Job() != nullptr ? job->Job()->AppInfo() : nullptr;
    // One hour when the job has no application info; the log line then says 60 minutes.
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
    // The server is ready for a job nobody here holds any more, so it is told to drop it.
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
    // The worker is over but Step has not yet applied its result. Applying it now sends the block
    // at once, as readyEarly_ has just been set; otherwise Step does it later.
    if (done && Link().TcpOperation() == kTcpNone) ApplyTransfer();
  } else if (state == kWorkStarting) {
    SendBlock();
  }
}

// What the '4' means depends on the state: after a stop it is the expected answer, during work it
// means the server gave the job up by itself.
void TheServerManager::OnJobEnded() {
  TheNetworkManager* m = Manager();
  nrSysLog* log = WorkLog();
  TheJobManager* job = task_.Job();
  const uint16_t state = WorkState();
  if (log != nullptr) log->LogRes(LOG_DEBUG, 1190);
  Server()->CurrentJob = 0;
  if (state == kWorkStopping) {
    if (job != nullptr) {
      // The job in task_ is the one OfferToJobs chose before it stopped the old one.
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
      // The job takes its tasks back and the server rests, but no error is recorded. The range
      // test above relies on the numeric order of the state constants, so mind it when adding a
      // state.
      job->StopOnServer(*this, false);
      task_.Reset();
      Rest();
    } else {
      SetWorkState(kWorkIdle, 0);
    }
  }
}

// A withdrawal is no failure: the block goes back, the last error for the job is deleted and no
// rest follows. The server is marked as withdrawn even if it had no job.
void TheServerManager::OnJobWithdrawn() {
  TheNetworkManager* m = Manager();
  TheJobManager* job = task_.Job();
  if (job != nullptr) {
    const std::wstring jobText = job->HandleText();
    if (task_.HasBlock()) job->ReturnBlock(*this, task_.Block());
    KeepUnstoredTasks();
    DeleteLastError(job->Handle());
    task_.Reset();
    // On a link that is down no '4' could answer, so no stop is sent and the work state is left
    // alone.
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
  // A message that arrives after the job has gone, or for a job without a plugin manager, is
  // dropped.
  if (job == nullptr || job->PluginJobManager() == nullptr) return;
  tag_SIMPLEMESSAGE message{};
  std::memcpy(message.Data, packet.DataBytes(), sizeof message.Data);
  job->PluginJobManager()->PlugMessage(&message);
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
  // The kinds are 1 busy too long, 2 not ready in time, 3 stop unanswered, 4 block unanswered, 5
  // error text from the server, 6 server going down; others share the default. Message and log
  // entry are chosen first, then the job's log and tasks are updated, and the server is released
  // last.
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
      // Whole minutes, rounded down: 90000 ms is shown as 1.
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

  // Finding the same controller under the handle proves the job is still in the queue. If it is
  // not, its log and tasks are left alone and only the server's side is cleaned up.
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
    // Kept between 0 and kMaxBlockTasks, so that the loops below stay inside hTask.
    const int blockCount = block.count < 0 ? 0 : (block.count > kMaxBlockTasks ? kMaxBlockTasks : block.count);
    std::vector<uint32_t> failures(static_cast<size_t>(blockCount), 0);
    if (blockCount > 0 && tasks != nullptr) {
      for (int i = 0; i < blockCount; ++i) {
        const int index = tasks->FindTask(block.hTask[i]);
        // Counted before StopOnServer, while the tasks are still assigned. A task in another state
        // keeps 0, which the second pass skips, but it still gets its line in the job's log.
        if (index >= 0 && (*tasks)[index].State == TASK_ASSIGNED) failures[i] = job->CountTaskFailure(block.hTask[i]);
        LogJobError(jobLog, fc::WFormat(L"%08d", static_cast<int>(block.hTask[i])), serverName, message);
      }
    } else {
      if (log != nullptr) log->LogRes(LOG_DEBUG, 1180);
      LogJobError(jobLog, L"--------", serverName, message);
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
        // A task that did not go back to waiting has moved on, and its Elapsed must not be
        // overwritten with a failure count.
        if (t.State != TASK_WAITING) continue;
        t.Elapsed = failures[i];
        // With a limit of 3, the third failure excludes the task. A limit of 0 or less excludes
        // nothing, even when the limit is switched on.
        if (useLimit && limit > 0 && t.Elapsed >= static_cast<uint32_t>(limit)) t.State = TASK_EXCLUDED;
      }
      // Written once after the loop, so that the restored counts and the exclusions are stored
      // together.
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
    // Kind 6 is announced as a server that went down, the others as a server error.
    m->NotifyClients(kind == 6 ? kUpdateServerDown : kUpdateServerError, HandleStr());
  }
}
