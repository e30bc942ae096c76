// The mail sender: the base64 encoder, the exact SMTP exchange against a scripted peer,
// refusals, silence and unsafe addresses, and delivery to a real SMTP server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "clientapi/mail/base64.h"
#include "clientapi/mail/mailsend.h"
#include "datamodel/jobs/mailnotify.h"
#include "foundation/core/textcodec.h"
#include "platform/clock/clock.h"
#include "tests/clientapi/mail/smtppeer.h"
#include "tests/clientapi/mail/smtpsink.h"
#include "tests/transport/testkit.h"
#include "transport/machineinfo.h"

namespace {

// Encodes into a buffer of the announced size plus spare bytes, checks the size and the
// terminator, and returns the text without the terminator. Both line modes go through here, so
// each table case also checks that Base64EncodedSize agrees with Base64Encode: "abc" gives a
// length of 4 and a size of 5.
std::string Encode(const std::string& bytes, int lineMode, int* length) {
  // The eight spare bytes and the 0xEE fill make an overrun visible: a terminator written one
  // place too far lands in memory the test owns and changes a byte that is checked below.
  std::vector<unsigned char> out(Base64EncodedSize(static_cast<int>(bytes.size()), lineMode) + 8, 0xEE);
  EXPECT_EQ(Base64Encode(bytes.data(), static_cast<int>(bytes.size()), out.data(), length, lineMode), 1);
  // The size given for the buffer is exactly what was written, terminator included.
  EXPECT_EQ(static_cast<size_t>(*length) + 1, Base64EncodedSize(static_cast<int>(bytes.size()), lineMode));
  EXPECT_EQ(out[static_cast<size_t>(*length)], 0);
  EXPECT_EQ(out[static_cast<size_t>(*length) + 1], 0xEE);
  return std::string(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(*length));
}

TEST(MailBase64, EncodesGroupsPaddingAndLinesOfForty) {
  std::string x40;  // the 40 characters of 30 bytes "x"
  // "eHh4" is the encoding of "xxx", so ten of them stand for 30 bytes and fill one line of 40
  // exactly.
  for (int i = 0; i < 10; ++i) x40 += "eHh4";
  const struct Case {
    std::string in;
    int lineMode;
    std::string out;
  } cases[] = {
      {"", 0, ""},
      {"abc", 0, "YWJj"},
      {"a", 0, "YQ=="},
      {"ab", 0, "YWI="},
      {std::string("\xFF\xFE\x00\x01", 4), 0, "//4AAQ=="},
      // 45 bytes: 60 characters, a line of 40, CR LF and a line of 20.
      {std::string(45, 'x'), 1, x40 + "\r\n" + x40.substr(0, 20)},
      // A last group that ends a line of 40 is followed by CR LF too.
      {std::string(30, 'x'), 1, x40 + "\r\n"},
      {std::string(30, 'x'), 0, x40},
  };
  for (const Case& c : cases) {
    // No case expects -1, so a length the encoder never set cannot pass for the 0 of the empty
    // input.
    int length = -1;
    EXPECT_EQ(Encode(c.in, c.lineMode, &length), c.out) << c.in.size() << " bytes, line mode " << c.lineMode;
    EXPECT_EQ(length, static_cast<int>(c.out.size()));
  }
}

TEST(MailAddress, LineBreaksAndAngleBracketsAreUnsafe) {
  EXPECT_TRUE(IsSafeMailAddress(L"render@example.com"));
  EXPECT_TRUE(IsSafeMailAddress(L"a@example.com, b@example.com"));
  EXPECT_TRUE(IsSafeMailAddress(L""));
  // The cast gives the null entry the same type as the literals; a bare nullptr would leave the
  // list without a single element type and it would not compile.
  for (const wchar_t* bad : {L"a@x\r\nrcpt to:<evil@x>", L"a@x\n", L"a@x\r", L"a@x>", L"<a@x", static_cast<const wchar_t*>(nullptr)}) {
    EXPECT_FALSE(IsSafeMailAddress(bad));
  }
}

// The sender's exchanges at a fixed local time (05.03.2014 07:08:09.010).
class MailSendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    // The C library takes up the new TZ value here. The X-Mailer line carries a date, so the
    // expected text holds only under a fixed zone and a fixed clock.
    tzset();
    wchar_t name[256];
    // The HELO line carries this machine's name, so the expected transcripts are built from it and
    // hold on any host.
    gGetMachineName(name);
    helo_ = fc::WideToUtf8(name);
  }
  // The time limit is set through a free function and not on the mail object, so a short limit
  // from one test would otherwise carry over into the next.
  void TearDown() override { SetMailReplyTimeoutMs(30000); }

  // Puts the arguments into SendMail's order and supplies defaults, so a test names only what it
  // varies. The port goes through a short with its 16 bits kept: 40000 is passed as -25536.
  static bool Send(nrCMailNotify& mail, uint16_t port, const wchar_t* to, const wchar_t* subject = L"abc",
                   const wchar_t* body = L"", const wchar_t* from = L"alerts@example.com",
                   const wchar_t* server = L"127.0.0.1") {
    return mail.SendMail(to, from, subject, server, body, static_cast<short>(port));
  }

  // Must stay declared before use_, which refers to it: members are destroyed in reverse order, so
  // the clock source is let go before the clock itself.
  fc::clock::ManualClock clock_;
  fc::clock::ScopedClockSource use_{clock_};
  std::string helo_;
};

