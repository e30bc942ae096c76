// The get verb: the queue, the servers, the clients and the manager's settings, read and
// sent to the client. Nothing here changes the queue (get jobarchive rebuilds the archive
// index). Replies are built under the locks (the job list: what it shows is copied there and
// the document written after) and sent after they are released.
#include <charconv>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "datamodel/jobs/job.h"
#include "datamodel/records/recordlists.h"
#include "datamodel/servers/servergroups.h"
#include "foundation/archive/compress.h"
#include "foundation/core/globallog.h"
#include "foundation/core/sync.h"
#include "foundation/core/textcodec.h"
#include "foundation/logs/nrsyslog.h"
#include "foundation/system/resmgr.h"
#include "manager/joblist.h"
#include "manager/jobmanager.h"
#include "manager/protocol/commandsession.h"
#include "manager/protocol/joblogread.h"
#include "manager/protocol/protocolhost.h"
#include "datamodel/config/wirerecords.h"
#include "manager/protocol/worklists.h"
#include "manager/servermanager.h"
#include "transport/socket.h"

namespace {

constexpr double kProtocolVersion = 3.00;

// The printed document of a record; false when it cannot be written.
bool DocumentText(nrXml& record, std::wstring& out) {
  if (!record.Save()) return false;
  CSimpleStream stream;
  if (!stream.Init(4096) || record.WriteBuffer(stream) == 0) return false;
  out.assign(stream.Buffer() != nullptr ? stream.Buffer() : L"", stream.Length());
  return true;
}

// The printed document of a job with its task table as it is now: the table that came with
// the job stays in its document until this replaces it, and a client reads the job's
// completion from the table.
bool JobDocumentText(nrCJob& job, std::wstring& out) {
  if (!job.Save() || !job.SaveTaskTable()) return false;
  CSimpleStream stream;
  if (!stream.Init(4096) || job.WriteBuffer(stream) == 0) return false;
  out.assign(stream.Buffer() != nullptr ? stream.Buffer() : L"", stream.Length());
  return true;
}

// The resource text of a job state (1459 complete ... 1463 started).
std::wstring StateName(int state) {
  return state >= 0 && state <= 4 ? FormatRes(1459 + state, {}) : fc::WFormat(L"%d", state);
}

bool IsLoopback(const GInetAddress& a) {
  const uint8_t* b = a.Storage().b;
  if (a.Family() == GAF_INET) return b[0] == 127;
  if (a.Family() == GAF_INET6) {
    static const uint8_t kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(b, kLoopback6, 16) == 0) return true;
    return std::memcmp(b, kMapped, 12) == 0 && b[12] == 127;
  }
  return false;
}

// The job list document (see nrCJobList) or, with the handles only, the handle list document
// (see nrCJobhList) as the list record prints it, in UTF-8 with its closing zero byte, written
// entry by entry: put(bytes, n) receives the pieces in order. Texts are escaped by the XML
// library's own rule; those the copy marks plain, the usual case, go whole without a look.
template <class Put>
void WriteJobListDocument(const JobListCopy& copy, bool handlesOnly, Put&& put) {
  const auto literal = [&put](const char* text) { put(text, std::strlen(text)); };
  const auto decimal = [&put](int64_t value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    put(digits, static_cast<size_t>(end - digits));
  };
  const char* root = handlesOnly ? "JobhList" : "JobList";
  literal("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>\n<");
  literal(root);
  literal(">\n");
  std::string text;
  std::string escapedText;
  size_t at = 0;
  const auto escaped = [&](uint32_t bytes, bool plain) {
    const char* from = copy.texts.data() + at;
    at += bytes;
    if (plain) {
      put(from, bytes);
      return;
    }
    text.assign(from, bytes);
    escapedText.clear();
    TiXmlBase::EncodeString(text, &escapedText);
    put(escapedText.data(), escapedText.size());
  };
  for (const JobListCopy::Line& line : copy.lines) {
    literal("    <Job>\n        <Handle>");
    decimal(line.handle);
    literal("</Handle>\n        <State>");
    decimal(line.state);
    literal("</State>\n");
    if (!handlesOnly) {
      literal("        <Name>");
      escaped(line.nameBytes, line.plain);
      literal("</Name>\n        <PlugName>");
      escaped(line.plugBytes, line.plain);
      literal("</PlugName>\n        <PlugVersion>");
      decimal(line.plugVersion);
      literal("</PlugVersion>\n");
    }
    literal("    </Job>\n");
  }
  literal("</");
  literal(root);
  literal(">\n");
  put("", 1);
}

