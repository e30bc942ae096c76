// The operations of the manager interface: each one command exchange (or a few) built on
// the framing of connection.cpp. Every command runs under the interface's lock, starts with
// BeginCommand (which fails with error 5 without a connection) and catches the socket
// errors of its exchange (Exchange).
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "clientapi/apiinternal.h"
#include "datamodel/config/programcfg.h"
#include "datamodel/config/wirerecords.h"
#include "datamodel/jobs/job.h"
#include "datamodel/jobs/jobrecord.h"
#include "datamodel/records/inforecords.h"
#include "datamodel/records/recordlists.h"
#include "datamodel/servers/server.h"
#include "datamodel/servers/servergroups.h"
#include "foundation/core/textcodec.h"
#include "foundation/core/wformat.h"
#include "foundation/system/files.h"
#include "foundation/system/resmgr.h"
#include "transport/filetransfer.h"

using namespace clientapi_internal;

namespace {

// Command arguments travel as text: numbers in decimal, several values parted by one blank.
// Handle(17) gives "17" and Handles(17, 50) gives "17 50"; the callers below append further values
// in the same way.
std::wstring Handle(uint32_t handle) { return fc::WFormat(L"%u", handle); }
std::wstring Handles(uint32_t a, uint32_t b) { return fc::WFormat(L"%u %u", a, b); }
std::wstring Mac(const tag_GMAC& mac) { return gMacToCondensedText(mac); }
const wchar_t* YesNo(bool v) { return v ? L"Yes" : L"No"; }

// A task-name entry as its record: the entry's index, then its name (not always terminated
// inside the entry).
void TaskNameToRecord(const tag_nrTaskName& entry, uint8_t* out) {
  // One character longer than the entry's name and zero-filled, so a name that uses all kNameSize
  // characters still ends in a null when WriteTaskNameRecord reads it as a string.
  wchar_t text[tag_nrTaskName::kNameSize + 1] = {};
  std::wmemcpy(text, entry.name, tag_nrTaskName::kNameSize);
  WriteTaskNameRecord(static_cast<uint32_t>(entry.index), text, out);
}

// The reverse of TaskNameToRecord. The index crosses the wire unsigned and is cast back here, so
// -1 goes out as 4294967295 and comes back as -1.
void TaskNameFromRecord(const uint8_t* in, tag_nrTaskName& entry) {
  uint32_t index = 0;
  std::wstring name;
  ReadTaskNameRecord(in, index, name);
  entry.index = static_cast<int32_t>(index);
  CopyJobTextCut(entry.name, tag_nrTaskName::kNameSize, name.c_str());
}

// The text of a job log block: UTF-16LE after a byte-order mark, else UTF-8.
std::wstring LogText(const std::string& data) {
  // The size test comes first because a block of one byte has no data[1] to look at. The two mark
  // bytes are skipped, not decoded, so they do not show up as a character at the start of the log.
  if (data.size() >= 2 && static_cast<uint8_t>(data[0]) == 0xFF && static_cast<uint8_t>(data[1]) == 0xFE) {
    std::wstring text = fc::Utf16LEToWide(data.data() + 2, data.size() - 2);
    // Building the string again from c_str() cuts it at the first null character, so a terminator
    // sent with the text does not stay inside the result. The UTF-8 branch gets the same effect by
    // passing data.c_str().
    return std::wstring(text.c_str());
  }
  return fc::Utf8ToWide(data.c_str());
}

}  // namespace

// ---- Shared shapes ----

bool nrManagerApiImp::Simple(Verb verb, Noun noun, const std::wstring& args, int expect) {
  // For commands whose whole answer is a reply code. The reply is read only after a successful
  // send, and a code other than the expected one makes the command fail.
  return Exchange([&] { return SendCommand(verb, noun, args.c_str()) && ReadReply(socket_) == expect; });
}

// For commands that answer with a number in the reply itself. failValue may also be a valid
// answer: GetJobCount gives 0 for an empty queue and for a failed exchange. A caller that must
// tell the two apart passes ok, as GetJobState does.
int nrManagerApiImp::ValueCommand(Verb verb, Noun noun, const std::wstring& args, int expect, int failValue,
                                  bool* ok) {
  int value = failValue;
  const bool done = Exchange([&] {
    if (!SendCommand(verb, noun, args.c_str()) || ReadReply(socket_) != expect) return false;
    value = ReplyValue();
    return true;
  });
  if (ok != nullptr) *ok = done;
  return done ? value : failValue;
}

// Takes no lock and catches no socket error itself, so it has to run inside an Exchange.
// decompressText has two uses: it is handed to DataAsText for a block that cannot be expanded, and
// a value other than 0 is what makes the compressed answer (252) acceptable. Callers that allow an
// empty answer with zeroOk test data.empty() afterwards.
bool nrManagerApiImp::QueryData(Verb verb, Noun noun, const wchar_t* args, uint32_t limit, bool zeroOk,
                                std::string& data, int decompressText) {
  data.clear();
  if (!SendCommand(verb, noun, args)) return false;
  const int code = ReadReply(socket_);
  if (code != 251 && !(code == 252 && decompressText != 0)) return false;
  return ReadData(data, limit, zeroOk) && DataAsText(code, data, decompressText);
}

// Two steps that can fail with different texts: reading the document, then loading the object's
// fields from it. With loadText 0 the result of Load is ignored, so a document that parses counts
// as success even if Load returns false.
bool nrManagerApiImp::ParseInto(nrXml& document, const std::string& data, int parseText, int loadText) {
  if (!document.Parse(data.c_str())) {
    SetReplyText(parseText);
    return false;
  }
  if (!document.Load() && loadText != 0) {
    SetReplyText(loadText);
    return false;
  }
  return true;
}

