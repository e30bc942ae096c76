// The set verb: session settings, the client's registration, jobs, servers, server groups
// and the manager's settings. Changes the main loop must make are queued as change
// requests and answered once it has carried them out; the others are made here under the
// queue lock or the server lock. A change is answered as done once it is stored; one that
// cannot be stored is undone and answered 500. An edit of a job writes its job file after
// the queue lock is released (EditJob), and a change of the task status has its job-log
// lines flushed to disk without it. Replies are sent after the locks are released.
#include <cstring>

#include "datamodel/jobs/job.h"
#include "datamodel/records/inforecords.h"
#include "datamodel/records/recordlists.h"
#include "datamodel/servers/servergroups.h"
#include "foundation/archive/compress.h"
#include "foundation/core/globallog.h"
#include "foundation/core/sync.h"
#include "foundation/core/textcodec.h"
#include "foundation/logs/nrsyslog.h"
#include "foundation/system/resmgr.h"
#include "manager/changequeue.h"
#include "manager/joblist.h"
#include "manager/jobmanager.h"
#include "manager/protocol/commandsession.h"
#include "manager/protocol/documentbudget.h"
#include "manager/protocol/protocolhost.h"
#include "manager/protocol/storereplies.h"
#include "datamodel/config/wirerecords.h"
#include "manager/servermanager.h"
#include "transport/socket.h"

namespace {

// The most UTF-16 units of a job description that a change request carries.
constexpr size_t kDescriptionUnits = 255;

// Whether a server of the job's list is active for it and working on it now.
bool IsRendering(ProtocolHost& host, TheJobManager& job) {
  nrJServerList* list = job.ServerList();
  if (list == nullptr) return false;
  for (int i = 0; i < list->Count(); ++i) {
    const tagQstJobServer& e = (*list)[i];
    TheServerManager* s = host.Servers().FindServer(e.SrvHandle);
    if (e.SrvActive && s != nullptr && s->WorksOn(&job)) return true;
  }
  return false;
}

// A job as it stood before a change, to put it back when the change could not be stored:
// its document (with the record and the server and dependency lists) and its task table.
class JobBefore {
 public:
  explicit JobBefore(TheJobManager& job) : job_(job) {
    nrCJob* live = job.Job();
    live->Save();  // the document as the record stands now
    document_.Copy(*live);
    live->Compact();
    if (nrTaskManager* tasks = job.Tasks()) {
      for (int i = 0; i < tasks->TaskCount(); ++i) tasks_.push_back((*tasks)[i]);
      for (int i = 0; i < tasks->TaskNamesCount(); ++i) {
        tag_nrTaskName name{};
        if (tasks->GetTaskName(i, name)) names_.push_back(name);
      }
    }
  }
  JobBefore(const JobBefore&) = delete;
  JobBefore& operator=(const JobBefore&) = delete;

  void Restore(TheJobList& jobs) {
    nrCJob* live = job_.Job();
    live->Copy(document_);
    live->Load();
    live->Compact();
    jobs.RecordChanged(&job_);
    if (nrTaskManager* tasks = job_.Tasks()) {
      tasks->DeleteAll();
      for (const tagJOBTASKS& task : tasks_) tasks->AddTask(task);
      for (const tag_nrTaskName& name : names_) tasks->AddTaskName(name);
    }
  }

 private:
  TheJobManager& job_;
  nrXml document_;
  std::vector<tagJOBTASKS> tasks_;
  std::vector<tag_nrTaskName> names_;
};

GChanges* JobChange(int kind, uint32_t handle) {
  auto* change = new GChanges();
  change->Kind = kind;
  change->JobHandle = static_cast<int32_t>(handle);
  return change;
}

}  // namespace

void CommandSession::AnswerJobEdit(int result, int doneCode) {
  if (result == kJobEditStored) {
    SendReply(doneCode, 1254);
  } else if (result == kJobEditNotStored) {
    SendReplyText(500, kJobNotStoredText);
  } else {
    SendFailure(result == kJobEditNoJob ? 1293 : result);
  }
}

bool CommandSession::ApplyJobChange(GChanges* change) {
  // A change of a job this manager does not have (a wrong handle, or a job it could not
  // load) is refused as such: answered as done, a suspension or resumption the client
  // counts on would stand nowhere.
  bool known = false;
  {
    SimpleLockGuard guard(host_.QueueLock());
    known = host_.JobOrPending(static_cast<uint32_t>(change->JobHandle)) != nullptr;
  }
  if (!known) {
    delete change;
    SendFailure(1293);
    return false;
  }
  if (host_.ApplyChange(change)) return true;
  SendReplyText(500, kJobNotStoredText);
  return false;
}