size_t JobListDocumentSize(const JobListCopy& copy, bool handlesOnly) {
  size_t size = 0;
  WriteJobListDocument(copy, handlesOnly, [&size](const char*, size_t n) { size += n; });
  return size;
}

// Writes the document into chunk (of its present size) and hands each full chunk, then the
// part left at the end, to flush(bytes, n).
template <class Flush>
void WriteJobListInChunks(const JobListCopy& copy, bool handlesOnly, std::string& chunk, Flush&& flush) {
  size_t filled = 0;
  WriteJobListDocument(copy, handlesOnly, [&](const char* bytes, size_t n) {
    while (n > 0) {
      const size_t piece = std::min(n, chunk.size() - filled);
      std::memcpy(chunk.data() + filled, bytes, piece);
      filled += piece;
      bytes += piece;
      n -= piece;
      if (filled == chunk.size()) {
        flush(chunk.data(), filled);
        filled = 0;
      }
    }
  });
  if (filled > 0) flush(chunk.data(), filled);
}

// Adds the list entries of the adapters that plugins knows (none without a plug-in
// registry).
void ListAdapters(nrPluginManager* plugins, nrCMgrPlugList& list) {
  if (plugins == nullptr) return;
  FARMCORE_DESCRIPTOR d;
  for (int i = 0; (i = plugins->Enum(i, &d)) >= 0;) {
    tag_QstMgrPlugList entry{};
    entry.Version = static_cast<uint32_t>(d.Version);
    CopyJobTextCut(entry.Name, kListTextSize, d.Name);
    CopyJobTextCut(entry.Description, kListTextSize, d.Description);
    list.Add(&entry, 1);
  }
}

// Adds the list entries of the render servers the manager knows, read under the server
// lock.
void ListServers(ProtocolHost& host, nrCServerList& list) {
  SimpleLockGuard guard(host.ServerLock());
  for (int i = 0; i < host.Servers().Count(); ++i) {
    TheServerManager* s = host.Servers()[i];
    tag_QstSrvList entry{};
    entry.Handle = s->Handle();
    entry.State = host.ServerListState(*s);
    CopyJobTextCut(entry.Name, kListTextSize, s->Name());
    list.Add(&entry, 1);
  }
}

}  // namespace

void CommandSession::SendRecord(nrXml& record, int failCode, int failText) {
  std::wstring text;
  if (!DocumentText(record, text)) {
    SendReply(failCode, failText);
    return;
  }
  SendData(text, true);
}

void CommandSession::SendList(nrXml& list, int entries, int failCode, int failText) {
  if (entries == 0) {
    SendReplyText(251, L"0");
    return;
  }
  SendRecord(list, failCode, failText);
}

bool CommandSession::CmdGet() {
  switch (parser_.NounId()) {
    case kNounCompress:
      Log(LOG_DEBUGEX, 1248, {peerText_});
      SendReply(251, compress_ ? 1255 : 1256);
      break;
    case kNounPrompt:
      Log(LOG_DEBUGEX, 1251, {peerText_});
      SendReply(251, prompt_ ? 1255 : 1256);
      break;
    case kNounData:
      Log(LOG_DEBUGEX, 1252, {peerText_});
      if (dataMode_ == 0) {
        SendReplyText(251, L"xml");
      } else {
        SendReply(251, 1257);
      }
      break;
    case kNounStatus: GetStatus(); break;
    case kNounMgrInfo: GetManagerInfo(); break;
    case kNounMgrMiList: GetModuleList(); break;
    case kNounMgrCfgInfo: GetSettingsRecord(); break;
    case kNounMgrLogCfgInfo: GetLogSettingsRecord(); break;
    case kNounPlugList: GetPluginList(); break;
    case kNounClientCount: GetClientCount(); break;
    case kNounClientList: GetClientList(); break;
    case kNounController: GetController(); break;
    case kNounJobCount: GetJobCount(); break;
    case kNounJobList: GetJobList(false); break;
    case kNounJobHList: GetJobList(true); break;
    case kNounJobWList: GetWorkList(false); break;
    case kNounSrvWList: GetWorkList(true); break;
    case kNounJob: GetJob(false); break;
    case kNounJobInfo: GetJob(true); break;
    case kNounJobState: GetJobState(); break;
    case kNounJobLog: GetJobLog(); break;
    case kNounJobSummary: GetJobSummary(); break;
    case kNounJobSrvError: GetJobServerError(); break;
    case kNounJobSrvErrorLst: GetJobServerErrorList(); break;
    case kNounJobSrvCount: GetJobServerCount(); break;
    case kNounTaskMetadata: GetTaskMetadata(); break;
    case kNounTaskName: GetTaskNames(); break;
    case kNounJobArchive: GetArchive(); break;
    case kNounJobArchiveEx: GetArchiveHas(); break;
    case kNounSrvCount: GetServerCount(); break;
    case kNounSrvList: GetServerList(); break;
    case kNounServer: GetServer(); break;
    case kNounSrvMiList: GetServerModuleList(); break;
    case kNounSrvGroups: GetServerGroups(); break;
    default:
      RefuseNoun(1312, 1313, 1314, 1315);
      break;
  }
  // Socket failures of get reach the session loop, which ends the session.
  return false;
}

