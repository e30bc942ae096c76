// Job reception (packet 0x0C on a manager session): the job file, the job's set-up, the
// adapter's evaluation, the answer, the archive and the launch.
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cwchar>
#include <thread>

#include "datamodel/jobs/appinfo.h"
#include "foundation/archive/scenearchive.h"
#include "foundation/core/wformat.h"
#include "foundation/system/fileops.h"
#include "foundation/system/files.h"
#include "foundation/system/resmgr.h"
#include "renderserver/core/adapterjobserver.h"
#include "renderserver/core/serversession.h"
#include "renderserver/core/theserver.h"
#include "renderserver/plugins/adapter.h"
#include "transport/filetransfer.h"

namespace {

// Resource messages of the job reception.
constexpr int kMsgReceivingJob = 1418;
constexpr int kMsgJobFileName = 1419;
constexpr int kMsgJobFileFailed = 1420;
constexpr int kMsgJobOpenFailed = 1421;
constexpr int kMsgJobLoadFailed = 1422;
constexpr int kMsgJobRefused = 1423;
constexpr int kMsgNoSpace = 1424;
constexpr int kMsgNoShare = 1425;
constexpr int kMsgAnswerFailed = 1426;
constexpr int kMsgArchiveFailed = 1427;
constexpr int kMsgArchiveCopyFailed = 1428;
constexpr int kMsgJobStart = 1429;
constexpr int kMsgApplication = 1430;
constexpr int kMsgReceiveError = 1432;
constexpr int kMsgNoPlugin = 1433;
constexpr int kMsgJobMoveFailed = 1434;
constexpr int kMsgNoJobServer = 1435;
constexpr int kMsgUnpackFailed = 1436;
constexpr int kMsgCleanFailed = 1447;
constexpr int kMsgLocalArchive = 1491;
constexpr int kMsgJobRejected = 1516;

// Limits the single write of the job response in ReceiveJob; running past it counts as an
// unanswered job, not as a broken session.
constexpr uint32_t kAnswerWaitMs = 30000;
constexpr uint32_t kLoadErrorDelayMs = 5000;
constexpr uint32_t kReportLeaveMs = 500;
constexpr size_t kCopyPiece = 1u << 20;

// Marks the calling thread as the one receiving a job for the life of the object.
class ReceptionMark {
 public:
  // Marks do not nest: the destructor stores 0 rather than the value found here, so an inner mark
  // on the same variable would end the outer one early.
  explicit ReceptionMark(std::atomic<uint32_t>& mark) : mark_(mark) { mark_.store(gCurrentThreadId()); }
  ~ReceptionMark() { mark_.store(0); }
  ReceptionMark(const ReceptionMark&) = delete;
  ReceptionMark& operator=(const ReceptionMark&) = delete;

 private:
  std::atomic<uint32_t>& mark_;
};

// Stops a file transfer once the stop-transfer flag is set.
class TransferCancel : public GSockCallBack {
 public:
  explicit TransferCancel(const std::atomic<int>& flag) : flag_(flag) {}
  // The two progress numbers are ignored; returning true asks the transfer to end, so the stop
  // takes effect at the next progress call.
  bool Progress(int, int) override { return flag_.load() != 0; }

 private:
  const std::atomic<int>& flag_;
};

}  // namespace

// Accepts a name only if it can stand as one path component: "shot_01.v2" passes, while "a/b",
// "c:d", "..", an empty text and null fail. The name must pass here before SetupJob joins it
// unchanged to the work folder path.
bool gIsSafeJobName(const wchar_t* name) {
  if (name == nullptr || name[0] == L'\0') return false;
  if (std::wcscmp(name, L".") == 0 || std::wcscmp(name, L"..") == 0) return false;
  // The loop ends before the terminator, which matters because wcschr would find a terminating
  // zero in its list and refuse every name.
  for (const wchar_t* p = name; *p != L'\0'; ++p) {
    if (*p < 0x20 || *p == 0x7F || std::wcschr(L"\\/:*?\"<>|", *p) != nullptr) return false;
  }
  return true;
}

// An adapter plug-in supplies only a loaded job, which is wrapped in an AdapterJobServer here;
// other plug-ins build their own job server. Null comes back for a null plug-in, an adapter job
// that does not load, or lack of memory.
nrCJobServer* gCreateJobServer(nrPlugin* plugin, nrXml& job, NetworkServer* server) {
  if (plugin == nullptr) return nullptr;
  auto* adapter = dynamic_cast<AdapterPlugin*>(plugin);
  if (adapter == nullptr) return plugin->JobServer(job, server);
  AdapterJob* object = adapter->LoadAdapterJob(job);
  if (object == nullptr) return nullptr;
  auto* part = new (std::nothrow) AdapterJobServer(server, object, adapter->Path());
  // Without the wrapper nothing else holds the loaded job, so it is freed here; once the wrapper
  // exists, the job is no longer this function's to delete.
  if (part == nullptr) delete object;
  return part;
}

