// Zip archives over minizip. Files are opened close-on-exec through our own I/O table,
// entry names carry flag bit 11 when they are UTF-8 beyond ASCII, and extraction builds
// every output path under its target folder instead of changing the current folder.
#include "foundation/archive/zipfile.h"

#include <fcntl.h>
#include <minizip/unzip.h>
#include <minizip/zip.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "foundation/archive/pathnames.h"
#include "foundation/core/textcodec.h"
#include "foundation/system/files.h"


namespace {

constexpr size_t kPiece = 64 * 1024;
constexpr uint32_t kUtf8NameFlag = 0x800;

// ---- minizip file functions that open close-on-exec ----

// With an opaque descriptor (OpenDescriptor) the archive goes to a duplicate of it.
voidpf ZCALLBACK OpenFile(voidpf opaque, const void* filename, int mode) {
  const char* how = nullptr;
  if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) == ZLIB_FILEFUNC_MODE_READ) {
    how = "rbe";
  } else if (mode & ZLIB_FILEFUNC_MODE_EXISTING) {
    how = "r+be";
  } else if (mode & ZLIB_FILEFUNC_MODE_CREATE) {
    how = "wbe";
  }
  if (how == nullptr) return nullptr;
  if (opaque != nullptr) {
    // The descriptor travels in the pointer value itself (fd + 1, so that 0 stays null).
    const int given = static_cast<int>(reinterpret_cast<intptr_t>(opaque) - 1);
    const int fd = fcntl(given, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    FILE* f = fdopen(fd, how[0] == 'w' ? "wb" : "r+b");
    if (f == nullptr) close(fd);
    return f;
  }
  if (filename == nullptr) return nullptr;
  return std::fopen(static_cast<const char*>(filename), how);
}

uLong ZCALLBACK ReadFile(voidpf, voidpf stream, void* buf, uLong size) {
  return static_cast<uLong>(std::fread(buf, 1, size, static_cast<FILE*>(stream)));
}

uLong ZCALLBACK WriteFile(voidpf, voidpf stream, const void* buf, uLong size) {
  return static_cast<uLong>(std::fwrite(buf, 1, size, static_cast<FILE*>(stream)));
}

ZPOS64_T ZCALLBACK TellFile(voidpf, voidpf stream) {
  const off_t at = ftello(static_cast<FILE*>(stream));
  return at < 0 ? static_cast<ZPOS64_T>(-1) : static_cast<ZPOS64_T>(at);
}

long ZCALLBACK SeekFile(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  int whence = SEEK_SET;
  if (origin == ZLIB_FILEFUNC_SEEK_CUR) whence = SEEK_CUR;
  if (origin == ZLIB_FILEFUNC_SEEK_END) whence = SEEK_END;
  return fseeko(static_cast<FILE*>(stream), static_cast<off_t>(offset), whence) == 0 ? 0 : -1;
}

int ZCALLBACK CloseFile(voidpf, voidpf stream) { return std::fclose(static_cast<FILE*>(stream)); }

int ZCALLBACK ErrorFile(voidpf, voidpf stream) { return std::ferror(static_cast<FILE*>(stream)); }

zlib_filefunc64_def FileFunctions() {
  zlib_filefunc64_def f{};
  f.zopen64_file = OpenFile;
  f.zread_file = ReadFile;
  f.zwrite_file = WriteFile;
  f.ztell64_file = TellFile;
  f.zseek64_file = SeekFile;
  f.zclose_file = CloseFile;
  f.zerror_file = ErrorFile;
  return f;
}

// DOS date of a file's last-write time in local time; zero when it cannot be read.
tm_zip LocalModificationTime(const std::string& path) {
  tm_zip out{};
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return out;
  struct tm local {};
  localtime_r(&st.st_mtime, &local);
  out.tm_sec = static_cast<uInt>(local.tm_sec);
  out.tm_min = static_cast<uInt>(local.tm_min);
  out.tm_hour = static_cast<uInt>(local.tm_hour);
  out.tm_mday = static_cast<uInt>(local.tm_mday);
  out.tm_mon = static_cast<uInt>(local.tm_mon);
  out.tm_year = static_cast<uInt>(local.tm_year + 1900);
  return out;
}