// The document is written into memory before anything is sent, so a failure to write it sets
// writeText and leaves the connection in step. threshold is passed on to Upload and decides about
// compression; the callers here pass kNeverCompress.
bool nrManagerApiImp::UploadDocument(nrXml& document, int writeText, uint32_t threshold, Verb verb, Noun noun,
                                     const wchar_t* args) {
  CSimpleStream stream;
  if (!stream.Init(8192) || document.WriteBuffer(stream) == 0) {
    SetReplyText(writeText);
    return false;
  }
  return Upload(stream.Buffer(), threshold, verb, noun, args) && ReadReply(socket_) == 201;
}

// ---- Manager and clients ----

bool nrManagerApiImp::GetManagerInfo(tag_QstManagerInfo* out) {
  return Exchange([&] {
    if (Missing(out)) return false;
    std::string data;
    // The answer is read into a local object and copied to *out at the end, so the caller's
    // structure keeps its old contents when the query or the parsing fails. GetController works
    // the same way.
    nrCManagerInfo info;
    if (!QueryData(Verb::Get, Noun::MgrInfo, L" ", kApiDataLimit, false, data) || !ParseInto(info, data, 1028, 1027)) {
      return false;
    }
    *out = info.Info;
    return true;
  });
}

bool nrManagerApiImp::KillManager() {
  // Under the lock like every command, so that it never interleaves with another thread's.
  return Exchange([&] {
    if (!SendVerb(socket_, Verb::Kill) || ReadReply(socket_) != 201) return false;
    keepOpen_ = false;  // the manager stops: nothing to reopen
    DisconnectLocked(true, false);
    return true;
  });
}

bool nrManagerApiImp::SetUpdates(bool on) { return Simple(Verb::Set, Noun::Updates, YesNo(on), 201); }

bool nrManagerApiImp::GetPluginList(nrCMgrPlugList& list) {
  // Reset before the exchange, so that a query that fails does not leave the entries of an earlier
  // call looking like an answer. The other list queries do the same.
  list.Reset();
  return ReadList(list, Verb::Get, Noun::PlugList);
}

int nrManagerApiImp::GetClientCount() { return ValueCommand(Verb::Get, Noun::ClientCount, L" ", 200, 0, nullptr); }

bool nrManagerApiImp::GetClientList(nrCClientList& list) {
  list.Reset();
  return ReadList(list, Verb::Get, Noun::ClientList);
}

bool nrManagerApiImp::GetController(tag_QstClientInfo* out) {
  return Exchange([&] {
    if (Missing(out)) return false;
    std::string data;
    nrCClientInfo info;
    if (!QueryData(Verb::Get, Noun::Controller, L" ", kControllerLimit, false, data) ||
        !ParseInto(info, data, 1028, 1027)) {
      return false;
    }
    *out = info.Info;
    return true;
  });
}

bool nrManagerApiImp::RequestQueueControl(bool askHolder) {
  return Exchange([&] {
    // Cleared before the command goes out and set again after the manager's 201, so a refusal or a
    // socket error in between leaves the flag false. A client that already had control and asks
    // again therefore loses the flag until the new answer arrives.
    flags_.haveControl.store(false);
    if (!SendCommand(Verb::New, Noun::Controller, YesNo(askHolder)) || ReadReply(socket_) != 201) return false;
    flags_.haveControl.store(true);
    return true;
  });
}

bool nrManagerApiImp::AnswerQueueControl(bool give) { return Simple(Verb::Set, Noun::Controller, YesNo(give), 200); }

bool nrManagerApiImp::LockQueueControl(bool lock) {
  // Tells a command that was tried from one that Exchange gave up before running it, for example
  // without a connection. A tried command that fails clears haveControl, since control can no
  // longer be assumed; one that was not tried leaves the flag as it was.
  bool sent = false;
  const bool locked = Exchange([&] {
    sent = true;
    return SendCommand(Verb::Del, Noun::Controller, YesNo(lock)) && ReadReply(socket_) == 200;
  });
  if (sent && !locked) flags_.haveControl.store(false);
  return locked;
}

// ---- Jobs ----