// Deletes the files directly in the work folder and leaves its subfolders alone. ReceiveJob calls
// it before CreateReceptionFile, since the pattern matches every name and would take the new
// temporary file too. A file that cannot be removed is logged and does not stop the reception.
void TheNetworkServer::CleanWorkFolder() {
  nrSystemPath* paths = SystemPath();
  if (paths == nullptr) return;
  const std::wstring pattern = std::wstring(paths->ServerWork()) + L"*";
  g_FindFile find;
  for (bool more = find.FindFirst(pattern.c_str()); more; more = find.FindNext()) {
    if (find.IsDir()) continue;
    const std::wstring file = find.FullFileName();
    if (!RemoveFile(file)) Log()->LogRes(LOG_ERROR, kMsgCleanFailed, file);
  }
}

// False covers both a failed copy and a stopped one; FetchArchive reads stopTransfer_ afterwards
// to tell them apart.
bool TheNetworkServer::CopyArchive(const std::wstring& from, const std::wstring& to) {
  return CopyFileUnlessStopped(from, to, kCopyPiece, stopTransfer_);
}

// Replaces the current job with the received one, all under jobLock_. The job name must already
// have passed gIsSafeJobName. A failure sets JOBRESPONSE_REFUSED with a more exact flag and leaves
// what was stored so far in place; ReceiveJob then ends the attempt with DropJobLocked.
bool TheNetworkServer::SetupJob(nrCJob& job, tag_NEWJOBRESPONSE& answer, const std::wstring& tempFile) {
  SimpleLockGuard hold(jobLock_);
  // The previous job's reports leave before its job server goes: the adapter run under way
  // gets at most kReportLeaveMs to end and report (no wait when nothing runs).
  if (auto* adapter = dynamic_cast<AdapterJobServer*>(jobServer_.load())) adapter->WaitIdle(kReportLeaveMs);
  DropJobLocked(true);
  nrPlugin* plugin = PluginManager() != nullptr ? PluginManager()->CreateInstance(static_cast<nrXml&>(job)) : nullptr;
  if (plugin == nullptr) {
    answer.Flags |= JOBRESPONSE_REFUSED | JOBRESPONSE_NO_PLUGIN;
    Log()->LogRes(LOG_ERROR, kMsgNoPlugin, job.PluginName());
    return false;
  }
  plugin_ = plugin;
  // The work path is joined without a separator, so ServerWork must end in one. A job named "shot"
  // gives shot.xml, and shot.zip with JOB_ZIPARCHIVE or shot.prz without it.
  const std::wstring work = SystemPath()->ServerWork();
  const std::wstring jobFile = work + job.Name() + L".xml";
  const std::wstring archive = work + job.Name() + ((job.Flags() & JOB_ZIPARCHIVE) != 0 ? L".zip" : L".prz");
  // The rename refuses to overwrite, so a leftover file of the same name turns the job down as
  // JOBRESPONSE_BAD_FILE. errno is read at once, before another call can change it.
  if (!gRenameNoReplace(tempFile.c_str(), jobFile.c_str())) {
    const std::wstring reason = gSysErrorText(errno);
    answer.Flags |= JOBRESPONSE_REFUSED | JOBRESPONSE_BAD_FILE;
    answer.SetReason(reason.c_str());
    Log()->LogRes(LOG_ERROR, kMsgJobMoveFailed, jobFile, reason);
    return false;
  }
  // The paths are set before the job server is created, because it receives this object and can
  // ask for JobFile and ArchiveFile through it.
  SetPaths(jobFile.c_str(), archive.c_str());
  nrCJobServer* server = gCreateJobServer(plugin, job, this);
  if (server == nullptr) {
    answer.Flags |= JOBRESPONSE_REFUSED | JOBRESPONSE_NO_SERVER;
    Log()->LogRes(LOG_ERROR, kMsgNoJobServer, job.PluginName());
    return false;
  }
  jobServer_.store(server);
  jobObject_ = server->Job();
  // jobMachine_ is taken while jobLock_ is held, the same order as in LaunchJob; taking them the
  // other way round elsewhere could deadlock.
  SimpleLockGuard machine(jobMachine_);
  currentJobHandle_ = job.Handle();
  return true;
}

