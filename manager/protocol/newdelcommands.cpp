// The new and del verbs: log-in, queue control, job submission, restarts, clones,
// dependencies and servers of jobs, removal of jobs and servers.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "datamodel/config/programcfg.h"
#include "datamodel/jobs/job.h"
#include "foundation/archive/compress.h"
#include "foundation/core/globallog.h"
#include "foundation/core/sync.h"
#include "foundation/logs/nrsyslog.h"
#include "foundation/system/files.h"
#include "foundation/system/resmgr.h"
#include "manager/changequeue.h"
#include "manager/joblist.h"
#include "manager/jobmanager.h"
#include "manager/protocol/commandsession.h"
#include "manager/protocol/documentbudget.h"
#include "manager/protocol/protocolhost.h"
#include "manager/protocol/storereplies.h"
#include "manager/serverlink.h"
#include "manager/servermanager.h"
#include "transport/filetransfer.h"
#include "transport/socket.h"

namespace {

constexpr size_t kHeadBytes = 16;

// A job controller made for a submission that has not reached the change queue yet: it
// is discarded with its job folder unless it was handed on.
class PendingJob {
 public:
  PendingJob(ProtocolHost& host, TheJobManager* job) : host_(host), job_(job) {}
  ~PendingJob() {
    if (job_ == nullptr) return;
    SimpleLockGuard guard(host_.QueueLock());
    host_.Jobs().ReleaseName(job_->Handle());
    job_->DiscardFiles();
    delete job_;
  }
  PendingJob(const PendingJob&) = delete;
  PendingJob& operator=(const PendingJob&) = delete;

  // Discards the job with its files now; false when its job file stays (the job would come
  // back at the next start), and the job is then kept here.
  bool Discard() {
    SimpleLockGuard guard(host_.QueueLock());
    if (!job_->DiscardFiles()) return false;
    host_.Jobs().ReleaseName(job_->Handle());
    delete job_;
    job_ = nullptr;
    return true;
  }
  TheJobManager* Get() const { return job_; }
  TheJobManager* Release() {
    TheJobManager* job = job_;
    job_ = nullptr;
    return job;
  }

 private:
  ProtocolHost& host_;
  TheJobManager* job_;
};

// A body whose first bytes hold a control character (the length bytes of a compressed
// block's head) is compressed; a job document starts with text.
bool LooksCompressed(const std::string& body) {
  for (size_t i = 0; i < kHeadBytes && i < body.size(); ++i) {
    if (static_cast<unsigned char>(body[i]) < 9) return true;
  }
  return false;
}

// A document that declares UTF-8 without saying "<Encoding>utf-8" inside was written in
// the sender's ANSI code page: its declaration is changed to say so.
void MarkAnsiDocument(std::string& body) {
  if (body.find("<Encoding>utf-8") != std::string::npos) return;
  static const char kDeclared[] = "encoding=\"UTF-8\"";
  const size_t at = body.find(kDeclared);
  if (at == std::string::npos) return;
  std::memcpy(&body[at + std::strlen("encoding=\"")], "ASCII", 5);
}

}  // namespace

bool CommandSession::CmdNew() { return RunVerb(1390, [this] { RunNewOrDelNoun(); }); }

bool CommandSession::CmdDel() { return RunVerb(1366, [this] { RunNewOrDelNoun(); }); }

void CommandSession::RunNewOrDelNoun() {
  struct NounCommand {
    int verb;
    int noun;
    void (CommandSession::*run)();
  };
  static constexpr NounCommand kCommands[] = {
      {kVerbNew, kNounLogin, &CommandSession::NewLogin},
      {kVerbNew, kNounController, &CommandSession::NewController},
      {kVerbNew, kNounJob, &CommandSession::NewJob},
      {kVerbNew, kNounJobState, &CommandSession::NewJobState},
      {kVerbNew, kNounJobDepend, &CommandSession::NewJobDependency},
      {kVerbNew, kNounJobServer, &CommandSession::NewJobServer},
      {kVerbNew, kNounJobClone, &CommandSession::NewJobClone},
      {kVerbDel, kNounController, &CommandSession::DelController},
      {kVerbDel, kNounJob, &CommandSession::DelJob},
      {kVerbDel, kNounJobDepend, &CommandSession::DelJobDependency},
      {kVerbDel, kNounJobServer, &CommandSession::DelJobServer},
      {kVerbDel, kNounServer, &CommandSession::DelServer},
  };
  for (const NounCommand& command : kCommands) {
    if (command.verb == parser_.VerbId() && command.noun == parser_.NounId()) {
      (this->*command.run)();
      return;
    }
  }
  if (parser_.VerbId() == kVerbNew) {
    RefuseNoun(1386, 1387, 1388, 1389);
  } else {
    RefuseNoun(1362, 1363, 1364, 1365);
  }
}