bool CommandSession::CmdSet() {
  return RunVerb(1354, [this] {
    switch (parser_.NounId()) {
      case kNounCompress:
      case kNounPrompt:
      case kNounData: SetSessionFlag(parser_.NounId()); break;
      case kNounUpdates:
        Log(LOG_DEBUGEX, 1327, {peerText_});
        if (CheckControl()) SendReply(201, 1254);
        break;
      case kNounClientInfo: SetClientInfo(); break;
      case kNounController: SetController(); break;
      case kNounJob: SetJob(false); break;
      case kNounZJob: SetJob(true); break;
      case kNounJobState: SetJobState(); break;
      case kNounJobPriority: SetJobPriority(); break;
      case kNounJobDepend: SetJobDependencies(); break;
      case kNounJobDescr: SetJobDescription(); break;
      case kNounJobFlags: SetJobFlags(); break;
      case kNounJobAlerts: SetJobAlerts(); break;
      case kNounJobArchive: SetJobArchive(); break;
      case kNounResetTask: SetResetTask(); break;
      case kNounJobSrvCount: SetJobServerCount(); break;
      case kNounTaskMetadata: SetTaskMetadata(); break;
      case kNounTaskName: SetTaskNames(); break;
      case kNounSrvSchedule: SetServerSchedule(); break;
      case kNounSrvGroups: SetServerGroups(); break;
      case kNounSrvIndex: SetServerIndex(); break;
      case kNounServerDescr: SetServerDescription(); break;
      case kNounMgrCfgInfo: SetSettingsRecord(); break;
      case kNounMgrLogCfgInfo: SetLogSettingsRecord(); break;
      default: RefuseNoun(1350, 1351, 1352, 1353); break;
    }
  });
}

// ---- Session settings and the client ----

void CommandSession::SetSessionFlag(int noun) {
  if (noun == kNounCompress) {
    Log(LOG_DEBUGEX, 1316, {peerText_});
    compress_ = parser_.Arg1YesNo();
    SendReply(201, 1317, {FormatRes(compress_ ? 1258 : 1259, {})});
  } else if (noun == kNounPrompt) {
    Log(LOG_DEBUGEX, 1318, {peerText_});
    prompt_ = parser_.Arg1YesNo();
    SendReply(201, 1319, {FormatRes(prompt_ ? 1258 : 1259, {})});
  } else {
    Log(LOG_DEBUGEX, 1320, {peerText_});
    dataMode_ = !parser_.Arg1().empty() && parser_.Arg1()[0] == L'x' ? 0 : 1;
    SendReply(201, 1321, {dataMode_ == 0 ? std::wstring(L"xml") : FormatRes(1257, {})});
  }
}

void CommandSession::SetClientInfo() {
  Log(LOG_DEBUGEX, 1322, {peerText_});
  const uint32_t size = LeadingUnsigned(parser_.Arg1());
  if (!CheckUploadSize(size, 450)) return;
  std::string body;
  if (!ReceiveBody(size, 1260, 1009, body)) return;
  DocumentHold hold;
  if (!HoldPlainDocument(body, hold)) return;
  nrCClientInfo info;
  if (!info.Parse(body.c_str())) {
    SendReply(450, 1325);
    return;
  }
  if (!info.Load()) {
    SendReply(450, 1324);
    return;
  }
  // Only what the client may say of itself is taken: its id and queue control stay the
  // manager's (a client cannot give itself control by sending Controler).
  client_.Info.Version = info.Info.Version;
  client_.Info.UdpPort = info.Info.UdpPort;
  client_.Info.SysInfo = info.Info.SysInfo;
  if (client_.Info.UdpPort != 0) {
    client_.Address = peer_;
    client_.Address.SetPort(static_cast<uint16_t>(client_.Info.UdpPort));
    host_.UpdateClient(client_);
    Log(LOG_DEBUG, 1323, {peerText_, client_.Info.UdpPort});
  }
  SendReply(200, 1254);
}

void CommandSession::SetController() {
  // Only the holder's answer counts (the registry ignores any other answerer).
  host_.Clients().AnswerControl(&client_, parser_.Arg1YesNo());
  SendReply(200, 1254);
}

// ---- Jobs ----