// Takes jobLock_ anew, since SetupJob released it before the answer and the archive transfer. The
// job may have been dropped in that time, so a missing job server or job object ends the launch
// quietly.
void TheNetworkServer::LaunchJob() {
  SimpleLockGuard hold(jobLock_);
  nrCJobServer* server = jobServer_.load();
  if (server == nullptr || jobObject_ == nullptr) return;
  Log()->LogRes(LOG_INFO, kMsgJobStart, jobObject_->Name());
  nrAppInfo* info = jobObject_->AppInfo();
  Log()->LogRes(LOG_INFO, kMsgApplication, info != nullptr ? info->AppDisplayNameShort() : L"");
  const uint32_t up = AppTimeout(kJobLaunching);
  {
    SimpleLockGuard machine(jobMachine_);
    // Timer and state change together under jobMachine_ and before LaunchApp, so a callback from
    // the job server's thread finds kJobLaunching already set. The inner scope frees jobMachine_
    // before the launch, while jobLock_ stays held.
    jobTimeoutMs_ = up;
    jobTimer_.Set(up);
    SetJobState(kJobLaunching);
  }
  server->LaunchApp();
}

// Holds the load error state on a timer of 5000 ms. Timer and state are set under one lock, so no
// other holder of it sees one without the other.
void TheNetworkServer::EnterLoadError() {
  SimpleLockGuard machine(jobMachine_);
  jobMachine_.SetTimer(kLoadErrorDelayMs);
  SetJobState(kJobLoadError);
}

// Returns the path of a newly created file, or an empty text on failure, which ReceiveJob treats
// as a failed transfer. The number keeps 20 bits: random values 1 and 2 give 1 * 1234 + 2 = 1236,
// hence $$$_srv_000004D4.tmp.
std::wstring TheNetworkServer::CreateReceptionFile(const std::wstring& work) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const unsigned number = (static_cast<unsigned>(std::rand()) * 1234u + static_cast<unsigned>(std::rand())) & 0xFFFFFu;
    const std::wstring candidate = work + fc::WFormat(L"$$$_srv_%08X.tmp", number);
    if (gCreateNewFile(candidate.c_str())) return candidate;
    // Only a name already in use is worth another number; any other error would meet the next
    // candidate as well.
    if (errno != EEXIST) break;
  }
  return std::wstring();
}

// Checks the received file step by step and passes it to SetupJob only when it opens, loads and
// has a usable name. Each refusal fills in the answer, which ReceiveJob still sends.
bool TheNetworkServer::LoadReceivedJob(nrCJob& job, tag_NEWJOBRESPONSE& answer, const std::wstring& tempFile) {
  nrSysLog* log = Log();
  const bool opened = job.OpenRead(tempFile.c_str());
  // Closed on both outcomes, so the failure return below leaves no open file behind.
  job.Close();
  if (!opened) {
    answer.Flags |= JOBRESPONSE_REFUSED | JOBRESPONSE_BAD_FILE;
    answer.SetReason(FormatRes(kMsgJobOpenFailed, {}).c_str());
    // The reason passes through "%s" so that a percent sign in it is not read as a format.
    log->Log(LOG_ERROR, L"%s", answer.Reason);
    return false;
  }
  if (!job.Load()) {
    answer.Flags |= JOBRESPONSE_REFUSED | JOBRESPONSE_BAD_FILE;
    answer.SetReason(FormatRes(kMsgJobLoadFailed, {}).c_str());
    log->Log(LOG_ERROR, L"%s", answer.Reason);
    return false;
  }
  if (!gIsSafeJobName(job.Name())) {
    // The name becomes a file name in the work folder: it must stay a plain name.
    answer.Flags |= JOBRESPONSE_REFUSED | JOBRESPONSE_BAD_FILE;
    answer.SetReason(FormatRes(kMsgJobLoadFailed, {}).c_str());
    // The manager gets the general load failure text; the offending name appears only in this
    // server's log.
    log->Log(LOG_ERROR, L"The job name \"%s\" cannot be used as a file name; the job is refused.", job.Name());
    return false;
  }
  return SetupJob(job, answer, tempFile);
}

