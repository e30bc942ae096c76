// A short fuzz run of the text command protocol from a fixed seed: command lines made
// from the verb and noun tables with arguments, then mutated (bytes changed, cut, doubled,
// control and non-UTF-8 bytes, very long words), sent over real connections, some of them
// opened with a browser's first line. Run under AddressSanitizer in the farm stage; the
// manager must answer a plain command afterwards.
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "tests/manager/protocol/protocolfixture.h"

namespace {

const char* const kVerbs[] = {"get", "set", "new", "del", "help", "exit", "GET", "Set", ""};
const char* const kNouns[] = {
    "compress", "prompt", "data", "status", "login", "updates", "mgrinfo", "clientinfo", "clientcount",
    "clientlist", "controller", "job", "zjob", "joblog", "jobsummary", "jobcount", "jobstate", "jobdepend",
    "jobpriority", "joblist", "jobserver", "jobdescr", "jobflags", "jobalerts", "jobclone", "server",
    "jobsrverror", "srvschedule", "srvcount", "srvlist", "pluglist", "srvgroups", "srvindex", "srvmilist",
    "mgrmilist", "jobinfo", "jobhlist", "jobsrverrorlst", "jobarchive", "jobwlist", "srvwlist", "taskname",
    "", "nonsense"};
const char* const kArgs[] = {"0", "1", "-1", "0x7FFFFFFF", "4294967295", "yes", "no", "on", "*", "0200000000010000",
                             "xml", "list", "%s%n%x", "\xC3\xA9", "2147483648", "0x", ""};

class ProtocolFuzzTest : public ProtocolTest {};

std::string MakeLine(std::mt19937& rng, const std::vector<std::string>& handles) {
  auto pick = [&rng](const auto& table) { return std::string(table[rng() % std::size(table)]); };
  std::string line = pick(kVerbs) + " " + pick(kNouns);
  const int args = static_cast<int>(rng() % 4);
  for (int i = 0; i < args; ++i) {
    line += " ";
    line += !handles.empty() && rng() % 3 == 0 ? handles[rng() % handles.size()] : pick(kArgs);
  }
  // Mutations.
  const int changes = static_cast<int>(rng() % 4);
  for (int i = 0; i < changes && !line.empty(); ++i) {
    const size_t at = rng() % line.size();
    switch (rng() % 6) {
      case 0: line[at] = static_cast<char>(rng() % 256); break;
      case 1: line.resize(at); break;
      case 2: line.insert(at, line.substr(at)); break;
      case 3: line.insert(at, std::string(rng() % 3000, static_cast<char>('A' + rng() % 26))); break;
      case 4: line.insert(at, 1, static_cast<char>(rng() % 32)); break;
      default: line.insert(at, "\xFF\xFE\x80"); break;
    }
  }
  return line;
}

TEST_F(ProtocolFuzzTest, MutatedCommandLinesNeitherCrashNorStopTheManager) {
  std::vector<std::string> handles;
  {
    auto c = LoggedIn();
    for (int i = 0; i < 2; ++i) {
      JobDesc spec;
      spec.name = L"fuzz" + std::to_wstring(i);
      handles.push_back(std::to_string(Submit(*c, spec)));
    }
  }
  host_->detectionMs = 50;
  std::mt19937 rng(46);
  // A fixed number of command lines, whatever the machine's speed: the run is the same
  // amount of work on a busy machine, only slower.
  constexpr int kLines = 400;
  int lines = 0;
  int replies = 0;
  int connections = 0;
  while (lines < kLines) {
    ScriptClient c(port_);
    ASSERT_TRUE(c.Connected()) << "after " << lines << " command lines";
    ++connections;
    const int kind = static_cast<int>(rng() % 8);
    if (kind == 0) {
      // A browser's request with a mutated path.
      c.Send("GET /" + MakeLine(rng, handles) + " HTTP/1.1\r\nHost: x\r\n\r\n");
      ++lines;
      if (c.ReadLine(100)) ++replies;
      continue;
    }
    if (kind < 5) c.Send("login\r\n");
    const int count = static_cast<int>(rng() % 12) + 1;
    for (int i = 0; i < count; ++i) {
      const std::string line = MakeLine(rng, handles);
      // The one verb that stops the manager is left out (it needs queue control, which a
      // fuzzed 'new controller yes' would grant).
      if (line.rfind("kill", 0) == 0) continue;
      c.Send(line + (rng() % 5 == 0 ? "\r\n" : "\r"));
      ++lines;
      // An upload's go-ahead leaves the session waiting for a body; the connection ends.
      const auto reply = c.ReadLine(rng() % 4 == 0 ? 10 : 100);
      if (!reply) break;
      ++replies;
      if (reply->rfind("250 ", 0) == 0 || reply->rfind("253 ", 0) == 0) break;
    }
  }
  std::printf("fuzz: %d command lines on %d connections, %d replies (seed 46)\n", lines, connections, replies);
  auto c = LoggedIn();
  EXPECT_EQ(c->Command("get jobcount"), "200 2");
}

// Job documents nested far past any thread's stack, each level written in a form drawn from
// the markup TinyXML reads without nesting (instructions and declarations that end at their
// first '>', comments and CDATA sections holding tags, document types, unknown nodes,
// attributes holding '>' and "/>"), after such a prologue: each is answered as a document
// that does not parse, no job is made, and the manager serves on.
TEST_F(ProtocolFuzzTest, DocumentsNestedPastTheStackAreRefusedAndTheManagerServesOn) {
  const char* const prologues[] = {"", "<?x>", "<?xml version=\"1.0\" >", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><?x>",
                                   "<!-- <Job> -->", "<!DOCTYPE Job>", "<Job><?pi>"};
  const char* const levels[] = {"<a>", "<a><?p>", "<a><?p <b> ?>", "<a><!-- </a> -->", "<a><![CDATA[</a>]]>",
                                "<a><!x y='>'>", "<a x='/>' y=\">\">", "<a><e/>", "<a>t"};
  std::mt19937 rng(57);
  for (int round = 0; round < 12; ++round) {
    std::string body = prologues[rng() % std::size(prologues)];
    const bool mixed = round >= static_cast<int>(std::size(levels));
    const char* const same = levels[static_cast<size_t>(round) % std::size(levels)];
    while (body.size() < 1400000) body += mixed ? levels[rng() % std::size(levels)] : same;
    auto c = LoggedIn();
    EXPECT_EQ(c->Upload("new job " + std::to_string(body.size()), body), "450 The document could not be read.")
        << body.substr(0, 60);
  }
  auto c = LoggedIn();
  EXPECT_EQ(c->Command("get jobcount"), "200 0");
}

}  // namespace
