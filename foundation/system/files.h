// Files, folders and temporary files: the core library's file-system layer.
//
// Paths are wide texts. Every function accepts "\" and "/" as separators (paths from
// Windows peers and job files arrive with "\"); paths handed out use "/" and folders end
// with "/". A drive prefix ("D:") is still recognised where a path is split, so texts
// written on the original platform split the same way; any other colon is an ordinary
// character of a Linux file name.
//
// Wildcard patterns ("*", "?") match names without regard to case, as on the original
// platform; a pattern ending in ".*" also matches names without an extension ("*.*"
// matches every name). Names without wildcards are looked up exactly. Directory scans
// return names in sorted order, so results do not depend on the file system's order.
//
// Temporary files are created exclusively (O_CREAT|O_EXCL) with owner-only permissions,
// so no other user can plant a file or a symbolic link under a name we are about to use.
//
// Buffers: functions that write a path into a caller's buffer expect room for 256 wide
// characters (paths of up to 255 characters), as the system's records do.
//
// Thread safety: the functions keep no shared state; g_FindFile and gFileList objects are
// used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/core/timetext.h"

// Length of the path buffers of this layer, terminator included.
constexpr size_t kPathBufferChars = 256;

// ---- Path texts (change the text in place or write into caller buffers) ----

// Every "\" becomes "/" (and the reverse). Null paths are ignored.
void gSlashesToForward(wchar_t* path);
void gSlashesToBackward(wchar_t* path);
// Appends "/" unless the text already ends in a separator. An empty text stays empty.
void gAppendSlash(wchar_t* path);
// Removes one trailing separator.
void gRemoveSlash(wchar_t* path);
// dir = up to and including the last separator (or a leading drive "X:"); name = the rest
// up to its last '.'; ext = from that '.' on (empty when there is none). Outputs may be
// null; a null path does nothing.
void gSplitPath(const wchar_t* path, wchar_t* dir, wchar_t* name, wchar_t* ext);
// The path as a UTF-8 text for the system calls, with every "\" turned into "/".
std::string gNativePath(const wchar_t* path);
// Folder part of a path (up to and including its last separator), as gSplitPath's dir.
std::wstring gFolderOf(const wchar_t* path);
// True when name matches the wildcard pattern (case-insensitive, see above).
bool gMatchWildcard(const wchar_t* pattern, const wchar_t* name);

// ---- Files ----

struct tag_gFileInfo {
  tag_GTIME LastWrite;  // local time
  uint32_t SizeHigh;
  uint32_t SizeLow;
  bool Directory;
};

// True when the path exists (a folder counts).
bool gIsFile(const wchar_t* path);
// *size = 0, then the low 32 bits of the size of the first match of path (which may hold
// wildcards); false when nothing matches.
bool gFileSize(const wchar_t* path, uint32_t* size);
// Zero-fills info, then fills it from the first match of path; false when nothing matches.
bool gGetFileInfo(const wchar_t* path, tag_gFileInfo* info);
// The size and the time of the last change (nanoseconds since 1970) of the file at path,
// links followed; false (and nothing written) when it cannot be read. Exact to the
// nanosecond, so a file that is still being written shows a new stamp at each look.
bool gFileStamp(const wchar_t* path, int64_t* size, int64_t* modifiedNs);
// Renames from to `to` unless something stands under `to` already (it stays as it is): a
// file or a folder, never across file systems. False with errno set (EEXIST or ENOTEMPTY
// when `to` exists). On a file system that cannot rename that way a file is linked under
// the new name instead (which refuses a taken name as well) and the old name removed.
bool gRenameNoReplace(const wchar_t* from, const wchar_t* to);
// True when the file can be opened for reading.
bool gCanRead(const wchar_t* path);
// Free space of the volume holding the folder part of path, in KiB (all free blocks, not
// only the caller's share); 0 for a null path or a failed query. Volumes with more than
// 4 TiB free report 0xFFFFFFFF.
uint32_t gWrkDiskSpace(const wchar_t* path);

// ---- Folders ----

// Matches of pattern ("*.*" when null) in dir, leaving out folders whose name begins
// with '.' (files are counted whatever their name).
uint32_t gFileCount(const wchar_t* dir, const wchar_t* pattern);
// Deletes the files (never folders, not recursively) of dir that match pattern ("*.*"
// when null), in name order. Stops with false at the first file that cannot be deleted;
// the files after it stay. True also when nothing matched or dir does not exist.
bool gZapDir(const wchar_t* dir, const wchar_t* pattern);

// A directory search over a pattern such as "/jobs/*.xml" (folder part, then a name
// pattern). The matches are read and sorted when the search starts.
class g_FindFile {
 public:
  g_FindFile();
  explicit g_FindFile(const wchar_t* pattern);  // FindFirst(pattern)
  ~g_FindFile();
  g_FindFile(const g_FindFile&) = delete;
  g_FindFile& operator=(const g_FindFile&) = delete;