// Lets the job server judge the job, then decides where the archive comes from. The result is a
// path for FetchArchive to copy, and an empty text is not an error in itself: the flags in answer
// tell a refusal, a job without an archive and an archive the manager must send apart. Needs a job
// server, so it runs only after SetupJob succeeded.
std::wstring TheNetworkServer::EvaluateReceivedJob(nrCJob& job, tag_NEWJOBRESPONSE& answer, const std::wstring& work) {
  nrSysLog* log = Log();
  nrCJobServer* server = jobServer_.load();
  bool accepted = false;
  // ReceiveJob catches only int, so any other exception from the job server would escape it; here
  // each one becomes a refusal.
  try {
    accepted = server->EvaluateJob(answer);
  } catch (...) {
    accepted = false;
  }
  if (!accepted) {
    if (server->IsRejected()) {
      answer.Flags |= JOBRESPONSE_REFUSED | JOBRESPONSE_REJECTED;
      log->LogRes(LOG_ERROR, kMsgJobRejected, job.PluginName());
    } else {
      answer.Flags |= JOBRESPONSE_REFUSED;
      log->LogRes(LOG_ERROR, kMsgJobRefused, job.PluginName());
    }
    return std::wstring();
  }
  const tag_XmlJob* record = job.Job();
  if (record->ArchiveSize == 0) return std::wstring();
  const uint64_t free = gWrkDiskSpace(work.c_str());
  // ExtractedSize is divided by 1024 while ArchiveSize is added as it stands, and 1024 is kept as
  // a margin. With ExtractedSize 10485760 and ArchiveSize 2000 the need is 10240 + 2000 + 1024 =
  // 13264.
  const uint64_t needed = record->ExtractedSize / 1024ull + record->ArchiveSize + 1024ull;
  if (free < needed) {
    answer.Flags |= JOBRESPONSE_REFUSED | JOBRESPONSE_NO_SPACE;
    log->LogRes(LOG_ERROR, kMsgNoSpace, static_cast<uint32_t>(free),
                static_cast<uint32_t>(needed > 0xFFFFFFFFu ? 0xFFFFFFFFu : needed));
    return std::wstring();
  }
  if ((record->Flags & JOB_IGNOREJOBSHARE) != 0 || record->JobShare[0] == L'\0') {
    answer.Flags |= JOBRESPONSE_SEND_ARCHIVE;
    return std::wstring();
  }
  std::wstring share = record->JobShare;
  // back() is valid because an empty share has returned above. Share "/jobs", handle 0x2A and name
  // "shot" lead to "/jobs/0000002A shot/shot.prz".
  if (share.back() != L'/' && share.back() != L'\\') share += L'/';
  const std::wstring extension = (record->Flags & JOB_ZIPARCHIVE) != 0 ? L".zip" : L".prz";
  const std::wstring localArchive =
      share + fc::WFormat(L"%08X %s", record->JobHandle, job.Name()) + L"/" + job.Name() + extension;
  // An unreadable share is no refusal: the manager is asked to send the archive instead, and
  // FetchArchive then uses the returned path for nothing.
  if (!gCanRead(localArchive.c_str())) {
    log->LogRes(LOG_INFO, kMsgNoShare, record->JobShare);
    answer.Flags |= JOBRESPONSE_SEND_ARCHIVE;
  }
  return localArchive;
}

// Must follow the written answer, because its JOBRESPONSE_SEND_ARCHIVE flag is what asks the
// manager for the file. A failed network transfer gives kNone, so ReceiveJob drops the job; a
// failed copy or unpacking gives kLoadError, which keeps it for EnterLoadError.
TheNetworkServer::ArchiveOutcome TheNetworkServer::FetchArchive(ServerTCPSession& session, nrCJob& job,
                                                                const tag_NEWJOBRESPONSE& answer,
                                                                const std::wstring& localArchive,
                                                                const std::wstring& work) {
  nrSysLog* log = Log();
  const std::wstring archive = ArchiveFile();
  const tag_XmlJob* record = job.Job();
  ArchiveOutcome outcome = ArchiveOutcome::kNone;
  if ((answer.Flags & JOBRESPONSE_SEND_ARCHIVE) != 0) {
    const int got = gRecvFile(&session, archive.c_str(), static_cast<int>(m_GeneralSettings.MaxBlockSize));
    if (got != 0) {
      if (stopTransfer_.load() == 0) log->LogRes(LOG_ERROR, kMsgArchiveFailed);
    } else if (stopTransfer_.load() == 0) {
      // This unpacking is not given the stop flag, so a stop that arrives meanwhile is caught only
      // by the check at the end.
      if (!nrUnPrz(archive.c_str(), work.c_str())) {
        log->LogRes(LOG_ERROR, kMsgUnpackFailed, archive);
        outcome = ArchiveOutcome::kLoadError;
      } else {
        outcome = ArchiveOutcome::kReady;
      }
    }
  } else {
    log->LogRes(LOG_DEBUG, kMsgLocalArchive, localArchive);
    // A job without an archive also comes this way, with an empty localArchive, and is ready at
    // once.
    if (record->ArchiveSize == 0) {
      outcome = ArchiveOutcome::kReady;
    } else if (CopyArchive(localArchive, archive)) {
      if (nrUnPrzEx(archive.c_str(), work.c_str(), &stopTransfer_)) {
        outcome = ArchiveOutcome::kReady;
      } else if (stopTransfer_.load() == 0) {
        log->LogRes(LOG_ERROR, kMsgUnpackFailed, archive);
        outcome = ArchiveOutcome::kLoadError;
      }
    } else if (stopTransfer_.load() == 0) {
      log->LogRes(LOG_ERROR, kMsgArchiveCopyFailed, localArchive);
      outcome = ArchiveOutcome::kLoadError;
    }
  }
  // A stop during the transfer leaves neither a job to start nor a load error.
  return stopTransfer_.load() != 0 ? ArchiveOutcome::kNone : outcome;
}