void CommandSession::SetJob(bool compressed) {
  Log(LOG_DEBUGEX, 1330, {peerText_});
  const uint32_t size = LeadingUnsigned(parser_.Arg1());
  if (!CheckUploadSize(size, 450)) return;
  std::string body;
  if (!ReceiveBody(size, 1260, 1335, body)) return;
  // The document is read within the budget of documents, held until the change is
  // answered; a compressed one's text goes once it is parsed.
  DocumentHold hold;
  nrCJob loaded;
  {
    g_Comp inflated;
    const char* text = body.c_str();
    if (compressed) {
      if (!InflateDocument(body, 1332, hold, inflated)) return;
      std::string().swap(body);
      text = inflated.Data();
    } else if (!HoldPlainDocument(body, hold)) {
      return;
    }
    if (!loaded.Parse(text)) {
      SendReply(500, 1331);
      return;
    }
  }
  if (!loaded.Load()) {
    SendReply(500, 1334);
    return;
  }
  const uint32_t handle = loaded.Handle();
  const bool restart = LeadingInt(parser_.Arg2()) != 0;
  int failure = 0;
  std::wstring logPath;
  std::wstring folder;
  bool logWritten = false;
  {
    SimpleLockGuard guard(host_.QueueLock());
    TheJobManager* job = host_.JobOrPending(handle);
    if (job == nullptr || job->Job() == nullptr) {
      failure = 1293;
    } else if (IsRendering(host_, *job)) {
      failure = 1333;
    } else {
      JobBefore before(*job);
      nrCJob* live = job->Job();
      const int32_t tasksBefore = job->Record()->NumberTasks;
      const std::wstring groupBefore = job->GroupName();
      const uint32_t restartsBefore = job->Restarts();
      live->Copy(loaded);
      live->Load();
      // The restart count is the manager's: a document without it must not make the runs
      // handed out before the job's last restart count as the job's again.
      job->Record()->Restarts = restartsBefore;
      // The name, priority, submission time and group may be new: the queue's indexes follow.
      host_.Jobs().RecordChanged(job);
      nrTaskManager* tasks = job->Tasks();
      const int32_t tasksNow = job->Record()->NumberTasks;
      if (tasksNow != tasksBefore && tasks != nullptr) {
        tasks->DeleteAll();
        for (int32_t i = 1; i <= tasksNow; ++i) {
          tagJOBTASKS task{};
          task.State = TASK_WAITING;
          task.hTask = static_cast<uint32_t>(i);
          tasks->AddTask(task);
        }
      }
      if (job->GroupName() != groupBefore && job->ServerList() != nullptr) job->ServerList()->Reset();
      if (tasks != nullptr) tasks->ResetAssigned();
      bool restarted = false;
      // A restart is stored as it leaves the job (all its tasks waiting, whatever table the
      // client sent) before it is made and answered, as `new jobstate` stores it.
      const bool stored = restart ? job->RestartStored(restarted, logWritten) : job->Save(false);
      if (!stored) {
        before.Restore(host_.Jobs());
        failure = kJobNotStored;
      } else {
        if (!restart) job->WriteTaskStatus();
        logPath = job->LogPath();
        folder = job->Folder();
        host_.NotifyClients(kUpdateJobRestarted, job->HandleText().c_str());
      }
    }
  }
  if (failure == kJobNotStored) {
    SendReplyText(500, kJobNotStoredText);
    return;
  }
  if (failure != 0) {
    SendFailure(failure);
    return;
  }
  // The restarted job's new log and the folder entries it changed are flushed the same way.
  // The restart stands once the job file holds it, whatever these flushes do (their
  // failures are logged): it is answered as done, which is what the next start finds.
  if (restart) {
    SyncJobLogFile(logPath, logWritten, host_.Log());
    SyncJobLogFile(folder, true, host_.Log());
  }
  SendReply(201, 1254);
}

void CommandSession::SetJobState() {
  Log(LOG_DEBUGEX, 1329, {peerText_});
  uint32_t handle = 0;
  if (!TakeJobHandle(parser_.Arg1(), handle, true)) return;
  const bool suspend = LeadingInt(parser_.Arg2()) != 0;
  GChanges* change = JobChange(kChangeJobState, handle);
  change->Data[0] = suspend ? 1 : 0;
  if (!ApplyJobChange(change)) return;
  LogText(LOG_INFO, fc::WFormat(L"%s Job command received from %s.", suspend ? L"Suspend" : L"Resume",
                                peerText_.c_str()));
  SendReply(200, 1254);
}