TEST_F(MailSendTest, SendsTheWholeExchangeInOrder) {
  ScriptedSmtpPeer peer;
  nrCMailNotify mail;
  const std::wstring body(45, L'x');
  ASSERT_TRUE(Send(mail, peer.Port(), L"a@example.com, b@example.com", L"abc", body.c_str()));
  std::string x40;
  for (int i = 0; i < 10; ++i) x40 += "eHh4";
  const std::string expected =
      "HELO " + helo_ + "\r\n"
      "mail from:<alerts@example.com>\r\n"
      "rcpt to:<a@example.com>\r\n"
      "rcpt to:<b@example.com>\r\n"
      "data\r\n"
      "X-Sender: alerts@example.com\r\n"
      "Mime-Version: 1.0\r\n"
      "Content-Type: text/plain; charset=\"utf-8\"\r\n"
      "Content-Transfer-Encoding: base64\r\n"
      "Content-Class: urn:content-classes:message\r\n"
      "To: a@example.com, b@example.com\r\n"
      "From: alerts@example.com\r\n"
      "Subject: =?utf-8?B?YWJj?=\r\n"
      "X-Mailer: <Meridane Quillstone Mail Service (5.3.2014.10)>\r\n"
      "\r\n" +
      x40 + "\r\n" + x40.substr(0, 20) +
      "\r\n"
      ".\r\n"
      "quit\r\n";
  // Transcript() joins the peer's thread before it returns the bytes, so the comparison sees the
  // finished exchange.
  EXPECT_EQ(peer.Transcript(), expected);
  EXPECT_EQ(mail.GetError(), FC_ERR_NONE);
}

TEST_F(MailSendTest, RepliesOfSeveralLinesAreReadWhole) {
  SmtpPeerOptions options;
  // A hyphen after the code announces a further line. A sender that took the first line for the
  // whole reply would read the rest as the answer to its next command.
  options.greeting = "220-peer.test\r\n220 ready";
  options.replies = {{"HELO", "250-peer.test\r\n250-SIZE 1000\r\n250 HELP"}, {"data", "354-first\r\n354 go"}};
  ScriptedSmtpPeer peer(options);
  nrCMailNotify mail;
  EXPECT_TRUE(Send(mail, peer.Port(), L"a@x"));
  EXPECT_NE(peer.Transcript().find("\r\n.\r\nquit\r\n"), std::string::npos);
}

