// gMemMapFile: a named block of shared memory with a named lock, for exchanging a small
// record between processes of one machine.
//
// The block holds a 4-byte length (host byte order) followed by that many data bytes.
// Names are POSIX shared-memory and semaphore names made from the given wide names ("/"
// and characters a name cannot carry become "_"); the objects are private to the user
// (mode 0600). The block lives until the object that created it closes it; the lock is a
// named semaphore with a count of 1.
//
// Thread safety: one object is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class gMemMapFile {
 public:
  // Keeps both names (up to 255 characters each); nothing is opened.
  gMemMapFile(const wchar_t* mapName, const wchar_t* mutexName);
  virtual ~gMemMapFile();  // Close, then Unlock
  gMemMapFile(const gMemMapFile&) = delete;
  gMemMapFile& operator=(const gMemMapFile&) = delete;

  // Creates (or opens, when it exists) the named block with room for size bytes; false
  // when a block is already open.
  virtual bool Create(uint32_t size);
  // Opens the existing named block; true at once when one is open.
  virtual bool Open();
  virtual void Close();
  virtual bool IsOpen() const;
  // len = the stored length n. When len was 0 on entry only n is reported (true); when it
  // was smaller than n: false; otherwise the n bytes are copied to buf (true). False for a
  // null buf, a closed block or a stored length that does not fit the block.
  virtual bool Read(void* buf, uint32_t& len);
  // Stores len and the len bytes; false for null data, a closed block or when len + 4
  // exceeds the block.
  virtual bool Write(const void* data, uint32_t len);
  // Takes the named lock, waiting without limit; true when taken.
  virtual bool Lock();
  // Releases the lock when this object holds it.
  virtual void Unlock();

 private:
  bool MapBlock();

  std::string mapName_;
  std::string mutexName_;
  int fd_ = -1;
  bool created_ = false;
  void* view_ = nullptr;
  size_t size_ = 0;
  void* sem_ = nullptr;  // sem_t*
};
