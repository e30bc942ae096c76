// simservers: many render servers in one process, for the benchmark.
//
// Each simulated server has its own machine identity, UDP socket and TCP listener on
// 127.0.0.1 and speaks the manager-server link as a render server does: it announces itself to
// the manager, answers the manager's registration and job transfer on its TCP port, accepts
// each task block ('1'), reports it complete after the set time per task, answers pings ('0')
// and a stop ('4'). It runs no program: it measures what the manager does with many servers.
//
//   simservers --manager-port P --servers N --tasks T --task-ms MS [--timeout S]
//
// Announces every server (again each second until the manager has registered it), prints
// "registered N" once all are registered, then waits for a line on standard input (the
// benchmark submits its job then) and prints, when T tasks have been reported complete or the
// time-out has passed: "done <tasks> <seconds> <servers that had a block> <seconds until every
// server had a block, or -1>". Seconds count from that input line. Before that line every
// server tells the manager that it goes down, as a render server that stops does.
//
// One thread polls standard input, every UDP socket and every listener; each TCP exchange runs
// on a short thread of its own (the manager waits for one-byte acknowledgements there).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <queue>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "datamodel/plugins/pluginmanager.h"
#include "datamodel/servers/server.h"
#include "foundation/core/textcodec.h"
#include "transport/packet.h"
#include "transport/packetdata.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kIoWaitMs = 10000;
constexpr const wchar_t* kJobType = L"Bench Simulation";