// ---- new ----

void CommandSession::NewLogin() {
  Log(LOG_DEBUGEX, 1368, {peerText_});
  SendReply(200, 1367, {3.00});
}

void CommandSession::NewController() {
  if (host_.Clients().RequestControl(client_, parser_.Arg1YesNo())) {
    SendReply(201, 1254);
  } else {
    SendReply(200, 1369);
  }
}

void CommandSession::NewJob() {
  Log(LOG_DEBUGEX, 1079, {peerText_});
  const uint32_t size = LeadingUnsigned(parser_.Arg1());
  if (!CheckUploadSize(size, 500)) return;
  std::string body;
  if (!ReceiveBody(size, 1372, 1009, body)) return;
  if (body.size() <= kHeadBytes) {
    SendReply(500, 1381);
    return;
  }
  // The document is read within the budget of documents, held until the job is answered
  // for; a compressed one's text goes once it is parsed.
  DocumentHold hold;
  // The parsed document's nodes, given up for its compact form once the job file is
  // written, are freed after the answer (and before the hold ends).
  nrXmlFreeLater freeAfterTheAnswer;
  nrCJob job;
  {
    g_Comp inflated;
    const char* text = body.c_str();
    if (LooksCompressed(body)) {
      if (!InflateDocument(body, 1332, hold, inflated)) return;
      std::string().swap(body);
      text = inflated.Data();
    } else {
      if (!HoldPlainDocument(body, hold)) return;
      MarkAnsiDocument(body);
    }
    // A command job's task list (an entry per task, which only the servers' job type reads)
    // is stored as it came, not built as nodes: three a task, made, printed and freed
    // again on the way to the job file.
    static const std::vector<std::string> kTaskList = {"Job", "JobDetails", "cmdData", "TaskList"};
    if (!job.Parse(text, &kTaskList)) {
      SendReply(450, 1325);
      return;
    }
  }
  if (!job.Load()) {
    SendReply(500, 1380);
    return;
  }
  const std::wstring name = job.UnicodeName();
  uint32_t held = JOB_INVALID_HANDLE;
  bool duplicate = false;
  int blockSize = 0;
  std::wstring refusal;
  {
    // The name and a handle are held under the lock: a second submission of the name is
    // refused while this one is made, received and stored, before the job is listed.
    SimpleLockGuard guard(host_.QueueLock());
    duplicate = host_.Jobs().NameTaken(name.c_str());
    if (!duplicate) held = host_.Jobs().HoldNewJob(job, name.c_str(), &refusal);
    blockSize = static_cast<int>(host_.Config().m_GeneralSettings.MaxBlockSize);
  }
  if (duplicate) {
    SendReply(500, 1373, {name});
    return;
  }
  // The job is made without the lock: its job type prepares it from the whole document,
  // which takes seconds for a large one, and no other client waits for that.
  TheJobManager* made = held != JOB_INVALID_HANDLE ? host_.Jobs().MakeJob(job, held, &refusal) : nullptr;
  if (made == nullptr && held != JOB_INVALID_HANDLE) {
    SimpleLockGuard guard(host_.QueueLock());
    host_.Jobs().ReleaseName(held);
  }
  if (made == nullptr) {
    // The client learns why, as the manager's log says it (a name with a character no job
    // name may hold, a job type that cannot prepare the job), on the reply's one line.
    SendReplyText(500, refusal.empty() ? FormatRes(1374, {name}) : FormatRes(1374, {name}) + L" " + refusal);
    return;
  }
  PendingJob pending(host_, made);
  const uint32_t archiveSize = made->Record()->ArchiveSize;
  if (archiveSize != 0) {
    // Free space is counted in KiB, the archive in bytes; half as much again is kept free.
    const uint64_t freeBytes = static_cast<uint64_t>(gWrkDiskSpace(made->Folder().c_str())) * 1024u;
    const uint64_t needed = static_cast<uint64_t>(archiveSize) + archiveSize / 2;
    if (freeBytes != 0 && freeBytes < needed) {
      SendReply(500, 1375, {name});
      return;
    }
    SendReply(253, 1376);
    const int result = gRecvFile(&socket_, made->ArchivePath().c_str(), blockSize > 0 ? blockSize : 128000);
    if (result != 0) {
      QSString::CStr reason;
      gFileTransferError(result, FormatRes(1377, {}).c_str(), reason);
      LogText(LOG_ERROR, reason.Data());
      SendReply(500, 1378, {reason.Data()});
      return;
    }
  }
  // Acknowledged means stored: the job's files are on disk before the handle goes out;
  // the main loop only puts the stored job into the list. Until then the job is this
  // session's alone, and it is stored without holding up the queue (see StoreJob).
  // A job whose job file cannot be taken away again comes back at the next start: the
  // submission then stands and is answered as done.
  if (!host_.StoreJob(*made) && pending.Discard()) {
    SendReply(500, 1374, {name});
    return;
  }
  const uint32_t handle = made->Handle();
  auto* change = new GChanges();
  change->Kind = kChangeAddJob;
  change->JobHandle = static_cast<int32_t>(handle);
  change->Job = pending.Release();
  // The handle goes out once the job is in the list, where every client finds it. A job
  // that the list did not take (a manager that stops meanwhile) is stored all the same, and
  // the next start lists it.
  host_.ApplyQueued(change);
  SendReplyText(201, fc::WFormat(L"%d", static_cast<int32_t>(handle)));
}

