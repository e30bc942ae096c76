// File operations of the job queue over POSIX calls.
#include "foundation/system/fileops.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "foundation/core/textcodec.h"
#include "foundation/system/files.h"

namespace {

// Runs the queue's file work as direct POSIX calls on the narrow paths that Native makes from wide
// ones. Both the replacing copy and the last resort of a move go through CopyFile, which leaves
// the byte loop to CopyAll. Functions report failure as false or an empty result. Where a cleanup
// call follows a failure, several of them save errno first and restore it, since close and unlink
// may overwrite the reason the caller wants to read.
std::string Native(const std::wstring& path) { return gNativePath(path.c_str()); }

// Copies from one open descriptor to another; true when every byte was written.
bool CopyAll(int in, int out) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // write may take fewer bytes than offered: if 40000 of 65536 go out, the next round offers the
    // remaining 25536 from position 40000.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buffer + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      done += w;
    }
  }
}

// Copies src to dst; with exclusive the target must not exist yet.
bool CopyFile(const std::string& src, const std::string& dst, bool exclusive) {
  const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  struct stat st {};
  ::fstat(in, &st);
  // O_EXCL makes the existence test and the creation one step, so a target that appears at the
  // last moment still fails with EEXIST.
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
  // The source's permission bits, less the umask, apply only when the file is created; a target
  // that is replaced keeps its own mode.
  const int out = ::open(dst.c_str(), flags, st.st_mode & 0777);
  if (out < 0) {
    const int e = errno;
    ::close(in);
    errno = e;
    return false;
  }
  // The flush comes before success is reported because MoveFileNoReplace deletes the source on the
  // strength of it.
  bool ok = CopyAll(in, out) && ::fsync(out) == 0;
  const int e = errno;
  // close stands first in the condition so that it runs even when the copy has already failed.
  ok = (::close(out) == 0) && ok;
  ::close(in);
  if (!ok) {
    ::unlink(dst.c_str());
    errno = e;
  }
  return ok;
}

}  // namespace

bool SyncToDisk(const std::wstring& path) {
  // Read-only access is enough for fsync, and a folder cannot be opened for writing.
  const int fd = ::open(Native(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  const int e = errno;
  ::close(fd);
  errno = e;
  return ok;
}

bool MoveFileNoReplace(const std::wstring& from, const std::wstring& to) {
  const std::string src = Native(from);
  const std::string dst = Native(to);
  // A hard link never replaces its target; the original name then goes.
  if (::link(src.c_str(), dst.c_str()) == 0) {
    // Until this unlink both names lead to the same file. If the old name cannot be removed, the
    // new one is taken back and the file stays where it was.
    if (::unlink(src.c_str()) == 0) return true;
    const int e = errno;
    ::unlink(dst.c_str());
    errno = e;
    return false;
  }
  // Only these three reasons lead to another way of moving. An existing target ends here with
  // EEXIST still in errno.
  if (errno != EXDEV && errno != EPERM && errno != EMLINK) return false;
  if (errno == EPERM || errno == EMLINK) {
    // File systems without hard links: refuse an existing target, then rename.
    struct stat st {};
    // lstat also finds a symbolic link whose own target is gone, which counts as an existing name.
    if (::lstat(dst.c_str(), &st) == 0) {
      errno = EEXIST;
      return false;
    }
    if (::rename(src.c_str(), dst.c_str()) == 0) return true;
    if (errno != EXDEV) return false;
  }
  if (!CopyFile(src, dst, true)) return false;
  if (::unlink(src.c_str()) != 0) {
    const int e = errno;
    ::unlink(dst.c_str());
    errno = e;
    return false;
  }
  return true;
}

bool CopyFileReplace(const std::wstring& from, const std::wstring& to) {
  return CopyFile(Native(from), Native(to), false);
}

bool CopyFileUnlessStopped(const std::wstring& from, const std::wstring& to, size_t pieceBytes,
                           const std::atomic<int>& stop) {
  const int in = ::open(Native(from).c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  const int out = ::open(Native(to).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    ::close(in);
    return false;
  }
  // pieceBytes must be above zero: a read of zero bytes returns 0, which the loop takes for the
  // end of the file.
  std::vector<char> piece(pieceBytes);
  bool ok = true;
  while (ok) {
    // Tested before each read, including the one that finds the end, so a stop set after the last
    // piece still discards the copy.
    if (stop.load() != 0) {
      ok = false;
      break;
    }
    const ssize_t n = ::read(in, piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, piece.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        // The break leaves only the inner loop; the cleared ok ends the outer one.
        ok = false;
        break;
      }
      done += w;
    }
  }
  ::close(in);
  if (::close(out) != 0) ok = false;
  if (!ok) ::unlink(Native(to).c_str());
  return ok;
}

bool MakeFolder(const std::wstring& folder) {
  std::string path = Native(folder);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // A folder that is there already (every job folder at a restart) costs one call.
  struct stat st {};
  // A plain file of that name gives false here, without trying mkdir.
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  if (::mkdir(path.c_str(), 0755) == 0) return true;
  // Another thread or process may create the folder between the stat and the mkdir; that counts as
  // success if it is a folder.
  return errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::wstring> ListFiles(const std::wstring& folder) {
  std::vector<std::wstring> names;
  const std::string path = Native(folder);
  DIR* dir = ::opendir(path.c_str());
  // A folder that cannot be opened gives the same empty list as one without files.
  if (dir == nullptr) return names;
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    const std::string full = path + (path.empty() || path.back() == '/' ? "" : "/") + name;
    // lstat does not follow links, so a link to a folder is listed. An entry deleted since readdir
    // is skipped.
    if (::lstat(full.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    names.push_back(fc::Utf8ToWide(name));
  }
  ::closedir(dir);
  // readdir promises no order. The sort compares characters, so "10" comes before "9".
  std::sort(names.begin(), names.end());
  return names;
}

bool FolderHasEntries(const std::wstring& folder) {
  DIR* dir = ::opendir(Native(folder).c_str());
  // False therefore does not prove that the folder is empty or even exists.
  if (dir == nullptr) return false;
  bool any = false;
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") {
      any = true;
      break;
    }
  }
  ::closedir(dir);
  return any;
}

bool RemoveFile(const std::wstring& path) { return ::unlink(Native(path).c_str()) == 0; }

bool RemoveFolder(const std::wstring& folder) {
  std::string path = Native(folder);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // rmdir refuses a folder that still has entries.
  return ::rmdir(path.c_str()) == 0;
}

bool ReadFileTail(const std::wstring& path, size_t maxBytes, std::string& out, bool& fromStart,
                  bool& utf16Bom) {
  out.clear();
  fromStart = true;
  utf16Bom = false;
  const int fd = ::open(Native(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    errno = e;
    return false;
  }
  const size_t size = static_cast<size_t>(st.st_size);
  unsigned char head[2] = {};
  // Read from position 0 whatever the size, so the mark is reported even when the tail leaves it
  // out.
  utf16Bom = ::pread(fd, head, 2, 0) == 2 && head[0] == 0xFF && head[1] == 0xFE;
  size_t offset = 0;
  if (size > maxBytes) {
    offset = size - maxBytes;
    // With 1001 bytes and a limit of 100, offset 901 becomes 902 and 99 bytes are read.
    offset += offset & 1;  // UTF-16 units start at even offsets
    fromStart = false;
  }
  out.resize(size - offset);
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      out.clear();
      errno = e;
      return false;
    }
    // The file has shrunk since fstat; the resize below drops the unread rest. Bytes appended
    // since then are not read.
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  out.resize(done);
  ::close(fd);
  return true;
}
