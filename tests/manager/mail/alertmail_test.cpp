// Job alert mail: the alerts a job's controller raises reach a real SMTP server as one
// mail each (failure, progress every n-th task, completion once), nothing is mailed for
// missing or unsafe addresses, and a silent mail server does not hold up the caller.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "clientapi/mail/mailsend.h"
#include "datamodel/config/programcfg.h"
#include "foundation/core/textcodec.h"
#include "foundation/core/wformat.h"
#include "manager/mail/alertmail.h"
#include "platform/clock/clock.h"
#include "tests/clientapi/mail/smtppeer.h"
#include "tests/clientapi/mail/smtpsink.h"
#include "tests/manager/jobfixture.h"

namespace {

// The manager as the queue sees it, with the alert mailer behind SendJobMail.
class MailingHost : public FakeHost {
 public:
  using FakeHost::FakeHost;
  // The destructor body runs before the mailer member and the FakeHost base are destroyed, so the
  // mailer stops while the host, whose log receives its failure lines, is still whole.
  ~MailingHost() override { mailer.Stop(); }
  // The fake's own handling comes first, then the mailer gets the same alert, so alerts raised by
  // a job's controller end in real mail. Tests that call the mailer member directly bypass the
  // fake.
  void SendJobMail(int type, TheJobManager& job, TheServerManager* server) override {
    FakeHost::SendJobMail(type, job, server);
    mailer.SendJobMail(type, job, server);
  }
  JobAlertMailer mailer;
};

// Writes the alert settings straight into the job's record. The flags combine the wanted alert
// types with NOTIFY_SENDEMAIL, without which no mail goes out; nth is the progress step in tasks.
void SetAlerts(TheJobManager& job, uint32_t flags, int nth, const std::wstring& from, const std::wstring& to,
               const std::wstring& server) {
  tag_NotifyData& a = job.Record()->Alerts;
  a.Enabled = 1;
  a.Flags = flags;
  a.NthTask = nth;
  CopyJobTextCut(a.EmailFrom, tag_NotifyData::kTextSize, from.c_str());
  CopyJobTextCut(a.EmailTo, tag_NotifyData::kTextSize, to.c_str());
  CopyJobTextCut(a.EmailServer, tag_NotifyData::kTextSize, server.c_str());
}

// The sink and the peer choose their ports at run time, so a job's server text can only be built
// once they exist.
std::wstring Address(uint16_t port) { return fc::WFormat(L"127.0.0.1:%u", static_cast<unsigned>(port)); }

class AlertMailTest : public ::testing::Test {
 protected:
  // The zone is pinned because the mail bodies are compared with literal times. The default mail
  // server is static and outlives a test, so it is emptied both before and after each one.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    tzset();
    nrXmlManagerCfg::SetDefaultMailServer(L"");
  }
  void TearDown() override {
    nrXmlManagerCfg::SetDefaultMailServer(L"");
    // The reply timeout is shared by the whole process too; this undoes the 500 ms that the silent
    // server test sets.
    SetMailReplyTimeoutMs(30000);
  }

  // Order matters here: use_ refers to clock_, and host_, declared last, is destroyed first, so
  // its mailer has stopped before the folder and the clock go.
  fc::clock::ManualClock clock_;
  fc::clock::ScopedClockSource use_{clock_};
  TempDir dir_;
  MailingHost host_{dir_};
};

