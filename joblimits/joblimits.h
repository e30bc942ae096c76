// The largest job: how many tasks a job may have, and the bytes that the document of such a
// job takes when it reaches the manager, worked out from what each program writes for a task.
//
// Every program that makes a job keeps to the one task count: the manager bounds the document
// it reads by the bytes below, the Conduit gateway refuses a larger task count, and tasksubmit
// refuses a larger job before it sends anything. The count is set so that the largest job
// tasksubmit makes is read, stored and answered well within a client's wait for its reply,
// and that its reading fits the manager's document memory twice over.
//
// Header only, with no dependencies: the manager, the gateway and tasksubmit (which stands on
// the Conduit library alone) all include it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace joblimits {

// The most tasks a job may have.
inline constexpr uint32_t kMaxJobTasks = 100000;

// What a job's document holds for each task, as the manager reads it (printed with four blanks
// of indent a level, every character that a parse could read otherwise as a reference):
//
// - its line of the task table: eight fields of fixed width, 82 characters, and the line end,
//   written "&#x0A;";
inline constexpr uint32_t kTaskTableLineBytes = 82 + 6;
//
// - for a command job (tasksubmit's), its entry in the job's details, at depth 4 under
//   Job/JobDetails/cmdData/TaskList, around the task's row between braces:
//       "                <Task>\n"                             23 bytes
//       "                    <Params>{" row "}</Params>\n"    40 bytes and the row
//       "                </Task>\n"                            24 bytes
inline constexpr uint32_t kCommandTaskEntryBytes = 23 + 40 + 24;
//
// - and the row itself as printed (PrintedTextBytes). A row that tasksubmit generates is two
//   numbers of at most 20 characters with a tab between them (printed "&#x09;"): 46 bytes.
//   Each task is allowed this many bytes of row; a task list with longer rows has fewer tasks.
inline constexpr uint32_t kTaskRowAllowanceBytes = 64;

// Everything else in a job's document is far smaller than its tasks: its record (a score of
// texts of at most 255 characters), a server entry per render server, a dependency per queued
// job and the job type's settings. This much beyond the tasks leaves room for those.
inline constexpr uint64_t kJobDocumentRestBytes = 8ull * 1024 * 1024;

// The bytes of a command job's document with this many tasks whose rows, as printed, take
// rowBytes in all.
constexpr uint64_t CommandJobDocumentBytes(uint64_t tasks, uint64_t rowBytes) {
  return tasks * (kTaskTableLineBytes + kCommandTaskEntryBytes) + rowBytes + kJobDocumentRestBytes;
}

// The largest document a job may have: the most tasks, each with its row allowance.
inline constexpr uint64_t kMaxJobDocumentBytes =
    CommandJobDocumentBytes(kMaxJobTasks, uint64_t{kMaxJobTasks} * kTaskRowAllowanceBytes);

// The bytes a text (UTF-8) takes in a printed document: & < > " ' as the five entities,
// bytes below 0x20 as "&#xHH;", every other byte as it is.
constexpr uint64_t PrintedTextBytes(const char* text, size_t length) {
  uint64_t bytes = 0;
  for (size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '&': bytes += 5; break;   // &amp;
      case '<':
      case '>': bytes += 4; break;   // &lt; &gt;
      case '"':
      case '\'': bytes += 6; break;  // &quot; &apos;
      default: bytes += c < 0x20 ? 6 : 1; break;
    }
  }
  return bytes;
}

}  // namespace joblimits
