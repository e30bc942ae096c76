// CoCache: lending, returning and expiring cache entries by key under the cache's lock.
#include "memory/CoCache.h"

#include "loggerBase/CoMsg.h"
#include "osal/CoCheck.h"
#include "osal/CoTime.h"

namespace Conduit {

// --- Keys and entries ---------------------------------------------------------------------

CoCache::Key::~Key() = default;

CoCache::Entry::Entry() : lastUse_(0), locked_(false), lock_(1) {}

CoCache::Entry::~Entry() = default;

void CoCache::Entry::lock(const Key*) { lock(); }

void CoCache::Entry::release() {
  locked_.store(false);
  lock_.release();
}

bool CoCache::Entry::tryLock() {
  if (!lock_.tryGet()) return false;
  locked_.store(true);
  return true;
}

void CoCache::Entry::lock() {
  lock_.get();
  locked_.store(true);
}

CoCache::SharedEntry::SharedEntry() : refCount_(0) {}

void CoCache::SharedEntry::lock(const Key*) {
  CoMutexGuard hold(refMutex_);
  incref();
}

void CoCache::SharedEntry::release() {
  CoMutexGuard hold(refMutex_);
  decref();
}

void CoCache::SharedEntry::incref() {
  if (refCount_++ == 0) CO_CHECK(tryLock() && "false");
}

void CoCache::SharedEntry::decref() {
  CO_CHECK(refCount_ > 0);
  if (--refCount_ == 0) Entry::release();
}

int CoCache::SharedEntry::getRefCount() {
  CoMutexGuard hold(refMutex_);
  return refCount_;
}

// --- The cache ----------------------------------------------------------------------------

CoCache::CoCache(int size, int64_t timeoutUs, bool reuseExpired)
    : slots_(static_cast<size_t>(size > 0 ? size : 1), nullptr),
      size_(size > 0 ? size : 1),
      timeoutUs_(timeoutUs),
      reuseExpired_(reuseExpired) {}

CoCache::~CoCache() {
  for (size_t i = slots_.size(); i-- > 0;) delete slots_[i];
}

bool CoCache::reset(Entry&, const Key&) { return false; }

uint64_t CoCache::now() const { return CoTime::getMonotonicTime(); }

CoCache::Entry* CoCache::lend(Entry* entry, const Key& key, uint64_t stamp) {
  entry->lock(&key);
  entry->lastUse_ = stamp;
  return entry;
}

// Lookup, under the cache mutex, with one reading of the clock:
//  1. every slot is scanned: an unlocked entry idle for the time-out or longer has expired;
//     the first entry that matches key (and is unlocked, or matchLocked) is the match unless
//     it expired and expired entries are not reused; other expired entries are deleted;
//  2. among the remaining unmatched unlocked entries the least recently lent is the oldest;
//  3. a match is lent (waiting for its user when it is lent already);
//  4. otherwise, with create: a free slot (or growBy new slots when there is none and no
//     eviction is asked or possible) receives a new entry while fewer than size entries live;
//     a full cache that may evict re-initialises the oldest entry (reset) or replaces it.
CoCache::Entry* CoCache::getCacheEntry(const Key& key, bool create, bool matchLocked, bool evictOldest,
                                       int growBy) {
  CoMutexGuard hold(mutex_);
  const uint64_t stamp = now();
  int match = -1;
  int oldest = -1;
  int freeSlot = -1;
  int live = 0;
  for (size_t i = 0; i < slots_.size(); ++i) {
    Entry* e = slots_[i];
    const int slot = static_cast<int>(i);
    if (e == nullptr) {
      if (freeSlot < 0) freeSlot = slot;
      continue;
    }
    const bool locked = e->isLocked();
    const bool expired = timeoutUs_ >= 0 && !locked && stamp - e->lastUse_ >= static_cast<uint64_t>(timeoutUs_);
    const bool candidate = match < 0 && (!locked || matchLocked) && e->matches(key);
    if (candidate && (!expired || reuseExpired_)) {
      match = slot;
      ++live;
      continue;
    }
    if (expired) {
      delete e;
      slots_[i] = nullptr;
      if (freeSlot < 0) freeSlot = slot;
      continue;
    }
    ++live;
    if (!locked && (oldest < 0 || e->lastUse_ < slots_[static_cast<size_t>(oldest)]->lastUse_)) oldest = slot;
  }

  if (match >= 0) return lend(slots_[static_cast<size_t>(match)], key, stamp);
  if (!create) return nullptr;

  const bool canEvict = evictOldest && oldest >= 0;
  if (freeSlot < 0 && !canEvict) {
    if (growBy <= 0) return nullptr;
    freeSlot = static_cast<int>(slots_.size());
    slots_.resize(slots_.size() + static_cast<size_t>(growBy), nullptr);
  }
  if (freeSlot >= 0 && (live < size_ || !canEvict)) {
    Entry* created = createEntry(key);
    if (created == nullptr) {
      CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postError)("Cache factory returned NULL.");
      return nullptr;
    }
    slots_[static_cast<size_t>(freeSlot)] = created;
    return lend(created, key, stamp);
  }