int nrManagerApiImp::SubmitJob(nrXml& document, const wchar_t* archive) {
  // The submission has up to two rounds. The job document is uploaded; the manager answers 201
  // with the new handle, or 253 to ask for the archive file. In that case the file follows on the
  // same socket and a second reply carries the 201 and the handle.
  int handle = -1;
  // A document that is not an nrCJob gives null here, and Missing(job) then ends the exchange
  // before anything is sent.
  auto* job = dynamic_cast<nrCJob*>(&document);
  // What the submission changes in the caller's job (the record and its document) goes
  // back as it was when the submission fails.
  std::unique_ptr<nrXml> document0;
  tag_XmlJob record0{};
  if (job != nullptr) {
    // The copy may come back null when memory runs out. Missing(document0.get()) stops the
    // submission in that case, before the job is changed, because there would be nothing to
    // restore it from.
    document0.reset(new (std::nothrow) nrXml(document));
    record0 = *job->Job();
  }
  const bool ok = Exchange([&] {
    if (Missing(job) || Missing(document0.get())) return false;
    uint32_t archiveKb = 0;
    if (archive != nullptr) {
      // Set ahead of the file checks so that their early return carries this error for an archive
      // that is absent or empty. It is cleared again further down, once the name has been
      // prepared.
      SetError(FC_ERR_CLIENT_20);
      uint32_t size = 0;
      if (!gFileSize(archive, &size) || size == 0) return false;
      // The size in whole KB, but at least 1, because 0 stands for "no archive" in the test of the
      // 253 reply below. 5000 bytes give 4, 2047 bytes give 1, and 300 bytes give 1 where the
      // shift alone would give 0.
      archiveKb = size >= 2048 ? size >> 10 : 1;
    }
    job->Job()->ArchiveSize = archiveKb;
    // Taken from the server list at this point, so that the record sent agrees with the list in
    // the same document, whatever count the caller had left in it.
    job->Job()->ServerEntryCount = job->Servers()->Count();
    // The job's name as given, without leading and trailing blanks; SetName stores it
    // again with its ASCII-safe form. A record filled in directly may hold only the
    // ASCII-safe name: its decoded text stands for the name as given.
    std::wstring name = job->UnicodeName() != nullptr ? job->UnicodeName() : L"";
    if (name.empty() && job->Name() != nullptr && !DecodeJobName(job->Name(), name)) name = job->Name();
    // Cuts blanks and tabs at both ends and leaves those inside. For two blanks, "Lobby 2" and a
    // tab, first is 2 and the last kept position is 8, so 8 - 2 + 1 = 7 characters remain. A name
    // of blanks alone has no first position and becomes empty; without that test substr would
    // throw.
    const size_t first = name.find_first_not_of(L" \t");
    name = first == std::wstring::npos ? std::wstring() : name.substr(first, name.find_last_not_of(L" \t") - first + 1);
    SetError(FC_ERR_NONE);
    if (!job->SetName(name.c_str()) || !job->Save()) {
      // A job without a name or a plug-in name cannot be written.
      SetError(FC_ERR_INVALID_ARGUMENT);
      SetReplyText(1026);
      return false;
    }
    CSimpleStream stream;
    if (!stream.Init(kJobStreamChars) || job->WriteBuffer(stream) == 0) {
      SetReplyText(1025);
      return false;
    }
    if (!Upload(stream.Buffer(), kJobCompressAbove, Verb::New, Noun::Job, nullptr)) return false;
    int code = ReadReply(socket_);
    if (code == 253 && archiveKb == 0) {
      // The manager waits for a file this client does not have: the connection is out of
      // step with it from here on.
      const std::wstring reply = reply_;
      // The reconnect may overwrite the reply and the error, so the manager's answer is saved
      // before it and put back after it. The caller then sees why the submission was refused, not
      // how the reconnect went.
      Reconnect();
      SetError(FC_ERR_NONE);
      reply_ = reply;
      return false;
    }
    if (code == 253) {
      // 0 means that the whole file was sent. Another value is turned into a message that becomes
      // the reply text, and no second reply is waited for.
      const int sent = gSendFile(socket_, archive, kArchiveBlockSize);
      if (sent != 0) {
        QSString::CStr message;
        gFileTransferError(sent, FormatRes(1024, {}).c_str(), message);
        reply_ = message.Data();
        return false;
      }
      // The manager answers again after the file. The new code replaces the 253, so one test for
      // 201 below serves submissions with and without an archive.
      code = ReadReply(socket_);
    }
    if (code != 201) return false;
    handle = ReplyValue();
    return true;
  });
  // Undoes the changes to ArchiveSize, ServerEntryCount, the name and the saved document. Both
  // pointers are tested because a missing job or a missing copy also ends up here with ok false.
  if (!ok && job != nullptr && document0 != nullptr) {
    job->Copy(*document0);
    *job->Job() = record0;
  }
  return ok ? handle : -1;
}

int nrManagerApiImp::CloneJob(uint32_t handle) {
  // -1 marks failure, as in SubmitJob, so a caller can treat the results of both in the same way.
  return ValueCommand(Verb::New, Noun::JobClone, Handle(handle), 201, -1, nullptr);
}

int nrManagerApiImp::GetJobCount() { return ValueCommand(Verb::Get, Noun::JobCount, L" ", 200, 0, nullptr); }

bool nrManagerApiImp::GetJobList(nrCJobList& list) {
  list.Reset();
  return Exchange([&] {
    std::string data;
    if (!QueryJobList(Noun::JobList, data)) return false;
    // Tried from left to right: an empty answer is a queue without jobs and leaves the list as
    // Reset made it, ReadPrinted then tries the text directly, and the parser runs only when
    // ReadPrinted refuses it.
    return data.empty() || list.ReadPrinted(data.data(), data.size()) || ParseInto(list, data, 1028, 1027);
  });
}

// Fills the compact list without building a document for the whole queue. Plain data (251) is fed
// piece by piece as it arrives; a compressed block (252) is read whole and fed as it expands. Both
// ways start with BeginPrinted and end in the same closing steps. The failures after feeding has
// begun reset the list, so the caller does not get half a queue.
bool nrManagerApiImp::GetJobList(nrCCompactJobList& list) {
  list.Reset();
  return Exchange([&] {
    if (!SendCommand(Verb::Get, Noun::JobList, kApiCompressedList)) return false;
    const int code = ReadReply(socket_);
    if (code != 251 && code != 252) return false;
    // Each piece is read as it arrives, or as it expands from a compressed block.
    size_t length = 0;
    // Shared by both ways. The running length is what later tells an empty job list, which is a
    // success, from one whose text still has to be closed and checked.
    const auto feed = [&](const char* piece, size_t n) {
      length += n;
      list.FeedPrinted(piece, n);
    };
    if (code == 251) {
      // The announced length is capped before the list sees it. A negative value turns into a huge
      // unsigned one, -1 into 4294967295, and is cut to kApiListLimit as well.
      list.BeginPrinted(std::min(static_cast<uint32_t>(ReplyValue()), kApiListLimit));
      if (!ReadDataPieces(kApiListLimit, true, feed)) {
        list.Reset();
        return false;
      }
    } else {
      std::string block;
      if (!ReadData(block, kApiListLimit, true)) return false;
      list.BeginPrinted(AnnouncedLength(block));
      if (!g_Comp::Scan(block.data(), static_cast<uint32_t>(block.size()), feed)) {
        list.Reset();
        SetReplyText(1028);
        return false;
      }
    }
    if (length == 0) {
      list.Reset();
      return true;
    }
    if (list.EndPrinted()) return true;
    // The entries from the first not in the printed layout on (a name with an escape) are
    // read by the parser, behind those read before.
    nrCJobList parsed;
    // PrintedRest is asked for only after EndPrinted has returned false. The entries read directly
    // stay in the list and the parsed ones are added behind them, so the manager's queue order is
    // kept.
    if (!ParseInto(parsed, list.PrintedRest(), 1028, 1027)) {
      list.Reset();
      return false;
    }
    list.Add(parsed);
    return true;
  });
}

