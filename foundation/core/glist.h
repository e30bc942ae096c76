// gList<T,Own>, the library's growable array, and LockedList<T,Own>, the same list with a
// SimpleLock beside it.
//
// A list keeps its elements in one zero-filled block (from gMalloc unless gListMemory<T>
// says otherwise) and moves them as raw bytes: it never runs a constructor, assignment or
// destructor of T, so element types are plain records, numbers and pointers (a record's
// pointers pass into the list with it).
// The array grows by the largest of the grow step (50 unless Init sets another), the count
// added and half the capacity, whenever count + n reaches the capacity (count + n >=
// capacity: a full list grows even for n = 0); so filling a long list copies each element a
// bounded number of times on average. AddTop and Insert always move the whole list into a
// new array; Add moves it only when it grows; Delete never shrinks it.
//
// With Own = 1 every element that leaves the list through Delete (and so through Reset,
// Init, Allocate and destruction) is first released by gListRelease<T>: a pointer element
// is deleted (through its virtual destructor where it has one) and its slot cleared; a
// resource-string entry has its text released by DeleteResourceStrings; other element
// types need nothing. Specialise gListRelease<T> for an element type that needs another
// release. With Own = 0 nothing is ever released.
//
// Failures are results, never exceptions: Add, AddTop and Insert return -1 with the count
// and elements unchanged, Allocate returns 0. Sizes beyond what gMalloc serves fail.
// Arguments outside their ranges (a negative n or index, an Insert index outside -1 to
// count - 1, a step below 1) are refused the same way.
//
// Locking: no operation takes a lock. Users of a LockedList hold its SimpleLock part
// around every sequence of operations that must be consistent. Lists cannot be copied.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "foundation/core/gmalloc.h"
#include "foundation/core/sync.h"

// One entry of the resource-string list: the string's id, the plug-in index (0 for the
// library's own strings) and its text (made with new wchar_t[], owned by the owning list).
struct tag_NRRES_STRINGS {
  int32_t id;
  int32_t plugin;
  wchar_t* text;
};

// Releases the text of every entry from first up to, not including, end (ascending) and
// clears each entry's text pointer; ids and plug-in indices stay. Nothing for an empty
// range.
void DeleteResourceStrings(tag_NRRES_STRINGS* entries, int first, int end);

template <class T>
struct gListRelease {
  static void Release(T* items, int first, int end) {
    if constexpr (std::is_pointer_v<T>) {
      using Pointee = std::remove_cv_t<std::remove_pointer_t<T>>;
      static_assert(!std::is_void_v<Pointee>, "an owning list of void* cannot release its elements");
      static_assert(sizeof(Pointee) > 0, "the element type must be complete where the list releases it");
      for (int i = first; i < end; ++i) {
        delete items[i];
        items[i] = nullptr;
      }
    } else {
      (void)items;
      (void)first;
      (void)end;
    }
  }
};

template <>
struct gListRelease<tag_NRRES_STRINGS> {
  static void Release(tag_NRRES_STRINGS* items, int first, int end) {
    DeleteResourceStrings(items, first, end);
  }
};

template <class T>
void gListReleaseItems(T* items, int first, int end) {
  gListRelease<T>::Release(items, first, end);
}

// Where a list's array comes from: a zero-filled block of gMalloc, given back with gFree.
// An element type may specialise gListMemory<T> for its lists (next to the type, so that
// every list of it sees the specialisation): Alloc returns a zero-filled block of at least
// `bytes` bytes aligned as gMalloc's, or null; Free takes such a block back (null ignored).
template <class T>
struct gListMemory {
  static void* Alloc(uint32_t bytes) { return gMalloc(bytes); }
  static void Free(void* block) { gFree(block); }
};

template <class T, int Own>
class gList {
  static_assert(std::is_trivially_copyable_v<T>, "gList moves its elements as raw bytes");

 public:
  using CompareFn = int (*)(const void*, const void*);

  gList() = default;
  virtual ~gList() {
    // The template's own Delete: a derived class's replacement is already gone.
    if (items_ != nullptr) {
      gList::Delete(0, count_);
      FreeArray(items_);
      items_ = nullptr;
    }
  }
  gList(const gList&) = delete;
  gList& operator=(const gList&) = delete;

