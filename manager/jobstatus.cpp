// The job controller's task status in the job log (writing and recovery) and the job's
// summary text.
#include <cerrno>
#include <cstring>
#include <cwchar>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/core/textcodec.h"
#include "foundation/core/wformat.h"
#include "foundation/logs/nrsyslog.h"
#include "foundation/system/resmgr.h"
#include "foundation/system/fileops.h"
#include "manager/jobhost.h"
#include "manager/jobmanager.h"
#include "manager/servermanager.h"

namespace {

// The part of a job log that recovery reads: a little more than the largest log kept.
constexpr size_t kRecoveryWindowBytes = 0xA00000;
// Characters of the time stamp before the level tag of a log line.
constexpr size_t kStampChars = 20;

bool StartsWith(const std::wstring& text, size_t at, const wchar_t* prefix) {
  const size_t n = std::wcslen(prefix);
  return text.size() >= at + n && text.compare(at, n, prefix) == 0;
}

// The decimal number at the start of text (0 when none).
uint32_t LeadingNumber(const std::wstring& text) {
  uint32_t v = 0;
  for (wchar_t c : text) {
    if (c < L'0' || c > L'9') break;
    v = v * 10 + static_cast<uint32_t>(c - L'0');
  }
  return v;
}

// The text after a marker ("SR:") up to the next blank, or up to the end with toEnd.
std::wstring After(const std::wstring& text, const wchar_t* marker, bool toEnd) {
  const size_t at = text.find(marker);
  if (at == std::wstring::npos) return std::wstring();
  const size_t from = at + std::wcslen(marker);
  if (toEnd) return text.substr(from);
  const size_t end = text.find(L' ', from);
  return text.substr(from, end == std::wstring::npos ? std::wstring::npos : end - from);
}

// A completed-task line as CompletedTaskLine writes it, after "PRG ": "TS:" and a number,
// " TM:" and a number, " SR:" and the server's name. A line cut off before the name and
// joined to the next one breaks a number with the next line's stamp and is not one.
bool IsCompletedTaskLine(const std::wstring& line, size_t at) {
  auto number = [&]() {
    if (at < line.size() && line[at] == L'-') ++at;
    const size_t from = at;
    while (at < line.size() && line[at] >= L'0' && line[at] <= L'9') ++at;
    return at > from;
  };
  auto is = [&](const wchar_t* text) {
    if (!StartsWith(line, at, text)) return false;
    at += std::wcslen(text);
    return true;
  };
  return is(L"TS:") && number() && is(L" TM:") && number() && is(L" SR:");
}

// The flags of a block's end line: a decimal number and nothing after it.
bool ReadEndFlags(const std::wstring& line, size_t at, uint32_t& flags) {
  const size_t from = at;
  if (at < line.size() && line[at] == L'-') ++at;
  const size_t digits = at;
  while (at < line.size() && line[at] >= L'0' && line[at] <= L'9') ++at;
  if (at == digits || at != line.size() || at - digits > 10) return false;
  flags = static_cast<uint32_t>(std::wcstoll(line.c_str() + from, nullptr, 10));
  return true;
}

std::wstring Res(int id) {
  nrResourceMgr* res = nrResManager();
  return res != nullptr ? std::wstring(res->GetString(id)) : std::wstring();
}

}  // namespace

void JobQueueHost::StoreBeforeAnswer(TheJobManager& job) {
  job.FlushJobLog();
  SyncToDisk(job.LogPath());
}

bool TheJobManager::FlushJobLog() { return jobLog_ == nullptr || jobLog_->Flush(); }

bool SyncJobLogFile(const std::wstring& path, bool written, nrSysLog* log) {
  if (!written) return false;  // the log said why
  if (path.empty()) return true;  // a job without a log
  // A log removed with its job meanwhile holds nothing that a restart could lose.
  if (SyncToDisk(path) || errno == ENOENT) return true;
  if (log != nullptr) {
    log->Log(LOG_ERROR, L"Flushing %s to disk failed (%s).", path.c_str(),
             fc::Utf8ToWide(std::strerror(errno)).c_str());
  }
  return false;
}