// ---- Settings and manager ----

void CommandSession::GetStatus() {
  Log(LOG_DEBUGEX, 1253, {peerText_});
  int jobs = 0;
  int ordered = 0;
  {
    SimpleLockGuard guard(host_.QueueLock());
    jobs = host_.Jobs().Count();
    ordered = static_cast<int>(host_.Jobs().Queue().size());
  }
  int servers = 0;
  {
    SimpleLockGuard guard(host_.ServerLock());
    servers = host_.Servers().Count();
  }
  SendLine(L"");  // a blank line first
  SendLine(fc::WFormat(L"Quillstone %.2f", kProtocolVersion));
  SendLine(FormatRes(1262, {FormatRes(compress_ ? 1255 : 1256, {})}));
  SendLine(FormatRes(1263, {dataMode_ == 0 ? std::wstring(L"xml") : FormatRes(1257, {})}));
  SendLine(FormatRes(1264, {}));
  SendLine(FormatRes(1265, {jobs}));
  SendLine(FormatRes(1266, {ordered}));
  SendLine(FormatRes(1496, {servers}));
}

void CommandSession::GetManagerInfo() {
  Log(LOG_DEBUGEX, 1267, {peerText_});
  // A short random pause spreads the answers when many clients ask at once.
  static thread_local std::minstd_rand draw(std::random_device{}());
  std::this_thread::sleep_for(std::chrono::milliseconds(draw() % 256));
  const tag_QstManagerInfo info = host_.ManagerInfo();
  if (dataMode_ != 0) {
    const tag_GSYSINFO& s = info.SysInfo;
    const tag_QstNetStatus& n = info.NetStatus;
    SendLine(L"");  // a blank line first
    SendLine(fc::WFormat(L"Quillstone %.2f - %s", kProtocolVersion, FormatRes(1268, {}).c_str()));
    SendLine(FormatRes(1269, {static_cast<int>(info.Version)}));
    SendLine(FormatRes(1270, {info.Jobs}));
    SendLine(FormatRes(1271, {info.Servers}));
    SendLine(FormatRes(1272, {s.TotalMemory / (1024u * 1024u)}));
    SendLine(FormatRes(1273, {static_cast<int>(s.NumCpus)}));
    SendLine(FormatRes(1274, {s.Platform}));
    SendLine(FormatRes(1275, {s.ComputerName}));
    SendLine(FormatRes(1276, {s.User}));
    SendLine(FormatRes(1277, {s.IPAddress}));
    SendLine(FormatRes(1278, {gMacToText(s.Mac)}));
    SendLine(FormatRes(1279, {s.WorkDiskSpace}));
    SendLine(FormatRes(1280, {n.DroppedPackets}));
    SendLine(FormatRes(1281, {n.BadPackets}));
    SendLine(FormatRes(1282, {n.TcpRequests}));
    SendLine(FormatRes(1283, {n.UdpRequests}));
    return;
  }
  nrCManagerInfo record(&info);
  SendRecord(record);
}

void CommandSession::GetModuleList() {
  Log(LOG_DEBUGEX, 1481, {peerText_});
  nrCModuleInfoList list;
  host_.GetModuleList(list);
  SendRecord(list);
}

