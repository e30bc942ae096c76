// A job's own streams: the "info" document out and in, the write-back, the state by name,
// the details branch, and the task errors of the job log.
#include "src/conduit/source/jobdocuments.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <vector>

#include "foundation/core/globallog.h"
#include "joblimits/joblimits.h"
#include "src/conduit/source/gatewaytext.h"
#include "src/conduit/source/managersession.h"

namespace nrConduit {

namespace {

// The most tasks of one job: what the manager reads in one job document.
constexpr long long kMaxTasks = joblimits::kMaxJobTasks;

// The pieces of a comma list, cut at every comma; an empty text has none.
std::vector<std::string> commaPieces(const std::string& text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  size_t from = 0;
  for (;;) {
    const size_t comma = text.find(',', from);
    out.push_back(text.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  return out;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ",";
    out += names[i];
  }
  return out;
}

// An unknown name of the client's document: to the Conduit log, then thrown.
[[noreturn]] void refuseName(const std::string& text) {
  ConduitServerAPI::logError(text.c_str(), __FILE__, __LINE__);
  throw Exception(text);
}


std::string logText(nrManagerApi& session, uint32_t handle) {
  QSString::CStr log;
  if (!session.GetJobLog(log, handle)) throwResponse(session);
  const wchar_t* text = log;
  return text != nullptr ? toUtf8(text) : std::string();
}

nrTaskManager& taskTable(nrCJob2010& job) {
  if (job.Tasks() == nullptr) job.InitPluginData();
  if (job.Tasks() == nullptr) throw Exception(msg::SaveJobError());
  return *job.Tasks();
}

void copyCut(wchar_t* field, size_t size, const std::string& text) {
  CopyJobTextCut(field, size, toWide(text).c_str());
}

}  // namespace

const char* jobStateName(int state) {
  static const char* const names[] = {"complete", "waiting", "active", "suspended", "idle"};
  return state >= 0 && state <= 4 ? names[state] : "unknown";
}

int64_t TimeSeconds::of(const tag_GTIME& time) {
  if (time.year <= 1900 || time.month < 1 || time.month > 12 || time.day < 1 || time.day > 31 || time.hour < 0 ||
      time.hour > 23 || time.minute < 0 || time.minute > 59 || time.second < 0 || time.second > 59) {
    return gGTIME2Seconds(&time);
  }
  const int64_t key = ((static_cast<int64_t>(time.year) * 16 + time.month) * 32 + time.day) * 32 + time.hour;
  auto found = hours_.find(key);
  if (found == hours_.end()) {
    tag_GTIME start = time;
    start.minute = 0;
    start.second = 0;
    tag_GTIME next = start;
    ++next.hour;
    const int64_t from = gGTIME2Seconds(&start);
    const int64_t to = gGTIME2Seconds(&next);
    const bool even = from != -1 && to != -1 && to - from == 3600;
    found = hours_.emplace(key, even ? from : kUneven).first;
  }
  if (found->second == kUneven) return gGTIME2Seconds(&time);
  return found->second + time.minute * 60 + time.second;
}

namespace {

// printf's "%04d-%02d-%02d %02d:%02d:%02d" of the time, its length returned.
size_t stampText(const tag_GTIME& t, char* text, size_t size) {
  const int32_t fields[] = {t.month, t.day, t.hour, t.minute, t.second};
  bool plain = t.year >= 0 && t.year <= 9999;
  for (const int32_t f : fields) plain = plain && f >= 0 && f <= 99;
  if (!plain || size < 20) {
    const int n = std::snprintf(text, size, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                                t.minute, t.second);
    return n > 0 ? std::min(static_cast<size_t>(n), size - 1) : 0;
  }
  text[0] = static_cast<char>('0' + t.year / 1000);
  text[1] = static_cast<char>('0' + t.year / 100 % 10);
  text[2] = static_cast<char>('0' + t.year / 10 % 10);
  text[3] = static_cast<char>('0' + t.year % 10);
  const char separators[] = {'-', '-', ' ', ':', ':'};
  char* at = text + 4;
  for (size_t i = 0; i < 5; ++i) {
    *at++ = separators[i];
    *at++ = static_cast<char>('0' + fields[i] / 10);
    *at++ = static_cast<char>('0' + fields[i] % 10);
  }
  return static_cast<size_t>(at - text);
}

}  // namespace

void writeTimePair(xmlWriter& w, const char* prefix, const tag_GTIME& time, TimeSeconds* converter) {
  const int64_t seconds = converter != nullptr ? converter->of(time) : gGTIME2Seconds(&time);
  if (seconds == -1) return;
  // A job list writes six of these for each of a hundred thousand jobs: the texts are put
  // together here rather than formatted.
  char name[64];
  size_t named = std::min(std::strlen(prefix), sizeof name - 8);
  std::memcpy(name, prefix, named);
  std::memcpy(name + named, "TimeSec", 7);
  w.writeUnsigned(std::string_view(name, named + 7), static_cast<uint32_t>(seconds));
  char text[64];
  w.write(std::string_view(name, named + 4), std::string_view(text, stampText(time, text, sizeof text)), false);
}

// ---- the job log ----

bool nextLogError(const std::string& log, size_t& cursor, int& task, std::string& value) {
  if (cursor > log.size() || log.size() - cursor < 40) return false;
  const size_t err = log.find("ERR ", cursor);
  if (err == std::string::npos) return false;
  size_t at = err + 4;
  if (log.compare(at, 3, "TS:") != 0) return false;
  at += 3;
  if (log.size() < at + 8) return false;
  const std::string field = log.substr(at, 8);
  at += 8;
  if (log.compare(at, 4, " SR:") != 0) return false;
  at += 4;
  const size_t blank = log.find(' ', at);
  if (blank == std::string::npos) return false;
  const std::string server = log.substr(at, blank - at);
  at = blank + 1;
  if (log.compare(at, 3, "ER:") != 0 || log.size() <= at + 3) return false;
  const size_t start = at + 3;
  const size_t end = log.find("ERR END", start);
  const size_t next = log.find("ERR TS:", start);
  std::string text;
  if (end != std::string::npos && (next == std::string::npos || end < next)) {
    // The END line's 20-character date prefix is not part of the text; an END line closer
    // than that gives an empty text rather than a range before its start.
    const size_t stop = end >= start + 20 ? end - 20 : start;
    text = log.substr(start, stop - start);
    cursor = end + 3;
  } else {
    const size_t lf = log.find('\n', start);
    if (lf == std::string::npos) return false;
    text = log.substr(start, lf - start);
    cursor = start;
  }
  task = std::atoi(field.c_str());
  value = server + " " + text;
  return true;
}

std::map<int, std::string> taskErrors(const std::string& log) {
  std::map<int, std::string> out;
  size_t cursor = 0;
  int task = 0;
  std::string value;
  while (nextLogError(log, cursor, task, value)) {
    auto found = out.find(task);
    if (found == out.end()) {
      out.emplace(task, value);
    } else {
      if (found->second.empty() || found->second.back() != '\n') found->second += "\n";
      found->second += value;
    }
  }
  return out;
}

std::string lastLogError(const std::string& log) {
  size_t cursor = 0;
  int task = 0;
  std::string value, last;
  while (nextLogError(log, cursor, task, value)) last = value;
  return last;
}

// ---- the job document out ----

namespace {

// The names of the jobs this job depends on that are still in the queue, in dependency
// order. Each is asked for by its handle, so that a job without dependencies costs no
// exchange and one with a few costs a few, whatever the length of the queue.
std::vector<std::string> dependencyNames(nrManagerApi2010& session, nrCJob2010& job) {
  std::vector<std::string> names;
  nrJobDepend& depends = *job.Dependencies();
  for (int i = 0; i < depends.Count(); ++i) {
    nrXml document;
    if (!session.GetJobInfo(depends[i], document)) {
      // A job that has left the queue is no longer named; a lost manager is an error.
      if (!session.IsConnected()) throwResponse(session);
      continue;
    }
    nrCJobInfo info(document);
    if (info.Load()) names.push_back(toUtf8(info.Name()));
  }
  return names;
}

// The job's task table and state. The manager writes the job's document under the queue
// lock with the record as it is and, for a job with tasks, the task table in JobTasks (which
// it leaves as it was when the table is empty: a table of another count than the record's is
// such a left-over). So the table comes from the document, and so does the state wherever
// the document decides it: complete, suspended, or not started (every task waiting). A
// started job's state (active or idle: whether a server works on it now) and the table of a
// document without one of the record's count are asked of the manager. Reading the whole
// queue then costs one exchange less per job, two for every job not yet started.
std::string readTasksAndState(nrManagerApi2010& session, nrCJob2010& job) {
  tag_XmlJob& record = *job.Job();
  nrTaskManager& tasks = taskTable(job);
  TiXmlNode* table = job.FindPath(L"/Job/JobTasks");
  if (table != nullptr) tasks.LoadTaskState(table, job);
  if (table == nullptr || record.NumberTasks <= 0 || tasks.TaskCount() != record.NumberTasks) {
    const std::string state = writeJobState(session, job.Handle());
    // The manager refuses the task table of a job without tasks: that job counts none.
    if (!session.GetTaskMetadata(job)) {
      if (record.NumberTasks != 0) throwResponse(session);
      tasks.DeleteAll();
    }
    return state;
  }
  if ((record.Flags & JOB_COMPLETE) != 0) return jobStateName(0);
  if ((record.Flags & JOB_SUSPENDED) != 0) return jobStateName(3);
  bool started = false;
  for (int i = 0; i < tasks.TaskCount() && !started; ++i) started = tasks[i].State != TASK_WAITING;
  return started ? writeJobState(session, job.Handle()) : jobStateName(1);
}

}  // namespace

std::string writeJobInfo(nrManagerApi2010& session, nrCJob2010& job) {
  tag_XmlJob& record = *job.Job();
  const uint32_t handle = job.Handle();
  xmlTagWriter w;
  w.startTag("info");
  w.write("name", shownJobName(job.Name()), true);
  w.write("id", std::to_string(handle), false);
  w.writeWide("description", job.Description(), true);
  w.writeWide("user", job.User(), true);
  w.writeWide("host", job.Computer(), true);
  if (job.GetHostUUID()[0] != 0) w.writeWide("hostUUID", job.GetHostUUID(), true);
  w.writeWide("pluginName", job.PluginName(), true);
  const std::string state = readTasksAndState(session, job);
  w.write("state", state, false);
  w.writeInt("priority", job.Priority());

  nrTaskManager& tasks = *job.Tasks();
  const int count = tasks.TaskCount();
  const int completed = tasks.CompletedCount();
  w.writeInt("numTasks", count);
  w.writeInt("numTasksCompleted", completed);
  w.writeInt("percentTasksCompleted", count > 0 ? static_cast<int>(int64_t{completed} * 100 / count) : 0);
  w.writeWide("serverGroup", job.AssignedSrvGrp, true);
  writeTimePair(w, "submitted", record.Submitted);
  writeTimePair(w, "start", record.Started);
  writeTimePair(w, "end", record.Ended);

  const uint32_t flags = record.Flags;
  const char* completion = (flags & JOB_LEAVEINQUEUE) != 0                                 ? "leave"
                           : (flags & (JOB_ARCHIVEWHENDONE | JOB_ARCHIVEAFTERDAYS)) != 0 ? "archive"
                           : (flags & (JOB_DELETEWHENDONE | JOB_DELETEAFTERDAYS)) != 0   ? "delete"
                                                                                         : "default";
  w.write("onJobCompletion", completion, false);
  if ((flags & JOB_ARCHIVEAFTERDAYS) != 0) {
    w.write("onJobCompletionDelay", std::to_string(job.ArchiveDays), false);
  } else if ((flags & JOB_DELETEAFTERDAYS) != 0) {
    w.write("onJobCompletionDelay", std::to_string(job.DeleteDays), false);
  }
  const tag_NotifyData& alerts = record.Alerts;
  if (alerts.Enabled != 0 && (alerts.Flags & NOTIFY_SENDEMAIL) != 0 && alerts.EmailTo[0] != 0) {
    w.writeWide("emailDest", alerts.EmailTo, true);
    w.writeWide("emailFrom", alerts.EmailFrom, true);
    w.writeWide("emailServer", alerts.EmailServer, true);
    w.writeInt("emailCompletion", (alerts.Flags & NOTIFY_COMPLETION) != 0 ? 1 : 0);
    w.writeInt("emailFailure", (alerts.Flags & NOTIFY_FAILURE) != 0 ? 1 : 0);
    w.writeInt("emailProgress", (alerts.Flags & NOTIFY_PROGRESS) != 0 ? alerts.NthTask : 0);
  }

  w.write("dependencies", joined(dependencyNames(session, job)), true);

  // The servers are named from the manager's list, which is asked for only when the job
  // has a server that may work on it.
  std::vector<std::string> active, failed;
  nrJServerList& own = *job.Servers();
  bool anyActive = false;
  for (int i = 0; i < own.Count() && !anyActive; ++i) anyActive = own[i].SrvActive;
  nrCServerList servers;
  if (anyActive && !session.GetServerList(servers)) throwResponse(session);
  for (int i = 0; i < own.Count() && anyActive; ++i) {
    const tagQstJobServer& entry = own[i];
    if (!entry.SrvActive) continue;
    const int at = servers.FindServer(entry.SrvHandle);
    if (at < 0) continue;
    active.push_back(toUtf8(servers[at].Name));
    if (entry.SrvRTFailed) failed.push_back(toUtf8(servers[at].Name));
  }
  w.write("servers", joined(active), true);
  w.write("failedServers", joined(failed), true);
  w.write("lastError", lastLogError(logText(session, handle)), true);
  w.writeInt("serverCount", job.GetServerCount());
  w.endTag("info");
  return w.text();
}

// ---- the job document in ----

void readJobInfo(nrManagerApi2010& session, nrCJob2010& job, const char* text, const std::string& user) {
  // Nothing reaches the manager before the whole document has been applied.
  job.SetApi(nullptr);
  nrTaskManager& tasks = taskTable(job);
  tag_XmlJob& record = *job.Job();
  nrXml document;
  xmlWrapper in(document, text);
  in.findPathIfExists("/info");
  std::string value;
  int number = 0;

  if (in.getValue("description", value)) job.SetDescription(toWide(value).c_str());
  if (in.getInt("priority", number)) job.SetPriority(number);
  if (in.getValue("encoding", value)) job.SetEncoding(toWide(value).c_str());
  tag_NotifyData alerts = record.Alerts;
  auto setBit = [&alerts](uint32_t bit, bool on) {
    if (on) {
      alerts.Flags |= bit;
    } else {
      alerts.Flags &= ~bit;
    }
  };
  if (in.getInt("emailCompletion", number)) setBit(NOTIFY_COMPLETION, number != 0);
  if (in.getInt("emailFailure", number)) setBit(NOTIFY_FAILURE, number != 0);
  if (in.getInt("emailProgress", number)) {
    setBit(NOTIFY_PROGRESS, number > 0);
    alerts.NthTask = number > 0 ? number : 0;
  }
  if (in.getValue("emailDest", value)) {
    copyCut(alerts.EmailTo, tag_NotifyData::kTextSize, value);
    setBit(NOTIFY_SENDEMAIL, !value.empty());
    alerts.Enabled = value.empty() ? 0 : 1;
  }
  if (in.getValue("emailFrom", value)) {
    if (value.empty()) value = user + "@" + toUtf8(job.Computer()) + ".com";
    copyCut(alerts.EmailFrom, tag_NotifyData::kTextSize, value);
  }
  if (in.getValue("emailServer", value)) copyCut(alerts.EmailServer, tag_NotifyData::kTextSize, value);
  job.SetNotifications(alerts);

  if (in.getValue("dependencies", value)) {
    job.Dependencies()->Reset();
    record.DependencyCount = 0;
    for (const std::string& piece : commaPieces(value)) {
      // Each named job is looked up by its handle, not by listing the whole queue.
      const uint32_t handle = static_cast<uint32_t>(std::atoi(piece.c_str()));
      short state = 0;
      if (!session.GetJobState(handle, &state)) {
        if (!session.IsConnected()) throwResponse(session);
        refuseName(format(msg::UnknownJob(), piece.c_str()));
      }
      job.AddDependency(handle);
    }
    record.DependencyCount = job.Dependencies()->Count();
    job.SetFlag(JOB_HASDEPENDENCIES);
  }
  if (in.getValue("pluginName", value)) {
    int version = 300;
    in.getInt("pluginVersion", version);
    job.SetPlugin(toWide(value).c_str(), static_cast<uint32_t>(version));
  }
  if (in.getValue("serverGroup", value)) {
    job.AssignedSrvGrp[0] = 0;
    if (!value.empty()) {
      ServerGroups groups(session);
      const std::wstring name = toWide(value);
      if (!groups.HasServerGroup(name.c_str())) {
        refuseName(format("%s '%s'", msg::UnknownServerGroup(), value.c_str()));
      }
      CopyJobTextCut(job.AssignedSrvGrp, kJobTextSize, name.c_str());
    }
  }
  if (in.getValue("servers", value)) {
    job.Servers()->Reset();
    record.ServerEntryCount = 0;
    if (value.empty()) {
      job.SetFlag(JOB_ALLSERVERS);
    } else {
      job.ResetFlag(JOB_ALLSERVERS);
    }
    nrCServerList list;
    if (!session.GetServerList(list)) throwResponse(session);
    for (const std::string& piece : commaPieces(value)) {
      const std::wstring name = toWide(piece);
      bool found = false;
      for (int i = 0; i < list.ListCount(); ++i) {
        if (name != list[i].Name) continue;
        found = true;
        job.AddServer(list[i].Handle);
      }
      if (!found) refuseName(format(msg::UnknownServer(), piece.c_str()));
    }
  }
  if (in.getValue("numTasks", value)) {
    const long long count = std::atoll(value.c_str());
    if (count > kMaxTasks || count < 0) throw Exception(msg::InvalidTaskNumber());
    tasks.DeleteAll();
    for (int id = 1; id <= count; ++id) {
      tagJOBTASKS task;
      std::memset(static_cast<void*>(&task), 0, sizeof task);
      task.hTask = static_cast<uint32_t>(id);
      if (!tasks.AddTask(task)) throw Exception(msg::SaveJobError());
    }
    // An emptied table leaves the record's counts as they were: set them here.
    record.NumberTasks = static_cast<int32_t>(count);
    record.TasksCompleted = 0;
  }
  const uint32_t completionFlags =
      JOB_LEAVEINQUEUE | JOB_ARCHIVEWHENDONE | JOB_DELETEWHENDONE | JOB_ARCHIVEAFTERDAYS | JOB_DELETEAFTERDAYS;
  if (in.getValue("onJobCompletion", value)) {
    job.ResetFlag(completionFlags);
    int delay = 0;
    const bool delayed = in.getInt("onJobCompletionDelay", delay) && delay >= 1;
    if (value == "leave") {
      job.SetFlag(JOB_LEAVEINQUEUE);
    } else if (value == "delete") {
      if (delayed) {
        job.SetFlag(JOB_DELETEAFTERDAYS);
        job.DeleteDays = static_cast<uint32_t>(delay);
      } else {
        job.SetFlag(JOB_DELETEWHENDONE);
      }
    } else if (value == "archive") {
      if (delayed) {
        job.SetFlag(JOB_ARCHIVEAFTERDAYS);
        job.ArchiveDays = static_cast<uint32_t>(delay);
      } else {
        job.SetFlag(JOB_ARCHIVEWHENDONE);
      }
    }
  } else if (in.getInt("deleteJobWhenDone", number) && number == 1) {
    job.SetFlag(JOB_DELETEWHENDONE);
  }
  if (in.getInt("nonStop", number) && number == 1) job.SetFlag(JOB_NONSTOPPABLE);
  if (in.getInt("taskBlocks", number)) {
    job.SetFlag(JOB_OVERRIDEBLOCKINGTASKS);
    if (number != 0) job.SetFlag(JOB_ENABLEBLOCKINGTASKS);
  }
  if (in.getInt("serverCount", number)) job.SetServerCount(number);
  if (in.getValue("tasknameList", value)) {
    tasks.ResetTaskNames();
    if (!tasks.LoadTaskNames(toWide(value).c_str())) throw Exception(msg::SaveJobError());
  }
  if (in.getInt("archived", number) && number == 0) record.ArchiveSize = 0;
}

void writeBackJob(nrManagerApi2010& session, nrCJob2010& job) {
  job.SetApi(nullptr);
  // Without a task table the save would count the job's tasks as none.
  taskTable(job);
  if (!job.Save()) throw Exception(msg::SaveJobError());
  const uint32_t handle = job.Handle();
  const bool active = (job.Flags() & JOB_SUSPENDED) == 0;
  if (active) session.SetJobState(handle, true);
  bool ok = session.UpdateJob(job, false);
  if (ok && job.Tasks()->TaskNamesCount() > 0) ok = session.SetTaskNames(job);
  const std::string error = ok ? std::string() : toUtf8(session.GetResponseText());
  // An active job runs on even when the update failed: the failure is still reported.
  if (active) session.SetJobState(handle, false);
  if (!ok) throw Exception(error);
}

// ---- the state ----

std::string writeJobState(nrManagerApi& session, uint32_t handle) {
  short state = -1;
  if (!session.GetJobState(handle, &state)) return "unknown";
  return jobStateName(state);
}

void setJobState(nrManagerApi2010& session, uint32_t handle, const std::string& requested) {
  short state = -1;
  if (!session.GetJobState(handle, &state)) throwResponse(session);
  logToManager(LOG_DEBUG, format(msg::ChangeState(), static_cast<int>(state), requested.c_str()));
  if (requested == "archived") {
    ControlGuard control(session);
    if (!session.ArchiveJob(handle)) throwResponse(session);
    return;
  }
  if (state > 4 || state < 0) {
    logToManager(LOG_ERROR, format(msg::ChangeStateFailed(), static_cast<int>(state)));
    return;
  }
  enum { kNone, kRestart, kResume, kSuspend } action = kNone;
  if (requested == "restarting") {
    action = kRestart;
  } else if (requested == "waiting") {
    action = state == 0 ? kRestart : state == 3 ? kResume : kNone;
  } else if (requested == "suspended") {
    action = state == 1 || state == 2 || state == 4 ? kSuspend : kNone;
  }
  bool ok = true;
  switch (action) {
    case kRestart: ok = session.RestartJob(handle); break;
    case kResume: ok = session.SetJobState(handle, false); break;
    case kSuspend: ok = session.SetJobState(handle, true); break;
    case kNone: break;
  }
  if (!ok) throwResponse(session);
}

// ---- the details ----

std::string writeJobDetails(nrCJob2010& job, bool asXml) {
  TiXmlNode* root = job.FindPath(L"/Job");
  if (root == nullptr) throw Exception(msg::XMLSyntaxError());
  if (!asXml) {
    CStrParse text;
    if (!job.GetValue(root, L"JobDetails", text)) return std::string();
    const wchar_t* wide = text;
    return wide != nullptr ? toUtf8(wide) : std::string();
  }
  TiXmlNode* details = job.FindPath(L"/Job/JobDetails");
  if (details == nullptr) throw Exception(msg::XMLSyntaxError());
  CSimpleStream stream;
  if (!stream.Init(4096) || !job.WriteBranch(stream, details)) throw Exception(msg::XMLSyntaxError());
  return stream.Buffer() != nullptr ? toUtf8(std::wstring(stream.Buffer(), stream.Length())) : std::string();
}

namespace {
// The document's one top-level element when it is named JobDetails; null otherwise.
TiXmlNode* detailsRoot(nrXml& document) {
  TiXmlNode* found = nullptr;
  for (TiXmlNode* node = document.GetFirstChild(); node != nullptr; node = document.GetNextSibling(node)) {
    if (!document.IsElement(node)) continue;
    if (found != nullptr) return nullptr;
    found = node;
  }
  if (found == nullptr) return nullptr;
  const wchar_t* name = document.GetNodeValue(found);
  return name != nullptr && std::wcscmp(name, L"JobDetails") == 0 ? found : nullptr;
}
}  // namespace

void readJobDetails(nrCJob2010& job, const char* text, bool asXml) {
  xmlWrapper target(job);
  if (asXml) {
    // Parsed first, so that a malformed document leaves the details as they were.
    nrXml document;
    xmlWrapper source(document, text);
    target.resetPath("/Job/JobDetails");
    // A document that is itself a JobDetails element (what "xmlDetails" reads) gives its
    // content, so that reading the details and writing them back keeps the job as it was.
    if (TiXmlNode* details = detailsRoot(document)) {
      for (TiXmlNode* node = document.GetFirstChild(details); node != nullptr; node = document.GetNextSibling(node)) {
        if (job.AddChild(target.current(), node) == nullptr) throw Exception(msg::SetXMLFailed());
      }
      return;
    }
    target.copyChildrenFrom(source);
    return;
  }
  target.resetPath("/Job/JobDetails");
  const std::wstring wide = toWide(text);
  if (!wide.empty() && job.AddText(target.current(), wide.c_str()) == nullptr) throw Exception(msg::SetXMLFailed());
}

}  // namespace nrConduit