bool nrManagerApiImp::GetJobState(uint32_t handle, short* state) {
  bool ok = false;
  const int value = ValueCommand(Verb::Get, Noun::JobState, Handle(handle), 200, 0, &ok);
  // Written only on success, so the caller's variable keeps its value after a failure; a null
  // pointer turns the call into a plain test. GetJobServerCount follows the same pattern.
  if (ok && state != nullptr) *state = static_cast<short>(value);
  return ok;
}

bool nrManagerApiImp::GetJob(uint32_t handle, nrXml& job) {
  return Exchange([&] {
    std::string data;
    // The steps of QueryData are spelled out here because the reply code is needed once more after
    // parsing: it decides whether the job gets attached to this interface.
    if (!SendCommand(Verb::Get, Noun::Job, Handle(handle).c_str())) return false;
    const int code = ReadReply(socket_);
    if (code != 251 && code != 252) return false;
    if (!ReadData(data, kApiDataLimit, false) || !DataAsText(code, data, 1032) || !ParseInto(job, data, 1031, 1030)) {
      return false;
    }
    // Only a job that came compressed is attached to this interface.
    if (code == 252) {
      if (auto* object = dynamic_cast<nrCJob*>(&job)) object->SetApi(this);
    }
    return true;
  });
}

bool nrManagerApiImp::GetJobs(nrCJobCollection& jobs, nrCJobList* list) {
  // Holds the lock across the list and the jobs, so that no other thread's command comes between
  // them. The calls inside lock again through Exchange, so this depends on the lock being
  // recursive.
  ApiLock guard(*this);
  nrCJobList own;
  // With a list from the caller its handles are used as they are and the manager is not asked for
  // a new one. Without it the current job list is fetched into own, which must outlive the loop
  // below.
  if (list == nullptr) {
    if (!GetJobList(own)) return false;
    list = &own;
  }
  for (int i = 0; i < list->Count(); ++i) {
    auto* job = new (std::nothrow) nrCJob();
    if (job == nullptr) {
      SetError(FC_ERR_GENERAL);
      return false;
    }
    // The first job that cannot be fetched ends the call. Jobs added before it stay in the
    // collection, so after false the caller may hold part of the queue.
    if (!GetJob((*list)[i].Handle, *job)) {
      delete job;
      return false;
    }
    // Done for each job here, including those that came uncompressed, which GetJob leaves
    // unattached.
    job->SetApi(this);
    // Add takes the pointer, after which the job belongs to the collection's side. A negative
    // result means that it was not taken, so it is deleted here or it would leak.
    if (jobs.Add(&job, 1) < 0) {
      delete job;
      SetError(FC_ERR_GENERAL);
      return false;
    }
  }
  return true;
}

bool nrManagerApiImp::DeleteJob(uint32_t handle) { return Simple(Verb::Del, Noun::Job, Handle(handle), 200); }

bool nrManagerApiImp::GetJobLog(QSString::CStr& log, uint32_t handle) {
  return Exchange([&] {
    std::string data;
    if (!QueryData(Verb::Get, Noun::JobLog, fc::WFormat(L"%u %d", handle, 0).c_str(), kApiDataLimit, true, data)) {
      return false;
    }
    // An empty answer is a success that leaves the caller's text alone. To tell "no log" from an
    // old one, a caller passes an empty string. GetJobSummary and GetJobServerError treat their
    // text in the same way.
    if (!data.empty()) log = LogText(data).c_str();
    return true;
  });
}

bool nrManagerApiImp::UpdateJobLog(QSString::CStr& log, uint32_t handle) {
  return Exchange([&] {
    std::string data;
    // Sends the number of lines the caller already has and appends what comes back. For job 17 and
    // a log of 120 lines the arguments are "17 120", where GetJobLog sends "17 0" and replaces the
    // text. The log must therefore hold that job's earlier lines unchanged, or the count no longer
    // matches.
    const std::wstring args = fc::WFormat(L"%u %d", handle, log.Lines());
    if (!QueryData(Verb::Get, Noun::JobLog, args.c_str(), kApiDataLimit, true, data)) return false;
    if (!data.empty()) log += LogText(data).c_str();
    return true;
  });
}

bool nrManagerApiImp::GetJobSummary(QSString::CStr& text, uint32_t handle) {
  return Exchange([&] {
    std::string data;
    if (!QueryData(Verb::Get, Noun::JobSummary, Handle(handle).c_str(), kApiDataLimit, true, data)) return false;
    if (!data.empty()) text = fc::Utf8ToWide(data.c_str()).c_str();
    return true;
  });
}

