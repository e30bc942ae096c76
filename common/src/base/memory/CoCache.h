// CoCache: a bounded cache of expensive objects (entries) looked up by key.
//
// An entry is lent to one user at a time (a SharedEntry to any number), stamped with the
// moment it was lent, dropped by the next lookup once it has not been lent for the idle
// time-out (never while lent; a negative time-out keeps entries for ever), and replaced
// oldest-first when the cache holds `size` live entries. A derived cache supplies the factory
// (createEntry) and may re-initialise an old entry for a new key in place (reset).
//
// Ownership: the cache owns its entries; a user holds a lent entry between getCacheEntry and
// releaseCacheEntry (or an EntryLockGuard). Entries are deleted only by the cache.
// Threads: the cache mutex serialises lookups, removals, iteration and expiry; lending uses
// the per-entry lock (a counting lock, so a shared entry may be released from any thread).
// A lookup that must wait for a lent entry (matchLocked true), or a removal of one, waits
// holding the cache mutex. Idle time is measured on a monotonic clock (now(), which a test
// cache may override).
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "ipc/CoLock.h"
#include "ipc/CoMutex.h"

namespace Conduit {

class CoCache {
 public:
  class Key {
   public:
    virtual ~Key();
  };

  class Entry {
   public:
    Entry();
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    virtual ~Entry();
    // True when this entry serves key.
    virtual bool matches(const Key& key) = 0;
    // Takes the entry for a user (waiting) and marks it locked.
    virtual void lock(const Key* key);
    // Gives the entry back.
    virtual void release();
    bool tryLock();
    void lock();
    bool isLocked() const { return locked_.load(); }

   private:
    friend class CoCache;
    uint64_t lastUse_;  // guarded by the cache mutex
    std::atomic<bool> locked_;
    CoLock lock_;
  };

  // An entry lent to any number of users; it stays locked while its count is above 0.
  class SharedEntry : public Entry {
   public:
    SharedEntry();
    using Entry::lock;
    void lock(const Key* key) override;
    void release() override;

   protected:
    virtual void incref();
    virtual void decref();
    int getRefCount();

   private:
    CoMutex refMutex_;
    int refCount_;  // guarded by refMutex_
  };

  // Walks the occupied slots from the last to the first, holding the cache mutex while it
  // lives. remove() and pop() hand the entry to the caller, who then owns it.
  class Iterator {
   public:
    explicit Iterator(CoCache& cache);
    Iterator(const Iterator&) = delete;
    Iterator& operator=(const Iterator&) = delete;
    ~Iterator();
    Entry* next();
    void remove();
    Entry* pop();

   private:
    CoCache& cache_;
    int index_;    // slot of the entry next() returned last; slots_.size() before the first
  };

  // Releases the held (locked) entry when it goes out of scope.
  class EntryLockGuard {
   public:
    EntryLockGuard(CoCache& cache, Entry* entry);
    EntryLockGuard(const EntryLockGuard&) = delete;
    EntryLockGuard& operator=(const EntryLockGuard&) = delete;
    virtual ~EntryLockGuard();
    Entry* getEntry() const { return lockedEntry_; }
    void setEntry(Entry* entry);

   private:
    Entry* lockedEntry_;
    CoCache& cache_;
  };

  // size <= 0 becomes 1; timeoutUs < 0: entries never expire.
  CoCache(int size, int64_t timeoutUs, bool reuseExpired);
  CoCache(const CoCache&) = delete;
  CoCache& operator=(const CoCache&) = delete;
  virtual ~CoCache();

  virtual void dump() {}

  // The entry for key, locked for the caller, or null (see the lookup rules in CoCache.cpp).
  Entry* getCacheEntry(const Key& key, bool create, bool matchLocked, bool evictOldest, int growBy);
  void releaseCacheEntry(Entry* entry);
  void removeEntry(const Key& key, bool skipLocked);
  void removeAllEntries(const Key& key, bool skipLocked);
  void resetCache(bool skipLocked);
  int getTotalCapacity();

 protected:
  // The factory; null means failure.
  virtual Entry* createEntry(const Key& key) = 0;
  // May re-initialise entry in place for key; the base does not (false).
  virtual bool reset(Entry& entry, const Key& key);
  // Microseconds of a monotonic clock.
  virtual uint64_t now() const;

 private:
  enum RemoveWhich { FIRST_MATCH, ALL_MATCHES, EVERY_ENTRY };
  void removeEntries(const Key* key, bool skipLocked, RemoveWhich which);
  Entry* lend(Entry* entry, const Key& key, uint64_t stamp);

  std::vector<Entry*> slots_;  // guarded by mutex_; null for a free slot
  int size_;
  int64_t timeoutUs_;
  bool reuseExpired_;
  CoMutex mutex_;
};

}  // namespace Conduit
