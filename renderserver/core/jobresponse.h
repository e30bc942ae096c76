// tag_NEWJOBRESPONSE: a render server's answer to a job sent to it, and its 264-byte form
// on the manager's TCP link.
//
// Wire form (all numbers little-endian):
//   0   4   flags (JOBRESPONSE_* bits)
//   4   4   a second word, always 0 (not read by the manager)
//   8   256 the reason, UTF-8, zero-terminated (cut at a character boundary to fit)
#pragma once

#include <cstddef>
#include <cstdint>

// Flag bits of the answer.
constexpr int32_t JOBRESPONSE_REFUSED = 0x01;      // the job is not taken
constexpr int32_t JOBRESPONSE_SEND_ARCHIVE = 0x02; // taken; send the archive on this connection
constexpr int32_t JOBRESPONSE_NO_SPACE = 0x04;     // with 0x01: not enough free disk space
constexpr int32_t JOBRESPONSE_NO_PLUGIN = 0x08;    // with 0x01: no plug-in for the job
constexpr int32_t JOBRESPONSE_BAD_FILE = 0x10;     // with 0x01: job file not opened, loaded or moved
constexpr int32_t JOBRESPONSE_NO_SERVER = 0x20;    // with 0x01: the plug-in gave no job server
constexpr int32_t JOBRESPONSE_REJECTED = 0x80;     // with 0x01: the job's adapter said no

constexpr size_t kJobResponseBytes = 264;
constexpr int kJobResponseReasonChars = 256;

struct tag_NEWJOBRESPONSE {
  int32_t Flags = 0;
  int32_t Reserved = 0;
  wchar_t Reason[kJobResponseReasonChars] = {};

  // Copies at most 255 characters of text into Reason (null: empty).
  void SetReason(const wchar_t* text);
};

// The 264 bytes of an answer.
void gWriteJobResponse(const tag_NEWJOBRESPONSE& answer, uint8_t out[kJobResponseBytes]);
// Reads 264 bytes; a reason without its zero byte is taken up to the end of its field.
void gReadJobResponse(const uint8_t in[kJobResponseBytes], tag_NEWJOBRESPONSE& answer);