bool nrManagerApiImp::SetJobPriority(uint32_t handle, uint32_t priority) {
  return Simple(Verb::Set, Noun::JobPriority, Handles(handle, priority), 200);
}

bool nrManagerApiImp::SetJobState(uint32_t handle, bool suspend) {
  // "17 1" suspends job 17 and "17 0" lets it go on. RestartJob uses the same noun with the verb
  // New and the handle alone.
  return Simple(Verb::Set, Noun::JobState, Handles(handle, suspend ? 1u : 0u), 200);
}

bool nrManagerApiImp::UpdateJob(nrXml& job, bool flag) {
  return Exchange([&] {
    // The document goes as it is: the caller saved the job into it.
    CSimpleStream stream;
    if (!stream.Init(kJobStreamChars) || job.WriteBuffer(stream) == 0) {
      SetReplyText(1034);
      return false;
    }
    if (!Upload(stream.Buffer(), kAlwaysCompress, Verb::Set, Noun::ZJob, flag ? L"1" : L"0")) {
      // An error already set, such as one from the socket, is kept with its own text. The general
      // text is put in only when the upload failed without an error code.
      if (GetError() == FC_ERR_NONE) SetReplyText(1034);
      return false;
    }
    return ReadReply(socket_) == 201;
  });
}

bool nrManagerApiImp::RestartJob(uint32_t handle) { return Simple(Verb::New, Noun::JobState, Handle(handle), 200); }

bool nrManagerApiImp::AddJobDependency(uint32_t handle, uint32_t dependsOn) {
  return Simple(Verb::New, Noun::JobDepend, Handles(handle, dependsOn), 200);
}

bool nrManagerApiImp::RemoveJobDependency(uint32_t handle, uint32_t dependsOn) {
  return Simple(Verb::Del, Noun::JobDepend, Handles(handle, dependsOn), 200);
}

bool nrManagerApiImp::AddJobServer(uint32_t handle, tag_GMAC server) {
  return Simple(Verb::New, Noun::JobServer, Handle(handle) + L" " + Mac(server), 200);
}

bool nrManagerApiImp::RemoveJobServer(uint32_t handle, tag_GMAC server) {
  return Simple(Verb::Del, Noun::JobServer, Handle(handle) + L" " + Mac(server), 200);
}

bool nrManagerApiImp::SetJobFlags(uint32_t handle, uint32_t flags) {
  return Simple(Verb::Set, Noun::JobFlags, Handles(handle, flags), 200);
}

bool nrManagerApiImp::SetJobDescription(uint32_t handle, const wchar_t* text) {
  // A null text is sent like an empty one: the arguments then end after the blank that follows the
  // handle. SetServerDescription does the same behind the server's address.
  return Simple(Verb::Set, Noun::JobDescr, Handle(handle) + L" " + (text != nullptr ? text : L""), 200);
}

bool nrManagerApiImp::SetJobAlerts(uint32_t handle, tag_NotifyData* alerts) {
  return Exchange([&] {
    if (Missing(alerts)) return false;
    nrCNotifyData document;
    if (!document.Save(*alerts)) {
      SetReplyText(1037);
      return false;
    }
    return UploadDocument(document, 1037, kNeverCompress, Verb::Set, Noun::JobAlerts, Handle(handle).c_str());
  });
}

bool nrManagerApiImp::GetJobServerError(QSString::CStr& text, uint32_t handle, tag_GMAC server) {
  return Exchange([&] {
    std::string data;
    const std::wstring args = Handle(handle) + L" " + Mac(server);
    if (!QueryData(Verb::Get, Noun::JobSrvError, args.c_str(), kServerErrorLimit, true, data)) return false;
    if (!data.empty()) text = fc::Utf8ToWide(data.c_str()).c_str();
    return true;
  });
}

// ---- Servers ----

int nrManagerApiImp::GetServerCount() { return ValueCommand(Verb::Get, Noun::SrvCount, L" ", 200, 0, nullptr); }

bool nrManagerApiImp::GetServerList(nrCServerList& list) {
  list.Reset();
  return ReadList(list, Verb::Get, Noun::SrvList);
}

bool nrManagerApiImp::GetServer(tag_GMAC server, nrXml& object) {
  return Exchange([&] {
    std::string data;
    // The nonzero 1036 lets the server document come compressed as well as plain. The final 0
    // means that only the parsing decides success, not the result of Load.
    return QueryData(Verb::Get, Noun::Server, Mac(server).c_str(), kApiDataLimit, false, data, 1036) &&
           ParseInto(object, data, 1035, 0);
  });
}

bool nrManagerApiImp::GetServers(nrCServerCollection& servers) {
  // No lock of its own: each inner command takes it.
  servers.Init(50);
  nrCServerList list;
  if (!GetServerList(list)) return false;
  // Other threads' commands may run between two servers, since no lock spans the loop. A server
  // that cannot be fetched ends the call with false, and those added before it stay in the
  // collection.
  for (int i = 0; i < list.Count(); ++i) {
    nrCServer* server = nullptr;
    // Catches a failed allocation as well as an exception from the constructor, and turns either
    // into an error code, as callers expect a bool and no exception. The cast of the null pointer
    // selects the constructor that takes a plug-in manager.
    try {
      server = new nrCServer(static_cast<nrPluginManager*>(nullptr));
    } catch (...) {
      SetError(FC_ERR_GENERAL);
      return false;
    }
    if (!GetServer(list[i].Handle, *server)) {
      delete server;
      return false;
    }
    if (servers.Add(&server, 1) < 0) {
      delete server;
      SetError(FC_ERR_GENERAL);
      return false;
    }
  }
  return true;
}