TEST_F(AlertMailTest, FailureProgressAndCompletionArriveAsOneMailEach) {
  SmtpSink sink;
  if (!sink.Unavailable().empty()) GTEST_SKIP() << sink.Unavailable();
  TheServerManager* bad = host_.AddServer(L"bad", 1);
  TheServerManager* srv = host_.AddServer(L"srv", 2);
  JobDesc desc;
  desc.tasks = 4;
  TheJobManager* job = host_.AddJob(desc, 42);
  ASSERT_NE(job, nullptr);
  // With four tasks and a step of 2, progress is due at 2 and at 4 completed tasks. The space
  // after the comma in the recipient list is gone in the addresses the sink reports.
  SetAlerts(*job, NOTIFY_FAILURE | NOTIFY_PROGRESS | NOTIFY_COMPLETION | NOTIFY_SENDEMAIL | NOTIFY_INCLUDESUMMARY, 2,
            L"farm@example.com", L"ops@example.com, lead@example.com", Address(sink.Port()));
  // The angle brackets and the ampersand must reach the body unescaped, since it is plain text.
  CopyJobTextCut(job->Record()->Description, kJobTextSize, L"Shot <12> & co");

  ASSERT_TRUE(job->ServerAllowed(*bad));
  // The error text is set before the stop because the failure mail raised by the stop quotes it.
  bad->SetLastError(42, L"The renderer crashed.");
  job->StopOnServer(*bad, false);
  // Each turn assigns a block to srv, lets a second pass, reports the block complete and clears it
  // for the next assignment. Four turns finish the four tasks, the last one raising the progress
  // alert for 4 and then the completion alert.
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(job->AssignTasks(*srv, srv->Assignment())) << i;
    clock_.AdvanceMs(1000);
    job->BlockComplete(*srv, srv->Assignment().Block());
    srv->Assignment().ClearBlock();
  }
  ASSERT_TRUE(job->CompletionMailed());
  // No progress alert after the completion alert.
  host_.mailer.SendJobMail(kJobMailProgress, *job, srv);
  // Mail is delivered in the background, so the test waits for the mailer to run dry before it
  // counts messages.
  ASSERT_TRUE(host_.mailer.WaitIdle(20000));

  const std::vector<std::string> subjects = {"Job Scene failed", "Job Scene: 2 tasks completed",
                                             "Job Scene: 4 tasks completed", "Job Scene completed"};
  std::vector<SinkMessage> mails;
  for (size_t i = 0; i < subjects.size(); ++i) {
    SinkMessage m;
    ASSERT_TRUE(sink.Next(m)) << "mail " << i;
    EXPECT_EQ(m.subject, subjects[i]);
    EXPECT_EQ(m.from, "farm@example.com");
    EXPECT_EQ(m.to, "ops@example.com,lead@example.com");
    mails.push_back(m);
  }
  // Four tasks would again match the step of 2, so a fifth mail here would mean the late progress
  // call was not held back by the completion.
  EXPECT_FALSE(sink.HasMessage(200));

  const SinkMessage& failure = mails[0];
  // The raw text is checked as it travelled, with an encoded subject and a base64 body, while the
  // sink's subject and body fields are compared as decoded text.
  EXPECT_NE(failure.raw.find("Subject: =?utf-8?B?Sm9iIFNjZW5lIGZhaWxlZA==?=\r\n"), std::string::npos) << failure.raw;
  EXPECT_NE(failure.raw.find("Content-Transfer-Encoding: base64\r\n"), std::string::npos);
  EXPECT_NE(failure.raw.find("X-Sender: farm@example.com\r\n"), std::string::npos);
  const std::string head =
      "\r\nThis message was sent by the render queue manager.\r\n\r\nJob:"
      "\r\n\tName:\t\tScene"
      "\r\n\tHandle:\t\t42"
      "\r\n\tDescription:\tShot <12> & co"
      "\r\n\tUser:\t\t";
  EXPECT_EQ(failure.body.substr(0, head.size()), head) << failure.body;
  EXPECT_NE(failure.body.find("\r\n\tJob type:\tCmdJob 300"), std::string::npos) << failure.body;
  EXPECT_NE(failure.body.find("\r\n\tPriority:\t50"), std::string::npos);
  EXPECT_NE(failure.body.find("\r\n\tSubmitted:\t2014-03-04 09:30:00"), std::string::npos);
  // The failure came before any task was done, so this mail must show 0 completed, even if it is
  // delivered after later tasks have finished.
  EXPECT_NE(failure.body.find("\r\nTasks:\r\n\tTotal:\t\t4\r\n\tCompleted:\t0\r\n"), std::string::npos) << failure.body;
  EXPECT_NE(failure.body.find("Render server bad failed on job Scene:\r\nThe renderer crashed.\r\n"), std::string::npos)
      << failure.body;
  // The completion mail carries the job's summary.
  EXPECT_NE(mails[3].body.find("\tCompleted:\t4\r\n"), std::string::npos);
  EXPECT_NE(mails[3].body.find("Render servers:"), std::string::npos) << mails[3].body;
  // Only the minute is compared; the seconds are left open.
  EXPECT_NE(mails[3].body.find("\tEnded:\t\t2014-03-05 07:08:"), std::string::npos) << mails[3].body;
}

