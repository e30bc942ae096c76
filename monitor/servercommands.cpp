// The server list's commands: enable rules and each command's manager calls, as one batch.
#include "monitor/servercommands.h"

#include "datamodel/jobs/job.h"
#include "monitor/heldjob.h"
#include "monitor/serverstate.h"
#include "monitor/servertree.h"

namespace monitor {

bool ServerCommandEnabled(int command, const ServerSelection& s, bool control) {
  switch (command) {
    case kCmdServerProperties: return s.rows == 1;
    case kCmdAssignServers:
    // These two work on pairs of job and server, so both lists need a selection.
    case kCmdRemoveServers: return control && s.rows > 0 && s.jobs > 0;
    case kCmdRestartServers:
    case kCmdResetIndex:
    case kCmdServerSchedule: return control && s.rows > 0;
    case kCmdDeleteServers: return control && s.rows > 0 && s.allAbsent;
    case kCmdRemoveFromGroup:
      // A local group can be edited without queue control; any other group node needs it. The node
      // test comes first, so a node that is no group disables the command either way.
      return s.rows > 0 && IsGroupNode(s.treeNode) &&
             (TreeNodeKindOf(s.treeNode) == kNodeLocalGroup || control);
    default: return false;
  }
}

bool ServerCommands::JobBatch(JobOp op, const std::vector<uint32_t>& jobs, const std::vector<tag_GMAC>& servers) {
  // Tested before the guards exist, so a refused batch neither holds updates nor takes the lock.
  if (!api_.HasQueueControl() || jobs.empty() || servers.empty()) return false;
  // Guards end in reverse order of declaration: the queue lock is released first, then the
  // updates, on each way out of the scope.
  UpdateHold hold(api_);
  QueueLock lock(api_);
  for (uint32_t handle : jobs) {
    nrCJobInfo job;
    // A skipped job does not change the result: true says that the batch started, not that each
    // request was made.
    if (!cache_.GetJobByHandle(handle, job)) continue;
    for (const tag_GMAC& mac : servers) {
      const tagQstJobServer* entry = job.GetServer(mac);
      // A job may keep an entry for a server that is no longer active on it; such an entry counts
      // as not assigned, just like a missing one.
      const bool active = entry != nullptr && entry->SrvActive;
      switch (op) {
        case JobOp::kAssign:
          if (!active) api_.AddJobServer(handle, mac);
          break;
        case JobOp::kRemove:
          if (active) api_.RemoveJobServer(handle, mac);
          break;
        case JobOp::kRestart:
          if (active) {
            // Removing has to come before adding; the other way round the job would end without
            // the server. Servers not active on the job are left alone, so a restart assigns
            // nothing new.
            api_.RemoveJobServer(handle, mac);
            api_.AddJobServer(handle, mac);
          }
          break;
      }
    }
  }
  return true;
}

bool ServerCommands::AssignToJobs(const std::vector<uint32_t>& jobs, const std::vector<tag_GMAC>& servers) {
  return JobBatch(JobOp::kAssign, jobs, servers);
}
bool ServerCommands::RemoveFromJobs(const std::vector<uint32_t>& jobs, const std::vector<tag_GMAC>& servers) {
  return JobBatch(JobOp::kRemove, jobs, servers);
}
bool ServerCommands::RestartOnJobs(const std::vector<uint32_t>& jobs, const std::vector<tag_GMAC>& servers) {
  return JobBatch(JobOp::kRestart, jobs, servers);
}

bool ServerCommands::ResetIndex(const std::vector<tag_GMAC>& servers) {
  if (!api_.HasQueueControl() || servers.empty()) return false;
  UpdateHold hold(api_);
  QueueLock lock(api_);
  for (const tag_GMAC& mac : servers) api_.ResetServerIndex(mac);
  return true;
}

bool ServerCommands::Delete(const std::vector<tag_GMAC>& servers) {
  // The same start conditions and guard order as in JobBatch, but no job is read, so the cache is
  // not used.
  if (!api_.HasQueueControl() || servers.empty()) return false;
  UpdateHold hold(api_);
  QueueLock lock(api_);
  for (const tag_GMAC& mac : servers) api_.DeleteServer(mac);
  return true;
}

bool ServerCommands::SetSchedule(const std::vector<nrCServer*>& servers, const tag_QstSrvSchedule& edited) {
  if (!api_.HasQueueControl() || servers.empty()) return false;
  UpdateHold hold(api_);
  QueueLock lock(api_);
  for (nrCServer* server : servers) {
    if (server == nullptr) continue;
    // A reference, not a copy: the masks go into the server's own record, and that merged record
    // is what is sent. Sending edited itself would replace each server's own priorities.
    tag_QstSrvSchedule& own = server->Server()->Schedule;
    ApplyScheduleMasks(own, edited);
    api_.SetServerSchedule(server->Handle(), &own);
  }
  return true;
}

bool ServerCommands::SetJobsGroup(const std::vector<uint32_t>& jobs, const std::wstring& groupName) {
  if (!api_.HasQueueControl() || jobs.empty()) return false;
  UpdateHold hold(api_);
  QueueLock lock(api_);
  for (uint32_t handle : jobs) {
    HeldJob job(cache_, handle);
    // The cast gives null both for a job that is not held and for one of another type, so a single
    // test skips both before the version is read.
    auto* job3 = dynamic_cast<nrCJob3*>(job.get());
    if (job3 == nullptr || job3->Job()->Version < JOB_VERSION_300) continue;
    // Read before any request is made, because the calls below change the state and the second
    // test must still see the original one.
    const bool suspended = job3->Suspended();
    // The copy is bounded by kJobTextSize, so a longer group name is cut.
    CopyJobTextCut(job3->AssignedSrvGrp, kJobTextSize, groupName.c_str());
    job3->Save();
    if (!suspended) api_.SetJobState(handle, true);
    api_.UpdateJob(*job3, false);
    if (!suspended) api_.SetJobState(handle, false);
  }
  return true;
}

bool ServerCommands::RemoveFromGroup(nrCServerGroupCollection& groups, uint16_t id, bool managerGroup,
                                     const std::vector<tag_GMAC>& servers) {
  // Only a manager group needs control. The test comes before the lookup, so a refusal leaves the
  // groups unchanged.
  if (managerGroup && !api_.HasQueueControl()) return false;
  nrCServerGroup g;
  if (!FindGroup(groups, id, g)) return false;
  for (const tag_GMAC& mac : servers) g.DeleteServer(mac);
  // The whole collection goes out in one call after the last removal, not once per server. An
  // empty server list still sends it and returns true.
  if (managerGroup) api_.SetServerGroups(groups);
  return true;
}

}  // namespace monitor