bool nrManagerApiImp::DeleteServer(tag_GMAC server) { return Simple(Verb::Del, Noun::Server, Mac(server), 200); }

bool nrManagerApiImp::GetServerSchedule(tag_GMAC server, tag_QstSrvSchedule* out) {
  return Exchange([&] {
    if (Missing(out)) return false;
    nrCServer object(static_cast<nrPluginManager*>(nullptr));
    // Fetches the whole server document and takes the schedule out of it. GetServer starts an
    // Exchange inside this one, which again relies on the recursive lock.
    if (!GetServer(server, object)) return false;
    object.GetSchedule(*out);
    return true;
  });
}

bool nrManagerApiImp::SetServerSchedule(tag_GMAC server, tag_QstSrvSchedule* schedule) {
  return Exchange([&] {
    if (Missing(schedule)) return false;
    nrCServerSchedule document;
    if (!document.Save(*schedule)) {
      SetReplyText(1037);
      return false;
    }
    return UploadDocument(document, 1037, kNeverCompress, Verb::Set, Noun::SrvSchedule, Mac(server).c_str());
  });
}

bool nrManagerApiImp::ResetServerIndex(tag_GMAC server) { return Simple(Verb::Set, Noun::SrvIndex, Mac(server), 200); }

bool nrManagerApiImp::GetServerGroups(nrCServerGroupCollection& groups) {
  return Exchange([&] {
    std::string data;
    if (!QueryData(Verb::Get, Noun::SrvGroups, nullptr, kApiDataLimit, true, data)) return false;
    // No groups is a valid answer: the call succeeds and the caller's collection stays as it was,
    // so a caller that reuses one empties it first.
    if (data.empty()) return true;
    const std::wstring text = fc::Utf8ToWide(data.c_str());
    CSimpleStream stream;
    // Room for the text and its closing null. The length is taken after the conversion to wide
    // text, because UTF-8 may need several bytes for one character.
    if (!stream.Init(static_cast<int>(text.size()) + 1) || !stream.Add(text.c_str()) || !groups.Load(stream)) {
      SetReplyText(1027);
      return false;
    }
    return true;
  });
}

bool nrManagerApiImp::SetServerGroups(nrCServerGroupCollection& groups) {
  return Exchange([&] {
    CSimpleStream stream;
    // The same steps as UploadDocument, except that the collection writes itself into the stream
    // with Save in place of WriteBuffer.
    if (!stream.Init(8192) || groups.Save(stream) == 0) {
      SetReplyText(1037);
      return false;
    }
    return Upload(stream.Buffer(), kNeverCompress, Verb::Set, Noun::SrvGroups, nullptr) && ReadReply(socket_) == 201;
  });
}

// ---- 2.2 ----

bool nrManagerApiImp::GetManagerModuleList(nrCModuleInfoList& list) {
  return Exchange([&] {
    std::string data;
    return QueryData(Verb::Get, Noun::MgrMiList, L" ", kApiDataLimit, false, data) && ParseInto(list, data, 1035, 0);
  });
}

bool nrManagerApiImp::GetServerModuleList(tag_GMAC server, nrCModuleInfoList& list) {
  return Exchange([&] {
    std::string data;
    return QueryData(Verb::Get, Noun::SrvMiList, Mac(server).c_str(), kApiDataLimit, false, data) &&
           ParseInto(list, data, 1035, 0);
  });
}

bool nrManagerApiImp::GetArchivedJobList(nrCArchJobList& list) {
  list.Reset();
  return ReadList(list, Verb::Get, Noun::JobArchive);
}

bool nrManagerApiImp::ArchiveJob(uint32_t handle) {
  // Three operations share this verb and noun, and the number after the handle selects one: "17 1"
  // archives job 17, "17 0" restores it and "17 2" deletes it from the archive. A wrong digit is
  // thus a different operation, not an error.
  return Simple(Verb::Set, Noun::JobArchive, Handle(handle) + L" 1", 200);
}

bool nrManagerApiImp::RestoreArchivedJob(uint32_t handle) {
  return Simple(Verb::Set, Noun::JobArchive, Handle(handle) + L" 0", 200);
}

bool nrManagerApiImp::DeleteArchivedJob(uint32_t handle) {
  return Simple(Verb::Set, Noun::JobArchive, Handle(handle) + L" 2", 200);
}

bool nrManagerApiImp::GetJobInfo(uint32_t handle, nrXml& info) {
  return Exchange([&] {
    std::string data;
    return QueryData(Verb::Get, Noun::JobInfo, Handle(handle).c_str(), kApiDataLimit, false, data) &&
           ParseInto(info, data, 1031, 1030);
  });
}

bool nrManagerApiImp::GetJobHandleList(nrCJobhList& list) {
  list.Reset();
  return Exchange([&] {
    std::string data;
    if (!QueryJobList(Noun::JobhList, data)) return false;
    // The manager's own layout is read without a parsed document; any other is parsed.
    return data.empty() || list.ReadPrinted(data.data(), data.size()) || ParseInto(list, data, 1028, 1027);
  });
}

bool nrManagerApiImp::GetJobServerErrorList(nrCServerErrorList& list, uint32_t handle) {
  list.Reset();
  return Exchange([&] {
    std::string data;
    if (!QueryData(Verb::Get, Noun::JobSrvErrorLst, Handle(handle).c_str(), kServerErrorListLimit, true, data)) {
      return false;
    }
    // The exchange alone decides the result. Text that does not parse is not loaded and still
    // gives true, so an empty list does not prove that no server reported an error.
    if (!data.empty() && list.Parse(data.c_str())) list.Load();
    return true;
  });
}

