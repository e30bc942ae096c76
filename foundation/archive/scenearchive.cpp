// Scene archives in the library's own two forms and as zip archives (see scenearchive.h).
//
// Writers put the archive together under a temporary name (gFileReplacer) and rename it
// into place when complete. The entry table is written as zeros first and filled in with
// pwrite once every entry's stored size is known. Readers check the whole table before
// writing anything, then stream each entry's data to its file, expanding compressed
// entries piece by piece with an output limit of the recorded size.
#include "foundation/archive/scenearchive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/archive/pathnames.h"
#include "foundation/archive/zipfile.h"
#include "foundation/core/textcodec.h"
#include "foundation/system/files.h"

namespace {

constexpr size_t kHeadSize = 72;
constexpr size_t kEntrySize = 140;
constexpr size_t kNameField = 128;
constexpr uint64_t kJpgCompressLimit = 0x3200000;  // 50 MiB
constexpr size_t kArchivePiece = 1024 * 1024;

struct EntryRecord {
  std::string name;  // bytes of the name field (ANSI code page)
  uint32_t compressed = 0;
  uint32_t stored = 0;
  uint32_t uncompressed = 0;
};

void PutLE32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

uint32_t GetLE32(const unsigned char* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

uint32_t Saturate(uint64_t v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(v); }

uint64_t RoundUp4096(uint64_t v) { return (v + 4095) & ~uint64_t{4095}; }

std::vector<std::wstring> SplitFileList(const wchar_t* list) {
  std::vector<std::wstring> paths;
  if (list == nullptr) return paths;
  for (const wchar_t* p = list; *p != 0; p += std::wcslen(p) + 1) paths.emplace_back(p);
  return paths;
}

std::wstring LeafOf(const std::wstring& path) {
  const size_t cut = path.find_last_of(L"\\/:");
  return cut == std::wstring::npos ? path : path.substr(cut + 1);
}

bool HasJpgExtension(const std::wstring& path) {
  const std::wstring leaf = LeafOf(path);
  const size_t dot = leaf.find_last_of(L'.');
  if (dot == std::wstring::npos || leaf.size() - dot != 4) return false;
  const wchar_t* e = leaf.c_str() + dot;
  return (e[1] == L'j' || e[1] == L'J') && (e[2] == L'p' || e[2] == L'P') &&
         (e[3] == L'g' || e[3] == L'G');
}

bool WriteAll(int fd, const void* data, size_t n) {
  const auto* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool PWriteAll(int fd, const void* data, size_t n, off_t at) {
  const auto* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = pwrite(fd, p, n, at);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
    at += w;
  }
  return true;
}

// Reads up to n bytes; the count read, short only at the end of the file; -1 on error.
ssize_t ReadSome(int fd, void* data, size_t n) {
  size_t got = 0;
  auto* p = static_cast<char*>(data);
  while (got < n) {
    const ssize_t r = read(fd, p + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

// Copies the whole file open on in to out; *copied receives the byte count.
bool CopyFileData(int in, int out, uint64_t* copied) {
  std::vector<char> piece(kArchivePiece);
  *copied = 0;
  for (;;) {
    const ssize_t n = ReadSome(in, piece.data(), piece.size());
    if (n < 0) return false;
    if (n == 0) return true;
    if (!WriteAll(out, piece.data(), static_cast<size_t>(n))) return false;
    *copied += static_cast<uint64_t>(n);
  }
}

// The name field of an entry: the file's name and extension in the ANSI code page. False
// when it is empty, cannot be written in that code page or does not fit in 127 bytes.
bool EntryName(const std::wstring& path, std::string* out) {
  const std::wstring leaf = LeafOf(path);
  if (leaf.empty()) return false;
  *out = fc::WideToCodePage(fc::kCodePageAnsi, leaf.c_str());
  if (fc::CodePageToWide(fc::kCodePageAnsi, out->c_str()) != leaf) return false;
  return !out->empty() && out->size() < kNameField;
}

void FillEntry(unsigned char* p, const EntryRecord& e) {
  std::memset(p, 0, kEntrySize);
  std::memcpy(p, e.name.data(), e.name.size());
  PutLE32(p + 128, e.compressed);
  PutLE32(p + 132, e.stored);
  PutLE32(p + 136, e.uncompressed);
}

// Names the entry after the file and records the file's size. False when the file is too
// large for the format or its name cannot be stored.
bool StartEntry(const std::wstring& path, uint64_t size, EntryRecord* entry, uint64_t* sizeSum) {
  if (size > 0xFFFFFFFFull || !EntryName(path, &entry->name)) return false;
  entry->uncompressed = static_cast<uint32_t>(size);
  *sizeSum += RoundUp4096(size);
  return true;
}

// Opens a file of the list for reading; size receives its size. -1 when it is missing or
// not a regular file (*missing tells which).
int OpenListedFile(const std::wstring& path, uint64_t* size, bool* missing) {
  const std::string native = gNativePath(path.c_str());
  *missing = false;
  const int fd = open(native.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *missing = errno == ENOENT;
    return -1;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return -1;
  }
  *size = static_cast<uint64_t>(st.st_size);
  return fd;
}

// First form: a ".jpg" of at most 50 MiB is stored zlib-compressed when that makes it
// smaller; everything else is stored as it is.
bool PackFirstForm(const std::wstring& path, int out, EntryRecord* entry, uint64_t* sizeSum) {
  uint64_t size = 0;
  bool missing = false;
  const int in = OpenListedFile(path, &size, &missing);
  if (in < 0) {
    if (missing) return true;  // a file that cannot be found keeps an all-zero entry
    return false;
  }
  if (size == 0) {
    close(in);
    return true;
  }
  if (!StartEntry(path, size, entry, sizeSum)) {
    close(in);
    return false;
  }
  if (HasJpgExtension(path) && size <= kJpgCompressLimit) {
    std::vector<unsigned char> data(size);
    const ssize_t n = ReadSome(in, data.data(), data.size());
    close(in);
    if (n != static_cast<ssize_t>(size)) return false;
    std::vector<unsigned char> packed(size * 2);
    uLongf packedLength = static_cast<uLongf>(packed.size());
    if (compress2(packed.data(), &packedLength, data.data(), static_cast<uLong>(size),
                  Z_DEFAULT_COMPRESSION) == Z_OK &&
        packedLength < size) {
      entry->compressed = 1;
      entry->stored = static_cast<uint32_t>(packedLength);
      return WriteAll(out, packed.data(), packedLength);
    }
    entry->stored = static_cast<uint32_t>(size);
    return WriteAll(out, data.data(), data.size());
  }
  uint64_t copied = 0;
  const bool ok = CopyFileData(in, out, &copied);
  close(in);
  if (!ok || copied > 0xFFFFFFFFull) return false;
  entry->stored = static_cast<uint32_t>(copied);
  return true;
}

// Compresses the file open on in into a new anonymous temporary file as a gzip stream;
// returns its descriptor (positioned at 0) or -1. Fails for an empty file.
int GzipToTemporary(int in, uint64_t* packedSize) {
  wchar_t tempName[kPathBufferChars];
  const int temp = gCreateTempFile(tempName);
  if (temp < 0) return -1;
  unlink(gNativePath(tempName).c_str());
  const int gzFd = fcntl(temp, F_DUPFD_CLOEXEC, 0);
  gzFile gz = gzFd < 0 ? nullptr : gzdopen(gzFd, "wb");
  if (gz == nullptr) {
    if (gzFd >= 0) close(gzFd);
    close(temp);
    return -1;
  }
  std::vector<char> piece(kArchivePiece);
  uint64_t total = 0;
  bool ok = true;
  for (;;) {
    const ssize_t n = ReadSome(in, piece.data(), piece.size());
    if (n < 0) ok = false;
    if (n <= 0) break;
    if (gzwrite(gz, piece.data(), static_cast<unsigned>(n)) != static_cast<int>(n)) {
      ok = false;
      break;
    }
    total += static_cast<uint64_t>(n);
  }
  if (gzclose(gz) != Z_OK) ok = false;
  struct stat st {};
  if (!ok || total == 0 || fstat(temp, &st) != 0 || lseek(temp, 0, SEEK_SET) != 0) {
    close(temp);
    return -1;
  }
  *packedSize = static_cast<uint64_t>(st.st_size);
  return temp;
}

// Second form: every file but a ".jpg" is stored as a gzip stream of the whole file.
bool PackSecondForm(const std::wstring& path, int out, EntryRecord* entry, uint64_t* sizeSum) {
  uint64_t size = 0;
  bool missing = false;
  const int in = OpenListedFile(path, &size, &missing);
  if (in < 0) return false;
  if (!StartEntry(path, size, entry, sizeSum)) {
    close(in);
    return false;
  }
  if (!HasJpgExtension(path)) {
    uint64_t packedSize = 0;
    const int temp = GzipToTemporary(in, &packedSize);
    if (temp >= 0) {
      uint64_t copied = 0;
      const bool ok = CopyFileData(temp, out, &copied);
      close(temp);
      close(in);
      if (!ok || copied != packedSize || copied > 0xFFFFFFFFull) return false;
      entry->compressed = 1;
      entry->stored = static_cast<uint32_t>(copied);
      return true;
    }
    if (lseek(in, 0, SEEK_SET) != 0) {
      close(in);
      return false;
    }
  }
  uint64_t copied = 0;
  const bool ok = CopyFileData(in, out, &copied);
  close(in);
  if (!ok || copied > 0xFFFFFFFFull) return false;
  entry->stored = static_cast<uint32_t>(copied);
  return true;
}

using PackFunction = bool (*)(const std::wstring&, int, EntryRecord*, uint64_t*);

bool WriteOwnForm(const wchar_t* archive, const wchar_t* fileList, uint32_t* sizeOut,
                  uint32_t magic, PackFunction pack) {
  const std::vector<std::wstring> paths = SplitFileList(fileList);
  if (paths.empty() || archive == nullptr || paths.size() > 0xFFFFFFFFull / kEntrySize) return false;
  gFileReplacer out;
  if (!out.Open(archive)) return false;
  const int fd = out.Fd();
  unsigned char head[kHeadSize] = {};
  PutLE32(head, magic);
  PutLE32(head + 4, static_cast<uint32_t>(paths.size()));
  std::vector<unsigned char> table(paths.size() * kEntrySize, 0);
  bool ok = WriteAll(fd, head, sizeof(head)) && WriteAll(fd, table.data(), table.size());
  uint64_t sizeSum = 0;
  for (size_t i = 0; ok && i < paths.size(); ++i) {
    EntryRecord entry;
    ok = pack(paths[i], fd, &entry, &sizeSum);
    if (ok) FillEntry(table.data() + i * kEntrySize, entry);
  }
  ok = ok && PWriteAll(fd, table.data(), table.size(), kHeadSize) && out.Commit();
  if (!ok) {
    out.Abandon();
    return false;
  }
  if (sizeOut != nullptr) *sizeOut = Saturate(sizeSum);
  return true;
}

// ---- Reading the own forms ----

// Copies exactly n bytes from in to out (out -1: the bytes are only read past).
bool CopyRange(int in, int out, uint64_t n) {
  std::vector<char> piece(kArchivePiece);
  while (n > 0) {
    const size_t want = n < piece.size() ? static_cast<size_t>(n) : piece.size();
    const ssize_t got = ReadSome(in, piece.data(), want);
    if (got != static_cast<ssize_t>(want)) return false;
    if (out >= 0 && !WriteAll(out, piece.data(), want)) return false;
    n -= want;
  }
  return true;
}

// Expands a compressed range of n bytes (zlib or gzip by windowBits) into out. The data
// must come to exactly expected bytes; the whole range is always read.
bool ExpandRange(int in, int out, uint64_t n, int windowBits, uint64_t expected) {
  z_stream z{};
  if (inflateInit2(&z, windowBits) != Z_OK) return false;
  std::vector<unsigned char> input(kArchivePiece), output(kArchivePiece);
  bool ok = true;
  bool ended = false;
  uint64_t produced = 0;
  while (n > 0) {
    const size_t want = n < input.size() ? static_cast<size_t>(n) : input.size();
    if (ReadSome(in, input.data(), want) != static_cast<ssize_t>(want)) {
      inflateEnd(&z);
      return false;
    }
    n -= want;
    if (!ok || ended) continue;  // read past the rest of the range
    z.next_in = input.data();
    z.avail_in = static_cast<uInt>(want);
    while (z.avail_in > 0 && !ended) {
      z.next_out = output.data();
      z.avail_out = static_cast<uInt>(output.size());
      const int rc = inflate(&z, Z_NO_FLUSH);
      const size_t have = output.size() - z.avail_out;
      produced += have;
      if (produced > expected || (have > 0 && !WriteAll(out, output.data(), have))) {
        ok = false;
        break;
      }
      if (rc == Z_STREAM_END) {
        ended = true;
      } else if (rc != Z_OK && !(rc == Z_BUF_ERROR && have > 0)) {
        ok = false;
        break;
      }
    }
  }
  inflateEnd(&z);
  return ok && ended && produced == expected;
}

bool UnpackOwnForm(int in, uint32_t magic, uint32_t count, const wchar_t* folder,
                   const std::atomic<int>* cancel) {
  if (count == 0) return false;
  struct stat st {};
  if (fstat(in, &st) != 0) return false;
  const uint64_t tableEnd = kHeadSize + uint64_t{count} * kEntrySize;
  if (tableEnd > static_cast<uint64_t>(st.st_size)) return false;
  std::vector<unsigned char> table(static_cast<size_t>(count) * kEntrySize);
  if (ReadSome(in, table.data(), table.size()) != static_cast<ssize_t>(table.size())) return false;

  // Every entry with data must name a plain file, or nothing is written.
  std::vector<EntryRecord> entries(count);
  std::vector<std::string> outputs(count);
  const std::string target = gNativePath(folder);
  for (uint32_t i = 0; i < count; ++i) {
    const unsigned char* p = table.data() + size_t{i} * kEntrySize;
    EntryRecord& e = entries[i];
    e.compressed = GetLE32(p + 128);
    e.stored = GetLE32(p + 132);
    e.uncompressed = GetLE32(p + 136);
    if (e.stored == 0) continue;
    const void* end = std::memchr(p, 0, kNameField);
    if (end == nullptr) return false;
    e.name.assign(reinterpret_cast<const char*>(p), static_cast<const unsigned char*>(end) - p);
    const std::string name =
        fc::WideToUtf8(fc::CodePageToWide(fc::kCodePageAnsi, e.name.c_str()));
    if (!fc::archive::IsPlainName(name)) return false;
    outputs[i] = fc::archive::JoinPath(target, name);
  }

  const bool second = magic == kPrzMagic2;
  bool last = false;
  bool any = false;
  for (uint32_t i = 0; i < count; ++i) {
    const EntryRecord& e = entries[i];
    if (e.stored == 0) continue;
    // The first form stops after any entry once the caller cancels.
    if (any && !second && cancel != nullptr && cancel->load() != 0) return false;
    any = true;
    std::string temp;
    const int out = fc::archive::CreateBeside(outputs[i], temp);
    if (out < 0) return false;
    if (e.compressed == 1) {
      last = ExpandRange(in, out, e.stored, second ? 15 + 16 : 15, e.uncompressed);
    } else {
      last = CopyRange(in, out, e.stored);
    }
    if (close(out) != 0) last = false;
    last = fc::archive::TakePlace(temp, outputs[i], last);
    if (!last) return false;
  }
  return any && last;
}

bool HasZipExtension(const wchar_t* path) {
  const std::wstring leaf = LeafOf(path);
  const size_t dot = leaf.find_last_of(L'.');
  if (dot == std::wstring::npos || leaf.size() - dot != 4) return false;
  const wchar_t* e = leaf.c_str() + dot;
  return (e[1] == L'z' || e[1] == L'Z') && (e[2] == L'i' || e[2] == L'I') &&
         (e[3] == L'p' || e[3] == L'P');
}

bool Unpack(const wchar_t* archive, const wchar_t* folder, const std::atomic<int>* cancel) {
  if (archive == nullptr || *archive == 0 || folder == nullptr) return false;
  if (HasZipExtension(archive)) {
    g_UnZipEx zip;
    if (!zip.Open(archive, folder)) return false;
    const uint32_t count = zip.Count();
    return count > 0 && zip.ExtractAll(true, folder, cancel) == count;
  }
  const int in = open(gNativePath(archive).c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  unsigned char head[kHeadSize];
  bool ok = false;
  if (ReadSome(in, head, sizeof(head)) == static_cast<ssize_t>(sizeof(head))) {
    const uint32_t magic = GetLE32(head);
    if (magic == kPrzMagic1 || magic == kPrzMagic2) {
      ok = UnpackOwnForm(in, magic, GetLE32(head + 4), folder, cancel);
    }
  }
  close(in);
  return ok;
}

}  // namespace

bool nrPrz(const wchar_t* archive, const wchar_t* fileList, uint32_t* sizeOut) {
  return WriteOwnForm(archive, fileList, sizeOut, kPrzMagic1, PackFirstForm);
}

bool nrPrz2(const wchar_t* archive, const wchar_t* fileList, uint32_t* sizeOut) {
  return WriteOwnForm(archive, fileList, sizeOut, kPrzMagic2, PackSecondForm);
}

bool nrPrz3(const wchar_t* archive, const wchar_t* fileList, uint32_t* sizeOut) {
  const std::vector<std::wstring> paths = SplitFileList(fileList);
  if (paths.empty() || archive == nullptr) return false;
  gFileReplacer out;
  if (!out.Open(archive)) return false;
  bool ok;
  uint64_t total = 0;
  {
    g_Zip zip;
    ok = zip.OpenDescriptor(out.Fd());
    for (size_t i = 0; ok && i < paths.size(); ++i) ok = zip.AddFile(paths[i].c_str(), 1);
    total = zip.Total();
    if (!zip.Close()) ok = false;
  }
  if (!ok || !out.Commit()) {
    out.Abandon();
    return false;
  }
  if (sizeOut != nullptr) *sizeOut = Saturate(total);
  return true;
}

bool nrUnPrz(const wchar_t* archive, const wchar_t* folder) { return Unpack(archive, folder, nullptr); }

bool nrUnPrzEx(const wchar_t* archive, const wchar_t* folder, const std::atomic<int>* cancel) {
  return Unpack(archive, folder, cancel);
}
