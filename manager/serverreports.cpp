// The reports of one server's finished work and what is kept of them: completion reports,
// the results a server held while it could not reach this manager (in one packet or, for a
// long block, in several), and the block a server is still rendering when a manager that
// started again contacts it.
//
// A report is answered only once the job's log holds its tasks' lines on disk: a manager
// that stops before the store leaves the server unanswered, and the server reports again.
// Until then the report is kept here (the unstored report): its tasks stay this server's, so
// that no other server is given them, the server gets no new block and no stop, and its
// repeats of the report wait for the same store. All of it runs under the queue lock, on the
// main loop but for the start of the wait for a held report, which the registration on the
// worker thread sets. The work machine that hands out the blocks these reports finish is in
// serverwork.cpp.
#include <string>
#include <vector>

#include "datamodel/jobs/appinfo.h"
#include "foundation/logs/nrsyslog.h"
#include "manager/clients.h"
#include "manager/jobmanager.h"
#include "manager/mgrlog.h"
#include "manager/serverlink.h"
#include "manager/servermanager.h"
#include "manager/themanager.h"
#include "transport/packetdata.h"

namespace {

// How long a server registered by the start-up contact is left to report what it held.
constexpr uint32_t kStartUpReportMs = 5000;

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

// ---- The wait for a held report after the start ----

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

// ---- Completion reports, kept until stored ----

bool TheServerManager::RegistrationNotSetUp() {
  return Link().TcpOperation() == kTcpRegister && !registrationSetUp_;
}

void TheServerManager::OnTaskComplete(const GInboundPacket& packet) {
  if (unstored_.active) {
    // The server repeats the report it has not been answered for: answered with it, once
    // stored.
    AnswerOnceStored('5', unstored_.job);
    return;
  }
  TheJobManager* job = task_.Job();
  if (job == nullptr && (heldReportExpected_ || RegistrationNotSetUp())) {
    // A plain report (it names no job) of a block this manager has not handed out: the
    // server repeats the report of a block it finished for a manager before this one, or
    // before it was registered again. Answered, it would count as taken and the server
    // would let the block go unreported, to be rendered again. Left unanswered: once
    // registered, the server reports the block with its job, and that report is taken.
    if (nrSysLog* log = WorkLog()) {
      log->Log(LOG_DEBUG,
               L"%s reported a completed block without its job before it was given work: it is not answered, "
               L"as the server reports the block with its job once registered.",
               Name());
    }
    return;
  }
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

// ---- Held reports and the block in hand ----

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
  // Sent before the registration that is under way: the server reports its block again
  // when the registration ends, and that report is weighed against the record it sets up.
  if (RegistrationNotSetUp()) return;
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

bool TheServerManager::RunIsCurrent(const TheJobManager& job) {
  // The job file holds the job's restart count and, in the server's entry, the count when
  // the server was last handed a block of the job, stored before the block went out: a run
  // begun before the last restart differs from it, whichever manager handed it out. A job
  // never restarted counts every run as its own, as does one whose file predates the counts.
  nrCJob* doc = job.Job();
  const tagQstJobServer* entry = doc != nullptr ? doc->GetServer(Handle()) : nullptr;
  const uint32_t given = entry != nullptr ? entry->SrvRestarts : 0;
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
