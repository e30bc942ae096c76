// The manager's Conduit node port as a real process on loopback: thousands of idle
// connections past the manager's open-file limit leave the text port, the node port and job
// submission working and the log written; and clients that never read their listings of two
// thousand jobs, or pipeline them, leave another client's ping quick. And the manager's stop
// while it reads a large job document that a client sent.
#include <sys/resource.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "foundation/xml/nrxml.h"
#include "manager/protocol/documentbudget.h"
#include "rcApi/rcCommand.h"
#include "rcApi/rcConnectionInfo.h"
#include "tests/hosts/quickfarm.h"

namespace {

using namespace farmkit;

// How long something that must happen may take: far past the slowest honest run; only a
// manager that stops serving runs into it.
constexpr int kMustComeMs = 300000;

// The manager service with its gateway, started under the open-file limit given (the test's
// own limit is put back afterwards), up and with its node port known.
struct Farm {
  explicit Farm(rlim_t files) {
    rlimit own{};
    ::getrlimit(RLIMIT_NOFILE, &own);
    rlimit lowered = own;
    lowered.rlim_cur = files;
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    farm = std::make_unique<QuickFarm>(0, QUEUEWARDEN_PATH);
    ::setrlimit(RLIMIT_NOFILE, &own);
    if (farm->Up(In(kMustComeMs))) nodePort = farm->GatewayPort(In(kMustComeMs));
  }
  std::unique_ptr<QuickFarm> farm;
  int nodePort = 0;
};

std::string Tail(const std::string& output) { return output.substr(output.size() > 4000 ? output.size() - 4000 : 0); }

// A program's output for a failure message: from a sanitizer's report on, when it wrote one
// (the report is what tells the failure), else its tail.
std::string Report(const std::string& output) {
  const size_t report = output.find("WARNING: ThreadSanitizer");
  const size_t from = report != std::string::npos ? report : output.find("ERROR: AddressSanitizer");
  return from != std::string::npos ? output.substr(from, 30000) : Tail(output);
}

// A node-port client on a plain socket: request lines out, reply lines back.
class NodeClient {
 public:
  explicit NodeClient(int port, const char* from = nullptr) : fd_(ConnectLoopback(static_cast<uint16_t>(port), from)) {}
  ~NodeClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  NodeClient(const NodeClient&) = delete;
  NodeClient& operator=(const NodeClient&) = delete;