// The name of an entry as wide text: UTF-8 when flag bit 11 is set, else the ANSI code
// page; at most 255 characters.
std::wstring DecodeEntryName(const char* raw, uint32_t flags) {
  std::wstring name = (flags & kUtf8NameFlag) ? fc::Utf8ToWide(raw)
                                               : fc::CodePageToWide(fc::kCodePageAnsi, raw);
  if (name.size() > 255) name.resize(255);
  return name;
}

bool EndsWithSeparator(const std::string& name) {
  return !name.empty() && (name.back() == '/' || name.back() == '\\');
}

// The output path of an entry relative to the target, with "/" separators; empty when
// the entry writes nothing (a folder with junk paths). False when the name is unsafe.
bool RelativeOutput(const std::string& name, bool junkPaths, std::string* out) {
  out->clear();
  if (junkPaths) {
    const std::string leaf = fc::archive::LeafName(name);
    if (leaf.empty()) return true;  // a folder: nothing is written
    if (!fc::archive::IsPlainName(leaf)) return false;
    *out = leaf;
    return true;
  }
  if (!fc::archive::IsSafeRelativePath(name)) return false;
  *out = name;
  for (char& c : *out) {
    if (c == '\\') c = '/';
  }
  return true;
}

}  // namespace

// ---- g_Zip ----

g_Zip::g_Zip() = default;

g_Zip::~g_Zip() { Close(); }

bool g_Zip::Close() {
  if (zip_ == nullptr) return true;
  const int rc = zipClose(static_cast<zipFile>(zip_), nullptr);
  zip_ = nullptr;
  return rc == ZIP_OK;
}

bool g_Zip::Open(const wchar_t* path, bool append) {
  Close();
  total_ = 0;
  if (path == nullptr || *path == 0) return false;
  const std::string native = gNativePath(path);
  zlib_filefunc64_def functions = FileFunctions();
  zip_ = zipOpen2_64(native.c_str(), append ? APPEND_STATUS_CREATEAFTER : APPEND_STATUS_CREATE,
                     nullptr, &functions);
  return zip_ != nullptr;
}

bool g_Zip::OpenDescriptor(int fd) {
  Close();
  total_ = 0;
  if (fd < 0) return false;
  zlib_filefunc64_def functions = FileFunctions();
  functions.opaque = reinterpret_cast<voidpf>(static_cast<intptr_t>(fd) + 1);
  zip_ = zipOpen2_64("", APPEND_STATUS_CREATE, nullptr, &functions);
  return zip_ != nullptr;
}

bool g_Zip::AddFile(const wchar_t* path, int level) {
  if (zip_ == nullptr || path == nullptr || *path == 0) return false;
  if (level == -1) level = 1;
  const std::string entryName = fc::WideToUtf8(path);
  uint32_t flags = 0;
  for (unsigned char c : entryName) {
    if (c >= 0x80) flags = kUtf8NameFlag;
  }
  const std::string native = gNativePath(path);
  FILE* in = std::fopen(native.c_str(), "rbe");
  if (in == nullptr) return false;
  struct stat st {};
  if (fstat(fileno(in), &st) != 0 || !S_ISREG(st.st_mode)) {
    std::fclose(in);
    return false;
  }
  zip_fileinfo info{};
  info.tmz_date = LocalModificationTime(native);
  const bool large = static_cast<uint64_t>(st.st_size) >= 0xFFFFFFFFull;
  auto* zip = static_cast<zipFile>(zip_);
  if (zipOpenNewFileInZip4_64(zip, entryName.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                              level == 0 ? 0 : Z_DEFLATED, level, 0, -MAX_WBITS, DEF_MEM_LEVEL,
                              Z_DEFAULT_STRATEGY, nullptr, 0, 0, flags, large ? 1 : 0) != ZIP_OK) {
    std::fclose(in);
    return false;
  }
  std::vector<char> piece(kPiece);
  uint64_t copied = 0;
  bool ok = true;
  for (;;) {
    const size_t n = std::fread(piece.data(), 1, piece.size(), in);
    if (n > 0) {
      if (zipWriteInFileInZip(zip, piece.data(), static_cast<unsigned>(n)) != ZIP_OK) {
        ok = false;
        break;
      }
      copied += n;
    }
    if (n < piece.size()) {
      // A short read is the end of the file only when no error stands.
      ok = std::ferror(in) == 0;
      break;
    }
  }
  std::fclose(in);
  if (zipCloseFileInZip(zip) != ZIP_OK) ok = false;
  if (!ok) return false;
  total_ += (copied + 2048) & ~uint64_t{2047};
  return true;
}