void CommandSession::NewJobState() {
  Log(LOG_DEBUGEX, 1382, {peerText_});
  uint32_t handle = 0;
  if (!TakeJobHandle(parser_.Arg1(), handle)) return;
  bool found = false;
  bool stored = false;
  std::wstring logPath;
  std::wstring folder;
  bool logWritten = false;
  {
    SimpleLockGuard guard(host_.QueueLock());
    TheJobManager* job = host_.Jobs().FindJob(handle);
    if (job != nullptr && job->Job() != nullptr) {
      found = true;
      // A restart stops the job's servers and deletes its log, which cannot be undone: the
      // job file is written as the restart leaves the job (its tasks too) before anything
      // else happens, and when that fails the job stays as it is.
      // The new log's task status is on disk before the answer as well.
      bool restarted = false;
      stored = job->RestartStored(restarted, logWritten);
      if (restarted) {
        logPath = job->LogPath();
        folder = job->Folder();
        host_.NotifyClients(kUpdateJobRestarted, job->HandleText().c_str());
      }
    }
  }
  if (!found) {
    SendReply(404, 1293);
    return;
  }
  if (!stored) {
    SendReplyText(500, kJobNotStoredText);
    return;
  }
  // The old log's removal and the new log's entry are changes of the job's folder, which
  // is flushed the same way. The restart stands once the job file holds it, whatever these
  // flushes do (their failures are logged): it is answered as done, which is what the next
  // start finds.
  SyncJobLogFile(logPath, logWritten, host_.Log());
  SyncJobLogFile(folder, true, host_.Log());
  SendReply(200, 1254);
}

void CommandSession::NewJobDependency() { EditJobDependency(true); }

