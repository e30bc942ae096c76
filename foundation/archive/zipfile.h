// Zip archives over minizip: g_Zip writes them from files on disk, g_UnZip and g_UnZipEx
// list and extract them into a folder.
//
// Names are wide text. An entry's name is stored in UTF-8 with general-purpose flag bit
// 11 (0x800) set when it holds a byte of 0x80 or above; names without that flag are read
// in the ANSI code page.
//
// Extraction never changes the process's current folder: output paths are built under
// the target folder, and an archive holding a name that would leave that folder (an
// absolute name, a ".." step, a drive colon, a control character) is refused as a whole
// before anything is written. Each entry is written beside its target and renamed into
// place once whole and checked: an entry that fails leaves a file of its name as it was,
// and a link in its place is neither followed nor replaced. A file whose entry was made on
// Unix keeps the permission bits of its entry (never set-user-id, set-group-id or sticky);
// other files keep those of the file they replace, or are created with 0666 less the
// process's umask.
//
// Objects are not shared between threads. The only cross-thread access is the cancel flag
// of g_UnZipEx, which another thread sets while this one extracts.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "foundation/core/timetext.h"

// One entry as GetEntry reports it.
struct g_ZipEntry {
  char Name[256];  // the name as stored (not decoded), zero-terminated, cut to 255 bytes
  uint32_t VersionMadeBy;
  uint32_t VersionNeeded;
  uint32_t Flags;   // general-purpose flags
  uint32_t Method;  // 0 stored, 8 deflated
  // The entry's DOS time: month counted from 0 for January, weekday and millisecond 0.
  tag_GTIME Time;
  uint32_t Crc;
  uint32_t CompressedSize;
  uint32_t UncompressedSize;
  bool IsFolder;  // the name ends with "/" or "\"
};

class g_Zip {
 public:
  g_Zip();
  virtual ~g_Zip();  // closes the archive, writing its central directory
  g_Zip(const g_Zip&) = delete;
  g_Zip& operator=(const g_Zip&) = delete;

  // Closes an archive left open (the total restarts at 0) and opens path for writing:
  // with append after the file's existing content, otherwise as a new file.
  virtual bool Open(const wchar_t* path, bool append);
  // Writes a new archive into an open, empty descriptor, which the caller keeps (used to
  // build an archive under a temporary name that is renamed into place when complete).
  bool OpenDescriptor(int fd);
  // Adds one file as one entry named by the path exactly as given. Level -1 means 1,
  // 0 stores, any other level deflates at that level. After the entry is written the
  // total grows by the file's size rounded up past the next multiple of 2048.
  virtual bool AddFile(const wchar_t* path, int level);
  virtual uint64_t Total() { return total_; }
  // Writes the central directory and closes the archive. False when that fails.
  bool Close();

 private:
  void* zip_ = nullptr;
  uint64_t total_ = 0;
};

// Shared by g_UnZip and g_UnZipEx.
class g_UnZipBase {
 public:
  g_UnZipBase();
  virtual ~g_UnZipBase();
  g_UnZipBase(const g_UnZipBase&) = delete;
  g_UnZipBase& operator=(const g_UnZipBase&) = delete;

  // Remembers the target folder (the current folder when null or empty) and opens the
  // archive, closing one left open. False when it cannot be opened or is not a zip archive.
  virtual bool Open(const wchar_t* path, const wchar_t* folder);
  virtual void Close();
  // Entries in the central directory; 0 when no archive is open.
  virtual uint32_t Count();
  // Fills entry with entry number index; false when no archive is open or the index is
  // past the end.
  virtual bool GetEntry(uint32_t index, g_ZipEntry* entry);

 protected:
  // Extracts every entry into the folder (the one given, else Open's). Returns the
  // number of entries dealt with before the first error.
  uint32_t ExtractAllImpl(bool junkPaths, const wchar_t* folder, const std::atomic<int>* cancel);
  bool ExtractImpl(const wchar_t* name, bool junkPaths, const wchar_t* folder,
                   const std::atomic<int>* cancel);

 private:
  std::string TargetFolder(const wchar_t* folder) const;
  // Extracts the current entry; false on an error that stops the work.
  bool ExtractCurrent(const std::string& target, bool junkPaths, const std::atomic<int>* cancel);

  void* unz_ = nullptr;
  std::string folder_;  // UTF-8, native separators
};

class g_UnZip : public g_UnZipBase {
 public:
  // With junk paths each entry is written under its name without folders; without, the
  // folders of its name are created under the target.
  virtual uint32_t ExtractAll(bool junkPaths, const wchar_t* folder);
  // Extracts the one entry whose name matches (without regard to ASCII case).
  virtual bool Extract(const wchar_t* name, bool junkPaths, const wchar_t* folder);
};

class g_UnZipEx : public g_UnZipBase {
 public:
  // As g_UnZip, but while *cancel is non-zero every read of entry data fails, so the
  // extraction stops at the next entry that has data; that entry's target stays as it was.
  virtual uint32_t ExtractAll(bool junkPaths, const wchar_t* folder, const std::atomic<int>* cancel);
  virtual bool Extract(const wchar_t* name, bool junkPaths, const wchar_t* folder,
                       const std::atomic<int>* cancel);
};