void CommandSession::GetSettingsRecord() {
  Log(LOG_DEBUGEX, 1498, {peerText_});
  uint8_t record[kSettingsRecordSize];
  {
    SimpleLockGuard guard(host_.QueueLock());
    const std::wstring mail = nrXmlManagerCfg::GetDefaultMailServer();
    WriteSettingsRecord(host_.Config().m_MgrSettings, mail.c_str(), record);
  }
  SendBytes(record, kSettingsRecordSize);
}

void CommandSession::GetLogSettingsRecord() {
  Log(LOG_DEBUGEX, 1499, {peerText_});
  uint8_t record[kLogSettingsBlockSize];
  {
    SimpleLockGuard guard(host_.QueueLock());
    LogSettingsToBlock(host_.Config().m_LogSettings, record);
  }
  SendBytes(record, kLogSettingsBlockSize);
}

void CommandSession::GetPluginList() {
  Log(LOG_DEBUGEX, 1307, {peerText_});
  nrCMgrPlugList list;
  ListAdapters(host_.Config().PluginManager(), list);
  SendList(list, list.Count());
}

// ---- Clients ----

void CommandSession::GetClientCount() {
  Log(LOG_DEBUGEX, 1309, {peerText_});
  SendReplyText(200, fc::WFormat(L"%d", host_.Clients().Count()));
}

void CommandSession::GetClientList() {
  Log(LOG_DEBUGEX, 1305, {peerText_});
  nrCClientList list;
  for (const tagClients& c : host_.Clients().Snapshot()) list.Add(&c.Info, 1);
  SendList(list, list.Count());
}

void CommandSession::GetController() {
  Log(LOG_DEBUGEX, 1285, {peerText_});
  const std::vector<tagClients> clients = host_.Clients().Snapshot();
  for (const tagClients& c : clients) {
    if (c.Info.Controler == 0) continue;
    nrCClientInfo record(&c.Info);
    SendRecord(record);
    return;
  }
  SendReply(404, 1286);
}

// ---- Jobs ----

void CommandSession::GetJobCount() {
  Log(LOG_DEBUGEX, 1297, {peerText_});
  int count = 0;
  {
    SimpleLockGuard guard(host_.QueueLock());
    count = host_.Jobs().Count();
  }
  SendReplyText(200, fc::WFormat(L"%d", count));
}

// Jobs copied for a listing per hold of the queue lock: about half a millisecond's worth.
constexpr size_t kListJobsPerPart = 4096;

// The zlib level of a compressed job list: the fastest.
constexpr int kListBlockLevel = 1;

