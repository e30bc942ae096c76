#include "foundation/core/glist.h"

#include <gtest/gtest.h>

#include <cstring>
#include <cwchar>
#include <set>
#include <vector>

namespace {

std::vector<int> Contents(gList<int, 0>& list) {
  std::vector<int> v;
  for (int i = 0; i < list.Count(); ++i) v.push_back(list[i]);
  return v;
}

void Fill(gList<int, 0>& list, int n, int first = 0) {
  for (int i = 0; i < n; ++i) {
    const int v = first + i;
    list.Add(&v, 1);
  }
}

TEST(GList, NewListHasNoArray) {
  gList<int, 0> list;
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.Allocation(), 0);
  EXPECT_EQ(list.Elements(), 50);
  EXPECT_EQ(list.Buffer(), nullptr);
}

TEST(GList, GrowthSteps) {
  const int one = 1;
  {
    gList<int, 0> list;
    EXPECT_EQ(list.AddTop(&one), 1);
    EXPECT_EQ(list.Allocation(), 50);
  }
  {
    gList<int, 0> list;
    const int three[] = {1, 2, 3};
    EXPECT_EQ(list.Insert(three, -1, 3), 3);
    EXPECT_EQ(list.Allocation(), 50);
  }
  {
    gList<int, 0> list;
    Fill(list, 1);
    EXPECT_EQ(list.Allocation(), 50);
    Fill(list, 48);
    EXPECT_EQ(list.Count(), 49);
    EXPECT_EQ(list.Allocation(), 50);
    Fill(list, 1);  // count + n reaches the capacity: grows before the 50th element
    EXPECT_EQ(list.Count(), 50);
    EXPECT_EQ(list.Allocation(), 100);
  }
  {
    gList<int, 0> list;
    std::vector<int> many(120, 7);
    EXPECT_EQ(list.Add(many.data(), 120), 120);
    EXPECT_EQ(list.Allocation(), 120);  // grown by the count added, being larger than the step
    Fill(list, 1);
    EXPECT_EQ(list.Allocation(), 180);  // grown by half the capacity, being larger than the step
  }
  {
    gList<int, 0> list;
    list.Allocate(50);  // count 50, capacity 50
    EXPECT_EQ(list.Add(&one, 0), 50);  // a full list grows even for nothing added
    EXPECT_EQ(list.Allocation(), 100);
  }
}

// Filling a long list one element at a time moves the array a logarithmic number of times
// (a fixed step of 50 moved it 2000 times for 100,000 elements, copying 10^10 bytes of
// 2 KB entries), and every element stays in place.
TEST(GList, GrowsGeometricallyWhenFilledOneByOne) {
  gList<int, 0> list;
  int moves = 0;
  const int* array = nullptr;
  for (int i = 0; i < 100000; ++i) {
    ASSERT_EQ(list.Add(&i, 1), i + 1);
    if (list.Buffer() != array) {
      ++moves;
      array = list.Buffer();
    }
  }
  EXPECT_LE(moves, 30);
  EXPECT_LT(list.Allocation(), 2 * 100000);
  for (int i = 0; i < 100000; i += 997) ASSERT_EQ(list[i], i);
}

// Near the largest array gMalloc serves (0x0FFFFFF8 bytes) a list grows to that array at once
// rather than by its step: 100,000 job-list entries of 2 KB had moved the array hundreds of
// times there, each move copying the whole list.
TEST(GList, GrowsToTheLargestArrayAtOnce) {
  struct Big {
    char bytes[1 << 20];
  };
  const int most = static_cast<int>((0x0FFFFFF8u - 1) / sizeof(Big));
  gList<Big, 0> list;
  static const Big entry{};
  int moves = 0;
  const Big* array = nullptr;
  while (list.Add(&entry, 1) > 0) {
    if (list.Buffer() != array) {
      ++moves;
      array = list.Buffer();
    }
  }
  EXPECT_EQ(list.Count(), most);
  EXPECT_EQ(list.Allocation(), most);
  // 50 growing by half up to the largest array, plus the last move to it.
  int geometric = 1;
  for (int64_t capacity = 50; capacity < most; capacity += std::max<int64_t>(50, capacity / 2)) ++geometric;
  EXPECT_LE(moves, geometric);
}

TEST(GList, AddTopGrowsOnlyWhenFullButAlwaysMoves) {
  const int top = -1;
  gList<int, 0> almost;
  Fill(almost, 49);
  const int* before = almost.Buffer();
  EXPECT_EQ(almost.AddTop(&top), 50);
  EXPECT_EQ(almost.Allocation(), 50);  // the list is now full
  EXPECT_NE(almost.Buffer(), before);  // moved into a new array of the same capacity
  EXPECT_EQ(almost[0], -1);
  EXPECT_EQ(almost[1], 0);
  EXPECT_EQ(almost[49], 48);

  gList<int, 0> add;
  Fill(add, 49);
  Fill(add, 1);
  EXPECT_EQ(add.Allocation(), 100);

  gList<int, 0> full;
  Fill(full, 49);
  full.AddTop(&top);
  EXPECT_EQ(full.AddTop(&top), 51);
  EXPECT_EQ(full.Allocation(), 100);
}

