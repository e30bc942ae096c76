// The manager interface's connection: log-in and log-out, replies that do not come, data
// that stops short, reconnection, job submission with its archive and the compression
// threshold, the probe connection and discovery by probe (to 127.0.0.1 only).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "datamodel/jobs/job.h"
#include "datamodel/records/inforecords.h"
#include "tests/clientapi/apitest.h"
#include "tests/transport/testkit.h"
#include "transport/udp.h"

namespace {

using apitest::Text;
using fake::FakeManager;

// Returns the port announced in a log-in document, or -1 if it cannot be read. A real port is
// never negative, so a failure cannot pass for a match.
int ClientUdpPort(const std::string& document) {
  nrCClientInfo info;
  if (!info.Parse(document.c_str()) || !info.Load()) return -1;
  return info.Info.UdpPort;
}

TEST(ClientConnection, LogInAnnouncesTheClientAndItsNotificationPort) {
  apitest::Resources resources;
  {
    apitest::Connected c;
    ASSERT_TRUE(c.connected);
    ASSERT_TRUE(c.manager.WaitLogins(1));
    ASSERT_EQ(c.manager.ClientInfos().size(), 1u);
    nrCClientInfo info;
    ASSERT_TRUE(info.Parse(c.manager.ClientInfos()[0].c_str()));
    ASSERT_TRUE(info.Load());
    EXPECT_EQ(info.Info.Version, 300u);
    // A client connected without notifications announces port 0, as it has no listener to name.
    EXPECT_EQ(info.Info.UdpPort, 0);
    // The document travels with its terminating zero byte, which counts as part of its size.
    EXPECT_EQ(c.manager.ClientInfos()[0].back(), '\0');
    EXPECT_TRUE(c.manager.TakeErrors().empty());
  }
  FakeManager manager;
  nrManagerApiImp api;
  ASSERT_TRUE(api.Connect(manager.Port(), 0, 0, L"127.0.0.1", true));
  ASSERT_TRUE(manager.WaitLogins(1));
  EXPECT_NE(api.ListenerPort(), 0);
  // The announced port must be the one the listener really has, or notifications would go
  // elsewhere.
  EXPECT_EQ(ClientUdpPort(manager.ClientInfos()[0]), api.ListenerPort());
}

TEST(ClientConnection, MissingHostOrPortIsRefusedBeforeAnythingOpens) {
  FakeManager manager;
  struct Case {
    uint16_t port;
    const wchar_t* host;
  };
  // A zero port, an empty host and a null host are all turned down with the same error.
  for (const Case& c : {Case{0, L"127.0.0.1"}, Case{manager.Port(), L""}, Case{manager.Port(), nullptr}}) {
    nrManagerApiImp api;
    EXPECT_FALSE(api.Connect(c.port, 0, 0, c.host, false));
    EXPECT_EQ(api.GetError(), FC_ERR_INVALID_ARGUMENT);
    EXPECT_FALSE(api.IsConnected());
  }
  EXPECT_EQ(manager.Logins(), 0);
}

// A name that does not resolve is no manager, least of all the one on this machine: the
// connection and the probe fail with "host not found" and nothing reaches the local manager.
TEST(ClientConnection, ANameThatDoesNotResolveIsRefusedWhereAManagerListensOnThisMachine) {
  apitest::Resources resources;
  FakeManager manager;
  nrManagerApiImp api;
  // Names under .invalid are reserved and do not resolve. The port belongs to the local fake, so
  // falling back to this machine would show up as a log-in.
  EXPECT_FALSE(api.Connect(manager.Port(), 0, 0, L"no-such-host.invalid", false));
  EXPECT_EQ(api.GetError(), FC_ERR_HOST_NOT_FOUND);
  EXPECT_FALSE(api.IsConnected());
  tag_QstManagerInfo out{};
  EXPECT_FALSE(api.ProbeManager(L"no-such-host.invalid", manager.Port(), &out));
  EXPECT_EQ(api.GetError(), FC_ERR_HOST_NOT_FOUND);
  EXPECT_EQ(manager.Logins(), 0);
}

TEST(ClientConnection, RefusedLogInLeavesTheClientIdleWithoutExit) {
  apitest::Resources resources;
  FakeManager manager;
  manager.LoginReply("403 Not now.\r\n");
  nrManagerApiImp api;
  EXPECT_FALSE(api.Connect(manager.Port(), 0, 0, L"127.0.0.1", true));
  EXPECT_FALSE(api.IsConnected());
  // A refusal is a proper reply, so the error stays clear and the reason is found in the response
  // text, with the code 403 removed.
  EXPECT_EQ(api.GetError(), FC_ERR_NONE);
  EXPECT_EQ(apitest::Response(api), L"Not now.");
  // Notifications were asked for, but the refused log-in must not leave a listener open.
  EXPECT_EQ(api.ListenerPort(), 0);
  EXPECT_EQ(api.GetJobCount(), 0);
  // A command without a connection returns its zero value and sets this error.
  EXPECT_EQ(api.GetError(), FC_ERR_CLIENT_5);
  // Another kind of service on the port: its own words are not given as the reason.
  manager.LoginReply("HTTP/1.0 400 Bad Request\r\n");
  nrManagerApiImp web;
  EXPECT_FALSE(web.Connect(manager.Port(), 0, 0, L"127.0.0.1", false));
  // The reply does not begin with a status code, so a text from the resources takes the place of
  // the other service's words.
  EXPECT_EQ(apitest::Response(web), Text(1517));
  // The manager's side checks that nothing (no "exit") came after the refusal.
  manager.LoginReply("");
  nrManagerApiImp other;
  ASSERT_TRUE(other.Connect(manager.Port(), 0, 0, L"127.0.0.1", false));
  EXPECT_TRUE(manager.TakeErrors().empty());
}

TEST(ClientConnection, DisconnectSaysExitUnlessQuiet) {
  apitest::Connected c;
  ASSERT_TRUE(c.connected);
  // The script makes the fake wait for the close and then accept connections again, so that the
  // same client can return on the same port.
  c.manager.Push({FakeManager::ExpectClosed(), FakeManager::Accept()});
  c.api->Disconnect(false);
  ASSERT_TRUE(c.manager.WaitIdle());
  EXPECT_EQ(c.manager.TakeReceived(), "exit\r\n");
  EXPECT_FALSE(c.api->IsConnected());

  ASSERT_TRUE(c.api->Connect(c.manager.Port(), 0, 0, L"127.0.0.1", false));
  c.manager.Push({FakeManager::ExpectClosed(), FakeManager::Accept()});
  // The quiet form closes the connection without a word, so the fake must see the close but no
  // bytes.
  c.api->Disconnect(true);
  ASSERT_TRUE(c.manager.WaitIdle());
  EXPECT_EQ(c.manager.TakeReceived(), "");

  ASSERT_TRUE(c.api->Connect(c.manager.Port(), 0, 0, L"127.0.0.1", false));
  c.manager.Push({FakeManager::ExpectClosed(), FakeManager::Accept()});
  c.api.reset();  // the destructor disconnects
  ASSERT_TRUE(c.manager.WaitIdle());
  EXPECT_EQ(c.manager.TakeReceived(), "exit\r\n");
}

TEST(ClientConnection, SecondConnectClosesTheFirstConnection) {
  apitest::Connected c;
  ASSERT_TRUE(c.connected);
  c.manager.Push({FakeManager::ExpectClosed(), FakeManager::Accept()});
  // Connecting again is a full goodbye to the old connection, with its "exit", followed by a new
  // log-in.
  ASSERT_TRUE(c.api->Connect(c.manager.Port(), 0, 0, L"127.0.0.1", false));
  ASSERT_TRUE(c.manager.WaitIdle());
  EXPECT_EQ(c.manager.TakeReceived(), "exit\r\n");
  EXPECT_TRUE(c.manager.WaitLogins(2));
}

TEST(ClientConnection, KillManagerDisconnectsWithoutExit) {
  apitest::Connected c;
  ASSERT_TRUE(c.connected);
  c.manager.Push({FakeManager::Line(), FakeManager::Send("201 Stopping.\r\n"), FakeManager::ExpectClosed()});
  EXPECT_TRUE(c.api->KillManager());
  ASSERT_TRUE(c.manager.WaitIdle());
  // The manager is stopping by its own reply, so no "exit" follows the "kill".
  EXPECT_EQ(c.manager.TakeReceived(), "kill\r\n");
  EXPECT_FALSE(c.api->IsConnected());
}

TEST(ClientConnection, ManagerClosingWhileAReplyIsAwaitedGives550) {
  apitest::Resources resources;
  apitest::Connected c;
  ASSERT_TRUE(c.connected);
  c.manager.Push({FakeManager::Line(), FakeManager::Close()});
  EXPECT_EQ(c.api->GetJobCount(), 0);
  // A lost connection is told by the response text alone here; the error code stays clear, unlike
  // after a time-out.
  EXPECT_EQ(c.api->GetError(), FC_ERR_NONE);
  EXPECT_EQ(apitest::Response(*c.api), Text(1021));
  ASSERT_TRUE(c.manager.WaitIdle());
  EXPECT_EQ(c.manager.Logins(), 1);  // no reconnection for a closed connection
}

TEST(ClientConnection, ReopeningLogsInAgainBeforeACommandAndNeverSendsOneTwice) {
  apitest::Resources resources;
  apitest::Connected c;
  ASSERT_TRUE(c.connected);
  std::vector<bool> outcomes;
  // The callback runs once per attempt to reopen and records whether it succeeded, so the list
  // also counts the attempts.
  c.api->SetReopenWhenClosed([&outcomes](bool reopened) { outcomes.push_back(reopened); });

  // Closed while idle: the next command logs in again first, then is sent once.
  c.manager.Push({FakeManager::Close(), FakeManager::Accept()});
  // The close must have happened before the next command starts. Otherwise the command could still
  // go out on the old connection, which is the other case tested below.
  ASSERT_TRUE(c.manager.WaitIdle());
  c.manager.Push({FakeManager::Line(), FakeManager::Send("200 5\r\n")});
  EXPECT_EQ(c.api->GetJobCount(), 5);
  EXPECT_EQ(c.manager.Logins(), 2);
  EXPECT_EQ(outcomes, std::vector<bool>{true});
  ASSERT_TRUE(c.manager.WaitIdle());
  // The command arrives once, on the new connection, although the old one was found closed when it
  // was issued.
  EXPECT_EQ(c.manager.TakeReceived(), "get jobcount  \r\n");

  // Closed after the command went out: that command fails and is not sent again.
  c.manager.Push({FakeManager::Line(), FakeManager::Close(), FakeManager::Accept()});
  // The client cannot know whether the manager carried out a command that was already sent, and
  // sending it again could do the work twice. The call therefore fails.
  EXPECT_EQ(c.api->GetJobCount(), 0);
  EXPECT_EQ(apitest::Response(*c.api), Text(1021));
  ASSERT_TRUE(c.manager.WaitIdle());
  EXPECT_EQ(c.manager.TakeReceived(), "get jobcount  \r\n");
  // The failed command does not reopen at once; the count of log-ins grows only with the next
  // command.
  EXPECT_EQ(c.manager.Logins(), 2);
  // The next command opens a new connection.
  c.manager.Push({FakeManager::Line(), FakeManager::Send("200 7\r\n")});
  EXPECT_EQ(c.api->GetJobCount(), 7);
  EXPECT_EQ(c.manager.Logins(), 3);
  EXPECT_EQ(outcomes, (std::vector<bool>{true, true}));

  // Disconnect ends the reopening.
  c.api->Disconnect(true);
  // After a deliberate Disconnect the client behaves as one that never connected: the command
  // fails with this error, nobody logs in, and the callback is not called.
  EXPECT_EQ(c.api->GetJobCount(), 0);
  EXPECT_EQ(c.api->GetError(), FC_ERR_CLIENT_5);
  EXPECT_EQ(c.manager.Logins(), 3);
  EXPECT_EQ(outcomes.size(), 2u);
}

TEST(ClientConnection, ReopeningAManagerThatIsGoneFailsTheCommandAndTriesAgainNextTime) {
  apitest::Resources resources;
  std::vector<bool> outcomes;
  uint16_t port = 0;
  // Held outside the block below so that the client outlives the manager it was connected to.
  auto api = std::make_unique<nrManagerApiImp>();
  {
    FakeManager manager;
    port = manager.Port();
    ASSERT_TRUE(api->Connect(port, 0, 0, L"127.0.0.1", false));
    api->SetReopenWhenClosed([&outcomes](bool reopened) { outcomes.push_back(reopened); });
  }  // the manager is gone, its port closed
  // The second round shows that a failed attempt does not switch reopening off. Each command makes
  // one attempt, which gives two false outcomes.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(api->GetJobCount(), 0);
    // The response joins two resource texts with a space between them.
    EXPECT_EQ(apitest::Response(*api), Text(1008) + L" " + Text(1015)) << i;
  }
  EXPECT_EQ(outcomes, (std::vector<bool>{false, false}));
}

