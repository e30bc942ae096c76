// Scene archives: a job's scene and the files it needs, packed into one file that the
// render server unpacks into the job's work folder.
//
// Three forms are written: the library's own format in two forms (magic 0x6612FE10,
// entries stored or zlib-compressed; magic 0x6612FE11, entries stored or gzip-compressed)
// and zip archives. All numbers of the own format are 32-bit little-endian:
//   head (72 bytes)   magic, entry count N, 64 reserved bytes (written as zeros)
//   N entries (140 bytes each)
//                     name (128 bytes, ANSI code page, zero-terminated, no folder),
//                     compressed flag, stored size, uncompressed size
//   data              the entries' stored bytes in table order, without gaps
// An entry with stored size 0 has no data.
//
// File lists are one wide buffer of paths, each zero-terminated, ended by an empty path.
// Writers build the archive under a temporary name in the same folder and rename it into
// place only when it is complete, so a failed write leaves any earlier file of that name
// as it was. Readers refuse, before writing anything, an archive whose entry names are not
// plain file names or whose table does not fit the file, and they require every
// compressed entry to expand to exactly its recorded size.
//
// The cancel flag is set by another thread; the functions are otherwise independent.
#pragma once

#include <atomic>
#include <cstdint>

constexpr uint32_t kPrzMagic1 = 0x6612FE10;
constexpr uint32_t kPrzMagic2 = 0x6612FE11;

// Each writer returns false, leaving no archive, for an empty list or any failure: a
// listed file that cannot be read, a name that does not fit its 128-byte field or that the
// ANSI code page cannot write (own forms), a file of 4 GiB or more. In the first form a
// file that is empty or cannot be found keeps an all-zero entry; in the second form an
// empty file keeps its name with sizes 0. When sizeOut is given it receives the sum of the
// packed files' sizes, each rounded up to a multiple of 4096 (nrPrz, nrPrz2), or g_Zip's
// total (nrPrz3); saturated at 0xFFFFFFFF.
bool nrPrz(const wchar_t* archive, const wchar_t* fileList, uint32_t* sizeOut);
bool nrPrz2(const wchar_t* archive, const wchar_t* fileList, uint32_t* sizeOut);
bool nrPrz3(const wchar_t* archive, const wchar_t* fileList, uint32_t* sizeOut);

// Unpacks any of the three forms into folder (a ".zip" extension selects zip, else the
// magic decides). True when every entry was dealt with. nrUnPrzEx stops early, with
// false, once *cancel is non-zero (zip archives and the first form).
bool nrUnPrz(const wchar_t* archive, const wchar_t* folder);
bool nrUnPrzEx(const wchar_t* archive, const wchar_t* folder, const std::atomic<int>* cancel);
