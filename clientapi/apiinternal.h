// What connection.cpp and operations.cpp share inside the manager interface: the verb and
// noun tables of the text protocol (the same order and ids as the manager's), the lock
// guard, the progress relay, and the bounds of lines and texts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "clientapi/managerapiimp.h"

namespace clientapi_internal {

// The client's own mark for a reply that did not come; the manager never sends it.
inline constexpr int kNoReply = 550;
// The argument text of a command line is cut at this many characters.
inline constexpr size_t kMaxArgumentChars = 1024;
// Bytes of a reply line that are kept; the rest of a longer line is read and dropped.
inline constexpr size_t kMaxReplyBytes = 8192;
// The host text kept for reconnecting.
inline constexpr size_t kMaxHostChars = 255;
// FindManager: the wait for an answer, the receive buffer, the caller's address buffer.
inline constexpr uint32_t kFindManagerWaitMs = 5000;
inline constexpr size_t kDatagramRoom = 65536;
inline constexpr size_t kAddressChars = 64;
// Limits of data replies other than the general one.
inline constexpr uint32_t kControllerLimit = 102399;
inline constexpr uint32_t kServerErrorLimit = 1023;
inline constexpr uint32_t kServerErrorListLimit = 10239;
// Upload thresholds: never compressed, always compressed, and that of a new job.
inline constexpr uint32_t kNeverCompress = 0xFFFFFFFFu;
inline constexpr uint32_t kAlwaysCompress = 0;
inline constexpr uint32_t kJobCompressAbove = 102400;
// Archive blocks of a submitted job.
inline constexpr int kArchiveBlockSize = 128000;
// The job document's stream starts at this many characters.
inline constexpr int kJobStreamChars = 0x20000;

inline constexpr const wchar_t* kVerbText[] = {L"get", L"set", L"new", L"del", L"kill", L"help", L"exit"};

inline constexpr const wchar_t* kNounText[] = {
    L"compress",     L"prompt",         L"data",          L"status",        L"login",
    L"updates",      L"mgrinfo",        L"clientinfo",    L"clientcount",   L"clientlist",
    L"controller",   L"job",            L"zjob",          L"joblog",        L"jobsummary",
    L"archive",      L"jobcount",       L"jobstate",      L"jobdepend",     L"jobpriority",
    L"joblist",      L"jobserver",      L"jobdescr",      L"jobflags",      L"jobalerts",
    L"jobclone",     L"server",         L"jobsrverror",   L"srvschedule",   L"srvcount",
    L"srvstate",     L"srvlist",        L"pluglist",      L"srvgroups",     L"srvindex",
    L"srvmilist",    L"mgrmilist",      L"jobinfo",       L"jobhlist",      L"jobsrverrorlst",
    L"jobarchive",   L"resettask",      L"",              L"jobwlist",      L"jobsrvcount",
    L"mgrcfginfo",   L"mgrlogcfginfo",  L"taskmetadata",  L"taskname",      L"serverdescr",
    L"jobarchiveex", L"srvwlist"};
static_assert(sizeof(kNounText) / sizeof(kNounText[0]) == 52, "the noun table has 52 entries");

// The leading number of a text as the system's clients read it: blanks skipped, an
// optional sign, decimal digits; 0 when there are none. Values beyond 32 bits keep their
// low 32 bits, so handles written with "%u" or "%d" read back the same.
inline int32_t LeadingNumber(const wchar_t* text) {
  if (text == nullptr) return 0;
  while (*text == L' ' || *text == L'\t') ++text;
  bool negative = false;
  if (*text == L'+' || *text == L'-') negative = *text++ == L'-';
  uint32_t value = 0;
  while (*text >= L'0' && *text <= L'9') value = value * 10u + static_cast<uint32_t>(*text++ - L'0');
  return static_cast<int32_t>(negative ? 0u - value : value);
}

// Whether a line reads as a manager's reply line: three digits, then a blank or its end.
inline bool IsReplyLine(const std::wstring& line) {
  if (line.size() < 3) return false;
  for (size_t i = 0; i < 3; ++i) {
    if (line[i] < L'0' || line[i] > L'9') return false;
  }
  return line.size() == 3 || line[3] == L' ';
}

}  // namespace clientapi_internal

enum class nrManagerApiImp::Verb { Get = 0, Set, New, Del, Kill, Help, Exit };

enum class nrManagerApiImp::Noun {
  Compress = 0, Prompt, Data, Status, Login, Updates, MgrInfo, ClientInfo, ClientCount, ClientList,
  Controller, Job, ZJob, JobLog, JobSummary, Archive, JobCount, JobState, JobDepend, JobPriority,
  JobList, JobServer, JobDescr, JobFlags, JobAlerts, JobClone, Server, JobSrvError, SrvSchedule,
  SrvCount, SrvState, SrvList, PlugList, SrvGroups, SrvIndex, SrvMiList, MgrMiList, JobInfo,
  JobhList, JobSrvErrorLst, JobArchive, ResetTask, Unknown, JobWList, JobSrvCount, MgrCfgInfo,
  MgrLogCfgInfo, TaskMetadata, TaskName, ServerDescr, JobArchiveEx, SrvWList
};

// Holds the interface's lock; the outermost guard of a thread deletes the listeners that
// were let go of meanwhile, after releasing the lock.
class nrManagerApiImp::ApiLock {
 public:
  explicit ApiLock(nrManagerApiImp& api);
  ~ApiLock();
  ApiLock(const ApiLock&) = delete;
  ApiLock& operator=(const ApiLock&) = delete;

 private:
  nrManagerApiImp& api_;
};

// The command socket's progress callback: passes transfers on to the client's Progress
// while enabled (Connect with notifications enables it; every command start disables it).
class nrManagerApiImp::Relay : public GSockCallBack {
 public:
  explicit Relay(nrManagerApiImp& api) : api_(api) {}
  bool Progress(int total, int done) override;
  void Reset();

  uint32_t expected = 0;  // the transfer's total when known
  uint32_t running = 0;
  bool lastAnswer = false;
  bool enabled = false;

 private:
  nrManagerApiImp& api_;
};

template <class Body>
bool nrManagerApiImp::Exchange(Body&& body) {
  ApiLock guard(*this);
  if (!BeginCommand()) return false;
  try {
    return body();
  } catch (int code) {
    SocketFailure(code);
    return false;
  }
}
