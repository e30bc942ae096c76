// File operations of the job queue: moving files without ever replacing one, making a
// folder, listing and deleting the files of a job folder. They return errno's reason where
// the queue tells its cases apart (a target that exists, a move across file systems).
//
// Paths are wide texts with "/" or "\" separators (converted by gNativePath).
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

// Moves a file. Never replaces an existing target (false, errno EEXIST); across file
// systems the file is copied, flushed and the original deleted. False with errno set on
// any failure, the source then still in place.
bool MoveFileNoReplace(const std::wstring& from, const std::wstring& to);
// Copies a file over the target (replacing it), flushing the copy.
bool CopyFileReplace(const std::wstring& from, const std::wstring& to);
// Copies a file over the target (replacing it, 0644 when new) in pieces of pieceBytes, and
// gives up between two pieces once stop is non-zero. A copy that failed or gave up is
// deleted. Not flushed: the caller reads it back at once.
bool CopyFileUnlessStopped(const std::wstring& from, const std::wstring& to, size_t pieceBytes,
                           const std::atomic<int>& stop);
// Creates one folder (its parent must exist); true when it exists afterwards.
bool MakeFolder(const std::wstring& folder);
// The names of the plain files of a folder (no sub-folders), sorted.
std::vector<std::wstring> ListFiles(const std::wstring& folder);
// Whether a folder holds any entry besides "." and "..".
bool FolderHasEntries(const std::wstring& folder);
bool RemoveFile(const std::wstring& path);
// Flushes a file or a folder (its entries) to disk; true when the flush succeeded.
bool SyncToDisk(const std::wstring& path);
bool RemoveFolder(const std::wstring& folder);
// Reads a whole file, or its last maxBytes bytes starting at an even offset. utf16Bom
// tells whether the file begins with the UTF-16LE byte-order mark FF FE. False, with errno
// set, when the file cannot be opened or a read fails (a read that fails half way gives no
// bytes: a part of the file must not pass for all of it).
bool ReadFileTail(const std::wstring& path, size_t maxBytes, std::string& out, bool& fromStart,
                  bool& utf16Bom);
