// Files, folders and temporary files (see files.h).
//
// Directory searches read the whole folder at the start, keep the entries that match the
// name pattern and sort them, so every caller sees the same order on every file system.
// Temporary names are taken by creating the file with O_EXCL: a name is ours only once
// the file exists, which closes the gap between "this name is free" and "open it" that a
// shared temporary folder would otherwise leave open to other users.
#include "foundation/system/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <mutex>
#include <new>
#include <random>

#include "foundation/core/globallog.h"
#include "foundation/core/textcodec.h"
#include "foundation/core/wformat.h"

namespace {

bool IsSep(wchar_t c) { return c == L'\\' || c == L'/'; }

// Index just past the folder part of path: past the last separator, or past a leading
// drive "X:" when there is no separator.
size_t NameStart(const wchar_t* path) {
  size_t len = wcslen(path);
  for (size_t i = len; i > 0; --i) {
    if (IsSep(path[i - 1])) return i;
  }
  if (len >= 2 && path[1] == L':' &&
      ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z'))) {
    return 2;
  }
  return 0;
}

wchar_t FoldCase(wchar_t c) {
  if (c >= L'A' && c <= L'Z') return static_cast<wchar_t>(c - L'A' + L'a');
  if (c < 0x80) return c;
  return static_cast<wchar_t>(towlower(static_cast<wint_t>(c)));
}

bool MatchFrom(const wchar_t* p, const wchar_t* n) {
  // Iterative wildcard match with one backtrack point for the last '*'.
  const wchar_t* starP = nullptr;
  const wchar_t* starN = nullptr;
  while (*n) {
    if (*p == L'*') {
      starP = ++p;
      starN = n;
    } else if (*p == L'?' || (*p && FoldCase(*p) == FoldCase(*n))) {
      ++p;
      ++n;
    } else if (starP) {
      p = starP;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (*p == L'*') ++p;
  return *p == 0;
}

bool HasWildcards(const wchar_t* s) { return wcschr(s, L'*') || wcschr(s, L'?'); }

bool CompareNames(const std::wstring& a, const std::wstring& b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    wchar_t x = FoldCase(a[i]);
    wchar_t y = FoldCase(b[i]);
    if (x != y) return x < y;
  }
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

tag_GTIME LocalTimeOf(const struct stat& st) {
  int64_t ms = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  return gLocalTimeFromWallMs(ms);
}

void CopyCut(wchar_t* out, const wchar_t* text, size_t n) {
  // Copies at most n characters of text and terminates.
  size_t len = std::min(wcslen(text), n);
  wmemcpy(out, text, len);
  out[len] = 0;
}

bool WriteAllFd(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

uint32_t NextRandom() {
  // 0 to 32767, like the C runtime's generator, but seeded unpredictably and thread-safe.
  static std::mutex lock;
  static std::mt19937 gen{std::random_device{}()};
  std::lock_guard<std::mutex> guard(lock);
  return gen() & 0x7FFF;
}

}  // namespace

// ---- Path texts ----

void gSlashesToForward(wchar_t* path) {
  if (!path) return;
  for (; *path; ++path) {
    if (*path == L'\\') *path = L'/';
  }
}

void gSlashesToBackward(wchar_t* path) {
  if (!path) return;
  for (; *path; ++path) {
    if (*path == L'/') *path = L'\\';
  }
}

void gAppendSlash(wchar_t* path) {
  if (!path || !*path) return;
  size_t len = wcslen(path);
  if (IsSep(path[len - 1])) return;
  path[len] = L'/';
  path[len + 1] = 0;
}

void gRemoveSlash(wchar_t* path) {
  if (!path || !*path) return;
  size_t len = wcslen(path);
  if (IsSep(path[len - 1])) path[len - 1] = 0;
}

void gSplitPath(const wchar_t* path, wchar_t* dir, wchar_t* name, wchar_t* ext) {
  if (!path) return;
  size_t start = NameStart(path);
  const wchar_t* base = path + start;
  const wchar_t* dot = wcsrchr(base, L'.');
  size_t nameLen = dot ? static_cast<size_t>(dot - base) : wcslen(base);
  if (dir) CopyCut(dir, path, start);
  if (name) CopyCut(name, base, nameLen);
  if (ext) CopyCut(ext, dot ? dot : L"", SIZE_MAX);
}

std::string gNativePath(const wchar_t* path) {
  if (!path) return std::string();
  std::string out = fc::WideToUtf8(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

std::wstring gFolderOf(const wchar_t* path) {
  if (!path) return std::wstring();
  return std::wstring(path, NameStart(path));
}

bool gMatchWildcard(const wchar_t* pattern, const wchar_t* name) {
  if (!pattern || !name) return false;
  if (MatchFrom(pattern, name)) return true;
  // "name.*" also matches "name": the extension part may be missing altogether.
  size_t len = wcslen(pattern);
  if (len >= 2 && pattern[len - 2] == L'.' && pattern[len - 1] == L'*' && !wcschr(name, L'.')) {
    std::wstring shorter(pattern, len - 2);
    return MatchFrom(shorter.c_str(), name);
  }
  return false;
}

// ---- Files ----

bool gIsFile(const wchar_t* path) {
  if (!path || !*path) return false;
  struct stat st;
  return stat(gNativePath(path).c_str(), &st) == 0;
}

bool gFileSize(const wchar_t* path, uint32_t* size) {
  if (size) *size = 0;
  if (!path) return false;
  g_FindFile find;
  if (!find.FindFirst(path)) return false;
  if (size) *size = find.FileSize();
  return true;
}

bool gGetFileInfo(const wchar_t* path, tag_gFileInfo* info) {
  if (info) memset(info, 0, sizeof *info);
  if (!path) return false;
  g_FindFile find;
  if (!find.FindFirst(path)) return false;
  if (info) {
    info->LastWrite = find.LastWrite();
    info->SizeHigh = static_cast<uint32_t>(find.FileSize64() >> 32);
    info->SizeLow = static_cast<uint32_t>(find.FileSize64());
    info->Directory = find.IsDir();
  }
  return true;
}

bool gReadRegularFile(const wchar_t* path, std::string& bytes) {
  if (path == nullptr) return false;
  const int fd = ::open(gNativePath(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
  if (ok) {
    bytes.assign(static_cast<size_t>(st.st_size), '\0');
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ok = done == bytes.size();
  }
  ::close(fd);
  return ok;
}

bool gFileStamp(const wchar_t* path, int64_t* size, int64_t* modifiedNs) {
  struct stat st {};
  if (path == nullptr || ::stat(gNativePath(path).c_str(), &st) != 0) return false;
  *size = static_cast<int64_t>(st.st_size);
  *modifiedNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return true;
}

bool gRenameNoReplace(const wchar_t* from, const wchar_t* to) {
  const std::string a = gNativePath(from);
  const std::string b = gNativePath(to);
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  if (::link(a.c_str(), b.c_str()) != 0) return false;
  ::unlink(a.c_str());
  return true;
}

bool gCanRead(const wchar_t* path) {
  if (path == nullptr) return false;
  const int fd = ::open(gNativePath(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

uint32_t gWrkDiskSpace(const wchar_t* path) {
  if (!path) return 0;
  std::string folder = gNativePath(gFolderOf(path).c_str());
  if (folder.empty()) folder = ".";
  struct statvfs vs;
  if (statvfs(folder.c_str(), &vs) != 0) return 0;
  unsigned long long kib =
      static_cast<unsigned long long>(vs.f_bfree) * vs.f_frsize / 1024ull;
  return kib > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(kib);
}

// ---- Folders ----

namespace {

// dir, "/" unless dir ends in a separator, and pattern ("*.*" when null); empty when the
// result would not fit the 255-character pattern buffer.
std::wstring JoinPattern(const wchar_t* dir, const wchar_t* pattern) {
  std::wstring full = dir ? dir : L"";
  if (!full.empty() && !IsSep(full.back())) full += L'/';
  full += pattern ? pattern : L"*.*";
  if (full.size() > 255) return std::wstring();
  return full;
}

}  // namespace

uint32_t gFileCount(const wchar_t* dir, const wchar_t* pattern) {
  std::wstring full = JoinPattern(dir, pattern);
  if (full.empty()) return 0;
  uint32_t count = 0;
  g_FindFile find;
  for (bool more = find.FindFirst(full.c_str()); more; more = find.FindNext()) {
    if (!find.IsDot()) ++count;
  }
  return count;
}

bool gZapDir(const wchar_t* dir, const wchar_t* pattern) {
  std::wstring full = JoinPattern(dir, pattern);
  if (full.empty()) return true;
  std::vector<std::wstring> victims;
  g_FindFile find;
  for (bool more = find.FindFirst(full.c_str()); more; more = find.FindNext()) {
    if (!find.IsDir()) victims.emplace_back(find.FullFileName());
  }
  for (const std::wstring& file : victims) {
    std::string native = gNativePath(file.c_str());
    struct stat st;
    // A file nobody may write is read-only: it stays, as the original's delete refused.
    if (lstat(native.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
      return false;
    }
    if (unlink(native.c_str()) != 0 && errno != ENOENT) return false;
  }
  return true;
}

// ---- g_FindFile ----

g_FindFile::g_FindFile() = default;

g_FindFile::g_FindFile(const wchar_t* pattern) { FindFirst(pattern); }

g_FindFile::~g_FindFile() = default;

void g_FindFile::Reset() {
  entries_.clear();
  pos_ = 0;
  open_ = false;
}

bool g_FindFile::FindFirst(const wchar_t* pattern) {
  if (!pattern) return open_;
  Reset();
  CopyCut(pattern_, pattern, kPathBufferChars - 1);
  size_t start = NameStart(pattern_);
  std::wstring folder(pattern_, start);
  const wchar_t* namePattern = pattern_ + start;
  if (!*namePattern) return false;
  std::string nativeFolder = gNativePath(folder.c_str());
  if (nativeFolder.empty()) nativeFolder = ".";
  // A drive prefix of a path written on the original platform means nothing here.
  if (folder.size() == 2 && folder[1] == L':') nativeFolder = ".";

  auto addEntry = [this](const std::wstring& name, const std::string& native) {
    struct stat st;
    if (stat(native.c_str(), &st) != 0 && lstat(native.c_str(), &st) != 0) return;
    Entry e;
    e.name = name;
    e.dir = S_ISDIR(st.st_mode);
    e.size = e.dir ? 0 : static_cast<uint64_t>(st.st_size);
    e.lastWrite = LocalTimeOf(st);
    entries_.push_back(std::move(e));
  };

  if (!HasWildcards(namePattern)) {
    std::string native = nativeFolder + "/" + fc::WideToUtf8(namePattern);
    addEntry(namePattern, native);
  } else {
    DIR* d = opendir(nativeFolder.c_str());
    if (!d) return false;
    while (dirent* e = readdir(d)) {
      std::wstring name = fc::Utf8ToWide(e->d_name);
      if (!gMatchWildcard(namePattern, name.c_str())) continue;
      addEntry(name, nativeFolder + "/" + e->d_name);
    }
    closedir(d);
    std::sort(entries_.begin(), entries_.end(),
              [](const Entry& a, const Entry& b) { return CompareNames(a.name, b.name); });
  }
  if (entries_.empty()) return false;
  open_ = true;
  pos_ = 0;
  return true;
}

bool g_FindFile::FindNext() {
  if (!open_ || pos_ >= entries_.size()) return false;
  ++pos_;
  return pos_ < entries_.size();
}

const wchar_t* g_FindFile::FileName() const {
  return Current() ? entries_[pos_].name.c_str() : L"";
}

uint32_t g_FindFile::FileSize() const { return static_cast<uint32_t>(FileSize64()); }

uint64_t g_FindFile::FileSize64() const { return Current() ? entries_[pos_].size : 0; }

bool g_FindFile::IsDir() const { return Current() && entries_[pos_].dir; }

bool g_FindFile::IsDot() const { return IsDir() && entries_[pos_].name[0] == L'.'; }

const tag_GTIME& g_FindFile::LastWrite() const {
  static const tag_GTIME zero{};
  return Current() ? entries_[pos_].lastWrite : zero;
}

const wchar_t* g_FindFile::FullFileName() {
  std::wstring full(pattern_, NameStart(pattern_));
  if (!full.empty() && !IsSep(full.back())) full += L'/';
  full += FileName();
  CopyCut(full_, full.c_str(), kPathBufferChars - 1);
  return full_;
}

wchar_t* g_FindFile::FileNameNoExt(wchar_t* out) const {
  if (!out) return out;
  gSplitPath(FileName(), nullptr, out, nullptr);
  return out;
}

// ---- Temporary files ----

bool gTempPath(wchar_t* out) {
  const char* vars[] = {"TEMP", "TMP", "TMPDIR"};
  std::wstring path = L"/tmp";
  for (const char* var : vars) {
    const char* v = getenv(var);
    if (v && *v) {
      path = fc::Utf8ToWide(v);
      break;
    }
  }
  if (path.size() > kPathBufferChars - 2) path.resize(kPathBufferChars - 2);
  if (!IsSep(path.back())) path += L'/';
  wcscpy(out, path.c_str());
  return true;
}

int gCreateFileExclusive(const wchar_t* path) {
  if (!path || !*path) return -1;
  return open(gNativePath(path).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
              0600);
}

bool gCreateNewFile(const wchar_t* path) {
  const int fd = gCreateFileExclusive(path);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

int gCreateTempFile(wchar_t* out) {
  wchar_t folder[kPathBufferChars];
  gTempPath(folder);
  uint32_t k = NextRandom();
  for (uint32_t i = 0; i < 10000; ++i) {
    wchar_t name[kPathBufferChars];
    if (fc::WFormatBuffer(name, kPathBufferChars, L"%s__farmcore_temp_%10u.tmp", folder,
                          k + i) < 0) {
      return -1;
    }
    int fd = gCreateFileExclusive(name);
    if (fd >= 0) {
      if (out) wcscpy(out, name);
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

bool gTempFile(wchar_t* out) {
  int fd = gCreateTempFile(out);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// ---- gFileReplacer ----

gFileReplacer::~gFileReplacer() { Abandon(); }

bool gFileReplacer::Open(const wchar_t* path) {
  Abandon();
  if (!path || !*path) return false;
  target_ = gNativePath(path);
  size_t slash = target_.rfind('/');
  std::string folder = slash == std::string::npos ? "." : target_.substr(0, slash);
  if (folder.empty()) folder = "/";
  temp_ = folder + "/.fcnew.XXXXXX";
  fd_ = mkostemp(temp_.data(), O_CLOEXEC);
  if (fd_ < 0) {
    temp_.clear();
    return false;
  }
  struct stat st;
  mode_t mode = stat(target_.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
  fchmod(fd_, mode);
  failed_ = false;
  return true;
}

bool gFileReplacer::Write(const void* data, size_t n) {
  if (fd_ < 0 || failed_) return false;
  if (n == 0) return true;
  if (!data || !WriteAllFd(fd_, data, n)) failed_ = true;
  return !failed_;
}

namespace {

// The folder part of a native path ("." when none, "/" for the root).
std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Flushes a folder's entries to disk. A file system that keeps nothing of a folder to
// flush says so with EINVAL, which counts as flushed. errno is kept for the caller.
bool FlushFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0 || errno == EINVAL;
  const int e = errno;
  ::close(fd);
  errno = e;
  return ok;
}

// The whole of a file that may be empty; false when it cannot be read.
bool ReadWholeFile(const std::string& path, std::string& bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bytes.clear();
  char buffer[65536];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return ok;
}

// Puts bytes in place of target through a new temporary file of the folder (flushed, then
// renamed over it, keeping the mode).
bool PutBytesBack(const std::string& target, const std::string& bytes, mode_t mode) {
  std::string temp = FolderOf(target) + "/.fcnew.XXXXXX";
  const int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  fchmod(fd, mode);
  bool ok = WriteAllFd(fd, bytes.data(), bytes.size()) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (ok) ok = ::rename(temp.c_str(), target.c_str()) == 0;
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

}  // namespace

bool gFileReplacer::Commit() {
  if (fd_ < 0) return false;
  bool ok = !failed_ && fsync(fd_) == 0;
  ok = close(fd_) == 0 && ok;
  fd_ = -1;
  if (!ok) {
    unlink(temp_.c_str());
    temp_.clear();
    return false;
  }
  // The rename itself reaches the disk only with its folder: until then a crash of the
  // machine may bring the old file back. A folder that cannot be flushed fails the commit,
  // and a failed commit leaves the target as it was, so that a caller that answers or
  // undoes a failure finds on disk what it answered: the old file is kept under a second
  // name (a hard link, or its bytes where the file system has no links) until the folder
  // is flushed, and put back when it cannot be (where even that fails, the second name
  // stays and the log names it). What a crash of the machine then leaves is as uncertain
  // as the folder that could not be flushed.
  const std::string folder = FolderOf(target_);
  std::string backup = temp_;
  backup.replace(backup.rfind("/.fcnew.") + 1, 7, ".fcold.");
  struct stat st {};
  const bool hadOld = ::lstat(target_.c_str(), &st) == 0;
  bool backupLinked = false;  // the old file's second name exists
  std::string oldBytes;
  bool oldRead = false;
  if (hadOld) {
    backupLinked = ::link(target_.c_str(), backup.c_str()) == 0;
    if (!backupLinked && S_ISREG(st.st_mode)) oldRead = ReadWholeFile(target_, oldBytes);
  }
  const bool renamed = rename(temp_.c_str(), target_.c_str()) == 0;
  const int renameError = errno;
  if (!renamed) unlink(temp_.c_str());
  temp_.clear();
  if (renamed && FlushFolder(folder)) {
    if (backupLinked) ::unlink(backup.c_str());
    return true;
  }
  const int e = renamed ? errno : renameError;
  if (renamed) {
    if (backupLinked) {
      if (::rename(backup.c_str(), target_.c_str()) == 0) backupLinked = false;
    } else if (!hadOld) {
      ::unlink(target_.c_str());
    } else if (oldRead) {
      PutBytesBack(target_, oldBytes, st.st_mode & 07777);
    }
    FlushFolder(folder);
  }
  // An old file that could not be put back keeps its second name, the one place that still
  // holds it.
  if (backupLinked && renamed) {
    nrSysLogBase::GlobalLog(LOG_ERROR, L"The old %s could not be put back: it is kept as %s.",
                            fc::Utf8ToWide(target_.c_str()).c_str(), fc::Utf8ToWide(backup.c_str()).c_str());
  } else if (backupLinked) {
    ::unlink(backup.c_str());
  }
  errno = e;
  return false;
}

void gFileReplacer::Abandon() {
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
  if (!temp_.empty()) {
    unlink(temp_.c_str());
    temp_.clear();
  }
  failed_ = false;
}

bool gWriteFileAtomic(const wchar_t* path, const void* data, size_t n) {
  gFileReplacer file;
  return file.Open(path) && file.Write(data, n) && file.Commit();
}

// ---- gFileList ----

gFileList::~gFileList() { delete[] buffer_; }

bool gFileList::Add(const wchar_t* name) {
  if (!name) return false;
  size_t len = wcslen(name);
  // The names in use, the new name and its terminator, and the list's final terminator.
  wchar_t* grown = new (std::nothrow) wchar_t[used_ + len + 2]();
  if (!grown) return false;
  if (buffer_) wmemcpy(grown, buffer_, used_);
  wmemcpy(grown + used_, name, len);
  delete[] buffer_;
  buffer_ = grown;
  used_ += static_cast<uint32_t>(len + 1);
  return true;
}

const wchar_t* gFileList::Buffer() const { return buffer_; }

uint32_t gFileList::Allocated() const { return used_; }
