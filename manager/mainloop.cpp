// The manager's main loop: queue-control time-outs, change requests, discovery probes,
// datagrams of the render servers, and the periodic pass (servers, retention, purge of
// finished client sessions).
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "foundation/core/textcodec.h"
#include "foundation/logs/nrsyslog.h"
#include "foundation/system/fileops.h"
#include "manager/gtimems.h"
#include "manager/jobmanager.h"
#include "manager/serverlink.h"
#include "manager/session.h"
#include "manager/themanager.h"
#include "platform/clock/clock.h"
#include "transport/udp.h"

namespace {

constexpr uint32_t kProbeCommand = gPacketCommand(GPacketCode::FindManager);
constexpr uint32_t kIdleWaitMs = 1000;
// Answers to completions held for one flush at most: under a steady stream of datagrams
// the queue may never run empty, and a server waits for its answer.
constexpr size_t kMaxHeldAnswers = 64;
// A store that failed (a full disk) is tried again after this pause, not at every turn.
constexpr uint64_t kStoreRetryMs = 2000;

}  // namespace

void TheNetworkManager::Run() {
  // The pause before the first turn; a close ends it.
  const uint64_t until = fc::clock::MonotonicMs() + startDelayMs_;
  for (uint64_t now = fc::clock::MonotonicMs(); !stop_ && now < until; now = fc::clock::MonotonicMs()) {
    stopEvent_.timedWait(fc::clock::RealWaitSliceMs(until - now));
  }
  GInboundPacket* packet = nullptr;
  try {
    while (!stop_) {
      // Anything that arrives from now on wakes the wait at the end of this turn.
      wake_.reset();
      clients_.CheckRequestTimeout();
      if (ProcessChanges()) {
        std::this_thread::yield();
        continue;
      }
      delete packet;
      packet = nullptr;
      UDPSession* session = udpSession_.get();
      if (session == nullptr || !session->Active()) {
        if (session != nullptr) LogRes(LOG_DEBUG, 1063, {session->udpError()});
        // The manager cannot go on without its port: the host learns it from the start
        // call's result, and the close below does not wait for this very thread.
        fatal_ = true;
        CloseManager(true);
        stop_ = true;
        return;
      }
      packet = session->ReadUDPQueue();
      bool handled = false;
      if (packet != nullptr && !stop_) {
        ++udpRequests_;
        if (packet->Command() == kProbeCommand) {
          LogRes(LOG_DEBUG, 1204, {packet->From().Address()});
          AnswerProbe(*packet);
          handled = true;
        } else {
          SimpleLockGuard guard(queueLock_);
          servers_.RoutePacket(*packet);
          if (heldAnswers_.size() >= kMaxHeldAnswers) StoreAndAnswer();
          continue;
        }
      }
      // No datagram waits: the completions taken since the last flush are stored and
      // answered together.
      if (!heldAnswers_.empty() || !unstored_.empty() || StoreRetryDue()) {
        SimpleLockGuard guard(queueLock_);
        StoreAndAnswer();
      }
      PeriodicPass();
      // After a datagram the next turn comes at once: more may be queued. A close sets
      // stop_ before it wakes the loop, so a wake taken away by this turn's reset shows
      // here as stop_ and the loop ends without waiting out its idle time.
      if (!handled && !stop_) wake_.timedWait(kIdleWaitMs);
    }
    stop_ = true;
    SimpleLockGuard guard(queueLock_);
    StoreAndAnswer();
  } catch (int code) {
    LogRes(LOG_ERROR, 1064, {code});
    fatal_ = true;
    stop_ = true;
    StopListening();
  } catch (...) {
    fatal_ = true;
    stop_ = true;
    StopListening();
  }
  delete packet;
}

void TheNetworkManager::StoreBeforeAnswer(TheJobManager& job) {
  const uint32_t handle = job.Handle();
  for (const auto& named : unstored_) {
    if (named.first == handle && named.second == job.LogPath()) return;
  }
  unstored_.emplace_back(handle, job.LogPath());
}

void TheNetworkManager::AnswerOnceStored(const tag_GMAC& server, char digit, uint32_t job) {
  heldAnswers_.push_back({server, digit, job});
}

bool TheNetworkManager::StoreRetryDue() const {
  return !failedStores_.empty() && fc::clock::MonotonicMs() >= storeRetryAtMs_;
}