void CommandSession::SetJobPriority() {
  Log(LOG_DEBUGEX, 1328, {peerText_});
  if (!CheckControl()) return;
  uint32_t handle = 0;
  if (!TakeJobHandle(parser_.Arg1(), handle, true)) return;
  const int32_t priority = LeadingInt(parser_.Arg2());
  int32_t before = 0;
  JobEdit edit;
  edit.find = [this, handle] { return host_.Jobs().FindJob(handle); };
  edit.apply = [&](TheJobManager& job) {
    before = job.Record()->JobPriority;
    host_.Jobs().SetPriority(handle, priority);
    return 0;
  };
  edit.undo = [&](TheJobManager&) { host_.Jobs().SetPriority(handle, before); };
  edit.done = [&](TheJobManager& job) {
    const std::wstring text = job.HandleText();
    host_.NotifyClients(kUpdateQueueOrder, nullptr);
    host_.NotifyClients(kUpdateJob, text.c_str());
    host_.NotifyClients(kUpdateJobPriority, fc::WFormat(L"%s %d", text.c_str(), priority).c_str());
  };
  AnswerJobEdit(EditJob(host_.QueueLock(), edit), 200);
}

void CommandSession::SetJobDependencies() {
  Log(LOG_DEBUGEX, 1485, {peerText_});
  if (!CheckControl()) return;
  uint32_t handle = 0;
  if (!TakeJobHandle(parser_.Arg2(), handle)) return;
  const uint32_t size = LeadingUnsigned(parser_.Arg1());
  if (!CheckUploadSize(size, 450)) return;
  std::string body;
  if (!ReceiveBody(size, 1260, 1488, body)) return;
  DocumentHold hold;
  if (!HoldPlainDocument(body, hold)) return;
  nrCJobDependency dependencies;
  if (!dependencies.Parse(body.c_str())) {
    SendReply(500, 1487);
    return;
  }
  if (!dependencies.Load()) {
    SendReply(500, 1486);
    return;
  }
  // Kept in the job file, so the dependencies survive a restart of the manager.
  const auto listed = [](nrCJob& live) {
    std::vector<uint32_t> handles;
    for (int i = 0; i < live.Dependencies()->Count(); ++i) handles.push_back((*live.Dependencies())[i]);
    return handles;
  };
  const auto replace = [&listed](nrCJob& live, const auto& to, int count) {
    for (uint32_t h : listed(live)) live.DelDependency(h);
    for (int i = 0; i < count; ++i) live.AddDependency(to[i]);
  };
  std::vector<uint32_t> old;
  JobEdit edit;
  edit.find = [this, handle] { return host_.Jobs().FindJob(handle); };
  edit.apply = [&](TheJobManager& job) {
    old = listed(*job.Job());
    replace(*job.Job(), dependencies, dependencies.Count());
    return 0;
  };
  edit.undo = [&](TheJobManager& job) { replace(*job.Job(), old, static_cast<int>(old.size())); };
  edit.done = [this](TheJobManager& job) {
    host_.NotifyClients(kUpdateJob, job.HandleText().c_str());
    host_.NotifyClients(kUpdateJobDependencies, job.HandleText().c_str());
  };
  AnswerJobEdit(EditJob(host_.QueueLock(), edit), 201);
}

void CommandSession::SetJobDescription() {
  Log(LOG_DEBUGEX, 1345, {peerText_});
  std::wstring text;
  if (!parser_.RestAfterWords(3, text)) {
    SendReply(450, 1346);
    return;
  }
  uint32_t handle = 0;
  if (!TakeJobHandle(parser_.Arg1(), handle)) return;
  // The request carries the text as UTF-16LE, at most 255 units and a zero unit.
  const size_t keep = fc::WideLengthWithinUtf16Units(text.c_str(), kDescriptionUnits);
  const std::string units = fc::WideToUtf16LE(text.c_str(), keep);
  GChanges* change = JobChange(kChangeJobDescription, handle);
  std::memcpy(change->Data, units.data(), std::min(units.size(), sizeof change->Data - 2));
  if (!ApplyJobChange(change)) return;
  SendReply(200, 1254);
}

void CommandSession::SetJobFlags() {
  Log(LOG_DEBUGEX, 1347, {peerText_});
  uint32_t handle = 0;
  if (!TakeJobHandle(parser_.Arg1(), handle, true)) return;
  const uint32_t flags = LeadingUnsigned(parser_.Arg2());
  GChanges* change = JobChange(kChangeJobFlags, handle);
  std::memcpy(change->Data, &flags, sizeof flags);
  if (!ApplyJobChange(change)) return;
  SendReply(200, 1254);
}