  void Reset();
  // A null pattern only reports whether a search is open. Otherwise starts a new search;
  // true when something matched.
  bool FindFirst(const wchar_t* pattern);
  // The next match; false at the end or without a search.
  bool FindNext();
  const wchar_t* FileName() const;
  uint32_t FileSize() const;  // low 32 bits
  uint64_t FileSize64() const;
  bool IsDir() const;
  bool IsDot() const;  // a folder whose name begins with '.'
  const tag_GTIME& LastWrite() const;  // local time
  // Folder of the pattern, "/" and the current name; valid until the next call.
  const wchar_t* FullFileName();
  // out = the current name without its extension; returns out.
  wchar_t* FileNameNoExt(wchar_t* out) const;

 private:
  struct Entry {
    std::wstring name;
    bool dir;
    uint64_t size;
    tag_GTIME lastWrite;
  };
  bool Current() const { return open_ && pos_ < entries_.size(); }

  wchar_t full_[kPathBufferChars] = {};
  wchar_t pattern_[kPathBufferChars] = {};
  std::vector<Entry> entries_;
  size_t pos_ = 0;
  bool open_ = false;
};

// ---- Temporary files ----

// out = $TEMP, else $TMP, else $TMPDIR, else "/tmp", ending with "/". Always true.
bool gTempPath(wchar_t* out);
// out = a new temporary file "<temp folder>__farmcore_temp_<number>.tmp" (the number
// right-aligned in ten characters). The file is created empty and exclusively, readable
// and writable by its owner only, so the name is ours until the caller deletes it. False
// when no name could be taken after 10000 tries.
bool gTempFile(wchar_t* out);
// The same, returning the open descriptor (read-write, close-on-exec) instead of closing
// it; -1 on failure.
int gCreateTempFile(wchar_t* out);
// Creates a file exclusively (O_CREAT|O_EXCL, mode 0600, close-on-exec) and returns its
// descriptor, -1 when the name exists or cannot be created.
int gCreateFileExclusive(const wchar_t* path);
// The same, closing the new empty file at once: false with errno set (EEXIST when the name
// is taken).
bool gCreateNewFile(const wchar_t* path);

// ---- Whole-file replacement ----

// Writes a new version of a file beside the old one and puts it in place in one step:
// the data goes to a temporary file in the same folder, which is flushed to disk and then
// renamed over the target. A crash or a full disk leaves either the old file or the new
// one, never a mixture. The new file keeps the old file's permissions (0644 when new).
class gFileReplacer {
 public:
  gFileReplacer() = default;
  ~gFileReplacer();  // abandons a replacement that was not committed
  gFileReplacer(const gFileReplacer&) = delete;
  gFileReplacer& operator=(const gFileReplacer&) = delete;

  bool Open(const wchar_t* path);
  bool IsOpen() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  // Appends bytes; a failed write marks the replacement as failed.
  bool Write(const void* data, size_t n);
  // Flushes, closes and renames over the target, then flushes the folder: true when the
  // new file is in place and on disk. False when any write failed, the file cannot be put
  // in place, or the folder cannot be flushed after the rename (the new file might not
  // outlast a crash of the machine, so its change must not be acknowledged); the target is
  // then as it was, the old file put back (or the new one removed when there was none), so
  // that what a caller answers or undoes on a failure is what a restart finds. errno tells
  // why.
  bool Commit();
  // Deletes the temporary file; the target stays as it was.
  void Abandon();

 private:
  int fd_ = -1;
  bool failed_ = false;
  std::string target_;
  std::string temp_;
};

// The whole of a regular file into bytes; false when it cannot be read in full, is empty or
// is no regular file (a folder, a device).
bool gReadRegularFile(const wchar_t* path, std::string& bytes);

// Replaces path with the given bytes as gFileReplacer does: true when they are in place
// and on disk, false when the file is as it was.
bool gWriteFileAtomic(const wchar_t* path, const void* data, size_t n);

// ---- Name list ----

// A double-null-terminated list of names.
class gFileList {
 public:
  gFileList() = default;
  virtual ~gFileList();
  gFileList(const gFileList&) = delete;
  gFileList& operator=(const gFileList&) = delete;

  // Appends name and its terminator; the list stays followed by one more terminator.
  // Nothing changes when memory runs out.
  virtual bool Add(const wchar_t* name);
  // The list (null while empty).
  virtual const wchar_t* Buffer() const;
  // Characters in use: each name with its terminator, without the final terminator.
  virtual uint32_t Allocated() const;

 private:
  uint32_t used_ = 0;
  wchar_t* buffer_ = nullptr;
};
