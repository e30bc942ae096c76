// The part of a job log that 'get joblog' sends: the log after its first lines, at most a
// limit of bytes from its end, as the bytes stored in the file.
//
// Lines are counted as the log's own reader counts them: pieces of at most 1023 bytes
// ending with a line feed (a longer line counts as several). A job log in UTF-16LE (it
// begins with FF FE) is counted in 16-bit units (pieces of at most 511 units), its tail
// starts on a unit boundary, and the part sent always begins with FF FE, so the client can
// still tell the encoding when lines were skipped or the head was cut; the mark counts
// within the limit.
#pragma once

#include <cstddef>
#include <string>

inline constexpr size_t kJobLogReplyLimit = 512000;

// False when the file cannot be read. out is empty when nothing remains after the skipped
// lines.
bool ReadJobLogPart(const std::wstring& path, int skipLines, size_t limit, std::string& out);