TEST(ClientConnection, AReplyThatNeverComesTimesOutAndReconnects) {
  apitest::Resources resources;
  apitest::Connected c;
  ASSERT_TRUE(c.connected);
  // A limit of 150 ms makes the missing reply show quickly.
  c.api->SetWaitLimit(150);
  // The first line taken is the command and the second the "exit" the client sends when it gives
  // up. The fake then waits for the close and accepts the new log-in.
  c.manager.Push({FakeManager::Line(), FakeManager::Line(), FakeManager::ExpectClosed(), FakeManager::Accept()});
  EXPECT_EQ(c.api->GetJobCount(), 0);
  // No answer is told apart from a wrong one: the error is the time-out.
  EXPECT_EQ(c.api->GetError(), FC_ERR_TIMED_OUT);
  EXPECT_EQ(apitest::Response(*c.api), Text(1017));
  ASSERT_TRUE(c.manager.WaitIdle());
  EXPECT_EQ(c.manager.TakeReceived(), "get jobcount  \r\nexit\r\n");
  ASSERT_TRUE(c.manager.WaitLogins(2));
  // The client drops the old connection because a late reply on it would be taken for the answer
  // to the next command.
  EXPECT_TRUE(c.api->IsConnected());
  // The new connection is in step.
  c.manager.Push({FakeManager::Line(), FakeManager::Send("200 5\r\n")});
  EXPECT_EQ(c.api->GetJobCount(), 5);
}

