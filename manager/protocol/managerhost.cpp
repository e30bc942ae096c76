// The protocol's host over the manager object.
#include "manager/protocol/managerhost.h"

#include <atomic>
#include <cstring>
#include <memory>

#include "foundation/core/globallog.h"
#include "foundation/logs/nrsyslog.h"
#include "manager/changequeue.h"
#include "manager/protocol/commandsession.h"
#include "manager/session.h"
#include "manager/web/managerwebhost.h"
#include "manager/web/webpages.h"
#include "manager/themanager.h"
#include "platform/clock/clock.h"
#include "transport/socket.h"

namespace {

// How often a session waiting for the main loop looks whether the manager stops.
constexpr uint32_t kStopCheckMs = 250;

// Each connection builds its own ManagerProtocolHost, so a count kept in a member would end with
// the session. Sessions run on their own threads and count without taking a lock, hence atomics.
std::atomic<uint32_t> gCommands{0};
std::atomic<uint32_t> gErrors{0};

}  // namespace

ManagerProtocolHost::ManagerProtocolHost(TheNetworkManager& manager) : manager_(manager) {}

SimpleLock& ManagerProtocolHost::QueueLock() { return manager_.QueueLock(); }
SimpleLock& ManagerProtocolHost::ServerLock() { return manager_.ServerLock(); }
TheJobList& ManagerProtocolHost::Jobs() { return manager_.Jobs(); }
nrCArchJobList& ManagerProtocolHost::ArchiveIndex() { return manager_.ArchiveIndex(); }
TheServerCollection& ManagerProtocolHost::Servers() { return manager_.Servers(); }
nrCServerGroupCollection& ManagerProtocolHost::ServerGroups() { return manager_.ServerGroups(); }
ClientRegistry& ManagerProtocolHost::Clients() { return manager_.Clients(); }
// The manager object itself serves as the configuration, so a change made through this reference
// acts on the running manager, not on a copy.
nrXmlManagerCfg& ManagerProtocolHost::Config() { return manager_; }
nrSysLog* ManagerProtocolHost::Log() { return manager_.Log(); }
TheJobManager* ManagerProtocolHost::JobOrPending(uint32_t handle) { return manager_.JobOrPending(handle); }
void ManagerProtocolHost::PushChange(GChanges* change) { manager_.PushChange(change); }

// Queues the change and blocks the calling session until its outcome is set. A null change counts
// as done. After the push the change is no longer touched here; only the shared outcome is.
bool ManagerProtocolHost::ApplyQueued(GChanges* change) {
  if (change == nullptr) return true;
  auto outcome = std::make_shared<ChangeOutcome>();
  // Attached before the push, because the main loop may take the change at once. Shared ownership
  // keeps the outcome alive both when the change is freed first and when this wait gives up first.
  change->Outcome = outcome;
  manager_.PushChange(change);
  // The main loop takes the change at its next turn (after its start pause at the
  // latest); a manager that stops meanwhile may never take it.
  while (!outcome->WaitFor(kStopCheckMs)) {
    // Looked at only after a wait of 250 ms has run out. False here means the outcome is unknown,
    // not that the change was refused: it has already been pushed.
    if (manager_.Stopping()) return false;
  }
  return outcome->Stored();
}

// Applies the change on the calling thread instead of queueing it. Ownership is taken on entry, so
// the change is freed on return whatever the result; null counts as success.
bool ManagerProtocolHost::ApplyChange(GChanges* change) {
  const std::unique_ptr<GChanges> owned(change);
  return owned == nullptr || manager_.ApplyChange(*owned);
}

void ManagerProtocolHost::NotifyClients(uint32_t type, const wchar_t* text) { manager_.NotifyClients(type, text); }

void ManagerProtocolHost::CountCommand() { ++gCommands; }
void ManagerProtocolHost::CountError() { ++gErrors; }
uint32_t ManagerProtocolHost::CommandCount() { return gCommands.load(); }
uint32_t ManagerProtocolHost::ErrorCount() { return gErrors.load(); }

// The two locks are taken one after the other, not nested, so the job and server counts may belong
// to slightly different moments.
tag_QstManagerInfo ManagerProtocolHost::ManagerInfo() {
  tag_QstManagerInfo info{};
  {
    SimpleLockGuard guard(manager_.QueueLock());
    // The job count is written into the manager's own record and copied under the same lock, while
    // the later figures go into the copy only.
    manager_.m_ManagerInfo.Jobs = manager_.Jobs().Count();
    info = manager_.m_ManagerInfo;
  }
  {
    SimpleLockGuard guard(manager_.ServerLock());
    info.Servers = manager_.Servers().Count();
  }
  // Read once, so that both sums below use the same number even if another session counts an error
  // meanwhile.
  const uint32_t errors = gErrors.load();
  info.NetStatus.UdpRequests = manager_.UdpRequests();
  info.NetStatus.TcpRequests = gCommands.load();
  // Added to what the record already holds: 2 dropped packets and 5 errors give 7. The request
  // counts above replace the record's values instead.
  info.NetStatus.DroppedPackets += errors;
  info.NetStatus.BadPackets += errors;
  return info;
}