bool nrManagerApiImp::SetJobDependencies(uint32_t handle, nrCJobDependency& dependencies) {
  return Exchange([&] {
    // The object's fields must be written into its document first, since UploadDocument sends the
    // document and not the fields.
    if (!dependencies.Save()) {
      SetReplyText(1034);
      return false;
    }
    return UploadDocument(dependencies, 1034, kNeverCompress, Verb::Set, Noun::JobDepend, Handle(handle).c_str());
  });
}

void nrManagerApiImp::HoldUpdates() {
  // The pointer is loaded once, so the test and the call use the same listener; without a listener
  // nothing happens. The interface's lock is not taken in these three methods: in the lock order
  // the listener's queue lock comes before it, and waiting for the queue lock while holding it
  // could deadlock.
  if (UDPServerClass* listener = listener_.load()) listener->Hold();
}

void nrManagerApiImp::ReleaseUpdates() {
  if (UDPServerClass* listener = listener_.load()) listener->Release();
}

bool nrManagerApiImp::UpdatesHeld() {
  UDPServerClass* listener = listener_.load();
  return listener != nullptr && listener->Held();
}

// ---- 2.3, 2008, 2010 ----

bool nrManagerApiImp::ResetTask(uint32_t handle, uint32_t task) {
  return Simple(Verb::Set, Noun::ResetTask, Handles(handle, task), 200);
}

bool nrManagerApiImp::GetJobWList(int* out) { return ReadWorkList(Noun::JobWList, out); }

bool nrManagerApiImp::GetServerWList(int* out) { return ReadWorkList(Noun::SrvWList, out); }

bool nrManagerApiImp::ReadWorkList(Noun noun, int* out) {
  return Exchange([&] {
    if (Missing(out)) return false;
    std::string data;
    // The answer is exactly four bytes, read by fixed size and not through ReadData. *out is
    // written only after all four have arrived.
    if (!SendCommand(Verb::Get, noun, nullptr) || ReadReply(socket_) != 251 || !ReadExact(data, 4)) return false;
    std::memcpy(out, data.data(), 4);  // the bytes as they arrived
    return true;
  });
}

bool nrManagerApiImp::SetJobServerCount(uint32_t handle, uint32_t count) {
  return Simple(Verb::Set, Noun::JobSrvCount, Handles(handle, count), 200);
}

bool nrManagerApiImp::GetJobServerCount(uint32_t handle, int* count) {
  bool ok = false;
  const int value = ValueCommand(Verb::Get, Noun::JobSrvCount, Handle(handle), 200, 0, &ok);
  if (ok && count != nullptr) *count = value;
  return ok;
}

bool nrManagerApiImp::GetManagerSettings(tagManagerSettings* out) {
  return Exchange([&] {
    if (Missing(out)) return false;
    std::string data;
    // The record has a fixed size, so exactly that many bytes are read. ReadSettingsRecord decodes
    // them, whereas the log settings further down are copied as one raw block.
    if (!SendCommand(Verb::Get, Noun::MgrCfgInfo, L" ") || ReadReply(socket_) != 251 ||
        !ReadExact(data, kSettingsRecordSize)) {
      return false;
    }
    std::wstring mailServer;  // also stored in the settings' own field
    ReadSettingsRecord(reinterpret_cast<const uint8_t*>(data.data()), *out, mailServer);
    return true;
  });
}

bool nrManagerApiImp::SetManagerSettings(const tagManagerSettings* settings) {
  return Exchange([&] {
    if (Missing(settings)) return false;
    // Zero-filled, so that bytes WriteSettingsRecord does not write go out as 0 and the record has
    // its full size whatever the settings hold.
    std::string record(kSettingsRecordSize, '\0');
    WriteSettingsRecord(*settings, settings->DefaultMailServer, reinterpret_cast<uint8_t*>(record.data()));
    return SendRecord(Verb::Set, Noun::MgrCfgInfo, record, nullptr) && ReadReply(socket_) == 201;
  });
}

bool nrManagerApiImp::GetManagerLogSettings(void* block) {
  return Exchange([&] {
    if (Missing(block)) return false;
    std::string data;
    if (!SendCommand(Verb::Get, Noun::MgrLogCfgInfo, L" ") || ReadReply(socket_) != 251 ||
        !ReadExact(data, kLogSettingsBlockSize)) {
      return false;
    }
    // The caller's block must have room for kLogSettingsBlockSize bytes; an untyped pointer gives
    // no way to check that here. SetManagerLogSettings reads the same number of bytes from its
    // block.
    std::memcpy(block, data.data(), kLogSettingsBlockSize);
    return true;
  });
}

bool nrManagerApiImp::SetManagerLogSettings(const void* block) {
  return Exchange([&] {
    if (Missing(block)) return false;
    const std::string record(static_cast<const char*>(block), kLogSettingsBlockSize);
    return SendRecord(Verb::Set, Noun::MgrLogCfgInfo, record, nullptr) && ReadReply(socket_) == 201;
  });
}

bool nrManagerApiImp::SetTaskMetadata(nrCJob& job) {
  return Exchange([&] {
    nrTaskManager* tasks = job.Tasks();
    // A job without a task table, or with an empty one, has no state to send and is refused before
    // anything goes to the manager.
    if (tasks == nullptr || tasks->TaskCount() == 0) {
      SetReplyText(1509);
      return false;
    }
    CSimpleStream stream;
    if (!stream.Init(8192) || !tasks->SaveTaskState(stream)) {
      SetReplyText(1033);
      return false;
    }
    return Upload(stream.Buffer(), kAlwaysCompress, Verb::Set, Noun::TaskMetadata, Handle(job.Handle()).c_str()) &&
           ReadReply(socket_) == 201;
  });
}