void TheJobManager::WriteTaskStatus() {
  nrSysLog* log = tasks_ != nullptr && record_ != nullptr ? JobLog() : nullptr;
  if (log == nullptr) return;
  // The table as it is now; its lines are made as the log writes them (one entry per task:
  // for a job of many tasks, text made here would cost the main loop far more).
  auto table = std::make_shared<std::vector<tagJOBTASKS>>();
  const int count = tasks_->TaskCount();
  table->reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) table->push_back((*tasks_)[i]);
  const std::wstring end = fc::WFormat(L"STA END:%d", static_cast<int32_t>(record_->Flags));
  auto source = std::make_shared<nrLogLineSource>();
  source->count = table->size() + 2;
  source->text = [table, end](size_t i, std::wstring& out) {
    if (i == 0) {
      out += L"STA BEGIN";
    } else if (i <= table->size()) {
      out += L"STA TS:";
      nrTaskManager::AppendStateLine(out, (*table)[i - 1]);
    } else {
      out += end;
    }
  };
  log->QueueLineSource(LOG_INFO, std::move(source));
}

void TheJobManager::ReadTaskStatus(const wchar_t* text, size_t length) {
  if (text == nullptr || tasks_ == nullptr || record_ == nullptr) return;
  // The line that marks a (re)start: the resource text of the job log's start entry, and
  // its English wording for logs written under another language.
  const std::wstring startedRes = L"INF " + Res(1106);
  // The tasks of the job as its file names them: a block of another count is not this
  // job's table (lines of two blocks run together), and never gives more tasks than it has.
  const int expected = tasks_->TaskCount() > 0 ? tasks_->TaskCount() : record_->NumberTasks;
  std::wstring block;
  int blockLines = 0;
  bool blockBroken = false;
  std::wstring lastBlock;
  std::wstring progress;
  bool inBlock = false;
  bool found = false;
  int rejected = 0;
  // The log lost lines after its last whole block (a block or a completion line cut off):
  // what it lost may be newer than the job file, and the block older.
  bool damaged = false;
  uint32_t flags = 0;
  size_t pos = 0;
  while (pos < length) {
    size_t end = pos;
    while (end < length && text[end] != L'\n') ++end;
    std::wstring line(text + pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == L'\r') line.pop_back();
    // A block's lines follow each other: any other line (a short one too) means that the
    // block was cut off (the manager stopped while writing it). The block ends there, and
    // that line and the ones after it are read as outside a block.
    if (inBlock && !(line.size() > kStampChars && StartsWith(line, kStampChars, L"INF STA "))) {
      ++rejected;
      damaged = true;
      inBlock = false;
    }
    if (line.size() <= kStampChars) continue;
    // A line a write cut off (a full disk, a crash) may have the next line joined to it:
    // such a line is never read as data, and a block that held one is not used.
    if (StartsWith(line, kStampChars, L"INF STA BEGIN")) {
      if (inBlock) {
        ++rejected;  // a block without its end
        damaged = true;
      }
      inBlock = true;
      blockBroken = line.size() != kStampChars + 13;
      block.clear();
      blockLines = 0;
    } else if (StartsWith(line, kStampChars, L"INF STA END:")) {
      uint32_t endFlags = 0;
      if (inBlock) {
        if (!blockBroken && ReadEndFlags(line, kStampChars + 12, endFlags) && (expected <= 0 || blockLines == expected)) {
          lastBlock = block;
          flags = endFlags;
          found = true;
          damaged = false;
        } else {
          ++rejected;
          damaged = true;
        }
      }
      inBlock = false;
    } else if (inBlock && StartsWith(line, kStampChars, L"INF STA TS:")) {
      const size_t at = kStampChars + 11;
      if (nrTaskManager::IsStateLine(line.c_str() + at, line.size() - at)) {
        block.append(line, at, std::wstring::npos);
        block += L'\n';
        ++blockLines;
      } else {
        blockBroken = true;
      }
    } else if (StartsWith(line, kStampChars, L"INF Job Started") ||
               (startedRes.size() > 4 && line.compare(kStampChars, std::wstring::npos, startedRes) == 0)) {
      progress.clear();
    } else if (!inBlock && StartsWith(line, kStampChars, L"PRG TS:")) {
      if (IsCompletedTaskLine(line, kStampChars + 4)) {
        progress += line.substr(kStampChars + 7);
        progress += L'\n';
      } else {
        damaged = true;  // a completion line cut off
      }
    }
  }
  if (inBlock) {
    ++rejected;
    damaged = true;
  }
  nrSysLog* managerLog = host_ != nullptr ? host_->ManagerLog() : nullptr;
  if (rejected > 0 && managerLog != nullptr) {
    managerLog->Log(LOG_WARNING, L"The job log of %s holds %d task status blocks that were cut off or run together; they are not used.",
                    Name(), rejected);
  }
  // A job file that counts every task complete (the count follows the table at every save)
  // was written once the job was done, whatever table it holds: a file written before a
  // complete job's file kept its table has the one the job was queued with. Its tasks are
  // all complete, as the job file's own completions, before the log is read.
  const int count = tasks_->TaskCount();
  if (count > 0 && record_->TasksCompleted == count && tasks_->CompletedCount() < count) {
    int counted = 0;
    for (int i = 0; i < count; ++i) {
      tagJOBTASKS& t = (*tasks_)[i];
      if (t.State == TASK_COMPLETE) continue;
      t.State = TASK_COMPLETE;
      t.Elapsed = 0;
      ++counted;
    }
    record_->Flags |= JOB_COMPLETE;
    if (managerLog != nullptr) {
      managerLog->Log(LOG_INFO, L"The job file of %s counts every task complete: %d tasks its table has not complete are taken as complete.",
                      Name(), counted);
    }
  }
  // Without a whole block the table stays as the job file gave it, and the completions
  // the log holds are applied to it all the same: a task finished is not run again.
  if (!found && progress.empty()) return;
  // The log may be older than the job file: when it lost lines after its last whole block,
  // and when the job file has the job complete but that block has not (the log lost its
  // end, the completion with it). The tasks the job file has complete then stay complete:
  // recovery never undoes a completion. Otherwise the log holds every change of the table
  // up to its end, newer than the job file's.
  const bool logOlder = found && (damaged || ((record_->Flags & JOB_COMPLETE) && !(flags & JOB_COMPLETE)));
  std::vector<tagJOBTASKS> fileDone;
  if (logOlder && tasks_->CompletedCount() > 0) {
    for (int i = 0; i < tasks_->TaskCount(); ++i) {
      if ((*tasks_)[i].State == TASK_COMPLETE) fileDone.push_back((*tasks_)[i]);
    }
  }
  if (found) tasks_->UpdateState(TasksOfTheJob(lastBlock, managerLog).c_str());
  tasks_->ResetAssigned();
  if (!progress.empty()) tasks_->RecoverState(progress.c_str());
  int kept = 0;
  for (const tagJOBTASKS& done : fileDone) {
    const int index = tasks_->FindTask(done.hTask);
    if (index < 0 || (*tasks_)[index].State == TASK_COMPLETE) continue;
    (*tasks_)[index] = done;
    ++kept;
  }
  record_->NumberTasks = tasks_->TaskCount();
  record_->TasksCompleted = tasks_->CompletedCount();
  if (kept > 0 && managerLog != nullptr) {
    managerLog->Log(LOG_WARNING, L"The task status in the job log of %s is older than its job file: %d tasks that the job file has complete stay complete.",
                    Name(), kept);
  }
  // The job file holds the job's flags as their last change left them: every change of
  // them is written to it before (or without) a task status block. Only the completion is
  // saved later than its block: a block that has the job complete completes it again
  // when every task is complete.
  if (!found || flags == 0) return;
  if ((flags & JOB_COMPLETE) && tasks_->IsJobComplete()) record_->Flags |= JOB_COMPLETE;
  if (flags != record_->Flags && managerLog != nullptr) {
    managerLog->Log(LOG_INFO, L"The task status in the job log of %s holds the flags %08X; the job file's flags %08X stand.",
                    Name(), flags, record_->Flags);
  }
}