bool ReadExact(int fd, void* out, size_t n) {
  auto* p = static_cast<uint8_t*>(out);
  for (size_t got = 0; got < n;) {
    pollfd pf{fd, POLLIN, 0};
    if (::poll(&pf, 1, kIoWaitMs) <= 0) return false;
    const ssize_t r = ::recv(fd, p + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

bool Write(int fd, const void* data, size_t n) {
  return ::send(fd, data, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
}

bool WriteByte(int fd, uint8_t b) { return Write(fd, &b, 1); }

uint32_t LE32(const uint8_t* b) {
  return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) | (static_cast<uint32_t>(b[2]) << 16) |
         (static_cast<uint32_t>(b[3]) << 24);
}

bool WriteSize(int fd, uint32_t n) {
  const uint8_t b[4] = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
                        static_cast<uint8_t>(n >> 24)};
  return Write(fd, b, 4);
}

// A file sent by the manager: its size, our acknowledgement, the bytes, our acknowledgement.
// The bytes are read through one small buffer and dropped (the simulation runs nothing), so
// a large job costs the tool less than it costs the manager to send it.
bool ReceiveFile(int fd) {
  uint8_t size[4];
  if (!ReadExact(fd, size, 4) || !WriteByte(fd, 1)) return false;
  // The file's bytes are taken off the connection and dropped by the kernel (MSG_TRUNC), not
  // copied into this process: the simulated servers share this machine's cores with the
  // manager, and copying every job file once per server would be this program's cost, not
  // the manager's. Real render servers receive on their own machines.
  for (size_t left = LE32(size); left > 0;) {
    pollfd pf{fd, POLLIN, 0};
    if (::poll(&pf, 1, kIoWaitMs) <= 0) return false;
    const ssize_t r = ::recv(fd, nullptr, left, MSG_TRUNC);
    if (r <= 0) return false;
    left -= static_cast<size_t>(r);
  }
  return WriteByte(fd, 1);
}

// The server document a simulated server sends at registration: its name, its identity and
// the one job type it takes.
std::string ServerDocument(const tag_GMAC& mac, int index) {
  nrCServer s(nullptr);
  s.SetHandle(mac);
  const std::wstring name = L"sim-" + std::to_wstring(index);
  wcsncpy(s.Server()->SysInfo.ComputerName, name.c_str(), 255);
  FARMCORE_DESCRIPTOR d;
  d.SetName(kJobType);
  d.Version = -1;
  s.AddPlugin(d);
  char folder[] = "/tmp/simservers-XXXXXX";
  if (::mkdtemp(folder) == nullptr) return std::string();
  const std::string file = std::string(folder) + "/server.xml";
  std::string bytes;
  if (s.Save() && s.OpenWrite(fc::Utf8ToWide(file).c_str()) && s.Write() && s.Close()) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    bytes = all.str();
  }
  ::unlink(file.c_str());
  ::rmdir(folder);
  return bytes;
}

struct SimServer {
  int index = 0;
  tag_GMAC mac{};
  int udp = -1;
  int tcp = -1;
  uint16_t tcpPort = 0;
  std::string document;
  std::atomic<bool> registered{false};
  bool hadBlock = false;
};

struct Completion {
  Clock::time_point due;
  int server;
  std::vector<uint32_t> ids;
  bool operator>(const Completion& other) const { return due > other.due; }
};

class Simulation {
 public:
  Simulation(uint16_t managerPort, int servers, int tasks, int taskMs)
      : managerPort_(managerPort), tasks_(tasks), taskMs_(taskMs), servers_(static_cast<size_t>(servers)) {}

  bool Open() {
    for (size_t i = 0; i < servers_.size(); ++i) {
      SimServer& s = servers_[i];
      s.index = static_cast<int>(i);
      s.mac.b[0] = 0x02;
      s.mac.b[1] = 0xB5;
      s.mac.b[4] = static_cast<uint8_t>(i >> 8);
      s.mac.b[5] = static_cast<uint8_t>(i);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      s.udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      s.tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (s.udp < 0 || s.tcp < 0 || ::bind(s.udp, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
      // A TCP port below 32768: the announce carries it as a signed 16-bit number.
      for (int port = 20000 + static_cast<int>((::getpid() * 7 + i * 13) % 12000); !s.tcpPort; ++port) {
        if (port >= 32000) port = 20000;
        a.sin_port = htons(static_cast<uint16_t>(port));
        if (::bind(s.tcp, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) s.tcpPort = static_cast<uint16_t>(port);
      }
      if (::listen(s.tcp, 8) != 0) return false;
      s.document = ServerDocument(s.mac, s.index);
      if (s.document.empty()) return false;
    }
    return true;
  }

  void AnnounceUnregistered() {
    for (SimServer& s : servers_) {
      if (s.registered) continue;
      const std::wstring name = L"sim-" + std::to_wstring(s.index);
      Send(s, gMakeAnnouncePacket(&s.mac, name.c_str(), s.tcpPort));
    }
  }

  // Serves until every task is reported or the time-out passes (counted from the start line).
  void Run(int timeoutSeconds) {
    std::vector<pollfd> fds;
    for (const SimServer& s : servers_) {
      fds.push_back({s.udp, POLLIN, 0});
      fds.push_back({s.tcp, POLLIN, 0});
    }
    fds.push_back({0, POLLIN, 0});
    const size_t input = fds.size() - 1;
    bool started = false;
    bool reported = false;
    Clock::time_point nextAnnounce = Clock::now();
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
    while (completed_ < tasks_ && Clock::now() < deadline) {
      if (!reported) {
        const bool all = std::all_of(servers_.begin(), servers_.end(), [](const SimServer& s) { return s.registered.load(); });
        if (all) {
          std::printf("registered %zu\n", servers_.size());
          std::fflush(stdout);
          reported = true;
        } else if (Clock::now() >= nextAnnounce) {
          // Again every few seconds, as a render server does until the manager answers.
          AnnounceUnregistered();
          nextAnnounce = Clock::now() + std::chrono::seconds(3);
        }
      }
      int wait = 100;
      if (!due_.empty()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due_.top().due - Clock::now()).count();
        wait = static_cast<int>(std::clamp<long long>(left, 0, 100));
      }
      if (::poll(fds.data(), fds.size(), wait) > 0) {
        if (fds[input].revents != 0) {
          std::string line;
          std::getline(std::cin, line);
          fds[input].fd = -1;
          start_ = Clock::now();
          deadline = start_ + std::chrono::seconds(timeoutSeconds);
          started = true;
        }
        for (size_t i = 0; i < input; ++i) {
          if (fds[i].revents == 0) continue;
          SimServer& s = servers_[i / 2];
          if (i % 2 == 0) {
            ReceiveUdp(s);
          } else {
            const int fd = ::accept4(s.tcp, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) exchanges_.emplace_back([this, &s, fd] { Exchange(s, fd); });
          }
        }
      }
      while (!due_.empty() && due_.top().due <= Clock::now()) {
        const Completion c = due_.top();
        due_.pop();
        SimServer& s = servers_[static_cast<size_t>(c.server)];
        Send(s, gMakeTaskBlockPacket(GPacketCode::TaskComplete, &s.mac, static_cast<int32_t>(c.ids.size()), c.ids.data()));
        completed_ += static_cast<int>(c.ids.size());
      }
    }
    seconds_ = started ? std::chrono::duration<double>(Clock::now() - start_).count() : 0;
  }

  // Ends the simulation as render servers stop: each registered server tells the manager it
  // is going down, so that a simulation started after this one may register the same
  // machines from its own ports at once (the manager otherwise takes a machine from a new
  // port only once its old one has stayed silent through the ping budget). The line "done"
  // follows, once every server has told.
  void Finish() {
    for (std::thread& t : exchanges_) t.join();
    for (const SimServer& s : servers_) {
      if (s.registered) Send(s, GPacket(gPacketCommand(GPacketCode::ServerDown), &s.mac, nullptr, 0));
    }
    int withBlock = 0;
    for (const SimServer& s : servers_) withBlock += s.hadBlock;
    std::printf("done %d %.6f %d %.6f\n", completed_, seconds_, withBlock, allFirst_);
    std::fflush(stdout);
  }

 private:
  void Send(const SimServer& s, const GPacket& packet) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(managerPort_);
    ::sendto(s.udp, packet.Packet()->bytes, kPacketLength, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  void SendDigit(const SimServer& s, char digit) { Send(s, gMakeDigitPacket(&s.mac, digit)); }

  void ReceiveUdp(SimServer& s) {
    uint8_t b[512];
    const ssize_t n = ::recv(s.udp, b, sizeof b, MSG_DONTWAIT);
    if (n != kPacketLength) return;
    const uint32_t code = LE32(b) - kPacketCommandBase;
    if (code == static_cast<uint32_t>(GPacketCode::Ping)) {
      SendDigit(s, '0');
    } else if (code == static_cast<uint32_t>(GPacketCode::TaskBlock)) {
      int32_t count = 0;
      uint32_t ids[59];
      gReadTaskBlock(b + 16, count, ids);
      if (count <= 0 || count > 59) {
        SendDigit(s, '2');
        return;
      }
      SendDigit(s, '1');
      if (!s.hadBlock) {
        s.hadBlock = true;
        if (++withBlock_ == static_cast<int>(servers_.size())) {
          allFirst_ = std::chrono::duration<double>(Clock::now() - start_).count();
        }
      }
      due_.push({Clock::now() + std::chrono::milliseconds(taskMs_ * count), s.index,
                 std::vector<uint32_t>(ids, ids + count)});
    } else if (code == static_cast<uint32_t>(GPacketCode::StopJob)) {
      SendDigit(s, '4');
    }
  }

  // One TCP exchange of the manager: the registration (0x0D) or a job transfer (0x0C).
  void Exchange(SimServer& s, int fd) {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    uint8_t packet[kPacketLength];
    bool jobArrived = false;
    bool registered = false;
    if (WriteByte(fd, 1) && ReadExact(fd, packet, sizeof packet)) {
      const uint32_t code = LE32(packet) - kPacketCommandBase;
      if (code == static_cast<uint32_t>(GPacketCode::ConnectionInfo)) {
        uint8_t ack = 0;
        const std::string minfo = "<ModuleIDList/>";
        registered = WriteByte(fd, 1) && WriteSize(fd, static_cast<uint32_t>(s.document.size())) && ReadExact(fd, &ack, 1) &&
               Write(fd, s.document.data(), s.document.size()) && ReadExact(fd, &ack, 1) &&
               ReadExact(fd, packet, sizeof packet) && WriteByte(fd, 1) &&
               WriteSize(fd, static_cast<uint32_t>(minfo.size())) && Write(fd, minfo.data(), minfo.size()) &&
               ReadExact(fd, packet, sizeof packet) && WriteByte(fd, 1);
      } else if (code == static_cast<uint32_t>(GPacketCode::SendJob)) {
        const uint8_t answer[264] = {};  // taken, and no archive wanted (the simulation runs nothing)
        jobArrived = WriteByte(fd, 1) && ReceiveFile(fd) && Write(fd, answer, sizeof answer);
      }
    }
    ::close(fd);
    if (registered) s.registered = true;
    // The application is up: the first block may come. (A datagram socket may be written
    // from two threads: each datagram goes out whole.)
    if (jobArrived) SendDigit(s, '3');
  }

  uint16_t managerPort_;
  int tasks_;
  int taskMs_;
  std::vector<SimServer> servers_;
  std::vector<std::thread> exchanges_;
  std::priority_queue<Completion, std::vector<Completion>, std::greater<Completion>> due_;
  Clock::time_point start_;
  int completed_ = 0;
  int withBlock_ = 0;
  double seconds_ = 0;
  double allFirst_ = -1;
};

int Number(int argc, char** argv, const char* name, int fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const int port = Number(argc, argv, "--manager-port", 0);
  const int servers = Number(argc, argv, "--servers", 0);
  const int tasks = Number(argc, argv, "--tasks", 0);
  const int taskMs = Number(argc, argv, "--task-ms", 50);
  const int timeout = Number(argc, argv, "--timeout", 120);
  if (port <= 0 || port > 65535 || servers <= 0 || servers > 60000 || tasks <= 0 || taskMs < 0) {
    std::fprintf(stderr, "usage: simservers --manager-port P --servers N --tasks T --task-ms MS [--timeout S]\n");
    return 2;
  }
  Simulation sim(static_cast<uint16_t>(port), servers, tasks, taskMs);
  if (!sim.Open()) {
    std::fprintf(stderr, "simservers: could not open the servers' sockets\n");
    return 1;
  }
  sim.Run(timeout);
  sim.Finish();
  return 0;
}