void TheNetworkManager::StoreAndAnswer() {
  using Stores = std::vector<std::pair<uint32_t, std::wstring>>;
  auto known = [](const Stores& list, uint32_t handle) {
    for (const auto& entry : list) {
      if (entry.first == handle) return true;
    }
    return false;
  };
  Stores failed;
  std::vector<uint32_t> stored;
  auto store = [&](uint32_t handle, const std::wstring& path, bool failedBefore) {
    // The lines still queued go to the file first (after those a failed write kept). A
    // job removed or archived meanwhile wrote its log when it let it go (and a removal
    // takes the log along: the answer then stands for nothing that a restart could lose).
    TheJobManager* job = jobs_.FindJob(handle);
    const bool live = job != nullptr && job->LogPath() == path;
    bool ok = !live || job->FlushJobLog();
    if (ok && !SyncToDisk(path) && errno != ENOENT) {
      ok = false;
      if (!failedBefore && Log() != nullptr) {
        Log()->Log(LOG_ERROR, L"Flushing %s to disk failed (%s).", path.c_str(),
                   fc::Utf8ToWide(std::strerror(errno)).c_str());
      }
    }
    if (ok) {
      // The completions the servers reported are on disk: now they count (and show). Those
      // of a job that left the queue meanwhile count for nothing.
      for (int i = 0; i < servers_.Count(); ++i) servers_[i]->ApplyStoredReport(handle, live);
      job = jobs_.FindJob(handle);
    }
    // A job that has just completed: its file holds its start and end times and its
    // servers before the completion is answered (until now they were in memory only).
    if (ok && live && job != nullptr && job->Record() != nullptr && (job->Record()->Flags & JOB_COMPLETE) && job->Changed() &&
        !job->Save(false)) {
      job->SetChanged();
      ok = false;
    }
    if (ok) {
      stored.push_back(handle);
      return;
    }
    if (!failedBefore && Log() != nullptr) {
      Log()->Log(LOG_ERROR,
                 L"The completions of job %s could not be stored: the render servers' reports of it are not acknowledged until they are.",
                 live && job != nullptr ? job->Name() : path.c_str());
    }
    if (!known(failed, handle)) failed.emplace_back(handle, path);
  };
  const bool retry = StoreRetryDue();
  // A completion applied here may name its job again (its lines are written with the next
  // store).
  Stores named;
  named.swap(unstored_);
  for (const auto& [handle, path] : named) store(handle, path, known(failedStores_, handle));
  for (const auto& [handle, path] : failedStores_) {
    if (known(failed, handle) || std::find(stored.begin(), stored.end(), handle) != stored.end()) continue;
    if (retry) {
      store(handle, path, true);
    } else {
      failed.emplace_back(handle, path);  // not due yet
    }
  }
  if (retry || (failedStores_.empty() && !failed.empty())) storeRetryAtMs_ = fc::clock::MonotonicMs() + kStoreRetryMs;
  failedStores_.swap(failed);
  // The answers for a job whose store failed wait; the others go now.
  std::vector<HeldAnswer> waiting;
  auto answer = [&](const HeldAnswer& held) {
    if (held.job != 0 && known(failedStores_, held.job)) {
      waiting.push_back(held);
    } else if (TheServerManager* server = servers_.FindServer(held.server)) {
      server->Link().SendDigit(held.digit);
    }
  };
  for (const HeldAnswer& held : withheldAnswers_) answer(held);
  for (const HeldAnswer& held : heldAnswers_) answer(held);
  heldAnswers_.clear();
  withheldAnswers_.swap(waiting);
}

void TheNetworkManager::AnswerProbe(const GInboundPacket& packet) {
  SimpleLockGuard guard(queueLock_);
  const short family = ownAddress_.Family();
  const uint32_t length = family == GAF_INET ? 4 : (family == GAF_INET6 ? 16 : 0);
  UDPSession* session = udpSession_.get();
  if (session != nullptr && session->Server() != nullptr) {
    session->Server()->ReplyTo(packet, ownAddress_.Storage().b, length);
  }
}