std::wstring TheJobManager::TasksOfTheJob(const std::wstring& block, nrSysLog* managerLog) {
  // A task id the job does not have (a bit flipped on the disk: 10000004 for 4), or one
  // named twice, would put a task into the table that no server can render and leave one of
  // the job's tasks out. Such a line is set aside, and a task of the job that the block
  // lacks keeps the state the job file gave it, in the set-aside line's place.
  const int count = tasks_->TaskCount();
  if (count <= 0) return block;
  std::map<uint32_t, bool> named;  // the job's ids; true once the block named the id
  for (int i = 0; i < count; ++i) named[(*tasks_)[i].hTask] = false;
  std::vector<std::wstring> lines;
  std::vector<bool> kept;
  std::vector<uint32_t> setAside;
  for (size_t from = 0; from < block.size();) {
    size_t end = block.find(L'\n', from);
    if (end == std::wstring::npos) end = block.size();
    lines.push_back(block.substr(from, end - from));
    from = end + 1;
    const uint32_t id = static_cast<uint32_t>(std::wcstoul(lines.back().c_str(), nullptr, 16));
    auto it = named.find(id);
    kept.push_back(it != named.end() && !it->second);
    if (kept.back()) {
      it->second = true;
    } else {
      setAside.push_back(id);
    }
  }
  if (setAside.empty()) return block;
  std::vector<uint32_t> missing;
  for (int i = 0; i < count; ++i) {
    if (!named[(*tasks_)[i].hTask]) missing.push_back((*tasks_)[i].hTask);
  }
  std::wstring out;
  size_t next = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (kept[i]) {
      out += lines[i];
    } else if (next < missing.size()) {
      nrTaskManager::AppendStateLine(out, (*tasks_)[tasks_->FindTask(missing[next++])]);
    } else {
      continue;
    }
    out += L'\n';
  }
  if (managerLog != nullptr) {
    std::wstring ids;
    for (uint32_t id : setAside) ids += (ids.empty() ? L"" : L", ") + fc::WFormat(L"%08X", id);
    managerLog->Log(LOG_WARNING, L"The task status in the job log of %s names tasks that are not the job's or named twice (%s); those lines are set aside and the job file's state of the tasks they leave out stands.",
                    Name(), ids.c_str());
  }
  return out;
}

