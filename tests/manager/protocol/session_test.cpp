// The session of the manager port over real loopback connections: telling persons,
// program clients and browsers apart, line framing, reply lines, errors, help, exit,
// kill and the rules of queue control.
#include "platform/clock/clock.h"
#include "tests/manager/protocol/protocolfixture.h"

namespace {

using SessionTest = ProtocolTest;

TEST_F(SessionTest, PersonAtTerminalGetsGreetingAndPrompt) {
  ScriptClient c(port_);
  // Nothing is sent: after the detection time the session is interactive.
  EXPECT_EQ(c.Bytes(std::strlen("250 Welcome to the render queue manager.\r\nquillstone>")),
            "250 Welcome to the render queue manager.\r\nquillstone>");
  c.Line("get jobcount");
  EXPECT_EQ(c.Bytes(std::strlen("200 0\r\nquillstone>")), "200 0\r\nquillstone>");
  // Interactive sessions start without compression.
  c.Line("get compress");
  EXPECT_EQ(c.Bytes(std::strlen("251 no\r\nquillstone>")), "251 no\r\nquillstone>");
  c.Line("set prompt off");
  EXPECT_EQ(c.ReadLine(), "201 Prompt off.");
  EXPECT_EQ(c.Command("get status"), "");
  EXPECT_EQ(c.ReadLine(), "Quillstone 3.00");
  EXPECT_EQ(c.ReadLine(), "Compression: no");
}

TEST_F(SessionTest, ATerminalsFirstCommandLineEndsTheModeDetection) {
  // A detection time far beyond the client's wait: only the whole first line can end it.
  host_->detectionMs = 60000;
  ScriptClient c(port_);
  c.Line("get jobcount");
  EXPECT_EQ(c.Bytes(std::strlen("250 Welcome to the render queue manager.\r\nquillstone>200 0\r\n")),
            "250 Welcome to the render queue manager.\r\nquillstone>200 0\r\n");
}

TEST_F(SessionTest, ProgramClientLogsInWithoutGreeting) {
  ScriptClient c(port_);
  c.Line("new login");
  EXPECT_EQ(c.ReadLine(), "200 Render queue manager, protocol 3.00");
  EXPECT_EQ(c.Command("get compress"), "251 yes");
  EXPECT_EQ(c.Command("get prompt"), "251 yes");
  EXPECT_TRUE(c.Silent(100));  // no prompt in login mode
  EXPECT_EQ(manager_->Clients().Count(), 1);
}

TEST_F(SessionTest, RepliesToCommandLines) {
  auto c = LoggedIn();
  const struct {
    const char* line;
    const char* reply;
  } cases[] = {
      {"foo bar", "400 Unknown command."},
      {"get xyz", "400 Unknown get command."},
      {"get zjob", "400 This cannot be read with get."},
      {"set xyz", "400 Unknown set command."},
      {"set joblist", "400 This cannot be changed with set."},
      {"new srvlist", "400 This cannot be created with new."},
      {"del archive", "400 This cannot be removed with del."},
      {"GET JOBCOUNT", "200 0"},
      {"get clientcount", "200 1"},
      {"get joblist", "251 0"},
      {"get srvlist", "251 0"},
      {"get controller", "404 No client holds queue control."},
      {"kill", "401 This command needs queue control."},
      {"del job 5", "401 This command needs queue control."},
      {"get job", "450 Invalid job handle or missing argument."},
      {"get job 0x2A", "404 No such job."},
      {"get server *", "404 Render server not found."},
      {"get jobsrverror 1", "450 A render server must be named."},
      {"set compress off", "201 Compression off."},
      {"set compress Yes", "201 Compression on."},
      {"set compress 1", "201 Compression on."},
      {"set compress ON", "201 Compression on."},
      {"set compress no", "201 Compression off."},
      {"set data bogus", "201 Data mode list."},
      {"get data", "251 list"},
      {"set data X", "201 Data mode xml."},
      {"get data", "251 xml"},
      {"set jobarchive 1 3", "401 This command needs queue control."},
      {"set updates on", "401 This command needs queue control."},
      {"get jobarchive", "251 0"},
      {"get jobarchiveex 5", "251 0"},
      {"set jobdescr 7", "450 The text is missing."},
      {"new login", "200 Render queue manager, protocol 3.00"},
  };
  for (const auto& t : cases) EXPECT_EQ(c->Command(t.line), t.reply) << t.line;
  // A line of three characters or fewer is not answered; the next one is.
  c->Line("get");
  EXPECT_EQ(c->Command("get jobcount"), "200 0");
  // Two commands in one segment: only the first is carried out.
  c->Send("get jobcount\r\nget clientcount\r\n");
  EXPECT_EQ(c->ReadLine(), "200 0");
  EXPECT_TRUE(c->Silent(200));
  // The line feed of a CR LF that arrives on its own does not swallow the next command.
  c->Send("get jobcount\r");
  EXPECT_EQ(c->ReadLine(), "200 0");
  c->Send("\nget clientcount\r\n");
  EXPECT_EQ(c->ReadLine(), "200 1");
}

TEST_F(SessionTest, HelpGivesTheCommandLines) {
  auto c = LoggedIn();
  EXPECT_EQ(c->Command("help"), "200 Help follows.");
  std::vector<std::string> lines;
  for (int i = 0; i < 21; ++i) lines.push_back(c->ReadLine().value_or("<none>"));
  EXPECT_EQ(lines[0], "Available Commands:       Arguments:");
  EXPECT_EQ(lines[1], "   get {argument}            compress {on|off}");
  EXPECT_EQ(lines[7], "   exit                      cliinfo");
  EXPECT_EQ(lines[8], std::string(29, ' ') + "controller");
  EXPECT_EQ(lines[15], "\t\t\t\t\t\t\t jobhlist");
  EXPECT_EQ(lines[20], std::string(29, ' ') + "srvlist");
  EXPECT_TRUE(c->Silent(100));
}

TEST_F(SessionTest, ExitEndsTheSession) {
  auto c = LoggedIn();
  EXPECT_EQ(c->Command("exit"), "201 Goodbye.");
  EXPECT_TRUE(c->Closed());
}

TEST_F(SessionTest, HttpRequestGoesToTheWebPages) {
  ScriptClient c(port_);
  c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::optional<std::string> status = c.ReadLine();
  // The web pages answer; this manager's folder has no html pages.
  EXPECT_EQ(status, "HTTP/1.1 404 Resource not found");
  while (c.ReadLine().has_value()) {
  }
  EXPECT_TRUE(c.Closed());
  EXPECT_EQ(manager_->Clients().Count(), 0);  // a browser is no registered client
}

TEST_F(SessionTest, EndlessLineClosesTheConnection) {
  auto c = LoggedIn();
  c->Send("get " + std::string(100000, 'x'));
  EXPECT_EQ(c->ReadLine(), "500 Command line too long.");
  EXPECT_TRUE(c->Closed());
}

// The time-outs, with the idle time at 20 s and the command time at 10 s: a registered
// client (a notification port or queue control) is never closed for being quiet; any other
// connection is closed after the idle time without a command; a program client must end a
// line it began within the command time, while a person at a terminal (no "new login") may
// take its time over the first command and over a line.
// The clock outlives the sessions: the fixture's tear-down joins their threads first.
class SessionClockTest : public ProtocolTest {
 protected:
  void SetUp() override {
    ProtocolTest::SetUp();
    manager_->SetIdleTimeoutMs(20000);
    manager_->SetCommandTimeoutMs(10000);
  }
  // Moves the clock by 1 s steps for up to ms; whether the connection was closed, and after
  // how long in *waited.
  bool ClosedWithin(ScriptClient& client, uint64_t ms, uint64_t* waited = nullptr) {
    uint64_t w = 0;
    bool closed = false;
    while (!closed && w < ms) {
      clock.AdvanceMs(1000);
      w += 1000;
      if (client.Closed(20)) closed = true;
      client.Bytes(64, 0);  // a prompt, when one came
    }
    if (waited != nullptr) *waited = w;
    return closed;
  }
  // A terminal connection past the mode detection (moved on the clock) and its greeting.
  void Greeted(ScriptClient& client) {
    std::optional<std::string> greeting;
    for (int i = 0; i < 50 && !greeting; ++i) {
      clock.AdvanceMs(100);
      greeting = client.ReadLine(20);
    }
    ASSERT_EQ(greeting, "250 Welcome to the render queue manager.");
  }
  // The reply line after any prompt text.
  static std::string Reply(ScriptClient& client) {
    std::string line = client.ReadLine().value_or("<no reply>");
    const size_t prompt = line.find('>');
    if (prompt != std::string::npos && line.rfind("quillstone", 0) == 0) line.erase(0, prompt + 1);
    return line;
  }

