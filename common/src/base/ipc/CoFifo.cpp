// The fifos; see CoFifo.h.
#include "ipc/CoFifo.h"

#include "loggerBase/CoMsg.h"
#include "osal/CoCheck.h"

namespace Conduit {

// Passes pointers between threads by pairing the storage with counting locks: a producer stores
// the item and then releases a count, and a consumer obtains a count before it reads. The one-slot
// fifo checks that its slot is free; the ring makes producers obtain a free-slot count first,
// which take() gives back. tryDequeue() returns null for an empty fifo, so a stored null pointer
// cannot be told apart from that.
void CoFifoLock::enqueue(void* item) {
  if (item_.load()) {
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postError)(
        "The fifo capacity (1) is exceeded. Unable to enqueue item: %p", item);
    CO_CHECK(item_.load() == nullptr);
  }
  item_.store(item);
  count_.release();
}

void* CoFifoLock::dequeue() {
  count_.get();
  return item_.exchange(nullptr);
}

void* CoFifoLock::tryDequeue() {
  if (!count_.tryGet()) return nullptr;
  return item_.exchange(nullptr);
}

void CoFifoLock::dump(bool withItems) {
  if (withItems)
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postDebug)("Fifo %p [depth = %i],[_item=%p]", (void*)this, depth(),
                                                          item_.load());
  else
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postDebug)("Fifo %p [depth = %i]", (void*)this, depth());
}

namespace {
// A power of two lets the ring find a slot with a mask: size 5 gives 8, and size 8 stays 8.
unsigned roundUpToPowerOfTwo(unsigned size) {
  unsigned capacity = 1;
  while (capacity < size && capacity < 0x80000000u) capacity <<= 1;
  return capacity;
}
}  // namespace

CoFixedSizeFifo::CoFixedSizeFifo(unsigned size)
    : capacity_(roundUpToPowerOfTwo(size)), items_(0), freeSlots_(capacity_), ring_() {
  CO_CHECK(size > 0);
  if (capacity_ != size)
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postDebug)("Rounding up the size of the fifo to: %u\n", capacity_);
  ring_.assign(capacity_, nullptr);
}

void CoFixedSizeFifo::enqueue(void* item) {
  freeSlots_.get();  // a full ring makes the producer wait
  {
    // The wait for a free slot comes before this lock; waiting while holding it would keep
    // consumers out of take(), which frees the slots.
    CoMutexGuard guard(mutex_);
    // The counter runs on and wraps at 32 bits. The capacity divides that range, so slots stay in
    // sequence: with 8 slots, count 9 goes to slot 1.
    uint32_t w = writeCount_.load();
    ring_[w & (capacity_ - 1)] = item;
    writeCount_.store(w + 1);
  }
  items_.release();
}

void* CoFixedSizeFifo::take() {
  void* item;
  {
    // The slot is read under the lock, so no producer can reuse it before it was read.
    CoMutexGuard guard(mutex_);
    uint32_t r = readIndex_.fetch_add(1);
    item = ring_[r & (capacity_ - 1)];
  }
  freeSlots_.release();
  return item;
}

void* CoFixedSizeFifo::dequeue() {
  items_.get();
  return take();
}

void* CoFixedSizeFifo::tryDequeue() {
  if (!items_.tryGet()) return nullptr;
  return take();
}

int CoFixedSizeFifo::depth() {
  // Unsigned subtraction stays right across the wrap: 2 minus 0xFFFFFFFE is 4.
  uint32_t pending = writeCount_.load() - readIndex_.load();
  return (int)(pending < capacity_ ? pending : capacity_);
}

void* CoFixedSizeFifo::getItem(unsigned index) {
  CoMutexGuard guard(mutex_);
  // The index is not compared with depth(); beyond the pending items the mask wraps round and
  // yields whatever pointer that slot holds.
  return ring_[(readIndex_.load() + index) & (capacity_ - 1)];
}

void CoFixedSizeFifo::dump(bool withItems) {
  int d = depth();
  CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postDebug)("Fifo %p [depth = %i]", (void*)this, d);
  if (withItems)
    for (int i = 0; i < d; ++i)
      CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postDebug)("Item %d: %p", i, getItem((unsigned)i));
}

}  // namespace Conduit