void CommandSession::SetJobAlerts() {
  Log(LOG_DEBUGEX, 1341, {peerText_});
  if (!CheckControl()) return;
  uint32_t handle = 0;
  if (!TakeJobHandle(parser_.Arg2(), handle)) return;
  const uint32_t size = LeadingUnsigned(parser_.Arg1());
  if (!CheckUploadSize(size, 450)) return;
  std::string body;
  if (!ReceiveBody(size, 1260, 1344, body)) return;
  DocumentHold hold;
  if (!HoldPlainDocument(body, hold)) return;
  nrCNotifyData document;
  tag_NotifyData alerts{};
  if (!document.Parse(body.c_str())) {
    SendReply(500, 1343);
    return;
  }
  if (!document.Load(alerts)) {
    SendReply(500, 1342);
    return;
  }
  // The alerts survive a restart; clients hear of them once they are stored (update 2).
  tag_NotifyData before{};
  JobEdit edit;
  edit.find = [this, handle] { return host_.Jobs().FindJob(handle); };
  edit.apply = [&](TheJobManager& job) {
    before = job.Job()->Job()->Alerts;
    job.Job()->SetNotifications(alerts);
    return 0;
  };
  edit.undo = [&](TheJobManager& job) { job.Job()->SetNotifications(before); };
  edit.done = [this](TheJobManager& job) { host_.NotifyClients(kUpdateJob, job.HandleText().c_str()); };
  AnswerJobEdit(EditJob(host_.QueueLock(), edit), 201);
}

void CommandSession::SetJobArchive() {
  Log(LOG_DEBUGEX, 1489, {peerText_});
  if (!CheckControl()) return;
  uint32_t handle = 0;
  if (!TakeJobHandle(parser_.Arg1(), handle)) return;
  const uint32_t op = LeadingUnsigned(parser_.Arg2());
  if (op > 2) {
    SendReply(450, 1006);
    return;
  }
  if (op == 1) {
    bool pending = false;
    {
      SimpleLockGuard guard(host_.QueueLock());
      pending = host_.Jobs().FindJob(handle) == nullptr && host_.JobOrPending(handle) != nullptr;
    }
    // A job answered for but still waiting for the main loop to list it is archived once it
    // is listed (archiving works on the list and the job's folder).
    if (pending) {
      auto* change = new GChanges();
      change->Kind = kChangeJobsListed;
      host_.ApplyQueued(change);
    }
  }
  bool ok = false;
  {
    SimpleLockGuard guard(host_.QueueLock());
    if (op == 0) {
      ok = host_.RestoreArchivedJob(handle);
    } else if (op == 1) {
      ok = host_.ArchiveJob(handle);
    } else {
      ok = host_.DeleteArchivedJob(handle);
    }
  }
  if (!ok) {
    SendReply(404, 1293);
    return;
  }
  SendReply(200, 1254);
}

void CommandSession::SetResetTask() {
  Log(LOG_DEBUGEX, 1495, {peerText_});
  if (!CheckControl()) return;
  uint32_t handle = 0;
  if (!TakeJobHandle(parser_.Arg1(), handle, true)) return;
  const uint32_t id = LeadingUnsigned(parser_.Arg2());
  bool found = false;
  std::wstring logPath;
  bool logWritten = false;
  {
    SimpleLockGuard guard(host_.QueueLock());
    TheJobManager* job = host_.Jobs().FindJob(handle);
    nrTaskManager* tasks = job != nullptr ? job->Tasks() : nullptr;
    const int index = tasks != nullptr ? tasks->FindTask(id) : -1;
    if (index >= 0) {
      found = true;
      tagJOBTASKS& task = (*tasks)[index];
      if (task.State == TASK_EXCLUDED) task.State = TASK_WAITING;
      if (task.State != TASK_COMPLETE) task.Elapsed = 0;  // the error count of a task not done
      job->WriteTaskStatus();
      logWritten = job->FlushJobLog();
      logPath = job->LogPath();
      const std::wstring text = job->HandleText();
      host_.NotifyClients(kUpdateJob, text.c_str());
      host_.NotifyClients(kUpdateJobRestarted, text.c_str());
    }
  }
  if (!found) {
    SendReply(404, 1293);
    return;
  }
  // The task status is what a restart recovers the tasks from: on disk before the answer.
  if (!SyncJobLogFile(logPath, logWritten, host_.Log())) {
    SendReplyText(500, kJobLogNotStoredText);
    return;
  }
  SendReply(200, 1254);
}