  virtual T* Buffer() { return items_; }
  virtual int32_t Allocation() { return capacity_; }
  virtual int32_t Elements() { return step_; }

  virtual void Reset() {
    if (items_ != nullptr) {
      Delete(0, count_);
      FreeArray(items_);
      items_ = nullptr;
    }
    count_ = 0;
    capacity_ = 0;
  }

  virtual void Init(int32_t step) {
    Reset();
    if (step > 0) step_ = step;
  }

  virtual void Sort(CompareFn compare) {
    if (items_ != nullptr && count_ > 0 && compare != nullptr) {
      std::qsort(static_cast<void*>(items_), static_cast<size_t>(count_), sizeof(T), compare);
    }
  }

  // Inserts the n elements at src after the element at index (-1: at the front).
  virtual int Insert(const T* src, int index, int n) {
    if (n < 0 || index < -1 || index > count_ - 1 || (n > 0 && src == nullptr)) return -1;
    Staged staged(src, n, items_, capacity_);
    if (!GrowFor(n)) return -1;
    T* fresh = AllocArray(capacity_);
    if (fresh == nullptr) return -1;
    const int head = index + 1;
    CopyElems(fresh, items_, head);
    CopyElems(fresh + head, staged.data(), n);
    CopyElems(fresh + head + n, items_ + head, count_ - head);
    FreeArray(items_);
    items_ = fresh;
    count_ += n;
    return count_;
  }

  virtual void Shrink() {
    capacity_ = count_;
    if (count_ == 0) {
      Reset();
      return;
    }
    T* fresh = AllocArray(count_);
    if (fresh == nullptr) return;  // the old, larger array stays
    CopyElems(fresh, items_, count_);
    FreeArray(items_);
    items_ = fresh;
  }

  // Replaces the contents by n zeroed elements; n, or 0 when the array cannot be made.
  virtual int Allocate(int n) {
    Reset();
    if (n <= 0) return 0;
    T* fresh = AllocArray(n);
    if (fresh == nullptr) return 0;
    items_ = fresh;
    count_ = n;
    capacity_ = n;
    return n;
  }

  // Inserts a copy of *item at the front.
  virtual int AddTop(const T* item) {
    if (item == nullptr) return -1;
    Staged staged(item, 1, items_, capacity_);
    if (count_ == capacity_) {
      const int64_t grown = static_cast<int64_t>(capacity_) + step_;
      T* bigger = AllocArray(grown);
      if (bigger == nullptr) return -1;
      CopyElems(bigger, items_, capacity_);
      FreeArray(items_);
      items_ = bigger;
      capacity_ = static_cast<int32_t>(grown);
    }
    T* fresh = AllocArray(capacity_);
    if (fresh == nullptr) return -1;
    CopyElems(fresh, staged.data(), 1);
    CopyElems(fresh + 1, items_, count_);
    FreeArray(items_);
    items_ = fresh;
    count_ += 1;
    return count_;
  }

  // Appends the n elements at src.
  virtual int Add(const T* src, int n) {
    if (n < 0 || (n > 0 && src == nullptr)) return -1;
    Staged staged(src, n, items_, capacity_);
    if (!GrowFor(n)) return -1;
    CopyElems(items_ + count_, staged.data(), n);
    count_ += n;
    return count_;
  }

  // Removes n elements from index (fewer when the list ends first).
  virtual void Delete(int index, int n) {
    if (index < 0 || index >= count_ || n < 0) return;
    const int64_t end64 = static_cast<int64_t>(index) + n;
    const int end = static_cast<int>(std::min<int64_t>(end64, count_));
    if constexpr (Own == 1) gListReleaseItems<T>(items_, index, end);
    if (end64 >= count_) {
      count_ = index;
      return;
    }
    std::memmove(static_cast<void*>(items_ + index), static_cast<const void*>(items_ + end),
                 static_cast<size_t>(count_ - end) * sizeof(T));
    count_ -= n;
  }