// ---- g_UnZipBase ----

g_UnZipBase::g_UnZipBase() = default;

g_UnZipBase::~g_UnZipBase() { Close(); }

bool g_UnZipBase::Open(const wchar_t* path, const wchar_t* folder) {
  Close();
  folder_ = (folder != nullptr && *folder != 0) ? gNativePath(folder) : fc::archive::CurrentFolder();
  if (path == nullptr || *path == 0) return false;
  const std::string native = gNativePath(path);
  zlib_filefunc64_def functions = FileFunctions();
  unz_ = unzOpen2_64(native.c_str(), &functions);
  return unz_ != nullptr;
}

void g_UnZipBase::Close() {
  if (unz_ == nullptr) return;
  unzCloseCurrentFile(static_cast<unzFile>(unz_));
  unzClose(static_cast<unzFile>(unz_));
  unz_ = nullptr;
}

uint32_t g_UnZipBase::Count() {
  if (unz_ == nullptr) return 0;
  unz_global_info64 info{};
  if (unzGetGlobalInfo64(static_cast<unzFile>(unz_), &info) != UNZ_OK) return 0;
  return info.number_entry > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(info.number_entry);
}

bool g_UnZipBase::GetEntry(uint32_t index, g_ZipEntry* entry) {
  if (entry == nullptr) return false;
  std::memset(entry, 0, sizeof(*entry));
  if (unz_ == nullptr) return false;
  auto* unz = static_cast<unzFile>(unz_);
  if (unzGoToFirstFile(unz) != UNZ_OK) return false;
  for (uint32_t i = 0; i < index; ++i) {
    if (unzGoToNextFile(unz) != UNZ_OK) return false;
  }
  unz_file_info64 info{};
  if (unzGetCurrentFileInfo64(unz, &info, entry->Name, sizeof(entry->Name) - 1, nullptr, 0, nullptr,
                              0) != UNZ_OK) {
    return false;
  }
  entry->Name[sizeof(entry->Name) - 1] = 0;
  entry->VersionMadeBy = static_cast<uint32_t>(info.version);
  entry->VersionNeeded = static_cast<uint32_t>(info.version_needed);
  entry->Flags = static_cast<uint32_t>(info.flag);
  entry->Method = static_cast<uint32_t>(info.compression_method);
  entry->Time.year = static_cast<int32_t>(info.tmu_date.tm_year);
  entry->Time.month = static_cast<int32_t>(info.tmu_date.tm_mon);
  entry->Time.day = static_cast<int32_t>(info.tmu_date.tm_mday);
  entry->Time.hour = static_cast<int32_t>(info.tmu_date.tm_hour);
  entry->Time.minute = static_cast<int32_t>(info.tmu_date.tm_min);
  entry->Time.second = static_cast<int32_t>(info.tmu_date.tm_sec);
  entry->Crc = static_cast<uint32_t>(info.crc);
  entry->CompressedSize = static_cast<uint32_t>(info.compressed_size);
  entry->UncompressedSize = static_cast<uint32_t>(info.uncompressed_size);
  const size_t n = std::strlen(entry->Name);
  entry->IsFolder = n > 0 && (entry->Name[n - 1] == '/' || entry->Name[n - 1] == '\\');
  return true;
}

