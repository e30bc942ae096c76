// The job record (tag_XmlJob), one entry of a job's server list (tagQstJobServer), the
// job flag bits, and the ASCII-safe form of job names.
//
// tag_XmlJob is a plain record, copied whole by the job objects and by the clients' job
// caches. Its texts are fixed arrays of 256 wide characters with a terminating zero, so
// they hold at most 255 characters.
//
// ASCII-safe names. The job name as given is kept in UnicodeName. Name holds the same text
// when it is plain ASCII, else "UTF16_" followed by the Base64 text (RFC 4648 alphabet) of
// the name's UTF-16LE bytes, with "/" written as "." and without "=" padding. A plain name
// that itself begins with "UTF16_" is escaped too, so a reader always decodes exactly
// what was given. Since the escaped form must fit Name (255 characters), a name that needs
// escaping holds at most 93 UTF-16 units.
#pragma once

#include <cstdint>
#include <string>

#include "datamodel/jobs/notifydata.h"
#include "foundation/core/timetext.h"

// Job record versions, one per job class.
constexpr uint32_t JOB_VERSION_222 = 222;    // nrCJob
constexpr uint32_t JOB_VERSION_230 = 230;    // nrCJob2
constexpr uint32_t JOB_VERSION_300 = 300;    // nrCJob3
constexpr uint32_t JOB_VERSION_2010 = 2010;  // nrCJob2010

// The handle of a job that the manager has not numbered.
constexpr uint32_t JOB_INVALID_HANDLE = 0xFFFFFFFFu;

// Job flag bits.
constexpr uint32_t JOB_NONCONCURRENT = 0x1;
constexpr uint32_t JOB_NONSTOPPABLE = 0x2;
constexpr uint32_t JOB_ALLSERVERS = 0x4;      // every server may work on the job
constexpr uint32_t JOB_SUSPENDED = 0x8;       // written as Active = "No"
constexpr uint32_t JOB_COMPLETE = 0x10;
constexpr uint32_t JOB_IGNOREJOBSHARE = 0x20;
constexpr uint32_t JOB_HASDEPENDENCIES = 0x40;
constexpr uint32_t JOB_ZIPARCHIVE = 0x80;
constexpr uint32_t JOB_LEAVEINQUEUE = 0x100;
constexpr uint32_t JOB_ARCHIVEWHENDONE = 0x200;
constexpr uint32_t JOB_DELETEWHENDONE = 0x400;
constexpr uint32_t JOB_OVERRIDEBLOCKINGTASKS = 0x800;
constexpr uint32_t JOB_ENABLEBLOCKINGTASKS = 0x1000;
constexpr uint32_t JOB_ARCHIVEAFTERDAYS = 0x8000;   // version 230 and later
constexpr uint32_t JOB_DELETEAFTERDAYS = 0x10000;   // version 230 and later

constexpr int kJobTextSize = 256;  // wide characters of every text of the record
// How a U+0000 read in a job name is shown (the symbol for null): no text field can hold it.
constexpr wchar_t kNulShown = 0x2400;

struct tag_XmlJob {
  uint32_t Version;                      // JOB_VERSION_*
  uint32_t Flags;                        // JOB_* bits
  uint32_t JobHandle;                    // JOB_INVALID_HANDLE until the manager gives one
  wchar_t UnicodeName[kJobTextSize];     // the name as given
  wchar_t Name[kJobTextSize];            // the ASCII-safe name
  wchar_t Description[kJobTextSize];
  wchar_t User[kJobTextSize];
  wchar_t Computer[kJobTextSize];
  wchar_t JobShare[kJobTextSize];        // empty when none
  tag_GTIME LastUpdated;                 // time of the last save
  tag_GTIME Submitted;
  tag_GTIME Started;                     // zero until started
  tag_GTIME Ended;                       // zero until ended
  int32_t ServerEntryCount;
  tag_NotifyData Alerts;
  int32_t JobPriority;
  int32_t DependencyCount;
  wchar_t Encoding[kJobTextSize];        // as read; the writer always writes "utf-8"
  int32_t NumberTasks;
  int32_t TasksCompleted;
  wchar_t PlugName[kJobTextSize];        // the job's plug-in (adapter) type
  uint32_t PlugVersion;
  uint32_t ArchiveSize;                  // bytes; 0 = no archive recorded
  uint32_t ExtractedSize;
  // How often the manager restarted the job (0 for a job never restarted): stored with each
  // restart, so that a run handed out before a restart is told from one handed out after it
  // by any later start of the manager.
  uint32_t Restarts;
};

// One entry of a job's server list. Entries are zero-filled before their fields are set.
struct tagQstJobServer {
  tag_GMAC SrvHandle;          // the server's identity
  uint32_t SrvStatus;          // not carried by the job description
  bool SrvActive;              // the server may work on the job
  float SrvTaskTime;           // hours spent on the job's tasks
  int32_t SrvTaskTotal;        // tasks done
  uint32_t SrvContextSwitch;   // measured cost of the server's switch to the job (ms)
  bool SrvRTFailed;            // the server failed on the job
  uint32_t SrvRestarts;        // the job's Restarts when the server was last handed a block of it
  // The manager's own bookkeeping, not carried by the job description.
  tag_GTIME SrvFailTime;       // when the server last failed on the job
  int32_t SrvRetryCount;       // failures counted towards the retry limit
  float SrvAvgTaskSeconds;     // average seconds per task
};

// The prefix of an escaped name.
extern const wchar_t* const kJobNameEscapePrefix;  // "UTF16_"

// Whether a name as given is stored escaped: it holds a character of 128 or above, or
// begins with "UTF16_".
bool JobNameNeedsEscape(const wchar_t* name);
// "UTF16_" + the Base64 text of the name's UTF-16LE bytes ("/" as ".", no padding).
std::wstring EscapeJobName(const wchar_t* name);
// Decodes an escaped name (the text including its "UTF16_" prefix). False for a text
// without the prefix, with a character outside the alphabet, with an odd byte count, or
// whose UTF-16 holds an unpaired surrogate or a zero unit; out is then empty.
bool DecodeJobName(const wchar_t* escaped, std::wstring& out);
// The ASCII-safe form of a name as given: the name itself or its escaped form. False when
// that form would not fit a record text (255 characters).
bool MakeSafeJobName(const wchar_t* name, std::wstring& out);

// Copies text into a record field of fieldSize characters (terminator included). False,
// with the field unchanged, when the text does not fit; null copies the empty text.
bool CopyJobText(wchar_t* field, size_t fieldSize, const wchar_t* text);
// Copies at most fieldSize - 1 characters of text (null: empty), always terminated.
void CopyJobTextCut(wchar_t* field, size_t fieldSize, const wchar_t* text);

// A zero-filled record of the given version with no handle.
void InitJobRecord(tag_XmlJob& job, uint32_t version);