TEST(GList, InsertPositions) {
  const int ins[] = {100, 101};
  for (const auto& [index, expected] : std::vector<std::pair<int, std::vector<int>>>{
           {-1, {100, 101, 0, 1, 2}}, {0, {0, 100, 101, 1, 2}}, {2, {0, 1, 2, 100, 101}}}) {
    gList<int, 0> list;
    Fill(list, 3);
    EXPECT_EQ(list.Insert(ins, index, 2), 5);
    EXPECT_EQ(Contents(list), expected) << index;
  }
  gList<int, 0> list;
  Fill(list, 3);
  EXPECT_EQ(list.Insert(ins, 3, 1), -1);  // beyond the last element: refused
  EXPECT_EQ(list.Insert(ins, -2, 1), -1);
  EXPECT_EQ(list.Add(ins, -1), -1);
  EXPECT_EQ(Contents(list), (std::vector<int>{0, 1, 2}));
}

TEST(GList, ElementsFromTheListItself) {
  gList<int, 0> list;
  Fill(list, 50, 10);  // 50 elements, capacity 100
  list.Shrink();       // capacity 50: full
  ASSERT_EQ(list.Allocation(), 50);
  EXPECT_EQ(list.AddTop(&list[3]), 51);  // the array is replaced while the item is read
  EXPECT_EQ(list[0], 13);
  EXPECT_EQ(list.Add(&list[0], 2), 53);
  EXPECT_EQ(list[51], 13);
  EXPECT_EQ(list[52], 10);
}

TEST(GList, DeleteCases) {
  struct Case {
    int index, n;
    std::vector<int> expected;
  };
  const std::vector<Case> cases = {
      {5, 1, {0, 1, 2, 3, 4}}, {10, 1, {0, 1, 2, 3, 4}}, {2, 100, {0, 1}},
      {1, 2, {0, 3, 4}},       {0, 5, {}},               {4, 1, {0, 1, 2, 3}},
      {-1, 1, {0, 1, 2, 3, 4}},
  };
  for (const auto& c : cases) {
    gList<int, 0> list;
    Fill(list, 5);
    list.Delete(c.index, c.n);
    EXPECT_EQ(Contents(list), c.expected) << c.index << "," << c.n;
    EXPECT_EQ(list.Allocation(), 50);  // Delete never shrinks
  }
}

// Records which objects were destroyed.
struct Tracked {
  explicit Tracked(int id, std::multiset<int>& log) : id(id), log(log) {}
  virtual ~Tracked() { log.insert(id); }
  int id;
  std::multiset<int>& log;
};

TEST(GList, OwningListDeletesExactlyWhatItRemoves) {
  std::multiset<int> destroyed;
  {
    gList<Tracked*, 1> list;
    for (int i = 0; i < 5; ++i) {
      Tracked* t = i == 3 ? nullptr : new Tracked(i, destroyed);
      list.Add(&t, 1);
    }
    list.Delete(1, 2);
    EXPECT_EQ(destroyed, (std::multiset<int>{1, 2}));
    ASSERT_EQ(list.Count(), 3);
    EXPECT_EQ(list[0]->id, 0);
    EXPECT_EQ(list[1], nullptr);  // a null element is skipped
    EXPECT_EQ(list[2]->id, 4);
    list.Delete(1, 1);
    EXPECT_EQ(destroyed, (std::multiset<int>{1, 2}));
    Tracked* more = new Tracked(7, destroyed);
    list.Add(&more, 1);
    list.Reset();
    EXPECT_EQ(destroyed, (std::multiset<int>{0, 1, 2, 4, 7}));
    EXPECT_EQ(list.Buffer(), nullptr);
    Tracked* last = new Tracked(9, destroyed);
    list.Add(&last, 1);
  }
  EXPECT_EQ(destroyed, (std::multiset<int>{0, 1, 2, 4, 7, 9}));  // destruction: each once

  std::vector<Tracked*> kept;
  {
    gList<Tracked*, 0> borrowed;
    for (int i = 0; i < 3; ++i) {
      kept.push_back(new Tracked(100 + i, destroyed));
      borrowed.Add(&kept.back(), 1);
    }
    borrowed.Delete(0, 1);
    borrowed.Reset();
    borrowed.Add(&kept[0], 1);
  }
  EXPECT_EQ(destroyed.count(100) + destroyed.count(101) + destroyed.count(102), 0u);
  for (Tracked* t : kept) delete t;
}