// Runs one reception from the acknowledgement to the launch. The result tells Serve whether to go
// on reading this session: a refused job keeps it open, while a failed job file transfer or a
// thrown socket error ends it.
bool TheNetworkServer::ReceiveJob(ServerTCPSession& session) {
  ReceptionMark mark(receivingThread_);
  // A flag left from an earlier stop would cancel this transfer at its first progress call.
  stopTransfer_.store(0);
  tag_NEWJOBRESPONSE answer;
  nrSysLog* log = Log();
  log->LogRes(LOG_INFO, kMsgReceivingJob, session.Peer().Address());
  CleanWorkFolder();

  const std::wstring work = SystemPath()->ServerWork();
  const std::wstring tempFile = CreateReceptionFile(work);

  bool keepSession = true;
  bool started = false;
  bool loadError = false;
  TransferCancel cancel(stopTransfer_);
  session.SetCallBack(&cancel);
  try {
    session.SendAck();
    const int blockSize = static_cast<int>(m_GeneralSettings.MaxBlockSize);
    // The acknowledgement has gone out even when no temporary file could be made; the 2 then takes
    // the failure path without reading anything.
    const int received = tempFile.empty() ? 2 : gRecvFile(&session, tempFile.c_str(), blockSize);
    if (received != 0) {
      if (stopTransfer_.load() == 0) {
        QSString::CStr text;
        gFileTransferError(received, FormatRes(kMsgJobFileName, {}).c_str(), text);
        log->LogRes(LOG_ERROR, kMsgJobFileFailed, text.Data());
      }
      keepSession = false;  // the manager is not waiting for an answer now
    } else {
      nrCJob job;
      const bool setUp = LoadReceivedJob(job, answer, tempFile);
      const std::wstring localArchive = setUp ? EvaluateReceivedJob(job, answer, work) : std::wstring();

      uint8_t bytes[kJobResponseBytes];
      gWriteJobResponse(answer, bytes);
      bool answered = false;
      try {
        // A short write counts as no answer. The inner catch keeps a throwing write from reaching
        // the outer one, which would also end the session.
        answered = session.Write(bytes, kJobResponseBytes, kAnswerWaitMs) == static_cast<int>(kJobResponseBytes);
      } catch (int) {
        answered = false;
      }
      if (!answered) {
        log->LogRes(LOG_ERROR, kMsgAnswerFailed);
      } else if ((answer.Flags & JOBRESPONSE_REFUSED) == 0 && setUp) {
        const ArchiveOutcome outcome = FetchArchive(session, job, answer, localArchive, work);
        if (outcome == ArchiveOutcome::kReady) {
          LaunchJob();
          started = true;
        } else if (outcome == ArchiveOutcome::kLoadError) {
          loadError = true;
          EnterLoadError();
        }
      }
    }
  } catch (int code) {
    if (stopTransfer_.load() == 0) log->LogRes(LOG_ERROR, kMsgReceiveError, code);
    keepSession = false;
  }
  // The callback object is local to this call while the session lives on, so the pointer is
  // cleared on the error path as well.
  session.SetCallBack(nullptr);

  // After a successful SetupJob the file has already moved to its job name, so this removes it
  // only when the reception failed earlier.
  if (!tempFile.empty()) RemoveFile(tempFile);
  // Read once, so that the drop and the report below agree. A stop drops the job even if it was
  // already launched or in load error.
  const bool stopped = stopTransfer_.load() != 0;
  if ((!started && !loadError) || stopped) {
    {
      // This thread set the job up, so it waits for the lock rather than leave the job.
      SimpleLockGuard hold(jobLock_);
      DropJobLocked(false);
    }
    if (stopped && handler_ != nullptr) handler_->SendDigit('4');
  }
  WakeMainLoop();
  return keepSession;
}
