// CoBuffer: an aligned block of memory owned by the object, and its allocator.
//
// Alignment 0 means the page size. reset() keeps a block that is at least the size asked and
// at most 10 % larger (so a frame service can reuse its blocks); otherwise it reallocates.
// A CoBuffer is moved between owners with swap(); copying is allowed only from an empty
// buffer (it makes another empty one) and assignment is refused.
#pragma once

namespace Conduit {

// The singleton allocator of aligned memory (the last one constructed is the instance).
class BufferAllocator {
 public:
  BufferAllocator();
  BufferAllocator(const BufferAllocator&) = delete;
  BufferAllocator& operator=(const BufferAllocator&) = delete;
  virtual ~BufferAllocator();
  // size bytes aligned to alignment (0: the page size); null when no memory is left.
  virtual void* allocate(unsigned size, unsigned alignment, bool);
  virtual void free(void* memory);
  virtual bool ok();

  static BufferAllocator* getInstance();
};

class CoBuffer {
 public:
  explicit CoBuffer(unsigned size = 0, unsigned alignment = 0, bool flag = false);
  CoBuffer(const CoBuffer& src);  // src must be empty
  CoBuffer& operator=(const CoBuffer&);  // refused
  virtual ~CoBuffer();

  void reset(unsigned size, unsigned alignment, bool flag);
  void swap(CoBuffer& other);
  void* ptr() const { return buffer_; }
  unsigned size() const { return size_; }

 private:
  void* buffer_;
  unsigned size_;
};

}  // namespace Conduit
