// The keyed entry cache: lookup, expiry, eviction and growth as a table of scenarios on an
// injected clock, then shared entries, removal of lent entries, iteration and the guard.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "loggerBase/capture_router.h"
#include "memory/CoCache.h"

using namespace Conduit;

namespace {

// Drives the cache through a subclass that supplies what the cache asks of its users: making an
// entry, resetting one for another key, and the time. Keys and entries carry a plain name, and a
// lookup succeeds when the two names are equal. The scenario table moves the clock, looks up a key
// and gives the entry back unless the step keeps it, then compares the names left, the capacity
// and the number of entries made. The later tests use the same subclass with threads, iterators
// and guards. An entry stays locked until it has been released as often as it was lent.
struct NameKey : CoCache::Key {
  explicit NameKey(std::string n) : name(std::move(n)) {}
  std::string name;
};

struct NamedEntry : CoCache::Entry {
  explicit NamedEntry(std::string n) : name(std::move(n)) {}
  // The cast is unchecked, so these entries can be looked up with a NameKey only.
  bool matches(const CoCache::Key& key) override { return static_cast<const NameKey&>(key).name == name; }
  std::string name;
};

struct SharedNamedEntry : CoCache::SharedEntry {
  explicit SharedNamedEntry(std::string n) : name(std::move(n)) {}
  bool matches(const CoCache::Key& key) override { return static_cast<const NameKey&>(key).name == name; }
  int refs() { return getRefCount(); }
  std::string name;
};

class TestCache : public CoCache {
 public:
  TestCache(int size, int64_t timeoutUs, bool reuseExpired) : CoCache(size, timeoutUs, reuseExpired) {}
  uint64_t clock = 1000000000;  // microseconds, moved by the test
  int created = 0;
  bool factoryFails = false;
  bool resetReuses = false;
  bool resetThrows = false;
  bool shared = false;

  // Joins the sorted names, so the result does not depend on slot order: slots holding C and B
  // give "B,C", two entries for A give "A,A", and a cache without entries gives an empty string.
  std::string keys() {
    std::vector<std::string> names;
    Iterator it(*this);
    while (CoCache::Entry* e = it.next()) names.push_back(nameOf(e));
    std::sort(names.begin(), names.end());
    std::string out;
    for (const std::string& n : names) out += (out.empty() ? "" : ",") + n;
    return out;
  }
  static std::string nameOf(CoCache::Entry* e) {
    // Neither entry type derives from the other, so the shared type has to be ruled out before the
    // static cast below.
    if (auto* s = dynamic_cast<SharedNamedEntry*>(e)) return s->name;
    return static_cast<NamedEntry*>(e)->name;
  }