TEST(ClientConnection, DataThatStopsShortReconnects) {
  apitest::Resources resources;
  apitest::Connected c;
  ASSERT_TRUE(c.connected);
  c.api->SetWaitLimit(150);
  // The reply announces 10 bytes but delivers 5, so the client waits for the rest until its limit
  // runs out.
  c.manager.Push({FakeManager::Line(), FakeManager::Send("251 10\r\n12345"), FakeManager::Line(),
                  FakeManager::ExpectClosed(), FakeManager::Accept()});
  QSString::CStr text(L"kept");
  EXPECT_FALSE(c.api->GetJobSummary(text, 3));
  // The caller's text is replaced only by complete data, so a broken transfer leaves the old value
  // in place.
  EXPECT_EQ(text, L"kept");
  EXPECT_EQ(c.api->GetError(), FC_ERR_TIMED_OUT);
  EXPECT_EQ(apitest::Response(*c.api), Text(1017));
  ASSERT_TRUE(c.manager.WaitIdle());
  EXPECT_EQ(c.manager.TakeReceived(), "get jobsummary 3\r\nexit\r\n");
  EXPECT_TRUE(c.manager.WaitLogins(2));
}

// ---- Submission ----

// A temporary file of n bytes.
class TempFile {
 public:
  // The file exists from the constructor to the destructor, and a copy of its bytes is kept for
  // comparison with what the manager received.
  explicit TempFile(size_t n) {
    char name[] = "/tmp/fc_archive_XXXXXX";
    int fd = ::mkstemp(name);
    path_ = name;
    std::string bytes(n, '\0');
    // The values step by 7 and wrap at 256, repeating every 256 bytes, so a lost or shifted byte
    // shows in the comparison.
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(i * 7);
    // The negation and the cast silence the warning about an unused result.
    if (n > 0) (void)!::write(fd, bytes.data(), n);
    ::close(fd);
    bytes_ = bytes;
  }
  ~TempFile() { std::remove(path_.c_str()); }
  std::wstring Path() const { return fc::Utf8ToWide(path_); }
  const std::string& Bytes() const { return bytes_; }