  virtual int Count() const { return count_; }
  // No bounds check: 0 <= i < Count().
  virtual T& operator[](int i) const { return items_[i]; }

 private:
  // Copies elements that the caller passes from inside this list's own array, so that
  // freeing or moving the array cannot pull them away mid-operation.
  class Staged {
   public:
    Staged(const T* src, int n, const T* array, int32_t capacity) : src_(src) {
      if (src == nullptr || n <= 0 || array == nullptr) return;
      const auto lo = reinterpret_cast<uintptr_t>(array);
      const auto hi = lo + static_cast<uintptr_t>(capacity) * sizeof(T);
      const auto s = reinterpret_cast<uintptr_t>(src);
      if (s + static_cast<uintptr_t>(n) * sizeof(T) > lo && s < hi) {
        copy_ = static_cast<T*>(std::malloc(static_cast<size_t>(n) * sizeof(T)));
        if (copy_ != nullptr) {
          std::memcpy(static_cast<void*>(copy_), static_cast<const void*>(src),
                      static_cast<size_t>(n) * sizeof(T));
        }
      }
    }
    ~Staged() { std::free(copy_); }
    Staged(const Staged&) = delete;
    Staged& operator=(const Staged&) = delete;
    const T* data() const { return copy_ != nullptr ? copy_ : src_; }

   private:
    const T* src_;
    T* copy_ = nullptr;
  };

  // The most elements one array holds: gMalloc serves blocks below 0x0FFFFFF8 bytes.
  static constexpr int64_t kMostElements = std::min<int64_t>((0x0FFFFFF8u - 1) / sizeof(T), INT32_MAX);

  static T* AllocArray(int64_t n) {
    if (n <= 0 || n > kMostElements) return nullptr;
    const uint64_t bytes = static_cast<uint64_t>(n) * sizeof(T);
    return static_cast<T*>(gListMemory<T>::Alloc(static_cast<uint32_t>(bytes)));
  }

  static void FreeArray(T* items) { gListMemory<T>::Free(items); }

  static void CopyElems(T* dst, const T* src, int n) {
    if (n > 0) {
      std::memcpy(static_cast<void*>(dst), static_cast<const void*>(src),
                  static_cast<size_t>(n) * sizeof(T));
    }
  }

  // The growth rule of Add and Insert: when count + n reaches the capacity, grow by the
  // largest of the step, n and half the capacity. Growing by a share of the capacity keeps
  // filling a list of N elements one by one at O(N) copies (a fixed step made it O(N^2),
  // with entries of kilobytes). Half the capacity more is cut to the largest array gMalloc
  // serves, so a list near that size grows to it at once (growing by the step there copied
  // the whole array every 50 elements: minutes for 100,000 entries of 2 KB). Where that much
  // memory cannot be had, the least growth (max(step, n), cut the same way) is tried before
  // failing.
  bool GrowFor(int n) {
    if (static_cast<int64_t>(count_) + n < capacity_) return true;
    const int64_t needed = static_cast<int64_t>(count_) + n;
    const int64_t least = std::min<int64_t>(static_cast<int64_t>(capacity_) + std::max(step_, n), kMostElements);
    const int64_t grown =
        std::min<int64_t>(std::max<int64_t>(least, static_cast<int64_t>(capacity_) + capacity_ / 2), kMostElements);
    // At the largest array a list fills its last places without growing.
    if (grown <= capacity_) return needed <= capacity_;
    if (grown < needed) return false;
    T* bigger = AllocArray(grown);
    int64_t made = grown;
    if (bigger == nullptr && grown != least && least >= needed) {
      bigger = AllocArray(least);
      made = least;
    }
    if (bigger == nullptr) return false;
    CopyElems(bigger, items_, capacity_);
    FreeArray(items_);
    items_ = bigger;
    capacity_ = static_cast<int32_t>(made);
    return true;
  }

  int32_t count_ = 0;
  T* items_ = nullptr;
  int32_t capacity_ = 0;
  int32_t step_ = 50;
};

template <class T, int Own>
class LockedList : public gList<T, Own>, public SimpleLock {
 public:
  LockedList() = default;
  ~LockedList() override = default;
};
