// Fifos that hand untyped pointers from producer threads to consumer threads. Items are not
// owned by the fifo.
//
// CoFifoLock: a one-slot hand-over for one producer and one consumer; a second item before the
// first was taken is a programming error that stops the process.
// CoFixedSizeFifo: a ring with a power-of-two capacity for any number of producers and
// consumers. A full ring makes a producer wait for a free slot: an item is never overwritten
// and never handed out twice. Consumers wait for items.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "ipc/CoLock.h"
#include "ipc/CoMutex.h"

namespace Conduit {

class CoFifoBase {
public:
  CoFifoBase() = default;
  CoFifoBase(const CoFifoBase&) = delete;
  CoFifoBase& operator=(const CoFifoBase&) = delete;
  virtual ~CoFifoBase() = default;
  virtual void enqueue(void* item) = 0;
  // Items put "at the front" join the back: no fifo here keeps a second order.
  virtual void enqueueFront(void* item) { enqueue(item); }
  // Waits for an item.
  virtual void* dequeue() = 0;
  virtual int depth() = 0;
  virtual void dump(bool withItems) = 0;
  // Null when nothing is pending; never waits.
  virtual void* tryDequeue() = 0;
};

class CoFifoLock : public CoFifoBase {
public:
  CoFifoLock() : count_(0) {}
  void enqueue(void* item) override;
  void* dequeue() override;
  int depth() override { return item_.load() ? 1 : 0; }
  void dump(bool withItems) override;
  void* tryDequeue() override;

private:
  CoLock count_;  // one count while an item is held
  std::atomic<void*> item_{nullptr};
};

class CoFixedSizeFifo : public CoFifoBase {
public:
  // The capacity is size rounded up to a power of two; size 0 stops the process.
  explicit CoFixedSizeFifo(unsigned size = 64);
  void enqueue(void* item) override;
  void* dequeue() override;
  int depth() override;
  void dump(bool withItems) override;
  void* tryDequeue() override;
  // The index-th pending item counted from the oldest.
  virtual void* getItem(unsigned index);
  unsigned capacity() const { return capacity_; }

private:
  void* take();

  std::atomic<uint32_t> readIndex_{0};
  std::atomic<uint32_t> writeCount_{0};
  unsigned capacity_;
  CoLock items_;      // one count per pending item
  CoLock freeSlots_;  // one count per free slot of the ring
  CoMutex mutex_;     // guards the ring's slots and the two indexes' updates
  std::vector<void*> ring_;
};

}  // namespace Conduit