 private:
  std::string path_;
  std::string bytes_;
};

nrCJob2010 NewJob(const wchar_t* name) {
  nrCJob2010 job;
  job.SetName(name);
  job.SetPlugin(L"Cmd", 300);
  return job;
}

TEST(ClientSubmission, ArchiveSizeIsRecordedInKilobytesAndTheFileFollows253) {
  apitest::Connected c;
  ASSERT_TRUE(c.connected);
  TempFile big(4096);
  // The blanks around the name are there to be trimmed: after the submission the job is called
  // "Frames".
  nrCJob2010 job = NewJob(L"  Frames  ");
  // The order of the exchange is the command line, 250, the job document, 253, the archive, and
  // finally 201 with the new job's number, which SubmitJob returns.
  c.manager.Push({FakeManager::Line(), FakeManager::Send("250 Go ahead\r\n"), FakeManager::UploadBody(),
                  FakeManager::Send("253 Send the archive.\r\n"), FakeManager::ReceiveFile(),
                  FakeManager::Send("201 77\r\n")});
  EXPECT_EQ(c.api->SubmitJob(job, big.Path().c_str()), 77);
  ASSERT_TRUE(c.manager.WaitIdle());
  EXPECT_TRUE(c.manager.TakeErrors().empty());
  // The last body the fake received is the archive, which must match the file byte for byte.
  EXPECT_EQ(c.manager.Body(), big.Bytes());
  const std::string sent = c.manager.TakeReceived();
  // The line, then the file's size as 4 little-endian bytes.
  EXPECT_EQ(sent.substr(0, 8), "new job ");
  // 4096 is 0x1000, so the lowest byte comes first as 00 10 00 00. The explicit length is needed
  // because the text starts with a zero byte.
  EXPECT_EQ(sent.substr(sent.size() - 4), std::string("\x00\x10\x00\x00", 4));
  // 4096 bytes are 4 kilobytes. The value is written into the caller's job as well as into the
  // document that is sent.
  EXPECT_EQ(job.Job()->ArchiveSize, 4u);
  EXPECT_STREQ(job.Name(), L"Frames");

  TempFile small(1500);
  // Here the manager answers 201 straight after the document, without 253, so the client must not
  // send the archive.
  c.manager.Push({FakeManager::Line(), FakeManager::Send("250 Go ahead\r\n"), FakeManager::UploadBody(),
                  FakeManager::Send("201 78\r\n")});
  EXPECT_EQ(c.api->SubmitJob(job, small.Path().c_str()), 78);
  ASSERT_TRUE(c.manager.WaitIdle());
  // 1500 bytes are recorded as 1 kilobyte.
  EXPECT_EQ(job.Job()->ArchiveSize, 1u);
  nrCJob2010 sentJob;
  // With no archive sent, the last body is the job document, and it can be parsed to see the size
  // that was announced.
  ASSERT_TRUE(sentJob.Parse(c.manager.Body().c_str()));
  ASSERT_TRUE(sentJob.Load());
  EXPECT_EQ(sentJob.Job()->ArchiveSize, 1u);
  c.manager.TakeReceived();
}

