// Loading of shared libraries and data-only modules (see dynalib.h).
#include "foundation/system/dynalib.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "foundation/core/globallog.h"
#include "foundation/core/textcodec.h"
#include "foundation/core/timetext.h"
#include "foundation/system/files.h"

namespace {

// Class and machine of an ELF file; false when the file cannot be read as ELF.
bool ReadElfIdentity(const char* path, unsigned char& elfClass, uint16_t& machine) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char head[EI_NIDENT + 4] = {};
  ssize_t n = read(fd, head, sizeof head);
  close(fd);
  if (n < static_cast<ssize_t>(sizeof head)) return false;
  if (memcmp(head, ELFMAG, SELFMAG) != 0) return false;
  elfClass = head[EI_CLASS];
  // e_type (2 bytes) then e_machine (2 bytes), in the file's byte order.
  bool little = head[EI_DATA] == ELFDATA2LSB;
  const unsigned char* m = head + EI_NIDENT + 2;
  machine = little ? static_cast<uint16_t>(m[0] | (m[1] << 8))
                   : static_cast<uint16_t>((m[0] << 8) | m[1]);
  return true;
}

// True when path is a library this process can run: same ELF class and machine.
bool IsLoadableImage(const char* path) {
  static unsigned char ownClass = 0;
  static uint16_t ownMachine = 0;
  static const bool ownKnown = ReadElfIdentity("/proc/self/exe", ownClass, ownMachine);
  unsigned char fileClass = 0;
  uint16_t fileMachine = 0;
  if (!ReadElfIdentity(path, fileClass, fileMachine)) return false;
  if (!ownKnown) return fileClass == (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32);
  return fileClass == ownClass && fileMachine == ownMachine;
}

}  // namespace

g_DynaLib::~g_DynaLib() { Close(); }

void g_DynaLib::Close() {
  if (handle_) {
    dlclose(handle_);
    handle_ = nullptr;
  }
  if (map_) {
    munmap(map_, mapSize_);
    map_ = nullptr;
    mapSize_ = 0;
  }
}

bool g_DynaLib::Open(const wchar_t* path) {
  Close();
  if (!path || !*path) return false;
  std::string native = gNativePath(path);
  if (!IsLoadableImage(native.c_str())) return false;
  handle_ = dlopen(native.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) {
    const char* why = dlerror();
    nrSysLogBase::GlobalLog(LOG_ERROR, L"Unable to open %s: %hs.", path, why ? why : "");
  }
  return handle_ != nullptr;
}

bool g_DynaLib::OpenAsRes(const wchar_t* path) {
  Close();
  if (!path || !*path) return false;
  std::string native = gNativePath(path);
  int fd = open(native.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  bool ok = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok && st.st_size == 0) {
    errno = EINVAL;
    ok = false;
  }
  if (ok) {
    void* map = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) {
      ok = false;
    } else {
      map_ = map;
      mapSize_ = static_cast<size_t>(st.st_size);
    }
  }
  if (!ok) {
    std::wstring why;
    gSysError(why);
    nrSysLogBase::GlobalLog(LOG_ERROR, L"Unable to open %s: %s.", path, why.c_str());
  }
  if (fd >= 0) close(fd);
  return ok;
}

void* g_DynaLib::Symbol(const char* name) const {
  if (!handle_ || !name) return nullptr;
  return dlsym(handle_, name);
}

namespace {

int FindMainProgram(struct dl_phdr_info* info, size_t, void* data) {
  // The first object reported is the program itself.
  *static_cast<uintptr_t*>(data) = info->dlpi_addr;
  return 1;
}

}  // namespace

bool gGetProgramFileName(std::wstring& out) {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return false;
  out = fc::Utf8ToWide(buf, static_cast<size_t>(n));
  return true;
}

bool gGetModuleFileName(const void* address, std::wstring& out) {
  Dl_info info;
  if (!address || dladdr(address, &info) == 0 || !info.dli_fname) return false;
  std::string name = info.dli_fname;
  uintptr_t mainBase = 0;
  dl_iterate_phdr(FindMainProgram, &mainBase);
  // The program's own name comes as it was started; its real file is /proc/self/exe.
  bool isProgram = name.empty() || reinterpret_cast<uintptr_t>(info.dli_fbase) == mainBase;
  if (isProgram) return gGetProgramFileName(out);
  // The loader keeps the name it found the library by ("lib/../../libfarmcore.so" through a
  // program's run path): its folder is made the real one, the file name stays.
  const size_t slash = name.rfind('/');
  if (slash != std::string::npos) {
    char buf[PATH_MAX];
    const std::string folder = slash == 0 ? "/" : name.substr(0, slash);
    if (!realpath(folder.c_str(), buf)) return false;
    name = std::string(buf) + (buf[1] != '\0' ? "/" : "") + name.substr(slash + 1);
  } else {
    char buf[PATH_MAX];
    if (!realpath(name.c_str(), buf)) return false;
    name = buf;
  }
  out = fc::Utf8ToWide(name);
  return true;
}