std::string g_UnZipBase::TargetFolder(const wchar_t* folder) const {
  if (folder != nullptr && *folder != 0) return gNativePath(folder);
  if (!folder_.empty()) return folder_;
  return fc::archive::CurrentFolder();
}

namespace {

// Reads the current entry's name and information.
bool CurrentEntry(unzFile unz, unz_file_info64* info, std::string* utf8Name) {
  char raw[1024];
  if (unzGetCurrentFileInfo64(unz, info, raw, sizeof(raw) - 1, nullptr, 0, nullptr, 0) != UNZ_OK) {
    return false;
  }
  raw[sizeof(raw) - 1] = 0;
  *utf8Name = fc::WideToUtf8(DecodeEntryName(raw, static_cast<uint32_t>(info->flag)));
  return true;
}

// The permission bits an entry made on Unix keeps (the upper half of its external
// attributes holds the Unix mode), without set-user-id, set-group-id and sticky; -1 for an
// entry made elsewhere, one without a mode, or one that is not a plain file (a link is
// written as a plain file holding its target and keeps no mode).
int KeptMode(const unz_file_info64& info) {
  constexpr uLong kMadeOnUnix = 3;
  if ((info.version >> 8) != kMadeOnUnix) return -1;
  const uint32_t mode = static_cast<uint32_t>(info.external_fa >> 16) & 0xFFFFu;
  if (mode == 0) return -1;
  const uint32_t type = mode & S_IFMT;
  if (type != 0 && type != S_IFREG) return -1;
  return static_cast<int>(mode & 0777u);
}

// Sets the last-write time of a file to a DOS time taken as local time.
void SetModificationTime(const std::string& path, const tm_unz& t) {
  struct tm local {};
  local.tm_year = static_cast<int>(t.tm_year) - 1900;
  local.tm_mon = static_cast<int>(t.tm_mon);
  local.tm_mday = static_cast<int>(t.tm_mday);
  local.tm_hour = static_cast<int>(t.tm_hour);
  local.tm_min = static_cast<int>(t.tm_min);
  local.tm_sec = static_cast<int>(t.tm_sec);
  local.tm_isdst = -1;
  const time_t when = mktime(&local);
  if (when == static_cast<time_t>(-1)) return;
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;  // the last-access time stays
  times[1].tv_sec = when;
  times[1].tv_nsec = 0;
  utimensat(AT_FDCWD, path.c_str(), times, 0);
}

}  // namespace

bool g_UnZipBase::ExtractCurrent(const std::string& target, bool junkPaths,
                                 const std::atomic<int>* cancel) {
  auto* unz = static_cast<unzFile>(unz_);
  unz_file_info64 info{};
  std::string name;
  if (!CurrentEntry(unz, &info, &name)) return false;
  std::string relative;
  if (!RelativeOutput(name, junkPaths, &relative)) return false;
  if (relative.empty()) return true;  // a folder entry with junk paths writes nothing
  const std::string output = fc::archive::JoinPath(target, relative);
  if (EndsWithSeparator(relative)) {
    // A folder entry: its folders are made; nothing else is written.
    fc::archive::MakeFolders(output);
    return true;
  }
  if (unzOpenCurrentFile(unz) != UNZ_OK) return false;
  // The entry is written beside its target and takes its place only once whole and its CRC
  // checked, so that a cut or damaged entry leaves a file of that name as it was. A name
  // held by something this process could not write into (a link, a folder, a file it may
  // not write) is passed over, as an entry that cannot be created, and stays as it is.
  struct stat existing {};
  const bool exists = lstat(output.c_str(), &existing) == 0;
  std::string temp;
  int fd = -1;
  if (!exists || (S_ISREG(existing.st_mode) && faccessat(AT_FDCWD, output.c_str(), W_OK, AT_EACCESS) == 0)) {
    fd = fc::archive::CreateBeside(output, temp);
  }
  if (fd < 0 && !exists && !junkPaths) {
    const size_t slash = relative.find_last_of('/');
    if (slash != std::string::npos) {
      fc::archive::MakeFolders(fc::archive::JoinPath(target, relative.substr(0, slash)));
      fd = fc::archive::CreateBeside(output, temp);
    }
  }
  if (fd < 0) {
    // Passed over without error, as an entry that cannot be created.
    unzCloseCurrentFile(unz);
    return true;
  }
  std::vector<char> piece(kPiece);
  bool ok = true;
  for (;;) {
    if (cancel != nullptr && info.uncompressed_size > 0 && cancel->load() != 0) {
      ok = false;
      break;
    }
    const int n = unzReadCurrentFile(unz, piece.data(), static_cast<unsigned>(piece.size()));
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    size_t written = 0;
    while (written < static_cast<size_t>(n)) {
      const ssize_t w = write(fd, piece.data() + written, static_cast<size_t>(n) - written);
      if (w <= 0) {
        if (w < 0 && errno == EINTR) continue;
        ok = false;
        break;
      }
      written += static_cast<size_t>(w);
    }
    if (!ok) break;
  }
  // A program shipped in the archive stays a program: the mode is set on the descriptor,
  // so it reaches the file just written and nothing else. A file that was there keeps its
  // permission bits unless the entry brings its own.
  int mode = KeptMode(info);
  if (mode < 0 && exists) mode = static_cast<int>(existing.st_mode & 0777u);
  if (ok && mode >= 0 && fchmod(fd, static_cast<mode_t>(mode)) != 0) ok = false;
  if (close(fd) != 0) ok = false;
  // Closing reports a CRC mismatch.
  if (unzCloseCurrentFile(unz) != UNZ_OK) ok = false;
  if (ok) SetModificationTime(temp, info.tmu_date);
  return fc::archive::TakePlace(temp, output, ok);
}

