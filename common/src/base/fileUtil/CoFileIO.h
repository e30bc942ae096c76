// A path with a C stream attached: opens the file its path names, reads and writes blocks,
// characters and formatted text, seeks, and closes the stream it opened when destroyed.
//
// Every stream failure throws CoException with the C library's error text; the stream's error
// indicator stays set, so later calls throw again until the stream is reopened. A stream adopted
// with setFilePtr() is borrowed and never closed here. Copying is refused: two objects must never
// own one stream. Not locked; one thread uses an object at a time.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>

#include "fileUtil/CoFilePath.h"

namespace Conduit {

class CoFileIO : public CoFilePath {
public:
  // Disk-space reservation by a named method. Only "None" exists on this platform; the file
  // system is never detected ("Unknown").
  class Preallocator {
  public:
    enum Method { INVALID_METHOD = -1, NONE = 0, FALLOCATE = 1, RESERVE = 2, F_PREALLOCATE = 3 };
    enum FileSystem { UNKNOWN_FS = -1, GENERIC = 0, XFS = 1, HFS = 2 };

    Preallocator(Method method = NONE, FileSystem fileSystem = GENERIC) : method_(method), fileSystem_(fileSystem) {}

    Method getMethod() const { return method_; }
    void setMethod(Method method) { method_ = method; }
    void setMethod(const char* name) { method_ = getMethodFromStr(name); }
    FileSystem getFileSystem() const { return fileSystem_; }
    void setFileSystem(FileSystem fs) { fileSystem_ = fs; }
    void setFileSystem(const char* name) { fileSystem_ = getFileSystemFromStr(name); }

    static const char* getMethodStr(Method method);
    const char* getMethodStr() const { return getMethodStr(method_); }
    static const char* getFileSystemStr(FileSystem fs);
    const char* getFileSystemStr() const { return getFileSystemStr(fileSystem_); }
    // Case-insensitive; an unknown name warns and gives -1.
    static Method getMethodFromStr(const char* name);
    static FileSystem getFileSystemFromStr(const char* name);
    static bool isSupported(Method method, FileSystem fs);
    bool isSupported() const { return isSupported(method_, fileSystem_); }
    static FileSystem findFileSystem(const char* path);
    static FileSystem findFileSystem(FILE* stream);

    // Throws "Unsupported preallocation type" for a method without a function.
    void preallocate(FILE* stream, unsigned a, unsigned b);

  private:
    Method method_;
    FileSystem fileSystem_;
  };

  CoFileIO(const char* base = nullptr, const char* part1 = nullptr, const char* part2 = nullptr)
      : CoFilePath(base, part1, part2) {}
  explicit CoFileIO(const std::string& path) : CoFilePath(path) {}
  ~CoFileIO() override;
  CoFileIO(const CoFileIO&) = delete;
  CoFileIO& operator=(const CoFileIO&) = delete;

  // Opens with an fopen mode ("r", "w", "wb", "w+", ...), closing an owned stream first.
  void openFile(const char* mode);
  void closeFile();
  unsigned read(void* buffer, unsigned size, unsigned count);
  unsigned write(const void* data, unsigned size, unsigned count);
  unsigned write(const std::string& text);
  void putStr(const char* text);
  int putChar(int c);
  int getChar();
  int print(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void seek(uint64_t offset);
  bool isEOF() const;
  FILE* filePtr() const { return stream_; }
  // Adopts a stream without owning it; the path becomes empty.
  void setFilePtr(FILE* stream);
  void setPath(const char* path);
  // The whole file as text, followed by NUL bytes up to its size in bytes plus one.
  std::string openAndReadASCIIFile();
  void preallocate(unsigned a, unsigned b, Preallocator& preallocator);

protected:
  // As openFile, returning the error number (0 on success) instead of throwing.
  int _openFile(const char* mode);

private:
  void checkError();

  FILE* stream_ = nullptr;
  bool ownsStream_ = false;
};

}  // namespace Conduit