TEST(ClientSubmission, EmptyOrMissingArchiveFailsWithError20AndSendsNothing) {
  apitest::Connected c;
  ASSERT_TRUE(c.connected);
  TempFile empty(0);
  nrCJob2010 job = NewJob(L"Frames");
  // The archive is examined before anything is sent, so a file that is empty or cannot be found
  // costs no exchange with the manager.
  EXPECT_EQ(c.api->SubmitJob(job, empty.Path().c_str()), -1);
  EXPECT_EQ(c.api->GetError(), FC_ERR_CLIENT_20);
  EXPECT_EQ(c.api->SubmitJob(job, L"/tmp/no/such/archive.zip"), -1);
  EXPECT_EQ(c.api->GetError(), FC_ERR_CLIENT_20);
  EXPECT_EQ(c.manager.Pending(), "");
}

TEST(ClientSubmission, AskingForAnArchiveThatWasNotAnnouncedReconnects) {
  apitest::Connected c;
  ASSERT_TRUE(c.connected);
  nrCJob2010 job = NewJob(L"Frames");
  // The job has no archive, yet the manager asks for one and would wait for bytes that cannot
  // come. The client says goodbye in the one line that follows, closes, and logs in anew.
  c.manager.Push({FakeManager::Line(), FakeManager::Send("250 Go ahead\r\n"), FakeManager::UploadBody(),
                  FakeManager::Send("253 Send the archive.\r\n"), FakeManager::Line(), FakeManager::ExpectClosed(),
                  FakeManager::Accept()});
  EXPECT_EQ(c.api->SubmitJob(job, nullptr), -1);
  ASSERT_TRUE(c.manager.WaitIdle());
  EXPECT_EQ(apitest::Response(*c.api), L"Send the archive.");
  EXPECT_TRUE(c.manager.WaitLogins(2));
}

// The UTF-8 size of the job document with its zero byte, as the submission writes it.
size_t BodySize(nrCJob2010& job) {
  // The size and the entry count are set as the submission sets them, because their digits are
  // part of the length. The job passed in is changed by this.
  job.Job()->ArchiveSize = 0;
  job.Job()->ServerEntryCount = job.Servers()->Count();
  job.Save();
  return apitest::Document(job).size();
}

// A job with servers entries, a description of d and a name of n characters.
nrCJob2010 JobWith(int servers, size_t d, size_t n) {
  nrCJob2010 job = NewJob(std::wstring(n, L'J').c_str());
  job.SetDescription(std::wstring(d, L'd').c_str());
  for (int i = 0; i < servers; ++i) {
    tag_GMAC mac{};
    mac.b[0] = 2;
    // The index is spread over two bytes, which gives the entries different addresses up to 65536
    // of them.
    mac.b[4] = static_cast<uint8_t>(i >> 8);
    mac.b[5] = static_cast<uint8_t>(i);
    job.AddServer(mac);
  }
  return job;
}

