// tag_NotifyData: a job's alert settings.
//
// The record is a part of the job record (tag_XmlJob) and the body of the manager's
// "set jobalerts" command. The manager mails the job's alerts from it: when a server fails
// on the job, every NthTask completed tasks, and when the job completes.
#pragma once

#include <cstdint>

// Bits of tag_NotifyData::Flags.
constexpr uint32_t NOTIFY_FAILURE = 0x1;
constexpr uint32_t NOTIFY_PROGRESS = 0x2;
constexpr uint32_t NOTIFY_COMPLETION = 0x4;
constexpr uint32_t NOTIFY_SENDEMAIL = 0x8;
constexpr uint32_t NOTIFY_INCLUDESUMMARY = 0x10;

struct tag_NotifyData {
  static constexpr int kTextSize = 128;  // wide characters, terminator included

  int32_t Enabled;                  // alerts on when not 0
  uint32_t Flags;                   // NOTIFY_* bits
  int32_t NthTask;                  // task interval of the progress alert
  wchar_t EmailFrom[kTextSize];     // sender
  wchar_t EmailTo[kTextSize];       // recipients, separated by blanks or commas
  wchar_t EmailServer[kTextSize];   // mail server
};