  static std::string Request(const char* method, const std::string& value) {
    Conduit::rcCommand c;
    c.setMode(Conduit::rcCommand::SYNC);
    c.setObjectId("0");
    c.setMethod(method);
    c.setValue(value.c_str());
    return c.toString();
  }
  static std::string Login() {
    Conduit::rcConnectionInfo info;
    info.fillInfo(nullptr);
    return Request("_login", info.toAttrStream());
  }
  // Ends the connection with a reset, as a client that dies or is cut off.
  void Reset() {
    const linger now{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    ::close(fd_);
    fd_ = -1;
  }
  bool Send(const std::string& text) {
    return fd_ >= 0 && ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  // The next reply line without its newline; "" when none came in time.
  std::string Line(int ms = kMustComeMs) {
    const auto deadline = In(ms);
    for (;;) {
      const size_t end = buffer_.find('\n');
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd p{fd_, POLLIN, 0};
      if (fd_ < 0 || left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return std::string();
      char piece[65536];
      const ssize_t n = ::recv(fd_, piece, sizeof piece, 0);
      if (n <= 0) return std::string();
      buffer_.append(piece, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buffer_;
};

// 4200 idle connections to the node port of a manager limited to 4096 open files: the node
// port keeps its connections below the limit (the idle ones give way to newcomers), so while
// they are attempted a text-port client and a node-port client are served, a job is
// submitted, and the manager's log goes on; the closes are logged one line a minute of each
// kind (give-ways, closes for not logging in), not one line each.
TEST(ManagerNodePort, IdleConnectionsPastTheOpenFileLimitLeaveEveryPortServing) {
  constexpr int kIdle = 4200;
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  ASSERT_GE(own.rlim_max, static_cast<rlim_t>(kIdle + 300)) << "the test needs more descriptors than the manager";
  own.rlim_cur = std::max<rlim_t>(own.rlim_cur, std::min<rlim_t>(own.rlim_max, kIdle + 300));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);

  Farm f(4096);
  ASSERT_GT(f.nodePort, 0) << f.farm->Outputs();
  QuickFarm& farm = *f.farm;
  const int nodePort = f.nodePort;
  const uint16_t port = farm.ManagerPort();

  const auto start = Clock::now();
  std::vector<int> idle;
  for (int i = 0; i < kIdle; ++i) idle.push_back(ConnectWithoutWaiting(static_cast<uint16_t>(nodePort)));
  ASSERT_EQ(std::count(idle.begin(), idle.end(), -1), 0);
  // The flood is under way once every connection is through (accepted, queued or refused).
  std::vector<pollfd> waiting;
  for (int fd : idle) waiting.push_back(pollfd{fd, POLLOUT, 0});
  for (const auto until = In(kMustComeMs); Clock::now() < until;) {
    ::poll(waiting.data(), waiting.size(), 100);
    waiting.erase(std::remove_if(waiting.begin(), waiting.end(), [](const pollfd& p) { return p.revents != 0; }),
                  waiting.end());
    if (waiting.empty()) break;
    for (pollfd& p : waiting) p.revents = 0;
  }
  std::printf("%zu of %d connections still opening\n", waiting.size(), kIdle);
  // The manager keeps most of its descriptors for its other work.
  long open = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(farm.Manager().Pid()) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++open;
  }
  std::printf("the manager holds %ld descriptors\n", open);
  EXPECT_LT(open, 3072);
  // The text port.
  {
    const int fd = ConnectLoopback(port);
    ASSERT_GE(fd, 0);
    pollfd p{fd, POLLIN, 0};
    char greeting[256];
    EXPECT_GT(::poll(&p, 1, kMustComeMs), 0);
    EXPECT_GT(::recv(fd, greeting, sizeof greeting, 0), 0) << Tail(farm.ManagerLog());
    ::close(fd);
  }
  // The node port.
  NodeClient client(nodePort);
  ASSERT_TRUE(client.Send(NodeClient::Login()));
  EXPECT_EQ(client.Line(), "ok ") << Tail(farm.ManagerLog());
  ASSERT_TRUE(client.Send(NodeClient::Request("_ping", "")));
  EXPECT_EQ(client.Line(), "ok ");
  // A job.
  const std::string session = SubmitJob(port, JobDocument("During the flood", 1, (farm.Path() / "logs").string()),
                                        In(kMustComeMs));
  EXPECT_NE(session.rfind("201 "), std::string::npos) << session << Tail(farm.ManagerLog());
  // The flood met the node port's limit: its connections gave way, and the log goes on: the
  // login of a client that comes after more connections.
  EXPECT_TRUE(farm.WaitUntil(
      [&] { return farm.ManagerLog().find("gives way to a connection from 127.0.0.1") != std::string::npos; },
      In(kMustComeMs)))
      << Tail(farm.ManagerLog());
  const size_t before = farm.ManagerLog().size();
  for (int i = 0; i < 50; ++i) ::close(ConnectWithoutWaiting(static_cast<uint16_t>(nodePort)));
  NodeClient later(nodePort);
  ASSERT_TRUE(later.Send(NodeClient::Login()));
  EXPECT_EQ(later.Line(), "ok ") << Tail(farm.ManagerLog());
  const bool logged = farm.WaitUntil(
      [&] { return farm.ManagerLog().find("Connection [", before) != std::string::npos; }, In(kMustComeMs));
  EXPECT_TRUE(logged) << Tail(farm.ManagerLog());
  // Thousands of closes, a few lines: at most two a minute of each kind (the paced line and
  // the count of those held back), in the minutes the test took.
  const std::string log = farm.ManagerLog();
  size_t closes = 0;
  for (size_t at = log.find("Closing client"); at != std::string::npos; at = log.find("Closing client", at + 1)) {
    ++closes;
  }
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(Clock::now() - start).count();
  EXPECT_LE(closes, static_cast<size_t>(2 * 2 * (minutes + 1))) << Tail(log);
  for (int fd : idle) ::close(fd);
  EXPECT_EQ(farm.Manager().Stop(kMustComeMs), 0) << Tail(farm.ManagerLog()) << Report(farm.Manager().Output());
}

long OpenDescriptors(int pid) {
  long open = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec)) {
    ++open;
  }
  return open;
}

// Three hundred clients that log in, ask for a listing and reset (half of them once the reply
// came, half before) leave the node port serving and the manager with no descriptor more; and
// three hundred quiet logged-in connections from one address take at most half the places
// (the others get an error line), so a client from another address is served.
TEST(ManagerNodePort, ClientsThatLeaveOrCrowdLeaveThePortServing) {
  Farm f(4096);
  ASSERT_GT(f.nodePort, 0) << f.farm->Outputs();
  QuickFarm& farm = *f.farm;
  const int pid = farm.Manager().Pid();
  NodeClient first(f.nodePort);
  ASSERT_TRUE(first.Send(NodeClient::Login()));
  ASSERT_EQ(first.Line(), "ok ");
  const long before = OpenDescriptors(pid);
  const std::string listing = NodeClient::Request("GetChildren", "/jobs");
  // A client that cannot connect or hears nothing finds why in the manager's log and output
  // (another local client's Shutdown request ends the gateway; a sanitizer's report ends it).
  auto why = [&](int i) {
    return "client " + std::to_string(i) + "\n" + Tail(farm.ManagerLog()) + Report(farm.Manager().Output());
  };
  for (int i = 0; i < 300; ++i) {
    NodeClient c(f.nodePort);
    ASSERT_TRUE(c.Send(NodeClient::Login())) << why(i);
    ASSERT_EQ(c.Line(), "ok ") << why(i);
    ASSERT_TRUE(c.Send(listing)) << why(i);
    if (i % 2 == 0) {
      EXPECT_EQ(c.Line().rfind("ok", 0), 0u) << why(i);
    }
    c.Reset();
  }
  EXPECT_TRUE(farm.WaitUntil([&] { return OpenDescriptors(pid) <= before + 4; }, In(kMustComeMs)))
      << OpenDescriptors(pid) << " descriptors, " << before << " before";

  std::vector<std::unique_ptr<NodeClient>> crowd;
  int admitted = 0;
  for (int i = 0; i < 300; ++i) {
    crowd.push_back(std::make_unique<NodeClient>(f.nodePort, "127.0.0.2"));
    ASSERT_TRUE(crowd.back()->Send(NodeClient::Login()));
    const std::string reply = crowd.back()->Line();
    if (reply == "ok ") {
      ++admitted;
    } else {
      EXPECT_EQ(reply.rfind(std::string("error ") + Conduit::kServerFullError, 0), 0u) << reply;
    }
  }
  EXPECT_LE(admitted, 128);
  NodeClient other(f.nodePort, "127.0.0.1");
  ASSERT_TRUE(other.Send(NodeClient::Login()));
  EXPECT_EQ(other.Line(), "ok ") << Tail(farm.ManagerLog());
  ASSERT_TRUE(other.Send(NodeClient::Request("_ping", "")));
  EXPECT_EQ(other.Line(), "ok ");
  crowd.clear();
  EXPECT_EQ(farm.Manager().Stop(kMustComeMs), 0) << Tail(farm.ManagerLog()) << Report(farm.Manager().Output());
}

// With two thousand jobs, twenty clients that never read their pipelined listings and one
// that pipelines batches of them and reads them leave another client's ping quick: before,
// the node port ran every listing of a read back to back on its one thread, and a ping waited
// for them. The bound is in listings, timed on the idle port first: the port's loop answers a
// ping while its worker lists, so a ping waits for no listing, only for the loop's part of the
// others' exchanges (on a loaded machine, or under a sanitizer, a good part of a listing); a
// port that ran a client's batch back to back on its one thread held a ping for half a batch
// on the median, at least sixteen times the bound of four listings.
TEST(ManagerNodePort, APingStaysQuickWhileOthersListTwoThousandJobs) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  // Under a sanitizer a listing costs ten times as much: a tenth of the jobs keeps a batch of
  // pipelined listings within the test's time, and the exchange is the same.
  constexpr int kJobs = 200;
#else
  constexpr int kJobs = 2000;
#endif
  Farm f(4096);
  ASSERT_GT(f.nodePort, 0) << f.farm->Outputs();
  QuickFarm& farm = *f.farm;
  const int nodePort = f.nodePort;
  const uint16_t port = farm.ManagerPort();
  {
    std::atomic<int> next{0};
    std::atomic<int> created{0};
    std::vector<std::thread> submitters;
    for (int t = 0; t < 8; ++t) {
      submitters.emplace_back([&] {
        for (int i = next++; i < kJobs; i = next++) {
          const std::string s = SubmitJob(port, JobDocument("Job " + std::to_string(i), 1, (farm.Path() / "logs").string()),
                                          In(kMustComeMs));
          if (s.rfind("201 ") != std::string::npos) ++created;
        }
      });
    }
    for (auto& t : submitters) t.join();
    ASSERT_EQ(created.load(), kJobs) << Tail(farm.ManagerLog());
  }
  const std::string listing = NodeClient::Request("GetChildren", "/jobs");
  // The children of "/jobs" come as a comma list of handle and name per job.
  auto wholeListing = [&](const std::string& reply) {
    return reply.rfind("ok ", 0) == 0 && std::count(reply.begin(), reply.end(), ',') == 2 * kJobs - 1;
  };
  NodeClient pinger(nodePort);
  ASSERT_TRUE(pinger.Send(NodeClient::Login()));
  ASSERT_EQ(pinger.Line(), "ok ");
  // The manager lists the jobs once its main loop took them.
  for (const auto until = In(kMustComeMs);;) {
    ASSERT_TRUE(pinger.Send(listing));
    const std::string reply = pinger.Line();
    if (wholeListing(reply)) break;
    ASSERT_LT(Clock::now(), until) << reply.substr(0, 200);
    farm.WaitUntil([] { return false; }, In(200));
  }
  long listingUs = 0;
  {
    std::vector<long> times;
    for (int i = 0; i < 5; ++i) {
      const auto start = Clock::now();
      pinger.Send(listing);
      EXPECT_TRUE(wholeListing(pinger.Line()));
      times.push_back(
          static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count()));
    }
    std::sort(times.begin(), times.end());
    listingUs = times[times.size() / 2];
    std::printf("one listing of %d jobs: %ld us\n", kJobs, listingUs);
  }
  std::vector<std::unique_ptr<NodeClient>> nonReaders;
  for (int i = 0; i < 20; ++i) {
    nonReaders.push_back(std::make_unique<NodeClient>(nodePort));
    ASSERT_TRUE(nonReaders.back()->Send(NodeClient::Login()));
    ASSERT_EQ(nonReaders.back()->Line(), "ok ");
  }
  NodeClient pipeliner(nodePort);
  ASSERT_TRUE(pipeliner.Send(NodeClient::Login()));
  ASSERT_EQ(pipeliner.Line(), "ok ");
  // As many listings as one read of the port takes (8 KiB): the non-readers send them once,
  // the pipeliner batch after batch, reading each batch's replies, until the pings are done.
  std::string batch;
  const size_t perBatch = 8192 / listing.size();
  constexpr long kListingsBound = 4;
  ASSERT_GE(static_cast<long>(perBatch) / 2, 16 * kListingsBound) << listing.size() << "-byte listing requests";
  for (size_t j = 0; j < perBatch; ++j) batch += listing;
  for (auto& c : nonReaders) c->Send(batch);
  std::atomic<int> listed{0};
  std::atomic<bool> stop{false};
  std::atomic<bool> failed{false};
  std::thread loader([&] {
    while (!stop.load() && !failed.load()) {
      if (!pipeliner.Send(batch)) failed = true;
      for (size_t j = 0; j < perBatch && !failed.load(); ++j) {
        if (wholeListing(pipeliner.Line())) {
          ++listed;
        } else {
          failed = true;
        }
      }
    }
  });
  // At least forty pings while that goes on: a port that ran a client's batch back to back on its
  // thread would hold each ping for up to a batch.
  // The pings go on until the pipeliner has read twenty listings meanwhile, so that they
  // met the load whatever a listing costs on this machine.
  std::vector<long> ms;
  const auto pingsUntil = In(kMustComeMs);
  for (int i = 0; i < 40 || (listed.load() < 20 && !failed.load() && Clock::now() < pingsUntil); ++i) {
    const auto start = Clock::now();
    // No assertion here: the loader thread is joined below.
    pinger.Send(NodeClient::Request("_ping", ""));
    const std::string pong = pinger.Line();
    EXPECT_EQ(pong, "ok ");
    if (pong != "ok ") break;
    ms.push_back(static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count()));
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  const int listedDuringPings = listed.load();
  stop = true;
  loader.join();
  EXPECT_FALSE(failed.load());
  EXPECT_GE(listedDuringPings, 20);
  ASSERT_FALSE(ms.empty());
  std::sort(ms.begin(), ms.end());
  const long median = ms[ms.size() / 2];
  const long p95 = ms[ms.size() * 95 / 100];
  std::printf("%zu pings (%d listings read meanwhile): median %ld us, p95 %ld us, max %ld us\n", ms.size(),
              listedDuringPings, median, p95, ms.back());
  EXPECT_LT(median, kListingsBound * listingUs);
  nonReaders.clear();
  EXPECT_EQ(farm.Manager().Stop(kMustComeMs), 0) << Tail(farm.ManagerLog()) << Report(farm.Manager().Output());
}

// The CPU time each thread of the process has used, in clock ticks, by thread id; only the
// threads of the given name.
std::map<std::string, long> ThreadTicks(int pid, const std::string& name) {
  std::map<std::string, long> ticks;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::ifstream comm(it->path() / "comm");
    std::string threadName;
    if (!std::getline(comm, threadName) || threadName != name) continue;
    std::ifstream stat(it->path() / "stat");
    std::string line;
    std::getline(stat, line);
    // A thread that ended between the two reads leaves nothing to read.
    const size_t nameEnd = line.rfind(')');
    if (nameEnd == std::string::npos || nameEnd + 2 > line.size()) continue;
    // After the name in parentheses: the state, ten more fields, then utime and stime.
    std::istringstream stream(line.substr(nameEnd + 2));
    std::vector<std::string> fields;
    for (std::string field; fields.size() < 13 && stream >> field;) fields.push_back(field);
    if (fields.size() == 13) ticks[it->path().filename().string()] = std::stol(fields[11]) + std::stol(fields[12]);
  }
  return ticks;
}

