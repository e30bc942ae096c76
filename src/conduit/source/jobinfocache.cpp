// The jobs' "info" documents kept until their jobs change.
#include "src/conduit/source/jobinfocache.h"

#include <algorithm>
#include <chrono>
#include <cwchar>

#include "transport/updatetypes.h"

namespace nrConduit {

JobInfoCache::JobInfoCache()
    : clock_([] {
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now().time_since_epoch())
                                         .count());
      }) {}

void JobInfoCache::setClock(Clock clock) {
  std::lock_guard<std::mutex> guard(mutex_);
  clock_ = std::move(clock);
}

bool JobInfoCache::find(uint32_t handle, Info& info) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = entries_.find(handle);
  if (it == entries_.end() || !it->second.written) return false;
  if (clock_() - it->second.since >= kMaxAgeMs) {
    dropLocked(handle);
    return false;
  }
  info = it->second.info;
  return true;
}

uint64_t JobInfoCache::begin(uint32_t handle) {
  std::lock_guard<std::mutex> guard(mutex_);
  dropLocked(handle);
  Entry& entry = entries_[handle];
  entry.ticket = ++tickets_;
  entry.since = clock_();
  return entry.ticket;
}

void JobInfoCache::keep(uint32_t handle, uint64_t ticket, Info info) {
  std::lock_guard<std::mutex> guard(mutex_);
  const uint64_t now = clock_();
  // Documents nobody read again within their age: a queue read once must not stay in memory.
  if (now >= nextPrune_) {
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (now - it->second.since < kMaxAgeMs) {
        ++it;
        continue;
      }
      dependents_.erase(it->first);
      it = entries_.erase(it);
    }
    nextPrune_ = now + kMaxAgeMs;
  }
  auto it = entries_.find(handle);
  if (it == entries_.end() || it->second.ticket != ticket || it->second.written) return;
  if (!info.depends.empty()) dependents_[handle] = info.depends;
  it->second.info = std::move(info);
  it->second.written = true;
}

void JobInfoCache::dropLocked(uint32_t handle) {
  entries_.erase(handle);
  dependents_.erase(handle);
  // A document that names the job shows its name, or stops naming it when it leaves.
  for (auto it = dependents_.begin(); it != dependents_.end();) {
    if (std::find(it->second.begin(), it->second.end(), handle) == it->second.end()) {
      ++it;
      continue;
    }
    entries_.erase(it->first);
    it = dependents_.erase(it);
  }
}

void JobInfoCache::drop(uint32_t handle) {
  std::lock_guard<std::mutex> guard(mutex_);
  dropLocked(handle);
}

void JobInfoCache::dropAll() {
  std::lock_guard<std::mutex> guard(mutex_);
  entries_.clear();
  dependents_.clear();
}

void JobInfoCache::notice(uint32_t type, const wchar_t* text) {
  switch (type) {
    // Servers, their groups and the queue's order: no job's "info" shows them (a job's
    // servers are named, and a name goes only with a server's deletion).
    case kUpdateServer:
    case kUpdateQueueOrder:
    case kUpdateServerGroups:
    case kUpdateServerDown:
    case kUpdateServerInfo:
    case kUpdateServerIdle:
    case kUpdateServerError:
      return;
    // One job, named first in the text.
    case kUpdateJob:
    case kUpdateJobLeftQueue:
    case kUpdateJobEnteredQueue:
    case kUpdateJobDependencies:
    case kUpdateJobCompleted:
    case kUpdateServerLeftJob:
    case kUpdateJobSentToServer:
    case kUpdateJobState:
    case kUpdateJobPriority:
    case kUpdateJobRestarted:
    case kUpdateJobInfo:
    case kUpdateJobFlags:
    case kUpdateServerRemovedFromJob:
    case kUpdateServerAddedToJob:
    case kUpdateServerFailedOnJob:
    case kUpdateBlockComplete:
    case kUpdateJobStarted: {
      wchar_t* end = nullptr;
      const unsigned long handle = text != nullptr ? std::wcstoul(text, &end, 10) : 0;
      if (end != nullptr && end != text && handle <= UINT32_MAX) {
        drop(static_cast<uint32_t>(handle));
        return;
      }
      break;  // no job named: drop everything
    }
    default:
      break;
  }
  dropAll();
}

size_t JobInfoCache::size() {
  std::lock_guard<std::mutex> guard(mutex_);
  return static_cast<size_t>(
      std::count_if(entries_.begin(), entries_.end(), [](const auto& e) { return e.second.written; }));
}

}  // namespace nrConduit