  // Eviction of the oldest entry.
  Entry* old = slots_[static_cast<size_t>(oldest)];
  bool reused = false;
  try {
    reused = reset(*old, key);
  } catch (...) {
    old->lock();
    delete old;
    slots_[static_cast<size_t>(oldest)] = nullptr;
    throw;
  }
  if (reused) return lend(old, key, stamp);
  Entry* created = createEntry(key);
  if (created == nullptr) {
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postError)("Cache factory returned NULL.");
    return nullptr;
  }
  old->lock();
  delete old;
  slots_[static_cast<size_t>(oldest)] = created;
  return lend(created, key, stamp);
}

void CoCache::releaseCacheEntry(Entry* entry) {
  if (entry != nullptr) entry->release();
}

void CoCache::removeEntries(const Key* key, bool skipLocked, RemoveWhich which) {
  CoMutexGuard hold(mutex_);
  for (size_t i = 0; i < slots_.size(); ++i) {
    Entry* e = slots_[i];
    if (e == nullptr || (skipLocked && e->isLocked())) continue;
    if (which != EVERY_ENTRY && !e->matches(*key)) continue;
    e->lock();  // waits for its user
    delete e;
    slots_[i] = nullptr;
    if (which == FIRST_MATCH) return;
  }
}

void CoCache::removeEntry(const Key& key, bool skipLocked) { removeEntries(&key, skipLocked, FIRST_MATCH); }

void CoCache::removeAllEntries(const Key& key, bool skipLocked) { removeEntries(&key, skipLocked, ALL_MATCHES); }

void CoCache::resetCache(bool skipLocked) { removeEntries(nullptr, skipLocked, EVERY_ENTRY); }

int CoCache::getTotalCapacity() {
  CoMutexGuard hold(mutex_);
  return static_cast<int>(slots_.size());
}

// --- Iterator and guard -------------------------------------------------------------------

CoCache::Iterator::Iterator(CoCache& cache) : cache_(cache), index_(0) {
  cache_.mutex_.lock();
  index_ = static_cast<int>(cache_.slots_.size());
}

CoCache::Iterator::~Iterator() { cache_.mutex_.unlock(); }

CoCache::Entry* CoCache::Iterator::next() {
  while (index_ > 0) {
    --index_;
    Entry* e = cache_.slots_[static_cast<size_t>(index_)];
    if (e != nullptr) return e;
  }
  index_ = -1;
  return nullptr;
}

void CoCache::Iterator::remove() {
  if (index_ >= 0 && index_ < static_cast<int>(cache_.slots_.size()))
    cache_.slots_[static_cast<size_t>(index_)] = nullptr;
}

CoCache::Entry* CoCache::Iterator::pop() {
  for (size_t i = cache_.slots_.size(); i-- > 0;) {
    Entry* e = cache_.slots_[i];
    if (e != nullptr) {
      cache_.slots_[i] = nullptr;
      return e;
    }
  }
  return nullptr;
}

CoCache::EntryLockGuard::EntryLockGuard(CoCache& cache, Entry* entry) : lockedEntry_(entry), cache_(cache) {
  CO_CHECK(lockedEntry_ == nullptr || lockedEntry_->isLocked());
}

CoCache::EntryLockGuard::~EntryLockGuard() { cache_.releaseCacheEntry(lockedEntry_); }

void CoCache::EntryLockGuard::setEntry(Entry* entry) {
  CO_CHECK(lockedEntry_ == 0);
  lockedEntry_ = entry;
  CO_CHECK(lockedEntry_ == nullptr || lockedEntry_->isLocked());
}

}  // namespace Conduit