void TheNetworkManager::PeriodicPass() {
  // A session may hold the queue lock just now (a client reading the job list): the pass
  // runs as soon as it is free, rather than a whole idle wait later.
  if (!queueLock_.TryLockFor(kIdleWaitMs)) return;
  bool purged = false;
  if (!servers_.Update() && !jobs_.Update() && purgeTimer_.IsTimeout()) {
    PurgeSessions();
    purgeTimer_.StartTimer();
    purged = true;
  }
  queueLock_.Unlock();
  // At the same pace: the root's lock file, removed or renamed meanwhile, is taken again.
  if (purged) KeepRootClaim();
}

void TheNetworkManager::PurgeSessions() {
  SimpleLockGuard guard(sessions_);
  for (int i = 0; i < sessions_.Count();) {
    ManagerTCPSession* session = sessions_[i];
    if (session != nullptr && session->ThreadActive()) {
      ++i;
      continue;
    }
    delete session;
    sessions_.Delete(i, 1);
    i = 0;  // the walk starts again from the first entry
  }
}

bool TheNetworkManager::ProcessChanges() {
  bool applied = false;
  for (;;) {
    // Taken and applied under the queue lock: a job change from a session finds a job
    // either in the list or still in the queue (see JobOrPending).
    SimpleLockGuard guard(queueLock_);
    GChanges* change = changes_.Pop();
    if (change == nullptr) break;
    applied = true;
    switch (change->Kind) {
      case kChangeAddJob: {
        TheJobManager* job = change->Job;
        change->Job = nullptr;
        // The session stored the job and waits for it to be listed before it answers: only
        // the list takes it here.
        const bool added = job != nullptr && AddJob(job, false);
        if (change->Outcome != nullptr) change->Outcome->Finish(added);
        if (added) {
          const std::wstring text = job->HandleText();
          NotifyClients(kUpdateJob, text.c_str());
          NotifyClients(kUpdateJobEnteredQueue, text.c_str());
          NotifyClients(kUpdateQueueOrder, nullptr);
        } else {
          LogRes(LOG_ERROR, 1379, {job != nullptr ? job->Name() : L""});
          // The job is stored: its folder stays for the next start to load. Its name is
          // free again until then.
          if (job != nullptr) jobs_.ReleaseName(job->Handle());
          delete job;
        }
        break;
      }
      default: {
        const bool stored = ApplyChange(*change);
        if (change->Outcome != nullptr) change->Outcome->Finish(stored);
        break;
      }
    }
    delete change->Job;
    delete change;
  }
  return applied;
}

TheJobManager* TheNetworkManager::JobOrPending(uint32_t handle) {
  TheJobManager* job = jobs_.FindJob(handle);
  return job != nullptr ? job : changes_.FindAddedJob(handle);
}

// One function per kind of change, each taking the locks it needs. A job's change is stored
// before it is answered, its file written after the queue lock is released (EditJob); clients
// hear of the job (update 2) once it is stored.
bool TheNetworkManager::ApplyChange(GChanges& change) {
  switch (change.Kind) {
    case kChangeRemoveJob: return ApplyRemoveJob(change);
    case kChangeDeleteServer: {
      SimpleLockGuard guard(queueLock_);
      return DeleteServer(change.Server);
    }
    case kChangeJobDescription: return ApplyJobDescription(change);
    case kChangeJobFlags: return ApplyJobFlags(change);
    case kChangeJobState: return ApplyJobState(change);
    case kChangeServerIndex: return ApplyServerIndex(change);
    case kChangeJobServerCount: return ApplyJobServerCount(change);
    case kChangeJobsListed: return true;
    default:
      if (Log() != nullptr) Log()->Log(LOG_ERROR, L"Unsupported change request: %d", change.Kind);
      return true;
  }
}

JobEdit TheNetworkManager::ChangedJobEdit(const GChanges& change) {
  const uint32_t handle = static_cast<uint32_t>(change.JobHandle);
  JobEdit edit;
  edit.find = [this, handle] { return JobOrPending(handle); };
  edit.done = [this](TheJobManager& job) {
    jobs_.RetentionDue(&job);
    NotifyClients(kUpdateJob, job.HandleText().c_str());
  };
  return edit;
}