// Adds (add) or removes the dependency of the job arg1 on the job arg2; the job keeps what it
// had when it cannot be stored.
void CommandSession::EditJobDependency(bool add) {
  Log(LOG_DEBUGEX, add ? 1383 : 1359, {peerText_});
  if (!CheckControl()) return;
  const uint32_t handle = JobHandleOf(parser_.Arg1());
  const uint32_t other = JobHandleOf(parser_.Arg2());
  if (handle == 0xFFFFFFFFu || other == 0xFFFFFFFFu) {
    SendReply(450, 1292);
    return;
  }
  bool had = false;
  JobEdit edit;
  edit.find = [this, handle] { return host_.Jobs().FindJob(handle); };
  edit.apply = [&](TheJobManager& job) {
    if (!host_.Jobs().HasJob(other)) return add ? 1384 : 1293;
    had = job.Job()->FindDependency(other) >= 0;
    if (add) {
      job.Job()->AddDependency(other);
    } else {
      job.Job()->DelDependency(other);
    }
    return 0;
  };
  edit.undo = [&](TheJobManager& job) {
    if (had == add) return;
    if (add) {
      job.Job()->DelDependency(other);
    } else {
      job.Job()->AddDependency(other);
    }
  };
  // Clients refresh the job named by its handle.
  edit.done = [this](TheJobManager& job) {
    host_.NotifyClients(kUpdateJobDependencies, job.HandleText().c_str());
  };
  AnswerJobEdit(EditJob(host_.QueueLock(), edit), 200);
}

// An unknown server is refused before the job is looked for, as it always was.
bool CommandSession::KnownServer(const tag_GMAC& mac) {
  {
    SimpleLockGuard queue(host_.QueueLock());
    SimpleLockGuard servers(host_.ServerLock());
    if (host_.Servers().FindServer(mac) != nullptr) return true;
  }
  SendFailure(1289);
  return false;
}

void CommandSession::NewJobServer() {
  Log(LOG_DEBUGEX, 1385, {peerText_});
  uint32_t handle = 0;
  if (!TakeJobHandle(parser_.Arg1(), handle)) return;
  if (parser_.Arg2().empty()) {
    SendReply(450, 1288);
    return;
  }
  tag_GMAC mac{};
  gStringCondensed2Mac(parser_.Arg2().c_str(), &mac);
  if (!KnownServer(mac)) return;
  bool had = false;
  tagQstJobServer entry{};
  JobEdit edit;
  edit.find = [this, handle] { return host_.Jobs().FindJob(handle); };
  edit.apply = [&](TheJobManager& job) {
    // The server lock is taken inside the queue lock, so the server cannot go away while
    // the job takes it.
    SimpleLockGuard servers(host_.ServerLock());
    TheServerManager* server = host_.Servers().FindServer(mac);
    if (server == nullptr) return 1289;
    const tagQstJobServer* listed = job.Job()->GetServer(mac);
    had = listed != nullptr;
    if (had) entry = *listed;
    job.AddServerToJob(*server, false, true);
    return 0;
  };
  edit.undo = [&](TheJobManager& job) {
    tagQstJobServer* listed = job.Job()->GetServer(mac);
    if (had && listed != nullptr) {
      *listed = entry;
    } else if (!had) {
      job.Job()->DelServer(mac);
    }
  };
  edit.done = [this](TheJobManager& job) { host_.NotifyClients(kUpdateJob, job.HandleText().c_str()); };
  AnswerJobEdit(EditJob(host_.QueueLock(), edit), 200);
}

void CommandSession::NewJobClone() {
  Log(LOG_DEBUGEX, 1370, {peerText_});
  if (!CheckControl()) return;
  uint32_t handle = 0;
  if (!TakeJobHandle(parser_.Arg1(), handle)) return;
  bool found = false;
  int32_t copy = -1;
  {
    SimpleLockGuard guard(host_.QueueLock());
    if (TheJobManager* job = host_.Jobs().FindJob(handle)) {
      found = true;
      copy = host_.CloneJob(*job);
    }
  }
  if (!found) {
    SendReply(404, 1293);
  } else if (copy < 0) {
    SendReply(500, 1371);
  } else {
    SendReplyText(201, fc::WFormat(L"%d", copy));
  }
}

// ---- del ----

void CommandSession::DelController() {
  if (!host_.Clients().SetControlLock(client_, parser_.Arg1YesNo())) {
    SendReply(403, 1361);
    return;
  }
  SendReply(200, 1254);
}

