// Task assignment: whether an idle server may work on this job now and how many tasks its
// next block holds.
//
// A server that joins a job gets one task marked as a context switch (its time includes
// loading the job). After more than one completed task its switch cost is recorded and the
// next block is again one task; from then on a block covers about a minute of the server's
// work, or keeps up with the rate at which all working servers finish tasks, never more
// than 59 tasks. A server is not moved to a job that the servers already on it will finish
// before the newcomer could contribute.
#include <algorithm>

#include "foundation/core/globallog.h"
#include "foundation/logs/nrsyslog.h"
#include "manager/clients.h"
#include "manager/gtimems.h"
#include "manager/jobmanager.h"
#include "manager/joblist.h"
#include "manager/servermanager.h"

bool TheJobManager::AssignSingle(TheServerManager& server, TheServerTask& assignment, bool contextSwitch) {
  return tasks_->AssignBlock(server.Handle(), assignment.Block(), 1, contextSwitch) > 0;
}

bool TheJobManager::AssignTasks(TheServerManager& server, TheServerTask& assignment) {
  if (record_ == nullptr || tasks_ == nullptr) return false;
  if (CheckComplete()) return false;
  if (record_->Flags & JOB_SUSPENDED) return false;
  if (CountFinished(nullptr)) return false;
  if (!ServerAllowed(server)) return false;
  tagQstJobServer* entry = job_->GetServer(server.Handle());
  const bool assigned = assignment.Job() == this ? AssignContinuing(server, assignment, entry)
                                                 : AssignFresh(server, assignment, entry);
  if (assigned) NoteRun(server);
  return assigned;
}

void TheJobManager::NoteRun(TheServerManager& server) {
  tagQstJobServer* entry = job_->GetServer(server.Handle());
  if (entry == nullptr || entry->SrvRestarts == record_->Restarts) return;
  // A manager started after this one tells the server's block from a run of before the job's
  // last restart by this entry, so it is stored before the block goes out. Not stored, the
  // block is sent all the same: a later start then takes it for an old run and has its tasks
  // rendered again, which loses time but no result.
  const uint32_t before = entry->SrvRestarts;
  entry->SrvRestarts = record_->Restarts;
  if (Save(false)) return;
  entry->SrvRestarts = before;
  changed_ = true;
  nrSysLog* log = host_ != nullptr ? host_->ManagerLog() : nullptr;
  if (log != nullptr) {
    log->Log(LOG_WARNING, L"The job file of %s could not note that %s works on the restarted job; a start of the manager before it is written takes the server's block for a run of before the restart.",
             Name(), server.Name());
  }
}

bool TheJobManager::AssignContinuing(TheServerManager& server, TheServerTask& assignment, tagQstJobServer* entry) {
  server.RemoveSkipped(this);
  const tag_GMAC handle = server.Handle();
  const uint32_t flags = record_->Flags;
  const QueueSettings settings = host_ != nullptr ? host_->Settings() : QueueSettings();
  const bool blocks = (flags & JOB_OVERRIDEBLOCKINGTASKS) ? (flags & JOB_ENABLEBLOCKINGTASKS) != 0
                                                          : !settings.DontBlockTasks;
  if (blocks && tasks_->CompletedCount(handle) > 1) {
    if (entry != nullptr && entry->SrvContextSwitch == 0) {
      entry->SrvContextSwitch = tasks_->ContextSwitch(handle);
      return AssignSingle(server, assignment, false);
    }
    const uint64_t all = tasks_->AverageTime();             // A: ms per task over all servers
    const uint64_t mine = tasks_->AverageTime(handle);      // S: ms per task of this server
    const uint64_t working = static_cast<uint64_t>(WorkingServers());  // W
    if (all != 0 && working != 0 && mine != 0) {
      const double rate = static_cast<double>(working * 1000) / static_cast<double>(all);
      if (rate <= 1.0 && mine >= 30000) return AssignSingle(server, assignment, false);
      uint64_t k1 = working * 1000 / mine + 1;  // tasks the working servers finish meanwhile
      if (k1 >= kMaxBlockTasks) k1 = kMaxBlockTasks;
      const uint64_t k2 = 60000 / mine;          // tasks this server finishes in a minute
      const uint64_t n = std::min<uint64_t>(std::max(k1, k2), kMaxBlockTasks);
      if (n == 0) return AssignSingle(server, assignment, false);
      return tasks_->AssignBlock(handle, assignment.Block(), static_cast<int>(n), false) > 0;
    }
  }
  return AssignSingle(server, assignment, false);
}

bool TheJobManager::AssignFresh(TheServerManager& server, TheServerTask& assignment, tagQstJobServer* entry) {
  const tag_GMAC handle = server.Handle();
  const QueueSettings settings = host_ != nullptr ? host_->Settings() : QueueSettings();
  const int working = WorkingServers();

  // Server limits: the job's own limit, else the manager's.
  int32_t jobLimit = 0;
  if (record_->Version >= JOB_VERSION_230) {
    if (auto* job2 = dynamic_cast<nrCJob2*>(job_)) jobLimit = job2->SrvLimitCount;
  }
  if (jobLimit != 0) {
    if (working >= jobLimit) return false;
  } else if (settings.UseServerLimit && settings.ServerLimit > 0 && working >= settings.ServerLimit) {
    return false;
  }
  if ((record_->Flags & JOB_NONCONCURRENT) && working > 0) return false;

  const int64_t completed = tasks_->CompletedCount();
  const int64_t assigned = tasks_->AssignedCount();
  const int64_t total = tasks_->TaskCount();
  const int64_t left = total - excluded_ - assigned - completed;
  if (left <= 0) return false;

  // Nearly finished: the servers already on the job end it before this one would help.
  const uint64_t average = tasks_->AverageTime();
  if (average != 0 && working != 0) {
    uint64_t own = tasks_->AverageTime(handle);
    if (own == 0) own = average;
    uint64_t remaining = average * static_cast<uint64_t>(left) / static_cast<uint64_t>(working);
    if (assigned > 0) remaining += average;
    const uint64_t threshold = (settings.DisableContextSwitch || record_->JobPriority == 0) ? 0 : own;
    if (remaining < 2 * threshold) {
      if (!server.IsSkipped(this)) {
        server.AddSkipped(this);
        nrSysLog* log = host_ != nullptr ? host_->ManagerLog() : nullptr;
        if (log != nullptr) {
          log->Log(LOG_INFO, L"Skip assignment to server %s.", server.Name());
          log->Log(LOG_DEBUG, L"%d tasks left, %d servers already working on it. Job should complete in %d seconds.",
                   static_cast<int>(left), working, static_cast<int>(remaining / 1000));
        }
      }
      return false;
    }
  }

  bool fresh = completed == 0 && assigned == 0;
  if ((record_->Flags & JOB_NONSTOPPABLE) && left != total) {
    LogMgr(LOG_DEBUG, 1099, {Name()});
    completionMailed_ = false;
    tasks_->RestartJob(true);
    if (host_ != nullptr) host_->Jobs().Enqueue(this);
    job_->ResetFlag(JOB_COMPLETE);
    fresh = true;
  }
  if (fresh) {
    record_->Started = LocalNow();
    LogJobRes(LOG_INFO, 1106, {Name()});
    WriteTaskStatus();
    changed_ = true;
    Notify(kUpdateJobStarted, HandleText());
  }
  if (tasks_->AssignBlock(handle, assignment.Block(), 1, true) <= 0) return false;
  if (entry != nullptr) entry->SrvContextSwitch = 0;
  assignment.SetJob(this);
  return true;
}
