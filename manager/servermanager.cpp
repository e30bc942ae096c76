// Server records of the manager: assignment, skip list, stored error texts, collection.
#include "manager/servermanager.h"

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <mutex>

#include "manager/jobmanager.h"
#include "manager/serverlink.h"

namespace {

constexpr size_t kErrorTextChars = 237;  // the stored message holds 238 characters with its end

}  // namespace

// ---- TheServerTask ----

TheServerTask::TheServerTask() { ClearBlock(); }

TheServerTask::~TheServerTask() = default;

void TheServerTask::ClearBlock() {
  block_.count = 0;
  for (uint32_t& id : block_.hTask) id = kNoCurrentTask;
}

void TheServerTask::Reset() {
  SimpleLockGuard guard(*this);
  job_ = nullptr;
  ClearBlock();
}

// ---- TheServerManager ----

TheServerManager::TheServerManager(nrPluginManager* pm)
    : nrCServer(pm), link_(std::make_unique<ServerConnection>(*this)) {
  FormatHandle();
}

TheServerManager::~TheServerManager() {
  // The worker uses this object: it ends first. The record is saved by the collection's
  // owner beforehand; the owner may be gone by now, so nothing of it is touched here.
  link_.reset();
}

bool TheServerManager::IsSkipped(const TheJobManager* job) const {
  return std::find(skipped_.begin(), skipped_.end(), job) != skipped_.end();
}

void TheServerManager::AddSkipped(TheJobManager* job) {
  if (job != nullptr && !IsSkipped(job)) skipped_.push_back(job);
}

void TheServerManager::RemoveSkipped(const TheJobManager* job) {
  skipped_.erase(std::remove(skipped_.begin(), skipped_.end(), job), skipped_.end());
}

void TheServerManager::SetHandle(tag_GMAC mac) {
  nrCServer::SetHandle(mac);
  FormatHandle();
}

bool TheServerManager::Load() {
  const bool ok = nrCServer::Load();
  FormatHandle();
  return ok;
}

bool TheServerManager::Save() {
  RefreshStatus();
  return nrCServer::Save();
}

void TheServerManager::RefreshStatus() {
  // Without its link (the object is being destroyed) the server is down.
  const uint32_t state = link_ != nullptr ? ListState() : 0;
  if (Server()->CurStatus != state) {
    Server()->CurStatus = state;
    changed_ = true;
  }
}

void TheServerManager::FormatHandle() {
  std::swprintf(handleText_, sizeof handleText_ / sizeof handleText_[0], L"%ls", nrCServer::HandleStr());
}

const wchar_t* TheServerManager::LastError(uint32_t jobHandle) const {
  for (const ErrorMessage& e : errors_) {
    if (e.job == jobHandle) return e.text.c_str();
  }
  return nullptr;
}

void TheServerManager::SetLastError(uint32_t jobHandle, const wchar_t* text) {
  std::wstring cut = text != nullptr ? text : L"";
  if (cut.size() > kErrorTextChars) cut.resize(kErrorTextChars);
  for (ErrorMessage& e : errors_) {
    if (e.job == jobHandle) {
      e.text = cut;
      return;
    }
  }
  errors_.push_back(ErrorMessage{jobHandle, cut});
}

void TheServerManager::DeleteLastError(uint32_t jobHandle) {
  errors_.erase(std::remove_if(errors_.begin(), errors_.end(),
                               [jobHandle](const ErrorMessage& e) { return e.job == jobHandle; }),
                errors_.end());
}

void TheServerManager::StopJob(TheJobManager& job) {
  DeleteLastError(job.Handle());
  // The job starts again or leaves this server: a report of it not yet stored no longer
  // counts (its answer still follows the store).
  if (unstored_.active && unstored_.job == job.Handle()) unstored_ = UnstoredReport();
  if (!WorksOn(&job)) return;
  // A result of the stopped run that crosses the stop (the server reports it as held after
  // a registration) is not taken, as a block done after a stop is not.
  heldReportExpected_ = false;
  restExpected_ = false;
  const uint16_t link = Link().LinkState();
  // A block in hand told as the registration ended can be taken before the manager has
  // read the server's last answer of that exchange: the server is at its registered
  // endpoint by then and is told at once, or it would render the block to its end.
  const bool registering = link == kLinkExchange && Link().TcpOperation() == kTcpRegister;
  if (link == kLinkExchange && Link().TcpOperation() == kTcpSendJob) {
    // The transfer ends quietly; the server is idle again once the worker has ended.
    Link().RequestStop();
    Link().Cancel();
  } else if (link == kLinkUp || link == kLinkPinging || registering) {
    WaitForStop();
    Link().Send(GPacketCode::StopJob, nullptr, 0);
    Server()->CurrentJob = 0;  // told: the idle server has nothing left to unload
  }
  task_.Reset();
}

void TheServerManager::ForgetJob(const TheJobManager* job) {
  if (job == nullptr) return;
  if (unstored_.active && unstored_.job == job->Handle()) unstored_ = UnstoredReport();
  RemoveSkipped(job);
  if (task_.Job() == job) task_.Reset();
}

bool TheServerManager::IsAvailable() { return !withdrawn_ && nrCServer::IsAvailable(); }

// ---- TheServerCollection ----

int TheServerCollection::IndexOf(const tag_GMAC& handle) const {
  // Looked up for every server of a job at each step of the work on it: a table from handle
  // to index saves the walk over every server. An entry is trusted only once the server at
  // its index is checked to have the handle (that server is in the list, so it is alive);
  // a stale entry or a miss walks the list and takes the table again.
  const uint64_t key = gMacKey(handle);
  std::lock_guard<std::mutex> guard(indexLock_);
  const auto it = index_.find(key);
  if (it != index_.end() && it->second < Count()) {
    TheServerManager* s = (*this)[it->second];
    if (s != nullptr && s->Handle() == handle) return it->second;
  }
  for (int i = 0; i < Count(); ++i) {
    TheServerManager* s = (*this)[i];
    if (s != nullptr && s->Handle() == handle) {
      index_.clear();
      // From the last to the first, so that the first server of a handle is the one kept.
      for (int j = Count() - 1; j >= 0; --j) {
        if (TheServerManager* other = (*this)[j]) index_[gMacKey(other->Handle())] = j;
      }
      return i;
    }
  }
  return -1;
}

TheServerManager* TheServerCollection::FindServer(const tag_GMAC& handle) const {
  const int i = IndexOf(handle);
  return i < 0 ? nullptr : (*this)[i];
}

bool TheServerCollection::AddServer(TheServerManager* server) {
  if (server == nullptr) return false;
  if (Add(&server, 1) < 0) return false;
  server->SetOwner(this);
  order_.push_back(server);
  indexSum_ = -1;
  return true;
}


void TheServerCollection::ForgetJob(const TheJobManager* job) {
  for (int i = 0; i < Count(); ++i) {
    if ((*this)[i] != nullptr) (*this)[i]->ForgetJob(job);
  }
}
