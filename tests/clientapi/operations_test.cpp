// Every operation of the manager interface against a scripted manager on loopback: the
// exact bytes the client sends, the manager's scripted reply and data, the result, the
// library error and the response text. One connection serves the whole table; rows whose
// data size is beyond the limit end with the client reconnecting, which the script follows.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "datamodel/config/programcfg.h"
#include "datamodel/jobs/job.h"
#include "datamodel/jobs/joblists.h"
#include "datamodel/records/inforecords.h"
#include "datamodel/records/recordlists.h"
#include "datamodel/servers/server.h"
#include "datamodel/servers/servergroups.h"
#include "foundation/core/wformat.h"
#include "tests/clientapi/apitest.h"

namespace {

using apitest::Data;
using apitest::Document;
using apitest::Text;
using fake::FakeManager;
using Script = std::vector<FakeManager::Action>;

const tag_GMAC kServer = apitest::Mac(0x00);  // 0011223344556677
const char* const kServerText = "0011223344556677";

// Results are compared as text. The offline test looks for "true" at the very start of a result,
// so a row that reports success must put this text first.
std::string B(bool v) { return v ? "true" : "false"; }
// The wide parameter lets int, short, size_t and uint32_t values share one helper without turning
// negative: 4294967295 prints as 4294967295, not -1.
std::string N(long long v) { return std::to_string(v); }
std::string W(const wchar_t* text) { return fc::WideToUtf8(text != nullptr ? text : L""); }

// The manager's reply line alone.
Script Reply(const std::string& line) { return {FakeManager::Line(), FakeManager::Send(line + "\r\n")}; }
// A reply line with data.
Script ReplyData(int code, const std::string& bytes) { return {FakeManager::Line(), FakeManager::Send(Data(code, bytes))}; }
// An upload: the line, the go-ahead, the body, the final reply.
Script Upload(const std::string& final) {
  // The steps run in this order, so a client that sent its body before the go-ahead would not
  // match the script. The body is kept apart from the command line: rows compare the line in their
  // sent bytes and look at the body through Body().
  return {FakeManager::Line(), FakeManager::Send("250 Go ahead\r\n"), FakeManager::UploadBody(),
          FakeManager::Send(final + "\r\n")};
}
// An upload refused before its body.
Script Refused(const std::string& reply) {
  // There is no body step here. Bytes of a body sent in spite of the refusal would show up as
  // extra input when the test compares what was received and what is still pending.
  return {FakeManager::Line(), FakeManager::Announced(), FakeManager::Send(reply + "\r\n")};
}
// The client closes the connection (after "exit") and logs in again.
Script Reconnects() { return {FakeManager::Line(), FakeManager::ExpectClosed(), FakeManager::Accept()}; }
// The first script is taken by value and extended, so the steps of b run after those of a. Calls
// can be nested for commands that need three or more replies, as the "all jobs" rows do.
Script Join(Script a, const Script& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// ---- Documents the manager sends ----

std::string JobDocument() {
  // The handle and the name are what the job rows expect back ("26 Frames"), so a change here
  // needs the same change there. Save comes after the setters, because it writes the values held
  // at that moment.
  nrCJob2010 job;
  job.SetHandle(26);
  job.SetName(L"Frames");
  job.SetPlugin(L"Cmd", 300);
  job.Save();
  return Document(job);
}

// The list has handles 26 and 27, which GetJobs then asks for one by one. The entry e is reused,
// so the second one keeps State 2. Its plug-in name stays empty, which is why the compact rows
// expect "27:Stills:" with nothing after the last colon.
std::string JobListDocument() {
  nrCJobList list;
  tag_QstJobList e{};
  e.Handle = 26;
  e.State = 2;
  e.Name = L"Frames";
  list.Add(&e, 1);
  e.Handle = 27;
  e.Name = L"Stills";
  list.Add(&e, 1);
  list.Save();
  return Document(list);
}

// The typed null selects the constructor that takes a plug-in manager; none is needed to write the
// document. Clearing hour 10 of day 2 takes bit 10 out of a full 24-bit mask: FFFFFF less 000400
// is FFFBFF, the value the "server schedule" row expects.
std::string ServerDocument(const wchar_t* name) {
  nrCServer server(static_cast<nrPluginManager*>(nullptr));
  server.SetHandle(kServer);
  std::wcscpy(server.Server()->SysInfo.ComputerName, name);
  server.SetSchedule(2, 10, false);  // Tuesday 10:00 off
  server.Save();
  return Document(server);
}

// The one entry has the handle kServer, so the "all servers" row can follow this list with a
// single "get server" for the same handle.
std::string ServerListDocument() {
  nrCServerList list;
  tag_QstSrvList e{};
  e.Handle = kServer;
  e.State = 1;
  std::wcscpy(e.Name, L"node1");
  list.Add(&e, 1);
  list.Save();
  return Document(list);
}

// The 836-byte settings record written at the offsets of the format, independently of
// the code under test.
std::string SettingsRecord() {
  // The zero fill matters: it ends the texts copied in without a terminator and gives the gaps
  // between the fields a known value, since the whole record is compared byte for byte when the
  // settings are sent.
  std::string r(836, '\0');
  // Writes the low byte first: 60000 is 0xEA60, so offset 8 gets 60 EA 00 00. Shifting the value
  // keeps the result the same whatever the byte order of the test machine.
  auto le = [&r](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) r[at + i] = static_cast<char>(v >> (8 * i));
  };
  le(0, 1);
  le(4, 3);
  le(8, 60000);
  le(20, 4);
  r[29] = 1;
  // The path is nine bytes in UTF-8, because the last letter takes two, and the tenth byte copied
  // is the literal's own terminator.
  std::memcpy(&r[30], "D:\\Jobs\xC3\xA9", 10);  // "D:\Jobsé"
  std::memcpy(&r[286], "/mnt/jobs", 9);
  le(544, 4);
  le(548, 7);
  r[557] = 1;
  le(560, 12);
  le(564, 5);
  r[568] = 1;
  std::memcpy(&r[569], "mail.example.org", 16);
  // The eight bytes A0 to A7 fill offsets 828 to 835 and so end the record. The last of them, A7,
  // is the 167 in the result of the "manager settings" row.
  for (int i = 0; i < 8; ++i) r[828 + i] = static_cast<char>(0xA0 + i);
  return r;
}

// The same values as in SettingsRecord, held in the structure. The row that sends the settings
// expects this structure to come out as exactly those 836 bytes, so the two functions must be
// changed together.
tagManagerSettings Settings() {
  tagManagerSettings s{};
  s.RetryFailedServers = 1;
  s.RetryCount = 3;
  s.TimeBetweenRetries = 60000;
  s.MaxConcurrentAssignments = 4;
  s.EnableJobPath = 1;
  std::wcscpy(s.Win32Path, L"D:\\Jobs\u00e9");
  std::wcscpy(s.UnixPath, L"/mnt/jobs");
  s.DefJobHandling = 4;
  s.ArchiveDays = 7;
  s.UseServerLimit = 1;
  s.ServerLimit = 12;
  s.TaskErrorLimit = 5;
  s.UseTaskErrorLimit = 1;
  std::wcscpy(s.DefaultMailServer, L"mail.example.org");
  for (int i = 0; i < 8; ++i) s.ManagerMAC.b[i] = static_cast<uint8_t>(0xA0 + i);
  return s;
}

// Six 32-bit values, low byte first, make the 24 bytes. The last one, 2000000, is 0x1E8480 and
// gives 80 84 1E 00 at offset 20. The same record is used for reading and for sending the log
// settings.
std::string LogRecord() {
  std::string r(24, '\0');
  const uint32_t v[6] = {1, 1, 0, 1, 0, 2000000};
  for (int f = 0; f < 6; ++f)
    for (int i = 0; i < 4; ++i) r[f * 4 + i] = static_cast<char>(v[f] >> (8 * i));
  return r;
}

// A job with a task table of three tasks, the second complete, and its task names.
struct TaskJob {
  // InitPluginData comes before the first use of Tasks(). The rows that leave it out expect the
  // call to fail with text 1509.
  TaskJob() {
    job.SetHandle(26);
    job.InitPluginData();
    for (uint32_t i = 1; i <= 3; ++i) {
      // Zeroed on each pass, so no field of one task carries over into the next.
      tagJOBTASKS t{};
      t.hTask = i;
      // One complete task out of three is what the "task state read" row counts as "3 1".
      t.State = i == 2 ? TASK_COMPLETE : TASK_WAITING;
      job.Tasks()->AddTask(t);
    }
    // The name table has its own size, here two names for three tasks. It sets the size of the
    // upload: two records of 132 bytes are the 264 in "set taskname 264 26".
    job.Tasks()->AllocTaskNames(2);
    tag_nrTaskName* names = job.Tasks()->GetTaskNames();
    names[0].index = 1;
    std::wcscpy(names[0].name, L"frame 1");
    // Four different bytes make a wrong byte order visible. On the wire this is 04 03 02 01, and
    // read back it is 16909060.
    names[1].index = 0x01020304;
    // Three characters but five bytes in UTF-8, so a conversion that counts characters in place of
    // bytes would cut the name short.
    std::wcscpy(names[1].name, L"\u00e9t\u00e9");
  }
  nrCJob2010 job;
};

// One name record: four bytes of index, low byte first, then 128 bytes for the text. The zero fill
// ends and pads the text. The copy does not check the length, so utf8 must fit in the 128 bytes.
std::string TaskRecord(uint32_t value, const std::string& utf8) {
  std::string r(132, '\0');
  for (int i = 0; i < 4; ++i) r[i] = static_cast<char>(value >> (8 * i));
  std::memcpy(&r[4], utf8.data(), utf8.size());
  return r;
}

// One exchange and what must follow from it. The call returns text, so operations with quite
// different results fit one column, and output values can be put after the success flag. A row
// owns copies of its strings and its script, so it does not depend on the documents it was made
// from.
struct Row {
  // The defaults describe success with an empty response text, so most rows stop after the reply
  // text. An empty check function is tested for before it is called.
  Row(std::string n, std::function<std::string(nrManagerApiImp&)> c, Script s, std::string sentBytes,
      std::string res, int err = 0, int textId = 0, std::string replyText = "",
      std::function<void(FakeManager&)> more = {})
      : name(std::move(n)), call(std::move(c)), script(std::move(s)), sent(std::move(sentBytes)),
        result(std::move(res)), error(err), text(textId), reply(std::move(replyText)), check(std::move(more)) {}
  std::string name;
  std::function<std::string(nrManagerApiImp&)> call;
  Script script;
  std::string sent;    // exact bytes; "{n}" stands for the size of the upload body
  std::string result;  // what call returns
  // A refusal by the manager or unusable data leaves this at 0 and is seen in the result and the
  // response text. The rows with another value here are turned down by the client before it sends
  // anything.
  int error = 0;       // GetError
  int text = 0;        // response text id; 0: the text below
  std::string reply;   // the response text when text is 0
  std::function<void(FakeManager&)> check;  // further checks on the body
};

// The documents the rows send and expect, made once for the table.
struct RowDocuments {
  // Members are initialised in the order they are declared, so each document must stand before the
  // block that compresses it.
  std::string mac = kServerText;
  std::string jobDoc = JobDocument();
  std::string jobBlock = apitest::Compressed(jobDoc);
  std::string serverDoc = ServerDocument(L"node1");
  std::string serverBlock = apitest::Compressed(serverDoc);
};

// Value and simple replies.
void ValueRows(const RowDocuments& docs, std::vector<Row>& rows) {
  const std::string& mac = docs.mac;
  // The rows are moved into the list, as each one carries functions, a script and strings.
  auto add = [&rows](Row r) { rows.push_back(std::move(r)); };
  // The two blanks after the command belong to the expected bytes. Other commands, such as "get
  // srvlist", are sent without them, so the lines cannot be made uniform here. The response text
  // is what follows the code in the reply line.
  add(Row{"job count", [](nrManagerApiImp& a) { return N(a.GetJobCount()); }, Reply("200 7"),
       "get jobcount  \r\n", "7", 0, 0, "7"});
  // With nothing after the code there is no number to read. The call still succeeds, with the
  // value 0 and an empty response text.
  add(Row{"code alone reads as 0", [](nrManagerApiImp& a) { return N(a.GetJobCount()); }, Reply("200"),
       "get jobcount  \r\n", "0"});
  add(Row{"clone", [](nrManagerApiImp& a) { return N(a.CloneJob(5)); }, Reply("201 42"), "new jobclone 5\r\n", "42", 0,
       0, "42"});
  // The code decides about success and the text gives the value. An unreadable value after a 201
  // therefore gives 0, while -1 stands for a refusal, as in the next row.
  add(Row{"clone value not a number", [](nrManagerApiImp& a) { return N(a.CloneJob(5)); }, Reply("201 x"),
       "new jobclone 5\r\n", "0", 0, 0, "x"});
  add(Row{"clone refused", [](nrManagerApiImp& a) { return N(a.CloneJob(5)); }, Reply("404 No such job."),
       "new jobclone 5\r\n", "-1", 0, 0, "No such job."});
  add(Row{"client count", [](nrManagerApiImp& a) { return N(a.GetClientCount()); }, Reply("200 3"),
       "get clientcount  \r\n", "3", 0, 0, "3"});
  add(Row{"server count", [](nrManagerApiImp& a) { return N(a.GetServerCount()); }, Reply("200 2"),
       "get srvcount  \r\n", "2", 0, 0, "2"});
  add(Row{"updates", [](nrManagerApiImp& a) { return B(a.SetUpdates(true)); }, Reply("201 Done"), "set updates Yes\r\n",
       "true", 0, 0, "Done"});
  // The call has a statement of its own because the operands of + may be evaluated in either
  // order, and s must be read after the call. Other rows store ok first for the same reason.
  add(Row{"job state", [](nrManagerApiImp& a) { short s = -1; bool ok = a.GetJobState(26, &s); return B(ok) + " " + N(s); },
       Reply("200 3"), "get jobstate 26\r\n", "true 3", 0, 0, "3"});
  // The start value -1 must survive: a refused command leaves the caller's variable as it was.
  add(Row{"job state refused", [](nrManagerApiImp& a) { short s = -1; bool ok = a.GetJobState(26, &s); return B(ok) + " " + N(s); },
       Reply("404 No such job."), "get jobstate 26\r\n", "false -1", 0, 0, "No such job."});
  add(Row{"job server count", [](nrManagerApiImp& a) { int c = -1; bool ok = a.GetJobServerCount(26, &c); return B(ok) + " " + N(c); },
       Reply("200 4"), "get jobsrvcount 26\r\n", "true 4", 0, 0, "4"});

  const std::string done = "200 Done";
  // One command that answers with plain success or failure. The line is held without its line end,
  // which the loop below adds.
  struct SimpleCase {
    const char* name;
    std::function<bool(nrManagerApiImp&)> call;
    std::string line;
    int code;
  };
  // Several calls share a command and differ in the last number: suspend and resume send 1 and 0,
  // and archive, restore and delete archived send 1, 0 and 2. Flags go out in decimal, so 0x108 is
  // 264. The values above 2147483647 show that handles and flags are written as unsigned numbers.
  const std::vector<SimpleCase> simple = {
      {"priority", [](nrManagerApiImp& a) { return a.SetJobPriority(26, 50); }, "set jobpriority 26 50", 200},
      {"suspend", [](nrManagerApiImp& a) { return a.SetJobState(26, true); }, "set jobstate 26 1", 200},
      {"resume", [](nrManagerApiImp& a) { return a.SetJobState(26, false); }, "set jobstate 26 0", 200},
      {"restart", [](nrManagerApiImp& a) { return a.RestartJob(26); }, "new jobstate 26", 200},
      {"delete job", [](nrManagerApiImp& a) { return a.DeleteJob(26); }, "del job 26", 200},
      {"add dependency", [](nrManagerApiImp& a) { return a.AddJobDependency(26, 7); }, "new jobdepend 26 7", 200},
      {"remove dependency", [](nrManagerApiImp& a) { return a.RemoveJobDependency(26, 7); }, "del jobdepend 26 7", 200},
      {"add job server", [](nrManagerApiImp& a) { return a.AddJobServer(26, kServer); },
       "new jobserver 26 " + mac, 200},
      {"remove job server", [](nrManagerApiImp& a) { return a.RemoveJobServer(26, kServer); },
       "del jobserver 26 " + mac, 200},
      {"flags", [](nrManagerApiImp& a) { return a.SetJobFlags(26, 0x108); }, "set jobflags 26 264", 200},
      {"flags beyond 31 bits", [](nrManagerApiImp& a) { return a.SetJobFlags(4000000000u, 0xFFFFFFFFu); },
       "set jobflags 4000000000 4294967295", 200},
      {"description", [](nrManagerApiImp& a) { return a.SetJobDescription(26, L"New \u00e9 text"); },
       "set jobdescr 26 New \xC3\xA9 text", 200},
      {"server index", [](nrManagerApiImp& a) { return a.ResetServerIndex(kServer); }, "set srvindex " + mac, 200},
      {"delete server", [](nrManagerApiImp& a) { return a.DeleteServer(kServer); }, "del server " + mac, 200},
      {"archive", [](nrManagerApiImp& a) { return a.ArchiveJob(26); }, "set jobarchive 26 1", 200},
      {"restore archived", [](nrManagerApiImp& a) { return a.RestoreArchivedJob(26); }, "set jobarchive 26 0", 200},
      {"delete archived", [](nrManagerApiImp& a) { return a.DeleteArchivedJob(26); }, "set jobarchive 26 2", 200},
      {"reset task", [](nrManagerApiImp& a) { return a.ResetTask(26, 3); }, "set resettask 26 3", 200},
      {"server limit", [](nrManagerApiImp& a) { return a.SetJobServerCount(26, 4); }, "set jobsrvcount 26 4", 200},
      {"server description", [](nrManagerApiImp& a) { return a.SetServerDescription(kServer, L"Render box"); },
       "set serverdescr " + mac + " Render box", 200},
      {"answer control", [](nrManagerApiImp& a) { return a.AnswerQueueControl(false); }, "set controller No", 200},
  };
  for (const SimpleCase& c : simple) {
    const std::string ok = c.code == 200 ? done : "201 Done";
    // The function is copied into the lambda, because the row is called long after this table has
    // gone out of scope. Capturing c by reference would leave it dangling.
    add(Row{c.name, [f = c.call](nrManagerApiImp& a) { return B(f(a)); }, Reply(ok), c.line + "\r\n", "true", 0, 0,
         "Done"});
  }
  add(Row{"priority needs control", [](nrManagerApiImp& a) { return B(a.SetJobPriority(26, 5)); },
       Reply("401 The command needs queue control."), "set jobpriority 26 5\r\n", "false", 0, 0,
       "The command needs queue control."});
  // The line break would end the command early and make "kill" a command line of its own. The
  // client refuses such a text before sending, hence the empty script and the empty sent bytes.
  add(Row{"line break in a text is refused", [](nrManagerApiImp& a) { return B(a.SetJobDescription(26, L"a\r\nkill")); },
       {}, "", "false", FC_ERR_INVALID_ARGUMENT, 1006});
}

// Queue control.
void QueueControlRows(const RowDocuments& /*docs*/, std::vector<Row>& rows) {
  auto add = [&rows](Row r) { rows.push_back(std::move(r)); };
  // The request is finished before HasQueueControl is read, so the second value is the state after
  // the reply. Code 201 is the one that gives control.
  add(Row{"control granted", [](nrManagerApiImp& a) { bool ok = a.RequestQueueControl(true); return B(ok) + " " + B(a.HasQueueControl()); },
       Reply("201 Done"), "new controller Yes\r\n", "true true", 0, 0, "Done"});
  // Code 200 means that the holder was asked, not that control was given, so the call returns
  // false in spite of a success code. The client still held control from the row before, so this
  // row also shows that the answer clears it. The order of the two rows matters.
  add(Row{"control asked of the holder",
       [](nrManagerApiImp& a) { bool ok = a.RequestQueueControl(true); return B(ok) + " " + B(a.HasQueueControl()); },
       Reply("200 The holder has been asked."), "new controller Yes\r\n", "false false", 0, 0,
       "The holder has been asked."});
  add(Row{"control locked", [](nrManagerApiImp& a) { return B(a.LockQueueControl(true)); }, Reply("200 Done"),
       "del controller Yes\r\n", "true", 0, 0, "Done"});
  add(Row{"lock refused clears control",
       [](nrManagerApiImp& a) {
         // Control is gained first and reported as "true", so that the last "false" can be put
         // down to the refused lock. Without this step the flag might have been false from the
         // start.
         bool had = a.RequestQueueControl(false);
         bool locked = a.LockQueueControl(true);
         return B(had) + " " + B(locked) + " " + B(a.HasQueueControl());
       },
       Join(Reply("201 Done"), Reply("403 Refused.")), "new controller No\r\ndel controller Yes\r\n",
       "true false false", 0, 0, "Refused."});
}

// Short answers and fixed-size data.
void FixedSizeRows(const RowDocuments& /*docs*/, std::vector<Row>& rows) {
  auto add = [&rows](Row r) { rows.push_back(std::move(r)); };
  // The output starts as the opposite of the expected answer, here and in the next row. A call
  // that returned true without writing it would fail one of them.
  add(Row{"archived", [](nrManagerApiImp& a) { bool o = false; bool ok = a.IsJobArchived(26, &o); return B(ok) + " " + B(o); },
       Reply("251 1"), "get jobarchiveex 26\r\n", "true true", 0, 0, "1"});
  add(Row{"not archived", [](nrManagerApiImp& a) { bool o = true; bool ok = a.IsJobArchived(26, &o); return B(ok) + " " + B(o); },
       Reply("251 0"), "get jobarchiveex 26\r\n", "true false", 0, 0, "0"});
  // The four bytes are read low byte first: 01 02 03 04 is 0x04030201, which is 67305985. With
  // data, the response text is the announced size, here "4".
  add(Row{"job work list", [](nrManagerApiImp& a) { int o = 0; bool ok = a.GetJobWList(&o); return B(ok) + " " + N(o); },
       ReplyData(251, std::string("\x01\x02\x03\x04", 4)), "get jobwlist\r\n", "true 67305985", 0, 0, "4"});
  // The size must be exactly 4. The script sends the reply line without data, because the client
  // gives up on the announced size alone: it sends "exit", closes and logs in again. The output
  // value stays 0 and the response is text 1029.
  add(Row{"job work list of 8 bytes", [](nrManagerApiImp& a) { int o = 0; bool ok = a.GetJobWList(&o); return B(ok) + " " + N(o); },
       Join({FakeManager::Line(), FakeManager::Send("251 8\r\n")}, Reconnects()), "get jobwlist\r\nexit\r\n",
       "false 0", 0, 1029});
  // Four bytes 7F make 0x7F7F7F7F, which is 2139062143, still a positive int.
  add(Row{"server work list", [](nrManagerApiImp& a) { int o = 0; bool ok = a.GetServerWList(&o); return B(ok) + " " + N(o); },
       ReplyData(251, std::string(4, '\x7F')), "get srvwlist\r\n", "true 2139062143", 0, 0, "4"});
  add(Row{"log settings",
       [](nrManagerApiImp& a) {
         // The block is compared over its full 24 bytes by length. It contains zero bytes, so a
         // comparison as C strings would stop early.
         uint8_t block[24] = {};
         bool ok = a.GetManagerLogSettings(block);
         return B(ok) + " " + (std::string(reinterpret_cast<char*>(block), 24) == LogRecord() ? "same" : "differ");
       },
       ReplyData(251, LogRecord()), "get mgrlogcfginfo  \r\n", "true same", 0, 0, "24"});
  // Here 30 bytes are announced for a block of 24. The refusal keeps the client from writing past
  // the caller's buffer.
  add(Row{"log settings of 30 bytes",
       [](nrManagerApiImp& a) {
         uint8_t block[24] = {};
         return B(a.GetManagerLogSettings(block));
       },
       Join({FakeManager::Line(), FakeManager::Send("251 30\r\n")}, Reconnects()), "get mgrlogcfginfo  \r\nexit\r\n",
       "false", 0, 1029});
  // The size is fixed, so the script reads exactly 24 bytes, and the record is part of the
  // expected sent bytes right after the command line. No {n} is needed.
  add(Row{"log settings sent",
       [](nrManagerApiImp& a) {
         const std::string r = LogRecord();
         return B(a.SetManagerLogSettings(r.data()));
       },
       {FakeManager::Line(), FakeManager::Send("250 Go ahead\r\n"), FakeManager::Bytes(24), FakeManager::Send("201 Done\r\n")},
       "set mgrlogcfginfo 24\r\n" + LogRecord(), "true", 0, 0, "Done"});
  add(Row{"manager settings",
       [](nrManagerApiImp& a) {
         // Starts zeroed, so the values in the result can only come from the reply. They are taken
         // from the start, the middle and the end of the record, so a shifted field shows up.
         tagManagerSettings s{};
         bool ok = a.GetManagerSettings(&s);
         return B(ok) + " " + N(s.RetryCount) + " " + N(s.TimeBetweenRetries) + " " + W(s.Win32Path) + " " +
                W(s.UnixPath) + " " + N(s.ServerLimit) + " " + W(s.DefaultMailServer) + " " + N(s.ManagerMAC.b[7]) +
                " " + N(s.UseTaskErrorLimit);
       },
       ReplyData(251, SettingsRecord()), "get mgrcfginfo  \r\n",
       "true 3 60000 D:\\Jobs\xC3\xA9 /mnt/jobs 12 mail.example.org 167 1", 0, 0, "836"});
  // One byte short of the 836-byte record. A near miss is refused like any other size and the
  // connection is made anew.
  add(Row{"manager settings of 835 bytes",
       [](nrManagerApiImp& a) {
         tagManagerSettings s{};
         return B(a.GetManagerSettings(&s));
       },
       Join({FakeManager::Line(), FakeManager::Send("251 835\r\n")}, Reconnects()), "get mgrcfginfo  \r\nexit\r\n",
       "false", 0, 1029});
  // Settings() goes in as a structure and must arrive as the bytes of SettingsRecord, wide texts
  // converted to UTF-8 and gaps zero.
  add(Row{"manager settings sent",
       [](nrManagerApiImp& a) {
         tagManagerSettings s = Settings();
         return B(a.SetManagerSettings(&s));
       },
       {FakeManager::Line(), FakeManager::Send("250 Go ahead\r\n"), FakeManager::Bytes(836), FakeManager::Send("201 Done\r\n")},
       "set mgrcfginfo 836\r\n" + SettingsRecord(), "true", 0, 0, "Done"});
}

// Data replies.
void DataReplyRows(const RowDocuments& docs, std::vector<Row>& rows) {
  const std::string& mac = docs.mac;
  auto add = [&rows](Row r) { rows.push_back(std::move(r)); };
  // The leading FF FE marks the text as UTF-16, low byte first, and is left out of the result. The
  // mark and three characters make eight bytes. The length is given because the data contains zero
  // bytes.
  add(Row{"job log in UTF-16",
       [](nrManagerApiImp& a) {
         QSString::CStr log(L"old");
         bool ok = a.GetJobLog(log, 26);
         return B(ok) + " " + W(log.Data());
       },
       ReplyData(251, std::string("\xFF\xFE" "H\0\xE9\0\n\0", 8)), "get joblog 26 0\r\n", "true H\xC3\xA9\n", 0, 0,
       "8"});
  // Without the mark the bytes are read as UTF-8. This text is also eight bytes long: five for
  // "line ", two for the accented letter and one for the line end. In both rows the old text is
  // replaced.
  add(Row{"job log in UTF-8",
       [](nrManagerApiImp& a) {
         QSString::CStr log(L"old");
         bool ok = a.GetJobLog(log, 26);
         return B(ok) + " " + W(log.Data());
       },
       ReplyData(251, "line \xC3\xA9\n"), "get joblog 26 0\r\n", "true line \xC3\xA9\n", 0, 0, "8"});
  // Size 0 is a success for a log, but the caller's text is kept and not emptied.
  add(Row{"empty job log leaves the text",
       [](nrManagerApiImp& a) {
         QSString::CStr log(L"old");
         bool ok = a.GetJobLog(log, 26);
         return B(ok) + " " + W(log.Data());
       },
       Reply("251 0"), "get joblog 26 0\r\n", "true old", 0, 0, "0"});
  add(Row{"job log update asks after the lines held",
       [](nrManagerApiImp& a) {
         QSString::CStr log(L"a\nb\nc\n");
         bool ok = a.UpdateJobLog(log, 26);
         return B(ok) + " " + W(log.Data());
       },
       ReplyData(251, "d\n"), "get joblog 26 3\r\n", "true a\nb\nc\nd\n", 0, 0, "2"});
  // The closing zero counts in the announced six bytes but is not part of the text handed back.
  add(Row{"summary",
       [](nrManagerApiImp& a) {
         QSString::CStr text;
         bool ok = a.GetJobSummary(text, 26);
         return B(ok) + " " + W(text.Data());
       },
       ReplyData(251, std::string("Done.\0", 6)), "get jobsummary 26\r\n", "true Done.", 0, 0, "6"});
  // The longest error text accepted. With the next row it marks the limit: 1023 bytes are read,
  // 1024 are refused.
  add(Row{"server error of 1023 bytes",
       [](nrManagerApiImp& a) {
         QSString::CStr text;
         bool ok = a.GetJobServerError(text, 26, kServer);
         return B(ok) + " " + N(text.Length());
       },
       ReplyData(251, std::string(1023, 'e')), "get jobsrverror 26 " + mac + "\r\n", "true 1023", 0, 0, "1023"});
  add(Row{"server error of 1024 bytes",
       [](nrManagerApiImp& a) {
         // The start text must still be there afterwards, as the refusal comes before the caller's
         // string is touched.
         QSString::CStr text(L"kept");
         bool ok = a.GetJobServerError(text, 26, kServer);
         return B(ok) + " " + W(text.Data());
       },
       Join({FakeManager::Line(), FakeManager::Send("251 1024\r\n")}, Reconnects()),
       "get jobsrverror 26 " + mac + "\r\nexit\r\n", "false kept", 0, 1029});
  {
    nrCClientInfo controller;
    controller.Info.UdpPort = 29990;
    controller.Info.Controler = 1;
    std::wcscpy(controller.Info.SysInfo.ComputerName, L"desk7");
    controller.Save();
    // The text is made once, so the data in the script and the size expected as the response text
    // come from the same bytes.
    const std::string doc = Document(controller);
    add(Row{"controller",
         [](nrManagerApiImp& a) {
           tag_QstClientInfo c{};
           bool ok = a.GetController(&c);
           return B(ok) + " " + N(c.UdpPort) + " " + W(c.SysInfo.ComputerName);
         },
         ReplyData(251, doc), "get controller  \r\n", "true 29990 desk7", 0, 0, N(doc.size())});
  }
  // The size alone is refused, so the script announces 102400 bytes but sends none of them before
  // the client leaves.
  add(Row{"controller of 102400 bytes",
       [](nrManagerApiImp& a) {
         tag_QstClientInfo c{};
         return B(a.GetController(&c));
       },
       Join({FakeManager::Line(), FakeManager::Send("251 102400\r\n")}, Reconnects()),
       "get controller  \r\nexit\r\n", "false", 0, 1029});
  add(Row{"no controller", [](nrManagerApiImp& a) { tag_QstClientInfo c{}; return B(a.GetController(&c)); },
       Reply("404 Nobody holds queue control."), "get controller  \r\n", "false", 0, 0, "Nobody holds queue control."});
  {
    nrCManagerInfo info;
    info.Info.Version = 300;
    info.Info.Jobs = 4;
    info.Info.Servers = 2;
    info.Save();
    const std::string doc = Document(info);
    add(Row{"manager info",
         [](nrManagerApiImp& a) {
           tag_QstManagerInfo m{};
           bool ok = a.GetManagerInfo(&m);
           return B(ok) + " " + N(m.Version) + " " + N(m.Jobs) + " " + N(m.Servers);
         },
         ReplyData(251, doc), "get mgrinfo  \r\n", "true 300 4 2", 0, 0, N(doc.size())});
  }
  // A record needs data, so size 0 is an error here, unlike for a job log. There is nothing left
  // unread, so the connection stays and no "exit" is sent.
  add(Row{"manager info of size 0",
       [](nrManagerApiImp& a) {
         tag_QstManagerInfo m{};
         return B(a.GetManagerInfo(&m));
       },
       Reply("251 0"), "get mgrinfo  \r\n", "false", 0, 1029});
  // The missing record is noticed before the command is sent. The script is empty and the error
  // code is set.
  add(Row{"manager info without a record", [](nrManagerApiImp& a) { return B(a.GetManagerInfo(nullptr)); }, {}, "",
       "false", FC_ERR_INVALID_ARGUMENT, 1006});
}

// List reads: jobs.
void JobListRows(const RowDocuments& /*docs*/, std::vector<Row>& rows) {
  auto add = [&rows](Row r) { rows.push_back(std::move(r)); };
  // The count is tested before the second entry is read, so a failed read gives a mismatch in the
  // result and not an access beyond the list.
  add(Row{"job list",
       [](nrManagerApiImp& a) {
         nrCJobList l;
         bool ok = a.GetJobList(l);
         return B(ok) + " " + N(l.Count()) + " " + (l.Count() > 1 ? W(l[1].Name.c_str()) : "");
       },
       ReplyData(251, JobListDocument()), "get joblist compressed\r\n", "true 2 Stills", 0, 0, N(JobListDocument().size())});
  // After 251 comes a sentence in place of a size. This is read as "no data": the call succeeds
  // with an empty list and the sentence is the response text.
  add(Row{"empty job list", [](nrManagerApiImp& a) { nrCJobList l; bool ok = a.GetJobList(l); return B(ok) + " " + N(l.Count()); },
       Reply("251 The queue is empty."), "get joblist compressed\r\n", "true 0", 0, 0, "The queue is empty."});
  {
    // A list longer than a plain reply may be comes as one compressed block (blanks between
    // the entries make it long, as a queue of some ten thousand jobs does).
    std::string longList = JobListDocument();
    // The blanks go in front of the closing tag, so the document stays well formed while its text
    // grows beyond kApiDataLimit. The block stays small, because a run of blanks compresses well.
    // If the tag were spelled differently in the document, insert would throw.
    longList.insert(longList.find("</JobList>"), std::string(kApiDataLimit, ' '));
    const std::string block = apitest::Compressed(longList);
    add(Row{"job list longer than a plain reply, compressed",
         [](nrManagerApiImp& a) {
           nrCJobList l;
           bool ok = a.GetJobList(l);
           return B(ok) + " " + N(l.Count()) + " " + (l.Count() > 1 ? W(l[1].Name.c_str()) : "");
         },
         ReplyData(252, block), "get joblist compressed\r\n", "true 2 Stills", 0, 0, N(block.size())});
    // Half a block is sent with its true size, so the client reads all that was announced and
    // fails on expanding it. The connection is still in step and needs no new login.
    add(Row{"compressed job list that does not expand",
         [](nrManagerApiImp& a) {
           nrCJobList l;
           return B(a.GetJobList(l));
         },
         ReplyData(252, block.substr(0, block.size() / 2)), "get joblist compressed\r\n", "false", 0, 1028});
    nrCJobhList handles;
    tag_QstJobhList e{26, 2};
    handles.Add(&e, 1);
    handles.Save();
    std::string longHandles = Document(handles);
    longHandles.insert(longHandles.find("</JobhList>"), std::string(kApiDataLimit, ' '));
    const std::string handleBlock = apitest::Compressed(longHandles);
    add(Row{"handle list longer than a plain reply, compressed",
         [](nrManagerApiImp& a) {
           nrCJobhList l;
           bool ok = a.GetJobHandleList(l);
           return B(ok) + " " + N(l.Count()) + " " + N(l.Count() ? l[0].Handle : 0);
         },
         ReplyData(252, handleBlock), "get jobhlist compressed\r\n", "true 1 26", 0, 0, N(handleBlock.size())});
  }
  // The length 15 takes in the literal's closing zero: fourteen characters and the terminator. The
  // data arrives whole, so the fault found is the unclosed markup, text 1028.
  add(Row{"job list that does not parse",
       [](nrManagerApiImp& a) {
         nrCJobList l;
         return B(a.GetJobList(l));
       },
       ReplyData(251, std::string("<JobList><Job>", 15)), "get joblist compressed\r\n", "false", 0, 1028});
  {
    // The compact list of the monitor cache reads the same replies to the same entries: plain
    // or compressed, in the printed layout or not (blanks between the entries, a name with an
    // escape after entries in the layout).
    const auto compact = [](nrManagerApiImp& a) {
      nrCCompactJobList l;
      const bool ok = a.GetJobList(l);
      std::string out = B(ok) + " " + N(l.Count());
      // Prints every entry as handle, name and plug-in name, so one string shows order, count and
      // contents, and a row for a failed read shows a count of 0.
      for (int i = 0; i < l.Count(); ++i) out += " " + N(l[i].Handle) + ":" + l.Name(i).get() + ":" + l[i].PlugName;
      return out;
    };
    std::string longList = JobListDocument();
    longList.insert(longList.find("</JobList>"), std::string(kApiDataLimit, ' '));
    nrCJobList escaped;
    // The middle name contains characters that XML must escape and is expected back in its plain
    // form. The ordinary entry after it shows that reading goes on correctly past the escaped one.
    const tag_QstJobList entries[] = {{26, 2, L"Frames", L"Command", 300}, {27, 2, L"a & <b>", L"Command", 300},
                                      {28, 1, L"Stills", L"Command", 300}};
    escaped.Add(entries, 3);
    escaped.Save();
    add(Row{"job list held compactly", compact, ReplyData(251, JobListDocument()), "get joblist compressed\r\n",
         "true 2 26:Frames: 27:Stills:", 0, 0, N(JobListDocument().size())});
    add(Row{"empty job list held compactly", compact, Reply("251 The queue is empty."), "get joblist compressed\r\n",
         "true 0", 0, 0, "The queue is empty."});
    add(Row{"compressed job list held compactly", compact, ReplyData(252, apitest::Compressed(JobListDocument())),
         "get joblist compressed\r\n", "true 2 26:Frames: 27:Stills:", 0, 0,
         N(apitest::Compressed(JobListDocument()).size())});
    add(Row{"compressed job list of another layout held compactly", compact, ReplyData(252, apitest::Compressed(longList)),
         "get joblist compressed\r\n", "true 2 26:Frames: 27:Stills:", 0, 0, N(apitest::Compressed(longList).size())});
    add(Row{"job list with an escaped name held compactly", compact, ReplyData(251, Document(escaped)),
         "get joblist compressed\r\n", "true 3 26:Frames:Command 27:a & <b>:Command 28:Stills:Command", 0, 0,
         N(Document(escaped).size())});
    // The block is cut after 100 bytes. The list must end up empty, not with the entries that
    // could be expanded before the cut.
    add(Row{"compressed job list that does not expand, held compactly", compact,
         ReplyData(252, apitest::Compressed(longList).substr(0, 100)), "get joblist compressed\r\n", "false 0", 0, 1028});
    add(Row{"job list that does not parse, held compactly", compact, ReplyData(251, std::string("<JobList><Job>", 15)),
         "get joblist compressed\r\n", "false 0", 0, 1028});
  }
  {
    nrCJobhList handles;
    tag_QstJobhList e{26, 2};
    handles.Add(&e, 1);
    handles.Save();
    const std::string doc = Document(handles);
    // The request asks for a compressed list, but the manager may answer with a plain 251. The
    // code of the reply tells the client how to read the data.
    add(Row{"handle list",
         [](nrManagerApiImp& a) {
           nrCJobhList l;
           bool ok = a.GetJobHandleList(l);
           return B(ok) + " " + N(l.Count()) + " " + N(l.Count() ? l[0].Handle : 0) + " " + N(l.Count() ? l[0].State : 0);
         },
         ReplyData(251, doc), "get jobhlist compressed\r\n", "true 1 26 2", 0, 0, N(doc.size())});
    // Another layout of the same list is parsed; a broken one fails as any list does.
    add(Row{"handle list in another layout",
         [](nrManagerApiImp& a) {
           // In this reply State stands before Handle, so the values must be found by name and not
           // by position. The length 67 covers the text alone, without a closing zero.
           nrCJobhList l;
           bool ok = a.GetJobHandleList(l);
           return B(ok) + " " + N(l.Count()) + " " + N(l.Count() ? l[0].Handle : 0) + " " + N(l.Count() ? l[0].State : 0);
         },
         ReplyData(251, std::string("<JobhList><Job><State>4</State><Handle>27</Handle></Job></JobhList>", 67)),
         "get jobhlist compressed\r\n", "true 1 27 4", 0, 0, "67"});
    add(Row{"broken handle list",
         [](nrManagerApiImp& a) {
           // The count is part of the result to show that an entry that was begun but not closed
           // is not left in the list.
           nrCJobhList l;
           return B(a.GetJobHandleList(l)) + " " + N(l.Count());
         },
         ReplyData(251, std::string("<JobhList><Job>", 16)), "get jobhlist compressed\r\n", "false 0", 0, 1028});
  }
}

// List reads: servers, clients and groups.
void ServerListRows(const RowDocuments& docs, std::vector<Row>& rows) {
  const std::string& mac = docs.mac;
  auto add = [&rows](Row r) { rows.push_back(std::move(r)); };
  add(Row{"server list",
       [](nrManagerApiImp& a) {
         nrCServerList l;
         bool ok = a.GetServerList(l);
         return B(ok) + " " + N(l.Count()) + " " + (l.Count() ? W(l[0].Name) : "");
       },
       ReplyData(251, ServerListDocument()), "get srvlist\r\n", "true 1 node1", 0, 0, N(ServerListDocument().size())});
  {
    nrCClientList clients;
    tag_QstClientInfo c{};
    c.Version = 300;
    c.UdpPort = 30000;
    // The same record is added twice and two clients are expected: equal entries are kept apart
    // and not merged.
    clients.Add(&c, 1);
    clients.Add(&c, 1);
    clients.Save();
    const std::string doc = Document(clients);
    add(Row{"client list", [](nrManagerApiImp& a) { nrCClientList l; bool ok = a.GetClientList(l); return B(ok) + " " + N(l.Count()); },
         ReplyData(251, doc), "get clientlist\r\n", "true 2", 0, 0, N(doc.size())});
    nrCMgrPlugList plugs;
    tag_QstMgrPlugList p{};
    p.Version = 300;
    std::wcscpy(p.Name, L"Cmd");
    std::wcscpy(p.Description, L"Command line");
    plugs.Add(&p, 1);
    plugs.Save();
    const std::string plugDoc = Document(plugs);
    add(Row{"plug-in list",
         [](nrManagerApiImp& a) {
           nrCMgrPlugList l;
           bool ok = a.GetPluginList(l);
           return B(ok) + " " + N(l.Count()) + " " + (l.Count() ? W(l[0].Name) : "");
         },
         ReplyData(251, plugDoc), "get pluglist\r\n", "true 1 Cmd", 0, 0, N(plugDoc.size())});
    nrCArchJobList archive;
    tag_QstArchJobList j{};
    j.Handle = 90;
    std::wcscpy(j.Name, L"Old");
    std::wcscpy(j.UnicodeName, L"Old");
    archive.Add(&j, 1);
    archive.Save();
    const std::string archDoc = Document(archive);
    add(Row{"archived job list",
         [](nrManagerApiImp& a) {
           nrCArchJobList l;
           bool ok = a.GetArchivedJobList(l);
           return B(ok) + " " + N(l.Count()) + " " + N(l.Count() ? l[0].Handle : 0);
         },
         ReplyData(251, archDoc), "get jobarchive\r\n", "true 1 90", 0, 0, N(archDoc.size())});
    nrCModuleInfoList modules;
    tag_nrModuleInfo m{};
    m.Type = 2;
    m.VersionMajor = 3;
    std::wcscpy(m.Name, L"server");
    modules.Add(&m, 1);
    modules.Save();
    // One document serves both module rows, as the manager's and a server's modules come in the
    // same form and differ just in the command.
    const std::string modDoc = Document(modules);
    add(Row{"manager modules",
         [](nrManagerApiImp& a) {
           nrCModuleInfoList l;
           bool ok = a.GetManagerModuleList(l);
           return B(ok) + " " + N(l.Count()) + " " + (l.Count() ? W(l[0].Name) : "");
         },
         ReplyData(251, modDoc), "get mgrmilist  \r\n", "true 1 server", 0, 0, N(modDoc.size())});
    add(Row{"server modules",
         [](nrManagerApiImp& a) {
           nrCModuleInfoList l;
           bool ok = a.GetServerModuleList(kServer, l);
           return B(ok) + " " + N(l.Count());
         },
         ReplyData(251, modDoc), "get srvmilist " + mac + "\r\n", "true 1", 0, 0, N(modDoc.size())});
    // Modules need data like the single records do: size 0 fails with text 1029, and no reconnect
    // follows.
    add(Row{"manager modules of size 0", [](nrManagerApiImp& a) { nrCModuleInfoList l; return B(a.GetManagerModuleList(l)); },
         Reply("251 0"), "get mgrmilist  \r\n", "false", 0, 1029});
    nrCServerErrorList errors;
    tag_nrSrvMsgList e{};
    e.Handle = kServer;
    std::wcscpy(e.Msg, L"Out of memory");
    errors.Add(&e, 1);
    errors.Save();
    const std::string errDoc = Document(errors);
    add(Row{"server error list",
         [](nrManagerApiImp& a) {
           nrCServerErrorList l;
           bool ok = a.GetJobServerErrorList(l, 26);
           return B(ok) + " " + N(l.Count()) + " " + (l.Count() ? W(l[0].Msg) : "");
         },
         ReplyData(251, errDoc), "get jobsrverrorlst 26\r\n", "true 1 Out of memory", 0, 0, N(errDoc.size())});
    // This list has a limit of its own, far below that of the job lists. At 10240 bytes the client
    // leaves without waiting for the data.
    add(Row{"server error list of 10240 bytes",
         [](nrManagerApiImp& a) {
           nrCServerErrorList l;
           return B(a.GetJobServerErrorList(l, 26));
         },
         Join({FakeManager::Line(), FakeManager::Send("251 10240\r\n")}, Reconnects()),
         "get jobsrverrorlst 26\r\nexit\r\n", "false", 0, 1029});
  }
  {
    nrCServerGroupCollection groups;
    nrCServerGroup g;
    // The group is added before it has a server. The row below expects to find the server in the
    // saved groups, so g must refer to the group in the collection once AddServerGroup has
    // returned.
    groups.AddServerGroup(L"Fast", g);
    g.AddServer(kServer, L"node1");
    CSimpleStream stream;
    stream.Init(1024);
    groups.Save(stream);
    std::string doc = fc::WideToUtf8(stream.Buffer());
    // The converted text has no terminator among its characters. It is added here so that it is
    // sent and counted in the size.
    doc.push_back('\0');
    add(Row{"server groups",
         [](nrManagerApiImp& a) {
           nrCServerGroupCollection l;
           nrCServerGroup g;
           bool ok = a.GetServerGroups(l);
           return B(ok) + " " + N(l.Count()) + " " + B(l.GetServerGroup(L"Fast", g) && g.HasServer(kServer));
         },
         ReplyData(251, doc), "get srvgroups\r\n", "true 1 true", 0, 0, N(doc.size())});
    // As with the empty job list, a sentence in place of the size means an empty collection and
    // success.
    add(Row{"no server groups", [](nrManagerApiImp& a) { nrCServerGroupCollection l; bool ok = a.GetServerGroups(l); return B(ok) + " " + N(l.Count()); },
         Reply("251 There are no server groups."), "get srvgroups\r\n", "true 0", 0, 0, "There are no server groups."});
  }
}

// Jobs and servers.
void JobAndServerRows(const RowDocuments& docs, std::vector<Row>& rows) {
  const std::string& mac = docs.mac;
  const std::string& jobDoc = docs.jobDoc;
  const std::string& jobBlock = docs.jobBlock;
  const std::string& serverDoc = docs.serverDoc;
  const std::string& serverBlock = docs.serverBlock;
  auto add = [&rows](Row r) { rows.push_back(std::move(r)); };
  // A job from a plain reply is not attached to the interface, so GetApi gives null. The
  // compressed reply in the next row gives an attached job.
  add(Row{"job, plain",
       [](nrManagerApiImp& a) {
         nrCJob2010 j;
         bool ok = a.GetJob(26, j);
         return B(ok) + " " + W(j.Name()) + " " + B(j.GetApi() != nullptr);
       },
       ReplyData(251, jobDoc), "get job 26\r\n", "true Frames false", 0, 0, N(jobDoc.size())});
  add(Row{"job, compressed, is attached",
       [](nrManagerApiImp& a) {
         nrCJob2010 j;
         bool ok = a.GetJob(26, j);
         return B(ok) + " " + W(j.Name()) + " " + B(j.GetApi() == &a);
       },
       ReplyData(252, jobBlock), "get job 26\r\n", "true Frames true", 0, 0,
       N(jobBlock.size())});
  add(Row{"job that does not parse", [](nrManagerApiImp& a) { nrCJob2010 j; return B(a.GetJob(26, j)); },
       ReplyData(251, std::string("<Job><JobInfo>\0", 15)), "get job 26\r\n", "false", 0, 1031});
  // The data fails at expanding, before any parsing, and has its own text: 1032 here, against 1031
  // for a document that does not parse.
  add(Row{"job that does not decompress", [](nrManagerApiImp& a) { nrCJob2010 j; return B(a.GetJob(26, j)); },
       ReplyData(252, "not a block at all"), "get job 26\r\n", "false", 0, 1032});
  add(Row{"job of size 0", [](nrManagerApiImp& a) { nrCJob2010 j; return B(a.GetJob(26, j)); }, Reply("251 0"),
       "get job 26\r\n", "false", 0, 1029});
  // The reply is a full job document. The smaller object takes its handle and name from it.
  add(Row{"job information",
       [](nrManagerApiImp& a) {
         nrCJobInfo j;
         bool ok = a.GetJobInfo(26, j);
         return B(ok) + " " + N(j.Handle()) + " " + W(j.Name());
       },
       ReplyData(251, jobDoc), "get jobinfo 26\r\n", "true 26 Frames", 0, 0, N(jobDoc.size())});
  // The list is read first, then one job for each handle in it, 26 and 27. Both replies are plain,
  // yet the jobs are attached, so here the attaching does not depend on the compressed form. The
  // response text is that of the last command.
  add(Row{"all jobs",
       [](nrManagerApiImp& a) {
         nrCJobCollection jobs;
         bool ok = a.GetJobs(jobs, nullptr);
         return B(ok) + " " + N(jobs.Count()) + " " + B(jobs.Count() == 2 && jobs[1]->GetApi() == &a);
       },
       Join(Join(ReplyData(251, JobListDocument()), ReplyData(251, jobDoc)), ReplyData(251, jobDoc)),
       "get joblist compressed\r\nget job 26\r\nget job 27\r\n", "true 2 true", 0, 0, N(jobDoc.size())});
  // The second job is refused. The first one stays in the collection, so a caller that gets false
  // may still find jobs in it.
  add(Row{"all jobs stop at the first failure",
       [](nrManagerApiImp& a) {
         nrCJobCollection jobs;
         bool ok = a.GetJobs(jobs, nullptr);
         return B(ok) + " " + N(jobs.Count());
       },
       Join(Join(ReplyData(251, JobListDocument()), ReplyData(251, jobDoc)), Reply("404 No such job.")),
       "get joblist compressed\r\nget job 26\r\nget job 27\r\n", "false 1", 0, 0, "No such job."});
  add(Row{"server",
       [](nrManagerApiImp& a) {
         nrCServer s(static_cast<nrPluginManager*>(nullptr));
         bool ok = a.GetServer(kServer, s);
         return B(ok) + " " + W(s.Name());
       },
       ReplyData(251, serverDoc), "get server " + mac + "\r\n", "true node1", 0, 0,
       N(serverDoc.size())});
  // There is no command for the schedule alone: the whole server is read and the schedule taken
  // from it. Bit 10 of day 2 is clear, as set in ServerDocument.
  add(Row{"server schedule",
       [](nrManagerApiImp& a) {
         tag_QstSrvSchedule s{};
         bool ok = a.GetServerSchedule(kServer, &s);
         char mask[16];
         std::snprintf(mask, sizeof mask, "%06X", s.Days[2]);
         return B(ok) + " " + mask;
       },
       ReplyData(252, serverBlock), "get server " + mac + "\r\n", "true FFFBFF", 0,
       0, N(serverBlock.size())});
  // As with the jobs, the list comes first and then one command for each server in it.
  add(Row{"all servers",
       [](nrManagerApiImp& a) {
         nrCServerCollection servers;
         bool ok = a.GetServers(servers);
         return B(ok) + " " + N(servers.Count()) + " " + (servers.Count() ? W(servers[0]->Name()) : "");
       },
       Join(ReplyData(251, ServerListDocument()), ReplyData(251, serverDoc)),
       "get srvlist\r\nget server " + mac + "\r\n", "true 1 node1", 0, 0, N(serverDoc.size())});
}

// Uploads.
void UploadRows(const RowDocuments& docs, std::vector<Row>& rows) {
  const std::string& mac = docs.mac;
  auto add = [&rows](Row r) { rows.push_back(std::move(r)); };
  add(Row{"alerts",
       [](nrManagerApiImp& a) {
         tag_NotifyData alerts{};
         alerts.Enabled = 1;
         alerts.Flags = NOTIFY_COMPLETION;
         std::wcscpy(alerts.EmailTo, L"lead@example.org");
         return B(a.SetJobAlerts(26, &alerts));
       },
       Upload("201 Done"), "set jobalerts {n} 26\r\n", "true", 0, 0, "Done", [](FakeManager& f) {
         const std::string body = f.Body();
         // Tested first, because back() on an empty string is undefined. A failed ASSERT leaves
         // this lambda but not the loop over the rows.
         ASSERT_FALSE(body.empty());
         EXPECT_EQ(body.back(), '\0');
         nrCNotifyData doc;
         tag_NotifyData back{};
         // The body is read back through the document class and compared by value, so the row does
         // not depend on the layout of the text. Parse must come before Load.
         ASSERT_TRUE(doc.Parse(body.c_str()));
         ASSERT_TRUE(doc.Load(back));
         EXPECT_EQ(back.Flags, static_cast<uint32_t>(NOTIFY_COMPLETION));
         EXPECT_STREQ(back.EmailTo, L"lead@example.org");
       }});
  // The client still announces the size of its body, so {n} is filled in, but it must hold the
  // body back once the reply is not the go-ahead.
  add(Row{"alerts refused go-ahead send no body",
       [](nrManagerApiImp& a) {
         tag_NotifyData alerts{};
         return B(a.SetJobAlerts(26, &alerts));
       },
       Refused("500 The upload size is wrong."), "set jobalerts {n} 26\r\n", "false", 0, 0, "The upload size is wrong."});
  add(Row{"schedule",
       [](nrManagerApiImp& a) {
         tag_QstSrvSchedule s{};
         for (auto& d : s.Days) d = kScheduleAllHours;
         // One bit for each hour, the lowest for hour 0: 0x0000FF allows hours 0 to 7 on day 0.
         // The other days are filled first, so day 0 stands out when read back.
         s.Days[0] = 0x0000FF;
         return B(a.SetServerSchedule(kServer, &s));
       },
       Upload("201 Done"), "set srvschedule {n} " + mac + "\r\n", "true", 0, 0, "Done", [](FakeManager& f) {
         nrCServerSchedule doc;
         tag_QstSrvSchedule back{};
         ASSERT_TRUE(doc.Parse(f.Body().c_str()));
         ASSERT_TRUE(doc.Load(back));
         EXPECT_EQ(back.Days[0], 0x0000FFu);
       }});
  add(Row{"groups",
       [](nrManagerApiImp& a) {
         nrCServerGroupCollection groups;
         nrCServerGroup g;
         groups.AddServerGroup(L"Slow", g);
         return B(a.SetServerGroups(groups));
       },
       Upload("201 Done"), "set srvgroups {n}\r\n", "true", 0, 0, "Done", [](FakeManager& f) {
         EXPECT_NE(f.Body().find("Slow"), std::string::npos);
         EXPECT_EQ(f.Body().back(), '\0');
       }});
  add(Row{"dependencies",
       [](nrManagerApiImp& a) {
         nrCJobDependency deps;
         // Two handles show that the order is kept as well: the second one read back must be 8.
         const uint32_t h[2] = {7, 8};
         deps.Add(h, 2);
         return B(a.SetJobDependencies(26, deps));
       },
       Upload("201 Done"), "set jobdepend {n} 26\r\n", "true", 0, 0, "Done", [](FakeManager& f) {
         nrCJobDependency back;
         ASSERT_TRUE(back.Parse(f.Body().c_str()));
         ASSERT_TRUE(back.Load());
         ASSERT_EQ(back.Count(), 2);
         EXPECT_EQ(back[1], 8u);
       }});
  // The flag passed to UpdateJob is the last number of the command, 1 for true and 0 for false in
  // the next row. The body is compared after expanding; the closing zero is part of the compressed
  // text.
  add(Row{"job settings, always compressed",
       [](nrManagerApiImp& a) {
         nrCJob2010 j;
         j.SetHandle(26);
         j.SetName(L"Frames");
         j.SetPlugin(L"Cmd", 300);
         j.Save();
         return B(a.UpdateJob(j, true));
       },
       Upload("201 Done"), "set zjob {n} 1\r\n", "true", 0, 0, "Done", [](FakeManager& f) {
         const std::string text = apitest::Expanded(f.Body());
         EXPECT_NE(text.find("<Name>Frames</Name>"), std::string::npos) << text;
         EXPECT_EQ(text.back(), '\0');
       }});
  // A 450 is answered with the client's own text 1034, and the manager's sentence is dropped. The
  // refused alerts, with a 500, show the manager's sentence.
  add(Row{"job settings refused",
       [](nrManagerApiImp& a) {
         nrCJob2010 j;
         j.Save();
         return B(a.UpdateJob(j, false));
       },
       Refused("450 The upload size is wrong."), "set zjob {n} 0\r\n", "false", 0, 1034});
}

// Uploads of task states and names.
void TaskMetadataRows(const RowDocuments& /*docs*/, std::vector<Row>& rows) {
  auto add = [&rows](Row r) { rows.push_back(std::move(r)); };
  {
    add(Row{"task state, always compressed",
         [](nrManagerApiImp& a) {
           TaskJob t;
           return B(a.SetTaskMetadata(t.job));
         },
         Upload("201 Done"), "set taskmetadata {n} 26\r\n", "true", 0, 0, "Done", [](FakeManager& f) {
           // A second TaskJob, built in the same way as the one sent, gives the expected text, so
           // the comparison covers the whole state and not a few samples.
           TaskJob t;
           CSimpleStream s;
           s.Init(256);
           t.job.Tasks()->SaveTaskState(s);
           std::string expected = fc::WideToUtf8(s.Buffer());
           expected.push_back('\0');
           EXPECT_EQ(apitest::Expanded(f.Body()), expected);
         }});
    // The job has no task table, so there is nothing to save. The call ends with text 1509 before
    // a command is sent, and GetError stays 0.
    add(Row{"task state of a job without tasks",
         [](nrManagerApiImp& a) {
           nrCJob2010 j;
           return B(a.SetTaskMetadata(j));
         },
         {}, "", "false", 0, 1509});
    TaskJob source;
    CSimpleStream s;
    s.Init(256);
    source.job.Tasks()->SaveTaskState(s);
    std::string state = fc::WideToUtf8(s.Buffer());
    state.push_back('\0');
    add(Row{"task state read",
         [](nrManagerApiImp& a) {
           nrCJob2010 j;
           j.SetHandle(26);
           // The table must exist before the read, since the state is loaded into it. The task
           // count of 3 then comes from the reply alone.
           j.InitPluginData();
           bool ok = a.GetTaskMetadata(j);
           return B(ok) + " " + N(j.Tasks()->TaskCount()) + " " + N(j.Tasks()->CompletedCount());
         },
         ReplyData(252, apitest::Compressed(state)), "get taskmetadata 26\r\n", "true 3 1", 0, 0,
         N(apitest::Compressed(state).size())});
    // Two records of 132 bytes, 264 in all, with the same indexes and names as in TaskJob. The
    // rows for sending and for reading share them.
    const std::string names = TaskRecord(1, "frame 1") + TaskRecord(0x01020304, "\xC3\xA9t\xC3\xA9");
    add(Row{"task names sent",
         [](nrManagerApiImp& a) {
           TaskJob t;
           return B(a.SetTaskNames(t.job));
         },
         {FakeManager::Line(), FakeManager::Send("250 Go ahead\r\n"), FakeManager::Bytes(264),
          FakeManager::Send("201 Done\r\n")},
         "set taskname 264 26\r\n" + names, "true", 0, 0, "Done"});
    add(Row{"task names read",
         [](nrManagerApiImp& a) {
           nrCJob2010 j;
           j.SetHandle(26);
           j.InitPluginData();
           // The caller sets the number of names expected. Two names mean that exactly 2 * 132 =
           // 264 bytes are accepted.
           j.Tasks()->AllocTaskNames(2);
           bool ok = a.GetTaskNames(j);
           tag_nrTaskName* n = j.Tasks()->GetTaskNames();
           return B(ok) + " " + N(n[1].index) + " " + W(n[0].name) + " " + W(n[1].name);
         },
         ReplyData(251, names), "get taskname 26\r\n", "true 16909060 frame 1 \xC3\xA9t\xC3\xA9", 0, 0, "264"});
    add(Row{"task names of another size",
         [](nrManagerApiImp& a) {
           nrCJob2010 j;
           j.SetHandle(26);
           j.InitPluginData();
           // Room for three names asks for 396 bytes, so the 264 announced are refused. A smaller
           // reply is not taken as a part of the table.
           j.Tasks()->AllocTaskNames(3);
           return B(a.GetTaskNames(j));
         },
         Join({FakeManager::Line(), FakeManager::Send("251 264\r\n")}, Reconnects()), "get taskname 26\r\nexit\r\n",
         "false", 0, 1029});
    // Without a table no size can be expected, so nothing is sent and the response is text 1509.
    add(Row{"task names of a job without a table",
         [](nrManagerApiImp& a) {
           nrCJob2010 j;
           return B(a.GetTaskNames(j));
         },
         {}, "", "false", 0, 1509});
  }
}

std::vector<Row> Rows() {
  // The documents live just for this call, which is enough because the rows hold copies. The order
  // of the groups is the order of the commands on the shared connection, so state left in the
  // client, such as queue control, passes from row to row.
  const RowDocuments docs;
  std::vector<Row> rows;
  ValueRows(docs, rows);
  QueueControlRows(docs, rows);
  FixedSizeRows(docs, rows);
  DataReplyRows(docs, rows);
  JobListRows(docs, rows);
  ServerListRows(docs, rows);
  JobAndServerRows(docs, rows);
  UploadRows(docs, rows);
  TaskMetadataRows(docs, rows);
  return rows;
}

// The size of an upload body depends on how the document is written and compressed, so it is taken
// from the body that arrived. A line without the mark is returned unchanged, whatever body an
// earlier row left behind.
std::string Expand(const std::string& sent, const std::string& body) {
  std::string out = sent;
  size_t at = out.find("{n}");
  if (at != std::string::npos) out.replace(at, 3, std::to_string(body.size()));
  return out;
}

// Runs the rows in order over one connection. For each row the script is queued, the call made and
// the manager waited for; only then are the bytes, the result, the error and the response text
// compared. A mismatch is reported under the row's name and the loop goes on, but a wait that
// fails ends the test, since later rows would be out of step.
TEST(ManagerApiTable, EveryOperationAgainstAScriptedManager) {
  apitest::Resources resources;
  apitest::Connected c;
  ASSERT_TRUE(c.connected) << W(c.api->GetResponseText());
  ASSERT_TRUE(c.manager.WaitLogins(1));
  // Counts logins over the whole test, not for one row: the first login is 1 and each reconnecting
  // row adds one.
  int logins = 1;
  for (Row& row : Rows()) {
    SCOPED_TRACE(row.name);
    // The expected bytes tell whether the client leaves, so a row needs no separate mark for it.
    const bool reconnects = row.sent.find("exit\r\n") != std::string::npos;
    // The script must be in place before the call, as the call waits for the replies in it.
    c.manager.Push(row.script);
    const std::string result = row.call(*c.api);
    // The manager runs beside the client, so the call may return before the last step of the
    // script is done. Comparing earlier could miss bytes still on their way.
    ASSERT_TRUE(c.manager.WaitIdle());
    if (reconnects) {
      // The new login has to be complete before the next row starts, or its command could meet a
      // connection that is not ready.
      ASSERT_TRUE(c.manager.WaitLogins(++logins));
    }
    for (const std::string& e : c.manager.TakeErrors()) ADD_FAILURE() << "manager: " << e;
    // What was received is taken out of the manager, so the next row compares just its own bytes.
    const std::string sent = c.manager.TakeReceived();
    EXPECT_EQ(sent, Expand(row.sent, c.manager.Body()));
    EXPECT_EQ(result, row.result);
    EXPECT_EQ(c.api->GetError(), row.error);
    // A text id stands for a message of the client's own. With id 0 the manager's words are
    // expected, converted from UTF-8.
    EXPECT_EQ(apitest::Response(*c.api), row.text != 0 ? Text(row.text) : fc::Utf8ToWide(row.reply));
    if (row.check) row.check(c.manager);
    EXPECT_EQ(c.manager.Pending(), "") << "the client sent more than the script read";
    // This holds for the reconnecting rows too: they must end with a working connection for the
    // row that follows.
    EXPECT_TRUE(c.api->IsConnected());
  }
}

// Uses just the calls of the table; scripts and expected values do not apply here. Rows with an
// invalid argument or without a task table must give the same error as the others, so the test for
// a connection has to come before those checks.
TEST(ManagerApiTable, WithoutAConnectionEveryCommandFailsWithError5AndSendsNothing) {
  apitest::Resources resources;
  nrManagerApiImp api;
  for (Row& row : Rows()) {
    SCOPED_TRACE(row.name);
    const std::string result = row.call(api);
    // The success flag stands first in a result, so "true" at position 0 would mean a call that
    // claims success. A "true" further on is an output value and does not count.
    EXPECT_NE(result.find("true"), 0u);
    EXPECT_EQ(api.GetError(), FC_ERR_CLIENT_5);
    EXPECT_EQ(apitest::Response(api), Text(1008));
  }
}

}  // namespace
