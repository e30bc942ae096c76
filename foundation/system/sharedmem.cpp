// Named shared memory block with a named lock (see sharedmem.h).
#include "foundation/system/sharedmem.h"

#include <fcntl.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/core/textcodec.h"

namespace {

// A POSIX object name ("/name") from a wide name: characters a name cannot carry
// become "_", and the text is cut to fit NAME_MAX.
std::string ObjectName(const wchar_t* name) {
  std::string text = fc::WideToUtf8(name ? name : L"");
  // The cut counts UTF-8 bytes, so names that agree in their first 200 bytes lead to the same
  // object.
  if (text.size() > 200) text.resize(200);
  for (char& c : text) {
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20) c = '_';
  }
  return "/" + text;
}

}  // namespace

gMemMapFile::gMemMapFile(const wchar_t* mapName, const wchar_t* mutexName)
    : mapName_(ObjectName(mapName)), mutexName_(ObjectName(mutexName)) {}

// The block goes first, so a process waiting for the lock gets it only after this object has let
// go of the block.
gMemMapFile::~gMemMapFile() {
  Close();
  Unlock();
}

bool gMemMapFile::Create(uint32_t size) {
  // A null or empty name leaves only "/", one character, which is refused here.
  if (IsOpen() || size == 0 || mapName_.size() < 2) return false;
  int fd = shm_open(mapName_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  struct stat st;
  // An existing block is only grown: asking for 100 bytes of a 4096-byte one keeps 4096. A new
  // block starts at size 0, and ftruncate fills it with zeros, so Read reports length 0 until the
  // first Write.
  if (fstat(fd, &st) != 0 || (st.st_size < static_cast<off_t>(size) && ftruncate(fd, size) != 0)) {
    close(fd);
    return false;
  }
  fd_ = fd;
  created_ = true;
  return true;
}

bool gMemMapFile::Open() {
  if (IsOpen()) return true;
  if (mapName_.size() < 2) return false;
  int fd = shm_open(mapName_.c_str(), O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  fd_ = fd;
  created_ = false;
  return true;
}

void gMemMapFile::Close() {
  if (view_) {
    munmap(view_, size_);
    view_ = nullptr;
    size_ = 0;
  }
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
    // The block lives as long as its creator holds it.
    if (created_) shm_unlink(mapName_.c_str());
    created_ = false;
  }
}

bool gMemMapFile::IsOpen() const { return fd_ >= 0; }

// Read and Write call this each time, so a block that another process has grown is mapped again at
// its new size. Refusing fewer than 4 bytes keeps their size_ - 4 from wrapping.
bool gMemMapFile::MapBlock() {
  if (fd_ < 0) return false;
  struct stat st;
  if (fstat(fd_, &st) != 0 || st.st_size < 4) return false;
  size_t size = static_cast<size_t>(st.st_size);
  if (view_ && size_ == size) return true;
  if (view_) munmap(view_, size_);
  view_ = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (view_ == MAP_FAILED) {
    view_ = nullptr;
    size_ = 0;
    return false;
  }
  size_ = size;
  return true;
}

bool gMemMapFile::Read(void* buf, uint32_t& len) {
  if (!buf || !MapBlock()) return false;
  uint32_t stored;
  memcpy(&stored, view_, 4);
  if (static_cast<size_t>(stored) > size_ - 4) return false;  // not a length we wrote
  // With 10 bytes stored, a len of 4 fails but comes back as 10, so the caller can retry with
  // enough room.
  uint32_t room = len;
  len = stored;
  if (room == 0) return true;
  if (room < stored) return false;
  memcpy(buf, static_cast<const char*>(view_) + 4, stored);
  return true;
}

bool gMemMapFile::Write(const void* data, uint32_t len) {
  if (!data || !MapBlock()) return false;
  if (static_cast<size_t>(len) > size_ - 4) return false;
  // Neither Write nor Read takes the lock. Callers hold it around them, or a reader could pair the
  // new length with old data.
  memcpy(view_, &len, 4);
  memcpy(static_cast<char*>(view_) + 4, data, len);
  return true;
}

bool gMemMapFile::Lock() {
  if (sem_) return false;  // already held by this object
  // The count of 1 applies only when this call creates the semaphore; an existing one keeps its
  // count.
  sem_t* sem = sem_open(mutexName_.c_str(), O_CREAT, 0600, 1);
  if (sem == SEM_FAILED) return false;
  int rc;
  do {
    rc = sem_wait(sem);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    sem_close(sem);
    return false;
  }
  // Set only after the wait succeeded, so a non-null sem_ means the lock is held and Unlock may
  // post.
  sem_ = sem;
  return true;
}

void gMemMapFile::Unlock() {
  if (!sem_) return;
  sem_t* sem = static_cast<sem_t*>(sem_);
  sem_post(sem);
  sem_close(sem);
  sem_ = nullptr;
}