void CommandSession::GetJobList(bool handlesOnly) {
  Log(LOG_DEBUGEX, handlesOnly ? 1483 : 1298, {peerText_});
  // Only what the answer shows is copied under the locks; the document is then written
  // straight into the bytes that are sent, with no list record, parsed document or wide copy
  // of the text between.
  struct KeptCopy {
    JobListCopies& copies;
    std::unique_ptr<JobListCopy> held = copies.Take();
    ~KeptCopy() { copies.Give(std::move(held)); }
  } kept{host_.Jobs().Copies()};
  JobListCopy& copy = *kept.held;
  for (bool copied = false; !copied;) {
    // Whole-queue listings let the main loop and other waiting threads go first: clients that
    // list again as soon as they have the answer would otherwise keep the queue from them.
    // A long queue is copied in parts, the locks let go between them, so that a command
    // waits for one part at most rather than for the whole list.
    SimpleLockGuard queue(host_.QueueLock(), SimpleLockGuard::BehindWaiters{});
    SimpleLockGuard servers(host_.ServerLock());
    copied = host_.Jobs().CopyJobListPart(copy, kListJobsPerPart);
  }
  if (copy.lines.empty()) {
    SendReply(251, 1299);
    return;
  }
  if (dataMode_ != 0) {
    if (handlesOnly) {
      for (const JobListCopy::Line& line : copy.lines) {
        SendLine(fc::WFormat(L"0x%08X %-10s", line.handle, StateName(line.state).c_str()));
      }
      return;
    }
    SendLine(FormatRes(1300, {}));
    SendLine(L"-------------------------------------");
    size_t at = 0;
    for (const JobListCopy::Line& line : copy.lines) {
      const std::wstring name = fc::Utf8ToWide(copy.texts.data() + at, line.nameBytes);
      const std::wstring plug = fc::Utf8ToWide(copy.texts.data() + at + line.nameBytes, line.plugBytes);
      at += line.nameBytes + line.plugBytes;
      SendLine(fc::WFormat(L"0x%08X %-10s (%s) %s", line.handle, StateName(line.state).c_str(), plug.c_str(),
                           name.c_str()));
    }
    return;
  }
  const size_t size = JobListDocumentSize(copy, handlesOnly);
  // A list longer than a plain data reply may be (which clients refuse) goes as one
  // compressed block to a client that asks for it with the argument "compressed" and has
  // compression on; clients that do not ask read plain lists only and get them as before.
  std::string& chunk = copy.answer;
  if (compress_ && parser_.Arg1() == L"compressed" && size > kMaxUploadSize) {
    // Compressed as it is printed, a chunk at a time, at zlib's fastest level: the block is
    // made again at every listing, and the fastest level takes a third of level 9's time
    // for a block about a tenth larger. Clients read any zlib stream.
    chunk.resize(kListAnswerChunk);
    CompressedBlockWriter block(copy.block);
    bool written = block.Begin(static_cast<uint32_t>(size), kListBlockLevel);
    WriteJobListInChunks(copy, handlesOnly, chunk,
                         [&](const char* bytes, size_t n) { written = written && block.Add(bytes, n); });
    if (written && block.Finish()) {
      SendAnnounced(252, copy.block.data(), block.Length());
      return;
    }
  }
  // The answer is written straight from the copy into the bytes that are sent, a chunk at a
  // time: a listing holds little more memory than the copy.
  chunk.resize(std::min(size, kListAnswerChunk));
  if (size <= chunk.size()) {
    WriteJobListInChunks(copy, handlesOnly, chunk, [](const char*, size_t) {});
    SendAnnounced(251, chunk.data(), static_cast<uint32_t>(size));
    return;
  }
  const std::string head = ReplyLine(251, fc::WFormat(L"%u", static_cast<uint32_t>(size)));
  socket_.Write(head.data(), static_cast<uint32_t>(head.size()), kDataWaitMs);
  WriteJobListInChunks(copy, handlesOnly, chunk, [this](const char* bytes, size_t n) {
    socket_.Write(bytes, static_cast<uint32_t>(n), kDataWaitMs);
  });
}

void CommandSession::GetWorkList(bool servers) {
  Log(LOG_DEBUGEX, servers ? 1303 : 1298, {peerText_});
  uint8_t bytes[4] = {0, 0, 0, 0};
  // Lists are kept only for clients on this machine (the gateway in the manager's process).
  if (IsLoopback(peer_)) {
    uint32_t token = 0;
    if (servers) {
      ServerWorkList list;
      std::vector<std::wstring> moduleFiles;
      {
        SimpleLockGuard queue(host_.QueueLock(), SimpleLockGuard::BehindWaiters{});
        SimpleLockGuard guard(host_.ServerLock());
        for (int i = 0; i < host_.Servers().Count(); ++i) {
          TheServerManager* s = host_.Servers()[i];
          ServerWorkRecord r;
          r.Handle = s->Handle();
          r.State = host_.ServerListState(*s);
          r.Name = s->Name();
          r.CurrentJob = s->Server()->CurrentJob;
          r.PerfIndex = s->Server()->PerfIndex;
          for (int p = 0; p < s->PluginCount(); ++p) {
            FARMCORE_DESCRIPTOR d;
            if (!s->GetPlugin(p, d)) continue;
            if (!r.PlugNames.empty()) r.PlugNames += L",";
            r.PlugNames += d.Name;
          }
          moduleFiles.push_back(host_.ServerInfoFile(*s));
          list.push_back(std::move(r));
        }
      }
      // Each server's description is read from its module file after the locks are released:
      // the file is replaced whole when written, so it reads as before or after a change.
      for (size_t i = 0; i < list.size(); ++i) {
        nrCModuleInfoList modules;
        if (!modules.OpenRead(moduleFiles[i].c_str())) continue;
        modules.Close();
        modules.Load();
        for (int m = 0; m < modules.Count(); ++m) {
          if (modules[m].Type == 2) {
            list[i].Description = modules[m].Description;
            break;
          }
        }
      }
      token = WorkListTable::Instance().PutServers(std::move(list));
    } else {
      // The list a gateway gave back is filled again where there is one.
      JobWorkList jobs = WorkListTable::Instance().TakeSpareJobs();
      if (!jobs) jobs = std::make_unique<nrCJobWList>();
      // Made in parts like the job list's answer, the locks let go between them.
      TheJobList::WorkListProgress progress;
      for (bool filled = false; !filled;) {
        SimpleLockGuard queue(host_.QueueLock(), SimpleLockGuard::BehindWaiters{});
        SimpleLockGuard guard(host_.ServerLock());
        filled = host_.Jobs().FillJobWorkListPart(*jobs, progress, kListJobsPerPart);
      }
      token = WorkListTable::Instance().PutJobs(std::move(jobs));
    }
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(token >> (8 * i));
  }
  SendBytes(bytes, 4);
}

