// The job list's commands on the selected jobs: enable rules, confirmations and the
// manager calls of each, run as one batch.
#include "monitor/jobcommands.h"

#include <algorithm>
#include <fstream>

#include "foundation/core/textcodec.h"
#include "monitor/heldjob.h"

namespace monitor {

// Carries out the job list's commands: Run dispatches an id to one method, which asks its
// question, if it has one, and then sends the requests for the selected handles. Enabled answers
// separately whether a command is offered; Run does not consult it, so several methods test each
// job's state or record again. Scoped guards hold notifications and lock the queue, and because
// they are destroyed in reverse order of declaration, that order decides which bracket ends first.
// SendJobDocument is the shared last step for a job whose document was edited.
bool SendJobDocument(nrManagerApi& api, nrCJob& job, bool flag, JobCommandUi& ui) {
  const bool suspended = job.Suspended();
  const uint32_t handle = job.Handle();
  if (!suspended) api.SetJobState(handle, true);
  const bool sent = api.UpdateJob(job, flag);
  // The response text is fetched directly after the refused UpdateJob, before the next request to
  // the manager is made.
  if (!sent) ui.ErrorText(api.GetResponseText());
  // Runs after a refusal too; otherwise a job that was active before would stay suspended.
  if (!suspended) api.SetJobState(handle, false);
  return sent;
}

JobCommands::JobCommands(nrCMonitor& cache, nrManagerApi22& api, JobCommandUi& ui, StringLookup strings)
    : cache_(cache), api_(api), ui_(ui), strings_(std::move(strings)) {}

// A job without a cached record gives false with *known false; the flags are read only when the
// record was found. A complete job counts as suspended here.
bool JobCommands::Suspended(uint32_t handle, bool* known) {
  tag_XmlJob record;
  *known = cache_.GetJobRecordByHandle(handle, &record);
  return *known && (record.Flags & (JOB_SUSPENDED | JOB_COMPLETE)) != 0;
}

bool JobCommands::Enabled(int command, const std::vector<uint32_t>& selected) {
  const bool control = api_.HasQueueControl();
  const size_t n = selected.size();
  switch (command) {
    case kCmdActivate:
      if (!control || n == 0) return false;
      // One job in another state disables the command for the whole selection.
      for (uint32_t h : selected)
        if (cache_.GetJobStateByHandle(h) != 3) return false;
      return true;
    case kCmdPriority:
    case kCmdDelete:
    case kCmdArchive:
      return control && n > 0;
    case kCmdJobSettings:
    case kCmdClone:
    case kCmdDependencies:
      return control && n == 1;
    case kCmdJobReport:
      return n == 1;
    case kCmdRestart:
      if (!control) return false;
      // One job whose state is not 1 is enough, since Restart skips the others. An empty selection
      // falls through to false.
      for (uint32_t h : selected)
        if (cache_.GetJobStateByHandle(h) != 1) return true;
      return false;
    case kCmdSuspend:
      if (!control || n == 0) return false;
      for (uint32_t h : selected) {
        bool known = false;
        // A job that is not in the cache does not disable the command; known is not looked at.
        if (Suspended(h, &known)) return false;
      }
      return true;
    default:
      return false;
  }
}

// True means that the id belongs to a job command, not that anything was done: without queue
// control the guarded commands are skipped and the result is still true.
bool JobCommands::Run(int command, const std::vector<uint32_t>& selected) {
  const bool control = api_.HasQueueControl();
  switch (command) {
    case kCmdActivate: if (control) Activate(selected); return true;
    case kCmdSuspend: if (control) Suspend(selected); return true;
    case kCmdRestart: if (control) Restart(selected); return true;
    case kCmdPriority: if (control) Priority(selected); return true;
    case kCmdDelete: if (control) Remove(selected, false); return true;
    case kCmdArchive: if (control) Remove(selected, true); return true;
    case kCmdClone: Clone(selected); return true;
    case kCmdJobSettings: Settings(selected); return true;
    case kCmdDependencies: Depend(selected); return true;
    case kCmdJobReport: Report(selected); return true;
    default: return false;
  }
}

// The lock is declared last and so ends first: the queue is unlocked before the held notifications
// are released.
void JobCommands::Activate(const std::vector<uint32_t>& selected) {
  UpdateHold hold(api_);
  QueueLock lock(api_);
  for (uint32_t h : selected)
    if (cache_.GetJobStateByHandle(h) == 3) api_.SetJobState(h, false);
}

void JobCommands::Suspend(const std::vector<uint32_t>& selected) {
  UpdateHold hold(api_);
  QueueLock lock(api_);
  for (uint32_t h : selected) {
    tag_XmlJob record;
    if (cache_.GetJobRecordByHandle(h, &record) && (record.Flags & JOB_SUSPENDED) == 0) api_.SetJobState(h, true);
  }
}

// The question comes before the guards, so neither the queue nor the notifications are held while
// the box is open.
void JobCommands::Restart(const std::vector<uint32_t>& selected) {
  if (!ui_.Confirm(kStrConfirmRestart)) return;
  QueueLock lock(api_);
  UpdateHold hold(api_);
  for (uint32_t h : selected)
    if (cache_.GetJobStateByHandle(h) != 1) api_.RestartJob(h);
  // Needed for the order: left to the destructors, the hold would end before the lock, as it was
  // declared later.
  lock.Unlock();
}

void JobCommands::Priority(const std::vector<uint32_t>& selected) {
  int start = 50;
  tag_XmlJob record;
  // A single cached job offers its own priority; several jobs, or one without a record, start at
  // 50.
  if (selected.size() == 1 && cache_.GetJobRecordByHandle(selected[0], &record)) start = record.JobPriority;
  int chosen = start;
  if (!ui_.AskPriority(start, chosen)) return;
  UpdateHold hold(api_);
  QueueLock lock(api_);
  for (uint32_t h : selected) {
    // Jobs that already have the chosen priority get no request: with 50 chosen for jobs at 50 and
    // 20, only the second is sent.
    if (cache_.GetJobRecordByHandle(h, &record) && record.JobPriority != chosen)
      api_.SetJobPriority(h, static_cast<uint32_t>(chosen));
  }
}

// The lock is taken after the first question and stays through the dependency scan and the second
// one, and a refusal there unlocks through the destructor. The two scans differ: with A and B
// selected and B depending on A, delete warns, while archive does not, because B is itself
// selected.
void JobCommands::Remove(const std::vector<uint32_t>& selected, bool archive) {
  if (selected.empty()) return;
  if (!ui_.Confirm(archive ? kStrConfirmArchive : kStrConfirmDelete)) return;
  QueueLock lock(api_);
  bool warn = false;
  const int count = cache_.GetJobCount();
  if (!archive) {
    // Every dependency of every cached job; the first selected job in it warns.
    nrJobDepend all;
    for (int i = 0; i < count; ++i) {
      nrCJobInfo info;
      if (!cache_.GetJob(i, info)) continue;
      nrJobDepend* d = info.Dependencies();
      for (int k = 0; k < d->Count(); ++k) all.AddTop(&(*d)[k]);
    }
    for (uint32_t h : selected)
      if (all.FindJob(h) >= 0) {
        warn = true;
        break;
      }
  } else {
    // A cached job, not itself selected, that depends on a selected job.
    const auto isSelected = [&](uint32_t h) { return std::find(selected.begin(), selected.end(), h) != selected.end(); };
    for (size_t s = 0; s < selected.size() && !warn; ++s) {
      for (int i = 0; i < count && !warn; ++i) {
        nrCJobInfo info;
        if (!cache_.GetJob(i, info) || isSelected(info.Handle())) continue;
        if (info.FindDependency(selected[s]) >= 0) warn = true;
      }
    }
  }
  if (warn && !ui_.DependentsWarning(archive ? kDlgArchiveDependent : kDlgDeleteDependent)) return;
  {
    // The inner block ends the hold before Unlock below, so notifications are released while the
    // queue is still locked.
    UpdateHold hold(api_);
    for (uint32_t h : selected) {
      if (archive)
        api_.ArchiveJob(h);
      else
        api_.DeleteJob(h);
    }
  }
  lock.Unlock();
}

void JobCommands::Clone(const std::vector<uint32_t>& selected) {
  if (selected.empty()) return;
  UpdateHold hold(api_);
  api_.CloneJob(selected[0]);
}

void JobCommands::Settings(const std::vector<uint32_t>& selected) {
  if (selected.empty()) return;
  // The hold lasts as long as the dialog works on the cache's object. The lock ends first, then
  // the job is released on return.
  HeldJob job(cache_, selected[0]);
  if (!job) return;
  QueueLock lock(api_);
  ui_.JobSettings(*job.get());
  lock.Unlock();
}

void JobCommands::Depend(const std::vector<uint32_t>& selected) {
  if (selected.empty()) return;
  nrCJobInfo info;
  UpdateHold hold(api_);
  QueueLock lock(api_);
  // This return and the next need no clean-up: the guards unlock the queue and release the
  // notifications.
  if (!cache_.GetJobByHandle(selected[0], info)) return;
  if (!ui_.Dependencies(info)) return;
  nrJobDepend* list = info.Dependencies();
  if (list->Count() > 0) {
    nrCJobDependency depends;
    for (int k = 0; k < list->Count(); ++k) depends.AddTop(&(*list)[k]);
    api_.SetJobDependencies(selected[0], depends);
  }
  info.Save();
  // The result is not needed, as SendJobDocument has already shown a refusal to the user.
  SendJobDocument(api_, info, false, ui_);
  lock.Unlock();
}

// Each retry starts over with fresh options and a new dialog; all other paths leave the loop by
// return.
void JobCommands::Report(const std::vector<uint32_t>& selected) {
  for (;;) {
    ReportOptions options;
    if (!ui_.ReportDialog(options)) return;
    if (options.path.empty()) {
      if (ui_.RetryOrCancel(kStrReportNoPath)) continue;
      return;
    }
    if (selected.empty()) {
      ui_.Error(kStrReportNoJob);
      return;
    }
    HeldJob job(cache_, selected[0]);
    if (!job) {
      ui_.Error(kStrReportNoJob);
      return;
    }
    // Opened only once the job is found, because trunc empties an existing file. Binary mode keeps
    // the bytes as ReportFileBytes made them, without newline translation.
    std::ofstream file(fc::WideToUtf8(options.path), std::ios::binary | std::ios::trunc);
    if (!file) {
      // Ends the hold before the question, so notifications do not wait for the user's answer.
      job.Release();
      if (ui_.RetryOrCancel(kStrReportCannotWrite)) continue;
      return;
    }
    QueueLock lock(api_);
    const std::string bytes = ReportFileBytes(JobReportText(*job.get(), options, cache_, strings_));
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    lock.Unlock();
    job.Release();
    file.close();
    return;
  }
}

}  // namespace monitor