void CommandSession::SetJobServerCount() {
  if (!CheckControl()) return;
  uint32_t handle = 0;
  if (!TakeJobHandle(parser_.Arg1(), handle, true)) return;
  const uint32_t count = LeadingUnsigned(parser_.Arg2());
  GChanges* change = JobChange(kChangeJobServerCount, handle);
  std::memcpy(change->Data, &count, sizeof count);
  if (!ApplyJobChange(change)) return;
  SendReply(200, 1254);
}

void CommandSession::SetTaskMetadata() {
  uint32_t handle = 0;
  if (!TakeJobHandle(parser_.Arg2(), handle)) return;
  const uint32_t size = LeadingUnsigned(parser_.Arg1());
  if (!CheckUploadSize(size, 500)) return;
  std::string body;
  if (!ReceiveBody(size, 1260, 1335, body)) return;
  DocumentHold hold;
  std::wstring text;
  {
    g_Comp inflated;
    if (!InflateDocument(body, 1332, hold, inflated)) return;
    std::string().swap(body);
    gToWide(text, inflated.Data(), socket_.CodePage());
  }
  int failure = 0;
  std::wstring logPath;
  bool logWritten = false;
  {
    SimpleLockGuard guard(host_.QueueLock());
    TheJobManager* job = host_.Jobs().FindJob(handle);
    if (job == nullptr) {
      failure = 1293;
    } else if (job->Tasks() == nullptr) {
      failure = 1509;
    } else {
      job->Tasks()->UpdateState(text.c_str());
      job->WriteTaskStatus();
      logWritten = job->FlushJobLog();
      logPath = job->LogPath();
    }
  }
  if (failure != 0) {
    SendFailure(failure);
    return;
  }
  // The task status is what a restart recovers the tasks from: on disk before the answer.
  if (!SyncJobLogFile(logPath, logWritten, host_.Log())) {
    SendReplyText(500, kJobLogNotStoredText);
    return;
  }
  SendReply(201, 1254);
}

void CommandSession::SetTaskNames() {
  Log(LOG_DEBUGEX, 1507, {peerText_});
  uint32_t handle = 0;
  if (!TakeJobHandle(parser_.Arg2(), handle)) return;
  const uint32_t size = LeadingUnsigned(parser_.Arg1());
  if (!CheckUploadSize(size, 500)) return;
  // A body too short for one record per task is refused before it is sent.
  int failure = 0;
  {
    SimpleLockGuard guard(host_.QueueLock());
    TheJobManager* job = host_.JobOrPending(handle);
    if (job == nullptr) {
      failure = 1293;
    } else if (job->Tasks() == nullptr || job->Tasks()->TaskCount() == 0) {
      failure = 1509;
    } else if (size < static_cast<uint64_t>(job->Tasks()->TaskCount()) * kTaskNameRecordSize) {
      failure = 1326;
    }
  }
  if (failure != 0) {
    SendFailure(failure);
    return;
  }
  std::string body;
  if (!ReceiveBody(size, 1260, 1009, body)) return;
  {
    SimpleLockGuard guard(host_.QueueLock());
    TheJobManager* job = host_.JobOrPending(handle);
    nrTaskManager* tasks = job != nullptr ? job->Tasks() : nullptr;
    if (job == nullptr) {
      failure = 1293;
    } else if (tasks == nullptr) {
      failure = 1509;
    } else {
      const int count = tasks->TaskCount();
      if (body.size() < static_cast<size_t>(count) * kTaskNameRecordSize) {
        failure = 1508;  // the table grew while the body was on its way
      } else {
        std::vector<tag_nrTaskName> before;
        for (int i = 0; i < tasks->TaskNamesCount(); ++i) {
          tag_nrTaskName name{};
          if (tasks->GetTaskName(i, name)) before.push_back(name);
        }
        tasks->ResetTaskNames();
        for (int i = 0; i < count && failure == 0; ++i) {
          uint32_t value = 0;
          std::wstring name;
          ReadTaskNameRecord(reinterpret_cast<const uint8_t*>(body.data()) + static_cast<size_t>(i) * kTaskNameRecordSize,
                             value, name);
          tag_nrTaskName entry{};
          entry.index = static_cast<int32_t>(value);
          CopyJobTextCut(entry.name, tag_nrTaskName::kNameSize, name.c_str());
          if (!tasks->AddTaskName(entry)) failure = 1508;
        }
        if (failure == 0 && tasks->TaskNamesCount() != count) failure = 1508;
        if (failure == 0 && !tasks->SaveTaskFile()) failure = kJobNotStored;
        // Names that were not all taken, or not stored, leave the names as they were.
        if (failure != 0) {
          tasks->ResetTaskNames();
          for (const tag_nrTaskName& name : before) tasks->AddTaskName(name);
        }
      }
    }
  }
  if (failure == kJobNotStored) {
    SendReplyText(500, kTaskNamesNotStoredText);
    return;
  }
  if (failure != 0) {
    SendFailure(failure);
    return;
  }
  SendReply(201, 1254);
}