 protected:
  // A failure returns before the count goes up, so created holds only the entries really made.
  Entry* createEntry(const Key& key) override {
    if (factoryFails) return nullptr;
    ++created;
    const std::string& name = static_cast<const NameKey&>(key).name;
    if (shared) return new SharedNamedEntry(name);
    return new NamedEntry(name);
  }
  // Turns an old entry into one for the new key. True means it was renamed in place and created
  // stays as it was; false makes the cache ask createEntry instead. The cast needs a NamedEntry,
  // so resetReuses must not be combined with shared.
  bool reset(Entry& entry, const Key& key) override {
    if (resetThrows) throw std::runtime_error("reset failed");
    if (!resetReuses) return false;
    static_cast<NamedEntry&>(entry).name = static_cast<const NameKey&>(key).name;
    return true;
  }
  // Puts the cache on the test's clock, so that a time-out of ten seconds passes without waiting.
  uint64_t now() const override { return clock; }
};

struct Step {
  const char* key;
  bool create;
  bool matchLocked;
  bool evictOldest;
  // Slots to add when none is free and eviction is off: 2 takes a full cache of 2 to a capacity of
  // 4, while 0 makes the lookup return null.
  int growBy;
  uint64_t advanceUs;   // clock moved before the lookup
  bool keepLent;        // the entry is not released after the lookup
  bool factoryFails;
  const char* result;   // key of the returned entry, or null
};

struct Scenario {
  const char* name;
  int size;
  int64_t timeoutUs;
  bool reuseExpired;
  bool resetReuses;
  std::vector<Step> steps;
  const char* finalKeys;
  int capacity;
  // Tells a reset in place from a replacement: both leave "B,C" in a cache of 2, but the first
  // makes 2 entries and the second 3.
  int created;
};

constexpr uint64_t S = 1000000;  // one second

// The usual step: create if missing, pass over lent entries, evict the oldest, never grow, and
// release afterwards.
Step get(const char* key, const char* result, uint64_t advance = S) {
  return {key, true, false, true, 0, advance, false, false, result};
}

// In the idle row B is asked for 11 seconds after A, past the limit of 10, so A goes although
// another key was sought. With a zero time-out the clock need not move: B drops A, the second A
// drops B, and 3 entries are made.
TEST(cobase_cache_Scenarios, Table) {
  const Scenario scenarios[] = {
      {"evicting the oldest replaces it", 2, 30 * S, false, false,
       {get("A", "A"), get("B", "B"), get("C", "C")}, "B,C", 2, 3},
      {"evicting the oldest resets it in place", 2, 30 * S, false, true,
       {get("A", "A"), get("B", "B"), get("C", "C")}, "B,C", 2, 2},
      {"without eviction the slots grow", 2, 30 * S, false, false,
       {{"A", true, false, false, 2, S, false, false, "A"},
        {"B", true, false, false, 2, S, false, false, "B"},
        {"C", true, false, false, 2, S, false, false, "C"}},
       "A,B,C", 4, 3},
      {"without eviction or growth there is no room", 2, 30 * S, false, false,
       {{"A", true, false, false, 0, S, false, false, "A"},
        {"B", true, false, false, 0, S, false, false, "B"},
        {"C", true, false, false, 0, S, false, false, nullptr}},
       "A,B", 2, 2},
      {"a lent entry is never the oldest", 2, 30 * S, false, false,
       {{"A", true, false, true, 0, S, true, false, "A"}, get("B", "B"), get("C", "C")}, "A,C", 2, 3},
      {"a lookup finds the entry again", 2, 30 * S, false, false,
       {get("A", "A"), get("B", "B"), get("A", "A"), get("C", "C")}, "A,C", 2, 3},
      {"an idle entry expires at the next lookup of any key", 4, 10 * S, false, false,
       {get("A", "A"), get("B", "B", 11 * S)}, "B", 4, 2},
      {"a lent entry does not expire", 4, 10 * S, false, false,
       {{"A", true, false, true, 0, S, true, false, "A"}, get("B", "B", 11 * S)}, "A,B", 4, 2},
      {"a negative time-out keeps idle entries", 4, -1, false, false,
       {get("A", "A"), get("B", "B", 100000 * S)}, "A,B", 4, 2},
      {"a zero time-out drops idle entries at the next lookup", 4, 0, false, false,
       {get("A", "A", 0), get("B", "B", 0), get("A", "A", 0)}, "A", 4, 3},
      {"an expired match is reused with the flag", 4, 10 * S, true, false,
       {get("A", "A"), get("A", "A", 11 * S)}, "A", 4, 1},
      {"an expired match is replaced without the flag", 4, 10 * S, false, false,
       {get("A", "A"), get("A", "A", 11 * S)}, "A", 4, 2},
      {"matchLocked false makes a second entry for a lent key", 4, 10 * S, false, false,
       {{"A", true, false, true, 0, S, true, false, "A"}, get("A", "A")}, "A,A", 4, 2},
      {"create false on an empty cache", 4, 10 * S, false, false,
       {{"A", false, false, true, 0, S, false, false, nullptr}}, "", 4, 0},
      {"a failing factory leaves the cache usable", 2, 10 * S, false, false,
       {{"A", true, false, true, 0, S, false, true, nullptr}, get("B", "B"), get("C", "C"),
        {"D", true, false, true, 0, S, false, true, nullptr}},
       "B,C", 2, 2},
  };
  for (const Scenario& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    // Made anew for each scenario, so the messages counted at the end belong to this one alone.
    cobase_test::CaptureRouter capture;
    TestCache cache(sc.size, sc.timeoutUs, sc.reuseExpired);
    cache.resetReuses = sc.resetReuses;
    int failures = 0;
    for (const Step& step : sc.steps) {
      cache.clock += step.advanceUs;
      // In the last scenario A fails on an empty cache and D on a full one. B and C still find
      // room and both stay, so a failed creation neither uses up a slot nor evicts an entry.
      cache.factoryFails = step.factoryFails;
      failures += step.factoryFails ? 1 : 0;
      CoCache::Entry* e = cache.getCacheEntry(NameKey(step.key), step.create, step.matchLocked, step.evictOldest,
                                              step.growBy);
      if (step.result == nullptr) {
        EXPECT_EQ(nullptr, e) << step.key;
        // Nothing was lent, so there is nothing to release.
        continue;
      }
      ASSERT_NE(nullptr, e) << step.key;
      EXPECT_EQ(step.result, TestCache::nameOf(e));
      EXPECT_TRUE(e->isLocked());
      if (!step.keepLent) cache.releaseCacheEntry(e);
    }
    // Entries still lent by a keepLent step are listed here too.
    EXPECT_EQ(sc.finalKeys, cache.keys());
    EXPECT_EQ(sc.capacity, cache.getTotalCapacity());
    EXPECT_EQ(sc.created, cache.created);
    int reported = 0;
    for (const std::string& text : capture.texts()) reported += text == "Cache factory returned NULL." ? 1 : 0;
    EXPECT_EQ(failures, reported);
  }
}

TEST(cobase_cache_Shared, ReferenceCountsAndReleaseFromAnotherThread) {
  TestCache cache(4, 10 * S, false);
  cache.shared = true;
  auto* first = static_cast<SharedNamedEntry*>(cache.getCacheEntry(NameKey("A"), true, true, true, 0));
  auto* second = static_cast<SharedNamedEntry*>(cache.getCacheEntry(NameKey("A"), true, true, true, 0));
  // With matchLocked true the second lookup finds the entry although it is lent, so one object is
  // handed out twice and needs two releases.
  ASSERT_EQ(first, second);
  EXPECT_EQ(2, first->refs());
  EXPECT_EQ(1, cache.created);
  cache.releaseCacheEntry(first);
  EXPECT_TRUE(first->isLocked());
  // The thread that releases is not the one that looked the entry up. The join comes first so that
  // the count is read only after the release.
  std::thread([&] { cache.releaseCacheEntry(second); }).join();
  EXPECT_EQ(0, first->refs());
  EXPECT_FALSE(first->isLocked());
  // Free again, it expires like any idle entry.
  cache.clock += 11 * S;
  // create is false, so B is not made and the result is null, yet the lookup still drops A, idle
  // for 11 seconds against a limit of 10.
  EXPECT_EQ(nullptr, cache.getCacheEntry(NameKey("B"), false, true, true, 0));
  EXPECT_EQ("", cache.keys());
}

TEST(cobase_cache_Removal, SkipLockedOrWaitForTheUser) {
  TestCache cache(4, -1, false);
  CoCache::Entry* a = cache.getCacheEntry(NameKey("A"), true, false, true, 0);
  CoCache::Entry* a2 = cache.getCacheEntry(NameKey("A"), true, false, true, 0);  // a second, also lent
  cache.releaseCacheEntry(a2);
  cache.removeEntry(NameKey("A"), true);  // the free one goes, the lent one stays
  EXPECT_EQ("A", cache.keys());
  std::atomic<bool> released{false};
  std::thread user([&] {
    // Gives the removal below time to start waiting; it must not return before the release
    // whether or not it has started by then.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    released = true;
    cache.releaseCacheEntry(a);
  });
  // With the flag false a lent entry is not passed over: the call waits for the user thread's
  // release and then removes the entry.
  cache.removeAllEntries(NameKey("A"), false);
  user.join();
  EXPECT_TRUE(released.load());
  EXPECT_EQ("", cache.keys());

  for (const char* k : {"A", "B", "C"}) cache.releaseCacheEntry(cache.getCacheEntry(NameKey(k), true, false, true, 0));
  // Finds the free B again instead of making another, as the single B left by the next call shows.
  CoCache::Entry* lent = cache.getCacheEntry(NameKey("B"), true, false, true, 0);
  cache.resetCache(true);
  EXPECT_EQ("B", cache.keys());
  cache.releaseCacheEntry(lent);
  cache.resetCache(false);
  EXPECT_EQ("", cache.keys());
}

TEST(cobase_cache_Removal, ResetThatThrowsDropsTheOldEntry) {
  TestCache cache(1, 10 * S, false);
  cache.releaseCacheEntry(cache.getCacheEntry(NameKey("A"), true, false, true, 0));
  cache.resetThrows = true;
  // The only slot holds A, so the lookup for B calls reset on A. A counts as spoilt once reset has
  // thrown and must not be found again, but its slot has to stay usable for the next lookup.
  EXPECT_THROW(cache.getCacheEntry(NameKey("B"), true, false, true, 0), std::runtime_error);
  EXPECT_EQ("", cache.keys());
  cache.resetThrows = false;
  CoCache::Entry* b = cache.getCacheEntry(NameKey("B"), true, false, true, 0);
  ASSERT_NE(nullptr, b);
  cache.releaseCacheEntry(b);
}

TEST(cobase_cache_Iteration, IteratorAndGuard) {
  TestCache cache(3, -1, false);
  for (const char* k : {"A", "B", "C"}) cache.releaseCacheEntry(cache.getCacheEntry(NameKey(k), true, false, true, 0));
  CoCache::Entry* popped = nullptr;
  {
    CoCache::Iterator it(cache);
    // The walk goes from the last slot to the first: C, B, A.
    EXPECT_EQ("C", TestCache::nameOf(it.next()));
    CoCache::Entry* b = it.next();
    EXPECT_EQ("B", TestCache::nameOf(b));
    it.remove();  // the caller owns B now
    delete b;
    // Takes C although the walk has already passed it, and the walk still goes on to A. The popped
    // entry belongs to the test, which deletes it below.
    popped = it.pop();  // the last occupied slot: C
    EXPECT_EQ("A", TestCache::nameOf(it.next()));
    EXPECT_EQ(nullptr, it.next());
  }
  EXPECT_EQ("C", TestCache::nameOf(popped));
  delete popped;
  EXPECT_EQ("A", cache.keys());
  {
    CoCache::EntryLockGuard guard(cache, cache.getCacheEntry(NameKey("A"), true, false, true, 0));
    EXPECT_TRUE(guard.getEntry()->isLocked());
  }
  CoCache::Entry* again = cache.getCacheEntry(NameKey("A"), true, false, true, 0);
  ASSERT_NE(nullptr, again);
  // A guard may start without an entry and take one later. It is declared after the cache and so
  // is destroyed first, while the cache still exists.
  CoCache::EntryLockGuard late(cache, nullptr);
  late.setEntry(again);
}

TEST(cobase_cache_IterationDeathTest, GuardRefusesAnUnlockedEntry) {
  TestCache cache(2, -1, false);
  CoCache::Entry* e = cache.getCacheEntry(NameKey("A"), true, false, true, 0);
  cache.releaseCacheEntry(e);
  // The negative time-out keeps the released entry in the cache, so the pointer is still valid and
  // only the lock is missing.
  EXPECT_DEATH(CoCache::EntryLockGuard guard(cache, e), "isLocked");
}

}  // namespace
