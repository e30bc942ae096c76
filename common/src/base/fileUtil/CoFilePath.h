// A file-system path: text services (joining, cleaning, splitting into directory, base name and
// extension, environment expansion) that never touch the file system, and file-system services
// (type, existence, access, size, time, creation, removal, renaming) that do.
//
// '/' is the separator; '\\' is accepted wherever a path is read. The text stays exactly as set
// until clean() or setGenericPath() normalises it. The file type is cached per text and is not
// refreshed when the file system changes behind the object. File-system failures throw
// CoException with the C library's error text; access() and exists() report a missing path or a
// refused permission as false. A CoFilePath is a plain value, used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>

namespace Conduit {

class CoFilePath {
public:
  enum Type { FILE_TYPE = 0, DIRECTORY_TYPE = 1, UNKNOWN_TYPE = 2 };

  // Mode bits: 1 read, 2 write. Only the user mode applies; directories also get the owner's
  // search (execute) right, without which nobody could enter them.
  class Permissions {
  public:
    Permissions(int user = 3, int group = 1, int other = 1) : user_(user), group_(group), other_(other) {}
    int userMode() const { return user_; }
    int groupMode() const { return group_; }
    int otherMode() const { return other_; }

  private:
    int user_, group_, other_;
  };

  CoFilePath(const char* base = nullptr, const char* part1 = nullptr, const char* part2 = nullptr);
  CoFilePath(const std::string& path);
  virtual ~CoFilePath() = default;
  CoFilePath(const CoFilePath&) = default;
  CoFilePath& operator=(const CoFilePath&) = default;
  bool operator==(const CoFilePath& other) const { return path_ == other.path_; }

  void setPath(const std::string& path);
  const char* path() const { return path_.c_str(); }
  operator const char*() const { return path_.c_str(); }
  std::string getPath() const { return path_; }

  // Joins with one '/': a part's one leading separator is dropped. Null or empty changes nothing.
  CoFilePath& concatenate(const char* part);
  CoFilePath& operator+=(const char* text);
  CoFilePath& appendExtension(const char* ext);
  CoFilePath& pruneExtension();
  // Inserts text before the extension's dot, or appends it when there is no extension.
  CoFilePath& appendToBase(const char* text);

  std::string extension() const;
  std::string baseName() const;
  std::string name() const;
  std::string directoryName() const;
  CoFilePath& clean();
  std::string genericPath(std::string& out) const;
  void setGenericPath(const CoFilePath& other);
  bool isAbsolute() const;
  bool pathContainsInvalidChars() const;

  static bool isPathSeparator(char c) { return c == '\\' || c == '/'; }
  static char pathSeparator() { return '/'; }
  static const char* rootDir() { return "/"; }
  static const char* invalidChars() { return "*?,;<>"; }
  // TMP, else TEMP, else TMPDIR, else the empty text.
  static std::string tempDir();
  // HOME, else tempDir().
  static std::string homeDir();

  CoFilePath& currentWorkingDir();
  // Replaces each "$NAME" (up to the next separator) by the variable's value, then cleans.
  // Throws for an undefined variable.
  CoFilePath& expand();

  bool isFile() const { return getType() == FILE_TYPE; }
  bool isDirectory() const { return getType() == DIRECTORY_TYPE; }
  bool isSymLink() const { return false; }
  bool changeToRealOwner() const { return false; }

  bool exists() const { return access(0); }
  // Also finds the file when its name, or any directory above it, differs in letter case only;
  // found then holds the names as stored.
  bool exists(CoFilePath& found) const;
  // mode 0: existence; bit 1: read; bit 2: write.
  bool access(int mode) const;
  // The size in bytes; the 32-bit form is capped at INT32_MAX for files of 2 GiB or more.
  int32_t size() const;
  int64_t size64() const;
  int64_t lastModified() const;

  void createFile(const Permissions& permissions = Permissions(), bool exclusive = false) const;
  void createDir(const Permissions& permissions = Permissions(), bool recursive = false) const;
  void removeFile() const;
  void removeDir() const;
  void chmod(const Permissions& permissions) const;
  // Renames; an existing target is never replaced (the rename fails instead).
  void renameTo(const CoFilePath& to);
  void moveFile(const CoFilePath& to) { renameTo(to); }
  void chown(int user, int group) const;
  void createLink(const CoFilePath& target, bool symbolic) const;

private:
  Type getType() const;

  std::string path_;
  mutable Type type_ = UNKNOWN_TYPE;
};

}  // namespace Conduit