uint32_t g_UnZipBase::ExtractAllImpl(bool junkPaths, const wchar_t* folder,
                                     const std::atomic<int>* cancel) {
  if (unz_ == nullptr) return 0;
  auto* unz = static_cast<unzFile>(unz_);
  const std::string target = TargetFolder(folder);
  const uint32_t count = Count();

  // An archive holding any name that would leave the target is refused as a whole.
  if (unzGoToFirstFile(unz) != UNZ_OK) return 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (i > 0 && unzGoToNextFile(unz) != UNZ_OK) return 0;
    unz_file_info64 info{};
    std::string name, relative;
    if (!CurrentEntry(unz, &info, &name) || !RelativeOutput(name, junkPaths, &relative)) return 0;
  }

  if (unzGoToFirstFile(unz) != UNZ_OK) return 0;
  uint32_t done = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (i > 0 && unzGoToNextFile(unz) != UNZ_OK) break;
    if (!ExtractCurrent(target, junkPaths, cancel)) break;
    ++done;
  }
  return done;
}

bool g_UnZipBase::ExtractImpl(const wchar_t* name, bool junkPaths, const wchar_t* folder,
                              const std::atomic<int>* cancel) {
  if (unz_ == nullptr || name == nullptr || *name == 0) return false;
  auto* unz = static_cast<unzFile>(unz_);
  const std::string wanted = fc::WideToUtf8(name);
  // Case sensitivity 2: compared without regard to case.
  if (unzLocateFile(unz, wanted.c_str(), 2) != UNZ_OK) return false;
  return ExtractCurrent(TargetFolder(folder), junkPaths, cancel);
}

uint32_t g_UnZip::ExtractAll(bool junkPaths, const wchar_t* folder) {
  return ExtractAllImpl(junkPaths, folder, nullptr);
}

bool g_UnZip::Extract(const wchar_t* name, bool junkPaths, const wchar_t* folder) {
  return ExtractImpl(name, junkPaths, folder, nullptr);
}

uint32_t g_UnZipEx::ExtractAll(bool junkPaths, const wchar_t* folder, const std::atomic<int>* cancel) {
  return ExtractAllImpl(junkPaths, folder, cancel);
}

bool g_UnZipEx::Extract(const wchar_t* name, bool junkPaths, const wchar_t* folder,
                        const std::atomic<int>* cancel) {
  return ExtractImpl(name, junkPaths, folder, cancel);
}