// ---- Servers and groups ----

void CommandSession::SetServerSchedule() {
  Log(LOG_DEBUGEX, 1336, {peerText_});
  if (!CheckControl()) return;
  if (parser_.Arg2().empty()) {
    SendReply(450, 1288);
    return;
  }
  tag_GMAC mac{};
  gStringCondensed2Mac(parser_.Arg2().c_str(), &mac);
  bool known = false;
  {
    SimpleLockGuard guard(host_.ServerLock());
    known = host_.Servers().FindServer(mac) != nullptr;
  }
  if (!known) {
    SendReply(404, 1289);
    return;
  }
  const uint32_t size = LeadingUnsigned(parser_.Arg1());
  if (!CheckUploadSize(size, 450)) return;
  // The body is read without the server lock; the server is looked up again after it.
  std::string body;
  if (!ReceiveBody(size, 1260, 1339, body)) return;
  DocumentHold hold;
  if (!HoldPlainDocument(body, hold)) return;
  nrCServerSchedule document;
  if (!document.Parse(body.c_str())) {
    SendReply(500, 1338);
    return;
  }
  int failure = 0;
  {
    SimpleLockGuard guard(host_.ServerLock());
    TheServerManager* server = host_.Servers().FindServer(mac);
    tag_QstSrvSchedule schedule{};
    if (server == nullptr) {
      failure = 1289;
    } else {
      server->GetSchedule(schedule);
      const tag_QstSrvSchedule before = schedule;
      if (!document.Load(schedule)) {
        failure = 1337;
      } else {
        server->SetSchedule(schedule);
        if (!host_.SaveServer(*server)) {
          server->SetSchedule(before);
          failure = kJobNotStored;
        }
      }
    }
  }
  if (failure == kJobNotStored) {
    SendReplyText(500, kServerNotStoredText);
    return;
  }
  if (failure != 0) {
    SendFailure(failure);
    return;
  }
  SendReply(201, 1254);
}

void CommandSession::SetServerGroups() {
  Log(LOG_DEBUGEX, 1348, {peerText_});
  if (!CheckControl()) return;
  const uint32_t size = LeadingUnsigned(parser_.Arg1());
  if (!CheckUploadSize(size, 450)) return;
  std::string body;
  if (!ReceiveBody(size, 1260, 1349, body)) return;
  DocumentHold hold;
  if (!HoldPlainDocument(body, hold)) return;
  CSimpleStream stream;
  stream.Init(static_cast<int>(size) + 1);
  stream.AddCP(body.c_str(), static_cast<uint32_t>(socket_.CodePage()));
  bool loaded = false;
  bool stored = false;
  {
    SimpleLockGuard guard(host_.ServerLock());
    nrCServerGroupCollection& groups = host_.ServerGroups();
    const bool hadGroups = groups.Count() != 0;
    CSimpleStream before;
    before.Init(4096);
    if (hadGroups) groups.Save(before);
    // The collection takes the new groups only when all of them load.
    loaded = groups.Load(stream);
    if (loaded) {
      stored = host_.SaveServerGroups();
      if (!stored) {
        // The groups as they were, as the file still holds them.
        if (hadGroups) {
          groups.Load(before);
        } else {
          groups.Reset();
        }
      } else {
        host_.NotifyClients(kUpdateServerGroups, nullptr);
      }
    }
  }
  if (!loaded) {
    SendReply(500, 1325);
    return;
  }
  if (!stored) {
    SendReplyText(500, kGroupsNotStoredText);
    return;
  }
  SendReply(201, 1254);
}

