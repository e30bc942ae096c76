// CoBuffer: aligned blocks from the allocator (page size by default), kept or grown by reset().
#include "memory/CoBuffer.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>

#include "osal/CoCheck.h"
#include "osal/CoSystem.h"

namespace Conduit {

namespace {
// Holds the current instance. It is atomic because constructors, the destructor and getInstance()
// all touch it without a lock.
std::atomic<BufferAllocator*> allocatorInstance{nullptr};
}

BufferAllocator::BufferAllocator() { allocatorInstance.store(this); }

BufferAllocator::~BufferAllocator() {
  BufferAllocator* self = this;
  // Clears the pointer only while it still names this object, so destroying an older allocator
  // leaves a newer one registered.
  allocatorInstance.compare_exchange_strong(self, nullptr);
}

void* BufferAllocator::allocate(unsigned size, unsigned alignment, bool) {
  size_t align = alignment != 0 ? alignment : static_cast<size_t>(CoSystem::getPageSize());
  // posix_memalign wants a power of two that is a multiple of the pointer size, so on a 64-bit
  // system 4 becomes 8, while 12 is refused below.
  if (align < sizeof(void*)) align = sizeof(void*);
  if ((align & (align - 1)) != 0) return nullptr;  // not a power of two
  void* memory = nullptr;
  // Asking for at least one byte keeps a zero-size request from yielding null on success.
  if (posix_memalign(&memory, align, size != 0 ? size : 1) != 0) return nullptr;
  return memory;
}

void BufferAllocator::free(void* memory) { std::free(memory); }

bool BufferAllocator::ok() { return true; }

BufferAllocator* BufferAllocator::getInstance() {
  BufferAllocator* instance = allocatorInstance.load();
  if (instance == nullptr) {
    static BufferAllocator* const fallback = new BufferAllocator();  // never deleted
    // The fallback's constructor registers itself, so this reload normally finds it, or an
    // allocator constructed since. Null here means that a later one came and went.
    instance = allocatorInstance.load();
    if (instance == nullptr) instance = fallback;
  }
  CO_CHECK(instance != nullptr && "_instance");
  return instance;
}

CoBuffer::CoBuffer(unsigned size, unsigned alignment, bool flag) : buffer_(nullptr), size_(0) {
  reset(size, alignment, flag);
}

CoBuffer::CoBuffer(const CoBuffer& src) : buffer_(nullptr), size_(0) {
  CO_CHECK(src.buffer_ == 0);
}

CoBuffer& CoBuffer::operator=(const CoBuffer&) {
  CO_CHECK(!"CoBuffer assignment");
  return *this;
}

CoBuffer::~CoBuffer() {
  if (buffer_ != nullptr) BufferAllocator::getInstance()->free(buffer_);
}

void CoBuffer::reset(unsigned size, unsigned alignment, bool flag) {
  // 64-bit arithmetic: size * 11 does not wrap for blocks above 390 MB.
  if (buffer_ != nullptr && size_ >= size &&
      static_cast<uint64_t>(size_) <= static_cast<uint64_t>(size) * 11u / 10u)
    return;
  // The old block goes before the new one is requested, so contents are not carried over. For
  // example, 1000 bytes are kept for a request of 910 (limit 1001) but not for 909 (limit 999).
  if (buffer_ != nullptr) BufferAllocator::getInstance()->free(buffer_);
  buffer_ = nullptr;
  size_ = size;
  if (size != 0) {
    buffer_ = BufferAllocator::getInstance()->allocate(size, alignment, flag);
    if (buffer_ == nullptr) {
      // Leaves a consistent empty buffer behind the exception.
      size_ = 0;
      throw std::bad_alloc();
    }
  }
}

void CoBuffer::swap(CoBuffer& other) {
  std::swap(buffer_, other.buffer_);
  std::swap(size_, other.size_);
}

}  // namespace Conduit