// A job whose document is exactly size bytes: server entries for the bulk, then the
// description and the name (one byte per character) for the rest.
bool JobOfSize(nrCJob2010& out, size_t size) {
  nrCJob2010 none = JobWith(0, 1, 1);
  nrCJob2010 hundred = JobWith(100, 1, 1);
  // The length of a nearly empty job is the base. A job with 100 entries shows the average cost of
  // one entry, rounded down.
  const size_t base = BodySize(none);
  const size_t perServer = (BodySize(hundred) - base) / 100;
  // Leaves 300 bytes for the text fields to fill. The requested size must be at least base plus
  // 300, since the unsigned subtraction would wrap below that.
  int servers = static_cast<int>((size - base - 300) / perServer);
  // The estimate can be off by an entry or two because of the rounding, so the neighbouring counts
  // are tried too.
  for (int k = servers - 2; k <= servers + 2; ++k) {
    nrCJob2010 job = JobWith(k, 1, 1);
    const size_t at = BodySize(job);
    if (at > size) continue;
    const size_t rest = size - at;
    // The description already holds one character and takes up to 254 more; the name takes what is
    // left. For a rest of 300 the description has 255 characters and the name 1 + 46 = 47, which
    // adds 254 + 46 = 300.
    const size_t d = rest <= 254 ? 1 + rest : 255;
    const size_t n = rest <= 254 ? 1 : 1 + (rest - 254);
    // This count of entries leaves too much for the name, so another is tried.
    if (n > 200) continue;
    job = JobWith(k, d, n);
    // The result is measured, not assumed, since the lengths were only estimated. No match within
    // the five tries makes the function return false.
    if (BodySize(job) == size) {
      out = job;
      return true;
    }
  }
  return false;
}

TEST(ClientSubmission, DocumentsAbove102400BytesTravelCompressed) {
  apitest::Connected c;
  ASSERT_TRUE(c.connected);
  // The two sizes lie on either side of the threshold: 102400 still travels plain, and one byte
  // more is compressed.
  for (size_t size : {size_t{102400}, size_t{102401}}) {
    SCOPED_TRACE(size);
    nrCJob2010 job;
    ASSERT_TRUE(JobOfSize(job, size));
    c.manager.Push({FakeManager::Line(), FakeManager::Send("250 Go ahead\r\n"), FakeManager::UploadBody(),
                    FakeManager::Send("201 5\r\n")});
    EXPECT_EQ(c.api->SubmitJob(job, nullptr), 5);
    ASSERT_TRUE(c.manager.WaitIdle());
    const std::string body = c.manager.Body();
    if (size == 102400) {
      EXPECT_EQ(body.size(), 102400u);
      EXPECT_EQ(body.compare(0, 5, "<?xml"), 0);
    } else {
      EXPECT_LT(body.size(), 102400u);
      // Expanding the block must give back the whole document, including its zero byte.
      EXPECT_EQ(apitest::Expanded(body).size(), 102401u);
    }
    // The number on the command line is the size of what is really sent, so for the compressed
    // case it is the block's length and not the document's.
    EXPECT_EQ(c.manager.TakeReceived(), "new job " + std::to_string(body.size()) + "\r\n");
  }
}

// ---- Probe connection ----

TEST(ClientProbe, ReadsTheManagerInformationOnAConnectionOfItsOwn) {
  apitest::Resources resources;
  FakeManager probed;
  probed.ExpectProbe(true);
  nrCManagerInfo info;
  info.Info.Version = 300;
  info.Info.Jobs = 4;
  // Save moves the record into the document, which would otherwise be sent without these values.
  info.Save();
  probed.Push({FakeManager::Line(), FakeManager::Send(apitest::Data(251, apitest::Document(info))), FakeManager::Line(),
               FakeManager::ExpectClosed()});
  nrManagerApiImp api;
  tag_QstManagerInfo out{};
  EXPECT_TRUE(api.ProbeManager(L"127.0.0.1", probed.Port(), &out));
  ASSERT_TRUE(probed.WaitIdle());
  // A probe that got its answer ends politely with "exit".
  EXPECT_EQ(probed.TakeReceived(), "get mgrinfo  \r\nexit\r\n");
  EXPECT_EQ(out.Jobs, 4);
  // The probe uses a connection of its own, so the interface stays unconnected afterwards.
  EXPECT_FALSE(api.IsConnected());

  // A null host, a zero port and a null result are refused in turn.
  EXPECT_FALSE(api.ProbeManager(nullptr, probed.Port(), &out));
  EXPECT_EQ(api.GetError(), FC_ERR_INVALID_ARGUMENT);
  EXPECT_FALSE(api.ProbeManager(L"127.0.0.1", 0, &out));
  EXPECT_FALSE(api.ProbeManager(L"127.0.0.1", probed.Port(), nullptr));
}