bool nrManagerApiImp::GetTaskMetadata(nrCJob& job) {
  return Exchange([&] {
    nrTaskManager* tasks = job.Tasks();
    if (tasks == nullptr) {
      SetReplyText(1509);
      return false;
    }
    std::string data;
    // The handle comes from the job object, so the job must be the one whose table is to be
    // updated. If the query or UpdateState fails, the call returns before the counts and flags in
    // the record are touched.
    if (!QueryData(Verb::Get, Noun::TaskMetadata, Handle(job.Handle()).c_str(), kApiDataLimit, false, data, 1036) ||
        !tasks->UpdateState(fc::Utf8ToWide(data.c_str()).c_str())) {
      return false;
    }
    // The record follows the table it now holds (locally: nothing goes to the manager).
    tag_XmlJob& record = *job.Job();
    record.NumberTasks = tasks->TaskCount();
    record.TasksCompleted = tasks->CompletedCount();
    // The flag is cleared as well as set. A job whose table now has an open task again stops
    // reading as complete, and the other bits of Flags stay as they are.
    if (tasks->IsJobComplete()) {
      record.Flags |= JOB_COMPLETE;
    } else {
      record.Flags &= ~JOB_COMPLETE;
    }
    return true;
  });
}

bool nrManagerApiImp::GetTaskNames(nrCJob& job) {
  return Exchange([&] {
    nrTaskManager* tasks = job.Tasks();
    if (tasks == nullptr) {
      SetReplyText(1509);
      return false;
    }
    // The number of names comes from the job's own table, and it sets how many bytes are read: 3
    // names mean 3 * kTaskNameRecordSize. The table must therefore already have the size that the
    // manager knows; with another count the read would stop short or wait for bytes that do not
    // come.
    const int count = tasks->TaskNamesCount();
    std::string data;
    if (!SendCommand(Verb::Get, Noun::TaskName, Handle(job.Handle()).c_str()) || ReadReply(socket_) != 251 ||
        !ReadExact(data, static_cast<uint32_t>(count) * kTaskNameRecordSize)) {
      return false;
    }
    tag_nrTaskName* names = tasks->GetTaskNames();
    const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
    // Record i starts at i * kTaskNameRecordSize and fills entry i. The null test sits in the
    // loop, after the read, so the bytes have been taken off the socket even when there is no
    // array to fill.
    for (int i = 0; i < count && names != nullptr; ++i) {
      TaskNameFromRecord(bytes + static_cast<size_t>(i) * kTaskNameRecordSize, names[i]);
    }
    return true;
  });
}

bool nrManagerApiImp::SetTaskNames(nrCJob& job) {
  return Exchange([&] {
    nrTaskManager* tasks = job.Tasks();
    if (tasks == nullptr) {
      SetReplyText(1509);
      return false;
    }
    const int count = tasks->TaskNamesCount();
    tag_nrTaskName* names = tasks->GetTaskNames();
    std::string records(static_cast<size_t>(count) * kTaskNameRecordSize, '\0');
    auto* bytes = reinterpret_cast<uint8_t*>(records.data());
    for (int i = 0; i < count && names != nullptr; ++i) {
      TaskNameToRecord(names[i], bytes + static_cast<size_t>(i) * kTaskNameRecordSize);
    }
    // The records travel as one block without a length of their own in the arguments, which name
    // the job alone. Like GetTaskNames, this depends on the local table having the job's real
    // number of names.
    return SendRecord(Verb::Set, Noun::TaskName, records, Handle(job.Handle()).c_str()) && ReadReply(socket_) == 201;
  });
}

bool nrManagerApiImp::SetServerDescription(tag_GMAC server, const wchar_t* text) {
  return Simple(Verb::Set, Noun::ServerDescr, Mac(server) + L" " + (text != nullptr ? text : L""), 200);
}

bool nrManagerApiImp::IsJobArchived(uint32_t handle, bool* out) {
  return Exchange([&] {
    if (Missing(out)) return false;
    // 251 announces data in the other queries here. Reading this command through QueryData would
    // wait for a block that is not sent, so the reply is handled directly.
    if (!SendCommand(Verb::Get, Noun::JobArchiveEx, Handle(handle).c_str()) || ReadReply(socket_) != 251) return false;
    // The answer is the reply's text itself; no data follow.
    *out = ReplyValue() != 0;
    return true;
  });
}

// ---- Factories ----

nrManagerApi* nrCreateManagerApi() { return new (std::nothrow) nrManagerApiImp(); }
// Null when the memory cannot be had, so callers test the result. The caller owns the object and
// gives it back to the destroy function of the same interface type.
nrManagerApi22* nrCreateManagerApi22() { return new (std::nothrow) nrManagerApiImp(); }
nrManagerApi23* nrCreateManagerApi23() { return new (std::nothrow) nrManagerApiImp(); }
nrManagerApi2008* nrCreateManagerApi2008() { return new (std::nothrow) nrManagerApiImp(); }
nrManagerApi2010* nrCreateManagerApi2010() { return new (std::nothrow) nrManagerApiImp(); }
// Deleting null does nothing, so the result of a failed create call may be passed here. The same
// holds for the destroy functions below.
void nrDestroyManagerApi(nrManagerApi* api) { delete api; }
void nrDestroyManagerApi22(nrManagerApi22* api) { delete api; }
void nrDestroyManagerApi23(nrManagerApi23* api) { delete api; }
void nrDestroyManagerApi2008(nrManagerApi2008* api) { delete api; }
void nrDestroyManagerApi2010(nrManagerApi2010* api) { delete api; }