TEST_F(MailSendTest, RecipientsAreThePiecesBetweenBlanksAndCommas) {
  struct Case {
    const wchar_t* to;
    std::vector<std::string> rcpts;
  } cases[] = {
      {L", a@x ,", {"a@x"}},
      {L"a@x,b@x  c@x", {"a@x", "b@x", "c@x"}},
      {L" , ", {}},
  };
  for (const Case& c : cases) {
    // A peer accepts a single connection, so each case needs its own.
    ScriptedSmtpPeer peer;
    nrCMailNotify mail;
    EXPECT_TRUE(Send(mail, peer.Port(), c.to));
    std::string want;
    for (const std::string& r : c.rcpts) want += "rcpt to:<" + r + ">\r\n";
    const std::string t = peer.Transcript();
    // 32 is the length of the sought line: 11 for "mail from:<", 18 for the address, 1 for the
    // bracket and 2 for CR LF. For " , " the data command starts right there and the piece is
    // empty.
    const size_t from = t.find("mail from:<alerts@example.com>\r\n") + 32;
    EXPECT_EQ(t.substr(from, t.find("data\r\n") - from), want) << fc::WideToUtf8(c.to);
  }
}

TEST_F(MailSendTest, StopsAtTheFirstUnexpectedReply) {
  struct Case {
    const char* name;
    ScriptedSmtpPeer::Options options;
    const wchar_t* to;
    std::string lastSent;  // the transcript ends with this line
  } cases[] = {
      // The second of three recipients refused: the third is not tried.
      {"refused recipient", {"220 ok", {{"rcpt to:<b@x>", "550 no such user"}}, false}, L"a@x b@x c@x",
       "rcpt to:<b@x>\r\n"},
      // A greeting of 554 is still answered with HELO; the answer to HELO decides.
      {"greeting 554", {"554 go away", {{"HELO", "554 go away"}}, false}, L"a@x", "\r\n"},
      {"sender refused", {"220 ok", {{"mail from", "553 not allowed"}}, false}, L"a@x",
       "mail from:<alerts@example.com>\r\n"},
      {"data refused", {"220 ok", {{"data", "451 later"}}, false}, L"a@x", "data\r\n"},
      {"message refused", {"220 ok", {{".", "552 too big"}}, false}, L"a@x", ".\r\n"},
  };
  for (Case& c : cases) {
    ScriptedSmtpPeer peer(c.options);
    nrCMailNotify mail;
    EXPECT_FALSE(Send(mail, peer.Port(), c.to)) << c.name;
    EXPECT_EQ(mail.GetError(), FC_ERR_NONE) << c.name;  // the server answered
    const std::string t = peer.Transcript();
    // The size is compared first because a transcript shorter than the expected ending would make
    // the subtraction wrap and compare() throw.
    EXPECT_TRUE(t.size() >= c.lastSent.size() && t.compare(t.size() - c.lastSent.size(), std::string::npos, c.lastSent) == 0)
        << c.name << ":\n" << t;
    EXPECT_EQ(t.find("quit"), std::string::npos) << c.name;
    if (std::string(c.name) == "greeting 554") {
      // The table's ending for this case is only a line end, which any command would satisfy, so
      // the whole transcript is compared here.
      EXPECT_EQ(t, "HELO " + helo_ + "\r\n");
    }
    if (std::string(c.name) == "refused recipient") {
      EXPECT_EQ(t.find("c@x"), std::string::npos);
    }
  }
}

TEST_F(MailSendTest, ASilentServerEndsTheExchangeWithATimeOut) {
  SetMailReplyTimeoutMs(150);
  ScriptedSmtpPeer::Options silent;
  silent.silent = true;
  ScriptedSmtpPeer peer(silent);
  nrCMailNotify mail;
  EXPECT_FALSE(Send(mail, peer.Port(), L"a@x"));
  EXPECT_EQ(mail.GetError(), FC_ERR_TIMED_OUT);
  // HELO goes out although no greeting came, and nothing follows it.
  EXPECT_EQ(peer.Transcript(), "HELO " + helo_ + "\r\n");
}