void ManagerProtocolHost::GetModuleList(nrCModuleInfoList& list) { manager_.GetModuleList(list); }

bool ManagerProtocolHost::SaveConfiguration() { return manager_.SaveConfiguration(); }

uint32_t ManagerProtocolHost::ServerListState(TheServerManager& server) { return server.ListState(); }

std::wstring ManagerProtocolHost::ServerInfoFile(TheServerManager& server) {
  // No separator is inserted, so Regdir has to end with one. Without a system path the result is a
  // bare file name.
  nrSystemPath* paths = manager_.SystemPath();
  const std::wstring folder = paths != nullptr ? paths->Regdir() : L"";
  return folder + server.HandleStr() + L".minfo";
}

bool ManagerProtocolHost::SaveServer(TheServerManager& server) {
  nrSystemPath* paths = manager_.SystemPath();
  if (paths == nullptr) return false;
  const std::wstring file = std::wstring(paths->Regdir()) + server.HandleStr() + L".xml";
  if (!server.Save() || !server.OpenWrite(file.c_str())) return false;
  const bool written = server.Write();
  // Close stands first so that it runs even after a failed write; the other way round, the
  // short-circuit would skip it.
  return server.Close() && written;
}

bool ManagerProtocolHost::SaveServerGroups() { return manager_.SaveServerGroups(); }

bool ManagerProtocolHost::StoreJob(TheJobManager& job) { return manager_.StorePendingJob(job); }

bool ManagerProtocolHost::RestoreArchivedJob(uint32_t handle) { return manager_.RestoreArchivedJob(handle); }

bool ManagerProtocolHost::ArchiveJob(uint32_t handle) { return manager_.ArchiveJob(handle); }

bool ManagerProtocolHost::DeleteArchivedJob(uint32_t handle) { return manager_.DeleteArchivedJob(handle); }

int32_t ManagerProtocolHost::CloneJob(TheJobManager& source) { return manager_.CloneJob(source); }

bool ManagerProtocolHost::RescanArchive() {
  // Held across both the reset and the scan, so that nobody reading the index under this lock
  // finds it emptied or half filled.
  SimpleLockGuard guard(manager_.QueueLock());
  // Rebuilt from the folder: archives deleted since the last scan leave the index.
  manager_.ArchiveIndex().Reset();
  return manager_.ScanJobFolder(&manager_.ArchiveIndex(), false);
}

bool ManagerProtocolHost::ArchiveScanned() { return manager_.ArchiveScanned(); }

void ManagerProtocolHost::UpdateClient(const tagClients& client) { manager_.Clients().UpdateClient(client); }

// Jobs are saved before the stop is requested, and the queue lock is released before StopByCommand
// runs.
void ManagerProtocolHost::StopManager() {
  {
    SimpleLockGuard guard(manager_.QueueLock());
    manager_.Jobs().SaveAll(false);
    if (manager_.Log() != nullptr) manager_.Log()->NotifyComplete();
  }
  manager_.StopByCommand();
}

void ManagerProtocolHost::ServeWebRequest(GSocket& socket, const GInetAddress& peer) {
  // Made for this one request and declared before the handler that uses it, so it outlives the
  // handler.
  ManagerWebHost host(manager_);
  WebRequestHandler(host, socket, peer.Address()).HandleHttpRequest();
}

uint32_t ManagerProtocolHost::IdleTimeoutMs() { return manager_.IdleTimeoutMs(); }

uint32_t ManagerProtocolHost::CommandTimeoutMs() { return manager_.CommandTimeoutMs(); }

void ManagerProtocolHost::SessionWaiting(uint32_t clientId) {
  if (mark_ != nullptr) mark_->Waiting(clientId);
}

void ManagerProtocolHost::SessionLineBegun() {
  if (mark_ != nullptr) mark_->LineBegun();
}

// Without a mark there is nobody to ask, and the command may begin.
bool ManagerProtocolHost::SessionCommandBegins() { return mark_ == nullptr || mark_->CommandBegins(); }

// Blocks until the session ends. The host is declared before the session that refers to it, so it
// is destroyed after it, and the mark is set before Serve so that the first wait is already
// reported. A mark passed in must outlive the call.
void ServeManagerConnection(GSocket& socket, TheNetworkManager& manager, const GInetAddress& peer,
                            SessionMark* mark) {
  ManagerProtocolHost host(manager);
  host.SetMark(mark);
  CommandSession session(socket, host, peer);
  session.Serve();
}
