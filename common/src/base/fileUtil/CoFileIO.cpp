// CoFileIO and its preallocator; see cofileio.h.
#include "fileUtil/CoFileIO.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <strings.h>

#include "loggerBase/CoMsg.h"
#include "osal/CoException.h"

namespace Conduit {

CoFileIO::~CoFileIO() { closeFile(); }

int CoFileIO::_openFile(const char* mode) {
  closeFile();
  // Every descriptor is close-on-exec, so started programs never inherit it.
  std::string withCloexec = std::string(mode) + "e";
  stream_ = std::fopen(path(), withCloexec.c_str());
  if (!stream_) return errno ? errno : EINVAL;
  ownsStream_ = true;
  return 0;
}

void CoFileIO::openFile(const char* mode) {
  int error = _openFile(mode);
  if (error) CoException(__LINE__, __FILE__).fire(std::strerror(error), "Could not open \"%s\" (flags:%s)", path(), mode);
}

void CoFileIO::closeFile() {
  if (stream_ && ownsStream_) std::fclose(stream_);
  stream_ = nullptr;
  ownsStream_ = false;
}

void CoFileIO::checkError() {
  if (stream_ && std::ferror(stream_)) {
    int error = errno ? errno : EIO;
    CoException(__LINE__, __FILE__).fire(std::strerror(error), nullptr);
  }
}

unsigned CoFileIO::read(void* buffer, unsigned size, unsigned count) {
  errno = 0;
  unsigned n = (unsigned)std::fread(buffer, size, count, stream_);
  checkError();
  return n;
}

unsigned CoFileIO::write(const void* data, unsigned size, unsigned count) {
  errno = 0;
  unsigned n = (unsigned)std::fwrite(data, size, count, stream_);
  checkError();
  return n;
}

unsigned CoFileIO::write(const std::string& text) { return write(text.data(), 1, (unsigned)text.size()); }

void CoFileIO::putStr(const char* text) {
  errno = 0;
  std::fputs(text, stream_);
  checkError();
}

int CoFileIO::putChar(int c) {
  errno = 0;
  int r = std::putc(c, stream_);
  checkError();
  return r;
}

int CoFileIO::getChar() {
  errno = 0;
  int r = std::getc(stream_);
  checkError();
  return r;
}

int CoFileIO::print(const char* fmt, ...) {
  errno = 0;
  va_list args;
  va_start(args, fmt);
  int n = std::vfprintf(stream_, fmt, args);
  va_end(args);
  checkError();
  return n;
}

void CoFileIO::seek(uint64_t offset) {
  if (::fseeko(stream_, (off_t)offset, SEEK_SET) != 0)
    CoException(__LINE__, __FILE__).fire(std::strerror(errno), "Could not seek to %" PRIu64 " in \"%s\"", offset, path());
}

bool CoFileIO::isEOF() const { return stream_ && std::feof(stream_); }

void CoFileIO::setFilePtr(FILE* stream) {
  closeFile();
  CoFilePath::setPath("");
  stream_ = stream;
  ownsStream_ = false;
}

void CoFileIO::setPath(const char* path) {
  closeFile();
  CoFilePath::setPath(path ? path : "");
}

std::string CoFileIO::openAndReadASCIIFile() {
  openFile("r");
  int64_t size = size64();
  // 64-bit sizes throughout: a file of 4 GiB or more is read whole, not truncated.
  std::string text((size_t)size + 1, '\0');
  if (size > 0) {
    errno = 0;
    (void)std::fread(&text[0], 1, (size_t)size, stream_);
    checkError();
  }
  text[(size_t)size] = '\0';
  closeFile();
  return text;
}

void CoFileIO::preallocate(unsigned a, unsigned b, Preallocator& preallocator) {
  if (!stream_) openFile("w+");
  preallocator.preallocate(stream_, a, b);
}

namespace {
const char* const kMethodNames[] = {"None", "FAllocate", "Reserve", "F_Preallocate"};
const char* const kFileSystemNames[] = {"Generic", "XFS", "HFS/HFS Plus"};
}  // namespace

const char* CoFileIO::Preallocator::getMethodStr(Method method) {
  if (method == INVALID_METHOD) return "Invalid";
  if (method < 0 || method > F_PREALLOCATE) CoException(__LINE__, __FILE__).fire("Invalid preallocation method", "%d", (int)method);
  return kMethodNames[method];
}

const char* CoFileIO::Preallocator::getFileSystemStr(FileSystem fs) {
  if (fs == UNKNOWN_FS) return "Unknown";
  if (fs < 0 || fs > HFS) CoException(__LINE__, __FILE__).fire("Invalid file system type", "%d", (int)fs);
  return kFileSystemNames[fs];
}

CoFileIO::Preallocator::Method CoFileIO::Preallocator::getMethodFromStr(const char* name) {
  for (int i = 0; i < 4; ++i)
    if (name && strcasecmp(name, kMethodNames[i]) == 0) return (Method)i;
  CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postWarning)("Invalid media preallocation type string '%s'", name ? name : "");
  return INVALID_METHOD;
}

CoFileIO::Preallocator::FileSystem CoFileIO::Preallocator::getFileSystemFromStr(const char* name) {
  for (int i = 0; i < 3; ++i)
    if (name && strcasecmp(name, kFileSystemNames[i]) == 0) return (FileSystem)i;
  CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postWarning)("Invalid file system type string '%s'", name ? name : "");
  return UNKNOWN_FS;
}

bool CoFileIO::Preallocator::isSupported(Method method, FileSystem) { return method == NONE; }

CoFileIO::Preallocator::FileSystem CoFileIO::Preallocator::findFileSystem(const char*) { return UNKNOWN_FS; }
CoFileIO::Preallocator::FileSystem CoFileIO::Preallocator::findFileSystem(FILE*) { return UNKNOWN_FS; }

void CoFileIO::Preallocator::preallocate(FILE* stream, unsigned, unsigned) {
  if (fileSystem_ == UNKNOWN_FS) fileSystem_ = findFileSystem(stream);
  if (!isSupported(method_, fileSystem_)) {
    CoMsgBuilder<0>(__FILE__, __LINE__, CoMsg::postError)("Unsupported preallocation type '%s' on filesystem type '%s'.",
                                                          getMethodStr(method_), getFileSystemStr(fileSystem_));
    CoException(__LINE__, __FILE__).fire("Unsupported preallocation type", nullptr);
  }
  // "None" reserves nothing and always succeeds.
}

}  // namespace Conduit
