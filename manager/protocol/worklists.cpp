// The table of work lists kept for in-process gateways.
#include "manager/protocol/worklists.h"

#include <random>

#include "platform/clock/clock.h"

// Hands finished lists from the code that builds them to the code that reads them, by token. Put
// stamps and appends an entry, and a Claim moves its list out and erases it, so a token works
// once. Expiry has no timer: it runs inside the other calls, under their lock.
WorkListTable& WorkListTable::Instance() {
  static WorkListTable table;
  return table;
}

// Checking the front is enough because Put stamps and appends under one lock, so the oldest entry
// comes first. An entry exactly 60000 ms old stays.
void WorkListTable::Expire(uint64_t now) {
  while (!entries_.empty() && now - entries_.front().made > kLifetimeMs) entries_.pop_front();
}

uint32_t WorkListTable::Put(Entry entry) {
  std::lock_guard<std::mutex> guard(mutex_);
  const uint64_t now = fc::clock::MonotonicMs();
  Expire(now);
  // Zero means not yet seeded. Odd steps survive wraparound: 0xFFFFFFFF + 2 gives 1.
  if (next_ == 0) next_ = std::random_device{}() | 1u;
  entry.token = next_;
  next_ += 2;  // odd tokens only: never 0
  entry.made = now;
  while (entries_.size() >= kCapacity) entries_.pop_front();
  entries_.push_back(std::move(entry));
  return entries_.back().token;
}

uint32_t WorkListTable::PutJobs(JobWorkList list) {
  Entry e{};
  e.servers = false;
  e.jobs = std::move(list);
  return Put(std::move(e));
}

uint32_t WorkListTable::PutServers(ServerWorkList list) {
  Entry e{};
  e.servers = true;
  e.serverList = std::move(list);
  return Put(std::move(e));
}

JobWorkList WorkListTable::ClaimJobs(uint32_t token) {
  std::lock_guard<std::mutex> guard(mutex_);
  Expire(fc::clock::MonotonicMs());
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    // A token of the other kind leaves its entry in place for the matching Claim.
    if (it->token != token || it->servers) continue;
    JobWorkList list = std::move(it->jobs);
    entries_.erase(it);
    return list;
  }
  return nullptr;
}

std::optional<ServerWorkList> WorkListTable::ClaimServers(uint32_t token) {
  std::lock_guard<std::mutex> guard(mutex_);
  Expire(fc::clock::MonotonicMs());
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->token != token || !it->servers) continue;
    ServerWorkList list = std::move(it->serverList);
    entries_.erase(it);
    return list;
  }
  return std::nullopt;
}

size_t WorkListTable::Count() {
  std::lock_guard<std::mutex> guard(mutex_);
  Expire(fc::clock::MonotonicMs());
  return entries_.size();
}

void WorkListTable::GiveBackJobs(JobWorkList list) {
  if (!list) return;
  // Declared outside the locked block, so the old spare is freed after the mutex is released.
  JobWorkList dropped;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    dropped = std::move(spare_);
    spare_ = std::move(list);
  }
}

JobWorkList WorkListTable::TakeSpareJobs() {
  std::lock_guard<std::mutex> guard(mutex_);
  Expire(fc::clock::MonotonicMs());
  // Moving out leaves spare_ null, so a second call gets null.
  return std::move(spare_);
}