void CommandSession::GetJob(bool infoOnly) {
  Log(LOG_DEBUGEX, infoOnly ? 1482 : 1296, {peerText_});
  uint32_t handle = 0;
  if (!TakeJobHandle(parser_.Arg1(), handle)) return;
  std::wstring text;
  bool found = false;
  bool written = false;
  {
    SimpleLockGuard guard(host_.QueueLock());
    TheJobManager* job = host_.JobOrPending(handle);
    if (job != nullptr && job->Job() != nullptr) {
      found = true;
      if (infoOnly) {
        // The record runs ahead of its document between saves (a task done, the job
        // complete): the document follows the record before it is copied.
        written = job->Job()->Save();
        nrCJobInfo info(*static_cast<nrXml*>(job->Job()));
        written = written && info.Load() && info.DiscardXml() && DocumentText(info, text);
      } else {
        written = JobDocumentText(*job->Job(), text);
      }
      job->Job()->Compact();
    }
  }
  if (!found) {
    SendReply(404, 1293);
  } else if (!written) {
    SendReply(500, 1284);
  } else if (infoOnly) {
    SendData(text, true);
  } else {
    SendDocument(text, false);
  }
}

void CommandSession::GetJobState() {
  Log(LOG_DEBUGEX, 1301, {peerText_});
  uint32_t handle = 0;
  if (!TakeJobHandle(parser_.Arg1(), handle)) return;
  int state = -1;
  {
    SimpleLockGuard guard(host_.QueueLock());
    if (TheJobManager* job = host_.JobOrPending(handle)) state = job->JobState();
  }
  if (state < 0) {
    SendReply(404, 1293);
    return;
  }
  SendReplyText(200, fc::WFormat(L"%d", state));
}