void CommandSession::DelJob() {
  Log(LOG_INFO, 1355, {peerText_});
  if (!CheckControl()) return;
  uint32_t handle = 0;
  if (!TakeJobHandle(parser_.Arg1(), handle)) return;
  // A job this manager does not have (a wrong handle, or a job it could not load, whose
  // files stay for the next start) is not answered as deleted.
  {
    SimpleLockGuard guard(host_.QueueLock());
    if (host_.Jobs().FindJob(handle) == nullptr) {
      SendFailure(1293);
      return;
    }
  }
  auto* change = new GChanges();
  change->Kind = kChangeRemoveJob;
  change->JobHandle = static_cast<int32_t>(handle);
  // Answered once the main loop has removed the job and its removal is on disk.
  if (!host_.ApplyQueued(change)) {
    SendReplyText(500, L"The job could not be deleted.");
    return;
  }
  SendReply(200, 1254);
}

void CommandSession::DelJobDependency() { EditJobDependency(false); }

void CommandSession::DelJobServer() {
  Log(LOG_DEBUGEX, 1360, {peerText_});
  if (!CheckControl()) return;
  uint32_t handle = 0;
  if (!TakeJobHandle(parser_.Arg1(), handle)) return;
  if (parser_.Arg2().empty()) {
    SendReply(450, 1288);
    return;
  }
  tag_GMAC mac{};
  gStringCondensed2Mac(parser_.Arg2().c_str(), &mac);
  if (!KnownServer(mac)) return;
  int index = -1;
  tagQstJobServer entry{};
  std::wstring serverText;
  JobEdit edit;
  edit.find = [this, handle] { return host_.Jobs().FindJob(handle); };
  edit.apply = [&](TheJobManager& job) {
    SimpleLockGuard servers(host_.ServerLock());
    TheServerManager* server = host_.Servers().FindServer(mac);
    if (server == nullptr) return 1289;
    serverText = server->HandleStr();
    index = job.Job()->FindServer(mac);
    if (index >= 0) entry = *job.Job()->GetServer(index);
    job.Job()->DelServer(mac);
    return 0;
  };
  edit.undo = [&](TheJobManager& job) {
    // The entry goes back to its place in the list, unless it is listed again meanwhile.
    nrJServerList* list = job.ServerList();
    if (index < 0 || list == nullptr || job.Job()->FindServer(mac) >= 0) return;
    list->Insert(&entry, std::min(index, list->Count()) - 1, 1);
  };
  edit.done = [&](TheJobManager& job) {
    const std::wstring text = job.HandleText() + L" " + serverText;
    host_.NotifyClients(kUpdateServerRemovedFromJob, text.c_str());
  };
  AnswerJobEdit(EditJob(host_.QueueLock(), edit), 200);
}

void CommandSession::DelServer() {
  Log(LOG_DEBUGEX, 1357, {peerText_});
  if (parser_.Arg1().empty()) {
    SendReply(450, 1288);
    return;
  }
  tag_GMAC mac{};
  gStringCondensed2Mac(parser_.Arg1().c_str(), &mac);
  // The main loop removes a server only when it knows it and its link is down: an unknown
  // or connected server is refused here with the reason, rather than answered with a
  // success that does nothing.
  if (!KnownServer(mac)) return;
  std::wstring connected;
  {
    SimpleLockGuard guard(host_.ServerLock());
    if (TheServerManager* s = host_.Servers().FindServer(mac)) {
      if (s->Link().LinkState() != kLinkDown || s->Link().TcpOperation() != kTcpNone) {
        connected = s->Name() != nullptr && s->Name()[0] != 0 ? s->Name() : s->HandleStr();
      }
    }
  }
  if (!connected.empty()) {
    LogText(LOG_WARNING, fc::WFormat(L"%s asked to delete render server %s, which is connected: refused.",
                                     peerText_.c_str(), connected.c_str()));
    SendReplyText(403, fc::WFormat(L"Render server %s is connected: it can be deleted once it is down.",
                                   connected.c_str()));
    return;
  }
  auto* change = new GChanges();
  change->Kind = kChangeDeleteServer;
  change->Server = mac;
  if (!host_.ApplyQueued(change)) {
    SendReplyText(500, L"The render server could not be deleted.");
    return;
  }
  SendReply(200, 1254);
}