bool TheJobManager::RecoverFromJobLog() {
  std::string bytes;
  bool fromStart = true;
  bool utf16 = false;
  if (!ReadFileTail(LogPath(), kRecoveryWindowBytes, bytes, fromStart, utf16)) {
    if (errno == ENOENT) return true;  // no log yet (or a restart removed it): the job file holds all
    if (nrSysLog* log = host_ != nullptr ? host_->ManagerLog() : nullptr) {
      log->Log(LOG_ERROR, L"The job log %s of %s could not be read (%s): the job is left out until it can be, as its completions may be written there alone.",
               LogPath().c_str(), Name(), fc::Utf8ToWide(std::strerror(errno)).c_str());
    }
    return false;
  }
  std::wstring text;
  if (utf16) {
    const size_t skip = fromStart ? 2 : 0;  // the byte-order mark
    if (bytes.size() > skip) text = fc::Utf16LEToWide(bytes.data() + skip, bytes.size() - skip);
  } else {
    text = fc::Utf8ToWide(bytes);
  }
  if (!fromStart) {
    // The window may begin inside a line: that line is not read.
    const size_t nl = text.find(L'\n');
    text = nl == std::wstring::npos ? std::wstring() : text.substr(nl + 1);
  }
  ReadTaskStatus(text.c_str(), text.size());
  return true;
}

bool TheJobManager::AppendSummary(CSimpleStream& out) {
  bool ok = true;
  if (servers_ != nullptr && servers_->Count() > 0) {
    ok = out.Add((Res(1229) + L"\n\n").c_str()) && ok;
    for (int i = 0; i < servers_->Count(); ++i) {
      const tagQstJobServer& e = (*servers_)[i];
      if (!e.SrvActive) continue;
      TheServerManager* s = host_ != nullptr ? host_->FindServer(e.SrvHandle) : nullptr;
      if (s == nullptr) continue;
      std::wstring line = fc::WFormat(L"%s\t\t", s->Name());
      const wchar_t* error = s->LastError(Handle());
      line += error != nullptr ? std::wstring(error) : Res(e.SrvRTFailed ? 1230 : 1231);
      line += L"\n";
      ok = out.Add(line.c_str()) && ok;
    }
  }
  if (tasks_ == nullptr || tasks_->CompletedCount() == 0) return ok;
  ok = out.Add((L"\n" + Res(1145) + L"\n\n").c_str()) && ok;
  std::deque<nrLogMessage> messages;
  if (nrSysLog* log = JobLog()) log->GetMessages(messages);
  for (const nrLogMessage& m : messages) {
    const std::wstring text = m.getMessage();
    std::wstring body;
    switch (m.getLevel()) {
      case LOG_INFO:
        body = text;
        break;
      case LOG_PROGRESS: {
        const uint32_t task = LeadingNumber(After(text, L"TS:", false));
        const std::wstring server = After(text, L"SR:", true);
        const int seconds = static_cast<int>(LeadingNumber(After(text, L"TM:", false)) / 1000);
        body = FormatRes(1142, {task, server, seconds, seconds / 3600, (seconds / 60) % 60, seconds % 60});
        break;
      }
      case LOG_ERROR: {
        const std::wstring server = After(text, L"SR:", false);
        const uint32_t task = LeadingNumber(After(text, L"TS:", false));
        body = FormatRes(1143, {server, task, After(text, L"ER:", true)});
        break;
      }
      default:
        continue;
    }
    ok = out.Add((m.getTimeString() + L" " + body + L"\n").c_str()) && ok;
  }
  return ok;
}