void CommandSession::SetServerIndex() {
  Log(LOG_DEBUGEX, 1340, {peerText_});
  if (parser_.Arg1().empty()) {
    SendReply(450, 1288);
    return;
  }
  tag_GMAC mac{};
  gStringCondensed2Mac(parser_.Arg1().c_str(), &mac);
  // The main loop passes over a server it does not know: refused here with the reason.
  if (!KnownServer(mac)) return;
  auto* change = new GChanges();
  change->Kind = kChangeServerIndex;
  change->Server = mac;
  if (!host_.ApplyQueued(change)) {
    SendReplyText(500, kServerNotStoredText);
    return;
  }
  SendReply(200, 1254);
}

void CommandSession::SetServerDescription() {
  Log(LOG_DEBUGEX, 1510, {peerText_});
  if (parser_.Arg1().empty()) {
    SendReply(450, 1288);
    return;
  }
  std::wstring text;
  if (!parser_.RestAfterWords(3, text)) {
    SendReply(450, 1346);
    return;
  }
  tag_GMAC mac{};
  gStringCondensed2Mac(parser_.Arg1().c_str(), &mac);
  int failure = 0;
  {
    SimpleLockGuard guard(host_.ServerLock());
    TheServerManager* server = host_.Servers().FindServer(mac);
    if (server == nullptr) {
      failure = 1290;
    } else {
      const std::wstring file = host_.ServerInfoFile(*server);
      nrCModuleInfoList modules;
      if (!modules.OpenRead(file.c_str())) {
        failure = 1284;
      } else {
        modules.Close();
        modules.Load();
        for (int i = 0; i < modules.Count(); ++i) {
          if (modules[i].Type != 2) continue;
          CopyJobTextCut(modules[i].Description, 256, text.c_str());
          break;
        }
        if (!modules.Save() || !modules.OpenWrite(file.c_str()) || !modules.Write() || !modules.Close()) {
          failure = 1511;
        }
      }
    }
  }
  if (failure != 0) {
    SendFailure(failure);
    return;
  }
  SendReply(200, 1254);
}

// ---- Manager settings ----

void CommandSession::StoreSettingsBlock(uint32_t minSize, const SettingsStore& store) {
  const uint32_t size = LeadingUnsigned(parser_.Arg1());
  // A body shorter than the block is refused before it is sent.
  if (!CheckUploadSize(size < minSize ? 0 : size, 500)) return;
  std::string body;
  if (!ReceiveBody(size, 1260, 1504, body)) return;
  bool stored = false;
  {
    SimpleLockGuard guard(host_.QueueLock());
    stored = store(host_.Config(), reinterpret_cast<const uint8_t*>(body.data()));
  }
  if (stored) {
    SendReply(201, 1254);
  } else {
    SendReplyText(500, kConfigNotStoredText);
  }
}

void CommandSession::SetSettingsRecord() {
  Log(LOG_DEBUGEX, 1502, {peerText_});
  StoreSettingsBlock(kSettingsRecordSize, [this](nrXmlManagerCfg& config, const uint8_t* record) {
    const tagManagerSettings before = config.m_MgrSettings;
    const std::wstring mailBefore = nrXmlManagerCfg::GetDefaultMailServer();
    tagManagerSettings settings = config.m_MgrSettings;
    std::wstring mail;
    ReadSettingsRecord(record, settings, mail);
    // A zero identity would keep the manager from starting again: the current one stays.
    if (gIsMacNull(&settings.ManagerMAC)) settings.ManagerMAC = config.m_MgrSettings.ManagerMAC;
    config.m_MgrSettings = settings;
    nrXmlManagerCfg::SetDefaultMailServer(mail.c_str());
    if (host_.SaveConfiguration()) return true;
    config.m_MgrSettings = before;
    nrXmlManagerCfg::SetDefaultMailServer(mailBefore.c_str());
    return false;
  });
}

void CommandSession::SetLogSettingsRecord() {
  Log(LOG_DEBUGEX, 1503, {peerText_});
  StoreSettingsBlock(kLogSettingsBlockSize, [this](nrXmlManagerCfg& config, const uint8_t* block) {
    const auto before = config.m_LogSettings;
    config.m_LogSettings = LogSettingsFromBlock(block);
    const bool stored = host_.SaveConfiguration();
    if (!stored) config.m_LogSettings = before;
    if (nrSysLog* log = host_.Log()) log->SetConfig(&config.m_LogSettings);
    return stored;
  });
}