TEST_F(AlertMailTest, NoMailForMissingOrUnsafeSettings) {
  SmtpSink sink;
  if (!sink.Unavailable().empty()) GTEST_SKIP() << sink.Unavailable();
  const std::wstring server = Address(sink.Port());
  const uint32_t mail = NOTIFY_COMPLETION | NOTIFY_SENDEMAIL;
  struct Case {
    const char* name;
    uint32_t flags;
    std::wstring from, to, server;
    // True where mail was asked for but the settings rule it out, which must leave one "No mail
    // sent" line in the log.
    bool warned;
  } cases[] = {
      {"no sender", mail, L"", L"ops@example.com", server, true},
      {"no recipient", mail, L"farm@example.com", L"", server, true},
      {"no server and no default", mail, L"farm@example.com", L"ops@example.com", L"", true},
      {"recipient adds a command", mail, L"farm@example.com", L"ops@example.com\r\nrcpt to:<evil@example.com>", server, true},
      {"sender adds a header", mail, L"farm@example.com>\nBcc: evil@example.com", L"ops@example.com", server, true},
      {"recipient in brackets", mail, L"farm@example.com", L"<ops@example.com>", server, true},
      {"mail not asked for", NOTIFY_COMPLETION, L"farm@example.com", L"ops@example.com", server, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    JobDesc desc;
    desc.name = L"Job" + std::to_wstring(++n);
    TheJobManager* job = host_.AddJob(desc);
    ASSERT_NE(job, nullptr);
    SetAlerts(*job, c.flags, 1, c.from, c.to, c.server);
    // The host's log grows over all the cases, so each one is measured against the count just
    // before its own call.
    const size_t before = Occurrences(host_.LogText(), L"No mail sent");
    host_.mailer.SendJobMail(kJobMailCompletion, *job, nullptr);
    EXPECT_TRUE(job->CompletionMailed()) << c.name;  // the alert itself still happened
    EXPECT_EQ(Occurrences(host_.LogText(), L"No mail sent"), before + (c.warned ? 1 : 0)) << c.name;
  }
  ASSERT_TRUE(host_.mailer.WaitIdle(10000));
  EXPECT_FALSE(sink.HasMessage(300));

  // Alerts that are off, or whose type the job did not ask for, do nothing at all.
  JobDesc desc;
  desc.name = L"Quiet";
  TheJobManager* quiet = host_.AddJob(desc);
  // This job asks for failure mail only, so the completion call must not even set the completion
  // mark. The failure call then has the right type, but alerts are switched off by that time.
  SetAlerts(*quiet, NOTIFY_FAILURE | NOTIFY_SENDEMAIL, 1, L"farm@example.com", L"ops@example.com", server);
  host_.mailer.SendJobMail(kJobMailCompletion, *quiet, nullptr);
  quiet->Record()->Alerts.Enabled = 0;
  host_.mailer.SendJobMail(kJobMailFailure, *quiet, nullptr);
  EXPECT_FALSE(quiet->CompletionMailed());
  ASSERT_TRUE(host_.mailer.WaitIdle(10000));
  EXPECT_FALSE(sink.HasMessage(300));
}

TEST_F(AlertMailTest, TheManagersDefaultServerServesJobsWithoutOne) {
  SmtpSink sink;
  if (!sink.Unavailable().empty()) GTEST_SKIP() << sink.Unavailable();
  // The job's own server text is left empty below, so a mail reaching this sink can only have used
  // the default.
  nrXmlManagerCfg::SetDefaultMailServer(Address(sink.Port()).c_str());
  TheJobManager* job = host_.AddJob(JobDesc{});
  SetAlerts(*job, NOTIFY_COMPLETION | NOTIFY_SENDEMAIL, 1, L"farm@example.com", L"ops@example.com", L"");
  host_.mailer.SendJobMail(kJobMailCompletion, *job, nullptr);
  SinkMessage m;
  ASSERT_TRUE(sink.Next(m));
  EXPECT_EQ(m.subject, "Job Scene completed");
}

TEST_F(AlertMailTest, ASilentMailServerDoesNotHoldTheCaller) {
  SetMailReplyTimeoutMs(500);
  SmtpPeerOptions silent;
  silent.silent = true;
  ScriptedSmtpPeer peer(silent);
  TheJobManager* job = host_.AddJob(JobDesc{});
  SetAlerts(*job, NOTIFY_COMPLETION | NOTIFY_SENDEMAIL, 1, L"farm@example.com", L"ops@example.com",
            Address(peer.Port()));
  const auto start = std::chrono::steady_clock::now();
  host_.mailer.SendJobMail(kJobMailCompletion, *job, nullptr);
  // Real time is measured, as the manual clock stands still. A caller that waited for the greeting
  // itself would be held for the full 500 ms timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_FALSE(host_.mailer.WaitIdle(50));  // still waiting for the server's greeting
  ASSERT_TRUE(host_.mailer.WaitIdle(20000));
  // Exactly one line: the failed mail is reported once.
  EXPECT_EQ(Occurrences(host_.LogText(), L"The mail \"Job Scene completed\" could not be sent."), 1u);
}

// Without a port, 25 is taken. Brackets separate an IPv6 address from its port, so the unbracketed
// fd00::25 is all host. A port must be a whole number from 1 to 65535: 0, 65536, 25x and an empty
// port are refused.
TEST(MailServerSetting, HostAndOptionalPort) {
  struct Case {
    const wchar_t* text;
    bool ok;
    const wchar_t* host;
    uint16_t port;
  } cases[] = {
      {L"mail.example.com", true, L"mail.example.com", 25},
      {L" 127.0.0.1:2525 ", true, L"127.0.0.1", 2525},
      {L"[::1]:587", true, L"::1", 587},
      {L"[::1]", true, L"::1", 25},
      {L"fd00::25", true, L"fd00::25", 25},
      {L"mail:0", false, L"", 0},
      {L"mail:65536", false, L"", 0},
      {L"mail:25x", false, L"", 0},
      {L"mail:", false, L"", 0},
      {L":25", false, L"", 0},
      {L"", false, L"", 0},
      {L"[::1]x", false, L"", 0},
  };
  for (const Case& c : cases) {
    std::wstring host;
    uint16_t port = 0;
    EXPECT_EQ(ParseMailServer(c.text, host, port), c.ok) << fc::WideToUtf8(c.text);
    // After a refusal the contents of host and port are left unchecked, so the empty values in
    // those rows are only fillers.
    if (c.ok) {
      EXPECT_EQ(host, c.host);
      EXPECT_EQ(port, c.port);
    }
  }
}

}  // namespace