TEST(GList, AllocateShrinkAndInit) {
  std::multiset<int> destroyed;
  gList<Tracked*, 1> owning;
  for (int i = 0; i < 3; ++i) {
    Tracked* t = new Tracked(i, destroyed);
    owning.Add(&t, 1);
  }
  EXPECT_EQ(owning.Allocate(10), 10);
  EXPECT_EQ(destroyed, (std::multiset<int>{0, 1, 2}));  // released first
  EXPECT_EQ(owning.Count(), 10);
  EXPECT_EQ(owning.Allocation(), 10);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(owning[i], nullptr);
  EXPECT_EQ(owning.Allocate(0), 0);
  EXPECT_EQ(owning.Count(), 0);
  EXPECT_EQ(owning.Allocation(), 0);

  gList<int, 0> list;
  Fill(list, 3);
  list.Shrink();
  EXPECT_EQ(list.Allocation(), 3);
  EXPECT_EQ(Contents(list), (std::vector<int>{0, 1, 2}));
  list.Delete(0, 3);
  list.Shrink();
  EXPECT_EQ(list.Buffer(), nullptr);
  EXPECT_EQ(list.Allocation(), 0);

  list.Init(10);
  EXPECT_EQ(list.Elements(), 10);
  Fill(list, 1);
  EXPECT_EQ(list.Allocation(), 10);
  list.Init(0);  // a step below 1 is refused
  EXPECT_EQ(list.Elements(), 10);
  EXPECT_EQ(list.Count(), 0);
}

int g_compareCalls = 0;
int CountingCompare(const void* a, const void* b) {
  ++g_compareCalls;
  return *static_cast<const int*>(a) - *static_cast<const int*>(b);
}

TEST(GList, Sort) {
  gList<int, 0> list;
  g_compareCalls = 0;
  list.Sort(CountingCompare);
  EXPECT_EQ(g_compareCalls, 0);
  for (int v : {5, 3, 9, 1}) list.Add(&v, 1);
  list.Sort(CountingCompare);
  EXPECT_EQ(Contents(list), (std::vector<int>{1, 3, 5, 9}));
  EXPECT_GT(g_compareCalls, 0);
}

// A derived list whose replacement of Delete takes part in Reset but not in destruction.
int g_derivedDeletes = 0;
struct CountingList : gList<int, 0> {
  void Delete(int index, int n) override {
    ++g_derivedDeletes;
    gList<int, 0>::Delete(index, n);
  }
};

TEST(GList, DerivedDeleteTakesPartInResetOnly) {
  g_derivedDeletes = 0;
  {
    CountingList list;
    Fill(list, 3);
    list.Reset();
    EXPECT_EQ(g_derivedDeletes, 1);
    Fill(list, 2);
  }
  EXPECT_EQ(g_derivedDeletes, 1);
}

TEST(ResourceStrings, ReleaseTextsOnce) {
  auto text = [](const wchar_t* s) {
    auto* t = new wchar_t[std::wcslen(s) + 1];
    std::wcscpy(t, s);
    return t;
  };
  tag_NRRES_STRINGS entries[3] = {{1000, 0, text(L"a")}, {1001, 0, text(L"b")}, {1002, 2, text(L"c")}};
  DeleteResourceStrings(entries, 1, 1);  // empty range
  EXPECT_NE(entries[1].text, nullptr);
  DeleteResourceStrings(entries, 1, 3);
  EXPECT_STREQ(entries[0].text, L"a");
  EXPECT_EQ(entries[1].text, nullptr);
  EXPECT_EQ(entries[2].text, nullptr);
  EXPECT_EQ(entries[2].id, 1002);
  EXPECT_EQ(entries[2].plugin, 2);
  delete[] entries[0].text;

  // The owning list releases the texts of the entries it removes; the others keep theirs.
  gList<tag_NRRES_STRINGS, 1> list;
  for (int i = 0; i < 4; ++i) {
    tag_NRRES_STRINGS e{1000 + i, 0, text(i % 2 == 0 ? L"even" : L"odd")};
    list.Add(&e, 1);
  }
  list.Delete(1, 2);
  ASSERT_EQ(list.Count(), 2);
  EXPECT_EQ(list[0].id, 1000);
  EXPECT_STREQ(list[0].text, L"even");
  EXPECT_EQ(list[1].id, 1003);
  EXPECT_STREQ(list[1].text, L"odd");
}

TEST(LockedList, IsAListAndALock) {
  std::multiset<int> destroyed;
  auto* list = new LockedList<Tracked*, 1>;
  Tracked* t = new Tracked(1, destroyed);
  {
    SimpleLockGuard guard(*list);
    list->Add(&t, 1);
    EXPECT_EQ(list->Count(), 1);
    EXPECT_TRUE(list->IsOwnedByCaller());
  }
  EXPECT_FALSE(list->IsOwnedByCaller());
  SimpleLock* asLock = list;
  delete asLock;  // destroyed whole through its lock part
  EXPECT_EQ(destroyed, (std::multiset<int>{1}));
}

}  // namespace