void CommandSession::GetJobLog() {
  Log(LOG_DEBUGEX, 1291, {peerText_});
  uint32_t handle = 0;
  if (!TakeJobHandle(parser_.Arg1(), handle)) return;
  std::wstring path;
  bool found = false;
  {
    SimpleLockGuard guard(host_.QueueLock());
    if (TheJobManager* job = host_.JobOrPending(handle)) {
      found = true;
      path = job->LogPath();
    }
  }
  if (!found) {
    SendReply(404, 1293);
    return;
  }
  std::string bytes;
  if (path.empty() || !ReadJobLogPart(path, LeadingInt(parser_.Arg2()), kJobLogReplyLimit, bytes)) bytes.clear();
  SendBytes(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

void CommandSession::GetJobSummary() {
  Log(LOG_DEBUGEX, 1295, {peerText_});
  uint32_t handle = 0;
  if (!TakeJobHandle(parser_.Arg1(), handle)) return;
  std::wstring text;
  bool found = false;
  {
    SimpleLockGuard guard(host_.QueueLock());
    if (TheJobManager* job = host_.JobOrPending(handle)) {
      found = true;
      CSimpleStream stream;
      stream.Init(100000);
      job->AppendSummary(stream);
      if (stream.Buffer() != nullptr) text.assign(stream.Buffer(), stream.Length());
    }
  }
  if (!found) {
    SendReply(404, 1293);
    return;
  }
  SendData(text, true);
}

void CommandSession::GetJobServerError() {
  Log(LOG_DEBUGEX, 1294, {peerText_});
  uint32_t handle = 0;
  if (!TakeJobHandle(parser_.Arg1(), handle)) return;
  if (parser_.Arg2().empty()) {
    SendReply(450, 1288);
    return;
  }
  tag_GMAC mac{};
  gStringCondensed2Mac(parser_.Arg2().c_str(), &mac);
  bool known = false;
  bool has = false;
  std::wstring text;
  {
    // The main loop records errors under the queue lock.
    SimpleLockGuard queue(host_.QueueLock());
    SimpleLockGuard guard(host_.ServerLock());
    if (TheServerManager* s = host_.Servers().FindServer(mac)) {
      known = true;
      if (const wchar_t* error = s->LastError(handle)) {
        has = true;
        text = error;
      }
    }
  }
  if (!known) {
    SendReply(404, 1289);
  } else if (!has) {
    SendReplyText(251, L"0");
  } else {
    SendData(text, false);
  }
}

void CommandSession::GetJobServerErrorList() {
  Log(LOG_DEBUGEX, 1294, {peerText_});
  uint32_t handle = 0;
  if (!TakeJobHandle(parser_.Arg1(), handle)) return;
  nrCServerErrorList list;
  {
    SimpleLockGuard queue(host_.QueueLock());
    SimpleLockGuard servers(host_.ServerLock());
    for (int i = 0; i < host_.Servers().Count(); ++i) {
      TheServerManager* s = host_.Servers()[i];
      const wchar_t* error = s->LastError(handle);
      if (error == nullptr) continue;
      tag_nrSrvMsgList entry{};
      entry.Handle = s->Handle();
      CopyJobTextCut(entry.Msg, kListTextSize, error);
      list.Add(&entry, 1);
    }
  }
  SendList(list, list.Count(), 404, 1289);
}

void CommandSession::GetJobServerCount() {
  Log(LOG_DEBUGEX, 1497, {peerText_});
  uint32_t handle = 0;
  if (!TakeJobHandle(parser_.Arg1(), handle)) return;
  int count = -1;
  {
    SimpleLockGuard guard(host_.QueueLock());
    if (TheJobManager* job = host_.JobOrPending(handle)) {
      // A job record before the server limit existed answers 0 rather than nothing.
      auto* limited = dynamic_cast<nrCJob2*>(job->Job());
      count = limited != nullptr ? limited->SrvLimitCount : 0;
    }
  }
  if (count < 0) {
    SendReply(404, 1293);
    return;
  }
  SendReplyText(200, fc::WFormat(L"%d", count));
}

void CommandSession::GetTaskMetadata() {
  Log(LOG_DEBUGEX, 1500, {peerText_});
  uint32_t handle = 0;
  if (!TakeJobHandle(parser_.Arg1(), handle)) return;
  int failure = 0;
  std::wstring text;
  {
    SimpleLockGuard guard(host_.QueueLock());
    TheJobManager* job = host_.JobOrPending(handle);
    nrTaskManager* tasks = job != nullptr ? job->Tasks() : nullptr;
    if (job == nullptr) {
      failure = 1293;
    } else if (tasks == nullptr || tasks->TaskCount() == 0) {
      failure = 1509;
    } else {
      CSimpleStream stream;
      stream.Init(4096);
      if (!tasks->SaveTaskState(stream)) {
        failure = 1501;
      } else if (stream.Buffer() != nullptr) {
        text.assign(stream.Buffer(), stream.Length());
      }
    }
  }
  if (failure != 0) {
    SendFailure(failure);
    return;
  }
  if (compress_) {
    if (!SendCompressed(text)) SendReply(500, 1033);
    return;
  }
  SendData(text, true);
}

void CommandSession::GetTaskNames() {
  Log(LOG_DEBUGEX, 1505, {peerText_});
  uint32_t handle = 0;
  if (!TakeJobHandle(parser_.Arg1(), handle)) return;
  int failure = 0;
  std::vector<uint8_t> records;
  {
    SimpleLockGuard guard(host_.QueueLock());
    TheJobManager* job = host_.JobOrPending(handle);
    nrTaskManager* tasks = job != nullptr ? job->Tasks() : nullptr;
    if (job == nullptr) {
      failure = 1293;
    } else if (tasks == nullptr || tasks->TaskCount() == 0) {
      failure = 1506;
    } else {
      const int count = tasks->TaskCount();
      records.resize(static_cast<size_t>(count) * kTaskNameRecordSize);
      for (int i = 0; i < count; ++i) {
        QSString::CStr name;
        tasks->ShortTaskDescription(i, name);
        WriteTaskNameRecord(static_cast<uint32_t>((*tasks)[i].State), name.Data(),
                            records.data() + static_cast<size_t>(i) * kTaskNameRecordSize);
      }
    }
  }
  if (failure != 0) {
    SendFailure(failure);
    return;
  }
  SendBytes(records.data(), static_cast<uint32_t>(records.size()));
}

void CommandSession::GetArchive() {
  Log(LOG_DEBUGEX, 1484, {peerText_});
  if (!host_.RescanArchive()) {
    SendReply(500, 1284);
    return;
  }
  nrCArchJobList copy;
  {
    SimpleLockGuard guard(host_.QueueLock());
    nrCArchJobList& index = host_.ArchiveIndex();
    for (int i = 0; i < index.Count(); ++i) copy.Add(&index[i], 1);
  }
  if (copy.Count() == 0) {
    SendReply(251, 1299);
    return;
  }
  SendRecord(copy);
}

void CommandSession::GetArchiveHas() {
  Log(LOG_DEBUGEX, 1515, {peerText_});
  const uint32_t handle = JobHandleOf(parser_.Arg1());
  bool has = false;
  {
    SimpleLockGuard guard(host_.QueueLock());
    // Jobs archived before this start are in the index once it was built from the folder.
    if (!host_.ArchiveScanned()) host_.RescanArchive();
    has = host_.ArchiveIndex().FindJob(handle) >= 0;
  }
  SendReplyText(251, has ? L"1" : L"0");
}

// ---- Servers ----

void CommandSession::GetServerCount() {
  Log(LOG_DEBUGEX, 1302, {peerText_});
  int count = 0;
  {
    SimpleLockGuard guard(host_.ServerLock());
    count = host_.Servers().Count();
  }
  SendReplyText(200, fc::WFormat(L"%d", count));
}

void CommandSession::GetServerList() {
  Log(LOG_DEBUGEX, 1303, {peerText_});
  nrCServerList list;
  ListServers(host_, list);
  SendList(list, list.Count());
}

void CommandSession::GetServer() {
  Log(LOG_DEBUGEX, 1287, {peerText_});
  const std::wstring& arg = parser_.Arg1();
  if (arg.empty()) {
    SendReply(450, 1288);
    return;
  }
  if (arg[0] == L'*') {
    SendReply(404, 1290);
    return;
  }
  tag_GMAC mac{};
  gStringCondensed2Mac(arg.c_str(), &mac);
  bool found = false;
  bool written = false;
  std::wstring text;
  {
    // The main loop changes a server's record (current job and task, counters) under the
    // queue lock.
    SimpleLockGuard queue(host_.QueueLock());
    SimpleLockGuard guard(host_.ServerLock());
    if (TheServerManager* s = host_.Servers().FindServer(mac)) {
      found = true;
      written = DocumentText(*s, text);
    }
  }
  if (!found) {
    SendReply(404, 1290);
  } else if (!written) {
    SendReply(500, 1284);
  } else {
    SendDocument(text, false);
  }
}

void CommandSession::GetServerModuleList() {
  Log(LOG_DEBUGEX, 1480, {peerText_});
  tag_GMAC mac{};
  gStringCondensed2Mac(parser_.Arg1().c_str(), &mac);
  std::wstring file;
  bool found = false;
  {
    SimpleLockGuard guard(host_.ServerLock());
    if (TheServerManager* s = host_.Servers().FindServer(mac)) {
      found = true;
      file = host_.ServerInfoFile(*s);
    }
  }
  if (!found) {
    SendReply(404, 1290);
    return;
  }
  nrXml document;
  CSimpleStream stream;
  std::wstring text;
  if (!document.OpenRead(file.c_str()) || !stream.Init(4096) || document.WriteBuffer(stream) == 0) {
    SendReply(500, 1284);
    return;
  }
  document.Close();
  SendData(std::wstring(stream.Buffer(), stream.Length()), true);
}

void CommandSession::GetServerGroups() {
  Log(LOG_DEBUGEX, 1310, {peerText_});
  std::wstring text;
  bool none = false;
  bool written = false;
  {
    SimpleLockGuard guard(host_.ServerLock());
    nrCServerGroupCollection& groups = host_.ServerGroups();
    none = groups.Count() == 0;
    CSimpleStream stream;
    if (!none && stream.Init(4096) && groups.Save(stream) != 0) {
      written = true;
      text.assign(stream.Buffer(), stream.Length());
    }
  }
  if (none) {
    SendReply(251, 1311);
  } else if (!written) {
    SendReply(500, 1284);
  } else {
    SendData(text, true);
  }
}