TEST(ClientProbe, AnOversizedAnswerClosesOnlyTheProbe) {
  apitest::Resources resources;
  apitest::Connected c;
  ASSERT_TRUE(c.connected);
  FakeManager probed;
  probed.ExpectProbe(true);
  // The announced size is enough for the client to give up; none of the data is sent. There is no
  // step for another line because the client closes without "exit".
  probed.Push({FakeManager::Line(), FakeManager::Send("251 99999999\r\n"), FakeManager::ExpectClosed()});
  tag_QstManagerInfo out{};
  EXPECT_FALSE(c.api->ProbeManager(L"127.0.0.1", probed.Port(), &out));
  EXPECT_EQ(apitest::Response(*c.api), Text(1029));
  ASSERT_TRUE(probed.WaitIdle());
  EXPECT_EQ(probed.TakeReceived(), "get mgrinfo  \r\n");
  // The interface's own connection was left alone.
  EXPECT_EQ(c.manager.Logins(), 1);
  EXPECT_EQ(c.manager.Pending(), "");
  EXPECT_TRUE(c.api->IsConnected());
}

TEST(ClientProbe, AManagerThatNeverAnswersHoldsTheProbeOnlyForTheProbeLimit) {
  apitest::Resources resources;
  testkit::SilentPort silent;
  ASSERT_NE(silent.Port(), 0);
  nrManagerApiImp api;
  api.SetProbeLimit(300);
  tag_QstManagerInfo out{};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(api.ProbeManager(L"127.0.0.1", silent.Port(), &out));
  const auto took = std::chrono::steady_clock::now() - start;
  // The bound is far above the 300 ms limit, to allow for a slow machine, yet well below the
  // ordinary command wait, so it still tells the two limits apart.
  EXPECT_LT(took, std::chrono::seconds(15));  // the command wait would be 30 s
}

// A Connect that waits on a port that takes the connection but never answers ends when
// another thread cancels it; a cancel with no Connect under way changes nothing, and the
// interface logs in to a manager afterwards.
TEST(ClientConnection, CancelEndsAConnectWaitingOnASilentPort) {
  apitest::Resources resources;
  testkit::SilentPort silent;
  ASSERT_NE(silent.Port(), 0);
  nrManagerApiImp api;
  api.SetWaitLimit(600000);  // uncancelled, the log-in would wait ten minutes for its reply
  // No Connect is running yet, so this call must leave no trace.
  api.CancelConnect();
  // Atomic because the test thread polls it while the other thread sets it. The plain result next
  // to it is read only after the join.
  std::atomic<bool> done{false};
  bool connected = true;
  std::thread connecting([&] {
    connected = api.Connect(silent.Port(), 0, 0, L"127.0.0.1", false);
    done = true;
  });
  // Cancelled until it has ended: a cancel before the Connect began has no effect.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!done && std::chrono::steady_clock::now() < deadline) {
    api.CancelConnect();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // An expectation and not an assertion: returning here would destroy a thread that has not been
  // joined, which ends the program.
  EXPECT_TRUE(done) << "the Connect went on after its cancel";
  silent.Close();  // ends a wait that the cancel missed
  connecting.join();
  EXPECT_FALSE(connected);
  EXPECT_FALSE(api.IsConnected());
  FakeManager manager;
  // The cancel applied to that one Connect only; the same interface can log in afterwards.
  EXPECT_TRUE(api.Connect(manager.Port(), 0, 0, L"127.0.0.1", false));
}

// ---- Discovery ----

uint16_t FreeUdpPort() { return testkit::FreePort(SOCK_DGRAM); }