  fc::clock::ManualClock clock;
  fc::clock::ScopedClockSource scope{clock};
};

TEST_F(SessionClockTest, QuietRegisteredClientsAndPersonsAtATerminalStayAndHalfLinesAreClosed) {
  UdpReceiver udp;
  enum Kind { kTerminal, kProgram, kWithPort, kWithControl };
  struct Case {
    const char* what;
    Kind kind;
    const char* begun;     // the start of a line sent after the set-up ("" none)
    uint64_t quietMs;      // then this long on the clock
    bool closes;           // closed within quietMs
    uint64_t closesAfter;  // when it closes: not before this
  };
  const Case cases[] = {
      {"a terminal's first command 15 s after the greeting", kTerminal, "", 15000, false, 0},
      {"a terminal's line begun and ended 15 s later", kTerminal, "get job", 15000, false, 0},
      {"a terminal that sends nothing for the idle time", kTerminal, "", 25000, true, 20000},
      {"a program client waiting after its command", kProgram, "", 25000, true, 20000},
      {"a program client's line left half-way", kProgram, "get job", 25000, true, 10000},
      {"a client with a notification port, quiet for 5 idle times", kWithPort, "", 100000, false, 0},
      {"a client holding queue control, quiet for 5 idle times", kWithControl, "", 100000, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptClient client(port_);
    ASSERT_TRUE(client.Connected());
    if (c.kind == kTerminal) {
      Greeted(client);
    } else {
      client.Login();
      if (c.kind == kWithPort) client.Register(udp.Port());
      if (c.kind == kWithControl) {
        EXPECT_EQ(client.Command("new controller yes"), "201 OK");
      }
    }
    if (c.begun[0] != 0) client.Send(c.begun);
    uint64_t waited = 0;
    EXPECT_EQ(ClosedWithin(client, c.quietMs, &waited), c.closes) << waited;
    if (c.closes) {
      EXPECT_GE(waited, c.closesAfter);
      continue;
    }
    // Still served: the line ends (or a command comes) and is answered.
    client.Line(c.begun[0] != 0 ? "count" : "get jobcount");
    EXPECT_EQ(Reply(client), "200 0");
  }
}

TEST_F(SessionTest, NonAsciiLineArrivingInPiecesStaysWhole) {
  auto c = LoggedIn();
  const tag_GMAC mac = MakeMac(9);
  auto* server = new TheServerManager(nullptr);
  server->SetHandle(mac);
  std::wstring file;
  {
    SimpleLockGuard guard(manager_->ServerLock());
    manager_->Servers().AddServer(server);
    file = host_->ServerInfoFile(*server);
  }
  nrCModuleInfoList modules;
  tag_nrModuleInfo module{};
  module.Type = 2;
  wcscpy(module.Description, L"old");
  modules.Add(&module, 1);
  ASSERT_TRUE(modules.Save() && modules.OpenWrite(file.c_str()) && modules.Write() && modules.Close());

  // The description's two-byte characters are split between two segments.
  const std::string line = "set serverdescr " + fc::WideToUtf8(gMacToCondensedText(mac)) + " Gr\xC3\xBC\xC3\x9F" "e";
  const size_t cut = line.size() - 2;  // inside the last two-byte character
  c->Send(line.substr(0, cut));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // two receives on the manager's side
  c->Send(line.substr(cut) + "\r\n");
  EXPECT_EQ(c->ReadLine(), "200 OK");
  nrCModuleInfoList back;
  ASSERT_TRUE(back.OpenRead(file.c_str()));
  back.Close();
  ASSERT_TRUE(back.Load());
  ASSERT_EQ(back.Count(), 1);
  EXPECT_STREQ(back[0].Description, L"Gr\u00FC\u00DFe");
}

TEST_F(SessionTest, KillNeedsQueueControl) {
  auto c = LoggedIn();
  EXPECT_EQ(c->Command("kill"), "401 This command needs queue control.");
  EXPECT_FALSE(host_->stopped);
  EXPECT_EQ(c->Command("new controller yes"), "201 OK");
  EXPECT_EQ(c->Command("kill"), "201 The manager is stopping.");
  EXPECT_TRUE(c->Closed());
  EXPECT_TRUE(host_->stopped);
}

TEST_F(SessionTest, QueueControlIsGrantedOnlyByTheHolder) {
  UdpReceiver udpA;
  UdpReceiver udpB;
  auto a = LoggedIn();
  auto b = LoggedIn();
  a->Register(udpA.Port());
  // B claims control in its client information: it is not taken from there.
  b->Register(udpB.Port(), 300, 1);
  EXPECT_EQ(b->Command("kill"), "401 This command needs queue control.");

  EXPECT_EQ(a->Command("new controller yes"), "201 OK");
  EXPECT_EQ(a->Command("get prompt"), "251 yes");
  EXPECT_EQ(b->Command("new controller yes"), "200 Queue control was requested; the answer follows.");
  auto asked = udpA.Receive(kScriptClientWaitMs);
  ASSERT_TRUE(asked.has_value());
  EXPECT_EQ(ReadLE32(*asked, 0), 0x47757312u);
  EXPECT_STREQ(reinterpret_cast<const char*>(asked->data() + 16), "client");

  // The requester cannot answer its own request.
  EXPECT_EQ(b->Command("set controller yes"), "200 OK");
  EXPECT_EQ(b->Command("del job 1"), "401 This command needs queue control.");
  // A holder's re-sent information keeps its control.
  a->Register(udpA.Port());
  EXPECT_EQ(a->Command("del controller yes"), "200 OK");
  EXPECT_EQ(a->Command("del controller yes"), "403 Queue control cannot be locked or unlocked by this client.");
  EXPECT_EQ(a->Command("del controller no"), "200 OK");
  // The holder agrees: B holds control and hears so.
  EXPECT_EQ(a->Command("set controller yes"), "200 OK");
  bool granted = false;
  while (auto p = udpB.Receive(1000)) granted = granted || ReadLE32(*p, 0) == 0x47757313u;
  EXPECT_TRUE(granted);
  // Past the control check: there is no job 1 to delete.
  EXPECT_EQ(b->Command("del job 1"), "404 No such job.");
  EXPECT_EQ(a->Command("del job 1"), "401 This command needs queue control.");
}

TEST_F(SessionTest, ClientLeavesTheRegistryWithItsConnection) {
  {
    auto c = LoggedIn();
    EXPECT_EQ(manager_->Clients().Count(), 1);
    EXPECT_EQ(c->Command("exit"), "201 Goodbye.");
    EXPECT_TRUE(c->Closed());
  }
  // The session leaves the registry before its connection is closed.
  EXPECT_EQ(manager_->Clients().Count(), 0);
}

}  // namespace
