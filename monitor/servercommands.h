// The server list's commands without the window: when each is enabled, and the manager
// calls of each, run as one batch (HoldUpdates, LockQueueControl(true), the requests,
// LockQueueControl(false), ReleaseUpdates) held by scoped guards, so every path releases.
//
// A batch starts only under queue control and with the lists it needs non-empty; the
// selected jobs are read from the monitor cache, and a job that cannot be read is left
// out. The schedule command gives every selected server the edited hour masks and keeps
// that server's own priorities.
//
// User-interface thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "clientapi/monitor.h"
#include "datamodel/api/managerapi.h"
#include "datamodel/servers/server.h"
#include "datamodel/servers/servergroups.h"

namespace monitor {

// Menu and toolbar commands of the server list.
enum ServerCommand : int {
  kCmdServerProperties = 32792,
  kCmdAssignServers = 32772,
  kCmdRemoveServers = 32796,
  kCmdRestartServers = 175,
  kCmdResetIndex = 32790,
  kCmdDeleteServers = 32779,
  kCmdServerSchedule = 32797,
  kCmdRemoveFromGroup = 32808,
};

struct ServerSelection {
  int rows = 0;             // selected rows
  bool allAbsent = false;   // every selected server's stored status is 0
  int jobs = 0;             // selected jobs of the job list
  uint32_t treeNode = 0;    // item data of the group tree's selected node
};
bool ServerCommandEnabled(int command, const ServerSelection& selection, bool queueControl);

class ServerCommands {
 public:
  ServerCommands(nrManagerApi22& api, nrCMonitor& cache) : api_(api), cache_(cache) {}

  // Each returns false when its batch did not start.
  bool AssignToJobs(const std::vector<uint32_t>& jobs, const std::vector<tag_GMAC>& servers);
  bool RemoveFromJobs(const std::vector<uint32_t>& jobs, const std::vector<tag_GMAC>& servers);
  bool RestartOnJobs(const std::vector<uint32_t>& jobs, const std::vector<tag_GMAC>& servers);
  bool ResetIndex(const std::vector<tag_GMAC>& servers);
  bool Delete(const std::vector<tag_GMAC>& servers);
  // servers: the list's objects of the selected servers still in the list; each gets the
  // edited masks in its own record and the result is sent.
  bool SetSchedule(const std::vector<nrCServer*>& servers, const tag_QstSrvSchedule& edited);
  // Gives the group name to every selected job the cache holds whose record version is 300
  // or more (an empty name takes the group away): a job that was not suspended is
  // suspended around the update and activated again; a suspended one stays suspended.
  bool SetJobsGroup(const std::vector<uint32_t>& jobs, const std::wstring& groupName);
  // Removes the servers from the group of that identifier. A manager group (under queue
  // control) is then sent whole; a local group is only changed (the caller saves it).
  // False when nothing was done (missing group, no control for a manager group).
  bool RemoveFromGroup(nrCServerGroupCollection& groups, uint16_t id, bool managerGroup,
                       const std::vector<tag_GMAC>& servers);

 private:
  enum class JobOp { kAssign, kRemove, kRestart };
  bool JobBatch(JobOp op, const std::vector<uint32_t>& jobs, const std::vector<tag_GMAC>& servers);

  nrManagerApi22& api_;
  nrCMonitor& cache_;
};

}  // namespace monitor