// A manager's discovery side on 127.0.0.1: receives one probe and answers its sender.
class Responder {
 public:
  // Binding to port 0 lets the system choose, and getsockname reads the choice. The port is known
  // before the thread starts, so the test can ask for it at once.
  explicit Responder(std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      char buffer[512];
      sockaddr_in from{};
      socklen_t fromLen = sizeof from;
      // The receive gives up after five seconds, so a probe that never comes cannot block the join
      // for good.
      timeval limit{5, 0};
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n > 0) {
        probe_.assign(buffer, static_cast<size_t>(n));
        fromPort_ = ntohs(from.sin_port);
        ::sendto(fd_, answer_.data(), answer_.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
      }
    });
  }
  ~Responder() {
    // The thread uses the socket, so it must end before the socket is closed.
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  uint16_t Port() const { return port_; }
  // After the answer went out.
  std::string Probe() {
    // Joining first makes the stored bytes complete and visible to the caller. It waits up to the
    // receive limit, and later calls return at once.
    if (thread_.joinable()) thread_.join();
    return probe_;
  }
  uint16_t FromPort() {
    if (thread_.joinable()) thread_.join();
    return fromPort_;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::string answer_;
  std::string probe_;
  uint16_t fromPort_ = 0;
  std::thread thread_;
};

// Reading the bytes as unsigned keeps high values at two digits, so 0xC3 gives C3.
std::string Hex(const std::string& bytes) {
  std::string out;
  char b[4];
  for (unsigned char c : bytes) {
    std::snprintf(b, sizeof b, "%02X", c);
    out += b;
  }
  return out;
}

TEST(ClientDiscovery, FindManagerProbesAndTakesTheFirstAnswersSender) {
  // The length is given because the answer contains zero bytes; its four bytes are 127.0.0.1.
  Responder manager(std::string("\x7F\x00\x00\x01", 4));
  nrManagerApiImp api;
  api.SetDiscoveryTarget(L"127.0.0.1");
  const uint16_t answerPort = FreeUdpPort();
  api.SetFindManagerPort(answerPort);
  wchar_t address[64] = {};
  EXPECT_TRUE(api.FindManager(manager.Port(), address));
  EXPECT_STREQ(address, L"127.0.0.1");
  // The probe: command 0x4775730F, its checksum, and nothing else.
  EXPECT_EQ(Hex(manager.Probe()), "0F7375473E010000" + std::string(496, '0'));
  // The probe leaves from the port on which the answer is awaited, so replying to the sender is
  // enough.
  EXPECT_EQ(manager.FromPort(), answerPort);
}

TEST(ClientDiscovery, AnAnswerOfAnotherSizeIsNoManager) {
  Responder manager(std::string("\x7F\x00\x00\x01\x00", 5));
  nrManagerApiImp api;
  api.SetDiscoveryTarget(L"127.0.0.1");
  api.SetFindManagerPort(FreeUdpPort());
  // The buffer starts with a text so that a write after the rejected answer would show.
  wchar_t address[64] = L"unchanged";
  EXPECT_FALSE(api.FindManager(manager.Port(), address));
  EXPECT_STREQ(address, L"unchanged");
}

TEST(ClientDiscovery, FindManagerThrowsTheInterfaceWhenTheAnswerPortIsTaken) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  nrManagerApiImp api;
  api.SetDiscoveryTarget(L"127.0.0.1");
  // The first socket stays open and holds this port, so the interface cannot bind it.
  api.SetFindManagerPort(ntohs(a.sin_port));
  wchar_t address[64] = {};
  doZad* thrown = nullptr;
  try {
    api.FindManager(3234, address);
  } catch (doZad* e) {
    thrown = e;
  }
  ::close(fd);
  // The exception is a pointer to the interface itself, which the catching code must not delete.
  // The error and the system's code are then read from the same object.
  EXPECT_EQ(thrown, static_cast<doZad*>(&api));
  EXPECT_EQ(api.GetError(), doZad::ErrorForCode(WSAEADDRINUSE));
  EXPECT_EQ(api.GetGError(), WSAEADDRINUSE);
}

TEST(ClientDiscovery, SearchManagersProbesFromTheCallersSession) {
  const uint16_t sessionPort = FreeUdpPort();
  UDPSession2010 session(GAF_INET, sessionPort);
  ASSERT_TRUE(session.Start());
  Responder manager(std::string("\x7F\x00\x00\x01", 4));
  nrManagerApiImp api;
  api.SetDiscoveryTarget(L"127.0.0.1");
  api.SearchManagers(manager.Port(), &session);
  // The probe carries the session's own port as its sender, so answers go to that session and not
  // to the interface.
  EXPECT_EQ(manager.FromPort(), sessionPort);
  EXPECT_EQ(Hex(manager.Probe().substr(0, 8)), "0F7375473E010000");
  session.Abort();
  session.Join();
}

}  // namespace