bool TheNetworkManager::ApplyRemoveJob(GChanges& change) {
  const uint32_t handle = static_cast<uint32_t>(change.JobHandle);
  SimpleLockGuard guard(queueLock_);
  TheJobManager* job = jobs_.FindJob(handle);
  if (job == nullptr) return true;
  // A job whose job file stays would come back at the next start. A client that waits for
  // its deletion is told so and the job stays queued; the retention pass (nobody waits)
  // removes it from the list as before rather than try it again at every pass.
  bool stored = true;
  if (!job->RemoveJobFile()) {
    stored = false;
    if (change.Outcome != nullptr) return false;
  }
  LogRes(LOG_DEBUGEX, 1356, {job->Name()});
  const std::wstring text = job->HandleText();
  jobs_.RemoveJob(handle);
  // Without its job file the job does not come back: the removal stands, and a queue folder
  // that cannot be flushed (the job folder's own entry) is logged.
  if (!SyncToDisk(JobFolder()) && Log() != nullptr) {
    Log()->Log(LOG_ERROR, L"Flushing %s to disk failed (%s).", JobFolder().c_str(),
               fc::Utf8ToWide(std::strerror(errno)).c_str());
  }
  NotifyClients(kUpdateJobLeftQueue, text.c_str());
  return stored;
}

bool TheNetworkManager::ApplyJobDescription(GChanges& change) {
  // UTF-16LE units, at most 255, ending at a zero unit; a surrogate pair is one character.
  size_t units = 0;
  while (units < 255 && (change.Data[2 * units] | change.Data[2 * units + 1]) != 0) ++units;
  const std::wstring text = fc::Utf16LEToWide(change.Data, 2 * units);
  std::wstring before;
  JobEdit edit = ChangedJobEdit(change);
  edit.apply = [&](TheJobManager& job) {
    before = job.Job()->Description();
    job.Job()->SetDescription(text.c_str());
    return 0;
  };
  edit.undo = [&](TheJobManager& job) { job.Job()->SetDescription(before.c_str()); };
  return EditJob(queueLock_, edit) != kJobEditNotStored;
}

bool TheNetworkManager::ApplyJobFlags(GChanges& change) {
  uint32_t flags = 0;
  std::memcpy(&flags, change.Data, sizeof flags);
  // Stored first: a change that cannot be stored leaves the job as it was, running.
  uint32_t before = 0;
  bool warned = false;
  JobEdit edit = ChangedJobEdit(change);
  edit.apply = [&](TheJobManager& job) {
    before = job.Job()->Flags();
    warned = job.DependencyWarned();
    job.Job()->ResetFlag(0xFFFFFFFFu);
    job.Job()->SetFlag(flags);
    job.SetDependencyWarned(false);
    return 0;
  };
  // Only the flags this change turned are turned back: the job may have completed since.
  edit.undo = [&](TheJobManager& job) {
    const uint32_t turned = before ^ flags;
    const uint32_t now = job.Job()->Flags();
    job.Job()->ResetFlag(0xFFFFFFFFu);
    job.Job()->SetFlag((now & ~turned) | (before & turned));
    job.SetDependencyWarned(warned);
  };
  edit.done = [&, notifyJob = edit.done](TheJobManager& job) {
    notifyJob(job);
    if (!(before & JOB_SUSPENDED) && (flags & JOB_SUSPENDED) && (job.Job()->Flags() & JOB_SUSPENDED)) {
      job.StopOnServers();
    }
    NotifyClients(kUpdateJobFlags, fc::WFormat(L"%s %08X", job.HandleText().c_str(), flags).c_str());
  };
  return EditJob(queueLock_, edit) != kJobEditNotStored;
}