TEST_F(MailSendTest, MissingOrUnsafeTextsOpenNoConnection) {
  ScriptedSmtpPeer peer;
  nrCMailNotify mail;
  EXPECT_FALSE(Send(mail, peer.Port(), L""));
  EXPECT_FALSE(Send(mail, peer.Port(), L"a@x", L"s", L"b", L""));
  EXPECT_FALSE(Send(mail, peer.Port(), L"a@x", L"s", L"b", L"f@x", L""));
  EXPECT_FALSE(Send(mail, peer.Port(), L"a@x\r\nrcpt to:<evil@x>"));
  EXPECT_FALSE(Send(mail, peer.Port(), L"a@x", L"s", L"b", L"f@x>\r\nBcc: evil@x"));
  EXPECT_FALSE(Send(mail, peer.Port(), L"a@x>"));
  // One mail object serves all the calls, so this is the error left by the last of them, the
  // address with a stray bracket.
  EXPECT_EQ(mail.GetError(), FC_ERR_INVALID_ARGUMENT);
  // Asked last because it ends the peer. A connection still waiting to be accepted would be
  // counted, since the peer looks at its listening socket before it heeds the stop.
  EXPECT_EQ(peer.Connections(), 0);
}

TEST_F(MailSendTest, RefusedConnectionIsASocketError) {
  const uint16_t port = testkit::FreePort();  // nobody listens there now
  nrCMailNotify mail;
  EXPECT_FALSE(Send(mail, port, L"a@x"));
  EXPECT_EQ(mail.GetError(), FC_ERR_REFUSED);
}

TEST_F(MailSendTest, LocalhostMeansTheLoopbackServer) {
  // A mail server on this machine often listens on loopback only.
  ScriptedSmtpPeer peer;
  nrCMailNotify mail;
  EXPECT_TRUE(Send(mail, peer.Port(), L"a@x", L"s", L"b", L"f@x", L"localhost"));
  EXPECT_EQ(peer.Connections(), 1);
}

TEST_F(MailSendTest, ARealServerReceivesAndDecodesTheMail) {
  SmtpSink sink({"nobody@example.com"});
  if (!sink.Unavailable().empty()) GTEST_SKIP() << sink.Unavailable();
  nrCMailNotify mail;
  // The accented letters take two bytes each in UTF-8 and the last character three, so subject and
  // body come back equal only if both were converted and encoded properly.
  const std::wstring subject = L"Job \u00c9t\u00e9 \u540d completed";
  const std::wstring body = L"\r\nThis message was sent by the render queue manager.\r\n\r\n\tName:\t\u00c9t\u00e9 \u540d\r\n";
  ASSERT_TRUE(Send(mail, sink.Port(), L"ops@example.com, lead@example.com", subject.c_str(), body.c_str()));
  SinkMessage m;
  ASSERT_TRUE(sink.Next(m));
  EXPECT_EQ(m.helo, helo_);
  EXPECT_EQ(m.from, "alerts@example.com");
  // This list comes from the accepted recipients, joined without a blank; the To header checked
  // below keeps the text as the caller wrote it.
  EXPECT_EQ(m.to, "ops@example.com,lead@example.com");
  EXPECT_EQ(m.subject, fc::WideToUtf8(subject));
  // The reader gives the body with its line ends as sent.
  std::string decoded = m.body;
  EXPECT_EQ(decoded, fc::WideToUtf8(body)) << m.raw;
  EXPECT_NE(m.raw.find("To: ops@example.com, lead@example.com\r\n"), std::string::npos);

  // A recipient the server refuses fails the mail; nothing is delivered.
  EXPECT_FALSE(Send(mail, sink.Port(), L"ops@example.com nobody@example.com"));
  // The first mail was already taken by Next(), so anything found here would be new. The first
  // recipient is not on the refused list, so a sender that carried on after the refusal would have
  // a message delivered to it.
  EXPECT_FALSE(sink.HasMessage(200));
}

}  // namespace