// A body in the manager's compressed block form: the data's length (big-endian), four zero
// bytes, the zlib stream.
std::string CompressedBlock(const std::string& data) {
  uLongf packed = compressBound(static_cast<uLong>(data.size()));
  std::string block(8 + packed, '\0');
  const auto length = static_cast<uint32_t>(data.size());
  for (int i = 0; i < 4; ++i) block[static_cast<size_t>(i)] = static_cast<char>(length >> (24 - 8 * i));
  compress2(reinterpret_cast<Bytef*>(&block[8]), &packed, reinterpret_cast<const Bytef*>(data.data()),
            static_cast<uLong>(data.size()), 9);
  block.resize(8 + packed);
  return block;
}

// A job document of the given size whose parse takes long: small elements, in the form only
// TinyXML's parse reads (a CDATA section at the end), so the quick parse reads it all first.
std::string SlowDocument(size_t bytes) {
  std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><Job><JobDetails>";
  const std::string element = "<a b=\"1\">t</a>";
  text.reserve(bytes + 64);
  while (text.size() < bytes) text += element;
  return text + "<![CDATA[x]]></JobDetails></Job>";
}

// The manager stops at once when SIGTERM comes while a client's large job document is being
// read: the read ends there. Before, the stop waited for the whole parse. The document is
// sized for a parse of about 16 s of CPU time here, from the CPU time a slice of it takes to
// parse in this test, so that the test takes seconds on any machine and build, and at most
// what the manager's memory budget for documents takes of this kind of document (a larger one
// is refused before it is read). The stop comes once the session has read an eighth of it;
// until the manager is gone the session may use no more than a quarter of the whole parse's
// CPU time (a stop that waited for the parse used the seven eighths left). CPU time, not wall
// time, so that a loaded machine stretches neither side.
TEST(ManagerStop, ASigtermEndsTheReadOfALargeJobDocument) {
  constexpr size_t kSliceBytes = 256u << 10;
  // Each element of the document ("<a b="1">t</a>") has two '<' and one '=': the most bytes
  // whose reading the budget takes, with room for the document's head.
  constexpr uint64_t kElementBytes = 14;
  constexpr uint64_t kElementCost = kElementBytes * kDocumentBytesCost + 2 * kDocumentNodeCost + kDocumentAttributeCost;
  constexpr size_t kMostBytes = static_cast<size_t>(kDocumentBudgetBytes * 9 / 10 / kElementCost * kElementBytes);
  constexpr double kWholeSeconds = 16;
  const auto threadSeconds = [] {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
  };
  double sliceSeconds = 0;
  {
    const std::string text = SlowDocument(kSliceBytes);
    nrXml slice;
    const double start = threadSeconds();
    ASSERT_TRUE(slice.Parse(text.c_str()));
    sliceSeconds = threadSeconds() - start;
  }
  const double slices = std::clamp(kWholeSeconds / std::max(sliceSeconds, 1e-6), 4.0,
                                   static_cast<double>(kMostBytes / kSliceBytes));
  const size_t bytes = static_cast<size_t>(slices) * kSliceBytes;
  const double wholeSeconds = sliceSeconds * static_cast<double>(bytes / kSliceBytes);
  const std::string block = CompressedBlock(SlowDocument(bytes));
  Farm f(4096);
  ASSERT_GT(f.nodePort, 0) << f.farm->Outputs();
  QuickFarm& farm = *f.farm;
  const int pid = farm.Manager().Pid();
  const std::map<std::string, long> before = ThreadTicks(pid, "mgr-session");

  const int fd = ConnectLoopback(farm.ManagerPort());
  ASSERT_GE(fd, 0);
  std::string session;
  auto readUntilGoAhead = [&] {
    while (Replies(session, "250") < 2) {
      pollfd p{fd, POLLIN, 0};
      char piece[1024];
      if (::poll(&p, 1, kMustComeMs) <= 0) return false;
      const ssize_t n = ::recv(fd, piece, sizeof piece, 0);
      if (n <= 0) return false;
      session.append(piece, static_cast<size_t>(n));
    }
    return true;
  };
  const std::string command = "new job " + std::to_string(block.size()) + "\r";
  ASSERT_EQ(::send(fd, command.data(), command.size(), MSG_NOSIGNAL), static_cast<ssize_t>(command.size()));
  ASSERT_TRUE(readUntilGoAhead()) << session;
  ASSERT_EQ(::send(fd, block.data(), block.size(), MSG_NOSIGNAL), static_cast<ssize_t>(block.size()));
  // The session's thread has read an eighth of the document (its CPU time tells).
  const long tick = ::sysconf(_SC_CLK_TCK);
  const long eighth = static_cast<long>(wholeSeconds / 8 * static_cast<double>(tick));
  const auto sessionTicks = [&] {
    long most = -1;  // -1: no session thread (any more)
    for (const auto& [thread, ticks] : ThreadTicks(pid, "mgr-session")) {
      const auto earlier = before.find(thread);
      most = std::max(most, ticks - (earlier != before.end() ? earlier->second : 0));
    }
    return most;
  };
  ASSERT_TRUE(farm.WaitUntil([&] { return sessionTicks() >= eighth; }, In(kMustComeMs)));
  // The session's CPU time is followed until the manager is gone.
  const long atStop = sessionTicks();
  std::atomic<bool> gone{false};
  std::atomic<long> last{atStop};
  std::thread follower([&] {
    while (!gone.load()) {
      const long now = sessionTicks();
      if (now > last.load()) last = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  const auto stopped = Clock::now();
  EXPECT_EQ(farm.Manager().Stop(kMustComeMs), 0) << Tail(farm.ManagerLog()) << Report(farm.Manager().Output());
  const double stopSeconds = std::chrono::duration<double>(Clock::now() - stopped).count();
  gone = true;
  follower.join();
  ::close(fd);
  const double afterStop = static_cast<double>(last.load() - atStop) / static_cast<double>(tick);
  std::printf("a document of %zu MiB: the whole parse about %.1f s of CPU; the stop took %.2f s, the session's CPU "
              "meanwhile %.2f s\n",
              bytes >> 20, wholeSeconds, stopSeconds, afterStop);
  EXPECT_LT(afterStop, wholeSeconds / 4);
  EXPECT_NE(farm.ManagerLog().find("An XML document was not read whole: the program is stopping."), std::string::npos)
      << Tail(farm.ManagerLog());
}

}  // namespace