bool TheNetworkManager::ApplyJobState(GChanges& change) {
  const bool suspend = change.Data[0] != 0;
  // Stored first: a change that cannot be stored leaves the job as it was.
  bool wasSuspended = false;
  bool warned = false;
  std::wstring logPath;
  bool logWritten = true;
  JobEdit edit = ChangedJobEdit(change);
  edit.apply = [&](TheJobManager& job) {
    wasSuspended = (job.Job()->Flags() & JOB_SUSPENDED) != 0;
    warned = job.DependencyWarned();
    if (suspend) {
      job.Job()->SetFlag(JOB_SUSPENDED);
    } else {
      job.SetDependencyWarned(false);
      job.Job()->ResetFlag(JOB_SUSPENDED);
    }
    return 0;
  };
  edit.undo = [&](TheJobManager& job) {
    if (wasSuspended) {
      job.Job()->SetFlag(JOB_SUSPENDED);
    } else {
      job.Job()->ResetFlag(JOB_SUSPENDED);
    }
    job.SetDependencyWarned(warned);
  };
  edit.done = [&, notifyJob = edit.done](TheJobManager& job) {
    notifyJob(job);
    // A later change of the state, stored before this one, has already done what it asks;
    // what follows here follows the state as it stands.
    const bool suspended = (job.Job()->Flags() & JOB_SUSPENDED) != 0;
    if (suspended != suspend) return;
    if (suspend) job.StopOnServers();
    job.WriteTaskStatus();
    // The task status is in the job log's file before the change is answered.
    logWritten = job.FlushJobLog();
    logPath = job.LogPath();
    // A job still waiting for the main loop enters the queue when it is added.
    if (jobs_.HasJob(job.Handle())) {
      if (suspend) {
        jobs_.Dequeue(&job);
      } else {
        jobs_.Enqueue(&job);
      }
    }
    NotifyClients(kUpdateJobState, fc::WFormat(L"%s %d", job.HandleText().c_str(), job.JobState()).c_str());
  };
  const bool stored = EditJob(queueLock_, edit) != kJobEditNotStored;
  // The job file holds the state and the servers were told: the change stands, and a job
  // log that cannot be flushed is logged, not answered as a job file that was not written.
  if (stored && !logPath.empty()) SyncJobLogFile(logPath, logWritten, Log());
  return stored;
}

bool TheNetworkManager::ApplyServerIndex(GChanges& change) {
  SimpleLockGuard guard(serverLock_);
  TheServerManager* server = servers_.FindServer(change.Server);
  if (server == nullptr) return true;
  const float before = server->Server()->PerfIndex;
  server->Server()->PerfIndex = 0.0f;
  const bool stored = server->SaveServerFile();
  if (!stored) server->Server()->PerfIndex = before;
  return stored;
}

bool TheNetworkManager::ApplyJobServerCount(GChanges& change) {
  int32_t count = 0;
  std::memcpy(&count, change.Data, sizeof count);
  int32_t before = 0;
  JobEdit edit = ChangedJobEdit(change);
  // Only a job of the 2010 format has a server count.
  edit.find = [this, handle = static_cast<uint32_t>(change.JobHandle)]() -> TheJobManager* {
    TheJobManager* job = JobOrPending(handle);
    auto* job2010 = job != nullptr ? dynamic_cast<nrCJob2010*>(job->Job()) : nullptr;
    return job2010 != nullptr && job2010->Job()->Version >= JOB_VERSION_2010 ? job : nullptr;
  };
  edit.apply = [&](TheJobManager& job) {
    auto& job2010 = dynamic_cast<nrCJob2010&>(*job.Job());
    before = job2010.GetServerCount();
    job2010.SetServerCount(count);
    return 0;
  };
  edit.undo = [&](TheJobManager& job) { dynamic_cast<nrCJob2010&>(*job.Job()).SetServerCount(before); };
  return EditJob(queueLock_, edit) != kJobEditNotStored;
}

bool TheNetworkManager::DeleteServer(const tag_GMAC& handle) {
  // Queue lock held; the collection and the groups change under the server lock.
  TheServerManager* server = servers_.FindServer(handle);
  if (server == nullptr || server->Link().LinkState() != kLinkDown || server->Link().TcpOperation() != kTcpNone) {
    return true;
  }
  // A server whose record file stays would come back at the next start: it stays known.
  {
    SimpleLockGuard guard(serverLock_);
    if (!server->RemoveServerFiles()) return false;
  }
  jobs_.ServerRemoved(handle, true);
  const std::wstring text = server->HandleStr();
  bool groupsChanged = false;
  bool stored = true;
  {
    SimpleLockGuard guard(serverLock_);
    servers_.RemoveServer(server);  // deletes it
    groupsChanged = groups_.DeleteServer(handle);
    if (groupsChanged) stored = SaveServerGroups();
  }
  NotifyClients(kUpdateServer, text.c_str());
  NotifyClients(kUpdateServerDeleted, text.c_str());
  if (groupsChanged) NotifyClients(kUpdateServerGroups, nullptr);
  return stored;
}
